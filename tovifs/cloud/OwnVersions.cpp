#include "tovifs/cloud/OwnVersions.h"

#include <array>
#include <mutex>
#include <unordered_map>

namespace tovi {
namespace {

// What a queued delete needs is recent: the stores of names removed soon after. Bounded, so
// that a mount storing many files keeps little (each name costs a few hundred bytes).
constexpr size_t kNamesKept = 4096;
// A name's last versions: its store, and one more that ends after the unlink, at most.
constexpr size_t kVersionsPerName = 3;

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

// The noted version of `name` in `bucket` that `match` takes, or null. Called under g_mutex.
template <typename Match>
const Version* FindLocked(const std::string& bucket, const std::string& name, Match match) {
  const auto it = g_versions.find(Key(bucket, name));
  if (it == g_versions.end())
    return nullptr;
  for (const Version& kept : it->second.kept) {
    if (match(kept))
      return &kept;
  }
  return nullptr;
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
  return FindLocked(bucket, name, [&](const Version& v) { return v.version == version; }) !=
         nullptr;
}

std::string OwnVersionOfTag(const std::string& bucket, const std::string& name,
                            const std::string& tag) {
  if (tag.empty())
    return std::string();
  std::lock_guard<std::mutex> lock(g_mutex);
  const Version* found = FindLocked(bucket, name, [&](const Version& v) { return v.tag == tag; });
  return found != nullptr ? found->version : std::string();
}

}  // namespace tovi
