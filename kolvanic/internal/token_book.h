// The book-keeping of trusted-contact (privacy) tokens: which token time is
// still valid (the current 7-day bucket and the three before it), when the
// own token is due to be issued again, the record of when it was last issued
// to each contact, and when the stored tokens are next due for pruning.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"

namespace kolvanic::internal {

class TokenBook {
 public:
  using Now = std::function<types::Time()>;
  explicit TokenBook(Now now);

  // The start of the oldest bucket whose tokens are valid.
  types::Time CutoffTimestamp() const;
  // A zero time or one before the cutoff.
  bool IsExpired(types::Time ts) const;
  // Never issued, or last issued in an earlier bucket.
  bool ShouldSendNew(types::Time senderTS) const;

  // When the own token was last issued to a contact (the zero time: never).
  types::Time SenderTS(const types::JID& jid);
  // Records the time unless one is recorded (true) or it is zero or expired (false).
  bool ValidateAndSetSenderTS(const types::JID& jid, types::Time ts);
  void SetSenderTS(const types::JID& jid, types::Time ts);

  // Whether a pruning of stored tokens is to start now: none runs, and the
  // last began 24 h ago or more. A true answer must be followed by EndPrune.
  bool BeginPrune();
  void EndPrune() { pruning_ = false; }

 private:
  // Drops expired records, at most once a bucket. Requires mu_ held.
  void sweepLocked(types::Time now);

  const Now now_;
  std::mutex mu_;
  std::map<types::JID, types::Time> senderTS_;  // guarded by mu_; by address without device
  types::Time lastSweep_{};                     // guarded by mu_
  types::Time lastPrune_{};                     // guarded by mu_
  // Set while a pruning runs; only ever tried, so no caller waits for it.
  std::atomic<bool> pruning_{false};
};

}  // namespace kolvanic::internal
