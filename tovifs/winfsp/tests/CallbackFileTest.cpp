// Callbacks on files of a real temporary directory, through the real POSIX core.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <vector>

#include "platform/win32/Sid.h"
#include "tovifs/winfsp/IdentityMapping.h"
#include "tovifs/winfsp/SlowOperations.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"
#include "tovifs/winfsp/tests/CallbackTestSupport.h"
#include "tovifs/winfsp/tests/ErrnoBackEnd.h"

namespace tovi::frontend {
namespace {

// Calls the volume's callbacks directly and checks both what they report and what the local files
// hold afterwards. A typical test writes a file with WriteLocal, opens it through OpenName, runs
// one callback, closes the context and compares the file on disk. Many tests loop over a table of
// cases; some rewrite the file for each case, while others build on the state the case before
// left. Two groups of tests point the mount's root at a test back end before they open anything.
constexpr UINT32 kAttrOnly = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Asks for data access, so the open needs a real descriptor, unlike the attribute-only mask above.
constexpr UINT32 kReadWrite = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE;

struct stat LocalStat(const std::string& path) {
  // Starts zeroed, so a failed stat records a test failure and the caller still gets defined
  // values.
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

using CallbackFileTest = CallbackVolume;

// One GetEa case: the answer-buffer size, the status and the byte count it must report.
struct GetEaCase {
  // Bytes offered for the whole answer: header, name, terminator and value.
  size_t answer_size;
  NTSTATUS status;
  // Stays 0 when nothing usable was written, even if the status is an overflow.
  ULONG transferred;
};

// Asks GetEa for `name` with each case's answer size; checks status, count and a guard byte past
// the end, and on success the entry's value.
void ExpectGetEaAnswers(FSP_FILE_SYSTEM* fs, PVOID context, const std::string& name,
                        const std::string& value, const std::vector<GetEaCase>& cases) {
  // The extra byte is the name's terminator, which EaNameLength does not count.
  std::vector<uint8_t> request(kGetEaHeaderSize + name.size() + 1, 0);
  auto* get = reinterpret_cast<FILE_GET_EA_INFORMATION*>(request.data());
  get->EaNameLength = static_cast<UINT8>(name.size());
  memcpy(get->EaName, name.c_str(), name.size() + 1);
  // The value starts behind the fixed header, the name and its terminator; the cases are built
  // from the same sum.
  const size_t header = kFullEaHeaderSize + name.size() + 1;
  for (const GetEaCase& c : cases) {
    SCOPED_TRACE(c.answer_size);
    std::vector<uint8_t> answer(c.answer_size + 1, 0xEE);  // one guard byte past the end
    // A count that starts at 99 shows whether the callback sets it on failures too.
    ULONG transferred = 99;
    EXPECT_EQ(GetEa(fs, context, get, static_cast<ULONG>(request.size()), answer.data(),
                    static_cast<ULONG>(c.answer_size), &transferred),
              c.status);
    EXPECT_EQ(transferred, c.transferred);
    // The guard byte lies just past the size GetEa was told, so a write of one byte too many
    // changes it.
    EXPECT_EQ(answer[c.answer_size], 0xEE);
    if (c.status == STATUS_SUCCESS) {
      auto* full = reinterpret_cast<FILE_FULL_EA_INFORMATION*>(answer.data());
      EXPECT_EQ(full->EaValueLength, value.size());
      EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.data()) + header, value.size()), value);
    }
  }
}

