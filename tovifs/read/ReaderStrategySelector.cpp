// Read plans by file type and request history.
#include "tovifs/read/ReaderStrategySelector.h"

#include <algorithm>
#include <cstdlib>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ServiceObserver.h"

namespace tovi {
namespace {

// Chooses the byte ranges to download for a reader by letting strategies score its file type and
// request history. Registering a reader classifies its file; on a miss the caller records the
// request and then asks for a plan, in that order, because the scores take the newest history
// entry for the request being planned. The highest score wins and is remembered in the record,
// where the video strategy checks that it is still in charge. Readers without a record get the
// default plan.
std::atomic<ReaderStrategySelector*> g_selector{nullptr};

constexpr uint64_t kMiB = 1ull << 20;

// ClassifyFile compares these whole with the lowered extension, so entries need the dot and lower
// case. The still-image extensions make such files kVideo too.
const char* const kVideoExtensions[] = {
    ".ts",  ".mkv", ".webm", ".qt",  ".mov",  ".mp4", ".m4p", ".m4v", ".flv", ".vob",  ".ogv",
    ".ogg", ".avi", ".wmv",  ".mpg", ".mpeg", ".m2v", ".mpe", ".mpv", ".jpg", ".jpeg", ".png"};

class DefaultStrategy : public ReaderStrategy {
 public:
  int Score(const ReaderStrategySelector::ReaderRecord&) const override { return 50; }
  ReadPlan Plan(const ReaderStrategySelector::ReaderRecord&, uint64_t offset, uint64_t,
                uint64_t chunk_size) const override {
    return DefaultPlan(offset, chunk_size);
  }
  const char* Name() const override { return "default"; }
};

class VideoPreviewStrategy : public ReaderStrategy {
 public:
  // Follows an opening sequence by request count: the first must start below 64 KiB, the second in
  // the last 512 KiB of the file, the third may be anywhere, and later ones must be under 17 bytes
  // long. From the second on this strategy must still be current, so once another wins it cannot
  // return for this reader. The 1 MiB floor also keeps size - 524288 from wrapping.
  int Score(const ReaderStrategySelector::ReaderRecord& r) const override {
    if (r.size < kMiB || r.type != FileType::kVideo || r.history.empty())
      return 0;
    const auto& last = r.history.back();
    const bool current = r.current == this;
    if (r.count == 1)
      return last.first < 66536 ? 100 : 0;
    if (r.count == 2 && current)
      return last.first >= r.size - 524288 ? 100 : 0;
    if (r.count == 3 && current)
      return 100;
    if (r.count >= 4 && current)
      return last.second < 17 ? 100 : 0;
    return 0;
  }
  ReadPlan Plan(const ReaderStrategySelector::ReaderRecord&, uint64_t offset, uint64_t,
                uint64_t) const override {
    ReadPlan p;
    p.start = offset;
    p.length = kMiB;
    return p;
  }
  const char* Name() const override { return "video_preview"; }
};

class MxfPrefetchStrategy : public ReaderStrategy {
 public:
  int Score(const ReaderStrategySelector::ReaderRecord& r) const override {
    if (r.size < kMiB || r.type != FileType::kVideoMXF || r.count == 0 || r.history.empty())
      return 0;
    const auto& last = r.history.back();
    // Either a first request of exactly 8 KiB at offset 0, or, at any count, one of 128 or 132 KiB
    // that starts less than 32 MiB before the end.
    if (r.count == 1 && last.first == 0 && last.second == 8192)
      return 100;
    if ((last.second == 0x20000 || last.second == 0x21000) && r.size - last.first < 32 * kMiB)
      return 100;
    return 0;
  }
  ReadPlan Plan(const ReaderStrategySelector::ReaderRecord& r, uint64_t offset, uint64_t,
                uint64_t) const override {
    ReadPlan p;
    if (offset != 0) {
      p.start = offset;
      p.length = r.history.empty() ? kMiB : 0x21000;
      return p;
    }
    p.start = 0x6d000;
    p.length = 0x193000;
    p.head_start = 0;
    p.head_length = 0x6d000;
    // Prefetches the partial last 4 KiB page, with the page before it when the last holds fewer
    // than 128 bytes. Size 1048676 gives base 1048576 and tail 100, hence the range (1044480,
    // 4196); an exact multiple of 4096 has tail 0 and yields its last full page.
    const uint64_t base = r.size / 4096 * 4096;
    const uint64_t tail = r.size % 4096;
    if (r.size >= 4096 && tail < 128)
      p.extra.emplace_back(base - 4096, tail + 4096);
    else
      p.extra.emplace_back(base, tail);
    return p;
  }
  const char* Name() const override { return "mxf_prefetch"; }
};

}  // namespace

// With 8 MiB chunks, offset 20 MiB lies 4 MiB into its chunk: the main range is 20 to 24 MiB and
// the head 16 to 20 MiB. An aligned offset has no head, and a chunk size of 0 gives an empty plan
// instead of a division by zero. The file size is not considered here.
ReadPlan DefaultPlan(uint64_t offset, uint64_t chunk_size) {
  ReadPlan p;
  const uint64_t in_chunk = chunk_size == 0 ? 0 : offset % chunk_size;
  p.start = offset;
  p.length = chunk_size - in_chunk;
  p.head_start = offset - in_chunk;
  p.head_length = in_chunk;
  return p;
}

std::string GetLowercaseExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  // A dot in a directory name or at the start of the base name does not count: "a.b/file" and
  // "dir/.mxf" both give "".
  if (dot == std::string::npos || dot <= base)
    return "";
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

void ReaderStrategySelector::Create() {
  NotifyServiceObserver("ReaderStrategySelector::Create");
  if (g_selector.load() == nullptr) {
    g_selector.store(
        new ReaderStrategySelector(getenv("TOVI_EXPERIMENTAL_MXF_HANDLER") != nullptr));
  }
}

void ReaderStrategySelector::Destroy() {
  NotifyServiceObserver("ReaderStrategySelector::Destroy");
  delete g_selector.exchange(nullptr);
}

void ReaderStrategySelector::ReplaceInForkedChild() {
  ReaderStrategySelector* inherited = g_selector.load();
  if (inherited == nullptr) {
    return;
  }
  auto* fresh = new ReaderStrategySelector(getenv("TOVI_EXPERIMENTAL_MXF_HANDLER") != nullptr);
  // The chunk size is atomic, so reading it takes none of the inherited selector's locks, which
  // could be held forever in the child.
  fresh->SetDownloadChunkSize(inherited->DownloadChunkSize());
  g_selector.store(fresh);
}

ReaderStrategySelector* ReaderStrategySelector::Instance() {
  return g_selector.load();
}

ReaderStrategySelector::ReaderStrategySelector(bool mxf_enabled) {
  strategies_.push_back(std::make_unique<VideoPreviewStrategy>());
  strategies_.push_back(std::make_unique<DefaultStrategy>());
  if (mxf_enabled)
    strategies_.push_back(std::make_unique<MxfPrefetchStrategy>());
}

ReaderStrategySelector::~ReaderStrategySelector() = default;

std::unique_ptr<ReaderStrategySelector::ReaderRecord> ReaderStrategySelector::ClassifyFile(
    const std::string& name, uint64_t size) {
  auto record = std::make_unique<ReaderRecord>();
  record->name = name;
  record->size = size;
  const std::string ext = GetLowercaseExtension(name);
  if (ext == ".mxf") {
    record->type = FileType::kVideoMXF;
  } else {
    for (const char* v : kVideoExtensions) {
      if (ext == v) {
        record->type = FileType::kVideo;
        break;
      }
    }
  }
  return record;
}

void ReaderStrategySelector::RegisterReader(const void* reader, const std::string& name,
                                            uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  LogPrintf(kLogTrace, "ReaderStrategySelector: registering reader %p %s %llu", reader,
            name.c_str(), static_cast<unsigned long long>(size));
  auto record = ClassifyFile(name, size);
  if (record->type == FileType::kVideoMXF)
    LogPrintf(kLogTrace, "ReaderStrategySelector: filename:%s filetype:VideoMXF", name.c_str());
  else if (record->type == FileType::kVideo)
    LogPrintf(kLogTrace, "ReaderStrategySelector: filename:%s filetype:video", name.c_str());
  const uint8_t type = static_cast<uint8_t>(record->type);
  // Registering the same pointer twice keeps the first record and does not count again, so the
  // single decrement in DeregisterReader balances. The type was copied beforehand because the
  // record is moved from here.
  if (readers_.emplace(reader, std::move(record)).second)
    ++type_counts_[type];
}

void ReaderStrategySelector::DeregisterReader(const void* reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  LogPrintf(kLogTrace, "ReaderStrategySelector: deregistering reader %p", reader);
  auto it = readers_.find(reader);
  if (it == readers_.end())
    return;
  --type_counts_[static_cast<uint8_t>(it->second->type)];
  readers_.erase(it);
}

// The pointer outlives the lock because the map owns records through unique_ptr, so rehashing does
// not move them. It is valid only until DeregisterReader erases the entry, so a reader must not be
// deregistered while its other calls run.
ReaderStrategySelector::ReaderRecord* ReaderStrategySelector::Find(const void* reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = readers_.find(reader);
  return it == readers_.end() ? nullptr : it->second.get();
}

void ReaderStrategySelector::RecordRequest(const void* reader, uint64_t offset, uint64_t length) {
  ReaderRecord* r = Find(reader);
  if (r == nullptr)
    return;
  std::lock_guard<std::mutex> lock(r->mutex);
  ++r->count;
  if (r->history.size() >= 8)
    r->history.pop_front();
  r->history.emplace_back(offset, length);
}

ReadPlan ReaderStrategySelector::GetPlan(const void* reader, uint64_t offset, uint64_t length) {
  const uint64_t chunk = DownloadChunkSize();
  ReaderRecord* r = Find(reader);
  if (r == nullptr)
    return DefaultPlan(offset, chunk);
  // For the switch line: the readers registered, and those of this file's type.
  uint64_t readers = 0, matching = 0;
  if (LogLevelEnabled(kLogTrace)) {
    std::lock_guard<std::mutex> lock(mutex_);
    readers = readers_.size();
    auto it = type_counts_.find(static_cast<uint8_t>(r->type));
    matching = it == type_counts_.end() ? 0 : it->second;
  }
  std::lock_guard<std::mutex> lock(r->mutex);
  const ReaderStrategy* winner = r->fixed;
  if (winner == nullptr) {
    // Only a strictly higher score replaces the leader, so ties go to the earlier strategy, and
    // 100 ends the search. The default's constant 50 beats a strategy scoring 0 and guarantees a
    // winner, yet lets the MXF strategy, listed after it, still win with 100.
    int best = -1;
    for (const auto& s : strategies_) {
      const int score = s->Score(*r);
      if (score > best) {
        best = score;
        winner = s.get();
      }
      if (score >= 100)
        break;
    }
  }
  if (winner->IsSticky())
    r->fixed = winner;
  if (winner != r->current) {
    LogPrintf(kLogTrace,
              "%s switching to %s reader strategy [filesize %llu] readers:%llu matching "
              "readers:%llu",
              r->name.c_str(), winner->Name(), static_cast<unsigned long long>(r->size),
              static_cast<unsigned long long>(readers), static_cast<unsigned long long>(matching));
    r->current = winner;
  }
  return winner->Plan(*r, offset, length, chunk);
}

std::string ReaderStrategySelector::CurrentStrategy(const void* reader) {
  ReaderRecord* r = Find(reader);
  if (r == nullptr)
    return "";
  std::lock_guard<std::mutex> lock(r->mutex);
  return r->current == nullptr ? "" : r->current->Name();
}

}  // namespace tovi
