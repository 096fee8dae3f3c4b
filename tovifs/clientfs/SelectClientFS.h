// The path selector interface: which back end serves a path, and which part of the path it
// receives. Levels are those of the urifile mode (0 off, 1 strict, 2 root, 3 pwd, 4 any);
// use_root is the "cloud" switch (the /<root word>/<scheme>/... forms).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tovifs/clientfs/ClientFS.h"

namespace tovi {

// Findings bits of SelectClientFS::Resolve.
inline constexpr uint32_t kResolveMissing = 0x0001;       // last component does not exist
inline constexpr uint32_t kResolveSymlink = 0x0020;       // a symbolic link was read
inline constexpr uint32_t kResolveHardLink = 0x0040;      // a hard link was followed
inline constexpr uint32_t kResolveDotLast = 0x0100;       // last component was "." or ".."
inline constexpr uint32_t kResolveTrailingSlash = 0x0200; // the path ended with "/"
inline constexpr uint32_t kResolveNamespace = 0x0400;     // namespace root / classified cloud
inline constexpr uint32_t kResolveRuleCloudSide = 0x2400; // classification: cloud-side rule
inline constexpr uint32_t kResolveRuleMountSide = 0x4400; // classification: mount-side rule

// Flags of SelectClientFS::Resolve.
inline constexpr uint32_t kResolveFollowLast = 0x01;     // follow a symbolic link at the end
inline constexpr uint32_t kResolveReplaceHard = 0x02;    // replace a hard link at the end
inline constexpr uint32_t kResolveClassify = 0x10;       // classification mode

// A back end and the part of the path it receives (a pointer into the caller's text).
using SelectResult = std::pair<ClientFS*, const char*>;

// Thread safety: after start-up any number of threads read a selector at once; registration
// and enabling happen before the file system serves requests.
class SelectClientFS {
 public:
  SelectClientFS() = default;
  SelectClientFS(const SelectClientFS&) = delete;
  SelectClientFS& operator=(const SelectClientFS&) = delete;

  // 1. The back end of path and the remainder; the local file system and path itself when no
  // registered, enabled scheme claims it. Never fails.
  virtual SelectResult Select(const char* path, int8_t level, bool use_root) = 0;
  // 2, 3.
  virtual ~SelectClientFS() = default;
  // 4. The path as a location text: "<scheme>://<bucket><tail>" for a cloud path, else the
  // cleaned local path.
  virtual std::string ToCloudPath(const char* path, int8_t level, bool use_root) = 0;
  // 5. The final form of path, following links (see PathResolver). Empty with errno on
  // failure (ELOOP for a link loop). back_end_out / info_out may be null.
  virtual std::string Resolve(const char* path, uint32_t flags, int8_t level, bool use_root,
                              ClientFS** back_end_out, uint32_t* info_out) = 0;
  // 6. (back end, scheme name) of every enabled scheme, in registry order.
  virtual std::vector<std::pair<ClientFS*, std::string>> GetEnabledSchemes() = 0;
  // 7.
  virtual ClientFS* GetLocalClientFS() = 0;
  // 8.
  virtual uint8_t CloudSchemesAllowed() = 0;
  // 9 to 11. Fork hooks: prepare holds the client-manager lock until child or parent.
  virtual void OnForkPrepare() = 0;
  virtual void OnForkChild() = 0;
  virtual void OnForkParent() = 0;
  // 12.
  virtual void Shutdown(uint32_t flags) = 0;
  // 13.
  virtual void StartBackground() = 0;
  // 14. Hands callback to every back end; returns the last non-null previous value.
  virtual void* SetPinStateCallback(void* callback, void* opaque) = 0;
};

}  // namespace tovi
