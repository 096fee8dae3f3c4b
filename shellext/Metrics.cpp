// Counters, run state and admission of one paste.
#include "shellext/Metrics.h"

#include <algorithm>
#include <chrono>

#include "shellext/Texts.h"

namespace tovi::shellext {
namespace {

// Bounds how late a waiter sees a state change that came without a notification, such as a plain
// RequestCancel. It must stay below RunningTime::kLongestStep, or each poll would count for less
// time than it took.
constexpr std::chrono::milliseconds kPoll{100};

}  // namespace

Metrics::Metrics() : activeSince_(NowNanos()) {}

// The steady clock keeps the active times unaffected by changes to the system's wall clock.
int64_t Metrics::NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Call this with nothing in flight: the in-flight counters go to zero, and a release arriving
// later would subtract from zero and wrap. A cancelled or paused state survives the reset.
void Metrics::Reset() {
  stalled_.store(false);
  for (std::atomic<uint64_t>* counter :
       {&itemsFound, &bytesFound, &itemsDone, &bytesDone, &inFlightBytes, &inFlightItems,
        &itemsFailed, &itemsSkipped, &bytesSkipped, &serverSideCopies, &bytesCopiedLocally}) {
    counter->store(0);
  }
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    activeSince_ = NowNanos();
    activeSeconds_ = 0;
  }
  SetCurrentItem(std::string());
  std::lock_guard<std::mutex> lock(failuresLock_);
  failures_.clear();
}

void Metrics::WaitWhilePaused() {
  RunningTime paused;
  std::unique_lock<std::mutex> lock(stateLock_);
  while (state_.load() == static_cast<int32_t>(JobState::Paused)) {
    stateChanged_.wait_for(lock, kPoll);
    // The state is read again after the wait, so a resume or cancel that arrived meanwhile ends
    // the loop without being counted as paused time.
    if (state_.load() == static_cast<int32_t>(JobState::Paused) &&
        paused.Step() >= StallLimit()) {
      // The program pauses its job only while it is stopped, so a pause that lasts while it
      // runs is one whose end never came: the paste stops rather than wait for ever.
      lock.unlock();
      // stateLock_ must be free here, because ReportStall calls RequestCancel, which takes the
      // same non-recursive mutex.
      ReportStall("the paste stayed paused while the program ran (no stop came, or the "
                  "continue was not heard)");
      return;
    }
  }
}

// Every way out of the loop, cancel and stall included, still adds the size, so each call must be
// matched by one ReleaseInFlight with the same size.
void Metrics::AcquireInFlight(uint64_t size) {
  RunningTime waited;
  uint64_t released = inFlightReleases_.load();
  std::unique_lock<std::mutex> lock(stateLock_);
  // The test looks at what is already in flight, not at the new size. With 1.9 GiB in flight a 5
  // GiB item is admitted at once, and the next caller waits; an item larger than the limit
  // therefore cannot block itself.
  while (inFlightBytes.load() >= kInFlightLimit) {
    const int32_t state = state_.load();
    if (state == static_cast<int32_t>(JobState::CancelRequested) ||
        state == static_cast<int32_t>(JobState::Cancelled)) {
      break;
    }
    stateChanged_.wait_for(lock, kPoll);
    // Any release restarts the clock, even one that leaves the total above the limit, so a slow
    // but moving paste is not taken for a stall.
    if (inFlightReleases_.load() != released) {
      released = inFlightReleases_.load();
      waited.Restart();
    } else if (waited.Step() >= StallLimit()) {
      const std::string what = "the " + std::to_string(inFlightItems.load()) +
                               " items in flight (" + FormatSize(inFlightBytes.load()) +
                               ") did not finish";
      lock.unlock();
      ReportStall(what);
      lock.lock();
      break;
    }
  }
  inFlightBytes += size;
  inFlightItems += 1;
}

void Metrics::ReleaseInFlight(uint64_t size) {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    inFlightBytes -= size;
    inFlightItems -= 1;
    inFlightReleases_ += 1;
  }
  // Admission waiters need not wait for their next poll.
  stateChanged_.notify_all();
}

// Asking is what completes a cancel: the first call after a request moves the state to Cancelled,
// and from then on CountItemDone, which takes the same lock, adds nothing.
bool Metrics::CheckCancelled() {
  std::lock_guard<std::mutex> lock(stateLock_);
  const int32_t state = state_.load();
  if (state == static_cast<int32_t>(JobState::CancelRequested) ||
      state == static_cast<int32_t>(JobState::Cancelled)) {
    state_.store(static_cast<int32_t>(JobState::Cancelled));
    stateChanged_.notify_one();
    return true;
  }
  return false;
}

bool Metrics::IsPaused() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return state_.load() == static_cast<int32_t>(JobState::Paused);
}

// Also replaces Paused, which releases the threads in WaitWhilePaused. Cancelled is final and is
// not turned back into a request.
void Metrics::RequestCancel() {
  std::lock_guard<std::mutex> lock(stateLock_);
  if (state_.load() != static_cast<int32_t>(JobState::Cancelled)) {
    state_.store(static_cast<int32_t>(JobState::CancelRequested));
  }
}

