// Google Cloud Storage uploads: resumable sessions and composed part objects.
#include "tovifs/cloud/gs/GSUploadFileHandler.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/GSPathSupport.h"
#include "tovifs/cloud/OwnVersions.h"
#include "tovifs/cloud/RequestOptions.h"
#include "tovifs/files/UploadLimits.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {
namespace {

gcs::RequestOptions UploadOptions(const GSClient& client) {
  gcs::RequestOptions options = client.BaseOptions();
  const GSWriteEncryption e = WriteEncryptionOptions();
  if (e.key.has_value()) {
    options.encryption_key.key_base64 = e.key->key_base64;
    options.encryption_key.sha256_base64 = e.key->sha256_base64;
  }
  if (e.kms_key_name.has_value()) options.kms_key_name = *e.kms_key_name;
  return options;
}

// The bytes of an upload in pieces: up to `length` bytes at `offset` into `buffer`, the count
// or -1.
using ByteSource = std::function<int64_t(uint64_t offset, char* buffer, size_t length)>;

ByteSource BytesOf(std::string_view body) {
  return [body](uint64_t offset, char* buffer, size_t length) -> int64_t {
    if (offset > body.size())
      return -1;
    const size_t n = std::min<size_t>(length, body.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, body.data() + offset, n);
    return static_cast<int64_t>(n);
  };
}

// Whether the object `name` holds exactly the `size` bytes that `bytes` gives, by the digest
// the object carries: its MD5 where it has one, else its CRC-32C (a composite object carries
// only that). The object is looked at under the retry policy. 1: it does (its metadata in
// `*out`); 0: another object holds the name; -1: nothing is decided (there is no object, it
// could not be looked at, the bytes could not be read, or the object carries no digest), so a
// later try may still store the bytes.
int StoredObjectHolds(GSClient& client, const std::string& bucket, const std::string& name,
                      uint64_t size, const ByteSource& bytes, const char* label,
                      gcs::ObjectMetadata* out) {
  gcs::ObjectRequest look{bucket, name, client.BaseOptions()};
  auto stored = client.GetObjectMetadataRetried(label, look);
  if (stored.code == gcs::StatusCode::kNotFound)
    return -1;
  if (!stored.ok()) {
    LogPrintf(kLogWarning, "%s in bucket %s could not be looked at (tried again later): %s",
              name.c_str(), bucket.c_str(), stored.message.c_str());
    return -1;
  }
  if (stored.result.size != static_cast<int64_t>(size))
    return 0;
  const bool by_md5 = !stored.result.md5_hash.empty();
  if (!by_md5 && stored.result.crc32c.empty()) {
    LogPrintf(kLogWarning, "%s in bucket %s carries no digest to compare with its upload",
              name.c_str(), bucket.c_str());
    return -1;
  }
  const std::string digest = by_md5 ? gcs::Md5Base64Of(bytes, size) : gcs::Crc32cBase64Of(bytes, size);
  if (digest.empty()) {
    LogPrintf(kLogWarning, "The bytes of %s could not be read to compare with the object (tried "
              "again later)", name.c_str());
    return -1;
  }
  if (digest != (by_md5 ? stored.result.md5_hash : stored.result.crc32c))
    return 0;
  if (out != nullptr)
    *out = stored.result;
  return 1;
}

// Whether a failed try of a store may have been done by the service all the same: no answer
// arrived, or one (a cut or unreadable answer, a 5xx) after which the service may have stored.
bool MayHaveStored(const gcs::Status& s) {
  return !s.ok() && (s.http_status == 0 || s.retryable);
}

// After a store of `size` bytes as `name` only where the bucket held none of the name was
// refused (412): whether the object is the one these bytes made (StoredObjectHolds; an earlier
// try, of this store or of an earlier upload of the file, may have stored it without its answer
// arriving; the object is looked at whatever the tries saw). 1: this store's own (its metadata
// in `*out`); 0: another writer's; -1: nothing is decided (the later tries look again).
int RefusedStoreIsOwn(GSClient& client, const std::string& bucket, const std::string& name,
                      uint64_t size, const ByteSource& bytes, const char* label,
                      gcs::ObjectMetadata* out) {
  const int own = StoredObjectHolds(client, bucket, name, size, bytes, label, out);
  if (own > 0) {
    LogPrintf(kLogDebug, "Upload of %s: an earlier try whose answer was lost stored it",
              name.c_str());
  } else if (own == 0) {
    LogPrintf(kLogError,
              "Failed to upload %s to bucket %s: another writer stored the name meanwhile (not "
              "overwritten)",
              name.c_str(), bucket.c_str());
  }
  return own;
}

// The store of an object by a write file has made `stored`: the file's next store builds on
// it, and an object of its bytes is the file's own.
void RecordStore(GSStoredGeneration* version, const gcs::ObjectMetadata& stored) {
  if (stored.generation > 0)
    NoteOwnVersion(stored.bucket, stored.name, std::to_string(stored.generation), stored.etag);
  if (version == nullptr)
    return;
  version->SetStored(stored.generation > 0 ? stored.generation : -1);
  // An answer without the object's version, size or tag leaves the upload's end to ask.
  if (stored.generation > 0 && stored.size >= 0 && !stored.etag.empty())
    version->SetStoredObject(stored);
  if (!stored.md5_hash.empty())
    version->AddStoredDigest(stored.md5_hash);
  if (!stored.crc32c.empty())
    version->AddStoredDigest("crc32c:" + stored.crc32c);
}

// The ifGenerationMatch of a store made over the version of its write file
// (GSFlatUploadFileHandler::SetFileVersion): the generation the file builds on, or, where it
// builds on none (`*builds_on_stored` false), the object's right before the store (0: there
// is none). Nothing when the object could not be looked at: the store then goes without one.
std::optional<int64_t> GenerationToBuildOn(GSClient& client, const std::string& bucket,
                                           const std::string& name,
                                           const GSStoredGeneration& version,
                                           bool* builds_on_stored) {
  const int64_t base = version.Base();
  *builds_on_stored = base > 0;
  if (base > 0)
    return base;
  gcs::ObjectRequest look{bucket, name, client.BaseOptions()};
  auto now =
      client.GetObjectMetadataRetried("GSUploadFileHandler::GenerationToBuildOn::GetObject", look);
  if (now.ok() && now.result.generation > 0)
    return now.result.generation;
  if (now.code == gcs::StatusCode::kNotFound)
    return 0;
  LogPrintf(kLogWarning, "%s in bucket %s could not be looked at before its store: stored "
            "without a condition on its generation", name.c_str(), bucket.c_str());
  return std::nullopt;
}

enum class Refusal { kOwn, kStoreOver, kReplaced, kUndecided };

// After a store of `size` bytes as `name` over a generation was refused (412), what the
// object is now: this store's own (it holds exactly these bytes: a try whose answer was lost
// stored them; its metadata in `*out`); to be stored over (`*over`, 0 when the object is gone):
// an earlier store of the file made it, or the store does not build on the old bytes; another
// writer's (the store builds on bytes that were replaced); or not to be told yet.
Refusal LookAfterRefusal(GSClient& client, const std::string& bucket, const std::string& name,
                         uint64_t size, const ByteSource& bytes, bool builds_on_stored,
                         const GSStoredGeneration& version, const char* label,
                         gcs::ObjectMetadata* out, int64_t* over) {
  if (StoredObjectHolds(client, bucket, name, size, bytes, label, out) > 0) {
    LogPrintf(kLogDebug, "Upload of %s: an earlier try whose answer was lost stored it",
              name.c_str());
    return Refusal::kOwn;
  }
  gcs::ObjectRequest look{bucket, name, client.BaseOptions()};
  auto now = client.GetObjectMetadataRetried(label, look);
  const bool gone = now.code == gcs::StatusCode::kNotFound;
  if (!now.ok() && !gone) {
    LogPrintf(kLogWarning, "The upload of %s was refused and the object could not be looked at: "
              "tried again later", name.c_str());
    return Refusal::kUndecided;
  }
  const bool ours =
      !gone && ((!now.result.md5_hash.empty() && version.HasStoredDigest(now.result.md5_hash)) ||
                (!now.result.crc32c.empty() &&
                 version.HasStoredDigest("crc32c:" + now.result.crc32c)));
  if (builds_on_stored && !ours) {
    LogPrintf(kLogError, "gs://%s/%s was replaced by another writer: not merged", bucket.c_str(),
              name.c_str());
    return Refusal::kReplaced;
  }
  // An earlier store of this file moved the generation (its answer lost, or given up on and
  // reaching the service later), or this store replaces whatever is there.
  LogPrintf(kLogDebug, "The upload of %s met a changed object (%s); stored over it now",
            name.c_str(), gone ? "gone" : ours ? "an earlier store of the file" : "replaced");
  *over = gone ? 0 : now.result.generation;
  return Refusal::kStoreOver;
}

// One media upload of `body` as `name`, retried while another try may help. With
// `only_if_absent` the object is stored only where the bucket holds none of the name
// (ifGenerationMatch=0): a refusal is this store's own when the object holds exactly these
// bytes (RefusedStoreIsOwn); another writer's object is never overwritten (false, with
// `*taken` set).
// With `version` (and not `only_if_absent`) the store is made over the generation it builds
// on (GenerationToBuildOn); a refusal is looked into (LookAfterRefusal): stored over the object
// as it is now where that is right, `*taken` set where another writer replaced it.
bool InsertWhole(GSClient& client, const std::string& bucket, const std::string& name,
                 std::string_view body, const char* label, gcs::ObjectMetadata* out,
                 bool only_if_absent = false, bool* taken = nullptr,
                 GSStoredGeneration* version = nullptr) {
  auto storage = client.storage();
  if (storage == nullptr) return false;
  gcs::InsertObjectRequest request;
  request.bucket = bucket;
  request.name = name;
  request.contents = body;
  request.options = UploadOptions(client);
  if (only_if_absent)
    request.options.if_generation_match = 0;
  bool builds_on_stored = false;
  if (!only_if_absent && version != nullptr)
    request.options.if_generation_match =
        GenerationToBuildOn(client, bucket, name, *version, &builds_on_stored);
  const bool over_version = !only_if_absent && request.options.if_generation_match.has_value();
  bool maybe_stored = false;  // a try may have stored the body though it failed
  auto store = [&] {
    RetryExponential retry = client.MakeRetry(label, 10, 10, 1000, 3.0f);
    return retry.Execute(
        [&] {
          auto r = storage->InsertObject(request);
          maybe_stored = maybe_stored || MayHaveStored(r);
          return r;
        },
        [](const auto& r) { return r.ok() || (!r.retryable && r.http_status != 0); });
  };
  auto o = store();
  // Each round follows a change of the object that this file made, or, for a store that does
  // not build on the old bytes, any writer's: bounded all the same.
  for (int round = 0; over_version && round < 8 && !o.ok() &&
                      o.code == gcs::StatusCode::kFailedPrecondition;
       ++round) {
    int64_t over = 0;
    gcs::ObjectMetadata own;
    const Refusal refusal = LookAfterRefusal(client, bucket, name, body.size(), BytesOf(body),
                                             builds_on_stored, *version, label, &own, &over);
    if (refusal == Refusal::kOwn) {
      RecordStore(version, own);
      if (out != nullptr) *out = std::move(own);
      return true;
    }
    if (refusal == Refusal::kReplaced) {
      if (taken != nullptr)
        *taken = true;
      return false;
    }
    if (refusal != Refusal::kStoreOver)
      break;
    request.options.if_generation_match = over;
    o = store();
  }
  if (!o.ok() && only_if_absent && o.code == gcs::StatusCode::kFailedPrecondition) {
    const int own = RefusedStoreIsOwn(client, bucket, name, body.size(), BytesOf(body), label, out);
    if (own == 0 && taken != nullptr)
      *taken = true;
    return own > 0;
  }
  if (!o.ok() && maybe_stored && o.code != gcs::StatusCode::kFailedPrecondition) {
    // Every try ended without an answer that tells: one the service did may have stored the
    // body, which the object then holds exactly (a refusal was looked into above).
    gcs::ObjectMetadata own;
    if (StoredObjectHolds(client, bucket, name, body.size(), BytesOf(body), label, &own) > 0) {
      LogPrintf(kLogDebug, "Upload of %s: a try whose answer was lost stored it", name.c_str());
      RecordStore(version, own);
      if (out != nullptr) *out = std::move(own);
      return true;
    }
  }
  if (!o.ok()) {
    LogPrintf(kLogWarning, "Failed to upload %s to bucket %s: %s", name.c_str(), bucket.c_str(),
              o.message.c_str());
    return false;
  }
  RecordStore(version, o.result);
  if (out != nullptr) *out = o.result;
  return true;
}

std::string DirectoryOf(const std::string& key) {
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
}

}  // namespace

