// The multipart uploads this process opens on S3, from their opening to their end: opening
// under the retry policy (uploads made by tries whose answer was lost are found and aborted),
// aborting that is tried on after the policy gave up, and a journal of the uploads still open
// so that the next run can abort what a killed or crashed run left.
//
// The journal: one file per process in GetUploadJournalDirectory(), "<pid>.journal", held
// under an exclusive lock (flock) for as long as the process lives. It holds a line
// "open <endpoint> <bucket> <key> <upload id>" (each field percent-encoded) for every upload
// opened, and "end <upload id>" once it was completed or aborted. A journal whose lock can be
// taken is that of a process that has ended: its uploads without an "end" were left open by
// it. A live process's uploads are never touched, nor uploads this user's runs did not open.
// The journal is kept, and looked at, only once the program switched it on
// (EnableS3UploadJournal): library users and tests leave the user's directories alone.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloudapi/s3/S3ApiClient.h"
#include "cloudapi/s3/S3Types.h"
#include "tovifs/cloud/s3/S3Client.h"

namespace tovi {

// Switches the journal on for this process (before the first upload).
void EnableS3UploadJournal();

// Opens the multipart upload `request` describes, under the retry policy (`label`,
// `attempts`, with `shared` as the cool-down state when given): its id, recorded in the
// journal, or "" with the last outcome in `failure` (when not null). Tries whose answer was
// lost may have made uploads the id of which never came: those of the key begun since the
// first try, but the one returned, are aborted.
std::string OpenS3MultipartUpload(
    S3Client& client, s3api::S3ApiClient& wire, const s3api::CreateMultipartUploadRequest& request,
    const std::string& label, int attempts, s3api::OutcomeBase* failure = nullptr,
    std::shared_ptr<RetryExponential::SharedRetryState> shared = nullptr);

// Aborts the upload (tried under the policy, then on for up to a minute: an upload left open
// costs its parts' storage); an upload already gone counts as aborted. Its journal line is
// ended when it is gone. Whether it is gone; the last outcome in `failure` (when not null).
bool AbortS3MultipartUpload(S3Client& client, s3api::S3ApiClient& wire, const std::string& bucket,
                            const std::string& key, const std::string& upload_id,
                            const std::string& label, s3api::OutcomeBase* failure = nullptr);

// Tells the journal that the upload was completed.
void EndS3MultipartUpload(const std::string& upload_id);

// Aborts the uploads of `key` but `own_id` begun since `since` (seconds since the epoch;
// where the service's times are of no use, those without a part): a try to open an upload
// whose answer was lost may have made one.
void AbortLostS3Uploads(S3Client& client, s3api::S3ApiClient& wire, const std::string& bucket,
                        const std::string& key, int64_t since, const std::string& own_id);

// The uploads that ended runs of this user left open, from their journals.
struct LeftS3Upload {
  std::string endpoint;
  std::string bucket;
  std::string key;
  std::string upload_id;
};
// Takes the journals of ended processes in turn (each under its lock, so that two starting
// runs never share one) and calls `handle` for each upload they left open; an upload for
// which it returns false stays in the journal (for a later run that serves its bucket). A
// journal left without uploads is removed. `stop` is asked between uploads. The count of
// uploads handled.
int SweepLeftS3Uploads(const std::function<bool(const LeftS3Upload&)>& handle,
                       const std::function<bool()>& stop);

}  // namespace tovi
