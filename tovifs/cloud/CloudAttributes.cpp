// The shared POSIX attribute layer of the cloud file systems (see CloudAttributes.h).
#include "tovifs/cloud/CloudAttributes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/attributes/RecordParser.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ThreadPool.h"
#include "tovifs/metadata/ClientFileCCMA.h"

namespace tovi {

// Connects the cloud file systems' metadata cache with POSIX attributes and links that are kept as
// hidden objects. A codec builds the names of those objects for the cache and turns listed ones
// back into records. A host hands changed records from the cache to the maintenance runner, which
// CloudAttributeThread starts, replaces, flushes and stops. UpdateCloudAttributeObjects creates
// and deletes the hidden objects, and the remaining functions answer link and attribute calls from
// the cache. Hard-link keys read from records pass IsSafeLinkKey before they are turned into
// locations.
bool IsSafeLinkKey(const std::string& key) {
  if (key.empty() || key.front() != '/' || key.find('\0') != std::string::npos) return false;
  size_t start = 1;
  // Refuses an element that is exactly two dots: "/a/../b" gives "a", then "..", and fails, while
  // "/a/..b" passes. A trailing slash gives an empty last element, which also passes.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    if (key.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// With fewer than two threads or tasks everything runs in order on the calling thread. Callers
// pass tasks that refer to their own local variables, so no task may outlive this call.
void RunCloudTasks(const char* name, int threads, std::vector<std::function<void()>> tasks) {
  if (threads < 2 || tasks.size() < 2) {
    for (auto& t : tasks) t();
    return;
  }
  try {
    // The pool gets no more threads than there are tasks: 50 threads asked for 3 tasks make 3.
    ThreadPool pool(name, std::min<int64_t>(threads, static_cast<int64_t>(tasks.size())), 1);
    for (auto& t : tasks) (void)pool.enqueueWithStartTime(ThreadPool::Now(), std::move(t));
    pool.Shutdown(false);
  } catch (const std::exception& e) {
    LogPrintf(kLogWarning, "%s: %s; working on the calling thread", name, e.what());
    for (auto& t : tasks) {
      if (t) t();
    }
  }
}

// The one path fills both origin_object and object_path. The time and the digest must be carried
// over unchanged, because ReturnAttributes finds the cache's record again by these two.
PosixAttributes ToPosixAttributes(const AttributeRecord& r) {
  PosixAttributes p;
  p.origin_object = r.path;
  p.object_path = r.path;
  p.timestamp_nsec = r.timeNs;
  p.st_uid = r.uid;
  p.st_gid = r.gid;
  p.st_atim = {r.atime.sec, r.atime.nsec};
  p.st_mtim = {r.mtime.sec, r.mtime.nsec};
  p.st_ctim = {r.ctime.sec, r.ctime.nsec};
  p.st_mode = r.mode;
  p.record_hash = Hash128::ToBytes(r.digest);
  p.mask = r.mask;
  p.cloud_metadata_written = r.written;
  return p;
}

namespace {

std::string Slashed(const std::string& key) {
  return !key.empty() && key.front() == '/' ? key : "/" + key;
}

// A split length below 2, 0 included, falls back to 250.
size_t PeriodOf(const ListingSettings& limits) {
  return limits.splitAt >= 2 ? static_cast<size_t>(limits.splitAt) : 250;
}

// Hard-link records whose original or referees could lead anywhere but to an object key of the
// same bucket are dropped: a key must start with "/" and hold no ".." element.
bool SafeLinkRecord(const TransportPtr& record, const std::string& where) {
  auto hard = std::dynamic_pointer_cast<CloudList::TransportRecordHardLink>(record);
  // Records that are no hard links pass without a check; a null pointer also fails the cast and is
  // refused here.
  if (hard == nullptr) return record != nullptr;
  bool ok = true;
  // The target is checked for 'H' and 'h' only, the back links for every hard-link record. One bad
  // key drops the whole record.
  if (record->kind() == 'H' || record->kind() == 'h') ok = IsSafeLinkKey(hard->target());
  for (const std::string& back : hard->backLinks()) ok = ok && IsSafeLinkKey(back);
  if (!ok) {
    LogPrintf(kLogWarning, "Ignoring the hard-link record of %s in %s: it names no key of the bucket",
              record->name().c_str(), where.c_str());
  }
  return ok;
}

bool AppendSafeLinks(const RecordList& links, TransportList* parts, const std::string& where) {
  if (parts == nullptr) return false;
  const size_t before = parts->size();
  for (const TransportPtr& r : links) {
    if (SafeLinkRecord(r, where)) parts->push_back(r);
  }
  // A list that already held records is put back into name order; the stable sort leaves an
  // earlier record ahead of an added one with the same name. A list that was empty keeps the order
  // of links.
  if (before != 0 && parts->size() != before) {
    std::stable_sort(parts->begin(), parts->end(),
                     [](const TransportPtr& a, const TransportPtr& b) { return a->name() < b->name(); });
  }
  return parts->size() != before;
}

// The attribute layer's names and records as the metadata cache asks for them.
class CloudAttributeCodec : public SideFileNamer, public AttributeRecordParser {
 public:
  CloudAttributeCodec(std::string key_base, CloudClientManager& manager)
      : key_base_(std::move(key_base)), manager_(manager) {}

  std::vector<std::string> AttributeObjectNames(const std::string& object_key,
                                                const std::string* link, uint32_t flags,
                                                uint64_t value, bool marker_only,
                                                const ListingSettings& limits) override {
    // Three cases: a given link is passed on as it is, no link becomes an empty string, and no
    // link with marker_only leaves target without a value.
    std::optional<std::string> target;
    if (link != nullptr) {
      target = *link;
    } else if (!marker_only) {
      target = std::string();
    }
    PosixAttributes none;
    none.st_mode = kModeNotSet;
    return KeysOf(BuildLinkRecordNames(key_base_ + Slashed(object_key), target, none,
                                       PeriodOf(limits), limits.maxPath, marker_only,
                                       static_cast<uint8_t>(flags & 0x7), value));
  }
  std::vector<std::string> HardLinkPairNames(const std::string& original_key,
                                             const std::string& link_key, bool remove,
                                             const ListingSettings& limits) override {
    return KeysOf(BuildHardLinkSideFileNames(key_base_ + Slashed(original_key), Slashed(link_key),
                                             remove, PeriodOf(limits), limits.maxPath));
  }

  // The returned map holds attributes only, keyed by digest. Link records found on the way reach
  // the caller through parts and are dropped when parts is null.
  AttributeRecordMap ParseRecords(const TransportList& attribute_objects,
                                  const TransportList& listed, TransportList* parts,
                                  const std::string& description) override {
    PosixRecordMap merged;
    AclMap acls;
    RecordList links;
    CloudClientManager* manager = &manager_;
    const LocationParser parser = [manager](const std::string& text) {
      return manager->ParseUri(text);
    };
    tovi::ParseRecords(merged, parser, attribute_objects, listed, acls, links, description,
                       nullptr, nullptr);
    AttributeRecordMap out;
    for (const auto& [hash, r] : merged) {
      // Hash128::FromBytes needs the full 16 bytes, so an entry with a hash of another length is
      // left out.
      if (r.record_hash.size() != 16) continue;
      AttributeRecord a;
      a.digest = Hash128::FromBytes(r.record_hash);
      a.path = r.origin_object;
      a.uid = r.st_uid;
      a.gid = r.st_gid;
      a.mtime = SpTimeField{r.st_mtim.sec, r.st_mtim.nsec, 0};
      a.ctime = SpTimeField{r.st_ctim.sec, r.st_ctim.nsec, 0};
      // The access time is set from the modification time, whatever the parsed record holds for
      // it.
      a.atime = a.mtime;
      a.mode = r.st_mode;
      a.mask = r.mask;
      a.pushState = 129;
      // These records were read from stored objects, so they count as written; the runner writes
      // no object metadata for a record with this flag.
      a.written = true;
      out.emplace(a.digest, std::move(a));
    }
    AppendSafeLinks(links, parts, description);
    return out;
  }
  bool AssembleListingRecords(const TransportList& part_objects, TransportList* parts,
                              const std::string& description) override {
    RecordList links;
    tovi::AssembleListingRecords(part_objects, links, false, description);
    return AppendSafeLinks(links, parts, description);
  }

 private:
  // The name builders want a whole location, the cache wants object keys back.
  std::vector<std::string> KeysOf(std::vector<std::string> names) const {
    const size_t cut = key_base_.size() + 1;  // the base and its "/"
    for (std::string& n : names) n = n.size() > cut ? n.substr(cut) : std::string();
    return names;
  }

  std::string key_base_;
  CloudClientManager& manager_;
};

// What the runner needs of a file system. Passes run one at a time (the runner's mutex), so
// the record of what was handed out needs no lock of its own beyond the one guarding it against
// a concurrent stop.
class CloudAttributeHost : public AttributeRunnerHost<PosixAttributes> {
 public:
  CloudAttributeHost(CommonCacheMetadata& cache, CloudAttributeBackEnd back_end)
      : cache_(cache), back_end_(std::move(back_end)) {}

  // Settling lags one pass behind: a batch is acknowledged when the next one is fetched, except
  // for records that ReturnAttributes took out of it. Records the runner skipped, such as those
  // whose parent is marked for deletion, are not given back and so are settled too.
  std::vector<PosixAttributes> GetAttributesToWrite(uint32_t min_age_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // What the last pass handed out and did not give back was written: only now is it settled.
    if (!handed_out_.empty()) cache_.AcknowledgeAttributes(handed_out_, true);
    handed_out_ = cache_.GetAttributesToWrite(min_age_ms);
    std::vector<PosixAttributes> out;
    out.reserve(handed_out_.size());
    for (const AttributeRecord& r : handed_out_) out.push_back(ToPosixAttributes(r));
    return out;
  }
  std::vector<std::string> GetAttributeRecordsToPersist() override {
    return cache_.GetAttributeRecordsToPersist();
  }
  void ReturnAttributeRecordNames(std::vector<std::string> names) override {
    cache_.ReturnAttributeRecordNames(std::move(names));
  }
  void ReturnAttributes(std::vector<PosixAttributes> records) override {
    std::vector<AttributeRecord> back;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const PosixAttributes& p : records) {
        // The runner holds converted copies, so the cache's own record is looked up by change time
        // and digest together. One that is not in the batch, or is given back twice, is skipped.
        auto it = std::find_if(handed_out_.begin(), handed_out_.end(), [&](const AttributeRecord& r) {
          return r.timeNs == p.timestamp_nsec && Hash128::ToBytes(r.digest) == p.record_hash;
        });
        if (it == handed_out_.end()) continue;
        back.push_back(std::move(*it));
        handed_out_.erase(it);
      }
    }
    // These were taken out of handed_out_ above; otherwise the next fetch would acknowledge them
    // as written.
    cache_.AcknowledgeAttributes(back, false);
  }
  char CachedKind(const std::string& object_path,
                  const std::shared_ptr<CloudClient>& client) override {
    // Without a callback the answer is 0, which the runner does not treat as a link, so it goes on
    // to write the metadata.
    return back_end_.cached_kind ? back_end_.cached_kind(object_path, client) : 0;
  }
  std::vector<std::pair<std::string, std::string>> EncodeAttributeMarker(
      const PosixAttributes& record, size_t prefix_length, uint32_t period,
      int32_t max_name) override {
    // A record with an empty mask and no mode sets nothing, and is encoded as a removal.
    const bool removal = record.mask == 0 && record.st_mode == kModeNotSet;
    auto pairs = tovi::EncodeAttributeMarker(record, static_cast<int64_t>(prefix_length),
                                             period >= 2 ? period : 250, max_name, removal);
    // The runner puts the names right after the directory's path (which ends with "/").
    for (auto& pair : pairs) pair.first = std::string(kHiddenDir) + pair.first;
    return pairs;
  }
  std::vector<std::string> EncodeAttributePayloadParts(const std::vector<PosixAttributes>& records,
                                                       const std::string& prefix, uint32_t period,
                                                       int32_t max_name) override {
    std::string dir = prefix;
    if (dir.empty() || dir.back() != '/') dir += '/';
    return tovi::EncodeAttributePayloadParts(records, HiddenDirectoryOf(dir),
                                             period >= 2 ? period : 250, max_name);
  }
  bool SavePosixMetadata(const std::vector<PosixAttributes>& records, int parallelism) override {
    // A back end without a metadata writer reports success; false would make the runner give back
    // the whole batch and back off.
    return back_end_.save_metadata ? back_end_.save_metadata(records, parallelism) : true;
  }
  bool AttrCleanup() override { return cache_.GetPosixSettings().attrCleanup; }
  bool MarkerCleanup() override { return cache_.GetPosixSettings().sgCleanup; }

 private:
  CommonCacheMetadata& cache_;
  CloudAttributeBackEnd back_end_;
  std::mutex mutex_;  // guards handed_out_
  std::vector<AttributeRecord> handed_out_;
};

}  // namespace

