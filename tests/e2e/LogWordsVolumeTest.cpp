// What the log says when a read or a request fails, in words a user can act on, and the lines
// the trace and the callback diagnostics write: S3 mounts on moto_server, one testLocal mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/CloudBuckets.h"

namespace tovi::e2e {
namespace {

// A read of an object another client replaced while it was open said only
// "CloudClientReadFile::pread failed s3://b/flip.bin, 262144 @ 0, read=-1 errno=116".
TEST(LogWordsVolumeTest, AReadEndedByAnotherVersionNamesBothETags) {
  CloudBucket bucket(Provider::kS3, "logwords");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  constexpr size_t kSize = 24 << 20;
  ASSERT_TRUE(view->Put("flip.bin", RandomBytes(kSize, 1)));
  std::string error;
  auto volume = bucket.Mount(&error, {"TOVI_LOG=warning"});
  ASSERT_NE(volume, nullptr) << error;
  const int fd = open(volume->M("flip.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<char> buffer(4096);
  ASSERT_EQ(pread(fd, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(buffer.size()));
  // Another client stores a new version of the same size.
  ASSERT_TRUE(view->Put("flip.bin", RandomBytes(kSize, 2)));
  errno = 0;
  const ssize_t n = pread(fd, buffer.data(), buffer.size(), kSize - buffer.size());
  const int read_error = errno;
  close(fd);
  if (n >= 0) {
    GTEST_SKIP() << "the end of the object was read before the new version came";
  }
  EXPECT_EQ(read_error, ESTALE) << strerror(read_error);
  const std::string log = volume->Log();
  const size_t at = log.find("the object changed during the read: its ETag was \"");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("\" and is \""), std::string::npos) << line;
  EXPECT_EQ(log.find("errno=116"), std::string::npos) << log;
}

// A GET whose answer carries a header line beyond what the client takes was tried again and
// again ("gave up after 23 tries") without a word of the headers. The answer is a FAULT
// INJECTOR's: the proxy answers the object's GETs with a 200 KiB header line in moto's place.
TEST(LogWordsVolumeTest, AnAnswerWithTooLargeHeadersIsNamedAndNotTriedAgainAndAgain) {
  CloudBucket bucket(Provider::kS3, "logwords-hdr");
  ASSERT_EQ(bucket.problem(), "");
  if (bucket.OnOtherS3Server()) GTEST_SKIP() << "the proxy stands in front of moto_server only";
  auto view = bucket.View();
  ASSERT_TRUE(view->Put("big-headers.bin", RandomBytes(100000, 3)));
  testing::FaultProxy proxy(bucket.ServicePort());
  std::string error;
  auto volume = bucket.MountThrough(&error, proxy.Url());
  ASSERT_NE(volume, nullptr) << error;
  proxy.Arm({"GET", "big-headers.bin", testing::FaultProxy::Action::kHugeHeaders, 0});
  const ProgramResult read = RunProgram({"cat", volume->M("big-headers.bin")}, 120);
  ASSERT_NE(read.status, -1) << "the read did not end";
  EXPECT_NE(read.status, 0);
  const std::string log = volume->Log();
  EXPECT_NE(log.find("the answer's headers are larger than the client takes"), std::string::npos)
      << log;
  // The object is named once, as its URI (it printed as "BUCKET/s3://BUCKET/big-headers.bin").
  EXPECT_NE(log.find(" s3://logwords-hdr"), std::string::npos) << log;
  EXPECT_EQ(log.find("/s3://"), std::string::npos) << log;
  // Each download gives up at its first answer (the program's reads may each ask once).
  EXPECT_EQ(log.find("gave up after"), std::string::npos) << log;
  EXPECT_NE(log.find("failed after 1 tries"), std::string::npos) << log;
}

// The trace of a write names the largest object its upload can store, as the upload's own
// limits give it (the line was absent).
TEST(LogWordsVolumeTest, AWritesTraceNamesItsMaximumObjectSize) {
  CloudBucket bucket(Provider::kS3, "logwords-max");
  ASSERT_EQ(bucket.problem(), "");
  std::string error;
  auto volume = bucket.Mount(&error, {"TOVI_LOG=trace"});
  ASSERT_NE(volume, nullptr) << error;
  ASSERT_TRUE(WriteFile(volume->M("sized.txt"), "some bytes\n"));
  const std::string log = volume->Log();
  const size_t at = log.find("sized.txt max object size = ");
  ASSERT_NE(at, std::string::npos);
  const std::string number = log.substr(at + 28, log.find('\n', at) - at - 28);
  EXPECT_GT(std::stoull(number), 5ull << 30) << number;
}

// The uploads' trace names each close that ended behind the program, and at most once a
// second how many uploads ended (both lines were absent).
TEST(LogWordsVolumeTest, TheUploadTraceNamesEndedClosesAndTheTransfersOfEachSecond) {
  CloudBucket bucket(Provider::kS3, "logwords-up");
  ASSERT_EQ(bucket.problem(), "");
  std::string error;
  auto volume = bucket.Mount(&error, {"TOVI_LOG=trace"});
  ASSERT_NE(volume, nullptr) << error;
  int written = 0;
  // Files are written until a second has passed between two ends of uploads.
  const bool reported = PollFor(60, [&] {
    EXPECT_TRUE(WriteFile(volume->M("n" + std::to_string(written++) + ".txt"), "bytes\n"));
    return volume->Log().find("TRANSFERRED: total:") != std::string::npos;
  });
  const std::string log = volume->Log();
  EXPECT_TRUE(reported) << "no transfer report after " << written << " files";
  EXPECT_NE(log.find("Notified that an asynchronous close completed for s3://"), std::string::npos);
  EXPECT_NE(log.find("n0.txt size:6"), std::string::npos);
}

// With -d the callbacks write their diagnostic lines: a create names its access as a label,
// and a change of a file's times names the basic-information callback (both were absent). A
// testLocal volume.
TEST(LogWordsVolumeTest, TheCallbackDiagnosticsNameACreateAndABasicInformationChange) {
  std::string error;
  auto volume = MountedVolume::Start(&error, nullptr, nullptr, {"-d", "C"});
  ASSERT_NE(volume, nullptr) << error;
  ASSERT_TRUE(WriteFile(volume->M("timed.txt"), "bytes\n"));
  const ProgramResult touch =
      RunProgram({"touch", "-m", "-d", "2010-06-07 08:09:10 UTC", volume->M("timed.txt")});
  ASSERT_EQ(touch.status, 0) << touch.err;
  const std::string log = volume->Log();
  EXPECT_NE(log.find("SetBasicInfo: NOT IMPLEMENTED FOR UNIX/TOVI 0x"), std::string::npos) << log;
  const size_t create = log.find("Create: ");
  ASSERT_NE(create, std::string::npos) << log;
  const std::string line = log.substr(create, log.find('\n', create) - create);
  EXPECT_NE(line.find("timed.txt"), std::string::npos) << line;
  bool labelled = false;
  for (const char* label : {"READ/WRITE  Flags: 0", "WRITE (as RD/WR)  Flags: 0",
                            "READ/APPEND  Flags: 0", "READ ONLY  Flags: 0"}) {
    labelled = labelled || line.find(label) != std::string::npos;
  }
  EXPECT_TRUE(labelled) << line;
}

// The pin lines of the trace name the operation, its path and its answer (most were absent).
TEST(LogWordsVolumeTest, ThePinTraceNamesEachPinOperation) {
  CloudBucket bucket(Provider::kS3, "logwords-pin");
  ASSERT_EQ(bucket.problem(), "");
  std::string templ =
      (std::filesystem::temp_directory_path() / "tovi-e2e-logpin-XXXXXX").string();
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  std::string error;
  auto volume = bucket.Mount(&error, {"TOVI_LOG=trace", "TOVI_DISK_CACHE=" + templ + "/cache"});
  ASSERT_NE(volume, nullptr) << error;
  ASSERT_EQ(mkdir(volume->M("d").c_str(), 0755), 0) << strerror(errno);
  ASSERT_TRUE(WriteFile(volume->M("d/f"), "pinned bytes\n"));
  for (int i = 0; i < 2; ++i) {
    const ProgramResult pin =
        RunProgram({"setfattr", "-n", "user.qb.isPinned", "-v", "pinned", volume->M("d")});
    ASSERT_EQ(pin.status, 0) << pin.err;
  }
  const ProgramResult file =
      RunProgram({"setfattr", "-n", "user.qb.isPinned", "-v", "pinned", volume->M("d/f")});
  EXPECT_EQ(file.status, 0) << file.err;
  const ProgramResult state =
      RunProgram({"getfattr", "--only-values", "-n", "user.qb.isPinned", volume->M("d/f")});
  EXPECT_EQ(state.status, 0) << state.err;
  // A file outside the pinned directory is fetched for its own pin.
  ASSERT_TRUE(WriteFile(volume->M("g"), "pinned alone\n"));
  const ProgramResult alone =
      RunProgram({"setfattr", "-n", "user.qb.isPinned", "-v", "pinned", volume->M("g")});
  EXPECT_EQ(alone.status, 0) << alone.err;
  // The size probe.
  EXPECT_EQ(getxattr(volume->M("g").c_str(), "user.qb.isPinned", nullptr, 0), 16);
  const std::string log = volume->Log();
  for (const char* said : {"[Pinning] detected directory operation for ",
                           "already pinned, returning",
                           "[Pinning] file ",
                           " got setxattr with value pinned",
                           "[Pinning] S3ClientFS::getXattr for path ",
                           ": querying cached state",
                           " returned user.qb.isPinned OK with value '",
                           " got weak_ptr to dc instance",
                           " acquired lock on dc instance. dc state: ",
                           "/g opening file for bg fetch",
                           "virtual bool S3ClientFS::getXattr(const char *, const char *, void *, "
                           "size_t *): path: ",
                           " - size of 0, setting expected size (buf: ",
                           " - locked disk cache instance s3://"}) {
    EXPECT_NE(log.find(said), std::string::npos) << said;
  }
  volume.reset();
  std::error_code ignored;
  std::filesystem::remove_all(templ, ignored);
}

}  // namespace
}  // namespace tovi::e2e
