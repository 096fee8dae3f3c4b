// Requests a mount sends for ordinary work on S3 (moto_server), counted by the project's fault
// proxy (FaultProxy, here only forwarding and noting each request) between tovifs and the
// service: the bucket's tags are read once and not again by the next start, and a small file
// on a bucket that keeps attributes in object metadata is stored with one PutObject that
// carries them, not followed by a copy of the object onto itself; a directory read has its
// subdirectories listed ahead, and reading them then asks the service nothing more. On Google
// (the project's GCS test server) and Azure (Azurite), the end of an upload records the object
// from the store's answer without asking about it, and on a bucket with POSIX attributes the
// attribute write that follows it on Azure asks nothing first either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "cloudapi/s3/S3ApiClient.h"
#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

class RequestCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TOVI_TEST_S3_ENDPOINT") != nullptr) {
      GTEST_SKIP() << "these cases count requests on the way to moto_server only";
    }
    ASSERT_TRUE(SharedMoto().ready()) << "moto_server did not start";
    static int buckets = 0;
    target_.endpoint = SharedMoto().Endpoint();
    target_.access_key = "testing";
    target_.secret_key = "testing";
    target_.bucket = "e2e-count-" + std::to_string(getpid()) + "-" + std::to_string(++buckets);
    s3api::S3ClientConfig config;
    config.endpoint = target_.endpoint;
    config.scheme = "http";
    config.virtual_addressing = false;
    config.credentials = {target_.access_key, target_.secret_key, ""};
    direct_ = std::make_unique<s3api::S3ApiClient>(config);
    s3api::BucketRequest create;
    create.bucket = target_.bucket;
    ASSERT_TRUE(direct_->CreateBucket(create).IsSuccess());
    // Attributes kept in each object's own metadata, as `tovimgr setposix` with metadata
    // leaves the bucket.
    s3api::PutBucketTaggingRequest tags;
    tags.bucket = target_.bucket;
    tags.tags = {{"toviposix", "true"}, {"toviposixmetadata", "true"}};
    ASSERT_TRUE(direct_->PutBucketTagging(tags).IsSuccess());
    proxy_ = std::make_unique<testing::FaultProxy>(SharedMoto().port());
  }
  void TearDown() override {
    volume_.reset();
    proxy_.reset();
  }

  void Mount(const std::string& credential_lines = "") {
    S3Target through = target_;
    through.endpoint = proxy_->Url();
    through.credential_lines = credential_lines;
    std::string error;
    volume_ = MountedVolume::Start(&error, &through);
    ASSERT_NE(volume_, nullptr) << error;
  }
  // PUT requests of the object `key` itself (its upload and any copy onto it; not those of its
  // tags or ACL).
  size_t PutsOf(const std::string& key) {
    const std::string request = "PUT /" + target_.bucket + "/" + key;
    size_t n = 0;
    for (const std::string& seen : proxy_->Seen()) n += seen == request ? 1 : 0;
    return n;
  }
  // Reads of the bucket's own tags (not those of an object).
  size_t TagReads() {
    const std::string request = "GET /" + target_.bucket + "?tagging";
    size_t n = 0;
    for (const std::string& seen : proxy_->Seen()) n += seen.rfind(request, 0) == 0 ? 1 : 0;
    return n;
  }
  std::string Seen() {
    std::string text;
    for (const std::string& request : proxy_->Seen()) text += request + "\n";
    return text;
  }
  // The standard output of `argv`, which must exit 0.
  std::string Output(const std::vector<std::string>& argv) {
    const ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
  }
  bool PutDirect(const std::string& key, const std::string& body) {
    s3api::PutObjectRequest put;
    put.bucket = target_.bucket;
    put.key = key;
    put.body = body;
    return direct_->PutObject(put).IsSuccess();
  }
  s3api::Metadata MetadataOf(const std::string& key) {
    s3api::HeadObjectRequest head;
    head.bucket = target_.bucket;
    head.key = key;
    auto o = direct_->HeadObject(head);
    return o.IsSuccess() ? o.result.metadata : s3api::Metadata{};
  }

  S3Target target_;
  std::unique_ptr<s3api::S3ApiClient> direct_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::unique_ptr<MountedVolume> volume_;
};

