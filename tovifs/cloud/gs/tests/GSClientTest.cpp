// GSClient: the key file's tuning members, the connection pool, marker names, credential
// sources and bucket labels, against the project's GCS test server (GSTestSupport.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/SharePersist/tests/SpTestSupport.h"
#include "tovifs/cloud/CloudClientManager.h"
#include "tovifs/cloud/CloudLocation.h"
#include "tovifs/cloud/gs/GSClient.h"
#include "tovifs/cloud/gs/GSClientOps.h"
#include "tovifs/cloud/gs/tests/GSTestSupport.h"

namespace tovi {
namespace {

using testing::GSService;

TEST(GSClientUnitTest, ConnectionPoolFollowsDownloadThreads) {
  struct Case {
    const char* value;
    unsigned hardware;
    uint32_t pool;
  };
  // The rows fit eight connections per thread, held between 64 and 4096: "100" gives 800, "4"
  // gives 32 and is raised to 64, and "1000" gives 8000 and is cut to 4096. Text that is no number
  // counts as unset, so the 16 hardware threads give 128, while a number too large to hold ends at
  // the upper limit. An unknown hardware count (0) still yields 64.
  const Case kCases[] = {{nullptr, 16, 128},   {"4", 16, 64},      {"100", 16, 800},
                         {"1000", 16, 4096},   {"many", 16, 128},  {"99999999999999999999999", 16, 4096},
                         {nullptr, 0, 64}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    EXPECT_EQ(GSConnectionPoolSize(c.value, c.hardware), c.pool);
  }
}

TEST(GSClientUnitTest, NamesOfMarkersAndObjects) {
  struct Case {
    const char* prefix;
    const char* name;
    const char* marker;
    const char* key;
  };
  // A prefix of "/" stands for the bucket's root and adds nothing to a key. The marker name ends
  // in exactly one slash, so "sub" and "sub/" share the marker "dir/sub/". A name of "." means the
  // directory itself for the marker ("dir/") but stays literal in the key ("dir/.").
  const Case kCases[] = {{"/", "", "", ""},           {"/", ".", "", "."},
                         {"/", "a", "a/", "a"},       {"dir/", "sub", "dir/sub/", "dir/sub"},
                         {"dir/", "sub/", "dir/sub/", "dir/sub/"}, {"dir/", ".", "dir/", "dir/."}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.name);
    CLOUDURI u;
    u.bucket = "b";
    u.prefix = c.prefix;
    u.name = c.name;
    u.scheme = "gs";
    EXPECT_EQ(GSDirectoryObjectName(u), c.marker);
    EXPECT_EQ(CloudUriKey(u), c.key);
  }
}

TEST(GSClientUnitTest, KeyFileTuningMembers) {
  test::TempDir dir;
  struct Case {
    const char* members;  // JSON members added to an (unusable) key file
    int32_t element;
    uint32_t split_at;
    int32_t path;
    int32_t posix;
    int32_t part;
  };
  // Element sizes are held to 20..4096 and path sizes to 256..4096, while -1 gives 1024 for both.
  // For the explicit sizes split_at is the element size less 3 but at least 20: 24 gives 21, 23
  // gives 20. The default of 1024 has its own split point, 250. JSON types matter too: the string
  // "true" disables posix where the boolean enables it, 8.9 is cut to 8, and a part size given as
  // a string becomes 0.
  const Case kCases[] = {
      {R"("max-path-element": 10)", 20, 20, 1024, Credentials::NotSet, -1},
      {R"("max-path-element": 23)", 23, 20, 1024, Credentials::NotSet, -1},
      {R"("max-path-element": 24, "max-path": 100)", 24, 21, 256, Credentials::NotSet, -1},
      {R"("max-path-element": 5000, "max-path": 9000)", 4096, 4093, 4096, Credentials::NotSet, -1},
      {R"("max-path-element": -1, "max-path": -1)", 1024, 250, 1024, Credentials::NotSet, -1},
      {R"("posix": "true", "part-size-mb": 8.9)", 1024, 250, 1024, Credentials::Disabled, 8},
      {R"("posix": true, "part-size-mb": "8")", 1024, 250, 1024, Credentials::Enabled, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.members);
    const std::string path = dir.Sub("key.json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is parsed. Each row overwrites the same path.
    std::ofstream(path) << "{\"type\": \"service_account\", " << c.members << "}";
    Credentials creds;
    creds.min_part_size_mb = 7;  // an earlier load's value: an absent member unsets it
    GSCredentials file;
    file.ParseCredentialsFile(path, creds, "");
    EXPECT_EQ(file.kind, 1);
    EXPECT_EQ(file.oauth, nullptr);  // no private key: the tuning values, no credentials
    EXPECT_EQ(creds.max_path_element_size, c.element);
    EXPECT_EQ(creds.split_at, c.split_at);
    EXPECT_EQ(creds.max_path_size, c.path);
    EXPECT_EQ(creds.posix_mode, c.posix);
    EXPECT_EQ(creds.part_size_mb, c.part);
    EXPECT_EQ(creds.min_part_size_mb, -1);
  }
  // Text that does not parse as JSON is told apart by its kind, 5, from a readable service-account
  // file without a private key, which stays at kind 1.
  GSCredentials broken;
  Credentials creds;
  std::ofstream(dir.Sub("broken.json")) << "not json";
  broken.ParseCredentialsFile(dir.Sub("broken.json"), creds, "");
  EXPECT_EQ(broken.kind, 5);
  EXPECT_EQ(broken.oauth, nullptr);
}

class GSClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running without a server. The factory must be
  // registered before a test asks the manager for a client.
  void SetUp() override {
    ASSERT_TRUE(GSService::Get().problem().empty()) << GSService::Get().problem();
    RegisterGSClientFactory();
  }
};

TEST_F(GSClientTest, CredentialSources) {
  const std::string paired = GSService::Get().NewBucket();
  GSClient good(GSClientManager::Instance()->ParseUri("gs://" + paired + "/x"), false);
  EXPECT_TRUE(good.VerifyClient());
  EXPECT_TRUE(good.BucketExists(paired));
  EXPECT_EQ(good.GetCredentials().part_size_mb, 1);  // from the key file
  EXPECT_TRUE(good.BaseOptions().user_project.empty());

  // No pairing record: no client.
  GSClient unpaired(GSClientManager::Instance()->ParseUri("gs://never-paired/x"), false);
  EXPECT_FALSE(unpaired.VerifyClient());
  EXPECT_EQ(GSClientManager::Instance()->GetClient("gs://never-paired/x", true), nullptr);
  // The sentinel bucket is usable without one.
  CLOUDURI sentinel;
  sentinel.bucket = DefaultBucketName;
  sentinel.prefix = "/";
  sentinel.scheme = "gs";
  EXPECT_TRUE(GSClient(sentinel, false).VerifyClient());

  // "altgs://": the variable's key file, else anonymous access (which the Bearer check refuses).
  {
    test::ScopedEnv alt("ALT_GOOGLE_APPLICATION_CREDENTIALS", GSService::Get().key_path().c_str());
    GSClient with_file(GSClientManager::Instance()->ParseUri("altgs://" + paired + "/x"), true);
    ASSERT_TRUE(with_file.VerifyClient());
    EXPECT_TRUE(with_file.BucketExists(paired));
  }
  test::ScopedEnv unset("ALT_GOOGLE_APPLICATION_CREDENTIALS", "");
  GSClient anonymous(GSClientManager::Instance()->ParseUri("altgs://" + paired + "/x"), true);
  // VerifyClient only tells that a client was built. Access shows first in a request, so the
  // anonymous client passes here and is refused at the bucket check below.
  ASSERT_TRUE(anonymous.VerifyClient());
  EXPECT_FALSE(anonymous.BucketExists(paired));
}

TEST_F(GSClientTest, PosixModeFromLabels) {
  struct Case {
    nlohmann::json labels;
    int32_t mode;
  };
  // Values match in either case ("YES"), and "enforce" means the same as "true". The metadata
  // label counts only next to a permissive mode: alone it gives NotSet, and beside "true" it
  // changes nothing. An unknown mode such as "sometimes" also gives NotSet.
  const Case kCases[] = {
      {{{"toviposix", "permissive"}, {"toviposixmetadata", "YES"}}, Credentials::PermissiveWithMetadata},
      {{{"toviposixmetadata", "yes"}}, Credentials::NotSet},
      {{{"toviposix", "enforce"}}, Credentials::Enabled},
      {{{"toviposix", "sometimes"}}, Credentials::NotSet},
      {{{"toviposix", "true"}, {"toviposixmetadata", "enforce"}}, Credentials::Enabled},
      {{{"toviposix", "false"}}, Credentials::Disabled},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.labels.dump());
    const std::string bucket = GSService::Get().NewBucket(c.labels);
    GSClient client(GSClientManager::Instance()->ParseUri("gs://" + bucket + "/"), false);
    EXPECT_EQ(client.GetBucketPosixMode("gs://" + bucket + "/"), c.mode);
  }
}

