// The app database ("app.db"): one SQLite connection holding contacts, chats
// (threads) and their members, messages with reactions, poll tables and a
// key-value table. Every statement on the file is issued by a Store operation.
//
// Failure rules: writes ignore failures and reads give the empty value (empty
// text, 0, no row, an empty list); OpenStore and Wipe report errors, and the
// writes run by Atomically report theirs through it.
//
// Concurrency: operations may be called from any thread. Each holds the
// connection's lock for its whole run, so statements never interleave and a
// read-modify-write (pins, edit history, poll votes, attachment paths) is not
// lost to a concurrent one. As nothing else uses the connection, SQLite's own
// per-call mutex is left out.
//
// Durability: the file runs in WAL mode with synchronous=NORMAL (so does the
// encrypted transport's e2ee.db, opened by the core). A crash of the program
// never corrupts it or loses a commit; a power failure can lose only the last
// commits, which the service sends again. Statements then pay no fsync each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/api.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace platform::sql {
class Database;
class Statement;
}  // namespace platform::sql

namespace core::storeimpl {
class Cache;
}  // namespace core::storeimpl

namespace core {

// Thread type numbers of the service that the store tests.
bool IsOneToOneType(int64_t type);  // 1, 7, 10, 13, 15, 201
bool IsEncryptedType(int64_t type);  // 15 (one-to-one), 16 (group)
inline constexpr int64_t kEncryptedOneToOneType = 15;
inline constexpr int64_t kEncryptedGroupType = 16;
inline bool IsEncryptedOneToOneType(int64_t type) { return type == kEncryptedOneToOneType; }
inline bool IsEncryptedGroupType(int64_t type) { return type == kEncryptedGroupType; }

// One row of the threads table.
struct threadRow {
  std::string ID;
  std::string DVKey;
  int64_t Type = 1;
  std::string Name;
  std::string AvatarURL;
  std::string Snippet;
  std::string SnippetSenderID;
  int64_t LastActivity = 0;
  int64_t LastRead = 0;
  std::string Folder;
  int64_t MuteUntil = 0;  // -1: for ever
  bool HasMoreBefore = false;

  // "spam" for folder "other", "mayKnow" for "pending", else empty.
  std::string RequestList() const;
  bool IsRequest() const { return !RequestList().empty(); }
  // Whether the chat is listed (types 6 and 17 and folders other than
  // "", "inbox", "e2ee_cutover", "other", "pending" are not).
  bool Visible() const;
};

// A chat member read with its contact.
struct participantRow {
  std::string UserID;
  std::string Name;  // nickname, else the contact's name
  std::string AvatarURL;
  int64_t ReadWatermark = 0;
  int64_t DeliveredWatermark = 0;
};

// Bytes written in JSON as standard padded Base64; absent bytes as null.
struct Base64Bytes {
  std::optional<std::string> bytes;
  bool empty() const { return !bytes.has_value(); }
  bool operator==(const Base64Bytes&) const = default;
};

}  // namespace core

namespace platform::json {
template <>
void Write<core::Base64Bytes>(Writer& w, const core::Base64Bytes& v);
template <>
Status Read<core::Base64Bytes>(const Node* n, core::Base64Bytes& out, std::string_view field);
}  // namespace platform::json

namespace core {

// What the encrypted transport needs to download an attachment's media.
struct oxMediaInfo {
  std::string type;  // media type name of the encrypted-media scheme
  Base64Bytes key;
  Base64Bytes sha256;
  Base64Bytes encSHA256;
  std::string directPath;

  const std::string& GetDirectPath() const { return directPath; }
  std::string GetMediaKey() const { return key.bytes.value_or(""); }
  std::string GetFileSHA256() const { return sha256.bytes.value_or(""); }
  std::string GetFileEncSHA256() const { return encSHA256.bytes.value_or(""); }
  const std::string& GetMediaType() const { return type; }

  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("type", &oxMediaInfo::type), Field("key", &oxMediaInfo::key),
                      Field("sha256", &oxMediaInfo::sha256), Field("encSHA256", &oxMediaInfo::encSHA256),
                      Field("directPath", &oxMediaInfo::directPath)};
  }
};

