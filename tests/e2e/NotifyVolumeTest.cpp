// Two real tovifs mounts of one bucket (S3 on moto, Google on the project's GCS test server,
// Azure on Azurite), each with its own record store and disk cache and a directory cache that
// lives an hour, hear each other's changes through the test relay (tests/peers/notify_relay.py):
// only a notification can explain that one mount sees what the other did. The relay counts
// who posted, so a mount that posts back what it heard is caught. The relay goes away and comes
// back: both mounts keep working and watch again. A hostile peer that holds the bucket's key
// posts events that name paths outside what it may touch: the receiving mount changes nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "cloudapi/azure/tests/AzuriteServer.h"
#include "cloudapi/http/tests/FaultProxy.h"
#include "cloudapi/s3/tests/MotoServer.h"
#include "tests/e2e/AzureBucketView.h"
#include "tests/e2e/BucketView.h"
#include "tests/e2e/CloudBuckets.h"
#include "tests/e2e/GcsService.h"
#include "tests/e2e/MountedVolume.h"
#include "tovifs/notify/ChannelIdentity.h"
#include "tovifs/notify/FsEvent.h"
#include "tovifs/notify/MessageFormat.h"
#include "tovifs/notify/tests/NotifyRelay.h"

namespace tovi::e2e {
namespace {

// Generous: the design aims at a few seconds, a loaded 2-core machine may need more.
constexpr int kShowLimitSeconds = 20;

bool Within(int seconds, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The file's content through open/read; "" on any error (a read may meet ESTALE while the
// object changes under it).
std::string Content(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return n < 0 ? std::string() : out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The permission bits stat shows (-1 when there is no such name).
int Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

long long Size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The services of this binary's notification cases, each started on first use.
testing::MotoServer& Moto() { return SharedMoto(); }

testing::AzuriteServer& Azurite() {
  static testing::AzuriteServer server;
  return server;
}


class NotifyVolumeTest : public ::testing::TestWithParam<Provider> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.ready()) << "the test relay did not start";
    static int buckets = 0;
    const std::string name = "notify-" + std::to_string(getpid()) + "-" + std::to_string(++buckets);
    const std::string options = "notification_enable notification_url=" + relay_.Url() +
                                " clouddirtimeout=3600";
    // Every bucket has POSIX attributes on, as `tovimgr setposix` leaves it: chmod is stored.
    if (GetParam() == Provider::kS3) {
      ASSERT_TRUE(Moto().ready()) << "moto_server did not start";
      s3_.endpoint = Moto().Endpoint();
      s3_.access_key = "testing";
      s3_.secret_key = "testing";
      s3_.bucket = name;
      s3_.options = options;
      ASSERT_EQ(CreateS3Bucket(s3_), "");
      root_ = "s3://" + name;
      view_ = S3BucketView(s3_);
    } else if (GetParam() == Provider::kGS) {
      ASSERT_EQ(Gcs().server.problem(), "");
      gs_.endpoint = Gcs().server.Endpoint();
      gs_.bucket = name;
      gs_.key_json = Gcs().key_json;
      gs_.options = options;
      Gcs().server.MakeBucket(name, {{"toviposix", "true"}});
      root_ = "gs://" + name;
      view_ = GSBucketView(gs_);
    } else {
      ASSERT_TRUE(Azurite().ready()) << "Azurite: " << Azurite().problem();
      az_.endpoint = "http://127.0.0.1:" + std::to_string(Azurite().port());
      az_.accounts = {{testing::kDevAccount, testing::kDevKey}};
      az_.container = name;
      az_.options = options;
      auto view = AzureBucketView(az_);
      ASSERT_EQ(view->CreateContainer(), "");
      root_ = std::string("az://") + testing::kDevAccount + "/" + name;
      view_ = std::move(view);
    }
    const S3Target shared = s3_;
    const std::vector<std::string> gs_env = gs_.env, az_env = az_.env;
    if (GetParam() == Provider::kS3) {
      s3_.endpoint = FirstMountEndpoint(shared.endpoint);
      s3_.options += FirstMountOptions();
    }
    for (const std::string& e : FirstMountEnv()) {
      s3_.env.push_back(e);
      gs_.env.push_back(e);
      az_.env.push_back(e);
    }
    a_ = Mount();
    s3_ = shared;
    gs_.env = gs_env;
    az_.env = az_env;
    ASSERT_NE(a_, nullptr);
    b_ = Mount();
    ASSERT_NE(b_, nullptr);
    // Both mounts watch the bucket root once they are up.
    ASSERT_TRUE(Within(60, [&] { return relay_.Stat("open_watches") >= 2; }))
        << "A:\n" << a_->Log() << "\nB:\n" << b_->Log();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto* v : {a_.get(), b_.get()}) {
        if (v == nullptr) continue;
        std::string log = v->Log();
        if (log.size() > 8000) log = "...\n" + log.substr(log.size() - 8000);
        std::cerr << "--- tovifs output (" << (v == a_.get() ? "A" : "B") << "):\n" << log << "\n";
      }
    }
    b_.reset();
    a_.reset();
  }

  // Where the first mount (A) sends its S3 requests (`service`: moto's endpoint), and the
  // option words it adds; B always talks to moto directly.
  virtual std::string FirstMountEndpoint(const std::string& service) { return service; }
  virtual std::string FirstMountOptions() { return ""; }
  // Environment entries ("NAME=VALUE") only the first mount gets.
  virtual std::vector<std::string> FirstMountEnv() { return {}; }

  std::unique_ptr<MountedVolume> Mount() {
    std::string error;
    std::unique_ptr<MountedVolume> v;
    switch (GetParam()) {
      case Provider::kS3:
        v = MountedVolume::Start(&error, &s3_);
        break;
      case Provider::kGS:
        v = MountedVolume::Start(&error, gs_);
        break;
      case Provider::kAzure:
        v = MountedVolume::Start(&error, nullptr, &az_);
        break;
    }
    EXPECT_NE(v, nullptr) << error;
    return v;
  }

  // Posts on every channel of the database ids that posted so far.
  long long PostsOf(const std::string& db) { return relay_.PostsByDb()[db]; }

  // Waits until the relay has taken no post for `quiet_seconds` (at most a minute): the
  // writer's last announcements (directory changes after a send) are out.
  void WaitForQuietPosts(int quiet_seconds = 3) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long long last = relay_.Stat("posts");
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long long now = relay_.Stat("posts");
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= std::chrono::seconds(quiet_seconds)) {
        return;
      }
    }
  }

  // The change events `v` has not posted yet, and its uploads still running (the mount's
  // user.qb.UnsentNotifications); -1 when the attribute cannot be read.
  static long long Unsent(MountedVolume& v) {
    char text[32] = {};
    const ssize_t n =
        getxattr(v.mount().c_str(), "user.qb.UnsentNotifications", text, sizeof text - 1);
    if (n <= 0)
      return -1;
    char* end = nullptr;
    const long long count = std::strtoll(text, &end, 10);
    return end == text + n ? count : -1;
  }

  // Waits until `writer` has posted everything it announced: no event waits for its change to
  // reach the bucket, none is queued, being sent or held for a retry, and no upload runs. The
  // limit is the longest such a wait can take on a quiet relay (an announcement whose
  // completion never comes is released after 10 s, a held post is tried again within 8 s)
  // several times over for a loaded machine.
  bool WaitForAllPosted(MountedVolume& writer) {
    return Within(60, [&] { return Unsent(writer) == 0; });
  }

  // The steps a writer mount does and what its peer must show for each, under the directory
  // `top` (made first by the writer and seen by the peer).
  void ChangesShow(MountedVolume& writer, MountedVolume& peer, const std::string& top) {
    auto w = [&](const std::string& n) { return writer.M(top + "/" + n); };
    auto p = [&](const std::string& n) { return peer.M(top + "/" + n); };
    ASSERT_EQ(mkdir(writer.M(top).c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(w("f"), "one"));
    ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Content(p("f")) == "one"; }));
    ASSERT_EQ(mkdir(w("d").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(w("d/inner"), "in"));
    ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Content(p("d/inner")) == "in"; }));
    ASSERT_TRUE(WriteFile(w("gone"), "soon"));
    ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Content(p("gone")) == "soon"; }));
    struct Step {
      const char* name;
      std::function<bool()> on_writer;
      std::function<bool()> shows_on_peer;
    };
    const Step kSteps[] = {
        {"write then close", [&] { return WriteFile(w("f"), "two!"); },
         [&] { return Content(p("f")) == "two!"; }},
        {"append",
         [&] { return RunProgram({"sh", "-c", "printf more >> '" + w("f") + "'"}).status == 0; },
         [&] { return Content(p("f")) == "two!more"; }},
        {"chmod", [&] { return chmod(w("f").c_str(), 0640) == 0; },
         [&] { return Mode(p("f")) == 0640; }},
        {"mv file", [&] { return rename(w("f").c_str(), w("g").c_str()) == 0; },
         [&] { return !Exists(p("f")) && Content(p("g")) == "two!more"; }},
        {"mkdir", [&] { return mkdir(w("e").c_str(), 0755) == 0; },
         [&] {
           struct stat st;
           return stat(p("e").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
         }},
        {"mv dir", [&] { return rename(w("d").c_str(), w("d2").c_str()) == 0; },
         [&] { return !Exists(p("d")) && Content(p("d2/inner")) == "in"; }},
        {"rm", [&] { return unlink(w("gone").c_str()) == 0; }, [&] { return !Exists(p("gone")); }},
        {"rmdir", [&] { return rmdir(w("e").c_str()) == 0; }, [&] { return !Exists(p("e")); }},
    };
    for (const Step& s : kSteps) {
      SCOPED_TRACE(s.name);
      ASSERT_TRUE(s.on_writer());
      EXPECT_TRUE(Within(kShowLimitSeconds, s.shows_on_peer));
    }
    // The peer's listing agrees with the writer's.
    const std::string listed = RunProgram({"ls", peer.M(top)}).out;
    EXPECT_EQ(listed, "d2\ng\n");
  }

  // Posts `events` as one message from a peer that holds the bucket's key (a database id
  // neither mount has) on the channel of `path_part`; whether the relay took it.
  bool PostAsPeer(const std::string& path_part, std::vector<notify::FsEvent> events) {
    if (peer_key_.empty()) {
      if (!notify::ParseSyncInfo(
              view_->Read(notify::SyncObjectUri(root_).substr(root_.size() + 1)), &peer_info_)) {
        return false;
      }
      peer_key_ = notify::DeriveNotificationKey(root_, peer_info_.seed);
    }
    const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    for (notify::FsEvent& e : events) {
      if (e.event_created_timestamp_ == 0) e.event_created_timestamp_ = now_us;
    }
    const std::string body = notify::EncryptEvents(peer_key_, peer_ivs_.Next(), events);
    if (body.empty()) return false;
    return PostBodyAsPeer(path_part, body);
  }
  // Posts `body` as it is on the channel of `path_part` (PostAsPeer's key must be known).
  bool PostBodyAsPeer(const std::string& path_part, const std::string& body) {
    const std::string hash = notify::ChannelHash(peer_info_.hash_salt, root_, path_part);
    const std::string rnd = notify::RandomHexString(8);
    const std::string path = "/notify/" + hash + "/7/" +
                             notify::NotificationToken("qbNotify", hash, rnd) + "/" + rnd;
    return relay_.Request("PUT", path, body) == "OK";
  }
  static notify::FsEvent Modified(const std::string& name) {
    notify::FsEvent e;
    e.event_ = notify::FsEvent::MODIFIED_TIME | notify::FsEvent::FILESIZE;
    e.arg1_ = name;
    e.filesize_ = 30;
    return e;
  }

  testing::NotifyRelay relay_{30};
  notify::SyncInfo peer_info_;
  std::string peer_key_;
  notify::IvSequence peer_ivs_;
  S3Target s3_;
  GSTarget gs_;
  AZTarget az_;
  std::string root_;  // the bucket's URI, as the mounts name it
  std::unique_ptr<BucketView> view_;
  std::unique_ptr<MountedVolume> a_, b_;
};

