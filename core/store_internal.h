// Helpers shared by the store's source files (not part of the store's interface).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "platform/base/strings.h"
#include "platform/json/json.h"
#include "platform/sql/sql.h"

namespace core::storeimpl {

using platform::sql::Database;
using platform::sql::Statement;

// The fifteen message columns in table order.
#define ORVANE_MESSAGE_COLUMNS \
  "id, thread_id, sender_id, timestamp, text, is_system, reply_to, attachments, status, is_unsent, is_edited, otid, ox_chat, ox_sender, mentions"
// The twelve thread columns in table order.
#define ORVANE_THREAD_COLUMNS                                                                              \
  "id, dv_key, thread_type, name, avatar_url, snippet, snippet_sender_id, last_activity, last_read, folder, " \
  "mute_until, has_more_before"

// A compiled statement with its arguments bound, ready to step; none on failure.
// The caller steps it later, when temporaries among the arguments may be gone,
// so they are copied.
template <class... A>
std::optional<Statement> Query(Database& db, std::string_view sql, const A&... args) {
  auto st = db.Cached(sql);
  if (!st) return std::nullopt;
  if (!st->BindAll(args...)) return std::nullopt;
  return std::move(*st);
}

// The checked transaction (Store::Atomically) that this thread runs, if any.
// It holds the connection lock for all of its statements, so they all run on
// this thread: a write that fails is noted here, and once one has failed the
// later writes of the transaction are not run.
struct writeCheck {
  std::optional<platform::Error> failure;
};
writeCheck*& CurrentWriteCheck();
// Whether a write may run: not once the checked transaction it belongs to failed.
inline bool WriteMayRun() {
  const writeCheck* check = CurrentWriteCheck();
  return !check || !check->failure;
}
// Notes a failed write (or a value that could not be encoded for one) in
// the running checked transaction; gives false.
inline bool WriteFailed(const platform::Error& err) {
  if (writeCheck* check = CurrentWriteCheck(); check && !check->failure) check->failure = err;
  return false;
}

// Runs a statement without result rows; tells whether it ran.
template <class... A>
bool Wrote(Database& db, std::string_view sql, const A&... args) {
  if (!WriteMayRun()) return false;
  auto st = db.Cached(sql);
  if (!st) return WriteFailed(st.error());
  if (auto bound = st->BindAllForThisCall(args...); !bound) return WriteFailed(bound.error());
  if (auto ran = st->Run(); !ran) return WriteFailed(ran.error());
  return true;
}

// Wrote without the answer. The Store's writes ignore failures and log
// nothing; only opening and wiping the store report errors.
template <class... A>
void Write(Database& db, std::string_view sql, const A&... args) {
  (void)Wrote(db, sql, args...);
}

// One of the store's busiest writes, compiled once and kept by the store, so
// that the statement cache is not searched by text. Its arguments are
// integers and texts. A run's texts outlive its steps, so they bind without a
// copy. A parameter whose value is the same integer as in the run before, or
// the empty text again, keeps its binding: SQLite keeps bindings across
// resets, and the empty text is bound from static storage. Every other
// parameter is bound anew, so nothing of an earlier run is read.
class KeptWrite {
 public:
  template <class... A>
  bool Run(Database& db, std::string_view sql, const A&... args) {
    if (!WriteMayRun()) return false;
    if (!st_.valid()) {
      auto prepared = db.Prepare(sql);
      // A statement whose parameters the arguments do not all cover is not kept.
      if (!prepared || prepared->ParameterCount() != static_cast<int>(sizeof...(A))) return Wrote(db, sql, args...);
      st_ = std::move(*prepared);
      last_.assign(sizeof...(A), binding{});
    }
    int index = 0;
    bool ok = (bind(++index, args) && ...);
    if (ok) {
      auto ran = st_.Run();
      if (!ran) WriteFailed(ran.error());
      ok = ran.has_value();
    } else {
      WriteFailed(db.LastError("bind"));
    }
    st_.Reset();
    if (!ok) last_.assign(last_.size(), binding{});  // what is bound is no longer known
    return ok;
  }

 private:
  // What a parameter is bound to, where a later run may keep it.
  struct binding {
    enum { kOther, kInteger, kEmptyText } kind = kOther;
    int64_t value = 0;
    bool operator==(const binding&) const = default;
  };

  template <class T>
  bool bind(int index, const T& v) {
    static_assert(std::is_integral_v<T> || std::is_same_v<T, std::string>, "kept writes bind integers and texts");
    binding& last = last_[static_cast<size_t>(index) - 1];
    binding now;  // what this value's binding may be kept as
    if constexpr (std::is_integral_v<T>) {
      now = {binding::kInteger, static_cast<int64_t>(v)};
    } else if (v.empty()) {
      now = {binding::kEmptyText, 0};
    }
    if (now.kind != binding::kOther && now == last) return true;
    last = {};
    bool bound;
    if constexpr (std::is_integral_v<T>) {
      bound = st_.Bind(index, now.value).has_value();
    } else {
      bound = st_.BindBorrowed(index, v.empty() ? std::string_view(kEmpty) : std::string_view(v)).has_value();
    }
    if (!bound) return false;
    last = now;
    return true;
  }

