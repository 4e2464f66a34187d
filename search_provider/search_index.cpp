#include "search_provider/search_index.h"

#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "platform/sql/sql.h"
#include "platform/text/text.h"

namespace search_provider {
namespace {

using platform::Result;
using platform::Status;
using platform::sql::Database;
using platform::sql::Statement;

// The index is rebuilt by the application from the chats and the core, so a
// file of another layout is emptied rather than upgraded.
constexpr int kSchemaVersion = 1;
constexpr std::string_view kDropAll = "DROP TABLE IF EXISTS chats; DROP TABLE IF EXISTS messages;";
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS chats ("
    " thread_id TEXT PRIMARY KEY, name TEXT NOT NULL, folded_name TEXT NOT NULL,"
    " last_activity INTEGER NOT NULL, thumbnail BLOB);"
    "CREATE TABLE IF NOT EXISTS messages ("
    " identifier TEXT PRIMARY KEY, thread_id TEXT NOT NULL, chat_name TEXT NOT NULL, body TEXT NOT NULL,"
    " folded_text TEXT NOT NULL, date INTEGER NOT NULL);";

constexpr std::string_view kChatPrefix = "chat:";
constexpr std::string_view kMessagePrefix = "message:";

// Runs `fn` in one transaction: all of it is written or none.
template <class Fn>
Status InTransaction(Database& db, Fn&& fn) {
  auto txn = platform::sql::Transaction::Begin(db, platform::sql::Transaction::Mode::kImmediate);
  if (!txn) return std::unexpected(txn.error());
  if (auto st = fn(); !st) {
    platform::IgnoreError(txn->Rollback(), "the write's own failure is the one reported");
    return st;
  }
  return txn->Commit();
}

Status RunEach(Database& db, std::string_view sql, std::span<const std::string> values) {
  return InTransaction(db, [&]() -> Status {
    for (const auto& v : values) {
      auto stmt = db.Cached(sql);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto st = stmt->BindAll(v); !st) return st;
      if (auto st = stmt->Run(); !st) return st;
    }
    return platform::Ok();
  });
}

// " AND ..." for each term: `clause` with "?" standing for the term's parameter.
std::string TermConditions(size_t terms, std::string_view clause, int first) {
  std::string out;
  for (size_t i = 0; i < terms; ++i) {
    std::string param = "?" + std::to_string(first + static_cast<int>(i));
    out += i == 0 ? " WHERE (" : " AND (";
    std::string_view rest = clause;
    for (size_t at; (at = rest.find('?')) != std::string_view::npos; rest.remove_prefix(at + 1)) {
      out.append(rest.substr(0, at)).append(param);
    }
    out.append(rest).append(")");
  }
  return out;
}

// What a message's terms are matched in: its chat's name and its body,
// folded, apart by a separator that neither holds, so no term spans both.
constexpr char kSeparator = '\x1f';
std::string FoldedText(const std::string& foldedChatName, std::string_view body) {
  std::string name = foldedChatName;
  std::string text = Fold(body);
  std::replace(name.begin(), name.end(), kSeparator, ' ');
  std::replace(text.begin(), text.end(), kSeparator, ' ');
  return name + kSeparator + text;
}

// contains(text, term): whether `term` occurs in `text`, as bytes (glibc's
// memmem, much faster than instr's comparison at every position).
void ContainsFunction(sqlite3_context* ctx, int, sqlite3_value** args) {
  const void* text = sqlite3_value_text(args[0]);
  const void* term = sqlite3_value_text(args[1]);
  int textSize = sqlite3_value_bytes(args[0]);
  int termSize = sqlite3_value_bytes(args[1]);
  if (!text || !term) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  sqlite3_result_int(ctx, ::memmem(text, static_cast<size_t>(textSize), term, static_cast<size_t>(termSize)) != nullptr);
}

}  // namespace

namespace {
bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
std::string FoldPiece(std::string_view s) {
  auto stripped = platform::text::StripAccents(s);
  return platform::text::SimpleFold(stripped ? *stripped : std::string(s));
}
}  // namespace

std::string Fold(std::string_view s) {
  // Plain ASCII only needs lower-casing; the rest goes word by word, since
  // nothing composes across a space, so only words with other characters
  // take the slow path.
  std::string out;
  out.reserve(s.size());
  for (size_t start = 0; start <= s.size();) {
    size_t end = s.find(' ', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view word = s.substr(start, end - start);
    if (IsASCII(word)) {
      for (char c : word) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      out += FoldPiece(word);
    }
    if (end < s.size()) out += ' ';
    start = end + 1;
  }
  return out;
}

// ---- writer ----

IndexWriter::IndexWriter(std::unique_ptr<Database> db) : db_(std::move(db)) {}
IndexWriter::~IndexWriter() = default;

Result<std::unique_ptr<IndexWriter>> IndexWriter::Open(const std::filesystem::path& file) {
  platform::sql::OpenOptions options;
  // Write-ahead logging, synced at checkpoints only: the index is rebuilt
  // from the chats and the core, so a write lost to a power cut costs nothing
  // but a later write, and readers (the search provider) never block it.
  options.wal = true;
  options.file_mode = 0600;
  options.pragmas = {{"secure_delete", "ON"}, {"synchronous", "NORMAL"}};
  auto db = Database::Open(file.string(), options);
  if (!db) return platform::Fail(platform::Wrapf(db.error(), "couldn't open the search index: %w"));
  // A file made earlier with other bits is made owner-only too.
  if (::chmod(file.c_str(), 0600) != 0) return platform::Fail("couldn't make the search index owner-only");
  auto version = (*db)->Prepare("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  auto row = version->Step();
  if (!row) return std::unexpected(row.error());
  const bool current = *row && version->ColumnInt64(0) == kSchemaVersion;
  version = platform::sql::Statement();
  if (!current) {
    if (auto st = (*db)->Exec(kDropAll); !st) return std::unexpected(st.error());
  }
  if (auto st = (*db)->Exec(kSchema); !st) return std::unexpected(st.error());
  if (!current) {
    if (auto st = (*db)->Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)); !st) {
      return std::unexpected(st.error());
    }
  }
  return std::unique_ptr<IndexWriter>(new IndexWriter(std::move(*db)));
}

Status IndexWriter::deleteAllChats() { return db_->Exec("DELETE FROM chats"); }

Status IndexWriter::putChats(std::span<const ChatRow> chats) {
  return InTransaction(*db_, [&]() -> Status {
    for (const auto& c : chats) {
      auto stmt = db_->Cached(
          "INSERT OR REPLACE INTO chats (thread_id, name, folded_name, last_activity, thumbnail)"
          " VALUES (?1, ?2, ?3, ?4, ?5)");
      if (!stmt) return std::unexpected(stmt.error());
      std::optional<platform::sql::Blob> thumbnail;
      if (c.thumbnail) thumbnail = platform::sql::Blob{*c.thumbnail};
      if (auto st = stmt->BindAll(c.threadID, c.name, Fold(c.name), c.lastActivity, thumbnail); !st) return st;
      if (auto st = stmt->Run(); !st) return st;
    }
    return platform::Ok();
  });
}

Status IndexWriter::deleteChats(std::span<const std::string> threadIDs) {
  return RunEach(*db_, "DELETE FROM chats WHERE thread_id = ?1", threadIDs);
}

Status IndexWriter::deleteAllMessages() { return db_->Exec("DELETE FROM messages"); }

Status IndexWriter::putMessages(std::span<const MessageRow> messages) {
  std::map<std::string_view, std::string> foldedNames;  // a batch holds few chats
  return InTransaction(*db_, [&]() -> Status {
    for (const auto& m : messages) {
      auto name = foldedNames.find(m.chatName);
      if (name == foldedNames.end()) name = foldedNames.emplace(m.chatName, Fold(m.chatName)).first;
      auto stmt = db_->Cached(
          "INSERT OR REPLACE INTO messages (identifier, thread_id, chat_name, body, folded_text, date)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto st = stmt->BindAll(m.identifier, m.threadID, m.chatName, m.body, FoldedText(name->second, m.body), m.date);
          !st) {
        return st;
      }
      if (auto st = stmt->Run(); !st) return st;
    }
    return platform::Ok();
  });
}

// ---- result identifiers ----

std::string ResultText(const ResultID& id) {
  if (id.kind == ResultID::Kind::chat) return std::string(kChatPrefix) + id.threadID;
  return std::string(kMessagePrefix) + id.threadID + "|" + id.messageID;
}

std::optional<ResultID> ParseResult(std::string_view text) {
  if (text.starts_with(kChatPrefix)) {
    text.remove_prefix(kChatPrefix.size());
    if (text.empty()) return std::nullopt;
    return ResultID{ResultID::Kind::chat, std::string(text), {}};
  }
  if (text.starts_with(kMessagePrefix)) {
    text.remove_prefix(kMessagePrefix.size());
    auto bar = text.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == text.size()) return std::nullopt;
    return ResultID{ResultID::Kind::message, std::string(text.substr(0, bar)), std::string(text.substr(bar + 1))};
  }
  return std::nullopt;
}

