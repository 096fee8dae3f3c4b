// The consolidation's object-store interface over an object client.
#include "tovifs/attributes/ObjectClientStore.h"

#include <cstdio>
#include <ctime>

namespace tovi {

// A success becomes a default result with no message. For failures the HTTP status is carried
// over, and the error code's name is put in front of the client's message so that the cause
// survives the narrowing to two failure kinds.
StoreResult StoreResultOf(const objects::ObjectStatus& status) {
  if (status.ok())
    return {};
  StoreResult r;
  r.status = status.code == objects::ObjectErrc::kNotFound ? StoreStatus::kNotFound
                                                           : StoreStatus::kError;
  r.http_status = static_cast<int>(status.http_status);
  r.message = std::string(objects::ObjectErrcName(status.code)) + " " + status.message;
  return r;
}

// Needs at least the six fields from year to seconds; the fraction is optional and counts as 0
// when missing. For "1970-01-01T00:00:01.250Z" sscanf fills 7 fields, timegm gives 1 second and
// the result is 1250.
uint64_t IsoTimeMillis(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  const int n = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon,
                            &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis);
  if (n < 6 || tm.tm_year < 1970)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift the result by the host's time zone.
  const time_t seconds = timegm(&tm);
  if (seconds < 0)
    return 0;
  return static_cast<uint64_t>(seconds) * 1000 +
         static_cast<uint64_t>(n == 7 && millis > 0 && millis < 1000 ? millis : 0);
}

// Objects are appended to `page`, while its prefixes and token are replaced. When the client call
// fails, `page` is left untouched.
StoreResult ObjectClientStore::ListPage(const std::string& bucket, const std::string& prefix,
                                        const std::string& delimiter, const std::string& token,
                                        StorePage& page) {
  objects::ListRequest request;
  request.bucket = bucket;
  request.prefix = prefix;
  request.delimiter = delimiter;
  request.continuation_token = token;
  objects::ObjectResult<objects::ListPage> r = client_->List(request);
  if (!r.ok())
    return StoreResultOf(r.status);
  for (const objects::ObjectEntry& e : r.value.objects)
    page.objects.push_back(
        StoreObject{e.key, static_cast<uint64_t>(e.size < 0 ? 0 : e.size),
                    IsoTimeMillis(e.last_modified)});
  page.common_prefixes = std::move(r.value.common_prefixes);
  page.next_token = r.value.truncated ? r.value.next_continuation_token : std::string();
  // An empty next_token stands for the last page, so a truncated listing without one must fail or
  // the remaining objects would be silently missed. `page` is already filled by then.
  if (r.value.truncated && page.next_token.empty())
    return StoreResult{StoreStatus::kError, 0, "truncated listing without a continuation"};
  return {};
}

StoreResult ObjectClientStore::Put(const std::string& bucket, const std::string& key,
                                   const std::string& content) {
  return StoreResultOf(client_->Put(bucket, key, content, objects::PutOptions{}).status);
}

// `content` is written only on success, so a caller's earlier value survives a failed read.
StoreResult ObjectClientStore::Get(const std::string& bucket, const std::string& key,
                                   std::string& content) {
  objects::GetRequest request;
  request.bucket = bucket;
  request.key = key;
  objects::ObjectResult<objects::GetResult> r = client_->Get(request);
  if (r.ok())
    content = std::move(r.value.body);
  return StoreResultOf(r.status);
}

StoreResult ObjectClientStore::Delete(const std::string& bucket, const std::string& key) {
  return StoreResultOf(client_->Delete(bucket, key));
}

StoreResult ObjectClientStore::Head(const std::string& bucket, const std::string& key) {
  return StoreResultOf(client_->Head(bucket, key).status);
}

}  // namespace tovi
