/*
 * Takes nodes with encrypted messages, decrypts their "enc" children, hands the plaintext to the
 * handlers and answers the server with a receipt, an ack or a retry request. Run() gathers
 * neighbouring nodes that batchable() accepts, so that one key store transaction and one event
 * batch can cover several messages; the others are handled alone. Both ways share
 * encryptionAddress, decryptChild, handleDecrypted and answer. The order matters: decryption comes
 * first, then the handlers run, and the answer comes last. A message whose handler fails gets no
 * answer, so that the server delivers it again.
 */
#include "kolvanic/receive_steps.h"

#include <exception>
#include <memory>
#include <tuple>
#include <utility>

#include "kolvanic/message_receiver.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/signal/errors.h"
#include "kolvanic/signal/store.h"
#include "platform/base/stack.h"
#include "platform/sql/sql.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using types::JID;

// Stores the address mapping at once but leaves the names to background steps. Those hold copies
// of ctx and info, since the caller's info may be changed or gone when they run; the object behind
// `c` must outlive them.
void ReceiveSteps::NoteSender(const platform::Context& ctx, const types::MessageInfo& info) {
  if (!info.SenderAlt.IsEmpty()) {
    c_.steps_.StoreLIDPNMapping(ctx, info.SenderAlt, info.Sender);
  } else if (!info.RecipientAlt.IsEmpty()) {
    c_.steps_.StoreLIDPNMapping(ctx, info.RecipientAlt, info.Chat);
  }
  if (info.VerifiedName && !info.VerifiedName->Details.VerifiedName.empty()) {
    c_.steps_.Go("business name update", [c = &c_, ctx, info] {
      c->names_.UpdateBusinessName(ctx, info.Sender, info.SenderAlt, info, info.VerifiedName->Details.VerifiedName);
    });
  }
  if (!info.PushName.empty() && info.PushName != "-" &&
      !(c_.settings_().Zedadorad && info.PushName == "username")) {
    c_.steps_.Go("push name update", [c = &c_, ctx, info] {
      c->names_.UpdatePushName(ctx, info.Sender, info.SenderAlt, info, info.PushName);
    });
  }
}

// ---- One node ----

void ReceiveSteps::DecryptChildren(const platform::Context& ctx, types::MessageInfo& info, const Node& node) {
  // Goes first, before any session is looked up: a node this answers has no "enc" child to
  // decrypt.
  if (answerUnavailable(ctx, info, node)) return;
  c_.log_->Debugf("Decrypting message from {}", info.SourceString());
  const JID encryptionJID = encryptionAddress(ctx, info);

  Outcome outcome;
  // Kept across the children: after a "msg" or "pkmsg" in the same node, a later "skmsg" without a
  // sender key isn't reported as unavailable.
  bool containsDirectMessage = false;
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "enc") continue;
    // Set before the type is looked at, so an "enc" child of unknown or missing type still keeps
    // answer() from sending 488.
    outcome.recognised = true;
    auto [type, hasType] = child.AttrGetter().GetString("type", false);
    if (!hasType) continue;
    auto decrypted = decryptChild(ctx, info, child, type, encryptionJID, containsDirectMessage);
    // Two levels: an empty optional is a type that decryptChild doesn't handle and is skipped, an
    // error inside is a failed decryption.
    if (!decrypted) continue;
    if (!*decrypted) {
      if (handleFailedDecryption(ctx, info, node, child, type, decrypted->error(), containsDirectMessage)) continue;
      // Leaves without answer(): handleFailedDecryption has already started its own answer or
      // chosen to give none.
      return;
    }
    const Handled handled = handleDecrypted(ctx, info, child, **decrypted, encryptionJID, outcome);
    if (handled == Handled::kFailed) return;
    // Only kDone gives up the saved plaintext; after a handler failure it is still there for the
    // copy the server sends again.
    if (handled == Handled::kDone && c_.settings_().EnableDecryptedEventBuffer &&
        (*decrypted)->Hash != CiphertextHash{}) {
      c_.decryptor_.ClearDecryptedEventPlaintext(ctx, {(*decrypted)->Hash}, info.ID);
    }
  }
  answer(ctx, info, node, outcome);
}

