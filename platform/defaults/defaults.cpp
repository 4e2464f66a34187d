#include "platform/defaults/defaults.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base/private_files.h"
#include "platform/base/strings.h"
#include "platform/json/json.h"

namespace platform::defaults {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The domain's values by key, each as its JSON text in the compact form that
// Compact writes. Keys are in byte order, which is the order of the file.
using Values = std::map<std::string, std::string, std::less<>>;

// A string literal: '"' '\\' and control characters escaped (\b \t \n \f \r
// by name, others as \u00xx), everything else as it is, invalid UTF-8
// replaced by U+FFFD.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = ValidUTF8At(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// A floating-point number in the shortest digits that read back as it: plain
// notation with at least one decimal ("100.0", "0.001") for decimal exponents
// from -4 to 15, otherwise one digit, the decimals and a signed exponent of
// at least two digits ("1e+16", "2.5e-07").
void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);  // d[.ddd]e±xx
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the '.'
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // where the decimal point goes, counted from the first digit
  if (k <= n && n <= 15) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-4 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    const int x = std::abs(n - 1);
    if (x < 10) out += '0';
    out += std::to_string(x);
  }
}

// Writes `n` compact (indent < 0) or with members and elements on lines of
// their own, `indent` spaces deeper per level. Object members are written in
// key order; of repeated keys the last one counts.
void Print(std::string& out, const json::Node* n, int indent, int level) {
  using json::Kind;
  const auto newline = [&](int depth) {
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
  };
  switch (json::KindOf(n)) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBool: out += json::GetBool(n) ? "true" : "false"; return;
    case Kind::kInteger: out += std::to_string(json::GetInt(n)); return;
    case Kind::kUnsigned: out += std::to_string(json::GetUint(n)); return;
    case Kind::kFloat: AppendDouble(out, json::GetDouble(n)); return;
    case Kind::kString: AppendString(out, json::GetString(n)); return;
    case Kind::kArray: {
      const size_t size = json::ArraySize(n);
      if (size == 0) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < size; ++i) {
        if (i > 0) out += ',';
        if (indent >= 0) newline(level + 1);
        Print(out, json::ArrayAt(n, i), indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += ']';
      return;
    }
    case Kind::kObject: {
      std::map<std::string_view, const json::Node*> members;
      for (size_t i = 0; i < json::ObjectSize(n); ++i) {
        auto [key, value] = json::ObjectAt(n, i);
        members.insert_or_assign(key, value);
      }
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(level + 1);
        AppendString(out, key);
        out += indent >= 0 ? ": " : ":";
        Print(out, value, indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += '}';
      return;
    }
  }
}

std::string Compact(const json::Node* n) {
  std::string out;
  Print(out, n, -1, 0);
  return out;
}

// The values of a JSON object text (a leading byte order mark passed over),
// or none when the text is not one.
std::optional<Values> ParseObject(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = json::Document::Parse(text);
  if (!doc || json::KindOf(doc->Root()) != json::Kind::kObject) return std::nullopt;
  Values values;
  for (size_t i = 0; i < json::ObjectSize(doc->Root()); ++i) {
    auto [key, value] = json::ObjectAt(doc->Root(), i);
    values.insert_or_assign(std::string(key), Compact(value));
  }
  return values;
}

std::optional<Values> ReadObject(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseObject(ss.str());
}

// The file's text: one member per line, indented by two spaces.
std::string FileText(const Values& values) {
  if (values.empty()) return "{}\n";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, text] : values) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    AppendString(out, key);
    out += ": ";
    if (text.size() > 2 && (text[0] == '{' || text[0] == '[')) {
      auto doc = json::Document::Parse(text);  // Compact text, which parses
      if (doc) {
        Print(out, doc->Root(), 2, 1);
        continue;
      }
    }
    out += text;
  }
  out += "\n}\n";
  return out;
}

Error SysError(std::string_view what, const fs::path& p, int err) {
  return Error(std::string(what) + " " + p.string() + ": " + std::strerror(err));
}

// The lock on a domain's file, held by every write and by ReadLocked; the
// file itself is replaced by each write, so the lock is a file beside it.
class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    IgnoreError(MakePrivateDirs(file.parent_path()), "without its folder there is no file to guard either");
    fs::path lock = file.parent_path() / ("." + file.filename().string() + ".lock");
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
    // Without a lock file the write goes on unlocked: losing a concurrent
    // change of another key is better than losing this one.
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// A key's new value, or none when the key was removed.
using Updates = std::map<std::string, std::optional<std::string>>;

void Apply(Values& values, const Updates& updates) {
  for (const auto& [key, value] : updates) {
    if (value) {
      values[key] = *value;
    } else {
      values.erase(key);
    }
  }
}

}  // namespace