TEST_F(GSClientTest, DeleteResults) {
  const std::string bucket = GSService::Get().NewBucket();
  auto client = GSClientManager::Instance()->GetClientAs<GSClient>("gs://" + bucket + "/", true);
  ASSERT_NE(client, nullptr);
  const CLOUDURI missing = GSClientManager::Instance()->ParseUri("gs://" + bucket + "/missing");
  // Emptied so that the count below covers just the DELETE sent by the next call.
  GSService::Get().server().ClearLog();
  EXPECT_EQ(GSClientOps::Rm(client, missing, 0), kGSNotFound);
  EXPECT_EQ(GSService::Get().server().Requests("DELETE", "/o/missing").size(), 1u);  // no retry
  {
    // A persistent delete retries "not found" until its attempts run out (few here).
    const RetrySettings saved = GetRetrySettings();
    // The retry settings belong to the whole process, so the shortened pauses must be put back
    // before the block ends. The check in between is an EXPECT, which lets the restore run even
    // when it fails.
    RetrySettings fast = saved;
    fast.retry_factor = 0.05f;
    SetRetrySettings(fast);
    EXPECT_EQ(GSClientOps::Rm(client, missing, kGSPersistentFlag), kGSPersistentNotFound);
    SetRetrySettings(saved);
  }
  // The bucket's root has no object name, so removing or creating it as a directory or file is
  // refused with an error result.
  const CLOUDURI root = GSClientManager::Instance()->ParseUri("gs://" + bucket + "/");
  EXPECT_EQ(GSClientOps::RmDir(client, root, 0), kGSEmptyName);
  EXPECT_EQ(GSClientOps::CreateEmptyFile(client, root, false), -1);
  const CLOUDURI made = GSClientManager::Instance()->ParseUri("gs://" + bucket + "/made");
  ASSERT_EQ(GSClientOps::CreateEmptyFile(client, made, false), 0);
  EXPECT_TRUE(GSClientOps::FileExists(client, made));
  EXPECT_EQ(GSClientOps::Rm(client, made, 0), kGSRemoved);
}

}  // namespace
}  // namespace tovi
