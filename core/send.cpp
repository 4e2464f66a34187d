// Sending text, and what every outgoing message shares: its identity, the
// optimistic echo, the Zedadorad send road with its pending-send entry, the
// encrypted road that stores the sent message itself, and the read marks
// that follow an own message.

#include "core/core.h"
#include "core/changes.h"
#include "core/store.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "parlox/methods/methods.h"
#include "parlox/socket/tasks.h"
#include "parlox/table/table.h"
#include "platform/base/strings.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr int64_t kSourceChat = 65537;
constexpr int64_t kSourceRequest = 65546;  // a chat that is still a message request
constexpr int64_t kSendTypeText = 1;

// The service's mentions of a message; mentions whose user ID is not a
// decimal number are left out.
std::optional<parlox::socket::MentionData> serviceMentions(const std::vector<apiMention>& mentions) {
  parlox::socket::Mentions out;
  for (const auto& m : mentions) {
    auto id = platform::DecimalInt(m.userID);
    if (!id) continue;
    out.push_back(parlox::socket::Mention{*id, static_cast<int>(m.offset), static_cast<int>(m.length), "p"});
  }
  // Without a usable mention the task carries no mention data at all, rather than an empty list.
  if (out.empty()) return std::nullopt;
  return out.ToData();
}

// The sent message was delivered, but the app database did not take it.
const platform::Error ErrSentNotStored("message was sent but could not be stored");

}  // namespace

// The user part is the row's ID for each type of chat; only the server part tells encrypted groups
// from the rest.
kolvanic::types::JID chatAddress(const threadRow& row) {
  kolvanic::types::JID jid;
  jid.User = row.ID;
  jid.Server = std::string(IsEncryptedGroupType(row.Type) ? kolvanic::types::GroupServer
                                                          : kolvanic::types::ZedadoradServer);
  return jid;
}

// One generated number gives all three forms: 7 becomes the text "7" and the pending ID
// "pending:7". The number goes into the service's task, the text is the key of the pending-send
// entry, and the pending ID names the echo until the real message takes its place.
outgoingID newOutgoing() {
  outgoingID out;
  out.otid = parlox::methods::GenerateEpochID();
  out.text = std::to_string(out.otid);
  out.pendingID = "pending:" + out.text;
  return out;
}

// The error ends with the ID as it was given, so an empty ID yields "unknown thread " with nothing
// after it.
Result<threadRow> Core::thread(const std::string& threadID) {
  auto row = store_->GetThread(threadID);
  if (!row) return Fail("unknown thread " + threadID);
  return std::move(*row);
}

// The pair is the thread key and the sync group of a task: 95 for encrypted chats, 1 for the
// others.
std::pair<int64_t, int64_t> Core::dvTaskTarget(const threadRow& row) {
  return {dvThreadKey(row.ID), IsEncryptedType(row.Type) ? int64_t{95} : int64_t{1}};
}

// An empty ID means the message is no reply. An ID the store does not know still gives a reply,
// without text or sender, so a send through the service can still name the message it answers.
std::optional<apiReply> Core::replyPreview(const std::string& messageID) {
  if (messageID.empty()) return std::nullopt;
  apiReply reply;
  reply.messageID = messageID;
  if (auto m = store_->GetMessage(messageID)) {
    reply.text = m->Text;
    reply.senderID = m->SenderID;
  }
  return reply;
}

// The echo is only emitted, not stored. It carries the pending ID both as its id and as pendingID,
// because the message has no real ID yet.
void Core::emitEcho(const std::string& threadID, const outgoingID& out, const std::optional<apiReply>& reply,
                    const std::string& text, const std::vector<apiMention>& mentions,
                    const std::vector<apiAttachment>& attachments) {
  apiMessage echo;
  echo.id = out.pendingID;
  echo.threadID = threadID;
  echo.senderID = selfID();
  echo.isFromMe = true;
  echo.text = text;
  echo.timestamp = clock_->NowMillis();
  echo.attachments = attachments;
  echo.replyTo = reply;
  echo.status = "pending";
  echo.pendingID = out.pendingID;
  echo.mentions = mentions;
  emitEvent("message", echo);
}

// Fills in what does not depend on the content; the caller adds text, mentions and reply data
// before handing the task to sendDVTask.
parlox::socket::SendMessageTask Core::newSendTask(const threadRow& row, const outgoingID& out, int64_t sendType) {
  parlox::socket::SendMessageTask task;
  task.ThreadId = dvThreadKey(row.ID);
  task.Otid = out.otid;
  task.Source.value = row.Folder == "other" || row.Folder == "pending" ? kSourceRequest : kSourceChat;
  task.InitiatingSource.value = 1;
  task.SendType.value = sendType;
  task.SyncGroup = 1;
  return task;
}

