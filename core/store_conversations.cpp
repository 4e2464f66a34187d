// The chat records sent to the app (Conversation, Conversations), built from
// the app database. Each kind of read (members, settings, contacts, unread
// state, a snippet from the messages) runs one compiled statement for all
// the chats of a call.
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/store.h"
#include "core/store_cache.h"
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

// Unread when the others' newest message is past the read mark and no own
// message came at or after it. Only the messages from that one on are
// searched, not the chat's whole history.
struct unreadState {
  std::optional<int64_t> othersNewest;
  bool ownAfter = false;
};

// The per-chat settings a record shows, by the prefix of their keys (see kinds_).
enum settingKind { kColors, kEmoji, kPinned, kUnread, kSettingKinds };

// One call's records: a pass over the rows takes what each row and the
// memory give, and notes what must be read; each kind of read then runs over
// the chats that need it; a last pass completes the records.
class conversationsBuilder {
 public:
  conversationsBuilder(Store& store, Database& db, Cache& cache, platform::Clock& clock, std::vector<threadRow>& rows,
                       const std::string& selfID)
      : store_(store), db_(db), cache_(cache), clock_(clock), rows_(rows), self_(selfID) {}

  // Requires the connection lock.
  std::vector<apiConversation> Build() {
    std::vector<std::string> ids;
    ids.reserve(rows_.size());
    for (const auto& t : rows_) ids.push_back(t.ID);
    members_ = store_.ParticipantsOf(ids);
    kv_ = cache_.KeyValues();
    for (auto& kind : kinds_) kind.any = cache_.AnyKeyOfKind(kind.prefix);
    cache_.UnreadFor(self_);

    out_.resize(rows_.size());
    hasOther_.resize(rows_.size());
    unread_.resize(rows_.size());
    contactOf_.resize(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
      const bool anyMessage = cache_.MayHaveMessages(rows_[i].ID);
      const bool sticker = fromRow(i);
      snippetFromMessages(i, sticker, anyMessage);
      fromSettings(i);
      addMembers(i);
      noteUnread(i, anyMessage);
    }
    readContacts();
    readOthersNewest();
    readOwnAfter();
    for (size_t i = 0; i < rows_.size(); ++i) finish(i);
    return std::move(out_);
  }

 private:
  // The row's own fields; its texts move into the record (its ID and snippet
  // sender are read again later). Tells whether its snippet stands for a sticker.
  bool fromRow(size_t i) {
    threadRow& t = rows_[i];
    apiConversation& c = out_[i];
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
    c.isMuted = t.MuteUntil == -1 || t.MuteUntil > clock_.NowMillis();
    c.requestList = t.RequestList();
    return sticker;
  }

