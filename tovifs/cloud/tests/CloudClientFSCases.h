// Cases of the shared cloud file-system core (CloudClientFS) that every back end passes alike:
// one body each, run by the S3 (moto), Google (the project's GCS test server) and Azure
// (Azurite) tests over their real services. A back end's test fills a CloudCaseBackEnd from its
// fixture and calls the case.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/http/tests/FaultProxy.h"
#include "tovifs/cloud/CloudClientFS.h"
#include "tovifs/foundation/FileRecords.h"

namespace tovi::testing {

// One back end as the shared cases drive it.
struct CloudCaseBackEnd {
  std::function<CloudClientFS&()> fs;                      // the file system now in use
  std::function<std::string(const std::string&)> path;     // a name's path below the bucket
  std::function<void(const std::string&, const std::string&)> put;  // an object by the wire client
  std::function<std::string(const std::string&)> body;     // the stored body of an object
  std::function<bool(const std::string&)> exists;          // whether an object of the name exists
  std::function<void()> reopen;                            // a fresh file system and record store
  std::function<void()> uploads_done;                      // waits for background uploads
  std::function<bool()> flush_attributes;                  // one attribute pass now
  std::function<bool(const std::string&)> expire;          // a name's record made to expire
};

inline PosixStat StatOf(const CloudCaseBackEnd& b, const std::string& name) {
  PosixStat st;
  EXPECT_EQ(b.fs().stat(b.path(name).c_str(), st, false, nullptr), 0) << name << ": " << errno;
  return st;
}

inline std::string ReadAllOf(const CloudCaseBackEnd& b, const std::string& name) {
  auto file = b.fs().open(b.path(name).c_str(), O_RDONLY, 0);
  if (file == nullptr) return "<open errno " + std::to_string(errno) + ">";
  std::string got;
  char buffer[4096];
  int64_t n;
  while ((n = file->read(buffer, sizeof(buffer))) > 0) got.append(buffer, n);
  file->close();
  return n < 0 ? "<read errno " + std::to_string(errno) + ">" : got;
}

// Truncate by path stores the new length before it answers: a shorter object keeps its first
// bytes, a longer one ends in zeros; directories, missing names and negative lengths are
// refused.
inline void TruncateByPathStoresTheNewLength(const CloudCaseBackEnd& b) {
  b.put("t/short", "hello world");
  b.put("t/long", "abc");
  ASSERT_EQ(b.fs().mkdir(b.path("t/dir").c_str(), 0755), 0) << errno;
  struct Case {
    const char* name;
    int64_t length;
    int error;           // 0: succeeds
    const char* stored;  // the object afterwards (null: not checked)
    size_t stored_size;
  };
  const Case kCases[] = {
      {"t/short", 5, 0, "hello", 5},
      {"t/long", 6, 0, "abc\0\0\0", 6},
      {"t/dir", 0, EISDIR, nullptr, 0},
      {"t/dir/", 0, EISDIR, nullptr, 0},
      {"t/missing", 0, ENOENT, nullptr, 0},
      {"t/short", -1, EINVAL, nullptr, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.length));
    errno = 0;
    EXPECT_EQ(b.fs().pathQuery(b.path(c.name).c_str(), c.length), c.error == 0);
    EXPECT_EQ(errno, c.error);
    if (c.stored != nullptr) {
      EXPECT_EQ(b.body(c.name), std::string(c.stored, c.stored_size));
      EXPECT_EQ(StatOf(b, c.name).st_size, static_cast<int64_t>(c.stored_size));
    }
  }
}

