// Parts of S3 uploads: ranges of an existing object copied into an upload by the service
// (against moto_server, also through the FAULT INJECTOR FaultProxy, a forwarding proxy that
// cuts chosen answers), and a part whose answer stalls (against the FAULT INJECTOR
// FaultInjectingServer, a scripted fake HTTP server: no real service stalls on demand).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/FaultInjectingServer.h"
#include "cloudapi/http/tests/FaultProxy.h"
#include "cloudapi/http/tests/RecordingRetryClock.h"
#include "tovifs/cloud/s3/S3UploadFileHandler.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"

namespace tovi {
namespace {

using testing::FaultInjectingServer;
using testing::Pattern;
using testing::S3BucketTest;

constexpr uint64_t kPart = uint64_t{5} << 20;

class S3UploadPartsTest : public S3BucketTest {
 protected:
  // One upload of `data` whose parts go through a proxy that holds every part's answer until
  // released, on a pool with threads for as many parts on their way as a file may have: a
  // writer thread writes it in 1 MiB writes, and the case waits until `held` parts are held.
  struct HeldParts {
    HeldParts(S3UploadPartsTest& test, const std::string& prefix, const std::string& data)
        : proxy(Port()), client(test.MakeClient(Through(proxy))), pool(Settings()),
          upload(client, test.At(prefix, "big"), kPart) {
      proxy.Arm({.method = "PUT",
                 .target = "partNumber=",
                 .action = testing::FaultProxy::Action::kHold});
      upload.SetUpstreamPool(&pool);
      started = upload.Start() == 0;
      writer = std::thread([this, &data] {
        bool ok = started;
        for (size_t at = 0; ok && at < data.size(); at += 1 << 20) {
          const size_t n = std::min<size_t>(1 << 20, data.size() - at);
          ok = upload.Write(data.data() + at, n) == static_cast<int64_t>(n);
        }
        written.store(ok);
      });
    }
    ~HeldParts() {
      proxy.Release();
      if (writer.joinable()) writer.join();
    }
    bool WaitUntilHeld(size_t held) {
      for (int i = 0; i < 600; ++i) {
        if (proxy.Failed().size() >= held) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    }
    static int Port() {
      const std::string endpoint = testing::S3Service::Get().MakeCredentials().endpoint;
      return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    }
    static Credentials Through(const testing::FaultProxy& proxy) {
      Credentials through = testing::S3Service::Get().MakeCredentials();
      through.endpoint = proxy.Url();
      return through;
    }
    static UpstreamSettings Settings() {
      UpstreamSettings settings;
      settings.cache_size = 32 * kPart;
      settings.threads = 64;
      settings.open_limit = 4096;
      return settings;
    }

    testing::FaultProxy proxy;
    std::shared_ptr<S3Client> client;
    UpstreamPool pool;
    S3UploadFileHandler upload;
    bool started = false;
    std::atomic<bool> written{false};
    std::thread writer;
  };
};

TEST_F(S3UploadPartsTest, CopiedRangeAndWrittenTailMakeTheObject) {
  const std::string source = Pattern(kPart + 4096, 7);
  Put("src", source);
  const std::string tail = Pattern(1000, 9);
  {
    S3UploadFileHandler upload(client_, At("cp/", "dst"), kPart);
    ASSERT_EQ(upload.Start(), 0);
    // No upload is open yet: the copy opens it. The source lies in the bucket's root.
    ASSERT_EQ(upload.RemoteCopyPart(At("/", "src"), 0, kPart, upload.ReservePartNumber()), 200);
    EXPECT_TRUE(upload.multipart());
    EXPECT_EQ(upload.Size(), kPart);
    ASSERT_EQ(upload.Write(tail.data(), tail.size()), static_cast<int64_t>(tail.size()));
    EXPECT_EQ(upload.Close(), 0);
  }
  auto got = Get("cp/dst");
  ASSERT_TRUE(got.IsSuccess());
  // The range ends at its last byte: one byte more would shift the tail.
  ASSERT_EQ(got.result.body.size(), kPart + tail.size());
  EXPECT_TRUE(got.result.body == source.substr(0, kPart) + tail);
}

TEST_F(S3UploadPartsTest, FailedCopyReportsTheStatusAndLeavesTheUploadToTheCaller) {
  std::string upload_id;
  {
    S3UploadFileHandler upload(client_, At("cp/", "dst"), kPart);
    ASSERT_EQ(upload.Start(), 0);
    EXPECT_EQ(upload.RemoteCopyPart(At("/", "missing"), 0, kPart, upload.ReservePartNumber()),
              404);
    EXPECT_FALSE(upload.cancelled());
    EXPECT_EQ(upload.RemoteCopyPart(At("/", "missing"), 0, 0, upload.ReservePartNumber()), 400);
    upload_id = upload.upload_id();
    ASSERT_TRUE(UploadOpen("cp/dst", upload_id));
  }
  // Dropped without close: nothing is left on the service.
  EXPECT_FALSE(UploadOpen("cp/dst", upload_id));
}

// A rewrite of the first part of a stored two-part object: the written part, then the stored
// second part copied by the service, waited for or queued. A FAULT of the proxy loses the
// copy's answer after moto has done it (cut halfway, or bytes without a status line). A copy
// whose answer was cut is sent again and the object holds the whole file (the part whose
// answer was lost was left out, and the close stored a short object as success). Whatever the
// answer, a close that answers 0 has stored the whole file, and a failed one left the stored
// object as it was; a copy that waited and failed is sent as data, as a merge does.
TEST_F(S3UploadPartsTest, APartCopyWhoseAnswerWasLostIsCopiedAgain) {
  if (testing::S3Service::Get().external())
    GTEST_SKIP() << "the fault proxy stands in front of moto_server only";
  using Action = testing::FaultProxy::Action;
  struct Case {
    const char* name;
    Action action;
    bool wait;
    bool retried;  // the failure is one the copy is sent again for
  };
  const Case kCases[] = {
      {"answer cut, copy waited for", Action::kDropMidAnswer, true, true},
      {"answer cut, copy queued", Action::kDropMidAnswer, false, true},
      {"garbage answer, copy waited for", Action::kGarbageAfterApply, true, false},
      {"garbage answer, copy queued", Action::kGarbageAfterApply, false, false},
  };
  const std::string endpoint = testing::S3Service::Get().MakeCredentials().endpoint;
  testing::FaultProxy proxy(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  Credentials through = testing::S3Service::Get().MakeCredentials();
  through.endpoint = proxy.Url();
  auto client = MakeClient(through);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "obj" + std::to_string(++n);
    const std::string stored = Pattern(kPart + 3000, 20 + n);
    Put(name, stored);
    const std::string first = Pattern(kPart, 40 + n);
    const std::string expected = first + stored.substr(kPart);
    proxy.Arm({.method = "PUT",
               .target = "partNumber=",
               .action = c.action,
               .times = 1,
               .header = "x-amz-copy-source"});
    const size_t failed_before = proxy.Failed().size();
    int closed = 0;
    {
      S3UploadFileHandler upload(client, At("/", name), kPart);
      ASSERT_EQ(upload.Start(), 0);
      ASSERT_EQ(upload.PrepareCopies(), kPart);
      ASSERT_EQ(upload.Write(first.data(), first.size()), static_cast<int64_t>(first.size()));
      const int copied = upload.CopyStoredRange(kPart, 3000, c.wait);
      if (c.retried) {
        EXPECT_EQ(copied, 0);
      }
      if (copied != 0) {
        ASSERT_TRUE(c.wait);
        const std::string rest = stored.substr(kPart);
        ASSERT_EQ(upload.Write(rest.data(), rest.size()), static_cast<int64_t>(rest.size()));
      }
      closed = upload.Close();
    }
    EXPECT_EQ(proxy.Failed().size(), failed_before + 1) << "the copy met no fault";
    proxy.Clear();
    auto got = Get(name);
    ASSERT_TRUE(got.IsSuccess());
    if (c.retried || closed == 0) {
      EXPECT_EQ(closed, 0);
      EXPECT_EQ(got.result.body.size(), expected.size());
      EXPECT_TRUE(got.result.body == expected);
    } else {
      EXPECT_TRUE(got.result.body == stored) << "a failed close changed the object";
    }
  }
}

// One file written far faster than the service takes its parts: the FAULT INJECTOR holds every
// part upload, so the parts on their way stay on their way. Each holds a buffer of the upload
// cache until its answer, so one file has at most 16 out at once however many threads the
// pools have (it had one per thread); the object is whole once the service answers.
TEST_F(S3UploadPartsTest, OneFileHasAtMostSixteenPartsOnTheirWay) {
  if (testing::S3Service::Get().external())
    GTEST_SKIP() << "the fault proxy stands in front of moto_server only";
  constexpr int kParts = 24;
  const std::string data = Pattern(kParts * kPart + 100, 61);
  HeldParts parts(*this, "inflight/", data);
  ASSERT_TRUE(parts.started);
  // Once 16 are held, a 17th would follow at once (the writer is far ahead): a second more
  // shows whether one does.
  const bool sixteen = parts.WaitUntilHeld(16);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t held = parts.proxy.Failed().size();
  parts.proxy.Release();
  parts.writer.join();
  EXPECT_TRUE(sixteen) << "only " << held << " parts went out";
  EXPECT_EQ(held, 16u);
  ASSERT_TRUE(parts.written.load());
  EXPECT_EQ(parts.upload.Close(), 0);
  parts.proxy.Clear();
  auto got = Get("inflight/big");
  ASSERT_TRUE(got.IsSuccess());
  EXPECT_TRUE(got.result.body == data);
}

// A rewrite of a part the upload has taken from the waiting ones but not yet put on its way
// (here: sixteen parts are held on their way, so the seventeenth waits for a free slot) is
// sent with the part, once it is on its way, instead of being refused: the file's writes
// would otherwise be merged at the close, reading the stored bytes back.
TEST_F(S3UploadPartsTest, ARewriteOfAPartWaitingForASlotGoesWithThePart) {
  if (testing::S3Service::Get().external())
    GTEST_SKIP() << "the fault proxy stands in front of moto_server only";
  constexpr int kParts = 18;
  std::string data = Pattern(kParts * kPart + 100, 62);
  HeldParts parts(*this, "waiting/", data);
  ASSERT_TRUE(parts.started);
  ASSERT_TRUE(parts.WaitUntilHeld(16)) << "only " << parts.proxy.Failed().size()
                                       << " parts went out";
  // The seventeenth part is full at once (the writer is far ahead): a second more lets the
  // upload take it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string patch(64, 'W');
  const uint64_t at = 16 * kPart + 4096;
  std::atomic<int> placed{-1};
  std::thread rewriter(
      [&] { placed.store(parts.upload.Rewrite(at, patch.data(), patch.size()) ? 1 : 0); });
  // Refused at once, it would be answered by now; otherwise it waits for the part's slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(placed.load(), 0) << "the rewrite was refused while its part waited for a slot";
  parts.proxy.Release();
  rewriter.join();
  parts.writer.join();
  ASSERT_TRUE(parts.written.load());
  EXPECT_EQ(placed.load(), 1);
  EXPECT_EQ(parts.upload.Close(), 0);
  parts.proxy.Clear();
  if (placed.load() == 1) data.replace(at, patch.size(), patch);
  auto got = Get("waiting/big");
  ASSERT_TRUE(got.IsSuccess());
  EXPECT_TRUE(got.result.body == data);
}

// Sixty-four uploads at once through an upload cache of three parts. Three files sit on
// half-written parts the whole time (a writer that pauses): they must keep no buffer from the
// others, so the 61 other uploads end while the three are still open. Every part is sent from
// a buffer of the cache (none takes memory of its own), the cache never lends more than its
// size, and every object holds what was written.
TEST_F(S3UploadPartsTest, SixtyFourUploadsShareACacheOfThreeParts) {
  UpstreamSettings settings;
  settings.cache_size = 3 * kPart + (uint64_t{1} << 20);
  settings.threads = 8;
  settings.open_limit = 4096;
  UpstreamPool pool(settings);
  const uint64_t own_before = CloudUploadFileHandler::OwnBufferParts();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const uint64_t used = pool.cache_used();
      if (used > peak.load()) peak.store(used);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  constexpr int kFiles = 64;
  constexpr int kPaused = 3;
  const uint64_t size = kPart + 4096;
  auto content = [&](int i) { return Pattern(size, static_cast<uint32_t>(i + 1)); };
  auto make = [&](int i) {
    auto upload =
        std::make_unique<S3UploadFileHandler>(client_, At("many/", std::to_string(i)), kPart);
    upload->SetUpstreamPool(&pool);
    return upload;
  };
  auto write = [](S3UploadFileHandler& upload, const std::string& data, size_t from, size_t to) {
    for (size_t at = from; at < to; at += 65536) {
      const size_t n = std::min<size_t>(65536, to - at);
      if (upload.Write(data.data() + at, n) != static_cast<int64_t>(n))
        return false;
    }
    return true;
  };
  std::vector<std::unique_ptr<S3UploadFileHandler>> paused;
  for (int i = 0; i < kPaused; ++i) {
    paused.push_back(make(i));
    ASSERT_EQ(paused.back()->Start(), 0);
    ASSERT_TRUE(write(*paused.back(), content(i), 0, kPart / 2));
  }
  std::vector<int> results(kFiles, -1);
  std::vector<std::thread> writers;
  for (int i = kPaused; i < kFiles; ++i) {
    writers.emplace_back([&, i] {
      auto upload = make(i);
      if (upload->Start() != 0 || !write(*upload, content(i), 0, size))
        return;
      results[i] = upload->Close();
    });
  }
  for (std::thread& t : writers)
    t.join();
  for (int i = 0; i < kPaused; ++i) {
    ASSERT_TRUE(write(*paused[i], content(i), kPart / 2, size));
    results[i] = paused[i]->Close();
  }
  paused.clear();
  done.store(true);
  sampler.join();
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    EXPECT_EQ(results[i], 0);
    auto got = Get("many/" + std::to_string(i));
    ASSERT_TRUE(got.IsSuccess());
    EXPECT_TRUE(got.result.body == content(i));
  }
  EXPECT_EQ(CloudUploadFileHandler::OwnBufferParts() - own_before, 0u)
      << "parts were sent beside the upload cache";
  EXPECT_GT(peak.load(), 0u) << "no part went through the upload cache";
  EXPECT_LT(peak.load(), settings.cache_size);
}

// Closes that run on the part pools, as the background closes do on "gen_pool", while every
// thread of both pools is taken: eight closes on the two threads of "gen_pool" and, as the
// FAULT, tasks that hold every thread of "crt_pool" until the case ends. A close whose part
// waited for a pool thread would never end; the closes run their own untaken parts, so every
// one ends and stores its object while the overflow pool is still held.
TEST_F(S3UploadPartsTest, ClosesOnABusyPoolRunTheirOwnQueuedParts) {
  UpstreamSettings settings;
  settings.cache_size = 64u << 20;
  settings.threads = 2;  // "crt_pool" then has its least, 10 threads
  settings.open_limit = 4096;
  constexpr int kCloses = 8;
  constexpr int kOverflowThreads = 10;
  std::mutex mutex;
  std::condition_variable changed;
  bool gen_held = true;
  bool crt_held = true;
  int holding = 0;
  int closed = 0;
  std::vector<int> results(kCloses, -2);
  // Declared after what its tasks use: its destructor lets them end first. The holders are let
  // go however the case ends.
  UpstreamPool pool(settings);
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& gen;
    bool& crt;
    ~Release() {
      std::lock_guard<std::mutex> lock(mutex);
      gen = crt = false;
      changed.notify_all();
    }
  } release{mutex, changed, gen_held, crt_held};
  auto hold = [&](bool* flag) {
    std::unique_lock<std::mutex> lock(mutex);
    ++holding;
    changed.notify_all();
    changed.wait(lock, [&] { return !*flag; });
  };
  std::vector<std::unique_ptr<S3UploadFileHandler>> uploads;
  for (int i = 0; i < kCloses; ++i) {
    const std::string data = Pattern(3000 + i, static_cast<uint32_t>(i + 1));
    uploads.push_back(
        std::make_unique<S3UploadFileHandler>(client_, At("busy/", std::to_string(i)), kPart));
    uploads.back()->SetUpstreamPool(&pool);
    ASSERT_EQ(uploads.back()->Start(), 0);
    ASSERT_EQ(uploads.back()->Write(data.data(), data.size()), static_cast<int64_t>(data.size()));
  }
  // "gen_pool" full first, so that the holders of "crt_pool" overflow to it.
  for (int i = 0; i < 2; ++i) pool.EnqueueTask([&] { hold(&gen_held); });
  for (int i = 0; i < kOverflowThreads; ++i) pool.EnqueuePart([&] { hold(&crt_held); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return holding == 2 + kOverflowThreads; }))
        << "the pools did not take the holding tasks";
  }
  for (int i = 0; i < kCloses; ++i) {
    pool.EnqueueTask([&, i] {
      const int rc = uploads[i]->Close();
      std::lock_guard<std::mutex> lock(mutex);
      results[i] = rc;
      ++closed;
      changed.notify_all();
    });
  }
  bool all_closed = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    gen_held = false;
    changed.notify_all();
    all_closed = changed.wait_for(lock, std::chrono::seconds(120),
                                  [&] { return closed == kCloses; });
    crt_held = false;  // also after a failure, so that the case can end
    changed.notify_all();
    // Once "crt_pool" is free every close can end: none is left running on the uploads.
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return closed == kCloses; });
  }
  ASSERT_TRUE(all_closed) << "closes on the pool waited for parts no pool thread could take ("
                          << closed << " of " << kCloses << " ended)";
  ASSERT_TRUE(pool.WaitIdle(std::chrono::seconds(60)));
  uploads.clear();
  for (int i = 0; i < kCloses; ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    EXPECT_EQ(results[i], 0);
    auto got = Get("busy/" + std::to_string(i));
    ASSERT_TRUE(got.IsSuccess());
    EXPECT_TRUE(got.result.body == Pattern(3000 + i, static_cast<uint32_t>(i + 1)));
  }
}

