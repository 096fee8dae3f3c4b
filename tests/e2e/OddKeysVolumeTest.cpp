// End-to-end: keys another client put into an S3 bucket (on a moto_server of the test's own)
// whose names hold backslashes, "..\longkey\a1" and "x\..\..\hostile\d" among them. On Linux a
// backslash is a plain name character: the keys list as the names they are, read back their
// own bytes, and never lead into another bucket that the same credentials reach.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

namespace fs = std::filesystem;

TEST(OddKeysVolumeTest, KeysWithBackslashesAreNamesOfTheirOwnBucket) {
  testing::MotoServer moto;
  ASSERT_TRUE(moto.ready()) << "moto_server did not start";
  S3Target target;
  target.endpoint = moto.Endpoint();
  target.access_key = "testing";
  target.secret_key = "testing";
  // The buckets the crafted keys point at, reachable with the same key, made before the mount.
  const std::map<std::string, std::map<std::string, std::string>> kOthers = {
      {"longkey", {{"a1", "other bucket's a1"}}}, {"hostile", {{"d", "other bucket's d"}}}};
  for (const auto& [bucket, objects] : kOthers) {
    S3Target other = target;
    other.bucket = bucket;
    ASSERT_EQ(CreateS3Bucket(other), "");
    auto view = S3BucketView(other);
    for (const auto& [key, data] : objects) ASSERT_TRUE(view->Put(key, data));
  }
  target.bucket = "odd-" + std::to_string(getpid());
  ASSERT_EQ(CreateS3Bucket(target), "");
  auto bucket = S3BucketView(target);
  const std::map<std::string, std::string> kKeys = {
      {"..\\longkey\\a1", "own bytes of ..\\longkey\\a1"},
      {"x\\..\\..\\hostile\\d", "own bytes of x\\..\\..\\hostile\\d"},
      {"back\\slash", "own bytes of back\\slash"},
      {"plain", "plain bytes"},
  };
  std::set<std::string> expected;
  for (const auto& [key, data] : kKeys) {
    ASSERT_TRUE(bucket->Put(key, data));
    expected.insert(key);
  }
  std::string error;
  auto volume = MountedVolume::Start(&error, &target);
  ASSERT_NE(volume, nullptr) << error;

  std::set<std::string> listed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(volume->mount(), ec)) {
    listed.insert(entry.path().filename().string());
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(listed, expected) << volume->Log();
  for (const auto& [key, data] : kKeys) {
    SCOPED_TRACE(key);
    struct stat st {};
    ASSERT_EQ(lstat(volume->M(key).c_str(), &st), 0) << "shown as -?????????";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    EXPECT_EQ(ReadFile(volume->M(key)), data);
  }
  // `ls -l` answers every entry (an entry it cannot stat makes it fail).
  const ProgramResult ls = RunProgram({"ls", "-la", volume->mount()});
  EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
  EXPECT_EQ(ls.out.find("?????????"), std::string::npos) << ls.out;

  // A name with a backslash written through the mount is one key of this bucket.
  ASSERT_TRUE(WriteFile(volume->M("new\\name"), "written"));
  // The upload may end after the close: polled, bounded.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (bucket->Read("new\\name") != "written" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(bucket->Read("new\\name"), "written") << [&] {
    std::string keys;
    for (const std::string& k : bucket->Names("")) keys += " [" + k + "]";
    return keys;
  }();
  EXPECT_FALSE(bucket->Exists("new/name"));
  EXPECT_EQ(volume->Stop(), 0);
}

