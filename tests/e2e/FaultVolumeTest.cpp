// End-to-end cases of a service that fails now and then, on S3 (moto_server), Google (the
// project's GCS test server) and Azure (Azurite) alike: the mount talks to the service through
// a FAULT INJECTOR (FaultProxy, the project's forwarding proxy that fails the requests a case
// arms it for with a 500, a 503, a dropped or cut connection or bytes that are no HTTP answer,
// before or after the service did the request, or holds them), and what the bucket holds is
// read directly from the service, never through the proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tests/e2e/AzureBucketView.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/MountedVolume.h"

namespace tovi::e2e {
namespace {

using Action = testing::FaultProxy::Action;

std::string Join(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv)
    text += (text.empty() ? "" : " ") + a;
  return text;
}

class FaultVolumeTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    bucket_ = std::make_unique<CloudBucket>(GetParam(), "e2e-fault");
    ASSERT_EQ(bucket_->problem(), "");
    if (bucket_->OnOtherS3Server()) {
      GTEST_SKIP() << "the fault cases put their proxy in front of moto_server only";
    }
    view_ = bucket_->View();
    proxy_ = std::make_unique<testing::FaultProxy>(bucket_->ServicePort());
    Mount({});
  }
  void TearDown() override {
    if (proxy_ != nullptr)
      proxy_->Clear();  // the last uploads go through on the way down
    if (HasFailure() && volume_ != nullptr) {
      std::string log = volume_->Log();
      constexpr size_t kTail = 6000;
      if (log.size() > kTail)
        log = "...\n" + log.substr(log.size() - kTail);
      std::cerr << "--- tovifs output:\n" << log << "\n";
    }
    volume_.reset();
    proxy_.reset();
  }
  // Mounts the bucket (again) through the proxy with `env` added to tovifs' environment.
  void Mount(const std::vector<std::string>& env) {
    volume_.reset();
    std::string error;
    volume_ = bucket_->MountThrough(&error, proxy_->Url(), env);
    ASSERT_NE(volume_, nullptr) << error;
  }
  std::string M(const std::string& name) const { return volume_->M(name); }
  // Runs `argv`; the test fails unless it exits 0. Returns its standard output.
  std::string Run(const std::vector<std::string>& argv) {
    ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << Join(argv) << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
    return r.out;
  }

  std::unique_ptr<CloudBucket> bucket_;
  std::unique_ptr<BucketView> view_;
  std::unique_ptr<testing::FaultProxy> proxy_;
  std::unique_ptr<MountedVolume> volume_;
};

// The request target text of a listing of the provider's service.
const char* ListingTarget(Provider provider) {
  switch (provider) {
    case Provider::kGS:
      return "/o?";
    case Provider::kAzure:
      return "comp=list";
    default:
      return "list-type=2";
  }
}

// One failed answer to a listing or a look-up (answered 500 or 503, or its connection dropped)
// is retried like every other request: ls, stat and cat of names this mount has not seen yet
// answer as if nothing had failed, never EIO.
TEST_P(FaultVolumeTest, OneFailedListingOrLookUpIsRetried) {
  struct Case {
    const char* name;
    Action action;
  };
  const Case kCases[] = {{"answered 500", Action::kServerError},
                         {"answered 503 SlowDown", Action::kSlowDown},
                         {"connection dropped", Action::kDrop}};
  const std::string listing = ListingTarget(GetParam());
  // Every case's directory is stored before the first look-up lists the top (a name stored
  // after that listing is not seen until it expires, as after an ls of the top).
  for (size_t i = 1; i <= std::size(kCases); ++i) {
    const std::string dir = "d" + std::to_string(i);
    ASSERT_TRUE(view_->Put(dir + "/a", "alpha"));
    ASSERT_TRUE(view_->Put(dir + "/b", "beta"));
    ASSERT_TRUE(view_->Put(dir + "/sub/deeper/c", "gamma"));
    ASSERT_TRUE(view_->Put(dir + "/e/f", "delta"));
  }
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "d" + std::to_string(++n);
    struct Step {
      const char* what;
      std::string method, target;  // of the request that fails once
      std::vector<std::string> argv;
      std::string out;
    };
    const Step kSteps[] = {
        {"ls of a directory not listed yet",
         "GET",
         listing,
         {"ls", "-1", M(dir)},
         "a\nb\ne\nsub\n"},
        // (sub is listed ahead once ls has read its parent; deeper is not)
        {"stat of a name in a directory not listed yet",
         "GET",
         listing,
         {"stat", "-c", "%s", M(dir + "/sub/deeper/c")},
         "5\n"},
        {"cat of a file in a directory not listed yet, any request",
         "",
         "",
         {"cat", M(dir + "/e/f")},
         "delta"},
        {"cat of a listed file, any request", "", "", {"cat", M(dir + "/b")}, "beta"},
    };
    for (const Step& step : kSteps) {
      SCOPED_TRACE(step.what);
      const size_t failed_before = proxy_->Failed().size();
      proxy_->Arm({step.method, step.target, c.action, 1});
      EXPECT_EQ(Run(step.argv), step.out);
      EXPECT_EQ(proxy_->Failed().size(), failed_before + 1) << "no request met the fault";
      proxy_->Clear();
    }
  }
}

