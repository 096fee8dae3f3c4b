// Opening, aborting and journalling the multipart uploads of this process.
#include "tovifs/cloud/s3/S3MultipartUploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tovifs/foundation/Directories.h"
#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/Strptime.h"

namespace tovi {
namespace {

// Runs `attempt` (true when done) until it is done or `limit` has passed, waiting a doubling
// delay (from half a second, at most 8 s) between the runs. Whether it was done.
bool KeepTryingFor(std::chrono::seconds limit, const std::function<bool()>& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto delay = std::chrono::milliseconds(500);
  for (;;) {
    if (attempt())
      return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(delay, deadline - now));
    delay = std::min(delay * 2, std::chrono::milliseconds(8000));
  }
}

constexpr std::chrono::seconds kCleanUpTime{60};

std::atomic<bool> g_journal_enabled{false};

const char* Message(const s3api::OutcomeBase& o) {
  return !o.error_message.empty() ? o.error_message.c_str() : o.error_code.c_str();
}

// Seconds since the epoch of an ISO 8601 UTC time ("2024-05-01T12:00:00.000Z"), or -1.
int64_t ParseIsoSeconds(const std::string& text) {
  std::tm tm{};
  const char* end = strptimeWin32(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr)
    return -1;
  return static_cast<int64_t>(timegm(&tm));
}

std::string Encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = text.empty() ? "%" : "";  // a lone "%" stands for the empty text
  for (const unsigned char c : text) {
    if (c <= 0x20 || c == '%' || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool Decode(const std::string& text, std::string* out) {
  out->clear();
  if (text == "%")
    return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size())
      return false;
    const std::string hex = text.substr(i + 1, 2);
    char* end = nullptr;
    const long value = std::strtol(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 2)
      return false;
    *out += static_cast<char>(value);
    i += 2;
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string* text) {
  text->clear();
  char buffer[65536];
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    text->append(buffer, static_cast<size_t>(n));
  }
}

// The uploads a journal's text leaves open, in the order they were opened.
std::vector<LeftS3Upload> OpenEntries(const std::string& text) {
  std::vector<LeftS3Upload> opened;
  std::set<std::string> ended;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "open") {
      std::string e, b, k, id;
      fields >> e >> b >> k >> id;
      LeftS3Upload u;
      if (Decode(e, &u.endpoint) && Decode(b, &u.bucket) && Decode(k, &u.key) &&
          Decode(id, &u.upload_id) && !u.upload_id.empty())
        opened.push_back(std::move(u));
    } else if (kind == "end") {
      std::string id, upload_id;
      fields >> id;
      if (Decode(id, &upload_id))
        ended.insert(upload_id);
    }
  }
  std::vector<LeftS3Upload> open;
  for (auto& u : opened) {
    if (ended.count(u.upload_id) == 0)
      open.push_back(std::move(u));
  }
  return open;
}

// This process's journal: opened (and locked) with its first upload. Thread-safe.
class Journal {
 public:
  static Journal& Instance() {
    static Journal* journal = new Journal();  // used by uploads until the process ends
    return *journal;
  }
  void Opened(const LeftS3Upload& u) {
    if (!g_journal_enabled.load())
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    open_.insert(u.upload_id);
    AppendLocked("open " + Encode(u.endpoint) + " " + Encode(u.bucket) + " " + Encode(u.key) + " " +
                 Encode(u.upload_id) + "\n");
  }
  void Ended(const std::string& upload_id) {
    if (!g_journal_enabled.load())
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.erase(upload_id) == 0)
      return;  // not opened by this process (or ended already)
    if (open_.empty() && fd_ >= 0 && pid_ == ::getpid()) {
      // Nothing is open: the journal starts afresh, so that it never grows with the run.
      if (::ftruncate(fd_, 0) == 0)
        return;
    }
    AppendLocked("end " + Encode(upload_id) + "\n");
  }
  // The path of this process's journal ("" before the first upload).
  std::string path() {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
  }

 private:
  void AppendLocked(const std::string& line) {
    if (fd_ < 0 || pid_ != ::getpid()) {
      // A new process (a fork) keeps a journal of its own.
      if (fd_ >= 0)
        ::close(fd_);
      fd_ = -1;
      pid_ = ::getpid();
      const std::string dir = GetUploadJournalDirectory();
      if (dir.empty()) {
        if (!warned_)
          LogPrintf(kLogWarning,
                    "No journal of open uploads: uploads left by a crash are not "
                    "aborted at the next start");
        warned_ = true;
        return;
      }
      path_ = dir + std::to_string(pid_) + ".journal";
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                   0600);
      if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
      if (fd_ < 0) {
        LogPrintf(kLogWarning, "The journal of open uploads %s cannot be kept: %s", path_.c_str(),
                  std::strerror(errno));
        return;
      }
    }
    if (!WriteAll(fd_, line))
      LogPrintf(kLogWarning, "The journal of open uploads %s took no line: %s", path_.c_str(),
                std::strerror(errno));
  }

  std::mutex mutex_;            // guards everything below
  std::set<std::string> open_;  // ids this process opened and has not ended
  int fd_ = -1;
  pid_t pid_ = 0;
  std::string path_;
  bool warned_ = false;
};

}  // namespace