struct Defaults::Impl {
  Impl(fs::path f, Options o) : file(std::move(f)), options(std::move(o)) {
    if (!options.write) options.write = WriteFileAtomically;
  }
  ~Impl() {
    IgnoreError(Flush(), "nobody is left to tell; the values stay in memory until the process ends");
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    wake.notify_all();
    if (writer.joinable()) writer.join();
  }

  // Constant after construction.
  const fs::path file;  // empty: memory only
  Options options;

  mutable std::mutex mu;
  // Guarded by mu.
  Values object;
  std::set<std::string> dirty;  // keys changed since their last write began, or whose write failed
  uint64_t changes = 0;         // counts changes (and requests to write failed keys again)
  uint64_t written = 0;         // `changes` as of the last finished write
  Clock::time_point burstStart, lastChange;
  bool flushNow = false;
  bool stopping = false;
  Status lastStatus = Ok();
  std::thread writer;

  std::condition_variable wake;      // a change, a flush or the end, for the writer
  std::condition_variable finished;  // a write has finished, for Flush

  // Requires mu held.
  void Changed(const std::string& key) {
    dirty.insert(key);
    if (file.empty()) return;
    auto now = Clock::now();
    if (changes == written) burstStart = now;
    lastChange = now;
    ++changes;
    if (!writer.joinable()) writer = std::thread([this] { Run(); });
    wake.notify_one();
  }

  // Sets `key` to `value` unless it already has it and its write has not failed.
  // `text` is a value's Compact text.
  void Replace(std::string_view key, std::string text) {
    std::lock_guard lk(mu);
    std::string k(key);
    auto it = object.find(k);
    if (it != object.end() && it->second == text && !dirty.contains(k)) return;
    object[k] = std::move(text);
    Changed(k);
  }

  Status Flush() {
    std::unique_lock lk(mu);
    if (file.empty()) return Ok();
    if (changes == written && !dirty.empty()) Changed(*dirty.begin());  // failed keys: try again
    if (changes == written) return Ok();
    uint64_t target = changes;
    flushNow = true;
    wake.notify_one();
    finished.wait(lk, [&] { return written >= target; });
    return lastStatus;
  }

  // The writer thread: waits for a burst to end, then writes it.
  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      wake.wait(lk, [&] { return stopping || changes != written; });
      if (changes == written) return;  // stopping with nothing unwritten
      while (!stopping && !flushNow) {
        auto due = std::min(lastChange + options.quiet, burstStart + options.longest);
        if (Clock::now() >= due) break;
        wake.wait_until(lk, due);
      }
      flushNow = false;
      uint64_t upto = changes;
      Updates updates;
      for (const auto& key : dirty) {
        auto it = object.find(key);
        updates[key] = it == object.end() ? std::nullopt : std::optional<std::string>(it->second);
      }
      dirty.clear();
      lk.unlock();
      Status st = WriteMerged(updates);
      lk.lock();
      if (!st) {
        for (const auto& [key, value] : updates) dirty.insert(key);
      }
      lastStatus = std::move(st);
      written = upto;
      finished.notify_all();
    }
  }

  Status WriteMerged(const Updates& updates) const {
    FileLock lock(file);
    Values current = ReadObject(file).value_or(Values());
    Apply(current, updates);
    return options.write(file, FileText(current));
  }
};

fs::path Defaults::FileFor(const fs::path& configDir, std::string_view identifier) {
  return configDir / std::string(identifier) / "defaults.json";
}

Defaults::Defaults() : impl_(std::make_unique<Impl>(fs::path(), Options{})) {}

Defaults::Defaults(fs::path file) : Defaults(std::move(file), Options{}) {}

Defaults::Defaults(fs::path file, Options options) : impl_(std::make_unique<Impl>(std::move(file), std::move(options))) {
  if (auto j = ReadObject(impl_->file)) impl_->object = std::move(*j);
}

Defaults::~Defaults() = default;
Defaults::Defaults(Defaults&&) noexcept = default;
Defaults& Defaults::operator=(Defaults&&) noexcept = default;

std::optional<Defaults> Defaults::OpenExisting(const fs::path& file) {
  auto j = ReadObject(file);
  if (!j) return std::nullopt;
  Defaults d;
  d.impl_ = std::make_unique<Impl>(file, Options{});
  d.impl_->object = std::move(*j);
  return d;
}

const fs::path& Defaults::file() const { return impl_->file; }

bool Defaults::Has(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  return impl_->object.contains(key);
}

std::vector<std::string> Defaults::Keys() const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> keys;
  for (const auto& [key, text] : impl_->object) keys.push_back(key);
  return keys;
}

