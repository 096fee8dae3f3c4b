// Name operations through the core: the refusals that need no back end, back ends that cannot
// make or remove directories, link targets against the back end's limits, chown, and hard
// links made by the back end or emulated.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "tovifs/alternatefs/tests/CoreOperationsFixture.h"
#include "tovifs/alternatefs/tests/LinkStoreFS.h"

namespace tovi {
namespace {

// Gives each test a directory "d" inside the temporary directory. FaultyPath names reach the same
// files as dir_.File, but through the back end behind faulty_, which counts its calls and can be
// told to fail; so a test makes a request through the core and then checks the disk directly.
class NameOperationsTest : public testing::CoreOperationsTest {
 protected:
  void SetUp() override {
    CoreOperationsTest::SetUp();
    std::filesystem::create_directory(dir_.File("d"));
  }
};

// Removal tells the two names apart, EINVAL for "." and ENOTEMPTY for "..", while mkdir answers
// EINVAL for both. The rows also cover a bare name, one at the root, and a backslash as separator.
TEST_F(NameOperationsTest, DotNamesAreRefusedWithoutABackEndCall) {
  struct Case {
    const char* name;
    std::string path;
    bool mkdir;  // else unlink (directory removal)
    int error;
  };
  const Case kCases[] = {
      {"rmdir of dir/.", FaultyPath("d") + "/.", false, EINVAL},
      {"rmdir of dir/..", FaultyPath("d") + "/..", false, ENOTEMPTY},
      {"rmdir of /.", "/.", false, EINVAL},
      {"mkdir of .", ".", true, EINVAL},
      {"mkdir of ..", "..", true, EINVAL},
      {"mkdir of dir/.", FaultyPath("d") + "/.", true, EINVAL},
      {"mkdir of dir\\..", FaultyPath("d") + "\\..", true, EINVAL},
  };
  // The later check compares with this value and not with zero, so calls made before the loop do
  // not matter.
  const int calls = faulty_->calls.load();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // ErrorOf takes a callable that returns true on success, hence the comparison of the C-style
    // result with 0. It yields the errno of a failure, or 0 when the call succeeded.
    EXPECT_EQ(ErrorOf([&] {
                return (c.mkdir ? core_->wrap_mkdirat(AT_FDCWD, c.path.c_str(), 0755)
                                : core_->wrap_unlinkat(AT_FDCWD, c.path.c_str(), AT_REMOVEDIR)) == 0;
              }),
              c.error);
  }
  EXPECT_EQ(faulty_->calls.load(), calls);
  // A removal that reduced "d/." to "d" would have deleted this empty directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("d")));
}

// With directory_error set, the error must come back for names below a bucket, not be swallowed as
// success. The bucket itself is the exception: both operations on it report 0 although the error
// is still set.
TEST_F(NameOperationsTest, UnsupportedDirectoryOperationsAreErrors) {
  faulty_->directory_error = ENOTSUP;
  struct Case {
    const char* name;
    std::string path;
    bool mkdir;
    int error;
  };
  const Case kCases[] = {
      {"mkdir below a bucket", FaultyPath("new"), true, ENOTSUP},
      {"rmdir below a bucket", FaultyPath("d"), false, ENOTSUP},
      {"mkdir of the bucket itself", "/tovi/testFaulty/=", true, 0},
      {"rmdir of the bucket itself", "/tovi/testFaulty/=", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] {
                return (c.mkdir ? core_->wrap_mkdirat(AT_FDCWD, c.path.c_str(), 0755)
                                : core_->wrap_unlinkat(AT_FDCWD, c.path.c_str(), AT_REMOVEDIR)) == 0;
              }),
              c.error);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("d")));
  // Once the injected error is cleared, the same two calls work, which shows that the failures
  // above came from the back end's answer and not from the paths.
  faulty_->directory_error = 0;
  EXPECT_EQ(core_->wrap_mkdirat(AT_FDCWD, FaultyPath("made").c_str(), 0755), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("made")));
  EXPECT_EQ(core_->wrap_unlinkat(AT_FDCWD, FaultyPath("made").c_str(), AT_REMOVEDIR), 0);
  EXPECT_FALSE(Exists(dir_.File("made")));
}