  // A sticker's snippet is the newest message's text; an empty snippet is
  // that of the newest message that is not a system one.
  void snippetFromMessages(size_t i, bool sticker, bool anyMessage) {
    const std::string& id = rows_[i].ID;
    apiConversation& c = out_[i];
    if (sticker) {
      std::optional<Statement> st;
      if (anyMessage) {
        st = Query(db_, "SELECT text, sender_id FROM messages WHERE thread_id = ? ORDER BY timestamp DESC LIMIT 1", id);
      }
      if (st && Next(*st) && !st->ColumnView(0).empty()) {
        c.snippet = st->ColumnText(0);
        c.snippetSenderID = st->ColumnText(1);
      } else {
        c.snippet = "Sticker";
      }
    }
    if (c.snippet.empty() && anyMessage) {
      auto st = Query(db_,
                      "SELECT text, sender_id, attachments, is_unsent FROM messages WHERE thread_id = ? AND is_system = 0 "
                      "ORDER BY timestamp DESC LIMIT 1",
                      id);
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
  }

  // A setting of the chat, looked up in the key-value copy through one key
  // buffer without a copy of the value; read from the file when there is no
  // copy. A kind of setting that no chat has is not looked up.
  const std::string& setting(settingKind kind, const std::string& id) {
    static const std::string kNoValue;
    const auto& [prefix, any] = kinds_[kind];
    if (!any) return kNoValue;
    key_.assign(prefix);
    key_ += id;
    if (!kv_) return fromFile_ = store_.Get(key_);
    auto it = kv_->find(key_);
    return it != kv_->end() ? it->second : kNoValue;
  }

  void fromSettings(size_t i) {
    const std::string& id = rows_[i].ID;
    apiConversation& c = out_[i];
    if (const auto& colors = setting(kColors, id); !colors.empty()) c.bubbleColors = platform::Split(colors, ",");
    if (const auto& emoji = setting(kEmoji, id); !emoji.empty()) c.quickEmoji = emoji;
    c.pinnedMessageIDs = PinnedIDs(setting(kPinned, id));
  }

  // The chat's members; a one-to-one chat whose members are all self needs its contact.
  void addMembers(size_t i) {
    apiConversation& c = out_[i];
    if (auto it = members_.find(rows_[i].ID); it != members_.end()) {
      c.participants.reserve(it->second.size());
      for (auto& m : it->second) {
        apiParticipant& p = c.participants.emplace_back();
        p.id = std::move(m.UserID);
        p.name = std::move(m.Name);
        p.avatarURL = std::move(m.AvatarURL);
        p.readWatermark = m.ReadWatermark;
        p.deliveredWatermark = m.DeliveredWatermark;
        if (p.id != self_) hasOther_[i] = 1;
      }
    }
    if (!c.isGroup && !hasOther_[i]) needContact_.push_back(i);
  }

  // The unread state of a chat whose activity is past its read mark and not
  // its own: from memory when kept, else noted for the reads below.
  void noteUnread(size_t i, bool anyMessage) {
    const threadRow& t = rows_[i];
    const bool encrypted = out_[i].isEncrypted;
    if (!((t.LastRead > 0 || !t.SnippetSenderID.empty()) && t.LastActivity > t.LastRead && t.SnippetSenderID != self_)) {
      return;
    }
    if (!anyMessage) {
      unread_[i] = unreadState{};  // no newest message of others
    } else if (const unreadView* view = cache_.KnownUnread(t.ID, encrypted); view && view->known) {
      // No query, unless the own messages from the others' newest on are not known.
      unreadState u;
      u.othersNewest = view->othersNewest;
      if (view->ownKnown) u.ownAfter = view->ownNewest.has_value();
      unread_[i] = u;
    } else {
      (encrypted ? unreadEncrypted_ : unreadPlain_).push_back(i);
    }
  }

  // A one-to-one chat without another member shows its contact: the chat's ID
  // is the person's. Known contacts come from memory; the rest are read and
  // kept. The kept entries stay where they are while this runs.
  void readContacts() {
    std::optional<Statement> st;
    for (size_t i : needContact_) {
      const std::string& id = rows_[i].ID;
      if (auto* known = cache_.KnownContact(id)) {
        if (*known) contactOf_[i] = &**known;
        continue;
      }
      if (!st) st = Query(db_, "SELECT name, avatar_url FROM contacts WHERE id = ?1", id);
      if (!st || !st->Bind(1, id)) break;
      auto r = st->Step();
      if (!r) break;  // a failed read is not "no contact": not kept
      std::optional<contactFields> c;
      if (*r) c = contactFields{st->ColumnText(0), st->ColumnText(1)};
      st->Reset();
      contactOf_[i] = cache_.ContactRead(id, std::move(c));
    }
  }

  // The others' newest message of each chat (the query is a bare MAX, which
  // SQLite answers from the end of the chat's index).
  void readOthersNewest() {
    for (bool encrypted : {false, true}) {
      const auto& list = encrypted ? unreadEncrypted_ : unreadPlain_;
      if (list.empty()) continue;
      auto st = Query(db_,
                      "SELECT MAX(timestamp) FROM messages WHERE thread_id = ?1 AND sender_id <> ?2 AND is_system = 0 "
                      "AND (?3 = 0 OR ox_sender <> '')",
                      rows_[list.front()].ID, self_, encrypted);
      if (!st) continue;
      for (size_t i : list) {
        const std::string& id = rows_[i].ID;
        st->Reset();
        if (!st->Bind(1, id)) break;
        if (!Next(*st)) continue;
        unreadState u;
        if (!st->ColumnIsNull(0)) u.othersNewest = st->ColumnInt64(0);
        unread_[i] = u;
        cache_.UnreadRead(id, encrypted, u.othersNewest);
      }
    }
  }

  // Whether an own message came at or after the others' newest, where that
  // is past the read mark and memory does not have it.
  void readOwnAfter() {
    std::optional<Statement> own;
    for (size_t i = 0; i < rows_.size(); ++i) {
      const threadRow& t = rows_[i];
      std::optional<unreadState>& u = unread_[i];
      if (!u || !u->othersNewest || *u->othersNewest <= t.LastRead) continue;
      unreadView* kept = cache_.KnownUnread(t.ID, out_[i].isEncrypted);
      if (kept && (!kept->known || kept->othersNewest != u->othersNewest)) kept = nullptr;
      if (kept && kept->ownKnown) continue;
      if (!own) {
        own = Query(db_, "SELECT MAX(timestamp) FROM messages WHERE thread_id = ?1 AND timestamp >= ?2 AND sender_id = ?3",
                    t.ID, *u->othersNewest, self_);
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
  }

  // The name and picture the others give, and the unread count.
  void finish(size_t i) {
    const threadRow& t = rows_[i];
    apiConversation& c = out_[i];
    // The others: the members that are not self, or the contact added here.
    bool contactOnly = false;
    if (!c.isGroup && !hasOther_[i]) {
      apiParticipant& p = c.participants.emplace_back();
      p.id = t.ID;
      if (const contactFields* known = contactOf_[i]) {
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
        if (p.id != self_ && !f(p)) return;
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

    if (c.avatarURL.empty() && !c.isGroup && (contactOnly || hasOther_[i])) {
      forOthers([&](const apiParticipant& o) {
        c.avatarURL = o.avatarURL;  // the first of them
        return false;
      });
    }

    if (const std::optional<unreadState>& u = unread_[i]) {
      if (u->othersNewest) {
        c.unreadCount = *u->othersNewest > t.LastRead && !u->ownAfter ? 1 : 0;
      } else {
        c.unreadCount = c.isEncrypted ? 0 : 1;
      }
    }
    if (!setting(kUnread, t.ID).empty()) c.unreadCount = 1;
  }

  Store& store_;
  Database& db_;
  Cache& cache_;
  platform::Clock& clock_;
  std::vector<threadRow>& rows_;
  const std::string& self_;
  std::vector<apiConversation> out_;

  std::unordered_map<std::string, std::vector<participantRow>> members_;
  const std::unordered_map<std::string, std::string>* kv_ = nullptr;  // null: settings come from the file
  std::string key_, fromFile_;  // buffers of setting()
  // The kinds of setting a record shows, and whether any chat has one of each kind.
  struct kindOfSetting {
    std::string_view prefix;
    bool any = true;
  };
  std::array<kindOfSetting, kSettingKinds> kinds_{{{"colors:"}, {"emoji:"}, {"pinned:"}, {"unread:"}}};

  // Per row: whether a member other than self was listed; its unread state;
  // the contact it shows (null: none known).
  std::vector<char> hasOther_;
  std::vector<std::optional<unreadState>> unread_;
  std::vector<const contactFields*> contactOf_;
  std::vector<size_t> needContact_;  // rows of one-to-one chats whose members are all self
  std::vector<size_t> unreadPlain_;  // rows whose unread state is read from their messages
  std::vector<size_t> unreadEncrypted_;
};

}  // namespace

apiConversation Store::Conversation(const threadRow& t, const std::string& selfID) {
  return std::move(Conversations({t}, selfID).front());
}

std::vector<apiConversation> Store::Conversations(std::vector<threadRow> rows, const std::string& selfID) {
  if (rows.empty()) return {};
  auto lock = db_->Lock();
  return conversationsBuilder(*this, *db_, *cache_, *clock_, rows, selfID).Build();
}

}  // namespace core
