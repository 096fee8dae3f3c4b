// The attributes the volume answers itself: the three-step server-side copy and the
// background upload state.
#include <errno.h>

#include <algorithm>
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

TEST_F(RemoteCopyTest, SizeProbesAnswerTheLengthWithoutTheirSideEffects) {
  WriteLocal("src", "data");
  std::filesystem::create_directories(Local("dst"));
  auto ask = [&](const std::string& path, const std::string& name, size_t size) {
    std::vector<char> buf(size + 1, 0);
    errno = 0;
    int64_t n = AnswerQbAttribute(&fs_, path, name, size ? buf.data() : nullptr, size);
    // A size probe answers a length without writing it: only what fits the buffer is read.
    const size_t got = n > 0 ? std::min(static_cast<size_t>(n), size) : 0;
    return Answer{n, n < 0 ? errno : 0, std::string(buf.data(), got)};
  };
  RemoteCopyRequests& requests = GlobalRemoteCopyRequests();
  const size_t before = requests.Size();
  // Probing the token's length registers no request.
  EXPECT_EQ(ask(Local("src"), "user.qb.CanRemoteCopy", 0).result, 33);
  EXPECT_EQ(requests.Size(), before);
  EXPECT_EQ(ask(Local("dst"), "user.qb.CanRemoteCopy", 0).error, ENXIO);

  Answer token = ask(Local("src"), "user.qb.CanRemoteCopy", 64);
  ASSERT_EQ(token.result, 33);
  const std::string t = token.value.substr(0, 32);
  // Probes of the two later steps answer one byte and leave the token (on a local source the
  // real target step would drop it).
  EXPECT_EQ(ask(Local("dst"), "user.qb.RemoteCopyTarget0" + t, 0).result, 1);
  EXPECT_EQ(ask(Local("src"), "user.qb.DoRemoteCopy" + t, 0).result, 1);
  EXPECT_EQ(ask(Local("src"), "user.qb.DoRemoteCopy" + t, 0).result, 1);
  EXPECT_EQ(ask(Local("src"), "user.qb.DoRemoteCopy" + std::string(32, '0'), 0).error, ENXIO);
  // The token is still there for the real read, which tries the copy (a local source cannot
  // be copied on a server: answer 1).
  Answer done = ask(Local("src"), "user.qb.DoRemoteCopy" + t, 8);
  EXPECT_EQ(done.result, 1);
  EXPECT_EQ(done.value, std::string(1, '\1'));
  EXPECT_EQ(ask(Local("src"), "user.qb.DoRemoteCopy" + t, 0).error, ENXIO);  // now spent
  EXPECT_EQ(ReadLocal("src"), "data");
}

}  // namespace
}  // namespace tovi::frontend
