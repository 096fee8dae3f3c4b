// The paste engine on real temporary directories: a tree with links and empty folders copied
// and moved byte for byte, the conflict policies, and the faults it must survive (stale sizes,
// failed and short writes, a failed replace, paths that are one file, a destination inside a
// source, a silent server-side copy).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>

#include "shellext/FileOps.h"
#include "shellext/PasteJob.h"
#include "shellext/Volume.h"
#include "shellext/tests/TestTree.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi::shellext {
namespace {

using testing::Exists;
using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;
using testing::TreeOf;
using testing::WriteFile;

// Local volumes only: nothing is a Quillbridge volume.
class LocalVolumes : public VolumeAccess {
 public:
  std::optional<VolumeInfo> VolumeOf(const std::string& path) override {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && stat(ParentPath(path).c_str(), &st) != 0) {
      return std::nullopt;
    }
    return VolumeInfo{false, st.st_dev, std::string()};
  }
  std::optional<std::string> ReadAttribute(const std::string&, const std::string&) override {
    errno = ENODATA;
    return std::nullopt;
  }
  int WriteAttribute(const std::string&, const std::string&, const std::string&) override {
    errno = ENOTSUP;
    return -1;
  }
};

bool Paste(const std::vector<std::string>& sources, const std::string& destination,
           PasteOptions options, std::vector<std::string>* failures = nullptr,
           VolumeAccess* volumes = nullptr) {
  LocalVolumes local;
  PasteJob job(volumes != nullptr ? *volumes : local, sources, destination, std::move(options));
  const bool ok = job.Run();
  if (failures != nullptr) {
    *failures = job.metrics().Failures();
  }
  return ok;
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return true;
    }
  }
  return false;
}

// A tree of files of many sizes, nested and empty folders, and a link to an ancestor.
std::map<std::string, std::string> MakeTree(const std::string& root) {
  for (int i = 0; i < 40; ++i) {
    const std::string dir = i % 3 == 0 ? "a/b/c/" : i % 3 == 1 ? "a/" : "";
    const size_t size = i % 7 == 0 ? 0 : static_cast<size_t>(i) * 7919 % 300000;
    WriteFile(root + "/" + dir + "f" + std::to_string(i), Pattern(size, i));
  }
  std::filesystem::create_directories(root + "/empty");
  std::filesystem::create_directories(root + "/a/b/also-empty");
  symlink("../..", (root + "/a/b/up").c_str());  // would loop if followed
  symlink("f2", (root + "/link-to-f2").c_str());
  return TreeOf(root);
}

TEST(PasteJobTest, CopyAndMoveOfATreeKeepEveryByteAndCopyLinksAsLinks) {
  TempDir dir;
  const std::map<std::string, std::string> tree = MakeTree(dir / "src/tree");
  std::filesystem::create_directories(dir / "copy");
  std::vector<std::string> failures;
  ASSERT_TRUE(Paste({dir / "src/tree"}, dir / "copy", {}, &failures))
      << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(TreeOf(dir / "copy/tree"), tree);

  std::filesystem::create_directories(dir / "moved");
  PasteOptions move;
  move.move = true;
  ASSERT_TRUE(Paste({dir / "copy/tree"}, dir / "moved", move, &failures))
      << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(TreeOf(dir / "moved/tree"), tree);
  EXPECT_FALSE(Exists(dir / "copy/tree"));  // emptied from the bottom up
}

TEST(PasteJobTest, ListingCountsEveryEntryAndNeverFollowsLinks) {
  TempDir dir;
  WriteFile(dir / "t/x", "1");
  WriteFile(dir / "t/sub/y", "22");
  std::filesystem::create_directories(dir / "t/sub/empty");
  symlink("..", (dir / "t/sub/loop").c_str());
  Metrics metrics;
  ThreadPool pool("list", 4, 1);
  FileList listing;
  GetFileListRecursive(dir / "t", listing, metrics, pool);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]->children.size(), 2u);
  EXPECT_EQ(metrics.itemsFound, 6u);  // t, x, sub, y, empty, loop
  EXPECT_EQ(metrics.bytesFound, 3u);
  EXPECT_TRUE(metrics.Failures().empty());
  pool.Shutdown(false);
}

// Forwarding wrappers around the copy loop's reads and writes (fakes that inject faults).
struct Faults {
  std::atomic<int> writes{0};
  int fail_write = -1;   // the index of the write that fails with ENOSPC
  int short_write = -1;  // the index of the write that stores half its bytes
  std::string grow;      // appended to the source when the copy reaches its end
  std::string source;
  bool refuse_unlink = false;  // the source cannot be removed (a read-only volume)
};

