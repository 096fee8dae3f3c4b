// What the end-to-end tests see of a mounted volume's bucket from outside the mount: a
// testLocal bucket's backing directory, or an S3 bucket read and written with the wire client
// (as another client of the bucket would).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovi::e2e {

struct S3Target;
struct GSTarget;

// Names are relative to the bucket's top, "/"-separated. Not thread-safe unless said.
class BucketView {
 public:
  virtual ~BucketView() = default;
  // The object's bytes; "" when there is none.
  virtual std::string Read(const std::string& name) = 0;
  // Stores an object (a file, with the parent directories a local bucket needs). Thread-safe.
  virtual bool Put(const std::string& name, const std::string& data) = 0;
  // Removes the object `name` (a file) as another client of the service would; true when the
  // service took the removal (also of a name it did not hold).
  virtual bool Delete(const std::string& name) = 0;
  // Whether `name` is a file or a directory.
  virtual bool Exists(const std::string& name) = 0;
  virtual bool IsDirectory(const std::string& name) = 0;
  // The names directly inside directory `dir` ("" for the top).
  virtual std::set<std::string> Names(const std::string& dir) = 0;
  // Every key that starts with `prefix`, the hidden attribute objects included, as the service
  // lists them (no delimiter); nullopt when this view cannot list raw keys.
  virtual std::optional<std::set<std::string>> Keys(const std::string& /*prefix*/) {
    return std::nullopt;
  }

  // Puts every (name, data) with `threads` writers at once; whether all succeeded.
  bool PutAll(const std::vector<std::pair<std::string, std::string>>& objects, int threads);
};

std::unique_ptr<BucketView> LocalBucketView(const std::string& backing);
std::unique_ptr<BucketView> S3BucketView(const S3Target& target);
std::unique_ptr<BucketView> GSBucketView(const GSTarget& target);
// Creates the bucket of `target` with its "toviposix" tag set to `posix` (no tag when null, as
// a bucket that tovimgr never touched); an empty string, or what went wrong.
std::string CreateS3Bucket(const S3Target& target, const char* posix = "true");
// Removes every object of the bucket of `target`, then the bucket (so that a mount's requests
// on it fail); an empty string, or what went wrong.
std::string DeleteS3Bucket(const S3Target& target);

}  // namespace tovi::e2e
