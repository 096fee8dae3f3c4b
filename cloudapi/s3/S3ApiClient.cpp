// The S3 REST requests over HttpClient, with libxml2 for the XML bodies.
#include "cloudapi/s3/S3ApiClient.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "cloudapi/http/RetryExponential.h"
#include "cloudapi/s3/SigV4Signer.h"
#include "tovifs/foundation/Crc32c.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::s3api {

namespace {

// Turns typed S3 requests into signed HTTP requests, and the answers into typed outcomes. An
// operation fills a Wire with method, query, headers and body; Send resolves the address, adds
// checksum and signature and performs it. FillOutcome then sorts the answer into success or an
// error with a retryable flag, and where a document is expected RequireRoot checks its root before
// fields are read. Requests share the configuration, the HTTP client and checksum_checked_, which
// records whether the service echoes body checksums. The probes at the end run the public
// operations on scratch objects to learn which conditions the service honours.
constexpr char kS3Namespace[] = "http://s3.amazonaws.com/doc/2006-03-01/";
constexpr size_t kMaxDeleteKeys = 1000;

// ---- XML -------------------------------------------------------------------------------

// One parsed document. Not thread-safe (one per response).
class XmlDoc {
 public:
  explicit XmlDoc(std::string_view text) {
    // Some services send white space before the document (a long-running complete keeps the
    // connection alive that way); the parser wants the declaration first.
    size_t start = text.find_first_not_of(" \t\r\n");
    // Nothing but white space, or no body at all, leaves doc_ null, the same state as a failed
    // parse.
    if (start == std::string_view::npos)
      return;
    text.remove_prefix(start);
    // The tree is built in full before this returns and keeps no pointer into the text, so the
    // buffer may be a temporary. Text that is not well-formed gives null; Root() then returns
    // null, and RequireRoot reports the missing root. NONET keeps the parser off the network.
    doc_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), "s3.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  }
  ~XmlDoc() {
    if (doc_ != nullptr)
      xmlFreeDoc(doc_);
  }
  // The object owns the tree, and a copy would free it twice. Nodes reached through Root() live in
  // that tree and must not be used after the XmlDoc is gone.
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;

  xmlNodePtr Root() const { return doc_ == nullptr ? nullptr : xmlDocGetRootElement(doc_); }

 private:
  xmlDocPtr doc_ = nullptr;
};

// Compares the local name only, so a document matches with or without the S3 namespace or a
// prefix. Null is accepted and matches nothing, which lets callers pass Root() unchecked.
bool IsNamed(xmlNodePtr node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Looks at direct children only, in document order; a null node gives an empty list.
std::vector<xmlNodePtr> Children(xmlNodePtr node, const char* name) {
  std::vector<xmlNodePtr> out;
  if (node == nullptr)
    return out;
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    if (IsNamed(c, name))
      out.push_back(c);
  }
  return out;
}

// The first direct child of that name. Null in gives null out, so lookups chain: a missing "Owner"
// makes its "ID" read as empty text instead of crashing.
xmlNodePtr Child(xmlNodePtr node, const char* name) {
  if (node == nullptr)
    return nullptr;
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    if (IsNamed(c, name))
      return c;
  }
  return nullptr;
}

std::string Text(xmlNodePtr node) {
  if (node == nullptr)
    return {};
  // The content comes back as a newly allocated string with references already resolved. It is
  // copied and released with xmlFree, libxml2's own deallocator.
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr)
    return {};
  std::string out(reinterpret_cast<char*>(content));
  xmlFree(content);
  return out;
}

std::string ChildText(xmlNodePtr node, const char* name) {
  return Text(Child(node, name));
}

// Reads an optional minus sign and then digits up to the first other character: "12x" gives 12, an
// empty string 0. It reports no error, so listed object sizes go through ParseSize instead.
int64_t ToInt64(const std::string& s) {
  int64_t v = 0;
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    v = v * 10 + (s[i] - '0');
  return negative ? -v : v;
}

// A size as a listing writes it: decimal digits only, within 63 bits (none given: 0). False
// otherwise.
bool ParseSize(const std::string& s, int64_t* value) {
  if (s.empty()) {
    *value = 0;
    return true;
  }
  return http::ParseDecimalSize(s, value);
}

// Decodes %XX escapes (and '+' as a space, as form encoding writes it).
std::string UrlDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only if two hex digits follow; anything else, such as "%zz" or a "%4"
    // at the end, stays as it is. "a%2Fb+c" gives "a/b c".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Removes character references (&#1; &#x1F;) to the control characters XML 1.0 does not
// allow, which make the whole document unparsable. Ceph's gateway writes the request's own
// prefix back that way even when it encodes every name of the listing (encoding-type=url).
std::string DropControlCharacterReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "&#") == 0) {
      const bool hex = i + 2 < s.size() && (s[i + 2] == 'x' || s[i + 2] == 'X');
      size_t j = i + (hex ? 3 : 2);
      uint32_t value = 0;
      const size_t digits_start = j;
      // At most 8 digits are read, which keeps the value within 32 bits even in hex. A longer
      // reference stops on a digit instead of the semicolon and is copied unchanged.
      while (j < s.size() && j - digits_start < 8 &&
             (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) != 0
                  : std::isdigit(static_cast<unsigned char>(s[j])) != 0)) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++j;
      }
      const bool forbidden = value < 0x20 && value != 0x9 && value != 0xA && value != 0xD;
      // All parts must hold before anything is dropped. Without the digit test "&#;" would count
      // as character 0. "&#x1F;" has value 31 and goes, "&#10;" is a line feed and stays; a
      // reference that stays is copied one character at a time.
      if (j > digits_start && j < s.size() && s[j] == ';' && forbidden) {
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Bytes outside the cases below pass through, UTF-8 sequences among them. Control characters have
// no escape in XML 1.0, so DeleteObjects sorts out such keys with XmlCannotCarry first.
std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Character references keep white space exactly: a parser normalises a literal CR
      // (and, in attribute values, tab and LF).
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A character XML 1.0 cannot carry in any form: control bytes other than tab, LF and CR.
bool XmlCannotCarry(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r')
      return true;
  }
  return false;
}

std::string TagSetXml(const char* root, const TagSet& tags) {
  std::string body = std::string("<") + root + " xmlns=\"" + kS3Namespace + "\"><TagSet>";
  for (const Tag& t : tags) {
    body +=
        "<Tag><Key>" + XmlEscape(t.key) + "</Key><Value>" + XmlEscape(t.value) + "</Value></Tag>";
  }
  body += "</TagSet></" + std::string(root) + ">";
  return body;
}

TagSet ParseTagSet(xmlNodePtr root) {
  TagSet tags;
  // A missing TagSet element reads as an empty set, because Child gives null and Children of null
  // gives nothing.
  for (xmlNodePtr t : Children(Child(root, "TagSet"), "Tag")) {
    tags.push_back(Tag{ChildText(t, "Key"), ChildText(t, "Value")});
  }
  return tags;
}

// ---- errors ----------------------------------------------------------------------------

bool IsRetryableCode(std::string_view code) {
  static const char* const kCodes[] = {"Throttling",
                                       "ThrottlingException",
                                       "ThrottledException",
                                       "RequestThrottledException",
                                       "TooManyRequestsException",
                                       "SlowDown",
                                       "RequestLimitExceeded",
                                       "RequestThrottled",
                                       "BandwidthLimitExceeded",
                                       "ProvisionedThroughputExceededException",
                                       "RequestTimeout",
                                       "RequestTimeoutException",
                                       "InternalError",
                                       "ServiceUnavailable",
                                       "PriorRequestNotComplete",
                                       "EC2ThrottledException",
                                       "TransactionInProgressException",
                                       "IDPCommunicationError"};
  for (const char* c : kCodes) {
    if (code == c)
      return true;
  }
  return false;
}

// Stands in when the answer names no code. Answers to HEAD have no body, so their errors get their
// code here: a 404 becomes "NotFound".
std::string CodeForStatus(int64_t status) {
  switch (status) {
    case 304:
      return "NotModified";
    case 400:
      return "BadRequest";
    case 403:
      return "AccessDenied";
    case 404:
      return "NotFound";
    case 409:
      return "Conflict";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    default:
      return "HTTP" + std::to_string(status);
  }
}

// Fills the common part of an outcome. Returns true when the request succeeded and the body
// (if the operation has one) may be read. `error_in_ok` makes an <Error> document inside a 2xx
// answer an error, as copy and complete requests may send one after a 200 status line.
bool FillOutcome(OutcomeBase& o, http::HttpResponse& r, bool error_in_ok) {
  o.transport = r.transport;
  // The headers move into the outcome, so operations read o.headers afterwards and not the
  // response's. The body stays in the response for them to parse.
  o.headers = std::move(r.headers);
  o.http_status = r.status;
  if (!r.Answered()) {
    o.success = false;
    o.error_code = "NetworkError";
    o.error_message =
        std::string(http::TransportStatusName(r.transport)) + ": " + r.transport_message;
    o.retryable = http::IsRetryableTransport(r.transport);
    return false;
  }
  const bool ok_status = r.status >= 200 && r.status < 300;
  // The usual success leaves without parsing; the operation parses the body itself if it needs
  // one.
  if (ok_status && !error_in_ok) {
    o.success = true;
    return true;
  }
  XmlDoc doc(r.body);
  xmlNodePtr root = doc.Root();
  if (ok_status) {
    if (!IsNamed(root, "Error")) {
      o.success = true;
      return true;
    }
  }
  o.success = false;
  // Only the root is looked at. The per-key Error elements inside a DeleteResult therefore do not
  // fail a batch delete as a whole.
  if (IsNamed(root, "Error")) {
    o.error_code = ChildText(root, "Code");
    o.error_message = ChildText(root, "Message");  // an empty message is normal for some
  }
  if (o.error_code.empty())
    o.error_code = CodeForStatus(r.status);
  // A 5xx or 429 status is enough by itself; otherwise the code decides. A 400 with RequestTimeout
  // is retryable, a 403 with AccessDenied is not, and an InternalError document inside a 200
  // answer is.
  o.retryable =
      (!ok_status && (r.status >= 500 || r.status == 429)) || IsRetryableCode(o.error_code);
  return false;
}

