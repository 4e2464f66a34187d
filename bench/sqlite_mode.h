// The journal mode and synchronous setting of the app database, applied to a
// bare SQLite connection so that a store-versus-bare comparison pays the same
// durability cost on both sides. Both sides label their runs with it.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

namespace bench {

// What core::OpenStore sets: WAL, synchronous=NORMAL (1).
inline constexpr const char* kJournalMode = "wal";
inline constexpr int kSynchronous = 1;
inline constexpr const char* kModeLabel = "journal_mode=wal synchronous=NORMAL";

inline std::string PragmaText(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// Sets the store's mode on `db` and checks that it took.
inline void ApplyStoreMode(sqlite3* db) {
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::abort();
  }
  if (PragmaText(db, "PRAGMA journal_mode") != kJournalMode) std::abort();
  if (PragmaText(db, "PRAGMA synchronous") != std::to_string(kSynchronous)) std::abort();
}

// Puts the mode into a run's label and counters.
inline void ReportMode(benchmark::State& state) {
  state.SetLabel(kModeLabel);
  state.counters["wal"] = 1;
  state.counters["synchronous"] = kSynchronous;
}

}  // namespace bench