// An unknown thread fails before the echo, so no pending message is left behind. Once the echo is
// out, an error must also reach the pending message; sendDVTask and sendE2EE do this through
// failPending or resolvePending.
Status Core::sendText(const platform::Context& ctx, const std::string& threadID, const std::string& text,
                      const std::string& replyTo, const std::vector<apiMention>& mentions) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  const bool encrypted = IsEncryptedType(row->Type);
  // The encrypted road sends no mentions, so none are shown either.
  const std::vector<apiMention> kept = encrypted ? std::vector<apiMention>{} : mentions;
  const outgoingID out = newOutgoing();
  const auto reply = replyPreview(replyTo);
  // This comes before any wait for a connection, so the message is shown while the send is still
  // waiting.
  emitEcho(threadID, out, reply, text, kept, {});

  if (!encrypted) {
    auto task = newSendTask(*row, out, kSendTypeText);
    task.Text = text;
    task.MentionData = serviceMentions(kept);
    if (reply) task.ReplyMetaData = parlox::socket::ReplyMetaData{reply->messageID, 1, 0, 0};
    return sendDVTask(ctx, threadID, task, out);
  }
  OXConsumerApplication::ConsumerApplication_Content content;
  content.mutable_messagetext()->set_text(text);
  // Only the text and reply are known here; storeSentE2EE adds the ID, sender, time and addresses
  // once the send has returned.
  messageRow message;
  message.Text = text;
  message.ReplyTo = reply;
  // sendE2EE takes a bare pointer, so this shared pointer must stay alive until that call returns.
  // It is null when there is nothing to quote.
  const auto metadata = quotedMetadata(replyTo);
  return sendE2EE(ctx, *row, out, content, metadata.get(), std::move(message));
}

// The pending entry is added once there is a session but before the task goes out, so that the
// reply's table can find it. Errors before that point go through failPending, later ones through
// resolvePending with the same key, out.text.
Status Core::sendDVTask(const platform::Context& ctx, const std::string& threadID,
                        parlox::socket::SendMessageTask& task, const outgoingID& out) {
  auto session = waitForConnection<std::shared_ptr<ProtocolClient>>(ctx, [this] { return requireClient(); });
  if (!session) return Fail(failPending(threadID, out.pendingID, session.error()));
  addPending(out.text, threadID, out.pendingID);
  if (auto ready = (*session)->WaitUntilCanSendMessages(ctx, kCanSendTimeout); !ready) {
    resolvePending(out.text, "", ready.error().Text());
    return ready;
  }
  // The read mark travels in the same call as the message and marks the chat read up to the
  // present time.
  parlox::socket::ThreadMarkReadTask read;
  read.ThreadId = task.ThreadId;
  read.LastReadWatermarkTs = clock_->NowMillis();
  read.SyncGroup = 1;
  auto reply = (*session)->ExecuteTasks(ctx, {&task, &read});
  if (!reply) {
    resolvePending(out.text, "", reply.error().Text());
    return Fail(reply.error());
  }
  // The reply confirms (or fails) the message through the pending-send entry.
  if (*reply) handleTable(*reply);
  // Success here means the tasks were carried out. Whether the service took the message itself is
  // told through the pending entry, not through this status.
  return platform::Ok();
}

// A quote needs both the stored ID and the sender's address. If the message is not in the store or
// has no OXSender, the text goes out without a quote, while the echo and the stored row still show
// the reply from replyPreview.
std::shared_ptr<const OXMsgApplication::MessageApplication_Metadata> Core::quotedMetadata(const std::string& replyTo) {
  if (replyTo.empty()) return nullptr;
  auto m = store_->GetMessage(replyTo);
  if (!m || m->OXSender.empty()) return nullptr;
  auto meta = std::make_shared<OXMsgApplication::MessageApplication_Metadata>();
  meta->mutable_quotedmessage()->set_stanzaid(m->ID);
  meta->mutable_quotedmessage()->set_participant(m->OXSender);
  return meta;
}

