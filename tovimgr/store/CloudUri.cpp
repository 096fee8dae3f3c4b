/*
 * Turns a typed cloud URI into a provider and a bucket, and maps that pair to the file name of its
 * pairing record and back. ProcessURI does the parsing and may ask the user to accept a shortened
 * URI. URIToLocalURI builds the record name from its result, and LocalURIToURI works on the name
 * alone, without opening the record.
 */
#include "tovimgr/store/CloudUri.h"

#include <regex>

#include "tovimgr/store/Ui.h"

namespace tovi::mgr {

// *provider is set once the pattern matches, even when the call then fails; *bucket is written on
// success alone.
Status ProcessURI(const std::string& uri, std::string* provider, std::string* bucket) {
  std::string text = uri;
  if (text.empty() || text.back() != '/')
    text += '/';
  static const std::regex kPattern("(s3|gs|az)://([^/]+)/(.*)");
  std::smatch match;
  if (!std::regex_search(text, match, kPattern))
    return Status::Fail("[Error] Invalid URI provided");
  const std::string prov = match[1];
  const std::string first = match[2];
  std::string rest = match[3];
  *provider = prov;
  bool yes = false;
  std::string error;
  if (prov == "az") {
    if (rest.empty())
      return Status::Fail("[Error] Invalid URI provided");
    if (rest.back() == '/')
      rest.pop_back();
    if (rest.find('/') == std::string::npos) {
      *bucket = first + "_" + rest;
      return Status::Ok();
    }
    const std::string part = rest.substr(0, rest.find('/'));
    if (!Confirm("\"az://" + first + "/" + rest + "\" is not a container",
                 "Use \"az://" + first + "/" + part + "\" instead?", &yes, &error))
      return Status::Fail(error);
    if (!yes)
      return Status::Fail("[Error] Invalid URI provided");
    *bucket = first + "_" + part;
    return Status::Ok();
  }
  if (rest.empty()) {
    *bucket = first;
    return Status::Ok();
  }
  // An access point ARN holds a slash of its own. Joining with a colon turns
  // "...:accesspoint/name" into "...:accesspoint:name", so the record name stays a single file
  // name.
  if (first.size() >= 10 && first.rfind("arn:aws:s3", 0) == 0) {
    if (rest.back() == '/')
      rest.pop_back();
    *bucket = first + ":" + rest;
    return Status::Ok();
  }
  if (!Confirm("\"" + text + "\" is not a bucket", "Use \"" + prov + "://" + first + "\" instead?",
               &yes, &error))
    return Status::Fail(error);
  if (!yes)
    return Status::Fail("[Error] Invalid URI provided");
  *bucket = first;
  return Status::Ok();
}

Status URIToLocalURI(const std::string& uri, std::string* record_name) {
  std::string provider, bucket;
  Status status = ProcessURI(uri, &provider, &bucket);
  if (status)
    *record_name = bucket + "." + provider + "c";
  return status;
}

Status LocalURIToURI(const std::string& record_name, std::string* uri) {
  const auto slash = record_name.find_last_of("/\\");
  const auto dot = record_name.find_last_of('.');
  // A dot before the last separator belongs to a directory: "a.b/name" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return Status::Fail("invalid record name " + record_name);
  std::string provider = record_name.substr(dot + 1);
  if (!provider.empty() && provider.back() == 'c')
    provider.pop_back();
  std::string base = record_name.substr(0, dot);
  if (slash != std::string::npos)
    base = base.substr(slash + 1);
  if (provider == "az") {
    for (auto& c : base)
      if (c == '_')
        c = '/';
  }
  *uri = provider + "://" + base;
  return Status::Ok();
}

}  // namespace tovi::mgr
