// Credential file examination: tells the provider from the file's lines and builds its client.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cloudapi/http/HttpClient.h"
#include "tovimgr/cloud/AzureCloud.h"
#include "tovimgr/cloud/Cloud.h"
#include "tovimgr/cloud/GsCloud.h"
#include "tovimgr/cloud/S3Cloud.h"
#include "tovimgr/store/FileHelpers.h"
#include "tovimgr/store/Text.h"

namespace tovi::mgr {

namespace {

// Takes the text after the first "=" of the line, trims it and drops one quote character at each
// end; the two quotes are tested separately and need not match. With `one_field` the value also
// ends at its own first "=", which is kept: "abc=def" becomes "abc=". Keys and secrets must be
// read with `one_field` false, or base64 padding such as "Zm9vYg==" would lose its last character.
// A value left blank comes back empty.
std::string Value(const std::string& line, bool one_field) {
  std::string v = Trim(line.substr(line.find('=') + 1));
  if (!v.empty() && (v.front() == '"' || v.front() == '\''))
    v.erase(0, 1);
  // Tested for emptiness again, because a value of one lone quote is already used up by the step
  // above.
  if (!v.empty() && (v.back() == '"' || v.back() == '\''))
    v.pop_back();
  if (one_field) {
    const auto eq = v.find('=', 0);
    if (eq != std::string::npos)
      v = v.substr(0, eq + 1);
  }
  return v;
}

// Where a problem of a credential file is: the user's file and the line.
std::string At(const std::string& shown, int line) {
  return "File " + Quote(shown) + ", line " + std::to_string(line) + ": ";
}

// The reason of a JSON parse error without the text it read there (that may be a part of the
// private key).
std::string JsonReason(const std::string& what) {
  std::string reason = what;
  const auto colon = reason.find(": ");
  if (colon != std::string::npos)
    reason = reason.substr(colon + 2);
  const auto read = reason.find("; last read: ");
  if (read != std::string::npos) {
    const auto next = reason.find("; expected", read + 1);
    reason.erase(read, next == std::string::npos ? std::string::npos : next - read);
  }
  return reason;
}

// A Google service-account key file: its project and a client for it.
Status ExamineGsCredfile(const std::string& path, const std::string& shown,
                         std::unique_ptr<Cloud>* client) {
  std::string text;
  if (const Status read = ReadFile(path, &text); !read)
    return Status::Fail("Cannot read file " + Quote(shown) + ": " + read.text);
  nlohmann::json document;
  std::set<std::string> members;
  std::string repeated;  // the first member of the key object given twice
  // The parser accepts a repeated member without an error, so this callback collects the names
  // itself. Depth 1 is the outermost object; names repeated between nested objects are not
  // compared. It returns true so that every value is kept in `document`.
  const auto note = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && repeated.empty() &&
        !members.insert(parsed.get<std::string>()).second)
      repeated = parsed.get<std::string>();
    return true;
  };
  try {
    document = nlohmann::json::parse(text, note);
  } catch (const nlohmann::json::parse_error& e) {
    const size_t end = std::min(text.size(), e.byte > 0 ? e.byte - 1 : 0);
    const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + end, '\n'));
    return Status::Fail(At(shown, line) + "not a valid JSON key file (" + JsonReason(e.what()) +
                        ").");
  }
  if (!repeated.empty()) {
    // The line of its second appearance, where the quoted name can be found as written.
    const std::string quoted = "\"" + repeated + "\"";
    // When the name is not in the text as written (it was spelled with escapes), the inner search
    // gives npos, npos + 1 wraps to 0, and the outer search fails as well; the message then names
    // the file without a line.
    const size_t at = text.find(quoted, text.find(quoted) + 1);
    const std::string where =
        at == std::string::npos
            ? "File " + Quote(shown) + ": "
            : At(shown, 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n')));
    return Status::Fail(where + "the member \"" + EscapedForDisplay(repeated) +
                        "\" is given twice; keep one of them.");
  }
  const auto it = document.is_object() ? document.find("project_id") : document.end();
  // The type is tested before the value is read, since get<std::string>() throws on a member of
  // another type and this code is outside the try block.
  if (it == document.end() || !it->is_string() || it->get<std::string>().empty())
    return Status::Fail("File " + Quote(shown) + " is invalid: it names no \"project_id\".");
  std::string error;
  *client = NewGsCloud(it->get<std::string>(), path, &error);
  if (!*client) {
    // The client was built from `path`, which may be a copy of the user's file, so its place in
    // the reason is taken by the name the user knows.
    for (auto at = error.find(path); at != std::string::npos; at = error.find(path, at + 1))
      error.replace(at, path.size(), shown);
    return Status::Fail("failed to initialize google client: " + error);
  }
  return Status::Ok();
}

