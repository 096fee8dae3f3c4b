// The range server's object as the chunk and reader tests open it: an S3 source over the
// server (path-style requests, the tests' keys) and the object's description.
#pragma once

#include <cstdint>
#include <memory>

#include "cloudapi/s3/S3ApiClient.h"
#include "tovifs/read/S3RangedObjectSource.h"
#include "tovifs/read/tests/RangeServer.h"

namespace tovi::testing {

inline std::shared_ptr<S3RangedObjectSource> S3SourceOf(RangeServer& server,
                                                        int64_t stall_timeout_ms = 30000) {
  s3api::S3ClientConfig c;
  c.endpoint = server.Url();
  c.virtual_addressing = false;
  c.credentials = {"AKIDEXAMPLE", "secret", ""};
  c.http.stall_timeout_ms = stall_timeout_ms;
  return std::make_shared<S3RangedObjectSource>(std::make_shared<s3api::S3ApiClient>(c));
}

inline RemoteObjectInfo ObjectInfoOf(RangeServer& server, uint64_t size) {
  RemoteObjectInfo info;
  info.uri.scheme = "s3";
  info.uri.bucket = "bucket";
  info.uri.prefix = "/";
  info.uri.name = "object.bin";
  info.path = "/bucket/object.bin";
  info.size = size;
  info.etag = server.etag();
  return info;
}

}  // namespace tovi::testing
