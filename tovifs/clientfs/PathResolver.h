// Path resolution with link following: SelectClientFSImpl::Resolve and the prefix rules it
// shares with SelectClientFSImpl::MatchPathRule.
//
// Resolve turns a path into its final form: "<scheme>://<bucket>/<key>" when a registered back
// end serves it, or an absolute, cleaned local path. It makes relative local paths absolute
// against the working directory (unless a mount point is known), maps the mount point
// (LX_MOUNTPOINT / LX_MOUNTSUBDIR, read once set) back into the namespace, removes "//", "/./" and
// "/../" steps and follows the links the back ends report (readlink), with loop detection
// (ELOOP) and a budget of 1000 changing passes, after which the text is returned as it stands.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tovi {

// Prefix rules built from a selector's prefix table: code -> absolute text without a trailing
// "/"; duplicates of an earlier root-word or cloud-root text are left out.
using PrefixRules = std::map<uint8_t, std::string>;
PrefixRules BuildPrefixRules(const std::map<uint8_t, std::string>& prefix_table);

// The first rule (code order) whose text equals text (a trailing "/" of text ignored); 0 when
// none. matched receives the rule text.
uint8_t ExactRule(const PrefixRules& rules, const std::string& text, std::string* matched);
// The partner rule of code (the other form of the same prefix), or code itself.
uint8_t PartnerRule(const PrefixRules& rules, uint8_t code);

// The mount point pair, read from the environment once the front end has set it (empty when
// not used, or not set yet).
struct MountPointInfo {
  std::string mount_point;
  std::string subdir;
};
const MountPointInfo& GetMountPointInfo();

// `path` (absolute) in the namespace when it lies in the mount point (equals it or continues
// with "/" after it): the mount point replaced by the subdirectory the mount shows. Empty when
// no mount point is known or the path lies outside it. A path that a program gives in the mount
// is served by this process: resolving it through the local file system would call into the
// mount itself, and wait for ever when the kernel holds the directories of the request served.
std::string MountPathInNamespace(const MountPointInfo& mount, const std::string& path);

}  // namespace tovi
