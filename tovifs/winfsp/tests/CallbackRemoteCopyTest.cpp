// The attributes the volume answers itself: the three-step server-side copy and the
// background upload state.
#include <errno.h>

#include <cstring>

#include "tovifs/winfsp/RemoteCopyRequests.h"
#include "tovifs/winfsp/tests/CallbackTestSupport.h"

namespace tovi::frontend {
namespace {

using RemoteCopyTest = CallbackVolume;

struct Answer {
  int64_t result;
  int error;
  std::string value;
};

TEST_F(RemoteCopyTest, StepsRefuseWhatCannotBeCopiedAndTokensAreSingleUse) {
  WriteLocal("src", "data");
  std::filesystem::create_directories(Local("dst"));
  auto ask = [&](const std::string& path, const std::string& name, size_t size) {
    std::vector<char> buf(size + 1, 0);
    errno = 0;
    int64_t n = AnswerQbAttribute(&fs_, path, name, size ? buf.data() : nullptr, size);
    return Answer{n, n < 0 ? errno : 0, std::string(buf.data(), n > 0 ? n : 0)};
  };
  Answer dir = ask(Local("dst"), "user.qb.CanRemoteCopy", 64);
  EXPECT_EQ(dir.result, -1);
  EXPECT_EQ(dir.error, ENXIO);
  EXPECT_EQ(ask(Local("src"), "user.qb.CanRemoteCopy", 10).error, E2BIG);

  Answer token = ask(Local("src"), "user.qb.CanRemoteCopy", 64);
  ASSERT_EQ(token.result, 33);
  std::string t = token.value.substr(0, 32);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token.value[32], '\0');

  // Read on a file instead of a directory: refused, the token stays.
  EXPECT_EQ(ask(Local("src"), "user.qb.RemoteCopyTarget1" + t, 8).error, EBADF);
  // A local source has no cloud location: refused, and the token is gone.
  EXPECT_EQ(ask(Local("dst"), "user.qb.RemoteCopyTarget1" + t, 8).error, EBADF);
  EXPECT_EQ(ask(Local("dst"), "user.qb.DoRemoteCopy" + t, 8).error, ENXIO);
  EXPECT_EQ(ask(Local("dst"), "user.qb.DoRemoteCopy" + t, 1).error, E2BIG);
  EXPECT_EQ(ReadLocal("src"), "data");  // nothing moved

  Answer busy = ask(Local("src"), "user.qb.BackgroundBusyState", 16);
  EXPECT_EQ(busy.result, 0);
}

}  // namespace
}  // namespace tovi::frontend