// For operations whose success depends on a document: a 2xx answer whose body lacks the
// expected root is no success. Some S3-compatible services name "...Result" roots
// "...Response"; both are taken.
bool RequireRoot(OutcomeBase& o, xmlNodePtr root, const char* name) {
  if (IsNamed(root, name))
    return true;
  // "ListBucketResult" is also accepted as "ListBucketResponse". A name that does not end in
  // "Result", such as "Tagging", has no second form.
  std::string alternative(name);
  constexpr std::string_view kResult = "Result";
  if (alternative.size() > kResult.size() &&
      alternative.compare(alternative.size() - kResult.size(), kResult.size(), kResult) == 0) {
    alternative.replace(alternative.size() - kResult.size(), kResult.size(), "Response");
    if (IsNamed(root, alternative.c_str()))
      return true;
  }
  o.success = false;
  o.error_code = "MalformedResponse";
  o.error_message = std::string("answer lacks <") + name + ">";
  // A damaged answer may come right on another try. The listings set this back to false, since the
  // same page would fail the same way.
  o.retryable = true;
  return false;
}

std::string Header(const HeaderMap& h, const char* name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

void FillObjectInfo(ObjectInfo& info, const HeaderMap& h) {
  const std::string length = Header(h, "content-length");
  // -1 tells a missing length from a real length of 0.
  info.content_length = length.empty() ? -1 : ToInt64(length);
  info.etag = NormalizeETag(Header(h, "etag"));
  info.last_modified = Header(h, "last-modified");
  info.content_type = Header(h, "content-type");
  info.content_range = Header(h, "content-range");
  info.content_headers.cache_control = Header(h, "cache-control");
  info.content_headers.content_disposition = Header(h, "content-disposition");
  info.content_headers.content_encoding = Header(h, "content-encoding");
  info.content_headers.content_language = Header(h, "content-language");
  info.content_headers.website_redirect_location = Header(h, "x-amz-website-redirect-location");
  info.server_side_encryption = Header(h, "x-amz-server-side-encryption");
  info.storage_class = Header(h, "x-amz-storage-class");
  info.version_id = Header(h, "x-amz-version-id");
  constexpr std::string_view kMeta = "x-amz-meta-";
  for (const auto& [name, value] : h) {
    // The prefix test minds case, so it depends on header names being held in lower case, as the
    // lookups above do. The value is decoded as the counterpart of the encoding in Wire::Meta.
    if (name.rfind(kMeta, 0) == 0) {
      info.metadata[name.substr(kMeta.size())] = http::DecodeHeaderValue(value);
    }
  }
}

// ---- addressing ------------------------------------------------------------------------

bool IsIpHost(std::string_view host) {
  // A bracket marks an IPv6 literal. Otherwise anything made of digits and dots alone counts,
  // without checking that it is a well-formed address.
  if (!host.empty() && host.front() == '[')
    return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A signature names a concrete region, and the global pseudo-region is signed as us-east-1.
std::string SigningRegion(std::string_view region) {
  if (region.empty() || region == "aws-global")
    return "us-east-1";
  return std::string(region);
}

// us-east-1 uses the host without a region. The China regions live under their own domain:
// cn-north-1 gives s3.cn-north-1.amazonaws.com.cn.
std::string AwsHost(std::string_view region) {
  if (region.empty() || region == "aws-global" || region == "us-east-1") {
    return "s3.amazonaws.com";
  }
  std::string host = "s3." + std::string(region) + ".amazonaws.com";
  if (region.rfind("cn-", 0) == 0)
    host += ".cn";
  return host;
}

}  // namespace

// Brings every spelling of a tag to one form so that tags compare as strings: surrounding blanks
// go, quotes are added if missing, and a weak mark is kept as W/. abc and "abc" both become "abc"
// in quotes. An empty tag, or a pair of quotes with nothing inside, gives the empty string, which
// callers read as no ETag.
std::string NormalizeETag(std::string_view etag) {
  while (!etag.empty() && (etag.front() == ' ' || etag.front() == '\t'))
    etag.remove_prefix(1);
  while (!etag.empty() && (etag.back() == ' ' || etag.back() == '\t'))
    etag.remove_suffix(1);
  if (etag.empty())
    return {};
  std::string_view weak;
  if (etag.size() >= 2 && (etag.substr(0, 2) == "W/" || etag.substr(0, 2) == "w/")) {
    weak = "W/";
    etag.remove_prefix(2);
  }
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  if (etag.empty())
    return {};
  return std::string(weak) + "\"" + std::string(etag) + "\"";
}

// For services that take If-Match only without quotes, which ProbeConditionalWrites finds out. A
// weak mark stays.
std::string BareETag(std::string_view etag) {
  std::string normal = NormalizeETag(etag);
  normal.erase(std::remove(normal.begin(), normal.end(), '"'), normal.end());
  return normal;
}

// -1 for a successful outcome, whatever its headers say; otherwise status and headers decide.
int64_t GetRetryAfterMillis(const OutcomeBase& outcome) {
  if (outcome.success)
    return -1;
  return RetryAfterMillisFor(outcome.http_status, outcome.headers);
}

// Whether the name can be a host label in front of the endpoint. Names of 3 to 63 lower-case
// letters, digits, dashes and dots pass if they begin and end with a letter or digit. "a..b",
// "a.-b" and "a-.b" fail, since every label between dots must itself begin and end properly.
bool IsDnsSafeBucketName(std::string_view b) {
  if (b.size() < 3 || b.size() > 63)
    return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(b.front()) || !alnum(b.back()))
    return false;
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (!alnum(c) && c != '-' && c != '.')
      return false;
    if (c == '.' && i + 1 < b.size() && (b[i + 1] == '.' || b[i + 1] == '-'))
      return false;
    if (c == '-' && i + 1 < b.size() && b[i + 1] == '.')
      return false;
  }
  return !IsIpHost(b);
}