// The mode a bucket's tags gave is kept in the record store: the next start (within the
// store's freshness window, here seconds later) takes it from there and reads no tags.
TEST_F(RequestCountTest, TheNextStartTakesTheStoredPosixModeWithoutReadingTags) {
  ASSERT_NO_FATAL_FAILURE(Mount());
  ASSERT_TRUE(WriteFile(volume_->M("first.txt"), "one"));
  ASSERT_EQ(ReadFile(volume_->M("first.txt")), "one");
  ASSERT_EQ(::chmod(volume_->M("first.txt").c_str(), 0604), 0);
  const size_t first = TagReads();
  ASSERT_GE(first, 1u) << Seen();
  ASSERT_EQ(volume_->Stop(), 0) << volume_->Log();

  std::string error;
  ASSERT_TRUE(volume_->Restart(&error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(volume_->M("first.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u) << "the attributes still apply";
  ASSERT_TRUE(WriteFile(volume_->M("second.txt"), "two"));
  ASSERT_EQ(volume_->Stop(), 0) << volume_->Log();
  EXPECT_EQ(TagReads(), first) << Seen();
}

// A file that fits one PutObject carries its mode, owner and times in that request; the stop,
// which writes every pending attribute, has nothing left to copy onto the object. A mode set
// after the upload still reaches the object (by the copy the attribute thread makes for it).
TEST_F(RequestCountTest, ASmallFileIsStoredWithItsAttributesInOneRequest) {
  ASSERT_NO_FATAL_FAILURE(Mount());
  ASSERT_TRUE(WriteFile(volume_->M("small.txt"), "small file"));
  ASSERT_EQ(ReadFile(volume_->M("small.txt")), "small file");
  struct stat st {};
  ASSERT_EQ(::stat(volume_->M("small.txt").c_str(), &st), 0);
  char mode[16];
  std::snprintf(mode, sizeof(mode), "0%o", static_cast<unsigned>(st.st_mode));
  ASSERT_TRUE(WriteFile(volume_->M("later.txt"), "mode set later"));
  ASSERT_EQ(ReadFile(volume_->M("later.txt")), "mode set later");
  ASSERT_EQ(::chmod(volume_->M("later.txt").c_str(), 0604), 0);
  ASSERT_EQ(volume_->Stop(), 0) << volume_->Log();

  EXPECT_EQ(PutsOf("small.txt"), 1u) << Seen();
  const s3api::Metadata small = MetadataOf("small.txt");
  ASSERT_EQ(small.count("tovi-permissions"), 1u) << Seen();
  EXPECT_EQ(small.at("tovi-permissions"), mode);
  EXPECT_EQ(small.count("tovi-mtime"), 1u);

  const s3api::Metadata later = MetadataOf("later.txt");
  ASSERT_EQ(later.count("tovi-permissions"), 1u) << Seen();
  EXPECT_EQ(later.at("tovi-permissions"), "0100604");
}

// Reading a directory lists its subdirectories ahead (in the background): their listings are
// sent with no reader asking, the subdirectories then show what the bucket holds, and reading
// them again (ls, find) asks the service nothing more.
TEST_F(RequestCountTest, ADirectoryReadListsItsSubdirectoriesAhead) {
  const std::vector<std::string> subdirectories = {"a", "b", "c"};
  for (const std::string& d : subdirectories) {
    ASSERT_TRUE(PutDirect("tree/" + d + "/in-" + d, d));
  }
  ASSERT_NO_FATAL_FAILURE(Mount());
  ASSERT_EQ(Output({"ls", volume_->M("tree")}), "a\nb\nc\n") << Seen();
  // Listings of a subdirectory (its entries and its hidden attribute folder) by their prefix.
  auto listings_of = [&](const std::string& d) {
    return proxy_->CountSeen("GET", "prefix=tree%2F" + d + "%2F");
  };
  // The read-ahead runs behind the ls; wait for its requests (bounded: a read-ahead that never
  // asked fails the case here).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto all_sent = [&] {
    for (const std::string& d : subdirectories) {
      if (listings_of(d) == 0) {
        return false;
      }
    }
    return true;
  };
  while (!all_sent() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(all_sent()) << "no read-ahead listing of the subdirectories\n" << Seen();
  // A reader of a directory whose read-ahead still runs waits for it: after these reads every
  // read-ahead has ended.
  for (const std::string& d : subdirectories) {
    EXPECT_EQ(Output({"ls", volume_->M("tree/" + d)}), "in-" + d + "\n");
  }
  std::vector<size_t> listed;
  for (const std::string& d : subdirectories) {
    listed.push_back(listings_of(d));
  }
  for (const std::string& d : subdirectories) {
    EXPECT_EQ(Output({"ls", volume_->M("tree/" + d)}), "in-" + d + "\n");
  }
  EXPECT_EQ(Output({"find", volume_->M("tree/a"), "-type", "f", "-printf", "%f\n"}), "in-a\n");
  for (size_t i = 0; i < subdirectories.size(); ++i) {
    EXPECT_EQ(listings_of(subdirectories[i]), listed[i])
        << subdirectories[i] << " was listed again\n" << Seen();
  }
}

// The errno of open(2) of `path` with `flags` (0644), of the write of `data` or of the close;
// 0 when each succeeded.
int CreateErrno(const std::string& path, int flags, const std::string& data) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = 0;
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    error = errno != 0 ? errno : EIO;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// New files in a directory the mount has listed: a plain create (`open(..., "wb")`, no O_EXCL)
// and an exclusive one send no listing of their names, the kernel's look-up having found none
// in that listing; each file is stored once, and a plain create's store asks nothing about its
// name first (moto honours "If-None-Match: *", under which it goes). A name another client
// stored after the listing is found: by an exclusive create's first store where the bucket
// takes conditional writes (the object stays; the cases of ExclusiveCreateTest follow it
// further), and where it does not, by the listing a fresh mount (holding none of the
// directory) sends.
TEST_F(RequestCountTest, APlainCreateAsksNoListingAndAnExclusiveOneFindsAnotherClientsObject) {
  struct Case {
    const char* name;
    const char* credential_lines;
  };
  const Case kCases[] = {
      {"conditional writes", "write-condition = true\n"},
      {"no conditional writes", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool conditional = !std::string(c.credential_lines).empty();
    const std::string dir = conditional ? "conditional" : "plain";
    ASSERT_TRUE(PutDirect(dir + "/present.txt", "there"));
    ASSERT_NO_FATAL_FAILURE(Mount(c.credential_lines));
    ASSERT_EQ(Output({"ls", volume_->M(dir)}), "present.txt\n");
    // Stored by another client after the mount listed the directory.
    ASSERT_TRUE(PutDirect(dir + "/taken.txt", "theirs"));
    auto listings_of = [&](const std::string& name) {
      return proxy_->CountSeen("GET", "prefix=" + dir + "%2F" + name);
    };
    for (int i = 0; i < 5; ++i) {
      const std::string name = "new-" + std::to_string(i) + ".txt";
      EXPECT_EQ(CreateErrno(volume_->M(dir + "/" + name), O_WRONLY | O_CREAT | O_TRUNC, name), 0);
      EXPECT_EQ(listings_of(name), 0u) << name << "\n" << Seen();
    }
    EXPECT_EQ(CreateErrno(volume_->M(dir + "/fresh.txt"), O_WRONLY | O_CREAT | O_EXCL, "fresh"), 0);
    EXPECT_EQ(listings_of("fresh.txt"), 0u) << Seen();
    if (conditional) {
      // The open succeeds; the store is refused, and the close that waits says so.
      EXPECT_EQ(CreateErrno(volume_->M(dir + "/taken.txt"), O_WRONLY | O_CREAT | O_EXCL | O_SYNC,
                            "mine"),
                EIO);
    }
    ASSERT_EQ(volume_->Stop(), 0) << volume_->Log();
    if (!conditional) {
      ASSERT_NO_FATAL_FAILURE(Mount(c.credential_lines));
      EXPECT_EQ(CreateErrno(volume_->M(dir + "/taken.txt"), O_WRONLY | O_CREAT | O_EXCL, "mine"),
                EEXIST);
      ASSERT_EQ(volume_->Stop(), 0) << volume_->Log();
    }
    for (int i = 0; i < 5; ++i) {
      const std::string name = "new-" + std::to_string(i) + ".txt";
      EXPECT_EQ(PutsOf(dir + "/" + name), 1u) << name << "\n" << Seen();
      EXPECT_EQ(proxy_->CountSeen("HEAD", dir + "/" + name), 0u) << name << "\n" << Seen();
      auto view = S3BucketView(target_);
      EXPECT_EQ(view->Read(dir + "/" + name), name);
    }
    auto view = S3BucketView(target_);
    EXPECT_EQ(view->Read(dir + "/taken.txt"), "theirs");
    EXPECT_EQ(view->Read(dir + "/fresh.txt"), "fresh");
    volume_.reset();
  }
}

// A chmod, chown or utimens of a file by its name opens the file for its attributes alone: the
// bucket is not asked for the object's current version (a HEAD per call), which only a read
// of the file's bytes needs. On a bucket without POSIX attributes the changes are then refused.
TEST_F(RequestCountTest, AttributeChangesOfAStoredFileAskTheBucketNothing) {
  s3api::PutBucketTaggingRequest tags;
  tags.bucket = target_.bucket;
  tags.tags = {{"toviposix", "false"}};
  ASSERT_TRUE(direct_->PutBucketTagging(tags).IsSuccess());
  ASSERT_TRUE(PutDirect("stored.txt", "another client's"));
  ASSERT_NO_FATAL_FAILURE(Mount());
  const std::string path = volume_->M("stored.txt");
  ASSERT_EQ(Output({"ls", volume_->M("")}), "stored.txt\n");
  auto heads = [&] { return proxy_->CountSeen("HEAD", "/" + target_.bucket + "/stored.txt"); };
  const size_t before = heads();
  struct Case {
    const char* name;
    int (*call)(const char* path);
  };
  const Case kCases[] = {
      {"chmod", [](const char* p) { return ::chmod(p, 0600); }},
      {"chown", [](const char* p) { return ::chown(p, ::getuid() + 1, static_cast<gid_t>(-1)); }},
      {"utimensat", [](const char* p) {
         const struct timespec times[2] = {{1000, 0}, {1000, 0}};
         return ::utimensat(AT_FDCWD, p, times, 0);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(path.c_str()), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(heads(), before) << Seen();
  }
  // A read asks: the object may have been rewritten since it was listed.
  EXPECT_EQ(ReadFile(path), "another client's");
  EXPECT_GT(heads(), before) << Seen();
}

// The end of an upload records the stored object's size, version tag and time from the store's
// own answer (Google's insert or the last chunk of a resumable upload, Azure's Put Blob or Put
// Block List): it asks the service nothing about the object, which would be one request more
// per upload, answered only after the bucket already shows the object. New files in a
// directory the mount has listed (their look-ups answered from that listing), one stored in one
// request and one in parts, on a bucket without POSIX attributes (no attribute write follows
// the store); the stop waits for every upload's end. The records are the objects': a restart
// on the same record store shows their sizes. (S3 is not among them: its stores look at the
// object themselves, for the version a store is made over and the size a completed multipart
// upload holds.)
class UploadEndRequestCountTest : public ::testing::TestWithParam<Provider> {};

// Whether `request` (as FaultProxy notes it) is one of the stores in parts of `name`: a commit
// of its block list, or a chunk of its resumable upload.
bool StoresInParts(Provider provider, const std::string& request, const std::string& name) {
  if (request.find(name) == std::string::npos)
    return false;
  return provider == Provider::kAzure
             ? request.find("comp=blocklist") != std::string::npos
             : request.rfind("PUT ", 0) == 0 &&
                   request.find("uploadType=resumable") != std::string::npos;
}

// Whether `request` writes the metadata of `name` on its own (Azure's Set Blob Metadata, a
// PATCH of the Google object).
bool WritesMetadata(Provider provider, const std::string& request, const std::string& name) {
  if (request.find(name) == std::string::npos)
    return false;
  return provider == Provider::kAzure
             ? request.rfind("PUT ", 0) == 0 && request.find("comp=metadata") != std::string::npos
             : request.rfind("PATCH ", 0) == 0;
}

// Stores two new files on a fresh bucket (with POSIX attributes or without) through a counting
// proxy and checks that no request read either of them back. With attributes, their metadata is
// written again after the store on Azure, and a fresh mount (a record store of its own: what it
// shows comes from the bucket) shows the mode and time the first mount showed.
void CheckUploadEndsAskNothing(Provider provider, bool posix) {
  CloudBucket bucket(provider, posix ? "uploadendpsx" : "uploadend", posix);
  ASSERT_EQ(bucket.problem(), "");
  const std::unique_ptr<BucketView> view = bucket.View();
  testing::FaultProxy proxy(bucket.ServicePort());
  std::string error;
  std::unique_ptr<MountedVolume> volume = bucket.MountThrough(&error, proxy.Url());
  ASSERT_NE(volume, nullptr) << error;
  struct Case {
    const char* name;
    size_t size;
    bool parts;
  };
  const Case kCases[] = {
      {"up-small.txt", 40, false},
      {"up-parts.bin", (6u << 20) + 5, true},  // more than one part on either service
  };
  ASSERT_EQ(RunProgram({"ls", volume->M("")}).status, 0);
  for (const Case& c : kCases) {
    ASSERT_TRUE(WriteFile(volume->M(c.name), RandomBytes(c.size, 11))) << c.name;
  }
  std::vector<struct stat> shown;
  for (const Case& c : kCases) {
    ASSERT_TRUE(PollFor(60, [&] { return view->Read(c.name) == RandomBytes(c.size, 11); }))
        << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(volume->M(c.name).c_str(), &st), 0) << ErrnoName(errno);
    shown.push_back(st);
  }
  ASSERT_EQ(volume->Stop(), 0) << volume->Log();
  const std::vector<std::string> seen = proxy.Seen();
  std::string all;
  for (const std::string& request : seen)
    all += request + "\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    size_t in_parts = 0;
    size_t metadata_writes = 0;
    for (const std::string& request : seen) {
      const bool reads = request.rfind("HEAD ", 0) == 0 || request.rfind("GET ", 0) == 0;
      if (reads && request.find(c.name) != std::string::npos)
        asked += request + "\n";
      in_parts += StoresInParts(provider, request, c.name) ? 1 : 0;
      metadata_writes += WritesMetadata(provider, request, c.name) ? 1 : 0;
    }
    EXPECT_EQ(asked, "") << "the object was asked about\n" << all;
    EXPECT_EQ(in_parts > 0, c.parts) << all;
    // (Google's stores carry the attributes, and no write of them follows.)
    if (posix && provider == Provider::kAzure) {
      EXPECT_GT(metadata_writes, 0u) << "no attribute write followed the store\n" << all;
    }
  }
  ASSERT_TRUE(volume->Restart(&error)) << error;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    ASSERT_EQ(::stat(volume->M(c.name).c_str(), &st), 0) << ErrnoName(errno);
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.size);
  }
  EXPECT_EQ(volume->Stop(), 0);
  if (!posix)
    return;
  std::unique_ptr<MountedVolume> fresh = bucket.Mount(&error);
  ASSERT_NE(fresh, nullptr) << error;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    struct stat st {};
    ASSERT_EQ(::stat(fresh->M(kCases[i].name).c_str(), &st), 0) << ErrnoName(errno);
    EXPECT_EQ(static_cast<size_t>(st.st_size), kCases[i].size);
    EXPECT_EQ(st.st_mode, shown[i].st_mode);
    EXPECT_EQ(st.st_mtim.tv_sec, shown[i].st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, shown[i].st_mtim.tv_nsec);
  }
  EXPECT_EQ(fresh->Stop(), 0);
}

TEST_P(UploadEndRequestCountTest, TheEndOfAnUploadAsksNothingAboutTheStoredObject) {
  CheckUploadEndsAskNothing(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Providers, UploadEndRequestCountTest,
                         ::testing::Values(Provider::kGS, Provider::kAzure), ProviderName);

// On a bucket with POSIX attributes the end of an upload on Azure writes the blob's attributes
// again from the entry (a mode or time set while the upload ended is kept): that write builds on
// the blob the store's answer described and the metadata the store sent, conditioned on the
// blob's ETag, and reads nothing first. On Google the stores carry the attributes and nothing
// follows them.
class PosixUploadEndRequestCountTest : public ::testing::TestWithParam<Provider> {};

TEST_P(PosixUploadEndRequestCountTest, TheAttributeWriteAfterAnUploadAsksNothingFirst) {
  CheckUploadEndsAskNothing(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Providers, PosixUploadEndRequestCountTest,
                         ::testing::Values(Provider::kGS, Provider::kAzure), ProviderName);

}  // namespace
}  // namespace tovi::e2e