// ---- resumable ----

GSFlatUploadFileHandler::GSFlatUploadFileHandler(std::shared_ptr<GSClient> client, CLOUDURI uri,
                                                 uint64_t part_size)
    : CloudUploadFileHandler(uri, part_size, 1),  // a session takes its bytes in order
      client_(std::move(client)),
      name_(CloudUriKey(uri)) {}

GSFlatUploadFileHandler::~GSFlatUploadFileHandler() { AbandonUpload(); }

uint64_t GSFlatUploadFileHandler::MaxObjectSize() const {
  return ObjectLimitsFor(UploadBackEnd::kGoogleFlat).size;
}

void GSFlatUploadFileHandler::ResetForReplay() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  session_ = gcs::ResumableSession();  // a replay opens a session of its own
  stored_etag_.clear();
}

std::string GSFlatUploadFileHandler::StoredVersionTag() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (!multipart()) return stored_etag_;
  return session_.done ? session_.metadata.etag : std::string();
}

std::string GSFlatUploadFileHandler::OpenUpload() {
  auto storage = client_->storage();
  if (storage == nullptr) return kNullUpload;
  gcs::ResumableUploadRequest request = SessionRequest(CarriedMetadata());
  if (!only_if_absent_ && version_ != nullptr) {
    // The session is made over the generation its bytes build on; a replay after a refusal
    // that decided to store over the object as it then was goes over that one.
    std::optional<int64_t> over;
    bool builds_on_stored = false;
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      over = store_over_;
      store_over_.reset();
      builds_on_stored = session_builds_on_stored_;
    }
    if (!over.has_value())
      over = GenerationToBuildOn(*client_, uri().bucket, name_, *version_, &builds_on_stored);
    request.options.if_generation_match = over;
    std::lock_guard<std::mutex> lock(session_mutex_);
    session_builds_on_stored_ = builds_on_stored;
    session_over_version_ = over.has_value();
  }
  // Each round follows a refusal that decided to store over the object as it then was: bounded
  // all the same.
  for (int round = 0;; ++round) {
    RetryExponential retry =
        client_->MakeRetry("GSFlatUploadFileHandler::OpenUpload::CreateResumableSession", 8, 10,
                           1000, 3.0f);
    auto o = retry.Execute([&] { return storage->CreateResumableSession(request); },
                           [](const auto& r) { return r.ok() || !gcs::IsTransientCode(r.code); });
    if (o.ok()) {
      std::lock_guard<std::mutex> lock(session_mutex_);
      session_ = o.result;
      return "resumable";  // the session URL carries an upload token: it stays out of ids and logs
    }
    const bool refused = o.code == gcs::StatusCode::kFailedPrecondition &&
                         request.options.if_generation_match.has_value();
    if (!refused || round >= 8) {
      LogPrintf(kLogWarning, "Failed to start the upload of %s: %s", name_.c_str(),
                o.message.c_str());
      return kNullUpload;
    }
    // The service checks the condition when the session opens too: the object changed since
    // the generation this store builds on (none for a new name). A try of this very upload may
    // have changed it: one whose last chunk the service completed though every answer to it
    // was lost, after which this try (a replay) opens a session anew. Only the file's final
    // bytes tell that apart from another writer's object: while the file is still being
    // written the refusal decides nothing, and the try after the close looks.
    if (!CanReplay()) {
      LogPrintf(kLogWarning, "The upload of %s was refused on its condition at its start: looked "
                "into once the file is closed", name_.c_str());
      return kNullUpload;
    }
    std::lock_guard<std::mutex> lock(session_mutex_);
    const int own = RefusedSessionIsOwn();
    if (own > 0) {
      // Nothing is left to send: the parts and the completion find the session done.
      session_.done = true;
      session_.committed = session_.metadata.size;
      return "resumable";
    }
    if (own == 0) {
      RefuseReplay();
      return kNullUpload;
    }
    if (!store_over_.has_value())
      return kNullUpload;  // not decided: a later try looks again
    request.options.if_generation_match = *store_over_;
    store_over_.reset();
  }
}

