/*
 * Asks a configured update endpoint whether a newer release exists, keeps the answered version in
 * a small cache file, and parses and orders semantic versions. CheckForUpdates builds the request
 * from an installation id and the product version, fetches a short text answer and hands the
 * version to StoreLocally. VersionStoredLocally reads that cache back and trusts it for one hour.
 * Reader and writer meet only through an flock on a separate lock file, shared for reading and
 * exclusive for writing. StoreLocally keeps its lock, so a process must read the cache before it
 * stores.
 */
#include "tovimgr/cli/Updates.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cloudapi/http/HttpClient.h"
#include "tovimgr/store/FileHelpers.h"

namespace tovi::mgr {

namespace {

// Refuses leading zeros, so "0" and "10" pass but "01" does not. CompareNumbers depends on this.
bool IsNumber(const std::string& s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0'))
    return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// With numeric_rule set, as for pre-release parts, an all-digit identifier may not start with a
// zero: "01" fails while "0a" passes. Build metadata is checked without the rule.
bool IsIdentifier(const std::string& s, bool numeric_rule) {
  if (s.empty())
    return false;
  bool all_digits = true;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
      return false;
    all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
  }
  return !(numeric_rule && all_digits && s.size() > 1 && s[0] == '0');
}

// Returns at least one part and keeps empty ones, so "1..2" gives "1", "" and "2". The callers'
// identifier and number checks then reject the empty part.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos)
      return parts;
    start = pos + 1;
  }
}

struct Semver {
  std::vector<std::string> core;
  std::vector<std::string> pre;
};

// Fills v as it goes, so v is meaningful only when this returns true, and v must start out empty
// because pre is not reset.
bool Parse(const std::string& text, Semver* v) {
  std::string rest = text;
  // Build metadata must come off before the search for a dash, since it may contain dashes itself:
  // "1.0.0+a-b" has no pre-release part. It is checked but not kept, so it has no influence on
  // ordering.
  const auto plus = rest.find('+');
  if (plus != std::string::npos) {
    for (const auto& id : Split(rest.substr(plus + 1), '.'))
      if (!IsIdentifier(id, false))
        return false;
    rest = rest.substr(0, plus);
  }
  const auto dash = rest.find('-');
  if (dash != std::string::npos) {
    v->pre = Split(rest.substr(dash + 1), '.');
    for (const auto& id : v->pre)
      if (!IsIdentifier(id, true))
        return false;
    rest = rest.substr(0, dash);
  }
  v->core = Split(rest, '.');
  if (v->core.size() != 3)
    return false;
  for (const auto& n : v->core)
    if (!IsNumber(n))
      return false;
  return true;
}

// Compares digit strings without converting them, so no length can overflow. Without leading zeros
// the longer number is the larger: "10" beats "9" by size, and equal sizes compare as text.
int CompareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

bool AllDigits(const std::string& s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// An unset, non-numeric, zero or negative setting falls back to 10000 ms.
int64_t TimeoutMs() {
  const char* t = std::getenv("TOVI_UPDATE_TIMEOUT_MS");
  const long long v = t != nullptr ? std::atoll(t) : 0;
  return v > 0 ? v : 10000;
}

// Reuses the stored id if its first 36 characters parse as a UUID, which also drops the trailing
// newline. Otherwise a new one is generated and written. A failed write is ignored: the id still
// serves this request, but a later run may use another.
std::string InstallationId(const std::string& config_dir) {
  const std::string path = config_dir + "/uuid";
  std::string id;
  if (ReadFile(path, &id) && id.size() >= 36) {
    id = id.substr(0, 36);
    uuid_t parsed;
    if (uuid_parse(id.c_str(), parsed) == 0)
      return id;
  }
  uuid_t fresh;
  uuid_generate(fresh);
  char text[37];
  uuid_unparse_lower(fresh, text);
  AtomicWriteFile(path, std::string(text) + "\n");
  return text;
}

std::string QueryEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and for the shift into kHex. For
  // example, "1.0.0+a" becomes "1.0.0%2Ba".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Scheme(const std::string& url) {
  const auto pos = url.find("://");
  return pos == std::string::npos ? "" : url.substr(0, pos);
}

