/*
 * Keeps the credentials store on disk. Under each provider's directory, credstore holds the
 * imported credential files and bucketstore holds one JSON record per paired bucket, which names
 * its credential by path. LocalConfig lays out these directories, UseTempCopy makes a working copy
 * of a file to import, StoreFile puts a source into credstore, and ImportBuckets writes the
 * records that point to it. Listings start from the record names and then check whether the
 * credential still exists. The files are the shared state, and cred_dir is joined to names as
 * plain text, so it must end in a slash.
 */
#include "tovimgr/store/CredStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tovimgr/store/FileHelpers.h"
#include "tovimgr/store/Text.h"

namespace tovi::mgr {

namespace {

// LocalConfig creates directories for these providers. IsProvider tests for the same set, so a new
// provider has to be added to both, and to the extension checks further down.
const char* const kProviders[] = {"s3", "gs", "az"};

bool IsProvider(const std::string& p) { return p == "s3" || p == "gs" || p == "az"; }

// The same file whether written with "\" or "/" separators.
std::string NormalSeparators(std::string path) {
  for (auto& c : path)
    if (c == '\\')
      c = '/';
  return path;
}

// Records hold paths relative to the store, such as "s3/credstore/keys.s3c", or absolute ones,
// which are kept as they are. An empty path gives cred_dir itself, which may well exist, so
// callers test for an empty Credpath before they ask whether the credential is there.
std::string FullCredPath(const std::string& cred_dir, const std::string& cred_path) {
  const std::string p = NormalSeparators(cred_path);
  return !p.empty() && p[0] == '/' ? p : cred_dir + p;
}

std::string StoreError() {
  return "Cannot read Quillbridge's credentials store. Are you sure it exists?";
}

// Strips every extension: "creds.tar.txt" gives "creds".
std::string StripExtensions(std::string name) {
  const auto dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Hides the signature of a SAS for display and keeps the other parameters: "?sv=1&sig=abc&sp=r"
// gives "?sv=1&sig=****&sp=r". The "?sig=" form covers a signature that comes first, where the
// question mark is still attached to the key.
std::string MaskSas(const std::string& sas) {
  std::string out;
  std::stringstream in(sas);
  std::string part;
  bool first = true;
  while (std::getline(in, part, '&')) {
    if (!first)
      out += '&';
    first = false;
    const std::string lower = Lower(part);
    if (lower.rfind("sig=", 0) == 0 || lower.rfind("?sig=", 0) == 0)
      part = part.substr(0, part.find('=') + 1) + "****";
    out += part;
  }
  return out;
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are assigned here; the plain type would
// sort them.
std::string EncodeRecord(const BucketAttrs& attrs, bool escape_html) {
  nlohmann::ordered_json j;
  j["Credpath"] = attrs.Credpath;
  j["Region"] = attrs.Region;
  j["Timestamp"] = attrs.Timestamp;
  j["Billing"] = attrs.Billing;
  j["SAS"] = attrs.SAS;
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8. The default handler
  // would throw from dump instead.
  const std::string text = j.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!escape_html)
    return text;
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

// Parsing runs with exceptions off, so bad text comes back as a discarded value. On false, attrs
// is untouched. A missing key or one whose value is not a string gives an empty field rather than
// a failure.
bool DecodeRecord(const std::string& text, BucketAttrs* attrs) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return false;
  auto get = [&](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  attrs->Credpath = get("Credpath");
  attrs->Region = get("Region");
  attrs->Timestamp = get("Timestamp");
  attrs->Billing = get("Billing");
  attrs->SAS = get("SAS");
  return true;
}

Status ReadRecord(const std::string& path, BucketAttrs* attrs) {
  std::string text;
  Status status = ReadPrivateFile(path, &text);
  if (!status)
    return status;
  if (!DecodeRecord(text, attrs))
    return Status::Fail("cannot parse pairing record " + path);
  return Status::Ok();
}

Status WriteRecord(const std::string& path, const BucketAttrs& attrs, bool escape_html) {
  return AtomicWriteFile(path, EncodeRecord(attrs, escape_html));
}

// Rewrites the whole file through AtomicWriteFile instead of opening it for append. A last line
// without a newline gets one first, otherwise the new line would be glued to it.
Status AppendLine(const std::string& path, const std::string& line) {
  std::string content;
  Status status = ReadFile(path, &content);
  if (!status)
    return status;
  if (!content.empty() && content.back() != '\n')
    content += '\n';
  content += line + "\n";
  return AtomicWriteFile(path, content);
}

// A store name becomes one path component, so a slash or a dot name would lead out of its
// directory, and a NUL byte would cut the path short in the system calls.
bool IsValidStoreName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Can be run again on an existing store: directories go through MakePrivateDir each time, while
// the marker files are created only where they are missing. The results for the parent and for the
// provider directory itself are ignored; a failure on the store, a bucketstore or a credstore ends
// the call.
Status LocalConfig(const std::string& cred_dir) {
  std::string dir = cred_dir;
  // Trailing slashes are removed so that DirName sees the last real component. The size test keeps
  // "/" from becoming empty.
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  // The parent (".../bindpoint/.." ) holds nothing but the store: keep it private too.
  MakePrivateDir(DirName(dir));
  Status status = MakePrivateDir(dir);
  if (!status)
    return status;
  for (const char* prov : kProviders) {
    for (const char* sub : {"bucketstore", "credstore"}) {
      status = MakePrivateDir(cred_dir + prov + "/" + sub);
      if (!status)
        return status;
    }
    MakePrivateDir(cred_dir + prov);
    // The marker stands in for a credential in pairings of public buckets, for example
    // "s3/credstore/_public_.s3c". ReadImported leaves it out of the list of imported files.
    const std::string marker =
        cred_dir + prov + "/credstore/_public_." + std::string(prov) + "c";
    if (!PathExists(marker)) {
      status = Touch(marker);
      if (!status)
        return status;
    }
  }
  return Status::Ok();
}

// On success *path is changed to the copy; on failure it keeps the caller's path. The descriptor
// serves the file type check alone and is closed before CopyFile opens the path by itself.
Status UseTempCopy(const std::string& cred_dir, std::string* path) {
  // Only a regular file is imported (a link to a device, a FIFO: refused); the open does not
  // wait for a FIFO's writer.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return Status::Fail("Cannot open file " + Quote(*path) + ".");
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular)
    return Status::Fail("Cannot import " + Quote(*path) + ": it is not a regular file.");
  // The buffer is zeroed and one byte is held back, so the name ends in NUL even if gethostname
  // cuts it. Without a host name the prefix stays empty and the directory name is the digest
  // alone.
  char host[256] = {};
  std::string prefix;
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
    prefix = std::string(host) + "-";
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // The digest of time, host and path makes a fresh directory name for each import, so two imports
  // of files with equal base names do not meet.
  const std::string digest = MD5Text(std::to_string(ns.count()) + prefix + *path);
  const std::string dir = cred_dir + "tmpImport/" + prefix + digest;
  Status status = MakePrivateDir(dir);
  if (!status)
    return status;
  // The base name has to survive the copy, because StoreFile derives the stored name from it.
  const std::string target = BaseName(*path);
  const std::string copy = dir + "/" + target;
  status = CopyFile(*path, copy);
  if (!status) {
    RemoveTempCopy(cred_dir, copy);
    return status;
  }
  *path = copy;
  return Status::Ok();
}

// Decides from the resolved path whether the directory of copy was made by UseTempCopy, and
// removes that whole directory if so. False means that nothing qualified or that the removal
// failed; StoreFile ignores it, since a source given directly by the user is expected to end up
// here too.
bool RemoveTempCopy(const std::string& cred_dir, const std::string& copy) {
  std::error_code ec;
  // Both sides are resolved, so links and ".." cannot make a directory elsewhere look like a child
  // of tmpImport. The directory must lie exactly one level below it.
  const auto root = std::filesystem::canonical(cred_dir + "tmpImport", ec);
  if (ec)
    return false;
  const auto dir = std::filesystem::canonical(std::filesystem::path(copy).parent_path(), ec);
  if (ec || dir.parent_path() != root)
    return false;
  // Only names this program makes: "<host>-" and 32 hexadecimal digits.
  const std::string name = dir.filename().string();
  // Only the last 32 characters are tested, because the host prefix varies and may be absent. The
  // length test must come first, as the subtraction below would wrap around for a shorter name.
  if (name.size() < 32)
    return false;
  for (char c : name.substr(name.size() - 32))
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  return RemoveTree(dir.string()).ok;
}

// A host line already in the file wins, whatever its value. The key is compared without regard to
// case or surrounding blanks, so " Host = x" counts, while "#host = x" does not because its key is
// "#host". An empty host leaves the file alone.
Status EnsureHostInCredFile(const std::string& path, const std::string& host) {
  if (host.empty())
    return Status::Ok();
  std::string content;
  Status status = ReadFile(path, &content);
  if (!status)
    return Status::Fail("failed reading credential file: " + status.text);
  std::stringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    const std::string trimmed = Trim(line);
    const auto eq = trimmed.find('=');
    if (eq != std::string::npos && Lower(Trim(trimmed.substr(0, eq))) == "host")
      return Status::Ok();
  }
  status = AppendLine(path, "host = " + host);
  if (!status)
    return Status::Fail("failed writing host to credential file: " + status.text);
  return Status::Ok();
}

// Predicts where StoreFile would put src without touching the disk: "creds.tar.txt" for s3 gives
// "s3/credstore/creds.s3c". A name such as ".keys" has nothing before its first dot and gives an
// empty string. The naming here and in StoreFile must stay in step.
std::string StoredCredPath(const std::string& prov, const std::string& src) {
  const std::string name = StripExtensions(BaseName(src));
  return name.empty() ? std::string() : prov + "/credstore/" + name + "." + prov + "c";
}

// Pairings go first, then the credential they point to. The file is unlinked even when UnpairAll
// reports an error, which is then returned; a file that is already gone counts as removed.
Status DiscardStoredFile(const std::string& prov, const std::string& cred_dir,
                         const std::string& stored, Spinner& spinner) {
  const std::string file_name = BaseName(stored);
  Status status = UnpairAll(prov, cred_dir, file_name, spinner, "[Warning] ");
  if (::unlink((cred_dir + stored).c_str()) != 0 && errno != ENOENT)
    return Status::Fail("failed to remove " + cred_dir + stored);
  return status;
}

// *stored receives the path relative to cred_dir, the form that records keep in Credpath. It is
// set before the copy starts, so a value in it does not prove success; the returned status does.
Status StoreFile(const std::string& prov, const std::string& cred_dir, const std::string& src,
                 Spinner& spinner, const std::string& host, std::string* stored) {
  const std::string name = StripExtensions(BaseName(src));
  if (name.empty())
    return Status::Fail(Quote(src) + " has invalid filename.");
  const std::string file_name = name + "." + prov + "c";
  const std::string e = prov + "/credstore/" + file_name;
  const std::string g = cred_dir + e;
  if (PathExists(g)) {
    std::string old_digest, new_digest;
    if (!MD5Hash(g, &old_digest))
      return Status::Fail("Problem calculating the md5 checksum of " + g);
    if (!MD5Hash(src, &new_digest))
      return Status::Fail("Problem calculating the md5 checksum of " + src);
    // Equal content means there is nothing to replace: the entry and its pairings stay, and at
    // most a host line is added.
    if (old_digest == new_digest) {
      *stored = e;
      return EnsureHostInCredFile(g, host);
    }
    // With a user present the question decides and the force flag is not looked at. Without one,
    // replacing an entry requires force.
    if (G().interactive) {
      spinner.Stop();
      bool yes = false;
      std::string error;
      if (!Confirm("\"" + src + "\" has been already imported",
                   "Remove the old entry and proceed?", &yes, &error))
        return Status::Fail(error);
      if (!yes)
        return Status::Fail("cancelling credential file import... ");
    } else if (!G().force) {
      return Status::Fail(Quote(src) +
                          " has been already imported. You have to remove the old entry first. "
                          "Run \"tovimgr purge -h\" for details.");
    }
    Println("[Warning] Removing old entry and all associated pairings with \"" + src + "\"");
    // The pairings are dropped before the old file, because they were made for the old credential
    // and would otherwise silently point to the new one under the same name.
    if (!UnpairAll(prov, cred_dir, file_name, spinner, "[Warning] "))
      return Status::Fail("failed while trying to remove all pairings associated to the old entry");
    if (::unlink(g.c_str()) != 0)
      return Status::Fail("failed to remove old entry, do you have enough permissions? ");
  }
  *stored = e;
  // Copy beside the target and rename, so that tovifs never reads a half-written file.
  const std::string tmp = cred_dir + prov + "/credstore/." + file_name + ".import";
  ::unlink(tmp.c_str());
  // The temporary name starts with a dot, so ListNames does not show it, and it lies in the same
  // directory, so rename can replace the target in one step. A leftover from an earlier run was
  // unlinked above.
  Status status = CopyFile(src, tmp);
  if (status && ::rename(tmp.c_str(), g.c_str()) != 0)
    status = Status::Fail("cannot store " + g);
  if (!status) {
    ::unlink(tmp.c_str());
    return status;
  }
  status = EnsureHostInCredFile(g, host);
  if (!status)
    return status;
  // Only our own temporary copy goes: a user's directory that merely looks like one stays.
  if (PathExists(src))
    RemoveTempCopy(cred_dir, src);
  return Status::Ok();
}

// Handles the buckets one by one. Declining a question skips that bucket, an unreadable or
// unwritable record is noted in failed and the loop goes on, but an error from Confirm ends the
// call at once. Records written until then stay and are listed in written.
Status ImportBuckets(const std::string& prov, const std::string& cred_dir,
                     const std::vector<BucketInfo>& buckets, const std::string& cred_path,
                     Spinner& spinner, std::vector<std::string>* written,
                     std::map<std::string, std::string>* /*notes*/) {
  const std::string public_name = "_public_." + prov + "c";
  std::string failed;
  for (const BucketInfo& bucket : buckets) {
    bool yes = false;
    std::string error;
    if (bucket.Billing == "requester") {
      spinner.Stop();
      if (!Confirm("\"" + bucket.Name +
                       "\" is a requester pays bucket. This means that the requester pays the "
                       "cost of the request and the data download from the bucket",
                   "Proceed with pairing?", &yes, &error))
        return Status::Fail(error);
      if (!yes)
        continue;
      spinner.Start();
    }
    const std::string record_name = bucket.Name + "." + prov + "c";
    // Bucket names come from outside the store, so the record name is checked before it becomes
    // part of a path.
    if (!IsValidStoreName(record_name))
      continue;
    const std::string f = cred_dir + prov + "/bucketstore/" + record_name;
    if (PathExists(f)) {
      std::string question = BaseName(NormalSeparators(cred_path)) == public_name
                                 ? "Mark it as public?"
                                 : "Replace it with the provided credential file?";
      BucketAttrs old;
      // An existing record that cannot be read is left as it is and reported, rather than
      // overwritten without knowing what it held.
      if (!ReadRecord(f, &old)) {
        failed += (failed.empty() ? "" : ", ") + bucket.Name;
        continue;
      }
      std::string statement;
      // A question is asked only if the old pairing still means something: its credential file
      // exists, or it holds a SAS. A record whose credential is gone and which has no SAS leaves
      // statement empty and is replaced without asking.
      if (!old.Credpath.empty() && PathExists(FullCredPath(cred_dir, old.Credpath))) {
        spinner.Stop();
        // Separators are normalised before comparing, so the same credential written with
        // backslashes is seen as an update and not as a replacement.
        if (NormalSeparators(old.Credpath) == NormalSeparators(cred_path))
          question = "Update it?";
        const std::string old_base = BaseName(NormalSeparators(old.Credpath));
        statement = old_base == public_name
                        ? "\"" + bucket.Name + "\" is currently marked as a public bucket"
                        : "\"" + bucket.Name + "\" is currently paired with \"" + old_base + "\"";
      } else if (!old.SAS.empty()) {
        statement = "\"" + bucket.Name + "\" is already paired with a SAS";
      }
      if (!statement.empty()) {
        if (!Confirm(statement, question, &yes, &error))
          return Status::Fail(error);
        spinner.Start();
        if (!yes)
          continue;
      }
    }
    // The SAS field is cleared, so pairing with a credential file ends an earlier SAS pairing.
    BucketAttrs attrs{cred_path, bucket.Region, bucket.Timestamp, bucket.Billing, ""};
    // S3 records get explicit values for both fields. The region matches the default of
    // S3Settings, and "BucketOwner" is turned back into the common wording by ReadPairings.
    if (prov == "s3") {
      if (attrs.Region.empty())
        attrs.Region = "us-east-2";
      if (attrs.Billing.empty())
        attrs.Billing = "BucketOwner";
    }
    const Status write = WriteRecord(f, attrs, true);
    if (!write) {
      failed += (failed.empty() ? "" : ", ") + bucket.Name;
      continue;
    }
    written->push_back(record_name);
  }
  // The other records stay written; the caller reports the failure.
  if (!failed.empty())
    return Status::Fail("failed to write the pairing record of " + failed);
  return Status::Ok();
}

// Appends to names in directory order, unsorted, without clearing it. Dot files are skipped, which
// also hides the ".import" files that StoreFile is still writing.
Status ListNames(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return Status::Fail(StoreError());
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name[0] == '.')
      continue;
    names->push_back(name);
  }
  ::closedir(d);
  return Status::Ok();
}

