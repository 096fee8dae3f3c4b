// The S3 cloud of tovimgr: bucket discovery and access checks (path-style, requester-pays and
// region fallbacks), the POSIX-mode bucket tags, and feature detection of S3-compatible
// services.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tovimgr/cloud/Cloud.h"

namespace tovi::mgr {

struct S3Settings {
  std::string key;
  std::string secret;
  std::string region = "us-east-2";
  std::string endpoint;
  bool path_style = false;
  bool plain_http = false;
  bool skip_verify = false;
  std::string host;
  bool anonymous = false;
};

// Results of the feature probes.
struct Features {
  bool CharsetSupport = false, CharsetSupportChecked = false;
  bool LongKeySupport = false, LongKeySupportChecked = false;
  int LongPathElementMaxLen = 0;
  bool LongPathElementChecked = false;
  int64_t MinMB = 0, MaxMB = 0;
  bool MultiPartUploadChunkSizesChecked = false;
  bool ServerSideCopyPartSupport = false, ServerSideCopyPartSupportChecked = false;
  bool MultiPartUploadSupport = false, MultiPartUploadSupportChecked = false;
  bool RangeDownloadSupport = false, RangeDownloadSupportChecked = false;
  bool ServerSideCopySupport = false, ServerSideCopySupportChecked = false;
  bool MultiObjectsDelete = false, MultiObjectsDeleteChecked = false;
};
// The capability lines of the negative findings, each ending with "\n".
std::string EncodeCaps(const Features& features);

std::unique_ptr<Cloud> NewS3Cloud(const S3Settings& settings);
// Runs the probes on `bucket` with the client's credentials, each result line handed to
// `line` as it is found; every probe object is removed afterwards. `max_mb` (largest part size
// tried, 0: 200) and `iterations` (narrowing steps of the smallest part size, 0: 3) steer the
// part-size search. False when `client` is no S3 client.
bool DetectS3Features(Cloud& client, const std::string& bucket, int64_t max_mb, int64_t iterations,
                      const std::function<void(const std::string&)>& line, Features* features);
// The bucket's region as found by the access check.
std::string S3Region(Cloud& client);

}  // namespace tovi::mgr
