// The records sent to the app, built from the app database: a chat
// (Conversation) and a list of messages (APIMessages).
#include <set>
#include <unordered_map>

#include "core/location.h"
#include "core/store.h"
#include "core/store_internal.h"
#include "platform/base/strings.h"

namespace core {

using namespace storeimpl;

namespace {

// The service's private character for its thumbs-up sticker, and what the app shows for it.
constexpr std::string_view kServiceThumbsUp = "\U000F0000";
constexpr std::string_view kThumbsUp = "\U0001F44D";
// A snippet of one middle dot stands for a sticker.
constexpr std::string_view kStickerSnippet = "\u00B7";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

apiConversation Store::Conversation(const threadRow& t, const std::string& selfID) {
  auto members = Participants(t.ID);

  apiConversation c;
  c.id = t.ID;
  c.name = t.Name;
  c.avatarURL = t.AvatarURL;
  c.snippet = ReplaceAll(t.Snippet, kServiceThumbsUp, kThumbsUp);
  c.snippetSenderID = t.SnippetSenderID;
  c.lastActivity = t.LastActivity;
  c.isGroup = !IsOneToOneType(t.Type);
  c.isEncrypted = IsEncryptedType(t.Type);
  c.isMarketplace = t.Type == 5;
  c.isMuted = t.MuteUntil == -1 || t.MuteUntil > nowMillis();
  c.requestList = t.RequestList();

  if (t.Snippet == kStickerSnippet) {
    auto lock = db_->Lock();
    auto st = Query(*db_, "SELECT text, sender_id FROM messages WHERE thread_id = ? ORDER BY timestamp DESC LIMIT 1",
                    t.ID);
    if (st && Next(*st) && !st->ColumnView(0).empty()) {
      c.snippet = st->ColumnText(0);
      c.snippetSenderID = st->ColumnText(1);
    } else {
      c.snippet = "Sticker";
    }
  }

  if (c.snippet.empty()) {
    auto lock = db_->Lock();
    auto st = Query(*db_,
                    "SELECT text, sender_id, attachments, is_unsent FROM messages WHERE thread_id = ? AND is_system = 0 "
                    "ORDER BY timestamp DESC LIMIT 1",
                    t.ID);
    if (st && Next(*st)) {
      c.snippetSenderID = st->ColumnText(1);
      c.snippetUnsent = st->ColumnInt64(3) != 0;
      if (!c.snippetUnsent) {
        // snippetFor: the text, or "Attachment" for a message with attachments only.
        c.snippet = st->ColumnText(0);
        if (c.snippet.empty() && st->ColumnView(2) != "[]") c.snippet = "Attachment";
      }
    }
  }

  if (auto colors = Get("colors:" + t.ID); !colors.empty()) c.bubbleColors = platform::Split(colors, ",");
  c.quickEmoji = Get("emoji:" + t.ID);
  c.pinnedMessageIDs = PinnedMessageIDs(t.ID);

  std::vector<apiParticipant> others;
  for (auto& m : members) {
    apiParticipant p;
    p.id = std::move(m.UserID);
    p.name = std::move(m.Name);
    p.avatarURL = std::move(m.AvatarURL);
    p.readWatermark = m.ReadWatermark;
    p.deliveredWatermark = m.DeliveredWatermark;
    if (p.id != selfID) others.push_back(p);
    c.participants.push_back(std::move(p));
  }

  if (!c.isGroup && others.empty()) {
    apiParticipant p;
    p.id = t.ID;
    {
      auto lock = db_->Lock();
      auto st = Query(*db_, "SELECT name, avatar_url FROM contacts WHERE id = ?", t.ID);
      if (st && Next(*st)) {
        p.name = st->ColumnText(0);
        p.avatarURL = st->ColumnText(1);
      }
    }
    others.push_back(p);
    c.participants.push_back(std::move(p));
  }

  c.hasCustomName = !t.Name.empty();
  if (!c.hasCustomName) {
    std::vector<std::string> names;
    for (const auto& o : others) {
      if (!o.name.empty()) names.push_back(o.name);
    }
    c.name = names.empty() ? "Unknown" : platform::Join(names, ", ");
  }

  if (c.avatarURL.empty() && !c.isGroup && !others.empty()) c.avatarURL = others.front().avatarURL;

  if ((t.LastRead > 0 || !t.SnippetSenderID.empty()) && t.LastActivity > t.LastRead && t.SnippetSenderID != selfID) {
    auto lock = db_->Lock();
    auto othersNewest = Query(*db_,
                              "SELECT MAX(timestamp) FROM messages WHERE thread_id = ? AND sender_id <> ? "
                              "AND is_system = 0 AND (? = 0 OR ox_sender <> '')",
                              t.ID, selfID, c.isEncrypted);
    if (othersNewest && Next(*othersNewest)) {
      if (!othersNewest->ColumnIsNull(0)) {
        // Unread when the others' newest message is past the read mark and
        // no own message came at or after it. Only the messages from that
        // one on are searched, not the chat's whole history.
        const int64_t newest = othersNewest->ColumnInt64(0);
        c.unreadCount = 0;
        if (newest > t.LastRead) {
          auto ownAfter = QueryInt(*db_,
                                   "SELECT EXISTS (SELECT 1 FROM messages WHERE thread_id = ? AND timestamp >= ? "
                                   "AND sender_id = ?)",
                                   t.ID, newest, selfID);
          c.unreadCount = ownAfter.value_or(0) != 0 ? 0 : 1;
        }
      } else {
        c.unreadCount = c.isEncrypted ? 0 : 1;
      }
    }
  }
  if (!Get("unread:" + t.ID).empty()) c.unreadCount = 1;
  return c;
}

std::vector<apiMessage> Store::APIMessages(const std::vector<messageRow>& rows, const std::string& selfID) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.ID);
  auto reactions = Reactions(ids);
  auto cards = pollCardMessages();
  std::unordered_map<std::string, std::set<std::string>> pinned;  // per chat, read once

