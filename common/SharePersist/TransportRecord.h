// Listing transport records: one listed object as it travels from a lister (cloud listers,
// test back ends, record-store lookups) to the consumers of a listing. Immutable once
// published and shared by std::shared_ptr; any number of threads may read one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovi {
namespace CloudList {

// A POSIX time of the attribute block.
struct TransportTime {
  int64_t sec = 0;
  int32_t nsec = 0;
};

// The POSIX attribute block of a listed object; mode 0 or 0xFFFF means none.
struct TransportStat {
  uint16_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  TransportTime atime;
  TransportTime mtime;
  TransportTime ctime;
};

// Kind letters: 'D' directory, 'F' file, 'U' known only from a bare directory record,
// 'S' symbolic link, 'H' hard link to a file, 'h' hard link to a symbolic link,
// 'f' original of a hard-linked file, 's' original of a hard-linked symbolic link.
class TransportRecord {
 public:
  TransportRecord(char kind, std::string name, std::string base_name, std::string etag,
                  uint64_t size, uint64_t time_ms);
  virtual ~TransportRecord() = default;

  virtual void SetSize(uint64_t size) { size_ = size; }
  void SetTime(uint64_t time_ms) { time_ms_ = time_ms; }
  // Before the record is published, as SetSize and SetTime.
  void SetETag(std::string etag) { etag_ = std::move(etag); }
  // The record's hash: the first character of the base name in bits 56-63, the second in bits
  // 48-55 (0 when it is "/" or the end), the low 48 bits of a stable 64-bit hash of the name
  // XOR the modification time.
  virtual uint64_t Hash() const;
  virtual uint64_t HardLinkOriginalHash() const { return 0; }
  virtual const TransportStat* StatInfo() const { return nullptr; }
  // The entry's inode number: the hash of its name alone (a directory's without its trailing
  // "/"), so that it stays while the object is written or its times change; the names of a
  // hard-linked file share their group's hash.
  uint64_t InodeNumber() const;

  // The attribute block's mode when there is one, else 0120777 for 'S', 's' and 'h', 040777
  // for 'D' and 0100777 otherwise.
  uint32_t DefaultMode() const;

  char kind() const { return kind_; }
  uint8_t flag1() const { return flag1_; }
  uint8_t flag2() const { return flag2_; }
  const std::string& name() const { return name_; }
  const std::string& baseName() const { return base_name_; }
  const std::string& etag() const { return etag_; }
  uint64_t size() const { return size_; }
  uint64_t time() const { return time_ms_; }

 protected:
  uint64_t ComputedHash() const;

  char kind_;
  uint8_t flag1_ = 0;
  uint8_t flag2_ = 0;
  std::string name_;
  std::string base_name_;
  std::string etag_;
  uint64_t size_;
  uint64_t time_ms_;
};

class TransportRecordStat : public TransportRecord {
 public:
  // The size is taken from the block.
  TransportRecordStat(char kind, std::string name, std::string base_name, std::string etag,
                      uint64_t time_ms, const TransportStat& stat);
  void SetSize(uint64_t size) override;
  const TransportStat* StatInfo() const override { return has_attributes_ ? &stat_ : nullptr; }
  bool hasAttributes() const { return has_attributes_; }

 protected:
  TransportRecordStat(char kind, std::string name, std::string base_name, std::string etag,
                      uint64_t size, uint64_t time_ms, const TransportStat& stat, bool has);
  bool has_attributes_;
  TransportStat stat_;
};

class TransportRecordSymlink : public TransportRecordStat {
 public:
  // Kind 'S'; the size is taken from the block.
  TransportRecordSymlink(std::string name, std::string base_name, std::string etag,
                         const TransportStat& stat, std::string target, uint64_t time_ms);
  // Kind 'S' without an attribute block; the size is the target's length.
  TransportRecordSymlink(std::string name, std::string base_name, std::string etag,
                         std::string target, uint64_t time_ms);
  const std::string& target() const { return target_; }

 protected:
  TransportRecordSymlink(char kind, std::string name, std::string base_name, std::string etag,
                         const TransportStat& stat, std::string target, uint64_t time_ms);
  std::string target_;
};

class TransportRecordHardLink : public TransportRecordSymlink {
 public:
  // Kind 'f'/'s' for an original (file/symbolic link), 'H'/'h' otherwise.
  TransportRecordHardLink(std::string name, std::string base_name, std::string etag,
                          const TransportStat& stat, std::string target, uint64_t time_ms,
                          bool is_symlink, bool is_original, uint64_t original_hash,
                          std::vector<std::string> back_links);
  uint64_t Hash() const override;
  uint64_t HardLinkOriginalHash() const override { return original_hash_; }
  const std::vector<std::string>& backLinks() const { return back_links_; }

 private:
  uint64_t original_hash_;
  std::vector<std::string> back_links_;
};

// User metadata form (the Google Cloud Storage record derives from it).
class TransportRecordUserMeta : public TransportRecord {
 public:
  using TransportRecord::TransportRecord;
  ~TransportRecordUserMeta() override = default;
};

}  // namespace CloudList

// String lists packed as zero-terminated texts followed by one more zero byte.
std::string PackStringList(const std::vector<std::string>& list);
uint64_t PackedStringListSize(const std::vector<std::string>& list);
// Reads texts until an empty one; `limit` bounds the bytes read.
std::vector<std::string> UnpackStringList(const char* packed, uint64_t limit);

}  // namespace tovi
