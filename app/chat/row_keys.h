// Stable keys of the chat's rows, compared across reloads to animate what
// changed: message keys (the pending ID while a sent message has one, so it
// keeps its key when the service confirms it), the keys of the send-status
// rows, the keys of every row, the rows that newly appeared, and which message
// each reader's receipt stands under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/chat_rows.h"
#include "app/chat/text_index.h"

namespace app::chat {

// The message's pending ID when it has one, else its ID.
const std::string& messageKey(const ChatMessage& message);

inline constexpr char kTypingKey[] = "typing";

// Whether the row is a message row with the message key `key`, or the typing
// row and `key` is kTypingKey.
bool rowHasKey(const Row& row, std::string_view key);

// Row index -> key of the status rows: a trailing caption gets "status:" +
// text + ":" + the key of the last message row above it, a not-delivered row
// "status:notDelivered:" + that key (empty before any message row).
std::map<size_t, std::string> statusKeys(const std::vector<Row>& rows);

// The rows whose keys and places statusKeys and readerPositions read (the
// status rows and the readers rows), in row order, kept across merged
// reloads: a merge moves those outside its hunks and looks for them in the
// hunks' new rows alone, so a reload of a long chat does not read every row.
class MarkedRows {
 public:
  MarkedRows() = default;
  explicit MarkedRows(const std::vector<Row>& rows);
  // `rows` are the rows after a merge (mergeRows) whose hunks are `hunks`,
  // and this object was made of the rows before it.
  void merge(const std::vector<Row>& rows, std::span<const RowsHunk> hunks);

  const std::vector<size_t>& indices() const { return indices_; }
  // statusKeys(rows) and readerPositions(rows), from the marked rows and the
  // rows above them up to the nearest message row.
  std::map<size_t, std::string> statusKeys(const std::vector<Row>& rows) const;
  std::map<std::string, std::string> readerPositions(const std::vector<Row>& rows) const;

 private:
  std::vector<size_t> indices_;
};

class KeyCounts;

// One key per row: the status key where there is one, else by case
// ("separator:" + text, "caption:" + text, "poll:" + message ID, the message
// key, "readers:" + the ID of the last message row above, "restore",
// "loading", "typing"). A key seen again further down gets "#1", then "#2"...
// Made at every reload over thousands of rows, so the keys sit in one buffer.
class RowKeys {
 public:
  RowKeys() = default;
  explicit RowKeys(const std::vector<Row>& rows);
  // The keys of the rows [first, end) alone, equal to those all rows get:
  // made from these rows and, for repeats and the message row above, the
  // rows above them, of which only keys that may equal one of these are made
  // (so the rows in view cost what they are, not what the chat is). Given
  // `counts` (of all these rows), the repeats above are counted from them and
  // the rows below when those are fewer than the rows above.
  RowKeys(const std::vector<Row>& rows, size_t first, size_t end, const KeyCounts* counts = nullptr);

  // The rows with keys: [first(), first() + size()).
  size_t first() const { return first_; }
  size_t size() const { return ends_.size(); }
  bool covers(size_t row) const { return row >= first_ && row - first_ < size(); }
  std::string_view operator[](size_t row) const { return key(row - first_); }
  // Views of every key, valid while this object is unchanged (so not on a
  // temporary, whose keys would be gone once the views are used).
  std::vector<std::string_view> all() const&;
  std::vector<std::string_view> all() && = delete;

 private:
  std::string_view key(size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // Numbers the repeats, `above` holding each key's rows above these.
  void numberFrom(TextIndex<uint32_t>& above);
  // Writes the keys again with "#n" after those with a repeat number n.
  void numberRepeats(const std::vector<uint32_t>& suffix);

  size_t first_ = 0;
  std::string text_;          // the keys, one after another
  std::vector<size_t> ends_;  // where each row's key ends in text_
};

RowKeys rowKeys(const std::vector<Row>& rows);

// How many rows have each key before its repeat number, and how many of those
// are message or typing rows, kept across merged reloads from the hunks: the
// rows above a view and the rows shown before a merge are counted from it
// instead of being read again at each reload of a long chat.
class KeyCounts {
 public:
  KeyCounts() = default;
  explicit KeyCounts(const std::vector<Row>& rows);
  // Counts the rows [begin, end) besides those counted, which a count of
  // every row makes in slices.
  void count(const std::vector<Row>& rows, size_t begin, size_t end);
  // `rows` are the rows after `merge`, and this object counted those before it.
  void merge(const std::vector<Row>& rows, const RowsMerge& merge);

  // Rows with the key.
  size_t rows(std::string_view key) const;
  // Message rows with the message key, or the typing row for kTypingKey.
  bool hasMessageRow(std::string_view key) const;
  // The same keys with the same counts.
  bool operator==(const KeyCounts& other) const;

 private:
  // A key's rows. The key is a view of the message key in a message row's
  // payload, which `holder` keeps (rows share their payload when copied),
  // or of `owned` for the keys made from a row's parts.
  struct Count {
    uint32_t rows = 0, messageRows = 0;
    Row holder;
    std::unique_ptr<std::string> owned;
  };
  // Adds `by` (1 or -1) to the counts of `rows`, `lastMessage` the message
  // of the message row above them (null: none), left at that of their last.
  void add(std::span<const Row> rows, const ChatMessage*& lastMessage, int by);

  TextIndex<Count> counts_;
};

// The keys of the message and typing rows that are new since the rows
// `shown`, read from the bottom up to the first message row already shown.
// Empty for another chat, for a first showing (no message or typing row shown)
// and when it would hold more than three keys. At most five keys are looked
// up, each from the bottom of `shown`: no set of every shown key is made.
std::set<std::string> appearingKeys(const std::vector<Row>& rows, const std::vector<Row>& shown,
                                    bool sameThread);
// The same for rows merged into those shown (mergeRows): the rows shown were
// `rows` outside the merge's hunks and its removed rows within them;
// `nothingShown` tells whether they held no message or typing row.
std::set<std::string> appearingKeys(const std::vector<Row>& rows, const RowsMerge& merge, bool nothingShown);
// The same, `shown` the counts of the rows shown before the merge.
std::set<std::string> appearingKeys(const std::vector<Row>& rows, const KeyCounts& shown, bool nothingShown);

// Reader ID -> the ID of the last message row above that reader's readers
// row; readers with no message row above are left out.
std::map<std::string, std::string> readerPositions(const std::vector<Row>& rows);

}  // namespace app::chat
