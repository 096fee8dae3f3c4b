// Channel identity of a watched or sent-to location: the per-bucket sync values, the channel
// hash that names the location's channel on the notification service, the message key of the
// bucket, the per-request URL token, and the normalisation of location names.
#pragma once

#include <string>
#include <utility>

namespace tovi::notify {

// The sync values of one bucket, each 16 bytes; both empty means "not available".
struct SyncInfo {
  std::string hash_salt;
  std::string seed;
  bool Empty() const { return hash_salt.empty() || seed.empty(); }
};

// The length of the stored sync object: 32 hex digits, one separator, 32 hex digits.
inline constexpr size_t kSyncInfoLength = 65;

// Decodes the content of a sync object; false when it is not 65 bytes or its digits are not
// hexadecimal (any separator byte is accepted).
bool ParseSyncInfo(const std::string& content, SyncInfo* out);
// Fresh random values and their stored form (lowercase digits, "_" between).
SyncInfo NewSyncInfo();
std::string FormatSyncInfo(const SyncInfo& info);

// The location of a bucket's sync object: bucket URI, "/", the hidden attribute directory,
// "/N/.quill.bridge.sync".
std::string SyncObjectUri(const std::string& bucket_uri);

// SHA-256 over salt, bucket root and path part, as 64 lowercase hex digits; empty on failure.
std::string ChannelHash(const std::string& hash_salt, const std::string& bucket_root,
                        const std::string& path_part);
// The 32-byte message key: SHA-256 over seed and bucket root. Empty when the root is empty,
// the seed is not 16 bytes, or the digest fails.
std::string DeriveNotificationKey(const std::string& bucket_root, const std::string& seed);
// CRC-32C over the shared tag, the channel hash and the random text, in decimal.
std::string NotificationToken(const std::string& tag, const std::string& channel_hash,
                              const std::string& random_text);

// `n` random bytes from the system's secure source as 2n lowercase hex digits. Thread-safe.
std::string RandomHexString(size_t n);
// `n` random bytes. Thread-safe.
std::string RandomBytes(size_t n);
// Pairs of hex digits to bytes (an odd first digit forms a byte alone); false on a non-digit.
bool HexDecode(const std::string& hex, std::string* out);
std::string HexEncode(const std::string& bytes);

// Mounted path ("/tovi/s3/...") or cloud URI -> the normalised URI of the whole location
// (scheme, bucket, directories; runs of "/" collapsed; no trailing "/").
std::string NormalizeCloudUri(const std::string& text);
// s3://bucket/dir/f -> (s3://bucket, /dir/f); s3://bucket -> (s3://bucket, /); az:// keeps
// account and container in the root; a text with no known scheme -> two empty texts.
std::pair<std::string, std::string> SplitBucketRoot(const std::string& location);

}  // namespace tovi::notify