TEST_P(NotifyVolumeTest, ChangesOnOneMountShowOnTheOtherBothWays) {
  {
    SCOPED_TRACE("A writes, B reads");
    ChangesShow(*a_, *b_, "ab");
  }
  // B only read: no database id but A's posted anything.
  const std::map<std::string, long long> after_a = relay_.PostsByDb();
  ASSERT_EQ(after_a.size(), 1u);
  const std::string a_db = after_a.begin()->first;
  // A's last announcements (the directory notices after a send, an event whose change is still
  // on its way to the bucket) are out: a pause in its posts says nothing on a loaded machine.
  ASSERT_TRUE(WaitForAllPosted(*a_)) << "A still owes " << Unsent(*a_) << " events";
  const long long a_posts = PostsOf(a_db);
  {
    SCOPED_TRACE("B writes, A reads");
    ChangesShow(*b_, *a_, "ba");
  }
  // Everything B announced has reached A, and whatever A did on hearing it is out too.
  ASSERT_TRUE(WaitForAllPosted(*b_)) << "B still owes " << Unsent(*b_) << " events";
  ASSERT_TRUE(WaitForAllPosted(*a_)) << "A still owes " << Unsent(*a_) << " events";
  // B posted its own changes; A posted nothing of what it heard.
  EXPECT_EQ(relay_.PostsByDb().size(), 2u);
  EXPECT_EQ(PostsOf(a_db), a_posts);
}

