#include "tovifs/cloud/OwnVersions.h"

#include <array>
#include <mutex>
#include <unordered_map>

namespace tovi {
namespace {

constexpr size_t kNamesKept = 20000;
// A name's last versions: a file rewritten while its delete waits stores a few at most.
constexpr size_t kVersionsPerName = 4;

struct Version {
  std::string version;
  std::string tag;
};

struct Versions {
  std::array<Version, kVersionsPerName> kept;
  size_t next = 0;
};

std::mutex g_mutex;
std::unordered_map<std::string, Versions> g_versions;  // guarded by g_mutex

std::string Key(const std::string& bucket, const std::string& name) {
  return bucket + '/' + name;
}

}  // namespace

void NoteOwnVersion(const std::string& bucket, const std::string& name, const std::string& version,
                    const std::string& tag) {
  if (version.empty())
    return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_versions.size() >= kNamesKept)
    g_versions.clear();
  Versions& v = g_versions[Key(bucket, name)];
  for (Version& kept : v.kept) {
    if (kept.version == version) {
      if (!tag.empty())
        kept.tag = tag;
      return;
    }
  }
  v.kept[v.next] = Version{version, tag};
  v.next = (v.next + 1) % kVersionsPerName;
}

bool IsOwnVersion(const std::string& bucket, const std::string& name, const std::string& version) {
  if (version.empty())
    return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_versions.find(Key(bucket, name));
  if (it == g_versions.end())
    return false;
  for (const Version& kept : it->second.kept) {
    if (kept.version == version)
      return true;
  }
  return false;
}

std::string OwnVersionOfTag(const std::string& bucket, const std::string& name,
                            const std::string& tag) {
  if (tag.empty())
    return std::string();
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_versions.find(Key(bucket, name));
  if (it == g_versions.end())
    return std::string();
  for (const Version& kept : it->second.kept) {
    if (kept.tag == tag)
      return kept.version;
  }
  return std::string();
}

}  // namespace tovi
