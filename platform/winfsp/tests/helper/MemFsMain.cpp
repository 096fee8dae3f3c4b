// The in-memory test file system as a service: tovi_winfsp_memfs <mount directory>. Runs until
// SIGINT or SIGTERM, or until the volume is unmounted from outside; exits 0 after a clean stop.
#include <cstdio>

#include "platform/winfsp/WinFsp.h"
#include "platform/winfsp/tests/MemFs.h"

namespace {

tovi::NTSTATUS Start(tovi::FSP_SERVICE* service, tovi::ULONG argc, tovi::PWSTR* argv) {
  if (argc < 2) {
    tovi::FspServiceLog(tovi::EVENTLOG_ERROR_TYPE, "usage: tovi_winfsp_memfs MOUNTDIR");
    return tovi::STATUS_INVALID_PARAMETER;
  }
  std::string dir;
  tovi::Utf16ToUtf8(argv[1], &dir);
  auto* fs = new tovi::testing::MemFs;
  const tovi::NTSTATUS status = fs->Mount(dir, {});
  if (status != tovi::STATUS_SUCCESS) {
    delete fs;
    return status;
  }
  service->UserContext = fs;
  std::printf("mounted %s\n", dir.c_str());
  std::fflush(stdout);
  return tovi::STATUS_SUCCESS;
}

tovi::NTSTATUS Stop(tovi::FSP_SERVICE* service) {
  delete static_cast<tovi::testing::MemFs*>(service->UserContext);
  return tovi::STATUS_SUCCESS;
}

}  // namespace

int main() {
  return static_cast<int>(tovi::FspServiceRunEx(u"tovi_mount", Start, Stop, nullptr, nullptr));
}
