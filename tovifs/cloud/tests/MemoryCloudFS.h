// A fake remote file system for the framework tests: objects and directories kept in memory
// under their cloud location texts, with faults on command (a directory whose listing fails,
// objects whose move fails, a back end that blocks its deletes). Not a model of any store; the
// S3, Google and Azure file systems run the same framework code against real servers.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/DeletedObjectsQueue.h"
#include "tovifs/cloud/RenameTree.h"
#include "tovifs/clientfs/RemoteClientFS.h"

namespace tovi::testing {

// Keeps every object and directory as one entry of an ordered map, keyed by its location without a
// trailing slash. Tests seed it through AddDirectory and AddFile, the framework works on it
// through the overridden file system calls and GetCachedListing, and tests then look at the result
// through Has, Get, CountUnder and the counters. No tree is stored: what lies below a directory is
// the run of keys starting with its key plus "/", and parents are neither required nor created.
// One mutex guards the map, while the public fault sets are filled without it, so set them before
// other threads call in. Several overrides, such as remoteRm and rename, only answer success and
// change nothing.
class MemoryCloudFS : public RemoteClientFS, public RemoteClientFSCommon::RenameListing {
 public:
  // The type is held twice and both must agree: listings go by the directory flag, stat reports
  // the type bits in mode.
  struct Entry {
    bool directory = false;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    PosixTime mtime;
  };

