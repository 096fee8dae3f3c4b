// The listing plan, the listers (in sequence, or one thread each with a bounded wait),
// background refresh requests, listing into the cache and cached listing reads.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <string_view>

#include "tovifs/attributes/DirectoryMarkers.h"
#include "tovifs/attributes/HiddenObjects.h"
#include "tovifs/attributes/LinkRecords.h"
#include "tovifs/foundation/CallerStop.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/metadata/CommonCacheMetadata.h"

namespace tovi {

namespace {

constexpr const char* kMarker = kHiddenMarkerText;
constexpr uint32_t kQuietListing = 8 | AddOption::kLearned;

bool HasMarker(const std::string& text) {
  return text.find(kMarker) != std::string::npos;
}

std::string DirOf(const std::string& path) {
  return (!path.empty() && path.back() == '/') ? path : path + "/";
}

// The parent directory of a record path (cut after the last "/" before its final character).
std::string ParentCut(const std::string& path) {
  if (path.size() < 2) {
    return "";
  }
  const size_t slash = path.rfind('/', path.size() - 2);
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

namespace {

// A directory location (empty object name) becomes its parent directory.
void ToContainingDirectory(CLOUDURI& location) {
  if (location.name.empty()) {
    std::string& p = location.prefix;
    if (!p.empty() && p.back() == '/') {
      p.pop_back();
    }
    const size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "" : p.substr(0, slash + 1);
  }
}

}  // namespace

CLOUDURI AttributeFolderOf(CLOUDURI location) {
  ToContainingDirectory(location);
  if (location.prefix == "/") {
    location.prefix.clear();
  } else if (!location.prefix.empty() && location.prefix.back() != '/') {
    location.prefix += "/";
  }
  location.prefix += std::string(kHiddenMarkerText) + "/";
  location.name.clear();
  return location;
}

CLOUDURI PartRecordOf(CLOUDURI location, const std::string& name, bool encode) {
  ToContainingDirectory(location);
  if (location.prefix == "/") {
    location.prefix.clear();
  }
  location.prefix += std::string(kHiddenMarkerText) + "/S/";
  location.name = encode && !name.empty() ? EncodedRecordName(name) : name;
  return location;
}

std::string EncodedRecordName(const std::string& name) {
  return LinkRecordShortKey(name);
}

bool LeafMayOverflowLinkArea(const CLOUDURI& location, int64_t max_name_length) {
  // The writers measure the room from a short location base ("s3://b", "az://a/c"); the
  // allowance here is larger than any of them, so a leaf that overflows is never missed.
  constexpr int64_t kBaseAllowance = 16;
  const std::string directory = location.prefix == "/" ? std::string() : location.prefix;
  const int64_t room = max_name_length - kBaseAllowance -
                       static_cast<int64_t>(directory.size() + kHiddenDir.size()) - 3;
  return static_cast<int64_t>(location.name.size()) + 4 >= room;
}

std::string LocationPath(const CLOUDURI& location) {
  std::string text = location.ToString();
  if (location.prefix != "/") {
    text += location.prefix;
  }
  return text + location.name;
}

bool ParseRecordPath(const std::string& path, CLOUDURI* out) {
  const std::string_view text(path);
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || out == nullptr) {
    return false;
  }
  CLOUDURI u;
  u.scheme.assign(text.substr(0, sep));
  const std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    u.name.assign(rest);  // "s3://b": a name without a bucket
    *out = std::move(u);
    return true;
  }
  u.bucket.assign(rest.substr(0, slash));
  const std::string_view below = rest.substr(slash + 1);
  const size_t last = below.rfind('/');
  if (last == std::string_view::npos) {
    u.prefix.assign(1, '/');
    u.name.assign(below);
  } else {
    u.prefix.assign(below.substr(0, last + 1));
    u.name.assign(below.substr(last + 1));
  }
  *out = std::move(u);
  return true;
}

std::string CommonCacheMetadataHybrid::AttributeKey(const CLOUDURI& folder) {
  std::string key;
  if (!folder.leading.empty()) {
    key += folder.leading + "/";
  }
  key += folder.bucket;
  if (folder.prefix != "/") {
    key += "/";
  }
  return key + folder.prefix + folder.name;
}

void CommonCacheMetadataHybrid::ForgetAttributeTable(const std::string& path) {
  CLOUDURI inside;
  ParseUri(DirOf(path) + "dummy_entry", &inside);
  if (inside.bucket.empty()) {
    return;
  }
  const std::string key = AttributeKey(AttributeFolderOf(inside));
  std::lock_guard<std::mutex> lock(attr_mutex_);
  auto it = attributeCache_.find(key);
  if (it != attributeCache_.end()) {
    it->second.updateTimeNs = 0;  // stale: listed again, and merged when it holds unwritten ones
  }
}

// ---- the plan ----

void CommonCacheMetadataHybrid::SelectGetAndCacheListers(const std::string& path,
                                                         AttributeMap& collected,
                                                         ListerArray& listers, uint32_t flags,
                                                         bool ignore_empty_prefixes) {
  const int32_t d = (flags & 0x4) != 0 ? 0 : 0x1000;
  CLOUDURI location;
  ParseUri(path, &location);
  const ListingSettings settings = GetListingSettings(path);
  const std::string dir = DirOf(path);
  const bool dir_form = !path.empty() && path.back() == '/';
  ParseUri(dir, &listers[1].location);
  listers[1].mode = d + 0x11;
  if (!dir_form) {
    listers[0].location = location;
    listers[0].mode = d + 0x101;
  }
  const bool posix = IsPosixEnabled(settings);
  const bool has_bucket = !location.bucket.empty();
  if (!posix && has_bucket && ignore_empty_prefixes) {
    // The marker folder of the directory: where its sub-directories' markers are kept.
    CLOUDURI marker = listers[1].location;
    if (marker.prefix == "/") {
      marker.prefix.clear();
    }
    marker.prefix += std::string(kMarker) + "/d/";
    marker.name.clear();
    listers[7].location = marker;
    listers[7].mode = d + 0x12;
  }
  // The part listers of the object: its name plain (lister 4) and encoded (lister 5), and the
  // side files that name the other names of a hard-linked file (lister 8). A leaf too long for
  // the link area keeps only its head in its anchor and the rest under digests of its name
  // and of that head: lister 5 then lists the whole part folder, where all of them are.
  auto arm_object_parts = [&] {
    if (listers[0].mode == d + 0x101) {
      const std::string& name = listers[0].location.name;
      listers[4].location = PartRecordOf(listers[0].location, name);
      listers[4].mode = d + 0x12;
      listers[5].location = LeafMayOverflowLinkArea(listers[0].location, settings.maxPath)
                                ? PartRecordOf(listers[0].location, "")
                                : PartRecordOf(listers[0].location, name, true);
      listers[5].mode = d + 0x12;
      listers[8].location = PartRecordOf(listers[0].location, HardLinkSideFileFolder(name));
      listers[8].mode = d + 0x12;
    }
  };
  if (!posix && has_bucket && settings.forcePosix) {
    // The cloud options force attributes: the parts are listed, the attribute tables are not.
    CLOUDURI inside;
    ParseUri(dir + "dummy_entry", &inside);
    listers[6].location = PartRecordOf(inside, "");
    listers[6].mode = d + 0x12;
    arm_object_parts();
  }
  if (posix && has_bucket) {
    CLOUDURI inside;
    ParseUri(dir + "dummy_entry", &inside);
    listers[3].location = AttributeFolderOf(inside);
    auto [found, table] = GetCachedAttributeTable(AttributeKey(listers[3].location));
    collected = std::move(table);
    const bool tracked = IsTrackedItem(path);
    if (found) {
      listers[6].location = PartRecordOf(inside, "");
      listers[6].mode = d + 0x12;
      if (tracked) {
        LogPrintf(kLogDebug,
                  "Tracking item %s When SelectGetAndCacheListers - already got attr table for "
                  "possible file with %i elements\n",
                  path.c_str(), static_cast<int>(collected.size()));
      }
    } else {
      listers[3].mode = d + 0x12;
      if (tracked) {
        LogPrintf(kLogDebug,
                  "Tracking item %s When SelectGetAndCacheListers - need to get attr for possible "
                  "file\n",
                  path.c_str());
      }
    }
    const bool bucket_root = location.prefix == "/" && location.name.empty();
    if (!bucket_root) {
      listers[2].location = AttributeFolderOf(location);
      auto [found2, table2] = GetCachedAttributeTable(AttributeKey(listers[2].location));
      if (found2) {
        collected.insert(table2.begin(), table2.end());
        if (tracked) {
          LogPrintf(kLogDebug,
                    "Tracking item %s When SelectGetAndCacheListers - already got attr for dir "
                    "itself size +%i => %i\n",
                    path.c_str(), static_cast<int>(table2.size()),
                    static_cast<int>(collected.size()));
        }
        arm_object_parts();
      } else {
        if (tracked) {
          LogPrintf(kLogDebug,
                    "Tracking item %s When SelectGetAndCacheListers - need to get attr for dir "
                    "itself\n",
                    path.c_str());
        }
        listers[2].mode = 0x12;
        ParseUri(ParentCut(path), &listers[0].location);
        listers[0].mode = d + 0x11;
      }
    }
  }
}

// ---- running the listers ----

namespace {

// The refusal key of one lister: its location and its form (the cache's own flag bits left
// out), so that the look-up, the open, the read and the read-ahead of one directory share it.
std::string ListerRefusalKey(const Lister& lister) {
  return "L|" + LocationPath(lister.location) + "|" + std::to_string(lister.mode & 0xFFF);
}

}  // namespace

void CommonCacheMetadataHybrid::RunLister(const CloudClientPtr& client, Lister& lister) {
  if (lister.location.bucket.empty() || lister.location.bucket == "/") {
    lister.records =
        client != nullptr ? client->ListStoredBuckets(lister.location.leading) : TransportList{};
    lister.status = 0;
    return;
  }
  const std::string key = ListerRefusalKey(lister);
  if (const ListingRefusals::Refusal refused = ListingRefusals::Instance().Find(key)) {
    lister.records.clear();
    lister.status = refused.error;
    lister.refusal = refused.reason;
    LogPrintf(kLogDebug, "Listing %s: refused again: %s", LocationPath(lister.location).c_str(),
              refused.reason.c_str());
    return;
  }
  ListingWatchPtr watch = CurrentListingWatch();
  std::unique_ptr<ScopedListingWatch> own;
  if (watch == nullptr) {
    watch = std::make_shared<ListingWatch>();
    own = std::make_unique<ScopedListingWatch>(watch);
  }
  lister.status = FetchListing(client, lister.location, lister.records, lister.mode);
  if (lister.status != 0) {
    if (const ListingRefusals::Refusal refused = watch->Refused()) {
      lister.refusal = refused.reason;
      ListingRefusals::Instance().Remember(key, lister.status, refused.reason);
    }
  }
}

namespace {

// The lister threads of one RunListersWithin call; each signals here when it ends.
struct ListerBatch {
  std::mutex mutex;  // guards ended
  std::condition_variable ended_cv;
  size_t ended = 0;
};

// What one lister thread shares with the caller; the thread keeps it alive when the caller
// gave up waiting.
struct ListerRun {
  std::mutex mutex;
  bool done = false;
  Lister lister;
  // Set when the caller stopped waiting: the listing has no one left to answer and stops.
  CallerStopFlag abandoned = std::make_shared<std::atomic<bool>>(false);
  // The pages the listing took in so far: the waiter's measure of progress.
  ListingWatchPtr watch = std::make_shared<ListingWatch>();
  std::shared_ptr<ListerBatch> batch;
  // Counts this lister while it runs on after its caller stopped waiting (null: not counted).
  // Guarded by `mutex` together with `done`.
  std::shared_ptr<std::atomic<int>> unanswered;
};

}  // namespace

void CommonCacheMetadataHybrid::StartBackgroundWork(const CloudClientPtr& client,
                                                    ListerArray& listers, uint32_t flags,
                                                    const std::string& path) {
  (void)path;
  RunListersWithin(client, listers, flags, listerBound_, false);
}

void CommonCacheMetadataHybrid::RunListersWithin(const CloudClientPtr& client, ListerArray& listers,
                                                 uint32_t flags, std::chrono::milliseconds wait,
                                                 bool count_unanswered) {
  if ((flags & 0x4) == 0) {
    for (Lister& l : listers) {
      if (l.mode != 0) {
        RunLister(client, l);
      }
    }
    return;
  }
  auto batch = std::make_shared<ListerBatch>();
  std::vector<std::pair<int, std::shared_ptr<ListerRun>>> runs;
  for (int i = 0; i < kListerCount; ++i) {
    if (listers[i].mode == 0) {
      continue;
    }
    auto run = std::make_shared<ListerRun>();
    run->lister.location = listers[i].location;
    run->lister.mode = listers[i].mode;
    run->batch = batch;
    {
      std::lock_guard<std::mutex> lock(runningListers_->mutex);
      if (runningListers_->stopped) {
        run->abandoned->store(true);  // the cache stops: the listing ends at once
      }
      runningListers_->flags.insert(run->abandoned);
    }
    try {
      stragglers_->fetch_add(1);
      std::thread([this, client = CloudClientPtr(client), run, stragglers = stragglers_,
                   running = runningListers_]() mutable {
        Lister local;
        local.location = run->lister.location;
        local.mode = run->lister.mode;
        {
          ScopedCallerStop stop(run->abandoned);
          ScopedListingWatch watch(run->watch);
          RunLister(client, local);
        }
        {
          std::lock_guard<std::mutex> lock(running->mutex);
          running->flags.erase(run->abandoned);
        }
        {
          std::lock_guard<std::mutex> lock(run->mutex);
          run->lister.records = std::move(local.records);
          run->lister.status = local.status;
          run->lister.refusal = std::move(local.refusal);
          run->done = true;
          if (run->unanswered != nullptr)
            run->unanswered->fetch_sub(1);
        }
        {
          std::lock_guard<std::mutex> lock(run->batch->mutex);
          ++run->batch->ended;
        }
        run->batch->ended_cv.notify_all();
        // Once the count drops, the shutdown that waits for it may tear the back ends down:
        // this thread's hold on the client (perhaps the last) goes before that.
        client.reset();
        run.reset();
        stragglers->fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      // No thread for this lister: its part of the listing fails, the others go on.
      stragglers_->fetch_sub(1);
      {
        std::lock_guard<std::mutex> lock(runningListers_->mutex);
        runningListers_->flags.erase(run->abandoned);
      }
      LogPrintf(kLogError, "Lister for %s not started: thread constructor failed (%s)",
                LocationPath(listers[i].location).c_str(), e.what());
      listers[i].status = EAGAIN;
      continue;
    }
    runs.emplace_back(i, run);
  }
  // A lister is waited for while its pages arrive: a large directory on a slow service takes
  // as long as it takes (the page and entry bounds end a listing that never ends). Only one
  // without a page for `wait` is cut, and one whose own caller has gone.
  const CallerStopFlag caller = CurrentCallerStop();
  const auto slice = std::clamp<std::chrono::milliseconds>(wait / 4, std::chrono::milliseconds(1),
                                                           std::chrono::milliseconds(250));
  struct Progress {
    bool settled = false;
    uint64_t pages = 0;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Progress> progress(runs.size());
  for (Progress& p : progress) {
    p.since = std::chrono::steady_clock::now();
  }
  size_t settled = 0;
  size_t seen_ended = 0;
  while (settled < runs.size()) {
    {
      std::unique_lock<std::mutex> lock(batch->mutex);
      batch->ended_cv.wait_for(lock, slice, [&] { return batch->ended != seen_ended; });
      seen_ended = batch->ended;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool caller_gone = CallerGone(caller);
    for (size_t k = 0; k < runs.size(); ++k) {
      Progress& p = progress[k];
      if (p.settled) {
        continue;
      }
      auto& [i, run] = runs[k];
      std::lock_guard<std::mutex> lock(run->mutex);
      if (run->done) {
        listers[i].records = std::move(run->lister.records);
        listers[i].status = run->lister.status;
        listers[i].refusal = std::move(run->lister.refusal);
        p.settled = true;
        ++settled;
        continue;
      }
      const uint64_t pages = run->watch->Pages();
      if (pages != p.pages) {
        p.pages = pages;
        p.since = now;
      }
      const bool stalled = now - p.since >= wait;
      if (!stalled && !caller_gone) {
        continue;
      }
      // A back end that does not answer, or a caller that stopped waiting: the listing failed,
      // and nothing waits longer; the listing itself stops at its next page.
      run->abandoned->store(true, std::memory_order_release);
      if (count_unanswered) {
        run->unanswered = unansweredOfflineListers_;
        run->unanswered->fetch_add(1);
      }
      listers[i].records.clear();
      p.settled = true;
      ++settled;
      if (caller_gone) {
        listers[i].status = ECANCELED;
        continue;
      }
      listers[i].status = ETIMEDOUT;
      const std::string why =
          "no page for " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
          " ms after " + std::to_string(pages) + " pages; the listing is cut";
      LogPrintf(kLogWarning, "Listing %s timed out: %s\n",
                LocationPath(listers[i].location).c_str(), why.c_str());
      if (!count_unanswered) {
        // Cut at the listing's own bound: refused for a while like one past its bounds. (A
        // look-up that waits a shorter time for a kept record leaves the listing running: the
        // service may still answer it.)
        listers[i].refusal = why;
        ListingRefusals::Instance().Remember(ListerRefusalKey(listers[i]), ETIMEDOUT, why);
      }
    }
  }
}

// ---- background refresh requests ----

bool CommonCacheMetadataHybrid::MaybeFireABackgroundRecursiveListingRequest(
    std::string path, const CloudClientPtr& client, int32_t flags, bool only_when_stale) {
  if (client == nullptr || client->Settings().backgroundListingDisabled || !cloudSpeedup_) {
    return false;
  }
  std::string directory = (!path.empty() && path.back() == '/') ? path : PathDirName(path);
  CLOUDURI location;
  ParseUri(directory, &location);
  directory = DirOf(directory);
  if ((location.prefix.empty() || location.prefix == "/") && location.name.empty()) {
    return false;
  }
  if (KnownLarge(directory)) {
    return false;  // listed again when a program reads it
  }
  const HideEnum::LxTransID trans_id = NewTransID();
  SharePersist* store = Store();
  if (store == nullptr) {
    return false;
  }
  {
    SpReadSession s = store->StartReadSession();
    if (!s.HasTransaction()) {
      return false;
    }
    ReportBadRecordPath(directory, "MaybeFireABackgroundRecursiveListingRequest");
    const SpDirRecord* rec = RetrieveRecord(s, directory);
    if (rec != nullptr) {
      NoteTrackedRecordRead(rec, 0, "ReadSession-Get");
      const uint32_t word = rec->LoadFlags();
      if ((word & (SpDirFlag::kDeleteRequested | SpDirFlag::kCreateRequested)) != 0 ||
          (only_when_stale && !s.IsExpired(&rec->base))) {
        return false;
      }
    }
  }
  const bool due = tracker_->RecordUsage(directory);
  if (!only_when_stale || due) {
    tracker_->Enqueue(directory, client, this, trans_id, (flags & 0x8) != 0);
    return true;
  }
  return false;
}

// ---- listing into the cache ----

void MergeEntryParts(TransportList& entries, const TransportList& parts) {
  TransportList out;
  out.reserve(entries.size() + parts.size());
  size_t p = 0;
  for (size_t qi = 0; qi < parts.size(); ++qi) {
    const TransportPtr& q = parts[qi];
    while (p < entries.size() && (entries[p]->kind() == 'D' || entries[p]->name() < q->name())) {
      out.push_back(entries[p++]);
    }
    if (p == entries.size()) {
      for (; qi < parts.size(); ++qi) {
        if (parts[qi]->kind() != 'f') {
          out.push_back(parts[qi]);
        }
      }
      break;
    }
    if (entries[p]->name() == q->name()) {
      if (q->kind() == 's' || q->kind() == 'f') {
        // The first name's record stands for the object: its version too, by which a listing
        // still showing the object after this mount's delete of it is known as what was deleted.
        q->SetSize(entries[p]->size());
        q->SetTime(entries[p]->time());
        q->SetETag(entries[p]->etag());
        entries[p] = q;
      }
      continue;
    }
    if (q->kind() != 'f') {
      out.push_back(q);  // a part whose object was not listed, at its place in name order
    }
  }
  out.insert(out.end(), entries.begin() + static_cast<long>(p), entries.end());
  entries.swap(out);
}

void CommonCacheMetadataHybrid::FilterDeadDirectories(const CloudClientPtr& client,
                                                      ListerArray& listers,
                                                      const ListingSettings& settings) {
  Lister* markers = nullptr;
  if (listers[7].mode != 0) {
    markers = &listers[7];
  } else if (listers[3].mode != 0 && IsPosixEnabled(settings)) {
    markers = &listers[3];
  }
  Lister& dir_lister = listers[1];
  // A listing that failed tells nothing about its sub-directories: none is judged dead on it,
  // and no marker is written or removed.
  if (markers == nullptr || client == nullptr || dir_lister.status != 0 || markers->status != 0) {
    return;
  }
  const LocationParser parser = [this](const std::string& text) {
    CLOUDURI location;
    ParseUri(text, &location);
    return location;
  };
  const size_t period = settings.splitAt > 0 ? static_cast<size_t>(settings.splitAt) : 0;
  std::vector<CLOUDURI> obsolete;
  std::vector<std::string> ambiguous;
  AmbiguousMarkerResolution(dir_lister.location, parser, dir_lister.records, markers->records,
                            obsolete, ambiguous, period);
  std::set<std::string> live;
  std::set<std::string> dead;
  for (const std::string& name : std::set<std::string>(ambiguous.begin(), ambiguous.end())) {
    (client->IsDeadDir(parser(name)) ? dead : live).insert(name);
  }
  std::vector<CLOUDURI> updates;
  FilterDeadPrefixes(dir_lister.location, parser, updates, dir_lister.records, markers->records,
                     live, dead, period);
  if (!obsolete.empty() || !updates.empty()) {
    client->UpdateDeadDirMarkers(obsolete, updates);
  }
}

TransportPtr CommonCacheMetadataHybrid::GetAndCacheListing(const std::string& path,
                                                           TransportList* entries_out,
                                                           const CloudClientPtr& client,
                                                           uint32_t flags) {
  return GetAndCacheListingWithin(path, entries_out, client, flags, listerBound_, false);
}

TransportPtr CommonCacheMetadataHybrid::GetAndCacheListingWithin(
    const std::string& path, TransportList* entries_out, const CloudClientPtr& client,
    uint32_t flags, std::chrono::milliseconds wait, bool count_unanswered) {
  LogPrintf(3, "Listing %s\n", path.c_str());
  // A listing refused lately for its content (its own or one of its sub-listings') is refused
  // again at once with the same reason: the service's answer would not change.
  const std::string refusal_key = ListingRefusalKey(path);
  if (const ListingRefusals::Refusal refused = ListingRefusals::Instance().Find(refusal_key)) {
    LogPrintf(kLogDebug, "Listing %s: refused again: %s", path.c_str(), refused.reason.c_str());
    errno = refused.error;
    return nullptr;
  }
  AttributeMap collected;
  ListerArray listers;
  if ((flags & 0x4) != 0) {
    MaybeFireABackgroundRecursiveListingRequest(path, client, static_cast<int32_t>(flags), true);
  }
  const bool ignore_empty = client != nullptr && client->IgnoreEmptyPrefixes();
  SelectGetAndCacheListers(path, collected, listers, flags, ignore_empty);
  const HideEnum::LxTransID trans_id = NewTransID();
  RunListersWithin(client, listers, flags, wait, count_unanswered);
  // A sub-listing refused for its content (the directory's, its attribute folder's, a part
  // folder's) refuses the whole: what the others gathered is no listing of the path.
  for (const Lister& l : listers) {
    if (l.mode != 0 && l.status != 0 && !l.refusal.empty()) {
      ListingRefusals::Instance().Remember(refusal_key, l.status, l.refusal);
      LogPrintf(kLogError, "Listing %s refused: %s", path.c_str(), l.refusal.c_str());
      errno = l.status;
      return nullptr;
    }
  }

  const ListingSettings settings = GetListingSettings(path);
  if (ignore_empty && !listers[1].location.bucket.empty()) {
    FilterDeadDirectories(client, listers, settings);
  }

  // Attribute tables and parts (only with the attribute layer's parser).
  TransportList entry_parts;
  TransportList object_parts;
  CLOUDURI path_location;
  ParseUri(path, &path_location);
  const bool attributes_apply =
      IsPosixEnabled(settings) && !path_location.bucket.empty() && parser_ != nullptr;
  if (attributes_apply) {
    auto fold = [&](Lister& table, const Lister& objects, TransportList* parts) {
      AttributeRecordMap parsed = parser_->ParseRecords(table.records, objects.records, parts,
                                                        LocationPath(objects.location));
      UpdateAttributeCache(AttributeKey(table.location), parsed);
      for (const auto& [digest, rec] : parsed) {
        collected.emplace(digest, ToAttrCacheEntry(rec));
      }
    };
    if (listers[3].mode != 0 && listers[3].status == 0) {
      fold(listers[3], listers[1], &entry_parts);
    }
    if (listers[2].mode != 0 && listers[2].status == 0) {
      fold(listers[2], listers[0], &object_parts);
    }
    // A mode or time changed here whose store is still queued or on its way is the name's, not
    // the older one the bucket's attribute objects still hold: the merge of the listing would
    // otherwise put that older one into the entry.
    for (const int i : {3, 2}) {
      if (!listers[i].location.bucket.empty()) {
        OverlayUnwrittenAttributes(AttributeKey(listers[i].location), &collected);
      }
    }
  }
  if (parser_ != nullptr && listers[6].mode != 0 && !listers[6].records.empty()) {
    parser_->AssembleListingRecords(listers[6].records, &entry_parts,
                                    LocationPath(listers[6].location));
  }

  // A lister that failed makes the outcome unknown: neither an empty directory nor a missing
  // path is recorded then.
  const Lister& dir_lister = listers[1];
  const Lister& obj_lister = listers[0];

  TransportPtr file_match;
  // The object is looked for in the object listing, or in the parent's listing that takes its
  // place while the attribute table of the parent is not cached.
  if (!path.empty() && path.back() != '/' && obj_lister.mode != 0) {
    for (const TransportPtr& r : obj_lister.records) {
      if (r != nullptr && r->name() == path) {
        file_match = PathBaseName(r->name()) == "." ? AddTransportRecord(r) : r;
        break;
      }
    }
  }
  if (file_match != nullptr || (!path.empty() && path.back() != '/')) {
    const bool client_posix =
        client != nullptr && (IsPosixEnabled(client->Settings()) || client->Settings().forcePosix);
    if (parser_ != nullptr && client_posix) {
      if (object_parts.empty() && (!listers[4].records.empty() || !listers[5].records.empty())) {
        TransportList part_objects = listers[4].records;
        for (const int i : {5, 8}) {
          part_objects.insert(part_objects.end(), listers[i].records.begin(),
                              listers[i].records.end());
        }
        parser_->AssembleListingRecords(part_objects, &object_parts,
                                        LocationPath(listers[4].location));
      }
      for (const TransportPtr& part : object_parts) {
        if (part == nullptr || part->name() != path) {
          continue;
        }
        if (file_match == nullptr) {
          // A first name's link record without its object: the file is gone (a symbolic
          // link's record is all there is of it).
          if (part->kind() != 'f' || obj_lister.mode == 0) file_match = part;
        } else if (part->kind() == 's' || part->kind() == 'f') {
          part->SetSize(file_match->size());
          part->SetTime(file_match->time());
          part->SetETag(file_match->etag());
          file_match = part;
        }
        break;
      }
    }
  }
  const size_t base_length = (!path.empty() && path.back() == '/') ? path.size() - 1 : path.size();
  const bool path_has_marker = HasMarker(path);

  auto failure = [&]() -> int {
    if (dir_lister.status != 0) {
      return dir_lister.status;
    }
    return obj_lister.mode != 0 ? obj_lister.status : 0;
  };

  if (dir_lister.records.empty()) {
    if (file_match != nullptr) {
      AddFileEntry(trans_id, file_match, &collected, kQuietListing);
      return file_match;
    }
    if (const int error = failure(); error != 0) {
      errno = error;
      return nullptr;
    }
  } else {
    TransportPtr dir_record;
    TransportList entries;
    bool head = true;
    for (const TransportPtr& r : dir_lister.records) {
      if (r == nullptr) {
        continue;
      }
      if (!path_has_marker && HasMarker(r->name())) {
        continue;
      }
      if (head && r->name().size() == base_length + 1) {
        dir_record = AddTransportRecord(r);
        continue;
      }
      if (head && r->name().size() == base_length) {
        continue;
      }
      if (!PathBaseName(r->name()).empty()) {
        entries.push_back(r);
      }
      head = false;
    }
    if (!entry_parts.empty()) {
      MergeEntryParts(entries, entry_parts);
    }
    if (file_match != nullptr) {
      LogPrintf(3, "Listing %s adding file match entry to cache as record with size %lu\n",
                path.c_str(), static_cast<unsigned long>(file_match->size()));
    }
    if (dir_record != nullptr) {
      LogPrintf(3, "Listing %s adding dir match entry to cache with %lu elements\n", path.c_str(),
                static_cast<unsigned long>(entries.size()));
    }
    if (dir_record != nullptr || file_match != nullptr) {
      const bool store_list = !entries.empty() || (flags & 0x1) != 0;
      // A directory listing that ended early is no listing: the directory record and file
      // match are stored, the entries are not.
      const ListingStatus status{dir_lister.status};
      if (!status.ok()) {
        if (file_match != nullptr) {
          AddFileEntry(trans_id, file_match, &collected, kQuietListing);
        }
        errno = status.error;
        return file_match;  // the path's own record when there is one; else the error
      }
      AddFileAndOrDirEntry(trans_id, dir_record != nullptr ? dir_record->name() : std::string(),
                           file_match, dir_record, store_list ? &entries : nullptr, &collected,
                           kQuietListing, status);
      if (entries_out != nullptr) {
        if (entries.empty() && file_match != nullptr) {
          entries_out->push_back(file_match);
        } else if (!entries.empty()) {
          entries_out->swap(entries);
        }
      }
      return file_match != nullptr ? file_match : dir_record;
    }
    if (const int error = failure(); error != 0) {
      errno = error;
      return nullptr;
    }
  }
  InjectMissing(trans_id, path, 5, SpDirFlag::kDeletedByStat, kQuietListing);
  if (!path.empty() && path.back() != '/') {
    InjectMissing(trans_id, path, 0, SpDirFlag::kDeletedByStat, kQuietListing);
  }
  errno = ENOENT;
  return nullptr;
}

}  // namespace tovi
