// Readers, writers, the zstd block stream and the integer helpers of the payload codec.
#include "tovifs/attributes/PayloadStream.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <vector>

#include "tovifs/attributes/Base91.h"

namespace tovi {

// The number of leading one bits in the first byte tells how many bytes follow, and the remaining
// bits hold the top of the value. 300 (0x12C) exceeds 0x7F, so it becomes 0x81 0x2C.
int Itf8Encode(uint32_t v, uint8_t* out) {
  if (v <= 0x7F) {
    out[0] = static_cast<uint8_t>(v);
    return 1;
  }
  if (v <= 0x3FFF) {
    out[0] = static_cast<uint8_t>(0x80 | (v >> 8));
    out[1] = static_cast<uint8_t>(v);
    return 2;
  }
  if (v <= 0x1FFFFF) {
    out[0] = static_cast<uint8_t>(0xC0 | (v >> 16));
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
    return 3;
  }
  if (v <= 0x0FFFFFFF) {
    out[0] = static_cast<uint8_t>(0xE0 | (v >> 24));
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
    return 4;
  }
  // The five-byte form shifts by 28, 20, 12 and 4, because its last byte carries only the low four
  // bits of the value. 0x12345678 becomes F1 23 45 67 08, and the reader has to undo exactly these
  // shifts.
  out[0] = static_cast<uint8_t>(0xF0 | (v >> 28));
  out[1] = static_cast<uint8_t>(v >> 20);
  out[2] = static_cast<uint8_t>(v >> 12);
  out[3] = static_cast<uint8_t>(v >> 4);
  out[4] = static_cast<uint8_t>(v & 0x0F);
  return 5;
}

int Ltf8Encode(uint64_t v, uint8_t* out) {
  // Number of bytes after the first, and the value bits the first byte keeps.
  int extra;
  if (v <= 0x7F)
    extra = 0;
  else if (v <= 0x3FFF)
    extra = 1;
  else if (v <= 0x1FFFFF)
    extra = 2;
  else if (v <= 0x0FFFFFFF)
    extra = 3;
  else if (v <= 0x7FFFFFFFFull)
    extra = 4;
  else if (v <= 0x3FFFFFFFFFFull)
    extra = 5;
  else if (v <= 0x1FFFFFFFFFFFFull)
    extra = 6;
  else if (v <= 0xFFFFFFFFFFFFFFull)
    extra = 7;
  else
    extra = 8;
  // Fills the trailing bytes from the last one backwards, so what is left in v afterwards is just
  // the part that belongs in the first byte.
  for (int i = extra; i >= 1; --i) {
    out[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  // The cast keeps the low byte of the shifted constant: with extra = 2, 0xFF00 >> 2 is 0x3FC0,
  // which gives 0xC0. With 7 or 8 extra bytes the lead is 0xFE or 0xFF and has no room for value
  // bits.
  const uint8_t lead = static_cast<uint8_t>(0xFF00u >> extra);  // extra leading one bits
  out[0] = extra >= 7 ? lead : static_cast<uint8_t>(lead | v);
  return extra + 1;
}

// Reads byte by byte, because the length is known only after the first byte. The returned count is
// tested as well as failed_, since DecodeReader answers short at its end without failing. On -1
// the value is left untouched. Longer encodings than needed are accepted: 0x80 0x05 reads as 5.
int AbstractReader::Itf8Read(uint32_t& value) {
  uint8_t b[5] = {};
  if (Read(b, 1) != 1 || failed_)
    return -1;
  int extra = 0;
  // Counting stops at four, so a first byte from 0xF0 to 0xFF selects the five-byte form and its
  // low four bits belong to the value.
  while (extra < 4 && (b[0] & (0x80 >> extra)))
    ++extra;
  for (int i = 1; i <= extra; ++i) {
    if (Read(b + i, 1) != 1 || failed_)
      return -1;
  }
  switch (extra) {
    case 0:
      value = b[0];
      break;
    case 1:
      value = (uint32_t(b[0] & 0x3F) << 8) | b[1];
      break;
    case 2:
      value = (uint32_t(b[0] & 0x1F) << 16) | (uint32_t(b[1]) << 8) | b[2];
      break;
    case 3:
      value = (uint32_t(b[0] & 0x0F) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) |
              b[3];
      break;
    default:
      value = (uint32_t(b[0] & 0x0F) << 28) | (uint32_t(b[1]) << 20) | (uint32_t(b[2]) << 12) |
              (uint32_t(b[3]) << 4) | (b[4] & 0x0F);
      break;
  }
  return extra + 1;
}

int AbstractReader::Ltf8Read(uint64_t& value) {
  uint8_t b[9] = {};
  if (Read(b, 1) != 1 || failed_)
    return -1;
  int extra = 0;
  while (extra < 8 && (b[0] & (0x80 >> extra)))
    ++extra;
  // The mask drops the length bits and the zero bit that ends them: with extra = 2 it is 0x1F. The
  // loop below then appends the following bytes, most significant first.
  uint64_t v = extra >= 7 ? 0 : (b[0] & (0x7Fu >> extra));
  for (int i = 1; i <= extra; ++i) {
    if (Read(b + i, 1) != 1 || failed_)
      return -1;
    v = (v << 8) | b[i];
  }
  value = v;
  return extra + 1;
}

void AbstractWriter::Itf8Write(uint32_t value) {
  uint8_t b[5];
  Write(b, static_cast<size_t>(Itf8Encode(value, b)));
}

// Returns the encoded length, which lets a caller count the bytes an integer takes; what the
// sink's Write returns is not passed on.
int AbstractWriter::Ltf8Write(uint64_t value) {
  uint8_t b[9];
  const int n = Ltf8Encode(value, b);
  Write(b, static_cast<size_t>(n));
  return n;
}

int64_t StdStringReader::Read(void* buffer, size_t n) {
  // position_ never passes the end of bytes_, so this subtraction cannot wrap.
  const size_t have = bytes_.size() - position_;
  if (have < n) {
    std::memcpy(buffer, bytes_.data() + position_, have);
    position_ = bytes_.size();
    failed_ = true;
    return -1;
  }
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return static_cast<int64_t>(n);
}

int64_t StdStringWriter::Write(const void* bytes, size_t n) {
  out_.append(static_cast<const char*>(bytes), n);
  return static_cast<int64_t>(n);
}

namespace {

// Beginning a block stream with the plain level call sizes zstd's match tables for a source of
// unknown length (at level 13, 4 MiB windows and tables of tens of MiB), and a new context
// allocates and clears all of that for every payload: far more than the payload itself, which
// is compressed in blocks of at most 131,072 bytes. So each level's parameters are prepared
// once for a block-sized source, as a dictionary without content, and the contexts (about
// 2 MiB each with those parameters) are handed from one writer to the next. Streams stay what
// the reader expects: block bodies with one history per stream, no frame.
std::mutex g_block_params_mutex;  // guards g_block_params
std::map<int, ZSTD_CDict*> g_block_params;

// The returned pointer stays usable after the lock is released, because entries are never erased
// or replaced. If the dictionary cannot be created, the null is kept as well, and CompressWriter
// then begins its stream with the plain level call.
const ZSTD_CDict* BlockParams(int level) {
  std::lock_guard<std::mutex> lock(g_block_params_mutex);
  auto it = g_block_params.find(level);
  if (it != g_block_params.end())
    return it->second;
  const ZSTD_compressionParameters params = ZSTD_getCParams(level, kPayloadBlockSize, 0);
  // Kept for the life of the process: one per level the program uses.
  ZSTD_CDict* dict = ZSTD_createCDict_advanced(nullptr, 0, ZSTD_dlm_byRef, ZSTD_dct_rawContent,
                                               params, ZSTD_defaultCMem);
  g_block_params.emplace(level, dict);
  return dict;
}

// Idle compression contexts; a writer owns the one it takes until its destructor gives it back.
constexpr size_t kIdleContextsKept = 4;
std::mutex g_idle_contexts_mutex;  // guards g_idle_contexts
std::vector<ZSTD_CCtx*> g_idle_contexts;

// A reused context still holds the state of its previous stream, so it must go through one of the
// compressBegin calls before compressing. The result is null when no context is idle and creation
// fails.
ZSTD_CCtx* TakeContext() {
  {
    std::lock_guard<std::mutex> lock(g_idle_contexts_mutex);
    if (!g_idle_contexts.empty()) {
      ZSTD_CCtx* cctx = g_idle_contexts.back();
      g_idle_contexts.pop_back();
      return cctx;
    }
  }
  return ZSTD_createCCtx();
}

void GiveBackContext(ZSTD_CCtx* cctx) {
  if (!cctx)
    return;
  {
    std::lock_guard<std::mutex> lock(g_idle_contexts_mutex);
    if (g_idle_contexts.size() < kIdleContextsKept) {
      g_idle_contexts.push_back(cctx);
      return;
    }
  }
  // Reached only when the idle list is full. The inner scope has ended by now, so the context is
  // freed without holding the lock.
  ZSTD_freeCCtx(cctx);
}

}  // namespace

CompressWriter::CompressWriter(AbstractWriter* sink, int level)
    : block_(new uint8_t[kPayloadBlockSize]), sink_(sink) {
  ZSTD_CCtx* cctx = TakeContext();
  context_ = cctx;
  const ZSTD_CDict* params = cctx ? BlockParams(level) : nullptr;
  size_t r = size_t(-1);
  if (params)
    r = ZSTD_compressBegin_usingCDict(cctx, params);
  else if (cctx)
    r = ZSTD_compressBegin(cctx, level);
  if (!cctx || ZSTD_isError(r)) {
    std::fprintf(stderr, "ZSTD error initializing w/o cdict : %s\n",
                 cctx ? ZSTD_getErrorName(r) : "no context");
    failed_ = true;
  }
}

// Does not flush: bytes still in the buffer are dropped unless Flush was called before.
CompressWriter::~CompressWriter() {
  ZSTD_CCtx* cctx = static_cast<ZSTD_CCtx*>(context_);
  // A context whose stream failed is not handed on.
  if (failed_)
    ZSTD_freeCCtx(cctx);
  else
    GiveBackContext(cctx);
}

// Returns n even when the stream has failed, so errors show only through failed() or the result of
// Flush. Writing 300,000 bytes to an empty writer emits two blocks of 131,072 bytes and leaves
// 37,856 buffered for the final Flush.
int64_t CompressWriter::Write(const void* bytes, size_t n) {
  // Writes larger than the block buffer are split; a full buffer is flushed only once more
  // bytes arrive, so no empty block is written mid-stream.
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  size_t left = n;
  while (left > 0) {
    if (fill_ == kPayloadBlockSize)
      Flush();
    const size_t take = std::min(left, kPayloadBlockSize - fill_);
    std::memcpy(block_.get() + fill_, in, take);
    fill_ += take;
    in += take;
    left -= take;
  }
  return static_cast<int64_t>(n);
}

bool CompressWriter::Flush() {
  if (failed_) {
    // The buffer must be emptied even though its bytes are lost: Write loops until everything is
    // taken, and with a full buffer it could take nothing and would never end.
    fill_ = 0;
    return false;
  }
  if (fill_ == 0)
    return true;
  std::unique_ptr<uint8_t[]> out(new uint8_t[kPayloadBlockSize]);
  const size_t r = ZSTD_compressBlock(static_cast<ZSTD_CCtx*>(context_), out.get(),
                                      kPayloadBlockSize, block_.get(), fill_);
  if (ZSTD_isError(r)) {
    // The error code is never a size: the payload is abandoned.
    std::printf("ZSTD ERROR Compressing block of size %zu: %s\n", fill_, ZSTD_getErrorName(r));
    std::fflush(stdout);
    failed_ = true;
    fill_ = 0;
    return false;
  }
  // A block is its compressed size followed by the compressed bytes. zstd returns 0 for a block it
  // does not find worth compressing; that 0 then serves as the marker for a stored block, followed
  // by the raw size and the raw bytes. Ten such bytes are written as 00 0A and then the ten bytes.
  sink_->Itf8Write(static_cast<uint32_t>(r));
  if (r == 0) {
    sink_->Itf8Write(static_cast<uint32_t>(fill_));
    sink_->Write(block_.get(), fill_);
  } else {
    sink_->Write(out.get(), r);
  }
  fill_ = 0;
  return true;
}

DecompressReader::DecompressReader(AbstractReader* source)
    : compressed_(new uint8_t[kPayloadBlockSize]),
      block_(new uint8_t[kPayloadBlockSize]),
      source_(source) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  context_ = dctx;
  const size_t r = dctx ? ZSTD_decompressBegin(dctx) : size_t(-1);
  if (!dctx || ZSTD_isError(r)) {
    std::fprintf(stderr, "ZSTD error initializing decompression : %s\n",
                 dctx ? ZSTD_getErrorName(r) : "no context");
    failed_ = true;
  }
}

DecompressReader::~DecompressReader() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(context_)); }

