// tovimgr run as a real child process against moto_server (started on a free 127.0.0.1 port)
// and a small local HTTP server that plays the update endpoint. Each test gets its own
// credentials and configuration directories.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/FaultInjectingServer.h"
#include "cloudapi/http/tests/FaultProxy.h"
#include "cloudapi/s3/S3ApiClient.h"
#include "cloudapi/s3/tests/MotoServer.h"
#include "tovimgr/cli/tests/PosixModeCases.h"
#include "tovimgr/cli/tests/TovimgrHome.h"

extern char** environ;

namespace {

using tovi::testing::Home;
using tovi::testing::Mode;
using tovi::testing::MotoServer;
using tovi::testing::ReadAll;
using tovi::testing::Result;
namespace s3 = tovi::s3api;

class TovimgrMotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<MotoServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_ && server_->ready()) << "moto_server did not start";
    s3::S3ClientConfig config;
    config.credentials = {"testing", "testing", ""};
    config.endpoint = server_->Endpoint();
    config.region = "us-east-1";
    api_ = std::make_unique<s3::S3ApiClient>(config);
    // Fresh buckets per test: moto keeps state across tests of the suite.
    const std::string suffix = std::to_string(++counter_);
    buckets_ = {"alpha" + suffix, "beta" + suffix, "gamma" + suffix};
    auto listed = api_->ListBuckets();
    for (const auto& b : listed.GetResult().buckets) {
      s3::ListObjectsV2Request list;
      list.bucket = b.name;
      const auto objects = api_->ListObjectsV2(list);
      for (const auto& o : objects.GetResult().objects) {
        s3::DeleteObjectRequest del;
        del.bucket = b.name;
        del.key = o.key;
        api_->DeleteObject(del);
      }
      s3::BucketRequest del;
      del.bucket = b.name;
      api_->DeleteBucket(del);
    }
    for (const auto& b : buckets_) {
      s3::BucketRequest create;
      create.bucket = b;
      ASSERT_TRUE(api_->CreateBucket(create).IsSuccess());
    }
    creds_ = home_.File("creds.txt", "aws_access_key_id = testing\naws_secret_access_key = "
                                     "testing\naws_endpoint = " +
                                         server_->Endpoint() + "\nregion = us-east-1\n");
  }

  s3::TagSet Tags(const std::string& bucket) {
    s3::BucketTaggingRequest get;
    get.bucket = bucket;
    auto outcome = api_->GetBucketTagging(get);
    return outcome.IsSuccess() ? outcome.GetResult() : s3::TagSet{};
  }

  void Import() {
    const Result r = home_.Run({"import", creds_});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  static std::unique_ptr<MotoServer> server_;
  static int counter_;
  std::unique_ptr<s3::S3ApiClient> api_;
  std::vector<std::string> buckets_;
  Home home_;
  std::string creds_;
};
std::unique_ptr<MotoServer> TovimgrMotoTest::server_;
int TovimgrMotoTest::counter_ = 0;

TEST_F(TovimgrMotoTest, ImportPairsEveryBucketWithPrivateFiles) {
  const Result r = home_.Run({"import", creds_});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Paired 3/3 buckets"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);  // no colour unless asked
  const std::string store = home_.store();
  for (const auto& b : buckets_) {
    SCOPED_TRACE(b);
    const std::string record = store + "s3/bucketstore/" + b + ".s3c";
    EXPECT_EQ(Mode(record), 0600);
    const auto j = nlohmann::json::parse(ReadAll(record));
    EXPECT_EQ(j["Credpath"], "s3/credstore/creds.s3c");
    EXPECT_EQ(j["Billing"], "BucketOwner");
    EXPECT_EQ(j["Region"], "us-east-1");
  }
  EXPECT_EQ(Mode(store + "s3/credstore/creds.s3c"), 0600);
  for (const char* dir : {"", "s3/credstore", "s3/bucketstore", "gs/credstore", "tmpImport"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(Mode(store + dir), 0700);
  }
  // The temporary copy is gone after a successful import.
  EXPECT_TRUE(std::filesystem::is_empty(store + "tmpImport"));
  // The server name was recorded for tovifs.
  EXPECT_NE(ReadAll(store + "s3/credstore/creds.s3c").find("host = "), std::string::npos);

  // Re-importing a changed file needs force (exit 4 without), and in JSON mode prints one
  // array whose elements keep the member order.
  home_.File("creds.txt", ReadAll(creds_) + "# changed\n");
  const Result refused = home_.Run({"import", creds_});
  EXPECT_EQ(refused.code, 4);
  EXPECT_EQ(refused.err.rfind("[Error] ", 0), 0u) << refused.err;
  const Result json = home_.Run({"-j", "import", "-f", creds_});
  ASSERT_EQ(json.code, 0) << json.err;
  ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  const auto list = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& item : list[0].items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"uri", "region", "billing", "timestamp"}));
  EXPECT_TRUE(std::filesystem::is_empty(store + "tmpImport"));
}