// A program run in the mount's root with arguments that lead out of it: "../bkt-two/f1" and
// "..\bkt-two\f2" (one name on Linux). The read-ahead of its arguments never requests anything
// of bkt-two, which the same credentials reach (it listed it, HEADed and fetched f1 and f2).
// The S3 requests go through a fault proxy of the test's own that refuses, and notes, every
// request naming bkt-two once the mount is up.
TEST(OddKeysVolumeTest, ArgumentsLeadingOutOfTheMountAreNeverRequested) {
  testing::MotoServer moto;
  ASSERT_TRUE(moto.ready()) << "moto_server did not start";
  S3Target target;
  target.endpoint = moto.Endpoint();
  target.access_key = "testing";
  target.secret_key = "testing";
  const std::string one = "bkt-one-" + std::to_string(getpid());
  const std::string two = "bkt-two-" + std::to_string(getpid());
  for (const auto& [bucket, keys] :
       std::map<std::string, std::vector<std::string>>{{one, {"aaa-first", "mid", "zzz-last"}},
                                                       {two, {"f1", "f2"}}}) {
    S3Target t = target;
    t.bucket = bucket;
    ASSERT_EQ(CreateS3Bucket(t), "");
    auto view = S3BucketView(t);
    for (const std::string& key : keys) ASSERT_TRUE(view->Put(key, "bytes of " + key));
  }
  testing::FaultProxy proxy(moto.port());
  target.endpoint = proxy.Url();
  target.bucket = one;
  std::string error;
  auto volume = MountedVolume::Start(&error, &target);
  ASSERT_NE(volume, nullptr) << error;
  proxy.Arm({"", two, testing::FaultProxy::Action::kServerError, 0});
  const ProgramResult run = RunProgram(
      {"sh", "-c",
       "cd \"$0\" && exec cat aaa-first zzz-last mid ../" + two + "/f1 '..\\" + two + "\\f2'",
       volume->mount()});
  EXPECT_NE(run.out.find("bytes of aaa-first"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("bytes of zzz-last"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.out.find("bytes of f"), std::string::npos) << run.out;
  const std::vector<std::string> leaked = proxy.Failed();
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " requests for " << two << ", the first "
                              << (leaked.empty() ? "" : leaked.front());
  proxy.Clear();
  EXPECT_EQ(volume->Stop(), 0);
}

// Keys another client put into the bucket that look like paths to a program that takes a
// backslash for a separator, beside plain ones: the root lists every one of them as the name it
// is and each reads its own bytes, on every service. "p1/." names no file: it never hides the
// directory p1 (on Google it was taken for p1's own marker, and p1 vanished).
class OddKeysTest : public ::testing::TestWithParam<Provider> {};

TEST_P(OddKeysTest, TheRootListsKeysWithBackslashesBesidePlainOnes) {
  CloudBucket bucket(GetParam(), "oddroot");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  const std::map<std::string, std::string> kKeys = {
      {"aaa", "plain aaa"},
      {"..\\x\\y", "own bytes of ..\\x\\y"},
      {"a\\b", "own bytes of a\\b"},
      {"zzz", "plain zzz"},
      {"p1/aaa", "p1's aaa"},
  };
  for (const auto& [key, data] : kKeys) ASSERT_TRUE(view->Put(key, data)) << key;
  // Azure takes a name's "." segment out of the address and a backslash for a separator (the
  // mount refuses to create one): the mount must list what the service lists.
  const bool azure = GetParam() == Provider::kAzure;
  if (!azure) {
    ASSERT_TRUE(view->Put("p1/.", "a dot object")) << "p1/.";
  }
  const std::set<std::string> stored = view->Names("");
  std::set<std::string> expected;
  for (const auto& [key, data] : kKeys) {
    const std::string top = key.substr(0, key.find('/'));
    if (!azure || stored.count(top) != 0) expected.insert(top);
  }
  if (azure) {
    for (const std::string& name : {std::string("..\\x\\y"), std::string("a\\b")}) {
      if (stored.count(name) == 0) {
        std::cerr << "Azurite does not list a blob named " << name << " as such; it lists:";
        for (const std::string& n : stored) std::cerr << " [" << n << "]";
        std::cerr << "\n";
      }
    }
    // "." and ".." (how the service reads "..\x\y") are no names: skipped, and the log says so.
    for (const std::string& n : stored) {
      if (n != "." && n != "..") expected.insert(n);
    }
  }
  std::string error;
  auto volume = bucket.Mount(&error, {"TOVI_LOG=warning"});
  ASSERT_NE(volume, nullptr) << error;

  std::set<std::string> listed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(volume->mount(), ec)) {
    listed.insert(entry.path().filename().string());
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(listed, expected) << volume->Log();
  if (azure && stored.count("..") != 0) {
    // The name the service made of "..\x\y" cannot be shown: the log says which and why.
    EXPECT_NE(volume->Log().find("cannot be file names (first: '..')"), std::string::npos)
        << volume->Log();
  }
  for (const auto& [key, data] : kKeys) {
    const std::string top = key.substr(0, key.find('/'));
    if (expected.count(top) == 0) continue;
    SCOPED_TRACE(key);
    struct stat st {};
    ASSERT_EQ(lstat(volume->M(key).c_str(), &st), 0) << volume->Log();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(volume->M(key)), data);
  }
  std::set<std::string> in_p1;
  for (const auto& entry : fs::directory_iterator(volume->M("p1"), ec)) {
    in_p1.insert(entry.path().filename().string());
  }
  ASSERT_FALSE(ec) << ec.message() << volume->Log();
  EXPECT_EQ(in_p1, std::set<std::string>{"aaa"}) << volume->Log();
  if (GetParam() == Provider::kGS) {
    EXPECT_NE(volume->Log().find("cannot be file names (first: 'p1/.')"), std::string::npos)
        << volume->Log();
  }
  const ProgramResult ls = RunProgram({"ls", "-la", volume->mount(), volume->M("p1")});
  EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
  EXPECT_EQ(volume->Stop(), 0);
}

// A key with an empty name element ("odd/a//b.txt", stored by another client) can show under no
// name: the directory lists its other entries, and the log says which key it skipped (it was
// left out without a word).
TEST_P(OddKeysTest, KeysWithAnEmptyNameElementAreSkippedAndNamed) {
  if (GetParam() == Provider::kAzure) {
    // Its listing skips such names the same way, and says so.
    GTEST_SKIP() << "Azurite does not keep an empty name element in a blob's name";
  }
  CloudBucket bucket(GetParam(), "oddempty");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  ASSERT_TRUE(view->Put("odd/a//b.txt", "hidden"));
  ASSERT_TRUE(view->Put("odd/a/c.txt", "shown"));
  std::string error;
  auto volume = bucket.Mount(&error, {"TOVI_LOG=warning"});
  ASSERT_NE(volume, nullptr) << error;
  std::set<std::string> listed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(volume->M("odd/a"), ec)) {
    listed.insert(entry.path().filename().string());
  }
  ASSERT_FALSE(ec) << ec.message() << volume->Log();
  EXPECT_EQ(listed, std::set<std::string>{"c.txt"});
  EXPECT_EQ(ReadFile(volume->M("odd/a/c.txt")), "shown");
  EXPECT_NE(volume->Log().find("cannot be file names (first: 'odd/a//')"), std::string::npos)
      << volume->Log();
  EXPECT_EQ(volume->Stop(), 0);
}

