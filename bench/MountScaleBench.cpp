// Two measurements of a mount at scale on the local stand-ins of the cloud services (S3 on
// moto_server, Google on the project's GCS test server, Azure on Azurite; the peers and helpers
// of the end-to-end suite), each beside a reference taken in the same run:
//
//   tovi_mount_scale_bench delete [FILES]   rm -r of a directory of FILES (2000) files per back
//       end. Prints the puts' rate (the reference: the same objects put by another client of
//       the bucket, 16 at once, one request each), rm's rate (names per second until rm
//       returned), the bucket's rate (names per second until the last object was gone from the
//       bucket: the mount's deletes are queued and end after rm) and the ratio of the bucket's
//       rate to the puts'.
//   tovi_mount_scale_bench sparse [GIB]     a sparse file of GIB (2) GiB (a byte at each end,
//       holes between) copied onto a Google mount whose close waits for the upload. Prints
//       tovifs's peak resident memory (VmHWM) before and after, and its ratio to the file.
//
// Needs what the end-to-end suite needs (/dev/fuse, moto_server, the npm peers of tests/peers).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/CloudBuckets.h"

namespace {

using tovi::e2e::CloudBucket;
using tovi::e2e::Provider;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// VmHWM of `pid` in KiB (0 when unknown).
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int Delete(int files) {
  const std::pair<Provider, const char*> kProviders[] = {
      {Provider::kS3, "S3 (moto)"}, {Provider::kGS, "Google (GCS test server)"},
      {Provider::kAzure, "Azure (Azurite)"}};
  std::printf("rm -r of %d files of one directory through the mount\n", files);
  std::printf("%-26s %10s %10s %12s %14s\n", "back end", "puts/s", "rm names/s", "bucket /s",
              "bucket / puts");
  int status = 0;
  for (const auto& [provider, label] : kProviders) {
    CloudBucket bucket(provider, "bench-rm");
    std::string error = bucket.problem();
    auto volume = error.empty() ? bucket.Mount(&error) : nullptr;
    if (volume == nullptr) {
      std::printf("%-26s skipped: %s\n", label, error.c_str());
      status = 1;
      continue;
    }
    auto view = bucket.View();
    std::vector<std::pair<std::string, std::string>> objects;
    for (int i = 0; i < files; ++i) {
      objects.emplace_back("big/entry-with-a-fairly-long-name-" + std::to_string(i), "");
    }
    const auto put_start = Clock::now();
    if (!view->PutAll(objects, 16)) {
      std::printf("%-26s skipped: the puts failed\n", label);
      status = 1;
      continue;
    }
    const double put_s = Seconds(put_start);
    const auto rm_start = Clock::now();
    const tovi::e2e::ProgramResult rm = tovi::e2e::RunProgram({"rm", "-r", volume->M("big")}, 3600);
    const double rm_s = Seconds(rm_start);
    if (rm.status != 0) {
      std::printf("%-26s rm failed (%d): %s\n", label, rm.status, rm.err.c_str());
      status = 1;
      continue;
    }
    while (view->Exists("big")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double gone_s = Seconds(rm_start);
    std::printf("%-26s %10.0f %10.0f %12.0f %14.2f\n", label, files / put_s, files / rm_s,
                files / gone_s, put_s / gone_s);
    std::fflush(stdout);
  }
  return status;
}

int Sparse(int gib) {
  const off_t size = static_cast<off_t>(gib) << 30;
  CloudBucket bucket(Provider::kGS, "bench-sparse");
  std::string error = bucket.problem();
  auto volume = error.empty() ? bucket.Mount(&error, {"TOVI_UPLOAD_BLOCKING_CLOSE=1"}) : nullptr;
  if (volume == nullptr) {
    std::printf("skipped: %s\n", error.c_str());
    return 1;
  }
  const std::string source = volume->S("sparse");
  const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0 || ::pwrite(fd, "a", 1, 0) != 1 || ::pwrite(fd, "z", 1, size - 1) != 1) {
    std::printf("cannot write %s: %s\n", source.c_str(), std::strerror(errno));
    return 1;
  }
  ::close(fd);
  const long before = PeakKiB(volume->pid());
  const auto start = Clock::now();
  const tovi::e2e::ProgramResult cp = tovi::e2e::RunProgram({"cp", source, volume->M("sparse")}, 3600);
  const double cp_s = Seconds(start);
  const long after = PeakKiB(volume->pid());
  if (cp.status != 0) {
    std::printf("cp failed (%d): %s\n", cp.status, cp.err.c_str());
    return 1;
  }
  std::printf("a sparse file of %d GiB copied onto a Google mount (close waits for the upload)\n",
              gib);
  std::printf("cp with its upload: %.0f s\n", cp_s);
  std::printf("tovifs VmHWM: %ld MiB after the mount, %ld MiB after the copy (%.3f of the file)\n",
              before / 1024, after / 1024,
              static_cast<double>(after) * 1024 / static_cast<double>(size));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (what == "delete") return Delete(n > 0 ? n : 2000);
  if (what == "sparse") return Sparse(n > 0 ? n : 2);
  std::fprintf(stderr, "usage: %s delete [FILES] | sparse [GIB]\n", argv[0]);
  return 2;
}
