// The aggregate file system.
#include "tovifs/clientfs/AggregateClientFS.h"

#include <cerrno>
#include <cstring>

#include "tovifs/clientfs/RemoteClientFS.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

// Resolves a path through the selector into a back end and a remainder, then lets that back end do
// the work and passes its answer on. Paths are resolved in Select, which is virtual, so an
// override of it redirects the operations built on it. Operations on two paths resolve both and
// compare the back ends by pointer before anything is changed. Symbolic links take an extra step,
// in which the target text is rewritten for the back end that holds the link. The selector pointer
// is the only state, and it must be set before the first operation because no method tests it for
// null.
SelectResult AggregateClientFS::Select(const char* path) { return selector_->Select(path, 1, false); }

// Compares identity, not type: only the very object the selector holds as its local back end
// counts as local.
bool AggregateClientFS::IsLocal(ClientFS* fs) const {
  return fs == selector_->GetLocalClientFS();
}

int AggregateClientFS::rm(const char* path) {
  auto [fs, rest] = Select(path);
  return fs->rm(rest);
}

bool AggregateClientFS::setXattr(const char* path, const char* name, const void* value,
                                 uint64_t size, int flags) {
  // Logs the caller's full path, before Select cuts it down. Null texts are replaced by "" because
  // passing null for %s is undefined.
  if (LogLevelEnabled(kLogAccess)) {
    LogPrintf(kLogAccess, "%s setxattr %s", path != nullptr ? path : "",
              name != nullptr ? name : "");
  }
  auto [fs, rest] = Select(path);
  return fs->setXattr(rest, name, value, size, flags);
}

bool AggregateClientFS::getXattr(const char* path, const char* name, void* buffer,
                                 uint64_t& size) {
  if (LogLevelEnabled(kLogAccess)) {
    LogPrintf(kLogAccess, "%s getxattr %s", path != nullptr ? path : "",
              name != nullptr ? name : "");
  }
  auto [fs, rest] = Select(path);
  // size goes through by reference, so the capacity the caller put in and the length the back end
  // reports use the same variable.
  return fs->getXattr(rest, name, buffer, size);
}

bool AggregateClientFS::listXattr(const char* path, std::vector<std::string>& names) {
  auto [fs, rest] = Select(path);
  return fs->listXattr(rest, names);
}

bool AggregateClientFS::removeXattr(const char* path, const char* name) {
  auto [fs, rest] = Select(path);
  return fs->removeXattr(rest, name);
}

int AggregateClientFS::mkdir(const char* path, uint32_t mode) {
  auto [fs, rest] = Select(path);
  return fs->mkdir(rest, mode);
}

int AggregateClientFS::rmdir(const char* path) {
  auto [fs, rest] = Select(path);
  return fs->rmdir(rest);
}

int AggregateClientFS::rename(const char* old_path, const char* new_path, bool no_replace) {
  auto [from_fs, from_rest] = Select(old_path);
  auto [to_fs, to_rest] = Select(new_path);
  // The test comes before any change, so a refused rename leaves both paths as they were. Once it
  // passes, both remainders are meaningful to the one back end that receives them.
  if (from_fs != to_fs) {
    errno = EXDEV;
    return -1;
  }
  return from_fs->rename(from_rest, to_rest, no_replace);
}

std::unique_ptr<ClientFile> AggregateClientFS::open(const char* path, int flags, uint32_t mode) {
  auto [fs, rest] = Select(path);
  // The caller owns the back end's file object directly; later reads and writes on it do not pass
  // through this class.
  return fs->open(rest, flags, mode);
}

int AggregateClientFS::readDir(const char* path, DirListing& listing, bool prefetch) {
  auto [fs, rest] = Select(path);
  return fs->readDir(rest, listing, prefetch);
}

std::unique_ptr<ClientFile> AggregateClientFS::openExclusive(const char* path, int flags,
                                                             uint32_t mode) {
  auto [fs, rest] = Select(path);
  return fs->openExclusive(rest, flags, mode);
}

std::unique_ptr<NFSFileAttrib> AggregateClientFS::newStat(const char* path) {
  auto [fs, rest] = Select(path);
  return fs->newStat(rest);
}