// Both paths are expanded first, so "s3/credstore/keys.s3c" in a record equals the absolute path
// of the same file. A missing record is not an error: the call succeeds with *paired false.
Status IsPaired(const std::string& cred_dir, const std::string& record_path,
                const std::string& cred_path, bool* paired) {
  *paired = false;
  if (!PathExists(record_path))
    return Status::Ok();
  BucketAttrs attrs;
  Status status = ReadRecord(record_path, &attrs);
  if (!status)
    return status;
  *paired = FullCredPath(cred_dir, attrs.Credpath) == FullCredPath(cred_dir, cred_path);
  return Status::Ok();
}

// Removes each record in the provider's bucketstore that names cred_name, a bare file name.
// Records that cannot be read are passed over. A failed unlink is printed to stderr and the loop
// goes on; the returned failure concerns listing the directory.
Status UnpairAll(const std::string& prov, const std::string& cred_dir,
                 const std::string& cred_name, Spinner& spinner, const std::string& prefix) {
  std::vector<std::string> names;
  const std::string dir = cred_dir + prov + "/bucketstore/";
  Status status = ListNames(dir, &names);
  if (!status)
    return status;
  const std::string cred_path = prov + "/credstore/" + cred_name;
  for (const auto& name : names) {
    bool paired = false;
    if (!IsPaired(cred_dir, dir + name, cred_path, &paired) || !paired)
      continue;
    std::string uri;
    // The URI serves the message alone, so a name that cannot be converted is printed raw.
    if (!LocalURIToURI(name, &uri))
      uri = name;
    // The spinner is halted around the output so that its drawing does not mix with the message.
    spinner.Stop();
    if (::unlink((dir + name).c_str()) == 0) {
      Println(prefix + "Removed pairing with " + uri);
    } else {
      std::fprintf(stderr, "%sFailed to remove pairing with %s\n", prefix.c_str(),
                   Colored("33", uri).c_str());
    }
    spinner.Start();
  }
  return Status::Ok();
}

