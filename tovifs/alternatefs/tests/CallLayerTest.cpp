// The UTF-16 call layer: conversions and their failures, canned names, owner repairs of stat
// results, the local-path attribute and the process hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/LastError.h"
#include "platform/win32/PosixShims.h"
#include "tovifs/alternatefs/PosixCalls.h"
#include "tovifs/alternatefs/tests/CoreFixture.h"
#include "tovifs/alternatefs/tests/LinkStoreFS.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/StringUtils.h"

namespace tovi {
namespace {

// Drives the wide-character calls and their path conversions the way a client would, then compares
// results with errno and, for several failures, the thread's last-error value. The conversion
// tests need no core and call the converters directly; the others run on a fixture whose core also
// has a link store registered, so that stat records can be planted and read back through the
// namespace. Calls that fail must leave the same code in both error channels, so tests clear the
// last error before the call.
std::u16string Wide(const std::string& text) { return win32::Utf8ToWide(text); }

class CallLayerTest : public testing::CoreTest {
 protected:
  // The base class goes first because it creates core_, which the registration below uses. The raw
  // pointer is taken before ownership moves away, since store is null after the move. links_ is
  // valid only while the core lives.
  void SetUp() override {
    CoreTest::SetUp();
    auto store = std::make_unique<testing::LinkStoreFS>();
    links_ = store.get();
    std::unique_ptr<RemoteClientFS> back_end = std::move(store);
    ASSERT_TRUE(core_->Selector().AddClientFS(back_end));
  }
  testing::LinkStoreFS* links_ = nullptr;  // owned by the selector
};

// Reserved characters travel as U+F000 plus their code: U+F03A minus 0xF000 is 0x3A, the colon, so
// the wide name a, U+F03A, b becomes "a:b" and converts back the same way. Control codes follow
// the same rule, as U+F001 shows.
TEST(PathConversionTest, PrivateUseCharactersRoundTrip) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case kCases[] = {
      {u"a\uF03Ab", "a:b"},
      {u"/d/\uF02A\uF03F\uF07C\uF022\uF03C\uF03E", "/d/*?|\"<>"},
      // A backslash keeps its stand-in (its name form in the core): a plain one separates.
      {u"/d/back\uF05Cslash", "/d/back\xEF\x81\x9Cslash"},
      {u"x\uF001y", "x\x01y"},
      {u"caf\u00E9", "caf\xC3\xA9"},
      {u"\uF041", "\xEF\x81\x81"},  // U+F000 + 'A' is no reserved character: stays as it is
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    std::vector<char> buffer(kPathBufferSize);
    // The two directions count differently. PathToUtf8 answers the bytes without the terminator,
    // PathToWide the units with it: "a:b" gives 3 one way and 4 the other.
    ASSERT_EQ(PathToUtf8(c.wide.c_str(), buffer.data(), buffer.size()), c.utf8.size());
    EXPECT_EQ(std::string(buffer.data()), c.utf8);
    char16_t back[300];
    ASSERT_EQ(PathToWide(c.utf8.c_str(), back, 300), static_cast<int>(c.wide.size() + 1));
    EXPECT_EQ(std::u16string(back), c.wide);
  }
}

// PathToUtf8 reports both failures as 0, so the caller can't tell them apart from the result;
// ConvertWidePath answers false and puts the reason in errno. The long path has kPathBufferSize +
// 1 characters, one slash and the rest 'x', and so can't fit the buffer.
TEST(PathConversionTest, UnconvertiblePathsAreRefusedNotEmptied) {
  const std::u16string unpaired = u"/tmp/a\xD800z";
  const std::u16string too_long = u"/" + std::u16string(kPathBufferSize, u'x');
  struct Case {
    const char* name;
    const std::u16string* path;
    int error;
  };
  const Case kCases[] = {{"unpaired surrogate", &unpaired, EINVAL},
                         {"too long", &too_long, ENAMETOOLONG}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(kPathBufferSize);
    EXPECT_EQ(PathToUtf8(c.path->c_str(), buffer.data(), buffer.size()), 0u);
    std::string out = "unchanged";
    EXPECT_FALSE(ConvertWidePath(c.path->c_str(), &out));
    EXPECT_EQ(errno, c.error);
  }
  // A backslash inside a name never reaches the core as a plain backslash, which would act as
  // a separator there and reach another file (or a directory above).
  const std::u16string backslash_name = u"/d/..\uF05Cback\uF05Cslash";
  std::string out;
  ASSERT_TRUE(ConvertWidePath(backslash_name.c_str(), &out));
  EXPECT_EQ(out.find('\\'), std::string::npos) << out;
  EXPECT_EQ(NameFormToBackslashes(out), "/d/..\\back\\slash");
  // "abcdef" needs seven units with its terminator, so three are too few: the result is -1 and the
  // buffer is left as an empty string, not as a cut-off path. An empty input answers 0, although
  // other results count the terminator.
  char16_t small[3];
  EXPECT_EQ(PathToWide("abcdef", small, 3), -1);
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(PathToWide("", small, 3), 0);
}

// The path ends in a low surrogate without its high half, which has no UTF-8 form. Each call has
// to stop at the conversion; going on with an empty or shortened path would act on some other
// file.
TEST_F(CallLayerTest, UnconvertiblePathsFailWithEinvalInEveryCall) {
  const std::u16string bad = Wide(dir_.path()) + u"/\xDC00";
  PosixStat st;
  struct Case {
    const char* call;
    std::function<int()> run;
  };
  const Case kCases[] = {
      {"open", [&] { return wrap_open(bad.c_str(), O_RDONLY, 0); }},
      {"stat", [&] { return wrap_stat(bad.c_str(), &st); }},
      {"lstat", [&] { return wrap_lstat(bad.c_str(), &st); }},
      {"mkdir", [&] { return wrap_mkdir(bad.c_str(), 0755); }},
      {"rename", [&] { return wrap_rename(bad.c_str(), u"/tmp/x", 0); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    win32::SetLastError(0);
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(win32::GetLastError(), static_cast<uint32_t>(EINVAL));
  }
  // Nothing acted on the working directory in their place.
  EXPECT_EQ(core_->DescriptorCount(), 0u);
}

// The directory holds only thumbs.db, so a successful stat of folder.gif or folder.jpg can only be
// a canned answer. The match is case-sensitive for the image: "Folder.gif" is looked up as an
// ordinary name and fails with ENOENT.
TEST_F(CallLayerTest, CannedNamesAnswerWithoutTheBackEnd) {
  dir_.Write("thumbs.db", "x");
  struct Case {
    const char* name;
    int result;
    int error;
    uint32_t mode;  // checked when the stat succeeds with a canned answer
  };
  const Case kCases[] = {
      {"folder.gif", 0, 0, S_IFREG | 0444}, {"folder.jpg", 0, 0, S_IFREG | 0444},
      {"desktop.ini", -1, ENOENT, 0},       {"Desktop.ini", -1, ENOENT, 0},
      {"thumbs.db", 0, 0, 0},               {"Folder.gif", -1, ENOENT, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PosixStat st;
    std::u16string path = Wide(dir_.File(c.name));
    EXPECT_EQ(wrap_stat(path.c_str(), &st), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error);
      continue;
    }
    // Mode 0 in the table marks a name that is answered from the real file, here thumbs.db. Its
    // permissions and owner depend on the environment, so only the file type is compared.
    if (c.mode != 0) {
      EXPECT_EQ(st.st_mode, c.mode);
      EXPECT_EQ(st.st_uid, static_cast<uint32_t>(win32::getuidWin32()));
      EXPECT_EQ(st.st_gid, static_cast<uint32_t>(win32::getgidWin32()));
    } else {
      EXPECT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFREG));
    }
  }
  EXPECT_EQ(wrap_open(Wide(dir_.File("desktop.ini")).c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // A path ending in a separator is never special.
  PosixStat st;
  EXPECT_EQ(wrap_stat(Wide(dir_.File("folder.gif") + "/").c_str(), &st), -1);
}

// The user id is repaired first, and a zero group then takes the resulting user id. An id whose
// low 16 bits are 0xFFFE counts as unmapped, so 0x0001FFFE becomes the caller's id while its group
// 7 stays. With 1234 and group 0 the group becomes 1234; for root, 0 and 0 stay as they are.
TEST_F(CallLayerTest, OwnerRepairsOfStatResults) {
  const uint32_t uid = static_cast<uint32_t>(win32::getuidWin32());
  struct Case {
    const char* name;
    uint32_t uid;
    uint32_t gid;
    uint32_t want_uid;
    uint32_t want_gid;
  };
  const Case kCases[] = {
      {"unmapped", 0xFFFFFFFEu, 0, uid, uid},
      {"unmapped low half", 0x0001FFFEu, 7, uid, 7},
      {"group zero", 1234, 0, 1234, 1234},
      {"root", 0, 0, 0, 0},
      {"plain", 1234, 99, 1234, 99},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PosixStat record;
    record.st_mode = S_IFREG | 0644;
    record.st_uid = c.uid;
    record.st_gid = c.gid;
    links_->AddStat(std::string("bucket/") + c.name, record);
    PosixStat st;
    std::u16string path = Wide(std::string("/tovi/testLinks/bucket/") + c.name);
    ASSERT_EQ(wrap_stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.want_uid);
    EXPECT_EQ(st.st_gid, c.want_gid);
  }
}

// The path has 19 characters. A size query with a null buffer answers 20, leaving room for the
// terminator, while a filled buffer answers 19. A buffer of exactly 19 bytes is therefore too
// small and gives E2BIG.
TEST_F(CallLayerTest, LocalPathAttributeAnswersThePathItself) {
  const std::string path = "/tovi/testLocal/=/x";
  char buffer[64];
  EXPECT_EQ(wrap_getxattr(path.c_str(), "user.qb.local_path", nullptr, 0),
            static_cast<int64_t>(path.size() + 1));
  EXPECT_EQ(wrap_getxattr(path.c_str(), "user.qb.local_path", buffer, sizeof(buffer)),
            static_cast<int64_t>(path.size()));
  EXPECT_STREQ(buffer, path.c_str());
  win32::SetLastError(0);
  EXPECT_EQ(wrap_getxattr(path.c_str(), "user.qb.local_path", buffer, path.size()), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(win32::GetLastError(), static_cast<uint32_t>(E2BIG));
}

// With no hook the core answers its own process id. The first hook installs without force because
// the place is empty, the second is ignored and 11 stays, and the third replaces it because force
// is set.
TEST_F(CallLayerTest, ProcessHookIsReplacedOnlyWithForce) {
  EXPECT_EQ(core_->RequestProcessId(), static_cast<int64_t>(getpid()));
  wrap_set_process_hook([](int) -> int64_t { return 11; }, false);
  EXPECT_EQ(core_->RequestProcessId(), 11);
  wrap_set_process_hook([](int) -> int64_t { return 22; }, false);
  EXPECT_EQ(core_->RequestProcessId(), 11);
  wrap_set_process_hook([](int) -> int64_t { return 33; }, true);
  EXPECT_EQ(core_->RequestProcessId(), 33);
}

// A folder.gif anywhere in the namespace opens folder.jpg from the configuration directory, and
// the descriptor's path names that local file. The directory can already be settled by an earlier
// call in the same process, in which case the variable has no effect and the test skips. The
// variable is removed before the skip too, because GTEST_SKIP returns at once.
TEST_F(CallLayerTest, FolderImageOpensTheConfiguredImage) {
  setenv("TOVI_CONFIG_HOME", dir_.path().c_str(), 1);
  std::string config = GetConfigDirectory(false);
  if (config != dir_.path() + "/") {
    unsetenv("TOVI_CONFIG_HOME");
    GTEST_SKIP() << "configuration directory fixed before this test: " << config;
  }
  dir_.Write("folder.jpg", "JPEG");
  int fd = wrap_open(u"/tovi/s3/bucket/folder.gif", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wrap_get_fd_path(fd), dir_.File("folder.jpg"));
  EXPECT_EQ(wrap_close(fd), 0);
  unsetenv("TOVI_CONFIG_HOME");
}

}  // namespace
}  // namespace tovi
