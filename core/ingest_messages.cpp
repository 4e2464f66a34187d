// Message tables of a batch: new and back-filled messages with their
// attachments, unsends, edits, deletions, reactions, pins, reads and receipts.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/attachments.h"
#include "core/core.h"
#include "core/ingest.h"
#include "core/store.h"
#include "parlox/table/table.h"

namespace core {

namespace {

// Stored as the message text in place of a thumbs-up sticker.
constexpr std::string_view kThumbsUp = "\U0001F44D";

// A poll counts as full only with at least one option; a card can arrive with the question alone.
bool hasFullPoll(const std::vector<storedAttachment>& list) {
  return std::any_of(list.begin(), list.end(),
                     [](const storedAttachment& a) { return a.kind == "poll" && a.poll && !a.poll->options.empty(); });
}

}  // namespace

// Works through the tables in a fixed order: messages are stored first, then chats are bumped,
// then unsends, edits, deletions and reactions change the stored rows. A message and its unsend in
// the same batch therefore end as an unsent message. Events are only queued here, and changed IDs
// are gathered in the change set for handleTable to send.
void Core::handleMessageTables(const parlox::table::KSTable& table, tableBatch& batch) {
  changeSet& cs = batch.cs;
  auto [ranges, loose] = table.WrapMessages();
  // The IDs this batch has written so far; storeDVMessage uses them to tell a repeated delivery
  // from a first one.
  batchMessages stored;

  for (auto& [key, range] : ranges) {
    // Messages of a range are history, so unlike the loose ones below they do not bump their chat.
    for (const auto& m : range.Messages) storeDVMessage(*m, stored, cs);
    if (range.Range) store_->SetThreadHasMoreBefore(threadID(range.Range->ThreadKey), range.Range->HasMoreBefore);
  }
  // A chat's bumps are conditional on time (`last_activity <= ts`), so of
  // several in a row only the newest, the last of equals, changes the row:
  // each chat is bumped once, with that one, before anything else reads or
  // changes chats.
  struct bump {
    std::string thread;
    int64_t ts;
    const parlox::table::WrappedMessage* message;
  };
  std::vector<bump> bumps;
  std::unordered_map<std::string, size_t> bumpOf;
  for (const auto& m : loose) {
    storeDVMessage(*m, stored, cs);
    if (!m->KSInsertMessage) continue;
    const auto& row = *m->KSInsertMessage;
    std::string t = threadID(row.ThreadKey);
    // The index is taken before the new entry is added, so it points at the element that push_back
    // creates below.
    auto [at, added] = bumpOf.try_emplace(t, bumps.size());
    if (added) {
      // The chat joins the change set once, with its first message.
      cs.thread(t);
      bumps.push_back(bump{std::move(t), row.TimestampMs, m.get()});
    } else if (bump& b = bumps[at->second]; row.TimestampMs >= b.ts) {
      b.ts = row.TimestampMs;
      b.message = m.get();
    }
  }
  for (const auto& b : bumps) {
    const auto& m = *b.message;
    const auto& row = *m.KSInsertMessage;
    std::string snippet = row.Text;
    // A message with media but no text would otherwise leave the chat list with an empty preview.
    if (snippet.empty() && (!m.BlobAttachments.empty() || !m.Attachments.empty() || !m.Stickers.empty())) {
      snippet = "Attachment";
    }
    store_->BumpThread(b.thread, row.TimestampMs, snippet, decimal(row.SenderId));
  }
  for (const auto& row : table.KSDeleteThenInsertMessage) {
    // Only unsends are taken from this table here; its other rows are passed over.
    if (!row->IsUnsent) continue;
    store_->UnsendMessage(row->MessageId);
    stored.erase(row->MessageId);
    cs.message(row->MessageId);
  }
  for (const auto& row : table.KSEditMessage) {
    applyEdit(cs, row->MessageID, row->Text);
    stored.erase(row->MessageID);
  }
  for (const auto& row : table.KSDeleteMessage) {
    store_->DeleteMessage(row->MessageId);
    stored.erase(row->MessageId);
    // A deleted message must not go out as a changed one; the removal event below stands in for
    // it.
    cs.messages.erase(row->MessageId);
    batch.emit("messageRemoved", apiMessageRemovedEvent{threadID(row->ThreadKey), row->MessageId});
  }
  // Looked up once for all reactions, and not at all when the batch has none.
  const std::string self = table.KSUpsertReaction.empty() ? std::string() : selfID();
  for (const auto& row : table.KSUpsertReaction) {
    if (auto ev = setReaction(row->MessageId, decimal(row->ActorId), row->Reaction, row->TimestampMs, self)) {
      batch.emit("reaction", *ev);
    }
    // Noted even when no event is raised, so that own, repeated and removed reactions also reach
    // the message's update.
    cs.message(row->MessageId);
  }
  for (const auto& row : table.KSDeleteReaction) {
    // An empty emoji takes the reaction away; no reaction event is raised for it.
    store_->SetReaction(row->MessageId, decimal(row->ActorId), "", 0);
    cs.message(row->MessageId);
  }
}

// Turns one delivery into a row, merges in what an earlier version of the message must keep, and
// writes it. Deliveries without a message row or ID are ignored, as nothing could be stored under
// them.
void Core::storeDVMessage(const parlox::table::WrappedMessage& m, batchMessages& stored, changeSet& cs) {
  if (!m.KSInsertMessage || m.KSInsertMessage->MessageId.empty()) return;
  const auto& r = *m.KSInsertMessage;
  const bool thumbsUp = isThumbsUpSticker(r.StickerId);

  messageRow row;
  row.ID = r.MessageId;
  row.ThreadID = threadID(r.ThreadKey);
  row.SenderID = decimal(r.SenderId);
  row.Timestamp = r.TimestampMs;
  row.Text = thumbsUp ? std::string(kThumbsUp) : r.Text;
  row.IsSystem = r.IsAdminMessage;
  if (!r.ReplySourceId.empty()) {
    // A zero user ID means that the sender is not known, so it becomes an empty string rather than
    // "0".
    row.ReplyTo = apiReply{.messageID = r.ReplySourceId,
                           .senderID = r.ReplyToUserId == 0 ? "" : decimal(r.ReplyToUserId),
                           .text = r.ReplyMessageText.empty() ? r.ReplySnippet : r.ReplyMessageText};
  }
  // Besides building the list, this call stores poll data and may add to the change set.
  row.Attachments = dvAttachments(m, thumbsUp, cs);
  row.IsUnsent = r.IsUnsent;
  row.OTID = r.OfflineThreadingId;
  // Mention offsets refer to the original text, which the emoji has replaced for a thumbs-up.
  if (!thumbsUp) row.Mentions = parseMentions(r.MentionIds, r.MentionOffsets, r.MentionLengths, r.MentionTypes);

  // The version this delivery replaces: as an earlier delivery in this batch
  // stored it, or as stored before the batch. Most deliveries are of
  // messages not stored yet: those are stored by the try itself, without a
  // read first.
  std::string id = row.ID;
  // Points into "again" or "before", so both must live until the merge below is done.
  messageRow* previous = nullptr;
  std::vector<messageRow> again;
  std::optional<messageRow> before;
  bool written = false;
  // There are three outcomes: an ID already written by this batch is read back, a new one is
  // written by PutNewMessage at once, and one stored before the batch is handed back in "before".
  // Only the second needs no write further down.
  if (stored.contains(id)) {
    if (again = store_->GetMessages({id}); !again.empty()) previous = &again.front();
  } else if (store_->PutNewMessage(row, before)) {
    written = true;
  } else if (before) {
    previous = &*before;
  }
  if (previous) {
    messageRow& old = *previous;
    // The delivery is not the source of this flag here, so without the copy a re-delivered message
    // would lose its edited mark.
    row.IsEdited = old.IsEdited;
    // A re-delivered card without options does not replace the full poll.
    if (!hasFullPoll(row.Attachments) && hasFullPoll(old.Attachments)) {
      // The card without options goes first, so the message does not end up with two polls.
      std::erase_if(row.Attachments, [](const storedAttachment& a) { return a.kind == "poll"; });
      for (const auto& a : old.Attachments) {
        if (a.kind == "poll") row.Attachments.push_back(a);
      }
    }
    // A downloaded file stays known.
    for (auto& a : row.Attachments) {
      if (auto* was = old.attachment(a.id)) a.localPath = was->localPath;
    }
  }
  // A second delivery later in the batch builds on this one, as the store has it.
  if (!written) store_->PutMessage(std::move(row));
  cs.message(id);
  stored.insert(std::move(id));
  // Reactions of back-filled history are stored without events.
  for (const auto& x : m.Reactions) store_->SetReaction(x->MessageId, decimal(x->ActorId), x->Reaction, x->TimestampMs);
}

// Gathers media, stickers and cards into one list, in that order. The order matters, because of
// two attachments with the same ID the earlier one stays. Poll cards also have their data stored
// on the way.
std::vector<storedAttachment> Core::dvAttachments(const parlox::table::WrappedMessage& m, bool thumbsUp,
                                                  changeSet& cs) {
  std::vector<storedAttachment> out;
  out.reserve(m.BlobAttachments.size() + m.Attachments.size() + m.Stickers.size() + m.XMAAttachments.size());
  // The first attachment of an ID wins; a message has few, so they are compared in place.
  auto add = [&](apiAttachment a) {
    // An attachment without an ID is dropped.
    if (a.id.empty() ||
        std::any_of(out.begin(), out.end(), [&](const storedAttachment& taken) { return taken.id == a.id; })) {
      return;
    }
    // Assigns only the apiAttachment part; the fields that storedAttachment adds keep their
    // defaults until storeDVMessage merges an earlier version.
    static_cast<apiAttachment&>(out.emplace_back()) = std::move(a);
  };
  // Returns a reference to one of its arguments, so pass fields that outlive the call, not
  // temporaries. The calls below prefer the type of the playable file, then the attachment's, then
  // the preview's.
  auto firstOf = [](const std::string& a, const std::string& b, const std::string& c) -> const std::string& {
    return !a.empty() ? a : !b.empty() ? b : c;
  };
  for (const auto& b : m.BlobAttachments) {
    add(mediaAttachment(b->AttachmentDvid, b->AttachmentType, b->PlayableUrl, b->PreviewUrl, b->PreviewWidth,
                        b->PreviewHeight, b->Filename,
                        firstOf(b->PlayableUrlMimeType, b->AttachmentMimeType, b->PreviewUrlMimeType)));
  }
  for (const auto& b : m.Attachments) {
    add(mediaAttachment(b->AttachmentDvid, b->AttachmentType, b->PlayableUrl, b->PreviewUrl, b->PreviewWidth,
                        b->PreviewHeight, b->Filename,
                        firstOf(b->PlayableUrlMimeType, b->AttachmentMimeType, b->PreviewUrlMimeType)));
  }
  // A thumbs-up is already the message text and must not appear a second time as a sticker.
  if (!thumbsUp) {
    for (const auto& s : m.Stickers) {
      apiAttachment a;
      a.id = s->AttachmentDvid;
      a.kind = "sticker";
      a.url = s->PreviewUrl.empty() ? s->ImageUrl : s->PreviewUrl;
      a.width = s->PreviewWidth;
      a.height = s->PreviewHeight;
      a.mimeType = s->PreviewUrlMimeType;
      add(std::move(a));
    }
  }
  const auto& msg = *m.KSInsertMessage;
  for (const auto& card : m.XMAAttachments) {
    const auto& x = *card.KSInsertXmaAttachment;
    // A card is tried as a call first, then as a poll; whatever is neither becomes a link.
    if (auto call = callFromXMA(card)) {
      apiAttachment a;
      a.id = x.AttachmentDvid;
      a.kind = "call";
      a.title = x.TitleText;
      a.call = std::move(call);
      add(std::move(a));
    } else if (auto poll = pollFromXMA(card)) {
      if (log_.MinLevel() <= platform::log::Level::kTrace) {  // the card is not encoded for nothing
        log_.Trace("Poll card", {platform::log::RawJSON("xma", platform::json::Marshal(x).value_or("null"))});
      }
      setPollCard(poll->id, msg.MessageId, msg.TimestampMs, cs);
      // A card can come without its question, which must not overwrite one stored earlier.
      if (!poll->question.empty()) store_->Set("pollq:" + poll->id, poll->question);
      setCardVoters(poll->id, card, cs);
      apiAttachment a;
      // The add step drops attachments without an ID, so a poll gets one made from its own: poll
      // 123 becomes "poll-123".
      a.id = x.AttachmentDvid.empty() ? "poll-" + poll->id : x.AttachmentDvid;
      a.kind = "poll";
      // Copied before the next line moves the poll away.
      a.title = poll->question;
      a.poll = std::move(poll);
      add(std::move(a));
    } else {
      add(linkFromXMA(card));
    }
  }
  return out;
}

std::optional<apiReactionEvent> Core::setReaction(const std::string& messageID, const std::string& senderID,
                                                  const std::string& emoji, int64_t time) {
  return setReaction(messageID, senderID, emoji, time, selfID());
}

// Stores the reaction, or removes it if the emoji is empty, and returns an event only for a new
// reaction by someone else. If a user's thumbs-up is delivered twice, the first call finds another
// value before it and gives an event; the second finds the same emoji and gives none.
std::optional<apiReactionEvent> Core::setReaction(const std::string& messageID, const std::string& senderID,
                                                  const std::string& emoji, int64_t time, const std::string& self) {
  // The read and the write are one step, so the same new reaction delivered
  // by two batches at once raises one event.
  const std::string before = store_->ReplaceReaction(messageID, senderID, emoji, time);
  if (emoji.empty() || emoji == before || senderID == self) return std::nullopt;
  auto msg = store_->MessageHeadFrom(messageID, self);
  // The reaction stays stored, but without its message there is no chat or text to put in an
  // event.
  if (!msg) return std::nullopt;
  return apiReactionEvent{msg->ThreadID, messageID, senderID, emoji, time, msg->Text};
}

// Clears run before new pins, so a batch that carries both leaves the chat with just the new set.
void Core::handlePinTables(const parlox::table::KSTable& table, tableBatch& batch) {
  changeSet& cs = batch.cs;
  for (const auto& row : table.KSClearPinnedMessages) {
    const std::string t = threadID(row->ThreadKey);
    // Each message that lost its pin is noted as changed too, not only the chat.
    for (const auto& id : store_->ClearPinned(t)) cs.message(id);
    cs.thread(t);
  }
  for (const auto& row : table.KSSetPinnedMessage) {
    const std::string t = threadID(row->ThreadKey);
    store_->SetPinned(t, row->MessageId, true, row->PinnedTimestampMs);
    cs.message(row->MessageId);
    cs.thread(t);
  }
}

void Core::handleReadTables(const parlox::table::KSTable& table, tableBatch& batch) {
  changeSet& cs = batch.cs;
  const std::string self = selfID();
  // Shared by the three sources of the user's own reading: it stores the read position and queues
  // the event.
  auto read = [&](const std::string& t, int64_t ts) {
    storeRead(cs, t, ts);
    batch.emit("threadRead", apiThreadReadEvent{t, ts});
  };
  for (const auto& row : table.KSUpdateReadReceipt) {
    const std::string t = threadID(row->ThreadKey);
    const std::string reader = decimal(row->ContactId);
    store_->SetReadReceipt(t, reader, row->ReadWatermarkTimestampMs);
    // The user's own receipt means that the chat was read elsewhere, so it moves the chat's read
    // position; a receipt of another member is only announced.
    if (reader == self) {
      log_.Debug("Read on another device (KSUpdateReadReceipt)",
                 {platform::log::Str("thread", t), platform::log::Int("ts", row->ReadWatermarkTimestampMs)});
      read(t, row->ReadWatermarkTimestampMs);
    } else {
      batch.emit("readReceipt", apiReadReceiptEvent{t, reader, row->ReadWatermarkTimestampMs});
    }
  }
  for (const auto& row : table.KSMarkThreadRead) read(threadID(row->ThreadKey), row->LastReadWatermarkTimestampMs);
  for (const auto& row : table.KSUpdateDeliveryReceipt) {
    const std::string user = decimal(row->ContactId);
    // The user's own deliveries are of no interest here, and a watermark of zero or less carries
    // no time to store.
    if (user == self || row->DeliveredWatermarkTimestampMs <= 0) continue;
    const std::string t = threadID(row->ThreadKey);
    store_->SetDeliveryReceipt(t, user, row->DeliveredWatermarkTimestampMs);
    batch.emit("deliveryReceipt", apiDeliveryReceiptEvent{t, user, row->DeliveredWatermarkTimestampMs});
  }
  for (const auto& row : table.KSMarkThreadReadV2) read(threadID(row->ThreadKey), row->LastReadWatermarkTimestampMs);
}

}  // namespace core
