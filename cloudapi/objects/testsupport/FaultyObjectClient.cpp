// The fault injector over an object client.
#include "cloudapi/objects/testsupport/FaultyObjectClient.h"

#include <utility>
#include <vector>

#include "cloudapi/objects/testsupport/MemoryObjectStore.h"

namespace tovi::objects {

namespace {

// Builds the plain injected failure: kUnavailable with HTTP status 503. Random failures and lost
// answers share it, so the caller can tell them apart only by the message.
ObjectStatus Injected(const char* what) {
  ObjectStatus s = ObjectStatus::Error(ObjectErrc::kUnavailable,
                                       std::string("injected fault: ") + what, true);
  s.http_status = 503;
  return s;
}

// Together with the template overload below, this lets RunWrite and TOVI_READ_CALL fail a call the
// same way whether it answers a bare ObjectStatus or an ObjectResult.
void SetStatus(ObjectStatus& target, ObjectStatus status) {
  target = std::move(status);
}
template <class T>
void SetStatus(ObjectResult<T>& target, ObjectStatus status) {
  // Resetting first means a failed result carries a default value, not one left over from earlier.
  target = ObjectResult<T>();
  target.status = std::move(status);
}


}  // namespace

// Seeds the generator just as SetPlan does, so a new wrapper and one handed the same plan later
// start the same series of draws.
FaultyObjectClient::FaultyObjectClient(ObjectClient& inner, FaultPlan plan)
    : inner_(inner), plan_(plan), random_(plan.seed) {}

FaultyObjectClient::~FaultyObjectClient() = default;

void FaultyObjectClient::FailNext(ObjectOp op, ObjectStatus status, int32_t skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries queue up per operation, and `skip` starts counting only once the entries ahead are
  // used up. With skips 0 and then 1 for kPut, the first put fails, the second passes the script
  // and the third fails.
  scripted_[op].emplace_back(skip, std::move(status));
}

void FaultyObjectClient::SetPlan(FaultPlan plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_ = plan;
  // Reseeding restarts the random series. Counts, scripted faults and writes already delayed carry
  // over to the new plan.
  random_.seed(plan.seed);
}

FaultCounts FaultyObjectClient::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void FaultyObjectClient::ApplyDelayedWrites() {
  std::deque<Delayed> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the whole queue under the lock means no concurrent call can run the same write again.
    // The writes then run unlocked, straight against the inner client, so they are not counted and
    // draw no faults.
    due.swap(delayed_);
  }
  for (Delayed& d : due)
    d.write();
}

// Draws from [0, 1), so a rate of 0 never fires. Each draw advances the shared generator, which
// makes the number and order of draws part of what a seed reproduces.
double FaultyObjectClient::Draw() {
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

// Under the lock it ages the delayed writes and picks this call's fault; after unlocking it runs
// the writes that came due. The caller reaches the store only after this returns, so a call
// already sees the writes that it made due.
FaultyObjectClient::Decision FaultyObjectClient::Decide(ObjectOp op, bool is_write) {
  std::vector<std::function<void()>> due;
  Decision d;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.calls;
    std::deque<Delayed> waiting;
    for (Delayed& later : delayed_) {
      // Every call through here ages every delayed write, whatever its operation or key. With
      // remaining at 3, the next two calls leave it at 2 and 1, and the third runs it before its
      // own work.
      if (--later.remaining <= 0) {
        due.push_back(std::move(later.write));
      } else {
        waiting.push_back(std::move(later));
      }
    }
    // The writes still waiting keep their relative order.
    delayed_.swap(waiting);
    auto scripted = scripted_.find(op);
    // The post-decrement compares the old count: a skip of 2 is seen as 2, 1 and then 0, so the
    // third call of this operation fails. A call that is skipped can still meet a random fault
    // below.
    const bool scripted_due = scripted != scripted_.end() && !scripted->second.empty() &&
                              scripted->second.front().first-- <= 0;
    if (scripted_due) {
      // A scripted fault uses no random draw, so the calls after it continue the series from where
      // it stood.
      d.failed = true;
      d.status = std::move(scripted->second.front().second);
      scripted->second.pop_front();
      ++counts_.scripted;
    } else if (Draw() < plan_.fail_rate) {
      d.failed = true;
      d.status = Injected("request failed");
      ++counts_.failed;
    } else if (Draw() < plan_.throttle_rate) {
      // This draw happens only when the failure draw passed, so the rates multiply: with both at
      // 0.5, about a quarter of the calls are throttled.
      d.failed = true;
      d.status = ObjectStatus::Error(ObjectErrc::kUnavailable, "injected fault: SlowDown", true);
      d.status.http_status = 429;
      d.status.retry_after_ms = plan_.throttle_retry_after_ms;
      ++counts_.throttled;
    } else if (is_write) {
      // One draw is split into adjacent bands, so a write gets at most one of these fates. With
      // rates 0.1, 0.2 and 0.3, a draw of 0.05 loses the answer, 0.25 loses the write, 0.45 delays
      // it and 0.7 passes.
      const double x = Draw();
      if (x < plan_.lost_answer_rate) {
        d.fate = Fate::kLostAnswer;
        ++counts_.lost_answers;
      } else if (x < plan_.lost_answer_rate + plan_.lost_write_rate) {
        d.fate = Fate::kLostWrite;
        ++counts_.lost_writes;
      } else if (x < plan_.lost_answer_rate + plan_.lost_write_rate + plan_.delay_rate) {
        d.fate = Fate::kDelay;
        ++counts_.delayed_writes;
      }
    }
  }
  // Run outside the lock, so a slow store does not block other threads' decisions. The results are
  // dropped, because these writes were acknowledged earlier.
  for (auto& write : due)
    write();
  return d;
}

