// The in-memory object store.
#include "cloudapi/objects/testsupport/MemoryObjectStore.h"

#include <algorithm>
#include <ctime>

#include "cloudapi/s3/S3Types.h"
#include "cloudapi/s3/SigV4Signer.h"

namespace tovi::objects {

namespace {

// Keeps buckets of objects and open multipart uploads in ordered maps and answers object-client
// calls from them, with error codes and HTTP statuses shaped like those of S3. Calls that touch
// the maps take mutex_ for the lookup and the change together, so a condition and the write it
// guards are one step; the private lookups rely on the lock being held. Parts gather in an upload
// record until completion joins them into an ordinary object, which then reads, lists and copies
// like one written by a single put. A condition switched off in the options is skipped, and the
// write goes ahead without it.
constexpr size_t kMaxKeyBytes = 1024;
constexpr size_t kMaxTags = 10;
constexpr int32_t kMaxPartNumber = 10000;

// Md5Base64 gives base64 text, so it is decoded back to the 16 raw bytes. CompleteMultipart hashes
// the joined raw digests; joining their hex or base64 text instead would give another ETag.
std::string Md5Raw(std::string_view data) {
  std::string raw;
  s3api::Base64Decode(s3api::Md5Base64(data), &raw);
  return raw;
}

std::string Hex(std::string_view raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : raw) {
    // The cast comes first because char may be signed. High nibble, then low: 0xAB gives "ab".
    out += kDigits[(static_cast<unsigned char>(c) >> 4) & 15];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::string QuotedMd5(std::string_view data) {
  return "\"" + Hex(Md5Raw(data)) + "\"";
}

std::string FormatTime(int64_t seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fills the caller's tm instead of a shared static one, so threads do not disturb each
  // other. The result is UTC, which the literal GMT and Z in the callers' formats depend on.
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

int64_t Now() {
  return static_cast<int64_t>(std::time(nullptr));
}

// Folds ASCII letters only, whatever the locale. Names that differ only in case fall together, and
// the one iterated last gives the value.
Metadata Lowered(const Metadata& in) {
  Metadata out;
  for (const auto& [name, value] : in) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    out[lower] = value;
  }
  return out;
}

// Callers may look at the HTTP status as well as the code, so both are set here. Codes without a
// line of their own, such as kInvalidArgument and kIo, get 400.
ObjectStatus Err(ObjectErrc code, std::string message) {
  ObjectStatus s = ObjectStatus::Error(code, std::move(message));
  s.http_status = code == ObjectErrc::kNotFound             ? 404
                  : code == ObjectErrc::kPreconditionFailed ? 412
                  : code == ObjectErrc::kInvalidRange       ? 416
                  : code == ObjectErrc::kNoSuchUpload       ? 404
                  : code == ObjectErrc::kAccessDenied       ? 403
                                                            : 400;
  return s;
}

template <class T>
ObjectResult<T> Fail(ObjectErrc code, std::string message) {
  ObjectResult<T> r;
  r.status = Err(code, std::move(message));
  return r;
}

ObjectStatus CheckKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeyBytes)
    return Err(ObjectErrc::kInvalidArgument, "key must be 1 to 1024 bytes");
  return ObjectStatus::Ok();
}

// Both sides are normalised first, so a tag given without quotes matches the stored quoted one. A
// weak tag (W/) keeps its mark and does not match a strong one.
bool SameETag(const std::string& a, const std::string& b) {
  return s3api::NormalizeETag(a) == s3api::NormalizeETag(b);
}

}  // namespace

std::string MemoryObjectStore::ETagOf(std::string_view body) {
  return QuotedMd5(body);
}

MemoryObjectStore::MemoryObjectStore() : MemoryObjectStore(Options()) {}

MemoryObjectStore::MemoryObjectStore(Options options) : options_(options) {}

// The pointer leads into buckets_ and holds while mutex_ is held. Inserting into a std::map moves
// no other element, which Copy relies on when both its pointers name one bucket.
MemoryObjectStore::Bucket* MemoryObjectStore::FindBucket(const std::string& bucket) {
  auto it = buckets_.find(bucket);
  return it == buckets_.end() ? nullptr : &it->second;
}

