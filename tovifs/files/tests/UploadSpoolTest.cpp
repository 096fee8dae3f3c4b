// The held bytes of uploads: in memory within the shared budget, on disk beyond it, and saved
// for the user as a private file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tovifs/files/StoredCopies.h"
#include "tovifs/files/UploadSpool.h"

namespace tovi {
namespace {

std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char& c : data)
    c = static_cast<char>(gen());
  return data;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The data directory of the case (the spools' disk files live in its recovery directory).
class UploadSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("qb-spool-" + std::to_string(getpid())))
               .string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("XDG_DATA_HOME");
    old_data_home_ = old != nullptr ? old : "";
    had_data_home_ = old != nullptr;
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    old_budget_ = UploadSpool::MemoryBudget();
    // Copies other cases of this binary left behind count in the spools' memory.
    StoredCopies::Instance().GiveBack(UINT64_MAX);
  }
  void TearDown() override {
    UploadSpool::SetMemoryBudget(old_budget_);
    if (had_data_home_) {
      setenv("XDG_DATA_HOME", old_data_home_.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, old_data_home_;
  bool had_data_home_ = false;
  uint64_t old_budget_ = 0;
};

// Whatever the budget, the spool gives back every byte appended, in order, and saves them.
TEST_F(UploadSpoolTest, HoldsEveryByteInMemoryOrOnDisk) {
  struct Case {
    const char* name;
    uint64_t budget;
    size_t size;
    bool on_disk;
  };
  const Case kCases[] = {
      {"within the budget", 64 << 20, 3 << 20, false},
      {"past the budget", 100000, 3 << 20, true},
      {"no memory at all", 0, 3 << 20, true},
      {"past one spool's share", 64 << 20, UploadSpool::kMemoryPerSpool + 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string data = Bytes(c.size, 4);
    UploadSpool::SetMemoryBudget(c.budget);
    const uint64_t before = UploadSpool::MemoryInUse();
    {
      UploadSpool spool;
      for (size_t at = 0; at < data.size(); at += 70000) {
        const size_t n = std::min<size_t>(70000, data.size() - at);
        ASSERT_TRUE(spool.Append(data.data() + at, n));
      }
      EXPECT_TRUE(spool.complete());
      EXPECT_EQ(spool.on_disk(), c.on_disk);
      EXPECT_LE(UploadSpool::MemoryInUse(), std::max<uint64_t>(c.budget, before));
      ASSERT_EQ(spool.size(), data.size());
      std::string back(data.size(), '\0');
      EXPECT_EQ(spool.ReadAt(0, back.data(), back.size()), static_cast<int64_t>(data.size()));
      EXPECT_TRUE(back == data);
      std::string tail(10, '\0');
      EXPECT_EQ(spool.ReadAt(data.size() - 4, tail.data(), tail.size()), 4);
      EXPECT_EQ(tail.substr(0, 4), data.substr(data.size() - 4));

      const std::string saved =
          dir_ + "/saved-" + std::to_string(c.budget) + "-" + std::to_string(c.size);
      ASSERT_TRUE(spool.SaveTo(saved));
      EXPECT_TRUE(Slurp(saved) == data);
      struct stat st {};
      ASSERT_EQ(stat(saved.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // A file that is there already is never overwritten.
      EXPECT_FALSE(spool.SaveTo(saved));
      EXPECT_EQ(errno, EEXIST);

      // Rewrites of held bytes replace them in place; none reaches past the end.
      std::string model = data;
      const std::string patch = Bytes(90000, 5);
      ASSERT_TRUE(spool.WriteAt(60000, patch.data(), patch.size()));
      model.replace(60000, patch.size(), patch);
      ASSERT_TRUE(spool.WriteAt(data.size() - 3, patch.data(), 3));
      model.replace(data.size() - 3, 3, patch.data(), 3);
      EXPECT_FALSE(spool.WriteAt(data.size() - 3, patch.data(), 4));
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(spool.size(), data.size());
      EXPECT_EQ(spool.ReadAt(0, back.data(), back.size()), static_cast<int64_t>(data.size()));
      EXPECT_TRUE(back == model) << "a rewrite of held bytes was lost or misplaced";
    }
    EXPECT_EQ(UploadSpool::MemoryInUse(), before) << "a spool kept its memory counted";
  }
  // The disk files went into the private recovery directory and are gone with their spools.
  struct stat dir {};
  ASSERT_EQ(stat((dir_ + "/quillbridge/recovery").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/quillbridge/recovery"));
}

// On disk the last bytes appended are still in memory on their way to the file: every read,
// whichever of them and of the file's bytes it spans, and every rewrite, of bytes in the file,
// in memory or across both, sees the bytes last written, at once after the appends.
TEST_F(UploadSpoolTest, ReadsAndRewritesSeeTheBytesOnTheirWayToTheFile) {
  constexpr size_t kChunk = UploadSpool::kChunkBytes;
  struct Case {
    const char* name;
    uint64_t offset;  // of a read and of a rewrite, from the spool's end when `from_end`
    size_t size;
    bool from_end;
  };
  const Case kCases[] = {
      {"the whole spool", 0, 0, false},
      {"the last bytes", 10, 10, true},
      {"across the last chunk's start", kChunk + 7, kChunk / 2 + 14, true},
      {"across two chunk edges", 2 * kChunk + kChunk / 2, 2 * kChunk, true},
      {"the first bytes", 0, 4096, false},
      {"across the first chunk's end", kChunk - 5, 10, false},
  };
  UploadSpool::SetMemoryBudget(0);
  const size_t total = 5 * kChunk + 12345;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string data = Bytes(total, 7);
    UploadSpool spool;
    for (size_t at = 0; at < total; at += 300001)
      ASSERT_TRUE(spool.Append(data.data() + at, std::min<size_t>(300001, total - at)));
    ASSERT_TRUE(spool.on_disk());
    ASSERT_EQ(spool.size(), total);
    const uint64_t offset = c.from_end ? total - c.offset : c.offset;
    const size_t size = c.size == 0 ? total : c.size;
    std::string back(size, '\0');
    ASSERT_EQ(spool.ReadAt(offset, back.data(), size), static_cast<int64_t>(size));
    EXPECT_TRUE(back == data.substr(offset, size)) << "a read returned other bytes";

    std::string model = data;
    const std::string patch = Bytes(size, 8);
    ASSERT_TRUE(spool.WriteAt(offset, patch.data(), size));
    model.replace(offset, size, patch);
    // Appends after the rewrite go on where the spool ends.
    const std::string more = Bytes(kChunk + 3, 9);
    ASSERT_TRUE(spool.Append(more.data(), more.size()));
    model += more;
    std::string all(model.size(), '\0');
    ASSERT_EQ(spool.ReadAt(0, all.data(), all.size()), static_cast<int64_t>(model.size()));
    EXPECT_TRUE(all == model) << "a rewrite or an append was lost or misplaced";
    const std::string saved = dir_ + "/saved-" + std::to_string(&c - kCases);
    ASSERT_TRUE(spool.SaveTo(saved));
    EXPECT_TRUE(Slurp(saved) == model);
  }
}

// The bytes an append took (the writer was told they were written) stay readable when the
// file behind them fails: here a real limit of the file's size (RLIMIT_FSIZE, in a child
// process) ends the writes of the spool's file in the middle of a chunk. The spool then takes
// no more, and nothing it took is lost.
TEST_F(UploadSpoolTest, BytesTakenStayReadableWhenTheFileFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t kChunk = UploadSpool::kChunkBytes;
  const uint64_t limit = 2 * kChunk + kChunk / 2;
  auto run = [limit] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap {};
    cap.rlim_cur = cap.rlim_max = limit;
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0) {
      std::fprintf(stderr, "setrlimit failed\n");
      std::_Exit(2);
    }
    UploadSpool::SetMemoryBudget(0);
    const std::string data = Bytes(12 * kChunk, 10);
    UploadSpool spool;
    size_t taken = 0;
    while (taken < data.size() && spool.Append(data.data() + taken, 65536))
      taken += 65536;
    std::string back(taken, '\0');
    const bool readable = spool.ReadAt(0, back.data(), taken) == static_cast<int64_t>(taken) &&
                          back == data.substr(0, taken);
    const char* fault = taken >= data.size() ? "the spool took every byte past the limit"
                        : taken <= limit
                            ? "no byte past the limit was held in memory: nothing was tried"
                        : spool.complete()      ? "the spool says it is complete"
                        : spool.size() != taken ? "the spool's size is not what it took"
                        : !readable             ? "bytes the spool took read back otherwise"
                        : spool.Append("x", 1)  ? "the spool took more after the failure"
                                                : nullptr;
    if (fault != nullptr) {
      std::fprintf(stderr, "%s (took %zu)\n", fault, taken);
      std::_Exit(1);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// An abandoned spool holds nothing and takes nothing more: it cannot serve a retry.
TEST_F(UploadSpoolTest, AnAbandonedSpoolIsIncomplete) {
  UploadSpool spool;
  ASSERT_TRUE(spool.Append("abc", 3));
  spool.Abandon();
  EXPECT_FALSE(spool.complete());
  EXPECT_FALSE(spool.Append("d", 1));
  spool.Clear();
  EXPECT_TRUE(spool.complete());
  EXPECT_EQ(spool.size(), 0u);
}

// The bytes of a stored upload kept for reading stay counted in the spools' memory, and a
// spool that needs that memory takes it back: it holds its bytes in memory, not on disk, and
// the copy given back serves no read (its reads go to the bucket).
TEST_F(UploadSpoolTest, AStoredCopyGivesItsMemoryBackToASpool) {
  UploadSpool::SetMemoryBudget(1 << 20);
  const std::string stored = Bytes(400000, 5);
  {
    UploadSpool spool;
    ASSERT_TRUE(spool.Append(stored.data(), stored.size()));
    StoredCopies::Instance().Stored("s3://b/kept", "\"tag\"", stored.size(), spool.TakeMemory());
  }
  ASSERT_TRUE(StoredCopies::Instance().Holds("s3://b/kept", "tag", stored.size()));
  EXPECT_EQ(UploadSpool::MemoryInUse(), stored.size());
  std::string back(stored.size(), '\0');
  ASSERT_EQ(StoredCopies::Instance().Read("s3://b/kept", "tag", stored.size(), 0, back.data(),
                                          back.size()),
            static_cast<int64_t>(stored.size()));
  EXPECT_TRUE(back == stored);

  const std::string data = Bytes(800000, 6);
  UploadSpool spool;
  ASSERT_TRUE(spool.Append(data.data(), data.size()));
  EXPECT_FALSE(spool.on_disk());
  EXPECT_FALSE(StoredCopies::Instance().Holds("s3://b/kept", "tag", stored.size()));
  EXPECT_EQ(StoredCopies::Instance().Read("s3://b/kept", "tag", stored.size(), 0, back.data(),
                                          back.size()),
            -1);
  EXPECT_EQ(UploadSpool::MemoryInUse(), data.size());
}

}  // namespace
}  // namespace tovi