// ---- reader ----

IndexReader::IndexReader(std::unique_ptr<Database> db) : db_(std::move(db)) {}
IndexReader::~IndexReader() = default;

Result<std::unique_ptr<IndexReader>> IndexReader::Open(const std::filesystem::path& file) {
  platform::sql::OpenOptions options;
  options.wal = false;
  options.create = false;
  options.read_only = true;
  auto db = Database::Open(file.string(), options);
  if (!db) return platform::Fail(platform::Wrapf(db.error(), "couldn't open the search index: %w"));
  if (sqlite3_create_function_v2((*db)->handle(), "contains", 2,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, ContainsFunction,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    return platform::Fail((*db)->LastError("couldn't add the search function"));
  }
  return std::unique_ptr<IndexReader>(new IndexReader(std::move(*db)));
}

Result<std::vector<ResultID>> IndexReader::search(const std::vector<std::string>& terms, size_t limit) {
  std::vector<std::string> folded;
  for (const auto& t : terms) {
    auto f = Fold(t);
    std::replace(f.begin(), f.end(), kSeparator, ' ');  // as in the texts
    if (!f.empty()) folded.push_back(std::move(f));
  }
  std::vector<ResultID> out;
  if (folded.empty() || limit == 0) return out;
  const int limitParam = static_cast<int>(folded.size()) + 1;
  // The statement's text depends only on the number of terms; the terms are bound.
  auto run = [&](std::string sql, auto&& row) -> Status {
    auto stmt = db_->Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (size_t i = 0; i < folded.size(); ++i) {
      if (auto st = stmt->Bind(static_cast<int>(i) + 1, folded[i]); !st) return st;
    }
    if (auto st = stmt->Bind(limitParam, static_cast<int64_t>(limit - out.size())); !st) return st;
    while (true) {
      auto more = stmt->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return platform::Ok();
      row(*stmt);
    }
  };
  auto chats = run("SELECT thread_id FROM chats" + TermConditions(folded.size(), "contains(folded_name, ?)", 1) +
                       " ORDER BY last_activity DESC LIMIT ?" + std::to_string(limitParam),
                   [&](Statement& s) { out.push_back({ResultID::Kind::chat, s.ColumnText(0), {}}); });
  if (!chats) return std::unexpected(chats.error());
  if (out.size() >= limit) return out;
  auto messages = run(
      "SELECT identifier, thread_id FROM messages" +
          TermConditions(folded.size(), "contains(folded_text, ?)", 1) +
          " ORDER BY date DESC LIMIT ?" + std::to_string(limitParam),
      [&](Statement& s) {
        std::string_view identifier = s.ColumnView(0);
        std::string_view thread = s.ColumnView(1);
        // The identifier is the thread ID, "|", the message ID.
        if (!identifier.starts_with(thread) || identifier.size() <= thread.size() + 1) return;
        out.push_back({ResultID::Kind::message, std::string(thread), std::string(identifier.substr(thread.size() + 1))});
      });
  if (!messages) return std::unexpected(messages.error());
  return out;
}

Result<std::vector<ResultMeta>> IndexReader::metas(const std::vector<std::string>& ids) {
  std::vector<ResultMeta> out;
  auto thumbnailOf = [&](const std::string& threadID) -> Result<std::optional<std::string>> {
    auto stmt = db_->Cached("SELECT thumbnail FROM chats WHERE thread_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->BindAll(threadID); !st) return std::unexpected(st.error());
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    return stmt->ColumnOptBlob(0);
  };
  for (const auto& text : ids) {
    auto id = ParseResult(text);
    if (!id) continue;
    if (id->kind == ResultID::Kind::chat) {
      auto stmt = db_->Cached("SELECT name, thumbnail FROM chats WHERE thread_id = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto st = stmt->BindAll(id->threadID); !st) return std::unexpected(st.error());
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) continue;
      out.push_back({text, stmt->ColumnText(0), std::nullopt, stmt->ColumnOptBlob(1)});
      continue;
    }
    ResultMeta meta;
    {
      auto stmt = db_->Cached("SELECT chat_name, body FROM messages WHERE identifier = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto st = stmt->BindAll(id->threadID + "|" + id->messageID); !st) return std::unexpected(st.error());
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) continue;
      meta = {text, stmt->ColumnText(0), stmt->ColumnText(1), std::nullopt};
    }
    auto thumbnail = thumbnailOf(id->threadID);
    if (!thumbnail) return std::unexpected(thumbnail.error());
    meta.thumbnail = std::move(*thumbnail);
    out.push_back(std::move(meta));
  }
  return out;
}

}  // namespace search_provider
