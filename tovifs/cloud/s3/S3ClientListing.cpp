// Listings page by page and over key ranges in parallel.
#include "tovifs/cloud/s3/S3ClientListing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>
#include <unordered_set>

#include "tovifs/cloud/s3/S3ClientFileOps.h"
#include "tovifs/cloud/CloudFSSupport.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/ThreadPool.h"

namespace tovi {
namespace {

// "2026-01-02T03:04:05.678Z" as milliseconds since 1970; 0 when it does not parse.
uint64_t IsoToMillis(const std::string& text) {
  std::tm tm{};
  int ms = 0;
  char fraction[8] = {0};
  // The field widths bound what sscanf reads, and the fraction takes at most seven digits so that
  // it fits the eight-byte buffer with its NUL. A time without a fraction ("…04:05Z") stops at the
  // missing dot with n == 6 and still parses, with ms left at 0.
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%7[0-9]", &tm.tm_year,
                            &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                            fraction);
  if (n < 6)
    return 0;
  if (n == 7) {
    std::string f(fraction);
    // Pads or cuts the fraction to milliseconds: "5" becomes "500", and "678901" becomes "678".
    // Without the padding ".5" would count as 5 ms.
    f.resize(3, '0');
    ms = std::atoi(f.c_str());
  }
  // struct tm counts years from 1900 and months from 0, so January 2026 becomes tm_year 126 and
  // tm_mon 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, so the machine's time zone does not shift the result as it
  // would with mktime.
  const time_t seconds = timegm(&tm);
  // A time before 1970 is answered as 0, since the cast to unsigned would turn it into a huge
  // number.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(ms);
}

// Removes all trailing slashes: "a//" becomes "a", and "/" becomes the empty string.
std::string TrimSlashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

std::string BaseName(const std::string& path) {
  const std::string trimmed = TrimSlashes(path);
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// One page under the client's retry policy, with as many tries as the other metadata requests:
// one 500 or a dropped connection is not the failure of the listing (and of every look-up and
// stat that needs it). A failure the service calls final ends the tries.
constexpr int32_t kListAttempts = 8;

s3api::Outcome<s3api::ListObjectsV2Result> ListPage(const S3Client& client,
                                                    s3api::S3ApiClient& wire,
                                                    const s3api::ListObjectsV2Request& request) {
  // The outcome handed back may still be a failure, so both List and ListRange test IsSuccess
  // before they read the result. The first lambda sends the request, the second decides whether
  // its answer ends the tries, and the third passes on the wait the service asked for.
  auto retry =
      client.MakeRetry("S3BucketListing::List::ListObjectsV2", kListAttempts, 10, 1000, 3.0f);
  return retry.Execute([&] { return wire.ListObjectsV2(request); },
                       [](const auto& o) { return S3LookUpSettled(o); },
                       [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
}

// Never answers 0, which matters because error_ == 0 means that the listing has not failed. The
// HTTP status is looked at before the transport, and whatever fits no case becomes EIO.
int ErrnoOf(const s3api::OutcomeBase& o) {
  if (o.http_status == 403)
    return EACCES;
  if (o.http_status == 404)
    return ENOENT;
  if (!o.IsSuccess() && o.transport == http::TransportStatus::kTimedOut)
    return ETIMEDOUT;  // a listing that did not come in time is not a missing name
  return EIO;
}

}  // namespace

// Reads uri.name, the name as the caller gave it, and not the name field, which GetListing empties
// once it has moved it into directoryPath.
bool S3BucketListing::ListInfo::NamesDirectory() const {
  const std::string& last = uri.name;
  return (flags & kS3ListNamesDir) || last.empty() || last.back() == '/';
}

int64_t S3BucketListing::error_http_status() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return error_status_;
}

std::string S3BucketListing::error_message() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return error_text_;
}

// Records the failure of a page request. It leaves refused_ alone, so GetListing does not remember
// such a failure and the same listing may be tried again at once; FailWith is the way for failures
// that should stick.
void S3BucketListing::Fail(const ListInfo& info, const s3api::OutcomeBase& outcome) {
  const char* message =
      !outcome.error_message.empty() ? outcome.error_message.c_str() : outcome.error_code.c_str();
  if (info.name.empty() && (info.directoryPath == "/" || info.directoryPath.empty())) {
    LogPrintf(kLogDebug, "Failed to read bucket: %s: ", message);
  } else if (info.NamesDirectory() &&
             info.directoryPath.find(kS3HiddenAttributeDir) == std::string::npos) {
    LogPrintf(kLogWarning, "Failed to detect empty dir %s: %s", info.directoryPath.c_str(),
              message);
  }
  int expected = 0;
  // The exchange succeeds just for the first failure of a listing. Range tasks may fail at the
  // same time, and the status and text must belong to the errno that was kept, so later failures
  // leave all three as they are.
  if (error_.compare_exchange_strong(expected, ErrnoOf(outcome))) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_status_ = outcome.http_status;
    error_text_ = message;
  }
}

