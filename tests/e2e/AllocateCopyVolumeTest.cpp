// End-to-end cases of space allocation and server-side copies on S3 (moto_server), Google (the
// project's GCS test server) and Azure (Azurite) alike: fallocate(1) and posix_fallocate(3) on
// files of the mount, the copy the shell extension asks for through the volume's copy
// attributes, and copy_file_range(2) within the volume (cp), with one case of it on testLocal.
// The mount talks to the service through FaultProxy (the project's forwarding proxy, here
// injecting no fault: it only counts the request bytes that reach the service); what the bucket
// holds is read directly from the service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

class AllocateCopyVolumeTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    bucket_ = std::make_unique<CloudBucket>(GetParam(), "e2e-alloc");
    ASSERT_EQ(bucket_->problem(), "");
    if (bucket_->OnOtherS3Server()) {
      GTEST_SKIP() << "these cases put their proxy in front of moto_server only";
    }
    view_ = bucket_->View();
    proxy_ = std::make_unique<testing::FaultProxy>(bucket_->ServicePort());
    std::string error;
    volume_ = bucket_->MountThrough(&error, proxy_->Url());
    ASSERT_NE(volume_, nullptr) << error;
  }
  void TearDown() override {
    if (HasFailure() && volume_ != nullptr) {
      std::string log = volume_->Log();
      constexpr size_t kTail = 6000;
      if (log.size() > kTail)
        log = "...\n" + log.substr(log.size() - kTail);
      std::cerr << "--- tovifs output:\n" << log << "\n";
    }
    volume_.reset();
    proxy_.reset();
  }
  std::string M(const std::string& name) const { return volume_->M(name); }
  // Whether the bucket comes to hold exactly `data` under `name` (the upload may end behind
  // the close).
  bool Stores(const std::string& name, const std::string& data) {
    return PollFor(120, [&] { return view_->Read(name) == data; });
  }

  std::unique_ptr<CloudBucket> bucket_;
  std::unique_ptr<BucketView> view_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::unique_ptr<MountedVolume> volume_;
};

// fallocate(2) makes a file at least offset + length long, with zeros, and the bucket stores
// them; asking to keep the size changes nothing; hole punching is refused, not pretended.
TEST_P(AllocateCopyVolumeTest, FallocateGrowsFilesWithZerosThatAreStored) {
  struct Case {
    const char* name;
    const char* before;  // the file's content first ("-": no file)
    std::vector<std::string> command;
    bool succeeds;
    size_t size_after;
  };
  const std::string py = "import os,sys; fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT); "
                         "os.posix_fallocate(fd, 0, 5000); os.close(fd)";
  const Case kCases[] = {
      {"new", "-", {"fallocate", "-l", "4096"}, true, 4096},
      {"grown", "hello", {"fallocate", "-o", "3", "-l", "10"}, true, 13},
      {"inside", "hello world", {"fallocate", "-o", "2", "-l", "3"}, true, 11},
      {"kept-size", "abc", {"fallocate", "-n", "-l", "100"}, true, 3},
      {"punched", "abcdef", {"fallocate", "-p", "-o", "0", "-l", "2"}, false, 6},
      {"posix", "-", {"python3", "-c", py}, true, 5000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = M(c.name);
    const std::string before = c.before == std::string("-") ? "" : c.before;
    if (c.before != std::string("-")) {
      ASSERT_TRUE(WriteFile(path, before));
    }
    std::vector<std::string> argv = c.command;
    argv.push_back(path);
    const ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.status == 0, c.succeeds) << r.status << " " << r.err;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.size_after);
    const std::string expected = before + std::string(c.size_after - before.size(), '\0');
    EXPECT_TRUE(ReadFile(path) == expected);
    EXPECT_TRUE(Stores(c.name, expected)) << view_->Read(c.name).size();
  }
}

