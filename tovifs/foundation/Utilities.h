// Small shared helpers: base64 text of raw byte values for object-store requests, and the
// authentication scheme names of the Azure back end.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tovi {

// Standard base64 (RFC 4648 alphabet, "=" padding) of `length` bytes at `data`, on one line.
// On success stores a new zero-terminated text in `*out` and returns true; on failure returns
// false and leaves `*out` unchanged. An empty input gives "". Thread-safe.
bool Base64Encode(const void* data, size_t length, std::unique_ptr<char[]>* out);
// Base64Encode as a string; "" when encoding fails. Thread-safe.
std::string Base64EncodeToString(const void* data, size_t length);

// Authentication scheme names of the Azure back end.
inline constexpr const char kAzureSharedKeyScheme[] = "SharedKey";
inline constexpr const char kAzureSharedKeyLiteScheme[] = "SharedKeyLite";

}  // namespace tovi
