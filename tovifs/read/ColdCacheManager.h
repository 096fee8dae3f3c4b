// The process-wide manager of the cold cache: the memory cache that keeps chunks of objects no
// reader holds any more. The cache itself is added with the chunks; for now the manager is the
// process-wide object that start-up creates and exit destroys.
#pragma once

namespace tovi {

// Create and Destroy are meant for start-up and exit, on one thread; Instance may be called
// from any thread between them.
class ColdCacheManager {
 public:
  // Allocates and constructs the process-wide manager (a second call keeps the first one).
  static void Create();
  // Destroys the process-wide manager when it exists and clears the pointer; a second call does
  // nothing.
  static void Destroy();
  // The process-wide manager; null before Create and after Destroy.
  static ColdCacheManager* Instance();

 private:
  ColdCacheManager() = default;
};

}  // namespace tovi