gcs::ResumableUploadRequest GSFlatUploadFileHandler::SessionRequest(
    std::map<std::string, std::string> metadata) const {
  gcs::ResumableUploadRequest request;
  request.bucket = uri().bucket;
  request.name = name_;
  request.options = UploadOptions(*client_);
  // The precondition goes with the session: the service applies it when the last chunk
  // completes the object (and answers a repeated last chunk with the object it made).
  if (only_if_absent_)
    request.options.if_generation_match = 0;
  request.metadata = std::move(metadata);
  return request;
}

std::map<std::string, std::string> GSFlatUploadFileHandler::CarriedMetadata() const {
  if (!only_if_absent_ || !pending_metadata_) return {};
  return pending_metadata_();
}

bool GSFlatUploadFileHandler::StoreWithMetadata(std::string_view body,
                                                const std::map<std::string, std::string>& metadata,
                                                gcs::ObjectMetadata* out, bool* taken) {
  auto storage = client_->storage();
  if (storage == nullptr) return false;
  gcs::ResumableUploadRequest request = SessionRequest(metadata);
  RetryExponential open_retry = client_->MakeRetry(
      "GSFlatUploadFileHandler::StoreWithMetadata::CreateResumableSession", 8, 10, 1000, 3.0f);
  auto session = open_retry.Execute(
      [&] { return storage->CreateResumableSession(request); },
      [](const auto& r) { return r.ok() || !gcs::IsTransientCode(r.code); });
  gcs::Status status = session;
  if (session.ok()) {
    // A repeated last chunk whose first answer was lost is answered with the object it made.
    RetryExponential retry = client_->MakeRetry(
        "GSFlatUploadFileHandler::StoreWithMetadata::UploadFinalChunk", 10, 10, 1000, 3.0f);
    const int64_t total = static_cast<int64_t>(body.size());
    bool maybe_stored = false;
    status = retry.Execute(
        [&] {
          gcs::Status s = storage->UploadFinalChunk(session.result, 0, body, total);
          maybe_stored = maybe_stored || MayHaveStored(s);
          return s;
        },
        [this](const gcs::Status& s) {
          return s.ok() || cancelled() || (!s.retryable && s.http_status != 0);
        });
    if (status.ok() && session.result.done) {
      *out = session.result.metadata;
      RecordStore(version_.get(), *out);
      return true;
    }
    if (maybe_stored && !cancelled() && status.code != gcs::StatusCode::kFailedPrecondition &&
        StoredObjectHolds(*client_, uri().bucket, name_, body.size(), BytesOf(body),
                          "GSFlatUploadFileHandler::StoreWithMetadata::GetObject", out) > 0) {
      LogPrintf(kLogDebug, "Upload of %s: a try whose answer was lost stored it", name_.c_str());
      RecordStore(version_.get(), *out);
      return true;
    }
  }
  if (only_if_absent_ && status.code == gcs::StatusCode::kFailedPrecondition) {
    const int own =
        RefusedStoreIsOwn(*client_, uri().bucket, name_, body.size(), BytesOf(body),
                          "GSFlatUploadFileHandler::StoreWithMetadata::GetObject", out);
    if (own > 0)
      RecordStore(version_.get(), *out);
    *taken = own == 0;
    return own > 0;
  }
  LogPrintf(kLogWarning, "Failed to upload %s: %s", name_.c_str(), status.message.c_str());
  return false;
}