// An id that exists but was opened for another bucket or key counts as unknown, so a part cannot
// land in someone else's upload.
MemoryObjectStore::Upload* MemoryObjectStore::FindUpload(const std::string& bucket,
                                                         const std::string& key,
                                                         const std::string& id) {
  auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key)
    return nullptr;
  return &it->second;
}

ObjectAttributes MemoryObjectStore::AttributesOf(const Object& o) const {
  ObjectAttributes a;
  a.size = static_cast<int64_t>(o.data.size());
  a.etag = o.etag;
  a.last_modified = FormatTime(o.modified, "%a, %d %b %Y %H:%M:%S GMT");
  a.content_type = o.content_type;
  a.storage_class = o.storage_class;
  a.metadata = o.metadata;
  return a;
}

size_t MemoryObjectStore::ObjectCount(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = buckets_.find(bucket);
  return it == buckets_.end() ? 0 : it->second.size();
}

size_t MemoryObjectStore::PendingUploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_.size();
}

ObjectStatus MemoryObjectStore::CreateBucket(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63)
    return Err(ObjectErrc::kInvalidArgument, "bucket names are 3 to 63 characters");
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts an empty bucket if there is none and leaves an existing one with its
  // objects, so creating a bucket twice succeeds.
  buckets_[bucket];
  return ObjectStatus::Ok();
}

// Replaces the whole object under the key: data, metadata, tags and time all come from this call,
// nothing is merged with what was there. Arguments are checked before the lock, the bucket and the
// condition under it.
ObjectResult<WriteInfo> MemoryObjectStore::Put(const std::string& bucket, const std::string& key,
                                               std::string_view body,
                                               const PutOptions& options) {
  if (ObjectStatus s = CheckKey(key); !s.ok())
    return {s, {}};
  if (options.tags.size() > kMaxTags)
    return Fail<WriteInfo>(ObjectErrc::kInvalidArgument, "at most 10 tags");
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket* b = FindBucket(bucket);
  if (b == nullptr)
    return Fail<WriteInfo>(ObjectErrc::kNotFound, "NoSuchBucket");
  // Tested under the same lock as the write below, so of two conditional puts racing for a new key
  // exactly one succeeds.
  if (options.if_none_match && options_.honour_put_if_none_match && b->count(key))
    return Fail<WriteInfo>(ObjectErrc::kPreconditionFailed, "the key exists");
  Object o;
  o.data.assign(body.data(), body.size());
  o.etag = QuotedMd5(body);
  o.content_type = options.content_type.empty() ? "binary/octet-stream" : options.content_type;
  o.storage_class = options.storage_class.empty() ? "STANDARD" : options.storage_class;
  o.metadata = Lowered(options.metadata);
  o.tags = options.tags;
  o.modified = Now();
  const std::string etag = o.etag;
  (*b)[key] = std::move(o);
  return {ObjectStatus::Ok(), WriteInfo{etag, {}}};
}

// Both bounds are inclusive, and a negative one means not given. On 10 bytes, 2 to 4 gives 3
// bytes, 8 to 20 is cut to 8 to 9 and gives 2, a start of 10 is kInvalidRange, and no bounds give
// everything. A last byte without a first is refused.
ObjectResult<GetResult> MemoryObjectStore::Get(const GetRequest& r) {
  if (r.first < 0 && r.last >= 0)
    return Fail<GetResult>(ObjectErrc::kInvalidArgument, "range without a start");
  std::string data;
  ObjectResult<GetResult> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Bucket* b = FindBucket(r.bucket);
    if (b == nullptr)
      return Fail<GetResult>(ObjectErrc::kNotFound, "NoSuchBucket");
    auto it = b->find(r.key);
    if (it == b->end())
      return Fail<GetResult>(ObjectErrc::kNotFound, "NoSuchKey");
    const Object& o = it->second;
    if (!r.if_match.empty() && !SameETag(r.if_match, o.etag))
      return Fail<GetResult>(ObjectErrc::kPreconditionFailed, "the ETag does not match");
    const int64_t size = static_cast<int64_t>(o.data.size());
    int64_t first = 0, last = size - 1;
    if (r.first >= 0) {
      if (r.first >= size)
        return Fail<GetResult>(ObjectErrc::kInvalidRange, "range starts past the end");
      first = r.first;
      if (r.last >= 0 && r.last < last)
        last = r.last;
      if (last < first)
        return Fail<GetResult>(ObjectErrc::kInvalidRange, "reversed range");
    }
    out.value.attributes = AttributesOf(o);
    // The bytes are copied out so that the sink runs after the lock is released; a sink that calls
    // back into the store would otherwise deadlock on the non-recursive mutex. For an empty object
    // without a range, last is -1 and the length works out as 0.
    data = o.data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
  }
  out.value.bytes = static_cast<int64_t>(data.size());
  if (r.sink) {
    // Portions as a network would deliver them, so that sinks see more than one call.
    constexpr size_t kPortion = 256 * 1024;
    // 600 KiB arrive as 256, 256 and 88 KiB. An empty result makes no call to the sink at all.
    for (size_t at = 0; at < data.size(); at += kPortion) {
      if (!r.sink(data.data() + at, std::min(kPortion, data.size() - at)))
        return Fail<GetResult>(ObjectErrc::kIo, "aborted by the sink");
    }
  } else {
    out.value.body = std::move(data);
  }
  return out;
}