// One field of /proc/PID/status ("Threads", "VmRSS" in kB); -1 when it cannot be read.
long long ProcStatus(pid_t pid, const std::string& field) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = text.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + field.size() + 2, nullptr, 10);
}

// A mount that hears a thousand changes keeps its threads and its memory: the late refresh of
// what it heard runs on one worker, whatever the number of events (it used to start a thread
// per event, which never ended). The events come from a peer in 50 messages of 20; a last
// one names a file changed behind the mounts, and B showing it says that all were handled.
TEST_P(NotifyVolumeTest, AThousandHeardChangesLeaveThreadsAndMemoryFlat) {
  ASSERT_TRUE(WriteFile(a_->M("canary"), "c1"));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("canary")) == 2; }));
  WaitForQuietPosts();
  ASSERT_EQ(Size(b_->M("canary")), 2);
  // A first heard change starts whatever the handling of one starts once.
  ASSERT_TRUE(view_->Put("canary", "changed-1"));
  ASSERT_TRUE(PostAsPeer("/", {Modified("canary")}));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("canary")) == 9; }));
  const pid_t pid = b_->pid();
  const long long threads = ProcStatus(pid, "Threads");
  const long long rss_kb = ProcStatus(pid, "VmRSS");
  ASSERT_GT(threads, 0);
  ASSERT_GT(rss_kb, 0);
  for (int m = 0; m < 50; ++m) {
    std::vector<notify::FsEvent> events;
    for (int i = 0; i < 20; ++i) {
      events.push_back(Modified("heard-" + std::to_string(m) + "-" + std::to_string(i)));
    }
    ASSERT_TRUE(PostAsPeer("/", events)) << m;
  }
  ASSERT_TRUE(view_->Put("canary", "changed behind"));
  ASSERT_TRUE(PostAsPeer("/", {Modified("canary")}));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("canary")) == 14; }));
  const long long threads_after = ProcStatus(pid, "Threads");
  const long long rss_after_kb = ProcStatus(pid, "VmRSS");
  // Flat: a request or two in flight may hold a pool thread more; a thread per event would be
  // a thousand more.
  EXPECT_LE(threads_after, threads + 8) << "threads " << threads << " -> " << threads_after;
  EXPECT_LE(rss_after_kb, rss_kb + 32 * 1024) << "RSS " << rss_kb << " kB -> " << rss_after_kb;
}

