// SharedKey and SAS signing over OpenSSL's HMAC, and the encodings the Azure wire uses.
#include "cloudapi/azure/AzureSharedKey.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

namespace tovi::azure {

namespace {

// Folds ASCII letters by arithmetic, so the result does not depend on the locale as std::tolower's
// would. Bytes of 0x80 and above pass unchanged.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// Header values are signed with their surrounding blanks trimmed.
std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = Lower(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// strftime returns 0 when the text does not fit in buf, which would give an empty string; the 29
// characters of an HTTP date fit well. gmtime_r fills the caller's tm, so threads do not share a
// static one.
std::string FormatUtc(int64_t epoch_seconds, const char* format) {
  const time_t t = static_cast<time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Writes names as they are and percent-encodes values, '/' included, so a value "a+b/=" is sent as
// "a%2Bb%2F%3D". A field with an empty value is left out; the SAS makers rely on that for an
// absent start time.
std::string QueryText(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (value.empty())
      continue;
    if (!out.empty())
      out += '&';
    out += name + "=" + PercentEncode(value, false);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  // Four characters for each three bytes begun: a 32-byte MAC gives 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

bool Base64Decode(std::string_view text, std::string* out) {
  std::string padded(text);
  while (padded.size() % 4 != 0)
    padded += '=';
  // EVP_DecodeBlock itself skips leading white space and trims trailing blanks and line ends, so
  // the characters are checked first to refuse such text. *out is written only at the end, and a
  // call that returns false leaves it alone.
  for (char c : padded) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok)
      return false;
  }
  std::string decoded(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0)
    return false;
  // EVP_DecodeBlock counts the bytes the padding stands for; they are not data.
  size_t size = static_cast<size_t>(n);
  for (size_t i = padded.size(); i > 0 && padded[i - 1] == '='; --i)
    --size;
  decoded.resize(size);
  *out = std::move(decoded);
  return true;
}

std::string Md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(digest), size));
}

std::string PercentEncode(std::string_view text, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    // A plain char may be signed, and then the shift of a byte such as 0xC3 would give a negative
    // index into kHex. Unsigned, it splits into 12 and 3 and becomes "%C3".
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                       u == '-' || u == '_' || u == '.' || u == '~' || (keep_slash && u == '/');
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits inside the text: "%2F" is 2 * 16 + 15 = 47, '/'. A '%'
    // without them, as in "50%" or "%4g", is copied as it is.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string HttpDate(int64_t epoch_seconds) {
  return FormatUtc(epoch_seconds, "%a, %d %b %Y %H:%M:%S GMT");
}

int64_t ParseHttpDateMillis(std::string_view text) {
  // "Www, DD Mmm YYYY HH:MM:SS GMT"
  const size_t comma = text.find(", ");
  if (comma == std::string_view::npos)
    return -1;
  std::string rest(text.substr(comma + 2));
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = {0};
  char zone[4] = {0};
  // The width in %3s leaves room for the NUL in the four-byte arrays. All seven fields must
  // convert; the weekday before the comma is not looked at.
  if (std::sscanf(rest.c_str(), "%2d %3s %4d %2d:%2d:%2d %3s", &day, month, &year, &hour, &minute,
                  &second, zone) != 7 ||
      std::strcmp(zone, "GMT") != 0) {
    return -1;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(month, kMonths[i]) == 0)
      mon = i;
  }
  // Second 60 is let through for a leap second; timegm carries it into the next minute.
  if (mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return -1;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local zone. Sun, 06 Nov 1994
  // 08:49:37 GMT gives 784111777000.
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

std::string IsoTime(int64_t epoch_seconds) {
  return FormatUtc(epoch_seconds, "%Y-%m-%dT%H:%M:%SZ");
}

std::string SharedKeySigner::CanonicalizedResource(std::string_view account,
                                                   const SharedKeyRequest& r) {
  // The account is put in front even when a path-style path already starts with it, which then
  // yields "/devstoreaccount1/devstoreaccount1/container/blob". An empty path is signed as "/".
  std::string out = "/" + std::string(account) + (r.encoded_path.empty() ? "/" : r.encoded_path);
  // The map sorts the names and gathers those that differ only in case: Include=metadata,
  // comp=list, include=copy becomes "\ncomp:list\ninclude:copy,metadata".
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, value] : r.query)
    params[LowerText(name)].push_back(value);
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    out += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0)
        out += ',';
      out += values[i];
    }
  }
  return out;
}

