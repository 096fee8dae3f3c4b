// The versions this process stored, and the bytes of the small ones while memory allows.
#include "tovifs/files/StoredCopies.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tovifs/files/UploadSpool.h"

namespace tovi {

// Keeps the bytes of objects this process stored and serves later reads from them while tag and
// size still match. A map by location and a list of locations, oldest first, change together under
// one mutex, and the bytes held count against the memory budget of UploadSpool. The factories
// check for a copy when a streamer is made; StoredCopyStreamer then reads from memory until the
// copy is gone, and from there on through the inner streamer.
std::string StoredCopyKey(const CLOUDURI& uri) {
  std::string rest = uri.prefix + uri.name;
  // Leading slashes are dropped, so "/x" and "x" append the same text; a path of slashes only, or
  // an empty one, appends nothing.
  const size_t start = rest.find_first_not_of('/');
  return uri.ToString() + (start == std::string::npos ? std::string() : rest.substr(start));
}

StoredCopies& StoredCopies::Instance() {
  static StoredCopies* instance = new StoredCopies();  // lives to the process's end
  return *instance;
}

// Every removal that frees bytes goes through here, which keeps held_bytes_ equal to the sum of
// the kept versions and returns the same amount to the spool budget.
uint64_t StoredCopies::ForgetLocked(Versions::iterator it) {
  const uint64_t n = it->second.bytes.size();
  held_bytes_ -= n;
  UploadSpool::ReturnMemory(n);
  // The list entry goes first, because its iterator is stored in the map entry erased next.
  ages_.erase(it->second.age);
  versions_.erase(it);
  return n;
}

StoredCopies::Version* StoredCopies::FindLocked(const std::string& location,
                                                const std::string& tag, uint64_t size) {
  auto it = versions_.find(location);
  // Tags are stored unquoted, so the one asked for is unquoted before the comparison; an empty tag
  // matches nothing.
  if (it == versions_.end() || tag.empty() || it->second.tag != UnquotedTag(tag) ||
      it->second.size != size)
    return nullptr;
  return &it->second;
}

void StoredCopies::Stored(const std::string& location, const std::string& tag, uint64_t size,
                          std::string bytes) {
  // The caller's memory count for these bytes passes to this class: it is either kept in
  // held_bytes_ or returned below.
  const uint64_t offered = bytes.size();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = versions_.find(location);
  // The older version is dropped even when the new one is not kept, since it no longer describes
  // what is stored there.
  if (it != versions_.end())
    ForgetLocked(it);
  // Kept only when they are the whole object and leave the spools at least half of their
  // budget; otherwise their count goes back at once.
  if (tag.empty() || offered != size ||
      held_bytes_ + offered > UploadSpool::MemoryBudget() / 2) {
    UploadSpool::ReturnMemory(offered);
    return;
  }
  // Each kept location is in ages_ exactly once, so the lookup of the oldest one always finds its
  // entry.
  while (versions_.size() >= kMaxVersions && !ages_.empty())
    ForgetLocked(versions_.find(ages_.front()));
  Version& v = versions_[location];
  v.tag = UnquotedTag(tag);
  v.size = size;
  v.bytes = std::move(bytes);
  held_bytes_ += offered;
  v.age = ages_.insert(ages_.end(), location);
}

void StoredCopies::Forget(const std::string& location) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = versions_.find(location);
  if (it != versions_.end())
    ForgetLocked(it);
}

void StoredCopies::Moved(const std::string& from, const std::string& to, const std::string& tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Whatever was kept for the destination is outdated by the move, even when nothing is held for
  // the source.
  auto target = versions_.find(to);
  if (target != versions_.end())
    ForgetLocked(target);
  auto it = versions_.find(from);
  if (it == versions_.end())
    return;
  if (from == to || tag.empty() || it->second.tag != UnquotedTag(tag)) {
    ForgetLocked(it);
    return;
  }
  // The bytes change their key without being copied or released, so held_bytes_ and the spool's
  // count stay as they are. The version becomes the newest in age.
  Version moved = std::move(it->second);
  ages_.erase(moved.age);
  versions_.erase(it);
  moved.age = ages_.insert(ages_.end(), to);
  versions_.emplace(to, std::move(moved));
}

