// The cloud write file over the S3 upload handler, against a moto_server on 127.0.0.1: what
// a 0 result of flush, fsync or close promises is read back byte for byte; a failing upload
// reports EIO and leaves the object with its previous content.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovifs/cloud/s3/S3UploadFileHandler.h"
#include "tovifs/cloud/s3/S3WriteFile.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/clientfs/RemoteClientFile.h"
#include "tovifs/files/CloudWriteFile.h"

namespace tovi {
namespace {

using testing::Pattern;
constexpr uint64_t kMiB = 1048576;

enum class Fault {
  kNone,
  kFailedPart,
  kFailedComplete,
  kFirstCompleteFails,  // only the first completion of the upload fails
  kFirstCopyRefused,
  kQueuedCopyFails,
  // Rewrites go aside (as while the part they land in is on its way), and the completion of
  // the first upload the file's factory makes fails.
  kRewritesAsideFirstUploadFails
};

// The S3 handler with an injected fault (a fake failure; the requests before it are real).
class FaultyS3Upload : public S3UploadFileHandler {
 public:
  // `index`: how many uploads the factory made before this one, and this one.
  FaultyS3Upload(std::shared_ptr<S3Client> client, CLOUDURI uri, uint64_t part, Fault fault,
                 int index)
      : S3UploadFileHandler(std::move(client), std::move(uri), part),
        fault_(fault),
        index_(index) {}
  ~FaultyS3Upload() override { AbandonUpload(); }
  bool Rewrite(uint64_t offset, const char* data, size_t size) override {
    if (fault_ == Fault::kRewritesAsideFirstUploadFails)
      return false;
    return S3UploadFileHandler::Rewrite(offset, data, size);
  }
  void UploadChunk(UploadPart* part) override {
    if (fault_ == Fault::kFailedPart && part->part_number == 2) {
      Cancel(EIO);
      ReleasePart(part);
      return;
    }
    S3UploadFileHandler::UploadChunk(part);
  }
  int RemoteCopyPart(const CLOUDURI& source, uint64_t offset, uint64_t length,
                     int32_t part_number, const std::string& source_etag) override {
    const int copy = ++copies_;
    if ((fault_ == Fault::kFirstCopyRefused && copy == 1) ||
        (fault_ == Fault::kQueuedCopyFails && copy == 2))
      return fault_ == Fault::kFirstCopyRefused ? 403 : 500;
    return S3UploadFileHandler::RemoteCopyPart(source, offset, length, part_number,
                                               source_etag);
  }
  int FinalizeUpload() override {
    if (fault_ == Fault::kFailedComplete ||
        (fault_ == Fault::kFirstCompleteFails && ++completions_ == 1) ||
        (fault_ == Fault::kRewritesAsideFirstUploadFails && index_ == 1)) {
      errno = EIO;
      return -1;
    }
    return S3UploadFileHandler::FinalizeUpload();
  }

