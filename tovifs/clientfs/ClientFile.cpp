// Defaults of the open-file interface.
#include "tovifs/clientfs/ClientFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovi {

namespace {

// Seek-transfer-seek under the object's mutex, for file kinds without positioned transfers.
template <typename Transfer>
int64_t SeekTransferSeek(ClientFile& file, int64_t offset, Transfer transfer) {
  // A zero move only reports the position. If it fails, the function ends before any byte is
  // moved.
  const int64_t saved = file.lseek(0, SEEK_CUR);
  if (saved < 0) {
    return -1;
  }
  if (file.lseek(offset, SEEK_SET) < 0) {
    return -1;
  }
  const int64_t result = transfer();
  // The seek back may change errno, so the transfer's value is kept and put back once the position
  // is restored.
  const int transfer_errno = errno;
  // Gives -1 even when the transfer itself succeeded, because the file is no longer at the
  // position its users expect.
  if (file.lseek(saved, SEEK_SET) < 0) {
    return -1;
  }
  errno = transfer_errno;
  return result;
}

// One flag per thread, so an overwrite on one thread does not affect truncations on another.
thread_local bool t_overwriting = false;

}  // namespace

// Saving the old value lets scopes nest: an inner one restores true, and the outer one stays
// active.
OverwriteScope::OverwriteScope() : was_(t_overwriting) { t_overwriting = true; }

OverwriteScope::~OverwriteScope() { t_overwriting = was_; }

bool OverwriteScope::Active() { return t_overwriting; }

int64_t ClientFile::pread(void* buffer, uint64_t length, int64_t offset) {
  std::lock_guard<std::recursive_mutex> lock(transfer_mutex_);
  return SeekTransferSeek(*this, offset, [&] { return read(buffer, length); });
}

int64_t ClientFile::pwrite(const void* buffer, uint64_t length, int64_t offset) {
  std::lock_guard<std::recursive_mutex> lock(transfer_mutex_);
  return SeekTransferSeek(*this, offset, [&] { return write(buffer, length); });
}

std::string NamedClientFile::ErrnoText() {
  const int err = errno;
  if (err == 0) {
    return std::string();
  }
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = ::strerror_r(err, buffer, sizeof(buffer));
  // strerror_r may change errno, and asking for the text must not alter the error.
  errno = err;
  return std::string(text != nullptr ? text : "");
}

bool OpenSharingAllows(int own_flags, int new_flags, int sharing_bits) {
  if (((new_flags | own_flags) & (O_DIRECTORY | kOpenTemporary)) != 0) {
    return false;
  }
  if ((sharing_bits & kShareRefuse) != 0) {
    return false;
  }
  const int own_mode = OpenAccessMode(own_flags);
  const int new_mode = OpenAccessMode(new_flags);
  // A file open for writing accepts any access mode; a read-only file accepts O_RDONLY or
  // O_ACCMODE but refuses O_WRONLY and O_RDWR.
  return own_mode == O_WRONLY || own_mode == O_RDWR || new_mode == O_RDONLY ||
         new_mode == O_ACCMODE;
}

bool HandleClientFile::isShareCompatible(int new_flags) {
  return OpenSharingAllows(getFlags(), new_flags, getProcessSharingBits());
}

int64_t SeekTarget(int64_t offset, int whence, uint64_t position, uint64_t size) {
  int64_t base = 0;
  if (whence == SEEK_END) {
    base = static_cast<int64_t>(size);
  } else if (whence == SEEK_CUR) {
    base = static_cast<int64_t>(position);
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  // At position 10 of 100 bytes, offset -20 gives 80 from SEEK_END but -10 from SEEK_CUR, which
  // fails with EINVAL.
  const int64_t target = base + offset;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  return target;
}

}  // namespace tovi
