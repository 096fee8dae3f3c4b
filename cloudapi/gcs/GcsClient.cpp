// The Google Cloud Storage JSON API requests.
#include "cloudapi/gcs/GcsClient.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "cloudapi/gcs/GcsInternal.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/Strptime.h"

namespace tovi::gcs {

using nlohmann::json;

namespace {

using QueryList = std::vector<std::pair<std::string, std::string>>;

using internal::Failure;

// Copies just the Status part of an outcome into one of another result type, so a caller of Send
// can pass on a failure, or start a success, without carrying over the raw answer text. The result
// itself stays default-constructed, and the caller fills it in after a success.
template <class T>
Outcome<T> FromStatus(const Status& status) {
  Outcome<T> out;
  static_cast<Status&>(out) = status;
  return out;
}

// Reads a 64-bit number that the JSON API may write as a string ("size": "1024") or as a plain
// number. An absent member, another type or unreadable text all give -1, so callers treat a
// negative value as unknown.
int64_t NumberMember(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end())
    return -1;
  if (it->is_number_integer())
    return it->get<int64_t>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // The whole string must be digits: "12x" stops at the x and falls through to -1. The empty
    // string needs its own check, because strtoll leaves end at the terminator there too and the
    // result would pass as 0.
    if (!s.empty() && end != nullptr && *end == '\0')
      return v;
  }
  return -1;
}

// Whether the "size" of a listed object is one the service writes: a decimal string (or
// number) within 63 bits, or none. A size read from anything else would show bytes the object
// lacks, or hide bytes it has.
bool ListedSizeIsDecimal(const json& item) {
  if (!item.is_object())
    return false;
  auto it = item.find("size");
  // An absent size is accepted here; ParseObject then records it as -1, meaning unknown.
  if (it == item.end())
    return true;
  if (it->is_number_unsigned())
    return it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  // The JSON parser stores an integer without a minus sign as unsigned, which the branch above has
  // handled. What reaches this one was written with a minus sign, so -5 is refused. A fraction
  // such as 5.5 or a null fails the string test that follows.
  if (it->is_number_integer())
    return it->get<int64_t>() >= 0;
  if (!it->is_string())
    return false;
  int64_t size = 0;
  return http::ParseDecimalSize(it->get_ref<const std::string&>(), &size);
}