TEST_F(TovimgrMotoTest, ListAndInfoInTextAndJson) {
  const Result empty = home_.Run({"-j", "list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "{\"Credentials\":null,\"Pairings\":null}\n");
  const Result empty_text = home_.Run({"list"});
  EXPECT_EQ(empty_text.code, 0);
  EXPECT_NE(empty_text.err.find("[Warning] No credential files have been imported yet"),
            std::string::npos);
  EXPECT_NE(empty_text.err.find("[Warning] No URIs of this type have been paired"),
            std::string::npos);
  Import();
  const Result json = home_.Run({"-j", "list"});
  ASSERT_EQ(json.code, 0);
  const auto j = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(j.begin().key(), "Credentials");
  EXPECT_EQ(j["Credentials"][0]["provider_type"], "s3");
  ASSERT_EQ(j["Pairings"].size(), 3u);
  std::vector<std::string> keys;
  for (const auto& item : j["Pairings"][0].items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"URI", "credential_file_name", "created_time",
                                            "billing_type"}));
  EXPECT_EQ(j["Pairings"][0]["credential_file_name"], "creds.s3c");
  // Every cloud names the owner's billing alike (S3 said "BucketOwner").
  EXPECT_EQ(j["Pairings"][0]["billing_type"], "bucket/container owner");

  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  };
  const std::string uri = "s3://" + buckets_[0];
  const Case kCases[] = {
      {{"list", "PAIRINGS", "s3,gs"}, 0, " -> creds.s3c", ""},
      {{"list", "creds"}, 0, " [*] creds.s3c", ""},
      {{"list", "gs", "x"}, 2, "", "What type of entries"},
      // A mistyped cloud listed nothing and said nothing had been imported, exit 0.
      {{"list", "creds", "gz"}, 2, "", "[Error] Unknown cloud \"gz\""},
      {{"-j", "info", uri}, 0, "{\"URI\":\"" , ""},
      {{"help", "setposix"}, 0, "setposix [OPTIONS] URI MODE", ""},
      {{"help", "pair"}, 0, "URI [CREDFILE | public", ""},
      {{"setposix", uri, "on"}, 2, "", "[Error] Unknown POSIX mode \"on\""},
      {{"updates"}, 9, "", "[Error] No version check has been made yet"},
      {{"info", uri}, 0, "Credential file :  creds.s3c", ""},
      {{"info", uri + "/"}, 5, "", "has not been paired"},
      {{"billing"}, 0, "-                                        -", ""},
      {{"upgrade"}, 0, "No upgrade is required.", ""},
      {{"nosuchcommand"}, 3, "", "[Error] Unknown command 'nosuchcommand'"},
      {{"-v"}, 0, "Quillbridge v", ""},
      // Warnings go to standard error: a program reading the output never takes them for it.
      {{"-f", "upgrade"}, 0, "No upgrade is required.", "[Warning] Option -i disabled (-f was set)"},
      // Mistyped options printed the list and exited 0.
      {{"list", "--forse"}, 3, "", "[Error] Unknown option '--forse' for 'list'"},
      {{"-x", "list"}, 3, "", "[Error] Unknown option '-x'"},
      {{"updates", "now"}, 2, "", "[Error] 'updates' takes only the word 'check'"},
      {{"help", "nosuch"}, 3, "", "[Error] No help topic for 'nosuch'"},
      {{"help", "import"}, 0, "Imports a credential file", ""},
      {{"help", "pair"}, 0, "is visible to every local user (ps)", ""},
      {{"help"}, 0, "Displays imported credential files and pairings", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Result r = home_.Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  const Result info = home_.Run({"info", uri});
  EXPECT_NE(info.out.find("+0000 UTC\n"), std::string::npos) << info.out;
}

// The progress spinner animates only for someone watching: interactive mode with standard
// output on a terminal. Elsewhere each step is one "- " line, and JSON mode prints neither.
TEST_F(TovimgrMotoTest, SpinnerAnimatesOnATerminalOnlyAndNeverInJson) {
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> flags;
    bool animated;
    bool lines;
  };
  const Case kCases[] = {
      {"interactive on a terminal", true, {"-i"}, true, false},
      {"coloured on a terminal", true, {"-c", "-i"}, true, false},
      {"not interactive on a terminal", true, {}, false, true},
      {"interactive into a pipe", false, {"-i"}, false, true},
      {"JSON on a terminal", true, {"-j", "-i"}, false, false},
  };
  const std::string frame = "\u280b";  // the first frame
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;  // a fresh store: every run imports and pairs anew
    const std::string creds = home.File("creds.txt", ReadAll(creds_));
    std::vector<std::string> args = c.flags;
    args.push_back("import");
    args.push_back(creds);
    const Result r = c.terminal ? home.RunOnTerminal(args) : home.Run(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string first = c.flags.empty() ? "" : c.flags[0];
    EXPECT_EQ(r.out.find(frame) != std::string::npos, c.animated) << r.out;
    EXPECT_EQ(r.out.find("- Examining credential file..") != std::string::npos, c.lines) << r.out;
    if (c.animated) {
      const bool colored = first == "-c";
      EXPECT_EQ(r.out.find("\x1b[34;1m" + frame) != std::string::npos, colored) << r.out;
      // The result stands on a line of its own: the spinner line was erased before it.
      const size_t result = r.out.find("Paired ");
      ASSERT_NE(result, std::string::npos) << r.out;
      const size_t line_start = r.out.rfind('\n', result);
      const std::string line = r.out.substr(line_start + 1, result - line_start - 1);
      EXPECT_EQ(line.find(frame), std::string::npos) << line;
      EXPECT_NE(r.out.find("\r\x1b[K", r.out.rfind(frame)), std::string::npos);
    }
    if (first == "-j") {
      EXPECT_NO_THROW(nlohmann::json::parse(r.out)) << r.out;
    }
  }
}