// One codec serves the cache in both roles. It holds manager by reference, so the manager must
// outlive the cache's use of the codec.
void InstallCloudAttributeCodec(CommonCacheMetadata& cache, std::string key_base,
                                CloudClientManager& manager) {
  auto codec = std::make_shared<CloudAttributeCodec>(std::move(key_base), manager);
  cache.SetSideFileNamer(codec);
  cache.SetAttributeParser(codec);
}

// ---- the attribute thread ----

struct CloudAttributeThread::Upkeep {
  Upkeep(RemoteClientFS& fs, CloudClientManager& manager, DeletedObjectsQueue& queue,
         CommonCacheMetadata& cache, CloudAttributeBackEnd back_end)
      : host(cache, std::move(back_end)), runner(fs, manager, queue, host) {}
  // The runner refers to host, so host must stay declared first: it is then built before the
  // runner and destroyed after it, once the runner's destructor has joined the thread that calls
  // into host.
  CloudAttributeHost host;
  PosixAttributeMaintenanceRunner<PosixAttributes> runner;
};

// Returns true when a runner is in place, even one that another call started, and false after
// Close or when starting threw. With replace, the earlier runner is taken out and stopped first.
bool CloudAttributeThread::Start(RemoteClientFS& fs, CloudClientManager& manager,
                                 DeletedObjectsQueue& queue, CommonCacheMetadata& cache,
                                 CloudAttributeBackEnd back_end, bool replace) {
  std::shared_ptr<Upkeep> earlier;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    if (upkeep_ != nullptr && !replace) return true;
    // Taken out under the lock but stopped outside it: the stop can last 30 seconds or more, and
    // Flush, Running and Close need the mutex meanwhile.
    earlier = std::move(upkeep_);
  }
  // The earlier runner writes what it holds and its thread is joined before the new one starts.
  if (earlier != nullptr) earlier->runner.Stop(std::chrono::seconds(30));
  earlier.reset();
  try {
    auto upkeep = std::make_shared<Upkeep>(fs, manager, queue, cache, std::move(back_end));
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again, because Close may have run while the lock was free.
    if (closed_) return false;
    if (upkeep_ != nullptr) return true;  // another caller started one meanwhile
    // upkeep_ is set only after this call, so a thread that cannot be created, which std::thread
    // reports by throwing, leaves no dead runner behind.
    upkeep->runner.Start();
    upkeep_ = std::move(upkeep);
    return true;
  } catch (const std::exception& e) {
    LogPrintf(kLogError, "The POSIX attribute thread did not start: %s", e.what());
    return false;
  }
}

