// Recursive and flat consolidators over the directory operations of an object store.
#include "tovifs/attributes/Consolidators.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tovifs/attributes/Attributes_internal.h"
#include "tovifs/attributes/ConsolidationRun.h"
#include "tovifs/attributes/DirectoryMarkers.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/PayloadGroups.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

namespace {

using attributes_internal::WithSlash;

// One trailing slash is dropped before the cut, so "a/b/" gives "b" just as "a/b" does. A key
// without any other slash is returned whole.
std::string LeafOfKey(const std::string& key) {
  std::string k = key;
  if (!k.empty() && k.back() == '/')
    k.pop_back();
  const size_t slash = k.rfind('/');
  return slash == std::string::npos ? k : k.substr(slash + 1);
}

using Record = CloudList::TransportRecord;

}  // namespace

StoreDirectoryOps::StoreDirectoryOps(AttributeObjectStore* store, ConsolidationSettings settings)
    : store_(store), settings_(std::move(settings)) {}

std::string StoreDirectoryOps::Location(const std::string& bucket, const std::string& key) const {
  return settings_.scheme + "://" + bucket + "/" + key;
}

// A prefix of "/" stands for the bucket root. Store keys have no leading slash, so "/" with name
// "x" must give "x", while "a/" with "b" gives "a/b".
std::string StoreDirectoryOps::KeyOf(const CLOUDURI& location) const {
  return (location.prefix == "/" ? std::string() : location.prefix) + location.name;
}

void StoreDirectoryOps::Split(const std::string& location, std::string& bucket,
                              std::string& key) const {
  const CLOUDURI u = settings_.parser(location);
  bucket = u.bucket;
  key = KeyOf(u);
}

// Two listings are made. The first uses the "/" delimiter and so yields only this level: files as
// objects, subdirectories as common prefixes. The second lists the hidden directory without a
// delimiter, so everything below it goes to attribute_records. Both outputs are appended to as
// pages arrive, so after a false return they may hold part of a listing and must not be used.
bool StoreDirectoryOps::GetDirectoryAttributes(const std::string& directory, RecordList& objects,
                                               RecordList& attribute_records) {
  std::string bucket, key;
  Split(WithSlash(directory), bucket, key);
  const std::string hidden_key = key + std::string(kHiddenDir);
  std::string token;
  do {
    StorePage page;
    const StoreResult r = store_->ListPage(bucket, key, "/", token, page);
    if (!r.ok()) {
      LogPrintf(kLogWarning, "Listing %s failed: %s", directory.c_str(), r.message.c_str());
      return false;
    }
    for (const StoreObject& o : page.objects) {
      // An object whose key equals the listed prefix is the directory's own "dir/" object. It
      // becomes a 'D' record with base name "." so that it is not taken for a file.
      const bool own = o.key == key;
      objects.push_back(std::make_shared<Record>(own ? 'D' : 'F', Location(bucket, o.key),
                                                 own ? "." : LeafOfKey(o.key), "", o.size,
                                                 o.mtime_ms));
    }
    for (const std::string& p : page.common_prefixes) {
      // The hidden directory shows up here as an ordinary common prefix. It is left out because
      // its contents are gathered by the second listing, and it must not be walked as a
      // subdirectory.
      if (p == hidden_key)
        continue;
      objects.push_back(std::make_shared<Record>('D', Location(bucket, p), LeafOfKey(p), "", 0, 0));
    }
    token = page.next_token;
  } while (!token.empty());
  // The first loop ends only with an empty token, so this listing starts from its first page with
  // the same variable.
  do {
    StorePage page;
    const StoreResult r = store_->ListPage(bucket, hidden_key, "", token, page);
    if (!r.ok()) {
      LogPrintf(kLogWarning, "Listing %s failed: %s", hidden_key.c_str(), r.message.c_str());
      return false;
    }
    for (const StoreObject& o : page.objects)
      attribute_records.push_back(std::make_shared<Record>('F', Location(bucket, o.key),
                                                           LeafOfKey(o.key), "", o.size,
                                                           o.mtime_ms));
    token = page.next_token;
  } while (!token.empty());
  return true;
}

