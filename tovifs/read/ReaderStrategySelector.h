// The process-wide reader strategy selector: picks the reader that suits an object's access
// pattern. For now it carries the download chunk size that the readers use for their ranged
// downloads; the strategies themselves are added with the readers.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovi {

// Thread-safe: the chunk size is an atomic value. Create and Destroy are meant for start-up and
// exit, on one thread; Instance may be called from any thread between them.
class ReaderStrategySelector {
 public:
  // Allocates the process-wide selector (a second call keeps the first one).
  static void Create();
  // Destroys the process-wide selector when it exists and clears the pointer.
  static void Destroy();
  // The process-wide selector; null before Create and after Destroy.
  static ReaderStrategySelector* Instance();

  // Size in bytes of the readers' ranged downloads.
  uint64_t DownloadChunkSize() const { return download_chunk_size_.load(); }
  void SetDownloadChunkSize(uint64_t bytes) { download_chunk_size_.store(bytes); }

 private:
  ReaderStrategySelector() = default;

  std::atomic<uint64_t> download_chunk_size_{8ull << 20};
};

}  // namespace tovi