// Leaves closed_ alone, so a later Start works. Of two concurrent calls, one gets the runner and
// waits for its final pass; the other finds none and returns at once.
void CloudAttributeThread::Stop(std::chrono::milliseconds final_wait) {
  std::shared_ptr<Upkeep> upkeep;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    upkeep = std::move(upkeep_);
  }
  if (upkeep != nullptr) upkeep->runner.Stop(final_wait);
}

void CloudAttributeThread::Close(std::chrono::milliseconds final_wait) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the stop: a Start between its two locked sections then gives up, and one
    // that has already stored its runner leaves it for Stop to find.
    closed_ = true;
  }
  Stop(final_wait);
}

// True means that a pass was run, not that everything was stored. Age 0 skips the five-second
// spacing and the back-off, but the pass still returns without writing while the deletion queue is
// busy.
bool CloudAttributeThread::Flush() {
  std::shared_ptr<Upkeep> upkeep;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy keeps the runner alive during the pass even if Stop takes it out of upkeep_, and
    // the pass runs without holding mutex_.
    upkeep = upkeep_;
  }
  if (upkeep == nullptr) return false;
  upkeep->runner.PersistAttributesPass(0);
  return true;
}

// Turns false as soon as Stop has taken the runner out, which is before its final pass has ended.
bool CloudAttributeThread::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return upkeep_ != nullptr;
}