void GSFlatUploadFileHandler::UploadChunk(UploadPart* part) {
  if (cancelled()) {
    ReleasePart(part);
    return;
  }
  if (part->single_upload) {
    gcs::ObjectMetadata stored;
    bool taken = false;
    // A media upload carries no object resource: a new name with attributes to carry goes up
    // through a session.
    const std::map<std::string, std::string> carried = CarriedMetadata();
    const bool ok = carried.empty()
                        ? InsertWhole(*client_, uri().bucket, name_, part->buffer,
                                      "GSFlatUploadFileHandler::UploadChunk::InsertObject",
                                      &stored, only_if_absent_, &taken, version_.get())
                        : StoreWithMetadata(part->buffer, carried, &stored, &taken);
    if (!ok) {
      if (taken)
        RefuseReplay();
      Cancel(EIO);
    } else {
      std::lock_guard<std::mutex> lock(session_mutex_);
      stored_etag_ = stored.etag;
    }
    ReleasePart(part);
    return;
  }
  auto storage = client_->storage();
  const bool last = !part->full();
  if (storage == nullptr || part->upload_id == kNullUpload ||
      (!last && part->bytes_written() % gcs::kUploadQuantum != 0)) {
    LogPrintf(kLogWarning, "Failed to upload part %d of %s: no usable upload session",
              part->part_number, name_.c_str());
    Cancel(EIO);
    ReleasePart(part);
    return;
  }
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (session_.done) {
    // The opening found the object stored by an earlier try of these bytes.
    ReleasePart(part);
    return;
  }
  RetryExponential retry =
      client_->MakeRetry("GSFlatUploadFileHandler::UploadChunk::UploadChunk", 10, 10, 1000, 3.0f);
  const int64_t offset = static_cast<int64_t>(part->offset);
  const int64_t total = offset + static_cast<int64_t>(part->bytes_written());
  bool maybe_stored = false;  // a try of the last chunk may have completed the object
  gcs::Status status = retry.Execute(
      [&] {
        gcs::Status s = last ? storage->UploadFinalChunk(session_, offset, part->buffer, total)
                             : storage->UploadChunk(session_, offset, part->buffer);
        maybe_stored = maybe_stored || (last && MayHaveStored(s));
        return s;
      },
      [this](const gcs::Status& s) { return s.ok() || cancelled() || (!s.retryable && s.http_status != 0); });
  if (status.ok() && session_.done)
    RecordStore(version_.get(), session_.metadata);
  if (!status.ok() && maybe_stored && LastChunkStoredAnyway(status)) {
    ReleasePart(part);
    return;
  }
  if (!status.ok() && status.code == gcs::StatusCode::kFailedPrecondition &&
      (only_if_absent_ || session_over_version_)) {
    const int own = RefusedSessionIsOwn();
    if (own > 0) {
      session_.done = true;
      ReleasePart(part);
      return;
    }
    if (own == 0)
      RefuseReplay();
    Cancel(EIO);
  } else if (!status.ok()) {
    LogPrintf(kLogWarning, "Failed to upload part %d of %s: %s", part->part_number, name_.c_str(),
              status.message.c_str());
    Cancel(EIO);
  }
  ReleasePart(part);
}

