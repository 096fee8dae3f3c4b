// Linux implementations of the POSIX-shaped helpers.
#include "platform/win32/PosixShims.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/win32/LoggerProxy.h"

namespace tovi::win32 {
namespace {

// Linux magic numbers of the NTFS drivers (the classic driver shares its value with the one
// this layer reports; ntfs3 has its own).
constexpr uint64_t kLinuxNtfsMagic = 0x5346544E;
constexpr uint64_t kLinuxNtfs3Magic = 0x7366746E;

constexpr int kErrorLevel = 6;
// Fallback of SectorSizeWin32 when the device gives no usable answer.
constexpr uint32_t kDefaultSectorSize = 4096;

// "MemAvailable" of /proc/meminfo in bytes: the memory new work can use without swapping,
// which is what callers that size caches by free memory want. 0 when unreadable.
uint64_t MemAvailableBytes() {
  // The "e" mode opens the descriptor close-on-exec, so a program started meanwhile by another
  // thread does not inherit it.
  FILE* file = std::fopen("/proc/meminfo", "re");
  if (file == nullptr) {
    return 0;
  }
  uint64_t result = 0;
  char line[256];
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    unsigned long long kib = 0;
    // sscanf returns 1 only for the line that starts with this key, as the other lines fail on the
    // literal text. The kernel's "kB" means 1024 bytes, so 2048 kB becomes 2097152.
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      result = static_cast<uint64_t>(kib) * 1024;
      break;
    }
  }
  std::fclose(file);
  return result;
}

bool IsSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Expects a code point up to U+10FFFF that is no surrogate; both are the caller's duty, nothing is
// checked here. The lead byte takes the top bits and each following byte six more: U+20AC becomes
// E2 82 AC.
void AppendUtf8(uint32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

int sysinfoWin32(SysinfoRecord* record) {
  if (record == nullptr) {
    errno = EFAULT;
    return -1;
  }
  struct sysinfo info;
  if (sysinfo(&info) != 0) {
    return -1;
  }
  struct timespec boot;
  // Whole seconds from sysinfo serve only as the fallback; the boot clock below gives the same
  // span, time in suspend included, at microsecond resolution.
  uint64_t uptime_us = static_cast<uint64_t>(info.uptime) * 1000000;
  if (clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
    uptime_us = static_cast<uint64_t>(boot.tv_sec) * 1000000 +
                static_cast<uint64_t>(boot.tv_nsec) / 1000;
  }
  // mem_unit scales every figure; the products are formed in 64 bits.
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  record->uptime = uptime_us;
  record->totalram = static_cast<uint64_t>(info.totalram) * unit;
  uint64_t available = MemAvailableBytes();
  // Free RAM leaves out the page cache that could be reclaimed, so it is used only when
  // MemAvailable could not be read.
  record->freeram = available != 0 ? available : static_cast<uint64_t>(info.freeram) * unit;
  record->totalswap = static_cast<uint64_t>(info.totalswap) * unit;
  record->freeswap = static_cast<uint64_t>(info.freeswap) * unit;
  record->word1 = 0x32320000;
  record->byte1 = 0x32;
  return 0;
}

int getuidWin32() {
  // The static is initialised once, even with several threads arriving together. A later change of
  // the process's uid is not seen here.
  static const int uid = static_cast<int>(getuid());
  return uid;
}

int getgidWin32() {
  static const int gid = static_cast<int>(getgid());
  return gid;
}

// Asked anew on each call, unlike the uid and gid, because the answer differs between threads.
uint64_t gettidWin32() { return static_cast<uint64_t>(gettid()); }

int64_t preadWin32(int fd, void* buffer, uint32_t count, uint64_t offset) {
  // off_t is signed: a larger offset would turn negative in the cast below, so it is refused
  // before the call.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return -1;
  }
  ssize_t done = pread(fd, buffer, count, static_cast<off_t>(offset));
  return done < 0 ? -1 : static_cast<int64_t>(done);
}

