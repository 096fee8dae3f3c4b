// The update check of tovimgr: the version cache "ver" in the configuration directory (one
// line, valid for an hour, guarded by an advisory lock on the companion file "ver.lock"), the
// request to the update endpoint and semantic-version precedence.
//
// The endpoint is the setting TOVI_UPDATE_URL (a base URL; empty, the default, turns the
// request off). Only https is accepted unless TOVI_UPDATE_ALLOW_HTTP is "1" (test servers on
// the loopback); TLS is always verified; at most three redirects are followed, each to the
// same scheme; the answer is read as version text and nothing is run. TOVI_UPDATE_TIMEOUT_MS
// bounds the connect and stall waits (default 10000).
#pragma once

#include <string>

#include "tovimgr/store/Status.h"

namespace tovi::mgr {

// -1, 0 or 1 as `a` has lower, equal or higher precedence than `b`; false when either is no
// semantic version.
bool CompareSemver(const std::string& a, const std::string& b, int* result);
bool IsSemver(const std::string& text);

Status VersionStoredLocally(const std::string& product_version, std::string* version);
Status StoreLocally(const std::string& version);
Status CheckForUpdates(const std::string& product_version, bool* newer, std::string* version);
// Whether a CA file may be trusted as a fallback: owned by root and not writable by others.
bool CaFallbackAllowed(const std::string& path);

}  // namespace tovi::mgr