 private:
  Fault fault_;
  const int index_;
  std::atomic<int> copies_{0};
  std::atomic<int> completions_{0};
};

class CloudWriteFileMotoTest : public testing::S3BucketTest {
 protected:
  // Failed background uploads are tried again for a moment only, and what finally fails is
  // saved in the case's own data directory.
  void SetUp() override {
    testing::S3BucketTest::SetUp();
    data_home_ = (std::filesystem::temp_directory_path() /
                  ("qb-write-data-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(data_home_);
    std::filesystem::create_directories(data_home_);
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    WriteCache::Instance()->SetRetryTime(std::chrono::milliseconds(300),
                                         std::chrono::milliseconds(50));
  }
  void TearDown() override {
    WriteCache::Instance()->WaitForUploads(std::chrono::seconds(60));
    unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(data_home_);
  }
  // The recovery files saved so far: bytes by file name.
  std::map<std::string, std::string> Recovered() const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(data_home_ + "/quillbridge/recovery", ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }
  std::string data_home_;

  CloudWriteFile::UploadFactory Factory(const std::string& key, uint64_t part,
                                        Fault fault = Fault::kNone) {
    const std::string name = key;
    auto made = std::make_shared<std::atomic<int>>(0);
    return [this, name, part, fault, made]() -> std::shared_ptr<UploadHandle> {
      auto upload = std::make_shared<FaultyS3Upload>(client_, At("/", name), part, fault, ++*made);
      if (upload->Start() != 0)
        return nullptr;
      return upload;
    };
  }
  CloudWriteFile::ObjectReader Reader(const std::string& key) {
    return S3ObjectReader(client_, At("/", key));
  }
  // `delta_limit` unset: the default limit.
  std::unique_ptr<CloudWriteFile> Open(const std::string& key, int flags, uint64_t part,
                                       bool blocking, Fault fault = Fault::kNone,
                                       uint64_t existing_size = 0,
                                       std::optional<uint64_t> delta_limit =
                                           kDefaultDeltaSizeLimit) {
    CloudWriteFile::Options options;
    options.blocking_close = blocking;
    options.existing_size = existing_size;
    options.read_object = Reader(key);
    options.delta_limit = delta_limit;
    options.delta_object = S3DeltaObject(client_, At("/", key));
    return CloudWriteFile::Open("/" + key, flags, Factory(key, part, fault), options);
  }
  // The keys of the bucket.
  std::vector<std::string> Keys() {
    s3api::ListObjectsV2Request l;
    l.bucket = bucket_;
    auto o = client_->GetS3Client()->ListObjectsV2(l);
    std::vector<std::string> keys;
    for (const auto& object : o.result.objects) keys.push_back(object.key);
    return keys;
  }
  // Writes `data` in pieces of `step` bytes.
  static void WriteAll(CloudWriteFile& file, const std::string& data, size_t step) {
    for (size_t at = 0; at < data.size(); at += step) {
      const size_t n = std::min(step, data.size() - at);
      ASSERT_EQ(file.write(data.data() + at, n), static_cast<int64_t>(n)) << at;
    }
  }
  std::string Body(const std::string& key) { return Get(key).result.body; }
};

TEST_F(CloudWriteFileMotoTest, WrittenBytesReadBackExactly) {
  struct Case {
    const char* key;
    size_t size;
    uint64_t part;
    size_t step;
    bool blocking;
  };
  const Case kCases[] = {
      {"one-byte", 1, 5 * kMiB, 1, true},
      {"one-mib", kMiB, 5 * kMiB, 65536, false},
      {"multi-5", 23 * kMiB + 17, 5 * kMiB, 1 << 20, true},
      {"multi-6", 21 * kMiB + 3, 6 * kMiB, 3 * kMiB + 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const std::string data = Pattern(c.size, static_cast<uint32_t>(c.size));
    auto file = Open(c.key, O_WRONLY | O_CREAT | O_TRUNC, c.part, c.blocking);
    ASSERT_NE(file, nullptr);
    WriteAll(*file, data, c.step);
    EXPECT_EQ(file->getSize(), static_cast<int64_t>(c.size));
    ASSERT_EQ(file->close(), 0);
    ASSERT_TRUE(WriteCache::Instance()->Synchronize("/" + std::string(c.key),
                                                    std::chrono::seconds(60)));
    const std::string got = Body(c.key);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

TEST_F(CloudWriteFileMotoTest, EmptyWritesAndTruncatingOpens) {
  Put("kept", "previous");
  Put("emptied", "previous");
  {
    // A 0-byte write does not make the file written: the object is not replaced.
    auto file = Open("kept", O_WRONLY, 5 * kMiB, true);
    EXPECT_EQ(file->write("", 0), 0);
    EXPECT_EQ(file->close(), 0);
  }
  {
    // An O_TRUNC open with only an empty write still empties the object.
    auto file = Open("emptied", O_WRONLY | O_TRUNC, 5 * kMiB, true);
    EXPECT_EQ(file->write("", 0), 0);
    EXPECT_EQ(file->close(), 0);
  }
  EXPECT_EQ(Body("kept"), "previous");
  EXPECT_TRUE(Get("emptied").IsSuccess());
  EXPECT_EQ(Body("emptied"), "");
}

// Each case applies the same writes and truncations to the file and to a string; the object
// then reads back as the string.
TEST_F(CloudWriteFileMotoTest, RewritesTruncationsAndAppendsMerge) {
  struct Op {
    // 'w' pwrite at offset, 'a' write at the position, 't' truncate, 'f' fsync, 'r' pread
    // of `size` bytes at offset (checked against the model)
    char kind;
    uint64_t offset;
    uint64_t size;
  };
  struct Case {
    const char* key;
    uint64_t existing;  // bytes of the object before the open; 0: none, opened with O_TRUNC
    int flags;
    std::vector<Op> ops;
  };
  const int kTrunc = O_RDWR | O_CREAT | O_TRUNC;
  const Case kCases[] = {
      {"behind-front", 0, kTrunc,
       {{'a', 0, 12 * kMiB}, {'w', kMiB - 3, 100}, {'w', 11 * kMiB, 5}, {'a', 0, 1000}}},
      {"in-front", 0, kTrunc, {{'a', 0, 1000}, {'w', 6 * kMiB + 5, 10}, {'a', 0, 7}}},
      {"middle-of-existing", 9 * kMiB, O_WRONLY, {{'w', 4 * kMiB + 1, 3 * kMiB}}},
      {"append-to-existing", 6 * kMiB, O_WRONLY | O_APPEND, {{'a', 0, 2 * kMiB + 9}}},
      {"truncate-down-stream", 0, kTrunc, {{'a', 0, 11 * kMiB}, {'t', 7 * kMiB + 1, 0}}},
      {"truncate-down-existing", 3 * kMiB, O_WRONLY, {{'t', 1000, 0}, {'w', 500, 10}}},
      {"truncate-up", 0, kTrunc, {{'a', 0, 100}, {'t', 2 * kMiB, 0}, {'a', 0, 5}}},
      {"truncate-up-existing", 100, O_WRONLY, {{'t', kMiB, 0}}},
      {"truncate-to-nothing", 2000, O_WRONLY, {{'w', 0, 10}, {'t', 0, 0}, {'a', 0, 3}}},
      {"write-after-fsync", 0, kTrunc, {{'a', 0, 6 * kMiB}, {'f', 0, 0}, {'w', 10, 5},
                                        {'a', 0, 100}, {'f', 0, 0}, {'w', 6 * kMiB, 1}}},
      // Bytes cut by a truncation stay cut when the file grows again: zeros, not the bytes
      // the upload or the object still holds.
      {"truncate-extend-stream", 0, kTrunc,
       {{'a', 0, 100000}, {'t', 5000, 0}, {'w', 20000, 100}}},
      {"truncate-read-extend-stream", 0, kTrunc,
       {{'a', 0, 100000}, {'t', 5000, 0}, {'r', 0, 30000}, {'w', 20000, 100}, {'r', 0, 30000}}},
      {"truncate-grow-append-stream", 0, kTrunc,
       {{'a', 0, 100000}, {'t', 5000, 0}, {'t', 100000, 0}, {'a', 0, 10}}},
      {"truncate-extend-existing", 100000, O_RDWR,
       {{'t', 5000, 0}, {'r', 0, 8000}, {'w', 20000, 100}, {'r', 0, 30000}}},
      {"truncate-grow-existing", 100000, O_WRONLY, {{'t', 5000, 0}, {'t', 100000, 0}}},
      {"truncate-fsync-extend", 0, kTrunc,
       {{'a', 0, 100000}, {'f', 0, 0}, {'t', 5000, 0}, {'w', 20000, 100}}},
      // Writes past the end after a read that ended the upload.
      {"read-to-end-write-past", 0, kTrunc,
       {{'a', 0, 100000}, {'r', 50000, 50000}, {'w', 200000, 1000}}},
      {"read-past-end-append", 0, kTrunc,
       {{'a', 0, 100000}, {'r', 150000, 1000}, {'a', 0, 1000}, {'r', 99000, 5000}}},
  };
  // Every case also runs with rewrites that reach a small delta limit (what was written is
  // stored by the write that reaches it) and with rewrites kept in the bucket.
  struct Limit {
    const char* name;
    uint64_t bytes;
  };
  const Limit kLimits[] = {{"default delta limit", kDefaultDeltaSizeLimit},
                           {"4 KiB delta limit", 4096},
                           {"rewrites in the bucket", 0}};
  uint32_t seed = 10;
  std::set<std::string> case_keys;
  for (const Limit& limit : kLimits) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.key) + ", " + limit.name);
      case_keys.insert(c.key);
      std::string model;
      if (c.existing > 0) {
        model = Pattern(c.existing, ++seed);
        Put(c.key, model);
      }
      auto file = Open(c.key, c.flags, 5 * kMiB, false, Fault::kNone, c.existing, limit.bytes);
      ASSERT_NE(file, nullptr);
      uint64_t position = (c.flags & O_APPEND) != 0 ? model.size() : 0;
      for (const Op& op : c.ops) {
        const std::string data = Pattern(op.size, ++seed);
        uint64_t at = op.offset;
        if (op.kind == 'a')
          at = (c.flags & O_APPEND) != 0 ? model.size() : position;
        if (op.kind == 'w' || op.kind == 'a') {
          const int64_t n = op.kind == 'w' ? file->pwrite(data.data(), data.size(),
                                                          static_cast<int64_t>(at))
                                           : file->write(data.data(), data.size());
          ASSERT_EQ(n, static_cast<int64_t>(data.size()));
          if (model.size() < at + data.size())
            model.resize(at + data.size(), '\0');
          model.replace(at, data.size(), data);
          if (op.kind == 'a')
            position = at + data.size();
        } else if (op.kind == 't') {
          ASSERT_TRUE(file->truncate(static_cast<int64_t>(op.offset)));
          model.resize(op.offset, '\0');
        } else if (op.kind == 'r') {
          std::string back(op.size, 'z');
          const int64_t n = file->pread(back.data(), op.size, static_cast<int64_t>(op.offset));
          const std::string want =
              op.offset < model.size() ? model.substr(op.offset, op.size) : std::string();
          ASSERT_EQ(n, static_cast<int64_t>(want.size()));
          back.resize(want.size());
          EXPECT_TRUE(back == want) << "read at " << op.offset;
        } else {
          ASSERT_EQ(file->fsync(), 0);
          EXPECT_TRUE(Body(c.key) == model);  // stored when fsync returned
        }
        EXPECT_EQ(file->getSize(), static_cast<int64_t>(model.size()));
      }
      if ((c.flags & O_ACCMODE) == O_RDWR && model.size() > 20) {
        // Read-back sees the writes, rewrites included.
        std::string back(20, 'z');
        ASSERT_EQ(file->pread(back.data(), 20, static_cast<int64_t>(model.size() - 20)), 20);
        EXPECT_EQ(back, model.substr(model.size() - 20));
      }
      ASSERT_EQ(file->close(), 0);
      ASSERT_TRUE(WriteCache::Instance()->Synchronize("/" + std::string(c.key),
                                                      std::chrono::seconds(60)));
      const std::string got = Body(c.key);
      ASSERT_EQ(got.size(), model.size());
      EXPECT_TRUE(got == model);
    }
  }
  // No object of kept rewrites stays behind.
  for (const std::string& key : Keys()) EXPECT_EQ(case_keys.count(key), 1u) << key;
}

// A rewrite that brings the kept rewrites to the delta limit stores the file as written so
// far before the write returns; later rewrites are kept again, up to the next store.
TEST_F(CloudWriteFileMotoTest, RewritesReachingTheDeltaLimitStoreTheFileSoFar) {
  struct Step {
    uint64_t offset;
    uint64_t size;
    bool stored;  // the object holds the model once the write returned
    bool fsync_first = false;  // the file is stored before the write
  };
  struct Case {
    const char* key;
    uint64_t existing;  // 0: a new file, streamed
    std::vector<Step> steps;
  };
  constexpr uint64_t kLimit = 10000;
  const Case kCases[] = {
      // A new file's upload takes its rewrites: they count against the limit only once a
      // store (here an fsync) has ended the upload.
      {"limit-new", 0,
       {{0, 100000, false}, {100, 6000, false}, {50000, 4000, false}, {70000, 3000, false, true},
        {100000, 50, false}, {10, 6000, false}, {5, 950, true}, {200000, 20000, true}}},
      {"limit-existing", 60000,
       {{100, 9000, false}, {59000, 2000, true}, {0, 10000, true}, {30000, 5, false}}},
  };
  uint32_t seed = 300;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    std::string model;
    std::string before;
    if (c.existing > 0) {
      model = before = Pattern(c.existing, ++seed);
      Put(c.key, model);
    }
    auto file = Open(c.key, O_RDWR | (c.existing > 0 ? 0 : O_CREAT | O_TRUNC), 5 * kMiB, false,
                     Fault::kNone, c.existing, kLimit);
    ASSERT_NE(file, nullptr);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.offset);
      if (step.fsync_first) {
        ASSERT_EQ(file->fsync(), 0);
        EXPECT_TRUE(Body(c.key) == model) << "fsync did not store";
        before = model;
      }
      const std::string data = Pattern(step.size, ++seed);
      ASSERT_EQ(file->pwrite(data.data(), data.size(), static_cast<int64_t>(step.offset)),
                static_cast<int64_t>(data.size()));
      if (model.size() < step.offset + step.size)
        model.resize(step.offset + step.size, '\0');
      model.replace(step.offset, step.size, data);
      if (step.stored) {
        EXPECT_TRUE(Body(c.key) == model) << "not stored when the limit was reached";
        before = model;
      } else if (c.existing > 0 || !before.empty()) {
        EXPECT_TRUE(Body(c.key) == before) << "stored before the limit was reached";
      }
    }
    std::string back(model.size(), 'z');
    ASSERT_EQ(file->pread(back.data(), back.size(), 0), static_cast<int64_t>(model.size()));
    EXPECT_TRUE(back == model);
    ASSERT_EQ(file->close(), 0);
    ASSERT_TRUE(WriteCache::Instance()->Synchronize("/" + std::string(c.key),
                                                    std::chrono::seconds(60)));
    EXPECT_TRUE(Body(c.key) == model);
  }
}