ObjectResult<ObjectAttributes> MemoryObjectStore::Head(const std::string& bucket,
                                                       const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket* b = FindBucket(bucket);
  if (b == nullptr)
    return Fail<ObjectAttributes>(ObjectErrc::kNotFound, "NoSuchBucket");
  auto it = b->find(key);
  if (it == b->end())
    return Fail<ObjectAttributes>(ObjectErrc::kNotFound, "NoSuchKey");
  return {ObjectStatus::Ok(), AttributesOf(it->second)};
}

// Walks the bucket in key order from the resume point and gives either objects or, with a
// delimiter, the prefixes they roll up into. Both kinds count towards the limit. Keys "a/b/1",
// "a/b/2" and "a/c" under prefix "a/" with delimiter "/" give the common prefix "a/b/" and the
// object "a/c".
ObjectResult<ListPage> MemoryObjectStore::List(const ListRequest& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket* b = FindBucket(r.bucket);
  if (b == nullptr)
    return Fail<ListPage>(ObjectErrc::kNotFound, "NoSuchBucket");
  const int32_t limit = r.max_keys < 0 ? options_.default_max_keys : r.max_keys;
  // The token is the last key or common prefix of the previous page; start-after applies to
  // the first page only.
  const std::string& after = r.continuation_token.empty() ? r.start_after : r.continuation_token;
  ObjectResult<ListPage> out;
  int32_t count = 0;
  std::string last;
  // A resume point that sorts before the prefix would start among foreign keys and end the loop at
  // once, so the walk then starts at the prefix itself, inclusive. Otherwise it starts strictly
  // after the resume point.
  auto it = after < r.prefix ? b->lower_bound(r.prefix) : b->upper_bound(after);
  for (; it != b->end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, r.prefix.size(), r.prefix) != 0)
      break;  // past the keys under the prefix
    std::string common;
    if (!r.delimiter.empty()) {
      const size_t d = key.find(r.delimiter, r.prefix.size());
      if (d != std::string::npos)
        common = key.substr(0, d + r.delimiter.size());
    }
    // Keys sharing a prefix are neighbours, so comparing with the last entry finds repeats on this
    // page. After a page that ended with "a/b/", the walk resumes at "a/b/1", whose prefix is not
    // greater than the token, and skips on to "a/c".
    if (!common.empty() && (common == last || common <= after))
      continue;  // already given, on this page or an earlier one
    // Tested after the skip above, so keys that merely repeat the last prefix do not make a full
    // page look truncated.
    if (count == limit) {
      out.value.truncated = true;
      out.value.next_continuation_token = last;
      break;
    }
    if (common.empty()) {
      const Object& o = it->second;
      out.value.objects.push_back(ObjectEntry{key, static_cast<int64_t>(o.data.size()), o.etag,
                                              FormatTime(o.modified, "%Y-%m-%dT%H:%M:%S.000Z"),
                                              o.storage_class});
      last = key;
    } else {
      out.value.common_prefixes.push_back(common);
      last = common;
    }
    ++count;
  }
  return out;
}

