// Directory streams of the core over the local disk, the test back ends and the namespace
// levels: the listings, dirty marking and rebuild, positions, errors, and that a slow listing
// of one stream does not hold up the others.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tovifs/alternatefs/DirectoryStream.h"
#include "tovifs/alternatefs/tests/CoreOperationsFixture.h"

namespace tovi {
namespace {

// Runs directory streams through core_ against a directory "d" holding "one", "two" and "three",
// which SetUp makes afresh for each test. The same files are reached by local path, through
// CloudPath and through FaultyPath, whose back end can add an overlong name or hold a listing.
// ReadAll drains a stream from where it stands, so a test that wants the names again has to rewind
// or seek first. The tests close their streams themselves, and some then check that no descriptor
// or table entry is left.
class DirectoryStreamTest : public testing::CoreOperationsTest {
 protected:
  void SetUp() override {
    CoreOperationsTest::SetUp();
    std::filesystem::create_directory(dir_.File("d"));
    dir_.Write("d/one", "1");
    dir_.Write("d/two", "2");
    dir_.Write("d/three", "3");
  }
  DirectoryStream* OpenDir(const std::string& path) {
    return core_->wrap_opendir(-1, path.c_str(), false, 0);
  }
  // The names read from the stream's current position to its end.
  std::set<std::string> ReadAll(DirectoryStream* stream) {
    std::set<std::string> names;
    // A null entry ends the loop at the end of the listing and on an error alike; only errno tells
    // the two apart.
    while (DirectoryEntry* entry = core_->wrap_readdir(stream)) {
      names.insert(entry->d_name);
    }
    return names;
  }
};

TEST_F(DirectoryStreamTest, ListingsOfEachKind) {
  struct Case {
    const char* name;
    std::string path;
    // A subset check: a listing may hold further names without failing the case.
    std::set<std::string> must_have;
    bool core_made;  // a descriptor of the core stands for the stream
  };
  const Case kCases[] = {
      {"local directory", dir_.File("d"), {".", "..", "one", "two", "three"}, false},
      {"test back end", CloudPath("d"), {".", "..", "one", "two", "three"}, true},
      {"cloud root", "/tovi", {".", "..", "testLocal", "testFaulty"}, true},
      {"namespace root", "/", {"tovi"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DirectoryStream* stream = OpenDir(c.path);
    ASSERT_NE(stream, nullptr) << strerror(errno);
    std::set<std::string> names = ReadAll(stream);
    // Shows that the null entry that ended ReadAll meant the end of the listing and not a failed
    // read.
    EXPECT_EQ(errno, 0);
    for (const std::string& name : c.must_have) {
      EXPECT_EQ(names.count(name), 1u) << name;
    }
    EXPECT_EQ(core_->wrap_dirfd(stream) >= 0, c.core_made);
    EXPECT_EQ(core_->wrap_closedir(stream), 0);
  }
  // Streams that had a descriptor of the core must have given it back in wrap_closedir.
  EXPECT_EQ(core_->DescriptorCount(), 0u);
  EXPECT_EQ(core_->DirectoryStreams().StreamCount(), 0u);
}

TEST_F(DirectoryStreamTest, FailedListingsAreErrors) {
  dir_.Write("file", "x");
  struct Case {
    const char* name;
    std::string path;
    int error;
  };
  const Case kCases[] = {
      {"missing cloud directory", CloudPath("nowhere"), ENOENT},
      {"cloud file", CloudPath("file"), ENOTDIR},
      {"missing local directory", dir_.File("nowhere"), ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that an ENOENT left by an earlier one cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(OpenDir(c.path), nullptr);
    EXPECT_EQ(errno, c.error);
  }
  errno = 0;
  EXPECT_EQ(core_->wrap_opendir(-1, nullptr, false, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(core_->DescriptorCount(), 0u);
}

TEST_F(DirectoryStreamTest, CreationMarksOpenStreamsDirtyAndTheNextReadRebuilds) {
  const std::string path = CloudPath("d");
  DirectoryStream* first = OpenDir(path);
  DirectoryStream* second = OpenDir(path);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Leaves the first stream at its end, while the second stays unread; the two meet the rebuild
  // from different positions.
  EXPECT_EQ(ReadAll(first).count("four"), 0u);
  int fd = Open(CloudPath("d/four"), O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(core_->CloseDescriptor(fd));
  // At its end the first stream has read an entry with a cookie: rewinding starts it over.
  core_->wrap_rewinddir(first);
  EXPECT_EQ(ReadAll(first).count("four"), 1u);
  // No rewind is needed here, as nothing has been read from this stream yet.
  EXPECT_EQ(ReadAll(second).count("four"), 1u);
  DirectoryStreamTable& table = core_->DirectoryStreams();
  // The table's key is the back end's type, "://=", the local path and a closing slash.
  const std::string key = "testLocal://=" + dir_.File("d") + "/";
  EXPECT_EQ(table.StreamsOnPath(key), 2u);
  EXPECT_EQ(core_->wrap_closedir(first), 0);
  EXPECT_EQ(table.StreamsOnPath(key), 1u);
  EXPECT_EQ(core_->wrap_closedir(second), 0);
  EXPECT_EQ(table.StreamsOnPath(key), 0u);
  EXPECT_EQ(core_->wrap_closedir(second), -1);
}

TEST_F(DirectoryStreamTest, TelldirAndSeekdirReturnToAnEntry) {
  DirectoryStream* stream = OpenDir(CloudPath("d"));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(core_->wrap_telldir(stream), 0);
  DirectoryEntry* entry = nullptr;
  for (int i = 0; i < 3; ++i) {
    entry = core_->wrap_readdir(stream);
    ASSERT_NE(entry, nullptr);
  }
  const std::string third = entry->d_name;
  // The position is that of the entry just read, not of the one after it: after three reads,
  // seeking to this cookie makes the next read return the third entry again.
  const int64_t cookie = core_->wrap_telldir(stream);
  ASSERT_GT(cookie, 0);
  ReadAll(stream);
  core_->wrap_seekdir(stream, cookie);
  entry = core_->wrap_readdir(stream);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->d_name, third);
  errno = 0;
  core_->wrap_seekdir(stream, 0x7FFFFFF0);  // no entry has it
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(core_->wrap_closedir(stream), 0);
  errno = 0;
  EXPECT_EQ(core_->wrap_telldir(stream), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(DirectoryStreamTest, NameTooLongIsReportedNotDropped) {
  faulty_->long_name = true;
  DirectoryStream* stream = OpenDir(FaultyPath("d"));
  ASSERT_NE(stream, nullptr);
  int too_long = 0;
  std::set<std::string> names;
  // The bound ends the test even if the stream never gets past the overlong name; too_long would
  // then exceed 1.
  for (int i = 0; i < 100; ++i) {
    // A null entry with errno still 0 is the end, so a value left from the previous turn would be
    // misread as another error.
    errno = 0;
    DirectoryEntry* entry = core_->wrap_readdir(stream);
    if (entry != nullptr) {
      names.insert(entry->d_name);
      continue;
    }
    if (errno == 0) {
      break;
    }
    EXPECT_EQ(errno, ENAMETOOLONG);
    ++too_long;
  }
  EXPECT_EQ(too_long, 1);
  EXPECT_EQ(names.count("three"), 1u);  // the entries around it are still listed
  EXPECT_EQ(core_->wrap_closedir(stream), 0);
}

TEST_F(DirectoryStreamTest, SlowListingStallsOnlyItsOwnStream) {
  DirectoryStream* slow = OpenDir(FaultyPath("d"));
  ASSERT_NE(slow, nullptr);
  int fd = Open(FaultyPath("d/new"), O_RDWR | O_CREAT);  // marks the stream dirty
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(core_->CloseDescriptor(fd));
  // Set only after the open and the create, so the listing held is the rebuild that the reader
  // thread's wrap_readdir starts.
  faulty_->HoldNextListing();
  std::thread reader([&] { core_->wrap_readdir(slow); });
  ASSERT_TRUE(faulty_->WaitUntilHeld());
  // While that rebuild waits in the back end, other streams open, read and close.
  DirectoryStream* other = OpenDir(CloudPath("d"));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ReadAll(other).count("one"), 1u);
  EXPECT_EQ(core_->wrap_closedir(other), 0);
  // Must come before the join, since the reader stays in the back end until it is released or the
  // hold limit passes.
  faulty_->Release();
  reader.join();
  // Closed only after the join, because the reader thread uses the stream until then.
  EXPECT_EQ(core_->wrap_closedir(slow), 0);
}

}  // namespace
}  // namespace tovi