// A write through either name of a hard-linked file reaches the other name (sizes, link counts,
// bytes, the further name's readlink), also for a fresh file system; the object stays under the
// first name; removing either name leaves the other with the bytes and one link.
inline void WritesThroughEitherNameReachTheOtherName(const CloudCaseBackEnd& b) {
  struct Case {
    const char* written;
    const char* removed;
    const char* kept;
  };
  const Case kCases[] = {{"second", "orig", "second"}, {"orig", "second", "orig"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("written through ") + c.written);
    // Each case in a directory of its own.
    const std::string d = std::string("by-") + c.written + "/";
    const std::string orig = d + "orig", second = d + "second";
    const std::string written = d + c.written, removed = d + c.removed, kept = d + c.kept;
    b.put(orig, "shared\n");
    ASSERT_TRUE(b.fs().link(b.path(orig).c_str(), b.path(second).c_str())) << errno;
    {
      auto file = b.fs().open(b.path(written).c_str(), O_WRONLY | O_APPEND, 0644);
      ASSERT_NE(file, nullptr) << errno;
      ASSERT_EQ(file->write("more\n", 5), 5);
      ASSERT_EQ(file->close(), 0) << errno;
    }
    b.uploads_done();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "same file system" : "fresh file system");
      for (const std::string& name : {orig, second}) {
        SCOPED_TRACE(name);
        const PosixStat st = StatOf(b, name);
        EXPECT_EQ(st.st_size, 12);
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(st.st_mode & S_IFMT, static_cast<uint32_t>(S_IFREG));
        EXPECT_EQ(ReadAllOf(b, name), "shared\nmore\n");
      }
      bool hard = false;
      EXPECT_EQ(b.fs().readlink(b.path(second).c_str(), hard), "/" + orig);
      EXPECT_TRUE(hard);
      b.reopen();
    }
    EXPECT_EQ(b.body(orig), "shared\nmore\n");
    EXPECT_FALSE(b.exists(second));  // the further name has no object of its own

    ASSERT_EQ(b.fs().rm(b.path(removed).c_str()), 0) << errno;
    ASSERT_TRUE(b.fs().DeleteQueue().Drain(std::chrono::seconds(30)));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "same file system, after removal"
                              : "fresh file system, after removal");
      PosixStat st;
      EXPECT_NE(b.fs().stat(b.path(removed).c_str(), st, false, nullptr), 0);
      st = StatOf(b, kept);
      EXPECT_EQ(st.st_size, 12);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(ReadAllOf(b, kept), "shared\nmore\n");
      b.reopen();
    }
  }
}

// Times and modes set on a file before it is renamed (rsync's temporary file) follow it to its
// new name, whether their attribute record was written before the rename or not.
inline void TimesAndModesSetBeforeARenameFollowTheObject(const CloudCaseBackEnd& b) {
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "written before the rename" : "pending at the rename");
    const std::string d = flushed ? "flushed/" : "pending/";
    b.put(d + ".tmp", "abc");
    SetAttrRecord attrs;
    attrs.mode = 0640;
    attrs.mtime = PosixTime{1600000000, 0};
    ASSERT_TRUE(b.fs().utimes(b.path(d + ".tmp").c_str(), attrs)) << errno;
    if (flushed) {
      ASSERT_TRUE(b.flush_attributes());
    }
    ASSERT_EQ(
        b.fs().rename(b.path(d + ".tmp").c_str(), b.path(d + "final").c_str(), false), 0)
        << errno;
    ASSERT_TRUE(b.flush_attributes());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "same file system" : "fresh file system");
      const PosixStat st = StatOf(b, d + "final");
      EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
      EXPECT_EQ(st.st_mode, static_cast<uint32_t>(S_IFREG | 0640));
      EXPECT_EQ(st.st_size, 3);
      PosixStat old;
      EXPECT_NE(b.fs().stat(b.path(d + ".tmp").c_str(), old, false, nullptr), 0);
      b.reopen();
    }
    EXPECT_EQ(b.body(d + "final"), "abc");
  }
}

// A hard-linked file's names move one by one through rename, each keeping the file's bytes
// and the other name's link, also for a fresh file system; then removing them leaves nothing.
inline void HardLinkedNamesMoveThroughRename(const CloudCaseBackEnd& b) {
  b.put("m/a", "linked\n");
  ASSERT_TRUE(b.fs().link(b.path("m/a").c_str(), b.path("m/b").c_str())) << errno;
  struct Case {
    const char* from;
    const char* to;
    const char* other;
  };
  // First a further name moves, then the first name (its object goes with it).
  const Case kCases[] = {{"m/b", "m/c", "m/a"}, {"m/a", "m/d", "m/c"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    ASSERT_EQ(b.fs().rename(b.path(c.from).c_str(), b.path(c.to).c_str(), false), 0) << errno;
    ASSERT_TRUE(b.fs().DeleteQueue().Drain(std::chrono::seconds(30)));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "same file system" : "fresh file system");
      PosixStat st;
      EXPECT_NE(b.fs().stat(b.path(c.from).c_str(), st, false, nullptr), 0);
      for (const char* name : {c.to, c.other}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(StatOf(b, name).st_nlink, 2u);
        EXPECT_EQ(ReadAllOf(b, name), "linked\n");
      }
      b.reopen();
    }
  }
  for (const char* name : {"m/d", "m/c"}) {
    ASSERT_EQ(b.fs().rm(b.path(name).c_str()), 0) << name << ": " << errno;
  }
  ASSERT_TRUE(b.fs().DeleteQueue().Drain(std::chrono::seconds(30)));
  b.reopen();
  for (const char* name : {"m/a", "m/b", "m/c", "m/d"}) {
    PosixStat st;
    EXPECT_NE(b.fs().stat(b.path(name).c_str(), st, false, nullptr), 0) << name;
    EXPECT_FALSE(b.exists(name)) << name;
  }
}

