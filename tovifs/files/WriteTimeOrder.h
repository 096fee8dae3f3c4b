// Which came last for a file written through this process: its writes, or a modification time
// set on its name. A write file notes each of its writes; a time set on a name (utimes, touch
// -d, cp -p) is noted on every file of that name still open or still uploading. The end of an
// upload then knows whether its own time is the file's, or the time set after the writes is.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tovi {

// Thread-safe.
class WriteTimeOrder {
 public:
  // An order for a file of `path`, reached by NoteTimeSet(path) while it lives.
  static std::shared_ptr<WriteTimeOrder> Track(const std::string& path);
  // A modification time was set on `path`: it comes after every write so far of the files of
  // the name that are tracked.
  static void NoteTimeSet(const std::string& path);

  ~WriteTimeOrder();
  WriteTimeOrder(const WriteTimeOrder&) = delete;
  WriteTimeOrder& operator=(const WriteTimeOrder&) = delete;

  // The wall-clock time (nanoseconds since 1970) of the last write of the files of `path`
  // still open or uploading, where that write came after the last time set on the name; 0
  // when there is none. Stat shows it as the file's modification and change time before the
  // upload records them.
  static int64_t LastWriteTimeNs(const std::string& path);
  // True while a file of `path` that was written or truncated is still open or uploading: its
  // store is still to come (or under way), and stamps the object with a time no earlier than
  // that of any call made now.
  static bool StorePending(const std::string& path);

  // A write or truncation of the file.
  void NoteWrite();
  // True when a time was set on the name after the file's last write (and after its open,
  // when nothing was written).
  bool TimeSetAfterLastWrite() const;
  // The wall-clock time of the file's last write in milliseconds since 1970, 0 before the
  // first.
  uint64_t LastWriteMs() const { return static_cast<uint64_t>(write_time_ns_.load() / 1000000); }

 private:
  explicit WriteTimeOrder(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  std::atomic<uint64_t> last_write_{0};  // of one process-wide sequence
  std::atomic<uint64_t> last_set_{0};
  std::atomic<int64_t> write_time_ns_{0};  // wall clock of the last write, 0 before it
};

}  // namespace tovi
