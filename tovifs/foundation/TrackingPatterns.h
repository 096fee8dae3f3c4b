// The debug-tracking patterns of TOVI_TRACK_DIR_OBJECT, parsed and matched by one rule for
// every component that traces chosen paths (the core's open files and the record store's
// directory records). Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovi {

// The patterns of a TOVI_TRACK_DIR_OBJECT value: empty unless `debug` (the TOVI_CLOUD_DEBUG
// value) is set and not empty. The value is split at every ':' and every non-empty piece is a
// pattern; a piece without '/' that neither begins nor ends with '*' and is followed directly
// by "//" (the scheme of a cloud URI) also gives the piece joined with the rest up to the next
// ':' (so "s3://b/x:/y" gives "s3", "s3://b/x", "//b/x" and "/y"). Null values count as unset.
std::vector<std::string> ParseTrackingPatterns(const char* debug, const char* value);

// A pattern beginning with '*' matches a path that ends with the rest of the pattern; one
// ending with '*' matches a path that begins with the pattern before it; both need the path
// to be at least as long as the whole pattern ("s3://b/*" matches "s3://b/x", not "s3://b/").
// Any other pattern matches the equal path. An empty pattern matches nothing.
bool MatchesTrackingPattern(std::string_view path, std::string_view pattern);
// True when any of `patterns` matches.
bool MatchesAnyTrackingPattern(std::string_view path, const std::vector<std::string>& patterns);

}  // namespace tovi