// The copy the shell extension asks for (a token from the source, the target directory, then
// the copy) is made by the service: the bytes of the file never reach it again, and the copy
// reads back exactly, with the source's mode.
TEST_P(AllocateCopyVolumeTest, TheShellExtensionsCopyIsMadeByTheService) {
  const std::string data = RandomBytes(3u << 20, 11);
  ASSERT_TRUE(view_->Put("src/big", data));
  ASSERT_EQ(mkdir(M("dst").c_str(), 0755), 0);
  const std::string src = M("src/big");
  ASSERT_EQ(chmod(src.c_str(), 0640), 0);
  struct stat source {};
  ASSERT_EQ(stat(src.c_str(), &source), 0);
  char token_value[64] = {};
  ASSERT_EQ(getxattr(src.c_str(), "user.qb.CanRemoteCopy", token_value, sizeof(token_value)),
            33);
  const std::string token(token_value, 32);
  char answer[8] = {};
  ASSERT_EQ(getxattr(M("dst").c_str(), ("user.qb.RemoteCopyTarget0" + token).c_str(), answer,
                     sizeof(answer)),
            1);
  const uint64_t sent_before = proxy_->RequestBodyBytes();
  answer[0] = 9;
  ASSERT_EQ(getxattr(src.c_str(), ("user.qb.DoRemoteCopy" + token).c_str(), answer,
                     sizeof(answer)),
            1);
  EXPECT_EQ(answer[0], 0) << "the service did not make the copy";
  EXPECT_TRUE(ReadFile(M("dst/big")) == data);
  EXPECT_TRUE(Stores("dst/big", data));
  struct stat copy {};
  ASSERT_EQ(stat(M("dst/big").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode, source.st_mode);
  // Requests that name the copy and its attributes carry small bodies at most.
  EXPECT_LT(proxy_->RequestBodyBytes() - sent_before, 64u * 1024);
}

// copy_file_range(2) within the volume (as cp calls it, or a program for a range) copies a
// whole file into an empty target on the service: none of its bytes are sent, and the copy
// reads back and is stored exactly. A range the service cannot copy (into a target with bytes
// of its own beyond it) is copied by the kernel instead, as the call asks.
TEST_P(AllocateCopyVolumeTest, CopyFileRangeIsMadeByTheServiceWhereItCan) {
  const std::string data = RandomBytes(3u << 20, 17);
  ASSERT_TRUE(view_->Put("from/big", data));
  const std::string py =
      "import os,sys\n"
      "i = os.open(sys.argv[1], os.O_RDONLY)\n"
      "o = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT)\n"
      "left = os.fstat(i).st_size\n"
      "at = 0\n"
      "while left > 0:\n"
      "    n = os.copy_file_range(i, o, left, at, at)\n"
      "    assert n > 0\n"
      "    at += n\n"
      "    left -= n\n"
      "os.close(o)\n"
      "os.close(i)\n";
  struct Case {
    const char* name;
    bool python;            // python's os.copy_file_range over the whole file; else cp
    const char* target_before;  // the target's content first (null: no target)
    bool by_the_service;
  };
  const Case kCases[] = {
      {"cp", false, nullptr, true},
      {"cp-over", false, "old", true},
      {"range", true, nullptr, true},
      {"range-into-longer", true, "tail", false},
  };
  // The targets that exist before are stored first, before the mount lists their directory.
  for (const Case& c : kCases) {
    if (c.target_before != nullptr) {
      const std::string before =
          c.python ? std::string(data.size(), 'x') + c.target_before : c.target_before;
      ASSERT_TRUE(view_->Put(std::string("to/") + c.name, before));
    }
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("to/") + c.name;
    // A target longer than the source keeps its bytes beyond the copy (cp empties its target).
    const std::string expected =
        c.python && c.target_before != nullptr ? data + c.target_before : data;
    const uint64_t sent_before = proxy_->RequestBodyBytes();
    const std::vector<std::string> argv =
        c.python ? std::vector<std::string>{"python3", "-c", py, M("from/big"), M(name)}
                 : std::vector<std::string>{"cp", M("from/big"), M(name)};
    const ProgramResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(M(name)) == expected);
    EXPECT_TRUE(Stores(name, expected)) << view_->Read(name).size();
    if (c.by_the_service) {
      EXPECT_LT(proxy_->RequestBodyBytes() - sent_before, 64u * 1024);
    }
  }
}

// A source another program of the mount still holds open with bytes written that are not yet
// in its object is copied as its descriptor reads it, never from the older object.
TEST_P(AllocateCopyVolumeTest, CopyFileRangeOfASourceStillBeingWrittenTakesItsNewBytes) {
  ASSERT_TRUE(view_->Put("w/src", "the stored bytes"));
  const std::string ready = volume_->S("ready");
  const std::string done = volume_->S("done");
  const std::string writer =
      "import os,sys,time\n"
      "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_TRUNC)\n"
      "os.write(fd, b'bytes written but not yet stored')\n"
      "open(sys.argv[2], 'w').close()\n"
      "end = time.time() + 120\n"
      "while not os.path.exists(sys.argv[3]) and time.time() < end:\n"
      "    time.sleep(0.05)\n"
      "os.close(fd)\n";
  const pid_t pid = StartProgram({"python3", "-c", writer, M("w/src"), ready, done},
                                 volume_->S("writer.log"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PollFor(60, [&] { return access(ready.c_str(), F_OK) == 0; }));
  const ProgramResult r = RunProgram({"cp", M("w/src"), M("w/copy")});
  WriteFile(done, "");
  EXPECT_EQ(WaitProgram(pid, 120), 0);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(M("w/copy")), "bytes written but not yet stored");
  EXPECT_TRUE(Stores("w/copy", "bytes written but not yet stored")) << view_->Read("w/copy");
}

// On a back end that cannot copy on its side (testLocal) cp within the volume still copies
// every byte: the kernel does it when the copy is refused.
TEST(AllocateCopyLocalVolumeTest, CopyFileRangeOnABackEndWithoutCopiesCopiesTheBytes) {
  std::string error;
  std::unique_ptr<MountedVolume> volume = MountedVolume::Start(&error);
  ASSERT_NE(volume, nullptr) << error;
  const std::string data = RandomBytes(1u << 20, 23);
  ASSERT_TRUE(WriteFile(volume->M("src"), data));
  const ProgramResult r = RunProgram({"cp", volume->M("src"), volume->M("copy")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(volume->M("copy")) == data);
  EXPECT_TRUE(ReadFile(volume->B("copy")) == data);
}

INSTANTIATE_TEST_SUITE_P(Providers, AllocateCopyVolumeTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