void EnableS3UploadJournal() {
  g_journal_enabled.store(true);
}


std::string OpenS3MultipartUpload(S3Client& client, s3api::S3ApiClient& wire,
                                  const s3api::CreateMultipartUploadRequest& request,
                                  const std::string& label, int attempts,
                                  s3api::OutcomeBase* failure,
                                  std::shared_ptr<RetryExponential::SharedRetryState> shared) {
  auto retry = client.MakeRetry(label, attempts, 10, 1000, 3.0f, std::move(shared));
  // A try without a whole answer (or with a server error) may have made an upload whose id
  // never arrived; such uploads are found and aborted once the opening ended.
  const int64_t first_try = std::time(nullptr);
  bool lost_answer = false;
  auto outcome = retry.Execute(
      [&] {
        auto o = wire.CreateMultipartUpload(request);
        if (!o.IsSuccess() && !(o.http_status >= 400 && o.http_status < 500))
          lost_answer = true;
        return o;
      },
      [](const auto& o) { return o.IsSuccess() || !o.retryable; },
      [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
  const bool opened = outcome.IsSuccess() && !outcome.result.upload_id.empty();
  if (opened)
    Journal::Instance().Opened(
        {client.GetCredentials().endpoint, request.bucket, request.key, outcome.result.upload_id});
  if (lost_answer)
    AbortLostS3Uploads(client, wire, request.bucket, request.key, first_try,
                       opened ? outcome.result.upload_id : std::string());
  if (!opened) {
    if (failure != nullptr) {
      *failure = outcome;
      if (outcome.IsSuccess()) {
        failure->success = false;
        failure->error_code = "NoUploadId";
        failure->error_message = "the answer named no upload id";
      }
    }
    return std::string();
  }
  return outcome.result.upload_id;
}

bool AbortS3MultipartUpload(S3Client& client, s3api::S3ApiClient& wire, const std::string& bucket,
                            const std::string& key, const std::string& upload_id,
                            const std::string& label, s3api::OutcomeBase* failure) {
  s3api::AbortMultipartUploadRequest req;
  req.bucket = bucket;
  req.key = key;
  req.request_payer = client.RequesterPays();
  req.upload_id = upload_id;
  s3api::Outcome<s3api::NoResult> outcome;
  // Tried on after the policy's tries (a storm may outlast them): an upload whose abort
  // failed would stay open after a clean exit.
  KeepTryingFor(kCleanUpTime, [&] {
    auto retry = client.MakeRetry(label, 8, 10, 1000, 3.0f);
    outcome = retry.Execute([&] { return wire.AbortMultipartUpload(req); },
                            [](const auto& o) { return o.IsSuccess() || o.http_status == 404; },
                            [](const auto& o) { return s3api::GetRetryAfterMillis(o); });
    return outcome.IsSuccess() || outcome.http_status == 404;
  });
  const bool gone = outcome.IsSuccess() || outcome.http_status == 404;
  if (gone)
    Journal::Instance().Ended(upload_id);
  if (failure != nullptr)
    *failure = outcome;
  return gone;
}

void EndS3MultipartUpload(const std::string& upload_id) {
  Journal::Instance().Ended(upload_id);
}

namespace {

// 1 when the multipart upload `upload_id` of `key` holds no part, 0 when it holds one or is
// gone, -1 when its parts could not be listed (tried on for a while first).
int HasNoParts(S3Client& client, s3api::S3ApiClient& wire, const std::string& bucket,
               const std::string& key, const std::string& upload_id) {
  s3api::ListPartsRequest parts;
  parts.bucket = bucket;
  parts.key = key;
  parts.request_payer = client.RequesterPays();
  parts.upload_id = upload_id;
  parts.max_parts = 1;
  // Tried on like the aborts: a look that fails must not leave the lost upload for good.
  s3api::Outcome<s3api::ListPartsResult> listed;
  KeepTryingFor(kCleanUpTime, [&] {
    auto retry = client.MakeRetry("S3MultipartUploads::HasNoParts::ListParts", 8, 10, 1000, 3.0f);
    listed = retry.Execute([&] { return wire.ListParts(parts); },
                           [](const auto& o) { return o.IsSuccess() || !o.retryable; });
    return listed.IsSuccess() || !listed.retryable;
  });
  if (!listed.IsSuccess())
    return listed.http_status == 404 ? 0 : -1;  // gone already: nothing to abort
  return listed.result.parts.empty() ? 1 : 0;
}

}  // namespace

void AbortLostS3Uploads(S3Client& client, s3api::S3ApiClient& wire, const std::string& bucket,
                        const std::string& key, int64_t since, const std::string& own_id) {
  // Uploads of this key begun from a little before the first try until now (the margin
  // covers a service clock a few seconds off).
  constexpr int64_t kMargin = 30;
  const int64_t until = std::time(nullptr) + kMargin;
  s3api::ListMultipartUploadsRequest list;
  list.bucket = bucket;
  list.prefix = key;
  list.request_payer = client.RequesterPays();
  for (int page = 0; page < 100; ++page) {
    s3api::Outcome<s3api::ListMultipartUploadsResult> listed;
    KeepTryingFor(kCleanUpTime, [&] {
      auto retry = client.MakeRetry("S3MultipartUploads::AbortLost::ListMultipartUploads", 8, 10,
                                    1000, 3.0f);
      listed = retry.Execute([&] { return wire.ListMultipartUploads(list); },
                             [](const auto& o) { return o.IsSuccess() || !o.retryable; });
      return listed.IsSuccess() || !listed.retryable;
    });
    if (!listed.IsSuccess()) {
      LogPrintf(kLogWarning, "Uploads of %s whose opening went unanswered were not looked for: %s",
                key.c_str(), Message(listed));
      return;
    }
    LogPrintf(kLogTrace, "[AbortLostUploads] %zu uploads of %s listed",
              listed.result.uploads.size(), key.c_str());
    for (const auto& upload : listed.result.uploads) {
      if (upload.key != key || upload.upload_id == own_id)
        continue;
      const int64_t initiated = ParseIsoSeconds(upload.initiated);
      LogPrintf(kLogTrace, "[AbortLostUploads] %s initiated %s (first try at %lld)",
                upload.key.c_str(), upload.initiated.c_str(), static_cast<long long>(since));
      // A service whose times are of no use here (some test servers answer a fixed date):
      // only an upload that has no part yet can be the lost one.
      constexpr int64_t kDay = 86400;
      const bool usable_time = initiated >= since - kDay && initiated <= until + kDay;
      if (usable_time) {
        if (initiated < since - kMargin || initiated > until)
          continue;
      } else {
        const int empty = HasNoParts(client, wire, bucket, key, upload.upload_id);
        if (empty < 0) {
          LogPrintf(kLogWarning,
                    "An upload of %s whose opening may have gone unanswered is left: its parts "
                    "could not be listed",
                    key.c_str());
        }
        if (empty <= 0)
          continue;
      }
      s3api::OutcomeBase aborted;
      if (AbortS3MultipartUpload(client, wire, bucket, key, upload.upload_id,
                                 "S3MultipartUploads::AbortLost::AbortMultipartUpload", &aborted)) {
        LogPrintf(kLogWarning, "Aborted an upload of %s whose opening went unanswered",
                  key.c_str());
      } else {
        LogPrintf(kLogWarning, "An upload of %s whose opening went unanswered is left: %s",
                  key.c_str(), Message(aborted));
      }
    }
    if (!listed.result.is_truncated)
      return;
    list.key_marker = listed.result.next_key_marker;
    list.upload_id_marker = listed.result.next_upload_id_marker;
  }
}

int SweepLeftS3Uploads(const std::function<bool(const LeftS3Upload&)>& handle,
                       const std::function<bool()>& stop) {
  if (!g_journal_enabled.load())
    return 0;
  const std::string dir = GetUploadJournalDirectory();
  if (dir.empty())
    return 0;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 8 && name.compare(name.size() - 8, 8, ".journal") == 0)
        names.push_back(name);
    }
    ::closedir(d);
  }
  const std::string own = Journal::Instance().path();
  int handled = 0;
  for (const std::string& name : names) {
    const std::string path = dir + name;
    if (path == own || stop())
      continue;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
      continue;
    struct stat st {};
    // A live process holds its journal's lock; a journal being swept by another starting run
    // is skipped too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::string text;
    if (!ReadAll(fd, &text)) {
      ::close(fd);
      continue;
    }
    std::vector<LeftS3Upload> kept;
    for (const LeftS3Upload& upload : OpenEntries(text)) {
      if (!stop() && handle(upload)) {
        ++handled;
      } else {
        kept.push_back(upload);
      }
    }
    if (kept.empty()) {
      ::unlink(path.c_str());
    } else {
      std::string rest;
      for (const LeftS3Upload& u : kept) {
        rest += "open " + Encode(u.endpoint) + " " + Encode(u.bucket) + " " + Encode(u.key) + " " +
                Encode(u.upload_id) + "\n";
      }
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !WriteAll(fd, rest))
        LogPrintf(kLogWarning, "The journal of open uploads %s was not rewritten: %s", path.c_str(),
                  std::strerror(errno));
    }
    ::close(fd);
  }
  return handled;
}

}  // namespace tovi