// Sets both outputs together, and only if the record exists, its credential file is still there
// and a billing value is stored. Otherwise they keep their values and the call fails; a record
// that cannot be parsed fails with its own message.
Status CheckBilling(const std::string& cred_dir, const std::string& record_path,
                    std::string* full_cred_path, std::string* billing) {
  if (PathExists(record_path)) {
    BucketAttrs attrs;
    Status status = ReadRecord(record_path, &attrs);
    if (!status)
      return status;
    const std::string full = FullCredPath(cred_dir, attrs.Credpath);
    if (!attrs.Credpath.empty() && PathExists(full) && !attrs.Billing.empty()) {
      *full_cred_path = full;
      *billing = attrs.Billing;
      return Status::Ok();
    }
  }
  return Status::Fail("billing xattr not found");
}

// Three failures are told apart: a path instead of a name, a name without this provider's
// extension, and a well-formed name with no file behind it. For s3, "keys.gsc" is a mismatch even
// if that file exists in the gs store.
Status IsValid(const std::string& prov, const std::string& cred_dir, const std::string& name) {
  if (name.find('/') != std::string::npos)
    return Status::Fail(
        "[Error] Invalid credential file provided. Please provide only the filename and not the "
        "full/partial path to filename. You can also leave it blank to select from a list");
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && name.substr(dot) == "." + prov + "c" && IsValidStoreName(name)) {
    if (!PathExists(cred_dir + prov + "/credstore/" + name))
      return Status::Fail("[Error] Cannot locate " + Quote(name) +
                          " in Quillbridge's credentials store.");
    return Status::Ok();
  }
  return Status::Fail(
      "[Error] URI and credential file mismatch. Please make sure that both correspond to the "
      "same cloud provider");
}