// Replaces the current block, so bytes of it not yet read are lost. Any failure is final: failed_
// stays set, and later calls return false without touching the source.
bool DecompressReader::NextBlock() {
  if (failed_)
    return false;
  auto fail = [this] {
    failed_ = true;
    return false;
  };
  uint32_t c = 0;
  if (source_->Itf8Read(c) < 0 || source_->failed())
    return fail();
  // The size comes from the stream and is checked before it is used as a read length into the
  // fixed compressed_ buffer.
  if (c > kPayloadBlockSize) {
    std::printf(
        "Validation error : encoding states that compressed size (%u) is greater than max block "
        "size (%zu)\n",
        c, kPayloadBlockSize);
    std::fflush(stdout);
    return fail();
  }
  ZSTD_DCtx* dctx = static_cast<ZSTD_DCtx*>(context_);
  if (c > 0) {
    if (source_->Read(compressed_.get(), c) != static_cast<int64_t>(c) || source_->failed())
      return fail();
    const size_t r = ZSTD_decompressBlock(dctx, block_.get(), kPayloadBlockSize,
                                          compressed_.get(), c);
    if (ZSTD_isError(r)) {
      std::printf("ZSTD ERROR Decompressing block of size %u: %s\n", c, ZSTD_getErrorName(r));
      std::fflush(stdout);
      return fail();
    }
    length_ = static_cast<uint32_t>(r);
    position_ = 0;
    have_block_ = true;
    return true;
  }
  uint32_t r = 0;
  if (source_->Itf8Read(r) < 0 || source_->failed())
    return fail();
  // A stored block must fit the block buffer: refused before any of it is read.
  if (r > kPayloadBlockSize) {
    std::printf(
        "Validation error : encoding states that stored size (%u) is greater than max block "
        "size (%zu)\n",
        r, kPayloadBlockSize);
    std::fflush(stdout);
    return fail();
  }
  if (r > 0 && (source_->Read(block_.get(), r) != static_cast<int64_t>(r) || source_->failed()))
    return fail();
  position_ = 0;
  length_ = r;
  have_block_ = true;
  // A stored block bypasses the decompressor, so it has to be registered with the context; later
  // compressed blocks may refer back to its bytes.
  const size_t ins = ZSTD_insertBlock(dctx, block_.get(), r);
  if (ZSTD_isError(ins)) {
    std::printf("ZSTD ERROR Inserting non-compressed block of size %u into decompression "
                "history :%s\n",
                r, ZSTD_getErrorName(ins));
    std::fflush(stdout);
    return fail();
  }
  return true;
}