TEST_F(TovimgrMotoTest, PairUnpairPurge) {
  Import();
  const std::string uri = "s3://" + buckets_[0];
  const std::string record = home_.store() + "s3/bucketstore/" + buckets_[0] + ".s3c";
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;
    std::string err;
    bool record_after;
  };
  const Case kCases[] = {
      {{"unpair", uri}, 0, "", "", false},
      {{"unpair", uri}, 2, "", "Cannot find an entry for URI \"" + uri + "\"", false},
      // Without a terminal the choices are named in the error and the command ends with 2
      // (they went to standard output with no "[Error]").
      {{"pair", uri}, 2, "", "No credential file given", false},
      {{"pair", uri}, 2, "", " [*] creds.s3c", false},
      {{"pair", uri, "other.s3c"}, 2, "", "Cannot locate", false},
      {{"pair", uri, "creds.gsc"}, 2, "", "URI and credential file mismatch", false},
      // The stored name without its extension names the same file.
      {{"pair", uri, "creds"}, 0, "", "", true},
      {{"unpair", uri}, 0, "", "", false},
      {{"pair", uri, "nosuch"}, 2, "", "Cannot locate \"nosuch.s3c\"", false},
      {{"pair", "s3://nosuchbucket", "creds.s3c"}, 2, "", "Cannot access", false},
      {{"pair", uri, "?sv=1"}, 2, "", "only available for Azure", false},
      {{"-b", "p1", "pair", "-b", "p2", uri, "creds.s3c"}, 2, "", "provided twice", false},
      {{"pair", uri, "creds.s3c"}, 0, "", "", true},
      {{"unpair"}, 2, "", " [*] s3://", true},
      {{"purge", "../x.s3c"}, 2, "", "Please provide a valid", true},
      {{"purge", "../x"}, 2, "", "Please provide a valid", true},
      {{"purge", "_public_.s3c"}, 2, "", "Please provide a valid", true},
      {{"purge", "none.s3c"}, 2, "", "Cannot find an entry", true},
      {{"purge"}, 2, "", "No credential file given", true},
      // The stored name without its extension, as pair takes it.
      {{"purge", "creds"}, 0, "Purged creds.s3c", "", false},
  };
  // Something a path-like name could reach from the store.
  const std::string outside = home_.store() + "s3/x.s3c";
  std::ofstream(outside) << "keep";
  for (const auto& c : kCases) {
    std::string label;
    for (const auto& a : c.args)
      label += a + " ";
    SCOPED_TRACE(label);
    const Result r = home_.Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.code != 0 && !c.err.empty()) {
      EXPECT_EQ(r.err.rfind("[Error] ", 0), 0u) << r.err;
    }
    EXPECT_EQ(std::filesystem::exists(record), c.record_after);
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(home_.store() + "s3/credstore/creds.s3c"));
  for (const auto& b : buckets_)
    EXPECT_FALSE(std::filesystem::exists(home_.store() + "s3/bucketstore/" + b + ".s3c"));
}

// Interactive mode reads its answers from standard input: a chosen list entry, a question.
TEST_F(TovimgrMotoTest, SelectionAndQuestionsDrivenThroughInput) {
  Import();
  const std::string uri = "s3://" + buckets_[0];
  ASSERT_EQ(home_.Run({"unpair", uri}).code, 0);
  const Result chosen = home_.Run({"-i", "pair", uri}, {}, "1\n");
  EXPECT_EQ(chosen.code, 0) << chosen.out << chosen.err;
  EXPECT_NE(chosen.out.find("Select a credential file"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home_.store() + "s3/bucketstore/" + buckets_[0] + ".s3c"));
  // Re-pairing asks "Update it?"; "no" keeps the record as it was.
  const Result declined = home_.Run({"-i", "pair", uri, "creds.s3c"}, {}, "maybe\nn\n");
  EXPECT_EQ(declined.code, 0) << declined.err;
  EXPECT_NE(declined.out.find("Update it? [y/n]"), std::string::npos) << declined.out;
  const Result out_of_range = home_.Run({"-i", "unpair"}, {}, "7\n");
  EXPECT_EQ(out_of_range.code, 2);
  const Result picked = home_.Run({"-i", "unpair"}, {}, "1\n");
  EXPECT_EQ(picked.code, 0) << picked.err;
}

// Store failures end with an error, never with a silent success.
// The faults are made by putting a directory where a record belongs and a file where a store
// directory belongs.
TEST_F(TovimgrMotoTest, StoreWriteAndReadFailuresEndNonZero) {
  Import();
  const std::string bucketstore = home_.store() + "s3/bucketstore";
  const std::string record = bucketstore + "/" + buckets_[0] + ".s3c";
  ASSERT_EQ(home_.Run({"unpair", "s3://" + buckets_[0]}).code, 0);
  std::filesystem::create_directories(record + "/blocker");
  const Result pair = home_.Run({"pair", "s3://" + buckets_[0], "creds.s3c"});
  EXPECT_EQ(pair.code, 1) << pair.out << pair.err;
  EXPECT_NE(pair.err.find("[Error] failed to write the pairing record"), std::string::npos)
      << pair.err;
  // A store that cannot be read or made fails before any command runs, JSON mode included.
  std::filesystem::remove_all(bucketstore);
  std::ofstream(bucketstore) << "not a directory";
  const Result list = home_.Run({"-j", "list"});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.err.rfind("[Error] ", 0), 0u) << list.err;
  EXPECT_EQ(list.out.find("{"), std::string::npos) << list.out;
}