// Judges the URL a request would really get, so an endpoint's own scheme counts over
// config.scheme. True for https, and for plain http to this machine's loopback addresses; the
// bucket and key here are placeholders that do not affect the result for a path-style or loopback
// address.
bool BodiesSafeOnTheWay(const S3ClientConfig& config) {
  const std::string url = ResolveS3Target(config, "bucket", "key").url;
  if (url.rfind("https://", 0) == 0)
    return true;
  // With a proxy configured even a loopback URL may travel through another host, so plain http is
  // then refused.
  if (url.rfind("http://", 0) != 0 || !config.http.proxy.host.empty())
    return false;
  std::string_view rest = std::string_view(url).substr(7);
  // What is left is host and port. The host ends at the first colon, except in the bracketed IPv6
  // form, whose own colons would cut it short.
  rest = rest.substr(0, rest.find('/'));
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host == "localhost" || host == "::1")
    return true;
  // 127.a.b.c, four decimal numbers of at most 255.
  if (host.rfind("127.", 0) != 0)
    return false;
  int parts = 0;
  size_t at = 0;
  while (at <= host.size()) {
    const size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part = host.substr(at, dot - at);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

// Works out host, path, URL and signing region together, because the signature covers host and
// path exactly as they are sent. An access-point ARN gets its own host; otherwise the bucket goes
// into the host name or into the path. With region eu-west-1, bucket "photos" and key "x", that is
// photos.s3.eu-west-1.amazonaws.com with "/x", or s3.eu-west-1.amazonaws.com with "/photos/x".
S3Target ResolveS3Target(const S3ClientConfig& config, std::string_view bucket,
                         std::string_view key) {
  S3Target t;
  std::string scheme = config.scheme.empty() ? "https" : config.scheme;
  std::string host_port;
  if (!config.endpoint.empty()) {
    std::string_view e = config.endpoint;
    const size_t sep = e.find("://");
    // A scheme in the endpoint overrides config.scheme. Trailing slashes go, since the path is
    // appended with its own.
    if (sep != std::string_view::npos) {
      scheme = std::string(e.substr(0, sep));
      e.remove_prefix(sep + 3);
    }
    while (!e.empty() && e.back() == '/')
      e.remove_suffix(1);
    host_port = std::string(e);
  }
  t.signing_region = SigningRegion(config.region);
  const std::string encoded_key = UriEncode(key, true);

  constexpr std::string_view kArn = "arn:";
  if (bucket.rfind(kArn, 0) == 0) {
    // arn:partition:s3:region:account:accesspoint/name (or accesspoint:name)
    std::vector<std::string> fields;
    size_t start = 0;
    // Five fields are split off, and the rest is the resource, which may itself contain a colon.
    // arn:aws:s3:eu-west-1:123456789012:accesspoint/docs leaves "accesspoint/docs", and the host
    // becomes docs-123456789012.s3-accesspoint.eu-west-1.amazonaws.com.
    for (int i = 0; i < 5; ++i) {
      const size_t colon = bucket.find(':', start);
      if (colon == std::string_view::npos)
        break;
      fields.emplace_back(bucket.substr(start, colon - start));
      start = colon + 1;
    }
    std::string resource(bucket.substr(std::min(start, bucket.size())));
    // Without five fields and a region no access-point host can be formed, and the text goes on as
    // an ordinary bucket name.
    if (fields.size() == 5 && !fields[3].empty()) {
      std::string name = resource;
      const size_t cut = resource.find_first_of("/:");
      if (cut != std::string::npos)
        name = resource.substr(cut + 1);
      const std::string prefix = name + "-" + fields[4];
      // The access point's region replaces the configured one, because the request is signed for
      // where it goes.
      t.signing_region = fields[3];
      if (host_port.empty()) {
        host_port = prefix + ".s3-accesspoint." + fields[3] + ".amazonaws.com";
        if (fields[1] == "aws-cn")
          host_port += ".cn";
      } else {
        host_port = prefix + "." + host_port;
      }
      t.host = host_port;
      t.path = "/" + encoded_key;
      t.url = scheme + "://" + host_port + t.path;
      return t;
    }
  }

  if (host_port.empty())
    host_port = AwsHost(config.region);
  std::string host_only = host_port;
  if (!host_only.empty() && host_only.front() == '[') {
    host_only = host_only.substr(0, host_only.find(']') + 1);
  } else {
    host_only = host_only.substr(0, host_only.find(':'));
  }
  // A bucket cannot be put in front of an IP address. A bucket with dots stays in the path under
  // https, since a wildcard certificate covers a single label and "a.b" would add two.
  const bool virtual_host = !bucket.empty() && config.virtual_addressing &&
                            IsDnsSafeBucketName(bucket) && !IsIpHost(host_only) &&
                            !(scheme == "https" && bucket.find('.') != std::string_view::npos);
  if (virtual_host) {
    t.host = std::string(bucket) + "." + host_port;
    t.path = "/" + encoded_key;
  } else {
    t.host = host_port;
    // Without a bucket the path is the service root, as ListBuckets needs. The bucket alone has no
    // trailing slash.
    t.path = bucket.empty() ? "/" : "/" + UriEncode(bucket, false);
    if (!bucket.empty() && !key.empty())
      t.path += "/" + encoded_key;
  }
  t.url = scheme + "://" + t.host + t.path;
  return t;
}

// One request on its way: what the operation sets before Send signs and sends it.
struct S3ApiClient::Wire {
  std::string op;  // for log lines
  std::string method = "GET";
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  http::HeaderList headers;
  std::string body_storage;  // a body the operation built (XML)
  std::string_view body;
  // A body read piece by piece. Send neither checksums nor hashes it, since both values go into
  // headers sent before the body.
  http::BodySource body_source;
  int64_t body_size = 0;
  http::BodySink sink;
  http::ProgressCallback progress;
  http::ResponseCheck check;
  // The bounds of an answer kept in memory (see HttpRequest): -1 the client's.
  int64_t total_timeout_ms = -1;
  int64_t max_body_bytes = -1;
  bool object_request = true;  // needs a bucket and a key
  bool bucket_request = true;  // needs a bucket
  bool checksummed = false;    // the body carries its CRC-32C (S3ClientConfig::checksum_bodies)
  std::string sent_checksum;   // set by Send: the CRC-32C the body carried (base64)

  void Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  // Starts an object request. The progress callback comes along too, so a request derived from
  // another one has to clear it if it is not wanted.
  void Common(const RequestBase& r) {
    bucket = r.bucket;
    key = r.key;
    progress = r.progress;
    if (r.request_payer)
      Header("x-amz-request-payer", "requester");
  }
  // A request on the bucket itself: no key.
  void BucketCommon(const RequestBase& r) {
    Common(r);
    key.clear();
    object_request = false;
  }
  // `body` is a view into body_storage, so the text must be complete before this call, and the
  // Wire is passed on by reference: a moved or copied one could leave the view pointing at the old
  // storage.
  void OwnBody(std::string text) {
    body_storage = std::move(text);
    body = body_storage;
  }
  // Adds the three headers of customer-key encryption under the given prefix; copies use a second
  // prefix for the source's key. The key is held in base64, and its MD5 is taken over the decoded
  // bytes, unless the caller supplied one.
  void Customer(const CustomerKey& c, const char* prefix) {
    if (c.Empty())
      return;
    std::string md5 = c.key_md5;
    if (md5.empty()) {
      std::string raw;
      if (Base64Decode(c.key, &raw))
        md5 = Md5Base64(raw);
    }
    const std::string p(prefix);
    Header(p + "-algorithm", c.algorithm.empty() ? "AES256" : c.algorithm);
    Header(p + "-key", c.key);
    Header(p + "-key-MD5", md5);
  }
  void Encrypt(const Encryption& e) {
    if (!e.sse.empty())
      Header("x-amz-server-side-encryption", e.sse);
    if (!e.kms_key_id.empty()) {
      Header("x-amz-server-side-encryption-aws-kms-key-id", e.kms_key_id);
    }
    Customer(e.customer, "x-amz-server-side-encryption-customer");
  }
  void Content(const std::string& content_type, const ContentHeaders& c) {
    if (!content_type.empty())
      Header("Content-Type", content_type);
    if (!c.cache_control.empty())
      Header("Cache-Control", c.cache_control);
    if (!c.content_disposition.empty())
      Header("Content-Disposition", c.content_disposition);
    if (!c.content_encoding.empty())
      Header("Content-Encoding", c.content_encoding);
    if (!c.content_language.empty())
      Header("Content-Language", c.content_language);
    if (!c.website_redirect_location.empty()) {
      Header("x-amz-website-redirect-location", c.website_redirect_location);
    }
  }
  void Meta(const Metadata& m) {
    for (const auto& [name, value] : m) {
      // Encoding lets values with characters a header cannot hold pass Send's validity check;
      // FillObjectInfo decodes them.
      Header("x-amz-meta-" + name, http::EncodeHeaderValue(value));
    }
  }
  void CopySource(const std::string& source_bucket, const std::string& source_key,
                  const std::string& version) {
    // Bucket, key and version are encoded one by one, so that a question mark inside a key is
    // escaped and the plain one marks the version: "/photos/x?versionId=7".
    std::string v = "/" + UriEncode(source_bucket, false) + "/" + UriEncode(source_key, true);
    if (!version.empty())
      v += "?versionId=" + UriEncode(version, false);
    Header("x-amz-copy-source", v);
  }
};

// http_ is built from config_.http, because the parameter has been moved from by then; this needs
// config_ to be declared before http_.
S3ApiClient::S3ApiClient(S3ClientConfig config)
    : config_(std::move(config)), http_(std::make_unique<http::HttpClient>(config_.http)) {
  static std::once_flag xml_once;
  // libxml2 wants its global set-up done before several threads parse, and clients may be created
  // on any thread, so it runs once per process.
  std::call_once(xml_once, [] { xmlInitParser(); });
}

S3ApiClient::~S3ApiClient() = default;

// Builds, signs and performs one request. The order matters: checksum headers come before the
// signature, which covers them, and everything signed is put in place before Authorization is
// computed. A refusal comes back as a kInvalidRequest response, so operations handle it like a
// transport failure. The Wire's headers are moved out, so a Wire is good for one Send.
http::HttpResponse S3ApiClient::Send(Wire& w) {
  // An object request without a key would address the bucket itself (a DeleteObject would
  // become a DeleteBucket), and a bucket request without a bucket the service.
  if ((w.object_request && w.key.empty()) || (w.bucket_request && w.bucket.empty())) {
    http::HttpResponse refused;
    refused.transport = http::TransportStatus::kInvalidRequest;
    refused.transport_message =
        w.bucket.empty() ? "request without a bucket name" : "object request without a key";
    return refused;
  }
  // A value HTTP or libcurl would alter on the way would be signed as one thing and sent as
  // another: refused before it is signed (metadata values arrive here already encoded).
  for (const auto& [name, value] : w.headers) {
    if (!http::IsValidHeaderName(name) || !http::IsValidHeaderValue(value)) {
      http::HttpResponse refused;
      refused.transport = http::TransportStatus::kInvalidRequest;
      refused.transport_message = "header '" + (http::IsValidHeaderName(name) ? name : "?") +
                                  "' cannot be sent as it would be signed";
      return refused;
    }
  }
  const S3Target target = ResolveS3Target(config_, w.bucket, w.key);
  // One reading of the clock serves the credential provider, the expiry test and the signature's
  // date. The configuration can supply its own clock.
  const int64_t now = config_.now_seconds ? config_.now_seconds() : int64_t(std::time(nullptr));
  const std::string amz_date = AmzDate(now);

  // A streamed body is left out, because its checksum would have to be known before it is read.
  const bool checksummed = w.checksummed && config_.checksum_bodies && !w.body_source;
  if (checksummed) {
    const uint32_t crc = Crc32c(w.body);
    // The service expects the four bytes with the highest first, whatever the machine's byte
    // order: 0x01020304 becomes 01 02 03 04, in base64 "AQIDBA==".
    const char bytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                           static_cast<char>(crc >> 8), static_cast<char>(crc)};
    w.Header("x-amz-sdk-checksum-algorithm", "CRC32C");
    w.Header("x-amz-checksum-crc32c", Base64Encode(std::string_view(bytes, 4)));
  }
  // Relies on the checksum header being the last one added, and has to be read before the headers
  // are moved into the request below.
  const std::string sent_checksum = checksummed ? w.headers.back().second : std::string();
  w.sent_checksum = sent_checksum;
  std::string payload_hash;
  // The body's hash is replaced by the unsigned marker if signing is turned off, if the body is
  // streamed, or if a checksum covers it and unsigned bodies are in use. Otherwise the body is
  // hashed, with a ready-made constant for an empty one. The same value goes into the header and
  // the signature; they must agree.
  if (!config_.sign_payload || w.body_source || (checksummed && SendsCheckedBodiesUnsigned())) {
    payload_hash = kUnsignedPayload;
  } else {
    payload_hash = w.body.empty() ? std::string(kEmptyPayloadSha256) : Sha256Hex(w.body);
  }

  SigningRequest sr;
  sr.method = w.method;
  sr.canonical_uri = target.path;
  sr.query = w.query;
  // The canonical form is used in the URL as well, so the query that is signed and the one that is
  // sent have the same order and escaping.
  const std::string query = SigV4Signer::CanonicalQuery(sr);

  http::HttpRequest hr;
  hr.method = w.method;
  hr.url = target.url + (query.empty() ? "" : "?" + query);
  hr.headers = std::move(w.headers);
  hr.headers.emplace_back("Host", target.host);
  hr.headers.emplace_back("x-amz-date", amz_date);
  hr.headers.emplace_back("x-amz-content-sha256", payload_hash);
  const S3Credentials credentials = config_.credential_provider != nullptr
                                        ? config_.credential_provider->Current(now)
                                        : config_.credentials;
  // Without credentials the request goes out unsigned, as for a public bucket: no token and no
  // Authorization header.
  const bool anonymous = credentials.Empty();
  // The service would refuse it anyway; a request signed with expired keys is never sent.
  if (!anonymous && credentials.ExpiredAt(now)) {
    http::HttpResponse refused;
    refused.transport = http::TransportStatus::kInvalidRequest;
    refused.transport_message = "the temporary credentials have expired";
    LogPrintf(kLogWarning, "S3 %s %s: not sent, the temporary credentials have expired",
              w.op.c_str(), w.bucket.c_str());
    return refused;
  }
  if (!anonymous && !credentials.session_token.empty()) {
    hr.headers.emplace_back("x-amz-security-token", credentials.session_token);
  }
  // Sent on anonymous requests too. It is signed only if its name falls under the rule below.
  if (!config_.extra_header_name.empty()) {
    hr.headers.emplace_back(config_.extra_header_name, config_.extra_header_value);
  }
  if (!anonymous) {
    // Signs the host, all x-amz- and content- headers, the conditions, Range and Cache-Control,
    // under lower-case names as Signature Version 4 requires. The loop must run after the last
    // header that needs signing was added; an x-amz- header added later would be sent unsigned,
    // and S3 refuses that.
    for (const auto& [name, value] : hr.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
      if (lower == "host" || lower.rfind("x-amz-", 0) == 0 || lower.rfind("content-", 0) == 0 ||
          lower == "cache-control" || lower == "range" || lower.rfind("if-", 0) == 0) {
        sr.headers.emplace_back(lower, value);
      }
    }
    sr.payload_hash = payload_hash;
    SigningScope scope{amz_date, target.signing_region, "s3"};
    SigningKeys keys{credentials.access_key_id, credentials.secret_access_key};
    hr.headers.emplace_back("Authorization", SigV4Signer::Authorization(keys, scope, sr));
  }
  hr.body = w.body;
  hr.body_source = w.body_source;
  hr.body_size = w.body_size;
  hr.sink = w.sink;
  hr.progress = w.progress;
  hr.check = w.check;
  hr.total_timeout_ms = w.total_timeout_ms;
  hr.max_body_bytes = w.max_body_bytes;
  http::HttpResponse response = http_->Perform(hr);
  // checksum_checked_ is 0 while nothing is known, 1 after an echoed checksum and -1 after a
  // missing one. Only 2xx answers count, because an error answer says nothing about whether the
  // body was checked.
  if (checksummed && response.Answered() && response.status >= 200 && response.status < 300) {
    // A service that checked the checksum sends it back; one that does not know the header
    // keeps every later body signed.
    const bool echoed = Header(response.headers, "x-amz-checksum-crc32c") == sent_checksum;
    int state = checksum_checked_.load();
    // A missing echo wins even over an earlier 1, and nothing here leads back from -1, so one
    // service node that does not check is enough to keep bodies signed.
    if (!echoed && state != -1) {
      checksum_checked_.store(-1);
      LogPrintf(kLogDebug, "S3 %s: the service sends no body checksum back; bodies stay signed",
                w.op.c_str());
    } else if (echoed && state == 0 && checksum_checked_.compare_exchange_strong(state, 1) &&
               config_.unsigned_checked_bodies) {
      LogPrintf(kLogDebug, "S3 %s: the service checks body checksums; bodies go unsigned",
                w.op.c_str());
    }
  }
  // Error answers are normal for some callers, such as a 404 on a HEAD, so they are logged at
  // trace level only.
  if (!response.Answered() || response.status >= 300) {
    LogPrintf(kLogTrace, "S3 %s %s/%s: status %lld, %s", w.op.c_str(), w.bucket.c_str(),
              w.key.c_str(), static_cast<long long>(response.status),
              response.Answered() ? "error answer" : http::TransportStatusName(response.transport));
  }
  return response;
}

