// The Azure Blob REST requests over HttpClient, with libxml2 for the XML bodies.
#include "cloudapi/azure/AzureBlobClient.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "cloudapi/azure/AzureSharedKey.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::azure {

namespace {

// Builds, signs and sends Azure Blob REST requests and turns the answers into typed outcomes.
// Create checks account, key, endpoint and proxy before it constructs a client. An operation fills
// a Wire with its query, headers and body; Send validates it, adds date, version and
// authorization, and performs it. FillOutcome then sorts the answer into success, cancellation or
// an error with a retryable flag, and the operations read result headers or parse result XML only
// after it reports success. Unusable requests are refused in Send without touching the network,
// through the same outcome path as transport errors.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ---- XML -------------------------------------------------------------------------------

// A parsed answer body; the document is freed with the object. Not thread-safe.
class XmlBody {
 public:
  // doc_ stays null when the text holds no '<' or does not parse; Root then returns null, which
  // callers treat as a missing document.
  explicit XmlBody(std::string_view text) {
    // The service may send a byte-order mark or white space before the declaration.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
      text.remove_prefix(3);
    // Whatever precedes the first '<' is dropped, since an XML declaration is valid only at the
    // very start of the text.
    const size_t start = text.find('<');
    if (start == std::string_view::npos)
      return;
    text.remove_prefix(start);
    // The options keep libxml2 from fetching anything over the network and from printing its own
    // diagnostics; a parse failure shows up as a null document.
    doc_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), "azure.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  }
  ~XmlBody() {
    if (doc_ != nullptr)
      xmlFreeDoc(doc_);
  }
  // A copy would hold the same document and free it a second time.
  XmlBody(const XmlBody&) = delete;
  XmlBody& operator=(const XmlBody&) = delete;

  // The root element when it has `name`, else null.
  xmlNodePtr Root(const char* name) const {
    xmlNodePtr root = doc_ == nullptr ? nullptr : xmlDocGetRootElement(doc_);
    return ElementNamed(root, name) ? root : nullptr;
  }

  // A null name accepts any element, while text and comment nodes fail the type test, so white
  // space between elements is skipped.
  static bool ElementNamed(xmlNodePtr n, const char* name) {
    return n != nullptr && n->type == XML_ELEMENT_NODE &&
           (name == nullptr || xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0);
  }

 private:
  xmlDocPtr doc_ = nullptr;
};

// Calls fn(child) for each element child of `parent` (named `name`, or any when null).
template <class Fn>
void EachElement(xmlNodePtr parent, const char* name, Fn&& fn) {
  // Accepting null lets lookups be chained: a missing outer element simply yields no children.
  if (parent == nullptr)
    return;
  // c->next is read after fn returns, so fn must not unlink or free the node it is given.
  for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
    if (XmlBody::ElementNamed(c, name))
      fn(c);
  }
}

xmlNodePtr FirstElement(xmlNodePtr parent, const char* name) {
  xmlNodePtr found = nullptr;
  // The loop cannot stop early, so later matches are visited and ignored; the first in document
  // order is returned.
  EachElement(parent, name, [&found](xmlNodePtr c) {
    if (found == nullptr)
      found = c;
  });
  return found;
}

std::string NodeText(xmlNodePtr node) {
  if (node == nullptr)
    return {};
  // libxml2 returns a fresh copy of the text, with entities resolved and the text of nested
  // elements joined, which has to be released with xmlFree.
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content == nullptr ? std::string() : reinterpret_cast<char*>(content);
  xmlFree(content);
  return out;
}

// A missing element and an empty one both give an empty string; a caller that must tell them apart
// has to use FirstElement.
std::string FieldText(xmlNodePtr parent, const char* name) {
  return NodeText(FirstElement(parent, name));
}

// A <Name> element: names the XML cannot carry come percent-encoded with Encoded="true".
std::string NameText(xmlNodePtr name_node) {
  std::string text = NodeText(name_node);
  if (name_node != nullptr) {
    xmlChar* encoded = xmlGetProp(name_node, reinterpret_cast<const xmlChar*>("Encoded"));
    const bool is_encoded =
        encoded != nullptr && xmlStrcasecmp(encoded, reinterpret_cast<const xmlChar*>("true")) == 0;
    xmlFree(encoded);
    // Decoding can produce bytes XML itself cannot hold, a NUL among them, which is why ListBlobs
    // tests the names it gets from here.
    if (is_encoded)
      return PercentDecode(text);
  }
  return text;
}

