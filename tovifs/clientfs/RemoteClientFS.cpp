// Base answers of the object-storage back ends.
#include "tovifs/clientfs/RemoteClientFS.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tovi {

uint32_t PackShortName(const char* text, size_t length) {
  uint32_t code = 0;
  int shift = 24;
  for (size_t i = 0; text != nullptr && i < length && shift >= 0; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c)) {
      break;
    }
    code |= static_cast<uint32_t>(c) << shift;
    shift -= 8;
  }
  return code;
}

uint64_t MakeBucketDeviceId(const char* prefix, const char* path) {
  std::string name = path != nullptr ? path : "";
  std::string text;
  if (prefix != nullptr && prefix[0] != '\0') {
    if (!name.empty() && name.back() == '/') {
      name.pop_back();
    }
    text = std::string(prefix) + name;
  } else {
    text = name;
  }
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  const uint64_t c0 = name.size() > 0 ? static_cast<unsigned char>(name[0]) : 0;
  const uint64_t c1 = name.size() > 1 ? static_cast<unsigned char>(name[1]) : 0;
  return (hash & 0x0000FFFFFFFFFFFFull) | (c0 << 56) | (c1 << 48) | 0x8000000080000000ull;
}

std::mutex& GetClientManagerLock() {
  static std::mutex mutex;  // guards first creation of the cloud client managers
  return mutex;
}

std::unique_ptr<NFSFileAttrib> RemoteClientFS::newStat(const char* path) {
  PosixStat st;
  if (stat(path, st, false, nullptr) != 0) {
    return nullptr;
  }
  auto attrib = std::make_unique<NFSFileAttrib>();
  attrib->SetFromStat(st);
  return attrib;
}

int RemoteClientFS::stat(const char*, PosixStat& st, bool, bool*) {
  st = PosixStat{};
  errno = ENOTSUP;
  return -1;
}

bool RemoteClientFS::isOfType(const char* path, bool non_directory) {
  PosixStat st;
  if (stat(path, st, false, nullptr) != 0) {
    return false;
  }
  const uint32_t type = st.st_mode & S_IFMT;
  return non_directory ? (type == S_IFREG || type == S_IFLNK) : type == S_IFDIR;
}

bool RemoteClientFS::getPathLimits(const char*, uint64_t& max_path, uint64_t& max_name) {
  max_path = 1024;
  max_name = 1024;
  return true;
}

bool RemoteClientFS::setXattr(const char*, const char*, const void*, uint64_t, int) {
  errno = ENOTSUP;
  return false;
}

bool RemoteClientFS::getXattr(const char*, const char*, void*, uint64_t&) {
  errno = ENOTSUP;
  return false;
}

bool RemoteClientFS::listXattr(const char*, std::vector<std::string>&) {
  errno = ENOTSUP;
  return false;
}

bool RemoteClientFS::removeXattr(const char*, const char*) {
  errno = ENOTSUP;
  return false;
}

bool RemoteClientFS::pathQuery(const char*, int64_t) {
  errno = ENOTSUP;
  return false;
}

uint32_t RemoteClientFS::FsTypeCode() const {
  const std::string_view name = FsTypeName();
  return PackShortName(name.data(), name.size());
}

std::string RemoteClientFS::ToCloudUri(const char* remainder) const {
  const std::string name(FsTypeName());
  if (remainder == nullptr || remainder[0] == '\0' || std::strcmp(remainder, "/") == 0) {
    return name + "://";
  }
  const char* scheme_end = std::strstr(remainder, "://");
  if (scheme_end != nullptr && scheme_end != remainder) {
    bool is_scheme = true;
    for (const char* p = remainder; p < scheme_end; ++p) {
      if (*p == '/' || *p == '\\') {
        is_scheme = false;
        break;
      }
    }
    if (is_scheme) {
      return remainder;
    }
  }
  return name + "://" + remainder;
}

}  // namespace tovi
