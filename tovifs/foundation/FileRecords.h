// The plain file records shared by the client file-system interface and the record store:
// the stat record, and the attribute and entry records of a directory listing. Plain data;
// not thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace tovi {

// A point in time: seconds since 1970-01-01 UTC and nanoseconds (0 .. 999,999,999).
struct PosixTime {
  int64_t tv_sec = 0;
  int64_t tv_nsec = 0;
  bool operator==(const PosixTime&) const = default;
};

// The stat record filled by ClientFS::stat. st_mode holds the S_IF* type bits and the
// permission bits 07777 of <sys/stat.h>.
struct PosixStat {
  uint64_t st_dev = 0;
  uint64_t st_ino = 0;
  uint32_t st_mode = 0;
  uint32_t st_nlink = 0;
  uint32_t st_uid = 0;
  uint32_t st_gid = 0;
  uint64_t st_rdev = 0;
  int64_t st_size = 0;
  PosixTime st_atim;
  PosixTime st_mtim;
  PosixTime st_ctim;
  uint32_t reserved0 = 0;            // always zero
  uint64_t reserved[3] = {0, 0, 0};  // always zero
};

// NFS-style file types of NFSFileAttrib::type.
enum NfsFileType : uint32_t {
  kNfsNone = 0,
  kNfsRegular = 1,
  kNfsDirectory = 2,
  kNfsBlockDevice = 3,
  kNfsCharDevice = 4,
  kNfsSymlink = 5,
};

// A time of an attribute record: seconds since 1970 and nanoseconds.
struct NfsTime {
  int64_t seconds = 0;
  uint32_t nseconds = 0;
};

// The attribute record of a listing entry (and of ClientFS::newStat). Plain data.
struct NFSFileAttrib {
  uint32_t type = 0;
  uint32_t mode = 0;
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint64_t used = 0;
  uint32_t blocksize = 0;
  uint32_t rdev[2] = {0, 0};
  uint64_t device = 0;
  uint64_t blocks = 0;
  uint64_t fsid = 0;
  uint64_t fileid = 0;
  NfsTime atime;
  NfsTime mtime;
  NfsTime ctime;

  // The default record, which describes a directory: type directory, mode 06764 (no type
  // bits), nlink 32767, owner and group 0, size 2^40, used 0, rdev 0, fsid 0x20100701,
  // fileid 0, all times 0. blocksize, device and blocks are left as they are.
  void SetDefaults() {
    type = kNfsDirectory;
    mode = 06764;
    nlink = 32767;
    uid = 0;
    gid = 0;
    size = uint64_t{1} << 40;
    used = 0;
    rdev[0] = rdev[1] = 0;
    fsid = 0x20100701;
    fileid = 0;
    atime = mtime = ctime = NfsTime{};
  }

  // Fills the record from a stat record: type and type bits from the file type (other types
  // give type 0 and no type bits), the nine permission bits (no set-id or sticky bits), link
  // count, owner, group, size (also as used), device, blocksize 4096, rdev 0, blocks 0,
  // fsid 0, fileid from st_ino and the three times.
  void SetFromStat(const PosixStat& st) {
    atime = mtime = ctime = NfsTime{};
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
        type = kNfsDirectory;
        mode = S_IFDIR;
        break;
      case S_IFLNK:
        type = kNfsSymlink;
        mode = S_IFLNK;
        break;
      case S_IFCHR:
        type = kNfsCharDevice;
        mode = S_IFCHR;
        break;
      case S_IFREG:
        type = kNfsRegular;
        mode = S_IFREG;
        break;
      case S_IFBLK:
        type = kNfsBlockDevice;
        mode = S_IFBLK;
        break;
      default:
        type = kNfsNone;
        mode = 0;
        break;
    }
    mode |= st.st_mode & 0777;
    nlink = st.st_nlink;
    uid = st.st_uid;
    gid = st.st_gid;
    size = static_cast<uint64_t>(st.st_size);
    used = static_cast<uint64_t>(st.st_size);
    device = st.st_dev;
    blocksize = 4096;
    rdev[0] = rdev[1] = 0;
    blocks = 0;
    fsid = 0;
    fileid = st.st_ino;
    atime = {st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec)};
    mtime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    ctime = {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec)};
  }
};

// One directory entry of a listing. The attribute record is optional.
struct NFSEntry {
  uint64_t fileid = 0;
  std::string name;
  uint64_t cookie = 0;
  std::unique_ptr<NFSFileAttrib> attrib;
};

// The listing filled by ClientFS::readDir: back ends append entries at the end; the list owns
// them.
using DirListing = std::list<std::unique_ptr<NFSEntry>>;

}  // namespace tovi
