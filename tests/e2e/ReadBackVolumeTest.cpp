// Files an S3 mount (moto_server) wrote and stored are read back from the bytes the mount kept of
// them once the bucket confirms their version at the open (one HEAD, no GET of the bytes); a
// rewrite by another client is read as the new version at the next open. The requests on the
// way to the service are counted by the project's fault proxy (FaultProxy, here only
// forwarding and noting each request, a fake of no service).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/CloudBuckets.h"

namespace tovi::e2e {
namespace {

// The requests for the object `name` of `method` ("GET " or "HEAD "), listings aside.
size_t ObjectRequests(testing::FaultProxy& proxy, const char* method, const std::string& name,
                      std::string* seen) {
  size_t n = 0;
  for (const std::string& request : proxy.Seen()) {
    const bool listing = request.find("prefix=") != std::string::npos ||
                         request.find("list-type=") != std::string::npos;
    if (request.rfind(method, 0) == 0 && !listing && request.find(name) != std::string::npos) {
      ++n;
      *seen += request + "\n";
    }
  }
  return n;
}

class ReadBackVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = std::make_unique<CloudBucket>(Provider::kS3, "readback");
    ASSERT_EQ(bucket_->problem(), "");
    if (bucket_->OnOtherS3Server()) GTEST_SKIP() << "the proxy stands in front of moto_server only";
    view_ = bucket_->View();
    proxy_ = std::make_unique<testing::FaultProxy>(bucket_->ServicePort());
    std::string error;
    volume_ = bucket_->MountThrough(&error, proxy_->Url());
    ASSERT_NE(volume_, nullptr) << error;
  }
  void TearDown() override {
    if (HasFailure() && volume_ != nullptr)
      std::cerr << "--- tovifs output:\n" << volume_->Log() << "\n";
  }
  // Reads `name` through the mount and expects `bytes`, with one look at its version (HEAD) and
  // no fetch of its bytes (GET). The bucket may show the object a moment before the mount has
  // taken its upload's answer (until then the open reads from the bucket): the first read
  // without a GET is waited for, bounded, and the read after it counted.
  void ExpectReadBackFromHeldBytes(const std::string& name, const std::string& bytes) {
    std::string seen;
    const bool settled = PollFor(60, [&] {
      seen.clear();
      const size_t gets = ObjectRequests(*proxy_, "GET ", name, &seen);
      const bool same = ReadFile(volume_->M(name)) == bytes;
      seen.clear();
      return same && ObjectRequests(*proxy_, "GET ", name, &seen) == gets;
    });
    ASSERT_TRUE(settled) << "every read fetched the bytes again:\n" << seen;
    std::string earlier;
    const size_t gets = ObjectRequests(*proxy_, "GET ", name, &earlier);
    const size_t heads = ObjectRequests(*proxy_, "HEAD ", name, &earlier);
    EXPECT_TRUE(ReadFile(volume_->M(name)) == bytes);
    seen.clear();
    EXPECT_EQ(ObjectRequests(*proxy_, "GET ", name, &seen), gets) << seen;
    EXPECT_EQ(ObjectRequests(*proxy_, "HEAD ", name, &seen), heads + 1) << seen;
  }

  std::unique_ptr<CloudBucket> bucket_;
  std::unique_ptr<BucketView> view_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::unique_ptr<MountedVolume> volume_;
};

TEST_F(ReadBackVolumeTest, StoredFilesAreReadBackAfterAVersionLookAndRewritesAreReadAtOnce) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case kCases[] = {{"readback-small.txt", 700}, {"readback-larger.bin", 300000}};
  std::vector<std::string> contents;
  unsigned seed = 40;
  for (const Case& c : kCases) {
    contents.push_back(RandomBytes(c.size, ++seed));
    ASSERT_TRUE(WriteFile(volume_->M(c.name), contents.back())) << c.name;
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    ASSERT_TRUE(PollFor(60, [&] { return view_->Read(kCases[i].name) == contents[i]; }))
        << kCases[i].name << " was not stored";
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    ExpectReadBackFromHeldBytes(kCases[i].name, contents[i]);
  }

  // Another client rewrites them (to another size, and to the same size): the very next read
  // through the mount, with no wait for its records to expire, gives the new bytes.
  const std::string rewritten[] = {RandomBytes(5000, ++seed), RandomBytes(300000, ++seed)};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    ASSERT_TRUE(view_->Put(kCases[i].name, rewritten[i]));
    const std::string seen = ReadFile(volume_->M(kCases[i].name));
    EXPECT_TRUE(seen == rewritten[i])
        << "the mount reads " << seen.size() << " bytes, "
        << (seen == contents[i] ? "the old version" : "not the new version");
  }
}

// A file written under a temporary name and renamed into place, as git stores its index, refs
// and packs, is read back under its new name from the held bytes too (the copy's tag is the
// bytes' MD5); another client's rewrite of it is read at once.
TEST_F(ReadBackVolumeTest, AFileRenamedIntoPlaceIsReadBackFromTheHeldBytes) {
  const std::string bytes = RandomBytes(20000, 7);
  ASSERT_TRUE(WriteFile(volume_->M("moved.lock"), bytes));
  ASSERT_EQ(std::rename(volume_->M("moved.lock").c_str(), volume_->M("moved-index").c_str()), 0)
      << std::strerror(errno);
  ASSERT_TRUE(PollFor(60, [&] { return view_->Read("moved-index") == bytes; }));
  ExpectReadBackFromHeldBytes("moved-index", bytes);
  const std::string other = RandomBytes(20000, 8);
  ASSERT_TRUE(view_->Put("moved-index", other));
  EXPECT_TRUE(ReadFile(volume_->M("moved-index")) == other);
}

// A file renamed while a descriptor of it is open for reading (git renames files it still
// has open): the descriptor reads on under the new name, taking the version the move's copy
// answered with, and asks the bucket nothing of the new name (no HEAD).
TEST_F(ReadBackVolumeTest, AFileRenamedWhileOpenTakesItsCopysTagWithoutAskingAgain) {
  const std::string bytes = RandomBytes(20000, 11);
  ASSERT_TRUE(WriteFile(volume_->M("open-src.pack"), bytes));
  ASSERT_TRUE(PollFor(60, [&] { return view_->Read("open-src.pack") == bytes; }));
  ExpectReadBackFromHeldBytes("open-src.pack", bytes);
  const int fd = open(volume_->M("open-src.pack").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string seen(1000, '\0');
  ASSERT_EQ(read(fd, seen.data(), seen.size()), static_cast<ssize_t>(seen.size()));
  std::string requests;
  const size_t heads = ObjectRequests(*proxy_, "HEAD ", "open-dst.pack", &requests);
  ASSERT_EQ(std::rename(volume_->M("open-src.pack").c_str(), volume_->M("open-dst.pack").c_str()),
            0)
      << std::strerror(errno);
  requests.clear();
  EXPECT_EQ(ObjectRequests(*proxy_, "HEAD ", "open-dst.pack", &requests), heads)
      << "the rename asked the bucket for the new name's version again:\n" << requests;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << std::strerror(errno);
  EXPECT_TRUE(seen == bytes) << "read " << seen.size() << " bytes, not the file";
  close(fd);
  EXPECT_TRUE(ReadFile(volume_->M("open-dst.pack")) == bytes);
}

}  // namespace
}  // namespace tovi::e2e
