// What the user has read, what others read or received, whether the user is
// typing, and whose presence the user wants to see. Plain chats tell the
// service with protocol-client tasks; encrypted chats use the encrypted transport's receipts, typing states and
// presence subscriptions, and their read mark at the service also moves with
// a task. Message requests are never told that they were read.

#include "core/changes.h"
#include "core/core.h"
#include "core/store.h"
#include "core/store_internal.h"
#include "kolvanic/events/events.h"
#include "parlox/socket/tasks.h"
#include "platform/base/strings.h"

namespace core {

using platform::Fail;
using platform::Status;

// Stand-ins of clients that lack these calls.
Status E2EEClient::MarkRead(const platform::Context&, const std::vector<std::string>&,
                            std::chrono::system_clock::time_point, const kolvanic::types::JID&,
                            const kolvanic::types::JID&) {
  return Fail(ErrNotAvailable);
}
Status E2EEClient::SendChatPresence(const platform::Context&, std::string_view, std::string_view,
                                    const kolvanic::types::JID&) {
  return Fail(ErrNotAvailable);
}
Status E2EEClient::SubscribePresence(const platform::Context&, const kolvanic::types::JID&) {
  return Fail(ErrNotAvailable);
}
Status E2EEClient::SendPresence(const platform::Context&, std::string_view) { return Fail(ErrNotAvailable); }
Status ProtocolClient::ExecuteStatelessTask(const platform::Context&, parlox::socket::Task&) {
  return Fail(ErrNotAvailable);
}

Status Core::markRead(const platform::Context& ctx, const std::string& threadID) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  const int64_t now = clock_->NowMillis();
  if (!row->IsRequest()) {
    if (!IsEncryptedType(row->Type)) {
      if (auto st = sendDVReadReceipt(ctx, *row, now); !st) return st;
    } else {
      if (auto st = sendE2EEReadReceipts(ctx, *row); !st) return st;
      sendE2EEReadWatermark(ctx, *row, now);
    }
  }
  markThreadReadLocally(threadID, now);
  return platform::Ok();
}

Status Core::sendE2EEReadReceipts(const platform::Context& ctx, const threadRow& row) {
  auto client = requireE2EE();
  if (!client) return Fail(client.error());
  const std::string self = selfID();
  // Messages of others after the read mark, oldest first; with none, the newest
  // message of others, so the sender still learns that the chat was seen.
  auto unread = store_->queryMessages("SELECT " ORVANE_MESSAGE_COLUMNS
                                      " FROM messages WHERE thread_id = ? AND is_system = 0 AND sender_id <> ?"
                                      " AND timestamp > ? ORDER BY timestamp ASC",
                                      {row.ID, self, row.LastRead});
  if (unread.empty()) {
    unread = store_->queryMessages("SELECT " ORVANE_MESSAGE_COLUMNS
                                   " FROM messages WHERE thread_id = ? AND is_system = 0 AND sender_id <> ?"
                                   " ORDER BY timestamp DESC LIMIT 1",
                                   {row.ID, self});
  }
  // One receipt per encrypted sender, its messages in time order.
  std::vector<std::string> senders;
  std::map<std::string, std::vector<std::string>> bySender;
  for (const auto& m : unread) {
    if (m.OXSender.empty()) continue;
    auto [it, added] = bySender.try_emplace(m.OXSender);
    if (added) senders.push_back(m.OXSender);
    it->second.push_back(m.ID);
  }
  const kolvanic::types::JID chat = chatAddress(row);
  const bool group = IsEncryptedGroupType(row.Type);
  for (const auto& oxSender : senders) {
    kolvanic::types::JID sender;
    if (group) {
      if (auto parsed = kolvanic::types::ParseJID(oxSender)) sender = *parsed;
    }
    if (auto st = (*client)->MarkRead(ctx, bySender[oxSender], clock_->Now(), chat, sender); !st) {
      log_.Warn("Failed to send E2EE read receipt",
                {platform::log::Err(st.error()), platform::log::Str("thread_id", row.ID)});
    }
  }
  return platform::Ok();
}

