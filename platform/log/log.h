// Structured, levelled logging: one JSON object per line with `level`, the
// logger's own fields, the call's fields in order, `time` (local RFC 3339,
// whole seconds) and `message`. Child loggers add fields; hooks see every
// record of the logger they are attached to and of the loggers derived from it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::log {

enum class Level { kTrace = -1, kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kDisabled = 7 };
std::string_view LevelName(Level l);

// One key with its value already encoded as JSON text. A value longer than
// kMaxFieldBytes is cut there and ends with "…[cut, N bytes]", N the bytes left
// out; a cut raw JSON value is written as a string.
struct Field {
  std::string key;
  std::string json;
};
inline constexpr size_t kMaxFieldBytes = 64 * 1024;
Field Str(std::string key, std::string_view value);
Field Int(std::string key, int64_t value);
Field Bool(std::string key, bool value);
Field Dbl(std::string key, double value);
Field Err(const Error& err);  // key "error", the error's text
Field RawJSON(std::string key, std::string json);

// Where finished lines go. Implementations serialise their own writes.
class Sink {
 public:
  virtual ~Sink() = default;
  // One or more whole lines, each with its final newline.
  virtual void Write(std::string_view lines) = 0;
};

// A record as hooks see it.
struct Record {
  Level level;
  std::string_view message;
  const std::vector<Field>* context;  // the logger's own fields
  const std::vector<Field>* fields;   // the call's fields
};
using Hook = std::function<void(const Record&)>;

class Hold;

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  explicit Logger(std::shared_ptr<Sink> sink, Level min = Level::kDebug);

  // Opens `path` for appending (created with mode 0600); error when it cannot be opened.
  static Result<Logger> OpenFile(const std::string& path, Level min = Level::kDebug);
  static Logger Stderr(Level min = Level::kDebug);
  static Logger Discard() { return Logger(); }

  // A child that writes through the same sink with `fields` added after this logger's own.
  Logger With(std::vector<Field> fields) const;
  Logger WithComponent(std::string_view component) const { return With({Str("component", component)}); }
  // Attaches a hook that sees every record of this logger and of its children (also later ones).
  void AddHook(Hook hook) const;

  void Log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;
  void LogFields(Level level, std::string_view message, const std::vector<Field>& fields) const;
  void Trace(std::string_view m, std::initializer_list<Field> f = {}) const { Log(Level::kTrace, m, f); }
  void Debug(std::string_view m, std::initializer_list<Field> f = {}) const { Log(Level::kDebug, m, f); }
  void Info(std::string_view m, std::initializer_list<Field> f = {}) const { Log(Level::kInfo, m, f); }
  void Warn(std::string_view m, std::initializer_list<Field> f = {}) const { Log(Level::kWarn, m, f); }
  void Error(std::string_view m, std::initializer_list<Field> f = {}) const { Log(Level::kError, m, f); }

  Level MinLevel() const;

 private:
  friend class Hold;
  struct Node;
  // Writes a record at or above the level; `list` is the fields as a vector when the caller has one.
  void Emit(Level level, std::string_view message, const Field* fields, size_t count,
            const std::vector<Field>* list) const;
  std::shared_ptr<Node> node_;
};

// While it lives, the lines this thread writes to `logger`'s sink (through
// that logger or any other sharing the sink) are held and written together,
// in order: when the hold ends, when the held text reaches kHoldBytes, and at
// once, with the record, when a record at warn or above is made. Hooks still
// see each record when it is made; other threads' lines are written at once,
// as without a hold. A hold opened while this thread holds the same sink
// joins the open one. Ends on the thread that opened it (not across a
// coroutine's suspension).
inline constexpr size_t kHoldBytes = 64 * 1024;
class Hold {
 public:
  explicit Hold(const Logger& logger);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  friend class Logger;
  std::shared_ptr<Sink> sink_;  // null: nothing held here (joined, or a logger that discards)
  std::string text_;
  Hold* outer_ = nullptr;  // the thread's hold opened before this one
};

// The process-wide default logger: standard error, debug level and above.
Logger& Default();
void SetDefault(Logger l);

// A sink that keeps lines in memory (tests).
class MemorySink : public Sink {
 public:
  void Write(std::string_view lines) override;
  // One entry per line, however many lines a write carried.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Local time as RFC 3339 with whole seconds ("Z" for UTC).
std::string FormatTime(int64_t unix_seconds);

}  // namespace platform::log
