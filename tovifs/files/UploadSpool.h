// The bytes of one upload, held until the upload is stored, so that a failed upload can be sent
// again or saved for the user: in memory while the process-wide spool budget allows, else in an
// unlinked file (0600) of the recovery directory (on disk). A spool that could not hold a byte
// (the disk was full) is incomplete and serves no retry.
//
// Not thread-safe: the owner guards it (the budget counter is shared and atomic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tovi {

// Writes `size` bytes at `offset` of `fd`, whatever the number of calls it takes; false with
// errno (EIO for a write that wrote nothing).
bool WriteAllAt(int fd, const char* data, size_t size, uint64_t offset);

class UploadSpool {
 public:
  // The memory every spool of the process may hold together; beyond it spools go to disk.
  static void SetMemoryBudget(uint64_t bytes);
  // The most one spool holds in memory (a small file's bytes; a larger file goes to disk, so
  // that what the process holds does not grow with the files it writes).
  static constexpr uint64_t kMemoryPerSpool = uint64_t{8} << 20;
  // The largest budget the upload settings give the spools together.
  static constexpr uint64_t kMemoryBudgetCap = uint64_t{64} << 20;
  static uint64_t MemoryBudget();
  // Bytes held in memory by all spools now (and by what took a spool's memory over).
  static uint64_t MemoryInUse();
  // Gives back `bytes` of memory taken over from a spool (TakeMemory).
  static void ReturnMemory(uint64_t bytes);

  // The bytes of one chunk of appended bytes on their way to the file, and how many chunks
  // are held at most (the one being filled among them).
  static constexpr size_t kChunkBytes = size_t{1} << 20;
  static constexpr size_t kMostChunks = 3;

  UploadSpool();
  ~UploadSpool();
  UploadSpool(const UploadSpool&) = delete;
  UploadSpool& operator=(const UploadSpool&) = delete;

  // Appends `size` bytes; false when they could not be held (the spool is then incomplete;
  // the bytes it held before stay readable until Clear or Abandon, and it takes no more).
  bool Append(const char* data, size_t size);
  // Replaces `size` held bytes at `offset` (all of them below size()): true, or false with
  // errno (EINVAL out of range or incomplete; a failed write leaves the spool incomplete).
  bool WriteAt(uint64_t offset, const char* data, size_t size);
  // Up to `size` bytes at `offset`: the count (short only at the end), or -1 with errno.
  int64_t ReadAt(uint64_t offset, char* buffer, size_t size) const;
  // Writes every byte to the new file `path` (O_EXCL, O_NOFOLLOW, mode 0600) and syncs it:
  // true, or false with errno (a partial file is removed).
  bool SaveTo(const std::string& path) const;
  // Frees what is held; the spool is empty and complete again.
  void Clear();
  // Gives up holding the bytes (a spool that cannot serve a retry): frees them, incomplete.
  void Abandon();
  // Hands every byte over when the spool is complete and holds them in memory, else nothing:
  // the spool is empty and complete afterwards. The bytes handed over stay counted in the
  // memory in use until ReturnMemory.
  std::string TakeMemory();

  uint64_t size() const { return size_; }
  bool complete() const { return complete_; }
  bool on_disk() const { return fd_ >= 0; }

 private:
  class DiskWriter;

  // Moves the bytes in memory to a temporary file; false when none could be made.
  bool SpillToDisk();
  void ReleaseMemory();
  // Stops the thread and frees the chunks (the bytes they held are gone).
  void StopWriter();

  std::string memory_;
  int fd_ = -1;
  std::unique_ptr<DiskWriter> writer_;  // with fd_
  uint64_t size_ = 0;
  bool complete_ = true;
};

}  // namespace tovi