int GSFlatUploadFileHandler::HeldBytesAreStored(gcs::ObjectMetadata* out) {
  return RefusedStoreIsOwn(
      *client_, uri().bucket, name_, file_size(),
      [this](uint64_t offset, char* buffer, size_t length) {
        return ReadHeld(offset, buffer, length);
      },
      "GSFlatUploadFileHandler::HeldBytesAreStored::GetObject", out);
}

int GSFlatUploadFileHandler::FinalizeUpload() {
  if (!multipart()) return 0;
  auto storage = client_->storage();
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (session_.done) return 0;
  if (storage == nullptr) {
    errno = EIO;
    return -1;
  }
  // The file ended on a part boundary: the last part was sent as an ordinary chunk.
  const int64_t total = static_cast<int64_t>(file_size());
  RetryExponential retry = client_->MakeRetry(
      "GSFlatUploadFileHandler::FinalizeUpload::UploadFinalChunk", 10, 10, 1000, 3.0f);
  bool maybe_stored = false;
  gcs::Status status = retry.Execute(
      [&] {
        gcs::Status s = storage->UploadFinalChunk(session_, total, std::string_view(), total);
        maybe_stored = maybe_stored || MayHaveStored(s);
        return s;
      },
      [](const gcs::Status& s) { return s.ok() || (!s.retryable && s.http_status != 0); });
  if (!status.ok() && maybe_stored && LastChunkStoredAnyway(status))
    return 0;
  if (!status.ok() && status.code == gcs::StatusCode::kFailedPrecondition &&
      (only_if_absent_ || session_over_version_)) {
    const int own = RefusedSessionIsOwn();
    if (own > 0) {
      session_.done = true;
      return 0;
    }
    if (own == 0)
      RefuseReplay();
    errno = EIO;
    return -1;
  }
  if (!status.ok() || !session_.done) {
    LogPrintf(kLogWarning, "Failed to complete the upload of %s: %s", name_.c_str(),
              status.message.c_str());
    errno = EIO;
    return -1;
  }
  RecordStore(version_.get(), session_.metadata);
  return 0;
}