// An attachment as stored: the app's record plus encrypted-media references.
struct storedAttachment : apiAttachment {
  std::optional<oxMediaInfo> ox;
  std::optional<oxMediaInfo> thumbnailOX;
  // Embedded thumbnail of an incoming encrypted video; kept in memory only.
  std::string embeddedThumbnail;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple_cat(apiAttachment::JsonFields(),
                          std::tuple{Field("ox", &storedAttachment::ox, kOmitEmpty),
                                     Field("thumbnailOX", &storedAttachment::thumbnailOX, kOmitEmpty)});
  }
};

// One row of the messages table.
struct messageRow {
  std::string ID;
  std::string ThreadID;
  std::string SenderID;
  int64_t Timestamp = 0;
  std::string Text;
  bool IsSystem = false;
  std::optional<apiReply> ReplyTo;
  std::vector<storedAttachment> Attachments;
  std::string Status;
  bool IsUnsent = false;
  bool IsEdited = false;
  std::string OTID;
  std::string OXChat;
  std::string OXSender;
  std::vector<apiMention> Mentions;

  // The first attachment with that ID, or null.
  storedAttachment* attachment(std::string_view id);
};

// An entry of a chat's pinned list.
struct pinnedEntry {
  std::string id;
  int64_t ts = 0;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("id", &pinnedEntry::id), Field("ts", &pinnedEntry::ts)};
  }
};

// A poll option with its voters, newest vote first.
struct pollOptionRow {
  std::string ID;
  std::string Text;
  int64_t VotingTS = 0;
  int64_t CreationTS = 0;
  std::vector<std::string> Voters;
};

class Store;

