// The open-file metadata handle.
#include "tovifs/metadata/ClientFileCCMA.h"

#include <chrono>

namespace tovi {

// Turns the events of one open file into operations on the metadata map, addressed by keys
// computed once from the path. The setters for size, mode and times go through the private Update,
// which passes -1 or a zero time for what is to stay; the two record readers open a read session
// per call. No entry state is kept between calls, and without a cache each operation does nothing
// or returns a neutral value.
bool TimespecLess(const PosixTime& a, const PosixTime& b) {
  return a.tv_sec == b.tv_sec ? a.tv_nsec < b.tv_nsec : a.tv_sec < b.tv_sec;
}
bool TimespecEqual(const PosixTime& a, const PosixTime& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool TimespecGreater(const PosixTime& a, const PosixTime& b) {
  return a.tv_sec == b.tv_sec ? a.tv_nsec > b.tv_nsec : a.tv_sec > b.tv_sec;
}

namespace CommonCacheMetadataAdaptor {

ClientFileCCMA::ClientFileCCMA(CommonCacheMetadataCache* cache, const char* path)
    : cache_(cache), path_(path != nullptr ? path : "") {
  if (path != nullptr) {
    // One path gives two keys that differ in their class. The operations here use the
    // directory-record key or the path; the file key is only handed out by fileKey().
    dir_key_ = SpKey128::FromPath(kSpClassDirRecord, path_);
    file_key_ = SpKey128::FromPath(kSpClassFileValue, path_);
  }
}

void ClientFileCCMA::Update(int64_t size, PosixTime time, ForceChange force, int32_t mode,
                            uint32_t options, uint32_t time_mark) {
  if (cache_ == nullptr) {
    return;
  }
  // The mark travels as the third member of the time field, so it is passed even beside a zero
  // time; KeepsTimeInAttributes reads it back from the stored mtime.
  cache_->UpdateFileEntryAdaptor(
      cache_->NewTransID(), dir_key_, size,
      SpTimeField{time.tv_sec, static_cast<int32_t>(time.tv_nsec), time_mark}, force, mode, -1,
      -1, SpDirFlag::kCloudStat, options, 0);
}

PosixTime ClientFileCCMA::UpdateFile(int64_t size, PosixTime time, uint32_t options) {
  if (cache_ == nullptr) {
    return time;
  }
  // Only the seconds decide: a time of 0 s with nonzero nanoseconds is replaced too.
  if (time.tv_sec == 0) {
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    time.tv_sec = us / 1000000;
    // Cuts to whole milliseconds: 1700000000123456 us gives 1700000000 s and 123456 / 1000 *
    // 1000000 = 123000000 ns. The division must come first, or the microseconds would survive.
    time.tv_nsec = (us % 1000000) / 1000 * 1000000;
  }
  Update(size, time, ForceChange{}, -1, options);
  return time;
}

void ClientFileCCMA::UpdateMode(int32_t mode) {
  Update(-1, PosixTime{}, ForceChange{}, mode, UpdateOption::kKeepDetail,
         kSpTimeKeptInAttributes);
}

void ClientFileCCMA::UpdateModificationTime(PosixTime time) {
  Update(-1, time, ForceChange{}, -1, UpdateOption::kKeepDetail, kSpTimeKeptInAttributes);
}

void ClientFileCCMA::UpdateChangeTime() {
  Update(-1, PosixTime{}, ForceChange{1}, -1, UpdateOption::kKeepDetail, kSpTimeKeptInAttributes);
}

bool ClientFileCCMA::KeepsTimeInAttributes() {
  if (cache_ == nullptr || cache_->Store() == nullptr) {
    return false;
  }
  SpReadSession s = cache_->Store()->StartReadSession();
  if (!s.HasTransaction()) {
    return false;
  }
  const SpRecordBase* base = s.Get(dir_key_);
  // The cast below checks nothing, so the class must match first; a dead record counts as no
  // entry. The session stays open until the return, while the record is read.
  if (base == nullptr || base->ClassId() != kSpClassDirRecord || base->IsDead()) {
    return false;
  }
  const auto* rec = reinterpret_cast<const SpDirRecord*>(base);
  return (rec->stat.mtime.reserved & kSpTimeKeptInAttributes) != 0;
}

void ClientFileCCMA::MarkTimesUnset() {
  // One second and one nanosecond: the force value marks the attributes changed.
  Update(-1, PosixTime{}, ForceChange{1000000001}, -1, UpdateOption::kKeepDetail);
}

void ClientFileCCMA::UpdateETag(const std::string& etag) {
  if (cache_ != nullptr) {
    cache_->UpdateETag(cache_->NewTransID(), dir_key_, etag);
  }
}

// Returns 0 without a cache, store, transaction or live record, so a caller can't tell these from
// a record whose masked bits are all clear.
uint32_t ClientFileCCMA::GetMode() {
  if (cache_ == nullptr || cache_->Store() == nullptr) {
    return 0;
  }
  SpReadSession s = cache_->Store()->StartReadSession();
  if (!s.HasTransaction()) {
    return 0;
  }
  const SpRecordBase* base = s.Get(dir_key_);
  if (base == nullptr || base->ClassId() != kSpClassDirRecord || base->IsDead()) {
    return 0;
  }
  const auto* rec = reinterpret_cast<const SpDirRecord*>(base);
  NoteTrackedRecordRead(rec, 0, "ReadSession-Get");
  // Keeps bits 4 to 15 of the flags word: 0x1234F gives 0x2340.
  return rec->LoadFlags() & 0xFFF0;
}

bool ClientFileCCMA::IsPosixEnabled(const ListingSettings& settings) {
  return cache_ != nullptr && PosixAttributesApply(settings, *cache_);
}

bool ClientFileCCMA::IsHeld() {
  return cache_ != nullptr && cache_->CheckHolderProcess(path_);
}

HeldSize ClientFileCCMA::MakeAttributeCounter(uint64_t value) {
  return cache_ != nullptr ? cache_->HoldSize(dir_key_, value) : nullptr;
}

HeldSize ClientFileCCMA::MakeAttributeCounter2(uint64_t value) {
  return cache_ != nullptr ? cache_->HoldWriterSize(dir_key_, value) : nullptr;
}

void ClientFileCCMA::ReleaseHold() {
  if (cache_ != nullptr) {
    cache_->ReleaseHold(dir_key_);
  }
}

int64_t ClientFileCCMA::GetHeldValue() {
  return cache_ != nullptr ? cache_->HeldSizeOf(dir_key_, false) : -1;
}

}  // namespace CommonCacheMetadataAdaptor

// The handle stores the bare address of `cache`, so the cache must outlive the returned pointer
// and every copy of the handle.
std::shared_ptr<CommonCacheMetadataAdaptor::ClientFileCCMA> MakeClientFileCCMA(
    CommonCacheMetadataCache& cache, const std::string& path) {
  return std::make_shared<CommonCacheMetadataAdaptor::ClientFileCCMA>(&cache, path.c_str());
}

}  // namespace tovi
