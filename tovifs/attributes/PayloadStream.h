// Byte streams of the attribute payload codec: readers and writers with ITF8 and LTF8
// integers, the zstd block stream, the base-91 decoding reader, hash bit strings, and the
// small fixed-width integer helpers of the payload and name formats. Every object here is
// used by one thread at a time (not thread-safe); nothing touches the network or the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovi {

// Largest uncompressed (and compressed) block of the block stream.
inline constexpr size_t kPayloadBlockSize = 131072;

class AbstractReader {
 public:
  virtual ~AbstractReader() = default;
  // Copies up to n bytes; returns the count copied or -1 (and sets failed).
  virtual int64_t Read(void* buffer, size_t n) = 0;
  // Decodes one integer; returns the bytes consumed, or -1 when the reader failed.
  int Itf8Read(uint32_t& value);
  int Ltf8Read(uint64_t& value);
  bool failed() const { return failed_; }

 protected:
  bool failed_ = false;
};

class AbstractWriter {
 public:
  virtual ~AbstractWriter() = default;
  virtual int64_t Write(const void* bytes, size_t n) = 0;
  void Itf8Write(uint32_t value);
  int Ltf8Write(uint64_t value);
};

// Shortest ITF8 (1-5 bytes) and LTF8 (1-9 bytes) encodings into `out`; return the length.
int Itf8Encode(uint32_t value, uint8_t* out);
int Ltf8Encode(uint64_t value, uint8_t* out);

// Reads bytes held in a private copy of a string. A read beyond the end consumes what is left,
// sets failed and returns -1.
class StdStringReader : public AbstractReader {
 public:
  explicit StdStringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t Read(void* buffer, size_t n) override;
  size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

class StdStringWriter : public AbstractWriter {
 public:
  int64_t Write(const void* bytes, size_t n) override;
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// Compresses into blocks of at most 131,072 bytes on a sink (not owned, must outlive it).
// All blocks share one history. Flush once after the last Write. A zstd error abandons the
// stream: failed() turns true and nothing more is written.
class CompressWriter : public AbstractWriter {
 public:
  CompressWriter(AbstractWriter* sink, int level);
  ~CompressWriter() override;
  CompressWriter(const CompressWriter&) = delete;
  CompressWriter& operator=(const CompressWriter&) = delete;
  int64_t Write(const void* bytes, size_t n) override;
  // Compresses what is buffered as one block; false after a zstd error.
  bool Flush();
  bool failed() const { return failed_; }

 private:
  std::unique_ptr<uint8_t[]> block_;
  size_t fill_ = 0;
  void* context_ = nullptr;
  AbstractWriter* sink_;
  bool failed_ = false;
};

// Reads the block stream from a source reader (not owned). Blocks that claim more than
// 131,072 bytes are refused before anything of them is read.
class DecompressReader : public AbstractReader {
 public:
  explicit DecompressReader(AbstractReader* source);
  ~DecompressReader() override;
  DecompressReader(const DecompressReader&) = delete;
  DecompressReader& operator=(const DecompressReader&) = delete;
  int64_t Read(void* buffer, size_t n) override;
  bool NextBlock();

 private:
  std::unique_ptr<uint8_t[]> compressed_;
  std::unique_ptr<uint8_t[]> block_;
  uint32_t position_ = 0;
  uint32_t length_ = 0;
  bool have_block_ = false;
  void* context_ = nullptr;
  AbstractReader* source_;
};

// The bytes of one base-91 part text (its two leading digits removed) decoded with `pad`.
// An ill-formed text sets failed; a read beyond the end is answered short without failing.
class DecodeReader : public AbstractReader {
 public:
  DecodeReader(std::string text, int pad);
  int64_t Read(void* buffer, size_t n) override;
  std::string ReadRemaining();
  size_t size() const { return decoded_.size(); }

 private:
  std::string decoded_;
  size_t position_ = 0;
};

// Hash bit strings: for each string of n bits (1..128), n - 1 in 7 bits and then the bits,
// most significant first, packed across bytes.
class BitWriter {
 public:
  explicit BitWriter(AbstractWriter* sink) : sink_(sink) {}
  // `bits` holds at least ceil(n / 8) bytes whose leading n bits are the string.
  void WriteBits(size_t n, const uint8_t* bits);
  // Writes the partly filled byte, if any, with its spare low bits 0.
  void Finish();

 private:
  void PutBit(unsigned bit);
  uint8_t current_ = 0;
  int used_ = 0;
  AbstractWriter* sink_;
};

class BitReader {
 public:
  explicit BitReader(AbstractReader* source) : source_(source) {}
  // Reads the first byte; false when the source has none.
  bool Prime();
  // Stores the next string left-aligned in `out` (16 bytes, spare bits 0); returns n, or 0
  // when the source ran out (failed() then turns true).
  size_t ReadBits(uint8_t* out);
  bool failed() const { return failed_; }

 private:
  bool GetBit(unsigned& bit);
  uint8_t current_ = 0;
  int consumed_ = 0;
  AbstractReader* source_;
  bool failed_ = false;
};

// Big-endian reads at `position` of `bytes` (size `size`): true and advanced when the value
// fits, else nothing changes.
bool ReadBigEndian48(const uint8_t* bytes, uint64_t& out, size_t& position, size_t size);
bool ReadBigEndian64(const uint8_t* bytes, uint64_t& out, size_t& position, size_t size);

// The lowest n (<= 8) bytes of value, most significant first.
std::string WriteBigEndian(uint64_t value, size_t n);
uint64_t ReadBigEndian(std::string_view bytes);

// Bytes needed for an index into `count` ids: 1 for 0 and 1, else the significant bytes of
// count (255 -> 1, 256 -> 2, 65,536 -> 3).
size_t ByteWidth(uint64_t count);
// Each value's lowest ByteWidth(count) bytes, most significant first.
std::vector<std::string> FixedWidthBytes(const std::vector<uint32_t>& values, uint64_t count);

// Column of values with all ones marking an absent cell: `order` is the stable ascending
// permutation (absent last); `deltas` has the present values in order as first value and
// successive differences, then zeros.
struct SortedDeltasResult {
  std::vector<uint64_t> deltas;
  std::vector<size_t> order;
};
SortedDeltasResult SortedDeltas(const std::vector<uint64_t>& column);

// True when a sorts after b: longer first, then bytes unsigned.
bool CompareShortBytes(std::string_view a, std::string_view b);

}  // namespace tovi