// The keys of the line-based format that tovimgr reads, each under every name it may have.
enum class Key { kAccessKey, kSecret, kEndpoint, kRegion, kAccount, kAccountKey, kHost, kToken,
                 kExpiration, kOther };

// Expects the name in lower case and without blanks, as ExamineCredfile prepares it:
// "AWSAccessKeyId" arrives as "awsaccesskeyid" and gives kAccessKey. An unlisted name gives
// kOther, which is not an error.
Key KeyOf(const std::string& name) {
  struct Entry {
    Key key;
    // An initializer_list only refers to its array. The arrays here last as long as the table
    // because they are written directly in its static initializer; an entry filled in later from a
    // temporary list would dangle.
    std::initializer_list<const char*> names;
  };
  static const Entry kKeys[] = {
      {Key::kAccessKey, {"aws_access_key_id", "awsaccesskeyid"}},
      {Key::kSecret, {"aws_secret_access_key", "awssecretaccesskey", "awssecretkey"}},
      {Key::kEndpoint, {"aws_endpoint", "endpoint", "awsendpoint"}},
      {Key::kRegion, {"region", "aws_region", "awsregion"}},
      {Key::kAccount, {"azure_storage_account"}},
      {Key::kAccountKey, {"azure_storage_access_key"}},
      {Key::kHost, {"host"}},
      {Key::kToken, {"aws_session_token"}},
      {Key::kExpiration, {"aws_session_expiration", "x_security_token_expires"}},
  };
  for (const Entry& e : kKeys)
    for (const char* n : e.names)
      if (name == n)
        return e.key;
  return Key::kOther;
}

// The words of the line-based format that stand alone (the service's switches).
bool IsSwitchWord(const std::string& word) {
  static const std::set<std::string> kWords = {
      "pathstyle", "path-style", "no-verify-ssl", "skip-ssl", "skipssl", "disable-ssl", "no-ssl",
      "nossl", "no-delete-objects", "nodeleteobjects", "no-object-tagging", "noobjecttagging",
      "no-object-acl", "noobjectacl", "directory-marker", "directorymarker", "no-remote-copy",
      "noremotecopy", "ignore-empty-prefixes", "ignoreemptyprefixes", "no-background-listing",
      "no-parallel-listing", "listing-increased-timeout"};
  return kWords.count(word) != 0;
}

// Whether `text` is a session end the service can read: seconds since the epoch, or a UTC
// time as 2026-12-16T05:00:00Z (fraction of a second and "+00:00" allowed).
bool IsExpirationTime(const std::string& text) {
  if (text.empty())
    return false;
  // Digits alone are seconds since the epoch, at most 12 of them.
  if (text.find_first_not_of("0123456789") == std::string::npos)
    return text.size() <= 12;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail[16] = {};
  // Six converted fields mean a time with nothing after the seconds, which is accepted too; a
  // seventh is the fraction and zone in `tail`, whose width of 15 leaves room for the terminating
  // null. A second of 60 is allowed for leap seconds.
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%15s", &year, &month, &day,
                            &hour, &minute, &second, tail);
  if (n < 6 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60)
    return false;
  std::string rest = tail;
  // Skips the fraction so that only the zone is left: ".25Z" becomes "Z" and passes, while
  // "+02:00" is refused because it is not UTC.
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
      ++i;
    rest = rest.substr(i);
  }
  return rest.empty() || rest == "Z" || rest == "+00:00";
}

}  // namespace