// The console (standard output and error) of a mount that does ordinary work with
// notifications on carries nothing: no line per directory watched, and no ERROR for what is
// expected, such as the first mount of a bucket finding no sync object and storing one.
TEST_P(NotifyVolumeTest, OrdinaryWorkLeavesTheConsoleQuiet) {
  ASSERT_EQ(mkdir(a_->M("q").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(a_->M("q/r").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(a_->M("q/r/f"), "x"));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("q/r/f")) == "x"; }));
  for (auto* v : {a_.get(), b_.get()}) {
    // Each directory listed is watched while it is open, and the watch ends when it closes.
    EXPECT_EQ(RunProgram({"ls", "-R", v->mount()}).status, 0);
    EXPECT_EQ(RunProgram({"find", v->mount()}).status, 0);
  }
  WaitForQuietPosts();
  for (auto* v : {a_.get(), b_.get()}) {
    SCOPED_TRACE(v == a_.get() ? "A" : "B");
    // Stopped, the program has written out whatever it buffered.
    EXPECT_EQ(v->Stop(), 0);
    const std::string log = v->Log();
    EXPECT_EQ(log.find("monitor for"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  }
}

// The modification time stat shows (-1 when there is no such name).
long long Mtime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
}

// A file at the bucket root, whose directory is the root itself, changes its mode and time on
// one mount; the other, which has the file and the root's listing cached, shows both (one level
// down this always worked; at the root the change was heard but never shown).
TEST_P(NotifyVolumeTest, ChangesOfAFileAtTheBucketRootShowOnTheOtherMount) {
  ASSERT_TRUE(WriteFile(a_->M("top"), "at the root"));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("top")) == "at the root"; }));
  ASSERT_EQ(RunProgram({"ls", "-l", b_->mount()}).status, 0);  // B's listing of the root
  WaitForQuietPosts();
  ASSERT_NE(Mode(b_->M("top")), 0640);
  struct Step {
    const char* name;
    std::function<bool()> on_writer;
    std::function<bool()> shows_on_peer;
  };
  const Step kSteps[] = {
      {"chmod", [&] { return chmod(a_->M("top").c_str(), 0640) == 0; },
       [&] { return Mode(b_->M("top")) == 0640; }},
      {"touch -d",
       [&] { return RunProgram({"touch", "-d", "2001-02-03 04:05:06Z", a_->M("top")}).status == 0; },
       [&] { return Mtime(b_->M("top")) == 981173106; }},
      {"chmod again", [&] { return chmod(a_->M("top").c_str(), 0600) == 0; },
       [&] { return Mode(b_->M("top")) == 0600; }},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.on_writer());
    EXPECT_TRUE(Within(kShowLimitSeconds, s.shows_on_peer))
        << "mode " << std::oct << Mode(b_->M("top")) << std::dec << " mtime " << Mtime(b_->M("top"));
    // B's listing of the root agrees.
    EXPECT_EQ(RunProgram({"ls", b_->mount()}).status, 0);
  }
}

// A directory made on A shows on B, at first sight, with a time between just before the mkdir
// and B's first sight of it (one clock: both mounts run here), never 1970 (a listed prefix has
// no time of its own): at the bucket root and in a directory B has listed already.
TEST_P(NotifyVolumeTest, ADirectoryMadeOnOneMountShowsItsTimeOnTheOther) {
  ASSERT_EQ(mkdir(a_->M("listed").c_str(), 0755), 0);
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Exists(b_->M("listed")); }));
  ASSERT_EQ(RunProgram({"ls", "-l", b_->M("listed")}).status, 0);  // B holds its listing
  const char* kDirectories[] = {"made", "listed/made"};
  for (const char* name : kDirectories) {
    SCOPED_TRACE(name);
    const auto seconds = [] {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    };
    const long long before = seconds();
    ASSERT_EQ(mkdir(a_->M(name).c_str(), 0755), 0);
    struct stat st {};
    ASSERT_TRUE(Within(kShowLimitSeconds,
                       [&] { return stat(b_->M(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode); }));
    const long long seen = seconds();
    // A second either side: times are whole seconds, taken on either side of a tick.
    EXPECT_GE(static_cast<long long>(st.st_mtime), before - 1);
    EXPECT_LE(static_cast<long long>(st.st_mtime), seen + 1);
  }
}

// Bodies that are no message of the bucket's mounts (another encoding version, bytes that do
// not decrypt, a replay) are dropped without an ERROR on the receiving mount's console; a
// plain message after them is still heard.
TEST_P(NotifyVolumeTest, ForgedMessagesAreDroppedWithoutAnErrorOnTheConsole) {
  ASSERT_TRUE(WriteFile(a_->M("canary"), "c1"));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("canary")) == 2; }));
  WaitForQuietPosts();
  ASSERT_TRUE(PostAsPeer("/", {Modified("warm-up")}));  // learns the key
  const std::string forged[] = {
      std::string("\x07\x00", 2) + std::string(40, 'x'),  // an encoding version of nobody's
      std::string("\x00\x00", 2) + std::string(60, 'y'),  // version 0, nothing decrypts
      std::string("\x00", 1),                            // too short for a version
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& body : forged) {
      ASSERT_TRUE(PostBodyAsPeer("/", body));
    }
  }
  ASSERT_TRUE(view_->Put("canary", "changed behind"));
  ASSERT_TRUE(PostAsPeer("/", {Modified("canary")}));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("canary")) == 14; }));
  EXPECT_EQ(b_->Stop(), 0);
  const std::string log = b_->Log();
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