// A read may cross one block boundary but not two: it fails if the next block holds fewer bytes
// than are still needed. With 10 bytes left, a read of 16 takes those 10, loads the next block and
// takes 6 from it. On -1 the buffer may already be partly filled.
int64_t DecompressReader::Read(void* buffer, size_t n) {
  if (failed_)
    return -1;
  if (!have_block_ && !NextBlock())
    return -1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const size_t first = std::min<size_t>(n, length_ - position_);
  std::memcpy(out, block_.get() + position_, first);
  position_ += static_cast<uint32_t>(first);
  // Returns before loading another block, so a read that ends exactly at the end of the stream
  // succeeds.
  if (first == n)
    return static_cast<int64_t>(n);
  if (!NextBlock())
    return -1;
  const size_t rest = n - first;
  if (length_ < rest) {
    failed_ = true;
    return -1;
  }
  std::memcpy(out + first, block_.get(), rest);
  position_ = static_cast<uint32_t>(rest);
  return static_cast<int64_t>(n);
}

DecodeReader::DecodeReader(std::string text, int pad) {
  // The buffer is sized from the text itself, so no text can decode past it.
  std::erase(text, '/');
  // Computed after the slashes are removed, from 13 bits per pair of characters plus two spare
  // bytes: 16 characters give 13 * 8 / 8 + 2 = 15.
  const size_t capacity = 13 * (text.size() / 2) / 8 + 2;
  std::string out(capacity, '\0');
  const size_t n =
      Base91Decode(text, reinterpret_cast<uint8_t*>(out.data()), pad, capacity);
  // After a failure decoded_ stays empty, so Read returns 0 rather than -1; callers have to ask
  // failed() to tell this from an empty payload.
  if (n == SIZE_MAX || n > capacity) {
    failed_ = true;
    return;
  }
  out.resize(n);
  decoded_ = std::move(out);
}

