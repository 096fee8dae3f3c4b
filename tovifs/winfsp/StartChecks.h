// The checks the entry point makes before it mounts anything: the exposed path of the core's
// namespace, and the mount point (no place the kernel or the service itself reads, no volume
// stacked on another).
#pragma once

#include <string>
#include <vector>

namespace tovi::frontend {

// Why `path` (the -p value) cannot be mounted as a path of the core's namespace ("/tovi/..."
// or "s3://..."), or "" when it can (or is not such a path): a "." or ".." component, or a
// namespace level above the buckets that has no listing ("/tovi/", "/tovi/testLocal/"; the tops
// of S3, Google and Azure list their paired buckets and are allowed).
std::string CoreNamespacePathProblem(const std::string& path);

// The real path of `path`: realpath of the path, else of its parent followed by its last
// component (a mount point that does not exist yet). Empty when neither resolves.
std::string ResolvedMountPath(const std::string& path);

// A place the service reads while it runs, and what it is ("the record store").
struct ServicePath {
  std::string what;
  std::string path;
  // A directory the service keeps its own files in: a mount point inside it is refused too.
  bool inside_too = false;
};

// Why the volume cannot be mounted on `mount_point`, or "": inside /proc, /sys or /dev (or any
// proc or sysfs mount), on or above one of `service_paths` (its record store, credential store,
// disk cache, log, a local exposed directory), or already the mount point of another volume.
// `mountinfo` is the text of /proc/self/mountinfo.
std::string MountPointProblem(const std::string& mount_point,
                              const std::vector<ServicePath>& service_paths,
                              const std::string& mountinfo);

}  // namespace tovi::frontend