// Bytes XML 1.0 cannot carry in text (tab, line feed and carriage return it can).
bool IsXmlForbiddenControl(unsigned char c) {
  // The unsigned parameter keeps UTF-8 bytes such as 0xC3 above 0x20; as signed values they would
  // be negative and count as forbidden.
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// An emulator may write names holding control characters raw into its listings, which no XML
// parser takes; the service sends such names percent-encoded with Encoded="true". This brings
// a body into that form: each plain element text ("<Tag>text</Tag>", no attributes) holding
// such bytes becomes "<Tag Encoded="true">...</Tag>", its escapes resolved and its '%', '&',
// '<', '>' and those bytes percent-encoded. True when the body needs nothing or was
// rewritten; false for a NUL byte (raw or as a reference), an unknown escape, or such a byte
// anywhere but in a plain element text.
bool EncodeRawControlText(std::string& body) {
  const auto forbidden = [](char c) {
    return IsXmlForbiddenControl(static_cast<unsigned char>(c));
  };
  // The usual case: a body without such bytes is left as it is, with no copy made.
  if (std::none_of(body.begin(), body.end(), forbidden))
    return true;
  if (body.find('\0') != std::string::npos)
    return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(body.size() + 64);
  size_t done = 0;  // body[0, done) is in `out`
  // Each pass handles one element: it copies the untouched stretch before it, rewrites the whole
  // element and moves `done` past its closing tag. A Name element holding a, byte 0x01 and b comes
  // out with the Encoded attribute and the text a%01b.
  while (done < body.size()) {
    const auto bad =
        std::find_if(body.begin() + static_cast<std::ptrdiff_t>(done), body.end(), forbidden);
    if (bad == body.end())
      break;
    const size_t at = static_cast<size_t>(bad - body.begin());
    // The text around the byte: from just after the opening tag to the next '<'.
    const size_t open = body.rfind('<', at);
    const size_t text_start = open == std::string::npos ? open : body.find('>', open);
    const size_t text_end = body.find('<', at);
    // These cases mean the byte is not inside an element's text: no tag opens before it, it
    // follows an element already rewritten, it sits within a tag, or no tag comes after it.
    if (open == std::string::npos || open < done || text_start == std::string::npos ||
        text_start > at || text_end == std::string::npos)
      return false;
    const std::string_view tag(body.data() + open + 1, text_start - open - 1);
    // The allowed characters leave out the space and the slash, so a tag with attributes, a
    // closing tag and a self-closing tag all fail here.
    const bool plain = !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_';
    });
    // Requiring the matching closing tag right after the text excludes elements that mix text with
    // child elements.
    const std::string closing = "</" + std::string(tag) + ">";
    if (!plain || body.compare(text_end, closing.size(), closing) != 0)
      return false;
    out.append(body, done, open - done);
    out += "<";
    out += tag;
    out += " Encoded=\"true\">";
    // The text's escapes are resolved here, so that the parser hands over the percent-encoded
    // bytes alone ("&#37;" must not turn into a '%' that the decoding would take).
    std::string text;
    for (size_t i = text_start + 1; i < text_end; ++i) {
      if (body[i] != '&') {
        text += body[i];
        continue;
      }
      const size_t semi = body.find(';', i);
      // A semicolon beyond the text belongs to something else. The longest reference without
      // leading zeros, the one for 0x10FFFF, has its semicolon 9 places after the ampersand, so
      // the limit of 10 leaves room for one more digit.
      if (semi == std::string::npos || semi >= text_end || semi - i > 10)
        return false;
      const std::string_view entity(body.data() + i + 1, semi - i - 1);
      // Moves to the semicolon; the loop's own increment then steps over it.
      i = semi;
      // The five entities XML predefines; any other name would need a declaration in the document
      // and is refused.
      static constexpr std::pair<std::string_view, char> kNamed[] = {
          {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      const auto named = std::find_if(std::begin(kNamed), std::end(kNamed),
                                      [entity](const auto& e) { return e.first == entity; });
      if (named != std::end(kNamed)) {
        text += named->second;
        continue;
      }
      if (entity.size() < 2 || entity[0] != '#')
        return false;
      const bool hex = entity[1] == 'x';
      const std::string digits(entity.substr(hex ? 2 : 1));
      char* end = nullptr;
      const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // strtoul itself accepts a sign, so signs are refused by hand, and `end` must reach the
      // terminator, so 12z fails. Zero would be a NUL, and surrogates or values above 0x10FFFF are
      // not characters.
      if (digits.empty() || *end != '\0' || digits[0] == '-' || digits[0] == '+' || code == 0 ||
          code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
      // The number is written as UTF-8 in one to four bytes, to match the raw text around it. For
      // example 0xE9 takes the two-byte form: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
      if (code < 0x80) {
        text += static_cast<char>(code);
      } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
      }
    }
    for (const char ch : text) {
      const unsigned char c = static_cast<unsigned char>(ch);
      // The percent sign is encoded too, so that PercentDecode in NameText restores the exact
      // text: 50% travels as 50%25 and comes back as 50%. A byte 0x1F becomes %1F from its two
      // halves.
      if (c == '%' || c == '&' || c == '<' || c == '>' || IsXmlForbiddenControl(c)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += ch;
      }
    }
    out += closing;
    done = text_end + closing.size();
  }
  out.append(body, done, std::string::npos);
  // The caller's body is replaced only here, so each return of false leaves it unchanged.
  body = std::move(out);
  return true;
}

// Endpoints on this machine: an emulator (Azurite) answers there, never the service.
bool IsLoopbackHost(std::string_view host_and_port) {
  std::string_view host = host_and_port;
  if (!host.empty() && host.front() == '[') {
    // For an IPv6 literal the part through the closing bracket is compared and the port is
    // ignored. Without a closing bracket, npos + 1 wraps to 0 and the host becomes empty, which
    // does not match.
    host = host.substr(0, host.find(']') + 1);
    return host == "[::1]";
  }
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.substr(0, 4) == "127.";
}

int64_t DecimalOr(const std::string& text, int64_t fallback) {
  if (text.empty())
    return fallback;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Digits at the front are enough: 12abc gives 12, while abc gives the fallback. ListedSize is
  // the strict counterpart for sizes that must be exact.
  return (end == text.c_str()) ? fallback : static_cast<int64_t>(v);
}

// A size as a listing writes it: decimal digits only, within 63 bits (none given: -1, not
// known). False otherwise: a size read as anything else would show bytes the blob lacks.
bool ListedSize(const std::string& text, int64_t* value) {
  if (text.empty()) {
    *value = -1;
    return true;
  }
  return http::ParseDecimalSize(text, value);
}

// ---- errors ----------------------------------------------------------------------------

bool IsRetryableStatus(int64_t status) {
  // Statuses for timeouts, throttling and server trouble, where the same request may succeed
  // later. Others, such as 403 or 412, would get the same answer again.
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// FillOutcome accepts either the status or the code, so these codes make an answer retryable even
// under a status not listed above.
bool IsRetryableCode(std::string_view code) {
  return code == "ServerBusy" || code == "OperationTimedOut" || code == "InternalError";
}

// Names an error when neither the header nor the XML gives a code, as with a bare answer from a
// proxy. A 404 becomes ResourceNotFound and not BlobNotFound, a difference DeleteBlob relies on;
// an unlisted 418 becomes HTTP418.
std::string CodeForStatus(int64_t status) {
  switch (status) {
    case 304:
      return "NotModified";
    case 400:
      return "BadRequest";
    case 403:
      return "AuthorizationFailure";
    case 404:
      return "ResourceNotFound";
    case 409:
      return "Conflict";
    case 412:
      return "ConditionNotMet";
    case 416:
      return "InvalidRange";
    case 503:
      return "ServerBusy";
    default:
      return "HTTP" + std::to_string(status);
  }
}

void MarkCancelled(OutcomeBase& o) {
  o.success = false;
  o.cancelled = true;
  o.error_code = kCancelledCode;
  o.error_message = "cancelled";
  o.retryable = false;
  o.transport = http::TransportStatus::kAborted;
}

// Fills the common part of an outcome; true when the answer is a success whose body (if the
// operation has one) may be read.
bool FillOutcome(OutcomeBase& o, http::HttpResponse& r, const CancellationToken& cancel) {
  o.transport = r.transport;
  // The headers are moved out of r, so operations must read them from the outcome afterwards; the
  // body stays in r for parsing.
  o.headers = std::move(r.headers);
  o.http_status = r.status;
  if (!r.Answered()) {
    // The token is consulted only when no answer arrived. A complete answer counts as such even if
    // the token was cancelled in the meantime.
    if (cancel.IsCancelled()) {
      MarkCancelled(o);
      return false;
    }
    o.success = false;
    // InvalidRequest is also what a request refused in Send ends up as, with the reason in the
    // message.
    o.error_code =
        r.transport == http::TransportStatus::kInvalidRequest ? "InvalidRequest" : "NetworkError";
    o.error_message =
        std::string(http::TransportStatusName(r.transport)) + ": " + r.transport_message;
    o.retryable = http::IsRetryableTransport(r.transport);
    return false;
  }
  // Redirects and 304 are not successes; they go on to the error path below.
  if (r.status >= 200 && r.status < 300) {
    o.success = true;
    return true;
  }
  o.success = false;
  // The header comes first because the answer to a HEAD request has no body from which a code
  // could be read.
  if (auto it = o.headers.find("x-ms-error-code"); it != o.headers.end())
    o.error_code = it->second;
  // An empty or non-XML body is fine here: Root gives null and the status supplies the code.
  XmlBody doc(r.body);
  if (xmlNodePtr error = doc.Root("Error")) {
    if (o.error_code.empty())
      o.error_code = FieldText(error, "Code");
    std::string message = FieldText(error, "Message");
    // The service appends request id and time on further lines; the first line says it.
    o.error_message = message.substr(0, message.find('\n'));
  }
  if (o.error_code.empty())
    o.error_code = CodeForStatus(r.status);
  // Tested after the code has been filled in, so the name derived from the status takes part as
  // well.
  o.retryable = IsRetryableStatus(r.status) || IsRetryableCode(o.error_code);
  return false;
}

// A success whose body lacks the expected document becomes a (retryable) failure.
// The query parameters of one page of a listing.
void AddPageQuery(const std::string& prefix, const std::string& marker, int32_t max_results,
                  std::vector<std::pair<std::string, std::string>>* query) {
  // An empty marker asks for the first page, and a limit of zero or less leaves the page size to
  // the service.
  if (!prefix.empty())
    query->emplace_back("prefix", prefix);
  if (!marker.empty())
    query->emplace_back("marker", marker);
  if (max_results > 0)
    query->emplace_back("maxresults", std::to_string(max_results));
}

bool RequireDocument(OutcomeBase& o, xmlNodePtr root, const char* name) {
  if (root != nullptr)
    return true;
  // FillOutcome has already reported success at this point, so it is withdrawn; a truncated or
  // foreign body must not pass for an empty listing.
  o.success = false;
  o.error_code = "MalformedResponse";
  o.error_message = std::string("answer lacks <") + name + ">";
  o.retryable = true;
  return false;
}

// A missing header and an empty one look the same to the caller.
std::string Header(const HeaderMap& h, const char* name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

void ReadMetadataHeaders(const HeaderMap& h, Metadata* out) {
  constexpr std::string_view kMeta = "x-ms-meta-";
  for (const auto& [name, value] : h) {
    // rfind from position 0 is a prefix test. It is case-sensitive, so it depends on names
    // arriving in lower case; x-ms-meta-owner is stored as owner. Decoding the value undoes the
    // encoding that Wire::Meta applies.
    if (name.rfind(kMeta, 0) == 0)
      (*out)[name.substr(kMeta.size())] = http::DecodeHeaderValue(value);
  }
}

void ReadBlobProperties(const HeaderMap& h, BlobProperties* p) {
  // A missing length gives -1, not 0, so it cannot be taken for an empty blob. In the answer to a
  // ranged GetBlob this header counts the bytes of the range, not of the whole blob.
  p->content_length = DecimalOr(Header(h, "content-length"), -1);
  p->etag = Header(h, "etag");
  p->last_modified = Header(h, "last-modified");
  p->last_modified_ms = ParseHttpDateMillis(p->last_modified);
  p->content_type = Header(h, "content-type");
  p->content_md5 = Header(h, "content-md5");
  p->blob_type = Header(h, "x-ms-blob-type");
  p->copy_status = ParseCopyStatus(Header(h, "x-ms-copy-status"));
  p->copy_id = Header(h, "x-ms-copy-id");
  p->copy_status_description = Header(h, "x-ms-copy-status-description");
  ReadMetadataHeaders(h, &p->metadata);
}

bool IsMetadataName(std::string_view name) {
  // Names must be ASCII identifiers: owner_id and _x pass, while 2nd and owner-id do not.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool IsIpOrLocalHost(std::string_view host) {
  if (!host.empty() && host.front() == '[')
    return true;
  if (host == "localhost")
    return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// An unset variable and an empty one both give an empty string.
std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The results are used as XML tag names in the body PutBlockList sends, so their spelling is part
// of the protocol.
const char* BlockModeName(BlockMode mode) {
  switch (mode) {
    case BlockMode::kCommitted:
      return "Committed";
    case BlockMode::kUncommitted:
      return "Uncommitted";
    case BlockMode::kLatest:
      break;
  }
  return "Latest";
}

}  // namespace

// Only ASCII letters are folded, independent of the locale. In an ordered map this makes ETag and
// etag the same key.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

const char* CopyStatusName(CopyStatus status) {
  switch (status) {
    case CopyStatus::kNone:
      return "none";
    case CopyStatus::kPending:
      return "pending";
    case CopyStatus::kSuccess:
      return "success";
    case CopyStatus::kAborted:
      return "aborted";
    case CopyStatus::kFailed:
      return "failed";
    case CopyStatus::kUnknown:
      break;
  }
  return "unknown";
}

CopyStatus ParseCopyStatus(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), LowerAscii);
  // Empty text means the service reported no copy at all, which is kept apart from a status this
  // code does not recognise.
  if (lower.empty())
    return CopyStatus::kNone;
  if (lower == "pending")
    return CopyStatus::kPending;
  if (lower == "success")
    return CopyStatus::kSuccess;
  if (lower == "aborted")
    return CopyStatus::kAborted;
  if (lower == "failed")
    return CopyStatus::kFailed;
  return CopyStatus::kUnknown;
}

// Missing variables leave the fields empty; Create then looks up the account again and fails if
// there is none.
AzureCredentials CredentialsFromEnvironment() {
  AzureCredentials c;
  c.account = EnvValue("ALT_AZURE_STORAGE_ACCOUNT");
  c.account_key = EnvValue("ALT_AZURE_STORAGE_ACCESS_KEY");
  return c;
}

bool ResolveEndpoint(std::string_view text, std::string_view account, bool use_https,
                     AzureEndpoint* out, std::string* error) {
  AzureEndpoint e;
  e.scheme = use_https ? "https" : "http";
  // The service's own address carries the account in the host name, so base_path stays empty. The
  // account must not be empty here, which Create ensures.
  if (text.empty()) {
    e.host = std::string(account) + ".blob.core.windows.net";
    *out = e;
    return true;
  }
  if (const size_t sep = text.find("://"); sep != std::string_view::npos) {
    std::string scheme(text.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), LowerAscii);
    if (scheme != "http" && scheme != "https") {
      *error = "endpoint scheme must be http or https";
      return false;
    }
    // A scheme written in the endpoint overrides use_https.
    e.scheme = scheme;
    text.remove_prefix(sep + 3);
  }
  const size_t slash = text.find('/');
  e.host = std::string(text.substr(0, slash));
  std::string path =
      slash == std::string_view::npos ? std::string() : std::string(text.substr(slash));
  // Trailing slashes go because the URL builders put their own slash between base path and
  // container.
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  // These characters would turn part of the address into user information, a query or a fragment,
  // so requests would go somewhere other than the path that gets signed.
  if (e.host.empty() || e.host.find_first_of("@?# \t\r\n") != std::string::npos ||
      path.find_first_of("?# \t\r\n") != std::string::npos) {
    *error = "endpoint must be [scheme://]host[:port][/path]";
    return false;
  }
  std::string bare_host = e.host;
  // A bracketed IPv6 host contains colons of its own, so only other hosts are cut at the first
  // colon.
  if (bare_host.front() != '[') {
    bare_host = bare_host.substr(0, bare_host.find(':'));
  }
  if (path.empty() && IsIpOrLocalHost(bare_host))
    path = "/" + PercentEncode(account, false);
  e.base_path = path;
  *out = e;
  return true;
}

