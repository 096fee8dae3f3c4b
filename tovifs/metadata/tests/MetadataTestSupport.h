// Fixtures of the metadata-cache tests: a real record store in a temporary directory, and a
// scripted S3 lister. The lister is a test double: it stands in for the S3 client and answers,
// fails, pages and stalls as each test scripts it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "common/SharePersist/tests/SpTestSupport.h"
#include "tovifs/metadata/CloudCachedMetadata.h"

namespace tovi::test {

// Every file record gets the same tag, so two records for one path differ only by the size passed
// in.
inline TransportPtr FileRec(const std::string& path, uint64_t size = 10) {
  return std::make_shared<CloudList::TransportRecord>('F', path, PathBaseName(path), "etag", size,
                                                      5000);
}
inline TransportPtr DirRec(const std::string& path) {
  return std::make_shared<CloudList::TransportRecord>('D', path, PathBaseName(path), "", 0, 5000);
}

// Test double of the S3 listing: per location text (LocationPath) a scripted answer.
class ScriptedS3Listing : public S3ClientListing {
 public:
  struct Script {
    Script() = default;
    Script(TransportList r, int e = 0, bool s = false)
        : records(std::move(r)), error(e), stall(s) {}
    TransportList records;  // what the listing returns (before the failure, when it fails)
    int error = 0;          // errno of a failed listing (a failed page after `records`)
    bool stall = false;     // block until Release() (bounded by the test's own time-out)
    // When this is not empty, List serves these pages and ignores `records` and `stall`.
    // GetListing never looks at it.
    std::vector<TransportList> pages;  // the paged listing; `error` fails page failPage
    // The default -1 matches no page index, so a paged script with only `error` set still succeeds
    // on every page.
    int failPage = -1;
    int directoryStatus = kNotChecked;  // the answer of DirectoryStatus
    int exists = 1;                     // the answer of ObjectExists
  };

  // Replaces the whole script of a location. A GetListing call already stalled there keeps its own
  // copy and still answers with the old script.
  void Set(const std::string& location, Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[location] = std::move(script);
  }
  int Calls(const std::string& location) {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[location];
  }
  int TotalCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& [k, v] : calls_) {
      n += v;
    }
    return n;
  }
  int Stalled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stalled_;
  }
  // Waits until at least n listings are blocked at the same moment; false means 20 seconds passed
  // first. The wait gives up the mutex, which lets listings enter and raise the count.
  bool WaitStalled(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stalled_ >= n; });
  }
  // Release is permanent: `released_` is never set back, so a stalling script that runs later
  // passes straight through.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int lastMode = 0;

  int GetListing(const CloudClientPtr&, const CLOUDURI& location, TransportList& out,
                 int mode) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string key = LocationPath(location);
    // Counted before the lookup, so listings of unscripted locations show up in Calls and
    // TotalCalls too.
    ++calls_[key];
    lastMode = mode;
    auto it = scripts_.find(key);
    if (it == scripts_.end()) {
      return 0;  // nothing there
    }
    // A copy, because the stall below gives up the mutex and Set may replace the map's script
    // meanwhile.
    Script script = it->second;
    if (script.stall) {
      ++stalled_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
      --stalled_;
    }
    // Records are appended even when the script has an error, so the caller sees a partial listing
    // together with the errno.
    out.insert(out.end(), script.records.begin(), script.records.end());
    return script.error;
  }
  int DirectoryStatusChecks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statusChecks_;
  }
  int DirectoryStatus(const CloudClientPtr&, const CLOUDURI& location) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++statusChecks_;
    auto it = scripts_.find(LocationPath(location));
    return it == scripts_.end() ? kNotChecked : it->second.directoryStatus;
  }
  int ObjectExists(const CloudClientPtr&, const CLOUDURI& location) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = scripts_.find(LocationPath(location));
    return it == scripts_.end() ? 1 : it->second.exists;
  }
  ListInfo lastRequest;
  // Returns the token for the next page, or an empty string after the last page or a failure. Only
  // `*error` tells those two apart.
  std::string List(const CloudClientPtr& client, TransportList& out, const ListInfo& request,
                   const std::string& continuation, int* error) override {
    std::unique_lock<std::mutex> lock(mutex_);
    lastRequest = request;
    const std::string key = LocationPath(request.location);
    auto it = scripts_.find(key);
    if (it == scripts_.end() || it->second.pages.empty()) {
      // GetListing locks the same non-recursive mutex, so holding it here would deadlock.
      // GetListing also does the counting, so the call is counted once.
      lock.unlock();
      *error = GetListing(client, request.location, out, request.mode);
      return "";
    }
    // Each page request counts as one call: reading three pages in full adds 3.
    ++calls_[key];
    lastMode = request.mode;
    const Script& script = it->second;
    // The token is the page index in decimal. With three pages, an empty token serves page 0 and
    // returns "1", "1" serves page 1 and returns "2", and "2" serves the last page and returns an
    // empty string.
    const size_t index = continuation.empty() ? 0 : std::stoul(continuation);
    *error = static_cast<int>(index) == script.failPage ? script.error : 0;
    // A failing page delivers no entries of its own; the caller keeps what earlier pages appended.
    if (*error != 0) {
      return "";
    }
    out.insert(out.end(), script.pages[index].begin(), script.pages[index].end());
    return index + 1 < script.pages.size() ? std::to_string(index + 1) : "";
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> calls_;
  int stalled_ = 0;
  int statusChecks_ = 0;
  bool released_ = false;
};

