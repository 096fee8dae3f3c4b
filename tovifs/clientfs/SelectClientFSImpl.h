// The path selector: the scheme registry, the local file system, the root prefix word and the
// prefix table; and the selector variants (full, light, local-only).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tovifs/clientfs/LocalClientFS.h"
#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/clientfs/SelectClientFS.h"

namespace tovi {

// Prefix table codes: group (0x40 root prefix, 0x80 cloud root over), form (0x20 as
// configured, 0x10 alternative), side (0x02 cloud side, 0x04 mount side).
inline constexpr uint8_t kPrefixRootWord = 0x62;
inline constexpr uint8_t kPrefixRealRootWord = 0x52;
inline constexpr uint8_t kPrefixCloudRoot = 0xA2;
inline constexpr uint8_t kPrefixCloudRootSlash = 0x92;
inline constexpr uint8_t kPrefixMountRoot = 0xA4;

// Hooks of the record store around a fork (installed by whoever owns the store).
struct SelectorForkHooks {
  std::function<void()> prepare;
  std::function<void()> child;
  std::function<void()> parent;
};
void SetSelectorForkHooks(SelectorForkHooks hooks);

// Registry order: shorter names first, then bytewise.
struct SchemeNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
};

// One registry entry: a view of the back end's type name, the owned back end, enabled.
struct SchemeEntry {
  std::string_view name;
  std::unique_ptr<RemoteClientFS> back_end;
  bool enabled = true;
};

// An initial registry entry handed to the constructor.
struct InitialScheme {
  std::string name;
  std::unique_ptr<RemoteClientFS> back_end;
  bool enabled = true;
};

// Thread safety: see SelectClientFS. Registration, enabling and the prefix setters are for
// start-up; afterwards the object is only read.
class SelectClientFSImpl : public SelectClientFS {
 public:
  // Takes the back ends of initial (for a name given twice the first wins; later ones stay in
  // the caller's list), creates the local file system with an empty root and calls
  // SetRootPrefix("tovi", 0).
  explicit SelectClientFSImpl(std::vector<InitialScheme>& initial);
  SelectClientFSImpl();
  ~SelectClientFSImpl() override;

  SelectResult Select(const char* path, int8_t level, bool use_root) override;
  std::string ToCloudPath(const char* path, int8_t level, bool use_root) override;
  std::string Resolve(const char* path, uint32_t flags, int8_t level, bool use_root,
                      ClientFS** back_end_out, uint32_t* info_out) override;
  std::vector<std::pair<ClientFS*, std::string>> GetEnabledSchemes() override;
  ClientFS* GetLocalClientFS() override { return local_.get(); }
  uint8_t CloudSchemesAllowed() override { return cloud_schemes_; }
  void OnForkPrepare() override;
  void OnForkChild() override;
  void OnForkParent() override;
  void Shutdown(uint32_t flags) override;
  void StartBackground() override;
  void* SetPinStateCallback(void* callback, void* opaque) override;

  // Stores mode as the rule mode; while cloud schemes are allowed a non-empty word becomes the
  // root word (word receives the previous one) and an empty word restores "tovi". Recomputes
  // the real root word and returns it.
  std::string SetRootPrefix(std::string& word, int32_t mode);
  std::string SetRootPrefix(const char* word, int32_t mode);
  // Sets (or with enable false, empties) the cloud-root-over entries. Returns the cloud root.
  std::string SetCloudRootOver(const std::string& cloud_path, const std::string& mount_path,
                               int32_t enable);
  // Registers back_end under its type name (taking it) unless the name is taken or cloud
  // schemes are not allowed; true when it was taken.
  bool AddClientFS(std::unique_ptr<RemoteClientFS>& back_end);
  bool HasScheme(std::string_view name) const;
  void SetSchemeEnabled(std::string_view name, bool enabled);
  void SetCloudSchemesAllowed(bool allowed) { cloud_schemes_ = allowed ? 1 : 0; }
  // Points the working directory used by level 3 and Resolve at text (null: the process's).
  void SetWorkingDirectoryOverride(const std::string* text) { cwd_override_ = text; }
  // Rewrites a mount-side cloud-root-over prefix of path into its cloud-side form; true when
  // it did. False at once while the rule mode is 0.
  bool MatchPathRule(const char* path, std::string& inout);
  ClientFS* GetAuxiliaryClientFS() { return auxiliary_.get(); }

  // The 64-bit device identifier of path (MakePathInodeNumber).
  static uint64_t PathDeviceId(const char* prefix, const char* path);

  const std::string& RootWord() const { return prefixes_.at(kPrefixRootWord); }
  const std::string& RealRootWord() const { return prefixes_.at(kPrefixRealRootWord); }
  const std::map<uint8_t, std::string>& PrefixTable() const { return prefixes_; }
  // The working directory for level 3 and Resolve ("" when it cannot be read).
  std::string WorkingDirectory() const;
  int32_t RuleMode() const { return rule_mode_; }

  // The result of the scheme matcher: the registered back end and the index of the
  // remainder in the path; back_end null for no match.
  struct Match {
    RemoteClientFS* back_end = nullptr;
    size_t remainder = 0;
  };
  Match MatchScheme(const std::string& path, int8_t level, bool use_root) const;

 private:
  std::unique_ptr<LocalClientFS> local_;
  std::unique_ptr<ClientFS> auxiliary_;  // stays null; honoured by callers
  std::map<std::string, SchemeEntry, SchemeNameLess> registry_;
  uint8_t cloud_schemes_ = 1;
  std::map<uint8_t, std::string> prefixes_;
  const std::string* cwd_override_ = nullptr;  // not owned
  int32_t rule_mode_ = 0;
  bool fork_locked_ = false;
};

// Lexical normalisation of a "/"-separated text, in place ("//", "/./", "/../", trailing "/."
// and "/.."; leading ".." components of a relative text stay). Returns the first changed
// index, or std::string::npos when unchanged.
size_t NormalisePath(std::string& text);

// Factories of the cloud back ends the full and light selectors register ("s3", "gs", "az"),
// installed by the cloud back-end libraries at start-up; a name without a factory is skipped.
using CloudBackEndFactory = std::function<std::unique_ptr<RemoteClientFS>()>;
void RegisterCloudBackEndFactory(const std::string& name, CloudBackEndFactory factory);
// The factory registered under `name`; empty when there is none.
CloudBackEndFactory RegisteredCloudBackEndFactory(const std::string& name);

// The selector the core builds: the registered cloud back ends "s3", "gs", "az", in that
// order, all enabled.
class SelectFullClientFSImpl : public SelectClientFSImpl {
 public:
  SelectFullClientFSImpl();
};

// The same back ends as the full variant.
class SelectLightClientFSImpl : public SelectClientFSImpl {
 public:
  SelectLightClientFSImpl();
};

// No back ends: every path goes to the local file system.
class SelectLocalOnlyClientFSImpl : public SelectClientFSImpl {
 public:
  SelectLocalOnlyClientFSImpl() = default;
};

// Backslashes become "/", except a leading "\\" (a network form) of a text longer than two
// characters. Shared by the selector and the link resolver.
void ForwardSlashes(std::string& text);

}  // namespace tovi