// An absent member, one of another type and an empty string all come back as "", so callers cannot
// tell them apart and treat empty as not given.
std::string StringMember(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "2024-05-01T10:20:30.123Z" (or with an offset of "+hh:mm") to milliseconds; -1 otherwise.
int64_t ParseRfc3339Millis(const std::string& text) {
  std::tm tm{};
  int ms = 0;
  // The parser returns a pointer to the first character it did not use, which is where the
  // fraction or the zone begins. A null pointer means the date and time part did not match.
  const char* p = tovi::strptimeWin32(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (p == nullptr)
    return -1;
  // Keeps the first three digits of the fraction and reads past the rest, then pads a short one:
  // ".5" gives 5, then 50, then 500 ms, while ".123456" gives 123 ms. Without the padding ".5"
  // would count as 5 ms.
  if (*p == '.') {
    int digits = 0;
    for (++p; *p >= '0' && *p <= '9'; ++p) {
      if (digits < 3) {
        ms = ms * 10 + (*p - '0');
        ++digits;
      }
    }
    for (; digits < 3; ++digits)
      ms *= 10;
  }
  int64_t offset_s = 0;
  // The zone is required, so text that ends after the seconds or the fraction gives -1 rather than
  // being taken for UTC.
  if (*p == '+' || *p == '-') {
    const int sign = *p == '-' ? -1 : 1;
    int h = 0, m = 0;
    if (std::sscanf(p + 1, "%2d:%2d", &h, &m) != 2)
      return -1;
    offset_s = sign * (h * 3600 + m * 60);
  } else if (*p != 'Z' && *p != 'z') {
    return -1;
  }
  // The offset is subtracted because the text holds local time: 10:20:30.500+02:00 has an offset
  // of 7200 s and becomes 08:20:30.500 UTC. The milliseconds are added after scaling, as timegm
  // counts whole seconds.
  return (static_cast<int64_t>(timegm(&tm)) - offset_s) * 1000 + ms;
}

// Turns an object resource into a metadata record without failing. Members that are missing or of
// the wrong type become "", -1 or the field's default, and a value that is no JSON object gives a
// default record. Callers that need a proper answer must check the JSON first, as ObjectFromAnswer
// does.
ObjectMetadata ParseObject(const json& j) {
  ObjectMetadata m;
  if (!j.is_object())
    return m;
  m.bucket = StringMember(j, "bucket");
  m.name = StringMember(j, "name");
  m.generation = NumberMember(j, "generation");
  m.metageneration = NumberMember(j, "metageneration");
  m.size = NumberMember(j, "size");
  m.etag = StringMember(j, "etag");
  m.md5_hash = StringMember(j, "md5Hash");
  m.crc32c = StringMember(j, "crc32c");
  m.time_created = StringMember(j, "timeCreated");
  m.time_created_ms = m.time_created.empty() ? -1 : ParseRfc3339Millis(m.time_created);
  m.updated = StringMember(j, "updated");
  m.updated_ms = m.updated.empty() ? -1 : ParseRfc3339Millis(m.updated);
  // An absent count arrives as -1 and is raised to 0, unlike generation and size, where -1 stays
  // visible as unknown.
  m.component_count = static_cast<int32_t>(std::max<int64_t>(0, NumberMember(j, "componentCount")));
  m.kms_key_name = StringMember(j, "kmsKeyName");
  if (auto ce = j.find("customerEncryption"); ce != j.end() && ce->is_object())
    m.customer_key_sha256 = StringMember(*ce, "keySha256");
  if (auto acl = j.find("acl"); acl != j.end() && acl->is_array()) {
    for (const json& a : *acl) {
      if (a.is_object())
        m.acl.push_back({StringMember(a, "entity"), StringMember(a, "role")});
    }
  }
  m.cache_control = StringMember(j, "cacheControl");
  m.content_disposition = StringMember(j, "contentDisposition");
  m.content_encoding = StringMember(j, "contentEncoding");
  m.content_language = StringMember(j, "contentLanguage");
  m.content_type = StringMember(j, "contentType");
  m.storage_class = StringMember(j, "storageClass");
  // Assigned only when the service sent a boolean, so an absent hold stays distinct from a hold of
  // false. WritableJson and PatchJson rely on this to leave the member out.
  if (auto h = j.find("eventBasedHold"); h != j.end() && h->is_boolean())
    m.event_based_hold = h->get<bool>();
  if (auto md = j.find("metadata"); md != j.end() && md->is_object()) {
    for (auto it = md->begin(); it != md->end(); ++it) {
      if (it.value().is_string())
        m.metadata[it.key()] = it.value().get<std::string>();
    }
  }
  return m;
}

// Each entry's two pairs form one JSON object, giving an array such as [{"entity": ..., "role":
// ...}]. An empty list gives an empty array, so it is up to the callers whether that is sent.
json AclJson(const std::vector<ObjectAccessControl>& acl) {
  json a = json::array();
  for (const auto& e : acl)
    a.push_back({{"entity", e.entity}, {"role", e.role}});
  return a;
}

// Builds the body of a PATCH, in which leaving a member out means "do not change it". Unset
// optionals are therefore skipped, while a set but empty string or access list is sent and
// replaces the old value.
json PatchJson(const ObjectPatch& p) {
  json j = json::object();
  if (p.acl)
    j["acl"] = AclJson(*p.acl);
  auto put = [&j](const char* name, const std::optional<std::string>& v) {
    if (v)
      j[name] = *v;
  };
  put("cacheControl", p.cache_control);
  put("contentDisposition", p.content_disposition);
  put("contentEncoding", p.content_encoding);
  put("contentLanguage", p.content_language);
  put("contentType", p.content_type);
  put("storageClass", p.storage_class);
  if (p.event_based_hold)
    j["eventBasedHold"] = *p.event_based_hold;
  if (!p.metadata.empty()) {
    json md = json::object();
    // A key without a value is written as null, which removes it from the object's metadata; keys
    // not named here are kept. {a: "1", b: unset} becomes {"a": "1", "b": null}.
    for (const auto& [k, v] : p.metadata)
      md[k] = v ? json(*v) : json(nullptr);
    j["metadata"] = md;
  }
  return j;
}

// The writable fields of a metadata record as a resource body (rewrite destinations).
json WritableJson(const ObjectMetadata& m) {
  json j = json::object();
  if (!m.acl.empty())
    j["acl"] = AclJson(m.acl);
  // Empty strings are left out here, unlike in PatchJson, because a metadata record has no other
  // way to mark a field as not given. A record can therefore not ask for an empty value in a
  // rewrite.
  auto put = [&j](const char* name, const std::string& v) {
    if (!v.empty())
      j[name] = v;
  };
  put("cacheControl", m.cache_control);
  put("contentDisposition", m.content_disposition);
  put("contentEncoding", m.content_encoding);
  put("contentLanguage", m.content_language);
  put("contentType", m.content_type);
  put("storageClass", m.storage_class);
  if (m.event_based_hold)
    j["eventBasedHold"] = *m.event_based_hold;
  if (!m.metadata.empty())
    j["metadata"] = m.metadata;
  return j;
}

// The prefix tells the service which object the key belongs to: "x-goog-encryption-" for the
// object read or written, "x-goog-copy-source-encryption-" for the source of a rewrite. Both sets
// can go into one request because their header names differ. An empty key adds nothing.
void AddKeyHeaders(http::HeaderList& headers, const EncryptionKey& key, const char* prefix) {
  if (key.empty())
    return;
  const std::string p = prefix;
  headers.emplace_back(p + "algorithm", "AES256");
  headers.emplace_back(p + "key", key.key_base64);
  headers.emplace_back(p + "key-sha256", key.sha256_base64);
}

// Applies the options every kind of request understands.
void AddCommon(QueryList& query, const RequestOptions& o) {
  if (!o.user_project.empty())
    query.emplace_back("userProject", o.user_project);
  if (!o.projection.empty())
    query.emplace_back("projection", o.projection);
  // Tested for being set, not for being non-zero: a generation of 0 is a real precondition,
  // meaning that no such object may exist yet. ComposeMany uses it for its intermediates.
  if (o.if_generation_match)
    query.emplace_back("ifGenerationMatch", std::to_string(*o.if_generation_match));
  if (o.if_metageneration_match)
    query.emplace_back("ifMetagenerationMatch", std::to_string(*o.if_metageneration_match));
}

// The first byte after the service's "Range: bytes=0-N" of a 308 answer (0 without one).
int64_t CommittedFromRange(const HeaderMap& headers) {
  auto it = headers.find("range");
  if (it == headers.end())
    return 0;
  const std::string& v = it->second;
  // N is the last byte kept, so the count is one more: "bytes=0-262143" gives 262144. A header
  // without "bytes=" at its start or without a dash gives -1, which SendChunk reports as an error
  // instead of resuming from a guessed position.
  const size_t dash = v.find('-');
  if (v.rfind("bytes=", 0) != 0 || dash == std::string::npos)
    return -1;
  return std::strtoll(v.c_str() + dash + 1, nullptr, 10) + 1;
}

}  // namespace

// Escapes each byte outside the RFC 3986 unreserved set, '/' included, so the result fits one path
// segment or one query value. A space becomes "%20", and a letter of two UTF-8 bytes such as C3 A9
// becomes "%C3%A9". Encoding text twice changes it, since '%' is escaped as well.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output characters per input byte is the worst case, so the loop does not reallocate.
  out.reserve(text.size() * 3);
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15 for values from 0x80 up; a
  // negative char would index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Works out the patch that takes an object from its current metadata to the desired one. The text
// fields below are set even when empty, so an empty desired value reaches the service and
// overwrites the old one. An empty access list or storage class leaves the existing one alone.
ObjectPatch PatchFromMetadata(const ObjectMetadata& desired, const ObjectMetadata& current) {
  ObjectPatch p;
  if (!desired.acl.empty())
    p.acl = desired.acl;
  p.cache_control = desired.cache_control;
  p.content_disposition = desired.content_disposition;
  p.content_encoding = desired.content_encoding;
  p.content_language = desired.content_language;
  p.content_type = desired.content_type;
  if (!desired.storage_class.empty())
    p.storage_class = desired.storage_class;
  p.event_based_hold = desired.event_based_hold;
  for (const auto& [k, v] : desired.metadata)
    p.metadata[k] = v;
  // A patch merges metadata keys, so a key that should go has to be named. With desired {a: "1"}
  // and current {a: "0", b: "2"}, the patch holds a = "1" and b without a value, which PatchJson
  // writes as null.
  for (const auto& [k, v] : current.metadata) {
    if (!desired.metadata.contains(k))
      p.metadata[k] = std::nullopt;
  }
  return p;
}

// One request while it is being built. MakeWire fills in the common parts, each API method adds
// its own query, headers, body and sink, and Send turns the whole into an HTTP request. Anything
// body_view refers to, or a sink captures, must live until Send returns.
struct GcsClient::Wire {
  std::string op;      // for the log line
  std::string target;  // bucket/object for the log line
  std::string method = "GET";
  std::string url;  // without the query
  QueryList query;
  http::HeaderList headers;
  std::string body;
  std::string_view body_view;  // used when set instead of body
  bool has_view = false;
  http::BodySink sink;
  http::ResponseCheck check;
  http::ProgressCallback progress;
  bool quiet_not_found = false;  // a missing object is an ordinary answer, not worth a line
  bool accept_308 = false;       // resumable uploads: 308 carries the committed range
  int64_t stall_timeout_ms = -1;  // -1: the client's
  int64_t total_timeout_ms = -1;  // -1: the client's

  std::string FullUrl() const {
    std::string u = url;
    // A URL that already has a query gets '&' first. With no parameters the URL comes back
    // unchanged, which is how SendChunk sends a session URL exactly as the service issued it.
    char sep = u.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [k, v] : query) {
      u += sep;
      u += PercentEncode(k) + "=" + PercentEncode(v);
      sep = '&';
    }
    return u;
  }
};

