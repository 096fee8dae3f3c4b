// The open file of the local back end (and of the test back ends that keep their data in a
// local directory): a POSIX descriptor with positioned transfers and deferred reads.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tovifs/clientfs/ClientFile.h"

namespace tovi {

// Thread-safe as far as POSIX descriptors are: read / write / lseek share the descriptor's
// position; pread / pwrite are positioned and take no lock. The deferred-read table has its
// own mutex.
class LocalClientFile : public HandleClientFile {
 public:
  // Takes ownership of fd (closed at destruction when still open). path may be null.
  LocalClientFile(int fd, const char* path, int flags);
  ~LocalClientFile() override;

  // Reads until length bytes or end of file; 0 at end of file; -1 (errno untouched) without
  // a descriptor; on an error, the bytes read before it, else -1 with errno.
  int64_t read(void* buffer, uint64_t length) override;
  // Writes all bytes (retrying short writes); counted. -1 with errno on an error.
  int64_t write(const void* buffer, uint64_t length) override;
  int64_t lseek(int64_t offset, int whence) override;
  // EINVAL without a descriptor; otherwise closes it (a temporary open also removes its path).
  int close() override;
  // Forces written data to storage (fsync). -1 with errno on failure or without a descriptor.
  int flush() override;
  int queueRead(int64_t offset, uint64_t length) override;
  int64_t collectRead(int ticket, void* buffer) override;
  int canQueueRead() override;
  bool isShareCompatible(int /*new_flags*/) override { return false; }
  int64_t getSize() override;
  int64_t control(ClientFile* source, int64_t length, int64_t source_offset,
                  int64_t target_offset) override;
  // At or beyond the end of the file: 0, with errno ENODATA when it was 0. Across the end:
  // the bytes before it with errno 0. Counted.
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  // offset kAppendOffset writes at the current end of the file. EBADF without a descriptor.
  int64_t pwrite(const void* buffer, uint64_t length, int64_t offset) override;
  // EBADF without a descriptor; otherwise ftruncate's result and errno.
  bool truncate(int64_t length) override;
  // fsync of the descriptor; EBADF without one.
  int fsync() override;

  std::string getName() override { return name_; }
  std::string getErrorText() override { return ErrnoText(); }

  void setFd(int fd) override { fd_ = fd; }
  int getFd() override { return fd_; }
  bool isAtEnd() override;

  int OpenFlags() const { return flags_; }

 private:
  struct Ticket {
    int64_t offset;
    uint64_t length;
  };

  int fd_;
  int flags_;
  std::string name_;
  std::mutex tickets_mutex_;  // guards tickets_ and last_ticket_
  std::map<int, Ticket> tickets_;
  int last_ticket_ = 0;
};

// Fills st from the descriptor's fstat. 0, or -1 with errno.
int LocalFstat(int fd, PosixStat& st);

}  // namespace tovi
