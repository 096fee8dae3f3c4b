// The pairing record and credential file of one bucket, read for a mount's messages.
#include "tovifs/cloud/PairingLookup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/Credentials.h"
#include "tovifs/cloud/TrustedStore.h"
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/TrustedFile.h"

namespace tovi {
namespace {

// A failed stat of whatever cause counts as absent, so a record behind an unreadable directory
// reads as not paired.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A variable set to the empty text counts as unset and gives the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

std::string PairingRecordWithoutCredentials(const std::string& path, const std::string& credpath,
                                            const std::string& sas) {
  if (!credpath.empty() || !sas.empty()) {
    return std::string();
  }
  return "the pairing record " + path +
         " is refused: it names neither a credential file (\"Credpath\") nor a shared access "
         "signature (\"SAS\"); pair the bucket again with tovimgr";
}

BucketPairing LookUpBucketPairing(const std::string& scheme, const std::string& account,
                                  const std::string& bucket) {
  BucketPairing p;
  p.uri = scheme + "://" + (scheme == "az" ? account + "/" : "") + bucket;
  p.store = GetCredentialsDirectory(false);
  const std::string name = scheme == "az" ? account + "_" + bucket : bucket;
  if (scheme == "gs") {
    p.endpoint = EnvOr("CLOUD_STORAGE_EMULATOR_ENDPOINT", "https://storage.googleapis.com");
  } else if (scheme == "az") {
    p.endpoint = EnvOr("TOVI_AZURE_ENDPOINT", "https://" + account + ".blob.core.windows.net");
  } else {
    p.endpoint = "https://s3.amazonaws.com";
  }
  // The names are checked before they become part of a path. The URI and endpoint are already
  // filled in, so a caller can still report them when record_path stays empty.
  if (p.store.empty() || !IsSafeStoreName(name) || (scheme == "az" && !IsSafeStoreName(account))) {
    return p;
  }
  // The store's text is joined without a separator, so it must end in "/": bucket "logs" of "s3"
  // gives "s3/bucketstore/logs.s3c" below it.
  p.record_path = p.store + scheme + "/bucketstore/" + name + "." + scheme + "c";
  p.paired = Exists(p.record_path);
  if (!p.paired) {
    return p;
  }
  // From here on `paired` stays true, and a refusal shows only in `problem`.
  nlohmann::json record;
  if (!ReadPairingRecord(p.store, p.record_path, &record, &p.problem)) {
    return p;
  }
  // The type is tested before get, which throws on a value that is not a string.
  if (!record.contains("Credpath") || !record["Credpath"].is_string() ||
      record["Credpath"].get<std::string>().empty()) {
    const std::string sas =
        record.contains("SAS") && record["SAS"].is_string() ? record["SAS"].get<std::string>() : "";
    // With a signature this yields "", so the pairing returns without a problem and keeps the
    // endpoint chosen above.
    p.problem = PairingRecordWithoutCredentials(p.record_path, "", sas);
    return p;
  }
  const std::string cred =
      StoreCredentialPath(p.store, record["Credpath"].get<std::string>(), &p.problem);
  if (cred.empty()) {
    return p;
  }
  // A public credential file must still pass the read; only the key check is skipped for it.
  if (scheme == "gs") {
    std::string why;
    std::string text;
    if (!ReadTrustedFile(cred, TrustedFileRule{}, &text, &why)) {
      p.problem = "the credential file " + cred + " is refused: it " + why;
    } else if (const std::string problem =
                   IsPublicCredentialFile(cred) ? std::string() : GoogleKeyProblem(text);
               !problem.empty()) {
      p.problem = "the credential file " + cred + " is refused: " + problem;
    }
    return p;
  }
  Credentials credentials;
  if (scheme == "az") {
    LoadAzureCredentialsFile(cred, credentials);
  } else {
    LoadS3CredentialsFile(cred, credentials);
  }
  if (!credentials.refused.empty()) {
    p.problem = credentials.refused;
    return p;
  }
  // An endpoint from the credential file wins over both the default and TOVI_AZURE_ENDPOINT.
  if (!credentials.endpoint.empty()) {
    p.endpoint = credentials.endpoint;
  }
  return p;
}

}  // namespace tovi
