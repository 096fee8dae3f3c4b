// Every run of this test binary logs at TRACE into a temporary file; at the end the file is
// searched for the secrets the tests hand to the client (keys, proxy passwords, SSE-C keys).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tovifs/cloud/s3/tests/S3TestSecrets.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::testing {
namespace {

class LogCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("qb-s3client-log-" + std::to_string(::getpid())))
               .string();
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/s3.log";
    ::setenv("TOVI_CLOUD_DEBUG", ("trace," + path_).c_str(), 1);
    // Another environment of the binary may have made a logger already: this one, which
    // writes the captured file, replaces it (no test runs yet).
    DestroyProcessLogger();
    CreateProcessLogger();
  }
  void TearDown() override {
    DestroyProcessLogger();
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    for (const char* secret : kS3TestSecrets)
      EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
  std::string path_;
};

[[maybe_unused]] ::testing::Environment* const capture =
    ::testing::AddGlobalTestEnvironment(new LogCapture);

}  // namespace
}  // namespace tovi::testing
