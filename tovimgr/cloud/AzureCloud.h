// The Azure cloud of tovimgr: container discovery and access checks of one storage account
// (shared key or anonymous), the POSIX-mode container metadata, and pairings of a container
// with a shared access signature (SAS) instead of a credential file.
//
// Buckets are named "<account>_<container>" (split at the last "_"). Requests go to
// https://<account>.blob.core.windows.net unless an endpoint override is given: the credential
// file's "endpoint" line, else the TOVI_AZURE_ENDPOINT setting (for anonymous and SAS clients,
// which have no credential file), both in the form the Azure wire client documents. Neither
// the account key nor a signature is ever printed.
#pragma once

#include <memory>
#include <string>

#include "tovimgr/cloud/Cloud.h"

namespace tovi::mgr {

struct AzureSettings {
  std::string account;
  std::string key;        // empty: anonymous
  std::string signature;  // SAS of an anonymous client, beginning with "?"; may be empty
  std::string endpoint;   // override; empty: TOVI_AZURE_ENDPOINT, else the public service
  bool plain_http = false;
  bool skip_verify = false;
};

// Null with a reason in `error` when the settings cannot make a client (no account, a key
// that is not base64, an unusable endpoint).
std::unique_ptr<Cloud> NewAzureCloud(const AzureSettings& settings, std::string* error);

// Lists the first page of the container's blobs with the signature; on success `timestamp`
// is the container's last-modified time in decimal seconds (empty when unreadable). The
// error text of a failure carries "ServiceCode=<code>" of the service's answer, or
// "invalidURI" for a bucket without "_".
Status CheckSas(const std::string& bucket, const std::string& signature, std::string* timestamp);

// Pairs `bucket` with `signature` (the record az/bucketstore/<bucket>.azc below cred_dir),
// asking before it replaces an existing pairing. Nothing is written when the check fails.
Status AddSasPairing(const std::string& cred_dir, const std::string& bucket,
                     const std::string& signature, const std::string& uri);

}  // namespace tovi::mgr