// For operations whose status line says everything; a document in a 2xx answer is not looked at.
Outcome<NoResult> S3ApiClient::SendNoResult(Wire& w) {
  http::HttpResponse resp = Send(w);
  Outcome<NoResult> o;
  FillOutcome(o, resp, false);
  return o;
}

// Shared by objects and buckets: the caller has set the address, and the tagging query turns the
// request to the tags.
Outcome<TagSet> S3ApiClient::SendGetTagging(Wire& w) {
  w.query.emplace_back("tagging", "");
  http::HttpResponse resp = Send(w);
  Outcome<TagSet> o;
  if (!FillOutcome(o, resp, false))
    return o;
  XmlDoc doc(resp.body);
  if (!RequireRoot(o, doc.Root(), "Tagging"))
    return o;
  o.result = ParseTagSet(doc.Root());
  return o;
}

// Completes a Wire whose address the caller has set. The digest is taken from w.body, so it
// follows OwnBody.
Outcome<NoResult> S3ApiClient::SendPutTagging(Wire& w, const TagSet& tags) {
  w.method = "PUT";
  w.query.emplace_back("tagging", "");
  w.OwnBody(TagSetXml("Tagging", tags));
  w.Header("Content-Type", "application/xml");
  w.Header("Content-MD5", Md5Base64(w.body));
  return SendNoResult(w);
}

// The Wire holds a view of the body or its source and no copy, so the request must live until this
// returns. ETag and version come from headers, since a successful PUT has no document.
Outcome<PutObjectResult> S3ApiClient::PutObject(const PutObjectRequest& r) {
  Wire w;
  w.op = "PutObject";
  w.method = "PUT";
  w.Common(r);
  w.body = r.body;
  w.body_source = r.body_source;
  w.body_size = r.body_size;
  w.Content(r.content_type, r.content_headers);
  w.checksummed = true;
  if (!r.content_md5.empty())
    w.Header("Content-MD5", r.content_md5);
  if (!r.acl.empty())
    w.Header("x-amz-acl", r.acl);
  if (!r.storage_class.empty())
    w.Header("x-amz-storage-class", r.storage_class);
  if (!r.tagging.empty())
    w.Header("x-amz-tagging", r.tagging);
  // Succeeds only if no object has the key yet, where the service honours the condition.
  if (r.if_none_match)
    w.Header("If-None-Match", "*");
  if (!r.if_match.empty())
    w.Header("If-Match", r.if_match);
  w.Encrypt(r.encryption);
  w.Meta(r.metadata);
  http::HttpResponse resp = Send(w);
  Outcome<PutObjectResult> o;
  if (FillOutcome(o, resp, false)) {
    o.result.etag = NormalizeETag(Header(o.headers, "etag"));
    o.result.version_id = Header(o.headers, "x-amz-version-id");
  }
  return o;
}

Outcome<GetObjectResult> S3ApiClient::GetObject(const GetObjectRequest& r) {
  Wire w;
  w.op = "GetObject";
  w.Common(r);
  // Both bounds are inclusive: 100 and 199 give "bytes=100-199", and without a last byte
  // "bytes=100-" reads to the end. A last byte without a first sends no Range at all.
  if (r.range_first >= 0) {
    std::string range = "bytes=" + std::to_string(r.range_first) + "-";
    if (r.range_last >= 0)
      range += std::to_string(r.range_last);
    w.Header("Range", range);
  }
  if (!r.if_match.empty())
    w.Header("If-Match", r.if_match);
  w.Customer(r.customer, "x-amz-server-side-encryption-customer");
  w.sink = r.sink;
  w.check = r.check;
  // Object bytes read into memory are what the caller asked for: the range bounds them (no more
  // than the range is kept), and they take as long as their size needs (the stall limit still
  // applies).
  w.total_timeout_ms = 0;
  // Range 100 to 199 sets a limit of 100 bytes. An open or missing range passes 0, since its
  // length is not known beforehand.
  w.max_body_bytes = r.range_first >= 0 && r.range_last >= r.range_first
                         ? r.range_last - r.range_first + 1
                         : 0;
  http::HttpResponse resp = Send(w);
  Outcome<GetObjectResult> o;
  if (FillOutcome(o, resp, false)) {
    FillObjectInfo(o.result, o.headers);
    o.result.body = std::move(resp.body);
  }
  return o;
}

// Has no body to parse; the object's description comes from the headers alone, through the same
// FillObjectInfo as in GetObject.
Outcome<HeadObjectResult> S3ApiClient::HeadObject(const HeadObjectRequest& r) {
  Wire w;
  w.op = "HeadObject";
  w.method = "HEAD";
  w.Common(r);
  w.total_timeout_ms = r.total_timeout_ms;
  w.Customer(r.customer, "x-amz-server-side-encryption-customer");
  http::HttpResponse resp = Send(w);
  Outcome<HeadObjectResult> o;
  if (FillOutcome(o, resp, false))
    FillObjectInfo(o.result, o.headers);
  return o;
}

Outcome<NoResult> S3ApiClient::DeleteObject(const DeleteObjectRequest& r) {
  Wire w;
  w.op = "DeleteObject";
  w.method = "DELETE";
  w.Common(r);
  // The delete then applies to one version of the object; ProbeConditionalDeletes tells whether
  // the service respects that.
  if (!r.if_match.empty())
    w.Header("If-Match", r.if_match);
  return SendNoResult(w);
}

Outcome<DeleteObjectsResult> S3ApiClient::DeleteObjects(const DeleteObjectsRequest& r) {
  Wire w;
  w.op = "DeleteObjects";
  w.method = "POST";
  w.BucketCommon(r);
  w.query.emplace_back("delete", "");
  Outcome<DeleteObjectsResult> o;
  // Refused before anything is sent, so no key has been deleted when this error comes back.
  if (r.keys.size() > kMaxDeleteKeys) {
    o.error_code = "TooManyKeys";
    o.error_message = "a batch delete takes at most 1000 keys, not " +
                      std::to_string(r.keys.size());
    o.transport = http::TransportStatus::kInvalidRequest;
    return o;
  }
  // Keys XML cannot carry are reported as per-key errors (a single DeleteObject removes them);
  // the others go out.
  std::vector<DeleteError> unsendable;
  std::string body = std::string("<Delete xmlns=\"") + kS3Namespace + "\"><Quiet>" +
                     (r.quiet ? "true" : "false") + "</Quiet>";
  size_t sent = 0;
  // r.etags runs parallel to r.keys and may be shorter. It is indexed with i and not with `sent`,
  // so a skipped key does not shift the tags of the later ones.
  for (size_t i = 0; i < r.keys.size(); ++i) {
    const std::string& k = r.keys[i];
    if (k.empty() || XmlCannotCarry(k)) {
      unsendable.push_back(
          DeleteError{k, "InvalidKeyForBatch", "the key cannot travel in a batch delete"});
      continue;
    }
    body += "<Object><Key>" + XmlEscape(k) + "</Key>";
    if (i < r.etags.size() && !r.etags[i].empty())
      body += "<ETag>" + XmlEscape(r.etags[i]) + "</ETag>";
    body += "</Object>";
    ++sent;
  }
  body += "</Delete>";
  // An empty key list, or one in which no key can travel, ends here as a success with the per-key
  // errors; a Delete document without objects would be refused.
  if (sent == 0) {
    o.success = true;
    o.result.errors = std::move(unsendable);
    return o;
  }
  w.OwnBody(std::move(body));
  w.Header("Content-Type", "application/xml");
  // S3 asks for a digest of a batch delete's body. It is computed from w.body, after OwnBody has
  // set it.
  w.Header("Content-MD5", Md5Base64(w.body));
  http::HttpResponse resp = Send(w);
  // Success here means that the batch was processed. Single keys may still have failed, and those
  // are found in result.errors.
  if (!FillOutcome(o, resp, true))
    return o;
  XmlDoc doc(resp.body);
  xmlNodePtr root = doc.Root();
  if (!RequireRoot(o, root, "DeleteResult"))
    return o;
  // In quiet mode the service lists failures only, so `deleted` stays empty.
  for (xmlNodePtr d : Children(root, "Deleted"))
    o.result.deleted.push_back(ChildText(d, "Key"));
  for (xmlNodePtr e : Children(root, "Error")) {
    o.result.errors.push_back(
        DeleteError{ChildText(e, "Key"), ChildText(e, "Code"), ChildText(e, "Message")});
  }
  // Joined last, so the caller finds keys that were not sent next to the ones the service refused.
  for (DeleteError& e : unsendable)
    o.result.errors.push_back(std::move(e));
  return o;
}

