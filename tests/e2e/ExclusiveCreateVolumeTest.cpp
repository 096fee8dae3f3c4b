// Exclusive creates (open with O_CREAT | O_EXCL, as git's temporary objects and lock files,
// tar's extraction and rsync's temporary files make them) on S3 (moto_server, with and without
// conditional writes), Google (the project's GCS test server) and Azure (Azurite), counted by
// the project's fault proxy (FaultProxy, here only forwarding and noting each request): in a
// directory whose complete listing the mount holds, the open sends nothing about the name; a
// name the listing holds (a file, or a directory that is only the prefix of other objects)
// fails with EEXIST; an object another client stored after the listing is found by the file's
// first store, made only where the name is still free, which leaves that object as it is,
// keeps the written bytes in a recovery file named in an ERROR line and reports the failure to
// the next open of the name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

namespace fs = std::filesystem;

struct Backend {
  Provider provider;
  bool write_condition;  // S3: the credential file switches conditional writes on
  const char* name;
};

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param.name;
}

// The write of `data` to `fd` and its close: 0, or the errno of the first that failed.
int WriteAndClose(int fd, const std::string& data) {
  int error = 0;
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    error = errno != 0 ? errno : EIO;
  if (::close(fd) != 0 && error == 0)
    error = errno;
  return error;
}

class ExclusiveCreateTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    bucket_ = std::make_unique<CloudBucket>(GetParam().provider, "e2e-excl");
    ASSERT_EQ(bucket_->problem(), "");
    if (bucket_->OnOtherS3Server()) {
      GTEST_SKIP() << "these cases count requests on the way to moto_server only";
    }
    if (GetParam().write_condition)
      bucket_->SetS3CredentialLines("write-condition = true\n");
    std::string templ = (fs::temp_directory_path() / "tovi-e2e-excl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    data_home_ = templ;
    proxy_ = std::make_unique<testing::FaultProxy>(bucket_->ServicePort());
  }
  void TearDown() override {
    volume_.reset();
    proxy_.reset();
    if (!data_home_.empty()) {
      std::error_code ec;
      fs::remove_all(data_home_, ec);
    }
  }
  // A mount through the proxy whose user data directory (the recovery files) is the case's.
  void Mount() {
    volume_.reset();
    std::string error;
    volume_ = bucket_->MountThrough(&error, proxy_->Url(), {"XDG_DATA_HOME=" + data_home_});
    ASSERT_NE(volume_, nullptr) << error;
  }
  std::string M(const std::string& name) const { return volume_->M(name); }
  std::string RecoveryDir() const { return data_home_ + "/quillbridge/recovery"; }
  // The recovery files: name -> bytes.
  std::map<std::string, std::string> Recovered() const { return FilesIn(RecoveryDir()); }
  // The requests seen from position `from` on that name `key` ("d/x"), as the services write
  // it in a path or in a query ("d%2Fx").
  std::vector<std::string> NamingSince(size_t from, const std::string& key) {
    std::string encoded = key;
    for (size_t at = encoded.find('/'); at != std::string::npos; at = encoded.find('/', at + 3))
      encoded.replace(at, 1, "%2F");
    const std::vector<std::string> seen = proxy_->Seen();
    std::vector<std::string> naming;
    for (size_t i = from; i < seen.size(); ++i) {
      if (seen[i].find("/" + key) != std::string::npos ||
          seen[i].find(encoded) != std::string::npos)
        naming.push_back(seen[i]);
    }
    return naming;
  }
  static std::string Lines(const std::vector<std::string>& requests) {
    std::string text;
    for (const std::string& r : requests)
      text += r + "\n";
    return text;
  }

  std::unique_ptr<CloudBucket> bucket_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::unique_ptr<MountedVolume> volume_;
  std::string data_home_;
};

