// Descriptors and close over the local back end in a temporary directory: double close, two
// descriptors on one shared object, delete-after-close, and the close-keep cache.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tovifs/alternatefs/OpenPathRegistry.h"
#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/alternatefs/tests/CoreFixture.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "platform/win32/LastError.h"

namespace tovi {
namespace {

using testing::CoreOptions;

// Follows descriptors from open to last close, both directly on the core and through the wide call
// layer. An open gives a number that the core maps to a file object; the open-path registry counts
// descriptors per path, and that count decides when a shared object closes or a file marked for
// deletion goes. With the close-keep option set, a read-only file survives its close in a cache
// until it is reopened, evicted by a writer or swept out. Tests that need the option restart the
// core first, since it starts with the cache off.
class DescriptorTest : public testing::CoreTest {};

// The first close removes the number from the table, so a lookup gives null and a repeat is
// refused. The registry must end empty as well; an entry left behind would keep counting a
// descriptor that no longer exists.
TEST_F(DescriptorTest, SecondCloseOfADescriptorIsRefused) {
  std::string path = dir_.Write("f", "data");
  int fd = Open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(core_->DescriptorCount(), 1u);
  EXPECT_TRUE(core_->CloseDescriptor(fd));
  EXPECT_FALSE(core_->CloseDescriptor(fd));
  EXPECT_EQ(core_->LookupDescriptor(fd), nullptr);
  EXPECT_EQ(core_->DescriptorCount(), 0u);
  // Through the call layer the second close is an error, not a silent success.
  int fd2 = Open(path, O_RDONLY);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(wrap_close(fd2), 0);
  EXPECT_EQ(wrap_close(fd2), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(win32::GetLastError(), static_cast<uint32_t>(EBADF));
  EXPECT_EQ(core_->Registry().EntryCount(), 0u);
}

TEST_F(DescriptorTest, LocalFilesAreNeverShared) {
  std::string path = dir_.Write("local", "x");
  int first = Open(path, O_RDONLY);
  int second = Open(path, O_RDONLY);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // A failed cast shows that the descriptor holds the file itself and not a sharing wrapper. The
  // path still counts two open descriptors, because the registry counts by path and not by object.
  EXPECT_EQ(dynamic_cast<SharedHandleClientFile*>(core_->LookupDescriptor(first).get()),
            nullptr);
  EXPECT_NE(core_->LookupDescriptor(first), core_->LookupDescriptor(second));
  EXPECT_EQ(core_->CountOpenDescriptors(path), 2u);
  EXPECT_TRUE(core_->CloseDescriptor(first));
  EXPECT_TRUE(core_->CloseDescriptor(second));
}

// Files of the cloud back ends, unlike local ones, share one real object behind a wrapper per
// descriptor. The test clouds must be added before the opens, as CloudPath leads to one of them.
TEST_F(DescriptorTest, TwoDescriptorsShareOneObjectUntilTheLastClose) {
  core_->AddTestClouds(true);
  dir_.Write("shared", "0123456789");
  std::string path = CloudPath("shared");
  int first = Open(path, O_RDONLY);
  int second = Open(path, O_RDONLY);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_NE(first, second);
  ClientFilePtr a = core_->LookupDescriptor(first);
  ClientFilePtr b = core_->LookupDescriptor(second);
  auto* shared_a = dynamic_cast<SharedHandleClientFile*>(a.get());
  auto* shared_b = dynamic_cast<SharedHandleClientFile*>(b.get());
  ASSERT_NE(shared_a, nullptr);
  ASSERT_NE(shared_b, nullptr);
  EXPECT_EQ(shared_a->getReal(), shared_b->getReal());
  EXPECT_EQ(shared_a->ShareCount(), 2);
  // The registry is asked with the path the descriptor reports, which need not be spelled like the
  // one that was opened.
  std::string resolved = wrap_get_fd_path(first);
  EXPECT_EQ(core_->CountOpenDescriptors(resolved), 2u);

  // Each descriptor keeps its own position.
  char byte = 0;
  ASSERT_EQ(b->read(&byte, 1), 1);
  EXPECT_EQ(byte, '0');
  ASSERT_EQ(b->read(&byte, 1), 1);
  EXPECT_EQ(byte, '1');

  EXPECT_TRUE(core_->CloseDescriptor(first));
  EXPECT_EQ(ReadAt(second, 3, 4), "456");  // the object is still open for the second
  EXPECT_TRUE(core_->CloseDescriptor(second));
  EXPECT_EQ(core_->CountOpenDescriptors(resolved), 0u);
  EXPECT_EQ(core_->DescriptorCount(), 0u);
}

// The flag belongs to the registry entry of an open path, so it has to be set after the opens.
// With two descriptors the file must still exist before each close and vanish only after the
// second; with the flag false it stays.
TEST_F(DescriptorTest, DeleteAfterCloseRemovesThePathAtTheLastClose) {
  struct Case {
    int descriptors;
    bool flag;
  };
  const Case kCases[] = {{1, true}, {2, true}, {1, false}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.descriptors << " descriptors, flag " << c.flag);
    std::string path = dir_.Write("unlinked" + std::to_string(n++), "x");
    std::vector<int> fds;
    for (int i = 0; i < c.descriptors; ++i) {
      fds.push_back(Open(path, O_RDONLY));
      ASSERT_GE(fds.back(), 0);
    }
    core_->setDeleteAfterClose(path, c.flag);
    EXPECT_EQ(core_->GetDeleteAfterClose(path), c.flag);
    for (size_t i = 0; i < fds.size(); ++i) {
      EXPECT_TRUE(Exists(path)) << "removed before its last close";
      EXPECT_TRUE(core_->CloseDescriptor(fds[i]));
    }
    EXPECT_EQ(Exists(path), !c.flag);
  }
  // A path without an open descriptor has no entry: the flag is not kept for it.
  std::string idle = dir_.Write("idle", "x");
  core_->setDeleteAfterClose(idle, true);
  EXPECT_FALSE(core_->GetDeleteAfterClose(idle));
}

TEST_F(DescriptorTest, CloseKeepCacheReusesTheObjectFromOffsetZero) {
  // The limit is far beyond what the test can last, so the sweep can't remove the kept file
  // between the close and the reopen.
  Restart(CoreOptions{.closekeepcache = 1000000});
  std::string path = dir_.Write("kept", "abcdef");
  int fd = Open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  ClientFilePtr file = core_->LookupDescriptor(fd);
  char buffer[4];
  ASSERT_EQ(file->read(buffer, 4), 4);  // moves the position before the close
  ClientFile* object = file.get();
  // The test lets go of its own reference before the close and keeps only the bare address, which
  // it uses for comparing and never follows.
  file.reset();
  EXPECT_TRUE(core_->CloseDescriptor(fd));
  EXPECT_EQ(core_->CloseKeepCount(), 1u);

  int again = Open(path, O_RDONLY);
  ASSERT_GE(again, 0);
  // A hit in the cache gives back both the old descriptor number and the old object. The entry
  // leaves the cache while in use, so the count goes from 1 to 0 and returns to 1 at the next
  // close.
  EXPECT_EQ(again, fd);
  ClientFilePtr reused = core_->LookupDescriptor(again);
  EXPECT_EQ(reused.get(), object);
  EXPECT_EQ(core_->CloseKeepCount(), 0u);
  char first = 0;
  ASSERT_EQ(reused->read(&first, 1), 1);
  EXPECT_EQ(first, 'a');  // starts at offset 0, not where the last user left it
  reused.reset();
  EXPECT_TRUE(core_->CloseDescriptor(again));
  EXPECT_EQ(core_->CloseKeepCount(), 1u);
}

TEST_F(DescriptorTest, WritingOrTruncatingEvictsTheKeptFile) {
  struct Case {
    const char* name;
    int flags;
  };
  // O_TRUNC evicts even with O_RDONLY: it changes the content, so a copy kept from before the
  // truncation would be stale. The access mode alone is not enough to decide.
  const Case kCases[] = {
      {"write-only", O_WRONLY},
      {"read-write", O_RDWR},
      {"truncate", O_RDONLY | O_TRUNC},
  };
  Restart(CoreOptions{.closekeepcache = 1000000});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write(c.name, "old");
    int reader = Open(path, O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(core_->CloseDescriptor(reader));
    ASSERT_EQ(core_->CloseKeepCount(), 1u);
    // The reopen for writing closes the kept copy and opens afresh.
    int writer = Open(path, c.flags);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(core_->CloseKeepCount(), 0u);
    EXPECT_TRUE(core_->CloseDescriptor(writer));
    EXPECT_EQ(core_->CloseKeepCount(), 0u);  // a written file is not kept
  }
  // The last close of a writer also evicts a kept read-only copy of its path.
  std::string path = dir_.Write("both", "x");
  // The writer opens first, when nothing is kept yet, so its open can't be what empties the cache.
  // The reader closes before it, which leaves the writer's close as the last one for the path.
  int writer = Open(path, O_WRONLY);
  ASSERT_GE(writer, 0);
  int reader = Open(path, O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(core_->CloseDescriptor(reader));
  ASSERT_TRUE(core_->CloseDescriptor(writer));
  EXPECT_EQ(core_->CloseKeepCount(), 0u);
}

TEST_F(DescriptorTest, SweepClosesKeptFilesWhenTheyExpire) {
  // The value is a lifetime in ticks of the core's own clock. With 2, the kept file must be gone
  // once the tick has reached 2; the wait below gives up after 30 seconds.
  Restart(CoreOptions{.closekeepcache = 2});
  std::string path = dir_.Write("swept", "x");
  int fd = Open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(core_->CloseDescriptor(fd));
  // The sweep thread runs every 100 ms; wait (bounded) for it to pass the expiry tick.
  for (int i = 0; i < 600 && core_->CloseKeepCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(core_->CloseKeepCount(), 0u);
  EXPECT_GE(core_->CurrentTick(), 2u);
}

TEST_F(DescriptorTest, HighDescriptorsAreLookedUpInTheTable) {
  constexpr int kHigh = 1500;
  // Descriptor 1500 is made real by duplicating the null device onto it, so that the close at the
  // end has something to close. The call fails if the process's limit on open descriptors is not
  // above 1500.
  ASSERT_EQ(dup2(NullDeviceDescriptor(), kHigh), kHigh);
  // The file arrives with a descriptor of its own. That one is closed before the number is
  // replaced, because afterwards nothing here would know it.
  auto weak = std::make_unique<FakeWeakHandleClientFile>("/tovi", core_->LocalFS(), O_RDONLY);
  ::close(weak->getFd());
  weak->setFd(kHigh);
  ClientFilePtr registered = core_->RegisterFile(std::move(weak), O_RDONLY, "/tovi", true, false);
  ASSERT_TRUE(registered);
  EXPECT_EQ(core_->LookupDescriptor(kHigh), registered);
  registered.reset();
  EXPECT_TRUE(core_->CloseDescriptor(kHigh));
  EXPECT_EQ(core_->LookupDescriptor(kHigh), nullptr);
  // The lookup gives null by now, so this also fixes that replacing a null file answers false.
  EXPECT_FALSE(core_->ReplaceFile(core_->LookupDescriptor(kHigh), nullptr));
}

// The last argument turns the slot check on. A file whose descriptor is -1 has no place in the
// table, so registration answers null with EBADF and the descriptor count stays at zero.
TEST_F(DescriptorTest, RegistrationWithSlotCheckRefusesAFileWithoutDescriptor) {
  auto weak = std::make_unique<FakeWeakHandleClientFile>("/tovi", core_->LocalFS(), O_RDONLY);
  ::close(weak->getFd());
  weak->setFd(-1);
  errno = 0;
  EXPECT_EQ(core_->RegisterFile(std::move(weak), O_RDONLY, "/tovi", true, true), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(core_->DescriptorCount(), 0u);
}

TEST_F(DescriptorTest, UnknownDescriptorsAreRefusedByTheCallLayer) {
  struct Case {
    const char* call;
    std::function<int64_t()> run;
  };
  char buffer[4] = {};
  // No file was opened under 987, and -5 can't be a descriptor at all. Each call must answer -1
  // and set EBADF in both error channels, which are cleared before every row so that an old value
  // can't pass.
  const Case kCases[] = {
      {"close", [] { return static_cast<int64_t>(wrap_close(987)); }},
      {"close negative", [] { return static_cast<int64_t>(wrap_close(-5)); }},
      {"pread", [&] { return wrap_pread(987, buffer, 4, 0); }},
      {"pwrite", [&] { return wrap_pwrite(987, buffer, 4, 0); }},
      {"flush", [] { return static_cast<int64_t>(wrap_flush(987)); }},
      {"ftruncate", [] { return static_cast<int64_t>(wrap_ftruncate(987, 0)); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    win32::SetLastError(0);
    errno = 0;
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(win32::GetLastError(), static_cast<uint32_t>(EBADF));
  }
  // The path query has no error result: an unknown descriptor gives an empty string.
  EXPECT_EQ(wrap_get_fd_path(987), "");
}

TEST_F(DescriptorTest, CallLayerReadsWritesAndNamesADescriptor) {
  std::string path = dir_.Write("rw", "");
  // Copies each byte into one UTF-16 unit, which is right only while the temporary path is plain
  // ASCII.
  std::u16string wide(path.begin(), path.end());
  int fd = wrap_open(wide.c_str(), O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wrap_get_fd_path(fd), path);
  EXPECT_EQ(wrap_pwrite(fd, "hello", 5, 0), 5);
  char buffer[8] = {};
  // Asks for 8 bytes and gets the 5 that exist. The buffer starts zeroed, and that supplies the
  // terminator for the string comparison.
  EXPECT_EQ(wrap_pread(fd, buffer, sizeof(buffer), 0), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(wrap_ftruncate(fd, 2), 0);
  EXPECT_EQ(wrap_close(fd), 0);
  // Read back through a separate stream after the close: "hello" cut to 2 bytes leaves "he" on
  // disk.
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "he");
}

// An open of a path waits for the release of a writer closed by its program only when that
// writer changed the file: touch creates through one descriptor, closes it while a duplicate
// stays open, and sets the times by name, which waited out the whole limit before.
TEST_F(DescriptorTest, OnlyAWriterThatChangedTheFileIsWaitedForAfterItsClose) {
  struct Case {
    const char* name;
    std::function<void(int)> change;
    bool awaited;
  };
  // Cutting the file counts as a change just like writing, even though no data passes through the
  // descriptor.
  const Case kCases[] = {
      {"nothing written", [](int) {}, false},
      {"written", [](int fd) { EXPECT_EQ(wrap_pwrite(fd, "x", 1, 0), 1); }, true},
      {"truncated", [](int fd) { EXPECT_EQ(wrap_ftruncate(fd, 0), 0); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write(std::string("w-") + c.name, "old");
    std::u16string wide(path.begin(), path.end());
    int fd = wrap_open(wide.c_str(), O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    c.change(fd);
    // Closing happens in two steps. This call stands for the program's close and marks the path as
    // waiting for release if the descriptor changed the file; wrap_close is the release itself and
    // must clear the mark, or later opens of the path would wait for nothing.
    EXPECT_EQ(wrap_flush_on_close(fd), 0);
    EXPECT_EQ(core_->Closes().IsReleasePending(path), c.awaited);
    EXPECT_EQ(wrap_close(fd), 0);
    EXPECT_FALSE(core_->Closes().IsReleasePending(path));
  }
}

}  // namespace
}  // namespace tovi