void S3BucketListing::ForgetRefusals() {
  ListingRefusals::Instance().Clear();
}

bool S3BucketListing::UsableName(const std::string& name, const std::string& key) {
  bool usable = !name.empty();
  size_t start = 0;
  // Comparing with <= lets the loop see the empty element behind a trailing slash: for "a/" the
  // second round starts at 2, finds "" and rejects the name. "a/b" passes, since a flat listing
  // has names of several elements. AddPage therefore trims directory names before it asks.
  while (usable && start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos)
      end = name.size();
    const std::string element = name.substr(start, end - start);
    if (element.empty() || element == "." || element == ".." ||
        element.find('\0') != std::string::npos)
      usable = false;
    start = end + 1;
  }
  if (!usable) {
    SkipName(key);
  }
  return usable;
}

void S3BucketListing::SkipName(const std::string& key) {
  // fetch_add answers the count before the addition, so one task alone sees 0 and logs, even when
  // several ranges skip keys at once.
  if (skipped_.fetch_add(1) == 0) {
    LogPrintf(kLogWarning, "Skipping listed keys that cannot be file names (first: '%s')",
              key.c_str());
  }
}

// Fails the listing for a reason found on this side, not by a failed request. As in Fail, the
// first failure wins and later ones change nothing.
void S3BucketListing::FailWith(const ListInfo& info, int error, const std::string& message) {
  int expected = 0;
  if (error_.compare_exchange_strong(expected, error)) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    // No HTTP answer stands behind this failure, so the status is 0.
    error_status_ = 0;
    error_text_ = message;
    // A cancelled listing says nothing about the bucket, so it is not a refusal: it is neither
    // reported to the watch nor remembered, and the next caller starts it anew.
    refused_ = error != ECANCELED;
    if (refused_) {
      NoteListingRefusal(watch_, error, message);
    }
    LogPrintf(error == ECANCELED ? kLogDebug : kLogError, "Listing %s%s/%s: %s",
              info.schemePrefix.c_str(), info.uri.bucket.c_str(), info.directoryPath.c_str(),
              message.c_str());
  }
}

bool S3BucketListing::MayTakeAnotherPage(const ListInfo& info) {
  // Looked at before the page is counted, so a listing nobody waits for sends no further request.
  if (CallerGone(caller_stop_)) {
    FailWith(info, ECANCELED, "stopped: nobody waits for it any more");
    return false;
  }
  const uint64_t max_pages = max_pages_ != 0 ? max_pages_ : ListingBounds::Pages();
  // fetch_add answers the count before this page: with a bound of 3 the calls that see 0, 1 and 2
  // go on, and the fourth sees 3 and fails the listing. The counter is shared by the range tasks,
  // so the bound holds for the listing as a whole and not per range.
  if (pages_.fetch_add(1) >= max_pages) {
    FailWith(info, EIO,
             "more than " + std::to_string(max_pages) + " pages; the listing is refused");
    return false;
  }
  // Another range may have failed meanwhile; its error stops this one before it spends a request.
  return error_.load() == 0;
}