// Receipts of encrypted chats: another person's delivery and read receipts
// move that person's watermarks and reach the app; a read on one of the
// user's own other devices marks the chat read here too. A receipt whose
// watermark is not committed reaches the app not at all and is reported.
bool Core::handleReceipt(const kolvanic::events::Receipt& receipt) {
  if (!store_) return false;
  const auto& source = receipt.MessageSource;
  const std::string threadID = source.Chat.User;
  const std::string userID = source.Sender.User;
  if (threadID.empty()) return true;
  const int64_t t =
      std::chrono::duration_cast<std::chrono::milliseconds>(receipt.Timestamp.time_since_epoch()).count();
  const bool read = receipt.Type == kolvanic::types::ReceiptTypeRead;
  const std::string messageID = receipt.MessageIDs.empty() ? std::string() : receipt.MessageIDs.front();
  changeSet cs;
  if (receipt.Type == kolvanic::types::ReceiptTypeDelivered && !source.IsFromMe) {
    // The newest listed message of this chat; a receipt's own time is not
    // when the messages arrived, and an ID of another chat says nothing here.
    const int64_t delivered = store_->NewestMessageTimestamp(threadID, receipt.MessageIDs);
    if (delivered <= 0) return true;
    if (!commitE2EE("delivery receipt", messageID, cs,
                    [&] { store_->SetDeliveredWatermark(threadID, userID, delivered); })) {
      return false;
    }
    emitEvent("deliveryReceipt", apiDeliveryReceiptEvent{threadID, userID, delivered});
  } else if (read && !source.IsFromMe) {
    if (!commitE2EE("read receipt", messageID, cs, [&] { store_->SetReadWatermark(threadID, userID, t); })) {
      return false;
    }
    emitEvent("readReceipt", apiReadReceiptEvent{threadID, userID, t});
  } else if (read || receipt.Type == kolvanic::types::ReceiptTypeReadSelf) {
    log_.Debug("Read on another device (E2EE receipt)",
               {platform::log::Str("thread", threadID), platform::log::Int("ts", t)});
    if (!commitE2EE("read on another device", messageID, cs, [&] { storeRead(cs, threadID, t); })) return false;
    emitEvent("threadRead", apiThreadReadEvent{threadID, t});
  }
  return true;
}

Status Core::setUnread(const platform::Context& ctx, const std::string& threadID, bool enabled) {
  if (!enabled) return markRead(ctx, threadID);
  store_->Set("unread:" + threadID, std::to_string(clock_->NowMillis()));
  emitThread(threadID);
  return platform::Ok();
}

Status Core::sendTyping(const platform::Context& ctx, const std::string& threadID, bool isTyping) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  if (row->IsRequest()) return platform::Ok();
  if (IsEncryptedType(row->Type)) {
    auto client = requireE2EE();
    if (!client) return Fail(client.error());
    return (*client)->SendChatPresence(ctx, isTyping ? "composing" : "paused", "", chatAddress(*row));
  }
  auto session = requireClient();
  if (!session) return Fail(session.error());
  parlox::socket::UpdatePresenceTask task;
  task.ThreadKey = dvThreadKey(threadID);
  task.IsGroupThread = !IsOneToOneType(row->Type);
  task.IsTyping = isTyping;
  task.Attribution = 0;
  task.SyncGroup = 1;
  task.ThreadType = row->Type;
  return (*session)->ExecuteStatelessTask(ctx, task);
}

Status Core::subscribePresence(const platform::Context& ctx, const std::string& threadID) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  if (!IsOneToOneType(row->Type)) return platform::Ok();
  auto client = requireE2EE();
  if (!client) return Fail(client.error());
  kolvanic::types::JID user;
  user.User = row->ID;
  user.Server = std::string(kolvanic::types::ZedadoradServer);
  return (*client)->SubscribePresence(ctx, user);
}

}  // namespace core
