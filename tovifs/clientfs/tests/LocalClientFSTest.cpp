// The local back end over a temporary directory.
#include "tovifs/clientfs/LocalClientFS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <climits>

#include "platform/win32/PosixShims.h"
#include "tovifs/clientfs/tests/TestSupport.h"

namespace tovi {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Empty and "." components vanish, and ".." drops the component before it. In "/a/./b/../c", b is
// added and then taken off by "..", which leaves "/a/c".
TEST(ToNativePathTest, NormalisesComponents) {
  struct Case {
    const char* in;
    bool keep_relative;
    const char* out;
  };
  // A ".." with nothing left to drop is ignored, so "../x" gives "/x" and "x/../.." gives the
  // empty string. The two "a//b" rows differ only in the flag: without keep_relative a leading
  // slash is added, with it the path stays relative. A path that was absolute keeps its slash
  // either way, and an empty result stays empty instead of becoming "/".
  const Case kCases[] = {
      {"/a/./b/../c", false, "/a/c"},
      {"../x", false, "/x"},
      {"a//b", false, "/a/b"},
      {"a//b", true, "a/b"},
      {"/a//b/", true, "/a/b"},
      {"./", false, ""},
      {"", false, ""},
      {"x/../..", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToNativePath(c.in, c.keep_relative), c.out);
  }
}

TEST(LocalClientFSTest, RootJoinsWithoutDoubledSeparator) {
  TempDir dir;
  LocalClientFS rooted(dir.path().c_str());
  // Both spellings must reach the same file under the root. Each round needs its own WriteFile,
  // because the rm of the round before has deleted x.
  for (const char* name : {"x", "/x"}) {
    SCOPED_TRACE(name);
    WriteFile(dir / "x", "1");
    EXPECT_EQ(rooted.rm(name), 0);
    // Checked by the full path, past the object under test, so an rm that reported success for
    // some other path would be noticed.
    EXPECT_NE(::access((dir / "x").c_str(), F_OK), 0);
  }
  std::string joined;
  ASSERT_TRUE(rooted.JoinedForm("d/f", joined));
  EXPECT_EQ(joined, dir / "d/f");
  LocalClientFS plain;
  ASSERT_TRUE(plain.JoinedForm("rel/f", joined));
  EXPECT_EQ(joined, "rel/f") << "an empty root hands the path on unchanged";
}

TEST(LocalClientFSTest, PathTooLongIsAnErrorNeverCut) {
  TempDir dir;
  LocalClientFS fs;
  // A path whose first PATH_MAX - 1 bytes name an existing file: cutting would hit it.
  std::string existing = dir / "f";
  WriteFile(existing, "keep");
  std::string long_path = existing;
  // Each step adds two bytes, so the loop ends at PATH_MAX + 10 or one byte more. With a PATH_MAX
  // of 4096 that is 4106 or 4107 bytes.
  while (long_path.size() < PATH_MAX + 10) {
    long_path += "/x";
  }
  struct Case {
    const char* op;
    std::function<bool()> fails;
  };
  PosixStat st;
  SetAttrRecord attrs;
  // A size of 0 turns the utimes case into a truncation request. Should it reach the file f, the
  // size check at the end would see 0 instead of 4.
  attrs.size = 0;
  DirListing listing;
  // The operations report failure in different ways (-1, a null pointer or false), so each lambda
  // reduces its own convention to one bool. They capture by reference and share st, attrs and
  // listing.
  const Case kCases[] = {
      {"rm", [&] { return fs.rm(long_path.c_str()) == -1; }},
      {"rmdir", [&] { return fs.rmdir(long_path.c_str()) == -1; }},
      {"mkdir", [&] { return fs.mkdir(long_path.c_str(), 0755) == -1; }},
      {"open", [&] { return fs.open(long_path.c_str(), O_RDONLY, 0) == nullptr; }},
      {"stat", [&] { return fs.stat(long_path.c_str(), st, false, nullptr) == -1; }},
      {"utimes", [&] { return !fs.utimes(long_path.c_str(), attrs); }},
      {"newStat", [&] { return fs.newStat(long_path.c_str()) == nullptr; }},
      {"readDir", [&] { return fs.readDir(long_path.c_str(), listing, false) == -1; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    // Cleared in each round, since the ENAMETOOLONG left by the previous case would otherwise
    // satisfy the check below.
    errno = 0;
    EXPECT_TRUE(c.fails());
    // The return value alone would prove little: f is a regular file, so a path leading below it
    // fails anyway. Only the errno shows that the length was the reason.
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
  PosixStat kept;
  ASSERT_EQ(LocalStatPath(existing, kept), 0);
  EXPECT_EQ(kept.st_size, 4);
}

TEST(LocalClientFSTest, ReadDirNumbersEntriesAndMarksDirectories) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  WriteFile(dir / "file", "x");
  ASSERT_EQ(::symlink("sub", (dir / "link-to-dir").c_str()), 0);
  LocalClientFS fs;
  // The directory is listed with and without a trailing slash, and both forms must give the same
  // entries.
  for (const std::string& path : {dir.path(), dir.path() + "/"}) {
    SCOPED_TRACE(path);
    DirListing listing;
    ASSERT_EQ(fs.readDir(path.c_str(), listing, false), 0);
    std::map<std::string, bool> is_dir;
    uint64_t expected_id = 0;
    for (const auto& entry : listing) {
      // The ids are positions in the listing, not inode numbers: both fields start at 0 and rise
      // by one per entry, and a new listing starts again at 0.
      EXPECT_EQ(entry->fileid, expected_id);
      EXPECT_EQ(entry->cookie, expected_id);
      ++expected_id;
      // The presence of attrib is itself the directory mark: entries that are not directories
      // carry a null pointer. Code that reads attrib must therefore test it first.
      is_dir[entry->name] = entry->attrib != nullptr;
      if (entry->attrib != nullptr) {
        EXPECT_EQ(entry->attrib->type, static_cast<uint32_t>(kNfsDirectory));
        // A directory's size is the fixed value 2^40 (1099511627776), not what the file system
        // reports for it.
        EXPECT_EQ(entry->attrib->size, uint64_t{1} << 40);
      }
    }
    // The five are sub, file, link-to-dir, "." and "..".
    EXPECT_EQ(listing.size(), 5u) << "\".\" and \"..\" are passed through";
    EXPECT_TRUE(is_dir["sub"]);
    // The link counts as a directory because its target is one, so here the link is followed.
    // newStat, by contrast, describes the link itself.
    EXPECT_TRUE(is_dir["link-to-dir"]);
    EXPECT_TRUE(is_dir["."]);
    EXPECT_FALSE(is_dir["file"]);
  }
  DirListing listing;
  errno = 0;
  EXPECT_EQ(fs.readDir((dir / "nope").c_str(), listing, false), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(LocalClientFSTest, NewStatModes) {
  TempDir dir;
  WriteFile(dir / "ro", "abc");
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0444), 0);
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("ro", (dir / "l").c_str()), 0);
  LocalClientFS fs;
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t type;
  };
  // The expected modes are a type part plus owner bits only. The file with 0444 becomes 0100000 +
  // 0400, and the directory created with 0755 becomes 040000 + 0600, without execute bits. The
  // link points to "ro", so a call that followed it would give 0100400 and kNfsRegular instead.
  const Case kCases[] = {
      {"ro", 0100400, kNfsRegular},
      {"d", 040600, kNfsDirectory},
      {"l", 0120600, kNfsSymlink},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto attrib = fs.newStat((dir / c.name).c_str());
    ASSERT_NE(attrib, nullptr);
    EXPECT_EQ(attrib->mode, c.mode);
    EXPECT_EQ(attrib->type, c.type);
    EXPECT_EQ(attrib->nlink, 1u);
  }
  auto ro = fs.newStat((dir / "ro").c_str());
  EXPECT_EQ(ro->size, 3u);
  // Three bytes count as one block: a started block is reported as a whole one.
  EXPECT_EQ(ro->blocks, 1u);
  errno = 0;
  EXPECT_EQ(fs.newStat((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// Each record below sets one kind of attribute, and fields left unset must not touch the file. The
// steps build on each other: the same file keeps the changes of the earlier steps.
TEST(LocalClientFSTest, UtimesAppliesExactlyWhatItIsGiven) {
  TempDir dir;
  const std::string f = dir / "f";
  WriteFile(f, "0123456789");
  LocalClientFS fs;
  PosixStat before;
  ASSERT_EQ(LocalStatPath(f, before), 0);

  SetAttrRecord size_only;
  size_only.size = 4;
  ASSERT_TRUE(fs.utimes(f.c_str(), size_only));
  PosixStat st;
  ASSERT_EQ(LocalStatPath(f, st), 0);
  EXPECT_EQ(st.st_size, 4);

  SetAttrRecord mtime_only;
  mtime_only.mtime = PosixTime{1000000000, 5};
  ASSERT_TRUE(fs.utimes(f.c_str(), mtime_only));
  ASSERT_EQ(LocalStatPath(f, st), 0);
  EXPECT_EQ(st.st_mtim, (PosixTime{1000000000, 5})) << "one time alone is applied";
  // Guards against filling the missing access time with the modification time that was given.
  EXPECT_NE(st.st_atim.tv_sec, 1000000000);

  SetAttrRecord atime_only;
  atime_only.atime = PosixTime{1200000000, 0};
  ASSERT_TRUE(fs.utimes(f.c_str(), atime_only));
  ASSERT_EQ(LocalStatPath(f, st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1200000000);
  // The nanoseconds are compared too: the 5 set in the previous step must survive a call that only
  // names the access time.
  EXPECT_EQ(st.st_mtim, (PosixTime{1000000000, 5})) << "the other time is kept";

  SetAttrRecord mode_only;
  mode_only.mode = 0640;
  ASSERT_TRUE(fs.utimes(f.c_str(), mode_only));
  ASSERT_EQ(LocalStatPath(f, st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  SetAttrRecord owner;  // our own ids: allowed without privilege
  owner.uid = static_cast<uint32_t>(::getuid());
  owner.gid = static_cast<uint32_t>(::getgid());
  EXPECT_TRUE(fs.utimes(f.c_str(), owner));
  // Root may give a file to any owner, so the refusal can only be seen when the test runs without
  // that privilege.
  if (::getuid() != 0) {
    SetAttrRecord foreign;
    foreign.uid = 0;
    errno = 0;
    EXPECT_FALSE(fs.utimes(f.c_str(), foreign)) << "a refused chown is reported";
    EXPECT_EQ(errno, EPERM);
  }
}

TEST(LocalClientFSTest, UtimesOfALinkChangesTheLinkItself) {
  // rsync sets a link's times before its target exists: the link, dangling or not, is meant.
  TempDir dir;
  const std::string target = dir / "target";
  const std::string link = dir / "link";
  WriteFile(target, "x");
  ASSERT_EQ(::symlink("target", link.c_str()), 0);
  const std::string dangling = dir / "dangling";
  ASSERT_EQ(::symlink("missing", dangling.c_str()), 0);
  LocalClientFS fs;
  struct stat target_before;
  ASSERT_EQ(::stat(target.c_str(), &target_before), 0);
  // The two links catch different mistakes. Following "link" would change the target's time, and
  // following "dangling" would fail because "missing" does not exist.
  for (const std::string& path : {link, dangling}) {
    SCOPED_TRACE(path);
    SetAttrRecord times;
    times.mtime = PosixTime{1000000000, 0};
    ASSERT_TRUE(fs.utimes(path.c_str(), times)) << strerror(errno);
    struct stat st;
    // lstat reads the link's own record; stat would report the target, or fail for the dangling
    // link.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  }
  struct stat target_after;
  ASSERT_EQ(::stat(target.c_str(), &target_after), 0);
  // The target was written moments ago, so its time is far from 1000000000 and a change through
  // the link would show.
  EXPECT_EQ(target_after.st_mtim.tv_sec, target_before.st_mtim.tv_sec) << "the target is kept";
}

TEST(LocalClientFSTest, TruncatingAMissingFileFails) {
  TempDir dir;
  LocalClientFS fs;
  // Length 0 and a non-zero length must behave alike: neither may bring the file into being.
  for (uint64_t length : {uint64_t{0}, uint64_t{7}}) {
    SCOPED_TRACE(length);
    SetAttrRecord attrs;
    attrs.size = length;
    errno = 0;
    EXPECT_FALSE(fs.utimes((dir / "missing").c_str(), attrs));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(::access((dir / "missing").c_str(), F_OK), 0) << "nothing is created";
    EXPECT_EQ(OSAL_truncate((dir / "missing").c_str(), static_cast<int64_t>(length)), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  errno = 0;
  // The empty path is refused with EINVAL even though this record asks for no change at all.
  EXPECT_FALSE(fs.utimes("", SetAttrRecord{}));
  EXPECT_EQ(errno, EINVAL);
}

TEST(LocalClientFSTest, OpenExclusiveRefusesAnExistingPathWhateverTheMode) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  LocalClientFS fs;
  // The last flag set includes O_TRUNC, yet an existing file must be refused with EEXIST just as
  // for the other two.
  for (int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_TRUNC}) {
    SCOPED_TRACE(flags);
    errno = 0;
    EXPECT_EQ(fs.openExclusive((dir / "f").c_str(), flags, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);
  }
  // Asks for read-only with 0 as the last argument, yet the result is writable and the new file
  // has read and write permission for its owner. The flags passed in do not limit a newly made
  // file.
  auto made = fs.openExclusive((dir / "new").c_str(), O_RDONLY, 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->write("ok", 2), 2) << "opened read-write";
  PosixStat st;
  ASSERT_EQ(LocalStatPath(dir / "new", st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST(LocalClientFSTest, NamesTypesAndRename) {
  TempDir dir;
  LocalClientFS fs;
  ASSERT_EQ(fs.mkdir((dir / "d").c_str(), 0750), 0);
  WriteFile(dir / "f", "x");
  // The second argument selects the type asked for: true for a regular file, false for a
  // directory. A missing path is neither, so both questions answer false.
  EXPECT_TRUE(fs.isOfType((dir / "d").c_str(), false));
  EXPECT_FALSE(fs.isOfType((dir / "d").c_str(), true));
  EXPECT_TRUE(fs.isOfType((dir / "f").c_str(), true));
  EXPECT_FALSE(fs.isOfType((dir / "missing").c_str(), false));
  EXPECT_FALSE(fs.isOfType((dir / "missing").c_str(), true));
  // Starts as true so that the false seen afterwards must have been written by stat.
  bool posix = true;
  PosixStat st;
  ASSERT_EQ(fs.stat((dir / "f").c_str(), st, false, &posix), 0);
  EXPECT_FALSE(posix);

  WriteFile(dir / "g", "y");
  errno = 0;
  // With true as the last argument an existing destination is an error and both files stay. With
  // false the same rename replaces g, so afterwards f is gone and only g is left to remove.
  EXPECT_EQ(fs.rename((dir / "f").c_str(), (dir / "g").c_str(), true), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(fs.rename((dir / "f").c_str(), (dir / "g").c_str(), false), 0);
  // EDOM is a marker that file operations have no cause to set, so finding it again shows that
  // errno was not written.
  errno = EDOM;
  EXPECT_EQ(fs.rename("", (dir / "g").c_str(), false), -1);
  EXPECT_EQ(errno, EDOM) << "an empty path leaves errno alone";
  EXPECT_EQ(fs.rmdir((dir / "d").c_str()), 0);
  EXPECT_EQ(fs.rm((dir / "g").c_str()), 0);
}

TEST(LocalClientFSTest, UnsupportedOperationsAndDefaults) {
  LocalClientFS fs;
  uint64_t size = 0;
  std::vector<std::string> names;
  bool hard = true;
  uint64_t a = 0, b = 0;
  struct Case {
    const char* op;
    std::function<bool()> failed;
    int err;
  };
  // The calls name /tmp, an existing directory, where the path matters. readlink is the one case
  // with another error: it is supported, but a directory is not a link, hence EINVAL.
  const Case kCases[] = {
      {"setXattr", [&] { return !fs.setXattr("/tmp", "user.x", "v", 1, 0); }, ENOTSUP},
      {"getXattr", [&] { return !fs.getXattr("/tmp", "user.x", nullptr, size); }, ENOTSUP},
      {"listXattr", [&] { return !fs.listXattr("/tmp", names); }, ENOTSUP},
      {"removeXattr", [&] { return !fs.removeXattr("/tmp", "user.x"); }, ENOTSUP},
      {"readlink of a directory", [&] { return fs.readlink("/tmp", hard).empty(); }, EINVAL},
      {"getPathLimits", [&] { return !fs.getPathLimits("/tmp", a, b); }, ENOTSUP},
      {"pathQuery", [&] { return !fs.pathQuery("/tmp/x", 0); }, ENOTSUP},
      {"remoteCopy", [&] { return fs.remoteCopy("/a", "/b", -1) == -1; }, ENOTSUP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    errno = 0;
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(errno, c.err);
  }
  // Cleared by the readlink case in the loop above, even though that call failed.
  EXPECT_FALSE(hard);
  EXPECT_EQ(fs.sameClientFS("/a", "/b"), nullptr);
  EXPECT_EQ(fs.bucketQuery("s3://b", true), 0);
  errno = EDOM;
  EXPECT_FALSE(fs.copy("/a", "/b", 0));
  EXPECT_EQ(errno, EDOM) << "copy leaves errno as it was";
  EXPECT_FALSE(fs.featureFlagA());
  EXPECT_FALSE(fs.featureFlagB());
  EXPECT_TRUE(fs.featureFlagC());
  EXPECT_TRUE(fs.featureFlagD());
}

TEST(LocalClientFSTest, SymbolicAndHardLinks) {
  TempDir dir;
  LocalClientFS fs;
  WriteFile(dir / "f", "x");
  ASSERT_TRUE(fs.symlink("f", (dir / "l").c_str()));
  bool hard = true;
  // The link's text comes back as it was stored, "f", not resolved against the directory that
  // holds the link.
  EXPECT_EQ(fs.readlink((dir / "l").c_str(), hard), "f");
  EXPECT_FALSE(hard);
  struct Case {
    std::string path;
    int err;
  };
  // A missing file and a path below a regular file both report EINVAL, not ENOENT or ENOTDIR, so
  // callers cannot tell them from "not a link". Only an overlong path has its own error.
  const Case kCases[] = {
      {dir / "f", EINVAL},  // not a link
      {dir / "missing", EINVAL},
      {dir / "f/below", EINVAL},
      {std::string(PATH_MAX + 1, 'a'), ENAMETOOLONG},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(fs.readlink(c.path.c_str(), hard), "");
    EXPECT_EQ(errno, c.err);
  }
  ASSERT_TRUE(fs.link((dir / "f").c_str(), (dir / "h").c_str()));
  PosixStat st;
  ASSERT_EQ(LocalStatPath(dir / "f", st), 0);
  // The original name and the new name "h" make two links to one file.
  EXPECT_EQ(st.st_nlink, 2u);
  errno = 0;
  EXPECT_FALSE(fs.symlink("f", (dir / "l").c_str()));
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  // An empty link target is refused with ENOENT, while the taken name above gives EEXIST.
  EXPECT_FALSE(fs.symlink("", (dir / "empty").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

TEST(LocalClientFSTest, StatfsOfTheRoot) {
  TempDir dir;
  LocalClientFS fs(dir.path().c_str());
  win32::StatfsRecord record;
  // The call succeeds although nothing named "ignored" was created: the root given to the
  // constructor decides which file system is measured.
  ASSERT_EQ(fs.statfs(record, "ignored"), 0);
  EXPECT_GT(record.f_blocks, 0u);
}

}  // namespace
}  // namespace tovi