// The shared_ptr left on the heap keeps the reference count above zero, so the runner's
// destructor, which locks its mutex and may join the thread, does not run in the child.
void CloudAttributeThread::ForgetAfterFork() {
  // The mutex may have been held by a thread of the parent: it is not taken here, and the
  // runner (whose thread is not joinable in the child) is never destroyed.
  if (upkeep_ != nullptr) (void)new std::shared_ptr<Upkeep>(std::move(upkeep_));
  upkeep_.reset();
}

// ---- hidden attribute objects ----

int UpdateCloudAttributeObjects(RemoteClientFS& fs, CloudClientManager& manager,
                                const std::set<std::string>& names_to_delete,
                                const std::vector<std::string>& names_to_create, int parallelism,
                                const HiddenObjectWriter& writer) {
  std::atomic<int> handled{0};
  std::vector<std::function<void()>> tasks;
  auto add = [&](const std::string& name, bool create) {
    // Keeps names without the hidden marker text away from the writer, so that other objects are
    // not touched. In names_to_delete such a name is not counted either.
    if (name.find(kHiddenMarkerText) == std::string::npos) return;
    const CLOUDURI location = manager.ParseUri(name);
    tasks.push_back([&handled, &writer, name, location, create] {
      if (writer(name, location, create) == 0) ++handled;
    });
  };
  for (const std::string& name : names_to_delete) add(name, false);
  for (const std::string& name : names_to_create) {
    // Markers of a directory that is gone meanwhile are not written: nothing is left to do.
    const size_t at = name.find(kHiddenMarkerText);
    if (at != std::string::npos && fs.isOfType(name.substr(0, at).c_str(), false)) {
      add(name, true);
    } else {
      // Counted as handled, so that a caller comparing the result with the number of names does
      // not take a vanished directory for a failed write.
      ++handled;
    }
  }
  RunCloudTasks("psx_save", parallelism, std::move(tasks));
  return handled.load();
}

