// Fixtures of the cloud framework tests: temporary directories, files, and the captured log.
// Every test binary run writes its log at TRACE level into a temporary file; at the end the
// file is searched for the secrets the tests put into credential files and options.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tovifs/foundation/Directories.h"

namespace tovi::testing {

// Secrets used by the tests; none of them may ever reach the log.
inline const char* const kTestSecrets[] = {
    "AKIAQBTESTKEY7731",
    "qbSecret/K7MDENG+bPxRfiCYTESTKEY99",
    "qbSessionToken0042ZZ",
    "qbAzureAccountKey55==",
    "sv=2020&sig=qbSasSignature77",
    "qbPastedSecret4455",
    "qbKeyAfterUnknown8899",
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-cloud-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text, int mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The path of the captured log of this run.
std::string CapturedLogPath();
// The text of the captured log so far.
std::string CapturedLog();

// Whether a file of the recovery directory whose name holds `name_part` keeps exactly `bytes`
// (a failed upload's bytes are saved there).
inline bool RecoveryFileHolds(const std::string& name_part, const std::string& bytes) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(GetRecoveryDirectory(), error)) {
    if (entry.path().filename().string().find(name_part) != std::string::npos &&
        ReadFile(entry.path().string()) == bytes) {
      return true;
    }
  }
  return false;
}

}  // namespace tovi::testing
