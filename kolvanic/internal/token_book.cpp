/*
 * Sorts times into fixed 7-day buckets counted from the Unix epoch and judges validity and reissue
 * by bucket number, not by age. The record of issue times is cleaned as a side effect of writing
 * to it, so it needs no timer. The injected clock is read before the mutex is taken. For pruning,
 * the class only hands out permission: BeginPrune claims a flag that EndPrune releases.
 */
#include "kolvanic/internal/token_book.h"

#include <utility>

namespace kolvanic::internal {

using types::JID;
using types::Time;

namespace {

constexpr int64_t kBucketSeconds = 7 * 24 * 60 * 60;
constexpr int64_t kValidBuckets = 3;
constexpr auto kPruneInterval = std::chrono::hours(24);
constexpr auto kSweepInterval = std::chrono::seconds(kBucketSeconds);

int64_t unixSeconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
// Rounds down for times before 1970 too: -1 s falls in bucket -1, where plain division would give
// 0 and make the bucket at the epoch two weeks long.
int64_t bucketOf(Time t) {
  const int64_t s = unixSeconds(t);
  return s >= 0 ? s / kBucketSeconds : (s - kBucketSeconds + 1) / kBucketSeconds;
}
Time cutoffAt(Time now) { return Time(std::chrono::seconds((bucketOf(now) - kValidBuckets) * kBucketSeconds)); }

}  // namespace

TokenBook::TokenBook(Now now) : now_(std::move(now)) {}

Time TokenBook::CutoffTimestamp() const { return cutoffAt(now_()); }

bool TokenBook::IsExpired(Time ts) const { return ts == Time{} || ts < CutoffTimestamp(); }

bool TokenBook::ShouldSendNew(Time senderTS) const {
  return senderTS == Time{} || bucketOf(senderTS) < bucketOf(now_());
}

Time TokenBook::SenderTS(const JID& jid) {
  std::lock_guard lock(mu_);
  auto it = senderTS_.find(jid.ToNonAD());
  return it == senderTS_.end() ? Time{} : it->second;
}

bool TokenBook::ValidateAndSetSenderTS(const JID& jid, Time ts) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  const JID key = jid.ToNonAD();
  if (senderTS_.contains(key)) return true;
  if (ts == Time{} || ts < cutoffAt(now)) return false;
  senderTS_[key] = ts;
  sweepLocked(now);
  return true;
}

void TokenBook::SetSenderTS(const JID& jid, Time ts) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  senderTS_[jid.ToNonAD()] = ts;
  sweepLocked(now);
}

void TokenBook::sweepLocked(Time now) {
  if (lastSweep_ != Time{} && now - lastSweep_ < kSweepInterval) return;
  lastSweep_ = now;
  const Time cutoff = cutoffAt(now);
  std::erase_if(senderTS_, [&](const auto& entry) { return entry.second < cutoff; });
}

bool TokenBook::BeginPrune() {
  bool expected = false;
  if (!pruning_.compare_exchange_strong(expected, true)) return false;
  const Time now = now_();
  std::lock_guard lock(mu_);
  if (lastPrune_ != Time{} && now - lastPrune_ < kPruneInterval) {
    // A refused caller does not call EndPrune, so the flag claimed above must be released here, or
    // no later pruning could start.
    pruning_ = false;
    return false;
  }
  lastPrune_ = now;
  return true;
}

}  // namespace kolvanic::internal
