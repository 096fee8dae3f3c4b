// The process-wide reader strategy selector: for each cache miss of a cluster reader it decides
// which byte ranges to download, from the file's type (by extension) and the reader's recent
// requests. Strategies: "default" (the chunk that holds the offset, split there, the part from
// the offset first), "video_preview" (1 MiB from the offset for a video file's opening reads)
// and "mxf_prefetch" (the header area and the last page of an MXF file, only when
// TOVI_EXPERIMENTAL_MXF_HANDLER is set when the selector is made).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovi {

struct ReadPlan {
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t head_start = 0;
  uint64_t head_length = 0;                          // 0: no second range
  std::vector<std::pair<uint64_t, uint64_t>> extra;  // (offset, length) to prefetch
};

enum class FileType : uint8_t { kOther = 0, kVideoMXF = 1, kVideo = 3 };

// Lower-cased extension from the last "." ("" when none, or when the only "." is the first
// character).
std::string GetLowercaseExtension(const std::string& name);

class ReaderStrategy;

// Thread-safe. The selector's mutex guards the maps; each record's mutex its history and
// strategies; the two are never held together.
class ReaderStrategySelector {
 public:
  struct ReaderRecord {
    std::string name;
    uint64_t size = 0;
    FileType type = FileType::kOther;
    std::mutex mutex;                                   // guards the fields below
    std::deque<std::pair<uint64_t, uint64_t>> history;  // the last 8 requests
    uint64_t count = 0;
    const ReaderStrategy* fixed = nullptr;
    const ReaderStrategy* current = nullptr;
  };

  static void Create();
  static void Destroy();
  static ReaderStrategySelector* Instance();
  // Run in a forked child, in its only thread: when the parent had a process-wide selector, a
  // fresh one with the same chunk size takes its place, with no readers. The parent's copy is
  // left as it is, never destroyed: a thread the child does not have may have held its locks.
  static void ReplaceInForkedChild();

  // A selector of its own (tests, and the process-wide one).
  explicit ReaderStrategySelector(bool mxf_enabled);
  ~ReaderStrategySelector();
  ReaderStrategySelector(const ReaderStrategySelector&) = delete;
  ReaderStrategySelector& operator=(const ReaderStrategySelector&) = delete;

  uint64_t DownloadChunkSize() const { return download_chunk_size_.load(); }
  void SetDownloadChunkSize(uint64_t bytes) { download_chunk_size_.store(bytes); }

  void RegisterReader(const void* reader, const std::string& name, uint64_t size);
  void DeregisterReader(const void* reader);
  void RecordRequest(const void* reader, uint64_t offset, uint64_t length);
  ReadPlan GetPlan(const void* reader, uint64_t offset, uint64_t length);
  // The name of the strategy chosen last for `reader` ("" when none).
  std::string CurrentStrategy(const void* reader);
  static std::unique_ptr<ReaderRecord> ClassifyFile(const std::string& name, uint64_t size);

 private:
  ReaderRecord* Find(const void* reader);

  std::atomic<uint64_t> download_chunk_size_{8ull << 20};
  std::vector<std::unique_ptr<ReaderStrategy>> strategies_;
  std::mutex mutex_;  // guards readers_, type_counts_
  std::unordered_map<const void*, std::unique_ptr<ReaderRecord>> readers_;
  std::unordered_map<uint8_t, uint64_t> type_counts_;
};

class ReaderStrategy {
 public:
  virtual ~ReaderStrategy() = default;
  virtual bool IsSticky() const { return false; }
  // 0..100; the caller holds the record's mutex.
  virtual int Score(const ReaderStrategySelector::ReaderRecord& record) const = 0;
  virtual ReadPlan Plan(const ReaderStrategySelector::ReaderRecord& record, uint64_t offset,
                        uint64_t length, uint64_t chunk_size) const = 0;
  virtual const char* Name() const = 0;
};

// The default plan for a chunk size.
ReadPlan DefaultPlan(uint64_t offset, uint64_t chunk_size);

}  // namespace tovi