Status StoredCredentialName(const std::string& prov, const std::string& cred_dir,
                            const std::string& name, std::string* stored) {
  std::string candidate = name;
  const auto dot = name.find_last_of('.');
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  // Completes a short name, so "keys" for s3 becomes "keys.s3c". A name with another provider's
  // extension is left alone, since "keys.gsc.s3c" would be reported as not found instead of as a
  // mismatch. A name with a slash is also left for IsValid to reject with its own message.
  if (extension != prov + "c" && extension != "s3c" && extension != "gsc" && extension != "azc" &&
      name.find('/') == std::string::npos)
    candidate = name + "." + prov + "c";
  Status status = IsValid(prov, cred_dir, candidate);
  if (status)
    *stored = candidate;
  return status;
}

// Returns bare names from all given providers in one list. Unknown providers are skipped, but a
// credstore that cannot be opened ends the call, with the names found before it still in the list.
Status ReadImported(const std::vector<std::string>& providers, const std::string& cred_dir,
                    std::vector<std::string>* names) {
  for (const auto& prov : providers) {
    if (!IsProvider(prov))
      continue;
    std::vector<std::string> found;
    if (!ListNames(cred_dir + prov + "/credstore/", &found))
      return Status::Fail("[Error] " + StoreError());
    for (auto& name : found)
      if (name != "_public_." + prov + "c")
        names->push_back(name);
  }
  return Status::Ok();
}