// Starts a request with the options shared by the methods. kms_parameter is the query name this
// call uses for the KMS key, "kmsKeyName" or "destinationKmsKeyName"; with nullptr a key name in
// the options is not sent. send_key decides whether the customer's encryption key travels along,
// and is false for bucket calls, listings and deletes.
GcsClient::Wire GcsClient::MakeWire(const char* op, const char* method, std::string target,
                                    std::string url, const RequestOptions& options,
                                    const char* kms_parameter, bool send_key) {
  Wire w;
  w.op = op;
  w.method = method;
  w.target = std::move(target);
  w.url = std::move(url);
  AddCommon(w.query, options);
  if (kms_parameter != nullptr && !options.kms_key_name.empty())
    w.query.emplace_back(kms_parameter, options.kms_key_name);
  if (send_key)
    AddKeyHeaders(w.headers, options.encryption_key, "x-goog-encryption-");
  return w;
}

GcsClient::GcsClient(GcsClientConfig config) : config_(std::move(config)) {
  endpoint_ = config_.endpoint;
  // A configured endpoint wins over the emulator variable, and the built-in default comes last. A
  // variable that is set but empty counts as not set.
  if (endpoint_.empty()) {
    const char* env = std::getenv(kEmulatorEndpointVariable);
    endpoint_ = env != nullptr && *env != '\0' ? env : kDefaultEndpoint;
  }
  // Paths are appended with a leading slash, so trailing ones are removed to avoid "//storage".
  // CreateResumableSession also depends on this form when it compares a session URL with the
  // endpoint followed by one slash.
  while (!endpoint_.empty() && endpoint_.back() == '/')
    endpoint_.pop_back();
  // Without configured credentials the client still gets an object to ask, so Send needs no null
  // check.
  credentials_ = config_.credentials ? config_.credentials : MakeAnonymousCredentials();
  http::HttpClientConfig hc;
  // A configured pool size of 0 is raised to 1, so the client can open at least one connection.
  hc.max_connections = std::max<uint32_t>(config_.connection_pool_size, 1);
  hc.connect_timeout_ms = config_.connect_timeout_ms;
  hc.stall_timeout_ms = config_.stall_timeout_ms;
  hc.ca_file = config_.ca_file;
  http_ = std::make_unique<http::HttpClient>(hc);
}

GcsClient::~GcsClient() = default;

// Encoding the name turns its slashes into "%2F", so the object "a/b.txt" stays one segment after
// "/o/". Callers may append a suffix such as "/compose" or "/rewriteTo/b/" to the result.
std::string GcsClient::ObjectPath(const std::string& bucket, const std::string& name) const {
  return endpoint_ + "/storage/v1/b/" + PercentEncode(bucket) + "/o/" + PercentEncode(name);
}

// The path shared by the requests of this class: get the authorization, perform the request, map
// the answer to a Status and return its body as text. It makes one attempt; a caller that wants
// another looks at retryable. If no authorization can be had, nothing is sent and that failure is
// returned.
Outcome<std::string> GcsClient::Send(Wire& w) {
  Outcome<std::string> auth = credentials_->AuthorizationHeader();
  if (!auth.ok()) {
    LogPrintf(kLogTrace, "GCS %s %s: no access token: %s", w.op.c_str(), w.target.c_str(),
              auth.message.c_str());
    return auth;
  }
  http::HttpRequest request;
  request.method = w.method;
  request.url = w.FullUrl();
  request.headers = w.headers;
  // Credentials may succeed with an empty value, and the request then goes out without an
  // Authorization header.
  if (!auth.result.empty())
    request.headers.emplace_back("Authorization", auth.result);
  request.body = w.has_view ? w.body_view : std::string_view(w.body);
  request.sink = w.sink;
  request.check = w.check;
  request.progress = w.progress;
  request.stall_timeout_ms = w.stall_timeout_ms;
  request.total_timeout_ms = w.total_timeout_ms;
  http::HttpResponse response = http_->Perform(request);
  Outcome<std::string> out;
  static_cast<Status&>(out) = internal::StatusFromResponse(response);
  // A 308 tells a resumable upload that more data is expected. Only requests that set accept_308
  // take it as success; http_status is left as it is, so SendChunk can tell it from the final
  // answer.
  if (w.accept_308 && response.Answered() && response.status == 308)
    out.code = StatusCode::kOk;
  // A token the service no longer takes (revoked, or expired early) is dropped; the caller's
  // next attempt then carries a fresh one.
  if (out.code == StatusCode::kUnauthenticated && !auth.result.empty() &&
      credentials_->Refused(auth.result))
    out.retryable = true;
  // A missing object is left out of the log only for requests that asked for that; their callers
  // still receive kNotFound.
  if (!out.ok() && !(w.quiet_not_found && out.code == StatusCode::kNotFound))
    LogPrintf(kLogTrace, "GCS %s %s: HTTP %lld %s: %s", w.op.c_str(), w.target.c_str(),
              static_cast<long long>(out.http_status), StatusCodeName(out.code),
              out.message.c_str());
  out.result = std::move(response.body);
  return out;
}