// Only a running job can pause, so a pending cancel is not overwritten. The running stretch is
// banked in whole seconds: 7.9 s adds 7.
void Metrics::Pause() {
  std::lock_guard<std::mutex> lock(stateLock_);
  if (state_.load() == static_cast<int32_t>(JobState::Running)) {
    state_.store(static_cast<int32_t>(JobState::Paused));
    activeSeconds_ += static_cast<uint64_t>((NowNanos() - activeSince_) / 1000000000);
  }
}

void Metrics::Resume() {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    // Resuming a job that is not paused does nothing; otherwise it could undo a cancel or restart
    // the current stretch of active time.
    if (state_.load() != static_cast<int32_t>(JobState::Paused)) {
      return;
    }
    state_.store(static_cast<int32_t>(JobState::Running));
    activeSince_ = NowNanos();
  }
  stateChanged_.notify_all();
}

JobState Metrics::State() { return static_cast<JobState>(state_.load()); }

void Metrics::CountItemDone() {
  std::lock_guard<std::mutex> lock(stateLock_);
  if (state_.load() != static_cast<int32_t>(JobState::Cancelled)) {
    itemsDone += 1;
  }
}

void Metrics::SetCurrentItem(const std::string& path) {
  std::lock_guard<std::mutex> lock(currentItemLock_);
  currentItem_ = path;
}

std::string Metrics::CurrentItem() {
  std::lock_guard<std::mutex> lock(currentItemLock_);
  return currentItem_;
}

// Adds the stretch still running to the banked seconds; while paused that stretch is already
// banked, and adding it would count it twice.
uint64_t Metrics::ActiveSeconds() {
  std::lock_guard<std::mutex> lock(stateLock_);
  uint64_t seconds = activeSeconds_;
  if (state_.load() != static_cast<int32_t>(JobState::Paused)) {
    seconds += static_cast<uint64_t>((NowNanos() - activeSince_) / 1000000000);
  }
  return seconds;
}

// An error of 0 means there is no system reason, and the line then ends after the path.
void Metrics::AddFailure(const std::string& prefix, const std::string& path, int error) {
  std::string line = prefix + " " + path;
  if (error != 0) {
    line += "\n" + ErrorText(error);
  }
  itemsFailed += 1;
  std::lock_guard<std::mutex> lock(failuresLock_);
  failures_.push_back(std::move(line));
}

std::vector<std::string> Metrics::Failures() {
  std::lock_guard<std::mutex> lock(failuresLock_);
  return failures_;
}

// The floor of 1 ms matters because waits compare with >=: a limit of 0 would be reached at the
// first check.
void Metrics::SetStallLimit(std::chrono::milliseconds limit) {
  stallLimitMs_.store(std::max<int64_t>(limit.count(), 1));
}

std::chrono::milliseconds Metrics::StallLimit() {
  return std::chrono::milliseconds(stallLimitMs_.load());
}

uint64_t Metrics::Progress() {
  return itemsFound.load() + itemsDone.load() + itemsFailed.load() + itemsSkipped.load() +
         bytesDone.load();
}

bool Metrics::ReportStall(const std::string& what) {
  // The exchange lets exactly one of several threads that time out together record the failure;
  // the flag stays set until Reset.
  if (stalled_.exchange(true)) {
    return false;
  }
  // Rounds up to whole seconds, so a limit of 1500 ms is reported as 2 s rather than 1 s.
  const uint64_t seconds = static_cast<uint64_t>(StallLimit().count() + 999) / 1000;
  AddFailure("No progress for " + FormatDuration(seconds) + ": " + what +
                 "; the paste stopped, last at",
             CurrentItem(), 0);
  RequestCancel();
  // Waiters need not wait for their next poll to see the cancel.
  stateChanged_.notify_all();
  return true;
}

RunningTime::RunningTime() : last_(std::chrono::steady_clock::now()) {}

std::chrono::milliseconds RunningTime::Step() {
  const auto now = std::chrono::steady_clock::now();
  const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
  last_ = now;
  // After an hour's stop the next call adds 1000 ms, not an hour. Because last_ has already moved
  // to now, the rest of the gap is dropped for good.
  total_ += std::min(step, kLongestStep);
  return total_;
}

void RunningTime::Restart() {
  last_ = std::chrono::steady_clock::now();
  total_ = std::chrono::milliseconds(0);
}

StallClock::StallClock(Metrics& metrics) : metrics_(metrics), progress_(metrics.Progress()) {}

// Has to be polled to work: time passes only through these calls, at most one second each, so a
// caller asking every 5 s would reach a 600 s limit after about 3000 s.
bool StallClock::Stalled() {
  const uint64_t now = metrics_.Progress();
  // Tests for a difference rather than growth, so a reset of the counters also counts as movement.
  if (now != progress_) {
    progress_ = now;
    still_.Restart();
    return false;
  }
  return still_.Step() >= metrics_.StallLimit();
}

}  // namespace tovi::shellext