FileIo FaultyIo(Faults& faults) {
  FileIo io = FileIo::System();
  FileIo system = FileIo::System();
  io.write = [&faults, system](int fd, const void* buffer, size_t size) -> ssize_t {
    const int index = faults.writes++;
    if (index == faults.fail_write) {
      errno = ENOSPC;
      return -1;
    }
    if (index == faults.short_write) {
      return system.write(fd, buffer, size / 2);
    }
    return system.write(fd, buffer, size);
  };
  io.read = [&faults, system](int fd, void* buffer, size_t size) -> ssize_t {
    const ssize_t n = system.read(fd, buffer, size);
    if (n == 0 && !faults.grow.empty()) {
      WriteFile(faults.source, ReadFile(faults.source) + faults.grow);
      faults.grow.clear();
    }
    return n;
  };
  io.unlink = [&faults, system](const char* path) {
    if (faults.refuse_unlink) {
      errno = EROFS;
      return -1;
    }
    return system.unlink(path);
  };
  return io;
}

TEST(PasteJobTest, AFileListedWithSizeZeroIsCopiedToItsEnd) {
  TempDir dir;
  WriteFile(dir / "src/f", "");
  std::filesystem::create_directories(dir / "dst");
  Metrics metrics;
  // Listed at 0 bytes, the file has 200 KiB when it is copied.
  const std::string data = Pattern(200 * 1024, 3);
  WriteFile(dir / "src/f", data);
  EXPECT_EQ(CopyFileWithRetries(dir / "src/f", dir / "dst/f", metrics, true, false, 0, false,
                                FileIo::System()),
            CopyOutcome::Done);
  EXPECT_EQ(ReadFile(dir / "dst/f"), data);
  EXPECT_FALSE(Exists(dir / "src/f"));
}

