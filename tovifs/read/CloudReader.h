// The interface of every reader of a remote object, and the reader type codes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tovi {

enum ReaderType : uint32_t {
  kDirectReader = 1,
  kInterleavedReader = 2,
  kClusterReader = 3,
  kSkipAwareReader = 4,
  kHybridIlvdClst = 257,
  kHybridClstIlvd = 258,
  kHybridSkipClst = 259,
  kHybridClstSkip = 260,
};

// "unknown" (direct and codes not listed), "ilvd", "cluster", "skipAware", "hybrid_ilvd_clst",
// "hybrid_clst_ilvd", "hybrid_skip_clst", "hybrid_clst_skip".
const char* ReaderTypeText(uint32_t type);

// 15 characters of 0-9A-F from a generator of its own, seeded from the random device. The
// process-wide rand() is never reseeded.
std::string MakeReaderName();

// Readers are called from several file-system threads at once; each protects its own state.
// A negative Read result is a failure; after one the reader stays failed (its owner makes a new
// one for later reads).
class CloudReader {
 public:
  CloudReader() : name_(MakeReaderName()) {}
  virtual ~CloudReader() = default;
  CloudReader(const CloudReader&) = delete;
  CloudReader& operator=(const CloudReader&) = delete;

  virtual void Start() {}
  // At least 1 byte on success, negative on failure.
  virtual int64_t Read(void* buffer, uint64_t offset, uint64_t length, bool hint) = 0;
  // A read that bypasses read-ahead.
  virtual int64_t ReadDirect(void* buffer, uint64_t offset, uint64_t length) = 0;
  // Stops the downloads; pending and later chunk reads fail.
  virtual void Abort() = 0;
  virtual void ReleaseRange(uint64_t, uint64_t) {}
  virtual void SetTransitionOffset(uint64_t offset) { transition_offset_.store(offset); }
  // 0: no transition wanted. Read by the reading thread while the pattern tracker sets it.
  virtual uint64_t GetTransitionOffset(uint64_t) { return transition_offset_.load(); }
  virtual uint32_t GetType() const = 0;
  virtual void DumpState() {}
  // Writes `text` at DIAG in pieces of at most kLogPiece bytes, each on a line of its own (an
  // empty text as one empty piece), so that a long state dump is never cut by the logger.
  static void LogLong(const std::string& text);
  static constexpr size_t kLogPiece = 1536;

  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  std::atomic<uint64_t> transition_offset_{0};
};

}  // namespace tovi
