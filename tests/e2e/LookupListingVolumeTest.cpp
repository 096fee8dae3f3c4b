// Look-ups by name on a fresh mount (S3 on moto_server, Azure on Azurite, with POSIX
// attributes on and off; Google look-ups ask for their own names), counted by the project's fault
// proxy (FaultProxy, here only forwarding and noting each request): the first look-up in a
// directory not listed yet lists it, as a directory read would, and the look-ups of its other
// names, made at once from many threads, are answered from that one listing. The answers are
// those the mount gives after `ls -l` of the directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

// What lstat (and readlink) tell of a name, as text: the errno name, or type, mode, size,
// owner, link count, modification time (unless `timeless`: a directory that exists only as a
// prefix, or without attributes any directory, has no time of its own) and link target.
std::string Answer(const std::string& path, bool timeless = false) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    return error == ENOENT ? "ENOENT" : std::string("error ") + std::strerror(error);
  }
  std::string text = "mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) +
                     " gid " + std::to_string(st.st_gid) + " nlink " +
                     std::to_string(st.st_nlink);
  if (!timeless) text += " mtime " + std::to_string(st.st_mtime);
  if (!S_ISDIR(st.st_mode)) text += " size " + std::to_string(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof(target));
    text += " -> " + (n < 0 ? std::string("(unreadable)") : std::string(target, n));
  }
  return text;
}

// The listings of the provider's service (not its reads of single objects).
const char* ListingTarget(Provider provider) {
  switch (provider) {
    case Provider::kGS:
      return "/o?";
    case Provider::kAzure:
      return "comp=list";
    default:
      return "list-type=2";
  }
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<Provider, bool>>& info) {
  const ::testing::TestParamInfo<Provider> provider(std::get<0>(info.param), info.index);
  return ProviderName(provider) + (std::get<1>(info.param) ? "WithAttributes" : "Plain");
}

class LookupListingTest : public ::testing::TestWithParam<std::tuple<Provider, bool>> {
 protected:
  void SetUp() override {
    bucket_ = std::make_unique<CloudBucket>(provider(), "e2e-lookup", std::get<1>(GetParam()));
    ASSERT_EQ(bucket_->problem(), "");
    if (bucket_->OnOtherS3Server()) {
      GTEST_SKIP() << "these cases count requests on the way to moto_server only";
    }
    proxy_ = std::make_unique<testing::FaultProxy>(bucket_->ServicePort());
  }
  void TearDown() override {
    volume_.reset();
    proxy_.reset();
  }
  Provider provider() const { return std::get<0>(GetParam()); }
  // A fresh mount (its own empty record store) through the proxy.
  void Mount() {
    volume_.reset();
    std::string error;
    volume_ = bucket_->MountThrough(&error, proxy_->Url());
    ASSERT_NE(volume_, nullptr) << error;
  }
  size_t Listings() { return proxy_->CountSeen("GET", ListingTarget(provider())); }
  std::string Seen(size_t from) {
    const std::vector<std::string> seen = proxy_->Seen();
    std::string text;
    for (size_t i = from; i < seen.size(); ++i) text += seen[i] + "\n";
    return text;
  }

  std::unique_ptr<CloudBucket> bucket_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::unique_ptr<MountedVolume> volume_;
};

// Files with their own modes, a symbolic link, a hard link, a directory made here, one that
// exists only as the prefix of another client's object, another client's plain object and
// names that do not exist: looked up at once on a fresh mount, they cost the directory's one
// listing, and answer as after `ls -l`.
TEST_P(LookupListingTest, LookUpsInAnUnlistedDirectoryShareItsListing) {
  ASSERT_NO_FATAL_FAILURE(Mount());
  ASSERT_EQ(::mkdir(volume_->M("d").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(volume_->M("d/a.txt"), "alpha"));
  ASSERT_TRUE(WriteFile(volume_->M("d/b.txt"), "bravo bravo"));
  const bool attributes = std::get<1>(GetParam());
  if (attributes) {
    ASSERT_EQ(::chmod(volume_->M("d/b.txt").c_str(), 0640), 0);
  }
  ASSERT_EQ(::mkdir(volume_->M("d/sub").c_str(), 0750), 0);
  std::vector<std::string> names = {"a.txt", "b.txt",   "sub",       "prefixonly", "plain.bin",
                                    "missing", ".git",  "a.txt.lock", "sub.missing"};
  if (::symlink("a.txt", volume_->M("d/link").c_str()) == 0) names.push_back("link");
  if (::link(volume_->M("d/a.txt").c_str(), volume_->M("d/hard").c_str()) == 0) {
    names.push_back("hard");
  }
  auto view = bucket_->View();
  ASSERT_TRUE(view->Put("d/prefixonly/x", "x"));
  ASSERT_TRUE(view->Put("d/plain.bin", "another client's object"));
  ASSERT_EQ(volume_->Stop(), 0) << volume_->Log();

  // The answers after a directory read.
  ASSERT_NO_FATAL_FAILURE(Mount());
  const ProgramResult ls = RunProgram({"ls", "-l", volume_->M("d")});
  ASSERT_EQ(ls.status, 0) << ls.err;
  std::vector<std::string> listed;
  auto answer = [&](const std::string& name) {
    return Answer(volume_->M("d/" + name),
                  name == "prefixonly" || (!attributes && name == "sub"));
  };
  for (const std::string& name : names) listed.push_back(answer(name));
  ASSERT_EQ(volume_->Stop(), 0) << volume_->Log();

  // The same names looked up at once, each by a thread of its own, on a fresh mount.
  ASSERT_NO_FATAL_FAILURE(Mount());
  struct stat top {};
  ASSERT_EQ(::stat(volume_->M("d").c_str(), &top), 0);
  const size_t before = proxy_->Seen().size();
  const size_t listings_before = Listings();
  std::vector<std::string> looked_up(names.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] { looked_up[i] = answer(names[i]); });
  }
  for (std::thread& t : threads) t.join();
  const size_t requests = proxy_->Seen().size() - before;
  const size_t listings = Listings() - listings_before;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(looked_up[i], listed[i]);
  }
  // The directory's listing: its entries, and with attributes kept in hidden objects also
  // the directory's hidden attribute folder.
  EXPECT_EQ(listings, attributes ? 2u : 1u) << Seen(before);
  EXPECT_EQ(requests, listings) << Seen(before);
  // Looked up again, every name answers from the mount's records.
  const size_t settled = proxy_->Seen().size();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(answer(names[i]), listed[i]);
  }
  EXPECT_EQ(proxy_->Seen().size(), settled) << Seen(settled);
  EXPECT_EQ(volume_->Stop(), 0) << volume_->Log();
}

INSTANTIATE_TEST_SUITE_P(
    Providers, LookupListingTest,
    ::testing::Combine(::testing::Values(Provider::kS3, Provider::kAzure),
                       ::testing::Bool()),
    ParamName);

}  // namespace
}  // namespace tovi::e2e
