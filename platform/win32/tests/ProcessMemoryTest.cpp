#include "platform/win32/ProcessMemory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovi::win32 {
namespace {

// The size of the largest read a FUSE request asks for: the buffer libfuse takes for each read
// answer.
constexpr size_t kReadAnswer = size_t{1} << 20;

long MinorFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Resident bytes of this process.
long ResidentBytes() {
  long size = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr)
    return -1;
  const int got = std::fscanf(statm, "%ld %ld", &size, &resident);
  std::fclose(statm);
  return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// The child's exit codes, each naming the check that failed.
enum ChildResult { kPassed = 0, kFreshPagesEachTime = 10, kNotGivenBack = 11, kNoStatm = 12 };

// Runs in a child of its own: the allocator settings are process-wide.
int ReuseThenGiveBack() {
  ConfigureProcessMemory(ProcessMemorySettings{});
  // The first block of the arena: its pages are new once.
  void* warm = std::malloc(kReadAnswer);
  std::memset(warm, 1, kReadAnswer);
  std::free(warm);

  constexpr int kRounds = 32;
  const long faults_before = MinorFaults();
  for (int i = 0; i < kRounds; ++i) {
    // Opaque to the optimiser: a block written and freed at once could be dropped otherwise.
    char* volatile block = static_cast<char*>(std::malloc(kReadAnswer));
    std::memset(block, i, kReadAnswer);
    std::free(block);
  }
  const long faults = MinorFaults() - faults_before;
  // A block with a mapping of its own takes one fault per page each time (256 a round); one
  // the arena kept takes next to none (a few are whatever else the process touches).
  const long pages = static_cast<long>(kReadAnswer) / sysconf(_SC_PAGESIZE);
  if (faults > kRounds * pages / 10) {
    std::fprintf(stderr, "%ld page faults for %d rounds of a %zu-byte block\n", faults, kRounds,
                 kReadAnswer);
    return kFreshPagesEachTime;
  }

  // The arena holds the freed block until the periodic trim, which gives its pages back.
  const long before = ResidentBytes();
  ReturnFreedMemory(0);
  const long after = ResidentBytes();
  if (before < 0 || after < 0)
    return kNoStatm;
  if (before - after < static_cast<long>(kReadAnswer / 2)) {
    std::fprintf(stderr, "resident %ld bytes before the trim, %ld after\n", before, after);
    return kNotGivenBack;
  }
  return kPassed;
}

// Runs `check` in a child of its own (a fresh allocator, no other test's blocks) and gives
// its exit status, or -1 when the child did not exit.
int InAChild(int (*check)()) {
  const pid_t child = fork();
  if (child == 0) {
    _exit(check());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(ProcessMemoryTest, ReadAnswerBlocksAreReusedWithTheirPagesAndGivenBackByTheTrim) {
  EXPECT_EQ(InAChild(ReuseThenGiveBack), kPassed)
      << "10: every block got fresh pages; 11: the trim gave nothing back; 12: no statm";
}

// What a thread's arena keeps once the thread freed the blocks of a burst of work that ended at
// its top (3 MiB, below the trim threshold): the whole free top of the thread's arena goes back at
// the thread's ask, where the periodic trim and ReturnThreadArenaTop leave it resident.
enum ArenaResult {
  kArenaPassed = 0,
  kArenaTopNotGivenBack = 20,
  kArenaNoStatm = 21,
  kArenaNotFilled = 22,
};

int ArenaTopGivenBackWhole() {
  ConfigureProcessMemory(ProcessMemorySettings{});
  constexpr size_t kBlocks = 3;
  constexpr size_t kBurst = kBlocks * kReadAnswer;
  int result = kArenaPassed;
  // A thread of its own takes an arena other than the first.
  std::thread worker([&] {
    const long empty = ResidentBytes();
    char* blocks[kBlocks];
    for (char*& block : blocks) {
      block = static_cast<char*>(std::malloc(kReadAnswer));
      std::memset(block, 1, kReadAnswer);
    }
    const long filled = ResidentBytes();
    // The last made first: each one merges into the top.
    for (size_t i = kBlocks; i-- > 0;) {
      std::free(blocks[i]);
    }
    ReturnFreedMemory(0);
    ReturnThreadArenaTop();
    const long before = ResidentBytes();
    ReturnWholeThreadArenaTop();
    const long after = ResidentBytes();
    if (empty < 0 || filled < 0 || before < 0 || after < 0) {
      result = kArenaNoStatm;
    } else if (filled - empty < static_cast<long>(kBurst / 2)) {
      result = kArenaNotFilled;
    } else if (before - after < static_cast<long>(kBurst / 2)) {
      std::fprintf(stderr, "resident %ld bytes filled, %ld before, %ld after\n", filled, before,
                   after);
      result = kArenaTopNotGivenBack;
    }
  });
  worker.join();
  return result;
}

TEST(ProcessMemoryTest, AThreadGivesBackItsArenasWholeFreeTop) {
  EXPECT_EQ(InAChild(ArenaTopGivenBackWhole), kArenaPassed)
      << "20: the arena's top stayed resident; 21: no statm; 22: the burst was not resident";
}

}  // namespace
}  // namespace tovi::win32
