// Volume parameters and mount variables of the service start.
#include <stdlib.h>

#include "tovifs/winfsp/ServiceEntry.h"
#include "tovifs/winfsp/tests/CallbackTestSupport.h"

namespace tovi::frontend {
namespace {

// Checks what the service start computes without mounting anything: volume parameters from a table
// of options, the caller lookup outside a request, and the environment variables describing the
// mount. The tests call the functions directly and need no volume fixture. The last one works on
// the process environment, so its second call builds on what the first one set.
TEST(ServiceStartTest, VolumeParameters) {
  struct Case {
    const char* wcm;
    bool reparse;
    bool read_only;
    std::string prefix;
    UINT32 timeout;
    UINT32 flags;
    bool prefix_kept;
  };
  // Against the first row, reparse adds 0x10 to the flags and read_only adds 0x200. A prefix of
  // 191 characters is kept, while one of 192 is dropped whole rather than cut short.
  const Case kCases[] = {
      {nullptr, false, false, "", 0xFFFFFFFF, 0x0201452F, false},
      {"FALSE", true, false, "\\srv\\share", 1000, 0x0201453F, true},
      {"true", false, true, std::string(191, 'u'), 0xFFFFFFFF, 0x0201472F, true},
      {"0", false, false, std::string(192, 'u'), 0xFFFFFFFF, 0x0201452F, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wcm != nullptr ? c.wcm : "<unset>");
    ServiceOptions options;
    options.reparse = c.reparse;
    options.read_only = c.read_only;
    options.prefix = c.prefix;
    FSP_FSCTL_VOLUME_PARAMS p = VolumeParamsFor(options, 42, c.wcm);
    EXPECT_EQ(p.Version, sizeof(FSP_FSCTL_VOLUME_PARAMS));
    EXPECT_EQ(p.FileInfoTimeout, c.timeout);
    EXPECT_EQ(p.Flags, c.flags);
    EXPECT_EQ(p.VolumeCreationTime, 42u);
    EXPECT_EQ(p.VolumeSerialNumber, 123456789u);
    EXPECT_EQ(std::u16string(p.FileSystemName), u"tovi_mount");
    EXPECT_EQ(p.Prefix[0] != 0, c.prefix_kept);
    EXPECT_EQ(p.TimeoutFlags, 0u);
  }
}

TEST(ServiceStartTest, OutsideARequestThereIsNoCaller) {
  EXPECT_EQ(CurrentRequestProcessId(0), 0u);
  EXPECT_EQ(CurrentRequestProcessId(1), 0u);
  EXPECT_FALSE(CurrentCaller().known);
}

TEST(ServiceStartTest, MountVariables) {
  SetMountVariables(u"/srv/data", u"/mnt/x");
  EXPECT_STREQ(getenv("LX_MOUNTSUBDIR"), "/srv/data");
  EXPECT_STREQ(getenv("LX_MOUNTPOINT"), "/mnt/x");
  // Null leaves a variable as it was, while an empty string removes it, so getenv answers null and
  // not "".
  SetMountVariables(nullptr, u"");
  EXPECT_STREQ(getenv("LX_MOUNTSUBDIR"), "/srv/data");
  EXPECT_EQ(getenv("LX_MOUNTPOINT"), nullptr);
}

}  // namespace
}  // namespace tovi::frontend
