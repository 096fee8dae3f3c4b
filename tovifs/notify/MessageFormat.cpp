// Message bodies and stream framing.
#include "tovifs/notify/MessageFormat.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "tovifs/foundation/ProcessLogger.h"
#include "tovifs/notify/ChannelIdentity.h"

namespace tovi::notify {
namespace {

// Packs file events into encrypted message bodies and cuts a received byte stream back into
// events. On the sending side EncryptEvents writes the magic, a count and length-prefixed events,
// encrypts them and appends tag and vector, while EncodeFrameLength supplies the prefix that goes
// before a body. On the receiving side StreamReader::Feed buffers chunks, finds frames with
// DecodeFrameLength and passes each body to HandleBody. That checks the version, lets
// DecryptEvents authenticate and parse, asks SeenRecently about the vector, and only then calls
// the handler. Buffer, replay window and counters live in the reader and carry over between
// chunks.
constexpr char kMagic[] = "toviFSEV";

// Writes the lowest byte first whatever the host byte order, so 0x0102 becomes 02 01 00 00. GetU32
// reads the same order.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

// Does no bounds check: the caller must have made sure that four bytes exist at `at`. The cast to
// uint8_t keeps a byte such as 0xFF from being sign-extended into the higher bits.
uint32_t GetU32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  }
  return v;
}

// ERR_get_error takes the oldest entry off this thread's OpenSSL queue, so a second call reports
// the next error, not the same one.
std::string OpensslError() {
  char text[256] = {0};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text) - 1);
  return text;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Returns false so that a caller can set the text and leave in a single return statement.
bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

}  // namespace

IvSequence::IvSequence() : base_(RandomBytes(kIvBytes)) {}
// The resize pads a short base with zero bytes or cuts a long one, so Next can index bytes 0 to 7
// and EncryptEvents accepts the length.
IvSequence::IvSequence(std::string base) : base_(std::move(base)) { base_.resize(kIvBytes); }

// GCM needs a fresh vector for each message under one key. XOR with distinct counter values gives
// distinct vectors, and the lock keeps two threads from drawing the same value. With a first base
// byte of 0x5A, n = 0 returns the base itself and n = 1 changes that byte to 0x5B; bytes 8 to 11
// stay as they are.
std::string IvSequence::Next() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t n = counter_++;
  std::string iv = base_;
  for (int i = 0; i < 8; ++i) {
    iv[i] = static_cast<char>(static_cast<uint8_t>(iv[i]) ^ ((n >> (8 * i)) & 0xFF));
  }
  return iv;
}

std::string EncryptEvents(const std::string& key, const std::string& iv,
                          const std::vector<FsEvent>& events) {
  // OpenSSL gets the key as a bare pointer and reads 32 bytes for AES-256, so the length has to be
  // settled here.
  if (key.size() != 32) {
    LogPrintf(kLogError, "Encryption fail: Incorrect key size: %lu",
              static_cast<unsigned long>(key.size()));
    return {};
  }
  if (iv.size() != kIvBytes) {
    return {};
  }
  // The explicit 8 leaves out the terminating NUL of the literal.
  std::string batch(kMagic, 8);
  PutU32(&batch, static_cast<uint32_t>(events.size()));
  for (const FsEvent& e : events) {
    std::string bytes;
    // The count is already written at this point, so an event cannot simply be left out; the whole
    // batch is given up.
    if (!e.Marshal(&bytes)) {
      LogPrintf(kLogError, "Exception in encryption: %s", "event too large for its byte form");
      return {};
    }
    // The length lets the reader step from event to event. One event of 40 bytes makes a batch of
    // 8 + 4 + 4 + 40 = 56 bytes.
    PutU32(&batch, static_cast<uint32_t>(bytes.size()));
    batch += bytes;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) {
    LogPrintf(kLogError, "Failed to create encryption context: %s", OpensslError().c_str());
    return {};
  }
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  // The order matters: the cipher is chosen first, then the vector length is set, and only then
  // are key and vector loaded, since the vector is read with the length in force.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, v) != 1) {
    LogPrintf(kLogError, "Failed to initialize encryption: %s", OpensslError().c_str());
    return {};
  }
  // Two zero bytes are encoding version 0, the one HandleBody accepts. They stay outside the
  // encryption.
  std::string out(2, '\0');
  // GCM ciphertext is as long as its plaintext, so the full size is known beforehand: a batch of
  // 56 bytes gives 2 + 56 + 16 + 12 = 86.
  out.resize(2 + batch.size() + kTagBytes + kIvBytes);
  auto* c = reinterpret_cast<unsigned char*>(out.data() + 2);
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), c, &len, reinterpret_cast<const unsigned char*>(batch.data()),
                        static_cast<int>(batch.size())) != 1) {
    LogPrintf(kLogError, "Failed during encryption update: %s", OpensslError().c_str());
    return {};
  }
  int final_len = 0;
  // GCM adds no bytes here, but this call completes the tag, so it must come before the tag is
  // fetched.
  if (EVP_EncryptFinal_ex(ctx.get(), c + len, &final_len) != 1) {
    LogPrintf(kLogError, "Failed to finalize encryption: %s", OpensslError().c_str());
    return {};
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, c + batch.size()) != 1) {
    LogPrintf(kLogError, "Failed to get authentication tag: %s", OpensslError().c_str());
    return {};
  }
  out.replace(2 + batch.size() + kTagBytes, kIvBytes, iv);
  LogPrintf(kLogDev, "Successfully encrypted %zu events (%zu bytes)", events.size(), out.size());
  return out;
}