// Fetches one page. Paging is the caller's: it passes next_continuation_token back until
// is_truncated is false.
Outcome<ListObjectsV2Result> S3ApiClient::ListObjectsV2(const ListObjectsV2Request& r) {
  Wire w;
  w.op = "ListObjectsV2";
  w.BucketCommon(r);
  w.query.emplace_back("list-type", "2");
  if (!r.prefix.empty())
    w.query.emplace_back("prefix", r.prefix);
  if (!r.delimiter.empty())
    w.query.emplace_back("delimiter", r.delimiter);
  if (r.max_keys >= 0)
    w.query.emplace_back("max-keys", std::to_string(r.max_keys));
  if (!r.continuation_token.empty()) {
    w.query.emplace_back("continuation-token", r.continuation_token);
  }
  if (!r.start_after.empty())
    w.query.emplace_back("start-after", r.start_after);
  if (r.url_encoded_names)
    w.query.emplace_back("encoding-type", "url");
  http::HttpResponse resp = Send(w);
  Outcome<ListObjectsV2Result> o;
  if (!FillOutcome(o, resp, false))
    return o;
  auto doc = std::make_unique<XmlDoc>(resp.body);
  if (doc->Root() == nullptr && r.url_encoded_names &&
      resp.body.find("<EncodingType>url</EncodingType>") != std::string::npos) {
    // The names are encoded, so a reference XML refuses sits in the request's parameters the
    // answer repeats (Prefix, Delimiter, StartAfter), which are not read.
    doc = std::make_unique<XmlDoc>(DropControlCharacterReferences(resp.body));
  }
  xmlNodePtr root = doc->Root();
  if (!RequireRoot(o, root, "ListBucketResult")) {
    // The same page would fail the same way again (a key with a byte XML cannot carry, say).
    o.retryable = false;
    return o;
  }
  // The answer's own EncodingType decides, not the request's flag, since a service may ignore the
  // request. Decoding a plain listing would turn a key such as "a+b" into "a b".
  const bool encoded = ChildText(root, "EncodingType") == "url";
  auto name = [encoded](std::string text) {
    return encoded ? UrlDecode(text) : text;
  };
  for (xmlNodePtr c : Children(root, "Contents")) {
    ObjectSummary s;
    s.key = name(ChildText(c, "Key"));
    const std::string size = ChildText(c, "Size");
    if (!ParseSize(size, &s.size)) {
      // A size that is no number makes no entry: the page (and the listing) fails.
      o.success = false;
      o.error_code = "InvalidSize";
      o.error_message = "the listed size \"" + size.substr(0, 64) + "\" of key \"" +
                        s.key.substr(0, 256) + "\" is not a number";
      o.retryable = false;
      // The entries read so far are cleared, so a caller cannot take part of a page for all of it.
      o.result = {};
      return o;
    }
    s.etag = NormalizeETag(ChildText(c, "ETag"));
    s.last_modified = ChildText(c, "LastModified");
    s.storage_class = ChildText(c, "StorageClass");
    o.result.objects.push_back(std::move(s));
  }
  for (xmlNodePtr p : Children(root, "CommonPrefixes")) {
    o.result.common_prefixes.push_back(name(ChildText(p, "Prefix")));
  }
  o.result.is_truncated = ChildText(root, "IsTruncated") == "true";
  // Read as it stands, not through name(), which is for keys and prefixes only.
  o.result.next_continuation_token = ChildText(root, "NextContinuationToken");
  o.result.key_count = ToInt64(ChildText(root, "KeyCount"));
  if (o.result.is_truncated && o.result.next_continuation_token.empty()) {
    // Paging on without a token would restart the listing for ever.
    o.success = false;
    o.error_code = "MalformedResponse";
    o.error_message = "truncated listing without a continuation token";
    o.retryable = false;
  }
  return o;
}

// Type, metadata, tags, class and encryption are given here, at the opening;
// CompleteMultipartUpload sends none of them. The id in the answer has to accompany every later
// call on this upload.
Outcome<CreateMultipartUploadResult> S3ApiClient::CreateMultipartUpload(
    const CreateMultipartUploadRequest& r) {
  Wire w;
  w.op = "CreateMultipartUpload";
  w.method = "POST";
  w.Common(r);
  w.query.emplace_back("uploads", "");
  w.Content(r.content_type, r.content_headers);
  if (!r.acl.empty())
    w.Header("x-amz-acl", r.acl);
  if (!r.storage_class.empty())
    w.Header("x-amz-storage-class", r.storage_class);
  if (!r.tagging.empty())
    w.Header("x-amz-tagging", r.tagging);
  // Announces that the parts will carry CRC-32C checksums. UploadPart sends them, and completion
  // lists them again.
  if (r.checksum_crc32c)
    w.Header("x-amz-checksum-algorithm", "CRC32C");
  w.Encrypt(r.encryption);
  w.Meta(r.metadata);
  http::HttpResponse resp = Send(w);
  Outcome<CreateMultipartUploadResult> o;
  if (!FillOutcome(o, resp, false))
    return o;
  XmlDoc doc(resp.body);
  xmlNodePtr root = doc.Root();
  if (!RequireRoot(o, root, "InitiateMultipartUploadResult"))
    return o;
  o.result.upload_id = ChildText(root, "UploadId");
  // A document without an id is of no use. Passing a null root makes RequireRoot fill in its usual
  // MalformedResponse error.
  if (o.result.upload_id.empty())
    RequireRoot(o, nullptr, "UploadId");
  return o;
}

Outcome<UploadPartResult> S3ApiClient::UploadPart(const UploadPartRequest& r) {
  Wire w;
  w.op = "UploadPart";
  w.method = "PUT";
  w.Common(r);
  w.query.emplace_back("partNumber", std::to_string(r.part_number));
  w.query.emplace_back("uploadId", r.upload_id);
  w.body = r.body;
  w.body_source = r.body_source;
  w.body_size = r.body_size;
  if (!r.content_md5.empty())
    w.Header("Content-MD5", r.content_md5);
  w.Customer(r.customer, "x-amz-server-side-encryption-customer");
  // Asks for a checksum; Send adds one only if the configuration allows it and the body is not
  // streamed.
  w.checksummed = r.checksum_crc32c;
  http::HttpResponse resp = Send(w);
  Outcome<UploadPartResult> o;
  if (FillOutcome(o, resp, false)) {
    o.result.etag = NormalizeETag(Header(o.headers, "etag"));
    // The caller keeps this with the ETag for part_checksums_crc32c at completion. It is empty if
    // no checksum was sent.
    o.result.checksum_crc32c = w.sent_checksum;
  }
  return o;
}

Outcome<CopyResult> S3ApiClient::UploadPartCopy(const UploadPartCopyRequest& r) {
  Wire w;
  w.op = "UploadPartCopy";
  w.method = "PUT";
  w.Common(r);
  w.query.emplace_back("partNumber", std::to_string(r.part_number));
  w.query.emplace_back("uploadId", r.upload_id);
  w.CopySource(r.source_bucket, r.source_key, r.source_version_id);
  if (!r.source_if_match.empty())
    w.Header("x-amz-copy-source-if-match", r.source_if_match);
  // Both bounds missing mean the whole source, and no range header is sent. Given bounds are
  // inclusive, so 0 and 4 copy 5 bytes.
  const bool whole = r.range_first < 0 && r.range_last < 0;
  if (!whole) {
    // The service takes only "bytes=first-last"; anything else it ignores and copies the whole
    // source, so an open-ended or reversed range never goes out.
    if (r.range_first < 0 || r.range_last < r.range_first) {
      Outcome<CopyResult> refused;
      refused.error_code = "InvalidRange";
      refused.error_message = "part copy needs an explicit range first-last with first <= last";
      refused.transport = http::TransportStatus::kInvalidRequest;
      return refused;
    }
    w.Header("x-amz-copy-source-range",
             "bytes=" + std::to_string(r.range_first) + "-" + std::to_string(r.range_last));
  }
  // Two keys may be involved: one encrypts the new part, the other lets the service read the
  // source.
  w.Customer(r.customer, "x-amz-server-side-encryption-customer");
  w.Customer(r.source_customer, "x-amz-copy-source-server-side-encryption-customer");
  http::HttpResponse resp = Send(w);
  Outcome<CopyResult> o;
  // The service may send its 200 status line before the copy is done and report a failure in the
  // body, so an Error root is looked for here.
  if (!FillOutcome(o, resp, true))
    return o;
  XmlDoc doc(resp.body);
  xmlNodePtr root = doc.Root();
  if (!RequireRoot(o, root, "CopyPartResult"))
    return o;
  // Unlike in UploadPart, the ETag comes from the document and not from a header.
  o.result.etag = NormalizeETag(ChildText(root, "ETag"));
  o.result.last_modified = ChildText(root, "LastModified");
  o.result.checksum_crc32c = ChildText(root, "ChecksumCRC32C");
  return o;
}