bool StoredCopies::Holds(const std::string& location, const std::string& tag, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLocked(location, tag, size) != nullptr;
}

int64_t StoredCopies::Read(const std::string& location, const std::string& tag, uint64_t size,
                           uint64_t offset, char* buffer, uint64_t length) {
  // Held through the copy, because an eviction on another thread would free the bytes. A result of
  // -1 means no matching version and sets no errno; 0 means the offset is at or past the end.
  std::lock_guard<std::mutex> lock(mutex_);
  const Version* v = FindLocked(location, tag, size);
  if (v == nullptr)
    return -1;
  if (offset >= v->bytes.size())
    return 0;
  const uint64_t n = std::min<uint64_t>(length, v->bytes.size() - offset);
  std::memcpy(buffer, v->bytes.data() + offset, n);
  return static_cast<int64_t>(n);
}

uint64_t StoredCopies::GiveBack(uint64_t needed) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t freed = 0;
  // Whole versions are freed, oldest first, so the result may exceed the request: needing 5 MiB
  // with versions of 3 and 4 MiB frees 7.
  while (freed < needed && held_bytes_ > 0 && !ages_.empty())
    freed += ForgetLocked(versions_.find(ages_.front()));
  return freed;
}

uint64_t StoredCopies::HeldBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_bytes_;
}

int64_t StoredCopyStreamer::ReadAt(char* buffer, size_t size, uint64_t offset, bool sequential) {
  std::shared_ptr<ObjectStreamer> inner;
  {
    // Only the pointer is taken under the lock; the read itself runs outside it, and the shared
    // reference keeps the streamer alive if Close runs meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    inner = inner_;
  }
  if (inner == nullptr) {
    const int64_t n = StoredCopies::Instance().Read(key_, tag_, size_, offset, buffer, size);
    if (n >= 0)
      return n;
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested again under the lock, because another reader may have made the inner streamer since
    // the first look.
    if (inner_ == nullptr && fallback_)
      inner_ = fallback_();
    inner = inner_;
  }
  if (inner == nullptr) {
    errno = EIO;
    return -1;
  }
  return inner->ReadAt(buffer, size, offset, sequential);
}

int StoredCopyStreamer::Close() {
  std::shared_ptr<ObjectStreamer> inner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving the pointer out leaves inner_ null, so a later read tries the stored copy again and
    // makes a new inner streamer if needed.
    inner = std::move(inner_);
  }
  return inner != nullptr ? inner->Close() : 0;
}

CloudReadFile::StreamerFactory StoredCopyFirst(CloudReadFile::StreamerFactory inner) {
  return [inner](const RemoteObjectInfo& info) -> std::unique_ptr<ObjectStreamer> {
    const std::string key = StoredCopyKey(info.uri);
    if (!StoredCopies::Instance().Holds(key, info.etag, info.size))
      return inner(info);
    // The copy may be evicted between the check above and a read; the fallback then makes the
    // inner streamer for the same object.
    return std::make_unique<StoredCopyStreamer>(key, info.etag, info.size,
                                                [inner, info] { return inner(info); });
  };
}

CloudReadFile::HintedStreamerFactory StoredCopyFirst(CloudReadFile::HintedStreamerFactory inner,
                                                     CloudReadFile::StreamerFactory plain) {
  return [inner, plain](const RemoteObjectInfo& info, const std::shared_ptr<ThreadPool>& pool,
                        int64_t byte_budget, int32_t access_hint, uint64_t* granted_bytes,
                        uint64_t* granted_chunks) -> std::unique_ptr<ObjectStreamer> {
    const std::string key = StoredCopyKey(info.uri);
    if (!StoredCopies::Instance().Holds(key, info.etag, info.size))
      return inner(info, pool, byte_budget, access_hint, granted_bytes, granted_chunks);
    // Reads from memory use no read-ahead, so the grant is zero.
    if (granted_bytes != nullptr)
      *granted_bytes = 0;
    if (granted_chunks != nullptr)
      *granted_chunks = 0;
    // The fallback uses the plain factory, which agrees with the zero grant already reported and
    // keeps neither the pool nor the caller's output pointers beyond this call.
    return std::make_unique<StoredCopyStreamer>(key, info.etag, info.size,
                                                [plain, info] { return plain(info); });
  };
}

}  // namespace tovi