int S3BucketListing::GetListing(const std::shared_ptr<S3Client>& client, CLOUDURI uri,
                                TransportRecords* out, uint32_t flags) {
  // The object can serve one listing after another, so the state, error and counters of the last
  // one are cleared before anything can read them.
  state_.store(0);
  error_.store(0);
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    refused_ = false;
  }
  skipped_.store(0);
  outside_.store(0);
  pages_.store(0);
  entries_.store(0);
  // Taken here, on the calling thread, because the range tasks run on pool threads and must follow
  // the flag and watch of the thread that began the listing.
  caller_stop_ = CurrentCallerStop();
  watch_ = CurrentListingWatch();
  if (client == nullptr || out == nullptr)
    return EACCES;
  // Marks where this listing's records begin. The caller's vector may already hold others, which
  // must survive a failure.
  const size_t entry_size = out->size();
  ListInfo info;
  info.flags = flags;
  info.schemePrefix = client->IsAltClient() ? "alts3://" : "s3://";
  info.directoryPath = uri.prefix.empty() ? "/" : uri.prefix;
  info.name = uri.name;
  // Moves the last element into the directory path: prefix "a/" with name "b" becomes
  // directoryPath "a/b/" and an empty name, and "b" at the top level becomes "b/". The parts are
  // joined without a separator, so a non-empty prefix has to end in a slash.
  if ((flags & kS3ListNamesDir) && !info.name.empty()) {
    info.directoryPath =
        info.directoryPath == "/" ? info.name + "/" : info.directoryPath + info.name + "/";
    info.name.clear();
  }
  // What is left without path and name is the bucket itself. Its directoryPath becomes "" because
  // keys carry no leading slash, and directories are wanted here even for a probe.
  if (info.name.empty() && info.directoryPath == "/") {
    info.directoryPath.clear();
    info.bucketRoot = true;
    info.withDirectories = true;
  } else {
    info.bucketRoot = false;
    // The mask 0x102 covers the flat and probe bits. The result is false just for a probe that is
    // not flat: 0x100 gives false, while 0x102, 0x2 and 0 give true. AddPage then accepts a file
    // only under the exact name asked for.
    info.withDirectories = (flags & 0x102) != kS3ListProbe;
  }
  info.uri = uri;
  const Credentials c = client->GetCredentials();
  // A flat listing takes in everything below, so a refused directory listing refuses it too.
  const std::string refusal_key = "S3|" + c.endpoint + "|" + info.schemePrefix + uri.bucket +
                                  "/" + info.directoryPath + "|" + info.name + "|";
  // The refusal of a directory listing is looked up under "D" for both kinds, that of a flat
  // listing under "F" only when this one is flat; a null form stands for the look-up left out.
  for (const char* form : {"D", info.Flat() ? "F" : nullptr}) {
    if (form == nullptr) {
      continue;
    }
    const std::string reason = ListingRefusals::Instance().Find(refusal_key + form).reason;
    if (!reason.empty()) {
      // Nothing has been appended yet, so out needs no rollback. Returning here also avoids the
      // Remember call below, so a repeated refusal is not stored again.
      NoteListingRefusal(watch_, EIO, reason);
      error_.store(EIO);
      std::lock_guard<std::mutex> lock(error_mutex_);
      error_status_ = 0;
      error_text_ = reason;
      LogPrintf(kLogDebug, "Listing %s%s/%s: refused again: %s", info.schemePrefix.c_str(),
                uri.bucket.c_str(), info.directoryPath.c_str(), reason.c_str());
      return EIO;
    }
  }
  // The first page is taken on this thread in any case. An empty token after it means the
  // directory is complete, and no pool is started for a small one.
  if (info.withDirectories && !c.no_parallel_listing && !(flags & kS3ListNoParallel) &&
      !info.Probe()) {
    std::string token = List(client, out, info, std::string());
    if (!token.empty() && error_.load() == 0) {
      bool sorted = true;
      if (c.host_kind == Credentials::Varko) {
        // Limits the check to 100 neighbouring pairs. If the page added nothing, the subtraction
        // wraps around and min gives 100, but the test i + 1 < out->size() then keeps the loop
        // from starting.
        const size_t pairs = std::min<size_t>(out->size() - entry_size - 1, 100);
        for (size_t i = entry_size; i + 1 < entry_size + 1 + pairs && i + 1 < out->size(); ++i) {
          const auto& a = (*out)[i];
          const auto& b = (*out)[i + 1];
          // AddPage appends a page's directories before its files, so the step from the last 'D'
          // to the first file joins two separately sorted runs and is no sign of disorder.
          if (a->kind() == 'D' && b->kind() != 'D')
            continue;
          if (b->name() < a->name()) {
            LogPrintf(kLogTrace,
                      "Listing results are not sorted, not using parallel listing [%s > %s]",
                      a->name().c_str(), b->name().c_str());
            sorted = false;
            break;
          }
        }
      }
      // Key ranges rely on sorted answers, because a range stops at the first key past its end.
      // Without that order the listing follows the continuation tokens one page after another.
      if (!sorted) {
        ListAll(client, out, info, token);
      } else {
        // The first byte of the last name seen tells ParallelList how far the first page has come.
        // A byte outside ASCII falls in none of its letter ranges, so start is emptied and the
        // split begins at 'A'.
        std::string start = out->size() > entry_size ? BaseName(out->back()->name()) : "";
        if (!start.empty() && static_cast<unsigned char>(start[0]) >= 0x80)
          start.clear();
        ParallelList(client, out, info, start, token);
      }
    }
  } else {
    ListAll(client, out, info, std::string());
  }
  if (error_.load() != 0) {
    // Takes back the records of the pages that did succeed, so a partial listing is never left in
    // the caller's vector.
    out->resize(entry_size);
    bool refused = false;
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(error_mutex_);
      refused = refused_;
      reason = error_text_;
    }
    if (refused) {
      // Stored under the same key and form that the look-up above uses, so the next equal request
      // is answered without asking the service.
      ListingRefusals::Instance().Remember(refusal_key + (info.Flat() ? "F" : "D"), EIO, reason);
    }
    return error_.load();
  }
  if (!info.Flat())
    DropFilesShadowedByDirectories(*out, entry_size);
  return 0;
}