bool ReceiveSteps::answerUnavailable(const platform::Context& ctx, const types::MessageInfo& info, const Node& node) {
  const auto [unavailable, isUnavailable] = node.GetOptionalChildByTag("unavailable");
  // An "enc" child wins: with both present the node goes on to normal decryption.
  if (!isUnavailable || !node.GetChildrenByTag("enc").empty()) return false;
  const std::string type = unavailable.AttrGetter().OptionalString("type");
  c_.log_->Warnf("Unavailable message {} from {} (type: \"{}\")", info.ID, info.SourceString(), type);
  c_.answers_.BackgroundIfAsync([c = &c_, ctx, node, info] {
    c->retryRequests_.ImmediateRequestFromPhone(ctx, info);
    c->answers_.SendAck(ctx, node, 0);
  });
  events::UndecryptableMessage ev;
  ev.Info = info;
  ev.IsUnavailable = true;
  ev.UnavailableType = type;
  c_.events_.Dispatch(ev);
  return true;
}

// Gives the address under which the message is decrypted, and prefers the LID. A failed lookup, an
// empty result or no LID store all fall back to the sender's own address, so decryption is still
// tried.
JID ReceiveSteps::encryptionAddress(const platform::Context& ctx, types::MessageInfo& info) {
  if (info.Sender.Server != types::DefaultUserServer || info.Sender.IsBot()) return info.Sender;
  if (info.SenderAlt.Server == types::HiddenUserServer) {
    // The migration comes before the LID is returned, because the caller decrypts under that
    // address next.
    c_.decryptor_.MigrateSessionStore(ctx, info.Sender, info.SenderAlt);
    return info.SenderAlt;
  }
  auto lids = c_.device_->LIDs();
  if (!lids) return info.Sender;
  auto lid = lids->GetLIDForPN(ctx, info.Sender);
  if (!lid) {
    c_.log_->Errorf("Failed to get LID for {}: {}", info.Sender.String(), lid.error().Text());
    return info.Sender;
  }
  if (lid->IsEmpty()) {
    c_.log_->Warnf("No LID found for {}", info.Sender.String());
    return info.Sender;
  }
  c_.decryptor_.MigrateSessionStore(ctx, info.Sender, *lid);
  info.SenderAlt = *lid;
  return *lid;
}

std::optional<platform::Result<DecryptedChild>> ReceiveSteps::decryptChild(const platform::Context& ctx,
                                                                            const types::MessageInfo& info,
                                                                            const Node& child, const std::string& type,
                                                                            const JID& encryptionJID,
                                                                            bool& containsDirectMessage) {
  if (type == "pkmsg" || type == "msg") {
    // Set before decrypting, so it holds even if this child fails as already processed and the
    // loop goes on to a "skmsg".
    containsDirectMessage = true;
    return c_.decryptor_.DecryptDM(ctx, child, encryptionJID, type == "pkmsg", info.Timestamp);
  }
  if (type == "skmsg" && info.IsGroup) {
    return c_.decryptor_.DecryptGroupMsg(ctx, child, encryptionJID, info.Chat, info.Timestamp);
  }
  if (type == "msmsg" && info.Sender.IsBot()) return c_.protocol_.DecryptBotChild(ctx, info, child);
  c_.log_->Warnf("Unhandled encrypted message (type {}) from {}", type, info.SourceString());
  return std::nullopt;
}