// Whether the bucket comes to hold `data` under `name` within `seconds` (an upload ends behind
// its close).
bool Holds(BucketView& view, const std::string& name, const std::string& data, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (view.Read(name) != data || !view.Exists(name)) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A create whose answer was lost is still this mount's own. Nothing is sent at the open of a
// new name on S3, Google and Azure alike: the close's upload stores the file (FAULT: the
// connection of that request is cut halfway through the service's answer, after the service
// stored it), and is sent again without a condition the first try's object would fail.
// open(O_CREAT|O_EXCL), as git makes its objects and locks, succeeds, never "File exists" for a
// name nobody else made, and the bucket holds the bytes written; a name another client made
// still gives EEXIST and keeps its bytes, also where this mount listed the directory before
// that name was stored.
TEST_P(FaultVolumeTest, ACreateWhoseAnswerWasLostIsStillThisMountsOwn) {
  // The request that stores an object: Google uploads with POST, the others with PUT.
  const char* store = GetParam() == Provider::kGS ? "POST" : "PUT";
  struct Case {
    const char* name;
    bool made_elsewhere;  // another client stored the name first
  };
  const Case kCases[] = {{"index.lock", false}, {"tmp_obj_ab12", false}, {"taken.lock", true}};
  // The top is listed before another client stores its name: the mount's records then say
  // the name is absent, and only the bucket knows better.
  Run({"ls", volume_->mount()});
  int faulted = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string data = std::string("bytes of ") + c.name;
    if (c.made_elsewhere) {
      ASSERT_TRUE(view_->Put(c.name, "other"));
    }
    const size_t failed_before = proxy_->Failed().size();
    proxy_->Arm({store, c.name, Action::kDropMidAnswer, 1});
    errno = 0;
    const int fd = open(M(c.name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    const int error = errno;
    if (c.made_elsewhere) {
      proxy_->Clear();
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, EEXIST) << std::strerror(error);
      if (fd >= 0)
        close(fd);
      EXPECT_EQ(view_->Read(c.name), "other");
      continue;
    }
    EXPECT_EQ(proxy_->Failed().size(), failed_before) << "the open sent a store of the name";
    ASSERT_GE(fd, 0) << "open(O_CREAT|O_EXCL): " << std::strerror(error);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(close(fd), 0) << std::strerror(errno);
    EXPECT_TRUE(Holds(*view_, c.name, data, 60)) << "the bucket holds: " << view_->Read(c.name);
    proxy_->Clear();
    faulted += proxy_->Failed().size() > failed_before ? 1 : 0;
  }
  EXPECT_EQ(faulted, 2) << "a store of a new name did not meet the fault";
}

// A stop while an upload is still being retried (FAULT: every request that stores the file is
// answered 500 until the case clears the faults) waits for it and says which file it waits for;
// once the service answers, the upload ends, the service exits 0 and the bucket holds the file.
TEST_P(FaultVolumeTest, TheStopNamesTheUploadsItWaitsFor) {
  Mount({"TOVI_UPLOAD_RETRY_SECONDS=120", "TOVI_UPLOAD_RETRY_DELAY_MS=200"});
  const char* store = GetParam() == Provider::kGS ? "POST" : "PUT";
  const std::string data(300000, 'w');
  const int fd = open(M("waited-for.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  proxy_->Arm({store, "waited-for.bin", Action::kServerError, 0});
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(close(fd), 0) << "a close that does not wait reported the refused upload";
  int status = -2;
  std::thread stop([&] { status = volume_->StopWith(SIGTERM); });
  // The faults stay until the stop waits and a store of the file has met one: on a busy
  // machine the stop can begin before the upload's first request goes out.
  std::string waiting;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const std::string log = volume_->Log();
    const size_t at = log.find("Waiting for");
    if (at != std::string::npos && waiting.empty()) {
      waiting = log.substr(at, log.find('\n', at) - at);
    }
    if (!waiting.empty() && !proxy_->Failed().empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  proxy_->Clear();
  stop.join();
  EXPECT_NE(waiting.find("waited-for.bin"), std::string::npos)
      << "the stop's wait does not name the upload: '" << waiting << "'";
  EXPECT_FALSE(proxy_->Failed().empty()) << "no upload met the fault";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Holds(*view_, "waited-for.bin", data, 30));
}

// The names `ls -1A` shows in `dir`; nullopt, with ls's complaint in `error`, when ls fails.
std::optional<std::set<std::string>> LsNames(const std::string& dir, std::string* error) {
  const ProgramResult r = RunProgram({"ls", "-1A", dir});
  if (r.status != 0) {
    *error = r.err;
    return std::nullopt;
  }
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    names.insert(line);
  return names;
}

// A directory whose marker the service refuses at first: mkdir answered 0, so the marker is
// tried again behind it until the service takes it, and the bucket then holds the directory.
// FAULT: every store of the marker is answered 500 until the log says that the marker's write
// failed (its request's own few tries are over). (The first failed write, after the request's own few tries, ended it: the
// directory vanished from the mount and never reached the bucket.)
TEST_P(FaultVolumeTest, ADirectoryWhoseMarkerIsRefusedAtFirstIsStoredOnceTheServiceTakesIt) {
  Mount({"TOVI_OPTIONS=debugtest retry-multiplier=0.2", "TOVI_UPLOAD_RETRY_SECONDS=120",
         "TOVI_UPLOAD_RETRY_DELAY_MS=200", "TOVI_LOG=warning"});
  const char* store = GetParam() == Provider::kGS ? "POST" : "PUT";
  proxy_->Arm({store, "made-here", Action::kServerError, 0});
  ASSERT_EQ(mkdir(M("made-here").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(PollFor(120, [&] {
    const std::string log = volume_->Log();
    return log.find("directory marker of") != std::string::npos;
  })) << "no store of the marker failed\n" << volume_->Log();
  proxy_->Clear();
  EXPECT_TRUE(PollFor(60, [&] { return view_->IsDirectory("made-here"); }))
      << "mkdir answered 0; the bucket never held the directory\n" << volume_->Log();
  struct stat st;
  ASSERT_EQ(stat(M("made-here").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A file this mount wrote stays in its directory's listing at every moment while its upload
// is held up, with listings that expire after two seconds (so that the directory is listed
// from the bucket again and again while the bucket has no object of the file), and once the
// upload has stored it. FAULT: the service's answers to the stores of the file come a byte at a
// time, or every store of it is answered 500 and tried again until the case clears the fault.
// Another client's new name still shows in the same listings. The protection of this mount's
// creates is one second, so the file outlives it while its upload lasts (a large file written
// for longer than the protection dropped out of ls once the window had passed).
TEST_P(FaultVolumeTest, AWrittenFileStaysListedWhileItsUploadIsHeldUpAndAfter) {
  constexpr auto kListingExpiry = std::chrono::seconds(2);  // clouddirtimeout below
  Mount({"TOVI_OPTIONS=debugtest clouddirtimeout=2 notification_create_protection_secs=1",
         "TOVI_UPLOAD_RETRY_SECONDS=300", "TOVI_UPLOAD_RETRY_DELAY_MS=200"});
  const char* store = GetParam() == Provider::kGS ? "POST" : "PUT";
  struct Case {
    const char* name;
    Action action;
    int trickle_ms;
    size_t size;
    bool untouched_first;  // nothing looks at the directory for four expiries after the close
  };
  const Case kCases[] = {{"trickled.bin", Action::kTrickle, 20, 6u << 20, false},
                         {"refused.bin", Action::kServerError, 0, 300000, true}};
  ASSERT_TRUE(view_->Put("held/before", "b"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = M("held");
    const std::string data = RandomBytes(c.size, static_cast<unsigned>(c.size));
    std::string error;
    ASSERT_TRUE(LsNames(dir, &error).has_value()) << error;  // the directory's listing is cached
    const size_t failed_before = proxy_->Failed().size();
    proxy_->Arm({store, c.name, c.action, 0, c.trickle_ms});
    const int fd = open((dir + "/" + c.name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(close(fd), 0) << std::strerror(errno);
    if (c.untouched_first) {
      // Left alone for four expiries (a wait on the clock, which a slow machine only makes
      // longer), the records of the directory and the file expire, while the work elsewhere on
      // the mount runs the record store's collection of expired records.
      const auto quiet_end = std::chrono::steady_clock::now() + 4 * kListingExpiry;
      for (int i = 0; std::chrono::steady_clock::now() < quiet_end; ++i) {
        const std::string busy = M("busy-" + std::to_string(i));
        ASSERT_EQ(mkdir(busy.c_str(), 0755), 0) << std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    // Listed again and again while the upload is held up: at least for four expiries of the
    // listing (a wait on the clock, which a slow machine only makes longer) and until the fault
    // has met a store of the file; then the fault is cleared, and the file is listed until the
    // bucket holds it and for four more expiries (now by the bucket's listing).
    const std::string other = std::string("elsewhere-") + c.name;
    ASSERT_TRUE(view_->Put("held/" + other, "o"));
    bool other_seen = false;
    bool cleared = false;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(240);
    std::optional<std::chrono::steady_clock::time_point> stored;
    while (!stored.has_value() || std::chrono::steady_clock::now() < *stored + 4 * kListingExpiry) {
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << (cleared ? "the bucket never held the file"
                      : "no store met the fault, or the other client's name never showed");
      const auto names = LsNames(dir, &error);
      ASSERT_TRUE(names.has_value()) << "ls failed: " << error;
      ASSERT_EQ(names->count(c.name), 1u)
          << "the file is missing from its directory's listing "
          << (stored.has_value() ? "after its upload" : "while its upload is held up");
      other_seen = other_seen || names->count(other) > 0;
      struct stat st;
      ASSERT_EQ(lstat((dir + "/" + c.name).c_str(), &st), 0) << std::strerror(errno);
      if (!cleared && other_seen && proxy_->Failed().size() > failed_before &&
          std::chrono::steady_clock::now() >= start + 4 * kListingExpiry) {
        proxy_->Clear();
        cleared = true;
      }
      if (cleared && !stored.has_value() && view_->Exists("held/" + std::string(c.name)) &&
          view_->Read("held/" + std::string(c.name)) == data) {
        stored = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

// A directory moved while a file in it is still being stored behind its close (FAULT: the
// proxy holds the file's store until the move has begun): the move takes the file once its
// upload has ended, and the bucket holds it under the new name only. Before, the move's copy
// of the file found no object and the move stopped halfway (Azure seen under load).
TEST_P(FaultVolumeTest, ADirectoryMovedWhileAFileInItIsStillBeingStoredTakesTheFile) {
  const char* store = GetParam() == Provider::kGS ? "POST" : "PUT";
  const char* kName = "held-inside.bin";
  ASSERT_EQ(mkdir(M("moving").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(WriteFile(M("moving/first.txt"), "first\n"));
  ASSERT_TRUE(PollFor(120, [&] { return view_->Read("moving/first.txt") == "first\n"; }));
  const std::string data = RandomBytes(200000, 23);
  proxy_->Arm({store, kName, Action::kHold, 1});
  ASSERT_TRUE(WriteFile(M(std::string("moving/") + kName), data));
  ASSERT_TRUE(PollFor(120, [&] { return !proxy_->Failed().empty(); }))
      << "the file's store never reached the service";
  int rc = -1;
  int error = 0;
  std::thread mover([&] {
    rc = rename(M("moving").c_str(), M("moved").c_str());
    error = errno;
  });
  // The move reaches the file while its store is held (a slow machine only makes the move
  // later, and the case then passes without the hold mattering).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  proxy_->Release();
  mover.join();
  ASSERT_EQ(rc, 0) << std::strerror(error);
  EXPECT_TRUE(ReadFile(M(std::string("moved/") + kName)) == data);
  EXPECT_EQ(ReadFile(M("moved/first.txt")), "first\n");
  EXPECT_TRUE(PollFor(120, [&] { return view_->Read(std::string("moved/") + kName) == data; }))
      << "the bucket never held the file under its new name";
  EXPECT_TRUE(PollFor(120, [&] {
    const auto keys = view_->Keys("moving/");
    return keys.has_value() && keys->empty();
  })) << "keys left under the old name: " << ::testing::PrintToString(view_->Keys("moving/"));
  struct stat st;
  EXPECT_NE(lstat(M("moving").c_str(), &st), 0);
}

// A directory move whose deletes of the old names fail (FAULT: every delete under the old name
// is answered 500, or cut halfway through the service's answer, after the service deleted),
// on the running mount: whether mv reports the failure or not, at once every file reads its
// bytes under a name listed in its directory, and every name listed reads (Google and Azure
// delete each old name as the move goes; S3 queues its deletes, which may fail later).
TEST_P(FaultVolumeTest, AMoveWhoseDeletesFailLeavesEveryFileReadableUnderAListedName) {
  struct Case {
    const char* name;
    Action action;
  };
  const Case kCases[] = {
      {"deletes answered 500", Action::kServerError},
      {"deletes' answers cut after the service deleted", Action::kDropMidAnswer}};
  constexpr int kFiles = 30;
  // Every case's tree is in the bucket before the mount lists the top.
  std::map<std::string, std::string> data;  // file name in a tree -> bytes
  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    data[name] = "bytes of " + name + RandomBytes(20 + i, i);
    for (size_t n = 1; n <= std::size(kCases); ++n) {
      objects.emplace_back("mvsrc" + std::to_string(n) + "/" + name, data[name]);
    }
  }
  ASSERT_TRUE(view_->PutAll(objects, 8));
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string src = "mvsrc" + std::to_string(n);
    const std::string dst = "mvdst" + std::to_string(n);
    ASSERT_EQ(RunProgram({"ls", M(src)}).status, 0);  // listed once, as a user would
    proxy_->Arm({"DELETE", src, c.action, 0});
    const ProgramResult mv = RunProgram({"mv", M(src), M(dst)});
    proxy_->Clear();
    if (GetParam() != Provider::kS3) {
      EXPECT_FALSE(proxy_->Failed().empty()) << "no delete met the fault";
    }
    std::set<std::string> old_listed;
    std::set<std::string> new_listed;
    for (const auto& [dir, names] : {std::pair{src, &old_listed}, std::pair{dst, &new_listed}}) {
      const ProgramResult ls = RunProgram({"ls", "-1", M(dir)});
      size_t start = 0;
      for (size_t end; ls.status == 0 && (end = ls.out.find('\n', start)) != std::string::npos;
           start = end + 1) {
        names->insert(ls.out.substr(start, end - start));
      }
    }
    std::vector<std::string> lost;
    std::vector<std::string> unread;
    for (const auto& [name, bytes] : data) {
      const bool old_reads = old_listed.count(name) > 0 && ReadFile(M(src + "/" + name)) == bytes;
      const bool new_reads = new_listed.count(name) > 0 && ReadFile(M(dst + "/" + name)) == bytes;
      if (!old_reads && !new_reads)
        lost.push_back(name);
      if (old_listed.count(name) > 0 && !old_reads)
        unread.push_back(src + "/" + name);
      if (new_listed.count(name) > 0 && !new_reads)
        unread.push_back(dst + "/" + name);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " files read under neither name, first "
                              << (lost.empty() ? "" : lost.front()) << "; mv: " << mv.status << " "
                              << mv.err;
    EXPECT_TRUE(unread.empty()) << unread.size() << " listed names do not read, first "
                                << (unread.empty() ? "" : unread.front()) << "; mv: " << mv.status
                                << " " << mv.err;
  }
}

// The lines of `log` at ERROR.
std::vector<std::string> ErrorLines(const std::string& log) {
  std::vector<std::string> lines;
  for (size_t at = log.find("[ERROR]"); at != std::string::npos; at = log.find("[ERROR]", at + 1))
    lines.push_back(log.substr(at, log.find('\n', at) - at));
  return lines;
}

// The recovery file that an ERROR line about `name` says keeps its bytes ("kept in FILE"), or "".
std::string KeptIn(const std::string& log, const std::string& name) {
  for (const std::string& line : ErrorLines(log)) {
    const size_t at = line.find("kept in ");
    if (line.find(name) != std::string::npos && at != std::string::npos)
      return line.substr(at + 8);
  }
  return "";
}

// The request target text of a read of the object `name`'s bytes (Google's media download; the
// others' GET of the object).
std::string ReadTarget(Provider provider, const std::string& name) {
  return provider == Provider::kGS ? name + "?alt=media" : name;
}

// A rewrite in place of a stored file merges at its store: the stored object is read back and
// the rewrites laid over it. One failed read of the stored object (FAULT: the GET of its bytes
// answered 500, cut halfway through the service's answer, or answered with bytes that are no
// HTTP answer) is tried again like every other request: the fsync, and with
// TOVI_UPLOAD_BLOCKING_CLOSE=1 the close, answer 0 and the bucket holds the rewrite. (S3 and
// Google took the one failed read for the merge's failure: fsync answered EIO, and a blocking
// close answered EIO and dropped the rewrite.)
TEST_P(FaultVolumeTest, OneFailedReadOfTheStoredObjectInAMergeIsTriedAgain) {
  struct Case {
    const char* name;
    Action action;
  };
  const Case kCases[] = {{"answered 500", Action::kServerError},
                         {"answer cut", Action::kDropMidAnswer},
                         {"unreadable answer", Action::kGarbageAfterApply}};
  const std::string patch(300, 'P');
  // Every case's object is stored before the mount lists the top (a name stored after that
  // listing is not seen until it expires).
  const auto object = [](int n) {
    return std::pair{"merged" + std::to_string(n) + ".bin", RandomBytes(1500000, 700 + n)};
  };
  for (int i = 1; i <= 2 * static_cast<int>(std::size(kCases)); ++i) {
    ASSERT_TRUE(view_->Put(object(i).first, object(i).second));
  }
  int n = 0;
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "with closes that wait" : "stored by fsync");
    if (blocking) {
      ASSERT_NO_FATAL_FAILURE(Mount({"TOVI_UPLOAD_BLOCKING_CLOSE=1"}));
    }
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      auto [name, expected] = object(++n);
      struct stat st;
      ASSERT_TRUE(PollFor(60, [&] {
        return stat(M(name).c_str(), &st) == 0 && st.st_size == static_cast<off_t>(expected.size());
      })) << name;
      const int fd = open(M(name).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const off_t at = 1000000;
      ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), at), static_cast<ssize_t>(patch.size()));
      expected.replace(static_cast<size_t>(at), patch.size(), patch);
      const size_t failed_before = proxy_->Failed().size();
      proxy_->Arm({"GET", ReadTarget(GetParam(), name), c.action, 1});
      if (!blocking) {
        EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
      }
      EXPECT_EQ(close(fd), 0) << std::strerror(errno);
      proxy_->Clear();
      EXPECT_EQ(proxy_->Failed().size(), failed_before + 1) << "no read met the fault";
      EXPECT_TRUE(Holds(*view_, name, expected, 60)) << "the bucket does not hold the rewrite";
    }
  }
  const std::vector<std::string> errors = ErrorLines(volume_->Log());
  EXPECT_TRUE(errors.empty()) << errors.size() << " ERROR lines, the first: " << errors.front();
}

// A rewrite whose store cannot read the stored object for longer than the reads' tries (FAULT:
// every GET of the object's bytes is answered 500), with TOVI_UPLOAD_BLOCKING_CLOSE=1: the close
// answers EIO, the bucket keeps the old bytes, and the rewrite is kept in the recovery file an
// ERROR line names (the stored bytes could not be read, so the file holds the rewrite at its
// offset and a list of the stretches it covers beside it). The rewrite was dropped without a
// word.
TEST_P(FaultVolumeTest, ARewriteWhoseCloseCannotReadTheStoredObjectIsKept) {
  ASSERT_NO_FATAL_FAILURE(Mount({"TOVI_UPLOAD_BLOCKING_CLOSE=1"}));
  const std::string name = "unreadable.bin";
  const std::string old_version = RandomBytes(1500000, 801);
  ASSERT_TRUE(view_->Put(name, old_version));
  struct stat st;
  ASSERT_TRUE(PollFor(60, [&] {
    return stat(M(name).c_str(), &st) == 0 && st.st_size == static_cast<off_t>(old_version.size());
  }));
  const std::string patch(300, 'K');
  const off_t at = 700000;
  const int fd = open(M(name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), at), static_cast<ssize_t>(patch.size()));
  proxy_->Arm({"GET", ReadTarget(GetParam(), name), Action::kServerError, 0});
  errno = 0;
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  proxy_->Clear();
  EXPECT_FALSE(proxy_->Failed().empty()) << "no read met the fault";
  EXPECT_EQ(view_->Read(name), old_version);
  const std::string kept = KeptIn(volume_->Log(), name);
  ASSERT_NE(kept, "") << "no ERROR line names a recovery file of the rewrite\n" << volume_->Log();
  const std::string bytes = ReadFile(kept);
  ASSERT_EQ(bytes.size(), old_version.size());
  EXPECT_EQ(bytes.substr(static_cast<size_t>(at), patch.size()), patch);
  EXPECT_EQ(ReadFile(kept + ".ranges"), std::to_string(at) + " " + std::to_string(patch.size()) + "\n");
}

// A rewrite whose read of the stored object is held up for longer than an answer may take
// (FAULT: the proxy holds the GET of the object's bytes for 35 seconds): the read is tried
// again, the close answers 0, the bucket holds the rewrite, and nothing is logged at ERROR (a
// try that another try follows is no error the user must act on; S3 and Google logged the
// merge's failure, and S3 "The upload of ... failed; its cache entry expires").
TEST_P(FaultVolumeTest, ARewriteWhoseReadIsHeldUpLogsNoError) {
  const std::string name = "heldread.bin";
  std::string expected = RandomBytes(1500000, 901);
  ASSERT_TRUE(view_->Put(name, expected));
  struct stat st;
  ASSERT_TRUE(PollFor(60, [&] {
    return stat(M(name).c_str(), &st) == 0 && st.st_size == static_cast<off_t>(expected.size());
  }));
  const std::string patch(300, 'H');
  const off_t at = 1200000;
  const int fd = open(M(name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), at), static_cast<ssize_t>(patch.size()));
  expected.replace(static_cast<size_t>(at), patch.size(), patch);
  proxy_->Arm({"GET", ReadTarget(GetParam(), name), Action::kHold, 1});
  int rc = -1;
  int error = 0;
  std::thread closer([&] {
    rc = close(fd);
    error = errno;
  });
  const bool held = PollFor(120, [&] { return !proxy_->Failed().empty(); });
  // The hold itself is the fault: the read waits this long, whatever the machine's load.
  if (held)
    std::this_thread::sleep_for(std::chrono::seconds(35));
  proxy_->Release();
  closer.join();
  proxy_->Clear();
  EXPECT_TRUE(held) << "no read met the fault";
  EXPECT_EQ(rc, 0) << std::strerror(error);
  EXPECT_TRUE(Holds(*view_, name, expected, 120)) << "the bucket does not hold the rewrite";
  ASSERT_EQ(stat(M(name).c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
  const std::vector<std::string> errors = ErrorLines(volume_->Log());
  EXPECT_TRUE(errors.empty()) << errors.size() << " ERROR lines, the first: " << errors.front();
}

// Google with composed uploads (GS_SPEEDUP=1): a file of several parts is composed from its
// part objects at its store. A compose the service made but whose answer was lost (FAULT: the
// compose's answer cut halfway, answered 500 after the service composed, or answered with bytes
// that are no HTTP answer) is this upload's own: a new file (stored only where the name is
// absent, so the next try is refused) and a rewrite of a stored file (merged at its close) are
// stored, stat shows their size, nothing is logged at ERROR and no recovery file is written.
// (The upload was given up: stat EIO, "the object keeps its previous content" while it held the
// new bytes; a rewrite's next try met its own compose's generation, "replaced by another
// writer: not merged".)
TEST_P(FaultVolumeTest, AComposeWhoseAnswerWasLostIsThisUploadsOwn) {
  if (GetParam() != Provider::kGS)
    GTEST_SKIP() << "composed uploads are Google's";
  ASSERT_NO_FATAL_FAILURE(Mount({"GS_SPEEDUP=1"}));
  struct Case {
    const char* name;
    bool rewrite;  // a stored file rewritten in place, else a new file
    Action action;
    bool fsync;  // stored by fsync before the close, else behind the close
  };
  const Case kCases[] = {
      {"new file, answer cut, behind the close", false, Action::kDropMidAnswer, false},
      {"new file, 500 after the compose, fsync", false, Action::kServerErrorAfterApply, true},
      {"new file, unreadable answer, behind the close", false, Action::kGarbageAfterApply, false},
      {"rewrite, answer cut, fsync", true, Action::kDropMidAnswer, true},
      {"rewrite, 500 after the compose, behind the close", true, Action::kServerErrorAfterApply,
       false},
      {"rewrite, unreadable answer, fsync", true, Action::kGarbageAfterApply, true},
  };
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string patch(400, 'C');
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "composed" + std::to_string(++n) + ".bin";
    std::string expected = RandomBytes(17 * kMiB + 5, 1000 + n);
    int fd = -1;
    if (c.rewrite) {
      ASSERT_TRUE(view_->Put(name, expected));
      struct stat st;
      ASSERT_TRUE(PollFor(60, [&] {
        return stat(M(name).c_str(), &st) == 0 &&
               st.st_size == static_cast<off_t>(expected.size());
      }));
      fd = open(M(name).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const off_t at = 12 * kMiB + 7;
      ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), at), static_cast<ssize_t>(patch.size()));
      expected.replace(static_cast<size_t>(at), patch.size(), patch);
    } else {
      fd = open(M(name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(write(fd, expected.data(), expected.size()), static_cast<ssize_t>(expected.size()));
    }
    const size_t failed_before = proxy_->Failed().size();
    proxy_->Arm({"POST", name + "/compose", c.action, 1});
    if (c.fsync) {
      EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
    }
    EXPECT_EQ(close(fd), 0) << std::strerror(errno);
    EXPECT_TRUE(Holds(*view_, name, expected, 120)) << "the bucket does not hold the file";
    if (c.fsync) {
      EXPECT_EQ(proxy_->Failed().size(), failed_before + 1) << "no compose met the fault";
      struct stat st;
      ASSERT_EQ(stat(M(name).c_str(), &st), 0) << std::strerror(errno);
      EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
    } else {
      EXPECT_TRUE(PollFor(120, [&] { return proxy_->Failed().size() > failed_before; }))
          << "no compose met the fault";
    }
  }
  // The stop waits for the uploads behind the closes: none of them may be given up.
  EXPECT_EQ(volume_->Stop(), 0);
  const std::vector<std::string> errors = ErrorLines(volume_->Log());
  EXPECT_TRUE(errors.empty()) << errors.size() << " ERROR lines, the first: " << errors.front();
}

// Google with composed uploads (GS_SPEEDUP=1): part objects the upload cannot remove after the
// compose (FAULT: every delete of them fails) leave the file stored, and one ERROR line says
// where they stay, as nothing removes them later. (It said only that they were not removed.)
TEST_P(FaultVolumeTest, PartObjectsThatCannotBeRemovedAreNamedWhereTheyStay) {
  if (GetParam() != Provider::kGS)
    GTEST_SKIP() << "composed uploads are Google's";
  ASSERT_NO_FATAL_FAILURE(Mount({"GS_SPEEDUP=1"}));
  const std::string kParts = "tmp_tovi_upload";  // how the part objects' names begin
  proxy_->Arm({"DELETE", kParts, Action::kServerError, 0});
  const std::string expected = RandomBytes((size_t{17} << 20) + 5, 1100);
  ASSERT_TRUE(WriteFile(M("parts.bin"), expected));
  EXPECT_TRUE(Holds(*view_, "parts.bin", expected, 120)) << "the bucket does not hold the file";
  EXPECT_EQ(volume_->Stop(), 0);
  const std::vector<std::string> errors = ErrorLines(volume_->Log());
  ASSERT_EQ(errors.size(), 1u) << volume_->Log();
  EXPECT_NE(errors[0].find("parts.bin"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("/" + kParts + "_"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("stay in the bucket until removed"), std::string::npos) << errors[0];
}

// Google with composed uploads (GS_SPEEDUP=1): a rewrite of a stored file of several parts is
// composed over the generation it was opened at. Another writer's store that lands while the
// rewrite's compose is on its way (FAULT: the proxy holds the compose until the other store is
// made) is not composed over: the fsync answers EIO, the bucket keeps the other writer's bytes,
// and the rewrite is kept in the recovery file an ERROR line names. (The compose went without a
// condition and replaced the other writer's object with the rewrite of the bytes it had
// replaced.)
TEST_P(FaultVolumeTest, AComposedRewriteNeverReplacesAnotherWritersStore) {
  if (GetParam() != Provider::kGS)
    GTEST_SKIP() << "composed uploads are Google's";
  ASSERT_NO_FATAL_FAILURE(Mount({"GS_SPEEDUP=1"}));
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string name = "composed-over.bin";
  const std::string old_bytes = RandomBytes(17 * kMiB + 5, 1201);
  const std::string theirs = RandomBytes(kMiB + 3, 1202);
  ASSERT_TRUE(view_->Put(name, old_bytes));
  struct stat st;
  ASSERT_TRUE(PollFor(60, [&] {
    return stat(M(name).c_str(), &st) == 0 && st.st_size == static_cast<off_t>(old_bytes.size());
  }));
  const int fd = open(M(name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string patch(400, 'W');
  const off_t at = 12 * kMiB + 7;
  ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), at), static_cast<ssize_t>(patch.size()));
  proxy_->Arm({"POST", name + "/compose", Action::kHold, 1});
  int rc = 0;
  int error = 0;
  std::thread syncer([&] {
    rc = fsync(fd);
    error = errno;
  });
  const bool held = PollFor(120, [&] { return !proxy_->Failed().empty(); });
  EXPECT_TRUE(view_->Put(name, theirs));
  proxy_->Release();
  syncer.join();
  proxy_->Clear();
  close(fd);
  ASSERT_TRUE(held) << "no compose met the fault";
  EXPECT_EQ(rc, -1) << "the fsync answered success for a rewrite not stored";
  EXPECT_EQ(error, EIO) << std::strerror(error);
  EXPECT_TRUE(view_->Read(name) == theirs) << "the other writer's object was composed over";
  // The close stores the kept rewrite again, refused as well, and the bytes go to the recovery
  // file once no later try can store them.
  std::string kept;
  EXPECT_TRUE(PollFor(60, [&] {
    kept = KeptIn(volume_->Log(), name);
    return !kept.empty();
  })) << "no ERROR line names a recovery file of the rewrite";
  const std::string bytes = ReadFile(kept);
  ASSERT_GE(bytes.size(), static_cast<size_t>(at) + patch.size());
  EXPECT_EQ(bytes.substr(static_cast<size_t>(at), patch.size()), patch);
}

// A truncating rewrite of a stored file whose store another writer's overtook (FAULT: the proxy
// holds the store while the other writer stores the name) is not stored over it: the fsync
// answers EIO and the bucket keeps the other writer's bytes. On S3 the service takes If-Match
// only without the ETag's quotes (FAULT: the proxy answers 412 in moto's place to every PUT
// whose If-Match is quoted, as Ceph's gateway 16 does): the mount's probe finds the bare form
// and its stores still carry the condition (it took If-Match for refused, stores went without
// it, and the other writer's bytes were replaced with the fsync answering 0).
TEST_P(FaultVolumeTest, ARewriteOvertakenByAnotherWritersStoreLeavesItStored) {
  if (GetParam() == Provider::kS3)
    proxy_->Arm(testing::FaultProxy::RefuseIfMatch("PUT", "\""));
  ASSERT_NO_FATAL_FAILURE(Mount({}));
  const std::string name = "overtaken.txt";
  ASSERT_EQ(ErrnoName(WriteErrno(M(name), O_WRONLY | O_CREAT | O_TRUNC, "first version\n")), "0");
  ASSERT_TRUE(Holds(*view_, name, "first version\n", 60)) << view_->Read(name);
  // Rewritten over its own version, twice: each store builds on the one before.
  for (const char* bytes : {"second version\n", "third version!\n"}) {
    ASSERT_EQ(ErrnoName(WriteErrno(M(name), O_WRONLY | O_TRUNC, bytes)), "0");
    ASSERT_TRUE(Holds(*view_, name, bytes, 60)) << view_->Read(name);
  }
  // The last rewrite's store is held (FAULT) while the other writer stores the name. (Only the
  // store: S3's carries If-Match, Azure's Put Blob its blob type, Google's is a POST; a metadata
  // write of an earlier store still on its way is not held.)
  const int fd = open(M(name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, "FOURTH version\n", 15), 15);
  const size_t failed_before = proxy_->Failed().size();
  testing::FaultProxy::Fault store;
  store.method = GetParam() == Provider::kGS ? "POST" : "PUT";
  store.target = name;
  store.action = Action::kHold;
  store.times = 1;
  store.header = GetParam() == Provider::kS3      ? "if-match"
                 : GetParam() == Provider::kAzure ? "x-ms-blob-type"
                                                  : "";
  proxy_->Arm(store);
  int rc = 0;
  int error = 0;
  std::thread syncer([&] {
    rc = fsync(fd);
    error = errno;
  });
  const bool held = PollFor(120, [&] { return proxy_->Failed().size() > failed_before; });
  const std::string theirs = "theirs, stored meanwhile\n";
  EXPECT_TRUE(view_->Put(name, theirs));
  proxy_->Release();
  syncer.join();
  close(fd);
  ASSERT_TRUE(held) << "no store met the fault";
  EXPECT_EQ(rc, -1) << "the fsync answered success for a rewrite not stored";
  EXPECT_EQ(error, EIO) << std::strerror(error);
  EXPECT_TRUE(view_->Read(name) == theirs)
      << "the other writer's object was replaced: " << view_->Read(name);
  volume_->Stop();
  EXPECT_TRUE(view_->Read(name) == theirs) << "the other writer's object was replaced";
}

// Azure: a rewrite of a blob of several blocks commits the blocks it kept by their ids over the
// version their list was read at (If-Match). A commit the service made but whose answer was
// lost (FAULT: the Put Block List answered 500 after the service committed, cut halfway, or
// answered with bytes that are no HTTP answer) is this rewrite's own: its next try, refused
// since the blob's ETag moved on, finds the commit's token on the blob. The close (or the fsync)
// answers 0, stat shows the size, the bucket holds the rewrite, nothing is logged at ERROR and
// no recovery file is written. (The retry's 412 was taken for another writer: stat EIO and a
// recovery file with only the written ranges, while the blob held the rewrite.)
TEST_P(FaultVolumeTest, ABlockListCommitWhoseAnswerWasLostIsThisRewritesOwn) {
  if (GetParam() != Provider::kAzure)
    GTEST_SKIP() << "block lists are Azure's";
  auto* azure = dynamic_cast<AzureView*>(view_.get());
  ASSERT_NE(azure, nullptr);
  struct Case {
    const char* name;
    Action action;
    bool fsync;
  };
  const Case kCases[] = {
      {"500 after the commit, behind the close", Action::kServerErrorAfterApply, false},
      {"answer cut, fsync", Action::kDropMidAnswer, true},
      {"unreadable answer, behind the close", Action::kGarbageAfterApply, false},
      {"500 after the commit, fsync", Action::kServerErrorAfterApply, true},
  };
  const std::string patch(500, 'B');
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "blocks" + std::to_string(++n) + ".bin";
    std::string expected = RandomBytes(7900000, 1100 + n);
    // Stored through the mount: a blob of blocks, as the mount's uploads make them.
    ASSERT_TRUE(WriteFile(M(name), expected));
    ASSERT_TRUE(Holds(*view_, name, expected, 120));
    ASSERT_GT(azure->CommittedBlocks(name), 1) << "the blob is not one of several blocks";
    const int fd = open(M(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const off_t at = 6000000;
    ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), at), static_cast<ssize_t>(patch.size()));
    expected.replace(static_cast<size_t>(at), patch.size(), patch);
    const size_t failed_before = proxy_->Failed().size();
    proxy_->Arm({"PUT", name + "?comp=blocklist", c.action, 1});
    if (c.fsync) {
      EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
    }
    EXPECT_EQ(close(fd), 0) << std::strerror(errno);
    EXPECT_TRUE(Holds(*view_, name, expected, 120)) << "the bucket does not hold the rewrite";
    EXPECT_TRUE(PollFor(120, [&] { return proxy_->Failed().size() > failed_before; }))
        << "no commit met the fault";
    proxy_->Clear();
    if (c.fsync) {
      struct stat st;
      ASSERT_EQ(stat(M(name).c_str(), &st), 0) << std::strerror(errno);
      EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
    }
  }
  EXPECT_EQ(volume_->Stop(), 0);
  const std::vector<std::string> errors = ErrorLines(volume_->Log());
  EXPECT_TRUE(errors.empty()) << errors.size() << " ERROR lines, the first: " << errors.front();
}

// A directory move that fails half-way (the service refuses every copy to one name of it: a
// FAULT of the proxy) moves nothing for good: what moved goes back, so the tree stands whole
// under its old name with its hard links (a further name inside whose first name lies outside,
// and a first name inside with a further name outside), the new name is gone, and so it stays
// on a fresh mount. Once the service copies again, the tree moves whole.
TEST_P(FaultVolumeTest, AFailedDirectoryMoveLeavesTheTreeWhole) {
  auto sh = [&](const std::string& script) {
    return RunProgram({"bash", "-c", "set -e; cd '" + volume_->mount() + "' && " + script});
  };
  auto lstat_of = [](const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
    return st;
  };
  ASSERT_EQ(sh("mkdir d && for i in 1 2 3 4 5 6; do echo \"plain $i\" > d/p$i; done && "
               "echo outside > o && ln o d/further && echo inside > d/first && ln d/first f")
                .status,
            0);
  // The copy of d/p4 to e/p4, as each service asks for it.
  testing::FaultProxy::Fault copy{"PUT", "/e/p4", Action::kServerError, 0};
  if (GetParam() == Provider::kS3) copy.header = "x-amz-copy-source";
  if (GetParam() == Provider::kAzure) copy.header = "x-ms-copy-source";
  if (GetParam() == Provider::kGS) {
    copy.method = "POST";
    copy.target = "p4/rewriteTo/";
  }
  proxy_->Arm(copy);
  const ProgramResult moved = sh("mv d e");
  proxy_->Clear();
  EXPECT_NE(moved.status, 0) << "the move was reported done";
  EXPECT_FALSE(proxy_->Failed().empty()) << "no copy met the fault";
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(lstat_of(M("e")).st_mode, 0u) << "the new name stayed";
    std::set<std::string> names;
    const ProgramResult ls = RunProgram({"ls", "-1", M("d")});
    std::istringstream lines(ls.out);
    for (std::string line; std::getline(lines, line);) names.insert(line);
    EXPECT_EQ(names,
              (std::set<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "further", "first"}));
    for (int i = 1; i <= 6; ++i) {
      EXPECT_EQ(ReadFile(M("d/p" + std::to_string(i))), "plain " + std::to_string(i) + "\n");
    }
    const std::vector<std::vector<std::string>> links = {{"o", "d/further", "outside\n"},
                                                         {"d/first", "f", "inside\n"}};
    for (const auto& link : links) {
      for (size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(ReadFile(M(link[n])), link[2]) << link[n];
        EXPECT_EQ(lstat_of(M(link[n])).st_nlink, 2u) << link[n];
      }
      EXPECT_EQ(lstat_of(M(link[0])).st_ino, lstat_of(M(link[1])).st_ino) << link[0];
    }
  };
  check("on the mount");
  Mount({});
  check("on a fresh mount");
  ASSERT_EQ(sh("mv d e").status, 0);
  EXPECT_EQ(ReadFile(M("e/p4")), "plain 4\n");
  EXPECT_EQ(ReadFile(M("f")), "inside\n");
  EXPECT_EQ(ReadFile(M("e/further")), "outside\n");
}

// A listing of a directory sent before a change this mount makes in it (an unlink, a rename
// inside it, a create), whose answer reaches the mount only after the change's records have
// aged (FAULT: the proxy holds the service's answer), keeps the change: once that listing has
// returned, ls and stat show the change at once, never the older view the listing brought.
//
// Records expire after kExpiry seconds here. Each directory's own record is expired by hand
// (the cache reset of that record alone) while the names in it stay current, so that its ls
// lists it from the service while the change, made meanwhile, is answered from the records.
TEST_P(FaultVolumeTest, AListingAnsweredAfterAChangeKeepsTheChange) {
  constexpr int kExpiry = 4;
  Mount({"TOVI_OPTIONS=debugtest clouddirtimeout=" + std::to_string(kExpiry)});
  struct Case {
    const char* dir;
    const char* change;  // a shell command run in the directory
    std::set<std::string> listed;
    const char* gone;  // a name stat finds gone afterwards, or ""
    std::pair<const char*, const char*> held;  // a name and what it reads afterwards
  };
  const Case kCases[] = {
      {"unlinked", "rm a", {"b"}, "a", {"b", "beta\n"}},
      {"renamed", "mv a c", {"b", "c"}, "a", {"c", "alpha\n"}},
      {"created", "echo new > n", {"a", "b", "n"}, "", {"n", "new\n"}},
  };
  auto names_in = [&](const std::string& dir) {
    std::set<std::string> names;
    std::istringstream lines(Run({"ls", "-1", M(dir)}));
    for (std::string line; std::getline(lines, line);) names.insert(line);
    return names;
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(RunProgram({"bash", "-c",
                          "set -e; mkdir '" + M(c.dir) + "' && cd '" + M(c.dir) +
                              "' && echo alpha > a && echo beta > b"})
                  .status,
              0);
    ASSERT_TRUE(PollFor(120, [&] {
      return view_->Read(std::string(c.dir) + "/a") == "alpha\n" &&
             view_->Read(std::string(c.dir) + "/b") == "beta\n";
    })) << c.dir;
  }
  for (const Case& c : kCases) {
    EXPECT_EQ(names_in(c.dir), (std::set<std::string>{"a", "b"}));
    Run({"setfattr", "-n", "user.qb.dircacheReset", "-v", "only", M(c.dir)});
    proxy_->Arm({"GET", std::string("prefix=") + c.dir + "%2F", Action::kHoldAnswer, 1});
  }
  std::vector<std::thread> listers;
  for (const Case& c : kCases)
    listers.emplace_back([&, dir = std::string(c.dir)] { RunProgram({"ls", "-1", M(dir)}); });
  const bool held = PollFor(120, [&] { return proxy_->AnswersHeld() >= std::size(kCases); });
  EXPECT_TRUE(held) << "the listings were not all held; seen:\n" << [&] {
    std::string seen;
    for (const std::string& r : proxy_->Seen()) seen += r + "\n";
    return seen;
  }();
  for (const Case& c : kCases) {
    const ProgramResult changed =
        RunProgram({"bash", "-c", "set -e; cd '" + M(c.dir) + "' && " + c.change});
    EXPECT_EQ(changed.status, 0) << c.dir << ": " << changed.err;
  }
  // The bucket holds every change, and their records age (a wait on the clock), also those of
  // the hidden objects the changes store a few seconds later.
  for (const Case& c : kCases) {
    const std::string dir = c.dir;
    EXPECT_TRUE(PollFor(120, [&] {
      return (std::string(c.gone).empty() || !view_->Exists(dir + "/" + c.gone)) &&
             view_->Read(dir + "/" + c.held.first) == c.held.second;
    })) << dir << ": the bucket does not show the change";
  }
  std::this_thread::sleep_for(std::chrono::seconds(2 * kExpiry + 2));
  proxy_->Release();
  for (std::thread& t : listers) t.join();
  // A held answer may be a background refresh's, which no ls waits for: its listing reaches
  // the record store a moment after the release. The checks come after that moment, well within
  // the expiry of what that listing stores (a wait on the clock; the checks hold however late
  // the listing comes).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = c.dir;
    EXPECT_EQ(names_in(dir), c.listed);
    if (!std::string(c.gone).empty()) {
      struct stat st;
      EXPECT_NE(stat(M(dir + "/" + c.gone).c_str(), &st), 0) << c.gone << " is back";
      EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(ReadFile(M(dir + "/" + c.held.first)), c.held.second);
  }
}

// A listing of a directory sent before new files in it were stored, whose answer (without
// them) reaches the mount only after their uploads have ended (FAULT: the proxy holds the
// service's answer), keeps the files: once that listing has returned, ls and stat show each
// with its size, and a read its bytes. The files are made before the listing goes out (open
// while it does) and stored after it, or made after it, in a directory of their own; written
// whole, empty, or grown and cut to nothing while open. An answer merged after the upload's end
// had cleared the create's mark dropped such a name: ls missed it and stat answered ENOENT for
// a stored and acknowledged file, until a later look at the bucket. Here every later look at
// the bucket below the directories fails (FAULT), so nothing but the held answer decides.
TEST_P(FaultVolumeTest, AListingSentBeforeNewFilesWereStoredKeepsThem) {
  // Closes wait for their uploads' ends: each upload has ended once its close returned.
  Mount({"TOVI_OPTIONS=debugtest clouddirtimeout=20", "TOVI_UPLOAD_BLOCKING_CLOSE=1"});
  struct Case {
    const char* dir;  // "opened": made before the listing goes out; "made": after it
    const char* name;
    size_t size;
    bool grown_and_cut;  // grown by ftruncate and cut to nothing before the write
  };
  const Case kCases[] = {
      {"opened", "whole.bin", 20000, false}, {"opened", "empty", 0, false},
      {"opened", "grown-cut", 10, true},     {"made", "whole.bin", 30000, false},
      {"made", "empty", 0, false},           {"made", "grown-cut", 10, true},
  };
  const std::string kDirs[] = {"opened", "made"};
  std::string error;
  for (const std::string& dir : kDirs) {
    ASSERT_EQ(mkdir(M(dir).c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_TRUE(WriteFile(M(dir + "/old"), "old\n"));
    ASSERT_TRUE(PollFor(120, [&] { return view_->Read(dir + "/old") == "old\n"; }));
    const auto before = LsNames(M(dir), &error);
    ASSERT_TRUE(before.has_value()) << error;
    EXPECT_EQ(*before, (std::set<std::string>{"old"}));
  }
  auto path_of = [](const Case& c) {
    return std::string(c.dir) + "/" + c.name;
  };
  std::map<std::string, std::string> written;
  std::map<std::string, int> open_files;
  unsigned seed = 40;
  for (const Case& c : kCases) {
    written[path_of(c)] = RandomBytes(c.size, ++seed);
    if (std::string(c.dir) == "opened") {
      const int fd = open(M(path_of(c)).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path_of(c) << ": " << std::strerror(errno);
      open_files[path_of(c)] = fd;
    }
  }
  // Each directory's own record is reset, so that its next ls lists it from the service.
  for (const std::string& dir : kDirs) {
    Run({"setfattr", "-n", "user.qb.dircacheReset", "-v", "only", M(dir)});
    proxy_->Arm({"GET", "prefix=" + dir + "%2F", Action::kHoldAnswer, 1});
  }
  std::vector<std::thread> listers;
  for (const std::string& dir : kDirs)
    listers.emplace_back([&, dir] { RunProgram({"ls", "-1", M(dir)}); });
  const bool held = PollFor(120, [&] { return proxy_->AnswersHeld() >= std::size(kDirs); });
  EXPECT_TRUE(held) << "the listings were not all held; seen:\n"
                    << [&] {
                         std::string seen;
                         for (const std::string& r : proxy_->Seen())
                           seen += r + "\n";
                         return seen;
                       }();
  for (const Case& c : kCases) {
    SCOPED_TRACE(path_of(c));
    const std::string& data = written[path_of(c)];
    int fd = -1;
    if (open_files.count(path_of(c)) != 0) {
      fd = open_files[path_of(c)];
    } else {
      fd = open(M(path_of(c)).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    if (c.grown_and_cut) {
      EXPECT_EQ(ftruncate(fd, 100000), 0) << std::strerror(errno);
      EXPECT_EQ(ftruncate(fd, 0), 0) << std::strerror(errno);
    }
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
    EXPECT_EQ(close(fd), 0) << std::strerror(errno);
  }
  // The bucket holds every file before the held answers, which lack them, go on.
  for (const auto& [path, data] : written) {
    EXPECT_TRUE(PollFor(
        120,
        [&, path = path, data = data] { return view_->Exists(path) && view_->Read(path) == data; }))
        << path << ": the bucket does not hold it";
  }
  proxy_->Release();
  for (std::thread& t : listers)
    t.join();
  // A held answer may be a background refresh's, which no ls waits for: its listing reaches
  // the record store a moment after the release. The checks come after that moment (a wait on
  // the clock; the checks hold however late the listing comes).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The records answer ls and stat now (they stay current for 20 s): every look at the bucket
  // below the directories fails, so that a name the held answers dropped cannot come back.
  for (const std::string& dir : kDirs) {
    proxy_->Arm({"GET", "prefix=" + dir + "%2F", Action::kServerError, 0});
    proxy_->Arm({"HEAD", "/" + dir + "/", Action::kServerError, 0});
    proxy_->Arm({"GET", "/o/" + dir + "%2F", Action::kServerError, 0});
  }
  for (const std::string& dir : kDirs) {
    const auto names = LsNames(M(dir), &error);
    ASSERT_TRUE(names.has_value()) << error;
    EXPECT_EQ(names->count("old"), 1u) << dir;
    for (const Case& c : kCases) {
      if (dir != c.dir)
        continue;
      SCOPED_TRACE(path_of(c));
      EXPECT_EQ(names->count(c.name), 1u) << "missing from ls";
      struct stat st;
      ASSERT_EQ(stat(M(path_of(c)).c_str(), &st), 0) << std::strerror(errno);
      EXPECT_EQ(st.st_size, static_cast<off_t>(written[path_of(c)].size()));
    }
  }
  proxy_->Clear();
  for (const auto& [path, data] : written) {
    EXPECT_TRUE(ReadFile(M(path)) == data) << path << ": the bytes differ";
  }
}

// One listing page of the provider's service that names the subdirectories `prefixes` (each
// ending with "/") and nothing else, the last page of its listing.
testing::FaultProxy::Answer PrefixPage(Provider provider, const std::vector<std::string>& prefixes) {
  testing::FaultProxy::Answer a;
  std::string body;
  switch (provider) {
    case Provider::kGS: {
      a.content_type = "application/json";
      body = "{\"kind\":\"storage#objects\",\"prefixes\":[";
      for (size_t i = 0; i < prefixes.size(); ++i)
        body += (i == 0 ? "\"" : ",\"") + prefixes[i] + "\"";
      body += "]}";
      break;
    }
    case Provider::kAzure: {
      body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>";
      for (const std::string& p : prefixes)
        body += "<BlobPrefix><Name>" + p + "</Name></BlobPrefix>";
      body += "</Blobs><NextMarker/></EnumerationResults>";
      break;
    }
    default: {
      body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>"
             "<IsTruncated>false</IsTruncated>";
      for (const std::string& p : prefixes)
        body += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
      body += "</ListBucketResult>";
    }
  }
  a.body = std::move(body);
  return a;
}

// `ls -l` of a directory of many subdirectories, again once its records have aged, as a user
// lists a large directory now and then: the listing asks for the directory alone. Each
// subdirectory is looked up (stat) but entered by no program, so none of them is listed ahead
// or refreshed in the background. FAULT: the proxy answers the listing of "big/" with 1,500
// subdirectories itself (the read-ahead's large listing is 1,000 entries), and every listing
// below them with nothing, counting them. Before, the first `ls` listed 32 of them ahead and
// every later one refreshed each subdirectory it looked up (three listings each).
TEST_P(FaultVolumeTest, LsOfManySubdirectoriesListsNoneOfThemAhead) {
  Mount({"TOVI_OPTIONS=debugtest clouddirtimeout=1"});
  ASSERT_TRUE(view_->Put("big/real", "x"));  // the directory shows in the bucket's listing
  constexpr int kSubdirectories = 1500;
  std::vector<std::string> prefixes;
  for (int i = 0; i < kSubdirectories; ++i)
    prefixes.push_back("big/d" + std::to_string(10000 + i) + "/");
  std::atomic<int> below{0};
  std::atomic<int> big{0};
  testing::FaultProxy::Fault front;
  front.method = "GET";
  front.target = ListingTarget(GetParam());
  front.action = Action::kAnswer;
  front.answer = [&](const std::string& target) {
    const std::string prefix = testing::FaultProxy::QueryParameter(target, "prefix");
    if (prefix == "big/") {
      ++big;
      return PrefixPage(GetParam(), prefixes);
    }
    if (prefix.rfind("big/", 0) == 0) {
      ++below;
      return PrefixPage(GetParam(), {});
    }
    testing::FaultProxy::Answer pass;
    pass.status = 0;  // the service answers
    return pass;
  };
  proxy_->Arm(front);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string out = Run({"ls", "-l", M("big")});
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kSubdirectories + 1) << out.substr(0, 300);
    // The records age (a wait on the clock: clouddirtimeout is one second).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  EXPECT_GE(big.load(), 2) << "the aged listing of big/ was not taken again";
  // The background work the listings asked for would show within this wait (bounded; it
  // passes only when nothing below big/ is listed).
  EXPECT_FALSE(PollFor(5, [&] { return below.load() > 24; }))
      << below.load() << " listings below big/ for one directory entered";
}

// A descriptor whose name was removed while another hard link of its file remains writes into
// the file under the remaining name; its store behind the close is held up (FAULT: the proxy
// holds the store of the remaining name until the read has begun): a read through the
// remaining name waits for that store and shows the written bytes, never the stored ones.
TEST_P(FaultVolumeTest, AReadOfTheRemainingNameWaitsForTheStoreOfADescriptorThatFollowedIt) {
  const char* store = GetParam() == Provider::kGS ? "POST" : "PUT";
  ASSERT_EQ(mkdir(M("followed").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(WriteFile(M("followed/first"), "data"));
  ASSERT_TRUE(PollFor(120, [&] { return view_->Read("followed/first") == "data"; }));
  ASSERT_EQ(link(M("followed/first").c_str(), M("followed/heir").c_str()), 0)
      << std::strerror(errno);
  const int fd = open(M("followed/first").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(unlink(M("followed/first").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(PollFor(120, [&] { return view_->Read("followed/heir") == "data"; }))
      << "the remaining name never held the file's object";
  proxy_->Arm({store, "heir", Action::kHold, 1});
  ASSERT_EQ(pwrite(fd, "DATA", 4, 0), 4) << std::strerror(errno);
  ASSERT_EQ(close(fd), 0) << std::strerror(errno);
  const bool held = PollFor(120, [&] { return !proxy_->Failed().empty(); });
  std::atomic<bool> done{false};
  std::string bytes;
  std::thread reader([&] {
    bytes = ReadFile(M("followed/heir"));
    done = true;
  });
  // The read reaches the mount while the store is held (a slow machine only makes the read
  // later, and the case then passes without the hold mattering); one that does not wait ends
  // within this bound.
  PollFor(2, [&] { return done.load(); });
  proxy_->Release();
  reader.join();
  proxy_->Clear();
  EXPECT_TRUE(held) << "no store met the fault";
  EXPECT_EQ(bytes, "DATA");
  EXPECT_TRUE(Holds(*view_, "followed/heir", "DATA", 120)) << "the bucket does not hold it";
  EXPECT_TRUE(PollFor(120, [&] { return !view_->Exists("followed/first"); }))
      << "the removed name's object stays";
}

// Files unlinked here whose deletes are still on their way (FAULT: the proxy holds them) when
// another client stores new versions of their names: each delete removes only the version this
// mount unlinked, so the other client's bytes stay in the bucket and the mount shows them at its
// next look, with or without a listing of the directory in between (which sees the new version
// while the delete is owed). The files are this mount's own stores, whose Google generation the
// mount knows without asking. (moto takes If-Match on the delete of one object and ignores a
// key's ETag in a batch delete, so S3's deletes go one by one here.)
TEST_P(FaultVolumeTest, AQueuedDeleteLeavesTheNewerVersionOfAnotherClient) {
  struct Case {
    const char* dir;
    const char* name;
    bool list_between;
  };
  const Case kCases[] = {
      {"quiet", "unlisted-later", false},
      {"listed", "listed-later", true},
  };
  const auto path = [](const Case& c) {
    return std::string(c.dir) + "/" + c.name;
  };
  const std::string theirs = "theirs, stored later\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(M(c.dir).c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(ErrnoName(WriteErrno(M(path(c)), O_WRONLY | O_CREAT | O_TRUNC, "ours\n")), "0");
    ASSERT_TRUE(Holds(*view_, path(c), "ours\n", 60))
        << "the bucket holds: " << view_->Read(path(c));
    ASSERT_EQ(ReadFile(M(path(c))), "ours\n");
  }
  for (const Case& c : kCases) {
    proxy_->Arm(
        {.method = "DELETE", .target = c.name, .action = testing::FaultProxy::Action::kHold});
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(unlink(M(path(c)).c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(view_->Put(path(c), theirs));
    if (c.list_between)
      RunProgram({"ls", "-l", M(c.dir)});
  }
  proxy_->Release();
  proxy_->Clear();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(PollFor(60, [&] { return ReadFile(M(path(c))) == theirs; }))
        << "the mount reads: " << ReadFile(M(path(c)));
  }
  ASSERT_EQ(volume_->Stop(), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(view_->Read(path(c)), theirs);
  }
}

// The other side of the test above: a delete conditioned on the version unlinked still removes
// what this mount itself stored, rewrote, or changed the mode or time of right before the
// unlink, and a version another client stored that this mount read, whatever form of the tag
// its record took from the listing, the read, the store or the metadata write. The deletes are
// held a moment (FAULT: the proxy delays them) so that the changes end before them.
TEST_P(FaultVolumeTest, AQueuedDeleteRemovesWhatThisMountChangedBeforeTheUnlink) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case kCases[] = {
      {"rewritten",
       [&](const std::string& path) {
         ASSERT_EQ(ErrnoName(WriteErrno(path, O_WRONLY | O_TRUNC, "ours, again and longer\n")),
                   "0");
       }},
      {"mode-changed",
       [&](const std::string& path) {
         ASSERT_EQ(chmod(path.c_str(), 0600), 0) << std::strerror(errno);
       }},
      {"time-changed",
       [&](const std::string& path) {
         ASSERT_EQ(utimes(path.c_str(), nullptr), 0) << std::strerror(errno);
       }},
  };
  // One file of each case stored by another client (before the first look at the top) and
  // read here, one stored here.
  for (const Case& c : kCases) {
    ASSERT_TRUE(view_->Put(std::string("own/theirs-") + c.name, "theirs\n"));
  }
  std::vector<std::string> names;
  for (const Case& c : kCases) {
    const std::string theirs = std::string("own/theirs-") + c.name;
    ASSERT_EQ(ReadFile(M(theirs)), "theirs\n");
    const std::string mine = std::string("own/") + c.name;
    ASSERT_EQ(ErrnoName(WriteErrno(M(mine), O_WRONLY | O_CREAT | O_TRUNC, "ours\n")), "0");
    names.push_back(theirs);
    names.push_back(mine);
  }
  proxy_->Arm({.method = "DELETE",
               .target = "own",
               .action = testing::FaultProxy::Action::kHold,
               .hold_seconds = 3});
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    kCases[i / 2].change(M(names[i]));
    ASSERT_EQ(unlink(M(names[i]).c_str()), 0) << std::strerror(errno);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(PollFor(60, [&] { return !view_->Exists(name); }))
        << "the bucket still holds: " << view_->Read(name);
    struct stat st;
    EXPECT_NE(stat(M(name).c_str(), &st), 0);
  }
  proxy_->Clear();
  ASSERT_EQ(volume_->Stop(), 0);
  for (const std::string& name : names) {
    EXPECT_FALSE(view_->Exists(name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, FaultVolumeTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