  std::vector<apiMessage> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    apiMessage m;
    m.id = r.ID;
    m.threadID = r.ThreadID;
    m.senderID = r.SenderID;
    m.isFromMe = r.SenderID == selfID;
    m.isSystem = r.IsSystem;
    m.text = r.Text;
    m.timestamp = r.Timestamp;
    m.attachments.reserve(r.Attachments.size());
    for (const auto& a : r.Attachments) m.attachments.push_back(static_cast<const apiAttachment&>(a));
    m.replyTo = r.ReplyTo;
    if (auto it = reactions.find(r.ID); it != reactions.end()) m.reactions = std::move(it->second);
    m.status = r.Status;
    m.isUnsent = r.IsUnsent;
    m.isEdited = r.IsEdited;
    m.mentions = r.Mentions;

    auto pins = pinned.find(r.ThreadID);
    if (pins == pinned.end()) {
      auto list = PinnedMessageIDs(r.ThreadID);
      pins = pinned.emplace(r.ThreadID, std::set<std::string>(list.begin(), list.end())).first;
    }
    m.isPinned = pins->second.contains(r.ID);

    classifyLocationAttachments(m.attachments);

    bool hasPoll = false;
    for (auto& a : m.attachments) {
      if (a.kind != "poll" || !a.poll || a.poll->id.empty()) continue;
      hasPoll = true;
      apiPoll poll = *a.poll;
      if (Get("pollcard:" + poll.id) == r.ID) {
        completePoll(r.ThreadID, poll, selfID);
      } else {
        poll = apiPoll{};
        poll.id = a.poll->id;
        poll.question = a.poll->question;
      }
      a.poll = std::move(poll);
    }
    if (!hasPoll) {
      if (auto card = cards.find(r.ID); card != cards.end()) {
        apiPoll poll;
        poll.id = card->second;
        poll.question = Get("pollq:" + poll.id);
        if (poll.question.empty()) poll.question = quotedText(r.Text);
        completePoll(r.ThreadID, poll, selfID);
        apiAttachment a;
        a.id = "poll-" + poll.id;
        a.kind = "poll";
        a.title = poll.question;
        a.poll = std::move(poll);
        m.attachments.push_back(std::move(a));
      }
    }

    if (r.IsEdited) m.previousTexts = PreviousTexts(r.ID);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace core
