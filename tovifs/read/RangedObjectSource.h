// What a chunk download needs of a cloud: one ranged read of one object version, streamed into
// a sink. Each cloud's back end implements it (S3 over the wire client here; Google and Azure
// with their back ends); the chunk download on top is the same for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tovifs/read/ReadSettings.h"

namespace tovi {

// Why a ranged read ended without all its bytes.
enum class RangeFailure {
  kNone,
  kStale,      // the object changed since it was opened (412 on If-Match)
  kNotFound,   // the object is gone
  kBadAnswer,  // wrong status, Content-Range or length: the bytes cannot be trusted
  kTransient,  // network trouble or a server error another attempt may cure
  kPermanent,  // any other refusal (access denied, bad request)
  kStopped,    // the caller's continue test turned false
};

const char* RangeFailureName(RangeFailure failure);

struct RangedGetResult {
  RangeFailure failure = RangeFailure::kNone;
  int64_t http_status = 0;
  std::string message;  // for log lines; never carries secrets
  bool Ok() const { return failure == RangeFailure::kNone; }
};

// Receives the body in arrival order; returns false to stop the transfer.
using RangeSink = std::function<bool(const char* data, size_t size)>;
// Asked while data flows; false stops the transfer.
using ContinueTest = std::function<bool()>;

// Thread-safe: many ranged reads run at once. An implementation hands the sink only bytes it
// has checked belong to [offset, offset + length) of the pinned version: it asks for exactly
// that range (with If-Match when `info.etag` is set), refuses an answer whose announced length,
// status or Content-Range does not match before the first byte reaches the sink, refuses as
// kStale an answer of another version than the pinned one (a server may ignore If-Match), never
// passes more than `length` bytes, and reports a body that ends short as kBadAnswer or
// kTransient.
class RangedObjectSource {
 public:
  virtual ~RangedObjectSource() = default;
  virtual RangedGetResult GetRange(const RemoteObjectInfo& info, uint64_t offset, uint64_t length,
                                   const RangeSink& sink, const ContinueTest& keep_going) = 0;
};

// The checks every ranged source makes of one answer for [offset, offset + length): status 206
// with the matching Content-Range (or 200 when the range is the whole object) and the range's
// Content-Length, and the version in header `version_header` (lower case: "etag" for S3 and
// Azure, "x-goog-generation" for Google) present and equal to the pinned `info.etag` when that
// is set; without a pinned tag, a Last-Modified equal to the first one `info.seen` took and a
// Content-Range total equal to `info.size` (else kStale: another version); seen once before
// the first body byte; then no byte beyond the range reaches the sink. One
// guard per request attempt, on the thread of the transfer.
class RangeAnswerGuard {
 public:
  RangeAnswerGuard(const RemoteObjectInfo& info, uint64_t offset, uint64_t length,
                   const RangeSink& sink, const ContinueTest& keep_going,
                   const char* version_header = "etag")
      : info_(info),
        offset_(offset),
        length_(length),
        sink_(sink),
        keep_going_(keep_going),
        version_header_(version_header) {}
  // `headers` with lower-case names. False refuses the answer (an error status passes: its
  // outcome says what happened).
  bool CheckHeaders(int64_t status, const std::map<std::string, std::string>& headers);
  bool Body(const char* data, size_t size);
  bool Progress();
  // The result of the request: stopped, refused, the outcome's failure by its HTTP status
  // (`http_status` 0: no answer), or a body that ended short.
  RangedGetResult Finish(bool success, int64_t http_status, bool retryable,
                         const std::string& message) const;

 private:
  const RemoteObjectInfo& info_;
  const uint64_t offset_;
  const uint64_t length_;
  const RangeSink& sink_;
  const ContinueTest& keep_going_;
  const char* const version_header_;
  bool refused_ = false;
  bool stale_ = false;  // the answer is of another version than the pinned one
  bool stopped_ = false;
  uint64_t delivered_ = 0;
  std::string why_;
};

// Whether two version tags name the same version: equal once the double quotes around them
// (and a weak tag's "W/") are taken off; services quote ETags in some answers and not in others.
bool SameVersionTag(const std::string& a, const std::string& b);

// Parses "bytes first-last/total" (total may be "*"). False when malformed.
bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& last);
// The total of a Content-Range value; false when it is "*" or cannot be read.
bool ContentRangeTotal(const std::string& value, uint64_t* total);

}  // namespace tovi
