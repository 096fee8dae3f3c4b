// A file's stat stays what it was at its write once its upload is stored, on S3 (moto), Google
// (the project's GCS test server) and Azure (Azurite), with and without POSIX attributes: the
// modification and change times to the nanosecond, the size and the inode number, seen
// through the kernel's cached attributes after a listing and after a restart of the mount on
// the same record store. Programs that compare what they saw at the write with what they see
// later (git's index, make, rsync) take any difference for a change of the file: a warm
// `git status` right after `git clone` then reads every file back from the bucket.
//
// The mount talks to the service through FaultProxy (the project's forwarding proxy, here only
// holding the uploads of the files under test until the clock has passed the second of their
// writes, so that a time the upload's end gave the file would differ in whole seconds too,
// and noting every request).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

using testing::FaultProxy;

class StableStatTest : public ::testing::TestWithParam<Provider> {};

// The fields of a stat that git's index, make and rsync compare.
std::string StatText(const struct stat& st) {
  char text[200];
  std::snprintf(text, sizeof text, "size %lld ino %llu mtime %lld.%09ld ctime %lld.%09ld",
                static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return text;
}

std::string StatTextOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return "<" + ErrnoName(errno) + ">";
  return StatText(st);
}

// Holds the uploads of the names that contain `marker` (each service stores a small file with
// one request of this method) until Release().
void HoldUploads(FaultProxy& proxy, Provider provider, const std::string& marker) {
  FaultProxy::Fault hold;
  hold.method = provider == Provider::kGS ? "POST" : "PUT";
  hold.target = marker;
  hold.action = FaultProxy::Action::kHold;
  proxy.Arm(hold);
}

// Waits (bounded) until the wall clock is past the second after `t`.
bool ClockPastSecondAfter(const timespec& t) {
  return PollFor(30, [&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec > t.tv_sec + 1;
  });
}