// The parts go into the document in the caller's order; nothing is sorted here, and S3 wants
// ascending numbers. Success requires three things: no Error document in a 2xx answer, the
// expected root, and an ETag that is known in the end.
Outcome<CompleteMultipartUploadResult> S3ApiClient::CompleteMultipartUpload(
    const CompleteMultipartUploadRequest& r) {
  Wire w;
  w.op = "CompleteMultipartUpload";
  w.method = "POST";
  w.Common(r);
  w.query.emplace_back("uploadId", r.upload_id);
  std::string body = std::string("<CompleteMultipartUpload xmlns=\"") + kS3Namespace + "\">";
  for (size_t i = 0; i < r.parts.size(); ++i) {
    const CompletedPart& p = r.parts[i];
    body += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber><ETag>" +
            XmlEscape(p.etag) + "</ETag>";
    // part_checksums_crc32c runs parallel to the parts and may be shorter or hold empty entries;
    // those parts are listed without a checksum.
    if (i < r.part_checksums_crc32c.size() && !r.part_checksums_crc32c[i].empty()) {
      body += "<ChecksumCRC32C>" + XmlEscape(r.part_checksums_crc32c[i]) + "</ChecksumCRC32C>";
    }
    body += "</Part>";
  }
  body += "</CompleteMultipartUpload>";
  w.OwnBody(std::move(body));
  w.Header("Content-Type", "application/xml");
  if (r.if_none_match)
    w.Header("If-None-Match", "*");
  http::HttpResponse resp = Send(w);
  Outcome<CompleteMultipartUploadResult> o;
  if (!FillOutcome(o, resp, true))
    return o;
  XmlDoc doc(resp.body);
  xmlNodePtr root = doc.Root();
  if (!RequireRoot(o, root, "CompleteMultipartUploadResult"))
    return o;
  o.result.location = ChildText(root, "Location");
  o.result.etag = NormalizeETag(ChildText(root, "ETag"));
  o.result.version_id = Header(o.headers, "x-amz-version-id");
  if (o.result.etag.empty() && !r.parts.empty()) {
    // Some gateways (Ceph's among them) complete the upload but answer <ETag></ETag>. The
    // object's HEAD then tells its ETag, taken only in the multipart form for exactly this many
    // parts, so a whole-object write that landed in between is not mistaken for ours.
    HeadObjectRequest head;
    // Copies the shared base of the request, so the HEAD goes to the same bucket and key. Progress
    // is cleared because the callback belongs to the completion.
    static_cast<RequestBase&>(head) = r;
    head.progress = nullptr;
    Outcome<HeadObjectResult> h = HeadObject(head);
    const std::string etag = h.IsSuccess() ? NormalizeETag(h.result.etag) : std::string();
    const std::string suffix = "-" + std::to_string(r.parts.size());
    // The comparison ends before the closing quote. With 3 parts the suffix is "-3", which matches
    // a tag ending in -3 but not one ending in -13, since the dash is part of it.
    const size_t end = !etag.empty() && etag.back() == '"' ? etag.size() - 1 : etag.size();
    if (end > suffix.size() && etag.compare(end - suffix.size(), suffix.size(), suffix) == 0)
      o.result.etag = etag;
  }
  if (o.result.etag.empty()) {
    // The upload may well be complete, but an empty ETag would later compare equal to nothing:
    // the caller learns the object's state with a HEAD.
    o.success = false;
    o.error_code = "MissingETag";
    o.error_message = "complete answered without an ETag; the object's state is unknown";
    o.retryable = false;
  }
  return o;
}

Outcome<NoResult> S3ApiClient::AbortMultipartUpload(const AbortMultipartUploadRequest& r) {
  Wire w;
  w.op = "AbortMultipartUpload";
  w.method = "DELETE";
  w.Common(r);
  w.query.emplace_back("uploadId", r.upload_id);
  return SendNoResult(w);
}

Outcome<ListPartsResult> S3ApiClient::ListParts(const ListPartsRequest& r) {
  Wire w;
  w.op = "ListParts";
  w.Common(r);
  w.query.emplace_back("uploadId", r.upload_id);
  if (r.max_parts >= 0)
    w.query.emplace_back("max-parts", std::to_string(r.max_parts));
  // Part numbers begin at 1, so a marker of 0 means from the start and is not sent.
  if (r.part_number_marker > 0) {
    w.query.emplace_back("part-number-marker", std::to_string(r.part_number_marker));
  }
  http::HttpResponse resp = Send(w);
  Outcome<ListPartsResult> o;
  if (!FillOutcome(o, resp, false))
    return o;
  XmlDoc doc(resp.body);
  xmlNodePtr root = doc.Root();
  // As in ListObjectsV2, a page without the right root is final and not worth another try.
  if (!RequireRoot(o, root, "ListPartsResult")) {
    o.retryable = false;
    return o;
  }
  for (xmlNodePtr p : Children(root, "Part")) {
    PartInfo info;
    info.part_number = static_cast<int32_t>(ToInt64(ChildText(p, "PartNumber")));
    info.etag = NormalizeETag(ChildText(p, "ETag"));
    info.size = ToInt64(ChildText(p, "Size"));
    info.last_modified = ChildText(p, "LastModified");
    o.result.parts.push_back(std::move(info));
  }
  o.result.is_truncated = ChildText(root, "IsTruncated") == "true";
  o.result.next_part_number_marker =
      static_cast<int32_t>(ToInt64(ChildText(root, "NextPartNumberMarker")));
  // The marker has to grow from page to page. After a request with marker 1000, an answer with
  // 1000, or with none, which reads as 0, is an error.
  if (o.result.is_truncated && o.result.next_part_number_marker <= r.part_number_marker) {
    // Paging on from a missing (or unmoved) marker would list the same parts for ever.
    o.success = false;
    o.error_code = "MalformedResponse";
    o.error_message = "truncated part listing without a next part-number marker";
    o.retryable = false;
  }
  return o;
}

// Fetches one page. Since one key may have several open uploads, the position is a pair of key
// marker and upload-id marker, and the caller passes both back.
Outcome<ListMultipartUploadsResult> S3ApiClient::ListMultipartUploads(
    const ListMultipartUploadsRequest& r) {
  Wire w;
  w.op = "ListMultipartUploads";
  w.BucketCommon(r);
  w.query.emplace_back("uploads", "");
  if (!r.prefix.empty())
    w.query.emplace_back("prefix", r.prefix);
  if (!r.key_marker.empty())
    w.query.emplace_back("key-marker", r.key_marker);
  if (!r.upload_id_marker.empty())
    w.query.emplace_back("upload-id-marker", r.upload_id_marker);
  http::HttpResponse resp = Send(w);
  Outcome<ListMultipartUploadsResult> o;
  if (!FillOutcome(o, resp, false))
    return o;
  XmlDoc doc(resp.body);
  xmlNodePtr root = doc.Root();
  if (!RequireRoot(o, root, "ListMultipartUploadsResult")) {
    o.retryable = false;
    return o;
  }
  for (xmlNodePtr u : Children(root, "Upload")) {
    MultipartUploadInfo info;
    info.key = ChildText(u, "Key");
    info.upload_id = ChildText(u, "UploadId");
    info.initiated = ChildText(u, "Initiated");
    o.result.uploads.push_back(std::move(info));
  }
  o.result.is_truncated = ChildText(root, "IsTruncated") == "true";
  o.result.next_key_marker = ChildText(root, "NextKeyMarker");
  o.result.next_upload_id_marker = ChildText(root, "NextUploadIdMarker");
  // With neither marker the next request would ask for the first page again, so the listing ends
  // with an error.
  if (o.result.is_truncated && o.result.next_key_marker.empty() &&
      o.result.next_upload_id_marker.empty()) {
    o.success = false;
    o.error_code = "MalformedResponse";
    o.error_message = "truncated upload listing without a next marker";
    o.retryable = false;
  }
  return o;
}

// The service copies the data itself; no object bytes pass through here. Success needs a
// CopyObjectResult document, because a 200 status line alone does not prove that the copy was
// made.
Outcome<CopyResult> S3ApiClient::CopyObject(const CopyObjectRequest& r) {
  Wire w;
  w.op = "CopyObject";
  w.method = "PUT";
  w.Common(r);
  w.CopySource(r.source_bucket, r.source_key, r.source_version_id);
  if (!r.source_if_match.empty())
    w.Header("x-amz-copy-source-if-match", r.source_if_match);
  w.Header("x-amz-metadata-directive", r.replace_metadata ? "REPLACE" : "COPY");
  // Content headers and metadata are sent only with REPLACE. Under COPY the service keeps the
  // source's and would not apply them.
  if (r.replace_metadata) {
    w.Content(r.content_type, r.content_headers);
    w.Meta(r.metadata);
  }
  if (r.if_none_match)
    w.Header("If-None-Match", "*");
  if (!r.acl.empty())
    w.Header("x-amz-acl", r.acl);
  if (!r.storage_class.empty())
    w.Header("x-amz-storage-class", r.storage_class);
  w.Encrypt(r.encryption);
  // Encrypt above covers the target's key; this one lets the service read an encrypted source.
  w.Customer(r.source_customer, "x-amz-copy-source-server-side-encryption-customer");
  http::HttpResponse resp = Send(w);
  Outcome<CopyResult> o;
  if (!FillOutcome(o, resp, true))
    return o;
  XmlDoc doc(resp.body);
  xmlNodePtr root = doc.Root();
  if (!RequireRoot(o, root, "CopyObjectResult"))
    return o;
  o.result.etag = NormalizeETag(ChildText(root, "ETag"));
  o.result.last_modified = ChildText(root, "LastModified");
  o.result.checksum_crc32c = ChildText(root, "ChecksumCRC32C");
  return o;
}

Outcome<TagSet> S3ApiClient::GetObjectTagging(const ObjectTaggingRequest& r) {
  Wire w;
  w.op = "GetObjectTagging";
  w.Common(r);
  return SendGetTagging(w);
}

Outcome<NoResult> S3ApiClient::PutObjectTagging(const PutObjectTaggingRequest& r) {
  Wire w;
  w.op = "PutObjectTagging";
  w.Common(r);
  return SendPutTagging(w, r.tags);
}

Outcome<AccessControlPolicy> S3ApiClient::GetObjectAcl(const ObjectAclRequest& r) {
  Wire w;
  w.op = "GetObjectAcl";
  w.Common(r);
  w.query.emplace_back("acl", "");
  http::HttpResponse resp = Send(w);
  Outcome<AccessControlPolicy> o;
  if (!FillOutcome(o, resp, false))
    return o;
  XmlDoc doc(resp.body);
  xmlNodePtr root = doc.Root();
  if (!RequireRoot(o, root, "AccessControlPolicy"))
    return o;
  xmlNodePtr owner = Child(root, "Owner");
  o.result.owner_id = ChildText(owner, "ID");
  o.result.owner_display_name = ChildText(owner, "DisplayName");
  for (xmlNodePtr g : Children(Child(root, "AccessControlList"), "Grant")) {
    Grant grant;
    xmlNodePtr grantee = Child(g, "Grantee");
    // The grantee's kind is in the xsi:type attribute. libxml2 keeps the prefix apart from the
    // name, so "type" is compared, and the value is the attribute's first child, a text node. An
    // attribute without a value has no child and is skipped.
    for (xmlAttrPtr a = grantee ? grantee->properties : nullptr; a != nullptr; a = a->next) {
      if (xmlStrcmp(a->name, reinterpret_cast<const xmlChar*>("type")) == 0 &&
          a->children != nullptr) {
        grant.grantee_type = reinterpret_cast<const char*>(a->children->content);
      }
    }
    // Fields that do not belong to the grantee's kind are absent from the document and read as
    // empty strings.
    grant.id = ChildText(grantee, "ID");
    grant.display_name = ChildText(grantee, "DisplayName");
    grant.uri = ChildText(grantee, "URI");
    grant.email = ChildText(grantee, "EmailAddress");
    grant.permission = ChildText(g, "Permission");
    o.result.grants.push_back(std::move(grant));
  }
  return o;
}