TEST_F(CallbackFileTest, AttributeOnlyOpenAnswersFromTheStatTakenAtOpen) {
  WriteLocal("a", "12345");
  PVOID context = OpenName("a", kAttrOnly);
  ASSERT_NE(context, nullptr);
  auto* open = static_cast<OpenContext*>(context);
  EXPECT_TRUE(open->IsFake);
  // Fake handles share their upper bits with kFakeHandleBase; the low 40 bits are shifted out
  // because they may differ from one open to the next.
  EXPECT_EQ(open->Handle >> 40, kFakeHandleBase >> 40);
  WriteLocal("a", "1234567890");  // changed after the open
  FSP_FSCTL_FILE_INFO info{};
  ASSERT_EQ(GetFileInfo(&fs_, context, &info), STATUS_SUCCESS);
  // The file has 10 bytes by now; 5 proves that the answer comes from the stat kept in the
  // context.
  EXPECT_EQ(info.FileSize, 5u);
  EXPECT_EQ(info.AllocationSize, 65536u + 1048576u);
  char buf[4];
  // Starts at 7 so that a refused read has to set the count to 0 itself.
  ULONG got = 7;
  EXPECT_FALSE(NT_SUCCESS(Read(&fs_, context, buf, 0, sizeof(buf), &got)));
  EXPECT_EQ(got, 0u);
  CloseContext(context);

  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(OpenName("missing", kAttrOnly, 0, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(CallbackFileTest, CreateWriteReadAndExclusiveCreate) {
  std::u16string name = Name("new");
  PVOID context = nullptr;
  FSP_FSCTL_FILE_INFO info{};
  ASSERT_EQ(
      CreateEx(&fs_, name.data(), 0, kReadWrite, 0, nullptr, 0, nullptr, 0, 0, &context, &info),
      STATUS_SUCCESS);
  char data[] = "hello world";
  ULONG done = 0;
  ASSERT_EQ(Write(&fs_, context, data, 0, 11, 0, 0, &done, &info), STATUS_SUCCESS);
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(info.FileSize, 11u);
  char back[32] = {};
  // 32 bytes are asked for at offset 6 of an 11-byte file: the read succeeds with the 5 that
  // exist, and `done` tells how many.
  ASSERT_EQ(Read(&fs_, context, back, 6, sizeof(back), &done), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back, done), "world");
  CloseContext(context);
  EXPECT_EQ(ReadLocal("new"), "hello world");

  PVOID again = nullptr;
  // The name exists now, so a second create must collide and must not hand out a context.
  EXPECT_EQ(CreateEx(&fs_, name.data(), 0, kReadWrite, 0, nullptr, 0, nullptr, 0, 0, &again, &info),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(again, nullptr);
}

TEST_F(CallbackFileTest, WriteToEndAndConstrainedWrites) {
  struct Case {
    UINT64 offset;
    ULONG length;
    bool to_end;
    // A constrained write must not make the file longer; what does not fit is dropped.
    bool constrained;
    ULONG written;
    std::string content;
  };
  // The file holds 10 bytes. Writing to the end ignores offset 0 and appends. A constrained write
  // at 10 has no room and still succeeds with 0 bytes, and one of 5 bytes at 8 writes just "ab".
  const Case kCases[] = {
      {0, 3, true, false, 3, "0123456789abc"},
      {10, 3, false, true, 0, "0123456789"},
      {8, 5, false, true, 2, "01234567ab"},
      {2, 2, false, false, 2, "01ab456789"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    // Each case starts from the same 10 bytes, so the order of the cases does not matter.
    WriteLocal("f", "0123456789");
    PVOID context = OpenName("f", kReadWrite);
    ASSERT_NE(context, nullptr);
    char data[] = "abcde";
    ULONG done = 99;
    FSP_FSCTL_FILE_INFO info{};
    ASSERT_EQ(Write(&fs_, context, data, c.offset, c.length, c.to_end, c.constrained, &done, &info),
              STATUS_SUCCESS);
    EXPECT_EQ(done, c.written);
    CloseContext(context);
    EXPECT_EQ(ReadLocal("f"), c.content);
  }
}

TEST_F(CallbackFileTest, BasicInfoChangesModeOnlyForAttributesAndKeepsOtherBits) {
  WriteLocal("m", "x");
  // The file is set up once, outside the loop, so each case starts from the mode the one before
  // left. The fourth case needs the 0440 of the third.
  ASSERT_EQ(chmod(Local("m").c_str(), 0640), 0);
  struct Case {
    UINT32 attributes;
    int64_t write_seconds;  // 0: no time given
    mode_t mode;
  };
  // Read-only takes 0222 away from 0640 and leaves 0440. Clearing it gives back 0200, the owner's
  // write bit, and so 0640 again.
  const Case kCases[] = {
      {INVALID_FILE_ATTRIBUTES, 1000000000, 0640},  // time only: the mode stays
      {INVALID_FILE_ATTRIBUTES, -86400, 0640},      // before 1970
      {FILE_ATTRIBUTE_READONLY, 0, 0440},           // read-only clears the write bits
      {FILE_ATTRIBUTE_ARCHIVE, 0, 0640},            // cleared again: owner write returns
      {FILE_ATTRIBUTE_ARCHIVE, 0, 0640},            // already writable: unchanged
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attributes);
    PVOID context = OpenName("m", kReadWrite | FILE_WRITE_ATTRIBUTES);
    ASSERT_NE(context, nullptr);
    struct stat before = LocalStat(Local("m"));
    // A time of 0 tells SetBasicInfo to leave that time alone. A day before 1970 is still a
    // positive file time, because those count from 1601.
    UINT64 write_time = c.write_seconds != 0 ? TimespecToFileTime(c.write_seconds, int64_t{0}) : 0;
    FSP_FSCTL_FILE_INFO info{};
    ASSERT_EQ(SetBasicInfo(&fs_, context, c.attributes, 0, 0, write_time, 0, &info),
              STATUS_SUCCESS);
    CloseContext(context);
    struct stat after = LocalStat(Local("m"));
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    // Without a given time the modification time must be the one read before the call, so a change
    // of mode alone does not touch it.
    EXPECT_EQ(after.st_mtim.tv_sec, c.write_seconds != 0 ? c.write_seconds : before.st_mtim.tv_sec);
  }
}

TEST_F(CallbackFileTest, AppendOnlyAccessOpensForWriting) {
  // What an O_APPEND open asks for: append without FILE_WRITE_DATA, with the EA and attribute
  // bits of write access.
  constexpr UINT32 kAppendOnly = FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                 FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  struct Case {
    const char* what;
    UINT32 access;
  };
  const Case kCases[] = {
      {"append only", kAppendOnly},
      {"append with read", kAppendOnly | FILE_READ_DATA | FILE_READ_EA},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    WriteLocal("log", "abc");
    PVOID context = OpenName("log", c.access);
    ASSERT_NE(context, nullptr);
    char data[] = "de";
    ULONG done = 0;
    FSP_FSCTL_FILE_INFO info{};
    // The offset is 0 but the write-to-end flag is set, so "de" must land behind "abc" and not
    // over it.
    ASSERT_EQ(Write(&fs_, context, data, 0, 2, 1, 0, &done, &info), STATUS_SUCCESS);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(info.FileSize, 5u);
    CloseContext(context);
    EXPECT_EQ(ReadLocal("log"), "abcde");
  }
  // EA access alone still opens without data access.
  WriteLocal("ea", "x");
  PVOID context = OpenName("ea", FILE_READ_EA | FILE_WRITE_EA | SYNCHRONIZE);
  ASSERT_NE(context, nullptr);
  char data[] = "y";
  ULONG done = 0;
  FSP_FSCTL_FILE_INFO info{};
  // The open succeeds without data access, so the refusal has to come from the write itself; the
  // file is checked afterwards to be unchanged.
  EXPECT_FALSE(NT_SUCCESS(Write(&fs_, context, data, 0, 1, 0, 0, &done, &info)));
  CloseContext(context);
  EXPECT_EQ(ReadLocal("ea"), "x");
}

TEST_F(CallbackFileTest, BasicInfoChangesOnlyTheTimesItIsGiven) {
  // Three different times, so that a value on the wrong field or a time replaced by the current
  // one shows up.
  constexpr int64_t kAccess = 1500000000;
  constexpr int64_t kWrite = 1600000000;
  constexpr int64_t kNew = 1700000000;
  struct Case {
    const char* what;
    bool access;
    bool write;
    int64_t atime;
    int64_t mtime;
  };
  const Case kCases[] = {
      {"access only", true, false, kNew, kWrite},
      {"write only", false, true, kAccess, kNew},
      {"both", true, true, kNew, kNew},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    WriteLocal("t", "x");
    // The first entry is the access time, the second the modification time. They are set anew for
    // each case because the case before changed them.
    const struct timespec start[2] = {{kAccess, 0}, {kWrite, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Local("t").c_str(), start, 0), 0);
    PVOID context = OpenName("t", kReadWrite | FILE_WRITE_ATTRIBUTES);
    ASSERT_NE(context, nullptr);
    const UINT64 given = TimespecToFileTime(kNew, int64_t{0});
    FSP_FSCTL_FILE_INFO info{};
    // 0 stands for a time that is not given; the other time must keep its start value.
    ASSERT_EQ(SetBasicInfo(&fs_, context, INVALID_FILE_ATTRIBUTES, 0, c.access ? given : 0,
                           c.write ? given : 0, 0, &info),
              STATUS_SUCCESS);
    // What the volume reports while the file is open, and what the file holds after the close.
    EXPECT_EQ(info.LastAccessTime, TimespecToFileTime(c.atime, int64_t{0}));
    EXPECT_EQ(info.LastWriteTime, TimespecToFileTime(c.mtime, int64_t{0}));
    CloseContext(context);
    struct stat after = LocalStat(Local("t"));
    EXPECT_EQ(after.st_atim.tv_sec, c.atime);
    EXPECT_EQ(after.st_mtim.tv_sec, c.mtime);
  }
}

TEST_F(CallbackFileTest, AllocationSizeOnlyShrinksWhileSizeSetsExactly) {
  struct Case {
    UINT64 size;
    bool allocation;
    off_t expected;
  };
  // An allocation of 100 is accepted but leaves the 10 bytes, and one of 4 cuts the file. As a
  // file size, 100 makes it longer and 0 empties it.
  const Case kCases[] = {{100, true, 10}, {4, true, 4}, {100, false, 100}, {0, false, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    WriteLocal("s", "0123456789");
    PVOID context = OpenName("s", kReadWrite);
    ASSERT_NE(context, nullptr);
    FSP_FSCTL_FILE_INFO info{};
    ASSERT_EQ(SetFileSize(&fs_, context, c.size, c.allocation, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.FileSize, static_cast<UINT64>(c.expected));
    CloseContext(context);
    EXPECT_EQ(LocalStat(Local("s")).st_size, c.expected);
  }
}

TEST_F(CallbackFileTest, RenameHonoursReplaceAndCleanupDeletes) {
  WriteLocal("a", "A");
  WriteLocal("b", "B");
  std::u16string a = Name("a"), b = Name("b"), c = Name("c");
  // The last argument is the replace flag: with 0 an existing target stops the rename and keeps
  // its content, with 1 it is replaced.
  EXPECT_EQ(Rename(&fs_, nullptr, a.data(), b.data(), 0), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(ReadLocal("b"), "B");
  EXPECT_EQ(Rename(&fs_, nullptr, a.data(), b.data(), 1), STATUS_SUCCESS);
  // "A" under the name b shows that the file moved, not just that the call reported success.
  EXPECT_EQ(ReadLocal("b"), "A");
  EXPECT_EQ(Rename(&fs_, nullptr, b.data(), c.data(), 0), STATUS_SUCCESS);

  PVOID context = OpenName("c", DELETE | SYNCHRONIZE);
  ASSERT_NE(context, nullptr);
  // SetDelete leaves the file in place; Cleanup with the delete flag removes it.
  EXPECT_EQ(SetDelete(&fs_, context, c.data(), 1), STATUS_SUCCESS);
  Cleanup(&fs_, context, c.data(), FspCleanupDelete);
  // Cleanup has already given up the handle while the context still exists. This must be read
  // before Close, the last call on the context.
  EXPECT_EQ(static_cast<OpenContext*>(context)->Handle, kInvalidHandle);
  Close(&fs_, context);
  EXPECT_FALSE(std::filesystem::exists(Local("c")));
}

TEST_F(CallbackFileTest, ReadOfAHandleWithoutDescriptorFails) {
  // Built on the stack and not by an open, so it must not be passed to Close.
  OpenContext stale;
  stale.Handle = 0x7777777;  // never registered
  char buf[8];
  ULONG got = 5;
  // The expected status goes through the same errno table as the callback's, so the test fixes the
  // errno and not a particular status. The count must drop from 5 to 0.
  EXPECT_EQ(Read(&fs_, &stale, buf, 0, sizeof(buf), &got), NtStatusFromErrno(ENXIO));
  EXPECT_EQ(got, 0u);
  FSP_FSCTL_FILE_INFO info{};
  EXPECT_EQ(Write(&fs_, &stale, buf, 0, sizeof(buf), 0, 0, &got, &info), NtStatusFromErrno(ENXIO));
}

TEST_F(CallbackFileTest, SecurityShowsTheMountingUserAndRefusesUnreadableDescriptors) {
  WriteLocal("p", "x");
  // Others may read while the group may not, so a mapping that mixes up group and others does not
  // pass.
  ASSERT_EQ(chmod(Local("p").c_str(), 0604), 0);
  std::u16string p = Name("p");
  UINT32 attributes = 0;
  SIZE_T size = 0;
  // The first call has no buffer and size 0: it answers with an overflow and the size needed,
  // which the second call then uses.
  ASSERT_EQ(GetSecurityByName(&fs_, p.data(), &attributes, nullptr, &size), STATUS_BUFFER_OVERFLOW);
  // More than the 20 bytes of a self-relative descriptor's fixed header, so owner, group and
  // entries must be in it.
  ASSERT_GT(size, 20u);
  std::vector<uint8_t> sd(size);
  ASSERT_EQ(GetSecurityByName(&fs_, p.data(), &attributes, sd.data(), &size), STATUS_SUCCESS);
  uint32_t uid = 1, gid = 1, mode = 0;
  ASSERT_EQ(MapSecurityDescriptorToPermissions(sd.data(), sd.size(), &uid, &gid, &mode),
            STATUS_SUCCESS);
  EXPECT_EQ(uid, mount_.MountUid);
  EXPECT_EQ(gid, mount_.MountGid);
  EXPECT_EQ(mode, 0604u);

  PVOID context = OpenName("p", READ_CONTROL | WRITE_DAC | FILE_READ_DATA);
  ASSERT_NE(context, nullptr);
  // Self-relative with a DACL, but its owner SID has an impossible revision.
  uint8_t garbage[40] = {1, 0, 0x04, 0x80, 20, 0, 0, 0};
  // The owner offset in bytes 4 to 7 is 20, so this byte is the revision of the owner SID. Windows
  // knows only revision 1.
  garbage[20] = 9;
  garbage[21] = 1;
  EXPECT_EQ(SetSecurity(&fs_, context, DACL_SECURITY_INFORMATION, garbage),
            STATUS_INVALID_SECURITY_DESCR);
  EXPECT_EQ(LocalStat(Local("p")).st_mode & 0777, 0604u);  // never widened to 0777
  std::vector<uint8_t> wanted;
  // The 0100000 in the mode is the regular-file type; only the 0600 part shows in the check below.
  ASSERT_EQ(MapIdsToSecurityDescriptor(mount_.MountUid, mount_.MountGid, 0100600, &wanted),
            STATUS_SUCCESS);
  EXPECT_EQ(SetSecurity(&fs_, context, DACL_SECURITY_INFORMATION, wanted.data()), STATUS_SUCCESS);
  EXPECT_EQ(LocalStat(Local("p")).st_mode & 0777, 0600u);
  CloseContext(context);
}

TEST_F(CallbackFileTest, SetSecurityCarriesSetIdAndStickyBitsOnlyWhenTheDescriptorHasThem) {
  WriteLocal("s", "x");
  ASSERT_EQ(chmod(Local("s").c_str(), 0755), 0);
  // A descriptor as an older client writes it: the permission entries without the mode-bits
  // entry, which says nothing about the set-id and sticky bits.
  auto without_bits = [&](uint32_t mode) {
    win32::SecurityDescriptorParts parts;
    parts.control = win32::kSeDaclProtected;
    parts.owner = win32::UnixUserSid(mount_.MountUid);
    parts.group = win32::UnixGroupSid(mount_.MountGid);
    parts.dacl_present = true;
    parts.dacl = PermissionEntries(parts.owner, parts.group, mode);
    // Relies on PermissionEntries putting the mode-bits entry last; if that order changes, this
    // removes a permission entry instead.
    parts.dacl.pop_back();
    return win32::BuildSecurityDescriptor(parts);
  };
  // The complete form: the descriptor the volume's own mapping builds, mode-bits entry included.
  auto with_bits = [&](uint32_t mode) {
    std::vector<uint8_t> sd;
    EXPECT_EQ(MapIdsToSecurityDescriptor(mount_.MountUid, mount_.MountGid, mode, &sd),
              STATUS_SUCCESS);
    return sd;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> descriptor;
    mode_t mode;
  };
  // The cases run in order on one file. The second passes 0750 without the entry, and the set-uid
  // bit left by the first stays, giving 04750. The third brings the entry with 03000, so set-uid
  // goes and set-gid and sticky come.
  const Case kCases[] = {
      {"set-uid given", with_bits(0104755), 04755},
      {"no mode-bits entry keeps them", without_bits(0100750), 04750},
      {"set-gid and sticky given", with_bits(0103700), 03700},
      {"cleared", with_bits(0100644), 0644},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    PVOID context = OpenName("s", READ_CONTROL | WRITE_DAC | FILE_READ_DATA);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(SetSecurity(&fs_, context, DACL_SECURITY_INFORMATION,
                          const_cast<uint8_t*>(c.descriptor.data())),
              STATUS_SUCCESS);
    CloseContext(context);
    // The mask 07777 keeps the set-id and sticky bits in the comparison; 0777 would hide what this
    // test is about.
    EXPECT_EQ(LocalStat(Local("s")).st_mode & 07777, c.mode);
  }
  // What the volume shows carries them back.
  ASSERT_EQ(chmod(Local("s").c_str(), 02755), 0);
  std::u16string s = Name("s");
  UINT32 attributes = 0;
  std::vector<uint8_t> sd(4096);
  // In: the room in the buffer. Out: the descriptor's length, which the mapping below takes in
  // place of the 4096.
  SIZE_T size = sd.size();
  ASSERT_EQ(GetSecurityByName(&fs_, s.data(), &attributes, sd.data(), &size), STATUS_SUCCESS);
  uint32_t mode = 0;
  // Owner and group are not wanted here, so null is passed for both.
  ASSERT_EQ(MapSecurityDescriptorToPermissions(sd.data(), size, nullptr, nullptr, &mode),
            STATUS_SUCCESS);
  EXPECT_EQ(mode, 02755u);
}

TEST_F(CallbackFileTest, GetEaReportsExactlyTheBytesItWrote) {
  WriteLocal("e", "x");
  // The attribute's value is made from this global record: 3 * 1048576 bytes appear as "3 mb" in
  // the text expected below.
  GlobalSlowOperations().ReportSlowOp("/bucket/big", 1, 3 * 1048576);
  PVOID context = OpenName("e", FILE_READ_EA | SYNCHRONIZE);
  ASSERT_NE(context, nullptr);
  const std::string name = "user.qb.BackgroundBusyState";
  const std::string value = "uploading /bucket/big 3 mb";
  const size_t header = kFullEaHeaderSize + name.size() + 1;
  // The value has 26 bytes. Full room, exact or with 16 to spare, gives the same count, since only
  // the bytes written are reported. Room for 3 of the 26 is E2BIG, and one byte less than the
  // header claims nothing.
  ExpectGetEaAnswers(
      &fs_, context, name, value,
      {{header + value.size() + 16, STATUS_SUCCESS, static_cast<ULONG>(header + value.size())},
       {header + value.size(), STATUS_SUCCESS, static_cast<ULONG>(header + value.size())},
       {header + 3, NtStatusFromErrno(E2BIG), 0},
       // Room for the header alone: a size probe, answered with the header and its length.
       {header, STATUS_BUFFER_OVERFLOW, static_cast<ULONG>(header)},
       {header - 1, STATUS_BUFFER_OVERFLOW, 0}});
  // The record outlives this test, so it is ended here; otherwise later tests in the process would
  // see a running upload.
  GlobalSlowOperations().EndSlowOp("/bucket/big");

  // A list whose entry runs past its length is refused before anything is applied.
  std::vector<uint8_t> list(kFullEaHeaderSize + 8, 0);
  auto* full = reinterpret_cast<FILE_FULL_EA_INFORMATION*>(list.data());
  full->EaNameLength = 4;
  full->EaValueLength = 100;
  memcpy(full->EaName, "user", 4);
  FSP_FSCTL_FILE_INFO info{};
  EXPECT_EQ(SetEa(&fs_, context, full, static_cast<ULONG>(list.size()), &info),
            STATUS_INVALID_PARAMETER);
  CloseContext(context);
}

// A back end that answers a value longer than the room it was given with the value's size (not
// E2BIG): GetEa must answer STATUS_BUFFER_OVERFLOW and claim no bytes, never a length past the
// answer buffer. The back end is the "testErrno" fake.
TEST_F(CallbackFileTest, GetEaOfAValueLongerThanTheAnswerOverflows) {
  // Registration goes into the process-wide selector, so the static runs it once even if the test
  // is repeated.
  static testing::ErrnoBackEnd* back_end = [] {
    AlternateFS::Global()->AddTestClouds(true);
    auto made = std::make_unique<testing::ErrnoBackEnd>();
    // The plain pointer is taken before the move, because `made` is empty afterwards. It is
    // returned only if the selector accepted the back end.
    testing::ErrnoBackEnd* raw = made.get();
    std::unique_ptr<RemoteClientFS> registered = std::move(made);
    return AlternateFS::Global()->Selector().AddClientFS(registered) ? raw : nullptr;
  }();
  ASSERT_NE(back_end, nullptr);
  // Must come before OpenName, which would otherwise open the file through the plain directory.
  // The path after "=" is the same temporary directory, so WriteLocal still reaches the file.
  ASSERT_TRUE(Utf8ToUtf16("/tovi/testErrno/=" + dir_, &mount_.RootPath));
  WriteLocal("e", "x");
  PVOID context = OpenName("e", FILE_READ_EA | SYNCHRONIZE);
  ASSERT_NE(context, nullptr);
  const std::string name = testing::ErrnoBackEnd::kLongAttribute;
  const size_t header = kFullEaHeaderSize + name.size() + 1;
  const size_t value_size = testing::ErrnoBackEnd::kLongValueSize;
  // One byte too little must already overflow with a count of 0, and the exact size must succeed:
  // the limit lies between header + size - 1 and header + size.
  ExpectGetEaAnswers(&fs_, context, name, std::string(value_size, 'v'),
                     {{header + 10, STATUS_BUFFER_OVERFLOW, 0},
                      {header + value_size - 1, STATUS_BUFFER_OVERFLOW, 0},
                      {header + value_size, STATUS_SUCCESS,
                       static_cast<ULONG>(header + value_size)}});
  CloseContext(context);
}

// The same volume served through the "testLocal" back end, which keeps user attributes on the
// local files themselves.
class CallbackTestLocalTest : public CallbackVolume {
 protected:
  void SetUp() override {
    // The base class goes first, since the new root path is built from dir_ and replaces the one
    // in mount_.
    CallbackVolume::SetUp();
    AlternateFS::Global()->AddTestClouds(true);
    ASSERT_TRUE(Utf8ToUtf16("/tovi/testLocal/=" + dir_, &mount_.RootPath));
  }
  // One FILE_FULL_EA_INFORMATION entry.
  static std::vector<uint8_t> EaEntry(const std::string& name, const std::string& value) {
    // The zero fill supplies the terminator behind the name and leaves the next-entry offset at 0,
    // which marks the entry as the last of the list.
    std::vector<uint8_t> list(kFullEaHeaderSize + name.size() + 1 + value.size(), 0);
    auto* entry = reinterpret_cast<FILE_FULL_EA_INFORMATION*>(list.data());
    // The field is one byte wide, so names given to this helper must not be longer than 255 bytes.
    entry->EaNameLength = static_cast<UINT8>(name.size());
    entry->EaValueLength = static_cast<UINT16>(value.size());
    memcpy(entry->EaName, name.c_str(), name.size() + 1);
    memcpy(entry->EaName + name.size() + 1, value.data(), value.size());
    return list;
  }
  NTSTATUS ApplyEa(PVOID context, const std::string& name, const std::string& value) {
    std::vector<uint8_t> list = EaEntry(name, value);
    FSP_FSCTL_FILE_INFO info{};
    return SetEa(&fs_, context, reinterpret_cast<FILE_FULL_EA_INFORMATION*>(list.data()),
                 static_cast<ULONG>(list.size()), &info);
  }
  // The local file's attribute value, or "errno N" when it cannot be read.
  std::string LocalAttribute(const std::string& file, const char* name) const {
    // A value longer than 64 bytes does not fit and comes back as the text for ERANGE, not as a
    // shortened value.
    char buffer[64];
    ssize_t n = lgetxattr(Local(file).c_str(), name, buffer, sizeof(buffer));
    return n < 0 ? "errno " + std::to_string(errno) : std::string(buffer, static_cast<size_t>(n));
  }
};

TEST_F(CallbackTestLocalTest, SetEaWritesValuesAndRemovesOnAnEmptyValue) {
  WriteLocal("x", "data");
  // Not every file system keeps user attributes. The probe goes straight to the local file, so a
  // failure here says nothing about the callbacks and the test is skipped.
  if (lsetxattr(Local("x").c_str(), "user.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "the temporary directory has no user attributes";
  }
  PVOID context = OpenName("x", FILE_READ_EA | FILE_WRITE_EA | SYNCHRONIZE);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(ApplyEa(context, "user.color", "blue"), STATUS_SUCCESS);
  EXPECT_EQ(LocalAttribute("x", "user.color"), "blue");
  EXPECT_EQ(ApplyEa(context, "user.color", ""), STATUS_SUCCESS);
  // ENODATA means that the attribute is gone; one left with an empty value would give "" here, as
  // the command name below does.
  EXPECT_EQ(LocalAttribute("x", "user.color"), "errno " + std::to_string(ENODATA));
  // Removing an attribute the file does not have is an error, not a silent success.
  EXPECT_FALSE(NT_SUCCESS(ApplyEa(context, "user.never", "")));
  // A command name takes its empty value as the argument: it is written, not removed.
  EXPECT_EQ(ApplyEa(context, "user.qb.flag", ""), STATUS_SUCCESS);
  EXPECT_EQ(LocalAttribute("x", "user.qb.flag"), "");
  CloseContext(context);
  EXPECT_EQ(ReadLocal("x"), "data");
}

TEST_F(CallbackFileTest, ReadOnlyVolumeRefusesChangesButAnswersAttributes) {
  WriteLocal("r", "x");
  // Set after WriteLocal has made the file; the callbacks below look at this flag through the
  // mount.
  mount_.ReadOnly = true;
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(OpenName("r", kReadWrite, 0, &status), nullptr);
  EXPECT_EQ(status, STATUS_MEDIA_WRITE_PROTECTED);
  std::u16string n = Name("n");
  PVOID context = nullptr;
  FSP_FSCTL_FILE_INFO info{};
  // Creating on a read-only volume is refused with another status than opening an existing file
  // for writing, so the two are checked apart.
  EXPECT_EQ(CreateEx(&fs_, n.data(), 0, kReadWrite, 0, nullptr, 0, nullptr, 0, 0, &context, &info),
            STATUS_ACCESS_DENIED);
  context = OpenName("r", kAttrOnly);
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(GetFileInfo(&fs_, context, &info), STATUS_SUCCESS);
  // The volume's read-only state shows up as the file's attribute, although the file was just
  // written locally.
  EXPECT_EQ(info.FileAttributes & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
  CloseContext(context);
  std::u16string label = u"x";
  EXPECT_EQ(SetVolumeLabel_(&fs_, label.data(), nullptr), STATUS_MEDIA_WRITE_PROTECTED);
  // On a writable volume the label still cannot be changed, but the reason differs: the request is
  // not supported, not write-protected.
  mount_.ReadOnly = false;
  EXPECT_EQ(SetVolumeLabel_(&fs_, label.data(), nullptr), STATUS_INVALID_DEVICE_REQUEST);
  FSP_FSCTL_VOLUME_INFO volume{};
  ASSERT_EQ(GetVolumeInfo(&fs_, &volume), STATUS_SUCCESS);
  // The label's length is in bytes and its units are two bytes wide, hence the division.
  EXPECT_EQ(std::u16string(volume.VolumeLabel, volume.VolumeLabelLength / 2), u"tovi");
}

// A name past Linux's PATH_MAX is too long (ENAMETOOLONG), never cut short or called invalid.
TEST_F(CallbackFileTest, OverlongPathIsRefusedNotShortened) {
  // The name alone has kMaxPathUnits characters, so with the volume's root in front of it the path
  // is certain to pass that limit.
  std::string long_name(kMaxPathUnits, 'x');
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(OpenName(long_name, kAttrOnly, 0, &status), nullptr);
  EXPECT_EQ(status, STATUS_NAME_TOO_LONG);
}

}  // namespace
}  // namespace tovi::frontend

namespace tovi::frontend {
namespace {

TEST_F(CallbackFileTest, ReparsePointsOfPlainFilesAndOtherTagsAreRefused) {
  std::vector<UINT8> back(256);
  SIZE_T size = back.size();
  WriteLocal("plain", "x");
  std::u16string plain = Name("plain");
  // The size goes in as the room of the buffer. There is no open context, so the file is found by
  // its name alone.
  EXPECT_EQ(GetReparsePoint(&fs_, nullptr, plain.data(), back.data(), &size),
            STATUS_NOT_A_REPARSE_POINT);
  // A reparse buffer of another kind never replaces the file.
  UINT8 other[16] = {0x14, 0, 0, 0x80};
  EXPECT_EQ(SetReparsePoint(&fs_, nullptr, plain.data(), other, sizeof(other)),
            STATUS_IO_REPARSE_TAG_MISMATCH);
  // The content is read back because a refused call could still have replaced or emptied the file.
  EXPECT_EQ(ReadLocal("plain"), "x");
}

}  // namespace
}  // namespace tovi::frontend