bool S3BucketListing::AddPage(const ListInfo& info, const s3api::ListObjectsV2Result& page,
                              bool first_page, char end_char, TransportRecords* out) {
  const std::string& bucket = info.uri.bucket;
  // True for a top-level name, where directoryPath is "/" and is not a part of any key; it must
  // not be cut from keys, and it already supplies the slash behind the bucket.
  const bool top = !info.directoryPath.empty() && info.directoryPath[0] == '/';
  // The "." record says that the directory exists. The bucket root gets it even when empty, while
  // another directory needs at least one object or, in a listing with delimiter, one common prefix
  // as proof. An empty answer thus adds no record for it.
  if (first_page && info.NamesDirectory() &&
      (info.bucketRoot || !page.objects.empty() ||
       (!info.Flat() && !page.common_prefixes.empty()))) {
    out->push_back(std::make_shared<CloudList::TransportRecord>(
        'D', info.schemePrefix + bucket + "/" + TrimSlashes(info.directoryPath) +
                 (info.directoryPath.empty() ? "" : "/"),
        ".", "", 0, 0));
    // For a probe the "." record is the whole answer.
    if (info.Probe())
      return false;
  }
  // The same prefix List sends for a listing with delimiter. It stays empty for a flat one, and
  // then no key counts as outside.
  const std::string asked = info.Flat() ? std::string()
                            : (info.directoryPath == "/" ? info.name
                                                         : info.directoryPath + info.name);
  const auto outside = [&](const std::string& key) {
    if (key.rfind(kS3ConditionProbePrefix, 0) == 0)
      return true;  // the probe's scratch objects
    if (asked.empty() || key.compare(0, asked.size(), asked) == 0)
      return false;
    if (outside_.fetch_add(1) == 0)
      LogPrintf(kLogWarning, "Listing %s%s/%s: dropped '%s', which lies outside the prefix asked",
                info.schemePrefix.c_str(), bucket.c_str(), asked.c_str(), key.c_str());
    return true;
  };
  NoteListingPage(watch_);
  const uint64_t listed = page.objects.size() + page.common_prefixes.size();
  const uint64_t max_entries = max_entries_ != 0 ? max_entries_ : ListingBounds::Entries();
  // Adds this page to the shared count and tests the new total: with a bound of 1000 and 900
  // counted, a page of 200 gives 1100 and is refused. Keys that are skipped further down count as
  // well.
  if (entries_.fetch_add(listed) + listed > max_entries) {
    FailWith(info, EIO,
             "more than " + std::to_string(max_entries) + " entries; the listing is refused");
    return false;
  }
  // Compared as unsigned bytes, because a signed char would put names that begin at 0x80 or above
  // before 'A' instead of behind 'z'. An end of 0 means that the range is open.
  const unsigned char end = static_cast<unsigned char>(end_char);
  bool go_on = true;
  if (!info.Flat() && info.withDirectories) {
    for (const auto& prefix : page.common_prefixes) {
      if (outside(prefix))
        continue;
      // Turns a common prefix into a name: "a/b/" loses its last slash and then the directory
      // "a/", which leaves "b".
      std::string entry = prefix.substr(0, prefix.empty() ? 0 : prefix.size() - 1);
      if (!info.directoryPath.empty() && !top && entry.rfind(info.directoryPath, 0) == 0)
        entry = entry.substr(info.directoryPath.size());
      entry = TrimSlashes(entry);
      if (entry.empty()) {
        // "DIR//": keys with an empty name element below DIR ("odd/a//b.txt"), which no name
        // can show.
        SkipName(prefix);
        continue;
      }
      if (end != 0 && !entry.empty() && static_cast<unsigned char>(entry[0]) >= end) {
        // Leaves the loop but not the method: the objects of the same page are a list of their own
        // and may still lie before the end.
        go_on = false;
        break;
      }
      if (!UsableName(entry, prefix))
        continue;
      out->push_back(std::make_shared<CloudList::TransportRecord>(
          'D', info.schemePrefix + bucket + "/" + TrimSlashes(prefix) + "/", entry, "", 0, 0));
    }
  }
  for (const auto& object : page.objects) {
    if (outside(object.key))
      continue;
    std::string relative = object.key;
    if (!top && !info.directoryPath.empty() && relative.rfind(info.directoryPath, 0) == 0)
      relative = relative.substr(info.directoryPath.size());
    // Objects come in key order, so whatever follows lies past the end too and belongs to another
    // range.
    if (end != 0 && !relative.empty() && static_cast<unsigned char>(relative[0]) >= end)
      return false;
    // The directory's own marker object, such as "a/" in a listing of "a/", which the "." record
    // already stands for.
    if (relative.empty())
      continue;
    const std::string full =
        info.schemePrefix + bucket + (top ? "" : "/") + info.directoryPath + relative;
    const uint64_t time = IsoToMillis(object.last_modified);
    const uint64_t size = object.size < 0 ? 0 : static_cast<uint64_t>(object.size);
    // A key that ends in a slash is a directory marker. Unlike a common prefix it has a size and a
    // time, and the record keeps them.
    if (relative.back() == '/' && info.withDirectories) {
      const std::string entry = TrimSlashes(relative);
      if (!UsableName(entry, object.key))
        continue;
      out->push_back(std::make_shared<CloudList::TransportRecord>('D', TrimSlashes(full) + "/",
                                                                  entry, "", size, time));
    } else {
      // The prefix "a/b" also matches "a/bc", so a probe for one object accepts nothing but the
      // exact name.
      if (!info.withDirectories && relative != info.uri.name)
        continue;
      if (!UsableName(relative, object.key))
        continue;
      out->push_back(std::make_shared<CloudList::TransportRecord>('F', TrimSlashes(full), relative,
                                                                  object.etag, size, time));
    }
  }
  return go_on;
}

