#include "platform/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "platform/base/private_files.h"
#include "platform/json/json.h"
#include "platform/log/file.h"

namespace platform::log {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    default: return "";
  }
}

// Local time as FormatTime gives it, appended to `out`.
static void AppendTime(std::string& out, int64_t unix_seconds);

// The current local time as AppendTime writes it. Each thread formats it once
// per second and reuses the text for the records of that second; a change of
// the zone setting therefore shows from the next second on.
static void AppendNow(std::string& out) {
  thread_local int64_t second = std::numeric_limits<int64_t>::min();
  thread_local std::string text;
  const auto now = static_cast<int64_t>(std::time(nullptr));
  if (now != second) {
    text.clear();
    AppendTime(text, now);
    second = now;
  }
  out += text;
}

static std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// `s` whole when it fits in kMaxFieldBytes, else its first bytes (never half a
// character) and a note of how much was left out.
static std::string Capped(std::string_view s) {
  if (s.size() <= kMaxFieldBytes) return std::string(s);
  size_t keep = kMaxFieldBytes;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  std::string out(s.substr(0, keep));
  out += "\u2026[cut, " + std::to_string(s.size() - keep) + " bytes]";
  return out;
}

static std::string QuotedCapped(std::string_view s) {
  if (s.size() <= kMaxFieldBytes) return Quoted(s);
  return Quoted(Capped(s));
}

Field Str(std::string key, std::string_view value) { return {std::move(key), QuotedCapped(value)}; }
Field Int(std::string key, int64_t value) { return {std::move(key), std::to_string(value)}; }
Field Bool(std::string key, bool value) { return {std::move(key), value ? "true" : "false"}; }
Field Dbl(std::string key, double value) {
  std::string out;
  json::Writer w(out);
  w.Double(value);
  return {std::move(key), out};
}
Field Err(const platform::Error& err) { return {"error", QuotedCapped(err.Text())}; }
Field RawJSON(std::string key, std::string json) {
  if (json.size() > kMaxFieldBytes) return {std::move(key), QuotedCapped(json)};
  return {std::move(key), json.empty() ? "null" : std::move(json)};
}

namespace {

// Writes all of `lines` to `fd`; a failure is not reported anywhere.
void WriteAll(int fd, std::string_view lines) {
  const char* p = lines.data();
  size_t left = lines.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// An open descriptor, closed (when owned) once no writer uses it.
struct OpenFd {
  int fd;
  bool owned;
  ~OpenFd() {
    if (owned) ::close(fd);
  }
};

// Standard error or another descriptor given to the logger.
class FdSink : public Sink {
 public:
  FdSink(int fd, bool owned) : fd_{fd, owned} {}
  // A pipe or terminal may take a long text in pieces: one writer at a time.
  void Write(std::string_view lines) override {
    std::lock_guard lock(mu_);
    WriteAll(fd_.fd, lines);
  }

 private:
  std::mutex mu_;
  OpenFd fd_;
};

int OpenAppend(const std::string& path) {
  auto fd = OpenPrivateFile(path, O_WRONLY | O_APPEND | O_CREAT);
  return fd ? *fd : -1;
}

// A file opened for appending that begins a new file once it holds the
// rotation size. The lock covers only which descriptor to write to and the
// byte count (and the rare rename and open of a rotation), not the write
// itself: a slow disk stalls the writer, not every thread that logs.
class FileSink : public Sink {
 public:
  FileSink(std::string path, int fd, uint64_t size, uint64_t rotateBytes, Level level)
      : path_(std::move(path)),
        file_(std::make_shared<OpenFd>(fd, true)),
        size_(size),
        rotateBytes_(rotateBytes),
        level_(level) {}

  void Write(std::string_view lines) override {
    std::string kept;
    if (level_ > Level::kTrace) {
      kept = Kept(lines);
      lines = kept;
      if (lines.empty()) return;
    }
    std::shared_ptr<OpenFd> file;
    {
      std::lock_guard lock(mu_);
      if (rotateBytes_ > 0 && size_ >= rotateBytes_) rotate();
      file = file_;
      size_ += lines.size();
    }
    WriteAll(file->fd, lines);
  }

 private:
  // Lines still being written to the old file end up in the renamed one.
  void rotate() {
    size_ = 0;  // a failure is tried again after another rotation's worth of lines
    const std::string old = path_ + ".1";
    if (::rename(path_.c_str(), old.c_str()) != 0) return;
    int fd = OpenAppend(path_);
    if (fd < 0) return;  // the renamed file goes on receiving lines
    file_ = std::make_shared<OpenFd>(fd, true);
  }

  // The lines at or above the file's level. Each line begins with its level
  // as Logger writes it: {"level":"<name>".
  std::string Kept(std::string_view lines) const {
    std::string out;
    while (!lines.empty()) {
      size_t end = lines.find('\n');
      end = end == std::string_view::npos ? lines.size() : end + 1;
      std::string_view line = lines.substr(0, end);
      lines.remove_prefix(end);
      if (LineLevel(line) >= level_) out += line;
    }
    return out;
  }

  static Level LineLevel(std::string_view line) {
    constexpr std::string_view kHead = "{\"level\":\"";
    if (!line.starts_with(kHead)) return Level::kError;  // not ours: kept
    line.remove_prefix(kHead.size());
    for (Level l : {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
      std::string_view name = LevelName(l);
      if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == '"') return l;
    }
    return Level::kError;
  }

  const std::string path_;
  std::mutex mu_;
  std::shared_ptr<OpenFd> file_;  // guarded by mu_
  uint64_t size_;                 // guarded by mu_: bytes in the current file
  const uint64_t rotateBytes_;
  const Level level_;             // lines below it are left out
};

// The holds open on this thread, innermost first.
thread_local Hold* t_hold = nullptr;

}  // namespace

struct Logger::Node {
  std::shared_ptr<Sink> sink;  // null: discard
  Level min = Level::kDebug;
  std::vector<Field> fields;             // all fields, the parent's first
  std::shared_ptr<const Node> parent;    // for hooks attached to ancestors
  mutable std::mutex hooks_mu;
  std::vector<Hook> hooks;               // guarded by hooks_mu
};

Logger::Logger() : node_(std::make_shared<Node>()) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level min) : node_(std::make_shared<Node>()) {
  node_->sink = std::move(sink);
  node_->min = min;
}

static Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path, Level fileLevel, uint64_t rotateBytes) {
  auto opened = OpenPrivateFile(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  struct stat st{};
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::shared_ptr<Sink>(std::make_shared<FileSink>(path, fd, size, rotateBytes, fileLevel));
}

Result<Logger> Logger::OpenFile(const std::string& path, Level min) {
  auto sink = OpenFileSink(path, Level::kTrace, 0);
  if (!sink) return Fail(sink.error());
  return Logger(std::move(*sink), min);
}

Result<Logger> OpenLogFile(const std::string& path, Level fileLevel, uint64_t rotateBytes) {
  auto sink = OpenFileSink(path, fileLevel, rotateBytes);
  if (!sink) return Fail(sink.error());
  return Logger(std::move(*sink), std::min(fileLevel, Level::kDebug));
}

Logger Logger::Stderr(Level min) { return Logger(std::make_shared<FdSink>(2, false), min); }

Logger Logger::With(std::vector<Field> fields) const {
  Logger child;
  child.node_->sink = node_->sink;
  child.node_->min = node_->min;
  child.node_->fields = node_->fields;
  for (auto& f : fields) child.node_->fields.push_back(std::move(f));
  child.node_->parent = node_;
  return child;
}

void Logger::AddHook(Hook hook) const {
  std::lock_guard lock(node_->hooks_mu);
  node_->hooks.push_back(std::move(hook));
}

Level Logger::MinLevel() const { return node_->min; }

void Logger::Log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  if (level < node_->min) return;  // below the level: nothing copied, nothing formatted
  Emit(level, message, fields.begin(), fields.size(), nullptr);
}

void Logger::LogFields(Level level, std::string_view message, const std::vector<Field>& fields) const {
  if (level < node_->min) return;
  Emit(level, message, fields.data(), fields.size(), &fields);
}

