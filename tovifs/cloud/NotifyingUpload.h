// An upload that tells its observer how it finally ended: at a successful close or replay, or
// once no further try follows a failure (a failed close that cannot be replayed, or GiveUp
// after the retries of a background close). The cloud file systems record the stored object
// there, so that an upload ending behind a close updates the metadata cache when it ends.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tovifs/files/WriteCache.h"

namespace tovi {

// Thread-safe as the upload it wraps; the observer runs on the thread that ends the upload. An
// upload withdrawn by its writer (Withdraw) tells its observer nothing.
class NotifyingUpload : public UploadHandle {
 public:
  // `result` 0: stored; -1: failed for good. `size`: the bytes written.
  using Observer = std::function<void(int result, uint64_t size)>;

  NotifyingUpload(std::shared_ptr<UploadHandle> upload, Observer observer)
      : upload_(std::move(upload)), observer_(std::move(observer)) {}

  int64_t Write(const char* data, size_t size) override { return upload_->Write(data, size); }
  int64_t WriteZeros(size_t size) override { return upload_->WriteZeros(size); }
  bool Rewrite(uint64_t offset, const char* data, size_t size) override {
    return upload_->Rewrite(offset, data, size);
  }
  int Close() override {
    const int rc = upload_->Close();
    const int saved = errno;
    // A failure that a replay may still mend is told once it is final (GiveUp).
    if (rc != 0 && upload_->CanReplay()) {
      failure_ = saved;
    } else {
      Tell(rc);
    }
    errno = saved;
    return rc;
  }
  void GiveUp() override {
    if (failure_ == 0)
      return;
    const int saved = failure_;
    failure_ = 0;
    Tell(-1);
    errno = saved;
  }
  int Replay() override {
    const int rc = upload_->Replay();
    const int saved = errno;
    if (rc == 0) {
      failure_ = 0;
      Tell(0);
    }
    errno = saved;
    return rc;
  }
  void Cancel(int error) override { upload_->Cancel(error); }
  void Drop(int error) override { upload_->Drop(error); }
  // The writer starts over: the end of this upload is not the file's, and the observer hears
  // nothing of it (a new file cut to nothing is still being created, its create unsettled).
  void Withdraw(int error) override {
    withdrawn_.store(true);
    upload_->Withdraw(error);
  }
  uint64_t Size() const override { return upload_->Size(); }
  uint64_t PrepareCopies() override { return upload_->PrepareCopies(); }
  int CopyStoredRange(uint64_t offset, uint64_t length, bool wait) override {
    return upload_->CopyStoredRange(offset, length, wait);
  }
  bool CanReplay() override { return upload_->CanReplay(); }
  bool HoldsAllBytes() override { return upload_->HoldsAllBytes(); }
  int64_t ReadHeld(uint64_t offset, char* buffer, size_t size) override {
    return upload_->ReadHeld(offset, buffer, size);
  }
  bool SaveHeld(const std::string& path) override { return upload_->SaveHeld(path); }
  void ReleaseHeld() override { upload_->ReleaseHeld(); }
  bool LostHeldBytes() override { return upload_->LostHeldBytes(); }
  uint64_t HeldInMemory() override { return upload_->HeldInMemory(); }

 private:
  void Tell(int rc) {
    if (observer_ && !withdrawn_.load()) {
      const int saved = errno;
      observer_(rc, upload_->Size());
      errno = saved;
    }
  }

  std::shared_ptr<UploadHandle> upload_;
  Observer observer_;
  int failure_ = 0;  // the errno of a failed close not yet told (the thread that ends it)
  std::atomic<bool> withdrawn_{false};  // set by Withdraw, from the writer's thread
};

}  // namespace tovi