TEST_F(TovimgrMotoTest, SetPosixMergesTagsInOnePut) {
  Import();
  const std::string bucket = buckets_[1];
  s3::PutBucketTaggingRequest put;
  put.bucket = bucket;
  put.tags = {{"team", "blue"}};
  ASSERT_TRUE(api_->PutBucketTagging(put).IsSuccess());
  for (const auto& c : tovi::testing::PosixModeCases()) {
    SCOPED_TRACE(c.mode);
    const Result r = home_.Run({"setposix", "s3://" + bucket + "/", c.mode});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::map<std::string, std::string> tags;
    for (const auto& t : Tags(bucket))
      tags[t.key] = t.value;
    EXPECT_EQ(tags, c.markers);
    // info reads the mode back from the bucket's tags as setposix names it, in JSON too.
    const std::string shown = std::string(c.mode) == "unset" ? "not set" : c.mode;
    const Result info = home_.Run({"info", "s3://" + bucket});
    EXPECT_NE(info.out.find("POSIX mode      :  " + shown + "\n"), std::string::npos)
        << info.out << info.err;
    const Result json = home_.Run({"-j", "info", "s3://" + bucket});
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(json.out)["posix_mode"], shown) << json.out;
  }
  // A bucket without any tags has no mode.
  const Result bare = home_.Run({"-j", "info", "s3://" + buckets_[2]});
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(bare.out)["posix_mode"], "not set") << bare.out;
  // A bucket without other tags loses its tagging once the markers go.
  const std::string plain = buckets_[2];
  ASSERT_EQ(home_.Run({"setposix", "s3://" + plain, "permissive"}).code, 0);
  EXPECT_EQ(Tags(plain), (s3::TagSet{{"toviposix", "permissive"}}));
  ASSERT_EQ(home_.Run({"setposix", "s3://" + plain, "unset"}).code, 0);
  s3::BucketTaggingRequest get;
  get.bucket = plain;
  EXPECT_EQ(api_->GetBucketTagging(get).error_code, "NoSuchTagSet");

  const Result caps = home_.Run({"setposix", "s3://" + plain, "TRUE"});
  EXPECT_EQ(caps.code, 2);
  EXPECT_NE(caps.err.find("[Error] Unknown POSIX mode \"TRUE\""), std::string::npos) << caps.err;
  const Result unpaired = home_.Run({"setposix", "s3://nosuch", "true"});
  EXPECT_EQ(unpaired.code, 5);
}