std::string SharedKeySigner::CanonicalizedHeaders(const SharedKeyRequest& r) {
  std::map<std::string, std::string> ms;
  for (const auto& [name, value] : r.headers) {
    std::string lower = LowerText(name);
    if (lower.rfind("x-ms-", 0) != 0)
      continue;
    // A repeated header is joined with commas in the order it was added, unlike query values,
    // which are sorted.
    std::string& slot = ms[lower];
    if (!slot.empty())
      slot += ',';
    slot += TrimBlanks(value);
  }
  std::string out;
  for (const auto& [name, value] : ms)
    out += name + ":" + value + "\n";
  return out;
}

std::string SharedKeySigner::StringToSign(std::string_view account, const SharedKeyRequest& r) {
  // Takes the first match and returns an empty string for an absent header, whose line still has
  // to be there because the service reads the fields by position.
  auto header = [&r](std::string_view wanted) {
    for (const auto& [name, value] : r.headers) {
      if (LowerText(name) == wanted)
        return std::string(TrimBlanks(value));
    }
    return std::string();
  };
  std::string s = r.method + "\n";
  s += header("content-encoding") + "\n";
  s += header("content-language") + "\n";
  s += (r.content_length > 0 ? std::to_string(r.content_length) : std::string()) + "\n";
  s += header("content-md5") + "\n";
  s += header("content-type") + "\n";
  s += "\n";  // Date: the request carries x-ms-date instead
  s += header("if-modified-since") + "\n";
  s += header("if-match") + "\n";
  s += header("if-none-match") + "\n";
  s += header("if-unmodified-since") + "\n";
  s += header("range") + "\n";
  s += CanonicalizedHeaders(r);
  s += CanonicalizedResource(account, r);
  return s;
}

std::string SharedKeySigner::Signature(std::string_view key, std::string_view string_to_sign) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(), mac,
       &size);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(mac), size));
}

std::string SharedKeySigner::Authorization(std::string_view account, std::string_view key,
                                           const SharedKeyRequest& r) {
  // The request must be final here, x-ms-date included: the service builds the same string from
  // what it receives, and a signed header changed later gives another signature.
  return "SharedKey " + std::string(account) + ":" + Signature(key, StringToSign(account, r));
}

std::string MakeAccountSas(std::string_view account, std::string_view key,
                           const SasFields& fields) {
  const std::string start = fields.start > 0 ? IsoTime(fields.start) : std::string();
  const std::string expiry = IsoTime(fields.expiry);
  // "b" and "sco" must equal the ss and srt values in the query. The empty line after the expiry
  // stands for the IP range and the last one for the encryption scope; without them the text would
  // differ from the service's and the signature would fail.
  const std::string to_sign = std::string(account) + "\n" + fields.permissions + "\nb\nsco\n" +
                              start + "\n" + expiry + "\n\n" + fields.protocol + "\n" +
                              fields.version + "\n\n";
  return QueryText({{"sv", fields.version},
                    {"ss", "b"},
                    {"srt", "sco"},
                    {"sp", fields.permissions},
                    {"st", start},
                    {"se", expiry},
                    {"spr", fields.protocol},
                    {"sig", SharedKeySigner::Signature(key, to_sign)}});
}

std::string MakeContainerSas(std::string_view account, std::string_view container,
                             std::string_view key, const SasFields& fields) {
  // Without a start the empty string keeps its line in the signed text, while QueryText drops st
  // from the token.
  const std::string start = fields.start > 0 ? IsoTime(fields.start) : std::string();
  const std::string expiry = IsoTime(fields.expiry);
  const std::string resource = "/blob/" + std::string(account) + "/" + std::string(container);
  // permissions, start, expiry, resource, identifier, IP, protocol, version, signed resource,
  // snapshot time, encryption scope, then the five response-header overrides.
  const std::string to_sign = fields.permissions + "\n" + start + "\n" + expiry + "\n" + resource +
                              "\n\n\n" + fields.protocol + "\n" + fields.version +
                              "\nc\n\n\n\n\n\n\n";
  return QueryText({{"sv", fields.version},
                    {"sr", "c"},
                    {"sp", fields.permissions},
                    {"st", start},
                    {"se", expiry},
                    {"spr", fields.protocol},
                    {"sig", SharedKeySigner::Signature(key, to_sign)}});
}

}  // namespace tovi::azure