bool ProxyFromEnvironment(bool https, http::ProxySettings* out, std::string* error) {
  *out = http::ProxySettings{};
  const char* const names[2] = {https ? "https_proxy" : "http_proxy",
                                https ? "HTTPS_PROXY" : "HTTP_PROXY"};
  std::string value;
  const char* used = nullptr;
  // The lower-case name is tried first, and a variable set to nothing is passed over like one that
  // is unset.
  for (const char* name : names) {
    value = EnvValue(name);
    if (!value.empty()) {
      used = name;
      break;
    }
  }
  // Having no proxy is a valid result: true is returned and `out` holds default settings.
  if (used == nullptr)
    return true;
  std::string_view v = value;
  http::ProxySettings p;
  if (const size_t sep = v.find("://"); sep != std::string_view::npos) {
    p.scheme = std::string(v.substr(0, sep));
    std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), LowerAscii);
    v.remove_prefix(sep + 3);
  }
  while (!v.empty() && v.back() == '/')
    v.remove_suffix(1);
  // The last '@' separates the login from the host, so a password may contain one:
  // user:p@ss@proxy:3128 gives password p@ss and host proxy.
  if (const size_t at = v.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = v.substr(0, at);
    v.remove_prefix(at + 1);
    // Split at the first colon and only then decoded, so a colon written as %3A in the user name
    // does not act as the separator.
    const size_t colon = user_info.find(':');
    p.user = PercentDecode(user_info.substr(0, colon));
    if (colon != std::string_view::npos)
      p.password = PercentDecode(user_info.substr(colon + 1));
  }
  std::string_view host = v;
  std::string_view port;
  // A colon counts as the port separator only if no closing bracket follows: [::1]:3128 has port
  // 3128, while [::1] has none.
  if (const size_t colon = v.rfind(':');
      colon != std::string_view::npos && v.find(']', colon) == std::string_view::npos) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  // At most five digits keep the atoi calls below within range; the limit of 65535 is checked
  // separately.
  const bool port_ok = port.empty() || (port.size() <= 5 && port.find_first_not_of("0123456789") ==
                                                                std::string_view::npos);
  if ((p.scheme != "http" && p.scheme != "https") || host.empty() || !port_ok ||
      host.find_first_of("/?# \t") != std::string_view::npos ||
      (!port.empty() && std::atoi(std::string(port).c_str()) > 65535)) {
    // The value may hold a password: the message names the variable only.
    *error = std::string("proxy variable ") + used + " is not a usable proxy address";
    return false;
  }
  p.host = std::string(host);
  // Port 0 stands for none given.
  p.port = port.empty() ? 0 : static_cast<uint32_t>(std::atoi(std::string(port).c_str()));
  *out = p;
  return true;
}

