// Notification service URLs.
#include "tovifs/notify/NotificationEndpoint.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "tovifs/foundation/OptionSet.h"
#include "tovifs/foundation/ProcessLogger.h"

namespace tovi::notify {

// Decides which notification service URL may be used. UsableNotificationUrl reads the configured
// one, NotificationUrlAllowed judges it by scheme and host, and a refused URL becomes an empty
// string.
std::string UrlScheme(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) {
    return {};
  }
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return scheme;
}

bool NotificationUrlAllowed(const std::string& url) {
  const std::string scheme = UrlScheme(url);
  if (scheme == "https") {
    return url.size() > 8;
  }
  if (scheme != "http") {
    return false;
  }
  std::string rest = url.substr(7);
  // Without a delimiter `at` is npos and the whole rest is the host part.
  const size_t at = rest.find_first_of("/?#");
  std::string host = rest.substr(0, at);
  if (host.find('@') != std::string::npos) {
    return false;  // user information hides the real host from a quick reader
  }
  if (!host.empty() && host[0] == '[') {
    // Only the end or a port may follow the bracket: "[::1]:8080" passes, "[::1]x" does not.
    return host.compare(0, 5, "[::1]") == 0 && (host.size() == 5 || host[5] == ':');
  }
  host = host.substr(0, host.find(':'));
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return host == "127.0.0.1" || host == "localhost";
}

std::string UsableNotificationUrl() {
  const std::string url = GetNotificationUrl();
  if (url.empty() || NotificationUrlAllowed(url)) {
    return url;
  }
  static std::mutex mutex;  // guards reported
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lock(mutex);
  // insert reports true only for a URL not yet in the set, which limits the log to one line each.
  if (reported.insert(url).second) {
    LogPrintf(kLogError,
              "Notification service '%s' refused: https is required (plain http only to "
              "this machine)",
              url.c_str());
  }
  return {};
}

}  // namespace tovi::notify
