// Single-object requests of an S3 bucket (create, read whole, delete, directory markers,
// existence, part layout), batch deletes and the removal of hidden attribute directories,
// object tags and ACLs kept across rewrites, and the bucket's POSIX tags. Every request but
// the existence test runs under RetryExponential on the client's retry clock.
//
// Locations are CLOUDURI values; the object key is prefix + name (name alone when the prefix
// is "/"). Flags: bit 0x40 asks for persistent retrying (64 attempts).
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloudapi/s3/S3Types.h"
#include "tovifs/cloud/s3/S3Client.h"

namespace tovi {

inline constexpr uint32_t kS3PersistentFlag = 0x40;
// Where the conditional-write probe keeps its scratch objects, at the bucket's root: the mount's
// own, never listed (a probe whose deletes are slow would show them as a directory meanwhile).
inline constexpr const char* kS3ConditionProbePrefix = ".qb-condition-probe/";
// The hidden attribute directory name: "." followed by U+FBF80.
extern const char* const kS3HiddenAttributeDir;

// The object key of a location.
std::string S3ObjectKey(const CLOUDURI& location);

// An object's tag set and ACL, saved before a rewrite and put back after it.
struct S3ObjectRemoteMetadata {
  bool has_tags = false;
  s3api::TagSet tags;
  bool has_acl = false;
  s3api::AccessControlPolicy acl;
};

// Directory status answers of RequestDirectoryStatus.
enum S3DirectoryStatus : int {
  kS3DirUnknown = -1,     // the listing failed: ask again later, never "nothing below"
  kS3DirEmpty = 0,        // nothing below the prefix
  kS3DirOnlyMarker = 2,   // only the directory's own key
  kS3DirHasChild = 16,    // at least one ordinary child
  kS3DirOddChild = 32,    // only children named "", "." or ".." (or starting "/", "./", "../")
  kS3DirOnlyHidden = 64,  // only the hidden attribute directory
};

// Whether a look-up or listing is done trying: it was answered, another try cannot help, or its
// answer ran out of the time a whole answer may take (S3_ANSWER_TIMEOUT). A service that does
// not answer is not asked again and again: a failed or dropped answer is tried again at once,
// but the caller's wait stays one answer's time (a pinned file read offline waited minutes).
bool S3LookUpSettled(const s3api::OutcomeBase& outcome);

// 2 when `path` names an S3 access point ("arn:aws" with fewer than 7 ':'), else 1.
int S3BucketComponentCount(const std::string& path);

class S3ClientFileOps {
 public:
  using Client = std::shared_ptr<S3Client>;

  // 0, or -1 with errno: EEXIST when `if_absent` and the key exists, EACCES without a wire
  // client, EINVAL otherwise.
  static int CreateFile(Client client, const CLOUDURI& uri, const std::string& content,
                        bool persistent, bool if_absent);
  static int CreateEmptyFile(Client client, const CLOUDURI& uri, bool persistent,
                             bool if_absent) {
    return CreateFile(std::move(client), uri, std::string(), persistent, if_absent);
  }
  // The user metadata entry that a store made only where no object of the name exists carries:
  // a token of that store, so that a refusal after a try whose answer was lost (the service
  // may have stored the object) tells this store's own object from another writer's.
  static const char* CreateTokenKey();
  static std::string NewCreateToken();
  // (0, content) or (-1, "") with errno EINVAL (EACCES without a client, ENOENT for no key).
  static std::pair<int, std::string> GetFileContent(Client client, const CLOUDURI& uri,
                                                    uint32_t flags);
  static int Rm(Client client, const CLOUDURI& uri, uint32_t flags);
  // Deletes the object only while it is under `etag` (If-Match): 0 also when it was absent,
  // kS3OtherVersion when it is under another ETag, else as Rm.
  static constexpr int kS3OtherVersion = 412;
  static int RmIfMatch(Client client, const CLOUDURI& uri, const std::string& etag, uint32_t flags);
  // Deletes the directory marker. 0 also when it was absent; -1 (errno EIO) when the delete
  // failed for any reason other than 404, EACCES without a client.
  static int RmDir(Client client, const CLOUDURI& uri, uint32_t flags);
  static int Mkdir(Client client, const CLOUDURI& uri, bool persistent);
  // Whether an object is stored under the key itself (a listing of the key as a prefix, under
  // the retry policy): 1, 0, or -1 when the listing failed.
  static int ObjectPresence(Client client, const CLOUDURI& uri, bool allow_empty_key);
  // ObjectPresence() == 1.
  static bool FileExists(Client client, const CLOUDURI& uri, bool allow_empty_key);
  // (part count, part size) from the object's size and ETag; (-1, 0) on failure.
  static std::pair<int32_t, uint64_t> ProcessETags(Client client, const CLOUDURI& uri,
                                                   uint32_t flags);