// Each form starts counting where the shorter one ends, so a length has exactly one encoding. For
// 300, v is 300 - 128 = 172, giving the bytes C2 AC. The four-byte form carries 21 bits, so n must
// not exceed 0x21087F; kMaxFrameLength already fits the three-byte form.
std::string EncodeFrameLength(uint32_t n) {
  std::string out;
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x880) {
    uint32_t v = n - 0x80;
    out.push_back(static_cast<char>(0xC0 | (v >> 6)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else if (n < 0x10880) {
    uint32_t v = n - 0x880;
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else {
    uint32_t v = n - 0x10880;
    out.push_back(static_cast<char>(0xF0 | ((v >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  }
  return out;
}

// The leading bits of the first byte give the number of bytes, and the offset undoes the
// subtraction of EncodeFrameLength: C2 AC yields (2 << 6) | 0x2C = 172, plus 0x80 = 300. `length`
// is written only on success.
size_t DecodeFrameLength(const std::string& b, size_t pos, uint32_t* length, bool* invalid) {
  if (invalid != nullptr) {
    *invalid = false;
  }
  if (pos >= b.size()) {
    return 0;
  }
  const uint8_t first = static_cast<uint8_t>(b[pos]);
  size_t count = 0;
  uint32_t value = 0;
  uint32_t offset = 0;
  if (first < 0x80) {
    *length = first;
    return 1;
  } else if ((first & 0xE0) == 0xC0) {
    count = 2, value = first & 0x1F, offset = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    count = 3, value = first & 0x0F, offset = 0x880;
  } else if ((first & 0xF8) == 0xF0) {
    count = 4, value = first & 0x07, offset = 0x10880;
  } else {
    // Bytes 0x80 to 0xBF are continuation bytes and 0xF8 to 0xFF have no form, so neither can
    // start a prefix.
    if (invalid != nullptr) {
      *invalid = true;
    }
    return 0;
  }
  for (size_t i = 1; i < count; ++i) {
    // More bytes may still come, so `invalid` stays false and Feed waits for the next chunk.
    if (pos + i >= b.size()) {
      return 0;
    }
    const uint8_t c = static_cast<uint8_t>(b[pos + i]);
    if ((c & 0xC0) != 0x80) {
      if (invalid != nullptr) {
        *invalid = true;
      }
      return 0;
    }
    value = (value << 6) | (c & 0x3F);
  }
  *length = value + offset;
  return count;
}

// What a message carries wrong is returned in `error` (the reader decides how loudly to say
// it); only the developer level hears of it here.
bool DecryptEvents(const std::string& key, const std::string& payload, int64_t now_us,
                   std::vector<FsEvent>* events, std::string* error, std::string* iv_out) {
  events->clear();
  const size_t m = payload.size();
  // Exactly 28 bytes would leave no ciphertext, so that is refused too; the subtraction below
  // therefore gives at least 1.
  if (m <= kTagBytes + kIvBytes) {
    return Fail(error, "Encrypted data too small (< 28 bytes)");
  }
  const size_t n = m - kTagBytes - kIvBytes;
  std::string tag = payload.substr(n, kTagBytes);
  std::string iv = payload.substr(n + kTagBytes, kIvBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) {
    LogPrintf(kLogError, "Failed to create decryption context");
    return Fail(error, "Failed to create decryption context");
  }
  // The key length is tested first, so the short circuit keeps OpenSSL from reading past a shorter
  // key.
  if (key.size() != 32 ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    LogPrintf(kLogError, "Failed to initialize AES-GCM decryption");
    return Fail(error, "Failed to initialize AES-GCM decryption");
  }
  std::string plain(n, '\0');
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(payload.data()),
                        static_cast<int>(n)) != 1) {
    LogPrintf(kLogError, "Decryption update failed");
    return Fail(error, "Decryption update failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) {
    LogPrintf(kLogError, "Failed to set authentication tag");
    return Fail(error, "Failed to set authentication tag");
  }
  int final_len = 0;
  // This is where the tag is compared. Until it succeeds `plain` holds unverified bytes, so no
  // parsing may move above this point.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                          &final_len) != 1) {
    LogPrintf(kLogDev,
              "Authentication tag verification failed - possible tampering or corruption");
    return Fail(error, "Authentication tag verification failed");
  }
  if (plain.size() < 8 || plain.compare(0, 8, kMagic) != 0) {
    LogPrintf(kLogDev, "Invalid message header (expected 'toviFSEV')");
    return Fail(error, "Invalid message header (expected 'toviFSEV')");
  }
  if (plain.size() < 12) {
    return Fail(error, "Message too short: missing change count");
  }
  const uint32_t count = GetU32(plain, 8);
  // Checked before the reserve below, so a wild count cannot ask for a huge allocation.
  if (count > kMaxEventsPerMessage) {
    LogPrintf(kLogDev, "Suspicious number of events (%u) - possible corruption", count);
    return Fail(error, "Too many events: " + std::to_string(count));
  }
  LogPrintf(kLogDev, "Received %u notification events", count);
  events->reserve(count);
  size_t p = 12;
  const int64_t oldest = now_us - kMaxEventAgeUs;
  for (uint32_t i = 1; i <= count; ++i) {
    // `p` never passes the end of `plain`: it starts at 12 after the size check and moves only
    // over bytes found present. The subtraction thus cannot wrap, whereas p + len_i could on a
    // narrow size_t.
    if (plain.size() - p < 4) {
      LogPrintf(kLogDev, "Message truncated during event parsing at event %u", i);
      events->clear();
      return Fail(error, "Message truncated during event parsing");
    }
    const uint32_t len_i = GetU32(plain, p);
    p += 4;
    const std::string where = std::to_string(i) + " of " + std::to_string(count);
    if (len_i == 0) {
      LogPrintf(kLogDev, "Malformed event data: empty event for event %u of %u", i, count);
      events->clear();
      return Fail(error, "Malformed event data: empty event for event " + where);
    }
    if (plain.size() - p < len_i) {
      LogPrintf(kLogDev, "Malformed event data: truncated payload for event %u of %u", i,
                count);
      events->clear();
      return Fail(error, "Malformed event data: truncated payload for event " + where);
    }
    FsEvent e;
    std::string parse_error;
    if (!FsEvent::Parse(plain.substr(p, len_i), &e, &parse_error)) {
      events->clear();
      return Fail(error, parse_error);
    }
    if (e.event_ == FsEvent::EMPTY) {
      LogPrintf(kLogDev, "Failed to parse event %u", i);
      events->clear();
      return Fail(error, "Failed to parse event " + std::to_string(i));
    }
    // One stale event rejects the whole message, including the events parsed before it, so a
    // caller sees either the full batch or none.
    if (e.event_created_timestamp_ < oldest) {
      LogPrintf(kLogDev,
                "Event is too old: Event creation: '%llu', current: '%llu', min value: '%llu'",
                static_cast<unsigned long long>(e.event_created_timestamp_),
                static_cast<unsigned long long>(now_us), static_cast<unsigned long long>(oldest));
      events->clear();
      return Fail(error, "Event is too old: " + std::to_string(i));
    }
    events->push_back(std::move(e));
    p += len_i;
  }
  // Written only after every event has passed, so a failed message gives its vector to nobody.
  if (iv_out != nullptr) {
    *iv_out = iv;
  }
  return true;
}

StreamReader::StreamReader(std::string bucket_root, std::string seed)
    : bucket_root_(std::move(bucket_root)), seed_(std::move(seed)) {}

// The post-increment makes the first call see 0, and the count is kept for the life of the reader.
int StreamReader::ComplaintLevel() { return complaints_++ == 0 ? kLogWarning : kLogDev; }

void StreamReader::ResetBuffer() {
  buffer_.clear();
  pos_ = 0;
}

// The map answers the lookup and the deque holds the same vectors in order of arrival for expiry,
// so both must change together. The window equals the age limit of DecryptEvents: once a vector
// has expired by age, events stamped no later than its acceptance are too old as well.
bool StreamReader::SeenRecently(const std::string& iv, int64_t now_us) {
  while (!seen_order_.empty() &&
         (seen_order_.front().first < now_us - kMaxEventAgeUs ||
          seen_order_.size() > kMaxRememberedIvs)) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
  // A repeat does not renew the stored time; the window runs from the first acceptance.
  if (seen_.count(iv) != 0) {
    return true;
  }
  seen_.emplace(iv, now_us);
  seen_order_.emplace_back(now_us, iv);
  return false;
}

void StreamReader::HandleBody(const std::string& body, int64_t now_us, const Handler& handler) {
  if (body.size() < 2) {
    LogPrintf(ComplaintLevel(), "Message too short for encoding version (watch of %s)",
              bucket_root_.c_str());
    ++counters_.dropped;
    return;
  }
  // The low byte comes first: 00 00 is version 0 and 01 00 is version 1.
  const unsigned version =
      static_cast<uint8_t>(body[0]) | (static_cast<unsigned>(static_cast<uint8_t>(body[1])) << 8);
  if (version != 0) {
    LogPrintf(ComplaintLevel(), "Unsupported encoding version: %u (watch of %s)", version,
              bucket_root_.c_str());
    ++counters_.dropped;
    return;
  }
  std::vector<FsEvent> events;
  std::string error;
  std::string iv;
  const std::string key = DeriveNotificationKey(bucket_root_, seed_);
  // A message that fails here is only counted and dropped. Its frame was complete, so the stream
  // stays aligned and Feed goes on.
  if (!DecryptEvents(key, body.substr(2), now_us, &events, &error, &iv)) {
    LogPrintf(ComplaintLevel(), "Failed to decrypt changes (%u bytes): '%s'",
              static_cast<unsigned>(body.size()), error.c_str());
    ++counters_.dropped;
    return;
  }
  // Without associated data a captured body could be posted again within the acceptance
  // window; each body of a sender has its own vector, so a vector seen before is a replay.
  if (SeenRecently(iv, now_us)) {
    LogPrintf(ComplaintLevel(), "Dropped a replayed notification message (%u bytes)",
              static_cast<unsigned>(body.size()));
    ++counters_.replays;
    return;
  }
  LogPrintf(kLogDev, "Successfully decrypted changes (%u bytes)",
            static_cast<unsigned>(body.size()));
  ++counters_.messages;
  // A false from the handler ends this message only; it already counts in `messages`, and the next
  // frame is still delivered.
  for (const FsEvent& e : events) {
    if (!handler(e)) {
      break;
    }
  }
}

bool StreamReader::Feed(const char* data, size_t size, int64_t now_us, const Handler& handler) {
  // Bytes before pos_ are consumed and do not count. The test comes before the append, so the
  // buffer never takes in a chunk that would exceed the limit.
  if (buffer_.size() - pos_ + size > kMaxReceiveBuffer) {
    LogPrintf(ComplaintLevel(),
              "Receive buffer would exceed maximum size (%zu + %zu bytes), resetting",
              buffer_.size() - pos_, size);
    ResetBuffer();
    ++counters_.aborts;
    return false;
  }
  buffer_.append(data, size);
  while (pos_ < buffer_.size()) {
    uint32_t length = 0;
    bool invalid = false;
    const size_t prefix = DecodeFrameLength(buffer_, pos_, &length, &invalid);
    if (prefix == 0) {
      if (invalid) {
        // Nothing after a byte that cannot start a frame can be trusted to be aligned.
        LogPrintf(ComplaintLevel(), "Invalid frame length prefix in notification stream, resetting");
        ResetBuffer();
        ++counters_.aborts;
        return false;
      }
      break;
    }
    // A single zero byte is a complete frame without a body and serves as a sign of life.
    if (length == 0) {
      LogPrintf(kLogTrace, "Notification heartbeat received");
      pos_ += prefix;
      ++counters_.heartbeats;
      continue;
    }
    // Tested as soon as the prefix is known, so an oversized frame is refused without first
    // collecting its body.
    if (length > kMaxFrameLength) {
      LogPrintf(ComplaintLevel(), "Message length %u exceeds maximum (%zu), resetting", length,
                kMaxFrameLength);
      ResetBuffer();
      ++counters_.aborts;
      return false;
    }
    // pos_ still points at the prefix, so the next chunk decodes it again and finds the frame
    // whole.
    if (buffer_.size() - pos_ < prefix + length) {
      break;
    }
    std::string body = buffer_.substr(pos_ + prefix, length);
    pos_ += prefix + length;
    HandleBody(body, now_us, handler);
  }
  // Erasing from the front moves the remaining bytes, so small consumed parts are left until
  // later. With 5000 of 5100 bytes consumed, 100 are moved; with 300 of 400 nothing happens yet.
  if (pos_ > kCompactAfter || pos_ == buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  return true;
}

}  // namespace tovi::notify
