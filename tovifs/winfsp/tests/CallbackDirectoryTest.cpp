// ReadDirectory over a real directory: pages, markers and hidden names.
#include <set>

#include "tovifs/winfsp/tests/CallbackTestSupport.h"

namespace tovi::frontend {
namespace {

using CallbackDirectoryTest = CallbackVolume;

// The names of one page and whether it carried the end-of-listing marker.
struct Page {
  std::vector<std::u16string> names;
  bool end = false;
};

// Walks the records of a page by the size each one starts with. A size of 0 is the end marker; a
// page that merely ran out of room stops at `used` and leaves `end` false.
Page ParsePage(const std::vector<uint8_t>& buffer, ULONG used) {
  Page page;
  size_t at = 0;
  while (at + sizeof(UINT16) <= used) {
    UINT16 size;
    memcpy(&size, buffer.data() + at, sizeof(size));
    if (size == 0) {
      page.end = true;
      break;
    }
    const auto* info = reinterpret_cast<const FSP_FSCTL_DIR_INFO*>(buffer.data() + at);
    // The name has no terminator; its length is what the record holds beyond the fixed part,
    // halved because the size counts bytes.
    page.names.emplace_back(info->FileNameBuf, (size - sizeof(FSP_FSCTL_DIR_INFO)) / 2);
    // Records start at multiples of 8, so the step is rounded up: a record of 118 bytes moves the
    // position by 120.
    at += (size + 7) & ~size_t{7};
  }
  return page;
}

TEST_F(CallbackDirectoryTest, PagesContinueAfterTheMarkerWithoutLossOrRepeat) {
  std::filesystem::create_directories(Local("d"));
  const int kFiles = 300;
  std::set<std::u16string> expected;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "file-" + std::to_string(i);
    WriteLocal("d/" + name, "x");
    std::u16string wide;
    Utf8ToUtf16(name, &wide);
    expected.insert(wide);
  }
  WriteLocal(
      "d/.\xF3\xBB\xBE\x80"
      "attrs",
      "internal");  // the core's own name: never listed
  PVOID context = OpenName("d", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_DIRECTORY_FILE);
  ASSERT_NE(context, nullptr);
  std::vector<std::u16string> seen;
  std::u16string marker;
  bool end = false;
  // The page limit turns a listing that never finishes into a failed test instead of an endless
  // loop.
  for (int pages = 0; !end && pages < 1000; ++pages) {
    // 1024 bytes hold only a few entries, so 300 files need many pages and the marker is used
    // again and again.
    std::vector<uint8_t> buffer(1024);
    ULONG used = 0;
    ASSERT_EQ(ReadDirectory(&fs_, context, nullptr, marker.empty() ? nullptr : marker.data(),
                            buffer.data(), static_cast<ULONG>(buffer.size()), &used),
              STATUS_SUCCESS);
    Page page = ParsePage(buffer, used);
    ASSERT_TRUE(page.end || !page.names.empty()) << "a page without progress";
    for (const std::u16string& n : page.names) {
      // The dot entries are left out because the expected set holds only the files written above.
      if (n != u"." && n != u"..") {
        seen.push_back(n);
      }
    }
    if (!page.names.empty()) {
      // The last name of a page is the marker for the next, which must continue behind it.
      marker = page.names.back();
    }
    end = page.end;
  }
  EXPECT_TRUE(end);
  std::set<std::u16string> unique(seen.begin(), seen.end());
  // The set drops repeats, so a smaller size means a name came twice. The comparison after it
  // finds lost names and a listed internal name.
  EXPECT_EQ(unique.size(), seen.size()) << "an entry was listed twice";
  EXPECT_EQ(unique, expected);

  // A marker that names no entry gives an empty, finished page.
  std::vector<uint8_t> buffer(1024);
  ULONG used = 0;
  std::u16string gone = u"no-such-entry";
  ASSERT_EQ(ReadDirectory(&fs_, context, nullptr, gone.data(), buffer.data(),
                          static_cast<ULONG>(buffer.size()), &used),
            STATUS_SUCCESS);
  Page last = ParsePage(buffer, used);
  EXPECT_TRUE(last.names.empty());
  EXPECT_TRUE(last.end);

  // A directory that holds entries refuses deletion; an empty one allows it.
  std::u16string d = Name("d");
  EXPECT_EQ(SetDelete(&fs_, context, d.data(), 0), STATUS_DIRECTORY_NOT_EMPTY);
  CloseContext(context);
  std::filesystem::create_directories(Local("e"));
  PVOID empty = OpenName("e", DELETE | SYNCHRONIZE, FILE_DIRECTORY_FILE);
  ASSERT_NE(empty, nullptr);
  std::u16string e = Name("e");
  // SetDelete only asks whether deletion is allowed; the removal belongs to Cleanup with
  // FspCleanupDelete, so both calls are needed before the directory is gone.
  EXPECT_EQ(SetDelete(&fs_, empty, e.data(), 1), STATUS_SUCCESS);
  Cleanup(&fs_, empty, e.data(), FspCleanupDelete);
  Close(&fs_, empty);
  EXPECT_FALSE(std::filesystem::exists(Local("e")));
}

}  // namespace
}  // namespace tovi::frontend