bool GSFlatUploadFileHandler::LastChunkStoredAnyway(const gcs::Status& last) {
  if (cancelled() || last.code == gcs::StatusCode::kFailedPrecondition)
    return false;  // a refusal is looked into as such
  gcs::ObjectMetadata stored;
  if (StoredObjectHolds(
          *client_, uri().bucket, name_, file_size(),
          [this](uint64_t offset, char* buffer, size_t length) {
            return ReadHeld(offset, buffer, length);
          },
          "GSFlatUploadFileHandler::LastChunkStoredAnyway::GetObject", &stored) <= 0)
    return false;
  LogPrintf(kLogDebug, "Upload of %s: a try of its last chunk whose answer was lost stored it",
            name_.c_str());
  session_.metadata = std::move(stored);
  session_.done = true;
  RecordStore(version_.get(), session_.metadata);
  return true;
}

int GSFlatUploadFileHandler::RefusedSessionIsOwn() {
  if (only_if_absent_) {
    const int own = HeldBytesAreStored(&session_.metadata);
    if (own > 0)
      RecordStore(version_.get(), session_.metadata);
    return own;
  }
  int64_t over = 0;
  const Refusal refusal = LookAfterRefusal(
      *client_, uri().bucket, name_, file_size(),
      [this](uint64_t offset, char* buffer, size_t length) {
        return ReadHeld(offset, buffer, length);
      },
      session_builds_on_stored_, *version_,
      "GSFlatUploadFileHandler::RefusedSessionIsOwn::GetObject", &session_.metadata, &over);
  if (refusal == Refusal::kOwn) {
    RecordStore(version_.get(), session_.metadata);
    return 1;
  }
  if (refusal == Refusal::kStoreOver) {
    // The session's condition is fixed: its replay opens one over the object as it is now.
    store_over_ = over;
    return -1;
  }
  return refusal == Refusal::kReplaced ? 0 : -1;
}

int GSFlatUploadFileHandler::CleanRemoteChunks() {
  // An unfinished session holds no object; the service drops it after a week.
  return 0;
}

// ---- composed ----

GSParallelUploadFileHandler::GSParallelUploadFileHandler(std::shared_ptr<GSClient> client,
                                                         CLOUDURI uri, uint64_t part_size)
    : CloudUploadFileHandler(uri, part_size, 4),
      client_(std::move(client)),
      name_(CloudUriKey(uri)),
      folder_(DirectoryOf(name_)) {}

GSParallelUploadFileHandler::~GSParallelUploadFileHandler() { AbandonUpload(); }

uint64_t GSParallelUploadFileHandler::MaxObjectSize() const {
  return ObjectLimitsFor(UploadBackEnd::kGoogleParallel).size;
}

void GSParallelUploadFileHandler::ResetForReplay() {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  parts_.clear();  // the failed try's part objects were removed with its clean-up
  stored_etag_.clear();
}

std::string GSParallelUploadFileHandler::StoredVersionTag() const {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  return stored_etag_;
}

std::string GSParallelUploadFileHandler::OpenUpload() {
  return folder_ + gcs::CreateRandomPrefixName(std::string(kGSTemporaryUploadPrefix) + "_") + "/";
}

void GSParallelUploadFileHandler::UploadChunk(UploadPart* part) {
  if (cancelled()) {
    ReleasePart(part);
    return;
  }
  if (part->single_upload) {
    gcs::ObjectMetadata stored;
    bool taken = false;
    if (!InsertWhole(*client_, uri().bucket, name_, part->buffer,
                     "GSParallelUploadFileHandler::UploadChunk::InsertObject", &stored,
                     only_if_absent_, &taken, version_.get())) {
      if (taken)
        RefuseReplay();
      Cancel(EIO);
    } else {
      std::lock_guard<std::mutex> lock(parts_mutex_);
      stored_etag_ = stored.etag;
    }
    ReleasePart(part);
    return;
  }
  char number[16];
  std::snprintf(number, sizeof number, "%06d", part->part_number);
  const std::string temporary = part->upload_id + number;
  gcs::ObjectMetadata stored;
  if (part->upload_id == kNullUpload ||
      !InsertWhole(*client_, uri().bucket, temporary, part->buffer,
                   "GSParallelUploadFileHandler::UploadChunk::InsertObject", &stored)) {
    Cancel(EIO);
  } else {
    gcs::ComposeSourceObject source;
    source.name = temporary;
    source.generation = stored.generation;
    std::lock_guard<std::mutex> lock(parts_mutex_);
    parts_[part->part_number] = source;
  }
  ReleasePart(part);
}