std::string S3BucketListing::List(const std::shared_ptr<S3Client>& client, TransportRecords* out,
                                  const ListInfo& info, std::string token) {
  s3api::ListObjectsV2Request req;
  req.bucket = info.uri.bucket;
  req.request_payer = client->RequesterPays();
  if (info.Flat()) {
    if (info.directoryPath != "/" && !info.directoryPath.empty())
      req.prefix = info.name.empty() ? info.directoryPath : info.uri.prefix;
  } else {
    req.delimiter = "/";
    // With the delimiter the service folds everything below the next slash into common prefixes.
    // Directory "a/" with name "b" asks for "a/b", which finds the object "a/b" as well as the
    // directory "a/b/".
    req.prefix = info.directoryPath == "/" ? info.name : info.directoryPath + info.name;
  }
  // The page sizes below apply to the first request alone; a request with a token leaves max_keys
  // unset.
  if (!token.empty()) {
    req.continuation_token = token;
  } else if (info.flags == 0x402) {
    req.max_keys = 1000;
  } else if (info.Probe()) {
    req.max_keys = 1;
  } else if (info.flags & kS3ListPage100) {
    req.max_keys = 100;
  }
  auto wire = client->GetCredentials().listing_increased_timeout ? client->GetTransferS3Client()
                                                                  : client->GetS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogTrace, "[List] S3 client unavailable");
    error_.store(EACCES);
    return std::string();
  }
  if (!MayTakeAnotherPage(info))
    return std::string();
  auto outcome = ListPage(*client, *wire, req);
  if (!outcome.IsSuccess()) {
    Fail(info, outcome);
    return std::string();
  }
  // An empty token marks the first page, the one that may add the "." record. End character 0
  // takes the page without a range limit.
  if (!AddPage(info, outcome.result, token.empty(), 0, out) || info.Probe())
    return std::string();
  return outcome.result.next_continuation_token;
}