// TruncateConsolidationHashes decides everything from the records: the part names and hash text to
// store, the names the new consolidation replaces (cleanup) and the names to delete in any case
// (deletion). This method then carries that out against the store. Only a failed Put makes it
// return false; failed deletes are logged and leave the result alone.
bool StoreDirectoryOps::AttributeConsolidationCleanupFromRecords(
    const std::string& directory, const RecordList& objects, const RecordList& attribute_records,
    uint64_t period, uint64_t offset) {
  std::set<std::string> deletion, cleanup;
  std::vector<std::string> parts;
  std::string hash_text;
  // Reads an object as a row of 16-byte hashes and returns at most count of them. An incomplete
  // tail is ignored: 40 bytes give two hashes and the last 8 bytes are dropped. An object that
  // cannot be read gives an empty list.
  HashProvider provider = [this](const std::string& object, size_t count) {
    std::vector<Hash128> hashes;
    std::string bucket, key, content;
    Split(object, bucket, key);
    if (object.empty() || !store_->Get(bucket, key, content).ok())
      return hashes;
    for (size_t at = 0; at + 16 <= content.size() && hashes.size() < count; at += 16)
      hashes.push_back(Hash128::FromBytes(std::string_view(content).substr(at, 16)));
    return hashes;
  };
  const std::string dir = WithSlash(directory);
  const uint64_t now = settings_.clock ? settings_.clock() : attributes_internal::NowSeconds();
  const uint64_t stamp = TruncateConsolidationHashes(
      dir, period, offset, settings_.parser, objects, attribute_records, deletion, cleanup,
      parts, provider, hash_text, ConsolidationThreshold(now, period, offset),
      settings_.split_at, settings_.max_name_length);
  bool ok = true;
  std::string bucket, key;
  // A stamp of 0 means there is nothing to store. When a newer consolidation is already among the
  // listed records, storing is skipped too, and with it the clean-up of the replaced files.
  if (stamp != 0 && !CheckForNewerConsolidation(attribute_records, dir, stamp)) {
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      Split(parts[i], bucket, key);
      // Only the first part carries the hash text; the other parts are empty objects, so what they
      // contribute is in their names. The loop ends at the first failure.
      const StoreResult r = store_->Put(bucket, key, i == 0 ? hash_text : std::string());
      if (!r.ok()) {
        if (i == 0)
          LogPrintf(kLogWarning, "Consolidation failed to create first file: %s", parts[i].c_str());
        else
          LogPrintf(kLogWarning, "Cleanup consolidation (%s) : failed to create %s", dir.c_str(),
                    parts[i].c_str());
        ok = false;
      } else if (i == 0 && parts.size() > 1) {
        LogPrintf(kLogTrace, "Cleanup consolidation (%s) : will create the remaining %lu files",
                  dir.c_str(), static_cast<unsigned long>(parts.size() - 1));
      }
    }
    if (ok) {
      LogPrintf(kLogTrace, "Cleanup consolidation (%s) : deleting %lu files", dir.c_str(),
                static_cast<unsigned long>(cleanup.size()));
      // The replaced files go only after every part has been stored. With the opposite order, a
      // failed Put would lose attributes that exist nowhere else.
      for (const std::string& name : cleanup) {
        Split(name, bucket, key);
        if (!store_->Delete(bucket, key).ok())
          LogPrintf(kLogWarning, "Cleanup consolidation (%s) : failed to delete %s", dir.c_str(),
                    name.c_str());
      }
    }
  }
  if (!deletion.empty())
    LogPrintf(kLogTrace, "Cleanup (%s) : deleting %lu files", dir.c_str(),
              static_cast<unsigned long>(deletion.size()));
  // This set does not depend on the consolidation: it is deleted even when nothing was stored or
  // when storing failed.
  for (const std::string& name : deletion) {
    Split(name, bucket, key);
    if (!store_->Delete(bucket, key).ok())
      LogPrintf(kLogWarning, "Cleanup (%s) : failed to delete %s", dir.c_str(), name.c_str());
  }
  return ok;
}

