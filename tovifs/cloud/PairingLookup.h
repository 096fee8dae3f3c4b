// What the credential store says about one bucket, for the messages of a mount that cannot
// reach it: whether a pairing record exists, and where its requests go.
#pragma once

#include <string>

namespace tovi {

// The pairing of one bucket (Azure: one container of an account) as tovimgr stored it.
struct BucketPairing {
  std::string uri;          // "s3://BUCKET", "gs://BUCKET" or "az://ACCOUNT/CONTAINER"
  std::string store;        // the credential store directory ("" when none was found)
  std::string record_path;  // the pairing record's full path ("" when the name cannot be one)
  bool paired = false;      // the record exists
  std::string endpoint;     // where the bucket's requests go (the service's own when unset)
  std::string problem;      // why the record or its credential file is refused ("" if not)
};

// Looks up the pairing of `bucket` for `scheme` ("s3", "gs" or "az"; `account` for Azure)
// in the credential store. Reads files only. Thread-safe.
BucketPairing LookUpBucketPairing(const std::string& scheme, const std::string& account,
                                  const std::string& bucket);

// Why a pairing record read from `path` gives no way to sign its requests: it names neither a
// credential file ("Credpath") nor a shared access signature ("SAS"). "" when it names one.
// (Public pairings name the empty "_public_" credential file.)
std::string PairingRecordWithoutCredentials(const std::string& path, const std::string& credpath,
                                            const std::string& sas);

}  // namespace tovi
