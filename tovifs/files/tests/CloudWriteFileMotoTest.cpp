// The cloud write file over the S3 upload handler, against a moto_server on 127.0.0.1: what
// a 0 result of flush, fsync or close promises is read back byte for byte; a failing upload
// reports EIO and leaves the object with its previous content.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tovifs/cloud/s3/S3UploadFileHandler.h"
#include "tovifs/cloud/s3/tests/S3TestSupport.h"
#include "tovifs/files/CloudWriteFile.h"

namespace tovi {
namespace {

using testing::Pattern;
constexpr uint64_t kMiB = 1048576;

enum class Fault { kNone, kFailedPart, kFailedComplete };

// The S3 handler with an injected fault (a fake failure; the requests before it are real).
class FaultyS3Upload : public S3UploadFileHandler {
 public:
  FaultyS3Upload(std::shared_ptr<S3Client> client, CLOUDURI uri, uint64_t part, Fault fault)
      : S3UploadFileHandler(std::move(client), std::move(uri), part), fault_(fault) {}
  ~FaultyS3Upload() override { AbandonUpload(); }
  void UploadChunk(UploadPart* part) override {
    if (fault_ == Fault::kFailedPart && part->part_number == 2) {
      Cancel(EIO);
      ReleasePart(part);
      return;
    }
    S3UploadFileHandler::UploadChunk(part);
  }
  int FinalizeUpload() override {
    if (fault_ == Fault::kFailedComplete) {
      errno = EIO;
      return -1;
    }
    return S3UploadFileHandler::FinalizeUpload();
  }

 private:
  Fault fault_;
};

class CloudWriteFileMotoTest : public testing::S3BucketTest {
 protected:
  CloudWriteFile::UploadFactory Factory(const std::string& key, uint64_t part,
                                        Fault fault = Fault::kNone) {
    const std::string name = key;
    return [this, name, part, fault]() -> std::shared_ptr<UploadHandle> {
      auto upload = std::make_shared<FaultyS3Upload>(client_, At("/", name), part, fault);
      if (upload->Start() != 0)
        return nullptr;
      return upload;
    };
  }
  std::unique_ptr<CloudWriteFile> Open(const std::string& key, int flags, uint64_t part,
                                       bool blocking, Fault fault = Fault::kNone) {
    CloudWriteFile::Options options;
    options.blocking_close = blocking;
    return CloudWriteFile::Open("/" + key, flags, Factory(key, part, fault), options);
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

TEST_F(CloudWriteFileMotoTest, FlushStoresAndOnlyAppendsAreTaken) {
  auto file = Open("flushed", O_WRONLY | O_CREAT | O_TRUNC, 5 * kMiB, false);
  const std::string data = Pattern(6 * kMiB, 7);
  WriteAll(*file, data, kMiB);
  ASSERT_EQ(file->lseek(-10, SEEK_END), static_cast<int64_t>(data.size() - 10));
  errno = 0;
  EXPECT_EQ(file->write("x", 1), -1);  // a rewrite behind the end is refused, not misplaced
  EXPECT_EQ(errno, ENOTSUP);
  ASSERT_EQ(file->lseek(0, SEEK_END), static_cast<int64_t>(data.size()));
  EXPECT_EQ(file->fsync(), 0);
  EXPECT_TRUE(Body("flushed") == data);  // stored when fsync returned
  errno = 0;
  EXPECT_EQ(file->write("more", 4), -1);  // the stored object is not replaced by a tail
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(file->close(), 0);
  EXPECT_TRUE(Body("flushed") == data);
  EXPECT_EQ(file->lseek(-1, SEEK_SET), -1);
}

TEST_F(CloudWriteFileMotoTest, EachFaultReportsEioAndKeepsThePreviousContent) {
  struct Case {
    const char* what;
    Fault fault;
    bool cancel;
    const char* ending;  // "close", "flush" or "background"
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
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string key = "fault-" + std::to_string(++n);
    Put(key, "previous");
    const std::string ending = c.ending;
    auto file = Open(key, O_WRONLY | O_TRUNC, 5 * kMiB, ending == "close", c.fault);
    ASSERT_NE(file, nullptr);
    const std::string data = Pattern(12 * kMiB, 3);
    bool write_failed = false;
    for (size_t at = 0; at < data.size() && !write_failed; at += kMiB)
      write_failed = file->write(data.data() + at, kMiB) < 0;
    if (c.cancel)
      file->cancelUpload();
    errno = 0;
    if (ending == "flush") {
      EXPECT_EQ(file->flush(), -1);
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

}  // namespace
}  // namespace tovi
