// Location parsers and client names.
#include "tovifs/cloud/CloudLocation.h"

#include <algorithm>

#include "tovifs/metadata/CloudListing.h"

namespace tovi {

// Splits location texts into bucket, prefix and name, and derives object keys, parents and client
// names from the result. The parsers share ExtractField for single pieces and AfterSlash with
// PrefixOf for the key; S3 looks for an ARN first, and Azure then cuts the container off the
// prefix. A bucket's root has the prefix "/" or, for Azure, also "", and CloudUriKey and
// CloudUriParent accept both. Malformed text raises no error: pieces that are missing come back
// empty.
const std::string DefaultBucketName = "__DEFAULT&^$\xC2\xA3$_";
// Built from DefaultBucketName during static initialisation, so it must stay below it in this same
// source file.
const std::string AltDefaultBucketName = "alt_" + DefaultBucketName;

namespace {

size_t CountOf(std::string_view text, char c) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

// The prefix of a key: up to and including its last '/', "/" when it holds none.
std::string PrefixOf(std::string_view key) {
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) {
    return "/";
  }
  return std::string(key.substr(0, slash + 1));
}

// The text after the n-th '/' (empty when fewer).
std::string_view AfterSlash(std::string_view text, int n) {
  // The result is a view into `text`, so the caller's string must outlive it.
  size_t position = 0;
  for (int i = 0; i < n; ++i) {
    const size_t slash = text.find('/', position);
    if (slash == std::string_view::npos) {
      return {};
    }
    position = slash + 1;
  }
  return text.substr(position);
}

bool IsArnPartition(std::string_view partition) {
  // A bare "aws-" is refused: something must follow the dash, as in "aws-cn".
  return partition == "aws" || (partition.size() > 4 && partition.substr(0, 4) == "aws-");
}

// The length of the access-point ARN at the start of `text`, 0 when it does not start with one.
// The ARN ends at the '/' (or end) after its name.
size_t LeadingAccessPointArn(std::string_view text) {
  if (text.substr(0, 4) != "arn:") {
    return 0;
  }
  // arn : partition : s3 : region : account : accesspoint/name
  size_t position = 4;
  std::string_view fields[4];
  for (auto& field : fields) {
    const size_t colon = text.find(':', position);
    if (colon == std::string_view::npos) {
      return 0;
    }
    field = text.substr(position, colon - position);
    // A '/' before the fifth colon means the colons belong to a key, not to an ARN.
    if (field.find('/') != std::string_view::npos) {
      return 0;
    }
    position = colon + 1;
  }
  // The region, fields[2], is not checked and may be empty; the account may not.
  if (!IsArnPartition(fields[0]) || fields[1] != "s3" || fields[3].empty()) {
    return 0;
  }
  constexpr std::string_view kAccessPoint = "accesspoint/";
  if (text.substr(position, kAccessPoint.size()) != kAccessPoint) {
    return 0;
  }
  position += kAccessPoint.size();
  const size_t end = text.find('/', position);
  const std::string_view name = text.substr(position, end == std::string_view::npos ? end : end - position);
  if (name.empty() || name.find(':') != std::string_view::npos) {
    return 0;
  }
  // For "arn:aws:s3:eu-west-1:123:accesspoint/ap/dir/f" this is 39, the index of the '/' after
  // "ap".
  return end == std::string_view::npos ? text.size() : end;
}

}  // namespace

std::string ExtractField(std::string text, char separator, int number, bool keep_rest) {
  if (number == 0) {
    const size_t first = text.find(separator);
    return first == std::string::npos ? std::string() : text.substr(0, first);
  }
  if (number < 0) {
    if (CountOf(text, separator) < 3) {
      return std::string();
    }
    return text.substr(text.rfind(separator) + 1);
  }
  size_t position = 0;
  for (int i = 0; i < number; ++i) {
    const size_t next = text.find(separator, position);
    if (next == std::string::npos) {
      return std::string();
    }
    position = next + 1;
  }
  const size_t end = text.find(separator, position);
  if (keep_rest || end == std::string::npos) {
    return text.substr(position);
  }
  return text.substr(position, end - position);
}

CLOUDURI ParseBaseUri(const std::string& uri, const std::string& provider) {
  CLOUDURI location;
  location.bucket = ExtractField(uri, '/', 2, false);
  location.prefix = PrefixOf(AfterSlash(uri, 3));
  location.name = ExtractField(uri, '/', -1, false);
  location.scheme = provider;
  return location;
}