// True tells the caller to go on with the next child, false to stop with the node. Only a message
// already processed gives true, so such a node can still get its usual answer.
bool ReceiveSteps::handleFailedDecryption(const platform::Context& ctx, const types::MessageInfo& info,
                                          const Node& node, const Node& child, const std::string& type,
                                          const Error& err, bool containsDirectMessage) {
  if (platform::Is(err, store::ErrEventAlreadyProcessed)) {
    c_.log_->Debugf("Ignoring message {} from {}: {}", info.ID, info.SourceString(), err.Text());
    return true;
  }
  // A failure of the key store says nothing of the message: it is left
  // unanswered, and the copy the server delivers again is decrypted anew.
  if (platform::sql::CodeOf(err) != 0) {
    c_.log_->Warnf("Failed to keep the decryption of message {} from {}, left for the server to deliver again: {}",
                  info.ID, info.SourceString(), err.Text());
    return false;
  }
  // An old counter without a saved plaintext is a message whose keys are
  // gone: it is asked for again below, never receipted as delivered.
  c_.log_->Warnf("Error decrypting message {} from {}: {}", info.ID, info.SourceString(), err.Text());
  if (ctx.Done() || platform::Is(err, platform::ErrCanceled)) return false;
  // A lone "skmsg" without its sender key counts; the same failure behind a "pkmsg" in the node
  // does not.
  const bool unavailableSenderKey =
      type == "skmsg" && !containsDirectMessage && platform::Is(err, signal::ErrNoSenderKey);
  if (type == "msmsg") {
    c_.answers_.BackgroundIfAsync([c = &c_, ctx, node] { c->answers_.SendAck(ctx, node, 495); });
  } else if (c_.settings_().SynchronousAck) {
    c_.retryRequests_.SendRetryReceipt(ctx, node, info, unavailableSenderKey);
    c_.answers_.SendAck(ctx, node, 0);
  } else {
    // The retry receipt outlives the handler's context; the ack does not.
    c_.steps_.Go("retry receipt", [c = &c_, node, info, unavailableSenderKey] {
      c->retryRequests_.SendRetryReceipt(c->background_, node, info, unavailableSenderKey);
    });
    c_.steps_.Go("ack", [c = &c_, ctx, node] { c->answers_.SendAck(ctx, node, 0); });
  }
  events::UndecryptableMessage ev;
  ev.Info = info;
  ev.IsUnavailable = unavailableSenderKey;
  ev.DecryptFailMode = child.AttrGetter().OptionalString("decrypt-fail");
  c_.events_.Dispatch(ev);
  return false;
}

ReceiveSteps::Handled ReceiveSteps::handleDecrypted(const platform::Context& ctx, const types::MessageInfo& info,
                                                    const Node& child, const DecryptedChild& decrypted,
                                                    const JID& encryptionJID, Outcome& outcome) {
  if (decrypted.IdentityChanged) {
    // Before the message, so that whoever shows the change shows it first.
    // A change its handler could not keep leaves the message unanswered.
    if (c_.events_.Dispatch(events::IdentityChange{encryptionJID, c_.settings_().Clock->Now(), true})) {
      c_.log_->Warnf("Handler for the identity change of {} failed", info.ID);
      return Handled::kFailed;
    }
  }
  auto childAG = child.AttrGetter();
  const int64_t retryCount = childAG.OptionalInt("count");
  c_.retryRequests_.CancelDelayedRequestFromPhone(info.ID);
  const int64_t version = childAG.Int("v");
  bool handlerFailed = false;
  if (version == 3) {
    std::tie(handlerFailed, outcome.payloadFailed) =
        c_.handleDecryptedBastion(ctx, info, decrypted.Plaintext, retryCount);
  } else if (version == 2) {
    auto message = std::make_shared<OXE2E::Message>();
    if (!message->ParseFromString(decrypted.Plaintext)) {
      c_.log_->Warnf("Error unmarshaling decrypted message from {}: {}", info.SourceString(), "invalid encoding");
      // Read by answer(), which sends 491 instead of a receipt; kUnreadable also keeps the saved
      // plaintext from being cleared.
      outcome.payloadFailed = true;
      return Handled::kUnreadable;
    }
    handlerFailed = c_.protocol_.HandleDecryptedMessage(ctx, info, std::move(message), retryCount);
    outcome.payloadFailed = false;
  } else {
    c_.log_->Warnf("Unknown version {} in decrypted message from {}", version, info.SourceString());
  }
  // A handler failure outranks a bad payload: the message stays unanswered even when payloadFailed
  // is set.
  if (handlerFailed) {
    c_.log_->Warnf("Handler for {} failed", info.ID);
    return Handled::kFailed;
  }
  return Handled::kDone;
}

