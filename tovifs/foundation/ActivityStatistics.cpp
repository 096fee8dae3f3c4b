// Recording, report decision and report text of the activity statistics.
#include "tovifs/foundation/ActivityStatistics.h"

namespace tovi {
namespace {

// Keeps running totals of read and write traffic per kind and turns them into a one-line report.
// AddRead and AddWrite raise activity_count_ before checking their arguments, then add to the
// block of the kind; nothing here resets a block, so reports show totals since construction.
// ReportDue weighs mode, new activity and totals, and may drop the mode to 0. Format reads that
// mode to number the report, so it belongs after ReportDue.
bool ValidKind(int kind) { return kind >= 0 && kind < ActivityStats::kKinds; }

// Exactly 2^48 is still counted; one more gives 0. kNoSize also becomes 0, so a read of unknown
// size adds its bytes without wrecking the file total.
uint64_t Plausible(uint64_t bytes) {
  return bytes > ActivityStats::kMaxCountedBytes ? 0 : bytes;
}

// A negative count cast straight to unsigned would add a huge number, so it becomes 0.
uint64_t CallCount(int calls) { return calls > 0 ? static_cast<uint64_t>(calls) : 0; }

}  // namespace

void ActivityStats::Start(int mode, int64_t time) {
  mode_.store(mode);
  if (time != 0) {
    int64_t unset = 0;
    // Swaps only while the stored value is 0, so the first non-zero time wins even when threads
    // race.
    start_time_.compare_exchange_strong(unset, time);
  }
}

void ActivityStats::AddRead(int kind, uint64_t bytes, uint64_t file_size, int64_t time,
                            int calls) {
  ++activity_count_;
  if (file_size == kNoSize && bytes == 0) {
    return;
  }
  if (!ValidKind(kind)) {
    return;
  }
  Block& block = blocks_[kind];
  block.read_calls += CallCount(calls);
  block.bytes_read += Plausible(bytes);
  block.file_bytes_read += Plausible(file_size);
  last_activity_time_.store(time);
}

void ActivityStats::AddWrite(int kind, uint64_t bytes, int64_t time, int calls) {
  ++activity_count_;
  if (!ValidKind(kind)) {
    return;
  }
  Block& block = blocks_[kind];
  block.write_calls += CallCount(calls);
  block.bytes_written += Plausible(bytes);
  last_activity_time_.store(time);
}

bool ActivityStats::ReportDue() {
  const int mode = mode_.load();
  if (mode < 0 || (mode != 0 && HasNewActivity())) {
    return true;
  }
  const Block& raw = blocks_[kCloudRaw];
  const Block& compressed = blocks_[kCloudCompressed];
  // Written bytes enter both sums below: 40,000,000 read plus 60,000,000 written reaches the 10^8
  // limit.
  const uint64_t written = blocks_[kLocalVirtual].bytes_written.load() +
                           raw.bytes_written.load() + blocks_[kCloudVirtual].bytes_written.load();
  const uint64_t calls = raw.read_calls.load() + compressed.read_calls.load() +
                         blocks_[kLocalVirtual].write_calls.load() + raw.write_calls.load() +
                         blocks_[kCloudVirtual].write_calls.load();
  const uint64_t bytes = raw.bytes_read.load() + compressed.bytes_read.load() + written;
  const uint64_t file_bytes =
      raw.file_bytes_read.load() + compressed.file_bytes_read.load() + written;
  if (calls < 100 && bytes < 100000000 && file_bytes < 1000000000) {
    return false;
  }
  int expected = mode;
  if (expected > 0) {
    // The exchange fails if another thread changed the mode since it was loaded, so a newly set
    // mode is not overwritten.
    mode_.compare_exchange_strong(expected, 0);
  }
  return true;
}

std::string ActivityStats::Format(bool final, int64_t now) {
  last_report_time_.store(now);
  // Marked before the counters are read: activity recorded while the text is built counts as new
  // and can trigger another report.
  MarkReported();
  int number = mode_.load();
  if (number <= 0) {
    if (final) {
      mode_.store(1);
      number = 1;
    } else {
      // The atomic decrement returns the new value, so mode 0 gives -1 and the next such report
      // -2.
      number = --mode_;
    }
  }
  auto n = [](const std::atomic<uint64_t>& value) { return std::to_string(value.load()); };
  auto up = [&](int kind) {
    const Block& b = blocks_[kind];
    return " up " + n(b.write_calls) + "=" + n(b.bytes_written);
  };
  // One AddRead with 3 calls, 4096 bytes and file size 10000 gives " down 3=4096/10000".
  auto down = [&](int kind) {
    const Block& b = blocks_[kind];
    return " down " + n(b.read_calls) + "=" + n(b.bytes_read) + "/" + n(b.file_bytes_read);
  };
  std::string text = "Activity " + std::to_string(number) + " ";
  text += "Cloud: ";
  text += " raw:" + up(kCloudRaw) + down(kCloudRaw);
  text += " virt:" + up(kCloudVirtual) + down(kCloudVirtual);
  text += " comp:" + down(kCloudCompressed);
  text += " Local: ";
  text += " virt:" + up(kLocalVirtual) + down(kLocalVirtual);
  text += " comp:" + down(kLocalCompressed);
  return text;
}

void ActivityStats::SetKindLabel(int kind, const char* label) {
  if (ValidKind(kind)) {
    // Only the pointer is stored, so the label text must outlive its use through KindLabel.
    labels_[kind].store(label);
  }
}

const char* ActivityStats::KindLabel(int kind) const {
  return ValidKind(kind) ? labels_[kind].load() : nullptr;
}

ActivityStats::Counters ActivityStats::Get(int kind) const {
  Counters counters;
  if (ValidKind(kind)) {
    const Block& b = blocks_[kind];
    counters.write_calls = b.write_calls.load();
    counters.read_calls = b.read_calls.load();
    counters.bytes_written = b.bytes_written.load();
    counters.bytes_read = b.bytes_read.load();
    counters.file_bytes_read = b.file_bytes_read.load();
  }
  return counters;
}

}  // namespace tovi