void S3BucketListing::ListAll(const std::shared_ptr<S3Client>& client, TransportRecords* out,
                              const ListInfo& info, std::string token) {
  // Tokens seen in this run. A service that hands one out twice would otherwise keep the loop
  // going in a circle.
  std::unordered_set<std::string> tokens;
  token = List(client, out, info, token);
  while (!token.empty() && !info.Probe() && state_.load() == 0 && error_.load() == 0) {
    if (!tokens.insert(token).second) {
      FailWith(info, EIO, "the service repeated a continuation token");
      return;
    }
    token = List(client, out, info, token);
  }
  // List answers an empty token on failure too, so state 1 means that the run is over, not that it
  // succeeded; GetListing judges by error_.
  if (token.empty())
    state_.store(1);
}

void S3BucketListing::ParallelList(const std::shared_ptr<S3Client>& client, TransportRecords* out,
                                   const ListInfo& info, std::string start, std::string token) {
  s3api::ListObjectsV2Request prototype;
  prototype.bucket = info.uri.bucket;
  prototype.request_payer = client->RequesterPays();
  if (info.Flat()) {
    prototype.prefix = info.uri.prefix == "/" ? "" : info.uri.prefix;
  } else {
    prototype.delimiter = "/";
    prototype.prefix = info.directoryPath == "/" ? info.name : info.directoryPath + info.name;
  }
  auto wire = client->GetCredentials().listing_increased_timeout ? client->GetTransferS3Client()
                                                                  : client->GetS3Client();
  if (wire == nullptr) {
    LogPrintf(kLogTrace, "[ParallelList] S3 client unavailable");
    error_.store(EACCES);
    return;
  }
  // Range prefixes start from the directory's key prefix (none at the top level).
  const std::string dir = info.directoryPath == "/" ? std::string() : info.directoryPath;
  std::vector<std::unique_ptr<TransportRecords>> ranges;
  {
    // hardware_concurrency may answer 0 when it does not know, and the pool needs at least one
    // thread.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    ThreadPool pool("s3_par_lst", 2 * static_cast<int64_t>(hw), 1);
    auto queue = [&](std::string start_key, std::string prefix, char end_char, std::string tok) {
      // Each range fills a vector of its own, so the tasks append without a lock. The unique_ptr
      // keeps that vector's address stable while ranges grows and tasks are already running.
      ranges.push_back(std::make_unique<TransportRecords>());
      pool.enqueueWithStartTime(
          ThreadPool::TimePoint{}, [this, client, wire, range = ranges.back().get(), prototype,
                                    start_key, &info, prefix, end_char, tok]() {
            ListRange(client, wire, range, prototype, start_key, info, prefix, end_char, tok);
          });
    };
    const unsigned char c = start.empty() ? 0 : static_cast<unsigned char>(start[0]);
    char first_end = 0;
    char middle_from = 0;
    // Splits by the first byte after the directory. For start "photo" the token run goes on up to
    // 'q', the prefixes 'q' to 'y' get one range each, and a last range begins after 'y'. Digits
    // or an empty start split from 'A'. Beyond 'y' first_end stays 0 and the token run alone takes
    // the rest.
    if (c <= 0x40) {
      first_end = 'A';
      middle_from = 'A';
    } else if (c <= 'y') {
      first_end = static_cast<char>(c + 1);
      middle_from = static_cast<char>(c + 1);
    }
    // Goes on from the first page's token, so keys between the end of that page and the first
    // letter range are not lost.
    queue(std::string(), std::string(), first_end, token);
    if (first_end != 0) {
      for (char ch = middle_from; ch <= 'y' && state_.load() == 0 && error_.load() == 0; ++ch)
        queue(std::string(), dir + ch, 0, std::string());
      if (state_.load() == 0 && error_.load() == 0) {
        // Every key from dir + "z" on, that key included: start after the 'y' range's keys
        // up to four highest code points (U+10FFFF); repeats are dropped below. The start key
        // stays valid UTF-8: real servers refuse a start-after that is not.
        std::string last_y = dir + "y";
        for (int i = 0; i < 4; ++i)
          last_y += "\xF4\x8F\xBF\xBF";
        queue(last_y, std::string(), 0, std::string());
      }
    }
  }  // the pool's destruction runs and joins every range
  // Ranges may list again what the first page held, since the split looks at one byte only. The
  // full path decides, and the record met first stays; merging in the order of queueing keeps the
  // ranges in sequence.
  std::unordered_set<std::string> seen;
  for (const auto& record : *out)
    seen.insert(record->name());
  for (auto& range : ranges) {
    for (auto& record : *range) {
      if (seen.insert(record->name()).second)
        out->push_back(std::move(record));
    }
  }
  // A bucket root that yielded just its "." record is handed back as empty.
  if (out->size() == 1 && info.withDirectories && info.bucketRoot)
    out->clear();
  state_.store(2);
}