// One request on its way: what the operation sets before Send signs and sends it.
struct AzureBlobClient::Wire {
  std::string op;  // for log lines
  std::string method;
  std::string container;
  std::string blob;
  bool blob_request = true;  // needs a blob name
  bool account_request = false;  // on the account itself: no container
  std::vector<std::pair<std::string, std::string>> query;
  http::HeaderList headers;
  std::string body_storage;
  // Views either the caller's bytes or body_storage. After OwnBody a Wire must not be copied or
  // moved, as the view would still point into the old object.
  std::string_view body;
  http::BodySource body_source;
  // Used only together with body_source; otherwise the length is taken from the size of `body`.
  int64_t body_size = 0;
  http::BodySink sink;
  http::ResponseCheck check;
  http::ProgressCallback progress;
  // The bounds of an answer kept in memory (see HttpRequest): -1 the client's.
  int64_t total_timeout_ms = -1;
  int64_t max_body_bytes = -1;
  CancellationToken cancel;
  std::string refused;  // a reason not to send (checked by Send)

  // A request on a container.
  Wire(const char* operation, const char* verb, const RequestBase& r)
      : op(operation),
        method(verb),
        container(r.container),
        blob_request(false),
        progress(r.progress),
        cancel(r.cancel) {}
  // A request on a blob.
  Wire(const char* operation, const char* verb, const BlobRequestBase& r)
      : Wire(operation, verb, static_cast<const RequestBase&>(r)) {
    blob = r.blob;
    blob_request = true;
  }

  void Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void Meta(const Metadata& m) {
    for (const auto& [name, value] : m) {
      // Stops at the first bad name. Headers added before it do no harm, since a non-empty
      // `refused` makes Send drop the whole request.
      if (!IsMetadataName(name)) {
        refused = "metadata name '" + http::EncodeHeaderValue(name) + "' is not an identifier";
        return;
      }
      Header("x-ms-meta-" + name, http::EncodeHeaderValue(value));
    }
  }
  void OwnBody(std::string text) {
    // Stored first and viewed second, so the view refers to the copy kept in this object and not
    // to the argument, which ends with the call.
    body_storage = std::move(text);
    body = body_storage;
  }
};