int GSParallelUploadFileHandler::FinalizeUpload() {
  if (!multipart()) return 0;
  auto storage = client_->storage();
  if (storage == nullptr) {
    errno = EIO;
    return -1;
  }
  std::vector<gcs::ComposeSourceObject> sources;
  {
    std::lock_guard<std::mutex> lock(parts_mutex_);
    for (const auto& [number, source] : parts_) sources.push_back(source);
  }
  gcs::RequestOptions options = UploadOptions(*client_);
  if (only_if_absent_)
    options.if_generation_match = 0;
  // A store of a name that may hold an object is made over the generation it builds on, as a
  // flat upload's: a rewrite never composes over what another writer stored since its open.
  bool builds_on_stored = false;
  if (!only_if_absent_ && version_ != nullptr)
    options.if_generation_match =
        GenerationToBuildOn(*client_, uri().bucket, name_, *version_, &builds_on_stored);
  const bool over_version = !only_if_absent_ && options.if_generation_match.has_value();
  const ByteSource held = [this](uint64_t offset, char* buffer, size_t length) {
    return ReadHeld(offset, buffer, length);
  };
  // The compose runs under the retry policy like every other request; the part objects stay
  // until it has ended, so that every try composes the same bytes. A try that went out and got
  // no whole answer (a cut or unreadable answer, or a 500 after the service had composed) may
  // have made the object: a later try then composes it again, or, under its condition on the
  // generation (or the name's absence), is refused; either way the object is looked at before
  // the compose counts as failed.
  bool maybe_applied = false;
  auto compose = [&] {
    RetryExponential retry = client_->MakeRetry(
        "GSParallelUploadFileHandler::FinalizeUpload::ComposeMany", 10, 10, 1000, 3.0f);
    gcs::Outcome<gcs::ObjectMetadata> o;
    for (;;) {
      // Each try's intermediates have a folder of their own (a failed try removes its own).
      const std::string inter =
          folder_ + gcs::CreateRandomPrefixName(std::string(kGSTemporaryUploadPrefix) + "_inter_") +
          "/";
      o = gcs::ComposeMany(*storage, uri().bucket, sources, inter, name_, true, options);
      if (o.ok() || cancelled())
        break;
      maybe_applied = maybe_applied || o.http_status == 0 || o.retryable;
      if (o.http_status != 0 && !o.retryable)
        break;  // an answer no retry changes (the condition's refusal among them)
      if (!retry.WaitBeforeRetry(false))
        break;
      LogPrintf(kLogWarning, "Compose of %s failed, tried again: %s", name_.c_str(),
                o.message.c_str());
    }
    return o;
  };
  gcs::Outcome<gcs::ObjectMetadata> o = compose();
  bool looked = false;  // a refusal was looked into: the object is not looked at again
  // Each round follows a change of the object that this file made, or, for a store that does
  // not build on the old bytes, any writer's: bounded all the same.
  for (int round = 0; over_version && round < 8 && !o.ok() && !cancelled() &&
                      o.code == gcs::StatusCode::kFailedPrecondition;
       ++round) {
    looked = true;
    int64_t over = 0;
    gcs::ObjectMetadata own;
    const Refusal refusal = LookAfterRefusal(
        *client_, uri().bucket, name_, file_size(), held, builds_on_stored, *version_,
        "GSParallelUploadFileHandler::FinalizeUpload::GetObject", &own, &over);
    if (refusal == Refusal::kOwn) {
      o = gcs::Outcome<gcs::ObjectMetadata>();
      o.result = std::move(own);
      break;
    }
    if (refusal == Refusal::kReplaced)
      RefuseReplay();
    if (refusal != Refusal::kStoreOver)
      break;
    options.if_generation_match = over;
    o = compose();
  }
  const bool refused = only_if_absent_ && o.code == gcs::StatusCode::kFailedPrecondition;
  if (!o.ok() && !cancelled() && !looked && (maybe_applied || refused)) {
    gcs::ObjectMetadata stored;
    const int own =
        StoredObjectHolds(*client_, uri().bucket, name_, file_size(), held,
                          "GSParallelUploadFileHandler::FinalizeUpload::GetObject", &stored);
    if (own > 0) {
      LogPrintf(kLogDebug, "Compose of %s: a try whose answer was lost made the object",
                name_.c_str());
      o = gcs::Outcome<gcs::ObjectMetadata>();
      o.result = std::move(stored);
    } else if (own == 0 && refused) {
      LogPrintf(kLogError,
                "Failed to compose %s: another writer stored the name meanwhile (not "
                "overwritten)",
                name_.c_str());
      RefuseReplay();
    }
  }
  CleanRemoteChunks();  // a leftover temporary is logged there; it does not fail the upload
  if (!o.ok()) {
    // A replay or the writer's close reports it: not yet an error the user must act on.
    LogPrintf(kLogWarning, "Failed to compose %s from %zu parts: %s", name_.c_str(),
              sources.size(), o.message.c_str());
    errno = EIO;
    return -1;
  }
  RecordStore(version_.get(), o.result);
  std::lock_guard<std::mutex> lock(parts_mutex_);
  stored_etag_ = o.result.etag;
  return 0;
}

int GSParallelUploadFileHandler::CleanRemoteChunks() {
  const std::string id = upload_id();
  auto storage = client_->storage();
  if (id.empty() || id == kNullUpload || storage == nullptr) return 0;
  RetryExponential retry = client_->MakeRetry(
      "GSParallelUploadFileHandler::CleanRemoteChunks::DeleteByPrefix", 10, 10, 1000, 3.0f);
  gcs::Status status = retry.Execute(
      [&] { return gcs::DeleteByPrefix(*storage, uri().bucket, id, client_->BaseOptions()); },
      [](const gcs::Status& s) { return s.ok() || (s.http_status != 0 && !s.retryable); });
  if (!status.ok()) {
    // Nothing removes them later: the user is told where they are.
    LogPrintf(kLogError,
              "Failed to remove the temporary parts of %s (%s): the objects under gs://%s/%s "
              "stay in the bucket until removed",
              name_.c_str(), status.message.c_str(), uri().bucket.c_str(), id.c_str());
    errno = EIO;
    return -1;
  }
  return 0;
}