// New names made exclusively, one after the other, in a directory the mount has listed and in
// one it made itself: no open sends a request about its name (the kernel's look-up found none
// in the mount's listing), and each file holds its bytes in the bucket.
TEST_P(ExclusiveCreateTest, ExclusiveCreatesInAListedDirectoryAskNothingAtTheOpen) {
  auto view = bucket_->View();
  ASSERT_TRUE(view->Put("d/present.txt", "there"));
  ASSERT_NO_FATAL_FAILURE(Mount());
  const ProgramResult ls = RunProgram({"ls", M("d")});
  ASSERT_EQ(ls.status, 0) << ls.err;
  ASSERT_EQ(ls.out, "present.txt\n");
  ASSERT_EQ(::mkdir(M("d/made").c_str(), 0755), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back((i % 2 == 0 ? "d/tmp_obj_" : "d/made/tmp_obj_") + std::to_string(i));
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const size_t before = proxy_->Seen().size();
    const int fd = ::open(M(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    const int error = errno;
    const std::vector<std::string> asked = NamingSince(before, name);
    ASSERT_GE(fd, 0) << ErrnoName(error);
    EXPECT_TRUE(asked.empty()) << "the open asked about the name:\n" << Lines(asked);
    EXPECT_EQ(WriteAndClose(fd, "bytes of " + name), 0);
  }
  ASSERT_EQ(volume_->Stop(), 0) << volume_->Log();
  for (const std::string& name : names) {
    EXPECT_EQ(view->Read(name), "bytes of " + name) << name;
  }
  EXPECT_TRUE(Recovered().empty());
}

// Exclusive creates of names that are taken: a file and a directory (only the prefix of
// another object) the mount's listing holds fail at the open with EEXIST; a file another
// client stored after that listing is found by the first store of the created file, made only
// where the name is free. That store fails for good: the other client's object stays, the
// written bytes are kept in a recovery file an ERROR line names, and the next open of the name
// reports EIO (once; the open after it reads the other client's bytes). On S3 without
// conditional writes nothing decides that last case but the listing (the object is replaced,
// as by a plain create): it is left out there.
TEST_P(ExclusiveCreateTest, ExclusiveCreatesOfTakenNamesFail) {
  auto view = bucket_->View();
  ASSERT_TRUE(view->Put("d/present.txt", "there"));
  ASSERT_TRUE(view->Put("d/sub/inner.txt", "inner"));
  ASSERT_NO_FATAL_FAILURE(Mount());
  const ProgramResult ls = RunProgram({"ls", M("d")});
  ASSERT_EQ(ls.status, 0) << ls.err;
  ASSERT_EQ(ls.out, "present.txt\nsub\n");
  // Stored by another client after the mount listed the directory.
  ASSERT_TRUE(view->Put("d/late.txt", "theirs"));

  struct Case {
    const char* what;
    const char* name;
    const char* kept;       // what the bucket holds of the name afterwards (null: a directory)
    bool decided_by_store;  // the open succeeds; the file's first store is refused
  };
  const Case kCases[] = {
      {"a file the listing holds", "d/present.txt", "there", false},
      {"a directory the listing holds", "d/sub", nullptr, false},
      {"a file another client stored after the listing", "d/late.txt", "theirs", true},
  };
  const bool store_decides = GetParam().provider != Provider::kS3 || GetParam().write_condition;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.decided_by_store && !store_decides)
      continue;
    const std::string mine = std::string("mine: ") + c.what;
    const int fd = ::open(M(c.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const int error = errno;
    if (!c.decided_by_store) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, EEXIST) << ErrnoName(error);
      if (fd >= 0)
        ::close(fd);
    } else {
      ASSERT_GE(fd, 0) << ErrnoName(error);
      // A close that does not wait returns before the store: the failure comes after it.
      const int closed = WriteAndClose(fd, mine);
      ASSERT_TRUE(PollFor(120, [&] {
        return volume_->Log().find("are kept in ") != std::string::npos || closed != 0;
      })) << volume_->Log();
      const std::string log = volume_->Log();
      std::string kept;
      for (const auto& [file, bytes] : Recovered()) {
        if (bytes == mine)
          kept = file;
      }
      ASSERT_NE(kept, "") << "the refused bytes are in no recovery file\n" << log;
      const size_t named = log.find(RecoveryDir() + "/" + kept);
      ASSERT_NE(named, std::string::npos) << log;
      const size_t line = log.rfind('\n', named);
      EXPECT_NE(log.substr(line == std::string::npos ? 0 : line, named - line).find("ERROR"),
                std::string::npos)
          << "the line naming the recovery file is no ERROR line\n"
          << log;
      if (closed == 0) {
        const int again = ::open(M(c.name).c_str(), O_RDONLY | O_CLOEXEC);
        const int again_error = errno;
        if (again >= 0)
          ::close(again);
        EXPECT_EQ(again, -1) << "the next open did not report the refused store";
        EXPECT_EQ(again_error, EIO) << ErrnoName(again_error);
      }
      std::string shown;
      EXPECT_TRUE(PollFor(60,
                          [&] {
                            shown = ReadFile(M(c.name));
                            return shown == "theirs";
                          }))
          << "the mount shows \"" << shown << "\", not the other client's object\n"
          << volume_->Log();
    }
    if (c.kept != nullptr) {
      EXPECT_EQ(view->Read(c.name), c.kept);
    } else {
      EXPECT_TRUE(view->IsDirectory(c.name));
      EXPECT_EQ(view->Read(std::string(c.name) + "/inner.txt"), "inner");
    }
  }
  EXPECT_EQ(volume_->Stop(), 0) << volume_->Log();
  EXPECT_EQ(view->Read("d/late.txt"), "theirs");
}