int64_t DecodeReader::Read(void* buffer, size_t n) {
  const size_t take = std::min(n, decoded_.size() - position_);
  std::memcpy(buffer, decoded_.data() + position_, take);
  position_ += take;
  return static_cast<int64_t>(take);
}

std::string DecodeReader::ReadRemaining() {
  std::string rest = decoded_.substr(position_);
  position_ = decoded_.size();
  return rest;
}

// Bits fill a byte from the top down. used_ is between 0 and 7 outside this method, because a full
// byte goes to the sink at once.
void BitWriter::PutBit(unsigned bit) {
  current_ = static_cast<uint8_t>(current_ | ((bit & 1u) << (7 - used_)));
  if (++used_ == 8) {
    sink_->Write(&current_, 1);
    current_ = 0;
    used_ = 0;
  }
}

// n must be at least 1, as n - 1 is what gets stored. The three bits 101 are written as 0000010
// and then 101, giving the byte 0x05 and, after Finish, 0x40.
void BitWriter::WriteBits(size_t n, const uint8_t* bits) {
  const unsigned prefix = static_cast<unsigned>(n - 1);
  for (int b = 6; b >= 0; --b)
    PutBit((prefix >> b) & 1u);
  for (size_t i = 0; i < n; ++i)
    PutBit((bits[i / 8] >> (7 - i % 8)) & 1u);
}

