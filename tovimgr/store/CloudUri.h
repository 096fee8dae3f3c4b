// Cloud locations of tovimgr: the URIs typed on the command line ("s3://bucket",
// "az://account/container", "s3://arn:aws:s3:region:account:accesspoint/name"), the pairing
// record name of a bucket ("<bucket>.<prov>c", Azure "<account>_<container>.azc") and the
// records shared by the providers. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>

#include "tovimgr/store/Status.h"

namespace tovi::mgr {

// One bucket found or examined by a provider.
struct BucketInfo {
  std::string Name;
  std::string Region;
  std::string Timestamp;
  std::string Project;
  std::string Billing;
};

// One pairing as listed.
struct PairedURI {
  std::string URI;
  std::string Cred;
  int64_t Ctime_ns = 0;
  std::string Billing;
};

// Splits a URI into provider and bucket; may ask through Confirm.
Status ProcessURI(const std::string& uri, std::string* provider, std::string* bucket);
Status URIToLocalURI(const std::string& uri, std::string* record_name);
Status LocalURIToURI(const std::string& record_name, std::string* uri);

}  // namespace tovi::mgr