void ReceiveSteps::answer(const platform::Context& ctx, const types::MessageInfo& info, const Node& node,
                          const Outcome& outcome) {
  c_.answers_.BackgroundIfAsync([c = &c_, ctx, node, info, outcome] {
    if (!outcome.recognised) {
      c->answers_.SendAck(ctx, node, 488);
    } else if (outcome.payloadFailed) {
      c->answers_.SendAck(ctx, node, 491);
    } else {
      c->answers_.SendMessageReceipt(ctx, info, node);
    }
  });
}

// ---- A run of nodes ----

void ReceiveSteps::Run(const platform::Context& ctx, std::span<const Node> nodes) {
  // Entries point into `nodes`, which must stay alive until the last flush.
  std::vector<Batched> batch;
  auto flush = [&] {
    runBatch(ctx, batch);
    batch.clear();
  };
  for (const Node& node : nodes) {
    auto m = batchable(ctx, node);
    if (!m) {
      // Flushed first to keep the order of arrival: with three batchable nodes, one other and two
      // batchable ones, the three are handled before the single one and the two after it.
      flush();
      c_.HandleEncrypted(ctx, node);
      continue;
    }
    batch.push_back(std::move(*m));
    if (batch.size() == MessageBatchSize) flush();
  }
  flush();
}

std::optional<ReceiveSteps::Batched> ReceiveSteps::batchable(const platform::Context& ctx, const Node& node) {
  // One encrypted child of a one-to-one or group message of version 3: its
  // handling sends nothing and dispatches no event but the message's own.
  std::optional<Node> enc;
  for (Node& child : node.GetChildren()) {
    if (child.Tag != "enc") continue;
    if (enc) return std::nullopt;
    enc = std::move(child);
  }
  if (!enc) return std::nullopt;
  auto ag = enc->AttrGetter();
  const std::string type = ag.OptionalString("type");
  if ((type != "msg" && type != "pkmsg" && type != "skmsg") || ag.OptionalInt("v") != 3) return std::nullopt;
  auto info = c_.ParseMessageInfo(node);
  if (!info || info->Sender.Server == types::NewsletterServer || info->Sender.IsBot()) return std::nullopt;
  if (type == "skmsg" && !info->IsGroup) return std::nullopt;
  NoteSender(ctx, *info);
  Batched m;
  m.node = &node;
  m.child = std::move(*enc);
  m.type = type;
  c_.log_->Debugf("Decrypting message from {}", info->SourceString());
  // encryptionAddress may fill in info->SenderAlt, so it must run before info is moved into the
  // entry.
  m.encryptionJID = encryptionAddress(ctx, *info);
  m.info = std::move(*info);
  return m;
}

void ReceiveSteps::runBatch(const platform::Context& ctx, std::span<Batched> batch) {
  while (!batch.empty()) {
    // Decrypted up to the first message whose decryption fails: that one's
    // savepoint takes back what it changed, and it is handled alone below,
    // after the handlers saw those before it (a sender key it needs may be
    // in one of them).
    size_t decrypted = 0;
    bool kept = false;
    try {
      auto st = signal::InKeyStore(*c_.device_, ctx, [&](const platform::Context& tx) -> platform::Status {
        for (; decrypted < batch.size(); ++decrypted) {
          Batched& m = batch[decrypted];
          bool direct = false;
          auto result = decryptChild(tx, m.info, m.child, m.type, m.encryptionJID, direct);
          // Breaking out still returns Ok, so the decryptions before the failed one can be kept.
          if (!result || !*result) break;
          m.decrypted = std::move(**result);
        }
        return platform::Ok();
      });
      kept = st.has_value();
      if (!kept) c_.log_->Warnf("Failed to keep the decryptions of {} messages: {}", batch.size(), st.error().Text());
    } catch (const std::exception& e) {
      // An exception leaves `kept` false, so it ends in the same one-by-one fallback as a
      // transaction that failed.
      c_.log_->Errorf("Decryption of a batch of messages panicked: {}\n{}", e.what(), platform::CurrentStack());
    } catch (...) {
      c_.log_->Errorf("Decryption of a batch of messages panicked: {}\n{}", "unknown exception",
                     platform::CurrentStack());
    }
    if (!kept) {
      // Nothing of it was kept: each message is decrypted again on its own.
      for (Batched& m : batch) c_.DecryptMessages(ctx, std::move(m.info), *m.node);
      return;
    }
    // Handlers run after the transaction has been kept, never inside it.
    handleDecryptedBatch(ctx, batch.first(decrypted));
    if (decrypted == batch.size()) return;
    Batched& failed = batch[decrypted];
    c_.DecryptMessages(ctx, std::move(failed.info), *failed.node);
    // Skips the handled part and the failed one. Of five messages with the third failing,
    // `decrypted` is 2: two go to the handlers, the third is handled alone, and the last two form
    // the next round. At least one entry is dropped each round, so the loop ends.
    batch = batch.subspan(decrypted + 1);
  }
}