Outcome<NoResult> S3ApiClient::PutObjectAcl(const PutObjectAclRequest& r) {
  Wire w;
  w.op = "PutObjectAcl";
  w.method = "PUT";
  w.Common(r);
  w.query.emplace_back("acl", "");
  // A canned ACL takes precedence; the policy is then not sent, and the request has no body.
  if (!r.canned_acl.empty()) {
    w.Header("x-amz-acl", r.canned_acl);
  } else {
    std::string body = std::string("<AccessControlPolicy xmlns=\"") + kS3Namespace +
                       "\"><Owner><ID>" + XmlEscape(r.policy.owner_id) + "</ID>";
    if (!r.policy.owner_display_name.empty()) {
      body += "<DisplayName>" + XmlEscape(r.policy.owner_display_name) + "</DisplayName>";
    }
    body += "</Owner><AccessControlList>";
    for (const Grant& g : r.policy.grants) {
      // A grant without a type is sent as the kind of grantee its fields name, never as a
      // canonical user that an e-mail address or a group URI is not.
      std::string type = g.grantee_type.empty() ? GranteeTypeOf(g) : g.grantee_type;
      if (type.empty())
        type = "CanonicalUser";
      body +=
          "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
          "xsi:type=\"" +
          XmlEscape(type) + "\">";
      // Empty fields are left out altogether; an empty element would name a grantee that does not
      // exist.
      if (!g.id.empty())
        body += "<ID>" + XmlEscape(g.id) + "</ID>";
      if (!g.display_name.empty()) {
        body += "<DisplayName>" + XmlEscape(g.display_name) + "</DisplayName>";
      }
      if (!g.uri.empty())
        body += "<URI>" + XmlEscape(g.uri) + "</URI>";
      if (!g.email.empty())
        body += "<EmailAddress>" + XmlEscape(g.email) + "</EmailAddress>";
      body += "</Grantee><Permission>" + XmlEscape(g.permission) + "</Permission></Grant>";
    }
    body += "</AccessControlList></AccessControlPolicy>";
    w.OwnBody(std::move(body));
    w.Header("Content-Type", "application/xml");
  }
  return SendNoResult(w);
}

Outcome<TagSet> S3ApiClient::GetBucketTagging(const BucketTaggingRequest& r) {
  Wire w;
  w.op = "GetBucketTagging";
  w.BucketCommon(r);
  return SendGetTagging(w);
}

Outcome<NoResult> S3ApiClient::PutBucketTagging(const PutBucketTaggingRequest& r) {
  Wire w;
  w.op = "PutBucketTagging";
  w.BucketCommon(r);
  return SendPutTagging(w, r.tags);
}

Outcome<NoResult> S3ApiClient::DeleteBucketTagging(const BucketTaggingRequest& r) {
  Wire w;
  w.op = "DeleteBucketTagging";
  w.method = "DELETE";
  w.BucketCommon(r);
  w.query.emplace_back("tagging", "");
  return SendNoResult(w);
}

// Copies the shared part into the fuller request, so that both forms go through the one below,
// with its defaults for the rest.
Outcome<NoResult> S3ApiClient::CreateBucket(const BucketRequest& r) {
  CreateBucketRequest plain;
  static_cast<BucketRequest&>(plain) = r;
  return CreateBucket(plain);
}

Outcome<NoResult> S3ApiClient::CreateBucket(const CreateBucketRequest& r) {
  Wire w;
  w.op = "CreateBucket";
  w.method = "PUT";
  w.BucketCommon(r);
  // r.region affects only the document; the request still goes to the configured endpoint and is
  // signed for the configured region. us-east-1 is expressed by sending no constraint, since S3
  // refuses that name in one. An empty region and aws-global map to us-east-1 and so send none
  // either.
  const std::string region = SigningRegion(r.region.empty() ? config_.region : r.region);
  if (r.location_constraint && region != "us-east-1") {
    w.OwnBody(std::string("<CreateBucketConfiguration xmlns=\"") + kS3Namespace +
              "\"><LocationConstraint>" + XmlEscape(region) +
              "</LocationConstraint></CreateBucketConfiguration>");
    w.Header("Content-Type", "application/xml");
  }
  return SendNoResult(w);
}

Outcome<NoResult> S3ApiClient::DeleteBucket(const BucketRequest& r) {
  Wire w;
  w.op = "DeleteBucket";
  w.method = "DELETE";
  w.BucketCommon(r);
  return SendNoResult(w);
}

// The region is the text of the root element itself. S3 answers with an empty element for
// us-east-1, so empty text is translated back to that name.
Outcome<BucketLocationResult> S3ApiClient::GetBucketLocation(const BucketRequest& r) {
  Wire w;
  w.op = "GetBucketLocation";
  w.BucketCommon(r);
  w.query.emplace_back("location", "");
  http::HttpResponse resp = Send(w);
  Outcome<BucketLocationResult> o;
  if (!FillOutcome(o, resp, false))
    return o;
  XmlDoc doc(resp.body);
  if (!RequireRoot(o, doc.Root(), "LocationConstraint"))
    return o;
  o.result.region = Text(doc.Root());
  if (o.result.region.empty())
    o.result.region = "us-east-1";
  return o;
}

Outcome<BucketLocationResult> S3ApiClient::HeadBucket(const BucketRequest& r) {
  Wire w;
  w.op = "HeadBucket";
  w.method = "HEAD";
  w.BucketCommon(r);
  http::HttpResponse resp = Send(w);
  Outcome<BucketLocationResult> o;
  // The region comes from a header and may be empty if the service does not send it. A failed call
  // has no body either, so its error code is derived from the status.
  if (FillOutcome(o, resp, false))
    o.result.region = Header(o.headers, "x-amz-bucket-region");
  return o;
}

Outcome<ListBucketsResult> S3ApiClient::ListBuckets() {
  Wire w;
  w.op = "ListBuckets";
  // The only operation on the service itself. Both flags are cleared, or Send would refuse a
  // request without a bucket.
  w.object_request = false;
  w.bucket_request = false;
  http::HttpResponse resp = Send(w);
  Outcome<ListBucketsResult> o;
  if (!FillOutcome(o, resp, false))
    return o;
  XmlDoc doc(resp.body);
  xmlNodePtr root = doc.Root();
  if (!RequireRoot(o, root, "ListAllMyBucketsResult"))
    return o;
  for (xmlNodePtr b : Children(Child(root, "Buckets"), "Bucket")) {
    o.result.buckets.push_back(BucketSummary{ChildText(b, "Name"), ChildText(b, "CreationDate")});
  }
  return o;
}

const char* ConditionalSupportName(ConditionalSupport support) {
  switch (support) {
    case ConditionalSupport::kHonoured:
      return "honoured";
    case ConditionalSupport::kIgnored:
      return "ignored";
    case ConditionalSupport::kUnknown:
      break;
  }
  return "unknown";
}

namespace {

// An ETag no object has: a service that honours If-Match refuses a request made over it.
constexpr char kNoVersion[] = "\"00000000000000000000000000000000\"";

// What a conditional write onto an existing key says about the service.
ConditionalSupport Judge(const OutcomeBase& o) {
  // Meaningful only if the condition was bound to fail: success then shows that the service
  // ignored it, and 412 that it was tested. Any other failure, such as a 403 or a lost connection,
  // proves nothing and gives kUnknown.
  if (o.IsSuccess())
    return ConditionalSupport::kIgnored;
  if (o.http_status == 412 || o.error_code == "PreconditionFailed")
    return ConditionalSupport::kHonoured;
  return ConditionalSupport::kUnknown;
}

}  // namespace