// GET with same-scheme redirects (at most three); the body stays small.
http::HttpResponse Fetch(const std::string& url, const std::string& ca_file) {
  http::HttpClientConfig config;
  config.connect_timeout_ms = TimeoutMs();
  config.stall_timeout_ms = TimeoutMs();
  config.pool_wait_timeout_ms = TimeoutMs();
  config.verify_tls = true;
  config.ca_file = ca_file;
  http::HttpClient client(config);
  std::string current = url;
  const std::string scheme = Scheme(url);
  for (int hop = 0;; ++hop) {
    http::HttpRequest request;
    request.url = current;
    size_t received = 0;
    std::string body;
    request.sink = [&](const char* data, size_t size) {
      received += size;
      if (received > 4096)
        return false;  // a version text is a line or two
      body.append(data, size);
      return true;
    };
    http::HttpResponse response = client.Perform(request);
    if (response.Answered() && response.status >= 200 && response.status < 300)
      response.body = body;
    if (!response.Answered() || response.status < 300 || response.status >= 400)
      return response;
    const auto it = response.headers.find("location");
    // Hops 0, 1 and 2 may be followed; a redirect on hop 3 ends the loop, as does one without a
    // location header.
    if (it == response.headers.end() || hop >= 3) {
      response.transport = http::TransportStatus::kOther;
      response.transport_message = "too many redirects";
      return response;
    }
    std::string next = it->second;
    if (!next.empty() && next[0] == '/') {
      const auto host_end = current.find('/', scheme.size() + 3);
      next = current.substr(0, host_end) + next;
    }
    // Keeps an https request from being sent on to http. A relative location without a leading
    // slash has no scheme and is refused here too.
    if (Scheme(next) != scheme) {
      response.transport = http::TransportStatus::kOther;
      response.transport_message = "redirect to another scheme refused";
      return response;
    }
    current = next;
  }
}

// Opens the lock file beside the version cache (made, like the configuration directory, when
// missing); `*path` is the cache's path.
Status OpenVersionLock(std::string* path, int* lock) {
  std::string dir;
  Status status = GetToviConfigDir(&dir);
  if (!status)
    return status;
  status = MakePrivateDir(dir);
  if (!status)
    return status;
  *path = dir + "/ver";
  *lock = ::open((*path + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (*lock < 0)
    return Status::Fail("cannot open the version lock");
  return Status::Ok();
}

}  // namespace

bool IsSemver(const std::string& text) {
  Semver v;
  return Parse(text, &v);
}

// Returns false and leaves result untouched if either text is not a semantic version. Otherwise
// result is -1, 0 or 1, as a is below, equal to or above b.
bool CompareSemver(const std::string& a, const std::string& b, int* result) {
  Semver x, y;
  if (!Parse(a, &x) || !Parse(b, &y))
    return false;
  for (int i = 0; i < 3; ++i) {
    const int c = CompareNumbers(x.core[i], y.core[i]);
    if (c != 0) {
      *result = c;
      return true;
    }
  }
  // A release ranks above its own pre-releases, so 1.0.0 is newer than 1.0.0-rc.
  if (x.pre.empty() || y.pre.empty()) {
    *result = x.pre.empty() == y.pre.empty() ? 0 : x.pre.empty() ? 1 : -1;
    return true;
  }
  for (size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i) {
    // Numeric identifiers compare by value and rank below alphanumeric ones. If all shared parts
    // are equal, the longer list wins: 1.0.0-a is below 1.0.0-a.1.
    const bool nx = AllDigits(x.pre[i]), ny = AllDigits(y.pre[i]);
    int c;
    if (nx && ny)
      c = CompareNumbers(x.pre[i], y.pre[i]);
    else if (nx != ny)
      c = nx ? -1 : 1;
    else
      c = x.pre[i] < y.pre[i] ? -1 : x.pre[i] > y.pre[i] ? 1 : 0;
    if (c != 0) {
      *result = c;
      return true;
    }
  }
  *result = x.pre.size() == y.pre.size() ? 0 : x.pre.size() < y.pre.size() ? -1 : 1;
  return true;
}

// On success an empty version means that the cache holds no usable entry: it is an hour old or
// more, lacks a newline or is not a semantic version. The product version is preset and remains on
// an error or when the cache cannot be read.
Status VersionStoredLocally(const std::string& product_version, std::string* version) {
  *version = product_version;
  std::string path;
  int lock = -1;
  Status status = OpenVersionLock(&path, &lock);
  if (!status)
    return status;
  // Does not wait: a writer holding the exclusive lock makes this fail at once.
  if (::flock(lock, LOCK_SH | LOCK_NB) != 0) {
    ::close(lock);
    return Status::Fail("Couldn't acquire lock");
  }
  if (!PathExists(path))
    Touch(path);
  Status age_status;
  const auto age = TimeSinceLastMod(path, &age_status);
  if (!age_status) {
    ::close(lock);
    return age_status;
  }
  if (age < std::chrono::hours(1)) {
    std::string content;
    if (ReadFile(path, &content)) {
      const auto end = content.find('\n');
      if (end == std::string::npos) {
        version->clear();
      } else {
        std::string line = content.substr(0, end);
        const auto first = line.find_first_not_of(" \t\r");
        const auto last = line.find_last_not_of(" \t\r");
        line = first == std::string::npos ? "" : line.substr(first, last - first + 1);
        *version = IsSemver(line) ? line : "";
      }
    }
  } else {
    version->clear();
  }
  ::close(lock);
  return Status::Ok();
}

Status StoreLocally(const std::string& version) {
  std::string path;
  int lock = -1;
  Status status = OpenVersionLock(&path, &lock);
  if (!status)
    return status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls so that the wait can end after 120 seconds; the steady clock keeps wall-clock changes
  // from altering that limit. A second call in the same process would also wait here, because
  // flock treats each open of the file as a separate holder.
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock);
      return Status::Fail("Failed to get the lock when trying to store the version locally.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(678));
  }
  // The lock stays held until the process ends (its descriptor is not closed).
  return AtomicWriteFile(path, version + "\n");
}

