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

}  // namespace tovi::gcs::internal
