#include "tovifs/cloud/GSPathSupport.h"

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

}  // namespace tovi
