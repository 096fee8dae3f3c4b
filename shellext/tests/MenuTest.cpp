// The menu rules of Paste, Pin, Unpin and Reset, the pin-state texts and the mount table, on
// real temporary directories with a fake volume table (every path below the fake volume's
// root counts as a Quillbridge volume; its pin attributes live in memory).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "shellext/App.h"
#include "shellext/Menu.h"
#include "shellext/Volume.h"
#include "shellext/tests/TestTree.h"

namespace tovi::shellext {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Drives the menu and the command line through a VolumeAccess whose volume is only a folder
// prefix. Each menu or command test first writes its files, because VolumeOf examines the disk,
// then builds the fake on the folder "vol" and hands it to Menu or RunApp. Pins go into the fake's
// map through SetPinStatus or WriteAttribute and come back through ReadAttribute, so they must be
// set before the evaluation that should see them. The tests read menu entries by position: 0
// paste, 1 pin, 2 unpin, 3 reset. The mount table test alone uses SystemVolumes.
class FakeVolume : public VolumeAccess {
 public:
  // The root is stored normalized because IsSameOrBelow compares it with paths component by
  // component.
  explicit FakeVolume(std::string root) : root_(NormalPath(root)) {}

  std::optional<VolumeInfo> VolumeOf(const std::string& path) override {
    struct stat st;
    // The parent stands in for an item that does not exist yet, so a missing name in an existing
    // folder still gets a volume. lstat examines a final link itself, not what it points to.
    if (lstat(path.c_str(), &st) != 0 && stat(ParentPath(path).c_str(), &st) != 0) {
      return std::nullopt;
    }
    const bool mounted = IsSameOrBelow(path, root_);
    // The test's local folder and "vol" lie in one temporary directory, so their real st_dev
    // cannot tell them apart. The invented device 999:1 gives the fake volume an identity of its
    // own.
    return VolumeInfo{mounted, mounted ? makedev(999, 1) : st.st_dev, mounted ? root_ : ""};
  }
  // A missing key is reported as a file without the attribute: nullopt with errno ENODATA. The
  // value is copied out while the lock is still held.
  std::optional<std::string> ReadAttribute(const std::string& path,
                                           const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(NormalPath(path) + "\n" + name);
    if (it == values_.end()) {
      errno = ENODATA;
      return std::nullopt;
    }
    return it->second;
  }
  // Overwrites an earlier value and succeeds for any path, even one that is not on disk or lies
  // outside the root. An error expected for such a path must therefore come from the caller's own
  // checks.
  int WriteAttribute(const std::string& path, const std::string& name,
                     const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[NormalPath(path) + "\n" + name] = value;
    return 0;
  }

 private:
  std::string root_;
  std::mutex mutex_;
  // The key is the normal path, a newline and the attribute name, so two spellings of one path
  // share an entry.
  std::map<std::string, std::string> values_;
};

TEST(MenuTest, PinStateTextsAreExactBytes) {
  struct Case {
    std::string text;
    PinState state;
  };
  // "reset" is a text that is written but names no state when read, so it counts as not pinned.
  // The explicit length 7 keeps the NUL after "pinned", which a plain literal would lose, and
  // shows that a trailing NUL breaks the exact match.
  const Case kCases[] = {{"pinned", PinState::Pinned},
                         {"in progress", PinState::InProgress},
                         {"parent pinned", PinState::ParentPinned},
                         {"invalid", PinState::Invalid},
                         {"unpinned", PinState::NotPinned},
                         {"reset", PinState::NotPinned},
                         {"Pinned", PinState::NotPinned},
                         {std::string("pinned\0", 7), PinState::NotPinned},
                         {"", PinState::NotPinned}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PinStateOfText(c.text), c.state);
  }
  EXPECT_STREQ(PinStateText(PinState::Pinned), "pinned");
  EXPECT_STREQ(PinStateText(PinState::ResetPin), "reset");
  EXPECT_STREQ(PinStateText(PinState::ParentPinned), "unpinned");
}

