// The Google Cloud Storage cloud of tovimgr: a service-account key file (or anonymous access),
// the buckets of the key's project, the minimum-permission check with requester-pays billing
// projects, and the POSIX-mode bucket labels.
#pragma once

#include <memory>
#include <string>

#include "tovimgr/cloud/Cloud.h"

namespace tovi::mgr {

// The "project_id" of a service-account key file; empty when the file cannot be read or
// parsed or lacks it.
std::string GsProjectId(const std::string& path);

// A client for the key file at `path` with project `pid` and every other project the key's
// account can list; null with `error` set when the key cannot be used. Requests go to
// CLOUD_STORAGE_EMULATOR_ENDPOINT when it is set.
std::unique_ptr<Cloud> NewGsCloud(const std::string& pid, const std::string& path,
                                  std::string* error);
// A client without authentication (public buckets).
std::unique_ptr<Cloud> NewAnonymousGsCloud();

}  // namespace tovi::mgr
