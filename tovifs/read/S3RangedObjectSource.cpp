// Ranged S3 GetObject with If-Match, checked before any byte reaches the chunk.
#include "tovifs/read/S3RangedObjectSource.h"

#include <string.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "cloudapi/s3/S3ApiClient.h"
#include "cloudapi/s3/SigV4Signer.h"

namespace tovi {

const char* RangeFailureName(RangeFailure failure) {
  switch (failure) {
    case RangeFailure::kNone:
      return "none";
    case RangeFailure::kStale:
      return "stale";
    case RangeFailure::kNotFound:
      return "not found";
    case RangeFailure::kBadAnswer:
      return "bad answer";
    case RangeFailure::kTransient:
      return "transient";
    case RangeFailure::kPermanent:
      return "permanent";
    case RangeFailure::kStopped:
      return "stopped";
  }
  return "unknown";
}

bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& last) {
  const char* p = value.c_str();
  while (*p == ' ')
    ++p;
  if (strncmp(p, "bytes", 5) != 0)
    return false;
  p += 5;
  while (*p == ' ')
    ++p;
  if (*p < '0' || *p > '9')
    return false;
  char* end = nullptr;
  first = strtoull(p, &end, 10);
  if (*end != '-')
    return false;
  p = end + 1;
  if (*p < '0' || *p > '9')
    return false;
  last = strtoull(p, &end, 10);
  if (*end != '/' || last < first)
    return false;
  return true;
}

bool ContentRangeTotal(const std::string& value, uint64_t* total) {
  const size_t slash = value.find('/');
  if (slash == std::string::npos || slash + 1 >= value.size() || value[slash + 1] < '0' ||
      value[slash + 1] > '9')
    return false;  // "*": not told
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = strtoull(value.c_str() + slash + 1, &end, 10);
  if (errno == ERANGE)
    return false;
  while (*end == ' ')
    ++end;
  if (*end != '\0')
    return false;
  *total = parsed;
  return true;
}

void WipeString(std::string& text) {
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size());
  text.clear();
}

namespace {

std::string_view BareTag(std::string_view tag) {
  if (tag.substr(0, 2) == "W/")
    tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
    tag = tag.substr(1, tag.size() - 2);
  return tag;
}

}  // namespace

bool SameVersionTag(const std::string& a, const std::string& b) {
  return BareTag(a) == BareTag(b);
}

bool RangeAnswerGuard::CheckHeaders(int64_t status,
                                    const std::map<std::string, std::string>& headers) {
  if (status < 200 || status >= 300)
    return true;
  std::string why;
  if (status == 206) {
    auto it = headers.find("content-range");
    uint64_t first = 0;
    uint64_t last = 0;
    if (it == headers.end() || !ParseContentRange(it->second, first, last) || first != offset_ ||
        last != offset_ + length_ - 1) {
      why = "Content-Range " + (it == headers.end() ? std::string("missing") : it->second) +
            " for bytes " + std::to_string(offset_) + "-" + std::to_string(offset_ + length_ - 1);
    } else if (uint64_t total = 0; info_.etag.empty() && ContentRangeTotal(it->second, &total) &&
                                   total != info_.size) {
      // Without a pinned tag, an object of another size is another version.
      stale_ = true;
      why_ = "Content-Range " + it->second + " in the answer, the read is of " +
             std::to_string(info_.size) + " bytes";
      return false;
    }
  } else if (status != 200 || offset_ != 0 || length_ != info_.size) {
    why = "status " + std::to_string(status) + " for a ranged read";
  }
  auto cl = headers.find("content-length");
  if (why.empty() && cl != headers.end() && strtoull(cl->second.c_str(), nullptr, 10) != length_)
    why = "Content-Length " + cl->second + " for a range of " + std::to_string(length_);
  if (!why.empty()) {
    refused_ = true;
    why_ = why;
    return false;
  }
  // The answer is for the range asked; now whether it is of the version read.
  if (!info_.etag.empty()) {
    // A server that ignores If-Match answers with whatever version it holds now: those bytes
    // must not be mixed with the ones of the pinned version already read. An answer without
    // the version cannot show that it is of the pinned one.
    auto version = headers.find(version_header_);
    if (version == headers.end() || !SameVersionTag(version->second, info_.etag)) {
      stale_ = true;
      why_ = std::string(version_header_) + " " +
             (version == headers.end() ? std::string("missing") : version->second) +
             " in the answer, the read is of " + info_.etag;
      return false;
    }
  }
  if (info_.etag.empty() && info_.seen != nullptr) {
    // Without a pinned tag the answer's date is what tells versions apart.
    auto modified = headers.find("last-modified");
    std::string first;
    if (modified != headers.end() && !modified->second.empty() &&
        !info_.seen->Same(modified->second, &first)) {
      stale_ = true;
      why_ = "Last-Modified " + modified->second + " in the answer, the read began with " + first;
      return false;
    }
  }
  return true;
}

