// A parsed cloud location, passed and copied by value between the cloud layers. This holds
// only the record and its short text form; parsing a path into one belongs to the client
// managers of the cloud back ends.
#pragma once

#include <string>

namespace tovi {

// A plain value type (thread-compatible).
struct CLOUDURI {
  std::string leading;  // leading part; empty for ordinary locations
  std::string bucket;
  std::string prefix;   // directory part ending with "/"; exactly "/" at the bucket root
  std::string name;     // object name, the last path element; empty for a path ending in "/"
  std::string scheme;   // the provider's short name: "s3", "gs" or "az"

  // scheme "://", then the leading part and "/" when there is one, then the bucket and "/"
  // when there is one: "s3://b/" for bucket b; "s3://" for an empty location. The prefix and
  // the object name are not part of it.
  std::string ToString() const {
    std::string text = scheme + "://";
    if (!leading.empty()) {
      text += leading + "/";
    }
    if (!bucket.empty()) {
      text += bucket + "/";
    }
    return text;
  }
};

}  // namespace tovi