// With the delta limit 0 the rewrites go to an object beside the file; a read of bytes they
// hold stores the file first, other reads do not; the object is gone afterwards.
TEST_F(CloudWriteFileMotoTest, RewritesKeptInTheBucketAreMergedBeforeTheyAreRead) {
  const std::string key = "in-bucket";
  const std::string before = Pattern(300000, 7);
  Put(key, before);
  auto file = Open(key, O_RDWR, 5 * kMiB, false, Fault::kNone, before.size(), 0);
  ASSERT_NE(file, nullptr);
  std::string model = before;
  const std::string rewrite = Pattern(5000, 8);
  ASSERT_EQ(file->pwrite(rewrite.data(), rewrite.size(), 200000), 5000);
  model.replace(200000, rewrite.size(), rewrite);
  std::string back(1000, 'z');
  ASSERT_EQ(file->pread(back.data(), back.size(), 1000), 1000);  // untouched bytes
  EXPECT_TRUE(back == model.substr(1000, 1000));
  EXPECT_TRUE(Body(key) == before) << "a read of untouched bytes stored the file";
  ASSERT_EQ(file->pread(back.data(), back.size(), 199500), 1000);
  EXPECT_TRUE(back == model.substr(199500, 1000));
  EXPECT_TRUE(Body(key) == model) << "the read of kept rewrites did not store first";
  EXPECT_EQ(Keys(), std::vector<std::string>{key});
  ASSERT_EQ(file->pwrite(rewrite.data(), 10, 5), 10);  // kept again, in a new object
  model.replace(5, 10, rewrite.substr(0, 10));
  ASSERT_EQ(file->close(), 0);
  ASSERT_TRUE(WriteCache::Instance()->Synchronize("/" + key, std::chrono::seconds(60)));
  EXPECT_TRUE(Body(key) == model);
  EXPECT_EQ(Keys(), std::vector<std::string>{key});
}

// The merge of writes behind the upload front copies the windows no rewrite touches on the
// service's side: only the touched windows are read back. A refused first copy sends every
// range as data instead; a queued copy that fails fails the close (EIO) and the object keeps
// its previous content. The reader counts the bytes it reads (a counter over the real read).
TEST_F(CloudWriteFileMotoTest, MergesCopyTheUntouchedRangesOnTheService) {
  struct Write {
    uint64_t offset;
    uint64_t size;
  };
  struct Case {
    const char* key;
    bool existing;  // the object exists before the open (else 50 MiB are streamed first)
    std::vector<Write> writes;
    Fault fault;
    uint64_t read_back;  // bytes the merge reads from the stored object
  };
  const uint64_t kSize = 50 * kMiB;
  const Case kCases[] = {
      {"one-byte-at-12", true, {{12 * kMiB, 1}}, Fault::kNone, 5 * kMiB},
      // Rewrites of a streamed file send their parts again (S3 replaces a part number): no
      // merge, nothing read back.
      {"streamed-rewrites", false, {{12 * kMiB + 3, 10}, {33 * kMiB, 5}}, Fault::kNone, 0},
      {"beyond-the-end", true, {{kSize + 2 * kMiB, 4}}, Fault::kNone, 0},
      {"first-copy-refused", true, {{12 * kMiB, 1}}, Fault::kFirstCopyRefused, kSize},
      {"queued-copy-fails", true, {{12 * kMiB, 1}}, Fault::kQueuedCopyFails, 0},
  };
  uint32_t seed = 200;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const std::string before = Pattern(kSize, ++seed);
    if (c.existing)
      Put(c.key, before);
    auto counted = std::make_shared<std::atomic<uint64_t>>(0);
    CloudWriteFile::Options options;
    options.blocking_close = true;
    options.existing_size = c.existing ? kSize : 0;
    auto real = Reader(c.key);
    options.read_object = [real, counted](uint64_t offset, char* buffer, size_t size) {
      const int64_t n = real(offset, buffer, size);
      if (n > 0)
        *counted += static_cast<uint64_t>(n);
      return n;
    };
    auto file = CloudWriteFile::Open("/" + std::string(c.key),
                                     c.existing ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                     Factory(c.key, 5 * kMiB, c.fault), options);
    ASSERT_NE(file, nullptr);
    std::string model = before;
    if (!c.existing)
      WriteAll(*file, before, 4 * kMiB);
    for (const Write& w : c.writes) {
      const std::string data = Pattern(w.size, ++seed);
      ASSERT_EQ(file->pwrite(data.data(), w.size, static_cast<int64_t>(w.offset)),
                static_cast<int64_t>(w.size));
      if (model.size() < w.offset + w.size)
        model.resize(w.offset + w.size, '\0');
      model.replace(w.offset, w.size, data);
    }
    const bool fails = c.fault == Fault::kQueuedCopyFails;
    errno = 0;
    EXPECT_EQ(file->close(), fails ? -1 : 0);
    if (fails) {
      EXPECT_EQ(errno, EIO);
    }
    const std::string got = Body(c.key);
    const std::string& want = fails ? before : model;
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    if (!fails) {
      EXPECT_EQ(counted->load(), c.read_back);
    }
  }
}