// ---- links and attribute changes ----

bool IsLinkKind(char kind) {
  return kind == 'S' || kind == 'f' || kind == 'h' || kind == 's' || kind == 'H';
}

// A status of 0 would set errno to "no error" for an entry that was not found, so it becomes
// ENOENT along with the other listed values; the rest pass through unchanged.
int LinkLookupErrno(int status) {
  return (status == 0 || status == 11 || status == 120 || status == ENODATA) ? ENOENT : status;
}

PosixTime WallClockNow() {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // 1234567 ms gives 1234 s and 567000000 ns.
  return PosixTime{ms / 1000, (ms % 1000) * 1000000};
}

std::string CloudParentToTouch(ClientFS& fs, const std::string& cloud) {
  std::string path = cloud;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const size_t scheme = path.find("://");
  if (slash == std::string::npos || (scheme != std::string::npos && slash <= scheme + 2)) {
    return std::string();
  }
  std::string parent = path.substr(0, slash);
  // A bucket's top keeps no times: it is not even looked up (a look-up lists the whole top).
  if (auto* remote = dynamic_cast<RemoteClientFS*>(&fs)) {
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    int components = 1;
    for (size_t i = start; i < parent.size(); ++i) components += parent[i] == '/' ? 1 : 0;
    if (components <= remote->BucketComponentCount(parent.c_str()))
      return std::string();
  }
  return parent;
}

void TouchCloudParent(ClientFS& fs, const std::string& cloud) {
  const std::string parent = CloudParentToTouch(fs, cloud);
  if (parent.empty())
    return;
  SetAttrRecord touch;
  touch.mtime = WallClockNow();
  // The touch is best effort: its result is ignored, and errno is put back so that a failure does
  // not show in the caller's operation.
  const int saved = errno;
  (void)fs.utimes(parent.c_str(), touch);
  errno = saved;
}

// Keeps the bucket's fields and replaces prefix and name: "/dir/file" gives "dir/" and "file",
// "/file" gives "/" and "file". The first character is dropped unseen, so the key must begin with
// "/", as IsSafeLinkKey ensures.
CLOUDURI LinkKeyLocation(CLOUDURI bucket, const std::string& key) {
  const std::string rest = key.empty() ? key : key.substr(1);
  const size_t slash = rest.rfind('/');
  bucket.prefix = slash == std::string::npos ? "/" : rest.substr(0, slash + 1);
  bucket.name = slash == std::string::npos ? rest : rest.substr(slash + 1);
  return bucket;
}