bool StoreDirectoryOps::UpdateDeadDirMarkers(const std::vector<CLOUDURI>& to_delete,
                                             const std::vector<CLOUDURI>& to_create) {
  // The store call stands to the left of "&& ok" in both loops, so short-circuiting never skips
  // it: one failure makes the result false, yet the remaining markers are still deleted or
  // written.
  bool ok = true;
  for (const CLOUDURI& u : to_delete)
    ok = store_->Delete(u.bucket, KeyOf(u)).ok() && ok;
  for (const CLOUDURI& u : to_create)
    ok = store_->Put(u.bucket, KeyOf(u), std::string()).ok() && ok;
  return ok;
}

// The hold is taken before the standing check. Checked first, a directory could be removed between
// the check and the hold, and the step would then write into a removed tree. The caller must keep
// the returned handle for as long as it stores anything.
std::shared_ptr<void> StoreDirectoryOps::HoldStanding(const std::string& directory,
                                                     const RecordList& objects) {
  std::shared_ptr<void> held;
  if (settings_.hold) {
    std::vector<std::string> directories = {WithSlash(directory)};
    for (const auto& record : objects) {
      if (record != nullptr && record->kind() == 'D')
        directories.push_back(WithSlash(record->name()));
    }
    held = settings_.hold(directories);
  }
  // Null is the answer for a removed directory, so a dummy handle stands in when no hold is
  // configured or the hold returned none.
  if (held == nullptr)
    held = std::make_shared<int>(0);
  if (!Stands(directory)) {
    LogPrintf(kLogTrace, "Consolidation of %s : removed since its listing, nothing stored",
              directory.c_str());
    return nullptr;
  }
  return held;
}

bool StoreDirectoryOps::Stands(const std::string& directory) const {
  return !settings_.stands || settings_.stands(WithSlash(directory));
}

StoreResult StoreDirectoryOps::HeadDirectory(const std::string& directory) {
  std::string bucket, key;
  Split(WithSlash(directory), bucket, key);
  if (key.empty())
    return StoreResult{};  // the bucket root always exists
  return store_->Head(bucket, key);
}

// The batch is pushed before the first page is fetched, so the worker can consolidate directories
// while the listing still runs. The empty delimiter makes the store return the whole tree below
// root. Cancellation returns the count so far, not -1, so the caller does not see it as a failed
// listing.
int64_t StoreDirectoryOps::FillConsolidationListing(const std::string& root,
                                                    ConsolidationQueue& queue,
                                                    const std::function<bool()>& stop) {
  std::shared_ptr<ConsolidationBatch> batch = queue.Push(root);
  std::string bucket, key;
  Split(WithSlash(root), bucket, key);
  {
    // The batch is already in the queue, where the consumer can reach it, so even this first write
    // needs its mutex.
    std::lock_guard<std::mutex> lock(batch->mutex);
    batch->bucket = bucket;
  }
  // A listing that does not complete hands nothing more out: a directory consolidated from
  // part of its listing would lose the attributes of the objects not seen.
  auto abandon = [&batch] {
    // The cursor is reset because clearing the list invalidates iterators to its records. Finished
    // with no open directory is the state in which PopDirectory drops the batch.
    std::lock_guard<std::mutex> lock(batch->mutex);
    batch->records.clear();
    batch->directories.clear();
    batch->cursor = batch->records.end();
    batch->finished = true;
  };
  int64_t total = 0;
  std::string token;
  do {
    if (stop && stop()) {
      LogPrintf(kLogTrace, "Exited listing in %s due to cancellation.", root.c_str());
      abandon();
      return total;
    }
    StorePage page;
    const StoreResult r = store_->ListPage(bucket, key, "", token, page);
    if (!r.ok()) {
      LogPrintf(kLogWarning, "Listing %s for consolidation failed: %s", root.c_str(),
                r.message.c_str());
      abandon();
      return -1;
    }
    RecordList records;
    for (const StoreObject& o : page.objects)
      records.push_back(std::make_shared<Record>('F', Location(bucket, o.key), LeafOfKey(o.key),
                                                 "", o.size, o.mtime_ms));
    total += static_cast<int64_t>(records.size());
    // The next token is read before the page is handed over, because an empty token is what marks
    // this page as the last one.
    token = page.next_token;
    queue.AddPage(*batch, std::move(records), token.empty());
  } while (!token.empty());
  LogPrintf(kLogTrace, "Done fetching %s got %lu results. There are %lu records stored in total. ",
            root.c_str(), static_cast<unsigned long>(total),
            static_cast<unsigned long>(queue.QueuedRecords()));
  return total;
}

