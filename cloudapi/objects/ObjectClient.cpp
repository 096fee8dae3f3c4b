// Names of the error codes and the paging of whole listings.
#include "cloudapi/objects/ObjectClient.h"

#include <set>

namespace tovi::objects {

// Turns error codes into fixed text and builds two operations on top of ObjectClient's virtual
// calls. Replacing metadata is one Copy whose source and destination are the same key, while a
// whole listing calls List until a page is not truncated. Neither retries: a failed call's status
// goes back to the caller unchanged.
const char* ObjectErrcName(ObjectErrc code) {
  switch (code) {
    case ObjectErrc::kOk:
      return "ok";
    case ObjectErrc::kNotFound:
      return "not found";
    case ObjectErrc::kPreconditionFailed:
      return "precondition failed";
    case ObjectErrc::kInvalidRange:
      return "invalid range";
    case ObjectErrc::kNoSuchUpload:
      return "no such upload";
    case ObjectErrc::kInvalidArgument:
      return "invalid argument";
    case ObjectErrc::kAccessDenied:
      return "access denied";
    case ObjectErrc::kUnavailable:
      return "unavailable";
    case ObjectErrc::kUnknownOutcome:
      return "unknown outcome";
    case ObjectErrc::kIo:
      // Leaves the switch to share the final return, which also answers for a value outside the
      // enumerators.
      break;
  }
  return "I/O error";
}

ObjectResult<WriteInfo> ObjectClient::ReplaceMetadata(const std::string& bucket,
                                                      const std::string& key,
                                                      const Metadata& metadata,
                                                      const std::string& content_type,
                                                      const std::string& if_match) {
  CopyRequest r;
  r.source_bucket = bucket;
  r.source_key = key;
  r.source_if_match = if_match;
  r.bucket = bucket;
  r.key = key;
  // Without this flag the copy keeps the source's metadata and content type, and the two fields
  // below have no effect.
  r.replace_metadata = true;
  r.metadata = metadata;
  r.content_type = content_type;
  return Copy(r);
}

ObjectResult<ListPage> ListAll(ObjectClient& client, ListRequest request) {
  ObjectResult<ListPage> all;
  std::set<std::string> tokens;
  for (;;) {
    ObjectResult<ListPage> page = client.List(request);
    if (!page.ok()) {
      all.status = page.status;
      all.value = ListPage();
      return all;
    }
    for (ObjectEntry& e : page.value.objects)
      all.value.objects.push_back(std::move(e));
    for (std::string& p : page.value.common_prefixes)
      all.value.common_prefixes.push_back(std::move(p));
    if (!page.value.truncated)
      return all;
    const std::string& token = page.value.next_continuation_token;
    // An empty token would start the listing over. The set also catches longer cycles: tokens A,
    // B, A fail on the third page.
    if (token.empty() || !tokens.insert(token).second) {
      all.status = ObjectStatus::Error(ObjectErrc::kIo, "listing pages do not move on");
      all.value = ListPage();
      return all;
    }
    request.continuation_token = token;
    // The token now carries the position, so start_after goes out with the first request only.
    request.start_after.clear();
  }
}

}  // namespace tovi::objects