void RefineListedHardLinks(CommonCacheMetadata& cache, const CloudClientPtr& slot,
                           std::vector<std::shared_ptr<CloudList::TransportRecord>>& records) {
  const int saved = errno;
  for (auto& record : records) {
    // Only plain 'F' records are looked up. One is replaced in place when the cache knows the same
    // name as part of a hard link; otherwise the listed record stays.
    if (record == nullptr || record->kind() != 'F') continue;
    StatInfoResult r = cache.SmartGetStatInfo(record->name(), false, slot, 0);
    if (r.record != nullptr) {
      const char kind = r.record->kind();
      if (kind == 'f' || kind == 's' || kind == 'H' || kind == 'h') record = r.record;
    }
  }
  errno = saved;
}

void FillHardLinkStat(RemoteClientFS& fs, CommonCacheMetadata& cache, const CLOUDURI& location,
                      const CloudClientPtr& slot, const CloudList::TransportRecord& record,
                      PosixStat& st) {
  const auto* hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(&record);
  if (hard == nullptr) return;
  if (record.kind() == 'f' || record.kind() == 's') {
    // The first name counts itself and its back links: two back links give 3.
    st.st_nlink = 1 + hard->backLinks().size();
    return;
  }
  // A second name reports its original's size and link count.
  if (!IsSafeLinkKey(hard->target())) return;
  const std::string original = fs.CloudUriToPath(LinkKeyLocation(location, hard->target()));
  StatInfoResult r = cache.GetStatInfo(original, slot, 0);
  const auto* first = dynamic_cast<const CloudList::TransportRecordHardLink*>(r.record.get());
  if (first == nullptr) return;
  st.st_nlink = 1 + first->backLinks().size();
  // The size is taken over for 'H' only; an 'h' entry gets just the link count.
  if (record.kind() == 'H') st.st_size = static_cast<int64_t>(first->size());
}

// An empty result means failure, with the reason in errno; on success errno is as it was before
// the call.
std::string ReadCachedLink(CommonCacheMetadata& cache, const std::string& cloud,
                           const CloudClientPtr& slot, bool& hard_link) {
  hard_link = false;
  const int saved = errno;
  StatInfoResult r = cache.SmartGetStatInfo(cloud, true, slot, 0);
  if (r.record == nullptr) {
    errno = LinkLookupErrno(r.status);
    return std::string();
  }
  const char kind = r.record->kind();
  auto link = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(r.record);
  if (!IsLinkKind(kind) || kind == 'f' || link == nullptr) {
    errno = EINVAL;  // no link, or the first name of a hard-linked file
    return std::string();
  }
  hard_link = kind == 'H' || kind == 'h';
  // Only a hard link's target must be a key of the bucket; a symbolic link's text is returned as
  // stored.
  if (hard_link && !IsSafeLinkKey(link->target())) {
    errno = EINVAL;
    return std::string();
  }
  errno = saved;
  return link->target();
}

bool AddCachedHardLink(RemoteClientFS& fs, CommonCacheMetadata& cache, const CLOUDURI& from,
                       const std::string& from_cloud, const CloudClientPtr& from_slot,
                       const CLOUDURI& to, const std::string& to_cloud,
                       const CloudClientPtr& to_slot, const SideFileOps& ops) {
  // The new name is tested first, so an existing one gives EEXIST even when the source is missing
  // as well.
  if (cache.SmartGetStatInfo(to_cloud, true, to_slot, 0).record != nullptr) {
    errno = EEXIST;
    return false;
  }
  StatInfoResult r = cache.SmartGetStatInfo(from_cloud, true, from_slot, 0);
  if (r.record == nullptr) {
    errno = ENOENT;
    return false;
  }
  if (r.record->kind() == 'D') {
    errno = EPERM;
    return false;
  }
  CLOUDURI original = from;
  std::string original_path = from_cloud;
  if (r.record->kind() == 'H' || r.record->kind() == 'h') {
    // A further name of a hard link names its original.
    auto hard = std::dynamic_pointer_cast<CloudList::TransportRecordSymlink>(r.record);
    if (hard == nullptr || !IsSafeLinkKey(hard->target())) {
      errno = EINVAL;
      return false;
    }
    // Links do not chain: if b already links to a, linking c to b records c as a further name of
    // a. The original must still exist, or the new name would lead nowhere.
    original = LinkKeyLocation(from, hard->target());
    original_path = fs.CloudUriToPath(original);
    if (cache.SmartGetStatInfo(original_path, true, from_slot, 0).record == nullptr) {
      errno = ENOENT;
      return false;
    }
  }
  if (!cache.AddHardLink(to, to_cloud, original, original_path, to_slot, ops)) return false;
  CommonCacheMetadataAdaptor::ClientFileCCMA(&cache, original_path.c_str()).MarkTimesUnset();
  return true;
}

