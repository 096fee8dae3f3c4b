// stat and fstat through the core: the namespace levels it answers itself, sizes and times that
// an open file knows before the back end does, link sizes on a cloud, and attribute changes
// that a back end refuses.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tovifs/alternatefs/tests/CoreOperationsFixture.h"
#include "tovifs/alternatefs/tests/LinkStoreFS.h"

namespace tovi {
namespace {

// Compares what the core reports for an object by path (StatOf, StatPath) and by descriptor
// (StatAt with a null path) while the stored object is stale, changed or gone. The faulty_ back
// end counts its calls and can be told which size to report, which separates answers the core
// makes itself from those it fetches. Time and mode changes go in through wrap_utimensat and
// ChangeMode and are checked by a later fstat or by the error number.
class StatTest : public testing::CoreOperationsTest {};

TEST_F(StatTest, NamespaceLevelsAreSynthesizedDirectories) {
  // With a root of three components, /qbtestroot and /qbtestroot/inner become levels above it,
  // which have to look like directories although no back end holds them.
  OptionSet::Global().effective_cloud_root = "qbtestroot/inner/tovi";
  struct Case {
    const char* path;
    // The path from which the inode number is derived. It has no trailing slash, so "/tovi" and
    // "/tovi/" report the same inode.
    const char* id_path;
  };
  const Case kCases[] = {
      {"/tovi", "/tovi"},
      {"/tovi/", "/tovi"},
      {"/qbtestroot", "/qbtestroot"},
      {"/qbtestroot/inner/", "/qbtestroot/inner"},
  };
  // If the counter is unchanged after the loop, no stat reached this back end.
  const int calls = faulty_->calls.load();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    PosixStat st = StatOf(c.path);
    EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFDIR | 0555));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_dev, 0x524F4F54u);
    EXPECT_EQ(st.st_ino, SelectClientFSImpl::PathDeviceId("", c.id_path));
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(faulty_->calls.load(), calls);
  PosixStat st;
  errno = 0;
  // The name begins with the same letters as a level but is a different component, so it must not
  // be answered as a directory.
  EXPECT_EQ(core_->StatPath("/qbtestroot-not", &st, 0, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(core_->StatPath(nullptr, &st, 0, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(StatTest, OpenWriterSizeWinsOverTheStoredSize) {
  const std::string path = FaultyPath("growing");
  int fd = Open(path, O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  const std::string data(100, 'x');
  ASSERT_EQ(core_->LookupDescriptor(fd)->pwrite(data.data(), data.size(), 0), 100);
  // From here on the back end reports 0 bytes, so the 100 expected by path and by descriptor can
  // come just from the open writer.
  faulty_->stale_size = 0;  // the back end has not seen the data yet
  EXPECT_EQ(StatOf(path).st_size, 100);
  PosixStat by_fd;
  ASSERT_EQ(core_->StatAt(fd, nullptr, &by_fd, 0x100), 0);
  EXPECT_EQ(by_fd.st_size, 100);
  EXPECT_TRUE(core_->CloseDescriptor(fd));
  // Once the writer is closed, the stored size shows through again, which confirms where the 100
  // came from.
  EXPECT_EQ(StatOf(path).st_size, 0);
}

TEST_F(StatTest, FutimensThenFstatReportsTheTimesAtOnce) {
  const std::string path = dir_.Write("timed", "abc");
  int fd = Open(path, O_RDWR);
  ASSERT_GE(fd, 0);
  const PosixTime times[2] = {{1000000, 5}, {2000000, 7}};
  // A null path makes the call act on the descriptor itself.
  ASSERT_EQ(core_->wrap_utimensat(fd, nullptr, times, kResolveNoFollowRoot), 0);
  PosixStat st;
  ASSERT_EQ(core_->StatAt(fd, nullptr, &st, 0x100), 0);
  EXPECT_EQ(st.st_atim, times[0]);
  EXPECT_EQ(st.st_mtim, times[1]);
  // A time marked "omit" keeps its value, in the core's form and in the POSIX one.
  const PosixTime only_mtime[2][2] = {{{0, UTIME_OMIT}, {3000000, 9}}, {{0, -2}, {4000000, 1}}};
  for (const auto& pair : only_mtime) {
    ASSERT_EQ(core_->wrap_utimensat(fd, nullptr, pair, kResolveNoFollowRoot), 0);
    ASSERT_EQ(core_->StatAt(fd, nullptr, &st, 0x100), 0);
    // The access time stays at 1000000 s and 5 ns through both rounds, while the modification time
    // moves to 3000000 s and then to 4000000 s.
    EXPECT_EQ(st.st_atim, times[0]);
    EXPECT_EQ(st.st_mtim, pair[1]);
  }
  // "Now" times read the clock at every fstat while the file is open.
  ASSERT_EQ(core_->wrap_utimensat(fd, nullptr, nullptr, kResolveNoFollowRoot), 0);
  PosixStat first;
  PosixStat second;
  ASSERT_EQ(core_->StatAt(fd, nullptr, &first, 0x100), 0);
  ASSERT_EQ(core_->StatAt(fd, nullptr, &second, 0x100), 0);
  EXPECT_GT(first.st_mtim.tv_sec, times[1].tv_sec);
  // Two calls may fall on the same clock reading, so equal times pass and just a step backwards
  // fails.
  EXPECT_TRUE(second.st_mtim.tv_sec > first.st_mtim.tv_sec ||
              (second.st_mtim.tv_sec == first.st_mtim.tv_sec &&
               second.st_mtim.tv_nsec >= first.st_mtim.tv_nsec));
  EXPECT_TRUE(core_->CloseDescriptor(fd));
}

TEST_F(StatTest, LinkOnACloudReportsRoomForItsTranslatedTarget) {
  // The fake "testLinks" back end stands in for a cloud that stores links.
  auto store = std::make_unique<testing::LinkStoreFS>();
  testing::LinkStoreFS* links = store.get();
  std::unique_ptr<RemoteClientFS> back_end = std::move(store);
  ASSERT_TRUE(core_->Selector().AddClientFS(back_end));
  // The stored text has 13 bytes and starts at the top of the bucket. Its translation,
  // /tovi/testLinks/bucket/inner/target, has 35, so reporting the stored length would be too
  // small.
  const std::string stored = "\\inner/target";
  PosixStat link_st;
  link_st.st_mode = S_IFLNK | 0777;
  link_st.st_size = static_cast<int64_t>(stored.size());
  links->AddStat("bucket/link", link_st);
  links->AddLink("bucket/link", stored);
  const std::string link = "/tovi/testLinks/bucket/link";
  PosixStat st = StatOf(link, 0x1);
  ASSERT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFLNK));
  EXPECT_GT(st.st_size, static_cast<int64_t>(stored.size()));
  char buffer[512];
  const int64_t n = core_->wrap_readlink(link.c_str(), buffer, sizeof(buffer));
  ASSERT_GT(n, static_cast<int64_t>(stored.size()));
  // Programs size their readlink buffer from st_size. The reported size may exceed the real
  // length, but a smaller one would cut the target short.
  EXPECT_LE(n, st.st_size);
}

TEST_F(StatTest, DescriptorOfARemovedObjectStillAnswers) {
  const std::string local = dir_.Write("gone", "12345");
  int fd = Open(CloudPath("gone"), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The file is deleted on disk behind the core's back, so the descriptor is all that is left to
  // answer from.
  std::filesystem::remove(local);
  PosixStat st;
  ASSERT_EQ(core_->StatAt(fd, nullptr, &st, 0x100), 0);
  // The answer holds the file type without permission bits, no links, and the 5 bytes of "12345"
  // known from the open file.
  EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFREG));
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(core_->CloseDescriptor(fd));
}

TEST_F(StatTest, RefusedAttributeChangesAreErrors) {
  dir_.Write("plain", "x");
  const PosixTime times[2] = {{1000, 0}, {2000, 0}};
  struct Case {
    const char* name;
    std::string path;
    bool times;  // utimens, else chmod
    int error;   // 0: success
  };
  // The same store that refuses attributes on its objects accepts a chmod of the bucket itself.
  // The missing file shows that a failed lookup is reported as ENOENT, not as a refusal.
  const Case kCases[] = {
      {"chmod on a store without attributes", MinPath("plain"), false, ENOTSUP},
      {"utimens on a store without attributes", MinPath("plain"), true, ENOTSUP},
      {"chmod of the bucket itself", "/tovi/testMinLocal/=", false, 0},
      {"chmod on the local disk", dir_.File("plain"), false, 0},
      {"utimens of a missing file", CloudPath("missing"), true, ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both calls return 0 on success, so the lambda yields true for success and the expected error
    // is then 0.
    EXPECT_EQ(ErrorOf([&] {
                return (c.times
                            ? core_->wrap_utimensat(AT_FDCWD, c.path.c_str(), times, kResolveFollow2)
                            : core_->ChangeMode(AT_FDCWD, c.path.c_str(), 0600, kResolveFollow2)) == 0;
              }),
              c.error);
  }
}

}  // namespace
}  // namespace tovi