TEST(PasteJobTest, WriteFaultsDiscardTheTargetAndFailTheItem) {
  struct Case {
    const char* name;
    int fail_write;
    int short_write;
    const char* grow;
    bool refuse_unlink;
    const char* failure;
    bool target_kept;
  };
  const Case kCases[] = {
      {"failed write", 0, -1, "", false, "Failed to write data:", false},
      {"short write", -1, 0, "", false, "Failed to write data:", false},
      {"source grew during a move", -1, -1, "more", false, "The source changed", true},
      // A move from a volume that refuses the removal left a full copy beside the source.
      {"source cannot be removed", -1, -1, "", true, "Failed to remove source file:", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = Pattern(300 * 1024, 9);
    WriteFile(dir / "src/f", data);
    std::filesystem::create_directories(dir / "dst");
    Faults faults;
    faults.fail_write = c.fail_write;
    faults.short_write = c.short_write;
    faults.grow = c.grow;
    faults.source = dir / "src/f";
    faults.refuse_unlink = c.refuse_unlink;
    PasteOptions options;
    options.move = true;
    options.io = FaultyIo(faults);
    std::vector<std::string> failures;
    EXPECT_FALSE(Paste({dir / "src/f"}, dir / "dst", options, &failures));
    EXPECT_TRUE(AnyStartsWith(failures, c.failure)) << (failures.empty() ? "" : failures[0]);
    EXPECT_EQ(Exists(dir / "dst/f"), c.target_kept);
    // The source of a failed move stays, with every byte.
    EXPECT_TRUE(ReadFile(dir / "src/f") == data + c.grow);
  }
}

TEST(PasteJobTest, AFailedReplaceKeepsTheOldFile) {
  TempDir dir;
  WriteFile(dir / "src/f", Pattern(100000, 1));
  WriteFile(dir / "dst/f", "the old content");
  Faults faults;
  faults.fail_write = 0;
  PasteOptions options;
  options.conflicts = ConflictPolicy::ReplaceAll;
  options.io = FaultyIo(faults);
  std::vector<std::string> failures;
  EXPECT_FALSE(Paste({dir / "src/f"}, dir / "dst", options, &failures));
  EXPECT_EQ(ReadFile(dir / "dst/f"), "the old content");
  EXPECT_EQ(TreeOf(dir / "dst").size(), 1u);  // no temporary file left beside it

  options.io = FileIo::System();
  EXPECT_TRUE(Paste({dir / "src/f"}, dir / "dst", options));
  EXPECT_EQ(ReadFile(dir / "dst/f"), Pattern(100000, 1));
}

TEST(PasteJobTest, ConflictPoliciesDecideWhatHappensToAnExistingTarget) {
  struct Case {
    ConflictPolicy policy;
    bool ok;
    const char* kept;    // content of dst/f afterwards
    bool second_copy;    // dst/f (2) exists
  };
  const Case kCases[] = {
      {ConflictPolicy::Ask, false, "old", false},
      {ConflictPolicy::SkipAll, true, "old", false},
      {ConflictPolicy::ReplaceAll, true, "new", false},
      {ConflictPolicy::KeepBoth, true, "old", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    TempDir dir;
    WriteFile(dir / "src/f", "new");
    WriteFile(dir / "dst/f", "old");
    PasteOptions options;
    options.conflicts = c.policy;
    EXPECT_EQ(Paste({dir / "src/f"}, dir / "dst", options), c.ok);
    EXPECT_EQ(ReadFile(dir / "dst/f"), c.kept);
    EXPECT_EQ(Exists(dir / "dst/f (2)"), c.second_copy);
    if (c.second_copy) {
      EXPECT_EQ(ReadFile(dir / "dst/f (2)"), "new");
    }
  }
}

TEST(PasteJobTest, ASourceThatMapsOntoItselfIsRefusedNotTruncated) {
  TempDir dir;
  WriteFile(dir / "a/x", "first");
  WriteFile(dir / "b/y", "must survive");
  // The second source lies outside the first one's folder: its target is itself.
  PasteOptions options;
  options.conflicts = ConflictPolicy::ReplaceAll;
  std::vector<std::string> failures;
  EXPECT_FALSE(Paste({dir / "a/x", dir / "b/y"}, dir / "b", options, &failures));
  EXPECT_TRUE(AnyStartsWith(failures, "Source and target are the same file:"));
  EXPECT_EQ(ReadFile(dir / "b/y"), "must survive");
  EXPECT_EQ(ReadFile(dir / "b/x"), "first");
}

// Pasting a file into its own folder with "keep both" makes a copy beside it, as a file manager
// does (it failed with "Source and target are the same file"); skipped bytes are told apart
// from copied ones (a skip reported "18 bytes of 18" where 6 were copied).
TEST(PasteJobTest, KeepBothIntoTheOwnFolderCopiesBesideItAndSkippedBytesAreCounted) {
  TempDir dir;
  WriteFile(dir / "d/f", "keep me");
  PasteOptions keep;
  keep.conflicts = ConflictPolicy::KeepBoth;
  std::vector<std::string> failures;
  EXPECT_TRUE(Paste({dir / "d/f"}, dir / "d", keep, &failures)) << failures.size();
  EXPECT_EQ(ReadFile(dir / "d/f"), "keep me");
  EXPECT_EQ(ReadFile(dir / "d/f (2)"), "keep me");

  WriteFile(dir / "src/a", "123456");
  WriteFile(dir / "src/b", "abcdef");
  WriteFile(dir / "dst/b", "old");
  PasteOptions skip;
  skip.conflicts = ConflictPolicy::SkipAll;
  LocalVolumes local;
  PasteJob job(local, {dir / "src/a", dir / "src/b"}, dir / "dst", skip);
  EXPECT_TRUE(job.Run());
  EXPECT_EQ(job.metrics().bytesDone.load(), 12u);
  EXPECT_EQ(job.metrics().bytesSkipped.load(), 6u);
  EXPECT_EQ(ReadFile(dir / "dst/b"), "old");
}

TEST(PasteJobTest, AMissingDestinationIsNamedAsMissing) {
  TempDir dir;
  WriteFile(dir / "src/a", "x");
  WriteFile(dir / "file", "x");
  struct Case {
    std::string destination;
    const char* failure;
  };
  const Case kCases[] = {
      {dir / "nowhere", "The destination folder cannot be found:"},
      {dir / "file", "The destination is not a folder:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.destination);
    std::vector<std::string> failures;
    EXPECT_FALSE(Paste({dir / "src/a"}, c.destination, {}, &failures));
    EXPECT_TRUE(AnyStartsWith(failures, c.failure)) << (failures.empty() ? "" : failures[0]);
  }
}

TEST(PasteJobTest, ADestinationInsideASourceIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* destination;
    bool refused;
  };
  const Case kCases[] = {{"s", true},  {"s/in", true}, {"s/in/../in/deeper", true},
                         {"alias/deeper", true},  // a link to s/in
                         {"s2", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.destination);
    TempDir dir;
    WriteFile(dir / "s/in/deeper/f", "x");
    std::filesystem::create_directories(dir / "s2");
    symlink("s/in", (dir / "alias").c_str());
    std::vector<std::string> failures;
    const bool ok = Paste({dir / "s"}, dir / c.destination, {}, &failures);
    EXPECT_EQ(ok, !c.refused);
    EXPECT_EQ(AnyStartsWith(failures, "Cannot paste a folder into itself:"), c.refused);
    if (c.refused) {
      EXPECT_FALSE(Exists(dir / "s/in/deeper/s"));
      EXPECT_FALSE(Exists(dir / "s/s"));
    }
  }
}

// A fake volume for the server-side copy: every path below `root` is on one Quillbridge volume;
// it answers the three copy attributes as the mounted file system does, except that the copy's
// own answer is chosen by the test.
class FakeCopyVolume : public LocalVolumes {
 public:
  explicit FakeCopyVolume(std::string root, std::optional<std::string> answer)
      : root_(std::move(root)), answer_(std::move(answer)) {}

  std::optional<VolumeInfo> VolumeOf(const std::string& path) override {
    std::optional<VolumeInfo> info = LocalVolumes::VolumeOf(path);
    if (info && IsSameOrBelow(path, root_)) {
      info->mounted = true;
      info->mountPoint = root_;
    }
    return info;
  }
  std::optional<std::string> ReadAttribute(const std::string& path,
                                           const std::string& name) override {
    if (name == kCanRemoteCopy) {
      source_ = path;
      return std::string("0123456789abcdef0123456789abcdef") + '\0';
    }
    if (name.rfind(kRemoteCopyTarget, 0) == 0) {
      target_ = path + "/" + std::filesystem::path(source_).filename().string();
      return std::string(1, '\0');
    }
    if (name.rfind(kDoRemoteCopy, 0) == 0) {
      ++copies_;
      if (answer_ && !answer_->empty() && (*answer_)[0] == 0) {
        std::filesystem::copy_file(source_, target_);
      }
      if (!answer_) {
        errno = EIO;
      }
      return answer_;
    }
    return LocalVolumes::ReadAttribute(path, name);
  }
  int copies() const { return copies_; }

 private:
  std::string root_;
  std::optional<std::string> answer_;
  std::string source_, target_;
  std::atomic<int> copies_{0};
};

TEST(PasteJobTest, AServerSideCopyCountsOnlyWhenTheVolumeSaysItCopied) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool ok;
    const char* failure;
  };
  const Case kCases[] = {
      {"copied", std::string(1, '\0'), true, nullptr},
      {"copy failed", std::string(1, '\1'), false, "Failed to copy:"},
      {"empty answer", std::string(), false, "Failed to copy (the volume gave no answer):"},
      {"no answer", std::nullopt, false, "Failed to copy (the volume gave no answer):"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "vol/src/f", "content");
    std::filesystem::create_directories(dir / "vol/dst");
    FakeCopyVolume volume(dir.path() + "/vol", c.answer);
    PasteOptions options;
    options.move = true;
    std::vector<std::string> failures;
    EXPECT_EQ(Paste({dir / "vol/src/f"}, dir / "vol/dst", options, &failures, &volume), c.ok);
    EXPECT_EQ(volume.copies(), 1);
    if (c.failure != nullptr) {
      EXPECT_TRUE(AnyStartsWith(failures, c.failure)) << (failures.empty() ? "" : failures[0]);
      EXPECT_EQ(ReadFile(dir / "vol/src/f"), "content");  // a failed move keeps its source
    } else {
      EXPECT_EQ(ReadFile(dir / "vol/dst/f"), "content");
    }
  }
}

