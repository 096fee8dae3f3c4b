// Base64 over OpenSSL's BIO filter chain.
#include "tovifs/foundation/Utilities.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <cstring>
#include <limits>

namespace tovi {
namespace {

struct BioChainDeleter {
  void operator()(BIO* chain) const { BIO_free_all(chain); }
};

}  // namespace

bool Base64Encode(const void* data, size_t length, std::unique_ptr<char[]>* out) {
  // BIO_write takes its length as an int, so a longer input is refused rather than cut.
  if (out == nullptr || (data == nullptr && length != 0) ||
      length > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  BIO* base64 = BIO_new(BIO_f_base64());
  BIO* sink = BIO_new(BIO_s_mem());
  if (base64 == nullptr || sink == nullptr) {
    // BIO_free accepts null, so whichever of the two was created is released.
    BIO_free(base64);
    BIO_free(sink);
    return false;
  }
  BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
  // BIO_push returns the head, so `chain` now owns both BIOs; `sink` stays usable only while
  // `chain` lives.
  std::unique_ptr<BIO, BioChainDeleter> chain(BIO_push(base64, sink));
  if (length != 0 && BIO_write(chain.get(), data, static_cast<int>(length)) !=
                         static_cast<int>(length)) {
    return false;
  }
  // The flush writes the last incomplete group with its padding: the single byte "a" becomes
  // "YQ==" only here.
  if (BIO_flush(chain.get()) != 1) {
    return false;
  }
  BUF_MEM* memory = nullptr;
  // The buffer still belongs to the sink and has no terminating zero, hence the copy with one
  // extra byte.
  BIO_get_mem_ptr(sink, &memory);
  if (memory == nullptr) {
    return false;
  }
  auto text = std::make_unique<char[]>(memory->length + 1);
  if (memory->length != 0) {
    std::memcpy(text.get(), memory->data, memory->length);
  }
  text[memory->length] = '\0';
  *out = std::move(text);
  return true;
}

std::string Base64EncodeToString(const void* data, size_t length) {
  std::unique_ptr<char[]> text;
  if (!Base64Encode(data, length, &text)) {
    return std::string();
  }
  return std::string(text.get());
}

}  // namespace tovi
