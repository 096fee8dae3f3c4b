// Upload throughput through the cloud write file (buffered parts sent in the background) to a
// local S3 server (moto_server on 127.0.0.1, started here), beside a multipart PUT of the same
// bytes by the wire client with the same part size and the same number of parts in flight, in
// the same run. Prints both throughputs, their ratio (target: at least 0.9) and the peak
// resident memory after each. TOVI_BENCH_UPLOAD_MB sets the size (default 1024).
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/s3/tests/MotoServer.h"
#include "tovifs/cloud/s3/S3WriteFile.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kPart = 8 * kMiB;
constexpr int kInFlight = 4;

long PeakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  uint64_t size_mb = 1024;
  if (const char* text = std::getenv("TOVI_BENCH_UPLOAD_MB"))
    size_mb = std::strtoull(text, nullptr, 10);
  const uint64_t size = size_mb * kMiB;
  ::setenv("TOVI_UPLOAD_CHUNK_MB", "8", 1);

  tovi::testing::MotoServer moto;
  if (!moto.ready()) {
    std::fprintf(stderr, "moto_server did not start\n");
    return 1;
  }
  tovi::Credentials c;
  c.endpoint = moto.Endpoint();
  c.no_ssl = true;
  c.path_style = true;
  c.access_key_id = "testing";
  c.secret_access_key = "testing";
  c.region = "us-east-1";
  tovi::CLOUDURI bucket_uri;
  bucket_uri.bucket = "bench";
  bucket_uri.prefix = "/";
  bucket_uri.scheme = "s3";
  auto client = std::make_shared<tovi::S3Client>(bucket_uri, c);
  tovi::s3api::BucketRequest b;
  b.bucket = "bench";
  if (!client->GetS3Client()->CreateBucket(b).IsSuccess()) {
    std::fprintf(stderr, "bucket not created\n");
    return 1;
  }
  std::string chunk(kMiB, '\0');
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<char>(i * 131 + 7);

  // The upload path.
  tovi::CLOUDURI uri = bucket_uri;
  uri.name = "through-file";
  auto start = std::chrono::steady_clock::now();
  auto file = tovi::OpenS3WriteFile(client, uri, "/through-file", O_WRONLY | O_CREAT | O_TRUNC, 0,
                                    true);
  for (uint64_t at = 0; at < size; at += kMiB) {
    if (file->write(chunk.data(), chunk.size()) != static_cast<int64_t>(chunk.size())) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
  }
  if (file->close() != 0) {
    std::fprintf(stderr, "close failed\n");
    return 1;
  }
  const double path_seconds = Seconds(start);
  const long path_rss = PeakRssMiB();

  // The reference: the wire client's multipart PUT, kInFlight parts at a time.
  start = std::chrono::steady_clock::now();
  tovi::s3api::CreateMultipartUploadRequest create;
  create.bucket = "bench";
  create.key = "by-wire";
  auto created = client->GetS3Client()->CreateMultipartUpload(create);
  if (!created.IsSuccess())
    return 1;
  std::string part_body;
  part_body.reserve(kPart);
  while (part_body.size() < kPart)
    part_body += chunk;
  const int32_t parts = static_cast<int32_t>((size + kPart - 1) / kPart);
  std::vector<tovi::s3api::CompletedPart> done(static_cast<size_t>(parts));
  std::atomic<int32_t> next{1};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int t = 0; t < kInFlight; ++t) {
    workers.emplace_back([&] {
      for (int32_t n; (n = next++) <= parts;) {
        tovi::s3api::UploadPartRequest part;
        part.bucket = "bench";
        part.key = "by-wire";
        part.upload_id = created.result.upload_id;
        part.part_number = n;
        const uint64_t bytes = std::min<uint64_t>(kPart, size - (n - 1) * kPart);
        part.body = std::string_view(part_body.data(), bytes);
        auto o = client->GetS3Client()->UploadPart(part);
        if (!o.IsSuccess()) {
          std::fprintf(stderr, "reference part %d failed: HTTP %d %s %s\n", n,
                       static_cast<int>(o.http_status), o.error_code.c_str(),
                       o.error_message.c_str());
          ok = false;
        }
        done[static_cast<size_t>(n - 1)] = {n, o.result.etag};
      }
    });
  }
  for (auto& w : workers)
    w.join();
  tovi::s3api::CompleteMultipartUploadRequest complete;
  complete.bucket = "bench";
  complete.key = "by-wire";
  complete.upload_id = created.result.upload_id;
  complete.parts = done;
  if (!ok) {
    std::fprintf(stderr, "reference upload failed\n");
    return 1;
  }
  // moto joins a large upload for longer than the client's stall limit: as the upload path
  // does, an unanswered or repeated completion counts when the object has the whole size.
  bool completed = false;
  for (int attempt = 0; attempt < 20 && !completed; ++attempt) {
    if (attempt > 0)
      std::this_thread::sleep_for(std::chrono::seconds(2));
    auto o = client->GetS3Client()->CompleteMultipartUpload(complete);
    if (o.IsSuccess()) {
      completed = true;
      break;
    }
    std::fprintf(stderr, "reference completion: HTTP %d %s %s\n",
                 static_cast<int>(o.http_status), o.error_code.c_str(), o.error_message.c_str());
    {
      tovi::s3api::HeadObjectRequest head;
      head.bucket = "bench";
      head.key = "by-wire";
      auto h = client->GetS3Client()->HeadObject(head);
      completed = h.IsSuccess() && h.result.content_length == static_cast<int64_t>(size);
    }
  }
  if (!completed) {
    std::fprintf(stderr, "reference upload not completed\n");
    return 1;
  }
  const double wire_seconds = Seconds(start);

  const double path_rate = static_cast<double>(size_mb) / path_seconds;
  const double wire_rate = static_cast<double>(size_mb) / wire_seconds;
  std::printf("bytes: %llu MiB, part size 8 MiB, %d parts in flight\n",
              static_cast<unsigned long long>(size_mb), kInFlight);
  std::printf("upload path:    %8.1f MiB/s (%.2f s), peak RSS %ld MiB\n", path_rate, path_seconds,
              path_rss);
  std::printf("wire multipart: %8.1f MiB/s (%.2f s), peak RSS %ld MiB\n", wire_rate, wire_seconds,
              PeakRssMiB());
  std::printf("ratio (upload path / wire): %.2f (target >= 0.90)\n", path_rate / wire_rate);
  tovi::WriteCache::DestroyInstance();
  return 0;
}