template <class R>
R FaultyObjectClient::RunWrite(ObjectOp op, std::function<R()> write, R acknowledged) {
  // Decided first, so earlier delayed writes that are now due land before this one.
  Decision d = Decide(op, true);
  R result{};
  if (d.failed) {
    SetStatus(result, std::move(d.status));
    return result;
  }
  switch (d.fate) {
    case Fate::kPass:
      return write();
    case Fate::kLostAnswer:
      // The store's own answer is discarded, so the caller sees the injected 503 even if the write
      // itself failed.
      write();
      SetStatus(result, Injected("the answer was lost after the write"));
      return result;
    case Fate::kLostWrite:
      return acknowledged;
    case Fate::kDelay: {
      // Decide has released the mutex by now, so it is taken again to queue the write. A
      // delay_calls of zero or less counts as 1, which applies the write at the start of the next
      // call.
      std::lock_guard<std::mutex> lock(mutex_);
      delayed_.push_back(Delayed{std::max<int32_t>(1, plan_.delay_calls), [write] { write(); }});
      return acknowledged;
    }
  }
  // Each of the four fates returns above; this keeps the function from ending without a value.
  return write();
}

// Reads and the other calls: a fault or the inner call.
#define TOVI_READ_CALL(op, type, call)         \
  do {                                         \
    Decision d = Decide(op, false);            \
    if (d.failed) {                            \
      type failed;                             \
      SetStatus(failed, std::move(d.status));  \
      return failed;                           \
    }                                          \
    return call;                               \
  } while (false)

ObjectStatus FaultyObjectClient::CreateBucket(const std::string& bucket) {
  TOVI_READ_CALL(ObjectOp::kCreateBucket, ObjectStatus, inner_.CreateBucket(bucket));
}

ObjectResult<WriteInfo> FaultyObjectClient::Put(const std::string& bucket,
                                                const std::string& key, std::string_view body,
                                                const PutOptions& options) {
  ObjectResult<WriteInfo> ack;
  // A lost or delayed put has no answer from the store to pass on, so the ETag is computed from
  // the body here.
  ack.value.etag = MemoryObjectStore::ETagOf(body);
  // The body is copied into the closure because a delayed put can run after the caller's buffer
  // behind the string_view is gone.
  return RunWrite<ObjectResult<WriteInfo>>(
      ObjectOp::kPut,
      [this, bucket, key, data = std::string(body), options] {
        return inner_.Put(bucket, key, data, options);
      },
      ack);
}

ObjectResult<GetResult> FaultyObjectClient::Get(const GetRequest& request) {
  // Counts as a call like any other, so a get can itself bring a delayed write due and then read
  // the new state.
  TOVI_READ_CALL(ObjectOp::kGet, ObjectResult<GetResult>, inner_.Get(request));
}

ObjectResult<ObjectAttributes> FaultyObjectClient::Head(const std::string& bucket,
                                                        const std::string& key) {
  TOVI_READ_CALL(ObjectOp::kHead, ObjectResult<ObjectAttributes>, inner_.Head(bucket, key));
}

ObjectResult<ListPage> FaultyObjectClient::List(const ListRequest& request) {
  TOVI_READ_CALL(ObjectOp::kList, ObjectResult<ListPage>, inner_.List(request));
}

ObjectStatus FaultyObjectClient::Delete(const std::string& bucket, const std::string& key) {
  return RunWrite<ObjectStatus>(
      ObjectOp::kDelete, [this, bucket, key] { return inner_.Delete(bucket, key); },
      ObjectStatus::Ok());
}

