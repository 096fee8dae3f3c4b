// Rename and copy through the core on the test back ends: open targets moved aside, rollback
// when the back end refuses, the argument checks, exchange, files open below a renamed
// directory, and the copy paths.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "tovifs/alternatefs/OpenPathRegistry.h"
#include "tovifs/alternatefs/tests/CoreOperationsFixture.h"

namespace tovi {
namespace {

class RenameCopyTest : public testing::CoreOperationsTest {
 protected:
  int Rename(const std::string& from, const std::string& to, int no_replace = 0) {
    return core_->wrap_renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), no_replace);
  }
  // The path the core records for a descriptor's open file (its close and upload go there).
  std::string NameOf(int fd) {
    ClientFilePtr file = core_->LookupDescriptor(fd);
    int flags = 0;
    std::string path;
    return file && core_->OpenFileInfo(file.get(), &flags, &path) ? path : std::string();
  }
  // Names in the temporary directory that begin with a dot (hidden rename targets).
  int HiddenCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      count += entry.path().filename().string()[0] == '.' ? 1 : 0;
    }
    return count;
  }
};

// A truncate by path of a file this mount has open for writing goes through that file: its
// descriptor sees the new length, and its close stores it rather than the bytes it held.
TEST_F(RenameCopyTest, TruncateByPathOfAFileOpenForWritingGoesThroughIt) {
  dir_.Write("w", "");
  const int fd = Open(CloudPath("w"), O_RDWR);
  ASSERT_GE(fd, 0);
  ClientFilePtr file = core_->LookupDescriptor(fd);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->pwrite("hello world", 11, 0), 11);
  ASSERT_EQ(core_->wrap_truncate(CloudPath("w").c_str(), 5), 0) << errno;
  EXPECT_EQ(file->getSize(), 5);
  EXPECT_EQ(ReadAt(fd, 64, 0), "hello");
  file.reset();
  EXPECT_TRUE(core_->CloseDescriptor(fd));
  EXPECT_EQ(Content(dir_.File("w")), "hello");
}

TEST_F(RenameCopyTest, RenameOntoAnOpenTargetKeepsItsDescriptorsWorking) {
  dir_.Write("a", "new content");
  dir_.Write("b", "old content");
  int fd = Open(CloudPath("b"), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Rename(CloudPath("a"), CloudPath("b")), 0);
  EXPECT_EQ(Content(dir_.File("b")), "new content");
  EXPECT_EQ(ReadAt(fd, 64, 0), "old content");
  EXPECT_EQ(HiddenCount(), 1);
  EXPECT_TRUE(core_->CloseDescriptor(fd));
  EXPECT_EQ(HiddenCount(), 0);  // the hidden name goes with its last descriptor
  EXPECT_FALSE(Exists(dir_.File("a")));
}