// Tells whether a change asks for no more than a modification time of about now, with or without
// an access time. Any mode, owner or size makes it false, as does an entry without a positive time
// of its own.
bool SetsOnlyTheStoreTime(const SetAttrRecord& attrs, bool pending, const PosixTime& shown) {
  if (attrs.HasMode() || attrs.HasUid() || attrs.HasGid() || attrs.HasSize() ||
      !attrs.HasMtime() || shown.tv_sec <= 0) {
    return false;
  }
  // A time of "now" reaches this layer as the time the caller asked, which can be seconds old
  // by now (an open by name waits for a writer's release first): it lies between the entry's
  // own time (the open stamps a new file) and the current time.
  constexpr int64_t kSlack = 2;
  const int64_t now = WallClockNow().tv_sec;
  const auto asked_now = [&](const PosixTime& t) {
    return t.tv_sec >= shown.tv_sec - kSlack && t.tv_sec <= now + kSlack;
  };
  if (!asked_now(attrs.mtime) || (attrs.HasAtime() && !asked_now(attrs.atime))) return false;
  // With shown at 100 s and now at 130 s, an asked time of 110 lies within 98 to 132. It is
  // accepted when pending; otherwise it must be at most 102, so 110 fails and 101 passes.
  return pending || attrs.mtime.tv_sec <= shown.tv_sec + kSlack;
}

bool ApplyAttributeChange(CommonCacheMetadata& cache, const std::string& cloud, uint32_t type,
                          const SetAttrRecord& attrs) {
  CommonCacheMetadataAdaptor::ClientFileCCMA entry(&cache, cloud.c_str());
  // Mode, owner and time are one change: one record-store session (one sync) for all of them,
  // as chmod, chown and a new file's attributes each wait for it.
  const HideEnum::LxTransID trans = cache.NewTransID();
  CommonCacheMetadataMap::Batch batch(cache, trans, "ApplyAttributeChange");
  bool changed = false;
  if (attrs.HasMode()) {
    uint32_t mode = attrs.mode;
    // A mode without type bits gets the caller's type: 0644 with S_IFREG becomes 0100644.
    if ((mode & S_IFMT) == 0) mode |= type;
    entry.UpdateMode(static_cast<int32_t>(mode));
    changed = true;
  }
  if (attrs.HasUid() || attrs.HasGid()) {
    // The ids go into the entry itself; a change that reaches no entry is no change.
    const int32_t uid = attrs.HasUid() ? static_cast<int32_t>(attrs.uid) : -1;
    const int32_t gid = attrs.HasGid() ? static_cast<int32_t>(attrs.gid) : -1;
    if (!cache.UpdateFileEntryAdaptor(cache.NewTransID(), entry.directoryKey(), -1,
                                      SpTimeField{0, 0, kSpTimeKeptInAttributes}, ForceChange{},
                                      -1, uid, gid,
                                      SpDirFlag::kCloudStat, UpdateOption::kKeepDetail, 0)) {
      errno = EIO;
      return false;
    }
    changed = true;
  }
  // A modification time takes precedence; an access time that comes with any other change is not
  // recorded separately.
  if (attrs.mtime.tv_sec != SetAttrRecord::kKeepTime) {
    entry.UpdateModificationTime(attrs.mtime);
    changed = true;
  } else if (!changed && attrs.HasAtime()) {
    // The access time alone (kept by the mount): the entry's time of change is now.
    entry.UpdateChangeTime();
    changed = true;
  }
  // Reached when nothing above applied, for example a change of size alone.
  if (!changed) {
    errno = ENOTSUP;
    return false;
  }
  // Must follow all the updates, and success is reported only after it.
  if (!batch.Finish()) {
    errno = EIO;  // the record store did not keep the change: nothing of it is done
    return false;
  }
  return true;
}

}  // namespace tovi
