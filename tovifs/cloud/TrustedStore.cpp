// Reading the credential store's pairing records and credential paths.
#include "tovifs/cloud/TrustedStore.h"

#include "tovifs/foundation/TrustedFile.h"

namespace tovi {
namespace {

// Compares whole path elements, so "a..b" and "..." pass while "a/.." is caught. A NUL is refused
// because a C call would see the path end there.
bool HasDotDotOrNul(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return true;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// An empty directory stays empty; adding the slash would turn it into the root.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') {
    dir += '/';
  }
  return dir;
}

}  // namespace

// Goes from the top down and stops at the first refused directory. For store "/s" and path
// "/s/az/f" it checks "/s/" and "/s/az/"; the last element "f" is not checked here.
std::string StoreDirectoriesProblem(const std::string& store, const std::string& path) {
  const std::string base = WithSlash(store);
  std::string dir = base;
  std::string reason = UntrustedDirectoryReason(dir);
  if (!reason.empty()) {
    return "the credential store " + dir + " is refused: it " + reason;
  }
  // For a path that does not begin with the store only the store itself is checked.
  if (path.compare(0, base.size(), base) != 0) {
    return "";
  }
  size_t at = base.size();
  for (;;) {
    const size_t slash = path.find('/', at);
    if (slash == std::string::npos) {
      return "";
    }
    dir = path.substr(0, slash + 1);
    reason = UntrustedDirectoryReason(dir);
    if (!reason.empty()) {
      return "the credential store directory " + dir + " is refused: it " + reason;
    }
    at = slash + 1;
  }
}

// The directories are checked before the file is opened, and *record is written only on success.
bool ReadPairingRecord(const std::string& store, const std::string& path, nlohmann::json* record,
                       std::string* problem) {
  std::string why = StoreDirectoriesProblem(store, path);
  if (!why.empty()) {
    *problem = why;
    return false;
  }
  TrustedFileRule rule;
  rule.max_bytes = kMaxPairingRecordBytes;
  std::string text;
  if (!ReadTrustedFile(path, rule, &text, &why)) {
    *problem = "the pairing record " + path + " is refused: it " + why;
    return false;
  }
  // Exceptions are switched off, so a syntax error shows as a discarded value.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    *problem = "the pairing record " + path + " is refused: it is not a JSON object";
    return false;
  }
  *record = std::move(parsed);
  return true;
}

std::string StoreCredentialPath(const std::string& store, const std::string& credpath,
                                std::string* problem) {
  const std::string base = WithSlash(store);
  std::string full = credpath;
  if (!full.empty() && full[0] != '/') {
    full = base + full;
  }
  // The slash at the end of base keeps "/store2/x" from passing as part of "/store". The length
  // test refuses the store directory itself.
  if (base.empty() || HasDotDotOrNul(credpath) || full.size() <= base.size() ||
      full.compare(0, base.size(), base) != 0) {
    *problem = "the credential path \"" + credpath.substr(0, credpath.find('\0')) +
               "\" lies outside the credential store " + base;
    return "";
  }
  const std::string why = StoreDirectoriesProblem(base, full);
  if (!why.empty()) {
    *problem = why;
    return "";
  }
  return full;
}

}  // namespace tovi
