// The read-ahead cache over a counting back end (a test double forwarding to the real local
// back end): learning orders from listings, misses and switches, hits, commands, up-front
// lists from a real child process's arguments, numbered sequences, and a 2,000-file walk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tovifs/foundation/ThreadPool.h"
#include "tovifs/metadata/FileLists.h"
#include "tovifs/metadata/ReadAheadObjLevelCache.h"
#include "tovifs/metadata/tests/ReadAheadFixture.h"

namespace tovi {
namespace {

using testing::ArgvProcess;
using testing::CountingS3FS;
using testing::TempDir;

// The listing a program would read of an s3 directory.
DirListing List(CountingS3FS& fs, const std::string& directory) {
  DirListing listing;
  EXPECT_EQ(fs.readDir(directory.c_str(), listing, false), 0) << directory;
  return listing;
}

// The namespace directory the test mount shows: the bucket "b" (CountingS3FS::kBucket).
constexpr char kShown[] = "/ns/b";

// Maps namespace paths "/ns/<bucket>/<rest>" to "s3://<bucket>/<rest>" as the selector does:
// a plain backslash separates (the name form of one does not) and ".." steps up, even above
// the bucket. Every path asked is kept in asked.
ReadAheadObjLevelCache::PathResolver SelectorLikeResolver(std::vector<std::string>* asked) {
  return [asked](const std::string& path) {
    if (asked != nullptr) {
      asked->push_back(path);
    }
    std::string text = path;
    std::replace(text.begin(), text.end(), '\\', '/');
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('/', start);
      end = end == std::string::npos ? text.size() : end;
      const std::string part = text.substr(start, end - start);
      if (part == "..") {
        if (!parts.empty()) {
          parts.pop_back();
        }
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
    if (parts.size() < 2 || parts[0] != "ns") {
      return std::string();
    }
    std::string out = "s3://" + parts[1];
    for (size_t i = 2; i < parts.size(); ++i) {
      out += "/" + parts[i];
    }
    return out;
  };
}

// The cache as the mount of the bucket at root serves it: root is the mount point.
void MountBucketAt(ReadAheadObjLevelCache& cache, const std::string& root,
                   std::vector<std::string>* asked = nullptr) {
  cache.SetMountPoint(MountPointInfo{root, kShown});
  cache.SetPathResolver(SelectorLikeResolver(asked));
}

TEST(ReadAheadCache, CommandsAndIgnoredPaths) {
  auto pool = std::make_shared<ThreadPoolWrapper>(ReadAheadObjLevelCache::kMinThreadCount);
  ReadAheadObjLevelCache cache(pool, nullptr, nullptr, 0);
  struct Case {
    const char* command;
    const char* value;
    int result;
    int64_t threads;  // expected ThreadCount afterwards; -1 unchecked
  };
  const Case kCases[] = {
      {"thread_count", "0", 0, ReadAheadObjLevelCache::kMinThreadCount},
      {"thread_count", "12abc", 0, 12},
      {"thread_count", "abc", -1, 12},
      {"thread_count", "99999999999", -1, 12},
      {"thread_count", "  +20", 0, 20},
      {"thread_count", "", -1, 20},
      {"thread_count", "1000", 0, ReadAheadObjLevelCache::kMaxThreadCount},
      {"disable", "1", 0, -1},
      {"no_populate", "1", 0, -1},
      {"bogus", "1", -1, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + "=" + c.value);
    EXPECT_EQ(cache.HandleCommand(c.command, c.value), c.result);
    if (c.threads >= 0) {
      EXPECT_EQ(cache.ThreadCount(), c.threads);
      EXPECT_EQ(pool->Pool()->MaxThreads(), c.threads);  // the shared pool itself changed
    }
  }
  EXPECT_TRUE(cache.Disabled());
  EXPECT_TRUE(cache.NoPopulate());
  EXPECT_EQ(cache.HandleCommand("disable", "true"), 0);  // only "1" sets
  EXPECT_FALSE(cache.Disabled());
  // Paths that are not "s3://" paths pass through without touching the cache.
  for (const char* path : {"s3:/b/x", "s3:", "/mnt/b/x", "testLocal://=/x"}) {
    EXPECT_EQ(cache.getClientFile(path), nullptr);
  }
  EXPECT_EQ(cache.Misses(), 3u);
  EXPECT_EQ(cache.HandleCommand("fileset", std::string((1 << 20) + 1, '>')), -1);
}

TEST(ReadAheadCache, ListingsPlaceChildrenInEachOrder) {
  TempDir dir;
  for (const char* f : {"t/a.txt", "t/c.txt", "t/b/x", "t/a/z", "t/a.b", "u/q"}) {
    dir.Write(f, "data");
  }
  CountingS3FS fs(dir.path());
  ReadAheadObjLevelCache cache(nullptr, &fs, nullptr, 0);
  cache.InsertToBatch("s3://b/t", List(fs, "s3://b/t/"));
  using V = std::vector<std::string>;
  EXPECT_EQ(cache.OrderUris(0), (V{"s3://b/t", "s3://b/t/a.b", "s3://b/t/a.txt", "s3://b/t/c.txt",
                                   "s3://b/t/a", "s3://b/t/b"}));
  EXPECT_EQ(cache.OrderUris(4), (V{"s3://b/t", "s3://b/t/a", "s3://b/t/b", "s3://b/t/a.b",
                                   "s3://b/t/a.txt", "s3://b/t/c.txt"}));
  EXPECT_EQ(cache.OrderUris(2).size(), 6u);
  // A child directory listed later is spliced right after its entry; listing it again, or the
  // parent again, changes nothing.
  cache.InsertToBatch("s3://b/t/a/", List(fs, "s3://b/t/a/"));
  cache.InsertToBatch("s3://b/t/a/", List(fs, "s3://b/t/a/"));
  cache.InsertToBatch("s3://b/t", List(fs, "s3://b/t/"));
  EXPECT_EQ(cache.OrderUris(0), (V{"s3://b/t", "s3://b/t/a.b", "s3://b/t/a.txt", "s3://b/t/c.txt",
                                   "s3://b/t/a", "s3://b/t/a/z", "s3://b/t/b"}));
  // A directory outside the batch starts a new one.
  cache.InsertToBatch("s3://b/u", List(fs, "s3://b/u/"));
  EXPECT_EQ(cache.OrderUris(0), (V{"s3://b/u", "s3://b/u/q"}));
  EXPECT_TRUE(fs.Opens().empty());  // listings teach, they open nothing
  // With no_populate, listings teach nothing.
  ASSERT_EQ(cache.HandleCommand("no_populate", "1"), 0);
  cache.InsertToBatch("s3://b/t", List(fs, "s3://b/t/"));
  EXPECT_EQ(cache.OrderUris(0), (V{"s3://b/u", "s3://b/u/q"}));
}

// A kept listing teaches the cache exactly what the same listing taken in at once teaches,
// in the same order and under the commands given in between, once the process uses the cache.
TEST(ReadAheadCache, KeptListingsTeachAsListingsTakenInAtOnce) {
  TempDir dir;
  for (const char* f : {"t/a.txt", "t/c.txt", "t/b/x", "t/a/z", "t/a.b", "u/q", "u/r"}) {
    dir.Write(f, "data");
  }
  CountingS3FS eager_fs(dir.path());
  CountingS3FS kept_fs(dir.path());
  ReadAheadObjLevelCache eager(nullptr, &eager_fs, nullptr, 0);
  ReadAheadObjLevelCache kept(nullptr, &kept_fs, nullptr, 0);
  auto same_orders = [&] {
    for (int index = 0; index < 5; ++index) {
      SCOPED_TRACE(index);
      EXPECT_EQ(kept.OrderUris(index), eager.OrderUris(index));
    }
  };
  for (const char* d : {"s3://b/t", "s3://b/t/a/", "s3://b/t/b/", "s3://b/t"}) {
    eager.InsertToBatch(d, List(eager_fs, d));
    kept.KeepListing(d, List(kept_fs, d));
  }
  EXPECT_EQ(kept_fs.Stats(), 0);  // kept, not yet ordered
  same_orders();
  EXPECT_EQ(kept.OrderUris(0).size(), 8u);
  // A command between a listing and the next use applies after that listing, as at once.
  kept.KeepListing("s3://b/u", List(kept_fs, "s3://b/u/"));
  eager.InsertToBatch("s3://b/u", List(eager_fs, "s3://b/u/"));
  ASSERT_EQ(kept.HandleCommand("no_populate", "1"), 0);
  ASSERT_EQ(eager.HandleCommand("no_populate", "1"), 0);
  kept.KeepListing("s3://b/t", List(kept_fs, "s3://b/t/"));
  eager.InsertToBatch("s3://b/t", List(eager_fs, "s3://b/t/"));
  same_orders();
  // Opens see the kept listings: the same misses, detection and opens ahead.
  ASSERT_EQ(kept.HandleCommand("no_populate", "0"), 0);
  ASSERT_EQ(eager.HandleCommand("no_populate", "0"), 0);
  ReadAheadObjLevelCache kept_opens(nullptr, &kept_fs, nullptr, 0);
  ReadAheadObjLevelCache eager_opens(nullptr, &eager_fs, nullptr, 0);
  kept_opens.KeepListing("s3://b/t", List(kept_fs, "s3://b/t/"));
  eager_opens.InsertToBatch("s3://b/t", List(eager_fs, "s3://b/t/"));
  for (const char* f : {"s3://b/t/a.b", "s3://b/t/a.txt", "s3://b/t/c.txt"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(kept_opens.getClientFile(f) != nullptr, eager_opens.getClientFile(f) != nullptr);
    EXPECT_EQ(kept_opens.Misses(), eager_opens.Misses());
    EXPECT_EQ(kept_opens.OrderDetected(), eager_opens.OrderDetected());
  }
  EXPECT_EQ(kept_fs.Opens(), eager_fs.Opens());
}

// What waits is bounded: past kMaxKeptEntries the oldest kept listings are taken in at once.
TEST(ReadAheadCache, KeptListingsAreBounded) {
  TempDir dir;
  dir.Write("d/f", "data");
  CountingS3FS fs(dir.path());
  ReadAheadObjLevelCache cache(nullptr, &fs, nullptr, 0);
  cache.KeepListing("s3://b/d", List(fs, "s3://b/d/"));
  EXPECT_EQ(fs.Stats(), 0);
  DirListing big;
  for (size_t i = 0; i < ReadAheadObjLevelCache::kMaxKeptEntries; ++i) {
    auto entry = std::make_unique<NFSEntry>();
    entry->name = "f" + std::to_string(i);
    entry->fileid = i + 1;
    entry->attrib = std::make_unique<NFSFileAttrib>();
    entry->attrib->type = kNfsRegular;
    big.push_back(std::move(entry));
  }
  cache.KeepListing("s3://b/e", std::move(big));
  // The first listing went in (its directory was looked at); the big one still waits.
  EXPECT_EQ(fs.Stats(), 1);
  EXPECT_EQ(cache.OrderUris(0).size(), ReadAheadObjLevelCache::kMaxKeptEntries + 1);
  EXPECT_EQ(fs.Stats(), 2);
}

TEST(ReadAheadCache, MissesSwitchAndHits) {
  TempDir dir;
  for (int i = 0; i < 8; ++i) {
    dir.Write("d/f" + std::to_string(i), "x");
  }
  CountingS3FS fs(dir.path());
  ReadAheadObjLevelCache cache(nullptr, &fs, nullptr, 0);
  // Listed in name order with inode numbers in that order, so that every order the cache knows
  // is the name order: the numbers the local files got depend on the processor that made each
  // (a test under load saw a later file numbered first, and the misses below formed an order).
  DirListing listing = List(fs, "s3://b/d/");
  listing.sort([](const auto& a, const auto& b) { return a->name < b->name; });
  uint64_t number = 0;
  for (auto& entry : listing) {
    entry->fileid = ++number;
  }
  cache.InsertToBatch("s3://b/d", listing);
  auto path = [](int i) {
    return "s3://b/d/f" + std::to_string(i);
  };
  // The first miss of a fresh cache tries detection already and fails (too short a history).
  const uint64_t kMissesAfter[] = {4, 5, 6, 7};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(cache.getClientFile(path(i)), nullptr);
    EXPECT_EQ(cache.Misses(), kMissesAfter[i]);
  }
  EXPECT_TRUE(fs.Opens().empty());
  // The fifth request completes a history in name order: switch, prefetch from the next file.
  EXPECT_EQ(cache.getClientFile(path(4)), nullptr);
  EXPECT_TRUE(cache.OrderDetected());
  EXPECT_EQ(cache.OrderIndex(), 0);
  EXPECT_EQ(cache.Misses(), 0u);
  EXPECT_EQ(fs.Opens(), (std::vector<std::string>{path(5), path(6), path(7)}));
  std::unique_ptr<ClientFile> hit = cache.getClientFile(path(5));
  ASSERT_NE(hit, nullptr);
  char byte = 0;
  EXPECT_EQ(hit->read(&byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  hit->close();
  EXPECT_EQ(fs.OpenCount(path(5)), 1u);
  // After a switch three misses only count; the fourth runs detection again (and fails).
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cache.getClientFile(path(i)), nullptr);
    EXPECT_EQ(cache.Misses(), static_cast<uint64_t>(i + 1));
    EXPECT_TRUE(cache.OrderDetected());
  }
  EXPECT_EQ(cache.getClientFile(path(3)), nullptr);
  EXPECT_FALSE(cache.OrderDetected());
  EXPECT_EQ(cache.Misses(), 4u);
  // Disabled: prefetched files are not handed out.
  ASSERT_EQ(cache.HandleCommand("disable", "1"), 0);
  EXPECT_EQ(cache.getClientFile(path(6)), nullptr);
  ASSERT_EQ(cache.HandleCommand("disable", "0"), 0);
  // Hit without a detected order: handed out as is.
  EXPECT_NE(cache.getClientFile(path(6)), nullptr);
  EXPECT_FALSE(cache.Failed());
}

TEST(ReadAheadCache, NumberedSequenceSwitchesToArrivalOrder) {
  TempDir dir;
  for (int i = 1; i <= 12; ++i) {
    dir.Write("seq/frame" + std::to_string(i) + ".exr", "x");
  }
  dir.Write("seq/other.txt", "x");
  CountingS3FS fs(dir.path());
  ReadAheadObjLevelCache cache(nullptr, &fs, nullptr, 0);
  auto path = [](int i) {
    return "s3://b/seq/frame" + std::to_string(i) + ".exr";
  };
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(cache.getClientFile(path(i)), nullptr);
  }
  EXPECT_EQ(cache.OrderIndex(), 2);
  std::vector<std::string> expected;
  for (int i = 1; i <= 12; ++i) {
    expected.push_back(path(i));
  }
  EXPECT_EQ(cache.OrderUris(2), expected);  // number order, not name order
  EXPECT_EQ(cache.getClientFile(path(4)), nullptr);
  EXPECT_EQ(cache.getClientFile(path(5)), nullptr);
  EXPECT_EQ(cache.OrderIndex(), 3);  // list 2 was current: the non-expanding FIFO list
  EXPECT_EQ(fs.Opens().front(), path(6));
  std::unique_ptr<ClientFile> hit = cache.getClientFile(path(6));
  ASSERT_NE(hit, nullptr);
  hit->close();
  EXPECT_EQ(fs.OpenCount(path(6)), 1u);
}

// A fileset replaces the batch; only pieces followed by ">" are paths.
TEST(ReadAheadCache, FileSet) {
  TempDir dir;
  dir.Write("p1", "1");
  dir.Write("p2", "2");
  struct Case {
    std::string value;
    std::vector<std::string> opens;
    bool active;
  };
  const std::string p1 = dir.path() + "/p1";
  const std::string p2 = dir.path() + "/p2";
  const Case kCases[] = {
      {p1 + ">" + p2, {"s3://b/p1"}, true},
      {p1 + ">" + p2 + ">", {"s3://b/p1", "s3://b/p2"}, true},
      {dir.path() + "/missing>/elsewhere/p1>", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    CountingS3FS fs(dir.path());
    ReadAheadObjLevelCache cache(nullptr, &fs, nullptr, 0);
    MountBucketAt(cache, dir.path());
    dir.MakeDir("t");
    cache.InsertToBatch("s3://b/t", List(fs, "s3://b/t/"));
    EXPECT_EQ(cache.HandleCommand("fileset", c.value), 0);
    EXPECT_EQ(fs.Opens(), c.opens);
    EXPECT_EQ(cache.FileListActive(), c.active);
    EXPECT_TRUE(cache.OrderUris(0).empty());  // the earlier batch is gone either way
    if (c.active) {
      EXPECT_EQ(cache.OrderIndex(), 3);
      EXPECT_NE(cache.getClientFile("s3://b/p1"), nullptr);
    }
  }
}

TEST(ReadAheadCache, ArgumentScanOfARealProcess) {
  TempDir dir;
  for (const char* f : {"src/x", "src/d/y", "src/d/a", "a1", "a2", "a3"}) {
    dir.Write(f, "data");
  }
  // The program's own directory, with its list, lies outside the mount.
  TempDir work;
  work.Write("list", "./d/y\n./x\n./d/a\n");
  ASSERT_EQ(symlink("list", (work.path() + "/link").c_str()), 0);
  const std::string src = dir.path() + "/src";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> opens;
  };
  const Case kCases[] = {
      // rsync: the list, taken from the program's own directory, in tree order.
      {"rsync",
       {"rsync-sim", "-c", "sleep 30; exit 0", "x", "--files-from=list", src + "/", "/tmp/dst"},
       {"s3://b/src/x", "s3://b/src/d/a", "s3://b/src/d/y"}},
      // A final symbolic link is not followed: no list, no activation.
      {"rsync link",
       {"rsync-sim", "-c", "sleep 30; exit 0", "x", "--files-from=link", src, "/t"},
       {}},
      {"rsync empty", {"rsync-sim", "-c", "sleep 30; exit 0", "x", "--files-from=", src, "/t"}, {}},
      // Other programs: three S3 arguments activate, in argument order.
      {"three",
       {"cat-sim", "-c", "sleep 30; exit 0", dir.path() + "/a3", dir.path() + "/a1",
        dir.path() + "/a2"},
       {"s3://b/a3", "s3://b/a1", "s3://b/a2"}},
      {"two", {"cat-sim", "-c", "sleep 30; exit 0", dir.path() + "/a3", dir.path() + "/a1"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArgvProcess program(getuid(), work.path(), c.argv);
    CountingS3FS fs(dir.path());
    ReadAheadObjLevelCache cache(nullptr, &fs, nullptr, static_cast<uint64_t>(program.pid()));
    MountBucketAt(cache, dir.path());
    EXPECT_EQ(cache.getClientFile("s3://b/none"), nullptr);
    EXPECT_EQ(fs.Opens(), c.opens);
    EXPECT_EQ(cache.FileListActive(), !c.opens.empty());
    if (!c.opens.empty()) {
      EXPECT_EQ(cache.OrderIndex(), 2);
      EXPECT_NE(cache.getClientFile(c.opens.front()), nullptr);
      EXPECT_EQ(fs.OpenCount(c.opens.front()), 1u);
    }
  }
}

// A program's arguments are candidates only where the kernel would find them in this mount:
// "../bkt-two/f1" from the mount's root and "..\bkt-two\f2" (one name on Linux) never reach
// the other bucket, "..\x\y" is the object of that name in this bucket, and paths that leave
// the mount by ".." are not asked for at all. The resolver takes a plain backslash for a
// separator, as the selector does.
TEST(ReadAheadCache, ArgumentsResolveInsideTheMountOnly) {
  TempDir dir;
  for (const char* f : {"mnt/aaa-first", "mnt/zzz-last", "mnt/d/mid", "mnt/..\\x\\y",
                        "bkt-two/f1", "bkt-two/f2"}) {
    dir.Write(f, "data");
  }
  const std::string mount = dir.path() + "/mnt";
  const std::string odd = std::string("s3://b/..") + kBackslashInName + "x" + kBackslashInName +
                          "y";
  ArgvProcess program(getuid(), mount,
                      {"cat-sim", "-c", "sleep 30; exit 0", "aaa-first", "zzz-last",
                       "../bkt-two/f1", "..\\bkt-two\\f2", "d/../../bkt-two/f1",
                       dir.path() + "/bkt-two/f2", "..\\x\\y", "./d/../d/mid",
                       mount + "/../mnt/zzz-last"});
  CountingS3FS fs(mount);
  ReadAheadObjLevelCache cache(nullptr, &fs, nullptr, static_cast<uint64_t>(program.pid()));
  std::vector<std::string> asked;
  MountBucketAt(cache, mount, &asked);
  EXPECT_EQ(cache.getClientFile("s3://b/none"), nullptr);
  for (const std::string& path : asked) {
    EXPECT_TRUE(path == kShown || path.rfind(std::string(kShown) + "/", 0) == 0) << path;
  }
  for (const std::string& path : fs.StatPaths()) {
    EXPECT_EQ(path.rfind("s3://b/", 0), 0u) << path;
  }
  const std::vector<std::string> kInOrder = {"s3://b/aaa-first", "s3://b/zzz-last", odd,
                                             "s3://b/d/mid"};
  EXPECT_EQ(fs.Opens(), kInOrder);
  EXPECT_TRUE(cache.FileListActive());
  EXPECT_NE(cache.getClientFile(odd), nullptr);
}

// A program walking 2,000 small files in tree order (listing each directory as it enters it)
// gets every file but the first few from the cache: each object is opened once, before the
// program asks for it.
TEST(ReadAheadCache, TreeWalkOfTwoThousandFiles) {
  TempDir dir;
  std::vector<std::string> files;
  char name[64];
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 100; ++f) {
      snprintf(name, sizeof(name), "tree/d%02d/f%03d", d, f);
      dir.Write(name, "x");
      files.push_back(std::string("s3://b/") + name);
    }
  }
  CountingS3FS fs(dir.path());
  ReadAheadObjLevelCache cache(nullptr, &fs, nullptr, 0);
  cache.InsertToBatch("s3://b/tree", List(fs, "s3://b/tree/"));
  std::vector<std::string> own_opens;
  std::vector<size_t> opens_before;  // back-end opens seen when the program asked for file i
  size_t hits = 0;
  for (int d = 0; d < 20; ++d) {
    snprintf(name, sizeof(name), "s3://b/tree/d%02d", d);
    cache.InsertToBatch(name, List(fs, name));
    for (int f = 0; f < 100; ++f) {
      const std::string& path = files[static_cast<size_t>(d * 100 + f)];
      opens_before.push_back(fs.OpenCount(path));
      std::unique_ptr<ClientFile> file = cache.getClientFile(path);
      if (file) {
        ++hits;
      } else {
        file = fs.open(path.c_str(), O_RDONLY, 0);
      }
      ASSERT_NE(file, nullptr) << path;
      char byte = 0;
      ASSERT_EQ(file->read(&byte, 1), 1);
      file->close();
    }
  }
  EXPECT_FALSE(cache.Failed());
  EXPECT_EQ(hits, files.size() - 5);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(fs.OpenCount(files[i]), 1u);
    EXPECT_EQ(opens_before[i], i < 5 ? 0u : 1u);
  }
  EXPECT_TRUE(cache.PrefetchedUris().empty());
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// A file of the sequence that appears after the first detection makes the next detection add
// the whole sequence again: the entries already in the arrival chain are re-linked, each once.
TEST(ReadAheadCache, RepeatedSequenceAddLeavesNoCycle) {
  TempDir dir;
  for (int i = 1; i <= 3; ++i) {
    dir.Write("seq/f" + std::to_string(i) + ".dpx", "x");
  }
  CountingS3FS fs(dir.path());
  ReadAheadObjLevelCache cache(nullptr, &fs, nullptr, 0);
  auto path = [](int i) {
    return "s3://b/seq/f" + std::to_string(i) + ".dpx";
  };
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(cache.getClientFile(path(i)), nullptr);
  }
  ASSERT_EQ(cache.OrderUris(2).size(), 3u);
  dir.Write("seq/f4.dpx", "x");
  EXPECT_EQ(cache.getClientFile(path(4)), nullptr);  // not known yet: detection runs again
  EXPECT_EQ(cache.OrderUris(2), (std::vector<std::string>{path(1), path(2), path(3), path(4)}));
  // Only the chain's tail is listed at the next detection: appending the tail again must not
  // make it its own successor.
  std::filesystem::remove(dir.path() + "/seq/f1.dpx");
  std::filesystem::remove(dir.path() + "/seq/f2.dpx");
  std::filesystem::remove(dir.path() + "/seq/f3.dpx");
  EXPECT_EQ(cache.getClientFile(path(5)), nullptr);  // missing: pushed, sequence f1..f5 seen
  EXPECT_EQ(cache.OrderUris(2), (std::vector<std::string>{path(1), path(2), path(3), path(4)}));
  EXPECT_EQ(cache.getClientFile(path(4)), nullptr);
  EXPECT_FALSE(cache.Failed());
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// A numbered sequence elsewhere makes the arrival order current while files prefetched along
// the name order are still held: the next hit finds no window there, and read-ahead stops for
// good (the file is opened the normal way).
TEST(ReadAheadCache, HitOutsideTheCurrentWindowStopsReadAhead) {
  TempDir dir;
  for (int i = 0; i < 8; ++i) {
    dir.Write("d/a" + std::to_string(i) + ".dat", "x");
  }
  for (int i = 1; i <= 3; ++i) {
    dir.Write("s/n" + std::to_string(i) + ".x", "x");
  }
  CountingS3FS fs(dir.path());
  ReadAheadObjLevelCache cache(nullptr, &fs, nullptr, 0);
  DirListing listing;
  ASSERT_EQ(fs.readDir("s3://b/d/", listing, false), 0);
  cache.InsertToBatch("s3://b/d", listing);
  for (int i = 0; i < 5; ++i) {
    cache.getClientFile("s3://b/d/a" + std::to_string(i) + ".dat");
  }
  ASSERT_EQ(cache.OrderIndex(), 0);
  for (int i = 1; i <= 3; ++i) {
    cache.getClientFile("s3://b/s/n" + std::to_string(i) + ".x");
  }
  ASSERT_EQ(cache.OrderIndex(), 2);
  EXPECT_EQ(cache.getClientFile("s3://b/d/a5.dat"), nullptr);
  EXPECT_TRUE(cache.Failed());
  EXPECT_EQ(cache.getClientFile("s3://b/d/a6.dat"), nullptr);
}

}  // namespace
}  // namespace tovi