TEST(S3UploadStallTest, StalledPartFailsTheUploadInsteadOfHanging) {
  FaultInjectingServer server;
  FaultInjectingServer::Reply initiate;
  initiate.body = "<InitiateMultipartUploadResult><UploadId>s1</UploadId>"
                  "</InitiateMultipartUploadResult>";
  FaultInjectingServer::Reply stall;
  stall.headers = {{"ETag", "\"p1\""}};
  stall.body = std::string(64, 'x');
  stall.stall = true;
  FaultInjectingServer::Reply aborted;
  aborted.status = 204;
  std::vector<FaultInjectingServer::Reply> script = {initiate};
  // Each stalled attempt ends after some seconds (libcurl averages the speed over a few
  // seconds): two attempts of the part instead of its ten show the same.
  const RetrySettings saved = GetRetrySettings();
  RetrySettings fewer = saved;
  fewer.retry_factor = 0.2f;
  SetRetrySettings(fewer);
  for (int i = 0; i < 2; ++i)
    script.push_back(stall);
  script.push_back(aborted);
  server.Script(script);

  const Credentials c = testing::FakeServerCredentials(server.Url());
  S3ConnectionSettings settings;
  settings.timeout_ms = 1000;
  settings.transfer_min_timeout_ms = 1000;
  auto client = std::make_shared<S3Client>(testing::Uri("b", "/", ""), c, settings);
  testing::RecordingRetryClock clock;
  client->SetRetryClockForTesting(&clock);
  {
    // The fake takes parts of any size: a small one keeps the attempts quick.
    const uint64_t part = 64 * 1024;
    S3UploadFileHandler upload(client, testing::Uri("b", "/", "f"), part);
    ASSERT_EQ(upload.Start(), 0);
    const std::string data(part, 'd');  // exactly one part
    upload.Write(data.data(), data.size());
    errno = 0;
    EXPECT_EQ(upload.Close(), -1);
    EXPECT_EQ(errno, EIO);
  }
  int parts = 0;
  for (const auto& r : server.Requests())
    parts += r.method == "PUT" ? 1 : 0;
  EXPECT_EQ(parts, 2);
  client->SetRetryClockForTesting(nullptr);
  SetRetrySettings(saved);
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "DELETE");
  EXPECT_NE(requests.back().target.find("uploadId=s1"), std::string::npos);
}

}  // namespace
}  // namespace tovi