Status Core::sendE2EE(const platform::Context& ctx, const threadRow& row, const outgoingID& out,
                      const OXConsumerApplication::ConsumerApplication_Content& content,
                      const OXMsgApplication::MessageApplication_Metadata* metadata, messageRow message) {
  auto client = waitForConnection<std::shared_ptr<E2EEClient>>(ctx, [this] { return requireE2EE(); });
  if (!client) return Fail(failPending(row.ID, out.pendingID, client.error()));
  // The own address is read now: the transport may be reset while the send
  // is under way, and the sent message must still be stored.
  const kolvanic::types::JID self = (*client)->OwnAddress();
  // Without an own address the stored row would have no valid OXSender, so the send is given up
  // before anything goes out.
  if (self.IsZero()) return Fail(failPending(row.ID, out.pendingID, ErrNotConnected));
  const kolvanic::types::JID to = chatAddress(row);
  OXConsumerApplication::ConsumerApplication app;
  *app.mutable_payload()->mutable_content() = content;
  auto sent = (*client)->SendDVMessage(ctx, to, app, metadata, SendExtraParams{out.text});
  if (!sent) return Fail(failPending(row.ID, out.pendingID, sent.error()));
  return storeSentE2EE(row, out, std::move(message), *sent, to, self);
}

// Runs after the message has been delivered, so an error from here does not mean that the
// recipient got nothing.
Status Core::storeSentE2EE(const threadRow& row, const outgoingID& out, messageRow message, const SendResult& result,
                           const kolvanic::types::JID& to, const kolvanic::types::JID& self) {
  message.ID = result.ID;
  message.ThreadID = row.ID;
  message.SenderID = selfID();
  message.Timestamp = result.TimestampMs;
  message.OXChat = to.String();
  // quotedMetadata reads this address back when a later message replies to this one.
  message.OXSender = self.ToNonAD().String();
  message.Status.clear();
  message.OTID.clear();
  message.Mentions.clear();
  store_->PutMessage(message);
  // The row is read back to learn whether the write took effect. Comparing thread and time too
  // catches an older row that already holds the same ID.
  auto stored = store_->GetMessage(message.ID);
  if (!stored || stored->ThreadID != message.ThreadID || stored->Timestamp != message.Timestamp) {
    log_.Error("Failed to store a sent encrypted message",
               {platform::log::Str("thread_id", row.ID), platform::log::Str("message_id", message.ID)});
    return Fail(failPending(row.ID, out.pendingID, ErrSentNotStored));
  }
  std::string snippet = message.Text;
  if (snippet.empty() && !message.Attachments.empty()) snippet = "Attachment";
  store_->BumpThread(row.ID, message.Timestamp, snippet, message.SenderID);

  changeSet cs;
  cs.thread(row.ID);
  // Naming both IDs ties the stored message to the echo that was emitted under the pending ID.
  cs.messageWithPending(message.ID, out.pendingID);
  flush(cs);

  // A newer mark of the chat replaces one not sent yet.
  goPooled("read mark after sending", row.ID, platform::KeyedPool::WhenRunning::kQueue,
           [this, row, mark = readMarkAfterSending(message.Timestamp)](const platform::Context& ctx) {
             // The task may run after this function has returned, so it works on its own copies of
             // the row and the mark, which was computed when the task was queued.
             sendE2EEReadWatermark(ctx, row, mark);
           });
  return platform::Ok();
}

// Unlike the sends, this does not go through waitForConnection: when requireClient gives no
// session, its error is returned at once.
Status Core::sendDVReadReceipt(const platform::Context& ctx, const threadRow& row, int64_t mark) {
  auto session = requireClient();
  if (!session) return Fail(session.error());
  auto [key, group] = dvTaskTarget(row);
  parlox::socket::ThreadMarkReadTask task;
  task.ThreadId = key;
  task.LastReadWatermarkTs = mark;
  task.SyncGroup = group;
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  return platform::Ok();
}

// A failure is only logged, since by the time this runs after a send the message is already
// delivered and stored.
void Core::sendE2EEReadWatermark(const platform::Context& ctx, const threadRow& row, int64_t mark) {
  if (auto st = sendDVReadReceipt(ctx, row, mark); !st) {
    log_.Warn("Failed to move the encrypted chat's read mark",
              {platform::log::Err(st.error()), platform::log::Str("thread", row.ID)});
  }
}

// Takes the later of the present time and the last millisecond of the message's second, so the
// mark does not fall before the message when the local clock is behind. For a message at 5200 the
// second ends at 5999: a clock at 5300 gives 5999, one at 6400 gives 6400.
int64_t Core::readMarkAfterSending(int64_t messageTime) {
  const int64_t endOfSecond = messageTime / 1000 * 1000 + 999;
  return std::max(clock_->NowMillis(), endOfSecond);
}

}  // namespace core
