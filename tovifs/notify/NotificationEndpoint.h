// Which notification service URLs are used, and the parts of its request URLs.
#pragma once

#include <string>

namespace tovi::notify {

// https is used with verified peers; plain http only to a loopback host (127.0.0.1, ::1,
// localhost), since a relay elsewhere would see our requests in clear. Empty: off.
bool NotificationUrlAllowed(const std::string& url);

// The base URL from the options when it is allowed, else "" (logged once per URL).
std::string UsableNotificationUrl();

// The scheme of a URL ("https", "http"), lowercase; "" when none.
std::string UrlScheme(const std::string& url);

}  // namespace tovi::notify
