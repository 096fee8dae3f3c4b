// Sync values, channel hash, message key, token and location names.
#include "tovifs/notify/ChannelIdentity.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/foundation/Crc32c.h"

namespace tovi::notify {
namespace {

// Derives the values that identify a location's channel, and converts between their raw, hex and
// stored forms. ParseSyncInfo yields a bucket's salt and seed; the salt goes into ChannelHash with
// bucket root and path part, the seed into DeriveNotificationKey with the root, and both use the
// local Sha256. SplitBucketRoot recognises scheme forms but not mounted paths, so such a path has
// to pass through NormalizeCloudUri first. The functions keep no state between calls, and apart
// from the random source, whose failure ends the process, they report failure by false or an empty
// result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SHA-256 over the concatenation of `parts`; empty on failure, with `what` naming the call in
// the warning.
std::string Sha256(std::initializer_list<const std::string*> parts, const char* what) {
  // The deleter frees the context on all the early returns below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) {
    LogPrintf(kLogWarning, "Failed to create digest context%s", what);
    return {};
  }
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    LogPrintf(kLogWarning, "Failed to initialize digest%s", what);
    return {};
  }
  for (const std::string* p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p->data(), p->size()) != 1) {
      LogPrintf(kLogWarning, "Failed to update digest%s", what);
      return {};
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    LogPrintf(kLogWarning, "Failed to finalize digest%s", what);
    return {};
  }
  // The length is passed because a digest may contain zero bytes; for SHA-256 it is 32.
  return std::string(reinterpret_cast<char*>(digest), len);
}

}  // namespace

std::string HexEncode(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a signed char such as 0xF3 would shift to a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

bool HexDecode(const std::string& hex, std::string* out) {
  out->clear();
  size_t i = 0;
  // Taking the first digit alone leaves an even count, so hex[i + 1] below stays in range: "abc"
  // gives 0x0a, 0xbc.
  if (hex.size() % 2 == 1) {
    int v = HexValue(hex[0]);
    if (v < 0) return false;
    out->push_back(static_cast<char>(v));
    i = 1;
  }
  for (; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    // Bytes decoded before the bad digit stay in `out`; callers must go by the return value.
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>((hi << 4) | lo));
  }
  return true;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The secure source failing is not something to paper over with weaker bytes.
    LogPrintf(kLogError, "Secure random source failed");
    std::abort();
  }
  return out;
}

std::string RandomHexString(size_t n) { return HexEncode(RandomBytes(n)); }

bool ParseSyncInfo(const std::string& content, SyncInfo* out) {
  *out = SyncInfo();
  // The exact length makes both substr calls valid and, with 32 digits a half, both values 16
  // bytes long.
  if (content.size() != kSyncInfoLength) {
    return false;
  }
  // Decoding into a local keeps `*out` empty when the second half fails, rather than holding a
  // salt without a seed.
  SyncInfo info;
  if (!HexDecode(content.substr(0, 32), &info.hash_salt) ||
      !HexDecode(content.substr(33, 32), &info.seed)) {
    return false;
  }
  *out = info;
  return true;
}

SyncInfo NewSyncInfo() { return SyncInfo{RandomBytes(16), RandomBytes(16)}; }

std::string FormatSyncInfo(const SyncInfo& info) {
  // 32 + 1 + 32 characters, the length ParseSyncInfo insists on for 16-byte values.
  return HexEncode(info.hash_salt) + "_" + HexEncode(info.seed);
}

std::string SyncObjectUri(const std::string& bucket_uri) {
  std::string out = bucket_uri;
  if (out.empty() || out.back() != '/') {
    out += "/";
  }
  return out + ".\xF3\xBB\xBE\x80" + "/N/.quill.bridge.sync";
}

std::string ChannelHash(const std::string& hash_salt, const std::string& bucket_root,
                        const std::string& path_part) {
  std::string digest = Sha256({&hash_salt, &bucket_root, &path_part}, " in GetHashSeed");
  return digest.empty() ? std::string() : HexEncode(digest);
}

std::string DeriveNotificationKey(const std::string& bucket_root, const std::string& seed) {
  // An empty result means "no key", so a caller has to test for it before use.
  if (bucket_root.empty() || seed.size() != 16) {
    return {};
  }
  return Sha256({&seed, &bucket_root}, "");
}

std::string NotificationToken(const std::string& tag, const std::string& channel_hash,
                              const std::string& random_text) {
  uint32_t crc = Crc32cExtend(0, tag.data(), tag.size());
  // Continues from the previous value, so the three calls give the checksum of the joined texts;
  // their order matters.
  crc = Crc32cExtend(crc, channel_hash.data(), channel_hash.size());
  crc = Crc32cExtend(crc, random_text.data(), random_text.size());
  return std::to_string(crc);
}

std::string NormalizeCloudUri(const std::string& text) {
  std::string t = text;
  for (size_t i = 0; i < t.size(); ++i) {
    // Two leading backslashes are kept, as in a network path; the others become "/". So
    // "\tovi\s3\b" turns into "/tovi/s3/b", which the prefix test below can match.
    if (t[i] == '\\' && !(i < 2 && t.compare(0, 2, "\\\\") == 0)) {
      t[i] = '/';
    }
  }
  static const char* const kProviders[] = {"s3", "gs", "az"};
  for (const char* p : kProviders) {
    const std::string prefix = std::string("/tovi/") + p + "/";
    if (t.compare(0, prefix.size(), prefix) == 0) {
      t = std::string(p) + "://" + t.substr(prefix.size());
      break;
    }
  }
  const size_t scheme = t.find("://");
  if (scheme != std::string::npos) {
    std::string out = t.substr(0, scheme + 3);
    for (size_t i = scheme + 3; i < t.size(); ++i) {
      if (t[i] == '/' && i > scheme + 3 && t[i - 1] == '/') {
        continue;
      }
      out.push_back(t[i]);
    }
    t = out;
  }
  while (t.size() > 5 && t.back() == '/') {
    t.pop_back();
  }
  return t;
}

std::pair<std::string, std::string> SplitBucketRoot(const std::string& location) {
  static const char* const kSchemes[] = {"s3://", "gs://", "az://"};
  for (const char* scheme : kSchemes) {
    const std::string s = scheme;
    // A bare scheme is refused too, as it names no bucket.
    if (location.size() <= s.size() || location.compare(0, s.size(), s) != 0) {
      continue;
    }
    size_t from = s.size();
    bool two_parts = s == "az://";
    if (s == "s3://" && location.compare(from, 7, "arn:aws") == 0) {
      size_t colons = 0;
      for (char c : location) colons += c == ':' ? 1 : 0;
      two_parts = colons < 7;
    }
    size_t slash = location.find('/', from);
    if (two_parts && slash != std::string::npos) {
      slash = location.find('/', slash + 1);
    }
    if (slash == std::string::npos) {
      return {location, "/"};
    }
    // The slash stays with the path part, so root plus part gives the location again.
    return {location.substr(0, slash), location.substr(slash)};
  }
  return {};
}

}  // namespace tovi::notify