// The steps of a temporary pack as git's index-pack writes it: the pack's bytes in pieces,
// its header rewritten in place once the count of objects is known, fsync.
enum class PackStep { kWrite, kHeader, kSync };

// Makes `path` exclusively and takes `steps` on it, then closes it; `*bytes` is what the file
// holds. "" when every call succeeded, else what failed.
std::string WritePack(const std::string& path, const std::vector<PackStep>& steps,
                      std::string* bytes) {
  bytes->clear();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0)
    return "open: " + ErrnoName(errno);
  std::string failed;
  int round = 0;
  for (PackStep step : steps) {
    if (step == PackStep::kWrite) {
      // 160 KiB in 8 KiB pieces, as a pack stream is written.
      for (int piece = 0; piece < 20 && failed.empty(); ++piece) {
        const std::string chunk(8192, static_cast<char>('a' + (round * 20 + piece) % 26));
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
          failed = "write: " + ErrnoName(errno);
        *bytes += chunk;
      }
      ++round;
    } else if (step == PackStep::kHeader) {
      const std::string header("PACK\x00\x00\x00\x02\x00\x00\x01\x2a", 12);
      if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        failed = "pwrite at 0: " + ErrnoName(errno);
      bytes->replace(0, header.size(), header);
    } else if (::fsync(fd) != 0) {
      failed = "fsync: " + ErrnoName(errno);
    }
    if (!failed.empty())
      break;
  }
  if (::close(fd) != 0 && failed.empty())
    failed = "close: " + ErrnoName(errno);
  return failed;
}

// A file made exclusively and then stored more than once by its only writer, as git's
// index-pack writes its temporary pack, with the file's first store made before the header's
// rewrite or after it. Each later store builds on the one before, which the file's own first
// store made: every fsync and close answers 0, the bucket holds the last bytes written, and
// nothing is called another writer's (no ERROR line, no recovery file).
TEST_P(ExclusiveCreateTest, LaterStoresOfAnExclusiveCreateBuildOnItsFirstStore) {
  using enum PackStep;
  struct Case {
    const char* what;
    std::vector<PackStep> steps;
  };
  const Case kCases[] = {
      {"header rewritten before the first store", {kWrite, kHeader, kWrite, kSync}},
      {"first store, then the header rewritten", {kWrite, kSync, kHeader, kWrite, kSync}},
      {"two stores, then the header rewritten", {kWrite, kSync, kWrite, kSync, kHeader, kSync}},
  };
  ASSERT_NO_FATAL_FAILURE(Mount());
  ASSERT_EQ(::mkdir(M("pack").c_str(), 0755), 0);
  auto view = bucket_->View();
  std::map<std::string, std::string> expected;
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = "pack/tmp_pack_" + std::to_string(index++);
    std::string bytes;
    EXPECT_EQ(WritePack(M(name), c.steps, &bytes), "") << volume_->Log();
    EXPECT_TRUE(ReadFile(M(name)) == bytes) << "the mount does not show the last bytes written";
    expected[name] = bytes;
  }
  ASSERT_EQ(volume_->Stop(), 0) << volume_->Log();
  for (const auto& [name, bytes] : expected) {
    const std::string stored = view->Read(name);
    EXPECT_EQ(stored.size(), bytes.size()) << name;
    EXPECT_TRUE(stored == bytes) << name << ": the bucket does not hold the last bytes written";
  }
  const std::string log = volume_->Log();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_TRUE(Recovered().empty());
}