// ---- factory and reads ----

std::shared_ptr<CloudUploadFileHandler> CreateGSUpload(
    const std::shared_ptr<GSClient>& client, const CLOUDURI& uri, bool parallel,
    bool only_if_absent, std::function<std::map<std::string, std::string>()> pending_metadata,
    std::shared_ptr<GSStoredGeneration> version) {
  const UploadBackEnd kind = parallel ? UploadBackEnd::kGoogleParallel : UploadBackEnd::kGoogleFlat;
  const uint64_t cache = WriteCache::Instance()->pool().settings().cache_size;
  const ChunkSizePolicy policy(PartSizeOptionsOf(client->GetCredentials()), PartSizeLimitsFor(kind), cache);
  std::shared_ptr<CloudUploadFileHandler> upload;
  if (parallel) {
    auto composed =
        std::make_shared<GSParallelUploadFileHandler>(client, uri, policy.min_part_size());
    composed->SetOnlyIfAbsent(only_if_absent);
    composed->SetFileVersion(std::move(version));
    upload = std::move(composed);
  } else {
    auto flat = std::make_shared<GSFlatUploadFileHandler>(client, uri, policy.min_part_size());
    flat->SetOnlyIfAbsent(only_if_absent);
    flat->SetFileVersion(std::move(version));
    if (only_if_absent) flat->SetPendingMetadata(std::move(pending_metadata));
    upload = std::move(flat);
  }
  upload->SetPartSchedule(policy, cache);
  if (upload->Start() != 0) return nullptr;
  return upload;
}

CloudWriteFile::ObjectReader GSObjectReader(const std::shared_ptr<GSClient>& client,
                                            const CLOUDURI& uri,
                                            std::shared_ptr<GSStoredGeneration> pinned) {
  const std::string bucket = uri.bucket;
  const std::string name = CloudUriKey(uri);
  return [client, bucket, name, pinned](uint64_t offset, char* buffer, size_t size) -> int64_t {
    if (size == 0) return 0;
    auto storage = client->storage();
    if (storage == nullptr) return -1;
    gcs::ReadObjectRequest request;
    request.bucket = bucket;
    request.name = name;
    request.range_first = static_cast<int64_t>(offset);
    request.range_last = static_cast<int64_t>(offset + size - 1);
    request.options = client->BaseOptions();
    const auto key = ReadEncryptionKey();
    if (key.has_value()) {
      request.options.encryption_key.key_base64 = key->key_base64;
      request.options.encryption_key.sha256_base64 = key->sha256_base64;
    }
    const int64_t generation = pinned != nullptr ? pinned->Get() : -1;
    if (generation > 0) request.options.if_generation_match = generation;
    // Under the retry policy like every other request: a failed, cut or unreadable answer (or
    // one that did not come in time) is asked again; an answer no retry changes ends the tries.
    RetryExponential retry =
        client->MakeRetry("GSUploadFileHandler::ReadStored::ReadObject", 10, 10, 1000, 3.0f);
    auto o = retry.Execute(
        [&] { return storage->ReadObject(request); },
        [](const auto& r) { return r.ok() || (r.http_status != 0 && !r.retryable); });
    if (o.code == gcs::StatusCode::kOutOfRange) return 0;  // at or past the end
    if (o.code == gcs::StatusCode::kFailedPrecondition) {
      LogPrintf(kLogError, "gs://%s/%s was replaced by another writer: not merged",
                bucket.c_str(), name.c_str());
      errno = ESTALE;
      return -1;
    }
    if (!o.ok()) {
      errno = EIO;
      return -1;
    }
    const size_t n = std::min(size, o.result.body.size());
    std::memcpy(buffer, o.result.body.data(), n);
    return static_cast<int64_t>(n);
  };
}

DeltaObjectOps GSDeltaObject(const std::shared_ptr<GSClient>& client, const CLOUDURI& uri) {
  auto beside = [uri](const std::string& suffix) { return DeltaObjectOf(uri, suffix); };
  DeltaObjectOps ops;
  ops.upload = [client, beside](const std::string& suffix) -> std::shared_ptr<UploadHandle> {
    return CreateGSUpload(client, beside(suffix), false);
  };
  ops.read = [client, beside](const std::string& suffix, uint64_t offset, char* buffer,
                              size_t size) {
    return GSObjectReader(client, beside(suffix))(offset, buffer, size);
  };
  ops.remove = [client, beside](const std::string& suffix) {
    const CLOUDURI object = beside(suffix);
    const int removed = GSClientOps::Rm(client, object, 0);
    if (removed != kGSRemoved && removed != kGSNotFound && removed != kGSPersistentNotFound)
      LogPrintf(kLogWarning, "Delta object gs://%s/%s not removed", object.bucket.c_str(),
                CloudUriKey(object).c_str());
  };
  return ops;
}

}  // namespace tovi