void BitWriter::Finish() {
  if (used_ > 0) {
    sink_->Write(&current_, 1);
    current_ = 0;
    used_ = 0;
  }
}

// Must succeed before the first ReadBits: a new reader has consumed_ at 0 and an empty current_,
// so without this call it would deliver eight zero bits that are not in the source.
bool BitReader::Prime() {
  if (source_->Read(&current_, 1) != 1) {
    failed_ = true;
    return false;
  }
  consumed_ = 0;
  return true;
}

bool BitReader::GetBit(unsigned& bit) {
  // The next byte is fetched only when one of its bits is needed, so bytes after the last string
  // stay unread in the source.
  if (consumed_ == 8) {
    if (source_->Read(&current_, 1) != 1) {
      failed_ = true;
      return false;
    }
    consumed_ = 0;
  }
  bit = (current_ >> (7 - consumed_)) & 1u;
  ++consumed_;
  return true;
}

size_t BitReader::ReadBits(uint8_t* out) {
  if (failed_)
    return 0;
  unsigned prefix = 0;
  for (int b = 0; b < 7; ++b) {
    unsigned bit;
    if (!GetBit(bit))
      return 0;
    prefix = (prefix << 1) | bit;
  }
  // The seven-bit prefix gives n from 1 to 128, which always fits the 16 bytes of `out` and leaves
  // 0 free to signal failure.
  const size_t n = prefix + 1;
  std::memset(out, 0, 16);
  for (size_t i = 0; i < n; ++i) {
    unsigned bit;
    if (!GetBit(bit))
      return 0;
    out[i / 8] = static_cast<uint8_t>(out[i / 8] | (bit << (7 - i % 8)));
  }
  return n;
}

