#include "tovifs/cloud/GSPathSupport.h"

#include <cstring>
#include <thread>

#include "common/SharePersist/CommonCacheMetadataMap.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

std::string CloudDirText(std::string text) {
  while (text.size() > 1 && text.back() == '/' && text[text.size() - 2] == '/') text.pop_back();
  if (!text.empty() && text.back() != '/') text.push_back('/');
  return text;
}

std::string CloudFileText(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string CloudParentDir(const std::string& cloud) {
  const std::string path = CloudFileText(cloud);
  const size_t scheme = path.find("://");
  const size_t first = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash < first) return CloudDirText(path);
  return path.substr(0, slash + 1);
}

bool IsBucketLocation(const CLOUDURI& location) {
  return (location.prefix.empty() || location.prefix == "/") && location.name.empty();
}

void FillStatFromRecord(const CloudList::TransportRecord& record, uint32_t device, PosixStat& st) {
  st = PosixStat{};
  st.st_dev = device;
  st.st_ino = record.Hash();
  st.st_mode = record.DefaultMode();
  st.st_nlink = 1;
  st.st_size = static_cast<int64_t>(record.size());
  if (const CloudList::TransportStat* block = record.StatInfo()) {
    st.st_uid = block->uid;
    st.st_gid = block->gid;
    st.st_atim = {block->mtime.sec, block->mtime.nsec};
    st.st_mtim = {block->mtime.sec, block->mtime.nsec};
    st.st_ctim = {block->ctime.sec, block->ctime.nsec};
  } else {
    const int64_t ms = static_cast<int64_t>(record.time());
    st.st_mtim = {ms / 1000, (ms % 1000) * 1000000};
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
  }
  if (st.st_mtim.tv_sec == 0) st.st_mtim = st.st_ctim;
}

void FillProviderTopStat(const char* top, uint32_t device, PosixStat& st) {
  st = PosixStat{};
  st.st_dev = device;
  st.st_ino = MakePathInodeNumber(nullptr, top);
  st.st_mode = S_IFDIR | 0555;
  st.st_nlink = 1;
}

PartSizeOptions CredentialPartSizes(const Credentials& credentials) {
  PartSizeOptions sizes;
  sizes.part_inc_interval = credentials.part_inc_interval;
  sizes.max_part_size_mb = credentials.max_part_size_mb;
  sizes.min_part_size_mb = credentials.min_part_size_mb;
  sizes.part_size_mb = credentials.part_size_mb;
  return sizes;
}

ListingSettings CredentialListingSettings(const Credentials& credentials) {
  ListingSettings settings;
  settings.maxPathElement = credentials.max_path_element_size;
  settings.maxPath = credentials.max_path_size;
  settings.splitAt = credentials.split_at;
  settings.posixMode =
      credentials.posix_mode == Credentials::None ? Credentials::NotSet : credentials.posix_mode;
  return settings;
}

void CredentialPathLimits(const Credentials& credentials, uint64_t& max_path,
                          uint64_t& max_name) {
  const auto positive = [](int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : uint64_t{0}; };
  max_name = positive(credentials.max_path_element_size);
  max_path = positive(credentials.max_path_size);
}

bool WriteSizedInteger(void* buffer, uint64_t& size, uint64_t value) {
  const auto put = [buffer](auto v) { std::memcpy(buffer, &v, sizeof v); };
  switch (size) {
    case 0:
      size = 4;
      return true;
    case 1:
      errno = ERANGE;
      return false;
    case 2:
    case 3:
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

int AwaitCreateMark(CommonCacheMetadataMap& cache, const std::string& path,
                    std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  bool waited = false;
  for (;;) {
    if (!cache.CheckCreateRequested(path)) {
      if (waited) LogPrintf(kLogTrace, "Create completed %s", path.c_str());
      return 0;
    }
    if (!waited) LogPrintf(kLogTrace, "Waiting for create to complete %s", path.c_str());
    waited = true;
    if (std::chrono::steady_clock::now() - start >= limit) {
      LogPrintf(kLogError, "Create of %s did not complete in time", path.c_str());
      errno = EIO;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tovi
