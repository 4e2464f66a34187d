// The application's own search index: one SQLite file of the main account's
// chats and text messages. The application writes it (app/system's
// SpotlightIndex); the desktop's search provider (this folder's program) only
// reads it, also while the application is not running.
//
// The file holds message texts: it is made owner-only (0600) and written with
// secure deletion, so deleted texts are overwritten in the file. Matching is
// against folded copies (case folded, accents removed) kept beside each text;
// a trigram index over the messages' folded copies finds the candidates of
// terms of three characters or more, so a search does not read every message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::sql {
class Database;
}

namespace search_provider {

inline constexpr char kIndexFileName[] = "SearchIndex.db";
// The most results one search answers.
inline constexpr size_t kMaxResults = 50;

// `s` case folded and without accents, as texts and search terms are
// compared; invalid UTF-8 is folded as it is.
std::string Fold(std::string_view s);

struct ChatRow {
  std::string threadID;
  std::string name;
  int64_t lastActivity = 0;               // Unix milliseconds
  std::optional<std::string> thumbnail;   // PNG bytes
  bool operator==(const ChatRow&) const = default;
};

struct MessageRow {
  std::string identifier;  // thread ID, "|", message ID
  std::string threadID;
  std::string chatName;    // the chat's display name
  std::string body;
  int64_t date = 0;        // Unix milliseconds
  bool operator==(const MessageRow&) const = default;
};

// Read and write access for the application.
class IndexWriter {
 public:
  // Opens (creating when missing) the index file, owner-only.
  static platform::Result<std::unique_ptr<IndexWriter>> Open(const std::filesystem::path& file);
  ~IndexWriter();

  platform::Status deleteAllChats();
  // Adds the chats, replacing those of the same thread.
  platform::Status putChats(std::span<const ChatRow> chats);
  platform::Status deleteChats(std::span<const std::string> threadIDs);
  platform::Status deleteAllMessages();
  // Adds the messages, replacing those of the same identifier.
  platform::Status putMessages(std::span<const MessageRow> messages);

  platform::sql::Database& database() { return *db_; }

 private:
  explicit IndexWriter(std::unique_ptr<platform::sql::Database> db);
  std::unique_ptr<platform::sql::Database> db_;
};

// One search result: a chat or a message.
struct ResultID {
  enum class Kind { chat, message };
  Kind kind = Kind::chat;
  std::string threadID;
  std::string messageID;  // message results only
  bool operator==(const ResultID&) const = default;
};
// The text form handed to the desktop: "chat:" + thread ID, or "message:" +
// thread ID + "|" + message ID; none for anything else.
std::string ResultText(const ResultID& id);
std::optional<ResultID> ParseResult(std::string_view text);

struct ResultMeta {
  std::string id;  // the text form
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> thumbnail;  // PNG bytes
  bool operator==(const ResultMeta&) const = default;
};

// Read-only access for the search provider.
class IndexReader {
 public:
  // Fails when the file does not exist; never creates or changes it.
  static platform::Result<std::unique_ptr<IndexReader>> Open(const std::filesystem::path& file);
  ~IndexReader();

  // The results whose texts hold every term (folded; empty terms ignored):
  // chats whose name holds them, newest activity first, then messages whose
  // body or chat name holds each term, newest first; at most `limit` in all.
  // No terms: no results.
  platform::Result<std::vector<ResultID>> search(const std::vector<std::string>& terms,
                                                 size_t limit = kMaxResults);
  // The names, descriptions and thumbnails of results still in the index, in
  // the order asked; unknown results are left out.
  platform::Result<std::vector<ResultMeta>> metas(const std::vector<std::string>& ids);

 private:
  explicit IndexReader(std::unique_ptr<platform::sql::Database> db);
  std::unique_ptr<platform::sql::Database> db_;
};

}  // namespace search_provider