std::unique_ptr<AzureBlobClient> AzureBlobClient::Create(AzureClientConfig config,
                                                         std::string* error) {
  // Gives the code below a string to write to, so a caller may pass null when it does not want the
  // reason.
  std::string scratch;
  if (error == nullptr)
    error = &scratch;
  std::string account = config.credentials.account;
  if (account.empty())
    account = EnvValue("ALT_AZURE_STORAGE_ACCOUNT");
  if (account.empty()) {
    *error = "no storage account name";
    return nullptr;
  }
  // The account becomes part of a host name or a path, where any of these would change how the URL
  // is split.
  if (account.find_first_of("/?#%@: \t\r\n") != std::string::npos) {
    *error = "storage account name holds characters a URL cannot carry";
    return nullptr;
  }
  std::string key;
  if (!config.credentials.account_key.empty()) {
    // The key is decoded once and kept as raw bytes for signing. One that decodes to nothing is
    // refused, because an empty key_ means that no key was given.
    if (!Base64Decode(config.credentials.account_key, &key) || key.empty()) {
      *error = "account key is not base64";
      return nullptr;
    }
  }
  AzureEndpoint endpoint;
  if (!ResolveEndpoint(config.endpoint, account, config.use_https, &endpoint, error))
    return nullptr;
  // A proxy set in the configuration wins over the environment. The variable is chosen by the
  // resolved scheme, since the endpoint text may have overridden use_https.
  if (config.proxy_from_environment && config.http.proxy.host.empty()) {
    if (!ProxyFromEnvironment(endpoint.scheme == "https", &config.http.proxy, error))
      return nullptr;
  }
  return std::unique_ptr<AzureBlobClient>(new AzureBlobClient(
      std::move(config), std::move(endpoint), std::move(account), std::move(key)));
}

AzureBlobClient::AzureBlobClient(AzureClientConfig config, AzureEndpoint endpoint,
                                 std::string account, std::string key)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      account_(std::move(account)),
      key_(std::move(key)) {
  static std::once_flag xml_once;
  // libxml2's global state must be set up before several threads parse at once; the flag is
  // static, so this happens once however many clients are made.
  std::call_once(xml_once, [] { xmlInitParser(); });
  // A key takes precedence and the SAS is then ignored. The leading question mark is removed
  // because Send and CopyBlob add the separator themselves; with neither key nor SAS, requests go
  // out unsigned.
  if (key_.empty()) {
    sas_ = config_.credentials.sas_token;
    if (!sas_.empty() && sas_.front() == '?')
      sas_.erase(0, 1);
  }
  // Has to precede the construction of the HttpClient, which is given this configuration.
  config_.http.stall_timeout_ms = config_.no_activity_timeout_ms;
  http_ = std::make_unique<http::HttpClient>(config_.http);
}

AzureBlobClient::~AzureBlobClient() = default;

std::string AzureBlobClient::BlobUrl(std::string_view container, std::string_view blob) const {
  return endpoint_.scheme + "://" + endpoint_.host + endpoint_.base_path + "/" +
         PercentEncode(container, false) + "/" + PercentEncode(blob, true);
}

http::HttpResponse AzureBlobClient::Send(Wire& w) {
  // Prepared as an unanswered response, so a refusal flows through FillOutcome like any other
  // failure.
  http::HttpResponse refused;
  refused.transport = http::TransportStatus::kInvalidRequest;
  if ((!w.account_request && w.container.empty()) || (w.blob_request && w.blob.empty())) {
    refused.transport_message =
        w.container.empty() ? "request without a container name" : "blob request without a name";
    return refused;
  }
  if (!w.refused.empty()) {
    refused.transport_message = w.refused;
    return refused;
  }
  // FillOutcome sees the same cancelled token and reports a cancellation instead of a network
  // error.
  if (w.cancel.IsCancelled()) {
    refused.transport = http::TransportStatus::kAborted;
    refused.transport_message = "cancelled before sending";
    return refused;
  }
  std::string path = endpoint_.base_path + "/" + PercentEncode(w.container, false);
  // An account request names no container, so the path built above is replaced; the URL still
  // needs at least a slash.
  if (w.account_request)
    path = endpoint_.base_path.empty() ? "/" : endpoint_.base_path;
  if (w.blob_request)
    path += "/" + PercentEncode(w.blob, true);

  // Names and values are encoded here for the URL only; w.query keeps the plain text that goes to
  // the signer.
  std::string query;
  for (const auto& [name, value] : w.query) {
    query += query.empty() ? "?" : "&";
    query += PercentEncode(name, false) + "=" + PercentEncode(value, false);
  }
  // The token is already URL-encoded, so it is appended as it is; sent through w.query it would be
  // encoded twice.
  if (key_.empty() && !sas_.empty())
    query += (query.empty() ? "?" : "&") + sas_;

  const int64_t now = config_.now_seconds ? config_.now_seconds() : int64_t(std::time(nullptr));
  http::HttpRequest hr;
  hr.method = w.method;
  hr.url = endpoint_.scheme + "://" + endpoint_.host + path + query;
  // The headers are moved out, so a Wire is good for a single Send.
  hr.headers = std::move(w.headers);
  hr.headers.emplace_back("x-ms-date", HttpDate(now));
  hr.headers.emplace_back("x-ms-version", config_.api_version);
  const int64_t length = w.body_source ? w.body_size : static_cast<int64_t>(w.body.size());
  // Signing comes after date, version and all the operation's headers are in place, because the
  // signature covers x-ms headers; one added later would make the service reject the request. The
  // length signed must be the length actually sent.
  if (!key_.empty()) {
    SharedKeyRequest sr;
    sr.method = w.method;
    sr.encoded_path = path;
    sr.query = w.query;
    sr.headers = hr.headers;
    sr.content_length = length;
    hr.headers.emplace_back("Authorization", SharedKeySigner::Authorization(account_, key_, sr));
  }
  hr.body = w.body;
  hr.body_source = w.body_source;
  hr.body_size = w.body_size;
  hr.sink = w.sink;
  hr.check = w.check;
  hr.total_timeout_ms = w.total_timeout_ms;
  hr.max_body_bytes = w.max_body_bytes;
  if (w.cancel.CanBeCancelled() || w.progress) {
    // Cancellation is noticed through this callback: it returns false once the token is cancelled
    // or the caller's own callback asks to stop. It refers to w, which must outlive Perform.
    hr.progress = [&w](int64_t dn, int64_t dt, int64_t un, int64_t ut) {
      if (w.cancel.IsCancelled())
        return false;
      return !w.progress || w.progress(dn, dt, un, ut);
    };
  }
  // Counts bytes handed over for sending, whether or not the request succeeds. The max keeps a
  // negative size from wrapping to a huge unsigned value.
  body_bytes_sent_ += static_cast<uint64_t>(std::max<int64_t>(length, 0));
  http::HttpResponse response = http_->Perform(hr);
  if (!response.Answered() || response.status >= 300) {
    // Names and status only: the URL may carry a SAS, the headers a signature.
    LogPrintf(kLogTrace, "Azure %s %s/%s: status %lld, %s", w.op.c_str(), w.container.c_str(),
              w.blob.c_str(), static_cast<long long>(response.status),
              response.Answered() ? "error answer" : http::TransportStatusName(response.transport));
  }
  return response;
}