TEST(MenuTest, MountInfoIsReadByDeviceWithEscapedMountPoints) {
  // The optional field "shared:1" appears in the second line only, so the type has to be found
  // after the lone "-" and not at a fixed column. The text holds \040, the octal escape of a
  // space, and the last line is malformed, so three lines give two entries.
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "80 22 0:55 / /home/u/my\\040cloud rw,nosuid,nodev shared:1 - fuse.tovi_mount tovi_mount "
      "rw,user_id=1000\n"
      "broken line\n";
  const std::vector<MountEntry> entries = ParseMountInfo(table);
  // An assertion that stops the test, since entries[1] is indexed next.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].device, makedev(0, 55));
  EXPECT_EQ(entries[1].mountPoint, "/home/u/my cloud");
  EXPECT_EQ(entries[1].fsType, "fuse.tovi_mount");

  // The real table: a temporary directory is on no Quillbridge volume.
  TempDir dir;
  SystemVolumes volumes;
  std::optional<VolumeInfo> info = volumes.VolumeOf(dir.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->mounted);
  EXPECT_FALSE(volumes.IsOnMountedVolume(""));
  // Both the path and its parent "no/such" are missing, which leaves nothing to take a device
  // from.
  EXPECT_FALSE(volumes.VolumeOf(dir / "no/such/path").has_value());
}

TEST(MenuTest, PinUnpinAndResetFollowTheSelectionsPinStates) {
  TempDir dir;
  const std::string vol = dir / "vol";
  for (const char* name : {"d/a", "d/b", "d/c", "e/x"}) {
    WriteFile(vol + "/" + name, "x");
  }
  WriteFile(dir / "local/f", "x");
  FakeVolume volume(vol);
  volume.SetPinStatus(vol + "/d/a", PinState::Pinned);
  // Written as raw text because SetPinStatus would store "unpinned" for ParentPinned.
  volume.WriteAttribute(vol + "/d/b", kPinAttribute, "parent pinned");
  // Pins the folder entry alone. d/c keeps no attribute and reads as not pinned, which is what
  // enables Pin in the case of three files.
  volume.SetPinStatus(vol + "/d", PinState::Pinned);
  Menu menu(volume);
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    bool pin, unpin, reset;
    // The singular title belongs to exactly one item; an empty selection gets the plural.
    const char* pin_title;
  };
  const Case kCases[] = {
      {"one pinned file", {vol + "/d/a"}, false, true, true, "Pin selected item"},
      {"three with one unpinned", {vol + "/d/a", vol + "/d/b", vol + "/d/c"}, true, true, true,
       "Pin selected items"},
      {"a folder under an unpinned one", {vol + "/e/x"}, true, false, false, "Pin selected item"},
      {"the volume root", {vol}, false, false, false, "Pin selected item"},
      {"off the volume", {dir / "local/f"}, false, false, false, "Pin selected item"},
      {"mixed volumes", {vol + "/e/x", dir / "local/f"}, false, false, false,
       "Pin selected items"},
      {"nothing", {}, false, false, false, "Pin selected items"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Evaluated twice: a second evaluation sees the same selection, not a doubled one.
    for (int round = 0; round < 2; ++round) {
      const std::vector<MenuEntry> entries = menu.Evaluate(c.selection, {}, false);
      ASSERT_EQ(entries.size(), 4u);
      EXPECT_EQ(entries[1].enabled, c.pin) << entries[1].reason;
      EXPECT_EQ(entries[2].enabled, c.unpin) << entries[2].reason;
      EXPECT_EQ(entries[3].enabled, c.reset) << entries[3].reason;
      EXPECT_EQ(entries[1].title, c.pin_title);
      // A reason is expected for enabled entries too, not just for disabled ones.
      EXPECT_FALSE(entries[1].reason.empty());
    }
  }
  // Sixteen or more items: the first alone decides, and "invalid" hides both.
  std::vector<std::string> many(20, vol + "/d/a");
  // d/a is pinned, so selected alone it disables Pin; twenty times the same path exceeds the limit
  // of sixteen and leaves Pin enabled.
  EXPECT_TRUE(menu.Evaluate(many, {}, false)[1].enabled);
  // Raw text again, as PinStateText has no text of its own for Invalid.
  volume.WriteAttribute(vol + "/d/a", kPinAttribute, "invalid");
  EXPECT_FALSE(menu.Evaluate(many, {}, false)[1].enabled);
  EXPECT_FALSE(menu.Evaluate(many, {}, false)[2].enabled);
  // "invalid" is the answer of a volume without a disk cache: the reason says so.
  for (const std::vector<std::string>& selection : {many, std::vector<std::string>{vol + "/d/a"}}) {
    // The sizes 20 and 1 cover both sides of the limit of sixteen, so the reason must be right on
    // either path.
    SCOPED_TRACE(selection.size());
    const std::vector<MenuEntry> entries = menu.Evaluate(selection, {}, false);
    EXPECT_FALSE(entries[1].enabled);
    EXPECT_NE(entries[1].reason.find("TOVI_DISK_CACHE"), std::string::npos) << entries[1].reason;
  }
}

