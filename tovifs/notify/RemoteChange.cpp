// Checks of received change events.
#include "tovifs/notify/RemoteChange.h"

#include <atomic>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/notify/ChannelIdentity.h"

namespace tovi::notify {
namespace {

// Counts the refusals made through Refuse since the process started; it only grows. Atomic, so
// RefusedRemoteEvents can read it from any thread.
std::atomic<uint64_t> g_refused{0};

// A relative name a peer may give: no scheme, no NUL, no "." or ".." component, no "\" (a
// plain character in our names, but a separator to other clients).
bool SafeRelativeName(const std::string& name) {
  if (name.find("://") != std::string::npos || name.find('\0') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    return false;
  }
  size_t start = 0;
  // Walks the name one component at a time: "a/../b" gives "a", then "..", and is refused. Empty
  // components pass, so "", "a/" and "a//b" are accepted here, and a caller that needs a name must
  // test for emptiness itself.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    // Compares whole components, so names such as "a..b" or "..." stay allowed.
    if (part == "." || part == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Always returns false, so a check can count, log and fail in one return statement. `reason` may
// be null.
bool Refuse(const FsEvent& event, const std::string& base, const char* why,
            std::string* reason) {
  g_refused.fetch_add(1);
  LogPrintf(kLogWarning,
            "[FileSyncManager] Refused received event type=0x%02x (%s) arg1='%s' arg2='%s' "
            "for '%s': %s",
            event.event_, FsEventTypeName(event.event_).c_str(), event.arg1_.c_str(),
            event.arg2_.c_str(), base.c_str(), why);
  if (reason != nullptr) *reason = why;
  return false;
}

// Whether `uri` (normalised) is the bucket root `root` or lies below it.
bool InsideRoot(const std::string& uri, const std::string& root) {
  return uri == root || (uri.size() > root.size() && uri.compare(0, root.size(), root) == 0 &&
                         uri[root.size()] == '/');
}

}  // namespace

// Puts exactly one slash at the joint: "d/" and "/f" give "d/f", as do "d" and "f". An empty side
// returns the other unchanged.
std::string JoinPath(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (name.empty()) return base;
  const bool b = base.back() == '/';
  const bool n = name.front() == '/';
  if (b && n) return base + name.substr(1);
  if (b || n) return base + name;
  return base + "/" + name;
}

uint64_t RefusedRemoteEvents() { return g_refused.load(); }

std::string CloudUriToCorePath(const std::string& uri) {
  if (uri.size() >= 5 && uri.compare(2, 3, "://") == 0) {
    return "/tovi/" + uri.substr(0, 2) + "/" + uri.substr(5);
  }
  return uri;
}

// Use `out` only when the result is true: a rename refused for its new name has already filled
// path and is_dir.
bool ResolveRemoteChange(const FsEvent& event, const std::string& base, RemoteChange* out,
                         std::string* reason) {
  *out = RemoteChange();
  const std::string base_uri = NormalizeCloudUri(base);
  const std::string root = SplitBucketRoot(base_uri).first;
  if (root.empty()) {
    return Refuse(event, base, "the watched location has no bucket", reason);
  }
  if (event.event_ == FsEvent::EMPTY) {
    return true;  // nothing to do
  }
  if (!SafeRelativeName(event.arg1_)) {
    return Refuse(event, base, "the name is not a plain path inside the location", reason);
  }
  // Compares the whole event value, not single bits, so a MODIFIED_TIME without IS_DIR is no
  // directory event and goes on to the switch below.
  const bool directory_event = event.event_ == FsEvent::MULTIPLE_CHANGES ||
                               event.event_ == (FsEvent::IS_DIR | FsEvent::MODIFIED_TIME);
  // A directory event may have an empty name, which then stands for the bucket root itself.
  if (!directory_event && event.arg1_.empty()) {
    return Refuse(event, base, "no name", reason);
  }
  // Directory events name a directory relative to the bucket root; the others a name relative
  // to the watched location.
  const std::string joined =
      NormalizeCloudUri(JoinPath(directory_event ? root + "/" : base_uri + "/", event.arg1_));
  if (!InsideRoot(joined, root)) {
    return Refuse(event, base, "the path leaves the bucket", reason);
  }
  out->path = joined;
  out->is_dir = (event.event_ & FsEvent::IS_DIR) != 0;
  if (directory_event) {
    out->kind = RemoteChange::kDirectory;
    out->is_dir = true;
    return true;
  }
  switch (event.event_ & 3) {
    case FsEvent::CREATED:
      out->kind = RemoteChange::kCreated;
      return true;
    case FsEvent::DELETED:
      out->kind = RemoteChange::kDeleted;
      return true;
    case FsEvent::RENAME: {
      // The new name is a full URI, not relative like arg1_, so it is split and its root must
      // equal the watched one. Moves across buckets are refused.
      const std::string& to = event.arg2_;
      if (to.find('\0') != std::string::npos) {
        return Refuse(event, base, "the new name holds a NUL", reason);
      }
      auto [to_root, to_path] = SplitBucketRoot(NormalizeCloudUri(to));
      if (to_root != root) {
        return Refuse(event, base, "the new name is in another bucket or scheme", reason);
      }
      if (!SafeRelativeName(to_path.substr(1))) {
        return Refuse(event, base, "the new name is not a plain path inside the bucket", reason);
      }
      out->kind = RemoteChange::kRenamed;
      out->new_path = NormalizeCloudUri(to);
      return true;
    }
    default:
      out->kind = RemoteChange::kAttributes;
      return true;
  }
}

}  // namespace tovi::notify
