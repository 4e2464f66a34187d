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
  return std::move(Conversations({t}, selfID).front());
}

std::vector<apiConversation> Store::Conversations(std::vector<threadRow> rows, const std::string& selfID) {
  std::vector<apiConversation> out;
  if (rows.empty()) return out;
  auto lock = db_->Lock();

  // What the records need is read kind by kind, each kind with one compiled
  // statement stepped for every chat: members, contacts of one-to-one chats
  // and the unread state. Settings come from the key-value cache.
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& t : rows) ids.push_back(t.ID);
  auto members = ParticipantsOf(ids);
  // Settings are looked up in the key-value cache through one key buffer,
  // without a copy of the value; Get reads the file when the cache is not loaded.
  const bool kvCached = loadKeyValues();
  std::string key;
  static const std::string kNoValue;
  std::string fromFile;
  auto setting = [&](std::string_view prefix, const std::string& id) -> const std::string& {
    key.assign(prefix);
    key += id;
    if (!kvCached) return fromFile = Get(key);
    auto it = kv_.find(key);
    return it != kv_.end() ? it->second : kNoValue;
  };

  out.resize(rows.size());
  // Per row: whether a member other than self was listed. The others are the
  // members that are not self, or else the contact added below.
  std::vector<char> hasOther(rows.size());
  std::vector<size_t> needContact;    // rows of one-to-one chats whose members are all self
  std::vector<size_t> unreadPlain;    // rows whose unread state is read from their messages
  std::vector<size_t> unreadEncrypted;
  // The unread state the messages give, kept for one self ID.
  if (auto& known = knownRowsNow(); known.unreadSelf != selfID) {
    known.unread.clear();
    known.unreadSelf = selfID;
  }
  // Unread when the others' newest message is past the read mark and no own
  // message came at or after it. Only the messages from that one on are
  // searched, not the chat's whole history.
  struct unreadState {
    std::optional<int64_t> othersNewest;
    bool ownAfter = false;
  };
  std::vector<std::optional<unreadState>> unread(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // The row's texts move into the record; its ID and snippet sender are read again below.
    threadRow& t = rows[i];
    apiConversation& c = out[i];
    c.id = t.ID;
    c.hasCustomName = !t.Name.empty();
    c.name = std::move(t.Name);
    c.avatarURL = std::move(t.AvatarURL);
    const bool sticker = t.Snippet == kStickerSnippet;
    c.snippet = ReplaceAll(std::move(t.Snippet), kServiceThumbsUp, kThumbsUp);
    c.snippetSenderID = t.SnippetSenderID;
    c.lastActivity = t.LastActivity;
    c.isGroup = !IsOneToOneType(t.Type);
    c.isEncrypted = IsEncryptedType(t.Type);
    c.isMarketplace = t.Type == 5;
    c.isMuted = t.MuteUntil == -1 || t.MuteUntil > nowMillis();
    c.requestList = t.RequestList();

    const bool anyMessage = mayHaveMessages(t.ID);
    if (sticker) {
      std::optional<Statement> st;
      if (anyMessage) {
        st = Query(*db_, "SELECT text, sender_id FROM messages WHERE thread_id = ? ORDER BY timestamp DESC LIMIT 1", t.ID);
      }
      if (st && Next(*st) && !st->ColumnView(0).empty()) {
        c.snippet = st->ColumnText(0);
        c.snippetSenderID = st->ColumnText(1);
      } else {
        c.snippet = "Sticker";
      }
    }

    if (c.snippet.empty() && anyMessage) {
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

    if (const auto& colors = setting("colors:", t.ID); !colors.empty()) c.bubbleColors = platform::Split(colors, ",");
    c.quickEmoji = setting("emoji:", t.ID);
    c.pinnedMessageIDs = PinnedIDs(setting("pinned:", t.ID));

    if (auto it = members.find(t.ID); it != members.end()) {
      c.participants.reserve(it->second.size());
      for (auto& m : it->second) {
        apiParticipant& p = c.participants.emplace_back();
        p.id = std::move(m.UserID);
        p.name = std::move(m.Name);
        p.avatarURL = std::move(m.AvatarURL);
        p.readWatermark = m.ReadWatermark;
        p.deliveredWatermark = m.DeliveredWatermark;
        if (p.id != selfID) hasOther[i] = 1;
      }
    }
    if (!c.isGroup && !hasOther[i]) needContact.push_back(i);

    if ((t.LastRead > 0 || !t.SnippetSenderID.empty()) && t.LastActivity > t.LastRead && t.SnippetSenderID != selfID) {
      if (!anyMessage) {
        unread[i] = unreadState{};  // no newest message of others
      } else if (auto it = known_.unread.find(t.ID); it != known_.unread.end() && it->second.views[c.isEncrypted].known) {
        // The store keeps this chat's state: no query, unless the own messages
        // from the others' newest on are not known.
        const unreadView& view = it->second.views[c.isEncrypted];
        unreadState u;
        u.othersNewest = view.othersNewest;
        if (view.ownKnown) u.ownAfter = view.ownNewest.has_value();
        unread[i] = u;
      } else {
        (c.isEncrypted ? unreadEncrypted : unreadPlain).push_back(i);
      }
    }
  }

  // A one-to-one chat without another member shows its contact: the chat's ID
  // is the person's. Known contacts (name and picture) come from memory; the
  // rest are read and kept. The kept entries stay where they are while this runs.
  std::vector<const contactFields*> contactOf(rows.size(), nullptr);
  {
    auto& known = knownRowsNow().contacts;
    std::optional<Statement> st;
    for (size_t i : needContact) {
      const std::string& id = rows[i].ID;
      if (auto it = known.find(id); it != known.end()) {
        if (it->second) contactOf[i] = &*it->second;
        continue;
      }
      if (!st) st = Query(*db_, "SELECT name, avatar_url FROM contacts WHERE id = ?1", id);
      if (!st || !st->Bind(1, id)) break;
      auto r = st->Step();
      if (!r) break;  // a failed read is not "no contact": not kept
      std::optional<contactFields> c;
      if (*r) c = contactFields{st->ColumnText(0), st->ColumnText(1)};
      st->Reset();
      auto& kept = known.insert_or_assign(id, std::move(c)).first->second;
      if (kept) contactOf[i] = &*kept;
    }
  }

  // The others' newest message of each chat (the query is a bare MAX, which
  // SQLite answers from the end of the chat's index), then whether an own
  // message came at or after it where that is past the read mark.
  for (bool encrypted : {false, true}) {
    const auto& list = encrypted ? unreadEncrypted : unreadPlain;
    if (list.empty()) continue;
    auto st = Query(*db_,
                    "SELECT MAX(timestamp) FROM messages WHERE thread_id = ?1 AND sender_id <> ?2 AND is_system = 0 "
                    "AND (?3 = 0 OR ox_sender <> '')",
                    rows[list.front()].ID, selfID, encrypted);
    if (!st) continue;
    for (size_t i : list) {
      const std::string& id = rows[i].ID;
      st->Reset();
      if (!st->Bind(1, id)) break;
      if (!Next(*st)) continue;
      unreadState u;
      if (!st->ColumnIsNull(0)) u.othersNewest = st->ColumnInt64(0);
      unread[i] = u;
      unreadView& kept = knownRowsNow().unread[id].views[encrypted];
      kept = unreadView{};
      kept.known = true;
      kept.othersNewest = u.othersNewest;
    }
  }
  // The newest own message at or after the others' newest, where that is
  // past the read mark and the store does not keep it.
  std::optional<Statement> own;
  for (size_t i = 0; i < rows.size(); ++i) {
    const threadRow& t = rows[i];
    std::optional<unreadState>& u = unread[i];
    if (!u || !u->othersNewest || *u->othersNewest <= t.LastRead) continue;
    unreadView* kept = nullptr;
    if (auto k = known_.unread.find(t.ID); k != known_.unread.end()) {
      kept = &k->second.views[out[i].isEncrypted];
      if (!kept->known || kept->othersNewest != u->othersNewest) kept = nullptr;
    }
    if (kept && kept->ownKnown) continue;
    if (!own) {
      own = Query(*db_, "SELECT MAX(timestamp) FROM messages WHERE thread_id = ?1 AND timestamp >= ?2 AND sender_id = ?3",
                  t.ID, *u->othersNewest, selfID);
    } else {
      own->Reset();
      if (!own->Bind(1, t.ID) || !own->Bind(2, *u->othersNewest)) own.reset();
    }
    if (own && Next(*own)) {
      u->ownAfter = !own->ColumnIsNull(0);
      if (kept) {
        kept->ownKnown = true;
        kept->ownNewest.reset();
        if (u->ownAfter) kept->ownNewest = own->ColumnInt64(0);
      }
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const threadRow& t = rows[i];
    apiConversation& c = out[i];
    // The others: the members that are not self, or the contact added here.
    bool contactOnly = false;
    if (!c.isGroup && !hasOther[i]) {
      apiParticipant& p = c.participants.emplace_back();
      p.id = t.ID;
      if (const contactFields* known = contactOf[i]) {
        p.name = known->name;
        p.avatarURL = known->avatarURL;
      }
      contactOnly = true;
    }
    auto forOthers = [&](auto&& f) {
      if (contactOnly) {
        f(c.participants.back());
        return;
      }
      for (const auto& p : c.participants) {
        if (p.id != selfID && !f(p)) return;
      }
    };

    if (!c.hasCustomName) {
      std::vector<std::string> names;
      forOthers([&](const apiParticipant& o) {
        if (!o.name.empty()) names.push_back(o.name);
        return true;
      });
      c.name = names.empty() ? "Unknown" : platform::Join(names, ", ");
    }

    if (c.avatarURL.empty() && !c.isGroup && (contactOnly || hasOther[i])) {
      forOthers([&](const apiParticipant& o) {
        c.avatarURL = o.avatarURL;  // the first of them
        return false;
      });
    }

    if (const std::optional<unreadState>& u = unread[i]) {
      if (u->othersNewest) {
        c.unreadCount = *u->othersNewest > t.LastRead && !u->ownAfter ? 1 : 0;
      } else {
        c.unreadCount = c.isEncrypted ? 0 : 1;
      }
    }
    if (!setting("unread:", t.ID).empty()) c.unreadCount = 1;
  }
  return out;
}

std::vector<apiMessage> Store::APIMessages(std::vector<messageRow> rows, const std::string& selfID) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.ID);
  auto reactions = ReactionLists(ids);
  auto cards = pollCardMessages();
  std::unordered_map<std::string, std::set<std::string>> pinned;  // per chat, read once

  std::vector<apiMessage> out;
  out.reserve(rows.size());
  for (size_t row = 0; row < rows.size(); ++row) {
    messageRow& r = rows[row];
    apiMessage& m = out.emplace_back();
    m.id = std::move(r.ID);
    m.threadID = std::move(r.ThreadID);
    m.senderID = std::move(r.SenderID);
    m.isFromMe = m.senderID == selfID;
    m.isSystem = r.IsSystem;
    m.text = std::move(r.Text);
    m.timestamp = r.Timestamp;
    m.attachments.reserve(r.Attachments.size());
    for (auto& a : r.Attachments) m.attachments.push_back(static_cast<apiAttachment&&>(std::move(a)));
    m.replyTo = std::move(r.ReplyTo);
    m.reactions = std::move(reactions[row]);
    m.status = std::move(r.Status);
    m.isUnsent = r.IsUnsent;
    m.isEdited = r.IsEdited;
    m.mentions = std::move(r.Mentions);

    auto pins = pinned.find(m.threadID);
    if (pins == pinned.end()) {
      auto list = PinnedMessageIDs(m.threadID);
      pins = pinned.emplace(m.threadID, std::set<std::string>(list.begin(), list.end())).first;
    }
    m.isPinned = pins->second.contains(m.id);

    classifyLocationAttachments(m.attachments);

    bool hasPoll = false;
    for (auto& a : m.attachments) {
      if (a.kind != "poll" || !a.poll || a.poll->id.empty()) continue;
      hasPoll = true;
      apiPoll poll = *a.poll;
      if (Get("pollcard:" + poll.id) == m.id) {
        completePoll(m.threadID, poll, selfID);
      } else {
        poll = apiPoll{};
        poll.id = a.poll->id;
        poll.question = a.poll->question;
      }
      a.poll = std::move(poll);
    }
    if (!hasPoll) {
      if (auto card = cards.find(m.id); card != cards.end()) {
        apiPoll poll;
        poll.id = card->second;
        poll.question = Get("pollq:" + poll.id);
        if (poll.question.empty()) poll.question = quotedText(m.text);
        completePoll(m.threadID, poll, selfID);
        apiAttachment a;
        a.id = "poll-" + poll.id;
        a.kind = "poll";
        a.title = poll.question;
        a.poll = std::move(poll);
        m.attachments.push_back(std::move(a));
      }
    }

    if (r.IsEdited) m.previousTexts = PreviousTexts(m.id);
  }
  return out;
}

}  // namespace core