void Logger::Emit(Level level, std::string_view message, const Field* fields, size_t count,
                  const std::vector<Field>* list) const {
  std::vector<Field> copied;  // the call's fields for hooks, made only when a hook is attached
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    std::vector<Hook> hooks;
    {
      std::lock_guard lock(n->hooks_mu);
      if (n->hooks.empty()) continue;
      hooks = n->hooks;
    }
    if (list == nullptr) {
      copied.assign(fields, fields + count);
      list = &copied;
    }
    Record rec{level, message, &node_->fields, list};
    for (auto& h : hooks) h(rec);
  }
  Sink* sink = node_->sink.get();
  if (sink == nullptr) return;
  Hold* hold = t_hold;
  while (hold != nullptr && hold->sink_.get() != sink) hold = hold->outer_;
  std::string own;  // the line, when not held
  std::string& line = hold != nullptr ? hold->text_ : own;
  if (hold == nullptr) line.reserve(256);
  // The level's name and the time are plain ASCII: no escaping to look for.
  line += "{\"level\":\"";
  line += LevelName(level);
  line += '"';
  auto add = [&line](const Field& f) {
    line += ',';
    json::AppendQuoted(line, f.key);
    line += ':';
    line += f.json;
  };
  for (const Field& f : node_->fields) add(f);
  for (size_t i = 0; i < count; ++i) add(fields[i]);
  line += ",\"time\":\"";
  AppendNow(line);
  line += '"';
  if (!message.empty()) {
    line += ",\"message\":";
    if (message.size() > kMaxFieldBytes) {
      json::AppendQuoted(line, Capped(message));
    } else {
      json::AppendQuoted(line, message);
    }
  }
  line += "}\n";
  if (hold == nullptr) {
    sink->Write(line);
  } else if (level >= Level::kWarn || line.size() >= kHoldBytes) {
    sink->Write(line);  // what was held, then this record, in one write
    line.clear();
  }
}

Hold::Hold(const Logger& logger) {
  const auto& sink = logger.node_->sink;
  if (!sink) return;
  for (Hold* h = t_hold; h != nullptr; h = h->outer_) {
    if (h->sink_ == sink) return;  // joins the open hold: one text keeps the order
  }
  sink_ = sink;
  outer_ = t_hold;
  t_hold = this;
}

Hold::~Hold() {
  if (!sink_) return;
  // Unlinked wherever it is in the chain, in case holds end out of order.
  for (Hold** at = &t_hold; *at != nullptr; at = &(*at)->outer_) {
    if (*at == this) {
      *at = outer_;
      break;
    }
  }
  if (!text_.empty()) sink_->Write(text_);
}

static std::mutex g_default_mu;
static Logger* g_default = nullptr;

Logger& Default() {
  std::lock_guard lock(g_default_mu);
  if (!g_default) g_default = new Logger(Logger::Stderr());
  return *g_default;
}

void SetDefault(Logger l) {
  std::lock_guard lock(g_default_mu);
  if (!g_default) {
    g_default = new Logger(std::move(l));
  } else {
    *g_default = std::move(l);
  }
}

void MemorySink::Write(std::string_view lines) {
  std::lock_guard lock(mu_);
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    end = end == std::string_view::npos ? lines.size() : end + 1;
    lines_.emplace_back(lines.substr(0, end));
    lines.remove_prefix(end);
  }
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Writes `v` as `width` decimal digits at `p`.
static char* Digits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

std::string FormatTime(int64_t unix_seconds) {
  std::string out;
  AppendTime(out, unix_seconds);
  return out;
}

static void AppendTime(std::string& out, int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  char* p = buf;
  const int year = tm.tm_year + 1900;
  if (year >= 1000 && year <= 9999) {
    // The common case without strftime, which costs far more than the digits.
    p = Digits(p, year, 4);
    *p++ = '-';
    p = Digits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    p = Digits(p, tm.tm_mday, 2);
    *p++ = 'T';
    p = Digits(p, tm.tm_hour, 2);
    *p++ = ':';
    p = Digits(p, tm.tm_min, 2);
    *p++ = ':';
    p = Digits(p, tm.tm_sec, 2);
  } else {
    p += std::strftime(buf, 40, "%Y-%m-%dT%H:%M:%S", &tm);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    *p++ = 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    if (off / 3600 < 100) {
      *p++ = sign;
      p = Digits(p, static_cast<int>(off / 3600), 2);
      *p++ = ':';
      p = Digits(p, static_cast<int>((off / 60) % 60), 2);
    } else {
      p += std::snprintf(p, 24, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    }
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

}  // namespace platform::log