namespace {

BucketMetadata BucketFromJson(const json& j) {
  BucketMetadata b;
  b.name = StringMember(j, "name");
  b.location = StringMember(j, "location");
  b.storage_class = StringMember(j, "storageClass");
  b.metageneration = NumberMember(j, "metageneration");
  b.time_created = StringMember(j, "timeCreated");
  if (auto labels = j.find("labels"); labels != j.end() && labels->is_object()) {
    for (auto it = labels->begin(); it != labels->end(); ++it) {
      if (it.value().is_string())
        b.labels[it.key()] = it.value().get<std::string>();
    }
  }
  return b;
}

Outcome<BucketMetadata> BucketFromAnswer(const Outcome<std::string>& r) {
  if (!r.ok())
    return FromStatus<BucketMetadata>(r);
  // With exceptions turned off, malformed text yields a discarded value. That is not an object, so
  // the one test below covers both bad JSON and JSON of the wrong shape.
  const json j = json::parse(r.result, nullptr, false);
  if (!j.is_object())
    return Failure<BucketMetadata>(StatusCode::kInternal, "bucket answer is not JSON");
  Outcome<BucketMetadata> out = FromStatus<BucketMetadata>(r);
  out.result = BucketFromJson(j);
  return out;
}

}  // namespace

// A bucket resource has neither a KMS parameter nor a customer key in its request, so both are
// turned off.
Outcome<BucketMetadata> GcsClient::GetBucketMetadata(const std::string& bucket,
                                                     const RequestOptions& options) {
  Wire w = MakeWire("GetBucketMetadata", "GET", bucket,
                    endpoint_ + "/storage/v1/b/" + PercentEncode(bucket), options, nullptr, false);
  return BucketFromAnswer(Send(w));
}

Outcome<ListBucketsPage> GcsClient::ListBuckets(const std::string& project,
                                                const std::string& page_token,
                                                const RequestOptions& options) {
  Wire w =
      MakeWire("ListBuckets", "GET", project, endpoint_ + "/storage/v1/b", options, nullptr, false);
  w.query.emplace_back("project", project);
  if (!page_token.empty())
    w.query.emplace_back("pageToken", page_token);
  Outcome<std::string> r = Send(w);
  if (!r.ok())
    return FromStatus<ListBucketsPage>(r);
  const json j = json::parse(r.result, nullptr, false);
  if (!j.is_object())
    return Failure<ListBucketsPage>(StatusCode::kInternal, "bucket listing is not JSON");
  Outcome<ListBucketsPage> out = FromStatus<ListBucketsPage>(r);
  if (auto items = j.find("items"); items != j.end() && items->is_array()) {
    for (const json& item : *items) {
      if (item.is_object())
        out.result.items.push_back(BucketFromJson(item));
    }
  }
  out.result.next_page_token = StringMember(j, "nextPageToken");
  // A page that names itself as the next one would keep a paging caller in a loop, so it is an
  // error. Only this direct repeat can be seen here, as the call knows no token but the one it was
  // given.
  if (!out.result.next_page_token.empty() && out.result.next_page_token == page_token)
    return Failure<ListBucketsPage>(StatusCode::kInternal, "bucket listing page token repeats");
  return out;
}

Outcome<BucketMetadata> GcsClient::PatchBucketLabels(const std::string& bucket,
                                                     const LabelPatch& labels,
                                                     const RequestOptions& options) {
  Wire w = MakeWire("PatchBucket", "PATCH", bucket,
                    endpoint_ + "/storage/v1/b/" + PercentEncode(bucket), options, nullptr, false);
  json patch = json::object();
  // Labels are merged like object metadata: a value sets the label, an unset value is sent as null
  // and removes it, and labels not named are kept.
  for (const auto& [key, value] : labels)
    patch[key] = value ? json(*value) : json(nullptr);
  w.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  w.body = json{{"labels", patch}}.dump();
  return BucketFromAnswer(Send(w));
}

Outcome<std::vector<std::string>> GcsClient::TestBucketPermissions(
    const std::string& bucket, const std::vector<std::string>& permissions,
    const RequestOptions& options) {
  Wire w = MakeWire("TestBucketPermissions", "GET", bucket,
                    endpoint_ + "/storage/v1/b/" + PercentEncode(bucket) + "/iam/testPermissions",
                    options, nullptr, false);
  // The parameter name is repeated once for each permission, which is why the query is a list of
  // pairs and not a map.
  for (const std::string& p : permissions)
    w.query.emplace_back("permissions", p);
  Outcome<std::string> r = Send(w);
  if (!r.ok())
    return FromStatus<std::vector<std::string>>(r);
  const json j = json::parse(r.result, nullptr, false);
  if (!j.is_object())
    return Failure<std::vector<std::string>>(StatusCode::kInternal,
                                             "permission answer is not JSON");
  Outcome<std::vector<std::string>> out = FromStatus<std::vector<std::string>>(r);
  // The result is the subset of permissions that the service lists as granted. If none is, the
  // member may be missing, and the outcome is a success with an empty list; callers must look at
  // the list, not just at ok().
  if (auto granted = j.find("permissions"); granted != j.end() && granted->is_array()) {
    for (const json& p : *granted) {
      if (p.is_string())
        out.result.push_back(p.get<std::string>());
    }
  }
  return out;
}

namespace {

Outcome<ObjectMetadata> ObjectFromAnswer(const Outcome<std::string>& r) {
  if (!r.ok())
    return FromStatus<ObjectMetadata>(r);
  const json j = json::parse(r.result, nullptr, false);
  if (!j.is_object())
    return Failure<ObjectMetadata>(StatusCode::kInternal, "object answer is not JSON");
  Outcome<ObjectMetadata> out = FromStatus<ObjectMetadata>(r);
  out.result = ParseObject(j);
  return out;
}

}  // namespace

// Uploads the contents in a single request. The body is the object's data itself, so the name goes
// into the query and the content type into a header. The contents are viewed, not copied, and must
// stay valid until the call returns.
Outcome<ObjectMetadata> GcsClient::InsertObject(const InsertObjectRequest& request) {
  Wire w = MakeWire("InsertObject", "POST", request.bucket + "/" + request.name,
                    endpoint_ + "/upload/storage/v1/b/" + PercentEncode(request.bucket) + "/o",
                    request.options, "kmsKeyName", true);
  w.query.insert(w.query.begin(), {{"uploadType", "media"}, {"name", request.name}});
  w.headers.emplace_back("Content-Type", request.content_type.empty() ? "application/octet-stream"
                                                                      : request.content_type);
  w.body_view = request.contents;
  w.has_view = true;
  return ObjectFromAnswer(Send(w));
}