// A client whose bucket is the first path component.
class TestClient : public MetadataClientSlot {
 public:
  int BucketComponentCount(const std::string&) const override { return 1; }
  bool IgnoreEmptyPrefixes() const override { return ignoreEmpty; }
  ListingSettings Settings() const override { return settings; }
  ListingSettings settings;
  bool ignoreEmpty = false;
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<SharePersist>(dir_.path(), nullptr);
    ASSERT_TRUE(store_->Good());
    listing_ = std::make_shared<ScriptedS3Listing>();
    client_ = std::make_shared<TestClient>();
    client_->settings.posixMode = 1;
    MakeCache();
  }
  void TearDown() override {
    // Wakes listings that are still stalled before the cache goes away; otherwise they could stay
    // blocked for up to 20 seconds.
    listing_->Release();
    cache_.reset();
  }
  // Needs `store_`, `listing_` and `client_` to be set. Calling it again gives a new cache object
  // over the same store, and the old cache is destroyed only after the new one is built.
  void MakeCache() {
    CloudCacheSlots slots;
    slots.store = store_.get();
    slots.sink = std::make_shared<RecordingEventSink>();
    // Reads the client's settings at each call, so a test can change `client_->settings` without
    // rebuilding the cache. The path is ignored.
    slots.settingsOf = [this](const std::string&) {
      return client_->settings;
    };
    cache_ = std::make_unique<S3CachedMetadata>(listing_, slots);
  }
  // Writes a record directly: path, flags, expiry relative to now, and a tweak.
  void Put(const std::string& path, uint32_t flags, int64_t expires_in_ms = 600000,
           const std::function<void(SpDirRecord*)>& tweak = nullptr) {
    SpReadWriteSession s = store_->StartReadWriteSession(cache_->NewTransID(), "test");
    SpDirRecord* r = SpDirRecord::New(s.TransId(), path, "", 0, 0);
    ASSERT_NE(r, nullptr);
    r->flags = flags;
    // The sum is signed so that a negative offset gives an already expired record: at time
    // 1000000, an offset of -1000 yields 999000.
    r->base.expiry = static_cast<uint64_t>(static_cast<int64_t>(tovi::Now()) + expires_in_ms);
    r->stat.size = 5000;
    // A trailing slash makes the record a directory, so the path must not be empty. `flags` is not
    // derived from this; the caller has to pass matching ones.
    r->stat.mode = path.back() == '/' ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    r->addTime = tovi::Now();
    // Runs after all defaults are set and before the record is stored, so it can override any of
    // them.
    if (tweak) {
      tweak(r);
    }
    ASSERT_TRUE(s.Put(SpKey128::FromPath(kSpClassDirRecord, path), &r->base));
    SpDirRecord::Delete(r);
    ASSERT_TRUE(s.Commit());
  }
  // A directory read: 0 with the entries, or -1 with errno = the read's status.
  int ReadDirectory(const std::string& dir, TransportList* entries) {
    CachedListing l = cache_->GetCachedListing(dir, client_, 0);
    // A null record means the read failed; `entries` is then left as it was. On success its old
    // content is replaced, not appended to.
    if (l.record == nullptr) {
      errno = l.status;
      return -1;
    }
    *entries = l.entries;
    return 0;
  }
  StatInfoResult Cached(const std::string& path) {
    return cache_->SmartGetStatInfo(path, false, client_, 0x20 | 0x2000);
  }

  // Members are destroyed in reverse order, so the directory outlives the store that keeps its
  // data there. The environment overrides below are in place before SetUp opens the store.
  TempDir dir_;
  ScopedEnv geometry_{"TOVI_DB_GEOMETRY", kSmallGeometry};
  ScopedEnv posix_{"TOVI_POSIX", nullptr};
  ScopedEnv speedup_{"TOVI_CLOUD_SPEEDUP", nullptr};
  std::unique_ptr<SharePersist> store_;
  std::shared_ptr<ScriptedS3Listing> listing_;
  std::shared_ptr<TestClient> client_;
  // Holds a raw pointer to the store through its slots, so it must be destroyed before `store_`;
  // being declared last ensures that even without TearDown.
  std::unique_ptr<S3CachedMetadata> cache_;
};

}  // namespace tovi::test
