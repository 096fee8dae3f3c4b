// SelectClientFSImpl::Resolve.
#include "tovifs/clientfs/PathResolver.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <new>
#include <set>

#include "platform/win32/EnvStore.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"

namespace tovi {

namespace {

// Limits the work of one resolution. Each changed pass costs one, and so do repeated splits. When
// it runs out, Run stops and returns the text as it stands; it does not fail.
constexpr int kPassBudget = 1000;

// Tells whether the text after a missing directory is made of slashes and dots only and steps back
// up. "/.." and "/./.." qualify; "/." has no step up, "/../x" names something else, and "/..."
// contains a three-dot name.
bool OnlySlashDotRestCancels(const std::string& rest) {
  if (rest.find_first_not_of("/.") != std::string::npos) {
    return false;
  }
  return rest.find("/..") != std::string::npos && rest.find("...") == std::string::npos;
}

// Among the rules of the root word (code bits 0x42), the first whose text begins with the first
// length characters of text: its code when its text ends there, the code's group bits when it
// continues with "/" there; 0 for none.
uint8_t RootRuleTest(const PrefixRules& rules, const std::string& text, size_t length) {
  for (const auto& [code, rule] : rules) {
    if ((code & 0x42) != 0x42 || rule.size() < length ||
        rule.compare(0, length, text, 0, length) != 0) {
      continue;
    }
    if (rule.size() == length) {
      return code;
    }
    if (rule[length] == '/') {
      // For the rule "/a/b" and the text "/a/x" with length 2, the text has reached a parent of
      // the rule. Clearing the low four bits tells Run so, and it then asks for no new split.
      return static_cast<uint8_t>(code & 0xF0);
    }
  }
  return 0;
}

}  // namespace

// Brings the table into one form that the other rule functions rely on: every text starts with "/"
// and a single trailing "/" is removed, so "word/" becomes "/word". Missing and empty entries give
// no rule.
PrefixRules BuildPrefixRules(const std::map<uint8_t, std::string>& prefix_table) {
  PrefixRules rules;
  std::set<std::string> seen;
  // Table order: root word, real root word, cloud root, cloud root with slash, mount root.
  const uint8_t order[] = {kPrefixRootWord, kPrefixRealRootWord, kPrefixCloudRoot,
                           kPrefixCloudRootSlash, kPrefixMountRoot};
  for (const uint8_t code : order) {
    auto it = prefix_table.find(code);
    if (it == prefix_table.end() || it->second.empty()) {
      continue;
    }
    std::string text = it->second;
    if (text[0] != '/') {
      text.insert(0, "/");
    }
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    }
    // Of equal texts, the first in table order wins. The mount root is exempt and stays in the
    // rules even when it repeats an earlier text.
    if (code != kPrefixMountRoot && seen.count(text) != 0) {
      continue;
    }
    seen.insert(text);
    rules[code] = text;
  }
  return rules;
}

// Compares the whole text, ignoring one trailing "/", and returns 0 when no rule equals it.
// matched is written only on a hit; Run uses its length to replace the front of the path.
uint8_t ExactRule(const PrefixRules& rules, const std::string& text, std::string* matched) {
  std::string key = text;
  if (key.size() > 1 && key.back() == '/') {
    key.pop_back();
  }
  for (const auto& [code, rule] : rules) {
    if (rule == key) {
      if (matched != nullptr) {
        *matched = rule;
      }
      return code;
    }
  }
  return 0;
}

// Finds the rule that a matched one is to be replaced with, by trading bit 0x20 for 0x10 and bit
// 0x02 for 0x01 or 0x04. For 0x62 the candidates are 0x51, 0x61, 0x52, 0x54 and 0x64, and the
// first one present wins. Without a candidate the code itself comes back. A swap clears 0x20 or
// 0x02 and never sets them, so a chain of partners cannot return to its start.
uint8_t PartnerRule(const PrefixRules& rules, uint8_t code) {
  auto present = [&](int c) { return c != code && rules.count(static_cast<uint8_t>(c)) != 0; };
  const int c = code;
  if ((c & 0x20) && (c & 0x02)) {
    const int swapped = (c & ~0x22) | 0x11;
    if (present(swapped)) return static_cast<uint8_t>(swapped);
  }
  if (c & 0x02) {
    const int swapped = (c & ~0x02) | 0x01;
    if (present(swapped)) return static_cast<uint8_t>(swapped);
  }
  if (c & 0x20) {
    const int swapped = (c & ~0x20) | 0x10;
    if (present(swapped)) return static_cast<uint8_t>(swapped);
  }
  if ((c & 0x20) && (c & 0x02)) {
    const int swapped = (c & ~0x22) | 0x14;
    if (present(swapped)) return static_cast<uint8_t>(swapped);
  }
  if (c & 0x02) {
    const int swapped = (c & ~0x02) | 0x04;
    if (present(swapped)) return static_cast<uint8_t>(swapped);
  }
  return code;
}