// ---------------------------------------------------------------------------------------------
// Recursive kinds.

bool ClientFSRecursiveConsolidator::Run(const std::string& root) {
  try {
    return ConsolidateDirectory(root) != 2;
  } catch (const std::exception& e) {
    LogPrintf(kLogError, "Consolidation of %s stopped: %s", root.c_str(), e.what());
    return false;
  }
}

// A post-order walk: a frame is opened with its listing, its subdirectories are opened one at a
// time on top of it, and its own step runs once none is left. The explicit stack keeps deep trees
// from using up the call stack. Any failed listing, failed step or stop request ends the whole
// walk with 2, leaving the directories still on the stack without their step.
int ClientFSRecursiveConsolidator::ConsolidateDirectory(const std::string& directory) {
  struct Frame {
    std::string directory;
    RecordList objects;
    RecordList attribute_records;
    bool was_empty = false;
    // Index of the next object to look at, so the scan resumes where it left off after a
    // subdirectory is finished.
    size_t next = 0;
    // Index of the subdirectory being walked above this frame; its record is replaced when that
    // walk reports content.
    size_t child = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const std::string& dir) {
    if (stop_ && stop_()) {
      LogPrintf(kLogWarning, "AC Thread asked to stop : Recursive consolidation interrupted in %s",
                dir.c_str());
      return false;
    }
    Frame f;
    f.directory = dir;
    if (!fs_->GetDirectoryAttributes(dir, f.objects, f.attribute_records))
      return false;
    // Noted at opening, because the step receives both lists as non-const references and may
    // change them. Empty means that neither listing returned anything.
    f.was_empty = f.objects.empty() && f.attribute_records.empty();
    stack.push_back(std::move(f));
    return true;
  };
  if (!open(directory))
    return 2;
  const std::string hidden_dir(kHiddenDir);
  while (!stack.empty()) {
    bool descended = false;
    while (stack.back().next < stack.back().objects.size()) {
      Frame& f = stack.back();
      const size_t index = f.next++;
      const auto& record = f.objects[index];
      const std::string& name = record->name();
      // A name ending in "//" has an empty last segment and is not walked as a directory.
      if (name.rfind("//") == name.size() - 2)
        continue;
      // The listing holds the directory's own 'D' record as well; without the comparison with
      // f.directory the walk would open the same directory again and again.
      const std::string child = WithSlash(name);
      if (child.find(hidden_dir) != std::string::npos || record->kind() != 'D' ||
          child == WithSlash(f.directory))
        continue;
      // Must be set before open(), which pushes onto the vector and may move its frames. After
      // that call f, record and name may dangle; only the local child string is still good.
      f.child = index;
      if (!open(child))
        return 2;
      descended = true;
      break;
    }
    if (descended)
      continue;
    Frame& f = stack.back();
    // The handle lives to the end of this loop pass and so covers the whole step. Null means the
    // directory was removed meanwhile: its step is skipped, but the walk goes on with the parent.
    const std::shared_ptr<void> held = fs_->HoldStanding(f.directory, f.objects);
    if (held != nullptr && !ConsolidateStep(f.objects, f.attribute_records, f.directory)) {
      LogPrintf(kLogError, "Consolidation routine failed for dir %s", f.directory.c_str());
      return 2;
    }
    const int result = f.was_empty ? 1 : 0;
    stack.pop_back();
    if (stack.empty())
      return result;
    Frame& parent = stack.back();
    if (result == 0) {
      // A non-zero time tells the marker step that the subdirectory has content.
      const auto& r = parent.objects[parent.child];
      parent.objects[parent.child] =
          std::make_shared<Record>(r->kind(), r->name(), r->baseName(), r->etag(), r->size(), 1);
    }
  }
  return 1;
}

