// The view of a Google bucket of the project's GCS test server, read and written with the
// wire client and the volume's own service-account key, as another client of the bucket would.
#include <memory>

#include "cloudapi/gcs/GcsClient.h"
#include "cloudapi/gcs/GcsCredentials.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

// Keys of the hidden attribute directories the file system keeps beside objects.
bool IsHiddenName(const std::string& name) {
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test; the same bytes later in a name do not hide it.
  return name.rfind("\x2E\xF3\xBB\xBE\x80", 0) == 0;
}

class GSView : public BucketView {
 public:
  explicit GSView(const GSTarget& target) : bucket_(target.bucket) {
    gcs::GcsClientConfig config;
    config.endpoint = target.endpoint;
    auto info = gcs::ParseServiceAccountJson(target.key_json);
    if (info.ok()) {
      config.credentials = std::make_shared<gcs::ServiceAccountCredentials>(
          info.result, gcs::ServiceAccountOptions{});
    }
    client_ = std::make_shared<gcs::GcsClient>(config);
  }
  // A failed read and an empty object both give an empty string; Exists tells them apart.
  std::string Read(const std::string& name) override {
    gcs::ReadObjectRequest r;
    r.bucket = bucket_;
    r.name = name;
    auto o = client_->ReadObject(r);
    return o.ok() ? o.result.body : std::string();
  }
  bool Put(const std::string& name, const std::string& data) override {
    gcs::InsertObjectRequest r;
    r.bucket = bucket_;
    r.name = name;
    r.contents = data;
    return client_->InsertObject(r).ok();
  }
  bool Delete(const std::string& name) override {
    auto o = client_->DeleteObject({bucket_, name, {}});
    // An object that is already absent counts as deleted, so a repeated Delete succeeds.
    return o.ok() || o.http_status == 404;
  }
  bool Exists(const std::string& name) override {
    // The listing is asked for only when no object has exactly this name; a name with nothing but
    // keys below it exists too.
    return client_->GetObjectMetadata({bucket_, name, {}}).ok() || IsDirectory(name);
  }
  bool IsDirectory(const std::string& name) override {
    gcs::ListObjectsRequest l;
    l.bucket = bucket_;
    // The slash keeps siblings out: "a" looks for "a/", which "ab" does not match. One entry is
    // enough, be it an object, the key "a/" itself or a deeper prefix.
    l.prefix = name + "/";
    l.delimiter = "/";
    l.max_results = 1;
    auto o = client_->ListObjects(l);
    return o.ok() && (!o.result.items.empty() || !o.result.prefixes.empty());
  }
  std::set<std::string> Names(const std::string& dir) override {
    std::set<std::string> names;
    gcs::ListObjectsRequest l;
    l.bucket = bucket_;
    // The top level needs an empty prefix, as "/" would match only keys that begin with a slash.
    l.prefix = dir.empty() ? std::string() : dir + "/";
    l.delimiter = "/";
    const gcs::Status walked =
        client_->ListAllObjects(l, [&](const gcs::ObjectMetadata* object, const std::string* p) {
          // A null object means that the entry is a common prefix, held in p. For dir "a", the key
          // "a/b/c" arrives as "a/b/", is cut to "b/" and then to "b"; the key "a/" becomes empty
          // and is dropped. The set merges an object and a directory of the same name.
          std::string name = (object != nullptr ? object->name : *p).substr(l.prefix.size());
          if (!name.empty() && name.back() == '/') name.pop_back();
          if (!name.empty() && !IsHiddenName(name)) names.insert(name);
          return true;
        });
    // The error joins the names gathered so far, so a broken listing does not pass for an empty
    // directory.
    if (!walked.ok()) names.insert("<listing failed: " + walked.message + ">");
    return names;
  }
  // Without a delimiter the listing goes down through all levels, and keys stay whole, with hidden
  // names and trailing slashes kept, unlike in Names.
  std::optional<std::set<std::string>> Keys(const std::string& prefix) override {
    std::set<std::string> keys;
    gcs::ListObjectsRequest l;
    l.bucket = bucket_;
    l.prefix = prefix;
    const gcs::Status walked =
        client_->ListAllObjects(l, [&](const gcs::ObjectMetadata* object, const std::string* p) {
          keys.insert(object != nullptr ? object->name : *p);
          return true;
        });
    if (!walked.ok()) keys.insert("<listing failed: " + walked.message + ">");
    return keys;
  }

 private:
  std::string bucket_;
  std::shared_ptr<gcs::GcsClient> client_;
};

}  // namespace

std::unique_ptr<BucketView> GSBucketView(const GSTarget& target) {
  return std::make_unique<GSView>(target);
}

}  // namespace tovi::e2e