// A file opened for appending, then changed in mode on the same mount, whose attribute write
// goes out before the change notice (on Azure it gives the blob a new tag over the same bytes),
// stores the append: the rebuild of the file reads the stored bytes on under the new tag (it
// took the new tag for another writer's object, and the append failed).
TEST_P(NotifyVolumeTest, AnAppendAcrossAModeChangeOfTheSameMountIsStored) {
  ASSERT_TRUE(WriteFile(a_->M("log"), "one"));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("log")) == "one"; }));
  WaitForQuietPosts();
  const int fd = open(a_->M("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(chmod(a_->M("log").c_str(), 0600), 0);
  // The notice of the mode went out once the mode was written to the bucket.
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Mode(b_->M("log")) == 0600; }));
  ASSERT_EQ(write(fd, "more", 4), 4);
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_EQ(Content(a_->M("log")), "onemore");
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("log")) == "onemore"; }));
  EXPECT_EQ(view_->Read("log"), "onemore");
}

// rmdir of a directory just made answers 0 and the name is gone at once, while another thread
// keeps listing the parent and looking the name up: until the queued delete has run, the bucket
// still shows the directory's marker, and what it shows must not undo this mount's delete.
TEST_P(NotifyVolumeTest, RmdirOfAFreshDirectorySucceedsWhileItsParentIsListed) {
  const std::string parent = a_->M("loop");
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  std::atomic<int> current{0};
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    while (!stop.load()) {
      if (DIR* d = opendir(parent.c_str())) {
        while (readdir(d) != nullptr) {
        }
        closedir(d);
      }
      struct stat st;
      stat((parent + "/d" + std::to_string(current.load())).c_str(), &st);
    }
  });
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const std::string d = parent + "/d" + std::to_string(i);
    current.store(i);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << strerror(errno);
    EXPECT_EQ(rmdir(d.c_str()), 0) << strerror(errno);
    EXPECT_FALSE(Exists(d));
  }
  stop.store(true);
  lister.join();
  // The deletes ran: the bucket and a fresh listing agree that the parent is empty.
  EXPECT_TRUE(Within(kShowLimitSeconds,
                     [&] { return RunProgram({"ls", parent}).out.empty(); }));
  EXPECT_EQ(rmdir(parent.c_str()), 0) << strerror(errno);
}

TEST_P(NotifyVolumeTest, MountsKeepWorkingWhileTheRelayIsAwayAndReconnect) {
  relay_.Stop();
  ASSERT_TRUE(WriteFile(a_->M("while-away"), "x"));
  EXPECT_EQ(ReadFile(a_->M("while-away")), "x");
  EXPECT_EQ(RunProgram({"ls", b_->mount()}).status, 0);
  ASSERT_TRUE(WriteFile(b_->M("b-away"), "y"));
  EXPECT_EQ(ReadFile(b_->M("b-away")), "y");
  relay_.Start();
  ASSERT_TRUE(relay_.ready());
  // Both watchers come back on their own (the fresh relay counts their watches).
  ASSERT_TRUE(Within(60, [&] { return relay_.Stat("open_watches") >= 2; }));
  EXPECT_GE(relay_.Stat("watches"), 2);
  // Nothing posted after the reconnect is lost, either way.
  ASSERT_TRUE(WriteFile(a_->M("after"), "back"));
  ASSERT_TRUE(WriteFile(b_->M("from-b"), "also"));
  ASSERT_EQ(mkdir(a_->M("dir-after").c_str(), 0755), 0);
  ASSERT_EQ(unlink(a_->M("while-away").c_str()), 0);
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("after")) == "back"; }));
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Content(a_->M("from-b")) == "also"; }));
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Exists(b_->M("dir-after")); }));
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return !Exists(b_->M("while-away")); }));
}

// user.qb.UnsentNotifications on a mount counts what it announced and no relay has taken: with
// the relay away a new file's announcement is held (after its upload stored the object in the
// bucket, which fsync waits for), and the count falls to 0 only once the relay is back and has
// taken the posts. A mount with nothing to announce answers 0 throughout.
TEST_P(NotifyVolumeTest, UnsentNotificationsCountWhatTheRelayHasNotTakenYet) {
  ASSERT_TRUE(WaitForAllPosted(*a_));
  EXPECT_EQ(Unsent(*b_), 0);
  relay_.Stop();
  {
    // fsync returns once the upload has stored the object: what stays counted is announced.
    const int fd = open(a_->M("held").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "kept for later", 14), 14);
    EXPECT_EQ(fsync(fd), 0) << strerror(errno);
    EXPECT_EQ(close(fd), 0) << strerror(errno);
  }
  ASSERT_EQ(view_->Read("held"), "kept for later");
  // Stored, but no relay took its announcement.
  EXPECT_GT(Unsent(*a_), 0);
  EXPECT_EQ(Unsent(*b_), 0);
  relay_.Start();
  ASSERT_TRUE(relay_.ready());
  ASSERT_TRUE(WaitForAllPosted(*a_)) << "A still owes " << Unsent(*a_) << " events";
  // What A held went to the relay that came back (the fresh relay counts from 0).
  EXPECT_GE(relay_.Stat("posts"), 1);
  EXPECT_EQ(Unsent(*b_), 0);
}

