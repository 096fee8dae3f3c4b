// A FAULT INJECTOR over any object client, for tests: seeded random faults (failed calls,
// throttling, answers lost after the write was applied, writes acknowledged but lost, writes
// that become visible only later) and scripted faults for one operation. The same seed gives
// the same faults for the same sequence of calls. Thread-safe; with several threads the
// sequence, and so the faults, follow the order in which calls arrive.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "cloudapi/objects/ObjectClient.h"

namespace tovi::objects {

enum class ObjectOp {
  kCreateBucket,
  kPut,
  kGet,
  kHead,
  kList,
  kDelete,
  kDeleteBatch,
  kCopy,
  kCreateMultipart,
  kUploadPart,
  kUploadPartCopy,
  kCompleteMultipart,
  kAbortMultipart,
  kGetTags,
  kPutTags,
  kReplaceMetadata,
};

struct FaultPlan {
  uint64_t seed = 1;
  // Any call: fails before it reaches the store, retryable (a 503 or a broken connection).
  double fail_rate = 0;
  // Any call: throttled (429) with a Retry-After of `throttle_retry_after_ms`.
  double throttle_rate = 0;
  int64_t throttle_retry_after_ms = 1000;
  // The writes below (Put, Delete, DeleteBatch, Copy, CompleteMultipart, PutTags,
  // ReplaceMetadata) may also be:
  // applied, but answered with a retryable failure, as when the answer is lost on the way;
  double lost_answer_rate = 0;
  // acknowledged as done but never applied (the write's ETag is then the one a put of the
  // body would have, or empty for the others);
  double lost_write_rate = 0;
  // acknowledged, but applied only after `delay_calls` further calls of any kind (until then
  // reads see the old state), or at ApplyDelayedWrites.
  double delay_rate = 0;
  int32_t delay_calls = 3;
};

struct FaultCounts {
  int64_t calls = 0;
  int64_t failed = 0;
  int64_t throttled = 0;
  int64_t lost_answers = 0;
  int64_t lost_writes = 0;
  int64_t delayed_writes = 0;
  int64_t scripted = 0;
};

class FaultyObjectClient final : public ObjectClient {
 public:
  // `inner` must outlive the wrapper.
  FaultyObjectClient(ObjectClient& inner, FaultPlan plan);
  ~FaultyObjectClient() override;

  // A later call of `op` fails with `status` without reaching the store (before any random
  // fault): the next one, or the one after `skip` calls of `op` that pass. Several scripted
  // faults for one operation are used in order.
  void FailNext(ObjectOp op, ObjectStatus status, int32_t skip = 0);
  // Applies every delayed write now, in the order they were made. Delayed writes still pending
  // when the wrapper goes are dropped, as lost writes.
  void ApplyDelayedWrites();
  void SetPlan(FaultPlan plan);
  FaultCounts counts() const;

  ObjectStatus CreateBucket(const std::string& bucket) override;
  ObjectResult<WriteInfo> Put(const std::string& bucket, const std::string& key,
                              std::string_view body, const PutOptions& options) override;
  ObjectResult<GetResult> Get(const GetRequest& request) override;
  ObjectResult<ObjectAttributes> Head(const std::string& bucket, const std::string& key) override;
  ObjectResult<ListPage> List(const ListRequest& request) override;
  ObjectStatus Delete(const std::string& bucket, const std::string& key) override;
  ObjectResult<BatchDeleteResult> DeleteBatch(const std::string& bucket,
                                              const std::vector<std::string>& keys) override;
  ObjectResult<WriteInfo> Copy(const CopyRequest& request) override;
  ObjectResult<std::string> CreateMultipart(const std::string& bucket, const std::string& key,
                                            const PutOptions& options) override;
  ObjectResult<PartRef> UploadPart(const std::string& bucket, const std::string& key,
                                   const std::string& upload_id, int32_t part_number,
                                   std::string_view body) override;
  ObjectResult<PartRef> UploadPartCopy(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, int32_t part_number,
                                       const PartCopyRequest& source) override;
  ObjectResult<WriteInfo> CompleteMultipart(const std::string& bucket, const std::string& key,
                                            const std::string& upload_id,
                                            const std::vector<PartRef>& parts,
                                            bool if_none_match) override;
  ObjectStatus AbortMultipart(const std::string& bucket, const std::string& key,
                              const std::string& upload_id) override;
  ObjectResult<TagSet> GetTags(const std::string& bucket, const std::string& key) override;
  ObjectStatus PutTags(const std::string& bucket, const std::string& key,
                       const TagSet& tags) override;
  ObjectResult<WriteInfo> ReplaceMetadata(const std::string& bucket, const std::string& key,
                                          const Metadata& metadata,
                                          const std::string& content_type,
                                          const std::string& if_match) override;
  ConditionSupport ProbeConditions(const std::string& bucket,
                                   const std::string& scratch_prefix) override;

 private:
  enum class Fate { kPass, kLostAnswer, kLostWrite, kDelay };
  struct Decision {
    bool failed = false;
    ObjectStatus status;  // with failed
    Fate fate = Fate::kPass;
  };
  struct Delayed {
    int32_t remaining;
    std::function<void()> write;
  };

  // Counts the call, runs due delayed writes, and decides the call's fault.
  Decision Decide(ObjectOp op, bool is_write);
  double Draw();  // with mutex_ held

  // Runs a write under its decided fate. `acknowledged` is what a lost or delayed write
  // answers; `write` performs it (captured by value when delayed).
  template <class R>
  R RunWrite(ObjectOp op, std::function<R()> write, R acknowledged);

  ObjectClient& inner_;
  mutable std::mutex mutex_;  // guards everything below
  FaultPlan plan_;
  std::mt19937_64 random_;
  FaultCounts counts_;
  std::map<ObjectOp, std::deque<std::pair<int32_t, ObjectStatus>>> scripted_;
  std::deque<Delayed> delayed_;
};

}  // namespace tovi::objects