// The requests seen from index `from` on whose target contains `text`.
std::vector<std::string> SeenNaming(FaultProxy& proxy, size_t from, const std::string& text) {
  const std::vector<std::string> seen = proxy.Seen();
  std::vector<std::string> out;
  for (size_t i = from; i < seen.size(); ++i) {
    if (seen[i].find(text) != std::string::npos)
      out.push_back(seen[i]);
  }
  return out;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

struct AttributeCase {
  const char* name;
  bool posix;
};
const AttributeCase kAttributeCases[] = {
    {"POSIX attributes", true},
    {"no POSIX attributes", false},
};

// A bucket of the case's kind, mounted through a FaultProxy in front of its service; `problem`
// says why not when it could not be.
struct ProxiedVolume {
  ProxiedVolume(Provider provider, const char* name, bool posix) : bucket(provider, name, posix) {
    problem = bucket.problem();
    if (!problem.empty())
      return;
    view = bucket.View();
    proxy = std::make_unique<FaultProxy>(bucket.ServicePort());
    volume = bucket.MountThrough(&problem, proxy->Url());
    if (volume == nullptr && problem.empty())
      problem = "the mount did not start";
  }
  CloudBucket bucket;
  std::unique_ptr<BucketView> view;
  std::unique_ptr<FaultProxy> proxy;
  std::unique_ptr<MountedVolume> volume;
  std::string problem;
};

// A new file (created as git checks files out: O_CREAT | O_EXCL, a write, fstat, close) and a
// file rewritten in place after its first upload: what fstat showed after the last write is
// what stat shows after the close, after the upload is stored and a listing of the directory
// refreshed the kernel's attributes, and after a restart of the mount.
TEST_P(StableStatTest, AFileShowsTheStatOfItsWriteAfterItsUploadIsStored) {
  struct FileCase {
    const char* name;
    bool rewrite;  // stored once before, then rewritten with O_TRUNC
  };
  const FileCase kFiles[] = {
      {"held-new.txt", false},
      {"held-rewritten.txt", true},
  };
  for (const AttributeCase& a : kAttributeCases) {
    SCOPED_TRACE(a.name);
    ProxiedVolume mounted(GetParam(), "stablestat", a.posix);
    ASSERT_EQ(mounted.problem, "");
    const std::unique_ptr<BucketView>& view = mounted.view;
    FaultProxy& proxy = *mounted.proxy;
    const std::unique_ptr<MountedVolume>& volume = mounted.volume;
    std::string error;
    ASSERT_EQ(::mkdir(volume->M("dir").c_str(), 0755), 0) << std::strerror(errno);
    for (const FileCase& f : kFiles) {
      if (!f.rewrite)
        continue;
      const std::string key = std::string("dir/") + f.name;
      ASSERT_EQ(WriteErrno(volume->M(key), O_WRONLY | O_CREAT | O_EXCL, "first version"), 0);
      ASSERT_TRUE(PollFor(60, [&] { return view->Read(key) == "first version"; })) << key;
    }
    HoldUploads(proxy, GetParam(), "held-");
    std::vector<std::string> written;
    timespec last_write{};
    for (const FileCase& f : kFiles) {
      SCOPED_TRACE(f.name);
      const std::string path = volume->M(std::string("dir/") + f.name);
      const int flags = O_WRONLY | O_CREAT | (f.rewrite ? O_TRUNC : O_EXCL) | O_CLOEXEC;
      const int fd = ::open(path.c_str(), flags, 0666);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const std::string data = std::string("the bytes of ") + f.name;
      ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
      written.push_back(StatText(st));
      last_write = st.st_mtim;
      EXPECT_EQ(StatTextOf(path), written.back()) << "after the close";
    }
    ASSERT_TRUE(ClockPastSecondAfter(last_write));
    proxy.Release();
    for (const FileCase& f : kFiles) {
      const std::string key = std::string("dir/") + f.name;
      const std::string data = std::string("the bytes of ") + f.name;
      ASSERT_TRUE(PollFor(60, [&] { return view->Read(key) == data; })) << key;
    }
    // A listing gives the kernel the attributes the mount's records hold now.
    ASSERT_EQ(RunProgram({"ls", "-l", volume->M("dir")}).status, 0);
    for (size_t i = 0; i < written.size(); ++i) {
      SCOPED_TRACE(kFiles[i].name);
      EXPECT_EQ(StatTextOf(volume->M(std::string("dir/") + kFiles[i].name)), written[i])
          << "after the upload";
    }
    // The stop waits for every upload and the record it settles; the next start answers from
    // that record.
    ASSERT_EQ(volume->Stop(), 0) << volume->Log();
    ASSERT_TRUE(volume->Restart(&error)) << error;
    ASSERT_EQ(RunProgram({"ls", "-l", volume->M("dir")}).status, 0);
    for (size_t i = 0; i < written.size(); ++i) {
      SCOPED_TRACE(kFiles[i].name);
      EXPECT_EQ(StatTextOf(volume->M(std::string("dir/") + kFiles[i].name)), written[i])
          << "after a restart";
    }
    EXPECT_EQ(volume->Stop(), 0);
    if (HasFailure()) {
      ADD_FAILURE() << "--- requests:\n" << Lines(proxy.Seen()) << "--- output:\n" << volume->Log();
      return;
    }
  }
}

// `git clone` of a small repository onto the mount, its uploads stored, then `git status`:
// git reads a file again only where its stat no longer matches the index or where its time is
// not older than the index's own second (a racy entry). The files here ("wt-*") are checked
// out two seconds before the index is written (the last file's checkout filter waits), so
// none is racy, and the status asks the service nothing about any of them: after a listing of
// the tree on the same mount, and after a restart.
TEST_P(StableStatTest, GitStatusAfterACloneReadsNoFileBackFromTheBucket) {
  if (RunProgram({"git", "--version"}).status != 0)
    GTEST_SKIP() << "git is not installed";
  for (const AttributeCase& a : kAttributeCases) {
    SCOPED_TRACE(a.name);
    ProxiedVolume mounted(GetParam(), "stablegit", a.posix);
    ASSERT_EQ(mounted.problem, "");
    const std::unique_ptr<BucketView>& view = mounted.view;
    FaultProxy& proxy = *mounted.proxy;
    const std::unique_ptr<MountedVolume>& volume = mounted.volume;
    std::string error;
    const std::vector<std::string> git = {"git",
                                          "-c",
                                          "user.name=t",
                                          "-c",
                                          "user.email=t@example.com",
                                          "-c",
                                          "init.defaultBranch=main"};
    auto run_git = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = git;
      argv.insert(argv.end(), args.begin(), args.end());
      return RunProgram(argv);
    };
    const std::string src = volume->S("src");
    ASSERT_EQ(run_git({"init", "-q", src}).status, 0);
    std::vector<std::pair<std::string, std::string>> files;
    for (int d = 0; d < 3; ++d) {
      const std::string dir = "d" + std::to_string(d);
      ASSERT_EQ(::mkdir((src + "/" + dir).c_str(), 0755), 0);
      for (int i = 0; i < 8; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/wt-%d%02d.txt", d, i);
        files.emplace_back(dir + name, RandomBytes(100 + 37 * i, 7 * d + i));
        ASSERT_TRUE(WriteFile(src + "/" + files.back().first, files.back().second));
      }
    }
    ASSERT_TRUE(WriteFile(src + "/.gitattributes", "zz-last.txt filter=late\n"));
    ASSERT_TRUE(WriteFile(src + "/zz-last.txt", "checked out last\n"));
    ASSERT_EQ(run_git({"-C", src, "add", "."}).status, 0);
    ASSERT_EQ(run_git({"-C", src, "commit", "-qm", "files"}).status, 0);

    HoldUploads(proxy, GetParam(), "wt-");
    const std::string repo = volume->M("repo");
    const ProgramResult clone =
        run_git({"-c", "filter.late.smudge=sleep 2; cat", "clone", "-q", "--no-local", src, repo});
    ASSERT_EQ(clone.status, 0) << clone.err;
    struct stat index {};
    ASSERT_EQ(::stat((repo + "/.git/index").c_str(), &index), 0);
    // The uploads end after the second of every write.
    ASSERT_TRUE(ClockPastSecondAfter(index.st_mtim));
    proxy.Release();
    for (const auto& [name, data] : files) {
      ASSERT_TRUE(PollFor(60, [&] { return view->Read("repo/" + name) == data; })) << name;
    }
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "after a restart" : "on the mount that cloned");
      if (restarted) {
        ASSERT_EQ(volume->Stop(), 0) << volume->Log();
        ASSERT_TRUE(volume->Restart(&error)) << error;
      }
      ASSERT_EQ(RunProgram({"ls", "-lR", repo}).status, 0);
      const size_t before = proxy.Seen().size();
      const ProgramResult status = run_git({"-C", repo, "status", "--porcelain"});
      EXPECT_EQ(status.status, 0) << status.err;
      EXPECT_EQ(status.out, "");
      EXPECT_EQ(Lines(SeenNaming(proxy, before, "wt-")), "") << "git read checked-out files again";
    }
    const std::string index_entries = run_git({"-C", repo, "ls-files", "--debug"}).out;
    EXPECT_EQ(volume->Stop(), 0);
    if (HasFailure()) {
      ADD_FAILURE() << "--- git ls-files --debug:\n"
                    << index_entries << "--- output:\n"
                    << volume->Log();
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, StableStatTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