// stat follows symbolic links, so the checks apply to the target: a regular file owned by root
// that neither group nor others can write. Mode 0644 passes, 0664 does not.
bool CaFallbackAllowed(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A failure leaves newer false and version unchanged. On success version holds the server's second
// line, whichever flag was sent.
Status CheckForUpdates(const std::string& product_version, bool* newer, std::string* version) {
  *newer = false;
  const char* base_env = std::getenv("TOVI_UPDATE_URL");
  std::string base = base_env != nullptr ? base_env : "";
  if (base.empty())
    return Status::Fail("no update endpoint configured");
  const char* allow_http = std::getenv("TOVI_UPDATE_ALLOW_HTTP");
  const std::string scheme = Scheme(base);
  if (scheme != "https" && !(scheme == "http" && allow_http != nullptr &&
                             std::string(allow_http) == "1"))
    return Status::Fail("the update endpoint must use https");
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  std::string config_dir;
  Status status = GetToviConfigDir(&config_dir);
  if (!status)
    return status;
  MakePrivateDir(config_dir);
  const std::string url = base + "/tovi/UpdateRequest?architecture=amd64&os=linux" +
                          "&os_distribution=&os_version=&uuid=" +
                          QueryEscape(InstallationId(config_dir)) +
                          "&version=" + QueryEscape(product_version);
  http::HttpResponse response = Fetch(url, "");
  // Any unanswered request, not just a certificate failure, leads to one retry with the CA file
  // kept relative to the executable. If that file cannot be used, the first error is reported.
  if (!response.Answered()) {
    const std::string first_error = response.transport_message;
    char exe[4096];
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
      return Status::Fail(first_error);
    exe[n] = '\0';
    const std::string ca = DirName(DirName(exe)) + "/etc/ssl/certs/certs.crt";
    if (scheme != "https" || !CaFallbackAllowed(ca))
      return Status::Fail(first_error);
    response = Fetch(url, ca);
    if (!response.Answered())
      return Status::Fail(response.transport_message);
  }
  // The answer is a flag line followed by the version: "1\n2.3.4\n" sets newer and gives "2.3.4".
  // The newline after the version is optional.
  const auto nl = response.body.find('\n');
  if (nl == std::string::npos)
    return Status::Fail("Invalid server answer");
  const std::string flag = response.body.substr(0, nl);
  std::string rest = response.body.substr(nl + 1);
  rest = rest.substr(0, rest.find('\n'));
  if (flag != "0" && flag != "1")
    return Status::Fail("Invalid server answer");
  *newer = flag == "1";
  *version = rest;
  // The result is ignored, so a cache failure does not spoil the answer, though waiting for the
  // lock can delay it.
  StoreLocally(rest);
  return Status::Ok();
}

}  // namespace tovi::mgr
