// Helpers shared by the files of the Google Cloud Storage client; not for other libraries.
#pragma once

#include <string>
#include <string_view>

#include "cloudapi/gcs/GcsTypes.h"

namespace tovi::gcs::internal {

std::string Base64(std::string_view data);
// base64url without padding (JWT segments).
std::string Base64Url(std::string_view data);

// The status of an HTTP response: the table's code, and from an error body the service's
// reason and message ({"error": {"code", "message", "errors": [{"reason"}]}}, or the OAuth2
// form {"error": "...", "error_description": "..."}).
Status StatusFromResponse(const http::HttpResponse& response);

// A failure made on this side (no request, or an answer that makes no sense).
inline Status MakeStatus(StatusCode code, std::string message, bool retryable = false) {
  Status s;
  s.code = code;
  s.message = std::move(message);
  s.retryable = retryable;
  return s;
}
template <class T>
Outcome<T> Failure(StatusCode code, std::string message) {
  Outcome<T> out;
  static_cast<Status&>(out) = MakeStatus(code, std::move(message));
  return out;
}

}  // namespace tovi::gcs::internal
