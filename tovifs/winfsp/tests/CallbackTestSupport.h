// A volume for callback tests: a real temporary directory served through the real POSIX core,
// with the callbacks called directly (no kernel mount).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/winfsp/WinFsp.h"
#include "tovifs/alternatefs/AlternateFS.h"
#include "tovifs/winfsp/FrontEnd.h"

namespace tovi::frontend {

// Gives each test its own temporary directory and a file system object whose callbacks are called
// directly. SetUp makes the directory the mount's root, so a file written through the local
// helpers can be opened through the callbacks under the same name. The file system points at the
// mount context, so a test that changes the root affects later callbacks. Contexts that a test
// opens are its own to close.
class CallbackVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    AlternateFS::CreateGlobal();
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char templ[] = "/tmp/tovi-front-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    std::u16string root;
    ASSERT_TRUE(Utf8ToUtf16(dir_, &root));
    mount_.RootPath = root;
    mount_.MountUid = static_cast<uint32_t>(getuid());
    mount_.MountGid = static_cast<uint32_t>(getgid());
    fs_.UserContext = &mount_;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Local(const std::string& name) const { return dir_ + "/" + name; }
  void WriteLocal(const std::string& name, const std::string& data) const {
    // The temporary stream closes at the end of the statement, so the data can be read back at
    // once.
    std::ofstream(Local(name), std::ios::binary) << data;
  }
  std::string ReadLocal(const std::string& name) const {
    std::ifstream in(Local(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::u16string Name(const std::string& name) {
    std::u16string out;
    Utf8ToUtf16("\\" + name, &out);
    return out;
  }

  // Opens `name` with `access`; the context, or null with the status in `status`.
  PVOID OpenName(const std::string& name, UINT32 access, UINT32 options = 0,
                 NTSTATUS* status = nullptr) {
    std::u16string wide = Name(name);
    PVOID context = nullptr;
    FSP_FSCTL_FILE_INFO info{};
    NTSTATUS s = Open(&fs_, wide.data(), options, access, &context, &info);
    if (status != nullptr) {
      *status = s;
    }
    return NT_SUCCESS(s) ? context : nullptr;
  }
  void CloseContext(PVOID context) {
    std::u16string none;
    // Cleanup comes before Close, as in WinFsp's own sequence, and its flags are 0, so no deletion
    // is requested.
    Cleanup(&fs_, context, none.data(), 0);
    Close(&fs_, context);
  }

  std::string dir_;
  MountContext mount_;
  FSP_FILE_SYSTEM fs_{};
};

}  // namespace tovi::frontend