// Changes one mount makes while the relay is away reach the other once it is back: the writer
// keeps what it could not post and posts it again, and a watch that failed looks its location
// up again once it reaches the relay. B has both files and the listing of "sub" cached (for an
// hour) before.
TEST_P(NotifyVolumeTest, ChangesMadeWhileTheRelayIsAwayShowOnceItIsBack) {
  ASSERT_EQ(mkdir(a_->M("sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(a_->M("kept"), "v1"));
  ASSERT_TRUE(WriteFile(a_->M("sub/kept2"), "w1"));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("kept")) == "v1"; }));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("sub/kept2")) == "w1"; }));
  WaitForQuietPosts();
  ASSERT_EQ(Content(b_->M("kept")), "v1");
  ASSERT_NE(Mode(b_->M("sub/kept2")), 0640);
  ASSERT_EQ(RunProgram({"ls", b_->M("sub")}).out, "kept2\n");
  relay_.Stop();
  ASSERT_TRUE(WriteFile(a_->M("kept"), "v2, longer"));
  ASSERT_EQ(chmod(a_->M("sub/kept2").c_str(), 0640), 0);
  ASSERT_TRUE(WriteFile(a_->M("sub/new"), "n"));
  relay_.Start();
  ASSERT_TRUE(relay_.ready());
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("kept")) == "v2, longer"; }));
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Mode(b_->M("sub/kept2")) == 0640; }));
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M("sub/new")) == "n"; }));
}

// A peer that holds the bucket's key posts, on the bucket root's channel that every mount
// watches, events that climb with "..", name another bucket or another scheme, or rename into
// them. Most would expire "victim" on a careless receiver, whose bucket object was changed
// behind the mounts' backs; the receiving mount keeps showing what it had. A plain event posted
// after them on the same channel shows that they were all read.
TEST_P(NotifyVolumeTest, HostilePeerEventsChangeNothing) {
  ASSERT_EQ(mkdir(a_->M("d").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(a_->M("victim"), "v1"));
  ASSERT_TRUE(WriteFile(a_->M("d/canary"), "c1"));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("victim")) == 2; }));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("d/canary")) == 2; }));
  // A's last announcements of its writes (the directory notices after a send) are out and B
  // looked the names up again after them: heard later, they would rightly make B look again.
  WaitForQuietPosts();
  ASSERT_EQ(Size(b_->M("victim")), 2);
  ASSERT_EQ(Size(b_->M("d/canary")), 2);
  // Changed behind both mounts: only an accepted event would make B look again.
  ASSERT_TRUE(view_->Put("victim", "changed behind the mounts"));
  ASSERT_TRUE(view_->Put("d/canary", "changed too"));

  notify::SyncInfo info;
  ASSERT_TRUE(notify::ParseSyncInfo(
      view_->Read(notify::SyncObjectUri(root_).substr(root_.size() + 1)), &info));
  const std::string key = notify::DeriveNotificationKey(root_, info.seed);
  ASSERT_EQ(key.size(), 32u);
  notify::IvSequence ivs;
  const std::string other_bucket = root_ + "-other";
  const std::string other_scheme =
      (root_.compare(0, 2, "gs") == 0 ? "s3" : "gs") + root_.substr(2);
  auto post = [&](const std::string& path_part, uint8_t type, const std::string& arg1,
                  const std::string& arg2) {
    notify::FsEvent e;
    e.event_ = type;
    e.arg1_ = arg1;
    e.arg2_ = arg2;
    e.filesize_ = 30;
    e.event_created_timestamp_ = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    const std::string body = notify::EncryptEvents(key, ivs.Next(), {e});
    ASSERT_FALSE(body.empty());
    const std::string hash = notify::ChannelHash(info.hash_salt, root_, path_part);
    const std::string rnd = notify::RandomHexString(8);
    // A database id neither mount has.
    const std::string path = "/notify/" + hash + "/7/" +
                             notify::NotificationToken("qbNotify", hash, rnd) + "/" + rnd;
    ASSERT_EQ(relay_.Request("PUT", path, body), "OK");
  };
  const uint8_t kModified = notify::FsEvent::MODIFIED_TIME | notify::FsEvent::FILESIZE;
  struct Case {
    const char* name;
    const char* channel;  // the path part of the location posted to
    uint8_t type;
    std::string arg1, arg2;
  };
  const Case kCases[] = {
      {"climbs with ..", "/", kModified, "d/../victim", ""},
      {"climbs out of the bucket", "/", kModified, "../" + root_.substr(5) + "/victim", ""},
      {"names another bucket", "/", kModified, other_bucket + "/victim", ""},
      {"names another scheme", "/", kModified, other_scheme + "/victim", ""},
      {"renames into another bucket", "/", notify::FsEvent::RENAME, "victim",
       other_bucket + "/victim"},
      {"renames into another scheme", "/", notify::FsEvent::RENAME, "victim",
       other_scheme + "/victim"},
      {"renames out through ..", "/", notify::FsEvent::RENAME, "d/canary", root_ + "/d/../../x"},
      {"directory event climbing out", "/", notify::FsEvent::MULTIPLE_CHANGES, "../x", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    post(c.channel, c.type, c.arg1, c.arg2);
  }
  // The plain event comes last on the channel the hostile ones used.
  post("/", kModified, "d/canary", "");
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("d/canary")) == 11; }));
  EXPECT_EQ(Size(b_->M("victim")), 2);
  EXPECT_EQ(Size(b_->M("d/canary")), 11);  // the rename of canary was refused
  EXPECT_FALSE(Exists(b_->M("x")));
}

