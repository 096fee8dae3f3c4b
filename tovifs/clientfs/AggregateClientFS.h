// One ClientFS over a whole selector: each operation selects the back end of its path (level
// 1, no root forms) and forwards the remainder. Two-path operations work only within one back
// end: rename and link fail with EXDEV, copy and remoteCopy with ENOTSUP across back ends.
#pragma once

#include "tovifs/clientfs/ClientFS.h"
#include "tovifs/clientfs/SelectClientFS.h"

namespace tovi {

// Thread-safe as far as the back ends are; the selector is only read.
class AggregateClientFS : public ClientFS {
 public:
  explicit AggregateClientFS(SelectClientFS* selector = nullptr) : selector_(selector) {}
  void SetSelector(SelectClientFS* selector) { selector_ = selector; }
  SelectClientFS* Selector() const { return selector_; }

  int rm(const char* path) override;
  bool setXattr(const char* path, const char* name, const void* value, uint64_t size,
                int flags) override;
  bool getXattr(const char* path, const char* name, void* buffer, uint64_t& size) override;
  bool listXattr(const char* path, std::vector<std::string>& names) override;
  bool removeXattr(const char* path, const char* name) override;
  int mkdir(const char* path, uint32_t mode) override;
  int rmdir(const char* path) override;
  int rename(const char* old_path, const char* new_path, bool no_replace) override;
  std::unique_ptr<ClientFile> open(const char* path, int flags, uint32_t mode) override;
  int readDir(const char* path, DirListing& listing, bool prefetch) override;
  std::unique_ptr<ClientFile> openExclusive(const char* path, int flags, uint32_t mode) override;
  std::unique_ptr<NFSFileAttrib> newStat(const char* path) override;
  int stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) override;
  bool isOfType(const char* path, bool non_directory) override;
  bool utimes(const char* path, const SetAttrRecord& attrs) override;
  // EINVAL and "" for a scheme root (a matched scheme with an empty remainder).
  std::string readlink(const char* path, bool& hard_link) override;
  bool link(const char* existing_path, const char* new_path) override;
  bool copy(const char* source, const char* target, unsigned flags) override;
  // Within one back end, that back end's remoteCopy with the caller's full paths.
  int remoteCopy(const std::string& source, const std::string& target, int64_t length) override;
  ClientFS* sameClientFS(const std::string& first, const std::string& second) override;
  // Stores a target the link's back end can follow (see TranslateLinkTarget).
  bool symlink(const char* target, const char* link_path) override;
  // ENOTSUP, -1 for a null or empty path.
  int statfs(StatfsRecord& record, const char* path) override;
  bool getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) override;
  bool pathQuery(const char* path, int64_t length) override;
  // The back end of `directory` answers.
  std::string currentVersion(const char* path) override;
  // The back end's answer, with the part of `path` before the back end's own path in front.
  std::string otherLinkName(const char* path) override;
  void statListed(const char* directory, const std::vector<std::string>& names,
                  std::vector<ListedStat>& out) override;

  // 1. The selector's Select with level 1 and no root forms.
  virtual SelectResult Select(const char* path);
  // 2 to 6. The selector's operations of the same names.
  virtual void OnForkPrepare();
  virtual void OnForkChild();
  virtual void OnForkParent();
  virtual void Shutdown(uint32_t flags);
  virtual void StartBackground();

  // The text stored for a symbolic link whose target selects (target_fs, target_rest) and
  // whose own path selects (link_fs, link_rest).
  std::string TranslateLinkTarget(ClientFS* target_fs, const char* target_rest,
                                  ClientFS* link_fs, const char* link_rest);

 private:
  bool IsLocal(ClientFS* fs) const;
  SelectClientFS* selector_;  // not owned
};

}  // namespace tovi
