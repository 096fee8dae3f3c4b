// The log capture of the cloud framework tests.
#include "CloudTestSupport.h"

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::testing {
namespace {

// Sends the process log of a test run to a temporary file and fails the run if a test secret turns
// up in it. The environment registered below has gtest call SetUp before the tests and TearDown
// after them. In between, tests read the file through CapturedLog.
class LogCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    // The logger lower-cases its setting, so the log lives in a lower-case directory name.
    dir_path_ = (std::filesystem::temp_directory_path() /
                 ("qb-cloud-log-" + std::to_string(::getpid())))
                    .string();
    std::filesystem::create_directories(dir_path_);
    path_ = dir_path_ + "/cloud.log";
    const std::string setting = "trace," + path_;
    ::setenv("TOVI_CLOUD_DEBUG", setting.c_str(), 1);
    CreateProcessLogger();
  }
  void TearDown() override {
    DestroyProcessLogger();
    const std::string log = ReadFile(path_);
    for (const char* secret : kTestSecrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_path_;
  std::string path_;
};

// gtest owns and deletes the environment, so this pointer must not be deleted here.
LogCapture* capture = static_cast<LogCapture*>(::testing::AddGlobalTestEnvironment(new LogCapture));

}  // namespace

std::string CapturedLogPath() { return capture->path(); }

std::string CapturedLog() {
  if (ProcessLogger* logger = GetProcessLogger()) {
    // Lines still in the stdio buffer would be missing from the file read below.
    std::fflush(logger->Output());
  }
  return ReadFile(capture->path());
}

}  // namespace tovi::testing