int64_t pwriteWin32(int fd, const void* buffer, uint32_t count, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return -1;
  }
  ssize_t done = pwrite(fd, buffer, count, static_cast<off_t>(offset));
  return done < 0 ? -1 : static_cast<int64_t>(done);
}

const std::string& ExecutablePathWin32() {
  // The lambda runs on the first call only, and its result is kept even when it is the empty
  // string of a failure; the link is not read again.
  static const std::string path = [] {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // readlink neither terminates the text nor reports that it cut it. A result that fills the
    // whole buffer may be cut, so it counts as unknown; the longest path accepted is 4095 bytes.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
      return std::string();
    }
    return std::string(buffer, static_cast<size_t>(length));
  }();
  return path;
}

int statfsWin32(const char* path, StatfsRecord* record) {
  if (path == nullptr || record == nullptr) {
    errno = EFAULT;
    return -1;
  }
  struct statfs info;
  if (statfs(path, &info) != 0) {
    return -1;  // the caller reports the failure with its errno
  }
  // statfs counts blocks in fragment units; the block size stands in when the file system leaves
  // the fragment size at zero. With a unit of 4096, 1000 blocks are reported as 8000 blocks of 512
  // bytes.
  const uint64_t unit = info.f_frsize != 0 ? static_cast<uint64_t>(info.f_frsize)
                                           : static_cast<uint64_t>(info.f_bsize);
  // Byte totals are formed in 128 bits so that huge volumes do not wrap before the division.
  auto blocks_of = [unit](uint64_t count) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(count) * unit /
                                 kStatfsBlockSize);
  };
  // f_type is a signed type on common platforms. Going through 32 bits drops any sign extension,
  // so the comparison with the magic numbers sees the plain value.
  const uint64_t magic = static_cast<uint64_t>(static_cast<uint32_t>(info.f_type));
  record->f_type =
      (magic == kLinuxNtfsMagic || magic == kLinuxNtfs3Magic) ? kStatfsTypeNtfs : kStatfsTypeOther;
  record->f_bsize = kStatfsBlockSize;
  record->f_blocks = blocks_of(info.f_blocks);
  record->f_bfree = blocks_of(info.f_bfree);
  record->f_bavail = blocks_of(info.f_bavail);
  record->f_files = record->f_blocks;
  record->f_ffree = record->f_bavail;
  uint32_t fsid_words[2];
  static_assert(sizeof(fsid_words) == sizeof(info.f_fsid));
  // The members of fsid_t are not portably accessible, so its bytes are copied out; the first word
  // becomes the low half of the identifier.
  std::memcpy(fsid_words, &info.f_fsid, sizeof(fsid_words));
  record->f_fsid = static_cast<uint64_t>(fsid_words[0]) |
                   (static_cast<uint64_t>(fsid_words[1]) << 32);
  record->f_namelen = static_cast<uint64_t>(info.f_namelen);
  return 0;
}

int setenvWin32(const char* name, const char* value, bool overwrite) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr ||
      value == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // setenv reports success both when it sets a variable and when it leaves an existing one alone.
  // Looking first is what separates result 0 from result 1, and setenv can then be told to
  // overwrite in either case.
  if (!overwrite && std::getenv(name) != nullptr) {
    return 0;
  }
  if (setenv(name, value, 1) != 0) {
    return -1;
  }
  return 1;
}

int __truncateWin32(const char* path, int64_t length) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  return truncate(path, static_cast<off_t>(length)) == 0 ? 0 : -1;
}

