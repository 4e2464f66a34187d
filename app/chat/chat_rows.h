// The rows of a chat's table, computed from the chat's messages and the
// chat view's state as plain values: time separators, captions, poll cards,
// grouped message rows with their layout records, read-receipt rows, the send
// status under the user's last message, the restore or loading row at the
// top, the notice of a message request and the typing row. buildRows keeps no
// state and changes nothing; the chat view calls it on every reload.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/row.h"

namespace app::text {
class DateTexts;
}

namespace app::chat {

// What buildRows reads. The pointed-to values belong to the caller and must
// outlive the call.
struct RowInputs {
  // The shown thread, and its conversation as the store gives it (nicknames
  // applied); either missing gives no rows.
  std::optional<std::string> threadID;
  const Conversation* conversation = nullptr;
  // The thread's loaded messages, oldest first.
  std::span<const ChatMessage> messages;
  // The signed-in account's user ID; none when signed out.
  std::optional<std::string> accountID;
  // Who types in the thread now (null: nobody), and until when the typing row
  // lingers after typing stopped.
  const std::set<std::string>* typing = nullptr;
  std::optional<int64_t> typingLingerUntil;  // ms
  int64_t now = 0;                           // ms
  // In-chat search results: present (even empty) while results are shown.
  std::optional<std::span<const ChatMessage>> searchResults;
  // IDs of messages whose earlier versions are expanded (null: none).
  const std::set<std::string>* expandedEdits = nullptr;
  double contentWidth = 0;  // of the chat's scroll view
  bool hasMoreHistory = false;  // older history exists before the oldest loaded message
  // The web history importer's answers for the thread.
  bool isPending = false;
  bool canImportEarlier = false;
  bool needsRestore = false;
  app::text::DateTexts* dateTexts = nullptr;  // required: the date texts of separators
};

inline constexpr int64_t kGroupingGap = 300'000;     // ms: a run of one sender breaks at this gap
inline constexpr int64_t kSeparatorGap = 3'600'000;  // ms: a time separator above a longer gap

std::vector<Row> buildRows(const RowInputs& in);

// What a build keeps of a chat's rows so that a later change of the chat's
// messages can be merged into them (mergeRows) instead of building them all:
// where each message's rows start, the read receipts and poll updates the
// rows show, and what every message row took from outside the messages.
struct RowsMemo {
  bool valid = false;
  std::string threadID;
  size_t top = 0;              // rows above the messages' rows
  std::vector<size_t> starts;  // message i's first row (counted from `top`), then the end of the messages' rows
  std::map<size_t, std::vector<Participant>> readers;
  std::vector<uint8_t> pollUpdates;  // per message: a poll update (bytes, which a page in front moves at once)
  std::map<std::string, std::string> latestPollUpdate;  // poll ID -> message ID
  // The layouts' and separators' inputs besides the messages.
  bool isGroup = false;
  std::optional<std::vector<std::string>> bubbleColors;
  std::vector<Participant> senders;  // without their read and delivery marks
  std::set<std::string> expandedEdits;
  double bubbleWidth = 0;
  const app::text::DateTexts* dates = nullptr;
  int64_t day = 0;  // of `now`, on the wall clock
  // A build in slices: the messages before `from` and the last
  // `unbuiltBack` ones have no rows yet (their starts are those of the first
  // and after the last message built), and the row above the messages and
  // those under them wait for them.
  size_t from = 0;
  size_t unbuiltBack = 0;
};

// The same rows, remembering in `memo` what mergeRows needs.
std::vector<Row> buildRows(const RowInputs& in, RowsMemo& memo);
// The rows of the messages [from, end) alone (with the row above them when
// `from` is 0 and those under them when `end` is the last): a stretch of
// what buildRows gives, the rest left to extendRows. Search results are
// built whole.
std::vector<Row> buildRows(const RowInputs& in, RowsMemo& memo, size_t from, size_t end);

// A stretch of rows that a merge replaced: the old rows [oldBegin, oldEnd)
// became the new rows [newBegin, newEnd).
struct RowsHunk {
  size_t oldBegin, oldEnd, newBegin, newEnd;
  bool operator==(const RowsHunk&) const = default;
};
struct RowsMerge {
  std::vector<RowsHunk> hunks;  // in row order
  std::vector<Row> removed;     // the old rows of the hunks, in row order
};

// Brings `rows`, built with `memo` from the chat's messages as they were, to
// what buildRows(in) gives now, where only messages in the middle changed:
// the first `front` and the last `back` messages of `in.messages` are those
// of before. Only the rows of the changed messages and of their neighbours
// are built, with the rows above and below the messages, the read receipts
// that moved, the poll updates that begin or stop to show (a poll shows its
// latest update only) and the rows between. None, with `rows` and `memo`
// untouched, when the rows must be built anew: another chat, search results,
// another layout width, theme, sender names, expanded edits or day, or a
// change that reaches messages a build in slices has not built.
std::optional<RowsMerge> mergeRows(std::vector<Row>& rows, RowsMemo& memo, const RowInputs& in, size_t front,
                                   size_t back);

// Puts the rows of up to `count` more messages of a build in slices in front
// of `rows` (the row above the messages once they are all there), or once
// those are all there after them (the rows under the messages once they are
// all there): one hunk of new rows. None, with `rows` and `memo` untouched,
// when nothing is left to build, the chat's messages are not those the memo
// knows or the rows must be built anew (as for mergeRows).
std::optional<RowsMerge> extendRows(std::vector<Row>& rows, RowsMemo& memo, const RowInputs& in, size_t count);

// The index of the first message row whose message `id` (not its pending ID)
// is the given one.
std::optional<size_t> rowIndex(const std::vector<Row>& rows, std::string_view messageID);

// The notice under a message request; `accountID` none when signed out.
std::string requestNotice(const Conversation& conversation, const std::optional<std::string>& accountID);

// The first attachment poll of a message (the first attachment that carries
// one), or null.
const Poll* firstPoll(const ChatMessage& message);
// A system message whose poll has no options: an update of a poll shown elsewhere.
bool isPollUpdate(const ChatMessage& message);

}  // namespace app::chat