// A read-only descriptor does not hold its object open and answers fstat by its name: a look
// at the replaced file's descriptor while the rename puts the new file under the name still
// describes the replaced file (the kernel takes that size for the file's node).
TEST_F(RenameCopyTest, TheReplacedFilesDescriptorDescribesItWhileTheRenameRuns) {
  dir_.Write("a", "the new file, longer");
  dir_.Write("b", "old");
  const int fd = Open(FaultyPath("b"), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::future<int64_t> seen;
  faulty_->after_rename = [&](const char* old_path, const char*) {
    const std::string from = old_path;
    if (from.size() < 2 || from.compare(from.size() - 2, 2, "/a") != 0 || seen.valid()) {
      return;
    }
    // Looked at from another thread once the new file holds the name; given a moment (not
    // needed for the answer) so that a look that does not wait shows here.
    seen = std::async(std::launch::async, [&] {
      PosixStat st;
      return core_->StatAt(fd, nullptr, &st, 0x100) == 0 ? st.st_size : -1;
    });
    seen.wait_for(std::chrono::milliseconds(200));
  };
  ASSERT_EQ(Rename(FaultyPath("a"), FaultyPath("b")), 0);
  faulty_->after_rename = nullptr;
  ASSERT_TRUE(seen.valid());
  EXPECT_EQ(seen.get(), 3) << "the descriptor described the file renamed over it";
  EXPECT_EQ(ReadAt(fd, 64, 0), "old");
  EXPECT_TRUE(core_->CloseDescriptor(fd));
}

TEST_F(RenameCopyTest, HiddenNameThatIsTakenIsNeverOverwritten) {
  dir_.Write("a", "new content");
  dir_.Write("b", "old content");
  int fd = Open(FaultyPath("b"), O_RDONLY);
  ASSERT_GE(fd, 0);
  faulty_->hidden_clashes = 2;
  ASSERT_EQ(Rename(FaultyPath("a"), FaultyPath("b")), 0);
  EXPECT_EQ(faulty_->hidden_clashes.load(), 0);
  EXPECT_EQ(Content(dir_.File("b")), "new content");
  EXPECT_EQ(ReadAt(fd, 64, 0), "old content");
  EXPECT_EQ(HiddenCount(), 1);
  EXPECT_TRUE(core_->CloseDescriptor(fd));
  EXPECT_EQ(HiddenCount(), 0);
}

TEST_F(RenameCopyTest, RefusedRenameRestoresEverything) {
  dir_.Write("a", "A");
  dir_.Write("b", "B");
  struct Case {
    int back_end_error;
    int reported;
  };
  const Case kCases[] = {{ENOTSUP, EXDEV}, {EACCES, EACCES}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.back_end_error);
    int source_fd = Open(FaultyPath("a"), O_RDONLY);
    int target_fd = Open(FaultyPath("b"), O_RDONLY);
    ASSERT_GE(source_fd, 0);
    ASSERT_GE(target_fd, 0);
    const std::string source_name = NameOf(source_fd);
    const std::string target_name = NameOf(target_fd);
    faulty_->rename_error = c.back_end_error;
    errno = 0;
    EXPECT_EQ(Rename(FaultyPath("a"), FaultyPath("b")), -1);
    EXPECT_EQ(errno, c.reported);
    faulty_->rename_error = 0;
    EXPECT_EQ(NameOf(source_fd), source_name);
    EXPECT_EQ(NameOf(target_fd), target_name);
    EXPECT_EQ(core_->CountOpenDescriptors(target_name), 1u);
    EXPECT_EQ(core_->CountOpenDescriptors(source_name), 1u);
    EXPECT_FALSE(core_->GetDeleteAfterClose(target_name));
    EXPECT_EQ(Content(dir_.File("b")), "B");  // the target is back under its name
    EXPECT_EQ(HiddenCount(), 0);
    EXPECT_TRUE(core_->CloseDescriptor(source_fd));
    EXPECT_TRUE(core_->CloseDescriptor(target_fd));
    EXPECT_EQ(Content(dir_.File("b")), "B");
  }
}

TEST_F(RenameCopyTest, ArgumentChecks) {
  dir_.Write("a", "A");
  dir_.Write("b", "B");
  std::filesystem::create_directories(dir_.File("dir/sub"));
  std::filesystem::create_directories(dir_.File("dir2"));
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    int no_replace;
    int error;  // 0: the rename succeeds
  };
  const Case kCases[] = {
      {"no-replace onto an existing target", CloudPath("a"), CloudPath("b"), 1, EEXIST},
      {"unknown no-replace value", CloudPath("a"), CloudPath("c"), 2, EINVAL},
      {"directory into itself", CloudPath("dir"), CloudPath("dir/sub/x"), 0, EINVAL},
      {"directory onto itself below", CloudPath("dir"), CloudPath("dir/x"), 0, EINVAL},
      {"directory beside itself", CloudPath("dir"), CloudPath("dir2/x"), 0, 0},
  };
  const int calls = faulty_->calls.load();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { return Rename(c.from, c.to, c.no_replace) == 0; }), c.error);
  }
  EXPECT_EQ(Content(dir_.File("b")), "B");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("dir2/x/sub")));
  EXPECT_EQ(faulty_->calls.load(), calls);
}

