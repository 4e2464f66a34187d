#include "search_provider/search_index.h"

#include <glib.h>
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
// Messages' folded texts are indexed by their trigrams (message_text, an
// index over messages.folded_text kept in step by the writer), so that a
// term of three or more characters finds its candidates without reading
// every message; the candidates are still matched byte for byte.
constexpr int kSchemaVersion = 2;
constexpr std::string_view kDropAll =
    "DROP TABLE IF EXISTS message_text; DROP TABLE IF EXISTS chats; DROP TABLE IF EXISTS messages;";
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS chats ("
    " thread_id TEXT PRIMARY KEY, name TEXT NOT NULL, folded_name TEXT NOT NULL,"
    " last_activity INTEGER NOT NULL, thumbnail BLOB);"
    "CREATE TABLE IF NOT EXISTS messages ("
    " identifier TEXT PRIMARY KEY, thread_id TEXT NOT NULL, chat_name TEXT NOT NULL, body TEXT NOT NULL,"
    " folded_text TEXT NOT NULL, date INTEGER NOT NULL);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS message_text USING fts5("
    " folded_text, content='messages', content_rowid='rowid', tokenize='trigram case_sensitive 1');";
// The fewest characters a term needs for the trigram index.
constexpr size_t kIndexedTermLength = 3;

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

// Whether the trigram index can find `term` (folded): three characters or
// more of valid UTF-8.
bool IndexedTerm(std::string_view term) {
  if (!g_utf8_validate(term.data(), static_cast<gssize>(term.size()), nullptr)) return false;
  return g_utf8_strlen(term.data(), static_cast<gssize>(term.size())) >= static_cast<glong>(kIndexedTermLength);
}

// `term` as one phrase of an index query: the trigram index finds the texts
// that hold it as a substring.
std::string Phrase(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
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

Status IndexWriter::deleteAllMessages() {
  return InTransaction(*db_, [&]() -> Status {
    if (auto st = db_->Exec("INSERT INTO message_text (message_text) VALUES ('delete-all')"); !st) return st;
    return db_->Exec("DELETE FROM messages");
  });
}

Status IndexWriter::putMessages(std::span<const MessageRow> messages) {
  std::map<std::string_view, std::string> foldedNames;  // a batch holds few chats
  bool replacedText = false;
  auto st = InTransaction(*db_, [&]() -> Status {
    for (const auto& m : messages) {
      auto name = foldedNames.find(m.chatName);
      if (name == foldedNames.end()) name = foldedNames.emplace(m.chatName, Fold(m.chatName)).first;
      std::string folded = FoldedText(name->second, m.body);
      auto old = db_->Cached("SELECT rowid, folded_text FROM messages WHERE identifier = ?1");
      if (!old) return std::unexpected(old.error());
      if (auto st = old->BindAll(m.identifier); !st) return st;
      auto found = old->Step();
      if (!found) return std::unexpected(found.error());
      std::optional<int64_t> rowid;
      bool sameText = false;
      if (*found) {
        rowid = old->ColumnInt64(0);
        sameText = old->ColumnView(1) == folded;
        if (!sameText) {
          auto unindex = db_->Cached(
              "INSERT INTO message_text (message_text, rowid, folded_text) VALUES ('delete', ?1, ?2)");
          if (!unindex) return std::unexpected(unindex.error());
          if (auto st = unindex->BindAll(*rowid, old->ColumnText(1)); !st) return st;
          if (auto st = unindex->Run(); !st) return st;
          replacedText = true;
        }
      }
      old = platform::sql::Statement();
      if (rowid) {
        auto update = db_->Cached(
            "UPDATE messages SET thread_id = ?2, chat_name = ?3, body = ?4, folded_text = ?5, date = ?6"
            " WHERE rowid = ?1");
        if (!update) return std::unexpected(update.error());
        if (auto st = update->BindAll(*rowid, m.threadID, m.chatName, m.body, folded, m.date); !st) return st;
        if (auto st = update->Run(); !st) return st;
      } else {
        auto insert = db_->Cached(
            "INSERT INTO messages (identifier, thread_id, chat_name, body, folded_text, date)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!insert) return std::unexpected(insert.error());
        if (auto st = insert->BindAll(m.identifier, m.threadID, m.chatName, m.body, folded, m.date); !st) return st;
        if (auto st = insert->Run(); !st) return st;
        rowid = db_->LastInsertRowID();
      }
      if (sameText) continue;
      auto index = db_->Cached("INSERT INTO message_text (rowid, folded_text) VALUES (?1, ?2)");
      if (!index) return std::unexpected(index.error());
      if (auto st = index->BindAll(*rowid, folded); !st) return st;
      if (auto st = index->Run(); !st) return st;
    }
    return platform::Ok();
  });
  if (!st || !replacedText) return st;
  // The trigrams of a replaced text stay in the index's older parts until
  // they are merged: merged now, so that the replaced text leaves the file.
  return db_->Exec("INSERT INTO message_text (message_text) VALUES ('optimize')");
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
  // `match`, when given, is bound after the limit.
  auto run = [&](std::string sql, const std::string* match, auto&& row) -> Status {
    auto stmt = db_->Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (size_t i = 0; i < folded.size(); ++i) {
      if (auto st = stmt->Bind(static_cast<int>(i) + 1, folded[i]); !st) return st;
    }
    if (auto st = stmt->Bind(limitParam, static_cast<int64_t>(limit - out.size())); !st) return st;
    if (match) {
      if (auto st = stmt->Bind(limitParam + 1, *match); !st) return st;
    }
    while (true) {
      auto more = stmt->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return platform::Ok();
      row(*stmt);
    }
  };
  auto chats = run("SELECT thread_id FROM chats" + TermConditions(folded.size(), "contains(folded_name, ?)", 1) +
                       " ORDER BY last_activity DESC LIMIT ?" + std::to_string(limitParam),
                   nullptr, [&](Statement& s) { out.push_back({ResultID::Kind::chat, s.ColumnText(0), {}}); });
  if (!chats) return std::unexpected(chats.error());
  if (out.size() >= limit) return out;
  // Terms long enough for the trigram index pick the candidates; every term
  // is then matched in each candidate as in a full scan.
  std::string phrases;
  for (const auto& f : folded) {
    if (!IndexedTerm(f)) continue;
    if (!phrases.empty()) phrases += " AND ";
    phrases += Phrase(f);
  }
  auto messages = run(
      "SELECT identifier, thread_id FROM messages" +
          TermConditions(folded.size(), "contains(folded_text, ?)", 1) +
          (phrases.empty() ? std::string()
                           : " AND rowid IN (SELECT rowid FROM message_text WHERE message_text MATCH ?" +
                                 std::to_string(limitParam + 1) + ")") +
          " ORDER BY date DESC LIMIT ?" + std::to_string(limitParam),
      phrases.empty() ? nullptr : &phrases, [&](Statement& s) {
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
