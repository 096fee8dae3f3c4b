// The project's GCS test server of an end-to-end test binary (Bearer tokens required), started
// on first use, with a service-account key made for the run: a mount signs its token requests
// with it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cloudapi/gcs/tests/GcsTestServer.h"

namespace tovi::e2e {

struct GcsService {
  GcsService() {
    if (!server.problem().empty()) {
      return;
    }
    server.Configure({{"require_auth", true}});
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    const std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    key_json = nlohmann::json{{"type", "service_account"},
                              {"project_id", "test-project"},
                              {"private_key_id", "e2e"},
                              {"private_key", pem},
                              {"client_email", "e2e@test-project.iam.gserviceaccount.com"},
                              {"client_id", "1"},
                              {"token_uri", server.Endpoint() + "/token"}}
                   .dump();
  }
  testing::GcsTestServer server;
  std::string key_json;
};

// The server of this binary.
inline GcsService& Gcs() {
  static GcsService service;
  return service;
}

}  // namespace tovi::e2e