// Opens (creating when needed) the database file at `path`, creates the
// schema and runs the upgrades.
platform::Result<std::unique_ptr<Store>> OpenStore(const std::string& path);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Time source for pins pinned "now" and for mute state (tests set a fake one).
  void SetClock(std::shared_ptr<platform::Clock> clock);

  // ---- key-value table ----
  // Deletes every row of every table; the first failure is returned.
  platform::Status Wipe();
  // Runs `writes` (Store operations) in one transaction: one commit for all
  // of them. Holds the connection lock meanwhile, so other threads' statements
  // wait. When no transaction can be begun the writes still run, one by one.
  platform::Status InTransaction(const std::function<void()>& writes);
  // Runs `writes` (Store operations) in one transaction that commits only
  // when every write in it succeeded, and reports whether it did. The
  // transaction is begun for writing at once, so a file that another writer
  // holds past the store's wait fails here and runs nothing; after a write
  // failed, the later writes are not run and everything is rolled back, as
  // after a failed commit. Not nested in another transaction.
  platform::Status Atomically(const std::function<void()>& writes);
  // Inside the writes of Atomically, on its task: the failure of the first of
  // them that failed so far (the rest then do not run); none elsewhere.
  std::optional<platform::Error> WriteFailure() const;
  std::string Get(const std::string& key);
  void Set(const std::string& key, const std::string& value);
  void Delete(const std::string& key);
  // False only when no key begins with `kind` ("map:", "colors:"): a look-up
  // of a chat's key of that kind would find nothing.
  bool AnyKeyOfKind(std::string_view kind);
  // Removes the chat's "colors:", "emoji:" and "unread:" keys.
  void ForgetThreadSettings(const std::string& threadID);

  // ---- contacts ----
  void UpsertContact(const std::string& id, const std::string& name, const std::string& avatarURL);
  std::vector<apiParticipant> SearchContacts(const std::string& text, const std::string& selfID, int64_t limit);
  std::string ContactName(const std::string& id);
  std::string ContactAvatarURL(const std::string& id);
  // A contact whose picture URL contains the avatar key exactly; empty when none.
  std::string ContactByAvatarKey(const std::string& key);

  // ---- threads ----
  void PutThread(threadRow t);
  void EnsureThread(const std::string& id, int64_t type, const std::string& folder);
  std::optional<threadRow> GetThread(const std::string& id);
  // The stored chat's type and service key (dv_key), without copying the rest of its row.
  struct threadIdentity {
    int64_t Type = 0;
    std::string DVKey;
  };
  std::optional<threadIdentity> GetThreadIdentity(const std::string& id);
  // The stored chats among `ids`, in the order of `ids`; one compiled statement for all.
  std::vector<threadRow> GetThreads(const std::vector<std::string>& ids);
  // The same for a set of IDs, in its order (a change set's chats, not copied into a list).
  std::vector<threadRow> GetThreadsOf(const std::set<std::string>& ids);
  std::vector<threadRow> ListThreads();
  // The request chat with the oldest activity: (thread ID, last activity), or ("", 0).
  std::pair<std::string, int64_t> OldestRequest(const std::string& list, bool encrypted);
  std::vector<std::string> ThreadsWithoutPreview(int64_t type);
  void DeleteThread(const std::string& id);
  void BumpThread(const std::string& id, int64_t ts, const std::string& snippet, const std::string& senderID);
  void SetThreadLatest(const std::string& id, int64_t ts, const std::string& snippet, const std::string& senderID);
  void SetThreadSnippetIfEmpty(const std::string& id, const std::string& snippet);
  void SetThreadLastRead(const std::string& id, int64_t ts);
  void SetThreadType(const std::string& id, int64_t type);
  void SetThreadFolder(const std::string& id, const std::string& folder);
  void SetThreadDVKey(const std::string& id, const std::string& key);
  void SetThreadName(const std::string& id, const std::string& name);
  void SetThreadAvatar(const std::string& id, const std::string& url);
  void SetThreadMute(const std::string& id, int64_t until);
  void SetThreadSnippet(const std::string& id, const std::string& snippet, const std::string& senderID);
  void SetThreadHasMoreBefore(const std::string& id, bool more);

  // ---- participants ----
  void AddParticipant(const std::string& threadID, const std::string& userID, const std::string& nickname,
                      int64_t readWatermark);
  void EnsureParticipant(const std::string& threadID, const std::string& userID);
  void EnsureEncryptedDirectThread(const std::string& otherID, const std::string& selfID);
  void RemoveParticipant(const std::string& threadID, const std::string& userID);
  // Removes the members not in `userIDs`; true when any was removed.
  bool KeepParticipants(const std::string& threadID, const std::vector<std::string>& userIDs);
  std::vector<std::string> ThreadsWithParticipant(const std::string& userID);
  void SetReadWatermark(const std::string& threadID, const std::string& userID, int64_t ts);
  void SetDeliveredWatermark(const std::string& threadID, const std::string& userID, int64_t ts);
  // A read or delivery receipt: raises the user's watermark. A chat stored as
  // a group gains no member by it: a receipt from someone who is not (or no
  // longer) a member changes nothing. Other chats gain the missing member.
  void SetReadReceipt(const std::string& threadID, const std::string& userID, int64_t ts);
  void SetDeliveryReceipt(const std::string& threadID, const std::string& userID, int64_t ts);
  // The time of the newest of these messages stored in the chat; 0 for none.
  int64_t NewestMessageTimestamp(const std::string& threadID, const std::vector<std::string>& messageIDs);
  std::vector<participantRow> Participants(const std::string& threadID);
  // The members of each of the chats, by thread ID; one compiled statement for all.
  std::unordered_map<std::string, std::vector<participantRow>> ParticipantsOf(const std::vector<std::string>& threadIDs);

  // ---- messages ----
  void PutMessage(const messageRow& m);
  // The same, taking the row's contents: a running transaction keeps them
  // for its own reads instead of a copy.
  void PutMessage(messageRow&& m);
  std::optional<messageRow> GetMessage(const std::string& id);
  // The chat, sender and text of a message, read without its JSON columns.
  struct messageHead {
    std::string ThreadID;
    std::string SenderID;
    std::string Text;
  };
  // Within a transaction, a message it stored answers from memory.
  std::optional<messageHead> MessageHead(const std::string& id);
  // As MessageHead, for a message that `senderID` sent: none for another sender's.
  std::optional<messageHead> MessageHeadFrom(const std::string& id, const std::string& senderID);
  // (message ID, OTID) of the stored messages among `ids` that have an OTID;
  // one query per hundred IDs.
  std::vector<std::pair<std::string, std::string>> MessageOTIDs(const std::vector<std::string>& ids);
  // The stored messages among `ids`, in no fixed order; one query per hundred IDs.
  std::vector<messageRow> GetMessages(const std::vector<std::string>& ids);
  // Stores `m` as PutMessage does when no message has its ID yet and gives
  // true (`m` is taken; a failed write counts as done, as in PutMessage).
  // When one has, writes nothing, leaves `m` as it is and gives false, with
  // `stored` set to what a new delivery keeps of the stored version: its ID,
  // chat, sender, time, system and edited flags, encrypted sender and
  // attachments (none when that read fails).
  bool PutNewMessage(messageRow& m, std::optional<messageRow>& stored);
  // Runs a query of the program's own that selects the fifteen message
  // columns in table order, with `args` bound to its parameters.
  // `complete` (when given) is set when the query ran to its end.
  std::vector<messageRow> queryMessages(std::string_view sql, const std::vector<std::variant<int64_t, std::string>>& args,
                                        bool* complete = nullptr);
  // Messages below `before` (no bound when 0 or less), the newest `limit`
  // (negative: all), returned oldest first.
  std::vector<messageRow> ListMessages(const std::string& threadID, int64_t before, int64_t limit);
  std::vector<messageRow> AllMessages(const std::string& threadID);
  int64_t MessageCount(const std::string& threadID);
  // (timestamp, message ID) of the thread's oldest message, or (0, "").
  std::pair<int64_t, std::string> OldestMessage(const std::string& threadID);
  int64_t OldestEncryptedMessage(const std::string& threadID);
  // Stores an edit; gives the thread ID when the thread's snippet followed it.
  std::string EditMessage(const std::string& id, const std::string& text);
  std::vector<std::string> PreviousTexts(const std::string& id);
  void UnsendMessage(const std::string& id);
  void DeleteMessage(const std::string& id);
  void DeleteThreadMessages(const std::string& threadID);
  void SetAttachmentLocalPath(const std::string& messageID, const std::string& attachmentID, const std::string& path);
  void SetAttachmentPreviewURL(const std::string& messageID, const std::string& attachmentID, const std::string& url);

  // ---- reactions ----
  std::string Reaction(const std::string& messageID, const std::string& senderID);
  void SetReaction(const std::string& messageID, const std::string& senderID, const std::string& emoji, int64_t ts);
  // SetReaction that gives the emoji stored before, read under the same lock.
  std::string ReplaceReaction(const std::string& messageID, const std::string& senderID, const std::string& emoji,
                              int64_t ts);
  std::map<std::string, std::vector<apiReaction>> Reactions(const std::vector<std::string>& messageIDs);
  // The reactions of each of `messageIDs`, in the same order (none on a failed read).
  std::vector<std::vector<apiReaction>> ReactionLists(const std::vector<std::string>& messageIDs);

  // ---- pins ----
  std::vector<std::string> PinnedMessageIDs(const std::string& threadID);
  // Pins (at `ts`, or now when 0) or unpins a message; the list stays newest first.
  void SetPinned(const std::string& threadID, const std::string& messageID, bool pinned, int64_t ts);
  // Deletes the chat's pinned list and gives the IDs it held.
  std::vector<std::string> ClearPinned(const std::string& threadID);

  // ---- polls ----
  void PutPollOption(const std::string& pollID, const std::string& optionID, const std::string& text,
                     int64_t votingTS, int64_t creationTS);
  void AddPollVote(const std::string& pollID, const std::string& optionID, const std::string& voterID, int64_t ts);
  // Makes the voter's votes in the poll exactly `votes` (option ID -> time).
  void SetPollVotes(const std::string& pollID, const std::string& voterID, const std::map<std::string, int64_t>& votes);
  // Makes the option's voters exactly `voterIDs`; staying voters keep their times.
  void SetOptionVoters(const std::string& pollID, const std::string& optionID, const std::vector<std::string>& voterIDs,
                       int64_t ts);
  // The poll's options with their voters (also read by the poll sync).
  std::vector<pollOptionRow> pollOptions(const std::string& pollID);

  // ---- records for the app ----
  apiConversation Conversation(const threadRow& t, const std::string& selfID);
  // One record per row, same order. Each kind of read (members, settings,
  // contact, unread state, a snippet from the messages) runs one compiled
  // statement for all the chats.
  std::vector<apiConversation> Conversations(std::vector<threadRow> rows, const std::string& selfID);
  // One record per row, same order; no pendingID is set. The rows' contents
  // move into the records.
  std::vector<apiMessage> APIMessages(std::vector<messageRow> rows, const std::string& selfID);
  // The event records of the stored messages among `ids` (sorted, repeats
  // allowed), in ID order, each as APIMessages projects it; no pendingID is
  // set. A message the running transaction wrote, whose attachments need no
  // projection (no poll, shared location or encrypted media), is built from
  // the row it wrote, its JSON columns spliced in as stored; the others are
  // read and projected.
  std::vector<apiMessageEvent> MessageEvents(const std::vector<std::string>& ids, const std::string& selfID);

 private:
  // GetThreads of any list of IDs.
  template <class Ids>
  std::vector<threadRow> threadsOf(const Ids& ids);
  friend platform::Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
  // Reaches the parts below for the store's tests.
  friend struct storeTestPeer;
  explicit Store(std::unique_ptr<platform::sql::Database> db);
  int64_t nowMillis();
  // Rewrites call-log links as call attachments once per database (run by OpenStore).
  void convertCallLogLinks();
  // A chat's pinned list as stored, and its writing (absent when empty).
  std::vector<pinnedEntry> pinnedEntries(const std::string& threadID);
  void savePinned(const std::string& threadID, const std::vector<pinnedEntry>& entries);
  // Fills the poll's options, counts, percentages, own votes and voters.
  void completePoll(const std::string& threadID, apiPoll& poll, const std::string& selfID);
  // Card message ID -> poll ID.
  std::map<std::string, std::string> pollCardMessages();
  // PutMessage for a row given as an lvalue (copied) or an rvalue (its contents taken).
  template <class Row>
  void putMessage(Row&& m);
  void setAttachmentField(const std::string& messageID, const std::string& attachmentID,
                          std::string apiAttachment::*field, const std::string& value);
  // GetMessages from the file alone.
  std::vector<messageRow> readMessages(const std::vector<std::string>& ids);
  // Reads `ids` with `sql` (a chunk's statement, InChunkSQL) and `scan` per row.
  template <class Scan>
  std::vector<messageRow> readMessagesWith(const std::string& sql, const std::vector<std::string>& ids, Scan&& scan);
  // Whether the chat is stored and is not a one-to-one chat.
  bool isGroupThread(const std::string& threadID);

  std::unique_ptr<platform::sql::Database> db_;
  std::shared_ptr<platform::Clock> clock_;
  // The busiest writes, compiled once; under the connection lock, and gone before db_.
  struct keptWrites;
  std::unique_ptr<keptWrites> kept_;
  // What the store keeps in memory of the file, with the rules that keep it
  // true (store_cache.h); under the connection lock, and gone before db_.
  std::unique_ptr<storeimpl::Cache> cache_;
};

// Emoji presentation: a lone code point in U+2000..U+32FF gets U+FE0F appended.
std::string emojiPresentation(std::string_view emoji);
// The part of `text` between the first opening quotation mark and the last
// closing one after it, trimmed; empty when there is none.
std::string quotedText(std::string_view text);

}  // namespace core