ObjectStatus MemoryObjectStore::Delete(const std::string& bucket, const std::string& key) {
  if (ObjectStatus s = CheckKey(key); !s.ok())
    return s;
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket* b = FindBucket(bucket);
  if (b == nullptr)
    return Err(ObjectErrc::kNotFound, "NoSuchBucket");
  // Erasing an absent key does nothing and still succeeds, as a delete in S3 does.
  b->erase(key);
  return ObjectStatus::Ok();
}

// Too many keys or a missing bucket fail the call; a malformed key fails alone and the rest are
// still deleted. Absent keys are reported as deleted, and a key given twice is listed twice.
ObjectResult<BatchDeleteResult> MemoryObjectStore::DeleteBatch(
    const std::string& bucket, const std::vector<std::string>& keys) {
  if (keys.size() > kMaxBatchDeleteKeys)
    return Fail<BatchDeleteResult>(ObjectErrc::kInvalidArgument, "at most 1000 keys");
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket* b = FindBucket(bucket);
  if (b == nullptr)
    return Fail<BatchDeleteResult>(ObjectErrc::kNotFound, "NoSuchBucket");
  ObjectResult<BatchDeleteResult> out;
  for (const std::string& key : keys) {
    if (ObjectStatus s = CheckKey(key); !s.ok()) {
      out.value.failed.push_back(DeleteFailure{key, s});
      continue;
    }
    b->erase(key);
    out.value.deleted.push_back(key);
  }
  return out;
}

// The copy takes over the source's data, ETag, storage class and tags; metadata and content type
// change only with replace_metadata. The source's condition is tested before the target's.
ObjectResult<WriteInfo> MemoryObjectStore::Copy(const CopyRequest& r) {
  if (ObjectStatus s = CheckKey(r.key); !s.ok())
    return {s, {}};
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket* from = FindBucket(r.source_bucket);
  Bucket* to = FindBucket(r.bucket);
  if (from == nullptr || to == nullptr)
    return Fail<WriteInfo>(ObjectErrc::kNotFound, "NoSuchBucket");
  auto src = from->find(r.source_key);
  if (src == from->end())
    return Fail<WriteInfo>(ObjectErrc::kNotFound, "NoSuchKey");
  if (!r.source_if_match.empty() && options_.honour_copy_source_if_match &&
      !SameETag(r.source_if_match, src->second.etag)) {
    return Fail<WriteInfo>(ObjectErrc::kPreconditionFailed, "the source's ETag does not match");
  }
  if (r.source_bucket == r.bucket && r.source_key == r.key && !r.replace_metadata) {
    return Fail<WriteInfo>(ObjectErrc::kInvalidArgument,
                           "copying an object onto itself must replace its metadata");
  }
  if (r.if_none_match && options_.honour_copy_if_none_match && to->count(r.key))
    return Fail<WriteInfo>(ObjectErrc::kPreconditionFailed, "the key exists");
  // A full copy is made before the target is assigned, which an object copied onto itself needs,
  // since source and target are then the same element.
  Object copy = src->second;
  copy.modified = Now();
  if (r.replace_metadata) {
    copy.metadata = Lowered(r.metadata);
    copy.content_type = r.content_type.empty() ? "binary/octet-stream" : r.content_type;
  }
  const std::string etag = copy.etag;
  (*to)[r.key] = std::move(copy);
  return {ObjectStatus::Ok(), WriteInfo{etag, {}}};
}

// The options are stored with the upload and applied at completion. The key is checked here, so
// the later calls need only find the upload. Ids count up and are not reused within one store.
ObjectResult<std::string> MemoryObjectStore::CreateMultipart(const std::string& bucket,
                                                             const std::string& key,
                                                             const PutOptions& options) {
  if (ObjectStatus s = CheckKey(key); !s.ok())
    return {s, {}};
  std::lock_guard<std::mutex> lock(mutex_);
  if (FindBucket(bucket) == nullptr)
    return Fail<std::string>(ObjectErrc::kNotFound, "NoSuchBucket");
  const std::string id = "memory-upload-" + std::to_string(next_upload_++);
  uploads_[id] = Upload{bucket, key, options, {}};
  return {ObjectStatus::Ok(), id};
}

