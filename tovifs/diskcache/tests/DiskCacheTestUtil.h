// Shared fixtures of the disk-cache tests: a private temporary directory, object bytes, and a
// local file system with injected faults.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tovifs/clientfs/LocalClientFS.h"
#include "tovifs/clientfs/LocalClientFile.h"

namespace tovi {

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/tovi_dc_" + std::to_string(getuid()) + "_XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<char> ObjectBytes(size_t size, uint32_t seed) {
  std::vector<char> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return out;
}

inline void WriteFile(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A FAKE for fault injection over real local files: reads of paths containing "short" return
// one byte less than asked; with a delay every read sleeps first (to let a crash land mid-fetch).
class FaultyLocalFS : public LocalClientFS {
 public:
  explicit FaultyLocalFS(const char* root, int delay_ms = 0)
      : LocalClientFS(root), root_(root), delay_ms_(delay_ms) {}
  std::unique_ptr<ClientFile> open(const char* path, int flags, uint32_t mode) override {
    const std::string joined = root_ + path;
    const int fd = ::open(joined.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
      return nullptr;
    }
    return std::make_unique<File>(fd, joined.c_str(), flags,
                                  std::string(path).find("short") != std::string::npos,
                                  delay_ms_);
  }

 private:
  class File : public LocalClientFile {
   public:
    File(int fd, const char* path, int flags, bool short_reads, int delay_ms)
        : LocalClientFile(fd, path, flags), short_(short_reads), delay_ms_(delay_ms) {}
    int64_t pread(void* buffer, uint64_t length, int64_t offset) override {
      if (delay_ms_ > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      }
      const int64_t n = LocalClientFile::pread(buffer, length, offset);
      return short_ && n > 0 ? n - 1 : n;
    }

   private:
    bool short_;
    int delay_ms_;
  };
  std::string root_;
  int delay_ms_;
};

}  // namespace tovi