  // Keys are locations without a trailing '/'.
  static std::string Key(std::string path) {
    while (path.size() > 5 && path.back() == '/' && path.compare(path.size() - 3, 3, "://") != 0) {
      path.pop_back();
    }
    return path;
  }
  void AddDirectory(const std::string& path, uint32_t mode = 0755) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Owner and time differ from the zeros mkdir leaves in a new entry, so a test can tell whether
    // attributes were carried over.
    entries_[Key(path)] = Entry{true, S_IFDIR | mode, 1000, 1000, PosixTime{1700000000, 5}};
  }
  void AddFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[Key(path)] = Entry{false, S_IFREG | 0644, 0, 0, PosixTime{}};
  }
  bool Has(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(Key(path)) != 0;
  }
  // Returns a copy, which stays valid after the lock is released.
  std::optional<Entry> Get(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(Key(path));
    return it == entries_.end() ? std::nullopt : std::optional<Entry>(it->second);
  }
  size_t CountUnder(const std::string& root) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    const std::string r = Key(root) + "/";
    for (const auto& [key, entry] : entries_) {
      n += key.compare(0, r.size(), r) == 0 ? 1 : 0;
    }
    return n;
  }

  // Faults.
  std::set<std::string> unlistable;   // listing answers status -1
  // Matched against the source text exactly as remoteMove receives it, whereas the listing faults
  // are looked up by slashless key.
  std::set<std::string> failing_moves;
  std::map<std::string, std::vector<std::string>> extra_children;  // listed but not stored
  std::atomic<int> moves{0};
  std::atomic<int> listings{0};

  std::string_view FsTypeName() const override { return "s3"; }
  std::unique_ptr<ClientFile> remoteOpen(const char*, int, uint32_t, int) override {
    errno = ENOTSUP;
    return nullptr;
  }
  int remoteRm(const char*) override { return 0; }
  int mkdir(const char* path, uint32_t mode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing entry is reused and keeps its owner and time; only type and mode are set.
    auto& e = entries_[Key(path)];
    e.directory = true;
    e.mode = S_IFDIR | (mode & 07777);
    return 0;
  }
  int rmdir(const char* path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = Key(path);
    const std::string below = key + "/";
    // Keys are sorted, so if anything lies below the directory, the first key not less than "key/"
    // already starts with it; one lookup settles emptiness. Removing a missing directory succeeds.
    auto it = entries_.lower_bound(below);
    if (it != entries_.end() && it->first.compare(0, below.size(), below) == 0) {
      errno = ENOTEMPTY;
      return -1;
    }
    entries_.erase(key);
    return 0;
  }
  int rename(const char*, const char*, bool) override { return 0; }
  int readDir(const char*, DirListing&, bool) override { return 0; }
  std::unique_ptr<ClientFile> openExclusive(const char*, int, uint32_t) override { return nullptr; }
  int stat(const char* path, PosixStat& st, bool, bool*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(Key(path));
    if (it == entries_.end()) {
      errno = ENOENT;
      return -1;
    }
    st = PosixStat{};
    st.st_mode = it->second.mode;
    st.st_uid = it->second.uid;
    st.st_gid = it->second.gid;
    st.st_mtim = it->second.mtime;
    return 0;
  }
  bool utimes(const char* path, const SetAttrRecord& a) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(Key(path));
    if (it == entries_.end()) {
      return false;
    }
    // Only permission bits are replaced: S_IFDIR | 0755 given 0700 becomes S_IFDIR | 0700.
    if (a.HasMode()) it->second.mode = (it->second.mode & S_IFMT) | (a.mode & 07777);
    if (a.HasUid()) it->second.uid = a.uid;
    if (a.HasGid()) it->second.gid = a.gid;
    if (a.HasMtime()) it->second.mtime = a.mtime;
    return true;
  }
  std::string readlink(const char*, bool&) override { return std::string(); }
  bool link(const char*, const char*) override { return false; }
  bool symlink(const char*, const char*) override { return false; }
  int statfs(StatfsRecord&, const char*) override { return 0; }
  int remoteMove(const std::string& from, const std::string& to, int, bool, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_moves.count(from) != 0) {
      errno = EIO;
      return -1;
    }
    auto it = entries_.find(Key(from));
    if (it == entries_.end()) {
      errno = ENOENT;
      return -1;
    }
    // Moves this one entry and replaces any at the target; entries below a directory keep their
    // old keys and need their own moves. Inserting into a map leaves the iterator valid for the
    // erase.
    entries_[Key(to)] = it->second;
    entries_.erase(it);
    ++moves;
    return 0;
  }

  Result GetCachedListing(const std::string& directory, const std::shared_ptr<CloudClient>&) override {
    // Counts failed listings too.
    ++listings;
    Result result;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = Key(directory);
    if (unlistable.count(key) != 0) {
      result.status = -1;
      return result;
    }
    const std::string below = key + "/";
    for (auto it = entries_.lower_bound(below);
         it != entries_.end() && it->first.compare(0, below.size(), below) == 0; ++it) {
      if (it->first.find('/', below.size()) != std::string::npos) {
        continue;  // deeper
      }
      const std::string leaf = it->first.substr(below.size());
      if (it->second.directory) {
        // Directory records get back the trailing slash that the keys lack.
        result.records.push_back(std::make_shared<CloudList::TransportRecord>('D', it->first + "/", leaf, "", 0, 0));
      } else {
        result.records.push_back(std::make_shared<CloudList::TransportRecord>('F', it->first, leaf, "", 1, 0));
      }
    }
    auto extra = extra_children.find(key);
    if (extra != extra_children.end()) {
      for (const std::string& name : extra->second) {
        result.records.push_back(std::make_shared<CloudList::TransportRecord>('F', name, "x", "", 1, 0));
      }
    }
    return result;
  }

 private:
  std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

// A client of the tests that is always usable.
class AlwaysReadyClient : public CloudClient {
 public:
  using CloudClient::CloudClient;
  // Locations in the bucket "unreachable" fail the check, which gives tests a client that cannot
  // be used.
  bool VerifyClient() override { return Location().bucket != "unreachable"; }
};

inline void UseReadyClients(CloudClientManager& manager) {
  manager.SetClientFactory([](const CLOUDURI& l, bool alt) {
    return std::make_shared<AlwaysReadyClient>(l, alt);
  });
}

}  // namespace tovi::testing