Outcome<NoResult> AzureBlobClient::SendNoResult(Wire& w) {
  http::HttpResponse r = Send(w);
  Outcome<NoResult> o;
  FillOutcome(o, r, w.cancel);
  return o;
}

Outcome<ListContainersResult> AzureBlobClient::ListContainers(const ListContainersRequest& r) {
  // Only the cancellation token is taken over; the container stays empty, which Send permits
  // because account_request is set.
  RequestBase base;
  base.cancel = r.cancel;
  Wire w("ListContainers", "GET", base);
  w.account_request = true;
  w.query = {{"comp", "list"}};
  AddPageQuery(r.prefix, r.marker, r.max_results, &w.query);
  http::HttpResponse resp = Send(w);
  Outcome<ListContainersResult> o;
  if (!FillOutcome(o, resp, w.cancel))
    return o;
  XmlBody doc(resp.body);
  xmlNodePtr root = doc.Root("EnumerationResults");
  if (!RequireDocument(o, root, "EnumerationResults"))
    return o;
  // Without a Containers element there are simply no items; an item without a name is left out.
  EachElement(FirstElement(root, "Containers"), "Container", [&o](xmlNodePtr item) {
    ContainerItem c;
    c.name = FieldText(item, "Name");
    c.last_modified = FieldText(FirstElement(item, "Properties"), "Last-Modified");
    c.last_modified_ms = ParseHttpDateMillis(c.last_modified);
    if (!c.name.empty())
      o.result.items.push_back(std::move(c));
  });
  // Empty on the last page; otherwise the caller passes it as the marker of its next request.
  o.result.next_marker = FieldText(root, "NextMarker");
  return o;
}

Outcome<NoResult> AzureBlobClient::CreateContainer(const ContainerRequest& r) {
  Wire w("CreateContainer", "PUT", r);
  // This parameter makes the service treat the path as a container; the other container requests
  // carry it as well.
  w.query = {{"restype", "container"}};
  return SendNoResult(w);
}

Outcome<NoResult> AzureBlobClient::DeleteContainer(const ContainerRequest& r) {
  Wire w("DeleteContainer", "DELETE", r);
  w.query = {{"restype", "container"}};
  return SendNoResult(w);
}

Outcome<ContainerProperties> AzureBlobClient::GetContainerProperties(const ContainerRequest& r) {
  Wire w("GetContainerProperties", "HEAD", r);
  w.query = {{"restype", "container"}};
  http::HttpResponse resp = Send(w);
  Outcome<ContainerProperties> o;
  if (!FillOutcome(o, resp, w.cancel))
    return o;
  // A HEAD answer has no body, so the properties come from the headers alone.
  o.result.etag = Header(o.headers, "etag");
  o.result.last_modified = Header(o.headers, "last-modified");
  ReadMetadataHeaders(o.headers, &o.result.metadata);
  return o;
}

Outcome<NoResult> AzureBlobClient::SetContainerMetadata(const SetContainerMetadataRequest& r) {
  Wire w("SetContainerMetadata", "PUT", r);
  w.query = {{"restype", "container"}, {"comp", "metadata"}};
  // The service replaces the whole set, so a name left out here is removed from the container.
  w.Meta(r.metadata);
  return SendNoResult(w);
}

Outcome<ListBlobsResult> AzureBlobClient::ListBlobs(const ListBlobsRequest& r) {
  Wire w("ListBlobs", "GET", r);
  w.query = {{"restype", "container"}, {"comp", "list"}};
  if (!r.prefix.empty())
    w.query.emplace_back("prefix", r.prefix);
  if (!r.delimiter.empty())
    w.query.emplace_back("delimiter", r.delimiter);
  // The prefix is passed empty because it was added above.
  AddPageQuery("", r.marker, r.max_results, &w.query);
  // The service takes one comma-separated list: both flags together give
  // metadata,uncommittedblobs.
  std::string include;
  if (r.include_metadata)
    include = "metadata";
  if (r.include_uncommitted)
    include += include.empty() ? "uncommittedblobs" : ",uncommittedblobs";
  if (!include.empty())
    w.query.emplace_back("include", include);
  http::HttpResponse resp = Send(w);
  Outcome<ListBlobsResult> o;
  if (!FillOutcome(o, resp, w.cancel))
    return o;
  // An emulator's raw control bytes in names; anything else of the kind stays unreadable.
  if (IsLoopbackHost(endpoint_.host) && !EncodeRawControlText(resp.body))
    resp.body.clear();
  // A body that was cleared above yields no root, so it ends in the same malformed-response
  // failure as any unreadable answer.
  XmlBody doc(resp.body);
  // A listing that cannot be read is an error, never an empty directory.
  xmlNodePtr root = doc.Root("EnumerationResults");
  if (!RequireDocument(o, root, "EnumerationResults"))
    return o;
  bool nul_name = false;
  std::string bad_size;  // the first blob whose size is no decimal number
  // A null name visits blobs and prefixes in one pass, which keeps them in the order the service
  // sent.
  EachElement(FirstElement(root, "Blobs"), nullptr, [&o, &nul_name, &bad_size](xmlNodePtr item) {
    BlobItem b;
    b.name = NameText(FirstElement(item, "Name"));
    if (b.name.find('\0') != std::string::npos) {
      nul_name = true;  // no path can hold it: the listing is refused, not cut
      return;
    }
    if (XmlBody::ElementNamed(item, "BlobPrefix")) {
      b.is_prefix = true;
    } else if (XmlBody::ElementNamed(item, "Blob")) {
      xmlNodePtr props = FirstElement(item, "Properties");
      BlobProperties& p = b.properties;
      if (!ListedSize(FieldText(props, "Content-Length"), &p.content_length)) {
        if (bad_size.empty())
          bad_size = b.name;  // the page is refused, never shown with a made-up size
        return;
      }
      p.etag = FieldText(props, "Etag");
      p.last_modified = FieldText(props, "Last-Modified");
      p.last_modified_ms = ParseHttpDateMillis(p.last_modified);
      p.content_type = FieldText(props, "Content-Type");
      p.content_md5 = FieldText(props, "Content-MD5");
      p.blob_type = FieldText(props, "BlobType");
      p.copy_status = ParseCopyStatus(FieldText(props, "CopyStatus"));
      p.copy_id = FieldText(props, "CopyId");
      EachElement(FirstElement(item, "Metadata"), nullptr, [&p](xmlNodePtr m) {
        p.metadata[reinterpret_cast<const char*>(m->name)] = http::DecodeHeaderValue(NodeText(m));
      });
    } else {
      return;
    }
    o.result.items.push_back(std::move(b));
  });
  // Read like a name, because a marker can also come percent-encoded.
  o.result.next_marker = NameText(FirstElement(root, "NextMarker"));
  // Assigning a fresh outcome discards the items gathered so far, so a caller cannot take part of
  // a page for all of it. A NUL in a name is reported ahead of a bad size.
  if (nul_name) {
    o = Outcome<ListBlobsResult>{};
    o.error_code = "MalformedResponse";
    o.error_message = "a listed name holds a NUL byte";
  } else if (!bad_size.empty()) {
    o = Outcome<ListBlobsResult>{};
    o.error_code = "MalformedResponse";
    o.error_message = "the listed size of '" + bad_size + "' is no decimal number";
  }
  return o;
}