// Folders that hold only keys no name can show ("D2/./y.txt", "D3/..", "D4//z.txt") are listed
// as folders; each reads as an empty folder, never as a missing one (on Google ls answered
// ENOENT for a folder it had just listed), and the log names what was skipped.
TEST_P(OddKeysTest, AFolderOfOnlyUnnameableKeysListsAsAnEmptyFolder) {
  if (GetParam() == Provider::kAzure) {
    GTEST_SKIP() << "Azurite folds '.' and empty name elements out of a blob's name";
  }
  CloudBucket bucket(GetParam(), "oddfolders");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  for (const char* key : {"D2/./y.txt", "D3/..", "D4//z.txt", "ok/x"}) {
    ASSERT_TRUE(view->Put(key, "bytes")) << key;
  }
  std::string error;
  auto volume = bucket.Mount(&error, {"TOVI_LOG=warning"});
  ASSERT_NE(volume, nullptr) << error;
  std::set<std::string> top;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(volume->mount(), ec)) {
    top.insert(entry.path().filename().string());
  }
  ASSERT_FALSE(ec) << ec.message() << volume->Log();
  EXPECT_EQ(top.count("ok"), 1u);
  for (const std::string dir : {"D2", "D3", "D4"}) {
    SCOPED_TRACE(dir);
    if (top.count(dir) == 0) continue;  // left out of the top: nothing to contradict
    const ProgramResult ls = RunProgram({"ls", "-A", volume->M(dir)});
    EXPECT_EQ(ls.status, 0) << ls.err << volume->Log();
    EXPECT_EQ(ls.out, "");
    EXPECT_NE(volume->Log().find("cannot be file names (first: '" + dir + "/"),
              std::string::npos)
        << volume->Log();
  }
  EXPECT_EQ(volume->Stop(), 0);
}

// Objects "a" and "a/b" both stored by another client: the mount shows the directory a with b
// in it (everything under a/ answered ENOTDIR), and the log names the object a it hides.
TEST_P(OddKeysTest, AnObjectAndADirectoryOfOneNameShowTheDirectory) {
  CloudBucket bucket(GetParam(), "shadow");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  ASSERT_TRUE(view->Put("a", "the object a"));
  ASSERT_TRUE(view->Put("a/b", "b below a"));
  ASSERT_TRUE(view->Put("c", "plain c"));
  std::string error;
  auto volume = bucket.Mount(&error, {"TOVI_LOG=warning"});
  ASSERT_NE(volume, nullptr) << error;
  std::set<std::string> listed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(volume->mount(), ec)) {
    listed.insert(entry.path().filename().string());
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(listed, (std::set<std::string>{"a", "c"}));
  struct stat st {};
  ASSERT_EQ(stat(volume->M("a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << volume->Log();
  EXPECT_EQ(ReadFile(volume->M("a/b")), "b below a") << volume->Log();
  const ProgramResult ls = RunProgram({"ls", volume->M("a")});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "b\n");
  EXPECT_NE(volume->Log().find("is hidden by the directory of the same name"), std::string::npos)
      << volume->Log();
  EXPECT_EQ(volume->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Providers, OddKeysTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
