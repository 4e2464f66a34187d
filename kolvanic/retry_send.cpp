// Retry receipts for messages this device could not decrypt: the sender's
// device is asked to encrypt the message again, with fresh key material
// from the second attempt on, at most four times per message. Outside
// Zedadorad mode the first attempt also asks the account's phone for the
// message, at once or after a cancellable delay.
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/internals.h"
#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/signal/prekeys.h"

namespace kolvanic {

using binary::Node;
using platform::Fail;
using types::JID;

namespace {

// The attribute `name` of `from` copied into `to` when present.
void CopyNodeAttr(binary::AttrMap& to, const Node& from, const char* name) {
  if (auto it = from.Attrs.find(name); it != from.Attrs.end()) to[name] = it->second;
}

}  // namespace

int64_t internal::ClientImpl::countMessageRetry(const std::string& id, int64_t carried) {
  std::lock_guard lock(messageRetriesLock);
  auto [it, added] = messageRetries.try_emplace(id, 0);
  if (added) {
    messageRetriesOrder.push_back(id);
    // A peer can send any number of IDs this device cannot decrypt: the
    // oldest are forgotten (a forgotten one counts from its carried number again).
    while (messageRetriesOrder.size() > MessageRetriesKept) {
      messageRetries.erase(messageRetriesOrder.front());
      messageRetriesOrder.pop_front();
    }
  }
  int64_t& count = it->second;
  ++count;
  if (count == 1 && carried > 0) count = carried + 1;
  return count;
}

void internal::ClientImpl::sendRetryReceipt(const platform::Context& ctx, const Node& node, const types::MessageInfo& info,
                              bool force) {
  const auto o = opts();
  const std::string id = node.AttrGetter().OptionalString("id");
  int64_t carried = 0;
  if (const auto children = node.GetChildren(); children.size() == 1 && children[0].Tag == "enc") {
    carried = children[0].AttrGetter().OptionalInt("count");
  }
  const int64_t attempt = countMessageRetry(id, carried);
  if (attempt >= 5) {
    Log->Warnf("Not sending any more retry receipts for {}", id);
    return;
  }
  if (attempt == 1) {
    // In Zedadorad mode the phone is not asked: the request could only go
    // through the other format's send, which serves no "zdr" address, and
    // would wait behind any send in progress first.
    if (o->ZedadoradConfig) {
    } else if (o->SynchronousAck) {
      immediateRequestMessageFromPhone(ctx, info);
    } else if (o->AutomaticMessageRerequestFromPhone) {
      go("phone request", [this, info] { delayedRequestMessageFromPhone(info); });
    }
  }

  binary::AttrMap attrs{{"id", info.ID}, {"type", types::ReceiptTypeRetry.value}};
  CopyNodeAttr(attrs, node, "recipient");
  CopyNodeAttr(attrs, node, "participant");
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  if (info.Type == types::ReceiptTypePeerMsg.value && info.IsFromMe) attrs["category"] = std::string("peer");

  binary::AttrMap retryAttrs{{"count", attempt}, {"id", id}, {"v", int64_t{1}}};
  CopyNodeAttr(retryAttrs, node, "t");
  const uint32_t reg = Store ? Store->RegistrationID : 0;
  std::vector<Node> content{
      Node{"retry", std::move(retryAttrs), {}},
      Node{"registration", {}, binary::Bytes{std::string{char(reg >> 24), char(reg >> 16), char(reg >> 8), char(reg)}}},
  };
  if (attempt > 1 || force) {
    auto key = Store && Store->PreKeys() ? Store->PreKeys()->GenOnePreKey(ctx)
                                         : platform::Result<store::PreKeyPtr>(Fail("no pre-key store"));
    if (!key || !*key) {
      Log->Errorf("Failed to get prekey for retry receipt: {}",
                  key ? std::string("no pre-key generated") : key.error().Text());
    } else {
      std::string identity;
      if (const auto& account = Store->Account) {
        if (!account->SerializeToString(&identity)) {
          Log->Errorf("Failed to marshal account info: {}", "proto: cannot encode");
          return;
        }
      }
      content.push_back(Node{
          "keys",
          {},
          std::vector<Node>{Node{"type", {}, binary::Bytes{std::string(1, char(5))}},
                            Node{"identity", {}, binary::Bytes{Store->IdentityKey ? Store->IdentityKey->Pub : ""}},
                            signal::preKeyToNode(**key), signal::preKeyToNode(*Store->SignedPreKey),
                            Node{"device-identity", {}, binary::Bytes{std::move(identity)}}}});
    }
  }
  if (auto sent = sendNodeAndGetData(ctx, Node{"receipt", std::move(attrs), std::move(content)}); !sent) {
    Log->Errorf("Failed to send retry receipt for {}: {}", id, sent.error().Text());
  }
}

void internal::ClientImpl::immediateRequestMessageFromPhone(const platform::Context& ctx, const types::MessageInfo& info) {
  auto request = sender_.BuildUnavailableMessageRequest(info.Chat, info.Sender, info.ID);
  if (auto [_, err] = sender_.SendPeerMessage(ctx, request); err) {
    Log->Warnf("Failed to send request for unavailable message {} to phone: {}", info.ID, err->Text());
  } else {
    Log->Debugf("Requested message {} from phone", info.ID);
  }
}

void internal::ClientImpl::delayedRequestMessageFromPhone(const types::MessageInfo& info) {
  if (!opts()->AutomaticMessageRerequestFromPhone || opts()->ZedadoradConfig) return;
  platform::Context wait;
  {
    std::unique_lock lock(pendingPhoneRerequestsLock);
    if (pendingPhoneRerequests.contains(info.ID)) return;
    wait = platform::WithCancel(BackgroundEventCtx);
    pendingPhoneRerequests.emplace(info.ID, wait);
  }
  const bool waited = clock()->Sleep(wait, RequestFromPhoneDelay).has_value();
  if (waited) {
    immediateRequestMessageFromPhone(wait, info);
  } else {
    Log->Debugf("Cancelled delayed request for message {} from phone", info.ID);
  }
  {
    std::unique_lock lock(pendingPhoneRerequestsLock);
    pendingPhoneRerequests.erase(info.ID);
  }
  wait.Cancel();
}

void internal::ClientImpl::cancelDelayedRequestFromPhone(const std::string& messageID) {
  if (!opts()->AutomaticMessageRerequestFromPhone || opts()->ZedadoradConfig) return;
  std::shared_lock lock(pendingPhoneRerequestsLock);
  if (auto it = pendingPhoneRerequests.find(messageID); it != pendingPhoneRerequests.end()) it->second.Cancel();
}

void internal::ClientImpl::clearDelayedMessageRequests() {
  std::unique_lock lock(pendingPhoneRerequestsLock);
  for (auto& [id, wait] : pendingPhoneRerequests) wait.Cancel();
}

}  // namespace kolvanic