TEST_F(TovimgrMotoTest, DetectFeaturesRemovesItsProbes) {
  Import();
  const std::string cred = home_.store() + "s3/credstore/creds.s3c";
  const std::string before = ReadAll(cred);
  const Result r = home_.Run(
      {"detectfeatures", "s3://" + buckets_[0], "creds.s3c", "--maxchunksize", "16"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* line : {"Server-side copy support: true", "Multi-objects delete: true",
                           "Ranged download support: true", "Multipart upload support: true",
                           "Metadata character set support: true", "Long keys support: true",
                           "Multipart upload chunk size limits: 5 16",
                           "Server-side part copy support: true"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  s3::ListObjectsV2Request list;
  list.bucket = buckets_[0];
  const auto left = api_->ListObjectsV2(list);
  EXPECT_TRUE(left.GetResult().objects.empty());
  // Only the part sizes are recorded: moto supports everything else.
  EXPECT_EQ(ReadAll(cred), before + "min-chunk-size=5\nmax-chunk-size=16\n");
  EXPECT_EQ(Mode(cred), 0600);
  const Result missing = home_.Run({"detectfeatures", "s3://nosuch", "creds.s3c"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("Cannot access"), std::string::npos);
  // A file that is not there said "failed parsing credentials file".
  const Result no_file = home_.Run({"detectfeatures", "s3://" + buckets_[0], "nosuch.txt"});
  EXPECT_EQ(no_file.code, 2);
  EXPECT_NE(no_file.err.find("[Error] File \"nosuch.txt\" does not exist."), std::string::npos)
      << no_file.err;
}

// Detection through a FAULT INJECTOR (FaultProxy in front of moto_server) that fails the
// upload of the server-side copy's source and the delete of the ranged-download probe: the copy
// still gets its result line but no capability line (nothing was established), the failed
// delete names the object the user must remove, and every probe that was deleted is looked for
// afterwards until the service reports it gone.
TEST_F(TovimgrMotoTest, DetectFeaturesReportsFailedProbesAndWaitsForDeletes) {
  tovi::testing::FaultProxy proxy(server_->port());
  const std::string source = ".DeleteMe_featuredetect_SSC_source";
  const std::string range = ".DeleteMe_featuredetect__range";
  proxy.Arm({"PUT", source, tovi::testing::FaultProxy::Action::kServerError});
  proxy.Arm({"DELETE", range, tovi::testing::FaultProxy::Action::kServerError});
  const std::string creds =
      home_.File("proxied.txt", "aws_access_key_id = testing\naws_secret_access_key = "
                                "testing\naws_endpoint = " +
                                    proxy.Url() + "\nregion = us-east-1\n");
  ASSERT_EQ(home_.Run({"import", creds}).code, 0);
  const std::string cred = home_.store() + "s3/credstore/proxied.s3c";
  const Result r = home_.Run(
      {"detectfeatures", "s3://" + buckets_[0], "proxied.s3c", "--maxchunksize", "5"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Server-side copy support: false\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(cred).find("no-remote-copy"), std::string::npos) << ReadAll(cred);
  for (const std::string& line :
       {"[warning] failed deleting temp file '" + range + "'\n",
        "[warning] unable to delete temporary file, please delete '" + range +
            "' at your own discretion\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // Each probe's DELETE answered with success is followed by a HEAD of the same object.
  const std::vector<std::string> seen = proxy.Seen();
  size_t deletes = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].rfind("DELETE /", 0) != 0 || seen[i].find('?') != std::string::npos ||
        seen[i].find(range) != std::string::npos)
      continue;  // not a probe object's delete (an abort), or the one that failed
    ++deletes;
    const std::string head = "HEAD " + seen[i].substr(7);
    EXPECT_NE(std::find(seen.begin() + static_cast<std::ptrdiff_t>(i), seen.end(), head),
              seen.end())
        << seen[i];
  }
  EXPECT_GT(deletes, 0u);
}

// Detection through a FAULT INJECTOR (FaultProxy in front of moto_server) that refuses every
// copy (500 with an S3 error code: the service answered) and drops the connection of the ranged
// GET (no answer at all): the refused copies are recorded as capability lines, with the
// failure's text, while the dropped GET establishes nothing and so writes no line.
TEST_F(TovimgrMotoTest, DetectFeaturesRecordsRefusalsButNotRequestsThatGotNoAnswer) {
  tovi::testing::FaultProxy proxy(server_->port());
  proxy.Arm({"PUT", "SSC_copy", tovi::testing::FaultProxy::Action::kServerError, 0, 100, 100,
             "x-amz-copy-source"});
  proxy.Arm({"GET", ".DeleteMe_featuredetect__range", tovi::testing::FaultProxy::Action::kDrop});
  const std::string creds =
      home_.File("refusing.txt", "aws_access_key_id = testing\naws_secret_access_key = "
                                 "testing\naws_endpoint = " +
                                     proxy.Url() + "\nregion = us-east-1\n");
  ASSERT_EQ(home_.Run({"import", creds}).code, 0);
  const std::string cred = home_.store() + "s3/credstore/refusing.s3c";
  const Result r = home_.Run(
      {"detectfeatures", "s3://" + buckets_[0], "refusing.s3c", "--maxchunksize", "5"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* line :
       {"Server-side copy support: false\n", "[info] failed testing for server side copy:\n",
        "Server-side part copy support: false\n", "Ranged download support: false\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("[warn] "), std::string::npos) << r.out;
  const std::string recorded = ReadAll(cred);
  EXPECT_NE(recorded.find("no-remote-copy\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("no-copy-part\n"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("no-range-download"), std::string::npos) << recorded;
  // Every probe is removed, the refused copies' sources too.
  s3::ListObjectsV2Request list;
  list.bucket = buckets_[0];
  EXPECT_TRUE(api_->ListObjectsV2(list).GetResult().objects.empty());
}

TEST_F(TovimgrMotoTest, ImportFailuresEndNonZero) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string not_creds = home_.File("empty.txt", "# nothing here\nfoo = bar\n");
  const std::string stray = home_.File("stray.txt", "nothing here\n");
  // Inputs that never end: neither is waited on nor read without end.
  const std::string fifo = home_.root() + "/creds.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = home_.root() + "/zero.txt";
  std::filesystem::create_symlink("/dev/zero", zero);
  // Files another user could have written keys into were imported without a word.
  const std::string linked = home_.root() + "/linked.txt";
  std::filesystem::create_symlink(creds_, linked);
  const std::string shared = home_.File("shared.txt", ReadAll(creds_));
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  const std::string foreign = home_.File("foreign.txt", ReadAll(creds_));
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const Case kCases[] = {
      {{"import", fifo}, 2, "not a regular file"},
      {{"import", zero}, 2, "is a symbolic link to \"/dev/zero\""},
      {{"import", linked}, 2, "is a symbolic link to \"" + creds_ + "\"; import the file itself"},
      {{"import", shared}, 2, "can be written by every user"},
      {{"import", foreign}, 2, "belongs to another user (uid 65534)"},
      {{"import"}, 2, "Just one argument is required"},
      {{"import", home_.root() + "/missing.txt"}, 2, "does not exist."},
      {{"import", not_creds}, 2, "Cannot process credentials in"},
      {{"import", stray}, 2, "line 1: neither \"key = value\" nor a known option word"},
      {{"-b", "x", "import", "-b", "y", creds_}, 2, "provided twice"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    const Result r = home_.Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("[Error] ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // An endpoint nothing listens on fails and keeps nothing; with -f the file is stored (to
  // pair by hand), nothing is paired, exit 0.
  const std::string dead = home_.File("dead.txt",
                                      "aws_access_key_id=a\naws_secret_access_key=b\n"
                                      "aws_endpoint=http://127.0.0.1:1\n");
  const Result refused = home_.Run({"import", dead});
  EXPECT_EQ(refused.code, 2) << refused.out << refused.err;
  EXPECT_EQ(refused.err.rfind("[Error] Failed to find server at endpoint: http://127.0.0.1:1", 0),
            0u)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(home_.store() + "s3/credstore/dead.s3c"));
  const Result r = home_.Run({"import", "-f", dead});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[Warning] Bucket detection is unavailable"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(home_.store() + "s3/credstore/dead.s3c"));
  // JSON mode prints the empty array and nothing else; -i is off with -j, so -i asks nothing.
  const Result json = home_.Run({"-j", "-i", "-f", "import", dead});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_TRUE(std::filesystem::is_empty(home_.store() + "tmpImport"));
}

// A credential file that cannot be read as it stands is refused before anything is stored,
// with an "[Error]" line naming the user's own file (never the temporary copy), the line and
// what is wrong.
TEST_F(TovimgrMotoTest, CredentialFileProblemsNameTheFileTheLineAndTheReason) {
  const std::string keys = "aws_access_key_id = testing\naws_secret_access_key = testing\n"
                           "aws_endpoint = " + server_->Endpoint() + "\n";
  struct Case {
    const char* name;
    std::string content;
    const char* where;   // expected after the file's name
    const char* reason;  // expected after that
  };
  const Case kCases[] = {
      {"dup.txt", keys + "region = us-east-1\n# a comment\n  REGION=eu-west-1\n", ", line 6: ",
       "the key \"region\" is given again (first at line 4)"},
      {"alias.txt", keys + "awsaccesskeyid = other\n", ", line 4: ",
       "the key \"awsaccesskeyid\" is given again (first at line 1)"},
      {"expiry.txt", keys + "aws_session_token = t\naws_session_expiration = tomorrow\n",
       ", line 5: ", "the value of \"aws_session_expiration\" is not a time"},
      {"colon.txt", "aws_access_key_id: testing\naws_secret_access_key = testing\n", ", line 1: ",
       "neither \"key = value\" nor a known option word"},
      {"key.json", "{\n  \"project_id\": \"p\",\n  \"client_email\": tru\n}\n", ", line 3: ",
       "not a valid JSON key file"},
      {"twice.json", "{\"project_id\": \"p\",\n \"client_email\": \"a@b\",\n \"project_id\": \"q\"}\n",
       ", line 3: ", "the member \"project_id\" is given twice"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = home_.File(c.name, c.content);
    const Result r = home_.Run({"import", path});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    const std::string head = "[Error] File \"" + path + "\"" + c.where;
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tmpImport"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("testing"), std::string::npos) << "a value shown: " << r.err;
    EXPECT_FALSE(std::filesystem::exists(home_.store() + "s3/credstore/" +
                                         std::string(c.name).substr(0, std::string(c.name).find('.')) +
                                         ".s3c"));
  }
  // A readable session end in either form is taken.
  for (const char* when : {"2099-12-16T05:00:00Z", "4102444800", "2099-01-01T00:00:00.5+00:00"}) {
    SCOPED_TRACE(when);
    const std::string path =
        home_.File("good.txt", keys + "aws_session_token = t\naws_session_expiration = " + when +
                                   "\n");
    const Result r = home_.Run({"import", "-f", path});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
}

// Usage errors send the user to this program's own help.
TEST(TovimgrUsageTest, UsageErrorsNameTovimgr) {
  Home home;
  const std::vector<std::string> kCases[] = {
      {"import"},           {"pair"},           {"unpair", "a", "b"},   {"purge", "a", "b"},
      {"setposix", "s3://b"}, {"list", "a", "b", "c"}, {"info"},     {"billing", "x"},
      {"upgrade", "x"},     {"detectfeatures"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(args[0]);
    const Result r = home.Run(args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("[Error] ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Run 'tovimgr " + args[0] + " -h'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tovi creds"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("lxman"), std::string::npos) << r.err;
  }
}

// A failed import takes its credential file, and the pairings it made with it, back out of
// the store; a file the store held before stays. The fault: a directory where one pairing
// record belongs.
TEST_F(TovimgrMotoTest, FailedImportLeavesNoCredentialFile) {
  const std::string bucketstore = home_.store() + "s3/bucketstore/";
  const std::string stored = home_.store() + "s3/credstore/creds.s3c";
  const std::string blocked = bucketstore + buckets_[1] + ".s3c";
  std::filesystem::create_directories(blocked + "/blocker");
  const Result failed = home_.Run({"import", creds_});
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  // The error, after the warnings of the pairings taken back.
  EXPECT_NE(failed.err.find("[Error] "), std::string::npos) << failed.err;
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_FALSE(std::filesystem::exists(bucketstore + buckets_[0] + ".s3c"));
  EXPECT_FALSE(std::filesystem::exists(bucketstore + buckets_[2] + ".s3c"));

  std::filesystem::remove_all(blocked);
  Import();
  ASSERT_EQ(home_.Run({"unpair", "s3://" + buckets_[1]}).code, 0);
  std::filesystem::create_directories(blocked + "/blocker");
  // The stored file (with its added settings) differs from the source: refused, not removed.
  const Result again = home_.Run({"import", creds_});
  EXPECT_EQ(again.code, 4) << again.out << again.err;
  EXPECT_TRUE(std::filesystem::exists(stored));
  EXPECT_TRUE(std::filesystem::exists(bucketstore + buckets_[0] + ".s3c"));
}

// A scripted HTTP server on 127.0.0.1 that plays the update endpoint.
class UpdateServer {
 public:
  UpdateServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~UpdateServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The raw answer to send; empty: accept and never answer (a stall).
  void Answer(std::string raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(raw);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string last_request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  void Loop() {
    std::vector<int> held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        continue;
      std::string request;
      char buffer[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0)
          break;
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0)
          break;
        request.append(buffer, n);
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = request;
        answer = answer_;
      }
      if (answer.empty()) {
        held.push_back(c);
        continue;
      }
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
    for (int c : held)
      ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards answer_ and last_
  std::string answer_;
  std::string last_;
  std::thread thread_;
};

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(TovimgrUpdateTest, UpdateCheckAgainstLocalServer) {
  Home home;
  UpdateServer server;
  const std::vector<std::string> env = {"TOVI_UPDATE_URL=" + server.Url(),
                                        "TOVI_UPDATE_ALLOW_HTTP=1", "TOVI_UPDATE_TIMEOUT_MS=500"};
  const std::string cache = home.root() + "/config/Quillbridge/ver";
  // A fresh installation holds no version yet.
  EXPECT_EQ(home.Run({"updates"}, env).code, 9);

  struct Case {
    const char* name;
    std::string answer;
    const char* cached;  // expected cache content after the check
    const char* notice;  // expected in the output of "updates" afterwards; "" none
  };
  const Case kCases[] = {
      {"newer", Ok("1\n99.9.9\n"), "99.9.9\n", "New version available. Get v99.9.9"},
      {"older", Ok("1\n0.0.1\n"), "0.0.1\n", ""},
      {"none", Ok("0\n26.3.1\n"), "26.3.1\n", ""},
      {"garbage keeps the cache", Ok("yes\n1.0.0\n"), "26.3.1\n", ""},
      {"single line", Ok("1"), "26.3.1\n", ""},
      {"stall", "", "26.3.1\n", ""},
      {"redirect to another scheme",
       "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n",
       "26.3.1\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.Answer(c.answer);
    const auto start = std::chrono::steady_clock::now();
    const Result check = home.Run({"updates", "check"}, env);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(ReadAll(cache), c.cached);
    EXPECT_EQ(Mode(cache), 0600);
    const Result notice = home.Run({"updates"}, env);
    EXPECT_EQ(notice.code, 0);
    if (c.notice[0] == '\0') {
      EXPECT_EQ(notice.out, "");
    } else {
      EXPECT_NE(notice.out.find(c.notice), std::string::npos) << notice.out;
    }
  }
  const std::string request = server.last_request();
  EXPECT_NE(request.find("GET /tovi/UpdateRequest?architecture="), std::string::npos) << request;
  EXPECT_NE(request.find("&version=26.3.1"), std::string::npos);

  // Without a configured endpoint nothing is asked and the cache stays; it is said.
  const Result unset = home.Run({"updates", "check"});
  EXPECT_EQ(unset.code, 0);
  EXPECT_NE(unset.err.find("[Warning] No update check was made: no update endpoint configured"),
            std::string::npos)
      << unset.err;
  EXPECT_EQ(ReadAll(cache), "26.3.1\n");
}

// A server posing as S3 (the scripted server above, answering every request with the same
// bucket listing) lists names that no bucket can have: none becomes a pairing, and every name
// is printed on one line, escaped.
TEST(TovimgrHostileServerTest, BucketNamesNoBucketCanHaveAreRefusedAndPrintedEscaped) {
  Home home;
  UpdateServer server;
  std::string buckets;
  for (const char* name : {".", "..", "two&#10;lines", "c:\\windows", "a..b", "ok-bucket"})
    buckets += std::string("<Bucket><Name>") + name +
               "</Name><CreationDate>2020-01-01T00:00:00.000Z</CreationDate></Bucket>";
  server.Answer(Ok("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult "
                   "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>x</ID></Owner>"
                   "<Buckets>" + buckets + "</Buckets></ListAllMyBucketsResult>"));
  const std::string creds =
      home.File("hostile.txt", "aws_access_key_id = a\naws_secret_access_key = b\n"
                               "aws_endpoint = " + server.Url() + "\nregion = us-east-1\n");
  const Result r = home.Run({"import", creds});
  for (const char* shown : {"\".\"", "\"..\"", "\"two\\x0alines\"", "\"c:\\\\windows\"",
                            "\"a..b\""}) {
    SCOPED_TRACE(shown);
    EXPECT_NE(r.err.find(std::string("[Warning] Skipped ") + shown +
                         " of the bucket listing: not a valid S3 bucket name"),
              std::string::npos)
        << r.err;
  }
  const std::string all = r.out + r.err;
  EXPECT_EQ(all.find("two\nlines"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3://."), std::string::npos) << all;
  EXPECT_EQ(all.find("s3://windows"), std::string::npos) << all;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(home.store() + "s3/bucketstore", ec)) {
    EXPECT_EQ(entry.path().filename().string(), "ok-bucket.s3c");
  }
}

// A server posing as S3 (a SCRIPTED FAKE: FaultInjectingServer answering by request; moto
// would take minutes to make and check this many buckets) lists more buckets than an import
// verifies: the import checks each of the first 10,000 once, asks nothing of the others, pairs
// what it checked and says plainly on standard error that it stopped and why.
TEST(TovimgrHostileServerTest, AnImportVerifiesAtMostTenThousandBucketsOfALongListing) {
  using Server = tovi::testing::FaultInjectingServer;
  constexpr size_t kBound = 10000;  // the buckets one import verifies
  constexpr size_t kListed = kBound + 37;
  auto name = [](size_t i) {
    std::string digits = std::to_string(i);
    return "bulk-" + std::string(6 - digits.size(), '0') + digits;
  };
  std::string listing =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>x</ID></Owner><Buckets>";
  for (size_t i = 0; i < kListed; ++i) {
    listing += "<Bucket><Name>" + name(i) +
               "</Name><CreationDate>2020-01-01T00:00:00.000Z</CreationDate></Bucket>";
  }
  listing += "</Buckets></ListAllMyBucketsResult>";
  Server server;
  std::mutex mutex;                    // guards checked
  std::map<std::string, int> checked;  // bucket -> requests on it
  server.Respond([&](const Server::Received& r) {
    Server::Reply reply;
    reply.headers = {{"Content-Type", "application/xml"}};
    const std::string host = r.headers.count("host") ? r.headers.at("host") : "";
    std::string bucket;
    if (host.rfind("bulk-", 0) == 0) {
      bucket = host.substr(0, host.find('.'));
    } else if (r.target.rfind("/bulk-", 0) == 0) {
      bucket = r.target.substr(1, r.target.find_first_of("/?", 1) - 1);
    }
    if (bucket.empty()) {
      reply.body = listing;  // ListBuckets
      return reply;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++checked[bucket];
    }
    reply.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
        bucket +
        "</Name><Prefix></Prefix><KeyCount>0</KeyCount><MaxKeys>1</MaxKeys>"
        "<IsTruncated>false</IsTruncated></ListBucketResult>";
    return reply;
  });
  Home home;
  const std::string creds = home.File("many.txt",
                                      "aws_access_key_id = a\naws_secret_access_key = b\n"
                                      "aws_endpoint = " +
                                          server.Url() + "\nregion = us-east-1\n");
  const Result r = home.Run({"import", creds});
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 4000);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(checked.size(), kBound);
    size_t requests = 0;
    for (const auto& [bucket, n] : checked) {
      requests += static_cast<size_t>(n);
      EXPECT_LT(bucket, name(kBound)) << "a bucket past the bound was checked";
    }
    EXPECT_EQ(requests, kBound);  // one check each: every bucket answers at once
  }
  EXPECT_NE(r.err.find("[Warning] The service lists more than 10000 S3 buckets (10037 read); "
                       "only the first 10000 are verified and paired (pair others one by one "
                       "with 'tovimgr pair')\n"),
            std::string::npos)
      << r.err.substr(0, 4000);
  size_t paired = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(home.store() + "s3/bucketstore", ec)) {
    (void)entry;
    ++paired;
  }
  EXPECT_EQ(paired, kBound);
  EXPECT_FALSE(std::filesystem::exists(home.store() + "s3/bucketstore/" + name(kBound) + ".s3c"));
}

// The bucket check falls back to path-style addressing, to the requester paying and to the
// bucket's own region when the service answers with the matching failure, and records what
// worked. The S3 service here is a SCRIPTED FAKE (FaultInjectingServer answering by request);
// moto accepts every form, so it cannot give these answers.
TEST(TovimgrAccessCheckTest, FallbacksForPathStyleRequesterPaysAndRegion) {
  using Server = tovi::testing::FaultInjectingServer;
  const std::string bucket = "fallback-bucket";
  auto xml = [](int status, std::string body) {
    Server::Reply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/xml"}};
    reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + std::move(body);
    return reply;
  };
  auto error = [&](int status, const std::string& code) {
    return xml(status, "<Error><Code>" + code + "</Code><Message>scripted</Message></Error>");
  };
  const Server::Reply listing =
      xml(200, "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
               "<Owner><ID>x</ID></Owner><Buckets><Bucket><Name>" + bucket +
               "</Name><CreationDate>2020-01-01T00:00:00.000Z</CreationDate></Bucket>"
               "</Buckets></ListAllMyBucketsResult>");
  const Server::Reply objects =
      xml(200, "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                   bucket + "</Name><Prefix></Prefix><KeyCount>0</KeyCount><MaxKeys>1</MaxKeys>"
                   "<IsTruncated>false</IsTruncated></ListBucketResult>");
  // What the scripted service refuses; every other request of the check is served.
  enum class Refuse { kVirtualHost, kOwnerPays, kRegionRedirect, kRegionMalformed, kAlways };
  struct Case {
    const char* name;
    Refuse refuse;
    bool by_name;  // endpoint by host name (virtual-host addressing is tried first)
    bool paired;
    const char* billing;
    const char* region;
    bool path_style_recorded;
  };
  const Case kCases[] = {
      {"virtual host unreachable: path style", Refuse::kVirtualHost, true, true, "BucketOwner",
       "us-east-1", true},
      {"access denied to the owner: requester pays", Refuse::kOwnerPays, false, true,
       "requester", "us-east-1", false},
      {"bucket region error: the reported region", Refuse::kRegionRedirect, false, true,
       "BucketOwner", "eu-west-3", false},
      {"authorization header malformed: the looked-up region", Refuse::kRegionMalformed, false,
       true, "BucketOwner", "eu-west-3", false},
      {"denied even to the requester: not paired", Refuse::kAlways, false, false, "", "",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.Respond([&, refuse = c.refuse](const Server::Received& r) -> Server::Reply {
      const std::string host = r.headers.count("host") ? r.headers.at("host") : "";
      const bool virtual_host = host.rfind(bucket + ".", 0) == 0;
      const bool on_bucket = virtual_host || r.target.rfind("/" + bucket, 0) == 0;
      if (!on_bucket)
        return listing;  // ListBuckets
      if (refuse == Refuse::kVirtualHost && virtual_host) {
        Server::Reply drop;
        drop.drop = true;
        return drop;
      }
      const std::string auth = r.headers.count("authorization") ? r.headers.at("authorization")
                                                                : "";
      const bool home_region = auth.find("/eu-west-3/s3/") != std::string::npos;
      if (r.method == "HEAD") {
        Server::Reply head;
        head.headers = {{"x-amz-bucket-region", "eu-west-3"}};
        return head;
      }
      switch (refuse) {
        case Refuse::kOwnerPays:
          if (!r.headers.count("x-amz-request-payer"))
            return error(403, "AccessDenied");
          break;
        case Refuse::kRegionRedirect:
          if (!home_region) {
            Server::Reply moved = error(301, "BucketRegionError");
            moved.headers.push_back({"x-amz-bucket-region", "eu-west-3"});
            return moved;
          }
          break;
        case Refuse::kRegionMalformed:
          if (!home_region)
            return error(400, "AuthorizationHeaderMalformed");
          break;
        case Refuse::kAlways:
          return error(403, "AccessDenied");
        case Refuse::kVirtualHost:
          break;
      }
      return objects;
    });
    Home home;
    const std::string endpoint =
        c.by_name ? "http://localhost:" + std::to_string(server.port()) : server.Url();
    const std::string creds =
        home.File("scripted.txt", "aws_access_key_id = a\naws_secret_access_key = b\n"
                                  "aws_endpoint = " + endpoint + "\nregion = us-east-1\n");
    // -f: a requester-pays bucket is paired only when the user agrees.
    const Result r = home.Run({"-f", "import", creds});
    const std::string record = home.store() + "s3/bucketstore/" + bucket + ".s3c";
    ASSERT_EQ(std::filesystem::exists(record), c.paired) << r.out << r.err;
    const std::string stored = ReadAll(home.store() + "s3/credstore/scripted.s3c");
    EXPECT_EQ(stored.find("pathstyle") != std::string::npos, c.path_style_recorded) << stored;
    if (c.paired) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      const auto j = nlohmann::json::parse(ReadAll(record));
      EXPECT_EQ(j["Billing"], c.billing);
      EXPECT_EQ(j["Region"], c.region);
    }
    size_t checks = 0;  // bucket listings: each fallback is tried once, never in a loop
    for (const auto& request : server.Requests())
      if (request.method == "GET" && request.target.find("list-type=2") != std::string::npos)
        ++checks;
    EXPECT_LE(checks, 4u);
  }
}

}  // namespace