// Learns by trial which conditional writes the service honours. Two scratch objects are written;
// then each kind of write is sent with a condition they fail, and Judge reads the answer. Results
// that cannot be told come out as kUnknown. Uploads left open are ended and both scratch objects
// deleted before it returns. It writes to the bucket and may sleep for some seconds when clean-up
// requests are refused, so it belongs in set-up and not on a hot path.
ConditionalWriteSupport S3ApiClient::ProbeConditionalWrites(const std::string& bucket,
                                                            const std::string& scratch_prefix) {
  ConditionalWriteSupport support;
  const std::string source = scratch_prefix + "conditional-probe-source";
  const std::string target = scratch_prefix + "conditional-probe-target";
  auto put = [&](const std::string& key, bool if_none_match, const std::string& if_match) {
    PutObjectRequest p;
    p.bucket = bucket;
    p.key = key;
    p.body = "probe";
    p.if_none_match = if_none_match;
    p.if_match = if_match;
    return PutObject(p);
  };
  const std::string no_version = kNoVersion;
  // The probe's uploads are its own to end: a refused abort is tried again (a few times, with
  // growing pauses) rather than left open.
  bool uploads_unsure = false;
  auto abort_upload = [&](const std::string& upload_id) {
    AbortMultipartUploadRequest abort;
    abort.bucket = bucket;
    abort.key = target;
    abort.upload_id = upload_id;
    // Eight tries with pauses of 100, 200, 400, 800, 1600, 2000 and 2000 ms between them, about 7
    // seconds at most besides the requests themselves.
    auto pause = std::chrono::milliseconds(100);
    for (int attempt = 1;; ++attempt) {
      auto aborted = AbortMultipartUpload(abort);
      // A 404 counts as done, since the upload is gone. An error that is not retryable ends the
      // tries at once.
      if (aborted.IsSuccess() || aborted.http_status == 404 || !aborted.retryable ||
          attempt == 8) {
        if (!aborted.IsSuccess() && aborted.http_status != 404) {
          uploads_unsure = true;
          LogPrintf(kLogWarning, "S3 conditional-write probe in %s: its upload was not "
                    "aborted: %s", bucket.c_str(), aborted.error_code.c_str());
        }
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
  };
  // A multipart upload of `target` completed with the given condition (which the scratch
  // object fails): what the completion's answer says, the upload aborted where it stays open.
  auto complete = [&](bool if_none_match, const std::string& if_match) {
    CreateMultipartUploadRequest create;
    create.bucket = bucket;
    create.key = target;
    auto created = CreateMultipartUpload(create);
    // A 4xx answer means that the service refused and opened nothing. After a 5xx, a lost
    // connection or an unreadable 200 answer an upload may exist whose id is not known here, so
    // the listing further down has to find it.
    if (!created.IsSuccess()) {
      // An opening without a whole answer may still have made an upload: ended below.
      if (!(created.http_status >= 400 && created.http_status < 500))
        uploads_unsure = true;
      return ConditionalSupport::kUnknown;
    }
    // Stays unknown if the part cannot be uploaded; the upload is then aborted below all the same.
    ConditionalSupport judged = ConditionalSupport::kUnknown;
    UploadPartRequest part;
    part.bucket = bucket;
    part.key = target;
    part.upload_id = created.result.upload_id;
    part.part_number = 1;
    part.body = "probe";
    auto uploaded = UploadPart(part);
    if (uploaded.IsSuccess()) {
      CompleteMultipartUploadRequest request;
      request.bucket = bucket;
      request.key = target;
      request.upload_id = created.result.upload_id;
      request.parts = {CompletedPart{1, uploaded.result.etag}};
      request.if_none_match = if_none_match;
      request.if_match = if_match;
      auto completed = CompleteMultipartUpload(request);
      // An answer without an ETag still says the object was written.
      judged = completed.error_code == "MissingETag" ? ConditionalSupport::kIgnored
                                                     : Judge(completed);
    }
    // kIgnored means that the completion went through and used up the upload. In all other cases
    // it may still be open and holding its part, so it is aborted.
    if (judged != ConditionalSupport::kIgnored)
      abort_upload(created.result.upload_id);
    return judged;
  };
  // Both objects must exist before the tries: If-None-Match on an absent key would rightly succeed
  // and be misread as ignored. The target's outcome is kept because its ETag is needed for the
  // own-version test.
  auto made_target = put(target, false, {});
  if (!put(source, false, {}).IsSuccess() || !made_target.IsSuccess()) {
    LogPrintf(kLogWarning, "S3 conditional-write probe in %s: cannot write scratch objects",
              bucket.c_str());
  } else {
    // Writes the same body as before, so even a service that ignores the condition leaves the
    // target with the content it had.
    support.put = Judge(put(target, true, {}));
    support.put_if_match = Judge(put(target, false, no_version));
    // Refusing a wrong version is half of it: a service that refuses every If-Match (Ceph's
    // gateway 16 refuses the quoted ETag its own answers give) would refuse each store over the
    // version the file's last store left. Honoured only when a write over the object's own
    // version (the same body, so the same ETag after the If-None-Match try) is taken.
    // Such a service may still take the version without its quotes: honoured in that form
    // when the bare own version is taken and a bare version no object has is refused.
    if (support.put_if_match == ConditionalSupport::kHonoured &&
        !put(target, false, made_target.result.etag).IsSuccess()) {
      // The second put guards against a service that ignores a condition it cannot parse: it would
      // accept the bare own version, but also a bare version that no object has.
      if (put(target, false, BareETag(made_target.result.etag)).IsSuccess() &&
          Judge(put(target, false, BareETag(no_version))) == ConditionalSupport::kHonoured) {
        LogPrintf(kLogDebug,
                  "S3 conditional-write probe in %s: If-Match takes the object's version only "
                  "without its quotes; writes send it so",
                  bucket.c_str());
        support.put_if_match_bare = true;
      } else {
        LogPrintf(kLogWarning,
                  "S3 conditional-write probe in %s: If-Match refuses the object's "
                  "own version too; writes go without it",
                  bucket.c_str());
        // Reported as unknown and not as ignored, since the service did react to the condition,
        // only not in a usable way.
        support.put_if_match = ConditionalSupport::kUnknown;
      }
    }

    CopyObjectRequest copy;
    copy.bucket = bucket;
    copy.key = target;
    copy.source_bucket = bucket;
    copy.source_key = source;
    // The target exists, so a service that honours the condition has to refuse this copy.
    copy.if_none_match = true;
    support.copy = Judge(CopyObject(copy));

    // The first condition is taken off, so that a 412 can come only from the source's version.
    copy.if_none_match = false;
    copy.source_if_match = no_version;
    support.copy_source_if_match = Judge(CopyObject(copy));

    support.complete = complete(true, {});
    support.complete_if_match = complete(false, no_version);
  }
  if (uploads_unsure) {
    // The scratch key is the probe's own: every upload still open on it is one of the probe's
    // (an opening whose answer was lost, an abort that failed), and is ended.
    ListMultipartUploadsRequest list;
    list.bucket = bucket;
    // A prefix also matches longer keys, so the loop below compares each key in full before it
    // aborts anything.
    list.prefix = target;
    auto pause = std::chrono::milliseconds(100);
    for (int attempt = 1; attempt <= 8; ++attempt) {
      auto listed = ListMultipartUploads(list);
      if (listed.IsSuccess()) {
        for (const MultipartUploadInfo& upload : listed.result.uploads) {
          if (upload.key == target)
            abort_upload(upload.upload_id);
        }
        // One listing that succeeds is enough; the retries are only for listings that fail.
        break;
      }
      if (!listed.retryable || attempt == 8) {
        LogPrintf(kLogWarning, "S3 conditional-write probe in %s: its open uploads could not be "
                  "listed: %s", bucket.c_str(), listed.error_code.c_str());
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
  }
  // Results are not looked at: a scratch object that stays behind does not change what was learnt.
  for (const std::string& key : {source, target}) {
    DeleteObjectRequest del;
    del.bucket = bucket;
    del.key = key;
    DeleteObject(del);
  }
  LogPrintf(kLogDebug,
            "S3 conditions in %s: If-None-Match on put %s, copy %s, complete %s; "
            "copy-source-if-match %s; If-Match on put %s%s, complete %s",
            bucket.c_str(), ConditionalSupportName(support.put),
            ConditionalSupportName(support.copy), ConditionalSupportName(support.complete),
            ConditionalSupportName(support.copy_source_if_match),
            ConditionalSupportName(support.put_if_match),
            support.put_if_match_bare ? " (without quotes)" : "",
            ConditionalSupportName(support.complete_if_match));
  return support;
}

// Learns whether a single delete honours If-Match and whether a batch delete honours a key's ETag.
// Both use one scratch key and run one after the other. A delete that drops its condition could
// remove a newer version of an object, so kHonoured takes two proofs: the wrong version is refused
// and the right one accepted.
ConditionalDeleteSupport S3ApiClient::ProbeConditionalDeletes(const std::string& bucket,
                                                              const std::string& scratch_prefix) {
  ConditionalDeleteSupport support;
  const std::string target = scratch_prefix + "conditional-probe-delete";
  const std::string no_version = kNoVersion;
  auto put = [&]() {
    PutObjectRequest p;
    p.bucket = bucket;
    p.key = target;
    p.body = "probe";
    return PutObject(p);
  };
  // A delete of `target` under `etag`: 1 when it went, 0 when refused on its condition, -1 when
  // it failed otherwise.
  auto remove_under = [&](bool batch, const std::string& etag) {
    if (!batch) {
      DeleteObjectRequest del;
      del.bucket = bucket;
      del.key = target;
      del.if_match = etag;
      auto deleted = DeleteObject(del);
      // Success was handled first, so Judge can only say honoured, for a 412, or unknown. The
      // latter becomes -1 and is not counted as a refusal.
      return deleted.IsSuccess() ? 1 : Judge(deleted) == ConditionalSupport::kHonoured ? 0 : -1;
    }
    DeleteObjectsRequest del;
    del.bucket = bucket;
    del.keys = {target};
    // One tag for the one key, in the same position as in keys.
    del.etags = {etag};
    del.quiet = false;
    auto deleted = DeleteObjects(del);
    if (!deleted.IsSuccess())
      return -1;
    // A batch reports a refused key inside a successful answer, so the error list decides and not
    // the outcome alone. If the target is not in it, the delete went through.
    for (const DeleteError& e : deleted.result.errors) {
      if (e.key == target)
        return e.code == "PreconditionFailed" ? 0 : -1;
    }
    return 1;
  };
  // Whether a delete honours its condition: one under a version no object has is refused, and
  // one under the object's own version (the form a PUT's answer gives) removes it. A service
  // that refused every conditioned delete would leave each removed file in the bucket.
  auto probe_delete = [&](bool batch) {
    // Written anew for each probe, because the previous one removes the object when the deletes
    // work. Without an ETag there is no own version to test with.
    auto made = put();
    if (!made.IsSuccess() || made.result.etag.empty())
      return ConditionalSupport::kUnknown;
    // A 1 means that the object went despite the wrong version, so the condition was ignored. A -1
    // leaves the question open.
    const int wrong = remove_under(batch, no_version);
    if (wrong != 0)
      return wrong == 1 ? ConditionalSupport::kIgnored : ConditionalSupport::kUnknown;
    if (remove_under(batch, made.result.etag) != 1) {
      LogPrintf(kLogWarning,
                "S3 conditional-delete probe in %s: a %s under the object's own version was not "
                "taken; deletes go without a condition",
                bucket.c_str(), batch ? "batch delete" : "delete");
      return ConditionalSupport::kUnknown;
    }
    return ConditionalSupport::kHonoured;
  };
  support.if_match = probe_delete(false);
  support.batch_etag = probe_delete(true);
  // Removes the object if a probe left it behind, this time without a condition. The result is not
  // looked at.
  DeleteObjectRequest del;
  del.bucket = bucket;
  del.key = target;
  DeleteObject(del);
  LogPrintf(kLogDebug,
            "S3 conditions in %s: If-Match on delete %s, a key's ETag in a batch delete %s",
            bucket.c_str(), ConditionalSupportName(support.if_match),
            ConditionalSupportName(support.batch_etag));
  return support;
}

}  // namespace tovi::s3api