CLOUDURI ParseS3Uri(const std::string& uri) {
  const size_t scheme_end = uri.find("://");
  // Without "://" the rest is empty, no ARN is found and the base parser takes the text.
  const std::string_view rest =
      scheme_end == std::string::npos ? std::string_view() : std::string_view(uri).substr(scheme_end + 3);
  const size_t arn_length = LeadingAccessPointArn(rest);
  if (arn_length == 0) {
    CLOUDURI location = ParseBaseUri(uri, "s3");
    return location;
  }
  CLOUDURI location;
  location.scheme = "s3";
  location.bucket = std::string(rest.substr(0, arn_length));
  // The key follows the ARN and its '/'; the ARN's own '/' is not a key separator.
  const std::string_view key = arn_length < rest.size() ? rest.substr(arn_length + 1) : std::string_view();
  location.prefix = PrefixOf(key);
  const size_t slash = key.rfind('/');
  location.name = std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
  return location;
}

CLOUDURI ParseAzureUri(const std::string& uri) {
  CLOUDURI location;
  location.scheme = "az";
  location.leading = ExtractField(uri, '/', 2, false);
  location.bucket = ExtractField(uri, '/', 3, false);
  std::string prefix = PrefixOf(AfterSlash(uri, 3));
  if (prefix != "/") {
    prefix.erase(0, prefix.find('/') + 1);
  }
  location.prefix = prefix;
  if (!ExtractField(uri, '/', 4, false).empty()) {
    location.name = ExtractField(uri, '/', -1, false);
  }
  if (location.bucket == ".") {
    location.bucket.clear();
    location.prefix = "/";
    location.name.clear();
  }
  return location;
}

bool IsAltUriFor(const std::string& uri, std::string_view provider) {
  const std::string scheme = "alt" + std::string(provider) + "://";
  // A `uri` shorter than the scheme compares unequal, so no length check is needed.
  return uri.compare(0, scheme.size(), scheme) == 0;
}

std::string MakeClientName(const CLOUDURI& location, bool alt, bool with_account) {
  std::string name = location.bucket.empty() ? DefaultBucketName : location.bucket;
  // Applied before the account, so account "acct" and container "c" give "acct_alt_c". With an
  // empty bucket the result equals AltDefaultBucketName.
  if (alt) {
    name = "alt_" + name;
  }
  if (with_account && !location.leading.empty() && !location.bucket.empty()) {
    name = location.leading + "_" + name;
  }
  return name;
}

bool IsS3AccessPointArn(std::string_view bucket) {
  // An empty text has to be excluded, because the length 0 for "no ARN" would equal its size.
  if (LeadingAccessPointArn(bucket) == bucket.size() && !bucket.empty()) {
    return true;
  }
  // The credential store's form: the '/' before the access-point name written as ':'.
  const size_t colon = bucket.rfind(':');
  if (colon == std::string_view::npos || bucket.find('/') != std::string_view::npos) {
    return false;
  }
  std::string slashed(bucket);
  // "arn:aws:s3:r:1:accesspoint:ap" becomes "arn:aws:s3:r:1:accesspoint/ap", which the one ARN
  // check can then judge.
  slashed[colon] = '/';
  return LeadingAccessPointArn(slashed) == slashed.size();
}

std::string CloudUriKey(const CLOUDURI& location) {
  // Joining the root prefix "/" would put a '/' in front of the key; an empty prefix needs no such
  // case.
  return location.prefix == "/" ? location.name : location.prefix + location.name;
}

CLOUDURI CloudUriParent(const CLOUDURI& location) {
  CLOUDURI parent = location;
  std::string key = CloudUriKey(location);
  if (!key.empty() && key.back() == '/') {
    // A directory's key ends in '/': "d/e/" must become "d/e" first, or the cut below would return
    // the directory itself instead of "d/".
    key.pop_back();
  }
  const size_t slash = key.rfind('/');
  parent.name.clear();
  // An empty key also ends here, so the parent of the root is the root again.
  if (slash == std::string::npos) {
    // The bucket root: Azure writes it with an empty prefix, the others with "/".
    parent.prefix = location.scheme == "az" ? "" : "/";
  } else {
    parent.prefix = key.substr(0, slash + 1);
  }
  return parent;
}

bool IsSafeStoreName(std::string_view name) {
  if (name.empty() || name.size() > 1024 || name == "." || name == "..") {
    return false;
  }
  // An access-point ARN with its '/' fails here, which is why IsS3AccessPointArn also knows the
  // ':' form.
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

CLOUDURI DeltaObjectOf(const CLOUDURI& location, const std::string& suffix) {
  CLOUDURI at = location;
  // Only the name changes, so the object shares the prefix, bucket and account of `location`.
  at.name += std::string(kHiddenMarkerText) + suffix;
  return at;
}

}  // namespace tovi