// A consolidation run folds attribute records only once they are old enough, into fewer
// objects that keep every mode for a fresh file system; a root above the buckets walks them
// too. `hidden` counts the objects below the hidden attribute directory of "d"; `run` is the
// back end's consolidation of a root; `set_clock` its clock for tests.
inline void ConsolidationKeepsTheAttributesItFolds(
    const CloudCaseBackEnd& b, const std::function<size_t()>& hidden,
    const std::function<bool(const std::string& root)>& run, const std::string& root_above) {
  const uint32_t kModes[] = {0600, 0640, 0604};
  for (int i = 0; i < 3; ++i) b.put("d/f" + std::to_string(i), "x");
  for (int i = 0; i < 3; ++i) {
    SetAttrRecord mode;
    mode.mode = kModes[i];
    ASSERT_TRUE(b.fs().utimes(b.path("d/f" + std::to_string(i)).c_str(), mode)) << errno;
    ASSERT_TRUE(b.flush_attributes());  // one attribute object per change
  }
  const size_t before = hidden();
  ASSERT_GE(before, 3u);
  // Records of a few seconds are too young to fold.
  ASSERT_TRUE(run(b.path("")));
  EXPECT_EQ(hidden(), before);
  // Two hours later they fold into fewer objects.
  const uint64_t later = static_cast<uint64_t>(::time(nullptr)) + 7200;
  b.fs().SetConsolidationClockForTesting([later] { return later; });
  ASSERT_TRUE(run(b.path("")));
  EXPECT_LT(hidden(), before);
  b.reopen();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(StatOf(b, "d/f" + std::to_string(i)).st_mode & 07777, kModes[i]);
  }
  // A root above the buckets walks them too.
  EXPECT_TRUE(run(root_above));
}

