// The base of the back ends that present object storage (the cloud file systems and the test
// back ends over a local directory): the operations the selector, the aggregate file system
// and the resolver use beyond ClientFS. The cloud framework extends this class with its own
// operations after these.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tovifs/clientfs/ClientFile.h"
#include "tovifs/foundation/CLOUDURI.h"

namespace tovi {

// Packs up to four leading letters or digits of text into a 32-bit code, the first character
// in the top byte ("ROOT" gives 0x524F4F54).
uint32_t PackShortName(const char* text, size_t length);

// A 64-bit identifier of path: with a non-empty prefix, one trailing "/" of path is dropped and
// the prefix put in front; the text is hashed (FNV-1a), the first two characters of path go
// into the top two bytes, and the value is marked with 0x8000000080000000.
uint64_t MakeBucketDeviceId(const char* prefix, const char* path);

// The process-wide mutex that guards the first creation of the cloud client managers; the
// selector's fork hooks hold it across a fork.
std::mutex& GetClientManagerLock();

// Thread-safe as far as the derived back end is; the pin-state pointer is atomic.
class RemoteClientFS : public ClientFS {
 public:
  // rm goes to remoteRm, open to remoteOpen (last argument 0).
  int rm(const char* path) override { return remoteRm(path); }
  std::unique_ptr<ClientFile> open(const char* path, int flags, uint32_t mode) override {
    return remoteOpen(path, flags, mode, 0);
  }
  // stat, then SetFromStat into a new record; null when stat fails.
  std::unique_ptr<NFSFileAttrib> newStat(const char* path) override;
  // Base answer: the record is cleared, ENOTSUP, -1.
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override;
  // Directories; non-directories are regular files and symbolic links only.
  bool isOfType(const char* path, bool non_directory) override;
  // 1024 and 1024.
  bool getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) override;
  // ENOTSUP, false.
  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int flags) override;
  bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) override;
  bool listXattr(const char* path, std::vector<std::string>& names) override;
  bool removeXattr(const char* path, const char* name) override;
  bool pathQuery(const char* path, int64_t length) override;

  // The scheme name the back end is registered under ("s3", "testLocal", ...); static text.
  virtual std::string_view FsTypeName() const = 0;
  // PackShortName of FsTypeName; the device number of stat answers of the test back ends.
  virtual uint32_t FsTypeCode() const;
  // The helper program of the back end (empty for none).
  virtual std::string HelperProgramName() const { return std::string(); }
  // How many leading components of a remainder or location name the bucket. Base: 1.
  virtual int BucketComponentCount(const char* /*path*/) const { return 1; }
  // Opens path; the last argument is reserved. A new file, or null with errno.
  virtual std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, uint32_t mode,
                                                 int reserved) = 0;
  // Deletes the object at path; 0 or -1 with errno.
  virtual int remoteRm(const char* path) = 0;
  // The remainder unchanged when it already holds "<scheme>://"; otherwise FsTypeName + "://"
  // + remainder ("" and "/" give FsTypeName + "://").
  virtual std::string ToCloudUri(const char* remainder) const;

  virtual void OnForkPrepare() {}
  virtual void OnForkChild() {}
  virtual void OnForkParent() {}
  // Stops the back end's background work.
  virtual void Shutdown(bool /*final_shutdown*/) {}
  // Starts the back end's background work.
  virtual void StartBackground() {}
  // Stores the pin-state callback pointer and returns the previous one.
  virtual void* SetUserData(void* data) { return user_data_.exchange(data); }
  // The location of a path of this back end, as its client manager parses it. Base: empty.
  virtual CLOUDURI ParseCloudUri(const char* /*path*/) { return CLOUDURI{}; }
  // Nonzero when a server-side copy between the two paths is possible. Base: 0.
  virtual int CanCopyBetween(const char* /*first*/, const char* /*second*/) { return 0; }
  // A text identifying the object's current version (its entity tag). Base: empty.
  virtual std::string GetVersionTag(const char* /*path*/) { return std::string(); }

 private:
  std::atomic<void*> user_data_{nullptr};
};

}  // namespace tovi