bool RangeAnswerGuard::Body(const char* data, size_t size) {
  if (delivered_ + size > length_) {
    refused_ = true;
    why_ = "body longer than the range of " + std::to_string(length_);
    return false;
  }
  delivered_ += size;
  if (!sink_(data, size)) {
    stopped_ = true;
    return false;
  }
  return true;
}

bool RangeAnswerGuard::Progress() {
  if (keep_going_ && !keep_going_()) {
    stopped_ = true;
    return false;
  }
  return true;
}

RangedGetResult RangeAnswerGuard::Finish(bool success, int64_t http_status, bool retryable,
                                         const std::string& message) const {
  RangedGetResult result;
  result.http_status = http_status;
  if (stopped_) {
    result.failure = RangeFailure::kStopped;
  } else if (stale_) {
    result.failure = RangeFailure::kStale;
    result.message = why_;
  } else if (refused_) {
    result.failure = RangeFailure::kBadAnswer;
    result.message = why_;
  } else if (!success) {
    result.message = message + " (HTTP " + std::to_string(http_status) + ")";
    if (http_status == 412)
      result.failure = RangeFailure::kStale;
    else if (http_status == 404)
      result.failure = RangeFailure::kNotFound;
    else if (http_status == 416)
      result.failure = RangeFailure::kBadAnswer;  // the object is shorter than it was
    else if (retryable || http_status >= 500 || http_status == 429 || http_status == 0)
      result.failure = RangeFailure::kTransient;
    else
      result.failure = RangeFailure::kPermanent;
  } else if (delivered_ != length_) {
    // The connection ended early; another attempt resumes where this one stopped.
    result.failure = RangeFailure::kTransient;
    result.message = "body ended after " + std::to_string(delivered_) + " of " +
                     std::to_string(length_) + " bytes";
  }
  return result;
}

CustomerKeyHolder::CustomerKeyHolder(const std::string& algorithm, const std::string& base64_key)
    : algorithm_(algorithm) {
  if (algorithm != "AES256") {
    error_ = "the customer key algorithm must be AES256";
    return;
  }
  std::string raw;
  if (!s3api::Base64Decode(base64_key, &raw) || raw.size() != 32) {
    WipeString(raw);
    error_ = "the customer key is not the base64 text of 32 bytes";
    return;
  }
  key_base64_ = base64_key;
  key_md5_base64_ = s3api::Md5Base64(raw);
  WipeString(raw);
  valid_ = true;
}

CustomerKeyHolder::~CustomerKeyHolder() {
  WipeString(key_base64_);
  WipeString(key_md5_base64_);
}

std::string ObjectKeyOf(const CLOUDURI& uri) {
  std::string key = uri.prefix;
  while (!key.empty() && key.front() == '/')
    key.erase(key.begin());
  return key + uri.name;
}

S3RangedObjectSource::S3RangedObjectSource(std::shared_ptr<s3api::S3ApiClient> client,
                                           std::shared_ptr<const CustomerKeyHolder> read_key,
                                           bool requester_pays)
    : client_(std::move(client)), read_key_(std::move(read_key)), requester_pays_(requester_pays) {}

RangedGetResult S3RangedObjectSource::GetRange(const RemoteObjectInfo& info, uint64_t offset,
                                               uint64_t length, const RangeSink& sink,
                                               const ContinueTest& keep_going) {
  if (length == 0) {
    return {};
  }
  s3api::GetObjectRequest request;
  request.bucket = info.uri.bucket;
  request.key = ObjectKeyOf(info.uri);
  request.request_payer = requester_pays_;
  request.range_first = static_cast<int64_t>(offset);
  request.range_last = static_cast<int64_t>(offset + length - 1);
  request.if_match = info.etag;
  if (read_key_ && read_key_->Valid()) {
    request.customer.algorithm = read_key_->Algorithm();
    request.customer.key = read_key_->KeyBase64();
    request.customer.key_md5 = read_key_->KeyMd5Base64();
  }

  // The status, Content-Range, Content-Length and ETag are checked when the headers are
  // complete, before the first body byte: an answer for another range (a server that ignores
  // Range sends the whole object with 200) or of another version (one that ignores If-Match)
  // never reaches the chunk. A 200 is the range only when the range is the whole object.
  RangeAnswerGuard guard(info, offset, length, sink, keep_going, "etag");
  request.check = [&](int64_t status, const http::HeaderMap& headers) {
    return guard.CheckHeaders(status, headers);
  };
  request.progress = [&](int64_t, int64_t, int64_t, int64_t) {
    return guard.Progress();
  };
  request.sink = [&](const char* data, size_t size) {
    return guard.Body(data, size);
  };

  s3api::Outcome<s3api::GetObjectResult> outcome = client_->GetObject(request);
  WipeString(request.customer.key);
  WipeString(request.customer.key_md5);
  // The code with its words: a failure without an answer says what the transport met.
  return guard.Finish(outcome.IsSuccess(), outcome.http_status, outcome.retryable,
                      outcome.error_message.empty()
                          ? outcome.error_code
                          : outcome.error_code + ": " + outcome.error_message);
}

}  // namespace tovi