  static constexpr char kEmpty[] = "";
  Statement st_;
  std::vector<binding> last_;
};

// Steps once: true with a row, false when done or failed.
inline bool Next(Statement& st) {
  auto r = st.Step();
  return r && *r;
}

// First column of the first row as text / integer; none when there is no row or the read fails.
template <class... A>
std::optional<std::string> QueryText(Database& db, std::string_view sql, const A&... args) {
  auto st = Query(db, sql, args...);
  if (!st || !Next(*st)) return std::nullopt;
  return st->ColumnText(0);
}

template <class... A>
std::optional<int64_t> QueryInt(Database& db, std::string_view sql, const A&... args) {
  auto st = Query(db, sql, args...);
  if (!st || !Next(*st)) return std::nullopt;
  return st->ColumnInt64(0);
}

// "?,?,...,?" with n placeholders.
std::string Placeholders(size_t n);

// `text` for a LIKE pattern with ESCAPE '\': its "\", "%" and "_" match only themselves.
std::string LikeEscaped(std::string_view text);

// The JSON text of a stored column; none when it cannot be written.
template <class T>
std::optional<std::string> Encode(const T& v) {
  std::string out;
  // Room for a short list's text, so that it is not moved while it grows.
  if constexpr (platform::json::IsVector<T>::value) {
    constexpr size_t kUsualList = 256;
    if (!v.empty()) out.reserve(kUsualList);
  }
  platform::json::Writer w(out);
  platform::json::Write(w, v);
  if (!w.ok()) return std::nullopt;
  return out;
}

// Largest number of IDs bound into one IN list.
inline constexpr size_t kMaxInList = 500;

// Runs `sql` once per value with the value bound to ?1 and `extra` to ?2 on,
// calling `row` for each result row. One compiled statement serves every value:
// in SQLite, point reads on a reused statement cost less than an IN list.
template <class F, class... A>
void ForEachValue(Database& db, std::string_view sql, const std::vector<std::string>& values, F&& row,
                  const A&... extra) {
  if (values.empty()) return;
  auto st = db.Cached(sql);
  if (!st) return;
  int index = 1;
  if (!(st->Bind(++index, extra) && ...)) return;
  for (const auto& v : values) {
    if (!st->Bind(1, v)) return;
    while (Next(*st)) row(*st);
    st->Reset();
  }
}

// The message IDs of a chat's stored pinned list (the "pinned:" value).
std::vector<std::string> PinnedIDs(const std::string& value);

threadRow ScanThread(const Statement& st);
messageRow ScanMessage(const Statement& st);
// Fills the message's reply, attachments and mentions from their stored JSON text.
void DecodeMessageColumns(messageRow& m, std::string_view reply, std::string_view attachments,
                          std::string_view mentions);

// True when the JSON text of `v` reads back into exactly `v` (the members its
// JSON form leaves out aside): every string is valid UTF-8, and every field
// left out or written as null has a default that reads the same. Doubles and
// types with a JSON form of their own are not judged: false.
template <class T>
bool ReadsBackAsIs(const T& v);

template <class T, class F>
bool FieldReadsBackAsIs(const T& v, const T& defaults, const F& f) {
  const auto& m = v.*(f.member);
  const auto& d = defaults.*(f.member);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (std::is_floating_point_v<M>) {
    return false;
  } else {
    if ((f.options & platform::json::kOmitEmpty) && platform::json::IsEmptyValue(m)) {
      return platform::json::IsEmptyValue(d);
    }
    if constexpr (platform::json::IsOptional<M>::value) {
      if (!m) return !d;
    }
    return ReadsBackAsIs(m);
  }
}

template <class T>
bool ReadsBackAsIs(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return platform::ValidUTF8(v);
  } else if constexpr (platform::json::IsOptional<T>::value) {
    return !v || ReadsBackAsIs(*v);
  } else if constexpr (platform::json::IsVector<T>::value) {
    for (const auto& e : v) {
      if (!ReadsBackAsIs(e)) return false;
    }
    return true;
  } else if constexpr (platform::json::Record<T> && !std::is_same_v<T, Base64Bytes>) {
    static const T defaults{};
    return std::apply([&](const auto&... f) { return (FieldReadsBackAsIs(v, defaults, f) && ...); },
                      T::JsonFields());
  } else {
    return false;
  }
}

// Decodes a JSON array column; "[]" without parsing. Empty on failure.
template <class T>
std::vector<T> DecodeList(std::string_view text) {
  std::vector<T> out;
  if (text == "[]" || text.empty()) return out;
  if (!platform::json::Unmarshal(text, out)) out.clear();
  return out;
}

// Unicode helpers over UTF-8 text.
// Decodes the code point at s[i]; `len` receives its length (1 for invalid bytes, which give U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string& out, char32_t r);
bool IsUnicodeSpace(char32_t r);
// `s` without leading and trailing Unicode white space.
std::string TrimUnicodeSpace(std::string_view s);

}  // namespace core::storeimpl

namespace core {

// The busiest writes, compiled once. Defined here, where every source file of
// the store that runs them sees it, whatever files a build compiles together.
struct Store::keptWrites {
  storeimpl::KeptWrite putThread, upsertContact, putMessage, putNewMessage, bumpThread, putReaction;
};

}  // namespace core
