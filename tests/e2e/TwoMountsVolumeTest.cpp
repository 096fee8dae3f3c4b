// Two real tovifs mounts of one bucket (S3 on moto, Google on the project's GCS test server,
// Azure on Azurite), each with its own record store: mount A rewrites files to other sizes, and
// mount B, which read the old versions, opens them again. B's kernel keeps attributes until
// told otherwise (the default) or for a second (TOVI_USE_WCM=false), its records as long as
// the service keeps them; the open itself must find the object's new size, and a remount of B
// on the same record store too. So must a mount's open of a hard-linked file that another
// client of the bucket rewrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/CloudBuckets.h"
#include "tovifs/notify/tests/NotifyRelay.h"

namespace tovi::e2e {
namespace {

// The file's bytes through open/read, or the failure.
struct Seen {
  std::string bytes;
  std::string error;  // "" when every call succeeded
};

Seen ReadThrough(const std::string& path) {
  Seen seen;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    seen.error = std::string("open: ") + std::strerror(errno);
    return seen;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) seen.bytes.append(buf, static_cast<size_t>(n));
  if (n < 0) seen.error = std::string("read: ") + std::strerror(errno);
  close(fd);
  return seen;
}

std::string Describe(const Seen& seen, const std::string& old_version,
                     const std::string& new_version) {
  if (!seen.error.empty()) return seen.error;
  if (seen.bytes == new_version) return "the new version";
  if (seen.bytes == old_version) return "the old version";
  if (new_version.compare(0, seen.bytes.size(), seen.bytes) == 0) {
    return "the new version cut to " + std::to_string(seen.bytes.size()) + " bytes";
  }
  return std::to_string(seen.bytes.size()) + " bytes of neither version";
}

class TwoMountsTest : public ::testing::TestWithParam<Provider> {};

TEST_P(TwoMountsTest, AnOpenOnTheOtherMountReadsTheWholeRewrittenFile) {
  CloudBucket bucket(GetParam(), "two");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  std::string error;
  auto a = bucket.Mount(&error);
  ASSERT_NE(a, nullptr) << error;

  struct Kernel {
    const char* name;
    std::vector<std::string> env;  // of mount B
  };
  const Kernel kKernels[] = {
      {"kernel keeps attributes until told", {}},
      {"kernel keeps attributes for a second", {"TOVI_USE_WCM=false"}},
  };
  struct Case {
    const char* name;
    size_t old_size;
    size_t new_size;
  };
  const Case kCases[] = {
      {"grown", 1000, 300000},
      {"shrunk", 300000, 1000},
      {"grown by a byte", 4096, 4097},
      {"emptied", 5000, 0},
  };
  unsigned seed = 10;
  for (const Kernel& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    const std::string prefix = std::to_string(seed) + "-";
    std::vector<std::string> old_versions, new_versions;
    for (const Case& c : kCases) {
      old_versions.push_back(RandomBytes(c.old_size, ++seed));
      new_versions.push_back(RandomBytes(c.new_size, ++seed));
    }
    // A writes every old version; B, mounted once the bucket holds them all (A's closes
    // return before their uploads, and a listing B made before would hide the new names for
    // its lifetime), reads each whole.
    for (size_t i = 0; i < std::size(kCases); ++i) {
      SCOPED_TRACE(kCases[i].name);
      ASSERT_TRUE(WriteFile(a->M(prefix + kCases[i].name), old_versions[i]));
    }
    for (size_t i = 0; i < std::size(kCases); ++i) {
      const std::string name = prefix + kCases[i].name;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (view->Read(name) != old_versions[i] && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto b = bucket.Mount(&error, kernel.env);
    ASSERT_NE(b, nullptr) << error;
    for (size_t i = 0; i < std::size(kCases); ++i) {
      SCOPED_TRACE(kCases[i].name);
      const std::string name = prefix + kCases[i].name;
      const Seen seen = ReadThrough(b->M(name));
      ASSERT_TRUE(seen.error.empty() && seen.bytes == old_versions[i])
          << "B read " << Describe(seen, old_versions[i], new_versions[i]);
    }
    // A rewrites each to another size; once the bucket holds the new versions (and a kernel
    // that keeps attributes for a second let them go), B opens and reads them.
    for (size_t i = 0; i < std::size(kCases); ++i) {
      SCOPED_TRACE(kCases[i].name);
      ASSERT_TRUE(WriteFile(a->M(prefix + kCases[i].name), new_versions[i]));
    }
    for (size_t i = 0; i < std::size(kCases); ++i) {
      const std::string name = prefix + kCases[i].name;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (view->Read(name) != new_versions[i] && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(view->Read(name) == new_versions[i]) << name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int mount = 0; mount < 2; ++mount) {
      SCOPED_TRACE(mount == 0 ? "mount B" : "mount B again on its record store");
      if (mount == 1) {
        ASSERT_TRUE(b->Restart(&error)) << error;
      }
      for (size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].name);
        const Seen seen = ReadThrough(b->M(prefix + kCases[i].name));
        EXPECT_TRUE(seen.error.empty() && seen.bytes == new_versions[i])
            << "B read " << Describe(seen, old_versions[i], new_versions[i]);
      }
    }
    if (HasFailure()) ADD_FAILURE() << "--- B's output:\n" << b->Log();
  }
}

// B has a file open and has read its start when A changes the file's mode (Azure keeps it in
// the blob's metadata, which gives the blob a new tag over the same bytes): B reads on to the
// end and gets the whole file, not ESTALE ("Stale file handle"), as when B itself makes the
// change. When A also rewrites the file (same size, other bytes), B's reads fail rather than
// go on in the new version.
TEST_P(TwoMountsTest, AReadOnGoesOnOverTheOtherMountsModeChangeOnly) {
  struct Case {
    const char* name;
    bool rewrite;
  };
  const Case kCases[] = {{"mode changed", false}, {"mode changed and rewritten", true}};
  unsigned seed = 70;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CloudBucket bucket(GetParam(), "two-mode");
    ASSERT_EQ(bucket.problem(), "");
    auto view = bucket.View();
    // Large enough that B's read-ahead has not fetched the rest when its start is read.
    const std::string bytes = RandomBytes(24u << 20, ++seed);
    const std::string other = RandomBytes(bytes.size(), ++seed);
    ASSERT_TRUE(view->Put("big", bytes));
    std::string error;
    auto a = bucket.Mount(&error);
    ASSERT_NE(a, nullptr) << error;
    auto b = bucket.Mount(&error);
    ASSERT_NE(b, nullptr) << error;
    const int fd = open(b->M("big").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string seen(4096, '\0');
    ASSERT_EQ(read(fd, seen.data(), seen.size()), static_cast<ssize_t>(seen.size()));
    ASSERT_EQ(chmod(a->M("big").c_str(), 0600), 0) << std::strerror(errno);
    EXPECT_EQ(a->Stop(), 0);  // its attributes are written before it ends
    if (c.rewrite) {
      // Over the blob whose metadata now names the old bytes' store.
      auto again = bucket.Mount(&error);
      ASSERT_NE(again, nullptr) << error;
      ASSERT_TRUE(WriteFile(again->M("big"), other));
      EXPECT_EQ(again->Stop(), 0);
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      seen.append(buf, static_cast<size_t>(n));
    const int read_errno = errno;
    close(fd);
    if (!c.rewrite) {
      EXPECT_GE(n, 0) << std::strerror(read_errno);
      EXPECT_TRUE(seen == bytes) << "B read " << seen.size() << " bytes, not the file";
    } else {
      EXPECT_TRUE(seen == bytes || (n < 0 && read_errno == ESTALE))
          << "B read " << seen.size() << " bytes without a failure, not the version it opened";
    }
    if (HasFailure())
      ADD_FAILURE() << "--- B's output:\n" << b->Log();
  }
}

// Both mounts append lines to one stored log at once (open O_APPEND, write one line, close),
// A's lines shorter than B's. A merge that builds on a version the other mount has replaced
// loses (its bytes go to the recovery directory), and a whole line of the other writer may be
// lost; but once both mounts have stopped the stored log is made of whole lines, each of one
// writer, each writer's in the order written: never part of one write followed by another.
// (Google and Azure stored lines like "A 0065 aaaaB 0068 bbbb...": a merge took the size of
// an older version from its record and laid its line over the middle of the newer one.)
TEST_P(TwoMountsTest, AppendsFromTwoMountsNeverTearALine) {
  CloudBucket bucket(GetParam(), "two-append");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  const std::string name = "shared.log";
  ASSERT_TRUE(view->Put(name, "head\n"));
  std::string error;
  auto a = bucket.Mount(&error);
  ASSERT_NE(a, nullptr) << error;
  auto b = bucket.Mount(&error);
  ASSERT_NE(b, nullptr) << error;
  constexpr int kLines = 25;
  auto line = [](char who, int i) {
    char text[128];
    std::snprintf(text, sizeof text, "%c %04d %s\n", who, i,
                  std::string(who == 'A' ? 8 : 40, static_cast<char>(who + 32)).c_str());
    return std::string(text);
  };
  auto writer = [&](MountedVolume* volume, char who) {
    for (int i = 0; i < kLines; ++i) {
      const int fd = open(volume->M(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) continue;  // a failed merge of the last line is reported once
      const std::string text = line(who, i);
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
  };
  std::thread in_a(writer, a.get(), 'A');
  std::thread in_b(writer, b.get(), 'B');
  in_a.join();
  in_b.join();
  EXPECT_EQ(a->Stop(), 0);
  EXPECT_EQ(b->Stop(), 0);
  const std::string stored = view->Read(name);
  ASSERT_EQ(stored.compare(0, 5, "head\n"), 0) << stored;
  int last[2] = {-1, -1};
  int lines = 0;
  for (size_t at = 5; at < stored.size();) {
    const size_t end = stored.find('\n', at);
    const std::string got = stored.substr(at, end == std::string::npos ? end : end - at + 1);
    at = end == std::string::npos ? stored.size() : end + 1;
    const char who = got.empty() ? '?' : got[0];
    const int i = got.size() > 6 ? std::atoi(got.c_str() + 2) : -1;
    const bool whole = (who == 'A' || who == 'B') && i >= 0 && i < kLines && got == line(who, i);
    EXPECT_TRUE(whole) << "a torn line: \"" << got << "\"";
    if (!whole) continue;
    ++lines;
    EXPECT_GT(i, last[who - 'A']) << who << "'s lines out of order";
    last[who - 'A'] = i;
  }
  EXPECT_GT(lines, 0);
  if (HasFailure()) {
    ADD_FAILURE() << "--- A's output:\n" << a->Log() << "\n--- B's output:\n" << b->Log();
  }
}

// A hard-linked file whose object another client rewrote to another length: the name git's
// object store leaves (a temporary name linked to the final one, then removed) and either of
// two live names. The open asks the bucket for the object as it is, as for a plain file: the
// read gives the new bytes whole (not the old length's part of them), stat shows the new size,
// and the file's other name shows the same file (its inode number, the new size, the link
// count of two).
TEST_P(TwoMountsTest, AHardLinkedNameReadsAnotherClientsRewriteWhole) {
  CloudBucket bucket(GetParam(), "two-linked");
  ASSERT_EQ(bucket.problem(), "");
  auto view = bucket.View();
  std::string error;
  auto volume = bucket.Mount(&error);
  ASSERT_NE(volume, nullptr) << error;
  struct Names {
    const char* name;
    const char* written;   // the name the file is written under
    const char* linked;    // the hard link made to it
    bool written_removed;  // the written name is removed after the link
    const char* object;    // the key that holds the bytes in the bucket
    const char* opened;    // the name read after the rewrite
    const char* other;     // the file's other name ("" for none)
  };
  const Names kNames[] = {
      {"the name left after the temporary name went", "tmp_obj", "obj", true, "obj", "obj", ""},
      {"the first of two names", "a", "b", false, "a", "a", "b"},
      {"the further of two names", "c", "d", false, "c", "d", "c"},
  };
  struct Sizes {
    const char* name;
    size_t old_size;
    size_t new_size;
  };
  const Sizes kSizes[] = {{"grown", 5000, 6000}, {"shrunk", 6000, 5000}};
  unsigned seed = 200;
  for (const Sizes& sizes : kSizes) {
    SCOPED_TRACE(sizes.name);
    for (const Names& c : kNames) {
      SCOPED_TRACE(c.name);
      const std::string dir = std::string(sizes.name) + "-" + std::to_string(seed);
      const auto at = [&](const std::string& name) { return volume->M(dir + "/" + name); };
      const std::string old_version = RandomBytes(sizes.old_size, ++seed);
      const std::string new_version = RandomBytes(sizes.new_size, ++seed);
      ASSERT_EQ(mkdir(volume->M(dir).c_str(), 0755), 0) << std::strerror(errno);
      ASSERT_TRUE(WriteFile(at(c.written), old_version));
      ASSERT_EQ(link(at(c.written).c_str(), at(c.linked).c_str()), 0) << std::strerror(errno);
      if (c.written_removed) {
        ASSERT_EQ(unlink(at(c.written).c_str()), 0) << std::strerror(errno);
      }
      const std::string key = dir + "/" + c.object;
      ASSERT_TRUE(PollFor(60, [&] { return view->Read(key) == old_version; }))
          << "the bucket never held the written bytes under " << key;
      Seen seen = ReadThrough(at(c.opened));
      ASSERT_TRUE(seen.error.empty() && seen.bytes == old_version)
          << "read " << Describe(seen, old_version, new_version) << " before the rewrite";

      ASSERT_TRUE(view->Put(key, new_version));
      seen = ReadThrough(at(c.opened));
      EXPECT_TRUE(seen.error.empty() && seen.bytes == new_version)
          << "read " << Describe(seen, old_version, new_version);
      struct stat opened {};
      ASSERT_EQ(stat(at(c.opened).c_str(), &opened), 0) << std::strerror(errno);
      EXPECT_EQ(opened.st_size, static_cast<off_t>(new_version.size()));
      if (*c.other != '\0') {
        struct stat other {};
        ASSERT_EQ(stat(at(c.other).c_str(), &other), 0) << std::strerror(errno);
        EXPECT_EQ(other.st_ino, opened.st_ino);
        EXPECT_EQ(other.st_size, static_cast<off_t>(new_version.size()));
        EXPECT_EQ(other.st_nlink, 2u);
        EXPECT_EQ(opened.st_nlink, 2u);
        seen = ReadThrough(at(c.other));
        EXPECT_TRUE(seen.error.empty() && seen.bytes == new_version)
            << "the other name read " << Describe(seen, old_version, new_version);
      } else {
        EXPECT_EQ(opened.st_nlink, 1u);
      }
      if (HasFailure()) {
        ADD_FAILURE() << "--- tovifs output:\n" << volume->Log();
        return;
      }
    }
  }
}

// B has read four files when A removes them. Then on B a rewrite (`echo x > f`), a touch (an
// open for create without truncation) and a read of three of them: the rewrite and the touch
// make new objects at once, the read finds nothing (ENOENT, never ESTALE), and stat then finds
// the read name gone. With change notifications B hears of the removal: stat of the fourth
// name finds it gone soon after (bounded wait), without B asking the bucket. Without them B
// keeps showing a name it was not asked about until its listing expires.
TEST_P(TwoMountsTest, AFileRemovedOnOneMountCanBeMadeAgainOnTheOther) {
  struct Notices {
    const char* name;
    bool on;
  };
  const Notices kNotices[] = {{"without change notifications", false},
                              {"with change notifications", true}};
  for (const Notices& notices : kNotices) {
    SCOPED_TRACE(notices.name);
    CloudBucket bucket(GetParam(), "two-removed");
    ASSERT_EQ(bucket.problem(), "");
    auto view = bucket.View();
    std::unique_ptr<testing::NotifyRelay> relay;
    std::vector<std::string> env;
    if (notices.on) {
      relay = std::make_unique<testing::NotifyRelay>(30);
      ASSERT_TRUE(relay->ready()) << "the test relay did not start";
      env.push_back("TOVI_OPTIONS=debugtest notification_enable notification_url=" +
                    relay->Url());
    }
    std::string error;
    auto a = bucket.Mount(&error, env);
    ASSERT_NE(a, nullptr) << error;
    const std::vector<std::string> names = {"rewrite.txt", "touch.txt", "read.txt", "stat.txt"};
    const std::string old_bytes = "fourteen bytes";
    ASSERT_EQ(mkdir(a->M("d").c_str(), 0755), 0);
    for (const std::string& n : names) {
      ASSERT_TRUE(WriteFile(a->M("d/" + n), old_bytes));
    }
    for (const std::string& n : names) {
      ASSERT_TRUE(PollFor(60, [&] { return view->Read("d/" + n) == old_bytes; })) << n;
    }
    // B, mounted once the bucket holds them (a listing B made before would lack them for its
    // life), reads each.
    auto b = bucket.Mount(&error, env);
    ASSERT_NE(b, nullptr) << error;
    if (notices.on) {
      ASSERT_TRUE(PollFor(60, [&] { return relay->Stat("open_watches") >= 2; }));
    }
    for (const std::string& n : names) {
      ASSERT_EQ(ReadThrough(b->M("d/" + n)).bytes, old_bytes) << n;
    }
    for (const std::string& n : names) {
      ASSERT_EQ(unlink(a->M("d/" + n).c_str()), 0) << n;
    }
    for (const std::string& n : names) {
      ASSERT_TRUE(PollFor(60, [&] { return !view->Exists("d/" + n); })) << n;
    }
    struct stat st {};
    if (notices.on) {
      EXPECT_TRUE(PollFor(60, [&] { return stat(b->M("d/stat.txt").c_str(), &st) != 0; }))
          << "B still shows a name A removed, of size " << st.st_size;
      EXPECT_EQ(ErrnoName(stat(b->M("d/stat.txt").c_str(), &st) == 0 ? 0 : errno), "ENOENT");
    }
    EXPECT_EQ(ErrnoName(WriteErrno(b->M("d/rewrite.txt"), O_WRONLY | O_CREAT | O_TRUNC, "x\n")),
              "0");
    EXPECT_EQ(ErrnoName(WriteErrno(b->M("d/touch.txt"), O_WRONLY | O_CREAT, "")), "0");
    const Seen read = ReadThrough(b->M("d/read.txt"));
    EXPECT_EQ(read.error, "open: " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(ErrnoName(stat(b->M("d/read.txt").c_str(), &st) == 0 ? 0 : errno), "ENOENT")
        << "size " << st.st_size;
    EXPECT_EQ(ReadThrough(b->M("d/rewrite.txt")).bytes, "x\n");
    EXPECT_EQ(ErrnoName(stat(b->M("d/touch.txt").c_str(), &st) == 0 ? 0 : errno), "0");
    EXPECT_EQ(b->Stop(), 0);
    EXPECT_EQ(view->Read("d/rewrite.txt"), "x\n");
    EXPECT_TRUE(view->Exists("d/touch.txt"));
    EXPECT_FALSE(view->Exists("d/read.txt"));
    if (HasFailure()) {
      ADD_FAILURE() << "--- A's output:\n" << a->Log() << "\n--- B's output:\n" << b->Log();
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, TwoMountsTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