Outcome<ObjectMetadata> GcsClient::GetObjectMetadata(const ObjectRequest& request) {
  Wire w = MakeWire("GetObjectMetadata", "GET", request.bucket + "/" + request.name,
                    ObjectPath(request.bucket, request.name), request.options, nullptr, true);
  // Callers use this to ask whether an object exists, so kNotFound is not logged.
  w.quiet_not_found = true;
  w.total_timeout_ms = request.total_timeout_ms;
  return ObjectFromAnswer(Send(w));
}

Outcome<ReadObjectResult> GcsClient::ReadObject(const ReadObjectRequest& request) {
  Wire w = MakeWire("ReadObject", "GET", request.bucket + "/" + request.name,
                    ObjectPath(request.bucket, request.name), request.options, nullptr, true);
  // "alt=media" asks for the object's bytes; without it the same URL returns the metadata
  // resource.
  w.query.insert(w.query.begin(), {"alt", "media"});
  // Both ends are inclusive and a negative value means not given: first 100 and last 199 ask for
  // "bytes=100-199", 100 bytes, while first 100 alone asks for "bytes=100-". A last byte without a
  // first one is ignored.
  if (request.range_first >= 0) {
    std::string range = "bytes=" + std::to_string(request.range_first) + "-";
    if (request.range_last >= 0)
      range += std::to_string(request.range_last);
    w.headers.emplace_back("Range", range);
  }
  int64_t bytes = 0;
  std::string body;
  // Data goes to the caller's sink if there is one and is otherwise collected in the local body;
  // bytes counts it either way. The lambda holds references to these locals, which works because
  // Send finishes before they go out of scope.
  w.sink = [&](const char* data, size_t size) {
    bytes += static_cast<int64_t>(size);
    if (request.sink)
      return request.sink(data, size);
    body.append(data, size);
    return true;
  };
  w.check = request.check;
  w.progress = request.progress;
  Outcome<std::string> r = Send(w);
  Outcome<ReadObjectResult> out = FromStatus<ReadObjectResult>(r);
  if (!r.ok())
    return out;
  out.result.body = std::move(body);
  out.result.bytes = bytes;
  // The generation identifies the version that was read. A caller can pin a later range or
  // precondition to it, so that parts of two versions are not mixed.
  if (auto it = r.headers.find("x-goog-generation"); it != r.headers.end())
    out.result.generation = std::strtoll(it->second.c_str(), nullptr, 10);
  if (auto it = r.headers.find("content-range"); it != r.headers.end())
    out.result.content_range = it->second;
  return out;
}

// No encryption key is sent, since deleting does not read the object's data.
Outcome<NoResult> GcsClient::DeleteObject(const ObjectRequest& request) {
  Wire w = MakeWire("DeleteObject", "DELETE", request.bucket + "/" + request.name,
                    ObjectPath(request.bucket, request.name), request.options, nullptr, false);
  return FromStatus<NoResult>(Send(w));
}

Outcome<ObjectMetadata> GcsClient::PatchObject(const PatchObjectRequest& request) {
  Wire w = MakeWire("PatchObject", "PATCH", request.bucket + "/" + request.name,
                    ObjectPath(request.bucket, request.name), request.options, nullptr, true);
  w.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  w.body = PatchJson(request.patch).dump();
  return ObjectFromAnswer(Send(w));
}

// Replaces the metadata by reading the current state and patching the difference. The read is
// needed because a patch keeps metadata keys it does not name, so the ones to remove must be
// known.
Outcome<ObjectMetadata> GcsClient::UpdateObject(const std::string& bucket, const std::string& name,
                                                const ObjectMetadata& metadata,
                                                const RequestOptions& options) {
  ObjectRequest get{bucket, name, options};
  // The preconditions belong to the change and remain in the patch's options. The read goes
  // without them, so a failed precondition is reported by the patch.
  get.options.if_generation_match.reset();
  get.options.if_metageneration_match.reset();
  Outcome<ObjectMetadata> current = GetObjectMetadata(get);
  if (!current.ok())
    return current;
  PatchObjectRequest patch{bucket, name, PatchFromMetadata(metadata, current.result), options};
  // Ties the patch to the state just read unless the caller named its own metageneration. If the
  // read saw 3 and another writer has since made it 4, the patch is refused instead of being built
  // on outdated keys.
  if (!patch.options.if_metageneration_match)
    patch.options.if_metageneration_match = current.result.metageneration;
  return PatchObject(patch);
}

// Fetches one page. With a delimiter the service groups deeper names into prefixes, returned apart
// from the items. A non-empty next_page_token means that more follows; ListAllObjects walks the
// pages.
Outcome<ListObjectsPage> GcsClient::ListObjects(const ListObjectsRequest& request) {
  Wire w = MakeWire("ListObjects", "GET", request.bucket + "/" + request.prefix,
                    endpoint_ + "/storage/v1/b/" + PercentEncode(request.bucket) + "/o",
                    request.options, nullptr, false);
  if (!request.prefix.empty())
    w.query.emplace_back("prefix", request.prefix);
  if (!request.delimiter.empty())
    w.query.emplace_back("delimiter", request.delimiter);
  if (!request.page_token.empty())
    w.query.emplace_back("pageToken", request.page_token);
  // With 0 or less the parameter is left out and the service picks the page size.
  if (request.max_results > 0)
    w.query.emplace_back("maxResults", std::to_string(request.max_results));
  Outcome<std::string> r = Send(w);
  if (!r.ok())
    return FromStatus<ListObjectsPage>(r);
  const json j = json::parse(r.result, nullptr, false);
  if (!j.is_object())
    return Failure<ListObjectsPage>(StatusCode::kInternal, "listing answer is not JSON");
  Outcome<ListObjectsPage> out = FromStatus<ListObjectsPage>(r);
  if (auto items = j.find("items"); items != j.end() && items->is_array()) {
    for (const json& item : *items) {
      if (!ListedSizeIsDecimal(item)) {
        // The whole page is refused: a part of the directory never passes for all of it.
        return Failure<ListObjectsPage>(
            StatusCode::kInternal,
            "the listed size of '" + StringMember(item, "name") + "' is no decimal number");
      }
      out.result.items.push_back(ParseObject(item));
    }
  }
  if (auto prefixes = j.find("prefixes"); prefixes != j.end() && prefixes->is_array()) {
    for (const json& p : *prefixes) {
      if (p.is_string())
        out.result.prefixes.push_back(p.get<std::string>());
    }
  }
  out.result.next_page_token = StringMember(j, "nextPageToken");
  return out;
}