// One pass over the lines gathers the settings, and the provider is chosen only afterwards, so the
// order of the keys does not matter. A Google key file is the exception: it is recognised by its
// opening "{" and handed over at once. A complete S3 key pair is preferred over an Azure account
// with its key when a file holds both.
Status ExamineCredfile(const std::string& path, std::unique_ptr<Cloud>* client,
                       const std::string& shown_path) {
  const std::string shown = shown_path.empty() ? path : shown_path;
  // The check uses the user's file name, not that of a copy, and drops only the last extension:
  // "_public_.txt" is refused.
  std::string base = BaseName(shown);
  const auto dot = base.find_last_of('.');
  if (dot != std::string::npos)
    base = base.substr(0, dot);
  if (base == "_public_")
    return Status::Fail(
        "this filename is not allowed, please use an alternative name for the credential file");
  std::string text;
  if (const Status read = ReadFile(path, &text); !read)
    return Status::Fail("Cannot read file " + Quote(shown) + ": " + read.text);
  std::istringstream in(text);
  S3Settings s3;
  std::string account, account_key;
  bool first = true;
  std::string raw;
  int number = 0;
  std::map<std::string, int> seen;  // key name (aliases as one) -> line of its first use
  while (std::getline(in, raw)) {
    ++number;
    if (raw.size() > 64 * 1024)
      return Status::Fail(At(shown, number) + "the line is longer than 64 KiB.");
    const std::string line = Trim(raw);
    if (line.empty())
      continue;
    // Blank lines do not clear `first`, so they may precede the JSON text. A comment line does
    // clear it, and a "{" after one is read as an ordinary line.
    if (first && line[0] == '{')
      return ExamineGsCredfile(path, shown, client);
    first = false;
    if (line[0] == '#')
      continue;
    const std::string lower = Lower(line);
    // `eq` is found in `line` but also cuts `lower`, so Lower must keep the length of the text.
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      // The line itself is never shown: a stray line may be a pasted secret.
      if (!IsSwitchWord(lower))
        return Status::Fail(At(shown, number) +
                            "neither \"key = value\" nor a known option word (is a ':' meant "
                            "to be '='?).");
      if (lower == "pathstyle" || lower == "path-style")
        s3.path_style = true;
      else if (lower == "no-verify-ssl" || lower == "skip-ssl" || lower == "skipssl")
        s3.skip_verify = true;
      else if (lower == "disable-ssl" || lower == "no-ssl" || lower == "nossl")
        s3.plain_http = true;
      continue;
    }
    std::string name;
    for (const char c : lower.substr(0, eq))
      if (c != ' ' && c != '\t')
        name.push_back(c);
    if (name.empty())
      return Status::Fail(At(shown, number) + "a value without a key.");
    const Key key = KeyOf(name);
    const std::string identity = key == Key::kOther ? name : "\x01" + std::to_string(int(key));
    // emplace leaves an existing entry alone, so `it->second` is still the line of the first use
    // when the message is built.
    const auto [it, fresh] = seen.emplace(identity, number);
    if (!fresh)
      return Status::Fail(At(shown, number) + "the key \"" + name + "\" is given again (first at " +
                          "line " + std::to_string(it->second) + "); keep one of them.");
    switch (key) {
      case Key::kAccessKey:
        s3.key = Value(line, false);
        break;
      case Key::kSecret:
        s3.secret = Value(line, false);
        break;
      case Key::kEndpoint:
        s3.endpoint = Value(line, false);
        break;
      case Key::kRegion:
        s3.region = Value(line, true);
        break;
      case Key::kAccount:
        account = Value(line, true);
        break;
      case Key::kAccountKey:
        account_key = Value(line, false);
        break;
      case Key::kHost:
        s3.host = Value(line, false);
        break;
      // The time is only checked, after blanks inside it are removed, and is not stored in the
      // settings. An empty value fails.
      case Key::kExpiration: {
        std::string when;
        for (const char c : Value(line, false))
          if (c != ' ' && c != '\t')
            when.push_back(c);
        if (!IsExpirationTime(when))
          return Status::Fail(At(shown, number) + "the value of \"" + name +
                              "\" is not a time (UTC as 2026-12-16T05:00:00Z, or seconds since "
                              "the epoch).");
        break;
      }
      case Key::kToken:
      // Such a line changes no setting, but it has passed the check for repeated keys above.
      case Key::kOther:
        break;
    }
  }
  if (in.bad())
    return Status::Fail("Cannot read file " + Quote(shown) + ".");
  if (!s3.key.empty() && !s3.secret.empty()) {
    if (s3.region.empty())
      s3.region = "us-east-2";
    // A "host" line in the file answers the question already and so avoids the network request.
    if (!s3.endpoint.empty() && s3.host.empty()) {
      // A short, bounded probe: the server's name tells tovifs which service it talks to.
      http::HttpClientConfig config;
      config.connect_timeout_ms = 5000;
      config.stall_timeout_ms = 10000;
      config.pool_wait_timeout_ms = 10000;
      config.verify_tls = !s3.skip_verify;
      http::HttpClient http(config);
      http::HttpRequest head;
      head.method = "HEAD";
      // The switch for plain HTTP matters only for an endpoint without a scheme; one written with
      // "://" is used as it stands.
      head.url = s3.endpoint.find("://") == std::string::npos
                     ? (s3.plain_http ? "http://" : "https://") + s3.endpoint
                     : s3.endpoint;
      const auto response = http.Perform(head);
      if (!response.Answered()) {
        *client = NewS3Cloud(s3);
        return Status::Fail("Failed to find server at endpoint: " + s3.endpoint);
      }
      const auto it = response.headers.find("server");
      // Keeps the product name without its version: "Example/1.2" gives "Example". Without a "/"
      // the whole header value is kept.
      if (it != response.headers.end())
        s3.host = it->second.substr(0, it->second.find('/'));
    }
    *client = NewS3Cloud(s3);
    return Status::Ok();
  }
  if (!account.empty() && !account_key.empty()) {
    AzureSettings az;
    az.account = account;
    az.key = account_key;
    // The parser puts the endpoint and SSL switches into `s3` whichever provider the file turns
    // out to be for, so they are carried over here. No probe is sent for Azure.
    az.endpoint = s3.endpoint;
    az.plain_http = s3.plain_http;
    az.skip_verify = s3.skip_verify;
    std::string error;
    *client = NewAzureCloud(az, &error);
    if (!*client)
      return Status::Fail("Cannot process credentials in " + Quote(shown) + ": " + error + ".");
    return Status::Ok();
  }
  return Status::Fail("Cannot process credentials in " + Quote(shown) + ": no access key with its secret, nor an Azure account with its key.");
}

// `account` is used for "az" only. The reason for a failed Azure client is dropped, so a caller
// sees just null, the same as for an unknown provider.
std::unique_ptr<Cloud> NewAnonymousCloud(const std::string& provider, const std::string& account) {
  if (provider == "az") {
    AzureSettings az;
    az.account = account;
    std::string error;
    return NewAzureCloud(az, &error);
  }
  if (provider == "gs")
    return NewAnonymousGsCloud();
  if (provider != "s3")
    return nullptr;
  S3Settings s3;
  s3.anonymous = true;
  return NewS3Cloud(s3);
}

}  // namespace tovi::mgr