Status ReadImportedWithProvider(const std::vector<std::string>& providers,
                                const std::string& cred_dir, std::vector<CredentialFile>* files) {
  std::vector<std::string> names;
  Status status = ReadImported(providers, cred_dir, &names);
  if (!status)
    return status;
  for (const auto& name : names) {
    const auto dot = name.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    // ReadImported does not say which directory a name came from, so the provider is taken from
    // the extension: "keys.azc" gives "az". Files with other extensions are left out.
    if (ext == "s3c" || ext == "gsc" || ext == "azc") {
      const std::string prov = ext.substr(0, 2);
      files->push_back({cred_dir + prov + "/credstore/" + name, prov});
    }
  }
  return Status::Ok();
}

// Builds one display row per record and reports in *longest the length of the longest URI in
// bytes, at least 1 even for an empty list. Unknown providers are skipped, as are records that
// cannot be parsed and names without an extension.
Status ReadPairings(const std::vector<std::string>& providers, const std::string& cred_dir,
                    std::vector<PairedURI>* pairings, size_t* longest) {
  *longest = 1;
  for (const auto& prov : providers) {
    if (!IsProvider(prov))
      continue;
    const std::string dir = cred_dir + prov + "/bucketstore/";
    std::vector<std::string> names;
    if (!ListNames(dir, &names))
      return Status::Fail("[Error] " + StoreError());
    for (const auto& name : names) {
      PairedURI paired;
      const std::string path = dir + name;
      // A name was listed but its path does not resolve, as with a dangling link or a record
      // removed meanwhile. It is still shown, with the current time in place of a creation time.
      if (!PathExists(path)) {
        paired.Cred = "<invalid>";
        paired.Billing = "bucket/container owner";
        paired.Ctime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      } else {
        BucketAttrs attrs;
        if (!ReadRecord(path, &attrs))
          continue;
        const std::string full = FullCredPath(cred_dir, attrs.Credpath);
        // The credential file decides what is shown. A stored SAS is considered only when that
        // file is missing, and only for az with a leading question mark; its signature is masked
        // before it reaches the list.
        if (!attrs.Credpath.empty() && PathExists(full)) {
          const std::string base = BaseName(full);
          paired.Cred = base.rfind("_public_", 0) == 0 ? "public access" : base;
          // S3 records store the owner's case as "BucketOwner": every cloud shows it alike.
          paired.Billing = attrs.Billing.empty() || attrs.Billing == "BucketOwner"
                               ? "bucket/container owner"
                               : attrs.Billing;
        } else {
          paired.Cred = prov == "az" && !attrs.SAS.empty() && attrs.SAS[0] == '?'
                            ? "SAS: " + MaskSas(attrs.SAS)
                            : "<invalid>";
          paired.Billing = "bucket/container owner";
        }
        paired.Ctime_ns = FileCreationTimeNs(path);
      }
      if (!LocalURIToURI(name, &paired.URI))
        continue;
      *longest = std::max(*longest, paired.URI.size());
      pairings->push_back(paired);
    }
  }
  return Status::Ok();
}

// Works from the record names alone, so pairings with unreadable records or missing credentials
// are included, unlike the filtered rows of ReadPairings. Providers are not checked here: an
// unknown one fails when its directory cannot be opened.
Status ReadPairedURIs(const std::vector<std::string>& providers, const std::string& cred_dir,
                      std::vector<std::string>* uris) {
  for (const auto& prov : providers) {
    std::vector<std::string> names;
    if (!ListNames(cred_dir + prov + "/bucketstore/", &names))
      return Status::Fail(StoreError());
    for (const auto& name : names) {
      std::string uri;
      if (LocalURIToURI(name, &uri))
        uris->push_back(uri);
    }
  }
  return Status::Ok();
}

}  // namespace tovi::mgr
