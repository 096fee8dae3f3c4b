// The bucket views of the end-to-end tests.
#include "tests/e2e/BucketView.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "cloudapi/s3/S3ApiClient.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

namespace fs = std::filesystem;

// Maps names to paths below the backing directory. Keys is not overridden, so a caller gets the
// nullopt of the base class and has to allow for it.
class LocalView : public BucketView {
 public:
  explicit LocalView(std::string backing) : backing_(std::move(backing)) {}
  std::string Read(const std::string& name) override { return ReadFile(B(name)); }
  bool Put(const std::string& name, const std::string& data) override {
    std::error_code ec;
    // WriteFile needs the parent to exist. Several writers of PutAll may make the same directory
    // at once, which is no error; ec is not read, and the result is that of WriteFile.
    fs::create_directories(fs::path(B(name)).parent_path(), ec);
    return WriteFile(B(name), data);
  }
  bool Delete(const std::string& name) override {
    std::error_code ec;
    fs::remove(B(name), ec);
    // Removing a missing file returns false from fs::remove but leaves ec clear. Testing ec rather
    // than the return value gives true for it, as the interface promises.
    return !ec;
  }
  bool Exists(const std::string& name) override {
    std::error_code ec;
    // symlink_status does not follow links: a dangling link exists here, and in IsDirectory a link
    // to a directory is not a directory.
    return fs::exists(fs::symlink_status(B(name), ec));
  }
  bool IsDirectory(const std::string& name) override {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(B(name), ec));
  }
  std::set<std::string> Names(const std::string& dir) override {
    std::set<std::string> names;
    std::error_code ec;
    // A directory that cannot be opened gives the end iterator, so the result is an empty set.
    // Unlike in the S3 view, no names are filtered out.
    for (const auto& entry : fs::directory_iterator(dir.empty() ? backing_ : B(dir), ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  std::string B(const std::string& name) const { return backing_ + "/" + name; }
  std::string backing_;
};

// Keys of the hidden attribute directories the file system keeps beside objects.
bool IsHiddenName(const std::string& name) {
  // True only when the name begins with the marker; rfind from position 0 looks nowhere else.
  return name.rfind("\x2E\xF3\xBB\xBE\x80", 0) == 0;
}

// Each method fills a request of its own and only reads bucket_ and client_. PutAll depends on
// this, and on the client taking concurrent calls, when it runs Put from several threads on one
// view. Keep per-call state out of the members.
class S3View : public BucketView {
 public:
  explicit S3View(const S3Target& target) : bucket_(target.bucket) {
    s3api::S3ClientConfig config;
    config.endpoint = target.endpoint;
    config.scheme = "http";
    // The bucket goes into the path of the URL. As a part of the host name it would have to
    // resolve, which a numeric local address cannot offer.
    config.virtual_addressing = false;
    config.credentials = {target.access_key, target.secret_key, ""};
    client_ = std::make_shared<s3api::S3ApiClient>(config);
  }
  std::string Read(const std::string& name) override {
    s3api::GetObjectRequest g;
    g.bucket = bucket_;
    g.key = name;
    auto o = client_->GetObject(g);
    return o.IsSuccess() ? o.result.body : std::string();
  }
  bool Put(const std::string& name, const std::string& data) override {
    s3api::PutObjectRequest p;
    p.bucket = bucket_;
    p.key = name;
    p.body = data;
    return client_->PutObject(p).IsSuccess();
  }
  bool Delete(const std::string& name) override {
    s3api::DeleteObjectRequest d;
    d.bucket = bucket_;
    d.key = name;
    return client_->DeleteObject(d).IsSuccess();
  }
  bool Exists(const std::string& name) override {
    s3api::HeadObjectRequest h;
    h.bucket = bucket_;
    h.key = name;
    // A directory may exist only through the keys below it, with no object of its own name, so a
    // failed HEAD is followed by a listing.
    return client_->HeadObject(h).IsSuccess() || IsDirectory(name);
  }
  bool IsDirectory(const std::string& name) override {
    s3api::ListObjectsV2Request l;
    l.bucket = bucket_;
    l.prefix = name + "/";
    l.max_keys = 1;
    auto o = client_->ListObjectsV2(l);
    // An object named "d/" matches the prefix "d/" as well, so an empty directory kept as such a
    // marker counts. A failed listing reads as no directory.
    return o.IsSuccess() && (!o.result.objects.empty() || !o.result.common_prefixes.empty());
  }
  std::set<std::string> Names(const std::string& dir) override {
    std::set<std::string> names;
    s3api::ListObjectsV2Request l;
    l.bucket = bucket_;
    l.prefix = dir.empty() ? std::string() : dir + "/";
    l.delimiter = "/";
    for (;;) {
      auto o = client_->ListObjectsV2(l);
      if (!o.IsSuccess()) {
        names.insert("<listing failed: " + o.error_code + ">");
        return names;
      }
      for (const auto& object : o.result.objects) {
        // The key equal to the prefix, the directory's own marker, becomes "" here and is skipped.
        std::string name = object.key.substr(l.prefix.size());
        if (!name.empty() && !IsHiddenName(name)) names.insert(name);
      }
      // Taken by value because it is cut down: in directory "d", "d/sub/" becomes "sub/" and then
      // "sub". An object and a prefix of the same name merge in the set.
      for (std::string prefix : o.result.common_prefixes) {
        prefix = prefix.substr(l.prefix.size());
        if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        if (!prefix.empty() && !IsHiddenName(prefix)) names.insert(prefix);
      }
      // Both conditions are needed: a truncated page without a token would lead to a request for
      // the first page again, without end.
      if (!o.result.is_truncated || o.result.next_continuation_token.empty()) return names;
      l.continuation_token = o.result.next_continuation_token;
    }
  }
  std::optional<std::set<std::string>> Keys(const std::string& prefix) override {
    std::set<std::string> keys;
    s3api::ListObjectsV2Request l;
    l.bucket = bucket_;
    l.prefix = prefix;
    for (;;) {
      auto o = client_->ListObjectsV2(l);
      if (!o.IsSuccess()) {
        // An entry in the set rather than nullopt, so that a failed listing is not mistaken for a
        // view that cannot list.
        keys.insert("<listing failed: " + o.error_code + ">");
        return keys;
      }
      for (const auto& object : o.result.objects) keys.insert(object.key);
      if (!o.result.is_truncated || o.result.next_continuation_token.empty()) return keys;
      l.continuation_token = o.result.next_continuation_token;
    }
  }
  // Lends the client to CreateS3Bucket and DeleteS3Bucket for the bucket requests that BucketView
  // has no methods for.
  std::shared_ptr<s3api::S3ApiClient> client() const { return client_; }

 private:
  std::string bucket_;
  std::shared_ptr<s3api::S3ApiClient> client_;
};

}  // namespace

// The writers share one counter, and each takes the next index until the list is used up. With 3
// objects and 2 threads, indexes 0, 1 and 2 are handed out once each, and 3 and 4 end the two
// loops. A failed Put clears ok but does not stop the rest. `threads` must be at least 1, as only
// the writers store anything.
bool BucketView::PutAll(const std::vector<std::pair<std::string, std::string>>& objects,
                        int threads) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> writers;
  for (int i = 0; i < threads; ++i) {
    writers.emplace_back([&] {
      for (size_t at = next++; at < objects.size(); at = next++) {
        if (!Put(objects[at].first, objects[at].second)) ok = false;
      }
    });
  }
  // The lambdas hold references to the locals here, so all writers must end before the return; ok
  // is final only then.
  for (std::thread& t : writers) t.join();
  return ok.load();
}