TEST_F(RenameCopyTest, OpenFilesBelowARenamedDirectoryFollowIt) {
  std::filesystem::create_directories(dir_.File("dir"));
  int fd = Open(CloudPath("dir/f"), O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  const std::string before = NameOf(fd);
  ASSERT_EQ(Rename(CloudPath("dir"), CloudPath("moved")), 0);
  EXPECT_EQ(NameOf(fd), "testLocal://=" + dir_.File("moved/f"));
  EXPECT_EQ(core_->CountOpenDescriptors(before), 0u);
  EXPECT_EQ(core_->CountOpenDescriptors(NameOf(fd)), 1u);
  ASSERT_EQ(core_->LookupDescriptor(fd)->pwrite("data", 4, 0), 4);
  EXPECT_TRUE(core_->CloseDescriptor(fd));
  EXPECT_EQ(Content(dir_.File("moved/f")), "data");
  EXPECT_FALSE(Exists(dir_.File("dir")));
}

TEST_F(RenameCopyTest, RefusedDirectoryRenameLeavesOtherOpenFilesAlone) {
  std::filesystem::create_directories(dir_.File("dirA"));
  std::filesystem::create_directories(dir_.File("dirB"));
  dir_.Write("dirA/x", "x");
  dir_.Write("dirB/x", "y");  // dirB is not empty: the back end refuses
  int in_a = Open(CloudPath("dirA/x"), O_RDONLY);
  int in_b = Open(CloudPath("dirB/x"), O_RDONLY);
  ASSERT_GE(in_a, 0);
  ASSERT_GE(in_b, 0);
  const std::string name_a = NameOf(in_a);
  const std::string name_b = NameOf(in_b);
  EXPECT_EQ(Rename(CloudPath("dirA"), CloudPath("dirB")), -1);
  EXPECT_EQ(NameOf(in_a), name_a);
  EXPECT_EQ(NameOf(in_b), name_b);
  EXPECT_EQ(core_->CountOpenDescriptors(name_a), 1u);
  EXPECT_EQ(core_->CountOpenDescriptors(name_b), 1u);
  EXPECT_EQ(ReadAt(in_b, 8, 0), "y");
  EXPECT_TRUE(core_->CloseDescriptor(in_a));
  EXPECT_TRUE(core_->CloseDescriptor(in_b));
  EXPECT_EQ(Content(dir_.File("dirB/x")), "y");
  EXPECT_EQ(Rename(CloudPath("dirA"), CloudPath("dirA")), 0);  // onto itself: nothing to do
}

TEST_F(RenameCopyTest, ExchangeIsAllOrNothing) {
  dir_.Write("a", "A");
  dir_.Write("b", "B");
  dir_.Write("b.swap", "keep me");  // a parking name that is taken already
  ASSERT_EQ(core_->ExchangePaths(CloudPath("a").c_str(), CloudPath("b").c_str()), 0);
  EXPECT_EQ(Content(dir_.File("a")), "B");
  EXPECT_EQ(Content(dir_.File("b")), "A");
  EXPECT_EQ(Content(dir_.File("b.swap")), "keep me");
  // The second rename fails (no such source): everything is as before.
  errno = 0;
  EXPECT_EQ(core_->ExchangePaths(CloudPath("missing").c_str(), CloudPath("b").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Content(dir_.File("b")), "A");
  EXPECT_EQ(Content(dir_.File("b.swap")), "keep me");
  EXPECT_FALSE(Exists(dir_.File("b.swap1")));
}

TEST_F(RenameCopyTest, CopyDataCopiesExactlyTheLengthAsked) {
  std::string source(30000, '\0');
  for (size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<char>('a' + i % 26);
  }
  dir_.Write("src", source);
  std::unique_ptr<ClientFile> from = core_->RootFS()->open(dir_.File("src").c_str(), O_RDONLY, 0);
  std::unique_ptr<ClientFile> to =
      core_->RootFS()->open(dir_.File("dst").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(from);
  ASSERT_TRUE(to);
  EXPECT_EQ(core_->copyData(from.get(), to.get(), 20000, 0, 0), 20000);
  from->close();
  to->close();
  EXPECT_EQ(Content(dir_.File("dst")), source.substr(0, 20000));
}

TEST_F(RenameCopyTest, CopyOutcomes) {
  dir_.Write("src", "0123456789");
  dir_.Write("existing", "mine");
  struct Case {
    const char* name;
    std::string source;
    std::string target;
    bool fallback;
    int64_t length;
    int64_t result;
    int error;
  };
  const Case kCases[] = {
      {"whole file with fallback", CloudPath("src"), CloudPath("copy1"), true, -2, 10, 0},
      {"first bytes with fallback", CloudPath("src"), CloudPath("copy2"), true, 4, 4, 0},
      {"part without fallback", CloudPath("src"), CloudPath("copy3"), false, 4, -1, ENOTSUP},
      {"missing source", CloudPath("nothing"), CloudPath("copy4"), true, -1, -1, ENOENT},
      {"existing target", CloudPath("src"), CloudPath("existing"), true, -1, -1, EEXIST},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientFS* ignored = nullptr;
    const std::string from =
        core_->Resolve(c.source.c_str(), kResolveFollow2, 3, 1, &ignored, nullptr);
    const std::string to =
        core_->Resolve(c.target.c_str(), kResolveFollow2, 3, 1, &ignored, nullptr);
    errno = 0;
    EXPECT_EQ(core_->copy(from.c_str(), to.c_str(), c.fallback, nullptr, nullptr, c.length, -1, -1),
              c.result)
        << strerror(errno);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_EQ(Content(dir_.File("copy1")), "0123456789");
  EXPECT_EQ(Content(dir_.File("copy2")), "0123");
  EXPECT_FALSE(Exists(dir_.File("copy3")));
  EXPECT_EQ(Content(dir_.File("existing")), "mine");  // never removed by a failed copy
}

}  // namespace
}  // namespace tovi