void ReceiveSteps::handleBatched(const platform::Context& ctx, Batched& m) {
  try {
    // Anything but kDone counts as unhandled here, and handleDecrypted has logged its reason by
    // then.
    m.handled = handleDecrypted(ctx, m.info, m.child, *m.decrypted, m.encryptionJID, m.outcome) == Handled::kDone;
    m.failureLogged = !m.handled;
  } catch (const std::exception& e) {
    c_.log_->Errorf("Message decryption for {} panicked: {}\n{}", m.info.ID, e.what(), platform::CurrentStack());
    // Marks an exception; if the batch is kept, the message is acked with 0 instead of getting a
    // receipt.
    m.guarded = true;
  } catch (...) {
    c_.log_->Errorf("Message decryption for {} panicked: {}\n{}", m.info.ID, "unknown exception",
                   platform::CurrentStack());
    m.guarded = true;
  }
}

void ReceiveSteps::handleDecryptedBatch(const platform::Context& ctx, std::span<Batched> batch) {
  if (batch.empty()) return;
  for (Batched& m : batch) {
    // Reset on every call, because after a failed batch the same entries come through here a
    // second time.
    m.handled = m.failureLogged = m.guarded = false;
    m.outcome = Outcome{true, false};
  }
  const bool kept = c_.events_.Batch([&] {
    for (Batched& m : batch) handleBatched(ctx, m);
  });
  if (!kept) {
    if (batch.size() > 1) {
      // One failure spoils the whole batch, so each message is repeated in a batch of its own and
      // a bad one costs only itself. Handlers can therefore see a message twice. The recursion is
      // one level deep, as a batch of one isn't split.
      for (Batched& m : batch) handleDecryptedBatch(ctx, std::span<Batched>(&m, 1));
      return;
    }
    // Left unanswered: the server delivers it again, and its copy is
    // decrypted from the saved plaintext.
    if (!batch[0].failureLogged && !batch[0].guarded) c_.log_->Warnf("Handler for {} failed", batch[0].info.ID);
    return;
  }
  // Done after the batch is kept; until then the saved plaintext is needed to hand the message out
  // again.
  if (c_.settings_().EnableDecryptedEventBuffer) {
    std::vector<CiphertextHash> hashes;
    std::string ids;
    for (const Batched& m : batch) {
      if (!m.handled || m.decrypted->Hash == CiphertextHash{}) continue;
      hashes.push_back(m.decrypted->Hash);
      if (!ids.empty()) ids += ",";
      ids += m.info.ID;
    }
    if (!hashes.empty()) c_.decryptor_.ClearDecryptedEventPlaintext(ctx, hashes, ids);
  }
  // Messages neither handled nor guarded get no answer, which leaves them to be delivered again.
  for (const Batched& m : batch) {
    if (m.guarded) {
      c_.answers_.SendAck(ctx, *m.node, 0);
    } else if (m.handled) {
      answer(ctx, m.info, *m.node, m.outcome);
    }
  }
}

}  // namespace kolvanic