Outcome<BlobProperties> AzureBlobClient::GetBlobProperties(const BlobPropertiesRequest& r) {
  Wire w("GetBlobProperties", "HEAD", r);
  w.total_timeout_ms = r.total_timeout_ms;
  http::HttpResponse resp = Send(w);
  Outcome<BlobProperties> o;
  if (FillOutcome(o, resp, w.cancel))
    ReadBlobProperties(o.headers, &o.result);
  return o;
}

Outcome<PutBlobResult> AzureBlobClient::PutBlob(const PutBlobRequest& r) {
  Wire w("PutBlob", "PUT", r);
  w.Header("x-ms-blob-type", "BlockBlob");
  w.Header("Content-Type", r.content_type.empty() ? "application/octet-stream" : r.content_type);
  if (!r.content_md5.empty())
    w.Header("Content-MD5", r.content_md5);
  // Lets the write succeed only if no blob of that name exists; If-Match below instead requires
  // the blob to still have the given etag.
  if (r.if_none_match)
    w.Header("If-None-Match", "*");
  if (!r.if_match.empty())
    w.Header("If-Match", r.if_match);
  w.Meta(r.metadata);
  // Only the view is passed on, so the caller's bytes must stay valid until this call returns.
  w.body = r.body;
  w.body_source = r.body_source;
  w.body_size = r.body_size;
  http::HttpResponse resp = Send(w);
  Outcome<PutBlobResult> o;
  if (FillOutcome(o, resp, w.cancel)) {
    o.result.etag = Header(o.headers, "etag");
    o.result.last_modified = Header(o.headers, "last-modified");
  }
  return o;
}

Outcome<DeleteBlobResult> AzureBlobClient::DeleteBlob(const DeleteBlobRequest& r) {
  Wire w("DeleteBlob", "DELETE", r);
  // Without this header the service refuses to delete a blob that has snapshots.
  if (r.include_snapshots)
    w.Header("x-ms-delete-snapshots", "include");
  if (!r.if_match.empty())
    w.Header("If-Match", r.if_match);
  http::HttpResponse resp = Send(w);
  Outcome<DeleteBlobResult> o;
  if (FillOutcome(o, resp, w.cancel)) {
    // The code BlobNotFound can come only from the service's header or XML; a bare 404 is named
    // ResourceNotFound by CodeForStatus and stays an error. Repeating a delete that already took
    // effect therefore succeeds, with existed false.
    o.result.existed = true;
  } else if (o.http_status == 404 && o.error_code == "BlobNotFound") {
    // Only the blob is missing; a missing container stays an error.
    o.success = true;
    o.result.existed = false;
    o.error_code.clear();
    o.error_message.clear();
  }
  return o;
}

Outcome<GetBlobResult> AzureBlobClient::GetBlob(const GetBlobRequest& r) {
  Wire w("GetBlob", "GET", r);
  // Both ends are inclusive: 0 and 99 give bytes=0-99, which is 100 bytes, and a negative end
  // gives an open range such as bytes=100-. A negative start reads the whole blob, whatever
  // range_last holds.
  if (r.range_first >= 0) {
    std::string range = "bytes=" + std::to_string(r.range_first) + "-";
    if (r.range_last >= 0)
      range += std::to_string(r.range_last);
    w.Header("x-ms-range", range);
  }
  if (!r.if_match.empty())
    w.Header("If-Match", r.if_match);
  w.sink = r.sink;
  w.check = r.check;
  // Blob bytes read into memory are what the caller asked for: the range bounds them, and they
  // take as long as their size needs (the no-activity limit still applies).
  w.total_timeout_ms = 0;
  // A closed range caps the body at its own length, 99 - 0 + 1 = 100 in the example above. Other
  // reads pass 0, since -1 would bring back the client's limit.
  w.max_body_bytes = r.range_first >= 0 && r.range_last >= r.range_first
                         ? r.range_last - r.range_first + 1
                         : 0;
  http::HttpResponse resp = Send(w);
  Outcome<GetBlobResult> o;
  if (FillOutcome(o, resp, w.cancel)) {
    ReadBlobProperties(o.headers, &o.result);
    o.result.content_range = Header(o.headers, "content-range");
    o.result.body = std::move(resp.body);
  }
  return o;
}

Outcome<SetBlobMetadataResult> AzureBlobClient::SetBlobMetadata(const SetBlobMetadataRequest& r) {
  Wire w("SetBlobMetadata", "PUT", r);
  w.query = {{"comp", "metadata"}};
  // As with containers, the new set replaces the old one entirely.
  w.Meta(r.metadata);
  if (!r.if_match.empty())
    w.Header("If-Match", r.if_match);
  http::HttpResponse resp = Send(w);
  Outcome<SetBlobMetadataResult> o;
  if (FillOutcome(o, resp, w.cancel))
    o.result.etag = Header(o.headers, "etag");
  return o;
}

Outcome<CopyBlobResult> AzureBlobClient::CopyBlob(const CopyBlobRequest& r) {
  Wire w("CopyBlob", "PUT", r);
  if (r.source_container.empty() || r.source_blob.empty())
    w.refused = "copy without a source container and blob";
  std::string source = BlobUrl(r.source_container, r.source_blob);
  // A SAS client can read the source only with its token; a SharedKey request carries the
  // account's authority for a source in the same account.
  if (key_.empty() && !sas_.empty())
    source += "?" + sas_;
  w.Header("x-ms-copy-source", source);
  http::HttpResponse resp = Send(w);
  Outcome<CopyBlobResult> o;
  // Success means that the service accepted the copy, not that it is finished; with status pending
  // the caller goes on to WaitForCopy.
  if (FillOutcome(o, resp, w.cancel)) {
    o.result.copy_id = Header(o.headers, "x-ms-copy-id");
    o.result.status = ParseCopyStatus(Header(o.headers, "x-ms-copy-status"));
    o.result.etag = Header(o.headers, "etag");
  }
  return o;
}