// `setfattr -n user.qb.TrackChanges -v 1 DIR` through the mount makes the mount watch DIR's own
// channel: an event a peer posts there (not on the bucket root's channel) reaches it. With
// `-v 0` the watch ends and such an event is no longer heard. The object is changed behind the
// mounts, so only a heard event makes B look again.
TEST_P(NotifyVolumeTest, TrackChangesWatchesTheDirectorysOwnChannel) {
  ASSERT_EQ(mkdir(a_->M("t").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(a_->M("t/x"), "x1"));
  ASSERT_TRUE(WriteFile(a_->M("canary"), "c1"));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("t/x")) == 2; }));
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("canary")) == 2; }));
  WaitForQuietPosts();
  notify::SyncInfo info;
  ASSERT_TRUE(notify::ParseSyncInfo(
      view_->Read(notify::SyncObjectUri(root_).substr(root_.size() + 1)), &info));
  const std::string key = notify::DeriveNotificationKey(root_, info.seed);
  // The watches of the directory's own channel are counted, not all open watches: those of
  // the roots end and open again whenever the relay ends them for being idle.
  const std::string t_channel = notify::ChannelHash(info.hash_salt, root_, "/t");
  ASSERT_EQ(relay_.OpenWatchesOn(t_channel), 0);
  ASSERT_EQ(setxattr(b_->M("t").c_str(), "user.qb.TrackChanges", "1", 1, 0), 0) << strerror(errno);
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return relay_.OpenWatchesOn(t_channel) == 1; }))
      << "B:\n"
      << b_->Log();

  notify::IvSequence ivs;
  // A peer's MODIFIED of `name` (relative to the channel's location) on the channel of
  // `path_part`, from a database id neither mount has.
  auto post = [&](const std::string& path_part, const std::string& name) {
    notify::FsEvent e;
    e.event_ = notify::FsEvent::MODIFIED_TIME | notify::FsEvent::FILESIZE;
    e.arg1_ = name;
    e.filesize_ = 30;
    e.event_created_timestamp_ = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    const std::string body = notify::EncryptEvents(key, ivs.Next(), {e});
    ASSERT_FALSE(body.empty());
    const std::string hash = notify::ChannelHash(info.hash_salt, root_, path_part);
    const std::string rnd = notify::RandomHexString(8);
    const std::string path = "/notify/" + hash + "/7/" +
                             notify::NotificationToken("qbNotify", hash, rnd) + "/" + rnd;
    ASSERT_EQ(relay_.Request("PUT", path, body), "OK");
  };
  ASSERT_TRUE(view_->Put("t/x", "changed behind, 1"));
  post("/t", "x");
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("t/x")) == 17; }));

  // Unregistered: the directory's channel is no longer watched.
  ASSERT_EQ(setxattr(b_->M("t").c_str(), "user.qb.TrackChanges", "0", 1, 0), 0)
      << strerror(errno);
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return relay_.OpenWatchesOn(t_channel) == 0; }));
  ASSERT_TRUE(view_->Put("t/x", "changed behind, second"));
  ASSERT_TRUE(view_->Put("canary", "changed too"));
  post("/t", "x");
  post("/", "canary");  // heard on the root's channel, after the one on the directory's
  ASSERT_TRUE(Within(kShowLimitSeconds, [&] { return Size(b_->M("canary")) == 11; }));
  // What B shows of t/x says nothing here: the refresh of t/ that B asked for in the background
  // when the first event expired t/x may land only now on a loaded machine, and it shows the
  // bucket's newer bytes as it should (1 in about 140 runs). That no watch of the channel came
  // back by the time the root's later event was heard is what tells.
  EXPECT_EQ(relay_.OpenWatchesOn(t_channel), 0);
  // Any other value is refused.
  EXPECT_EQ(setxattr(b_->M("t").c_str(), "user.qb.TrackChanges", "2", 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Providers, NotifyVolumeTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

// ---- mistakes in the notification options ----

// What a user gets wrong in the notification options is said on the console in words: a relay
// named with https:// that speaks plain http (it sees TLS hellos), and notifications turned
// on without a relay.
TEST(NotifyOptionsVolumeTest, MistakesInTheNotificationOptionsAreNamed) {
  testing::NotifyRelay relay(30);
  ASSERT_TRUE(relay.ready());
  ASSERT_TRUE(Moto().ready()) << "moto_server did not start";
  const std::string https = "https" + relay.Url().substr(4);
  struct Case {
    const char* name;
    std::string options;
    std::vector<std::string> said;
  };
  const Case kCases[] = {
      {"https to a plain-http relay", "notification_enable notification_url=" + https,
       {"TLS handshake failed", "plain-http"}},
      {"no relay", "notification_enable", {"Failed to register bucket root", "notification_url is not set"}},
  };
  static int buckets = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    S3Target s3;
    s3.endpoint = Moto().Endpoint();
    s3.access_key = "testing";
    s3.secret_key = "testing";
    s3.bucket = "notify-opt-" + std::to_string(getpid()) + "-" + std::to_string(++buckets);
    s3.options = c.options;
    ASSERT_EQ(CreateS3Bucket(s3), "");
    std::string error;
    auto v = MountedVolume::Start(&error, &s3);
    ASSERT_NE(v, nullptr) << error;
    EXPECT_EQ(RunProgram({"ls", v->mount()}).status, 0);
    if (c.options.find("https") != std::string::npos) {
      // The watch reached the relay, which took its TLS hello for garbage.
      EXPECT_TRUE(Within(60, [&] { return relay.Stat("garbled") >= 1; }));
    }
    EXPECT_TRUE(Within(kShowLimitSeconds, [&] {
      const std::string log = v->Log();
      for (const std::string& words : c.said) {
        if (log.find(words) == std::string::npos) return false;
      }
      return true;
    })) << v->Log();
  }
}

// ---- the writer's queue of announcements ----

// Mount A writes its log at the developer level into a directory of the test's: the lines of
// its queue of announcements show whether one had to be released as stale.
class NotifyLoggedVolumeTest : public NotifyVolumeTest {
 protected:
  std::vector<std::string> FirstMountEnv() override {
    char dir[] = "/tmp/tovi-notify-log-XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    log_dir_ = dir;
    return {"TOVI_LOG=dev," + log_dir_ + "/"};
  }
  void TearDown() override {
    NotifyVolumeTest::TearDown();
    if (!log_dir_.empty()) RunProgram({"rm", "-rf", log_dir_});
  }
  // Everything A logged so far.
  std::string FirstMountLog() {
    std::string all;
    if (DIR* d = opendir(log_dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') all += ReadFile(log_dir_ + "/" + e->d_name);
      }
      closedir(d);
    }
    return all;
  }
  std::string log_dir_;
};

// A new file's announcement waits for its upload, and the upload's end completes it: it never
// has to be released as stale after 10 s, which held every later announcement of the bucket
// as long (on Google and Azure the end of an upload completed nothing; the first change after
// a relay restart took 10 s to arrive, and a writer kept posting after a quiet wait).
TEST_P(NotifyLoggedVolumeTest, TheUploadOfANewFileCompletesItsAnnouncement) {
  ASSERT_FALSE(log_dir_.empty());
  ASSERT_EQ(mkdir(a_->M("n").c_str(), 0755), 0);
  for (const char* name : {"n/one", "n/two", "top-new"}) {
    ASSERT_TRUE(WriteFile(a_->M(name), name));
  }
  for (const char* name : {"n/one", "n/two", "top-new"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Content(b_->M(name)) == name; }));
  }
  // Longer than the stale limit: a held announcement would have been released by now.
  WaitForQuietPosts(12);
  const std::string log = FirstMountLog();
  ASSERT_NE(log.find("Pending event id="), std::string::npos) << "A logged no announcement";
  EXPECT_EQ(log.find("Force-graduating stale event"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Providers, NotifyLoggedVolumeTest,
                         ::testing::Values(Provider::kS3, Provider::kGS, Provider::kAzure),
                         ProviderName);

// ---- S3: a delete the service refuses ----

// Mount A talks to moto through a FAULT INJECTOR (FaultProxy, a forwarding proxy that fails the
// requests a case arms it for) and spends its tries within seconds; B talks to moto directly.
class NotifyFaultVolumeTest : public NotifyVolumeTest {
 protected:
  std::string FirstMountEndpoint(const std::string& /*service*/) override {
    proxy_ = std::make_unique<testing::FaultProxy>(Moto().port());
    return proxy_->Url();
  }
  std::string FirstMountOptions() override { return " retry-multiplier=0.1"; }
  void TearDown() override {
    if (proxy_ != nullptr) {
      proxy_->Clear();
    }
    NotifyVolumeTest::TearDown();
    proxy_.reset();
  }
  std::unique_ptr<testing::FaultProxy> proxy_;
};

// A removes a name whose queued delete the service refuses every time (every DELETE and every
// POST ?delete is answered 500): the bucket keeps the object, so once A's tries are spent A
// shows it again, and B, which had it listed and read, shows it and its content throughout.
// The queue of A's announcements is not held up by the withdrawn delete: a delete the service
// takes afterwards reaches B as usual.
TEST_P(NotifyFaultVolumeTest, ANameWhoseDeleteFailsShowsOnBothMounts) {
  ASSERT_EQ(mkdir(a_->M("k").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(a_->M("k/doomed"), "still here"));
  ASSERT_TRUE(
      Within(kShowLimitSeconds, [&] { return Content(b_->M("k/doomed")) == "still here"; }));
  proxy_->Arm({"POST", "?delete", testing::FaultProxy::Action::kServerError, 0});
  proxy_->Arm({"DELETE", "", testing::FaultProxy::Action::kServerError, 0});
  ASSERT_EQ(unlink(a_->M("k/doomed").c_str()), 0) << strerror(errno);
  EXPECT_FALSE(Exists(a_->M("k/doomed")));
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return Content(a_->M("k/doomed")) == "still here"; }))
      << "A does not show the name its failed delete left";
  EXPECT_FALSE(proxy_->Failed().empty()) << "no delete reached the proxy";
  EXPECT_EQ(view_->Read("k/doomed"), "still here");
  WaitForQuietPosts();
  EXPECT_EQ(RunProgram({"ls", a_->M("k")}).out, "doomed\n");
  EXPECT_EQ(RunProgram({"ls", b_->M("k")}).out, "doomed\n");
  EXPECT_EQ(Content(b_->M("k/doomed")), "still here");

  proxy_->Clear();
  ASSERT_EQ(unlink(a_->M("k/doomed").c_str()), 0) << strerror(errno);
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return !Exists(b_->M("k/doomed")); }));
  EXPECT_TRUE(Within(kShowLimitSeconds, [&] { return !view_->Exists("k/doomed"); }));
}

INSTANTIATE_TEST_SUITE_P(Providers, NotifyFaultVolumeTest, ::testing::Values(Provider::kS3),
                         ProviderName);

}  // namespace
}  // namespace tovi::e2e