ObjectResult<BatchDeleteResult> FaultyObjectClient::DeleteBatch(
    const std::string& bucket, const std::vector<std::string>& keys) {
  ObjectResult<BatchDeleteResult> ack;
  // A lost or delayed batch reports every requested key as deleted, though none has been removed
  // yet.
  ack.value.deleted = keys;
  return RunWrite<ObjectResult<BatchDeleteResult>>(
      ObjectOp::kDeleteBatch, [this, bucket, keys] { return inner_.DeleteBatch(bucket, keys); },
      ack);
}

ObjectResult<WriteInfo> FaultyObjectClient::Copy(const CopyRequest& request) {
  return RunWrite<ObjectResult<WriteInfo>>(
      ObjectOp::kCopy, [this, request] { return inner_.Copy(request); }, {});
}

ObjectResult<std::string> FaultyObjectClient::CreateMultipart(const std::string& bucket,
                                                              const std::string& key,
                                                              const PutOptions& options) {
  // Handled as a non-write, so it can fail or be throttled but is never falsely acknowledged: the
  // upload id has to come from the store.
  TOVI_READ_CALL(ObjectOp::kCreateMultipart, ObjectResult<std::string>,
                 inner_.CreateMultipart(bucket, key, options));
}

ObjectResult<PartRef> FaultyObjectClient::UploadPart(const std::string& bucket,
                                                     const std::string& key,
                                                     const std::string& upload_id,
                                                     int32_t part_number, std::string_view body) {
  // The body needs no copy here, since the inner call finishes before this one returns.
  TOVI_READ_CALL(ObjectOp::kUploadPart, ObjectResult<PartRef>,
                 inner_.UploadPart(bucket, key, upload_id, part_number, body));
}

ObjectResult<PartRef> FaultyObjectClient::UploadPartCopy(const std::string& bucket,
                                                         const std::string& key,
                                                         const std::string& upload_id,
                                                         int32_t part_number,
                                                         const PartCopyRequest& source) {
  TOVI_READ_CALL(ObjectOp::kUploadPartCopy, ObjectResult<PartRef>,
                 inner_.UploadPartCopy(bucket, key, upload_id, part_number, source));
}

ObjectResult<WriteInfo> FaultyObjectClient::CompleteMultipart(const std::string& bucket,
                                                              const std::string& key,
                                                              const std::string& upload_id,
                                                              const std::vector<PartRef>& parts,
                                                              bool if_none_match) {
  // When delayed, the caller is told the upload is complete while the store has not yet been asked
  // to complete it.
  return RunWrite<ObjectResult<WriteInfo>>(
      ObjectOp::kCompleteMultipart,
      [this, bucket, key, upload_id, parts, if_none_match] {
        return inner_.CompleteMultipart(bucket, key, upload_id, parts, if_none_match);
      },
      {});
}

ObjectStatus FaultyObjectClient::AbortMultipart(const std::string& bucket,
                                                const std::string& key,
                                                const std::string& upload_id) {
  TOVI_READ_CALL(ObjectOp::kAbortMultipart, ObjectStatus,
                 inner_.AbortMultipart(bucket, key, upload_id));
}

ObjectResult<TagSet> FaultyObjectClient::GetTags(const std::string& bucket,
                                                 const std::string& key) {
  TOVI_READ_CALL(ObjectOp::kGetTags, ObjectResult<TagSet>, inner_.GetTags(bucket, key));
}

ObjectStatus FaultyObjectClient::PutTags(const std::string& bucket, const std::string& key,
                                         const TagSet& tags) {
  return RunWrite<ObjectStatus>(
      ObjectOp::kPutTags, [this, bucket, key, tags] { return inner_.PutTags(bucket, key, tags); },
      ObjectStatus::Ok());
}

ObjectResult<WriteInfo> FaultyObjectClient::ReplaceMetadata(const std::string& bucket,
                                                            const std::string& key,
                                                            const Metadata& metadata,
                                                            const std::string& content_type,
                                                            const std::string& if_match) {
  // The `if_match` condition travels with the closure, so a delayed call hands it to the store
  // only when it runs, and a mismatch then goes unreported.
  return RunWrite<ObjectResult<WriteInfo>>(
      ObjectOp::kReplaceMetadata,
      [this, bucket, key, metadata, content_type, if_match] {
        return inner_.ReplaceMetadata(bucket, key, metadata, content_type, if_match);
      },
      {});
}

ConditionSupport FaultyObjectClient::ProbeConditions(const std::string& bucket,
                                                     const std::string& scratch_prefix) {
  // Goes straight to the inner client: no fault, no count, no draw, and delayed writes do not age.
  return inner_.ProbeConditions(bucket, scratch_prefix);
}

#undef TOVI_READ_CALL

}  // namespace tovi::objects
