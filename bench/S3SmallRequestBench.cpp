// Latency of small S3 answers on a kept-alive connection and on a new one, with the HTTP
// layer's quick-ACK mode on and off, against the server of TOVI_TEST_S3_ENDPOINT (with
// TOVI_TEST_S3_ACCESS_KEY, _SECRET_KEY, _REGION, _BUCKET), such as the gateway bench/s3-server
// starts. A server with Nagle's algorithm on holds the body of a small answer until the client
// acknowledges its headers; a client in delayed-ACK mode does so ~40 ms later. The program
// prints, per mode, the median and 90th percentile of:
//   - a 4 KiB ranged GET on one kept-alive connection,
//   - the same on a new connection each time (a fresh client per request),
//   - a LIST of one key on one kept-alive connection.
// Usage: tovi_s3_small_request_bench [ROUNDS] (default 100).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloudapi/s3/S3ApiClient.h"

namespace {

const char* Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

tovi::s3api::S3ClientConfig Config(bool quick_ack) {
  tovi::s3api::S3ClientConfig config;
  config.endpoint = Env("TOVI_TEST_S3_ENDPOINT", "");
  config.scheme = config.endpoint.rfind("https:", 0) == 0 ? "https" : "http";
  config.virtual_addressing = false;
  config.region = Env("TOVI_TEST_S3_REGION", "us-east-1");
  config.credentials = {Env("TOVI_TEST_S3_ACCESS_KEY", ""), Env("TOVI_TEST_S3_SECRET_KEY", ""),
                        ""};
  config.http.max_connections = 1;
  config.http.quick_ack = quick_ack;
  return config;
}

struct Figures {
  double p50_ms = 0;
  double p90_ms = 0;
};

// Times `rounds` calls of `op` (after one untimed warm-up call); false from `op` stops the run.
bool Measure(int rounds, const std::function<bool()>& op, Figures* out) {
  if (!op())
    return false;
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!op())
      return false;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  out->p50_ms = ms[ms.size() / 2];
  out->p90_ms = ms[ms.size() * 9 / 10];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  if (*Env("TOVI_TEST_S3_ENDPOINT", "") == '\0') {
    std::fprintf(stderr, "set TOVI_TEST_S3_ENDPOINT, _ACCESS_KEY, _SECRET_KEY (bench/s3-server)\n");
    return 2;
  }
  const std::string bucket = Env("TOVI_TEST_S3_BUCKET", "tovi-bench");
  const std::string key = "small-request-bench/object";
  const std::string data(64 * 1024, 'q');
  {
    tovi::s3api::S3ApiClient client(Config(true));
    tovi::s3api::PutObjectRequest put;
    put.bucket = bucket;
    put.key = key;
    put.body = data;
    auto o = client.PutObject(put);
    if (!o.IsSuccess()) {
      std::fprintf(stderr, "PUT %s/%s: %s\n", bucket.c_str(), key.c_str(), o.error_code.c_str());
      return 1;
    }
  }
  auto small_get = [&](tovi::s3api::S3ApiClient& client) {
    tovi::s3api::GetObjectRequest get;
    get.bucket = bucket;
    get.key = key;
    get.range_first = 0;
    get.range_last = 4095;
    auto o = client.GetObject(get);
    return o.IsSuccess() && o.result.body.size() == 4096;
  };
  auto small_list = [&](tovi::s3api::S3ApiClient& client) {
    tovi::s3api::ListObjectsV2Request list;
    list.bucket = bucket;
    list.prefix = key;
    return client.ListObjectsV2(list).IsSuccess();
  };

  std::printf("%-10s %-28s %10s %10s\n", "quick-ACK", "request", "p50 ms", "p90 ms");
  int status = 0;
  for (bool quick_ack : {false, true}) {
    tovi::s3api::S3ApiClient kept(Config(quick_ack));
    Figures get_kept, get_new, list_kept;
    const bool ok =
        Measure(rounds, [&] { return small_get(kept); }, &get_kept) &&
        Measure(rounds / 4 + 1,
                [&] {
                  tovi::s3api::S3ApiClient fresh(Config(quick_ack));
                  return small_get(fresh);
                },
                &get_new) &&
        Measure(rounds, [&] { return small_list(kept); }, &list_kept);
    if (!ok) {
      std::fprintf(stderr, "a request failed\n");
      status = 1;
      break;
    }
    const char* mode = quick_ack ? "on" : "off";
    std::printf("%-10s %-28s %10.2f %10.2f\n", mode, "4 KiB GET, kept-alive", get_kept.p50_ms,
                get_kept.p90_ms);
    std::printf("%-10s %-28s %10.2f %10.2f\n", mode, "4 KiB GET, new connection", get_new.p50_ms,
                get_new.p90_ms);
    std::printf("%-10s %-28s %10.2f %10.2f\n", mode, "LIST of one key, kept-alive",
                list_kept.p50_ms, list_kept.p90_ms);
  }
  tovi::s3api::S3ApiClient client(Config(true));
  tovi::s3api::DeleteObjectRequest del;
  del.bucket = bucket;
  del.key = key;
  client.DeleteObject(del);
  return status;
}