bool ReadBigEndian48(const uint8_t* bytes, uint64_t& out, size_t& position, size_t size) {
  // The first test keeps the unsigned subtraction from wrapping when position is already beyond
  // size.
  if (position > size || size - position < 6)
    return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 6; ++i)
    v = (v << 8) | bytes[position + i];
  out = v;
  position += 6;
  return true;
}

bool ReadBigEndian64(const uint8_t* bytes, uint64_t& out, size_t& position, size_t size) {
  if (position > size || size - position < 8)
    return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i)
    v = (v << 8) | bytes[position + i];
  out = v;
  position += 8;
  return true;
}

// Higher bytes that do not fit are dropped silently: 0x1234 with n = 1 gives the single byte 0x34.
std::string WriteBigEndian(uint64_t value, size_t n) {
  std::string out(n, '\0');
  for (size_t i = n; i-- > 0;) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

// Empty input gives 0; with more than eight bytes only the last eight remain in the result.
uint64_t ReadBigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (unsigned char c : bytes)
    v = (v << 8) | c;
  return v;
}

size_t ByteWidth(uint64_t count) {
  size_t width = 1;
  // The width < 8 test comes first because a shift by 64 bits would be undefined.
  while (width < 8 && (count >> (8 * width)) != 0)
    ++width;
  return width;
}

// The width follows from count and not from the values, so all strings have equal length: with
// count 300 the value 5 becomes 00 05.
std::vector<std::string> FixedWidthBytes(const std::vector<uint32_t>& values, uint64_t count) {
  const size_t width = ByteWidth(count);
  std::vector<std::string> out;
  out.reserve(values.size());
  for (uint32_t v : values)
    out.push_back(WriteBigEndian(v, width));
  return out;
}

// For the column 7, absent, 3, 7 the order is 2, 0, 3, 1 and the deltas are 3, 4, 0, 0. The third
// delta is a repeated value and the fourth an absent cell, so the deltas alone do not tell the two
// apart.
SortedDeltasResult SortedDeltas(const std::vector<uint64_t>& column) {
  SortedDeltasResult result;
  result.order.resize(column.size());
  std::iota(result.order.begin(), result.order.end(), size_t{0});
  std::stable_sort(result.order.begin(), result.order.end(),
                   [&](size_t a, size_t b) { return column[a] < column[b]; });
  result.deltas.assign(column.size(), 0);
  uint64_t previous = 0;
  size_t k = 0;
  for (size_t index : result.order) {
    const uint64_t v = column[index];
    // Absent cells hold the largest possible value and therefore sort last, so the first one ends
    // the loop and the remaining deltas keep their initial zeros.
    if (v == UINT64_MAX)
      break;
    result.deltas[k++] = v - previous;
    previous = v;
  }
  return result;
}

// Equal strings give false, so this works as a strict ordering for sorting in descending order.
// The unsigned casts matter for bytes from 0x80 up, which would otherwise compare as negative
// where char is signed.
bool CompareShortBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return a.size() > b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y)
      return x > y;
  }
  return false;
}

}  // namespace tovi