  // Deletes objects with DeleteObjects requests of up to 1000 keys; the keys that fail are
  // tried again in passes paced by the retry policy. Returns "bucket/key" of each object that
  // stayed. With `etags` (by the objects' positions; an empty one: no condition), each object
  // goes only while under its ETag, and the keys found under another are put in `refused`
  // (not among the failed).
  static std::vector<std::string> BatchRemoveBucketObjects(
      Client client, const std::string& bucket, const std::vector<CLOUDURI>& objects,
      const std::vector<std::string>& etags = {}, std::vector<std::string>* refused = nullptr);
  static std::vector<std::string> RmList(Client client, const std::string& bucket,
                                         const std::vector<CLOUDURI>& objects, bool directories);
  // Removes the hidden attribute directory of `directory` (every object below it, then its
  // marker). With `complex` given, a directory with a subdirectory "S" or more than one page is
  // left alone and the flag set. 0, or -1 when a listing or a delete failed (a listing that
  // finds no bucket or no key is no failure).
  static int RmStatsDirEntries(Client client, const CLOUDURI& directory, bool* complex);
  // The same with one DeleteObject request per object (buckets with DeleteObjects switched
  // off); only a subdirectory "S" makes a directory complex here.
  static int FlatRmStatsDirEntries(Client client, const CLOUDURI& directory, bool* complex);

  // Tags and ACL of an object, every grant typed by its identifying field (e-mail address,
  // ID, URI). A failed read of either is reported (false) so that a rewrite does not silently
  // drop them.
  static bool GetObjectRemoteMetadata(Client client, const CLOUDURI& uri,
                                      S3ObjectRemoteMetadata& out);
  // Puts back tags and ACL, each retried; the ACL's grants under the object's current owner.
  // False when either could not be written (a lost ACL is reported, never passed over).
  static bool UploadMetadata(Client client, const CLOUDURI& uri,
                             const S3ObjectRemoteMetadata& metadata);

  // The bucket's POSIX marker tags "toviposix" and "toviposixmetadata" as a PosixMode (3 when
  // none or they cannot be read).
  static int32_t GetBucketPosixMode(Client client, const std::string& bucket);
  // Writes (enable) or removes the "toviposix" tag, keeping other tags. False on failure.
  static bool SetBucketPosixTag(Client client, const std::string& bucket, bool enable,
                                bool with_metadata);
  // What lies below the directory `uri` (prefix + name + "/"). Bit 0x40 of `flags` retries
  // (64 attempts) until the answer holds an entry. `max_keys` below 1: 10.
  static int RequestDirectoryStatus(Client client, const CLOUDURI& uri, int flags = 0,
                                    int max_keys = 10);
  // True when the directory has neither an object of its own name nor anything below it
  // (only for buckets with "ignore-empty-prefixes"); a failed look is never "dead".
  static bool IsDeadDir(Client client, const CLOUDURI& uri);
  // Deletes, then creates, the marker objects inside hidden attribute directories (others are
  // skipped); on a pool "dir_markers" of up to `threads` when that is 2 or more.
  static bool UpdateDeadDirMarkers(Client client, const std::vector<CLOUDURI>& to_remove,
                                   const std::vector<CLOUDURI>& to_create, int threads);

 private:
  static int RemoveAttributeDirectory(Client client, const CLOUDURI& directory, bool* complex,
                                      bool flat);
};

}  // namespace tovi
