// Bucket roots, volume paths and the directory-scan detector.
#include "tovifs/winfsp/VolumePaths.h"

#include <algorithm>

namespace tovi::frontend {

// Derives path texts by cutting strings, without asking a file system, and keeps two mutex-guarded
// records about directory listings. The two path functions hold no state. DirectoryScanDetector
// gathers recent listings and names a directory once enough fall into its window.
// ReadDirectoryStats has one time stamp that Enter and Leave both read and move, so they must
// alternate for the inside and between times to be right.
std::pair<std::string, std::string> SplitBucketRoot(const std::string& path) {
  static const char* const kSchemes[] = {"s3://", "gs://", "az://"};
  for (const char* scheme : kSchemes) {
    std::string prefix(scheme);
    if (path.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    int pass = 0;
    if (prefix == "az://") {
      pass = 1;
    } else if (prefix == "s3://" && path.find("arn:aws") != std::string::npos &&
               std::count(path.begin(), path.end(), ':') < 7) {
      pass = 1;
    }
    size_t pos = prefix.size();
    for (int seen = 0;; ++seen) {
      size_t slash = path.find('/', pos);
      if (slash == std::string::npos) {
        return {path, "/"};
      }
      if (seen == pass) {
        return {path.substr(0, slash), path.substr(slash)};
      }
      pos = slash + 1;
    }
  }
  return {std::string(), std::string()};
}

std::string VolumeRelativePath(const std::string& path, const std::string& root) {
  std::string p = path;
  if (!p.empty() && p[0] != '/' && p.size() > 2) {
    size_t sep = p.find("://", 1);
    if (sep != std::string::npos) {
      p = "/tovi/" + p.substr(0, sep) + p.substr(sep + 2);
    }
  }
  if (!root.empty() && p.compare(0, root.size(), root) == 0) {
    // A root with a trailing slash leaves that slash in the path: root "/data/" turns "/data/x"
    // into "/x".
    if (root.back() == '/') {
      p.erase(0, root.size() - 1);
    } else if (p.size() == root.size()) {
      p = "/";
    } else if (p[root.size()] == '/') {
      // A "/" must follow the root, so "/data2/x" stays whole under the root "/data".
      p.erase(0, root.size());
    }
  }
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  if (p.empty() || p[0] != '/') {
    p.insert(p.begin(), '/');
  }
  return p;
}

std::string DirectoryScanDetector::Detect(const std::string& image_name, const std::string& path,
                                          int64_t now_ns) {
  if (image_name.find("Resolve") == std::string::npos) {
    return std::string();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  history_.emplace_back(path, now_ns);
  std::string candidate = path;
  for (auto it = history_.begin(); it != history_.end();) {
    if (now_ns - it->second >= kWindowNs) {
      it = history_.erase(it);
      continue;
    }
    // The candidate moves to a directory whose path is part of the later ones. Listings of "/m",
    // "/m/a", "/m/b" and "/m/c" start with "/m/c", switch to "/m" at the first entry and keep it
    // to the end.
    const std::string& seen = it->first;
    if (candidate.empty()) {
      candidate = seen;
    } else if (candidate == seen) {
      candidate = path;
    } else if (seen.find(candidate) != std::string::npos && candidate.size() < seen.size()) {
      // The candidate is a part of this entry: it stays.
    } else {
      candidate = seen;
    }
    ++it;
  }
  // The current listing is already in the history, so the fourth one inside the window triggers.
  // Clearing the history means that four new listings are needed for the next answer.
  if (history_.size() > 3 && !candidate.empty()) {
    history_.clear();
    return candidate;
  }
  return std::string();
}

uint64_t ReadDirectoryStats::Enter(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  if (last_ms_ != 0) {
    between_ms_ += now_ms - last_ms_;
  }
  last_ms_ = now_ms;
  return calls_;
}

void ReadDirectoryStats::Leave(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_ms_ != 0) {
    inside_ms_ += now_ms - last_ms_;
  }
  last_ms_ = now_ms;
}

std::string ReadDirectoryStats::ReportAndReset(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string report = "Accumulated " + std::to_string(calls_) + " calls to " + name_ +
                             " time " + std::to_string(inside_ms_) + " ms interval " +
                             std::to_string(between_ms_) + " ms ";
  calls_ = 1;
  inside_ms_ = 0;
  between_ms_ = 0;
  last_ms_ = now_ms;
  return report;
}

}  // namespace tovi::frontend