namespace {

// The parsed value of `key` in `values`, or none.
std::optional<json::Document> ParsedValue(const Values& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  auto doc = json::Document::Parse(it->second);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::optional<std::string> Defaults::String(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  auto doc = ParsedValue(impl_->object, key);
  if (!doc || json::KindOf(doc->Root()) != json::Kind::kString) return std::nullopt;
  return json::GetString(doc->Root());
}

std::optional<bool> Defaults::Bool(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->object.find(key);
  if (it == impl_->object.end() || (it->second != "true" && it->second != "false")) return std::nullopt;
  return it->second == "true";
}

std::optional<std::vector<std::string>> Defaults::StringArray(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  auto doc = ParsedValue(impl_->object, key);
  if (!doc || json::KindOf(doc->Root()) != json::Kind::kArray) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 0; i < json::ArraySize(doc->Root()); ++i) {
    const json::Node* e = json::ArrayAt(doc->Root(), i);
    if (json::KindOf(e) != json::Kind::kString) return std::nullopt;
    out.push_back(json::GetString(e));
  }
  return out;
}

std::optional<std::string> Defaults::Json(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->object.find(key);
  if (it == impl_->object.end()) return std::nullopt;
  return it->second;
}

void Defaults::SetString(std::string_view key, std::string_view value) {
  std::string text;
  AppendString(text, value);
  impl_->Replace(key, std::move(text));
}

void Defaults::SetBool(std::string_view key, bool value) { impl_->Replace(key, value ? "true" : "false"); }

void Defaults::SetStringArray(std::string_view key, const std::vector<std::string>& value) {
  std::string text = "[";
  for (const auto& e : value) {
    if (text.size() > 1) text += ',';
    AppendString(text, e);
  }
  text += ']';
  impl_->Replace(key, std::move(text));
}

Status Defaults::SetJson(std::string_view key, std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return Fail("defaults: not a JSON value for \"" + std::string(key) + "\"");
  impl_->Replace(key, Compact(doc->Root()));
  return Ok();
}

void Defaults::Remove(std::string_view key) {
  std::lock_guard lk(impl_->mu);
  if (impl_->object.erase(std::string(key)) == 0) return;
  impl_->Changed(std::string(key));
}

void Defaults::FillMissingFrom(const Defaults& other) {
  if (&other == this) return;
  Values theirs;
  {
    std::lock_guard lk(other.impl_->mu);
    theirs = other.impl_->object;
  }
  std::lock_guard lk(impl_->mu);
  for (auto& [key, text] : theirs) {
    if (impl_->object.contains(key)) continue;
    impl_->object[key] = std::move(text);
    impl_->Changed(key);
  }
}

Status Defaults::Flush() { return impl_->Flush(); }

void Defaults::ReadLocked(const std::function<void(const Defaults& current)>& fn) const {
  Defaults current;
  if (impl_->file.empty()) {
    {
      std::lock_guard lk(impl_->mu);
      current.impl_->object = impl_->object;
    }
    fn(current);
    return;
  }
  FileLock lock(impl_->file);
  Values stored = ReadObject(impl_->file).value_or(Values());
  {
    std::lock_guard lk(impl_->mu);
    Updates mine;
    for (const auto& key : impl_->dirty) {
      auto it = impl_->object.find(key);
      mine[key] = it == impl_->object.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    Apply(stored, mine);
  }
  current.impl_->object = std::move(stored);
  fn(current);
}

std::vector<fs::path> RemoveLeftoverTemporaryFiles(const fs::path& file) {
  std::vector<fs::path> removed;
  std::error_code ec;
  if (file.empty() || !fs::is_directory(file.parent_path(), ec)) return removed;
  FileLock lock(file);
  // mkstemp's names: the template's prefix and six letters or digits.
  const std::string prefix = "." + file.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (!std::all_of(name.begin() + long(prefix.size()), name.end(), [](unsigned char c) { return std::isalnum(c); }))
      continue;
    if (!entry.is_regular_file(ec)) continue;
    if (fs::remove(entry.path(), ec)) removed.push_back(entry.path());
  }
  return removed;
}

Status WriteFileAtomically(const fs::path& path, std::string_view content) {
  platform::IgnoreError(MakePrivateDirs(path.parent_path()), "a missing folder shows as the failure to create the file");
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Fail(SysError("failed to create a file beside", path, errno));
  const char* p = content.data();
  size_t left = content.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (err == 0 && ::fchmod(fd, kPrivateFileMode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return Fail(SysError("failed to write", path, err));
  }
  return Ok();
}

}  // namespace platform::defaults