// A directory listed again with nothing committed to the record store since takes its plain
// files' attributes from the answers its first listing built; every change through this file
// system (mode, times, a rewrite, a remove) and every other commit to the store (here a record
// made to expire) shows in the very next listing's answers.
inline void ListingAskedAgainReusesItsAnswersUntilTheStoreChanges(const CloudCaseBackEnd& b) {
  b.put("w/a", "1");
  b.put("w/b", "22");
  b.put("w/c", "333");
  const std::vector<std::string> names = {"a", "b", "c"};
  auto listed = [&] {
    DirListing listing;
    EXPECT_EQ(b.fs().readDir(b.path("w").c_str(), listing, false), 0) << errno;
    std::vector<ClientFS::ListedStat> out;
    b.fs().statListed(b.path("w").c_str(), names, out);
    EXPECT_EQ(out.size(), names.size());
    out.resize(names.size());
    return out;
  };
  const std::vector<ClientFS::ListedStat> first = listed();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(first[i].answer, ClientFS::kListedStat);
    EXPECT_EQ(first[i].st.st_size, static_cast<int64_t>(i + 1));
  }
  uint64_t hits = b.fs().ListedStatHits();
  const std::vector<ClientFS::ListedStat> again = listed();
  EXPECT_EQ(b.fs().ListedStatHits(), hits + names.size()) << "the second listing is answered anew";
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(again[i].answer, ClientFS::kListedStat);
    EXPECT_EQ(again[i].st.st_size, first[i].st.st_size);
    EXPECT_EQ(again[i].st.st_mode, first[i].st.st_mode);
    EXPECT_EQ(again[i].st.st_ino, first[i].st.st_ino);
    EXPECT_EQ(again[i].st.st_mtim.tv_sec, first[i].st.st_mtim.tv_sec);
  }

  struct Case {
    const char* label;
    std::function<void()> change;
    size_t entry;
    std::function<void(const ClientFS::ListedStat&)> check;
  };
  const Case kCases[] = {
      {"mode set here",
       [&] {
         SetAttrRecord mode;
         mode.mode = 0640;
         ASSERT_TRUE(b.fs().utimes(b.path("w/a").c_str(), mode)) << errno;
       },
       0,
       [](const ClientFS::ListedStat& l) {
         ASSERT_EQ(l.answer, ClientFS::kListedStat);
         EXPECT_EQ(l.st.st_mode & 07777, 0640u);
       }},
      {"time set here",
       [&] {
         SetAttrRecord times;
         times.mtime = PosixTime{1500000000, 0};
         ASSERT_TRUE(b.fs().utimes(b.path("w/b").c_str(), times)) << errno;
       },
       1,
       [](const ClientFS::ListedStat& l) {
         ASSERT_EQ(l.answer, ClientFS::kListedStat);
         EXPECT_EQ(l.st.st_mtim.tv_sec, 1500000000);
       }},
      {"rewritten here",
       [&] {
         auto file = b.fs().open(b.path("w/a").c_str(), O_WRONLY | O_TRUNC, 0);
         ASSERT_NE(file, nullptr) << errno;
         ASSERT_EQ(file->write("4444", 4), 4);
         ASSERT_EQ(file->close(), 0) << errno;
         b.uploads_done();
       },
       0,
       [](const ClientFS::ListedStat& l) {
         if (l.answer == ClientFS::kListedStat) {
           EXPECT_EQ(l.st.st_size, 4);
         }
       }},
      {"record expired in the store",
       [&] {
         ASSERT_TRUE(b.expire("w/c"));
       },
       2,
       [](const ClientFS::ListedStat& l) {
         if (l.answer == ClientFS::kListedStat) {
           EXPECT_EQ(l.st.st_size, 3);
         }
       }},
      {"removed here",
       [&] { ASSERT_EQ(b.fs().rm(b.path("w/c").c_str()), 0) << errno; },
       2,
       [](const ClientFS::ListedStat& l) { EXPECT_NE(l.answer, ClientFS::kListedStat); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    listed();  // the answers of the store as it is are kept
    c.change();
    hits = b.fs().ListedStatHits();
    const std::vector<ClientFS::ListedStat> after = listed();
    c.check(after[c.entry]);
    EXPECT_EQ(b.fs().ListedStatHits(), hits) << "an answer built before the change was given";
  }
}

// How a back end's listing pages are asked for and written: the part of the request's target
// that marks a listing, the query parameter of its page token, the page's body for `names` and
// a next token ("" ends), and the page's content type (null: the proxy's default).
struct ListingPages {
  const char* target;
  const char* token_parameter;
  std::function<std::string(const std::vector<std::string>& names, const std::string& next)> page;
  const char* content_type = nullptr;
};

// A fault of the proxy that answers the back end's listing requests with `answer`.
inline FaultProxy::Fault ListingFront(const ListingPages& pages,
                                      std::function<FaultProxy::Answer(const std::string&)> answer) {
  FaultProxy::Fault front;
  front.method = "GET";
  front.target = pages.target;
  front.action = FaultProxy::Action::kAnswer;
  front.answer = std::move(answer);
  return front;
}

// The hostile front of the case below (FAULT PROXY): "endless/" gets a fresh continuation
// token on every page (`fresh` counts them), "slow/" five pages of 250 ms each, its other
// listings (parallel ranges, the attribute folder) nothing after 250 ms, "stalled/" nothing
// for 3 s; every other listing goes to the service.
inline FaultProxy::Fault HostileListingFront(const ListingPages& pages, std::atomic<int>& fresh) {
  return ListingFront(pages, [pages, &fresh](const std::string& target) {
    const std::string prefix = FaultProxy::QueryParameter(target, "prefix");
    const std::string token = FaultProxy::QueryParameter(target, pages.token_parameter);
    FaultProxy::Answer a;
    if (pages.content_type != nullptr)
      a.content_type = pages.content_type;
    if (prefix.rfind("endless/", 0) == 0) {
      const std::string n = std::to_string(++fresh);
      a.body = pages.page({prefix + "k" + n}, "fresh" + n);
    } else if (prefix == "slow/" || (prefix.rfind("slow/", 0) == 0 && !token.empty())) {
      const int page = token.empty() ? 1 : std::stoi(token.substr(1)) + 1;
      a.delay_ms = 250;
      a.body =
          pages.page({"slow/a" + std::to_string(page)}, page < 5 ? "p" + std::to_string(page) : "");
    } else if (prefix.rfind("slow/", 0) == 0) {
      a.delay_ms = 250;  // the parallel ranges and the attribute folder: nothing there
      a.body = pages.page({}, "");
    } else if (prefix.rfind("stalled/", 0) == 0) {
      a.delay_ms = 3000;  // far past the wait
      a.body = pages.page({}, "");
    } else {
      a.status = 0;  // the service answers
    }
    return a;
  });
}

// A front whose "endless/" listings get a fresh continuation token on every page, each page
// 100 ms late (`fresh` counts them); every other listing goes to the service.
inline FaultProxy::Fault EndlessListingFront(const ListingPages& pages, std::atomic<int>& fresh) {
  return ListingFront(pages, [pages, &fresh](const std::string& target) {
    const std::string prefix = FaultProxy::QueryParameter(target, "prefix");
    FaultProxy::Answer a;
    if (prefix.rfind("endless/", 0) != 0) {
      a.status = 0;  // the service answers
      return a;
    }
    const std::string n = std::to_string(++fresh);
    if (pages.content_type != nullptr)
      a.content_type = pages.content_type;
    a.delay_ms = 100;
    a.body = pages.page({prefix + "k" + n}, "fresh" + n);
    return a;
  });
}

// The four directories a hostile front answers (the FAULT PROXY armed by the caller): "endless"
// (a fresh continuation token on every page), "slow" (five pages that together take longer
// than the lister's wait of 600 ms, set by the caller), "stalled" (no page within the wait) and
// "fine" (the service answers). A listing refused for its content fails with its reason and is
// refused again at once, without a request; a slow one goes on. `fs` is the back end's file
// system (its Cache() has the directory-use tracker), `path` a name's path below the bucket.
template <typename FileSystem>
void ExpectHostileListingsRefusedAgainAtOnceAndSlowOnesGoOn(
    FileSystem& fs, FaultProxy& proxy, const std::function<std::string(const char*)>& path) {
  struct Case {
    const char* directory;
    int error;
    std::set<std::string> names;
  };
  const Case kCases[] = {
      {"endless", EIO, {}},
      {"slow", 0, {"a1", "a2", "a3", "a4", "a5"}},
      {"stalled", ETIMEDOUT, {}},
      {"fine", 0, {"a"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.directory);
    const std::string asked = std::string("prefix=") + c.directory;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // The background refresh the first read asked for has ended (it stops once the
      // listing is refused): what the proxy sees next is this read's.
      ASSERT_TRUE(fs.Cache().Tracker().WaitIdle(std::chrono::seconds(30)));
      const size_t before = proxy.CountSeen("GET", asked);
      DirListing listing;
      errno = 0;
      const int rc = fs.readDir(path(c.directory).c_str(), listing, false);
      if (c.error != 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_TRUE(listing.empty());
        if (round == 0) {
          EXPECT_GT(proxy.CountSeen("GET", asked), before);
          EXPECT_LE(proxy.CountSeen("GET", asked), 200u) << "past the bound of 40 pages";
        } else {
          EXPECT_EQ(proxy.CountSeen("GET", asked), before) << "a refused listing was taken again";
        }
      } else {
        ASSERT_EQ(rc, 0) << strerror(errno);
        std::set<std::string> names;
        for (const auto& e : listing) names.insert(e->name);
        EXPECT_EQ(names, c.names);
      }
    }
  }
}

// A read-ahead listing without end runs in the background (`pages` counts the pages the
// FAULT PROXY answered it); `stop` stops the file system, which cancels the listing: at most a
// page or two more per lister, where it used to run on until its wait ran out.
inline void ExpectTheStopCancelsTheReadAhead(const std::atomic<int>& pages,
                                             const std::function<void()>& stop) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pages.load() < 5 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(pages.load(), 5) << "the read-ahead did not list endless/ within 60 s";
  const int at_stop = pages.load();
  stop();
  EXPECT_LE(pages.load() - at_stop, 12) << "pages listed while the stop waited";
}

}  // namespace tovi::testing
