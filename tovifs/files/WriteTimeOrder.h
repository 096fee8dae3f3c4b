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

  // A write or truncation of the file.
  void NoteWrite();
  // True when a time was set on the name after the file's last write (and after its open,
  // when nothing was written).
  bool TimeSetAfterLastWrite() const;

 private:
  explicit WriteTimeOrder(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  std::atomic<uint64_t> last_write_{0};  // of one process-wide sequence
  std::atomic<uint64_t> last_set_{0};
};

}  // namespace tovi
