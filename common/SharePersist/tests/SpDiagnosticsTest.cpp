// Diagnostics of stores that cannot be opened and of corrupt records, on real files.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <fstream>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpDiagnostics.h"
#include "common/SharePersist/tests/SpTestSupport.h"

namespace tovi {
namespace {

TEST(SpDiagnostics, EngineErrorNames) {
  struct Case {
    int code;
    const char* text;
  };
  const Case kCases[] = {
      {0, " 0 = GOOD RESULT"},
      {MDB_NOTFOUND, "  MDB_NOTFOUND  ( -30798)   /** key/data pair not found (EOF) */"},
      {MDB_KEYEXIST, "  MDB_KEYEXIST  ( -30799)   /** key/data pair already exists */"},
      {MDB_MAP_FULL, "  MDB_MAP_FULL  ( -30792)   /** Environment mapsize reached */"},
      {MDB_READERS_FULL, "  MDB_READERS_FULL  ( -30790)   /** Environment maxreaders reached */"},
      {-30789, " Not an engine error code!"},
      {123456, " Not an engine error code!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(EngineErrorName(c.code), c.text);
  }
  EXPECT_EQ(EngineErrorName(ENOENT).rfind("  ENOENT  =  ", 0), 0u);
}

struct OpenCase {
  const char* name;
  std::function<void(const std::string& dir)> prepare;  // makes the broken directory
  uint32_t code;                                        // expected diagnostic bits
  uint32_t mask;
};

TEST(SpDiagnostics, UnopenableStoresAreExaminedAndNotGood) {
  const OpenCase kCases[] = {
      {"missing directory", [](const std::string& dir) { rmdir(dir.c_str()); }, 0x1011, 0xFFFFFFFF},
      {"data file is a directory",
       [](const std::string& dir) { mkdir((dir + "/" + kSpDataFileName).c_str(), 0700); }, 0x2,
       0x3},
  };
  for (const OpenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir parent;
    const std::string dir = parent.Sub("db");
    mkdir(dir.c_str(), 0700);
    c.prepare(dir);
    test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
    int32_t reason = kDbNotStarted;
    testing::internal::CaptureStderr();
    SharePersist store(dir, &reason);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(store.Good());
    EXPECT_EQ(reason, kDbNotStarted);  // left as it was
    EXPECT_FALSE(store.StartReadSession().HasTransaction());
    EXPECT_EQ(store.NextTransID(), HideEnum::kNoTransID);
    EXPECT_NE(err.find("More diagnostics for open DB " + dir), std::string::npos) << err;
    const size_t at = err.find("Final diagnostic code 0x");
    ASSERT_NE(at, std::string::npos) << err;
    const uint32_t code = static_cast<uint32_t>(std::stoul(err.substr(at + 24, 8), nullptr, 16));
    EXPECT_EQ(code & c.mask, c.code) << err;
  }
}

// A foreign data file is examined (the open diagnostics), then moved aside for a new store at
// once; a reset afterwards works on the new store.
TEST(SpDiagnostics, ForeignStoreIsExaminedAndReplacedAtOpen) {
  test::TempDir dir;
  std::ofstream(dir.Sub(kSpDataFileName)) << std::string(8192, 'Q');
  test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
  int32_t reason = kDbNotStarted;
  testing::internal::CaptureStderr();
  SharePersist store(dir.path(), &reason);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("More diagnostics for open DB " + dir.path()), std::string::npos) << err;
  EXPECT_TRUE(store.Good());
  EXPECT_EQ(reason, kDbWorking);
  EXPECT_EQ(store.NextTransID(), 101u);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(store.ResetDatabase());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store.Good());
}

TEST(SpDiagnostics, CorruptRecordsAreRefusedAndReported) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* expect;
  };
  std::vector<unsigned char> claims_more = test::MakeRecord(kSpClassFileValue, 64, 0, 0x42);
  claims_more.resize(40);  // stored 40 bytes, header says 64
  std::vector<unsigned char> claims_less = test::MakeRecord(kSpClassFileValue, 32, 0, 0x43);
  reinterpret_cast<SpRecordBase*>(claims_less.data())->maxRecordSize = 8;  // below the header
  const Case kCases[] = {
      {"size field below the header", claims_less,
       "Record sizes: stored: 32, our->maxRecordSize: 8"},
      {"shorter than a header", std::vector<unsigned char>(10, 0xEE),
       "ABOUT TO FAIL WITH MESSAGE GetBase from Key"},
      {"shorter than it claims", claims_more, "Record sizes: stored: 40, our->maxRecordSize: 64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedEnv geometry("TOVI_DB_GEOMETRY", test::kSmallGeometry);
    const SpKey128 key = SpKey128::FromPath(kSpClassFileValue, "/corrupt");
    { SharePersist store(dir.path(), nullptr); }
    test::PutRaw(dir.path(), key, c.bytes);
    SharePersist store(dir.path(), nullptr);
    ASSERT_TRUE(store.Good());
    ResetCorruptReportFlagForTest();
    testing::internal::CaptureStderr();
    SpReadSession s = store.StartReadSession();
    errno = 0;
    EXPECT_EQ(s.Get(key), nullptr);
    EXPECT_EQ(errno, EBADMSG);
    {
      SpCursor cursor(s, key, false);  // the cursor form refuses it too, without a neighbour search
      EXPECT_EQ(cursor.Get(), nullptr);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    EXPECT_NE(err.find("TRYING TO FAIL AGAIN WITH MESSAGE GetBase from Cursor"), std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace tovi