// A relative target is the link's content, not a key: Linux's limit (4,095 bytes) holds.
TEST_F(NameOperationsTest, SymlinkTargetsAgainstTheBackEndLimit) {
  struct Case {
    const char* name;
    std::string target;
    int error;
  };
  // The two long targets sit on either side of the limit: 4,096 bytes is refused and 4,095 is
  // accepted.
  const Case kCases[] = {
      {"short relative target", "d/target", 0},
      {"relative target longer than Linux takes", std::string(4096, 'r'), ENAMETOOLONG},
      {"relative target longer than a key", std::string(4095, 'r'), 0},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counter advances for each row, so link0, link1 and link2 follow the table's order. The
    // checks after the loop rely on this; a row inserted before them shifts the names.
    const std::string link = CloudPath("link" + std::to_string(n++));
    EXPECT_EQ(ErrorOf([&] { return core_->wrap_symlinkat(c.target.c_str(), AT_FDCWD, link.c_str()); }),
              c.error);
  }
  // is_symlink looks at the link itself, so it does not matter that d/target was never created.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("link0")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.File("link1")));
}

// When both ids are kKeep32 the call succeeds even for a missing file, because the path is never
// looked up at the back end. With real ids the same path must fail with ENOENT.
TEST_F(NameOperationsTest, ChownWithoutChangesTouchesNothing) {
  const int calls = faulty_->calls.load();
  EXPECT_EQ(core_->wrap_fchownat(AT_FDCWD, FaultyPath("missing").c_str(), SetAttrRecord::kKeep32,
                                 SetAttrRecord::kKeep32, kResolveFollow2),
            0);
  EXPECT_EQ(faulty_->calls.load(), calls);
  errno = 0;
  EXPECT_EQ(core_->wrap_fchownat(AT_FDCWD, FaultyPath("missing").c_str(), getuid(), getgid(),
                                 kResolveFollow2),
            -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(NameOperationsTest, HardLinksByBackEndOrEmulation) {
  dir_.Write("src", "linked data");
  struct Case {
    const char* name;
    uint8_t mode;
    int back_end_error;  // link refused by the back end with this errno (0: it links)
    std::string to;
    int error;
  };
  // The second and third rows get the same EXDEV from the back end and differ only in the mode,
  // which decides between a copy and EINVAL. The last row links "src" onto itself, so the target
  // is there already.
  const Case kCases[] = {
      {"linked by the back end", kHardlinkCopyCloudAll, 0, "l1", 0},
      {"refused, emulated by a copy", kHardlinkCopyCloudAll, EXDEV, "l2", 0},
      {"refused, emulation off below mode 6", kHardlinkCopyCloudVirt, EXDEV, "l3", EINVAL},
      {"refused, links off", kHardlinkOff, ENOTSUP, "l4", ENODEV},
      {"onto an existing file", kHardlinkCopyCloudAll, EXDEV, "src", EEXIST},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The option is global and the injected error stays set, so each row assigns both before its
    // call.
    OptionSet::Global().hardlink = c.mode;
    faulty_->link_error = c.back_end_error;
    EXPECT_EQ(ErrorOf([&] {
                // wrap_linkat returns true on success, unlike the other wrap_ calls here, which
                // return 0; comparing it with 0 would invert the test.
                return core_->wrap_linkat(AT_FDCWD, FaultyPath("src").c_str(), AT_FDCWD,
                                          FaultyPath(c.to).c_str(), 0);
              }),
              c.error);
  }
  EXPECT_EQ(Content(dir_.File("l1")), "linked data");
  EXPECT_EQ(Content(dir_.File("l2")), "linked data");
  EXPECT_FALSE(Exists(dir_.File("l3")));
  EXPECT_FALSE(Exists(dir_.File("l4")));
  // The back end refuses and emulation is on, so a file would be copied here; a directory source
  // must end in EISDIR instead.
  faulty_->link_error = EXDEV;
  OptionSet::Global().hardlink = kHardlinkCopyCloudAll;
  errno = 0;
  EXPECT_FALSE(
      core_->wrap_linkat(AT_FDCWD, FaultyPath("d").c_str(), AT_FDCWD, FaultyPath("d2").c_str(), 0));
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(NameOperationsTest, UnlinkFlushesAWriterFirst) {
  int fd = Open(CloudPath("w"), O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(core_->LookupDescriptor(fd)->pwrite("abc", 3, 0), 3);
  EXPECT_EQ(core_->wrap_unlinkat(AT_FDCWD, CloudPath("w").c_str(), 0), 0);
  EXPECT_FALSE(Exists(dir_.File("w")));
  // Closing after the unlink must succeed without storing the file again under its old name. The
  // second unlink checks that: it finds nothing and reports ENOENT.
  EXPECT_TRUE(core_->CloseDescriptor(fd));
  errno = 0;
  EXPECT_EQ(core_->wrap_unlinkat(AT_FDCWD, CloudPath("w").c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(NameOperationsTest, LinksOutOfABucketAreNotFollowed) {
  // The fake "testLinks" back end stands in for a cloud that stores links; its link "out"
  // points to the local disk.
  auto store = std::make_unique<testing::LinkStoreFS>();
  // Taken before the move, since store is empty afterwards; the test still needs the fake to add
  // its entries once the core has the back end.
  testing::LinkStoreFS* links = store.get();
  std::unique_ptr<RemoteClientFS> back_end = std::move(store);
  ASSERT_TRUE(core_->Selector().AddClientFS(back_end));
  // The fake needs both entries: the stat answer marks "bucket/out" as a link, and the link entry
  // supplies its target. Following it would turn the path in through into the local file "victim".
  PosixStat link_st;
  link_st.st_mode = S_IFLNK | 0777;
  links->AddStat("bucket/out", link_st);
  links->AddLink("bucket/out", "//" + dir_.path());
  dir_.Write("victim", "keep");
  struct stat before;
  ASSERT_EQ(::stat(dir_.File("victim").c_str(), &before), 0);
  const std::string through = "/tovi/testLinks/bucket/out/victim";
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const Case kCases[] = {
      {"unlink",
       [&] {
         return core_->wrap_unlinkat(AT_FDCWD, through.c_str(), 0) == 0;
       }},
      {"chmod",
       [&] {
         return core_->ChangeMode(AT_FDCWD, through.c_str(), 0777, 0) == 0;
       }},
      {"truncate",
       [&] {
         return core_->wrap_truncate(through.c_str(), 0) == 0;
       }},
      {"rename",
       [&] {
         return core_->wrap_renameat(AT_FDCWD, through.c_str(), AT_FDCWD, dir_.File("moved").c_str(), 0) ==
                0;
       }},
      {"stat",
       [&] {
         PosixStat st;
         return core_->StatPath(through.c_str(), &st, 0, nullptr, nullptr) == 0;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.call), EACCES);
  }
  // The content shows that unlink, rename and truncate left the file alone; a chmod would not show
  // there, so the mode is compared with the one taken before the calls.
  EXPECT_EQ(Content(dir_.File("victim")), "keep");
  struct stat after;
  ASSERT_EQ(::stat(dir_.File("victim").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(NameOperationsTest, TextHelpersOnOpenFiles) {
  int out = Open(dir_.File("text"), O_WRONLY | O_CREAT);
  ASSERT_GE(out, 0);
  ClientFilePtr writer = core_->LookupDescriptor(out);
  // The count is 8 bytes for "first=1" and its newline, 12 for the second line with its newline,
  // and 4 for "last".
  EXPECT_EQ(core_->PrintToFile(writer.get(), "%s=%d\n%s", "first", 1, "second line\nlast"), 24);
  EXPECT_TRUE(core_->CloseDescriptor(out));
  int in = Open(dir_.File("text"), O_RDONLY);
  ASSERT_GE(in, 0);
  // A null pointer with capacity 0 lets GetDelimited allocate the buffer. Later calls get the same
  // two variables back, so a single free after the loop is enough.
  char* line = nullptr;
  uint64_t capacity = 0;
  std::vector<std::string> lines;
  int64_t n = 0;
  while ((n = core_->GetDelimited(in, &line, &capacity, '\n')) > 0) {
    lines.emplace_back(line, static_cast<size_t>(n));
  }
  free(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"first=1\n", "second line\n", "last"}));
  EXPECT_TRUE(core_->CloseDescriptor(in));
  std::unique_ptr<ClientFile> file = core_->RootFS()->open(dir_.File("text").c_str(), O_RDONLY, 0);
  ASSERT_TRUE(file);
  // "first=1" and its newline make 8 characters, but only 7 fit beside the terminating null. The
  // newline is left in the file and comes back alone from the next ReadLine.
  char buffer[8];
  ASSERT_NE(core_->ReadLine(buffer, sizeof(buffer), file.get()), nullptr);
  EXPECT_STREQ(buffer, "first=1");  // cut at size - 1 bytes
  ASSERT_NE(core_->ReadLine(buffer, sizeof(buffer), file.get()), nullptr);
  EXPECT_STREQ(buffer, "\n");
  file->close();
}

}  // namespace
}  // namespace tovi