const MountPointInfo& GetMountPointInfo() {
  // Read once the front end has set it: a resolution that runs before the mount (the core
  // resolves the root path while it starts) must not fix the pair as empty for good.
  static const MountPointInfo kNone;
  static MountPointInfo info;
  static std::atomic<bool> known{false};
  static std::mutex reading;
  // The acquire pairs with the release store below: a thread that sees known as true also sees
  // info completely filled, without taking the lock.
  if (known.load(std::memory_order_acquire)) {
    return info;
  }
  std::lock_guard<std::mutex> lock(reading);
  if (known.load(std::memory_order_relaxed)) {
    return info;
  }
  // The front end sets the pair in the process environment, which the store may not mirror.
  auto variable = [](const char* name) -> std::optional<std::string> {
    if (auto value = win32::EnvStore::Instance().GetEnv(name)) {
      return value;
    }
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto mount = variable("LX_MOUNTPOINT");
  // Returns without setting known, so a later call reads the variables again.
  if (!mount || mount->empty()) {
    return kNone;
  }
  const auto subdir = variable("LX_MOUNTSUBDIR");
  // When both variables are equal, the pair stays empty, and that answer is final because known is
  // still set.
  if (!(subdir && *subdir == *mount)) {
    info.mount_point = *mount;
    if (subdir) {
      info.subdir = *subdir;
    }
  }
  known.store(true, std::memory_order_release);
  return info;
}

// Translates a path below the mount point into the namespace. With mount point "/mnt/x" and subdir
// "/data", "/mnt/x/a" becomes "/data/a" and "/mnt/x" becomes "/data/". "/mnt/xy" is not below it
// and gives "", which is how callers recognize a path outside the mount.
std::string MountPathInNamespace(const MountPointInfo& mount, const std::string& path) {
  std::string point = mount.mount_point;
  while (point.size() > 1 && point.back() == '/') {
    point.pop_back();
  }
  if (point.empty() || path.compare(0, point.size(), point) != 0 ||
      (path.size() > point.size() && path[point.size()] != '/' && point != "/")) {
    return std::string();
  }
  // For a mount point of "/" the whole path is kept, since cutting one character would remove its
  // leading slash.
  std::string rest = path.substr(point == "/" ? 0 : point.size());
  std::string subdir = mount.subdir;
  while (!subdir.empty() && subdir.back() == '/') {
    subdir.pop_back();
  }
  if (rest.empty()) {
    rest = "/";
  }
  return subdir.empty() ? rest : subdir + (rest == "/" ? std::string("/") : rest);
}

// Rewrites a path from the mount side to the cloud side of the path rules, those with bit 0x80.
// The first rule covering the path decides: without bit 0x04 the answer is false, otherwise its
// text is exchanged for that of a rule with bit 0x02. With the rules "/m" and "/c", "/m/a" becomes
// "/c/a". inout is untouched when the result is false.
bool SelectClientFSImpl::MatchPathRule(const char* path, std::string& inout) {
  if (rule_mode_ == 0 || path == nullptr) {
    return false;
  }
  const PrefixRules rules = BuildPrefixRules(prefixes_);
  const std::string text = path;
  for (const auto& [code, rule] : rules) {
    if ((code & 0x80) == 0) {
      continue;
    }
    // The character after the rule text must be "/", so the rule "/m" does not cover "/mx".
    const bool covers = text == rule || (text.size() > rule.size() &&
                                         text.compare(0, rule.size(), rule) == 0 &&
                                         text[rule.size()] == '/');
    if (!covers) {
      continue;
    }
    if ((code & 0x04) == 0) {
      return false;
    }
    for (const auto& [other_code, other_rule] : rules) {
      if ((other_code & 0x80) != 0 && (other_code & 0x02) != 0) {
        inout = other_rule + text.substr(rule.size());
        return true;
      }
    }
    return false;
  }
  return false;
}

namespace {

// The working state of one resolution.
class Resolution {
 public:
  // Takes its own copy of the rules for the whole resolution. An object serves one Run: budget,
  // visited texts and info bits are not reset.
  Resolution(SelectClientFSImpl& selector, const char* path, uint32_t flags, int8_t level,
             bool use_root)
      : selector_(selector),
        original_(path != nullptr ? path : ""),
        flags_(flags),
        level_(level),
        use_root_(use_root),
        rules_(BuildPrefixRules(selector.PrefixTable())) {}

  std::string Run(ClientFS** back_end_out, uint32_t* info_out);

 private:
  // kEnd means that *ended already holds the final text and no component is walked; kContinue
  // leaves the text to walk in work_.
  enum class SplitOutcome { kContinue, kEnd };

  SplitOutcome Split(bool first, std::string* ended);
  // False before the first split too, when back_ is still null.
  bool IsCloud() const { return back_ != nullptr && back_ != selector_.GetLocalClientFS(); }
  // Splices a link target found for the component ending at comp_end. Returns false (with
  // errno) when the resolution must fail.
  bool Splice(std::string& text, size_t comp_start, size_t comp_end, std::string target,
              bool hard, uint32_t flags);
  bool Visit(const std::string& text);
  std::string Fail(int err) {
    errno = err;
    return std::string();
  }

  SelectClientFSImpl& selector_;
  const std::string original_;
  const uint32_t flags_;
  int8_t level_;
  bool use_root_;
  const PrefixRules rules_;

  // The text still being resolved. While a remote back end is chosen, it holds only what follows
  // the bucket; the rest is in prefix_.
  std::string work_;
  std::string prefix_;     // "<scheme>://<bucket>", empty while local
  // Decides what ".." directly after the bucket does: with a text here the path moves above the
  // bucket, and with an empty one the step is dropped. It is cleared when a link target replaces
  // the text it belongs to.
  std::string root_part_;  // the caller's text up to the end of the bucket
  std::string bucket_;     // the bucket text (inside prefix_)
  bool split_done_ = false;
  ClientFS* back_ = nullptr;
  RemoteClientFS* remote_ = nullptr;
  // Where the walk resumes, as an index into work_. Run adds the bucket length to get its index
  // into text.
  size_t pos_ = 0;
  // Asks for a split in the next pass although pos_ is not 0; it has effect only while the text is
  // local.
  bool recheck_ = false;
  uint32_t info_ = 0;
  bool info_replaced_ = false;
  std::set<std::string> visited_;
  int budget_ = kPassBudget;
  bool did_splice_ = false;      // the last Splice replaced text
  bool splice_relative_ = false;  // ... and only the link's own component
};

// Detects link loops by the full text before a splice. A link "a" to "a" turns "/a/x" into "/a/x"
// again, and the second visit fails with ELOOP. Loops that make the text longer each time never
// repeat a key; the pass budget ends those.
bool Resolution::Visit(const std::string& text) {
  const std::string key = prefix_ + "\n" + text;
  if (!visited_.insert(key).second) {
    errno = ELOOP;
    return false;
  }
  return true;
}

// Picks the back end for work_ and cuts off the scheme and bucket. The loop starts over whenever
// work_ was rewritten, since the new text may match differently.
Resolution::SplitOutcome Resolution::Split(bool first, std::string* ended) {
  for (;;) {
    const SelectClientFSImpl::Match m = selector_.MatchScheme(work_, level_, use_root_);
    if (m.back_end != nullptr) {
      const std::string remainder = work_.substr(m.remainder);
      size_t bucket_end = remainder.find_first_of("/\\");
      // Some back ends use two components as the bucket. For "h/b/k" the end moves from 1 to 3 and
      // the bucket is "h/b"; in "h/" nothing follows the separator, so the bucket stays "h".
      if (bucket_end != std::string::npos && m.back_end->BucketComponentCount(remainder.c_str()) == 2 &&
          !(remainder[bucket_end] == '/' && bucket_end + 1 == remainder.size())) {
        bucket_end = remainder.find_first_of("/\\", bucket_end + 1);
      }
      if (bucket_end == std::string::npos) {
        bucket_end = remainder.size();
      }
      const std::string bucket = remainder.substr(0, bucket_end);
      const std::string type_prefix = std::string(m.back_end->FsTypeName()) + "://";
      // A bucket part of "." or "..".
      if (bucket == "..") {
        const size_t bi = m.remainder;
        if (bi >= 3 && work_.compare(bi - 3, 3, "://") == 0) {
          work_.erase(bi, bucket_end < remainder.size() ? 3 : 2);
        } else if (bi >= 1) {
          // Otherwise ".." takes the component before it along. In "/a/b/../x" with the remainder
          // at 5, the slash before "b" is at 2, and erasing five characters from there leaves
          // "/a/x".
          const size_t sep = bi - 1;
          const size_t prev = sep == 0 ? std::string::npos : work_.find_last_of('/', sep - 1);
          const size_t from = prev == std::string::npos ? 0 : prev;
          work_.erase(from, bi + 2 - from);
        } else {
          work_.erase(0, 2);
        }
        if (--budget_ <= 0) {
          *ended = work_;
          return SplitOutcome::kEnd;
        }
        continue;
      }
      if (bucket == ".") {
        *ended = type_prefix;
        back_ = m.back_end;
        remote_ = m.back_end;
        return SplitOutcome::kEnd;
      }
      if (bucket.size() >= 2 && bucket[1] == '/') {
        work_.erase(m.remainder, 2);
        continue;
      }
      back_ = m.back_end;
      remote_ = m.back_end;
      // Built from the back end's type name, so the result has one spelling of the scheme
      // whichever form the caller used.
      prefix_ = type_prefix + bucket;
      bucket_ = bucket;
      const std::string after = remainder.substr(bucket_end);
      // Only the first split records the caller's text, because later ones see text that the walk
      // has rewritten. They cost budget instead.
      if (first || !split_done_) {
        root_part_ = work_.substr(0, m.remainder + bucket_end);
        split_done_ = true;
        if (after.empty()) {
          *ended = prefix_;
          return SplitOutcome::kEnd;
        }
      } else {
        --budget_;
      }
      work_ = after;
      ForwardSlashes(work_);
      return SplitOutcome::kContinue;
    }
    // Local.
    back_ = selector_.GetLocalClientFS();
    // A local text carries no prefix or bucket. Leftovers would be put in front of the result and
    // would make Visit's keys wrong.
    remote_ = nullptr;
    prefix_.clear();
    bucket_.clear();
    const std::string& root = selector_.RootWord();
    const std::string& real = selector_.RealRootWord();
    // The root word alone is answered here, without any look-up. With root word "r" and real root
    // word "q", "/r/" gives "/q/": the trailing slash is kept.
    if (use_root_ && !work_.empty() && work_[0] == '/') {
      const std::string rooted = "/" + root;
      if (work_ == rooted || work_ == rooted + "/") {
        const bool slash = work_.back() == '/' && work_ != "/";
        *ended = real.empty() ? work_ : "/" + real + (slash ? "/" : "");
        info_ = kResolveNamespace;
        info_replaced_ = true;
        return SplitOutcome::kEnd;
      }
      if (!real.empty() && (work_ == "/" + real || work_ == "/" + real + "/")) {
        *ended = work_;
        return SplitOutcome::kEnd;
      }
    }
    // With a root word of several components, its parents end the resolution unchanged as well.
    // For "a/b", both "/a" and "/a/" stop here, while "/a/b" and "/a/x" do not.
    if (!work_.empty() && (root.find('/') != std::string::npos ||
                           real.find('/') != std::string::npos)) {
      const std::string& target = real.empty() ? root : real;
      const std::string text = work_.substr(1);
      if (text.size() < target.size() && target.compare(0, text.size(), text) == 0 &&
          (target[text.size()] == '/' || (!text.empty() && text.back() == '/'))) {
        *ended = work_;
        return SplitOutcome::kEnd;
      }
    }
    if (first || !split_done_) {
      root_part_.clear();
      split_done_ = true;
    } else {
      --budget_;
    }
    return SplitOutcome::kContinue;
  }
}

// Rewrites text for one link and sets did_splice_ when it did; otherwise only info_ records the
// link's kind. The loop runs again only when a hard link's target turns out to be a link itself.
// comp_start matters for relative targets alone.
bool Resolution::Splice(std::string& text, size_t comp_start, size_t comp_end,
                        std::string target, bool hard, uint32_t flags) {
  const size_t bucket_len = bucket_.size();
  for (int depth = 0;; ++depth) {
    ForwardSlashes(target);
    info_ |= hard ? kResolveHardLink : kResolveSymlink;
    if (target.size() > 1 && target.back() == '/') {
      target.pop_back();
    }
    const std::string rest = text.substr(comp_end);
    if (hard) {
      // The target names the linked entry; it may itself be a symbolic link.
      if ((flags & kResolveFollowLast) != 0 && depth < 40 && remote_ != nullptr) {
        bool again_hard = false;
        std::string linked_path = bucket_ + (target.empty() || target[0] == '/' ? "" : "/") + target;
        const std::string next = back_->readlink(linked_path.c_str(), again_hard);
        if (!next.empty()) {
          target = next;
          hard = again_hard;
          continue;
        }
      }
      // Without this flag the text keeps the link's own name and the caller learns of the hard
      // link from info_ alone.
      if ((flags & kResolveReplaceHard) != 0) {
        std::string linked = target;
        if (!linked.empty() && linked[0] != '/' && bucket_len > 0) {
          linked.insert(0, "/");
        }
        text = text.substr(0, bucket_len) + linked + rest;
        root_part_.clear();
        did_splice_ = true;
      }
      return true;
    }
    if ((flags & kResolveFollowLast) == 0) {
      return true;
    }
    if (IsCloud() && target.compare(0, 2, "//") == 0) {
      // A full location or a local path outside the bucket.
      text = target.substr(2) + rest;
      did_splice_ = true;
      back_ = selector_.GetLocalClientFS();
      remote_ = nullptr;
      prefix_.clear();
      bucket_.clear();
      root_part_.clear();
      return true;
    }
    const size_t first_sep = target.find('/');
    const std::string first_comp = target.substr(0, first_sep);
    // An absolute target counts from the bucket: with bucket "b", "/t" and the rest "/x" give
    // "b/t/x". For a local link the bucket length is 0 and the text becomes "/t/x".
    if (!target.empty() && target[0] == '/') {
      text = text.substr(0, bucket_len) + target + rest;
      did_splice_ = true;
      if (IsCloud()) {
        root_part_.clear();
      }
      return true;
    }
    // A first component ending in ":" is not taken as relative to the link's directory; it goes
    // right behind the bucket, or to the front of a local text.
    if (!first_comp.empty() && first_comp.back() == ':') {
      text = text.substr(0, bucket_len) + (bucket_len > 0 ? "/" : "") + target + rest;
      did_splice_ = true;
      return true;
    }
    // Relative to the link's directory.
    text = text.substr(0, comp_start) + target + rest;
    did_splice_ = true;
    splice_relative_ = true;
    // A target of one component, such as "t" or "./t", stays in the link's directory, so
    // root_part_ still fits the text. Longer ones may lead elsewhere and clear it.
    const bool single = target.find('/') == std::string::npos ||
                        (target.compare(0, 2, "./") == 0 &&
                         target.find('/', 2) == std::string::npos);
    if (!single) {
      root_part_.clear();
    }
    return true;
  }
}

// Resolves in passes. A pass walks the components until something has to change, stores the new
// text and starts over, so each rewritten text goes through the same checks. It ends when a pass
// changes nothing or the budget is used up. The result is prefix_ plus work_; an empty string
// means failure with errno set.
std::string Resolution::Run(ClientFS** back_end_out, uint32_t* info_out) {
  work_ = original_;
  ForwardSlashes(work_);
  const MountPointInfo& mount = GetMountPointInfo();
  bool first_pass = true;
  std::string result;
  bool done = false;

  while (!done) {
    bool changed = false;
    bool spliced = false;
    // a. The mount point maps back into the namespace (only after a change).
    if (!first_pass && !mount.mount_point.empty() && back_ == selector_.GetLocalClientFS() &&
        work_.compare(0, mount.mount_point.size(), mount.mount_point) == 0 &&
        (work_.size() == mount.mount_point.size() || work_[mount.mount_point.size()] == '/')) {
      // With mount point "/m" and subdir "/s", "/m/a" becomes "/s/a". Position 0 makes the split
      // below see the new text.
      work_.replace(0, mount.mount_point.size(), mount.subdir);
      pos_ = 0;
    }
    // b. Split.
    if ((pos_ == 0 || recheck_) && (back_ == nullptr || back_ == selector_.GetLocalClientFS())) {
      recheck_ = false;
      std::string ended;
      if (Split(first_pass, &ended) == SplitOutcome::kEnd) {
        result = ended;
        done = true;
        break;
      }
      // Set at every split, so a resolution that fails during the walk still reports the back end
      // it had reached.
      if (back_end_out != nullptr) {
        *back_end_out = back_;
      }
      pos_ = 0;
    }
    first_pass = false;
    // c. Classification mode.
    if ((flags_ & kResolveClassify) != 0 && IsCloud()) {
      // Classification needs no walk behind the bucket: the caller's own text is returned, not the
      // rewritten one.
      info_ = kResolveNamespace;
      info_replaced_ = true;
      result = original_;
      if (back_end_out != nullptr) {
        *back_end_out = back_;
      }
      if (info_out != nullptr) {
        *info_out = info_;
      }
      return result;
    }
    // d. The bucket in front of the text.
    const size_t bucket_len = IsCloud() ? bucket_.size() : 0;
    // Remote look-ups take paths that begin with the bucket, so the walk uses bucket plus work_,
    // and pos is shifted by the same length.
    std::string text = IsCloud() ? bucket_ + work_ : work_;
    size_t pos = pos_ + bucket_len;
    // e. Relative local text becomes absolute.
    if (mount.mount_point.empty() && !IsCloud() && pos == 0 && !text.empty() && text[0] != '/' &&
        !(text.size() > 1 && text[1] == ':')) {
      std::string cwd = selector_.WorkingDirectory();
      if (!cwd.empty()) {
        if (cwd.back() != '/') {
          cwd += '/';
        }
        const std::string before = text;
        // For "./f" the "./" is dropped while joining. "./d/f" keeps it, and the walk removes it
        // as a "." component.
        if (text.compare(0, 2, "./") == 0 && text.find('/', 2) == std::string::npos) {
          text = cwd + text.substr(2);
        } else {
          text = cwd + text;
        }
        ForwardSlashes(text);
        // The now absolute text may begin with a root word, so it needs a new split before the
        // walk.
        if (text != before && use_root_) {
          work_ = text;
          pos_ = 0;
          if (--budget_ <= 0) {
            break;
          }
          continue;
        }
        spliced = text != before;
        changed = changed || spliced;
      }
    }
    // f. Leading "./" and "../" steps stay.
    if (pos == 0) {
      for (;;) {
        if (text.compare(pos, 2, "./") == 0) {
          pos += 2;
        } else if (text.compare(pos, 3, "../") == 0) {
          pos += 3;
        } else {
          break;
        }
      }
    }
    // 3. Component walk.
    bool pass_over = false;  // the pass ended early
    // Ends the link look-ups for the remainder of this pass; "." and ".." are still folded.
    bool stop_lookups = false;
    // Makes the next pass start at position 0 with a new split. Set when the path leaves its
    // bucket and also after a local link was spliced.
    bool left_bucket = false;
    while (!pass_over) {
      if (bucket_len > 0 && pos == bucket_len && pos < text.size() && text[pos] == '/') {
        ++pos;
        continue;
      }
      if (bucket_len == 0 && pos == 0 && !text.empty() && text[0] == '/') {
        if (text.compare(0, 4, "/../") == 0 || text == "/..") {
          // ".." right after a leading "/" of a local text.
          text.erase(0, 3);
          if (text.empty()) {
            text = "/";
          }
          changed = true;
          pass_over = true;
          break;
        }
        ++pos;
        continue;
      }
      const size_t slash = text.find('/', pos);
      // What follows pos is the last component, which is handled after the walk.
      if (slash == std::string::npos) {
        break;
      }
      const std::string comp = text.substr(pos, slash - pos);
      if (comp.empty() || comp == ".") {
        text.erase(pos, comp.size() + 1);
        if (pos == 1 && text.substr(0, text.find('/')).back() != ':') {
          pos = 0;
        }
        changed = true;
        pass_over = true;
        break;
      }
      if (comp == "..") {
        // The first index that ".." may erase back to: behind the bucket and its slash, or behind
        // a leading "/".
        const size_t area = bucket_len > 0 ? bucket_len + 1 : (text[0] == '/' ? 1 : 0);
        if (pos > area) {
          const size_t prev_end = pos - 1;
          const size_t prev_slash = prev_end == 0 ? std::string::npos : text.rfind('/', prev_end - 1);
          size_t prev_start = prev_slash == std::string::npos ? 0 : prev_slash + 1;
          if (prev_start < area) {
            prev_start = area;
          }
          const std::string prev = text.substr(prev_start, prev_end - prev_start);
          if (prev.empty() || prev == "." || prev == "..") {
            pos = slash + 1;
            continue;
          }
          // In "/a/b/../c" the erased range runs from 3 through 7 and leaves "/a/c". Components
          // are looked up from left to right, so a link before ".." has normally been spliced
          // already and the step goes up from its target.
          text.erase(prev_start, slash + 1 - prev_start);
          pos = prev_start;
          info_ &= ~kResolveMissing;
          changed = true;
          pass_over = true;
          break;
        }
        if (bucket_len > 0) {
          // ".." right after the bucket leaves it.
          if (!root_part_.empty()) {
            const size_t last = root_part_.find_last_of('/');
            const std::string parent = last == std::string::npos ? "" : root_part_.substr(0, last);
            text = parent + text.substr(slash);
            back_ = selector_.GetLocalClientFS();
            remote_ = nullptr;
            prefix_.clear();
            bucket_.clear();
            root_part_.clear();
            left_bucket = true;
            pos = 0;
          } else {
            // The path cannot leave the bucket here: "b/../x" becomes "b/x".
            text.erase(bucket_len, 3);
          }
          changed = true;
          pass_over = true;
          break;
        }
        if (text.compare(0, 4, "./..") == 0 || text.compare(0, 5, "../..") == 0) {
          pos = slash + 1;
          continue;
        }
        text.erase(0, slash + 1);
        pos = 0;
        changed = true;
        pass_over = true;
        break;
      }
      if (!stop_lookups) {
        bool hard = false;
        const std::string up_to = text.substr(0, slash);
        // readlink returns "" both for an entry that is no link and for an error, so errno tells
        // them apart and must not hold an older value.
        errno = 0;
        const std::string target = back_->readlink(up_to.c_str(), hard);
        const int err = errno;
        if (!target.empty()) {
          if (!Visit(text)) {
            return std::string();
          }
          did_splice_ = false;
          splice_relative_ = false;
          const size_t comp_start = pos;
          // Passes 15 and not flags_: the caller's flags govern only a link in the last component.
          if (!Splice(text, pos, slash, target, hard, 15)) {
            return std::string();
          }
          if (!did_splice_) {
            pos = slash + 1;
            continue;
          }
          // From here on the text comes from a link, so scheme and root word matching no longer
          // use the caller's level and use_root.
          level_ = 2;
          use_root_ = true;
          spliced = true;
          changed = true;
          // A relative target continues the walk where the link stood; others start over.
          pos = splice_relative_ ? comp_start : IsCloud() ? bucket_len : 0;
          if (!IsCloud()) {
            left_bucket = true;
          }
          pass_over = true;
          break;
        }
        if (err == ENOENT || err == ENOTDIR) {
          const uint8_t root_rule = !IsCloud() && use_root_ ? RootRuleTest(rules_, text, slash) : 0;
          if (IsCloud()) {
            // In a remote back end a missing parent is no error. Nothing below it can be a link,
            // so only the folding of dots continues.
            stop_lookups = true;
          } else if (root_rule != 0) {
            // A missing directory of the namespace's own root word.
            if ((root_rule & 0x0F) != 0) {
              recheck_ = true;
            }
            if ((flags_ & kResolveClassify) != 0) {
              if (info_out != nullptr) {
                *info_out = kResolveNamespace;
              }
              if (back_end_out != nullptr) {
                *back_end_out = back_;
              }
              return text;
            }
          } else if (!OnlySlashDotRestCancels(text.substr(slash))) {
            // "/gone/x" fails with the look-up's error, while "/gone/.." goes on, because the walk
            // is about to remove the missing directory.
            return Fail(err);
          }
        } else if (err == ENOTSUP) {
          stop_lookups = true;
        } else if (err == EINVAL) {
          if (!IsCloud() && !rules_.empty()) {
            std::string matched;
            const uint8_t code = ExactRule(rules_, up_to, &matched);
            if (code != 0) {
              const uint8_t partner = PartnerRule(rules_, code);
              if (partner != code) {
                // Moves the path to the partner rule: with "/m" and its partner "/c", "/m/x"
                // becomes "/c/x", and the walk starts again from the front.
                text.replace(0, matched.size(), rules_.at(partner));
                changed = true;
                spliced = true;
                pos = 0;
                pass_over = true;
                break;
              }
              if ((code & 0x80) != 0 || use_root_) {
                if ((flags_ & kResolveClassify) != 0) {
                  info_ = (code & 0x80) != 0
                              ? ((code & 0x02) != 0 ? kResolveRuleCloudSide : kResolveRuleMountSide)
                              : kResolveNamespace;
                  if (info_out != nullptr) {
                    *info_out = info_;
                  }
                  if (back_end_out != nullptr) {
                    *back_end_out = back_;
                  }
                  return text;
                }
                if ((code & 0x80) == 0) {
                  recheck_ = true;
                }
              }
            }
          }
        } else {
          return Fail(err);
        }
      }
      pos = slash + 1;
    }
    // 4. The last component.
    if (!pass_over && !spliced && pos <= text.size()) {
      const std::string last = text.substr(pos);
      if (last == "." && pos > 0) {
        // Cuts the "/" together with the ".": "/a/." becomes "/a", and "/." would become empty and
        // is set to "/".
        text.erase(pos - 1);
        if (text.empty()) {
          text = "/";
        }
        info_ |= kResolveDotLast;
        changed = true;
      } else if (last == "..") {
        info_ |= kResolveDotLast;
        const size_t area = bucket_len > 0 ? bucket_len + 1 : 0;
        if (pos > area) {
          // pos - 2 wraps around for pos 1, which the comparison turns into 0. In "/a/b/.." the
          // search starts at 3, finds the slash at 2 and leaves "/a"; "/a/.." leaves "/".
          const size_t prev_slash = text.rfind('/', pos - 2 < pos ? pos - 2 : 0);
          if (prev_slash == std::string::npos) {
            text = ".";
          } else if (prev_slash < area) {
            // The slash found is the one behind the bucket, so the bucket alone remains: "b/k/.."
            // becomes "b".
            text.erase(area - 1);
          } else {
            text.erase(prev_slash == 0 ? 1 : prev_slash);
          }
        } else if (bucket_len > 0) {
          if (!root_part_.empty()) {
            // Back to the scheme root.
            const size_t sep = prefix_.find("://");
            prefix_ = prefix_.substr(0, sep + 3);
            bucket_.clear();
            text.clear();
            result = prefix_;
            done = true;
            break;
          }
          text.erase(bucket_len);
        } else if (text == "..") {
          text = ".";
        } else if (pos >= 1) {
          text.erase(pos - 1);
          if (text.empty()) {
            text = "/";
          }
        }
        changed = true;
      } else if (last.empty()) {
        info_ |= kResolveTrailingSlash;
      } else if (flags_ != 0) {
        bool hard = false;
        errno = 0;
        const std::string target = back_->readlink(text.c_str(), hard);
        const int err = errno;
        if (!target.empty()) {
          if (!Visit(text)) {
            return std::string();
          }
          const size_t comp_start = pos;
          did_splice_ = false;
          // Here the caller's flags decide whether the link is followed or only noted in info_.
          if (!Splice(text, comp_start, text.size(), target, hard, flags_)) {
            return std::string();
          }
          if (did_splice_) {
            level_ = 2;
            use_root_ = true;
            changed = true;
            pos = IsCloud() ? bucket_len : 0;
            if (!IsCloud()) {
              left_bucket = true;
            }
          }
        } else if (err == ENOENT) {
          // A missing last component is a valid result, as for a file about to be created; the
          // caller sees it in info_.
          info_ |= kResolveMissing;
        } else if (err != EINVAL && err != ENOTSUP && err != ENOTDIR && err != 0) {
          return Fail(err);
        }
      }
    }
    // Shortening the text can leave pos behind its end. After "/a/b/.." became "/a", pos goes from
    // 5 to 1, the start of the last component, but never into the bucket.
    if (pos > text.size()) {
      const size_t last_slash = text.rfind('/');
      pos = last_slash == std::string::npos ? 0 : last_slash + 1;
      if (pos < bucket_len) {
        pos = bucket_len;
      }
    }
    // 5. End of pass.
    if (left_bucket || !IsCloud()) {
      work_ = text;
      pos_ = left_bucket ? 0 : pos;
    } else {
      work_ = text.substr(bucket_len);
      pos_ = pos >= bucket_len ? pos - bucket_len : 0;
    }
    // A pass without changes means the text is final.
    if (!changed || --budget_ <= 0) {
      break;
    }
  }
  if (!done) {
    result = prefix_ + work_;
  }
  if (back_end_out != nullptr) {
    ClientFS* chosen = back_ != nullptr ? back_ : selector_.GetLocalClientFS();
    // The back end is chosen from the finished text, since the last change may have come after the
    // last split; without a match the one in use stays.
    const SelectClientFSImpl::Match m = selector_.MatchScheme(result, level_, use_root_);
    if (m.back_end != nullptr) {
      chosen = m.back_end;
    }
    *back_end_out = chosen;
  }
  if (info_out != nullptr) {
    *info_out = info_;
  }
  return result;
}

}  // namespace

std::string SelectClientFSImpl::Resolve(const char* path, uint32_t flags, int8_t level,
                                        bool use_root, ClientFS** back_end_out,
                                        uint32_t* info_out) {
  // Both outputs get a defined value first, so the early returns below leave null and 0.
  if (back_end_out != nullptr) {
    *back_end_out = nullptr;
  }
  if (info_out != nullptr) {
    *info_out = 0;
  }
  if (path == nullptr) {
    errno = EINVAL;
    return std::string();
  }
  if (path[0] == '\0') {
    errno = ENOENT;
    return std::string();
  }
  // No exception leaves the resolver: a failure to allocate is ENOMEM, anything else EINVAL.
  const int saved_errno = errno;
  try {
    Resolution resolution(*this, path, flags, level, use_root);
    std::string result = resolution.Run(back_end_out, info_out);
    // On failure errno is left alone, because it carries the reason.
    if (!result.empty()) {
      errno = saved_errno;  // the look-ups' "not a link" answers are not the caller's business
    }
    return result;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EINVAL;
  }
  // Run may have stored a back end before the exception; the caller must not see it together with
  // a failed result.
  if (back_end_out != nullptr) {
    *back_end_out = nullptr;
  }
  return std::string();
}

}  // namespace tovi
