// Retry receipts for messages this device could not decrypt, and the
// requests to the account's phone for them (see kolvanic/retry_requests.h).
#include "kolvanic/retry_requests.h"

#include "kolvanic/retry.h"
#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/signal/prekeys.h"

namespace kolvanic {

using binary::Node;
using platform::Fail;

namespace {

// The attribute `name` of `from` copied into `to` when present.
void CopyNodeAttr(binary::AttrMap& to, const Node& from, const char* name) {
  // A missing attribute is left out of `to` altogether, not sent as an empty value.
  if (auto it = from.Attrs.find(name); it != from.Attrs.end()) to[name] = it->second;
}

}  // namespace

// Returns the number of this attempt. If the message carried count 2, the first call gives 3, the
// next 4, and the one after 5, where SendRetryReceipt stops.
int64_t internal::RetryRequests::CountMessageRetry(const std::string& id, int64_t carried) {
  std::lock_guard lock(messageRetriesMu_);
  auto [it, added] = messageRetries_.try_emplace(id, 0);
  if (added) {
    messageRetriesOrder_.push_back(id);
    // A peer can send any number of IDs this device cannot decrypt: the
    // oldest are forgotten (a forgotten one counts from its carried number again).
    while (messageRetriesOrder_.size() > MessageRetriesKept) {
      // The new ID is at the back and the erased ones come from the front. Erasing other entries
      // of a std::map leaves `it` valid for the count below.
      messageRetries_.erase(messageRetriesOrder_.front());
      messageRetriesOrder_.pop_front();
    }
  }
  int64_t& count = it->second;
  ++count;
  // The carried number is used just for a new entry; later calls add one to the stored count.
  if (count == 1 && carried > 0) count = carried + 1;
  return count;
}

void internal::RetryRequests::SendRetryReceipt(const platform::Context& ctx, const Node& node,
                                               const types::MessageInfo& info, bool force) {
  // One snapshot of the options serves the choice of phone request below; the request methods read
  // the settings again when they run.
  const auto o = settings_();
  const std::string id = node.AttrGetter().OptionalString("id");
  int64_t carried = 0;
  // A count is taken only from a sole "enc" child. With several children, or another tag, the
  // attempts start from one.
  if (const auto children = node.GetChildren(); children.size() == 1 && children[0].Tag == "enc") {
    carried = children[0].AttrGetter().OptionalInt("count");
  }
  // Counted before anything is sent, so a receipt that fails to go out still uses up an attempt.
  const int64_t attempt = CountMessageRetry(id, carried);
  if (attempt >= 5) {
    log_->Warnf("Not sending any more retry receipts for {}", id);
    return;
  }
  // A message that already carried a count starts at 2 or higher, so the phone is not asked for
  // it.
  if (attempt == 1) {
    // Neither request asks the phone in Zedadorad mode: it could only go
    // through the other format's send, which serves no "zdr" address, and
    // would wait behind any send in progress first.
    if (o.SynchronousAck) {
      ImmediateRequestFromPhone(ctx, info);
    } else if (o.AutomaticMessageRerequestFromPhone) {
      // The request sleeps through its delay, so it runs as a task of its own, with a copy of
      // `info` that doesn't depend on the caller's reference.
      steps_.Go("phone request", [this, info] { DelayedRequestFromPhone(info); });
    }
  }

  binary::AttrMap attrs{{"id", info.ID}, {"type", types::ReceiptTypeRetry.value}};
  CopyNodeAttr(attrs, node, "recipient");
  CopyNodeAttr(attrs, node, "participant");
  // The receipt goes back to where the message came from: its "from" becomes "to".
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  if (info.Type == types::ReceiptTypePeerMsg.value && info.IsFromMe) attrs["category"] = std::string("peer");

  binary::AttrMap retryAttrs{{"count", attempt}, {"id", id}, {"v", int64_t{1}}};
  CopyNodeAttr(retryAttrs, node, "t");
  // Sent below as four bytes, highest first: 7 becomes 0, 0, 0, 7.
  const uint32_t reg = device_ ? device_->RegistrationID : 0;
  std::vector<Node> content{
      Node{"retry", std::move(retryAttrs), {}},
      Node{"registration", {}, binary::Bytes{std::string{char(reg >> 24), char(reg >> 16), char(reg >> 8), char(reg)}}},
  };
  if (attempt > 1 || force) {
    auto key = device_ && device_->PreKeys() ? device_->PreKeys()->GenOnePreKey(ctx)
                                             : platform::Result<store::PreKeyPtr>(Fail("no pre-key store"));
    // Without a pre-key the receipt still goes out, just without "keys". An account that can't be
    // serialized ends the call before sending.
    if (!key || !*key) {
      log_->Errorf("Failed to get prekey for retry receipt: {}",
                   key ? std::string("no pre-key generated") : key.error().Text());
    } else {
      std::string identity;
      if (const auto& account = device_->Account) {
        if (!account->SerializeToString(&identity)) {
          log_->Errorf("Failed to marshal account info: {}", "proto: cannot encode");
          return;
        }
      }
      content.push_back(Node{
          "keys",
          {},
          std::vector<Node>{Node{"type", {}, binary::Bytes{std::string(1, char(5))}},
                            Node{"identity", {}, binary::Bytes{device_->IdentityKey ? device_->IdentityKey->Pub : ""}},
                            signal::preKeyToNode(**key), signal::preKeyToNode(*device_->SignedPreKey),
                            Node{"device-identity", {}, binary::Bytes{std::move(identity)}}}});
    }
  }
  if (auto sent = steps_.Send(ctx, Node{"receipt", std::move(attrs), std::move(content)}); !sent) {
    log_->Errorf("Failed to send retry receipt for {}: {}", id, sent.error().Text());
  }
}

void internal::RetryRequests::ImmediateRequestFromPhone(const platform::Context& ctx,
                                                        const types::MessageInfo& info) {
  // Checked here as well, so the rule holds for direct calls and for a delayed request whose wait
  // has ended.
  if (settings_().Zedadorad) return;
  if (auto err = steps_.AskOwnDevices(ctx, info); err) {
    log_->Warnf("Failed to send request for unavailable message {} to phone: {}", info.ID, err->Text());
  } else {
    log_->Debugf("Requested message {} from phone", info.ID);
  }
}

void internal::RetryRequests::DelayedRequestFromPhone(const types::MessageInfo& info) {
  const auto o = settings_();
  if (!o.AutomaticMessageRerequestFromPhone || o.Zedadorad) return;
  platform::Context wait;
  {
    // Lookup and insertion happen under one lock, so of two tasks for the same ID one waits and
    // the other returns.
    std::unique_lock lock(pendingPhoneRerequestsMu_);
    if (pendingPhoneRerequests_.contains(info.ID)) return;
    wait = platform::WithCancel(background_);
    pendingPhoneRerequests_.emplace(info.ID, wait);
  }
  // Sleeps without the lock, which CancelDelayedRequestFromPhone needs to reach the entry. An
  // empty result means the wait was cancelled, by message ID or through background_.
  const bool waited = o.Clock->Sleep(wait, RequestFromPhoneDelay).has_value();
  if (waited) {
    ImmediateRequestFromPhone(wait, info);
  } else {
    log_->Debugf("Cancelled delayed request for message {} from phone", info.ID);
  }
  {
    std::unique_lock lock(pendingPhoneRerequestsMu_);
    // Removed after the request or the cancellation alike, so the same ID can be delayed again
    // later.
    pendingPhoneRerequests_.erase(info.ID);
  }
  wait.Cancel();
}

void internal::RetryRequests::CancelDelayedRequestFromPhone(const std::string& messageID) {
  const auto o = settings_();
  if (!o.AutomaticMessageRerequestFromPhone || o.Zedadorad) return;
  // A shared lock is enough, as the map itself isn't changed: the waiting task removes its own
  // entry. An ID that isn't waiting is ignored.
  std::shared_lock lock(pendingPhoneRerequestsMu_);
  if (auto it = pendingPhoneRerequests_.find(messageID); it != pendingPhoneRerequests_.end()) it->second.Cancel();
}

void internal::RetryRequests::ClearDelayedRequests() {
  std::unique_lock lock(pendingPhoneRerequestsMu_);
  // Cancels the waits without erasing the entries or waiting for the tasks; each task wakes up and
  // removes its own once this lock is released.
  for (auto& [id, wait] : pendingPhoneRerequests_) wait.Cancel();
}

}  // namespace kolvanic