TEST_F(CloudWriteFileMotoTest, AFailedMergeReportsEioAndKeepsTheObject) {
  const std::string before = Pattern(7 * kMiB, 77);
  Put("merged", before);
  CloudWriteFile::Options options;
  options.existing_size = before.size();
  // A reader that comes up short before the data end (a fake fault over the real read).
  auto real = Reader("merged");
  options.read_object = [real](uint64_t offset, char* buffer, size_t size) -> int64_t {
    const int64_t n = real(offset, buffer, size);
    return offset >= 4 * kMiB && n > 0 ? n / 2 : n;
  };
  auto file = CloudWriteFile::Open("/merged", O_WRONLY, Factory("merged", 5 * kMiB), options);
  ASSERT_EQ(file->pwrite("XYZ", 3, 10), 3);
  // A rewrite past 4 MiB too: the merge reads that window back (untouched ones are copied).
  ASSERT_EQ(file->pwrite("XYZ", 3, static_cast<int64_t>(6 * kMiB)), 3);
  // The close does not wait, and nobody hears its answer: the merge is tried again behind
  // it, and its final failure is kept for the next open, stat or close of the name.
  EXPECT_EQ(file->close(), 0);
  ASSERT_TRUE(WriteCache::Instance()->Synchronize("/merged", std::chrono::seconds(60)));
  errno = 0;
  EXPECT_EQ(CloudWriteFile::TakePendingFailure("/merged"), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(Body("merged") == before);

  // A reader that finds the object replaced by another writer (ESTALE; a fake fault): no
  // later try can read that version, so the merge is given up at once, not after the retry
  // time, and its writes are kept.
  WriteCache::Instance()->SetRetryTime(std::chrono::minutes(5), std::chrono::milliseconds(50));
  CloudWriteFile::Options stale;
  stale.existing_size = before.size();
  stale.read_object = [](uint64_t, char*, size_t) -> int64_t {
    errno = ESTALE;
    return -1;
  };
  auto replaced = CloudWriteFile::Open("/merged", O_WRONLY, Factory("merged", 5 * kMiB), stale);
  ASSERT_EQ(replaced->pwrite("XYZ", 3, 10), 3);
  EXPECT_EQ(replaced->close(), 0);
  EXPECT_TRUE(WriteCache::Instance()->Synchronize("/merged", std::chrono::seconds(30)))
      << "a merge of a replaced version was tried again";
  WriteCache::Instance()->SetRetryTime(std::chrono::milliseconds(300),
                                       std::chrono::milliseconds(50));
  errno = 0;
  EXPECT_EQ(CloudWriteFile::TakePendingFailure("/merged"), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(Body("merged") == before);

  // Without a way to read the object back, rewrites are refused rather than misplaced.
  CloudWriteFile::Options plain;
  plain.existing_size = before.size();
  CloudWriteFile refused("/merged", O_WRONLY, Factory("merged", 5 * kMiB), plain);
  errno = 0;
  EXPECT_EQ(refused.pwrite("XYZ", 3, 10), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_FALSE(refused.truncate(5));
  EXPECT_EQ(refused.close(), 0);
  EXPECT_TRUE(Body("merged") == before);
}

// A merge that fails at a close that does not wait, while the open-upload limit is reached
// (one slot, which another file's upload holds): the merge handed over behind the close is
// tried again in the background all the same, and its final failure is reported to the next
// open or close of the name, with its bytes kept. (It was registered as a blocking upload,
// tried once inside the close, which answered 0 anyway, and its rewrites were dropped with
// nobody told.)
TEST_F(CloudWriteFileMotoTest, AMergeHandedOverWhileTheUploadLimitIsReachedIsNotDropped) {
  const std::string before = Pattern(3000, 31);
  Put("limited", before);
  setenv("TOVI_UPLOAD_FILES", "1", 1);
  WriteCache::DestroyInstance();
  WriteCache* cache = WriteCache::Instance();
  cache->SetRetryTime(std::chrono::milliseconds(300), std::chrono::milliseconds(50));
  cache->SetRegisterWait(std::chrono::milliseconds(100));
  // Another file's upload takes the one slot until its close.
  auto other = Open("other", O_WRONLY | O_CREAT, 5 * kMiB, false);
  ASSERT_EQ(other->write("o", 1), 1);
  CloudWriteFile::Options options;
  options.existing_size = before.size();
  // A reader that always fails (a fake fault over the real object): every try of the merge
  // fails.
  options.read_object = [](uint64_t, char*, size_t) -> int64_t {
    errno = EIO;
    return -1;
  };
  auto file = CloudWriteFile::Open("/limited", O_WRONLY, Factory("limited", 5 * kMiB), options);
  ASSERT_EQ(file->pwrite("XYZ", 3, 10), 3);
  EXPECT_EQ(file->close(), 0);
  EXPECT_TRUE(cache->Synchronize("/limited", std::chrono::seconds(60)));
  errno = 0;
  EXPECT_EQ(CloudWriteFile::TakePendingFailure("/limited"), -1)
      << "the failed merge was reported to nobody";
  EXPECT_EQ(errno, EIO);
  bool kept = false;
  for (const auto& [name, bytes] : Recovered()) {
    kept = kept || (name.rfind("limited.", 0) == 0 && name.find(".ranges") == std::string::npos &&
                    bytes.size() >= 13 && bytes.compare(10, 3, "XYZ") == 0);
  }
  EXPECT_TRUE(kept) << "the rewrite is kept in no recovery file";
  EXPECT_TRUE(Body("limited") == before);
  EXPECT_EQ(other->close(), 0);
  cache->WaitForUploads(std::chrono::seconds(60));
  unsetenv("TOVI_UPLOAD_FILES");
  WriteCache::DestroyInstance();
  WriteCache::Instance()->SetRetryTime(std::chrono::milliseconds(300),
                                       std::chrono::milliseconds(50));
}

TEST_F(CloudWriteFileMotoTest, EachFaultReportsEioAndKeepsThePreviousContent) {
  struct Case {
    const char* what;
    Fault fault;
    bool cancel;
    const char* ending;  // "close", "flush", "descriptor" (a descriptor's close) or "background"
  };
  const Case kCases[] = {
      {"failed part, blocking close", Fault::kFailedPart, false, "close"},
      {"failed part, fsync", Fault::kFailedPart, false, "flush"},
      {"failed complete, blocking close", Fault::kFailedComplete, false, "close"},
      {"failed complete, fsync", Fault::kFailedComplete, false, "flush"},
      {"failed complete after a non-blocking close", Fault::kFailedComplete, false,
       "background"},
      {"cancelled, blocking close", Fault::kNone, true, "close"},
      {"cancelled, fsync", Fault::kNone, true, "flush"},
      {"failed complete, a descriptor's close", Fault::kFailedComplete, false, "descriptor"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string key = "fault-" + std::to_string(++n);
    Put(key, "previous");
    const std::string ending = c.ending;
    auto file = Open(key, O_WRONLY | O_TRUNC, 5 * kMiB,
                     ending == "close" || ending == "descriptor", c.fault);
    ASSERT_NE(file, nullptr);
    const std::string data = Pattern(12 * kMiB, 3);
    bool write_failed = false;
    for (size_t at = 0; at < data.size() && !write_failed; at += kMiB)
      write_failed = file->write(data.data() + at, kMiB) < 0;
    if (c.cancel)
      file->cancelUpload();
    errno = 0;
    if (ending == "flush" || ending == "descriptor") {
      EXPECT_EQ(ending == "flush" ? file->flush() : file->flushOnClose(), -1);
      EXPECT_EQ(errno, EIO);
      errno = 0;
      EXPECT_EQ(file->close(), -1);
      EXPECT_EQ(errno, EIO);
    } else if (ending == "close") {
      EXPECT_EQ(file->close(), -1);
      EXPECT_EQ(errno, EIO);
    } else {
      EXPECT_EQ(file->close(), 0);  // returns before the upload ends
      ASSERT_TRUE(WriteCache::Instance()->Synchronize("/" + key, std::chrono::seconds(60)));
      // The next open of the path reports it, once.
      errno = 0;
      EXPECT_EQ(Open(key, O_WRONLY, 5 * kMiB, true), nullptr);
      EXPECT_EQ(errno, EIO);
      EXPECT_NE(Open(key, O_WRONLY, 5 * kMiB, true), nullptr);
    }
    file.reset();
    EXPECT_EQ(Body(key), "previous");
  }
}

// The cloud-side close (RemoteClientFile::Close) ends the file's upload as its close does: what
// was written is stored (an O_TRUNC open with nothing written stores the empty object), and
// the file's close afterwards has nothing left to do.
TEST_F(CloudWriteFileMotoTest, TheCloudSideCloseStoresWhatWasWritten) {
  struct Case {
    const char* key;
    int flags;
    const char* data;
    bool blocking;
  };
  const Case kCases[] = {
      {"new-waits", O_WRONLY | O_CREAT | O_TRUNC, "written", true},
      {"new-behind", O_WRONLY | O_CREAT | O_TRUNC, "behind the close", false},
      {"emptied", O_WRONLY | O_TRUNC, "", true},
      {"rewritten", O_RDWR, "RE", true},
  };
  Put("emptied", "previous");
  Put("rewritten", "previous");
  const std::map<std::string, std::string> kExpected = {{"new-waits", "written"},
                                                        {"new-behind", "behind the close"},
                                                        {"emptied", ""},
                                                        {"rewritten", "REevious"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const uint64_t existing = (c.flags & O_TRUNC) == 0 ? 8 : 0;
    auto file = Open(c.key, c.flags, 5 * kMiB, c.blocking, Fault::kNone, existing);
    ASSERT_NE(file, nullptr);
    const std::string data = c.data;
    ASSERT_EQ(file->write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    RemoteClientFile* remote = file.get();
    ASSERT_EQ(remote->Close(), 0) << errno;
    ASSERT_TRUE(WriteCache::Instance()->Synchronize("/" + std::string(c.key),
                                                    std::chrono::seconds(60)));
    EXPECT_EQ(Body(c.key), kExpected.at(c.key));
    // Closed in the cloud: nothing more is stored, nor taken.
    EXPECT_EQ(remote->Close(), 0);
    EXPECT_EQ(file->write("x", 1), -1);
    EXPECT_EQ(file->close(), 0) << errno;
    EXPECT_EQ(file->close(), -1);
    EXPECT_EQ(errno, EBADF);
    file.reset();
    EXPECT_EQ(Body(c.key), kExpected.at(c.key));
  }
}

// A file this process gave up to another one that shares it (kShareGivenUp) takes no more
// writes: EALREADY; what it took before is stored at its close, and an O_TRUNC open given up
// before any write stores no empty object. The sharing bits of ordinary use (a file that
// refuses further sharing, a removed name, a fake shared handle, the parent after a fork)
// leave writes as they are.
TEST_F(CloudWriteFileMotoTest, AFileGivenUpTakesNoMoreWritesAndOrdinarySharingBitsChangeNothing) {
  Put("given-up-empty", "previous");
  struct Case {
    const char* key;
    int flags;
    const char* before;  // written before the bits are added
    unsigned bits;
    bool refused;
    const char* stored;
  };
  const Case kCases[] = {
      {"given-up", O_WRONLY | O_CREAT | O_TRUNC, "ab", kShareGivenUp, true, "ab"},
      {"given-up-empty", O_WRONLY | O_TRUNC, "", kShareGivenUp, true, "previous"},
      {"refuses-sharing", O_WRONLY | O_CREAT | O_TRUNC, "ab", kShareRefuse, false, "abcd"},
      {"name-removed-bits", O_WRONLY | O_CREAT | O_TRUNC, "ab", 10, false, "abcd"},
      {"fake-shared", O_WRONLY | O_CREAT | O_TRUNC, "ab", kShareFakeShared | kShareRefuse, false,
       "abcd"},
      {"forked-parent", O_WRONLY | O_CREAT | O_TRUNC, "ab", kShareForkedParent | kShareRefuse,
       false, "abcd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    auto file = Open(c.key, c.flags, 5 * kMiB, true);
    ASSERT_NE(file, nullptr);
    const std::string before = c.before;
    ASSERT_EQ(file->write(before.data(), before.size()), static_cast<int64_t>(before.size()));
    file->SetBitsProcessSharing(c.bits);
    errno = 0;
    if (c.refused) {
      EXPECT_EQ(file->write("cd", 2), -1);
      EXPECT_EQ(errno, EALREADY);
      EXPECT_EQ(file->pwrite("cd", 2, 2), -1);
      EXPECT_EQ(errno, EALREADY);
    } else {
      EXPECT_EQ(file->write("cd", 2), 2) << errno;
    }
    EXPECT_EQ(file->close(), 0) << errno;
    ASSERT_TRUE(WriteCache::Instance()->Synchronize("/" + std::string(c.key),
                                                    std::chrono::seconds(60)));
    EXPECT_EQ(Body(c.key), c.stored);
  }
}

// The first process that writes owns the file: a child that inherited it after a fork is
// refused (EALREADY) for writes, truncations, allocations and the cloud-side close, and stores
// nothing; the parent writes on and stores. A file nobody wrote before the fork is left to the
// child: the parent's close stores nothing.
TEST_F(CloudWriteFileMotoTest, OnlyTheProcessThatWroteFirstChangesOrStoresTheFile) {
  Put("left-to-child", "previous");
  auto file = Open("owned", O_WRONLY | O_CREAT | O_TRUNC, 5 * kMiB, true);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->write("parent", 6), 6);
  file->onFork_enter();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that refuse before touching anything shared: the parent's threads are gone.
    file->onFork_childStart(nullptr);
    int failures = 0;
    errno = 0;
    if (file->pwrite("child", 5, 0) != -1 || errno != EALREADY) failures |= 1;
    errno = 0;
    if (file->truncate(1) || errno != EALREADY) failures |= 2;
    if (file->posix_fallocate(0, 100) != EALREADY) failures |= 4;
    errno = 0;
    RemoteClientFile* remote = file.get();
    if (remote->Close() != -1 || errno != EALREADY) failures |= 8;
    ::_exit(failures);
  }
  file->onFork_parentResume();
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 6000 && waited == 0; ++i) {
    waited = ::waitpid(child, &status, WNOHANG);
    if (waited == 0) ::usleep(10000);
  }
  ASSERT_EQ(waited, child) << "the child did not end within 60 s";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "refusals that failed in the child (bits)";
  EXPECT_NE(file->getProcessSharingBits() & kShareForkedParent, 0);
  EXPECT_EQ(file->write(" again", 6), 6);
  EXPECT_EQ(file->close(), 0) << errno;
  ASSERT_TRUE(WriteCache::Instance()->Synchronize("/owned", std::chrono::seconds(60)));
  EXPECT_EQ(Body("owned"), "parent again");

  // Nobody wrote before the fork: the parent's close leaves the object to the child.
  auto unwritten = Open("left-to-child", O_WRONLY | O_TRUNC, 5 * kMiB, true);
  ASSERT_NE(unwritten, nullptr);
  unwritten->onFork_parentResume();
  EXPECT_EQ(unwritten->close(), 0) << errno;
  unwritten.reset();
  ASSERT_TRUE(WriteCache::Instance()->Synchronize("/left-to-child", std::chrono::seconds(60)));
  EXPECT_EQ(Body("left-to-child"), "previous");
}

// The close of a descriptor stores nothing for a file whose close does not wait: the upload
// stays open and ends after the file's close.
TEST_F(CloudWriteFileMotoTest, ADescriptorsCloseLeavesANonBlockingUploadOpen) {
  Put("open-on", "previous");
  auto file = Open("open-on", O_WRONLY | O_TRUNC, 5 * kMiB, false);
  ASSERT_NE(file, nullptr);
  const std::string data = Pattern(6 * kMiB, 9);
  WriteAll(*file, data, kMiB);
  EXPECT_EQ(file->flushOnClose(), 0);
  EXPECT_EQ(Body("open-on"), "previous");
  EXPECT_EQ(file->close(), 0);
  ASSERT_TRUE(WriteCache::Instance()->Synchronize("/open-on", std::chrono::seconds(60)));
  EXPECT_TRUE(Body("open-on") == data);
}

// A new file closed empty with a close that waits: the descriptor's close, the only close
// close(2) hears, stores the empty object and reports its failure (the file's own close comes
// too late to be heard); a write through a duplicate descriptor afterwards is stored by the
// file's close. An emptied existing object is not stored at a descriptor's close.
TEST_F(CloudWriteFileMotoTest, ADescriptorsCloseStoresANewEmptyFile) {
  struct Case {
    const char* what;
    Fault fault;
    const char* later;  // written through another descriptor after the first close
  };
  const Case kCases[] = {
      {"stored", Fault::kNone, ""},
      {"stored, then written through a duplicate", Fault::kNone, "and the rest\n"},
      {"its upload fails", Fault::kFailedComplete, ""},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string key = "new-empty-" + std::to_string(++n);
    CloudWriteFile::Options options;
    options.blocking_close = true;
    options.new_object = true;
    options.read_object = Reader(key);
    auto file = CloudWriteFile::Open("/" + key, O_WRONLY | O_CREAT | O_TRUNC,
                                     Factory(key, 5 * kMiB, c.fault), options);
    ASSERT_NE(file, nullptr);
    errno = 0;
    if (c.fault != Fault::kNone) {
      EXPECT_EQ(file->flushOnClose(), -1);
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(file->close(), -1);  // (the fake fails the upload after its request)
      continue;
    }
    EXPECT_EQ(file->flushOnClose(), 0) << std::strerror(errno);
    ASSERT_TRUE(Get(key).IsSuccess()) << "the descriptor's close did not store the empty file";
    EXPECT_EQ(Body(key), "");
    const std::string later = c.later;
    if (!later.empty()) {
      ASSERT_EQ(file->write(later.data(), later.size()), static_cast<int64_t>(later.size()));
    }
    EXPECT_EQ(file->flushOnClose(), 0);
    EXPECT_EQ(file->close(), 0);
    EXPECT_EQ(Body(key), later);
  }
  Put("emptied-later", "previous");
  auto emptied = Open("emptied-later", O_WRONLY | O_TRUNC, 5 * kMiB, true);
  ASSERT_NE(emptied, nullptr);
  EXPECT_EQ(emptied->flushOnClose(), 0);
  EXPECT_EQ(Body("emptied-later"), "previous");
  EXPECT_EQ(emptied->close(), 0);
  EXPECT_EQ(Body("emptied-later"), "");
}

// A file whose name was removed while it was open stores nothing more: its upload is taken back
// mid-way, later writes are taken and dropped, the close answers 0 and leaves no failure behind.
TEST_F(CloudWriteFileMotoTest, AFileWhoseNameWasRemovedStoresNothing) {
  struct Case {
    const char* what;
    int flags;
    bool blocking;
  };
  const Case kCases[] = {{"new upload, blocking close", O_RDWR | O_TRUNC, true},
                         {"new upload, background close", O_RDWR | O_TRUNC, false},
                         {"rewrite of the object", O_RDWR, true}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string key = "removed-" + std::to_string(++n);
    Put(key, "previous");
    const bool rewrite = (c.flags & O_TRUNC) == 0;
    auto file = Open(key, c.flags, 5 * kMiB, c.blocking, Fault::kNone, rewrite ? 8 : 0);
    ASSERT_NE(file, nullptr);
    const std::string data = Pattern(12 * kMiB, 4);  // parts are on their way
    WriteAll(*file, rewrite ? std::string("PRE") : data, kMiB);
    file->onNameRemoved();
    WriteAll(*file, data, kMiB);
    EXPECT_TRUE(file->truncate(3));
    char byte = 0;
    errno = 0;
    EXPECT_EQ(file->pread(&byte, 1, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(file->flush(), 0);
    EXPECT_EQ(file->close(), 0);
    ASSERT_TRUE(WriteCache::Instance()->Synchronize("/" + key, std::chrono::seconds(60)));
    EXPECT_EQ(CloudWriteFile::TakePendingFailure("/" + key), 0);
    EXPECT_EQ(Body(key), "previous");
  }
}

// A temporary file removed right after its open is still written and read back; nothing is
// stored, and only bytes written before the removal are gone.
TEST_F(CloudWriteFileMotoTest, AFileRemovedAtOnceIsWrittenAndReadBack) {
  auto file = Open("scratch", O_RDWR | O_TRUNC, 5 * kMiB, false, Fault::kNone, 0);
  ASSERT_NE(file, nullptr);
  WriteAll(*file, "before", 6);
  file->onNameRemoved();
  const std::string data = Pattern(7 * kMiB, 9);
  ASSERT_EQ(file->pwrite(data.data(), data.size(), 100), static_cast<int64_t>(data.size()));
  std::string back(data.size(), '\0');
  ASSERT_EQ(file->pread(back.data(), back.size(), 100), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(back == data);
  char byte = 0;
  errno = 0;
  EXPECT_EQ(file->pread(&byte, 1, 5), -1);  // written before the removal
  EXPECT_EQ(errno, EIO);
  // Cut to nothing and grown again: all zeros, and readable.
  ASSERT_TRUE(file->truncate(0));
  ASSERT_TRUE(file->truncate(200));
  std::string zeros(200, 'x');
  ASSERT_EQ(file->pread(zeros.data(), zeros.size(), 0), 200);
  EXPECT_EQ(zeros, std::string(200, '\0'));
  EXPECT_EQ(file->close(), 0);
  ASSERT_TRUE(WriteCache::Instance()->Synchronize("/scratch", std::chrono::seconds(60)));
  EXPECT_EQ(CloudWriteFile::TakePendingFailure("/scratch"), 0);
  EXPECT_EQ(Head("scratch").http_status, 404);
}

// A rename announced to an open file stores what was written under the old name first. A
// refused rename leaves the file writing under its name; a rename the file cannot follow (no
// way to open the new name) fails later writes instead of storing them under the old name.
TEST_F(CloudWriteFileMotoTest, ARenameWhileOpenStoresFirstAndIsFollowedOrRefused) {
  {
    auto file = Open("kept-name", O_WRONLY | O_TRUNC, 5 * kMiB, false);
    ASSERT_NE(file, nullptr);
    WriteAll(*file, "first\n", 6);
    EXPECT_EQ(file->waitPending("/elsewhere"), 0);
    EXPECT_EQ(Body("kept-name"), "first\n");  // stored before the move
    file->onRenamed("/kept-name");             // the rename was refused
    WriteAll(*file, "second\n", 7);
    EXPECT_EQ(file->close(), 0);
    ASSERT_TRUE(WriteCache::Instance()->Synchronize("/kept-name", std::chrono::seconds(60)));
    EXPECT_EQ(Body("kept-name"), "first\nsecond\n");
  }
  {
    auto file = Open("no-follow", O_WRONLY | O_TRUNC, 5 * kMiB, false);
    ASSERT_NE(file, nullptr);
    WriteAll(*file, "first\n", 6);
    EXPECT_EQ(file->waitPending("/moved"), 0);
    file->onRenamed("/moved");
    errno = 0;
    EXPECT_EQ(file->write("second\n", 7), -1);
    EXPECT_EQ(errno, EIO);
    file->close();
    ASSERT_TRUE(WriteCache::Instance()->Synchronize("/no-follow", std::chrono::seconds(60)));
    EXPECT_EQ(Body("no-follow"), "first\n");
  }
}

// A move is announced once per descriptor of the file: the file that followed it answers the
// repeated notice as the file of the new name, which new opens of that name go on sharing (they
// would read the object as it was before the writes otherwise).
TEST_F(CloudWriteFileMotoTest, AFileThatFollowedARenameStaysSharedUnderTheNewName) {
  auto file = Open("before", O_RDWR | O_TRUNC, 5 * kMiB, false);
  ASSERT_NE(file, nullptr);
  file->SetReopener([this](const std::string& path, int flags) -> std::unique_ptr<ClientFile> {
    return Open(path.substr(1), flags, 5 * kMiB, false, Fault::kNone, 6);
  });
  WriteAll(*file, "first\n", 6);
  for (int descriptor = 0; descriptor < 2; ++descriptor) {
    EXPECT_EQ(file->waitPending("/after"), 0);
  }
  for (int descriptor = 0; descriptor < 2; ++descriptor) {
    file->onRenamed("/after");
  }
  EXPECT_EQ(file->getName(), "/after");
  EXPECT_TRUE(file->isShareCompatible(O_RDONLY));
  EXPECT_TRUE(file->isShareCompatible(O_RDWR));
  EXPECT_EQ(file->close(), 0);
}

TEST_F(CloudWriteFileMotoTest, BackgroundFailureIsReportedByTheNextCloseOrStat) {
  Put("later", "previous");
  auto first = Open("later", O_WRONLY | O_TRUNC, 5 * kMiB, false, Fault::kFailedComplete);
  const std::string data = Pattern(6 * kMiB, 5);  // multipart: the completion is what fails
  WriteAll(*first, data, kMiB);
  // A second writer opened before the first upload ended reports the failure at its close.
  CloudWriteFile::Options options;
  auto second = std::make_unique<CloudWriteFile>("/later", O_WRONLY, Factory("later", 5 * kMiB),
                                                 options);
  EXPECT_EQ(first->close(), 0);
  ASSERT_TRUE(WriteCache::Instance()->Synchronize("/later", std::chrono::seconds(60)));
  errno = 0;
  EXPECT_EQ(second->close(), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(CloudWriteFile::TakePendingFailure("/later"), 0);  // reported once
  EXPECT_EQ(Body("later"), "previous");
}

// A background upload whose completion fails once is sent again from the held bytes and
// stored; one that keeps failing is reported and its bytes saved for the user, byte for byte.
TEST_F(CloudWriteFileMotoTest, AFailedBackgroundUploadIsTriedAgainOrSaved) {
  struct Case {
    const char* what;
    Fault fault;
    size_t size;
    bool stored;
  };
  const Case kCases[] = {
      {"single upload, fails once", Fault::kFirstCompleteFails, 1000, true},
      {"multipart, fails once", Fault::kFirstCompleteFails, 11 * kMiB + 7, true},
      {"multipart, part fails each time", Fault::kFailedPart, 11 * kMiB + 7, false},
      {"multipart, completion fails each time", Fault::kFailedComplete, 6 * kMiB, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string key = "again-" + std::to_string(++n);
    Put(key, "previous");
    auto file = Open(key, O_WRONLY | O_TRUNC, 5 * kMiB, false, c.fault);
    ASSERT_NE(file, nullptr);
    const std::string data = Pattern(c.size, 40 + n);
    WriteAll(*file, data, kMiB);  // a failed part does not fail the writes: they are held
    EXPECT_EQ(file->close(), 0);
    ASSERT_TRUE(WriteCache::Instance()->Synchronize("/" + key, std::chrono::seconds(120)));
    const auto saved = Recovered();
    std::string kept;
    for (const auto& [name, bytes] : saved) {
      if (name.rfind(key + ".", 0) == 0) kept = bytes;
    }
    if (c.stored) {
      EXPECT_TRUE(Body(key) == data);
      EXPECT_EQ(CloudWriteFile::TakePendingFailure("/" + key), 0);
      EXPECT_EQ(kept, "");
    } else {
      EXPECT_EQ(Body(key), "previous");
      EXPECT_EQ(CloudWriteFile::TakePendingFailure("/" + key), -1);
      EXPECT_TRUE(kept == data) << "the recovery file holds " << kept.size() << " bytes";
    }
  }
}

// A file written anew whose rewrite went aside and whose upload then failed behind its close
// is stored by the merge tried again from the bytes the failed upload holds: none of the
// ranges it stores come from the object the bucket held before (copied on the service's side,
// they put the old bytes, or moto's empty range of a shorter object, in place of the new).
TEST_F(CloudWriteFileMotoTest, AFailedFirstUploadIsMergedAgainFromTheBytesItHolds) {
  const size_t kSize = 12 * kMiB + 3;
  struct Case {
    const char* what;
    std::optional<size_t> stored;  // the size of the object before the open; none: no object
  };
  const Case kCases[] = {
      {"a new name", std::nullopt},
      {"an empty object", 0},
      {"an object as long", kSize},
      {"a longer object", kSize + 6 * kMiB},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string key = "held-" + std::to_string(++n);
    if (c.stored)
      Put(key, Pattern(*c.stored, 60 + n));
    auto file = Open(key, O_WRONLY | O_CREAT | O_TRUNC, 5 * kMiB, false,
                     Fault::kRewritesAsideFirstUploadFails);
    ASSERT_NE(file, nullptr);
    std::string data = Pattern(kSize, 70 + n);
    WriteAll(*file, data, kMiB);
    const std::string patch(100, 'R');
    ASSERT_EQ(file->pwrite(patch.data(), patch.size(), 1000), static_cast<int64_t>(patch.size()));
    data.replace(1000, patch.size(), patch);
    EXPECT_EQ(file->close(), 0);
    ASSERT_TRUE(WriteCache::Instance()->Synchronize("/" + key, std::chrono::seconds(120)));
    const std::string body = Body(key);
    EXPECT_EQ(body.size(), data.size());
    EXPECT_TRUE(body == data) << "the stored object differs from the bytes written";
    EXPECT_EQ(CloudWriteFile::TakePendingFailure("/" + key), 0);
    for (const auto& [name, bytes] : Recovered())
      EXPECT_NE(name.rfind(key + ".", 0), 0u) << "a stored file was also saved: " << name;
  }
}

TEST_F(CloudWriteFileMotoTest, S3WriteFileUsesTheBucketsPartSchedule) {
  Credentials c = testing::S3Service::Get().MakeCredentials();
  c.min_part_size_mb = 5;
  c.part_inc_interval = 2;  // 5, 10, 10, 20 MiB parts
  auto client = MakeClient(c);
  const std::string data = Pattern(27 * kMiB + 11, 21);
  auto file = OpenS3WriteFile(client, At("/", "scheduled"), "/scheduled",
                              O_WRONLY | O_CREAT | O_TRUNC, 0, false);
  ASSERT_NE(file, nullptr);
  WriteAll(*file, data, 3 * kMiB);
  ASSERT_EQ(file->pwrite("patch", 5, 123), 5);
  ASSERT_EQ(file->close(), 0);
  ASSERT_TRUE(WriteCache::Instance()->Synchronize("/scheduled", std::chrono::seconds(60)));
  std::string expected = data;
  expected.replace(123, 5, "patch");
  EXPECT_TRUE(Body("scheduled") == expected);
  EXPECT_EQ(Head("scheduled").result.content_length, static_cast<int64_t>(expected.size()));
}

TEST_F(CloudWriteFileMotoTest, ObjectSizeLimit) {
  CloudWriteFile::Options options;
  options.max_object_size = 4;
  options.blocking_close = true;
  CloudWriteFile file("/limited", O_WRONLY | O_CREAT, Factory("limited", 5 * kMiB), options);
  EXPECT_EQ(file.write("abc", 3), 3);
  errno = 0;
  EXPECT_EQ(file.write("de", 2), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(file.write("d", 1), 1);
  EXPECT_EQ(file.close(), 0);
  EXPECT_EQ(Body("limited"), "abcd");
}

// posix_fallocate makes the file at least offset + length long: the new bytes read as zeros
// and are stored with the file; a file already that long is left alone.
TEST_F(CloudWriteFileMotoTest, AllocationGrowsTheFileWithZeros) {
  struct Case {
    const char* key;
    const char* before;  // written first
    int64_t offset;
    int64_t length;
    int result;
    size_t size_after;
  };
  const Case kCases[] = {
      {"new", "", 0, 10, 0, 10},
      {"grown", "abc", 2, 10, 0, 12},
      {"inside", "abcdef", 1, 3, 0, 6},
      {"no-length", "abc", 0, 0, EINVAL, 3},
      {"negative", "abc", -1, 5, EINVAL, 3},
      {"too-long", "abc", 0, 20, EFBIG, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    CloudWriteFile::Options options;
    options.blocking_close = true;
    options.max_object_size = 16;
    options.read_object = Reader(c.key);
    CloudWriteFile file("/" + std::string(c.key), O_RDWR | O_CREAT | O_TRUNC,
                        Factory(c.key, 5 * kMiB), options);
    const std::string before = c.before;
    ASSERT_EQ(file.write(before.data(), before.size()), static_cast<int64_t>(before.size()));
    errno = 0;
    EXPECT_EQ(file.posix_fallocate(c.offset, c.length), c.result);
    EXPECT_EQ(errno, 0);  // the error is the result
    EXPECT_EQ(file.getSize(), static_cast<int64_t>(c.size_after));
    const std::string expected = before + std::string(c.size_after - before.size(), '\0');
    std::string got(c.size_after, 'x');
    EXPECT_EQ(file.pread(got.data(), got.size(), 0), static_cast<int64_t>(got.size()));
    EXPECT_TRUE(got == expected);
    ASSERT_EQ(file.close(), 0);
    const std::string stored = Body(c.key);
    EXPECT_EQ(stored.size(), expected.size());
    EXPECT_TRUE(stored == expected);
  }
}

// After the service copied an object onto the file's object while the file was open (a server-
// side copy into a descriptor opened with O_TRUNC, as a copy program opens its target), the copy
// is the file's content: its close stores nothing over it.
TEST_F(CloudWriteFileMotoTest, ACopyMadeByTheServiceIntoAnOpenFileIsKept) {
  struct Case {
    const char* key;
    const char* copied;
    const char* appended;  // written through the file after the copy
    const char* expected;
  };
  const Case kCases[] = {
      {"copied", "made by the service", "", "made by the service"},
      {"copied-empty", "", "", ""},
      {"copied-then-appended", "made by the service", "+more", "made by the service+more"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const std::string source = std::string(c.key) + ".src";
    Put(source, c.copied);
    auto file = Open(c.key, O_WRONLY | O_CREAT | O_TRUNC, 5 * kMiB, true);
    ASSERT_NE(file, nullptr);
    s3api::CopyObjectRequest copy;
    copy.bucket = bucket_;
    copy.key = c.key;
    copy.source_bucket = bucket_;
    copy.source_key = source;
    ASSERT_TRUE(client_->GetS3Client()->CopyObject(copy).IsSuccess());
    const std::string copied = c.copied;
    file->setKnownSize(copied.size());
    EXPECT_EQ(file->getSize(), static_cast<int64_t>(copied.size()));
    const std::string appended = c.appended;
    if (!appended.empty()) {
      ASSERT_EQ(file->pwrite(appended.data(), appended.size(),
                             static_cast<int64_t>(copied.size())),
                static_cast<int64_t>(appended.size()));
    }
    ASSERT_EQ(file->close(), 0);
    auto got = Get(c.key);
    ASSERT_TRUE(got.IsSuccess());
    EXPECT_EQ(got.result.body, c.expected);
  }
}

}  // namespace
}  // namespace tovi