// A paste stood still for good when something it waited for never came: a pause that no
// continue ended (the command line paused its job for a Ctrl-Z that the kernel discarded) and
// a write on a volume that never returned. Each wait now ends once nothing moved for the stall
// limit, with a failure that says why. The write that never returns is a fake (a forwarding
// FileIo that holds the write until the case lets it go).
TEST(PasteJobTest, APasteThatStandsStillEndsWithinTheStallLimitAndSaysWhy) {
  struct Case {
    const char* name;
    bool paused;       // the job is paused before it starts, and nobody resumes it
    bool write_hangs;  // the first write does not return until the case ends
    const char* failure;
  };
  const Case kCases[] = {
      {"a pause that nothing ends", true, false,
       "No progress for 00m01s: the paste stayed paused while the program ran"},
      {"a write that does not return", false, true,
       "No progress for 00m01s: 1 items did not finish (a call on a volume did not return)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "src/tree/a/f", Pattern(200 * 1024, 3));
    std::filesystem::create_directories(dir / "dst");
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = false;
    PasteOptions options;
    options.stallLimit = std::chrono::seconds(1);
    const FileIo system = FileIo::System();
    options.io.read = system.read;
    options.io.unlink = system.unlink;
    options.io.write = [&, system](int fd, const void* buffer, size_t size) {
      if (c.write_hangs) {
        std::unique_lock<std::mutex> lock(mutex);
        released_changed.wait(lock, [&] { return released; });
      }
      return system.write(fd, buffer, size);
    };
    LocalVolumes local;
    auto job = std::make_unique<PasteJob>(local, std::vector<std::string>{dir / "src/tree"},
                                          dir / "dst", options);
    if (c.paused) {
      job->metrics().Pause();
    }
    auto run = std::async(std::launch::async, [&] { return job->Run(); });
    // Generous for a loaded machine: the bound itself is one second of running time.
    const bool ended = run.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    released_changed.notify_all();
    job->metrics().Resume();
    EXPECT_TRUE(ended) << "the paste did not end";
    EXPECT_FALSE(run.get());
    const std::vector<std::string> failures = job->metrics().Failures();
    EXPECT_TRUE(AnyStartsWith(failures, c.failure)) << (failures.empty() ? "" : failures[0]);
    EXPECT_TRUE(job->metrics().Stalled());
    job.reset();  // the held write returned: the workers end
  }
}

TEST(PasteJobTest, ACancelRequestStopsThePasteBeforeAnythingIsWritten) {
  TempDir dir;
  WriteFile(dir / "src/tree/a/f", "x");
  std::filesystem::create_directories(dir / "dst");
  LocalVolumes local;
  PasteJob job(local, {dir / "src/tree"}, dir / "dst", {});
  job.metrics().RequestCancel();
  EXPECT_FALSE(job.Run());
  EXPECT_EQ(job.metrics().State(), JobState::Cancelled);
  EXPECT_TRUE(TreeOf(dir / "dst").empty());
}

// Ctrl-C pressed as the last file reached its end printed "Cancelled" under "0 failed".
TEST(PasteJobTest, ACancelAfterTheLastItemStopsNothingAndThePasteSucceeds) {
  TempDir dir;
  WriteFile(dir / "src/tree/a", "first");
  WriteFile(dir / "src/tree/b", "second");
  std::filesystem::create_directories(dir / "dst");
  LocalVolumes local;
  PasteOptions options;
  std::atomic<int> ends{0};
  Metrics* metrics = nullptr;
  const FileIo system = FileIo::System();
  options.io.write = system.write;
  options.io.unlink = system.unlink;
  options.io.read = [&, system](int fd, void* buffer, size_t size) {
    const ssize_t n = system.read(fd, buffer, size);
    if (n == 0 && ++ends == 2) {
      metrics->RequestCancel();
    }
    return n;
  };
  PasteJob job(local, {dir / "src/tree"}, dir / "dst", options);
  metrics = &job.metrics();
  EXPECT_TRUE(job.Run());
  EXPECT_EQ(ReadFile(dir / "dst/tree/a"), "first");
  EXPECT_EQ(ReadFile(dir / "dst/tree/b"), "second");
  EXPECT_EQ(job.metrics().itemsDone.load(), job.metrics().itemsFound.load());
}

TEST(PasteJobTest, MapToDestinationReplacesWholeLeadingComponents) {
  struct Case {
    const char* path;
    const char* base;
    const char* destination;
    const char* target;
  };
  const Case kCases[] = {
      {"/e/a/b/f.txt", "/e/a", "/x/dst", "/x/dst/b/f.txt"},
      {"/e/a/b/f.txt", "/e/z", "/x/dst", "/e/a/b/f.txt"},
      {"/e/ab/f.txt", "/e/a", "/x/dst", "/e/ab/f.txt"},  // not below /e/a
      {"/e/a/f.txt", "/e/a", "/", "/f.txt"},
      {"/f.txt", "/", "/x", "/x/f.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MapToDestination(c.path, c.base, c.destination), c.target);
  }
}

TEST(PasteJobTest, RemoveEmptyDirectoryRemovesOnlyEmptyFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir / "holds/empty-child");
  std::filesystem::create_directories(dir / "empty");
  EXPECT_FALSE(RemoveEmptyDirectory(dir / "holds"));
  EXPECT_TRUE(RemoveEmptyDirectory(dir / "empty"));
  EXPECT_TRUE(Exists(dir / "holds/empty-child"));
  EXPECT_FALSE(Exists(dir / "empty"));
}

}  // namespace
}  // namespace tovi::shellext
