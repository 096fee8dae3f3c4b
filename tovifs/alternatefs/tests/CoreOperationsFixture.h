// Fixture of the stat, listing, rename, name and attribute tests: the core's fixture with the
// test back ends enabled and the fault-injecting "testFaulty" back end registered.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tovifs/alternatefs/tests/CoreFixture.h"
#include "tovifs/alternatefs/tests/FaultyBackEnd.h"
#include "tovifs/clientfs/HandleClientFile.h"
#include "tovifs/clientfs/SelectClientFSImpl.h"

namespace tovi::testing {

class CoreOperationsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core_->AddTestClouds(true);
    auto faulty = std::make_unique<FaultyBackEnd>();
    faulty_ = faulty.get();
    std::unique_ptr<RemoteClientFS> back_end = std::move(faulty);
    ASSERT_TRUE(core_->Selector().AddClientFS(back_end));
  }
  // The namespace path of a file of the temporary directory on "testFaulty".
  std::string FaultyPath(const std::string& name) const {
    return "/tovi/testFaulty/=" + dir_.File(name);
  }
  std::string MinPath(const std::string& name) const {
    return "/tovi/testMinLocal/=" + dir_.File(name);
  }
  // errno of a call that is expected to fail, 0 when it succeeded.
  template <typename Call>
  static int ErrorOf(Call call) {
    errno = 0;
    return call() ? 0 : errno;
  }
  PosixStat StatOf(const std::string& path, uint32_t flags = 0) {
    PosixStat st;
    EXPECT_EQ(core_->StatPath(path.c_str(), &st, flags, nullptr, nullptr), 0) << path;
    return st;
  }
  std::string Content(const std::string& local_path) {
    std::ifstream in(local_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  FaultyBackEnd* faulty_ = nullptr;  // owned by the selector
};

}  // namespace tovi::testing