std::unique_ptr<BucketView> LocalBucketView(const std::string& backing) {
  return std::make_unique<LocalView>(backing);
}

std::unique_ptr<BucketView> S3BucketView(const S3Target& target) {
  return std::make_unique<S3View>(target);
}

std::string CreateS3Bucket(const S3Target& target, const char* posix) {
  S3View view(target);
  s3api::BucketRequest b;
  b.bucket = target.bucket;
  auto o = view.client()->CreateBucket(b);
  if (!o.IsSuccess()) return "CreateBucket " + target.bucket + ": " + o.error_code;
  // Only null leaves the tag out. Another string, "false" included, is stored as the tag's value.
  if (posix == nullptr) return std::string();
  // POSIX attributes on ("true"), as `tovimgr setposix s3://BUCKET true` leaves the bucket.
  s3api::PutBucketTaggingRequest tags;
  tags.bucket = target.bucket;
  tags.tags = {{"toviposix", posix}};
  auto t = view.client()->PutBucketTagging(tags);
  // The bucket stays behind when only the tagging fails.
  return t.IsSuccess() ? std::string() : "PutBucketTagging " + target.bucket + ": " + t.error_code;
}

std::string DeleteS3Bucket(const S3Target& target) {
  S3View view(target);
  // Each round lists from the start, without a continuation token, because the keys of the round
  // before are gone. With 2500 objects in pages of 1000, three rounds delete and the fourth finds
  // nothing.
  for (;;) {
    s3api::ListObjectsV2Request list;
    list.bucket = target.bucket;
    auto listed = view.client()->ListObjectsV2(list);
    if (!listed.IsSuccess()) return "ListObjectsV2 " + target.bucket + ": " + listed.error_code;
    if (listed.result.objects.empty()) break;
    for (const s3api::ObjectSummary& object : listed.result.objects) {
      s3api::DeleteObjectRequest d;
      d.bucket = target.bucket;
      d.key = object.key;
      auto deleted = view.client()->DeleteObject(d);
      // Returning here also ends the outer loop, which would otherwise list the same key again and
      // again.
      if (!deleted.IsSuccess()) return "DeleteObject " + object.key + ": " + deleted.error_code;
    }
  }
  // S3 refuses to delete a bucket that still holds objects, so this comes after the loop has seen
  // an empty listing.
  s3api::BucketRequest b;
  b.bucket = target.bucket;
  auto o = view.client()->DeleteBucket(b);
  return o.IsSuccess() ? std::string() : "DeleteBucket " + target.bucket + ": " + o.error_code;
}

}  // namespace tovi::e2e