bool ClientFSRecursiveConsolidator::AttributeStep(RecordList& objects,
                                                  RecordList& attribute_records,
                                                  const std::string& directory) {
  return fs_->AttributeConsolidationCleanupFromRecords(directory, objects, attribute_records,
                                                       period_, offset_);
}

// Marker trouble never fails the step: every path returns true and failures are only logged.
// ReconcileDirectoryMarkers proposes what to delete and create, and the proposals are then
// corrected by what is known now: subdirectories that no longer stand, and whether the directory
// itself still exists.
bool ClientFSRecursiveConsolidator::ConsolidateCleanupFromRecords(RecordList& objects,
                                                                  RecordList& attribute_records,
                                                                  const std::string& directory) {
  const LocationParser& parser = fs_->settings().parser;
  std::vector<CLOUDURI> to_delete, to_create;
  std::vector<std::string> paths;
  // An invalid marker name is logged and ignored; it does not hold the directory back.
  ReconcileDirectoryMarkers(directory, parser, objects, attribute_records, to_delete, to_create,
                            paths, fs_->settings().split_at);
  // A subdirectory removed since the listing gets no new marker: a marker of it would list it
  // again. (Its removal, if it comes now, waits for this step's hold.)
  if (!to_create.empty()) {
    for (const auto& record : objects) {
      if (record == nullptr || record->kind() != 'D')
        continue;
      CLOUDURI positive, negative;
      if (DirectoryMarkerLocations(parser(record->name()), positive, negative,
                                   fs_->settings().split_at) != 0)
        continue;
      // A subdirectory has two possible marker locations, positive and negative, and a proposed
      // marker of either sort counts as belonging to it. Stands() is asked only when such a marker
      // is about to be created.
      const auto its_marker = [&](const CLOUDURI& marker) {
        return SameLocation(marker, positive) || SameLocation(marker, negative);
      };
      if (std::any_of(to_create.begin(), to_create.end(), its_marker) &&
          !fs_->Stands(record->name()))
        std::erase_if(to_create, its_marker);
    }
  }
  if (!paths.empty()) {
    const StoreResult head = fs_->HeadDirectory(directory);
    if (head.status == StoreStatus::kNotFound) {
      LogPrintf(kLogTrace, "Directory %s doesn't exist : clearing all %lu markers",
                directory.c_str(), static_cast<unsigned long>(paths.size()));
      // With the directory gone, the proposed deletions are replaced by every marker path that was
      // found, not just the outdated ones.
      to_delete.clear();
      for (const std::string& p : paths)
        to_delete.push_back(parser(p));
    } else if (!head.ok()) {
      // Only a definite 404 means the directory is gone; anything else changes no marker.
      LogPrintf(kLogWarning,
                "Marker consolidation of %s : cannot tell whether the directory exists (%d %s), "
                "markers left as they are",
                directory.c_str(), head.http_status, head.message.c_str());
      return true;
    }
  }
  if (!to_delete.empty() || !to_create.empty()) {
    LogPrintf(kLogTrace, "Marker consolidation of %s : will add %lu and remove %lu markers",
              directory.c_str(), static_cast<unsigned long>(to_create.size()),
              static_cast<unsigned long>(to_delete.size()));
    if (!fs_->UpdateDeadDirMarkers(to_delete, to_create))
      LogPrintf(kLogWarning, "Marker consolidation of %s : some marker updates failed",
                directory.c_str());
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Flat kind.

CLOUDURI HiddenAttributeDirectoryOf(const CLOUDURI& location) {
  CLOUDURI d = location;
  const size_t hidden = d.prefix.find(kHiddenDir);
  if (hidden != std::string::npos)
    d.prefix = d.prefix.substr(0, hidden);
  d.name.clear();
  if (d.prefix.empty())
    d.prefix = "/";
  return d;
}

// Compares only the start of the prefix, so locations deeper inside the hidden directory match
// too. Both "/" and "" as dir mean the bucket root.
bool IsInHiddenAttributeDirOf(const CLOUDURI& location, const std::string& dir) {
  const std::string start = (dir == "/" ? std::string() : dir) + std::string(kHiddenDir);
  return location.prefix.compare(0, start.size(), start) == 0;
}

std::shared_ptr<ConsolidationBatch> ConsolidationQueue::Push(const std::string& root) {
  auto batch = std::make_shared<ConsolidationBatch>();
  batch->root = root;
  batch->cursor = batch->records.end();
  std::lock_guard<std::mutex> lock(list_mutex_);
  batches_.push_back(batch);
  return batch;
}

// Maps a record to the key prefix of the directory it is consolidated with, "" at the root. A file
// "a/b/x" gives "a/b/", a record in the hidden directory of "a/" gives "a/", and a 'D' record
// "a/b/" gives its parent "a/".
std::string ConsolidationQueue::DirectoryPrefixOf(const CloudList::TransportRecord& record) const {
  const CLOUDURI u = fs_->settings().parser(record.name());
  const bool hidden = u.prefix.find(kHiddenDir) != std::string::npos;
  std::string prefix = HiddenAttributeDirectoryOf(u).prefix;
  if (prefix == "/")
    prefix.clear();
  if (record.kind() == 'D' && !hidden) {
    // A finished subdirectory's record belongs to its parent.
    std::string p = prefix;
    if (!p.empty())
      p.pop_back();
    const size_t slash = p.rfind('/');
    prefix = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  }
  return prefix;
}

void ConsolidationQueue::AddPage(ConsolidationBatch& batch, RecordList page, bool last) {
  {
    // A soft limit: after 5 seconds the page is added even if the queue is still over budget, so a
    // stalled consumer slows the listing but cannot block it. The lock is released before the
    // batch mutex is taken.
    std::unique_lock<std::mutex> lock(budget_mutex_);
    budget_cv_.wait_for(lock, std::chrono::seconds(5),
                        [this] { return queued_records_ <= kMaxQueuedRecords; });
  }
  const uint64_t count = page.size();
  {
    std::lock_guard<std::mutex> lock(batch.mutex);
    // The root directory is opened by the first page that has records, since its position must
    // point at a real one. A tree without objects therefore never opens a directory and hands
    // nothing out.
    const bool first = !batch.started && !page.empty();
    auto at = batch.records.insert(batch.records.end(), page.begin(), page.end());
    if (first) {
      batch.started = true;
      batch.cursor = at;
      std::string bucket, key;
      fs_->Split(WithSlash(batch.root), bucket, key);
      batch.directories.push_back(ConsolidationBatch::OpenDirectory{
          at, std::make_shared<Record>('D', WithSlash(batch.root), ".", "", 0, 0), key});
    }
    batch.finished = last;
  }
  std::lock_guard<std::mutex> lock(budget_mutex_);
  // The records became visible when the batch mutex was released, so the consumer may already have
  // taken some before they are counted here.
  queued_records_ += count;
  budget_cv_.notify_all();
}

// Cuts one complete directory out of the key-ordered records, deepest first. The cursor moves on
// while records belong to the top open directory; a deeper prefix opens another one, and a record
// outside the top closes it. With "a/x", "a/y", "b", the first record opens "a/", "b" closes it,
// and "a/x" and "a/y" are returned. An empty result means that more pages are needed or nothing is
// left.
DirectoryRecords ConsolidationQueue::GetNextAttributeRecords(ConsolidationBatch& batch) {
  std::lock_guard<std::mutex> lock(batch.mutex);
  DirectoryRecords result;
  if (batch.directories.empty() || batch.records.empty())
    return result;
  std::string current = batch.directories.back().prefix;
  // While pages are still to come, the last record is held back. A cursor at end() would stay
  // behind everything appended later and miss it; resting on the last record, it moves on into the
  // next page.
  const auto boundary = batch.finished ? batch.records.end() : std::prev(batch.records.end());
  auto it = batch.cursor;
  bool stopped = false;
  while (it != boundary) {
    const std::string p = DirectoryPrefixOf(**it);
    if (p == current) {
      // Prefixes end in "/", so a longer one that starts with the current prefix is truly below
      // it: "a/b/" is inside "a/", but "ab/" is not.
      ++it;
    } else if (p.size() > current.size() && p.compare(0, current.size(), current) == 0) {
      batch.directories.push_back(ConsolidationBatch::OpenDirectory{
          it, std::make_shared<Record>('D', fs_->Location(batch.bucket, p), LeafOfKey(p), "", 0, 0),
          p});
      current = p;
      ++it;
    } else {
      stopped = true;
      break;
    }
  }
  batch.cursor = it;
  // Reaching the boundary proves nothing while pages are missing, as the next one may still hold
  // records of this directory. The saved cursor lets the next call continue without a rescan.
  if (!stopped && !batch.finished)
    return result;
  const auto stop = it;
  ConsolidationBatch::OpenDirectory top = batch.directories.back();
  if (stop == top.position && !batch.finished)
    return result;
  uint64_t n = 0;
  // In key order the records sharing the hidden prefix lie side by side, so the attribute records
  // are taken as one run; once it has ended, the rest go to objects.
  bool in_run = false, run_done = false;
  for (auto r = top.position; r != stop; ++r, ++n) {
    const bool hidden = IsInHiddenAttributeDirOf(fs_->settings().parser((*r)->name()), top.prefix);
    if (hidden && !run_done) {
      in_run = true;
      result.attribute_records.push_back(*r);
    } else {
      if (in_run)
        run_done = true;
      result.objects.push_back(*r);
    }
  }
  if (!top.record) {
    std::fprintf(stderr, "Internal error in consolidation [GetNextAttributeRecords]\n");
    return DirectoryRecords{};
  }
  batch.directories.pop_back();
  // A parent opened at the same record as this directory (its first record lay in here) would
  // keep a position into the erased range: it moves to this directory's record.
  std::vector<size_t> parents_here;
  // The comparison has to come before the erase, which invalidates iterators to the removed
  // records.
  for (size_t i = 0; i < batch.directories.size(); ++i) {
    if (batch.directories[i].position == top.position)
      parents_here.push_back(i);
  }
  batch.records.erase(top.position, stop);
  batch.cursor = stop;
  // The finished directory is put back as a single 'D' record in the place of its contents, so
  // that the parent later finds it among its objects.
  const auto inserted = batch.records.insert(stop, top.record);
  for (size_t i : parents_here)
    batch.directories[i].position = inserted;
  // The net change of the list: n records left and one came back. Two files taken out of "a/"
  // count as 1.
  result.count = n > 0 ? n - 1 : 0;
  result.name = top.record->name();
  result.empty = false;
  ++batch.handed_out;
  if (batch.cursor == batch.records.end() && !batch.finished && !batch.records.empty())
    batch.cursor = std::prev(batch.records.end());
  return result;
}

// Serves the front batch until it is drained, then moves on to the next. An empty result can mean
// that the front batch is waiting for its next page, so it is no sign of the end by itself. Each
// mutex is released before the next is taken.
DirectoryRecords ConsolidationQueue::PopDirectory() {
  for (;;) {
    std::shared_ptr<ConsolidationBatch> batch;
    {
      std::lock_guard<std::mutex> lock(list_mutex_);
      if (batches_.empty())
        return DirectoryRecords{};
      batch = batches_.front();
    }
    DirectoryRecords d = GetNextAttributeRecords(*batch);
    bool drained;
    {
      std::lock_guard<std::mutex> lock(batch->mutex);
      drained = batch->finished && batch->directories.empty();
    }
    if (drained) {
      std::lock_guard<std::mutex> lock(list_mutex_);
      batches_.remove(batch);
      if (d.empty)
        continue;
    }
    {
      std::lock_guard<std::mutex> lock(budget_mutex_);
      // The subtraction is capped because the producer counts a page only after publishing it;
      // without the cap the unsigned total could wrap around.
      queued_records_ -= std::min(queued_records_, d.count);
      budget_cv_.notify_all();
    }
    return d;
  }
}

// The listing runs on the calling thread while the worker consolidates what it has delivered.
// listing_done must be set on every way out before the join, or the worker would poll forever.
// Success needs both a completed or cancelled listing and a worker that did not fail.
bool ClientFSFlatAttributeConsolidator::Run(const std::string& root) {
  std::thread worker;
  worker_failed_ = false;
  queue_.listing_done = false;
  try {
    worker = std::thread([this] { Worker(); });
    const int64_t rc = fs_->FillConsolidationListing(root, queue_, stop_);
    queue_.listing_done = true;
    worker.join();
    return rc >= 0 && !worker_failed_.load();
  } catch (const std::exception& e) {
    queue_.listing_done = true;
    // Destroying a thread that is still joinable terminates the process, so it is joined here too.
    // It is not joinable when starting it was what threw.
    if (worker.joinable())
      worker.join();
    LogPrintf(kLogError, "Consolidation of %s stopped: %s", root.c_str(), e.what());
    return false;
  }
}

void ClientFSFlatAttributeConsolidator::Worker() {
  try {
    if (!WorkerLoop())
      worker_failed_ = true;
  } catch (const std::exception& e) {
    LogPrintf(kLogError, "Flat consolidation worker stopped: %s", e.what());
    worker_failed_ = true;
  }
}

bool ClientFSFlatAttributeConsolidator::WorkerLoop() {
  for (;;) {
    if (stop_ && stop_()) {
      LogPrintf(kLogWarning, "AC Thread asked to stop : Flat consolidation interrupted");
      return true;
    }
    // Read before the pop on purpose. Read afterwards, the listing could add its last page and set
    // the flag between an empty pop and the read, and the worker would leave with directories
    // unprocessed.
    const bool done = queue_.listing_done;
    DirectoryRecords d = queue_.PopDirectory();
    // Null both for an empty pop and for a directory removed since its listing; neither is
    // processed, and the latter does not end the loop.
    const std::shared_ptr<void> held = d.empty ? nullptr : fs_->HoldStanding(d.name, d.objects);
    if (held != nullptr &&
        !fs_->AttributeConsolidationCleanupFromRecords(d.name, d.objects, d.attribute_records,
                                                       period_, offset_)) {
      LogPrintf(kLogError, "Cleanup-consolidation failed to process %s, exiting", d.name.c_str());
      return false;
    }
    if (done && d.empty)
      return true;
    if (d.empty)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Attribute clean-up alone and no flag at all both end at the flat kind. The consolidator keeps
// the raw fs pointer, so fs must outlive it.
std::unique_ptr<ClientFSConsolidator> MakeConsolidator(bool attr_cleanup, bool marker_cleanup,
                                                       StoreDirectoryOps* fs, uint64_t period,
                                                       uint64_t offset,
                                                       std::function<bool()> stop) {
  if (attr_cleanup && marker_cleanup)
    return std::make_unique<ClientFSRecursiveMarkersAndAttributeConsolidator>(fs, period, offset,
                                                                              std::move(stop));
  if (marker_cleanup)
    return std::make_unique<ClientFSRecursiveMarkersOnlyConsolidator>(fs, period, offset,
                                                                      std::move(stop));
  return std::make_unique<ClientFSFlatAttributeConsolidator>(fs, period, offset, std::move(stop));
}

bool RunConsolidationPasses(
    const std::vector<std::string>& locations,
    const std::function<std::unique_ptr<StoreDirectoryOps>(const std::string&)>& ops_for,
    bool attr_cleanup, bool marker_cleanup, uint64_t period, uint64_t offset,
    const std::function<bool()>& stop) {
  // One bucket that cannot be reached (or fails) keeps none of the others from their pass:
  // the run goes on and reports the failure at its end.
  bool all_ok = true;
  for (const std::string& location : locations) {
    if (stop && stop()) {
      break;
    }
    std::unique_ptr<StoreDirectoryOps> ops = ops_for(location);
    bool ok = false;
    if (ops != nullptr) {
      // The consolidator is a temporary that is gone at the end of this statement, before ops,
      // whose raw pointer it uses. A null ops leaves ok false and so counts as a failure of this
      // location.
      ok = MakeConsolidator(attr_cleanup, marker_cleanup, ops.get(), period, offset, stop)
               ->Run(location);
      LogPrintf(kLogTrace, "Done consolidating from root %s [%s]", location.c_str(),
                ok ? "success" : "failure");
    }
    if (!ok) {
      LogPrintf(kLogWarning, "Consolidation routine failed for root %s; going on with the others",
                location.c_str());
      all_ok = false;
    }
  }
  return all_ok;
}

}  // namespace tovi