Outcome<NoResult> AzureBlobClient::AbortCopyBlob(const AbortCopyBlobRequest& r) {
  Wire w("AbortCopyBlob", "PUT", r);
  if (r.copy_id.empty())
    w.refused = "abort of a copy without its id";
  w.query = {{"comp", "copy"}, {"copyid", r.copy_id}};
  w.Header("x-ms-copy-action", "abort");
  return SendNoResult(w);
}

Outcome<CopyWaitResult> AzureBlobClient::WaitForCopy(const WaitForCopyRequest& r) {
  Outcome<CopyWaitResult> o;
  // A negative wait counts as zero, and the steady clock keeps changes of the system time from
  // stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max<int64_t>(0, r.max_wait_ms));
  BlobPropertiesRequest head;
  // Copies just the shared base part of the request, such as container, blob and token; the
  // remaining fields of `head` keep their defaults.
  static_cast<BlobRequestBase&>(head) = r;
  for (;;) {
    Outcome<BlobProperties> p = GetBlobProperties(head);
    ++o.result.polls;
    // A failed poll ends the wait with that error; it is not repeated here.
    if (!p.success) {
      static_cast<OutcomeBase&>(o) = p;
      return o;
    }
    o.result.status = p.result.copy_status;
    o.result.description = p.result.copy_status_description;
    // Any status but pending ends the wait, including failed and aborted. The outcome then says
    // only that the poll succeeded, so the caller must look at result.status.
    if (p.result.copy_status != CopyStatus::kPending) {
      static_cast<OutcomeBase&>(o) = p;
      return o;
    }
    // Checked after a poll, so at least one takes place even with a wait of zero, and the limit
    // can be overrun by about one interval. With 1000 ms and polls every 600 ms, polls fall near
    // 0, 600 and 1200, and the third one times out.
    if (std::chrono::steady_clock::now() >= deadline) {
      o.success = false;
      o.error_code = "CopyTimedOut";
      o.error_message = "copy still pending after " + std::to_string(r.max_wait_ms) + " ms";
      o.retryable = false;
      return o;
    }
    // Sleeps on the token, so a cancellation ends the pause early. The minimum of 1 ms keeps a
    // zero interval from becoming a busy loop.
    if (r.cancel.WaitFor(std::chrono::milliseconds(std::max<int64_t>(1, r.poll_interval_ms)))) {
      MarkCancelled(o);
      return o;
    }
  }
}

Outcome<BlockListResult> AzureBlobClient::GetBlockList(const GetBlockListRequest& r) {
  Wire w("GetBlockList", "GET", r);
  // With neither flag set, the committed list is requested.
  w.query = {{"comp", "blocklist"},
             {"blocklisttype", r.committed && r.uncommitted ? "all"
                               : r.uncommitted              ? "uncommitted"
                                                            : "committed"}};
  http::HttpResponse resp = Send(w);
  Outcome<BlockListResult> o;
  if (!FillOutcome(o, resp, w.cancel))
    return o;
  XmlBody doc(resp.body);
  xmlNodePtr root = doc.Root("BlockList");
  if (!RequireDocument(o, root, "BlockList"))
    return o;
  // A group missing from the answer leaves its vector empty, and a block without a readable size
  // is listed with 0.
  auto read = [root](const char* group, std::vector<BlockInfo>* out) {
    EachElement(FirstElement(root, group), "Block", [out](xmlNodePtr b) {
      out->push_back(BlockInfo{FieldText(b, "Name"), DecimalOr(FieldText(b, "Size"), 0)});
    });
  };
  read("CommittedBlocks", &o.result.committed);
  read("UncommittedBlocks", &o.result.uncommitted);
  return o;
}

Outcome<NoResult> AzureBlobClient::PutBlock(const PutBlockRequest& r) {
  Wire w("PutBlock", "PUT", r);
  w.query = {{"comp", "block"}, {"blockid", r.block_id}};
  std::string decoded;
  // The service allows at most 64 bytes before encoding, so the decoded size is what counts. The
  // ids of BlockIdForCounter at its default width have 8.
  if (r.block_id.empty() || !Base64Decode(r.block_id, &decoded) || decoded.size() > 64)
    w.refused = "block id is not base64 of at most 64 bytes";
  // A hash given by the caller wins. One can be computed only for a body in memory, because a
  // stream would be used up by reading it before the send.
  if (r.send_md5 || !r.content_md5.empty()) {
    if (!r.content_md5.empty())
      w.Header("Content-MD5", r.content_md5);
    else if (!r.body_source)
      w.Header("Content-MD5", Md5Base64(r.body));
    else
      w.refused = "Content-MD5 of a streamed block must be given";
  }
  w.body = r.body;
  w.body_source = r.body_source;
  w.body_size = r.body_size;
  return SendNoResult(w);
}

Outcome<PutBlockListResult> AzureBlobClient::PutBlockList(const PutBlockListRequest& r) {
  Wire w("PutBlockList", "PUT", r);
  w.query = {{"comp", "blocklist"}};
  // The order of the entries becomes the order of the data in the blob, whatever order the blocks
  // were uploaded in.
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const BlockListItem& b : r.blocks) {
    // Ids are base64: no character of theirs needs escaping in XML.
    std::string decoded;
    if (!Base64Decode(b.id, &decoded) || b.id.empty())
      w.refused = "block id is not base64";
    // The tag tells the service where to look the block up: among the committed ones, the
    // uncommitted ones, or the uncommitted ones first.
    const char* tag = BlockModeName(b.mode);
    body += std::string("<") + tag + ">" + b.id + "</" + tag + ">";
  }
  body += "</BlockList>";
  w.OwnBody(std::move(body));
  // This describes the XML being sent; the blob's own type travels in x-ms-blob-content-type.
  w.Header("Content-Type", "application/xml");
  if (!r.content_type.empty())
    w.Header("x-ms-blob-content-type", r.content_type);
  if (!r.if_match.empty())
    w.Header("If-Match", r.if_match);
  if (r.if_none_match)
    w.Header("If-None-Match", "*");
  // Metadata belongs to the commit, as uploaded blocks carry none; a commit without it leaves the
  // blob with no metadata.
  w.Meta(r.metadata);
  http::HttpResponse resp = Send(w);
  Outcome<PutBlockListResult> o;
  if (FillOutcome(o, resp, w.cancel)) {
    o.result.etag = Header(o.headers, "etag");
    o.result.last_modified = Header(o.headers, "last-modified");
  }
  return o;
}

}  // namespace tovi::azure
