// The credential store below the credentials directory (which ends with "/"):
//   <prov>/credstore/<name>.<prov>c     imported credential files (byte copies, lines appended)
//   <prov>/credstore/_public_.<prov>c   empty public-access marker
//   <prov>/bucketstore/<bucket>.<prov>c pairing records (JSON, members Credpath, Region,
//                                        Timestamp, Billing, SAS in that order, four-space
//                                        indentation, no newline after the closing brace)
//   tmpImport/<host>-<md5>/             temporary copies of files being examined
// tovifs reads these files. The store holds secrets: its directories are 0700, its files
// 0600, and every rewrite goes through a temporary file and a rename.
//
// Not thread-safe: every function runs on the command's one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tovimgr/store/CloudUri.h"
#include "tovimgr/store/Status.h"
#include "tovimgr/store/Ui.h"

namespace tovi::mgr {

struct BucketAttrs {
  std::string Credpath;
  std::string Region;
  std::string Timestamp;
  std::string Billing;
  std::string SAS;
};

struct CredentialFile {
  std::string file_path;
  std::string provider_type;
};

// The record text; `escape_html` writes "<", ">" and "&" as \u003c, \u003e and \u0026.
std::string EncodeRecord(const BucketAttrs& attrs, bool escape_html);
bool DecodeRecord(const std::string& text, BucketAttrs* attrs);
Status ReadRecord(const std::string& path, BucketAttrs* attrs);
Status WriteRecord(const std::string& path, const BucketAttrs& attrs, bool escape_html);

// Appends `line` and a line end, first a line end when the content does not end with one;
// the file is rewritten atomically.
Status AppendLine(const std::string& path, const std::string& line);

// A valid record or credential file name: not empty, no "/", not "." or "..".
bool IsValidStoreName(const std::string& name);

// Creates the store's directories and public markers; repairs their modes.
Status LocalConfig(const std::string& cred_dir);

// Copies `*path` into a fresh directory below tmpImport/ and replaces `*path` by the copy.
Status UseTempCopy(const std::string& cred_dir, std::string* path);
// Removes the temporary directory that holds `copy`, only when that directory is a canonical
// temporary import directory directly below cred_dir's tmpImport/ (never anything else).
bool RemoveTempCopy(const std::string& cred_dir, const std::string& copy);

// Stores `src` as <prov>/credstore/<name>.<prov>c; `*stored` is the path relative to cred_dir.
Status StoreFile(const std::string& prov, const std::string& cred_dir, const std::string& src,
                 Spinner& spinner, const std::string& host, std::string* stored);
// The path StoreFile gives `src` in the store, relative to cred_dir; empty for a file name it
// refuses.
std::string StoredCredPath(const std::string& prov, const std::string& src);
// Takes back the stored credential file of an import that failed: the pairings made with it,
// then the file.
Status DiscardStoredFile(const std::string& prov, const std::string& cred_dir,
                         const std::string& stored, Spinner& spinner);
Status EnsureHostInCredFile(const std::string& path, const std::string& host);
Status ImportBuckets(const std::string& prov, const std::string& cred_dir,
                     const std::vector<BucketInfo>& buckets, const std::string& cred_path,
                     Spinner& spinner, std::vector<std::string>* written,
                     std::map<std::string, std::string>* notes);
Status UnpairAll(const std::string& prov, const std::string& cred_dir,
                 const std::string& cred_name, Spinner& spinner, const std::string& prefix);
Status IsPaired(const std::string& cred_dir, const std::string& record_path,
                const std::string& cred_path, bool* paired);
Status CheckBilling(const std::string& cred_dir, const std::string& record_path,
                    std::string* full_cred_path, std::string* billing);
Status IsValid(const std::string& prov, const std::string& cred_dir, const std::string& name);
// The stored credential file of provider `prov` that `name` names: the name as stored
// ("mycreds.s3c") or without its extension ("mycreds"). Fails as IsValid does (a path, another
// provider's extension, nothing stored under that name).
Status StoredCredentialName(const std::string& prov, const std::string& cred_dir,
                            const std::string& name, std::string* stored);
Status ReadImported(const std::vector<std::string>& providers, const std::string& cred_dir,
                    std::vector<std::string>* names);
Status ReadImportedWithProvider(const std::vector<std::string>& providers,
                                const std::string& cred_dir, std::vector<CredentialFile>* files);
Status ReadPairings(const std::vector<std::string>& providers, const std::string& cred_dir,
                    std::vector<PairedURI>* pairings, size_t* longest);
Status ReadPairedURIs(const std::vector<std::string>& providers, const std::string& cred_dir,
                      std::vector<std::string>* uris);
// Directory entries (files only, "." and ".." left out) in the order the listing returns them.
Status ListNames(const std::string& dir, std::vector<std::string>* names);

}  // namespace tovi::mgr