TEST(MenuTest, PasteIsOfferedOnlyIntoAnotherFolderOnOrFromAVolume) {
  TempDir dir;
  const std::string vol = dir / "vol";
  WriteFile(vol + "/a/b/f", "x");
  WriteFile(vol + "/ab/g", "x");
  WriteFile(dir / "local/h", "x");
  FakeVolume volume(vol);
  Menu menu(volume);
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    std::vector<std::string> files;
    bool enabled;
  };
  // "ab" and "a" share a prefix but no component, so that paste is allowed, while a into a/b is
  // refused because the target lies below the source. A selected file stands for its folder: ab/g
  // means ab.
  const Case kCases[] = {
      {"into a folder of the volume", {vol + "/ab"}, {dir / "local/h"}, true},
      {"a file selected: its folder", {vol + "/ab/g"}, {dir / "local/h"}, true},
      {"two selected", {vol + "/ab", vol + "/a"}, {dir / "local/h"}, false},
      {"a folder into itself", {vol + "/a/b"}, {vol + "/a"}, false},
      {"a sibling with a common prefix", {vol + "/ab"}, {vol + "/a"}, true},
      {"into the folder it lies in", {vol + "/a/b"}, {vol + "/a/b/f"}, false},
      {"local to local", {dir / "local"}, {dir / "local/h/.."}, false},
      {"from the volume to local", {dir / "local"}, {vol + "/ab/g"}, true},
      {"nothing to paste", {vol + "/ab"}, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Copies the entry out, because the vector returned by Evaluate ends with this statement.
    const MenuEntry paste = menu.Evaluate(c.selection, c.files, false)[0];
    EXPECT_EQ(paste.enabled, c.enabled) << paste.reason;
    // The title depends on the copy or move flag and stays the same when the entry is disabled.
    EXPECT_EQ(paste.title, "Copy items here");
  }
  EXPECT_EQ(menu.Evaluate({vol + "/ab"}, {dir / "local/h"}, true)[0].title, "Move items here");
}

TEST(MenuTest, TheCommandPinsReportsAndRefusesBadArguments) {
  TempDir dir;
  const std::string vol = dir / "vol";
  WriteFile(vol + "/d/f", "x");
  WriteFile(dir / "local/f", "x");
  WriteFile(dir / "local/g", "x");
  // One volume and one tree serve all rows, so pins and pasted files carry over from row to row.
  FakeVolume volume(vol);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // a part of standard output
    const char* err;  // a part of standard error
  };
  // The order of the rows matters. Pinning d is what enables reset for d/f, which has no attribute
  // itself, and the second paste of g fails because the first one created it. Status 2 marks a bad
  // command line, 1 a failed operation and 0 success. "nothing-here" has an existing parent on the
  // volume, so the complaint is about the missing file and not about the volume.
  const Case kCases[] = {
      {{"--help"}, 0, "Usage: QuillbridgeExt", ""},
      {{}, 2, "", "no command given"},
      {{"frobnicate"}, 2, "", "unknown command frobnicate"},
      {{"pin"}, 2, "", "no paths given"},
      {{"pin", "--deep", vol + "/d"}, 2, "", "unknown option --deep"},
      {{"paste", "--replace", "--skip", dir / "local/f", vol + "/d"}, 2, "", "choose one of"},
      {{"paste", dir / "local/f"}, 2, "", "at least one source and a destination"},
      {{"pin", dir / "local/f"}, 1, "", "is not on a Quillbridge volume"},
      {{"pin", vol + "/nothing-here"}, 1, "", "No such file or directory"},
      {{"pin", vol + "/d"}, 0, ": pinned", ""},
      {{"menu", vol + "/d/f"}, 0, "tovi-reset\tenabled", ""},
      {{"unpin", vol + "/d"}, 0, ": unpinned", ""},
      {{"reset", vol + "/d/f"}, 0, ": reset", ""},
      {{"paste", dir / "local/g", vol + "/d"}, 0, "Paste Succeeded", ""},
      {{"paste", dir / "local/g", vol + "/d"}, 1, "1 failed", "Already exists"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> words = {"QuillbridgeExt"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // words[1] exists only when the row has arguments, hence the size check.
    SCOPED_TRACE(words.size() > 1 ? words[1] + " " + words.back() : "no arguments");
    std::vector<char*> argv;
    // The pointers refer to the strings inside words, so the loop takes references and words must
    // not change until RunApp returns.
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    std::ostringstream out, err;
    EXPECT_EQ(RunApp(static_cast<int>(argv.size()), argv.data(), volume, out, err, false),
              c.status)
        << err.str();
    // An empty expected part matches any output, since find("") returns 0; such a row does not
    // demand silence.
    EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace tovi::shellext