// Walks the pages and calls the visitor with either an item or a prefix, the other pointer being
// null. The pointers refer to the current page and are valid only during the call. A visitor that
// returns false ends the walk with success; a failed page ends it with that error, after earlier
// pages have already been visited.
Status GcsClient::ListAllObjects(ListObjectsRequest request, const ListVisitor& visitor) {
  std::set<std::string> tokens;
  for (;;) {
    Outcome<ListObjectsPage> page = ListObjects(request);
    if (!page.ok())
      return page;
    for (const ObjectMetadata& item : page.result.items) {
      if (!visitor(&item, nullptr))
        return Status{};
    }
    for (const std::string& prefix : page.result.prefixes) {
      if (!visitor(nullptr, &prefix))
        return Status{};
    }
    if (page.result.next_page_token.empty())
      return Status{};
    // A token that does not move would walk the same page for ever; the listing is incomplete.
    // Nor does one that comes back after others (alternating tokens).
    if (page.result.next_page_token == request.page_token ||
        !tokens.insert(page.result.next_page_token).second)
      return internal::MakeStatus(StatusCode::kInternal, "the listing repeats its page token");
    // The set gains one token per page read, so this bounds a service that keeps inventing new
    // ones. Entries of the earlier pages have reached the visitor by then, and the error tells the
    // caller that they are not the full listing.
    if (tokens.size() > kMaxListPages)
      return internal::MakeStatus(StatusCode::kInternal,
                                  "the listing has more than " + std::to_string(kMaxListPages) +
                                      " pages");
    request.page_token = page.result.next_page_token;
  }
}

// Makes one rewrite call, which may copy just part of the data. If done is false, the caller
// repeats the same request with the returned token; RewriteObjectBlocking does so in a loop.
Outcome<RewriteResult> GcsClient::RewriteObject(const RewriteObjectRequest& request) {
  Wire w = MakeWire("RewriteObject", "POST",
                    request.source_bucket + "/" + request.source_name + " to " +
                        request.destination_bucket + "/" + request.destination_name,
                    ObjectPath(request.source_bucket, request.source_name) + "/rewriteTo/b/" +
                        PercentEncode(request.destination_bucket) + "/o/" +
                        PercentEncode(request.destination_name),
                    request.options, "destinationKmsKeyName", true);
  if (!request.rewrite_token.empty())
    w.query.emplace_back("rewriteToken", request.rewrite_token);
  if (request.max_bytes_per_call > 0)
    w.query.emplace_back("maxBytesRewrittenPerCall", std::to_string(request.max_bytes_per_call));
  if (request.source_generation)
    w.query.emplace_back("sourceGeneration", std::to_string(*request.source_generation));
  // The source may be encrypted with a key other than the destination's, which MakeWire has
  // already added under its own prefix.
  AddKeyHeaders(w.headers, request.options.source_encryption_key, "x-goog-copy-source-encryption-");
  w.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  if (request.destination_metadata)
    w.body = WritableJson(*request.destination_metadata).dump();
  Outcome<std::string> r = Send(w);
  if (!r.ok())
    return FromStatus<RewriteResult>(r);
  const json j = json::parse(r.result, nullptr, false);
  if (!j.is_object())
    return Failure<RewriteResult>(StatusCode::kInternal, "rewrite answer is not JSON");
  Outcome<RewriteResult> out = FromStatus<RewriteResult>(r);
  out.result.total_bytes_rewritten = NumberMember(j, "totalBytesRewritten");
  out.result.object_size = NumberMember(j, "objectSize");
  // contains comes first because indexing a const JSON object with an absent key is undefined. A
  // missing or non-boolean "done" counts as not done.
  out.result.done = j.contains("done") && j["done"].is_boolean() && j["done"].get<bool>();
  out.result.rewrite_token = StringMember(j, "rewriteToken");
  out.result.steps = 1;
  if (auto res = j.find("resource"); res != j.end())
    out.result.resource = ParseObject(*res);
  // Without a token an unfinished rewrite could not be continued: the next call would start from
  // the beginning. Failing here lets the loop in RewriteObjectBlocking count on each unfinished
  // step having a token.
  if (!out.result.done && out.result.rewrite_token.empty())
    return Failure<RewriteResult>(StatusCode::kInternal,
                                  "rewrite answer is neither done nor carries a token");
  return out;
}

// Takes the request by value because each round writes the latest token into it. A max_steps of 0
// or less sends nothing and returns kAborted, the same code as running out of steps.
Outcome<RewriteResult> GcsClient::RewriteObjectBlocking(RewriteObjectRequest request,
                                                        int32_t max_steps) {
  for (int32_t step = 1; step <= max_steps; ++step) {
    Outcome<RewriteResult> r = RewriteObject(request);
    if (!r.ok())
      return r;
    r.result.steps = step;
    if (r.result.done)
      return r;
    request.rewrite_token = r.result.rewrite_token;
  }
  return Failure<RewriteResult>(StatusCode::kAborted,
                                "rewrite not done after " + std::to_string(max_steps) + " steps");
}

// Joins the sources in the order given. The count is checked before anything is sent; ComposeMany
// handles longer lists in rounds.
Outcome<ObjectMetadata> GcsClient::ComposeObject(const ComposeObjectRequest& request) {
  if (request.sources.empty() || request.sources.size() > kMaxComposeSources)
    return Failure<ObjectMetadata>(
        StatusCode::kInvalidArgument,
        "a compose takes 1 to 32 sources, not " + std::to_string(request.sources.size()));
  Wire w = MakeWire("ComposeObject", "POST", request.bucket + "/" + request.destination_name,
                    ObjectPath(request.bucket, request.destination_name) + "/compose",
                    request.options, "kmsKeyName", true);
  w.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  json sources = json::array();
  for (const ComposeSourceObject& s : request.sources) {
    json src = {{"name", s.name}};
    // Generations are written as decimal strings, the form the JSON API uses for 64-bit numbers.
    // The generation selects which version to read, while the precondition below makes the compose
    // fail if the live version is another one.
    if (s.generation)
      src["generation"] = std::to_string(*s.generation);
    if (s.if_generation_match)
      src["objectPreconditions"] = {{"ifGenerationMatch", std::to_string(*s.if_generation_match)}};
    sources.push_back(src);
  }
  json body = {{"kind", "storage#composeRequest"}, {"sourceObjects", sources}};
  json destination = json::object();
  if (!request.content_type.empty())
    destination["contentType"] = request.content_type;
  body["destination"] = destination;
  w.body = body.dump();
  // The answer comes once the service has joined the sources, with no byte before it: a large
  // compose may take longer than a stall of an ordinary answer.
  if (config_.stall_timeout_ms > 0)
    w.stall_timeout_ms = std::max<int64_t>(config_.stall_timeout_ms, kComposeStallTimeoutMs);
  return ObjectFromAnswer(Send(w));
}