uint32_t SectorSizeWin32(const char* device_path) {
  int sector = 0;
  // A null path takes the same route as a failed open and ends in the default.
  int fd = device_path == nullptr ? -1 : open(device_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  bool ok = false;
  if (fd >= 0) {
    // Something that opens but is not a block device, such as a regular file, fails this request,
    // so it gets the default too.
    ok = ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0;
    close(fd);
  }
  if (!ok) {
    LoggerProxy(kErrorLevel) << "couldn't get drive geometry" << std::endl;
    return kDefaultSectorSize;
  }
  return static_cast<uint32_t>(sector);
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  // Three bytes per unit is the upper bound: a single unit needs at most three, and a surrogate
  // pair needs four for its two units. The appends below therefore never reallocate.
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t unit = text[i];
    if (IsSurrogate(unit)) {
      // A pair must start with its high half, so a low half met here, or a high half at the very
      // end, makes the whole text invalid.
      if (unit >= 0xDC00 || i + 1 >= text.size()) {
        return std::string();
      }
      uint32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) {
        return std::string();
      }
      // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    AppendUtf8(unit, &out);
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  // UTF-8 never has fewer bytes than UTF-16 has units for the same text, so this is enough.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t code_point;
    size_t extra;
    // Smallest code point that needs this sequence length; a lower result means an overlong
    // encoding.
    uint32_t minimum;
    if (lead < 0x80) {
      code_point = lead;
      extra = 0;
      minimum = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      code_point = lead & 0x1F;
      extra = 1;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      code_point = lead & 0x0F;
      extra = 2;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      code_point = lead & 0x07;
      extra = 3;
      minimum = 0x10000;
    } else {
      // Lands here for a stray continuation byte, for C0 and C1, which could only start overlong
      // forms, and for F5 and above, which lie beyond U+10FFFF.
      return std::u16string();
    }
    // The last byte of the sequence must still be inside the text, which keeps the reads below in
    // bounds.
    if (i + extra >= text.size()) {
      return std::u16string();
    }
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return std::u16string();
      }
      code_point = (code_point << 6) | (next & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800; ED A0 80 to the
    // surrogate D800; F4 90 80 80 to 0x110000.
    if (code_point < minimum || code_point > 0x10FFFF || IsSurrogate(code_point)) {
      return std::u16string();
    }
    // The reverse of the pairing in WideToUtf8: U+1F600 leaves 0xF600, which splits into D83D and
    // DE00.
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code_point));
    }
    i += extra + 1;
  }
  return out;
}

size_t WideToAnsi(const char16_t* text, char (&out)[kWideToAnsiBufferSize]) {
  if (text == nullptr) {
    return 0;
  }
  std::u16string_view view(text);
  // Handled apart because WideToUtf8 returns an empty string for both empty and invalid input;
  // after this test an empty result can only mean invalid text.
  if (view.empty()) {
    out[0] = '\0';
    return 1;
  }
  std::string narrow = WideToUtf8(view);
  // At most 259 bytes of text fit beside the terminator. On this failure `out` is left as it was.
  if (narrow.empty() || narrow.size() + 1 > kWideToAnsiBufferSize) {
    return 0;
  }
  std::memcpy(out, narrow.c_str(), narrow.size() + 1);
  return narrow.size() + 1;
}

bool HasPrefix(const char* text, const char* prefix) {
  // Tested before the text, so a null text with an empty prefix still matches.
  if (prefix == nullptr || *prefix == '\0') {
    return true;
  }
  if (text == nullptr) {
    return false;
  }
  // strncmp stops at the end of a text shorter than the prefix and reports a difference, so
  // nothing is read past its terminator.
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

int usleepWin32(int microseconds) {
  if (microseconds < 0) {
    errno = EINVAL;
    return -1;
  }
  // 1500 microseconds become 2 milliseconds. The sum is formed in 64 bits because adding 999 near
  // the top of int would overflow.
  const int64_t milliseconds = (static_cast<int64_t>(microseconds) + 999) / 1000;
  struct timespec remaining;
  remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
  remaining.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
  // nanosleep writes the unslept time back into the same structure, so each retry after a signal
  // sleeps only the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace tovi::win32