// Sending a part number again replaces the earlier part. The minimum size is not tested here,
// because which part is the last, and so may be small, is known only at completion.
ObjectResult<PartRef> MemoryObjectStore::UploadPart(const std::string& bucket,
                                                    const std::string& key,
                                                    const std::string& upload_id,
                                                    int32_t part_number, std::string_view body) {
  if (part_number < 1 || part_number > kMaxPartNumber)
    return Fail<PartRef>(ObjectErrc::kInvalidArgument, "part numbers are 1 to 10000");
  std::lock_guard<std::mutex> lock(mutex_);
  Upload* u = FindUpload(bucket, key, upload_id);
  if (u == nullptr)
    return Fail<PartRef>(ObjectErrc::kNoSuchUpload, "NoSuchUpload");
  Part p{std::string(body), QuotedMd5(body)};
  const std::string etag = p.etag;
  u->parts[part_number] = std::move(p);
  return {ObjectStatus::Ok(), PartRef{part_number, etag}};
}

// The range is inclusive, so 0 to 4 copies 5 bytes, and both bounds negative mean the whole
// source. Unlike in Get, a range past the end is refused, not cut.
ObjectResult<PartRef> MemoryObjectStore::UploadPartCopy(const std::string& bucket,
                                                        const std::string& key,
                                                        const std::string& upload_id,
                                                        int32_t part_number,
                                                        const PartCopyRequest& source) {
  if (part_number < 1 || part_number > kMaxPartNumber)
    return Fail<PartRef>(ObjectErrc::kInvalidArgument, "part numbers are 1 to 10000");
  const bool whole = source.first < 0 && source.last < 0;
  if (!whole && (source.first < 0 || source.last < source.first))
    return Fail<PartRef>(ObjectErrc::kInvalidArgument, "part copy needs an explicit range");
  std::lock_guard<std::mutex> lock(mutex_);
  Upload* u = FindUpload(bucket, key, upload_id);
  if (u == nullptr)
    return Fail<PartRef>(ObjectErrc::kNoSuchUpload, "NoSuchUpload");
  Bucket* from = FindBucket(source.source_bucket);
  // The empty iterator is a placeholder for a missing bucket; the null test below comes first, so
  // it is never compared.
  auto src = from == nullptr ? Bucket::iterator() : from->find(source.source_key);
  if (from == nullptr || src == from->end())
    return Fail<PartRef>(ObjectErrc::kNotFound, "NoSuchKey");
  if (!source.source_if_match.empty() && !SameETag(source.source_if_match, src->second.etag))
    return Fail<PartRef>(ObjectErrc::kPreconditionFailed, "the source's ETag does not match");
  const std::string& data = src->second.data;
  std::string slice = data;
  if (!whole) {
    if (source.last >= static_cast<int64_t>(data.size()))
      return Fail<PartRef>(ObjectErrc::kInvalidArgument, "range past the source's end");
    slice = data.substr(static_cast<size_t>(source.first),
                        static_cast<size_t>(source.last - source.first + 1));
  }
  Part p{slice, QuotedMd5(slice)};
  const std::string etag = p.etag;
  u->parts[part_number] = std::move(p);
  return {ObjectStatus::Ok(), PartRef{part_number, etag}};
}