// Opens an upload session and returns its URL, which SendChunk then uses as it stands. No object
// data is sent yet; the content type and metadata have to be given here because the chunks carry
// only bytes.
Outcome<ResumableSession> GcsClient::CreateResumableSession(const ResumableUploadRequest& request) {
  Wire w = MakeWire("CreateResumableSession", "POST", request.bucket + "/" + request.name,
                    endpoint_ + "/upload/storage/v1/b/" + PercentEncode(request.bucket) + "/o",
                    request.options, "kmsKeyName", true);
  w.query.insert(w.query.begin(), {{"uploadType", "resumable"}, {"name", request.name}});
  w.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  json body = json::object();
  if (!request.content_type.empty())
    body["contentType"] = request.content_type;
  if (!request.metadata.empty())
    body["metadata"] = request.metadata;
  w.body = body.dump();
  Outcome<std::string> r = Send(w);
  if (!r.ok())
    return FromStatus<ResumableSession>(r);
  // The comparison below includes the slash after the endpoint, so a host name that merely begins
  // with the same text does not match.
  auto it = r.headers.find("location");
  // The session URL carries the right to write the object; it must lead back to the endpoint
  // that issued it, or the token and data would go elsewhere.
  if (it == r.headers.end() || it->second.rfind(endpoint_ + "/", 0) != 0)
    return Failure<ResumableSession>(StatusCode::kInternal,
                                     "resumable upload answer lacks a session on " + endpoint_);
  Outcome<ResumableSession> out = FromStatus<ResumableSession>(r);
  out.result.url = it->second;
  // The session keeps the key because SendChunk must send it again with each request.
  out.result.encryption_key = request.options.encryption_key;
  return out;
}

// Sends one PUT and brings the session up to date with the answer. total_text is the object's
// size, or "*" while it is unknown. Success means either 308, with committed moved to what the
// service holds, or completion, with done and metadata set. Callers must look at committed, as a
// success does not mean that all the data was kept.
Status GcsClient::SendChunk(ResumableSession& session, int64_t first, std::string_view data,
                            const std::string& total_text) {
  Wire w;
  w.op = "UploadChunk";
  w.target = "(resumable session)";  // the session URL is a credential and stays out of logs
  w.method = "PUT";
  w.url = session.url;
  std::string range = data.empty()
                          ? "bytes */" + total_text
                          : "bytes " + std::to_string(first) + "-" +
                                std::to_string(first + static_cast<int64_t>(data.size()) - 1) +
                                "/" + total_text;
  w.headers.emplace_back("Content-Range", range);
  AddKeyHeaders(w.headers, session.encryption_key, "x-goog-encryption-");
  w.body_view = data;
  w.has_view = true;
  w.accept_308 = true;
  Outcome<std::string> r = Send(w);
  if (!r.ok()) {
    // After a failure it is unknown how much of the chunk arrived. The flag makes SendRest ask the
    // service before it sends more.
    session.needs_query = true;
    return r;
  }
  session.needs_query = false;
  if (r.http_status == 308) {
    const int64_t committed = CommittedFromRange(r.headers);
    if (committed < 0) {
      session.needs_query = true;
      Status s = r;
      s.code = StatusCode::kInternal;
      s.message = "unreadable Range in the resumable upload answer";
      return s;
    }
    session.committed = committed;
    return r;
  }
  const json j = json::parse(r.result, nullptr, false);
  session.done = true;
  session.metadata = ParseObject(j);
  // An answer without a size gives -1, and the maximum then keeps the count known before.
  session.committed = std::max<int64_t>(session.metadata.size, session.committed);
  return r;
}

Status GcsClient::QueryResumableSession(ResumableSession& session) {
  return SendChunk(session, 0, {}, "*");
}

// Sends a chunk that is not the last. Offset and size must both be multiples of kUploadQuantum, so
// 262144 passes and 300000 is refused before anything is sent. The -1 tells SendRest that the
// total is still unknown.
Status GcsClient::UploadChunk(ResumableSession& session, int64_t offset, std::string_view data) {
  if (data.size() % kUploadQuantum != 0 || offset % kUploadQuantum != 0)
    return internal::MakeStatus(StatusCode::kInvalidArgument,
                                "a chunk that is not the last must be a multiple of 256 KiB");
  return SendRest(session, offset, data, -1);
}

Status GcsClient::UploadFinalChunk(ResumableSession& session, int64_t offset, std::string_view data,
                                   int64_t total) {
  // Checked before sending, since the total completes the object: offset 524288 with 1000 bytes
  // must come with a total of 525288.
  if (offset + static_cast<int64_t>(data.size()) != total)
    return internal::MakeStatus(StatusCode::kInvalidArgument,
                                "the final chunk does not end at the total size");
  Status s = SendRest(session, offset, data, total);
  // Compares the size the service reports for the finished object with what was meant to be
  // stored. A negative size means that the answer did not give one, and the check is skipped.
  if (s.ok() && session.metadata.size >= 0 && session.metadata.size != total)
    return internal::MakeStatus(StatusCode::kDataLoss, "the completed object has " +
                                                           std::to_string(session.metadata.size) +
                                                           " bytes, not " + std::to_string(total));
  return s;
}

