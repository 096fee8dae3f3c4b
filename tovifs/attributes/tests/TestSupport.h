// Shared helpers of the attribute tests: a location parser with the S3 rules for plain buckets,
// listing records, and an in-memory object store. The store is a test double of the object
// store interface (the cloud file systems adapt their object clients to it); a fault switch
// lets a test make chosen calls fail.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/SharePersist/TransportRecord.h"
#include "tovifs/attributes/AttributeObjectStore.h"
#include "tovifs/attributes/ConsolidatedAttributes.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi::testing {

// scheme://bucket/key: bucket = the text up to the next "/", prefix = the key up to and
// including its last "/" ("/" when none), name = the text after the last "/".
inline CLOUDURI ParseLocation(const std::string& text) {
  CLOUDURI u;
  // Without "://" the scheme stays empty and the whole text is split as bucket and key.
  const size_t colon = text.find("://");
  u.scheme = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string rest = colon == std::string::npos ? text : text.substr(colon + 3);
  const size_t slash = rest.find('/');
  u.bucket = rest.substr(0, slash);
  const std::string key = slash == std::string::npos ? "" : rest.substr(slash + 1);
  const size_t last = key.rfind('/');
  u.prefix = last == std::string::npos ? "/" : key.substr(0, last + 1);
  u.name = last == std::string::npos ? key : key.substr(last + 1);
  if (slash == std::string::npos)
    u.name.clear();
  return u;
}

// Bytes as upper-case hexadecimal pairs separated by blanks.
inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index into digits. The byte
  // ED gives indexes 14 and 13.
  for (unsigned char c : bytes) {
    if (!out.empty())
      out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::shared_ptr<CloudList::TransportRecord> Rec(const std::string& name, char kind = 'F',
                                                       uint64_t time_ms = 1000,
                                                       uint64_t size = 0) {
  std::string leaf = name;
  if (!leaf.empty() && leaf.back() == '/')
    leaf.pop_back();
  leaf = leaf.substr(leaf.rfind('/') + 1);
  return std::make_shared<CloudList::TransportRecord>(kind, name, leaf, "", size, time_ms);
}

// Keeps the objects of each bucket in a sorted map under one mutex. Operations of the store
// interface ask the fault switch before they take the mutex, so a fault callback may itself call
// Has or Keys. The public settings are plain members outside that lock.
class InMemoryObjectStore : public AttributeObjectStore {
 public:
  struct Object {
    std::string content;
    uint64_t mtime_ms = 0;
  };

  // Counts objects and common prefixes together. It must be at least 1, because the token of a
  // full page is the key before the current one.
  size_t page_size = 1000;
  // The time given to objects written by Put. It stands still until a test moves it.
  uint64_t now_ms = 1700000000000;
  // Called before each operation ("list", "put", "get", "delete", "head") with the key; a
  // result other than kOk is returned instead of doing the operation.
  std::function<StoreResult(const std::string& op, const std::string& key)> fault;

  // The token is the last key looked at, and the next page starts with the first key after it. A
  // bucket that was never written lists as empty, without an error.
  StoreResult ListPage(const std::string& bucket, const std::string& prefix,
                       const std::string& delimiter, const std::string& token,
                       StorePage& page) override {
    if (auto r = Fault("list", prefix); !r.ok())
      return r;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& objects = buckets_[bucket];
    auto it = token.empty() ? objects.lower_bound(prefix) : objects.upper_bound(token);
    size_t n = 0;
    std::string last_prefix;
    // The token may lie inside a group already reported. With prefix "d/" and token "d/sub/a",
    // last_prefix becomes "d/sub/", so "d/sub/b" does not report that group a second time.
    if (!token.empty() && !delimiter.empty()) {
      const size_t cut = token.find(delimiter, prefix.size());
      if (cut != std::string::npos)
        last_prefix = token.substr(0, cut + 1);
    }
    // Keys are sorted, so the ones sharing the prefix are adjacent and the first mismatch ends the
    // scan.
    for (; it != objects.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      // Tested before the key is used, so a token is handed out only while another matching key
      // remains. If the remaining keys all belong to the group just reported, the next page is
      // empty.
      if (n == page_size) {
        page.next_token = std::prev(it)->first;
        return {};
      }
      const std::string& key = it->first;
      const size_t cut = delimiter.empty() ? std::string::npos : key.find(delimiter, prefix.size());
      if (cut != std::string::npos) {
        const std::string common = key.substr(0, cut + 1);
        // Comparing with the last group alone is enough, because keys of one group are neighbours
        // in the map.
        if (common != last_prefix) {
          page.common_prefixes.push_back(common);
          last_prefix = common;
          ++n;
        }
        continue;
      }
      page.objects.push_back(StoreObject{key, it->second.content.size(), it->second.mtime_ms});
      ++n;
    }
    return {};
  }
  StoreResult Put(const std::string& bucket, const std::string& key,
                  const std::string& content) override {
    if (auto r = Fault("put", key); !r.ok())
      return r;
    std::lock_guard<std::mutex> lock(mutex_);
    buckets_[bucket][key] = Object{content, now_ms};
    return {};
  }
  StoreResult Get(const std::string& bucket, const std::string& key,
                  std::string& content) override {
    if (auto r = Fault("get", key); !r.ok())
      return r;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& objects = buckets_[bucket];
    auto it = objects.find(key);
    // A missing key leaves content unchanged.
    if (it == objects.end())
      return StoreResult{StoreStatus::kNotFound, 404, "NoSuchKey"};
    content = it->second.content;
    return {};
  }
  StoreResult Delete(const std::string& bucket, const std::string& key) override {
    if (auto r = Fault("delete", key); !r.ok())
      return r;
    std::lock_guard<std::mutex> lock(mutex_);
    // Deleting a missing key succeeds, as it does on S3.
    buckets_[bucket].erase(key);
    return {};
  }
  StoreResult Head(const std::string& bucket, const std::string& key) override {
    if (auto r = Fault("head", key); !r.ok())
      return r;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& objects = buckets_[bucket];
    if (objects.find(key) == objects.end())
      return StoreResult{StoreStatus::kNotFound, 404, "Not Found"};
    return {};
  }

  // Test access.
  void PutAt(const std::string& bucket, const std::string& key, uint64_t mtime_ms,
             const std::string& content = "") {
    // Skips the fault switch and now_ms, so a test can lay out objects of any age while faults are
    // set.
    std::lock_guard<std::mutex> lock(mutex_);
    buckets_[bucket][key] = Object{content, mtime_ms};
  }
  std::vector<std::string> Keys(const std::string& bucket, const std::string& prefix = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    // The keys come back in map order, which is ascending by bytes.
    std::vector<std::string> keys;
    for (const auto& [key, o] : buckets_[bucket])
      if (key.compare(0, prefix.size(), prefix) == 0)
        keys.push_back(key);
    return keys;
  }
  bool Has(const std::string& bucket, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return buckets_[bucket].count(key) > 0;
  }

 private:
  // With no callback set, the default result counts as ok and the operation goes ahead.
  StoreResult Fault(const std::string& op, const std::string& key) {
    return fault ? fault(op, key) : StoreResult{};
  }
  // Not recursive, so no method may call another locking method while it holds it.
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, Object>> buckets_;
};

}  // namespace tovi::testing