// Joins the listed parts, which must ascend by number and match the stored ETags. Uploaded parts
// that are not listed are dropped with the upload. Any refusal leaves the upload and its parts in
// place, so the caller can correct the list or abort.
ObjectResult<WriteInfo> MemoryObjectStore::CompleteMultipart(const std::string& bucket,
                                                             const std::string& key,
                                                             const std::string& upload_id,
                                                             const std::vector<PartRef>& parts,
                                                             bool if_none_match) {
  std::lock_guard<std::mutex> lock(mutex_);
  Upload* u = FindUpload(bucket, key, upload_id);
  if (u == nullptr)
    return Fail<WriteInfo>(ObjectErrc::kNoSuchUpload, "NoSuchUpload");
  if (parts.empty())
    return Fail<WriteInfo>(ObjectErrc::kInvalidArgument, "no parts");
  Bucket* b = FindBucket(bucket);
  if (b == nullptr)
    return Fail<WriteInfo>(ObjectErrc::kNotFound, "NoSuchBucket");
  std::string data, digests;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && parts[i].part_number <= parts[i - 1].part_number)
      return Fail<WriteInfo>(ObjectErrc::kInvalidArgument, "InvalidPartOrder");
    auto p = u->parts.find(parts[i].part_number);
    if (p == u->parts.end() || !SameETag(p->second.etag, parts[i].etag))
      return Fail<WriteInfo>(ObjectErrc::kInvalidArgument, "InvalidPart");
    // All but the last listed part must reach the minimum size.
    if (i + 1 < parts.size() && static_cast<int64_t>(p->second.data.size()) < options_.min_part_size)
      return Fail<WriteInfo>(ObjectErrc::kInvalidArgument, "EntityTooSmall");
    data += p->second.data;
    digests += Md5Raw(p->second.data);
  }
  if (if_none_match && options_.honour_complete_if_none_match && b->count(key))
    return Fail<WriteInfo>(ObjectErrc::kPreconditionFailed, "the key exists");
  Object o;
  o.data = std::move(data);
  // The multipart ETag is the MD5 of the parts' raw digests joined in order, then a dash and the
  // number of parts. Three parts hash 48 bytes and the tag ends in -3, so it differs from ETagOf
  // of the same data.
  o.etag = "\"" + Hex(Md5Raw(digests)) + "-" + std::to_string(parts.size()) + "\"";
  o.content_type =
      u->options.content_type.empty() ? "binary/octet-stream" : u->options.content_type;
  o.storage_class = u->options.storage_class.empty() ? "STANDARD" : u->options.storage_class;
  o.metadata = Lowered(u->options.metadata);
  o.tags = u->options.tags;
  o.modified = Now();
  const std::string etag = o.etag;
  (*b)[key] = std::move(o);
  // This destroys the record u points to, so it follows the last use of its options.
  uploads_.erase(upload_id);
  return {ObjectStatus::Ok(), WriteInfo{etag, {}}};
}

// A second abort of the same upload, or one after completion, gets kNoSuchUpload.
ObjectStatus MemoryObjectStore::AbortMultipart(const std::string& bucket, const std::string& key,
                                               const std::string& upload_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (FindUpload(bucket, key, upload_id) == nullptr)
    return Err(ObjectErrc::kNoSuchUpload, "NoSuchUpload");
  uploads_.erase(upload_id);
  return ObjectStatus::Ok();
}

ObjectResult<TagSet> MemoryObjectStore::GetTags(const std::string& bucket,
                                                const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket* b = FindBucket(bucket);
  auto it = b == nullptr ? Bucket::iterator() : b->find(key);
  if (b == nullptr || it == b->end())
    return Fail<TagSet>(ObjectErrc::kNotFound, "NoSuchKey");
  return {ObjectStatus::Ok(), it->second.tags};
}

ObjectStatus MemoryObjectStore::PutTags(const std::string& bucket, const std::string& key,
                                        const TagSet& tags) {
  if (tags.size() > kMaxTags)
    return Err(ObjectErrc::kInvalidArgument, "at most 10 tags");
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket* b = FindBucket(bucket);
  auto it = b == nullptr ? Bucket::iterator() : b->find(key);
  if (b == nullptr || it == b->end())
    return Err(ObjectErrc::kNotFound, "NoSuchKey");
  // Replaces the whole set; the ETag and the modification time stay as they are.
  it->second.tags = tags;
  return ObjectStatus::Ok();
}

// Reads the answer off the switches and writes no scratch objects, so bucket and prefix are not
// used.
ConditionSupport MemoryObjectStore::ProbeConditions(const std::string&, const std::string&) {
  ConditionSupport s;
  s.put_if_none_match = options_.honour_put_if_none_match;
  s.copy_if_none_match = options_.honour_copy_if_none_match;
  s.complete_if_none_match = options_.honour_complete_if_none_match;
  s.copy_source_if_match = options_.honour_copy_source_if_match;
  return s;
}

}  // namespace tovi::objects