// The same pack, first stored before its header is rewritten, on S3 with conditional writes,
// where the store after the rewrite is refused on its condition: THE FAULT PROXY answers 412
// PreconditionFailed in moto's place to writes that carry If-Match. Once, for that store (as a
// version recorded in another form than the service's is refused): the look at the object
// after the refusal finds the file's own first store, and the bytes are stored over it. Every
// time, for every write with If-Match, the mount's probe among them (as a gateway that compares
// the quoted ETag it answered with its unquoted one refuses them): the mount does not put the
// condition on its writes. Either way every call answers 0 and the bucket holds the last bytes,
// with no ERROR line and no recovery file.
TEST_P(ExclusiveCreateTest, RefusedLaterStoreOfAnExclusiveCreateFindsItsFirstStore) {
  if (GetParam().provider != Provider::kS3 || !GetParam().write_condition)
    GTEST_SKIP() << "the refusals are S3 answers to If-Match";
  using enum PackStep;
  const std::vector<PackStep> steps = {kWrite, kSync, kHeader, kWrite, kSync};
  const testing::FaultProxy::Fault refused = testing::FaultProxy::RefuseIfMatch("PUT");
  struct Case {
    const char* what;
    int times;  // 0: every write with If-Match, from the mount on
  };
  const Case kCases[] = {
      {"the later store refused once", 1},
      {"every write with If-Match refused", 0},
  };
  auto view = bucket_->View();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    proxy_->Clear();
    if (c.times == 0)
      proxy_->Arm(refused);
    ASSERT_NO_FATAL_FAILURE(Mount());
    const std::string dir = std::string("pack") + (c.times == 0 ? "-all" : "-once");
    ASSERT_EQ(::mkdir(M(dir).c_str(), 0755), 0);
    std::string bytes;
    if (c.times != 0) {
      // A file stored twice first: the mount's look at what the bucket takes is behind it.
      ASSERT_EQ(WritePack(M(dir + "/warm"), {kWrite, kSync, kWrite, kSync}, &bytes), "")
          << volume_->Log();
      testing::FaultProxy::Fault once = refused;
      once.target = "tmp_pack";
      once.times = c.times;
      proxy_->Arm(once);
    }
    const std::string name = dir + "/tmp_pack_x";
    EXPECT_EQ(WritePack(M(name), steps, &bytes), "") << volume_->Log();
    ASSERT_EQ(volume_->Stop(), 0) << volume_->Log();
    const std::string stored = view->Read(name);
    EXPECT_EQ(stored.size(), bytes.size());
    EXPECT_TRUE(stored == bytes) << "the bucket does not hold the last bytes written";
    const std::string log = volume_->Log();
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_TRUE(Recovered().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ExclusiveCreateTest,
                         ::testing::Values(Backend{Provider::kS3, true, "S3ConditionalWrites"},
                                           Backend{Provider::kS3, false, "S3"},
                                           Backend{Provider::kGS, true, "GS"},
                                           Backend{Provider::kAzure, true, "Azure"}),
                         BackendName);

}  // namespace
}  // namespace tovi::e2e
