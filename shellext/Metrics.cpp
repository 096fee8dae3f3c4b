// Counters, run state and admission of one paste.
#include "shellext/Metrics.h"

#include <chrono>

#include "shellext/Texts.h"

namespace tovi::shellext {
namespace {

constexpr std::chrono::milliseconds kPoll{100};

}  // namespace

Metrics::Metrics() : activeSince_(NowNanos()) {}

int64_t Metrics::NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Metrics::Reset() {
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
  std::unique_lock<std::mutex> lock(stateLock_);
  while (state_.load() == static_cast<int32_t>(JobState::Paused)) {
    stateChanged_.wait_for(lock, kPoll);
  }
}

void Metrics::AcquireInFlight(uint64_t size) {
  std::unique_lock<std::mutex> lock(stateLock_);
  while (inFlightBytes.load() >= kInFlightLimit) {
    const int32_t state = state_.load();
    if (state == static_cast<int32_t>(JobState::CancelRequested) ||
        state == static_cast<int32_t>(JobState::Cancelled)) {
      break;
    }
    stateChanged_.wait_for(lock, kPoll);
  }
  inFlightBytes += size;
  inFlightItems += 1;
}

void Metrics::ReleaseInFlight(uint64_t size) {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    inFlightBytes -= size;
    inFlightItems -= 1;
  }
  // Admission waiters need not wait for their next poll.
  stateChanged_.notify_all();
}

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

void Metrics::RequestCancel() {
  std::lock_guard<std::mutex> lock(stateLock_);
  if (state_.load() != static_cast<int32_t>(JobState::Cancelled)) {
    state_.store(static_cast<int32_t>(JobState::CancelRequested));
  }
}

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

uint64_t Metrics::ActiveSeconds() {
  std::lock_guard<std::mutex> lock(stateLock_);
  uint64_t seconds = activeSeconds_;
  if (state_.load() != static_cast<int32_t>(JobState::Paused)) {
    seconds += static_cast<uint64_t>((NowNanos() - activeSince_) / 1000000000);
  }
  return seconds;
}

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

}  // namespace tovi::shellext
