/*
 * Builds directory and parent texts of cloud paths, turns a bucket's credentials into listing
 * settings and name limits, and answers sized integer reads. The functions keep no state of their
 * own and can be called in any order.
 */
#include "tovifs/cloud/GSPathSupport.h"

#include <cstring>
#include <thread>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/foundation/CloudOptions.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

std::string CloudDirText(std::string text) {
  while (text.size() > 1 && text.back() == '/' && text[text.size() - 2] == '/') text.pop_back();
  if (!text.empty() && text.back() != '/') text.push_back('/');
  return text;
}

std::string CloudParentDir(const std::string& cloud) {
  const std::string path = NoTrailingSlash(cloud);
  const size_t scheme = path.find("://");
  const size_t first = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash < first) return CloudDirText(path);
  return path.substr(0, slash + 1);
}

void FillProviderTopStat(const char* top, uint32_t device, PosixStat& st) {
  StatOfTop(device, MakePathInodeNumber(nullptr, top), st);
}

ListingSettings CredentialListingSettings(const Credentials& credentials) {
  ListingSettings settings;
  settings.maxPathElement = credentials.max_path_element_size;
  settings.maxPath = credentials.max_path_size;
  settings.splitAt = credentials.split_at;
  settings.posixMode =
      credentials.posix_mode == Credentials::None ? Credentials::NotSet : credentials.posix_mode;
  settings.forcePosix = IsPosixForced();
  return settings;
}

void CredentialPathLimits(const Credentials& credentials, uint64_t& max_path,
                          uint64_t& max_name) {
  // Zero or negative limits become 0, since a cast of -1 would give a huge unsigned limit.
  const auto positive = [](int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : uint64_t{0}; };
  max_name = positive(credentials.max_path_element_size);
  max_path = positive(credentials.max_path_size);
}

bool WriteSizedInteger(void* buffer, uint64_t& size, uint64_t value) {
  const auto put = [buffer](auto v) { std::memcpy(buffer, &v, sizeof v); };
  switch (size) {
    case 0:
      // A size query returns before the buffer is touched.
      size = 4;
      return true;
    case 1:
      errno = ERANGE;
      return false;
    case 2:
    case 3:
      // The cast keeps the low 16 bits: 70000 is written as 4464.
      put(static_cast<uint16_t>(value));
      size = 2;
      return true;
    case 8:
      put(value);
      return true;
    default:
      put(static_cast<uint32_t>(value));
      size = 4;
      return true;
  }
}

}  // namespace tovi