int AggregateClientFS::stat(const char* path, PosixStat& st, bool hint, bool* posix_mode) {
  auto [fs, rest] = Select(path);
  return fs->stat(rest, st, hint, posix_mode);
}

void AggregateClientFS::statListed(const char* directory, const std::vector<std::string>& names,
                                   std::vector<ListedStat>& out) {
  auto [fs, rest] = Select(directory);
  // The directory is resolved once and its back end answers for all the names; they are not
  // selected one by one.
  fs->statListed(rest, names, out);
}

std::string AggregateClientFS::currentVersion(const char* path) {
  auto [fs, rest] = Select(path);
  return fs->currentVersion(rest);
}

bool AggregateClientFS::isOfType(const char* path, bool non_directory) {
  auto [fs, rest] = Select(path);
  return fs->isOfType(rest, non_directory);
}

bool AggregateClientFS::utimes(const char* path, const SetAttrRecord& attrs) {
  auto [fs, rest] = Select(path);
  return fs->utimes(rest, attrs);
}

std::string AggregateClientFS::otherLinkName(const char* path) {
  if (path == nullptr) return std::string();
  auto [fs, rest] = Select(path);
  // Without a remainder there is no file name to ask about, so the back end is not called.
  if (fs == nullptr || rest == nullptr || rest[0] == '\0') return std::string();
  const std::string other = fs->otherLinkName(rest);
  const size_t length = std::strlen(path);
  // The prefix can be computed only if rest points into path itself. When the selector returned a
  // pointer to other storage, the subtraction below would be meaningless, so the answer goes back
  // without a prefix.
  if (other.empty() || rest < path || rest > path + length) return other;
  // The back end answers in the form of its own part of the path.
  return std::string(path, static_cast<size_t>(rest - path)) + other;
}

std::string AggregateClientFS::readlink(const char* path, bool& hard_link) {
  auto [fs, rest] = Select(path);
  // The local back end is exempt and judges an empty remainder itself. hard_link is cleared here
  // so that the caller does not read a stale value after the failure.
  if (!IsLocal(fs) && (rest == nullptr || rest[0] == '\0')) {
    hard_link = false;
    errno = EINVAL;
    return std::string();
  }
  return fs->readlink(rest, hard_link);
}

bool AggregateClientFS::link(const char* existing_path, const char* new_path) {
  auto [from_fs, from_rest] = Select(existing_path);
  auto [to_fs, to_rest] = Select(new_path);
  if (from_fs != to_fs) {
    errno = EXDEV;
    return false;
  }
  return from_fs->link(from_rest, to_rest);
}

bool AggregateClientFS::copy(const char* source, const char* target, unsigned flags) {
  auto [from_fs, from_rest] = Select(source);
  auto [to_fs, to_rest] = Select(target);
  if (from_fs != to_fs) {
    errno = ENOTSUP;
    return false;
  }
  return from_fs->copy(from_rest, to_rest, flags);
}

int AggregateClientFS::remoteCopy(const std::string& source, const std::string& target,
                                  int64_t length) {
  auto [from_fs, from_rest] = Select(source.c_str());
  auto [to_fs, to_rest] = Select(target.c_str());
  if (from_fs != to_fs) {
    errno = ENOTSUP;
    return -1;
  }
  return from_fs->remoteCopy(source, target, length);
}

ClientFS* AggregateClientFS::sameClientFS(const std::string& first, const std::string& second) {
  auto [first_fs, first_rest] = Select(first.c_str());
  auto [second_fs, second_rest] = Select(second.c_str());
  // The back ends are compared by pointer, and the result stays owned by whoever owns the back
  // end.
  return first_fs == second_fs ? first_fs : nullptr;
}