// Brings the service from its committed position to the end of data, whichever part it already
// has. This lets a caller repeat a failed chunk with the same arguments: the query finds what
// arrived, and only the remainder is sent.
Status GcsClient::SendRest(ResumableSession& session, int64_t offset, std::string_view data,
                           int64_t total) {
  if (session.needs_query) {
    Status q = QueryResumableSession(session);
    if (!q.ok())
      return q;
  }
  const int64_t end = offset + static_cast<int64_t>(data.size());
  const std::string total_text = total < 0 ? "*" : std::to_string(total);
  // The service may keep less than it was sent; a few rounds send the rest.
  for (int round = 0; round < 8; ++round) {
    // The query above or an earlier round may have found the upload complete. For a final chunk
    // that is success; for another one it is success only if the finished object reaches the end
    // of this data.
    if (session.done) {
      if (total < 0 && session.committed < end)
        return internal::MakeStatus(StatusCode::kFailedPrecondition,
                                    "the resumable upload is already complete");
      return Status{};
    }
    if (total < 0 && session.committed >= end)
      return Status{};
    // Sending from here would leave a gap between the committed bytes and the start of data, and
    // the missing ones are not available to this call.
    if (session.committed < offset)
      return internal::MakeStatus(StatusCode::kFailedPrecondition,
                                  "the service holds " + std::to_string(session.committed) +
                                      " bytes, fewer than the data at " + std::to_string(offset) +
                                      " expects");
    // With offset 0, 524288 bytes of data and 262144 committed, this skips 262144 bytes and sends
    // "bytes 262144-524287".
    const int64_t before = session.committed;
    Status s =
        SendChunk(session, before, data.substr(static_cast<size_t>(before - offset)), total_text);
    if (!s.ok())
      return s;
    // No progress in a round means another would most likely repeat it, so the loop ends early.
    if (!session.done && session.committed <= before)
      break;
  }
  // Marks the position as doubtful, so that a later attempt starts with a query. The last argument
  // reports the failure as retryable.
  session.needs_query = true;
  return internal::MakeStatus(StatusCode::kAborted, "the service does not keep what it is sent",
                              true);
}

// Appends 16 random lowercase letters, so that "tmp-" becomes a name of 20 characters that is
// unlikely to meet existing objects. The engine is per thread, so calls need no lock.
std::string CreateRandomPrefixName(std::string_view prefix) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<int> letter(0, 25);
  std::string out(prefix);
  for (int i = 0; i < 16; ++i)
    out.push_back(static_cast<char>('a' + letter(engine)));
  return out;
}

// Deletes each object whose name starts with the prefix. An empty prefix matches the whole bucket,
// because ListObjects then sends no filter. The first failed delete ends the work and leaves the
// remaining objects in place.
Status DeleteByPrefix(GcsClient& client, const std::string& bucket, const std::string& prefix,
                      const RequestOptions& options) {
  ListObjectsRequest list;
  list.bucket = bucket;
  list.prefix = prefix;
  // Only the project to bill is carried over. The caller's options may hold preconditions or keys
  // meant for another object, which would make these requests fail.
  list.options.user_project = options.user_project;
  // Names are gathered before the first delete, so that the listing is not paged while its objects
  // disappear.
  std::vector<std::string> names;
  Status status = client.ListAllObjects(list, [&](const ObjectMetadata* o, const std::string*) {
    if (o != nullptr)
      names.push_back(o->name);
    return true;
  });
  if (!status.ok())
    return status;
  for (const std::string& name : names) {
    ObjectRequest del{bucket, name, {}};
    del.options.user_project = options.user_project;
    Outcome<NoResult> r = client.DeleteObject(del);
    // An object that is already gone is what was wanted, so a repeated cleanup succeeds.
    if (!r.ok() && r.code != StatusCode::kNotFound)
      return r;
  }
  return Status{};
}

// Composes any number of sources by joining groups into intermediate objects until one call can
// take the rest. 70 sources become groups of 32, 32 and 6, and the three results form the
// destination. The prefix must belong to this call alone, and neither the sources nor the
// destination may start with it, because cleanup deletes everything under it.
Outcome<ObjectMetadata> ComposeMany(GcsClient& client, const std::string& bucket,
                                    std::vector<ComposeSourceObject> sources,
                                    const std::string& prefix, const std::string& destination_name,
                                    bool ignore_cleanup_failures, const RequestOptions& options) {
  if (sources.empty())
    return Failure<ObjectMetadata>(StatusCode::kInvalidArgument, "nothing to compose");
  RequestOptions intermediate_options = options;
  intermediate_options.if_generation_match = 0;  // an intermediate is always a new object
  Outcome<ObjectMetadata> result;
  int64_t counter = 0;
  // Each round keeps the order of the data and shortens the list. 1025 sources give 32
  // intermediates and one leftover, 33 entries; the next round makes them 2, and the final compose
  // joins those.
  while (sources.size() > kMaxComposeSources) {
    std::vector<ComposeSourceObject> next;
    for (size_t i = 0; i < sources.size(); i += kMaxComposeSources) {
      const size_t n = std::min(kMaxComposeSources, sources.size() - i);
      // A lone leftover is passed on as it is, with its generation and precondition; composing it
      // would only make a copy. For 65 sources the last group is such a one.
      if (n == 1) {
        next.push_back(sources[i]);
        continue;
      }
      ComposeObjectRequest step;
      step.bucket = bucket;
      // The counter runs on across rounds, so an intermediate of a later round does not take the
      // name of an earlier one that is still being read.
      step.destination_name = prefix + std::to_string(counter++);
      step.sources.assign(sources.begin() + static_cast<std::ptrdiff_t>(i),
                          sources.begin() + static_cast<std::ptrdiff_t>(i + n));
      step.options = intermediate_options;
      Outcome<ObjectMetadata> made = client.ComposeObject(step);
      if (!made.ok()) {
        // The result of this cleanup is dropped on purpose: the compose error is the one the
        // caller needs.
        DeleteByPrefix(client, bucket, prefix, options);
        return made;
      }
      // The generation is given both as the version to read and as the precondition, so the next
      // round fails if someone has replaced the intermediate in the meantime.
      next.push_back({made.result.name, made.result.generation, made.result.generation});
    }
    sources = std::move(next);
  }
  ComposeObjectRequest last;
  last.bucket = bucket;
  last.destination_name = destination_name;
  last.sources = std::move(sources);
  last.options = options;
  result = client.ComposeObject(last);
  // Up to 32 sources need no intermediates, so nothing is listed or deleted. Otherwise the cleanup
  // runs whether or not the final compose succeeded.
  if (counter > 0) {
    Status cleanup = DeleteByPrefix(client, bucket, prefix, options);
    // A failed compose is reported ahead of a failed cleanup. If only the cleanup failed, the
    // caller gets its error although the destination object exists, unless ignore_cleanup_failures
    // is set.
    if (result.ok() && !cleanup.ok() && !ignore_cleanup_failures)
      return FromStatus<ObjectMetadata>(cleanup);
  }
  return result;
}

}  // namespace tovi::gcs