void S3BucketListing::ListRange(const std::shared_ptr<S3Client>& client,
                                std::shared_ptr<s3api::S3ApiClient> wire, TransportRecords* out,
                                s3api::ListObjectsV2Request prototype, std::string start_key,
                                const ListInfo& info, std::string prefix, char end_char,
                                std::string token) {
  std::unordered_set<std::string> tokens;
  // Tested before every page, so the failure of one range ends the others at their next page.
  while (state_.load() == 0 && error_.load() == 0) {
    // Copied anew for each page, so that start_after from the first request is not sent along with
    // a continuation token.
    s3api::ListObjectsV2Request req = prototype;
    if (!token.empty())
      req.continuation_token = token;
    else
      req.start_after = start_key;
    if (!prefix.empty())
      req.prefix = prefix;
    if (!MayTakeAnotherPage(info))
      return;
    auto outcome = ListPage(*client, *wire, req);
    if (!outcome.IsSuccess()) {
      Fail(info, outcome);
      return;
    }
    // Passes false for the first page, because the "." record was already added by the page taken
    // before the split. A false answer means that the range's end was reached or that the entry
    // bound failed the listing.
    if (!AddPage(info, outcome.result, false, end_char, out))
      return;
    token = outcome.result.next_continuation_token;
    if (token.empty())
      return;
    if (!tokens.insert(token).second) {
      // A token given before leads round in a circle: what was gathered is not the whole.
      FailWith(info, EIO, "the service repeated a continuation token");
      return;
    }
  }
}

}  // namespace tovi