// Works through the cases from far to near: a link that is not on a remote back end, a target that
// is not remote, another back end, another bucket, and last the same bucket. For a remote link, a
// leading "//" marks text that leaves the link's bucket, while a single "/" starts at the bucket
// root, so the two forms must stay distinct.
std::string AggregateClientFS::TranslateLinkTarget(ClientFS* target_fs, const char* target_rest,
                                                   ClientFS* link_fs, const char* link_rest) {
  const std::string rt = target_rest != nullptr ? target_rest : "";
  // The cast gives null for a null pointer or a back end of another kind, and the tests below rely
  // on that before they use the result.
  auto* target_remote = dynamic_cast<RemoteClientFS*>(target_fs);
  auto* link_remote = dynamic_cast<RemoteClientFS*>(link_fs);
  if (IsLocal(link_fs) || link_remote == nullptr) {
    // A link outside the remote back ends has no bucket to be relative to, so a remote target is
    // stored as its full URI and other targets keep their remainder.
    return target_remote != nullptr && !IsLocal(target_fs) ? target_remote->ToCloudUri(rt.c_str())
                                                           : rt;
  }
  if (IsLocal(target_fs) || target_remote == nullptr) {
    // An absolute target such as "/tmp/x" becomes "///tmp/x", which keeps it apart from a path
    // relative to the bucket root. A relative target is stored unchanged.
    return !rt.empty() && rt[0] == '/' ? "//" + rt : rt;
  }
  if (target_fs != link_fs) {
    return "//" + target_remote->ToCloudUri(rt.c_str());
  }
  // The same back end: the same bucket gives a path relative to the bucket root.
  auto bucket_part = [&](const std::string& rest, int components) {
    // Finds where the bucket part ends. For "acct/box/f" the result is 4 with one component and 8
    // with two; with no further slash, as in "box", it is the whole length.
    size_t end = rest.find('/');
    if (components == 2 && end != std::string::npos) {
      end = rest.find('/', end + 1);
    }
    return end == std::string::npos ? rest.size() : end;
  };
  const std::string link_text = link_rest != nullptr ? link_rest : "";
  // The count is taken from the link's path and used for both texts, which is valid because both
  // lie on the same back end by now.
  const int components =
      link_remote->BucketComponentCount(link_remote->ToCloudUri(link_text.c_str()).c_str());
  const size_t target_end = bucket_part(rt, components);
  const size_t link_end = bucket_part(link_text, components);
  if (rt.substr(0, target_end) != link_text.substr(0, link_end)) {
    return "//" + target_remote->ToCloudUri(rt.c_str());
  }
  // The target is the bucket itself with nothing after it, so the link points at the bucket root.
  if (target_end >= rt.size()) {
    return "/";
  }
  std::string within = rt.substr(target_end);
  // Collapses the slashes after the bucket to one, since a leading "//" would read as the other
  // form. "box//a" gives "/a", and "box/" gives "/".
  size_t run = within.find_first_not_of('/');
  within = "/" + (run == std::string::npos ? std::string() : within.substr(run));
  return within;
}

bool AggregateClientFS::symlink(const char* target, const char* link_path) {
  auto [link_fs, link_rest] = Select(link_path);
  // Compares pointers, not text: they are equal when the selector cut nothing off the link's path.
  // Such a plain local link stores the target exactly as given, without resolving it.
  if (IsLocal(link_fs) && link_rest == link_path) {
    return link_fs->symlink(target, link_path);
  }
  auto [target_fs, target_rest] = Select(target);
  const std::string stored = TranslateLinkTarget(target_fs, target_rest, link_fs, link_rest);
  return link_fs->symlink(stored.c_str(), link_rest);
}

int AggregateClientFS::statfs(StatfsRecord& record, const char* path) {
  // Tested before Select, so an empty path is never answered with the figures of some default back
  // end.
  if (path == nullptr || path[0] == '\0') {
    errno = ENOTSUP;
    return -1;
  }
  auto [fs, rest] = Select(path);
  return fs->statfs(record, rest);
}

bool AggregateClientFS::getPathLimits(const char* path, uint64_t& max_path, uint64_t& max_name) {
  auto [fs, rest] = Select(path);
  return fs->getPathLimits(rest, max_path, max_name);
}

bool AggregateClientFS::pathQuery(const char* path, int64_t length) {
  auto [fs, rest] = Select(path);
  return fs->pathQuery(rest, length);
}

void AggregateClientFS::OnForkPrepare() { selector_->OnForkPrepare(); }
void AggregateClientFS::OnForkChild() { selector_->OnForkChild(); }
void AggregateClientFS::OnForkParent() { selector_->OnForkParent(); }
void AggregateClientFS::Shutdown(uint32_t flags) { selector_->Shutdown(flags); }
void AggregateClientFS::StartBackground() { selector_->StartBackground(); }

}  // namespace tovi
