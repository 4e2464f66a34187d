#include "platform/defaults/defaults.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base/private_files.h"

namespace platform::defaults {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<json> ReadObject(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::string FileText(const json& object) { return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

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
using Updates = std::map<std::string, std::optional<json>>;

void Apply(json& object, const Updates& updates) {
  for (const auto& [key, value] : updates) {
    if (value) {
      object[key] = *value;
    } else {
      object.erase(key);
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
  json object = json::object();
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
  void Replace(std::string_view key, json value) {
    std::lock_guard lk(mu);
    std::string k(key);
    auto it = object.find(k);
    if (it != object.end() && *it == value && !dirty.contains(k)) return;
    object[k] = std::move(value);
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
        updates[key] = it == object.end() ? std::nullopt : std::optional<json>(*it);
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
    json current = ReadObject(file).value_or(json::object());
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
  for (auto it = impl_->object.begin(); it != impl_->object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::optional<std::string> Defaults::String(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->object.find(key);
  if (it == impl_->object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> Defaults::Bool(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->object.find(key);
  if (it == impl_->object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::vector<std::string>> Defaults::StringArray(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->object.find(key);
  if (it == impl_->object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> Defaults::Json(std::string_view key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->object.find(key);
  if (it == impl_->object.end()) return std::nullopt;
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

void Defaults::SetString(std::string_view key, std::string_view value) { impl_->Replace(key, std::string(value)); }

void Defaults::SetBool(std::string_view key, bool value) { impl_->Replace(key, value); }

void Defaults::SetStringArray(std::string_view key, const std::vector<std::string>& value) {
  impl_->Replace(key, value);
}

Status Defaults::SetJson(std::string_view key, std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("defaults: not a JSON value for \"" + std::string(key) + "\"");
  impl_->Replace(key, std::move(j));
  return Ok();
}

void Defaults::Remove(std::string_view key) {
  std::lock_guard lk(impl_->mu);
  if (impl_->object.erase(std::string(key)) == 0) return;
  impl_->Changed(std::string(key));
}

void Defaults::FillMissingFrom(const Defaults& other) {
  if (&other == this) return;
  json theirs;
  {
    std::lock_guard lk(other.impl_->mu);
    theirs = other.impl_->object;
  }
  std::lock_guard lk(impl_->mu);
  for (auto it = theirs.begin(); it != theirs.end(); ++it) {
    if (impl_->object.contains(it.key())) continue;
    impl_->object[it.key()] = it.value();
    impl_->Changed(it.key());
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
  json stored = ReadObject(impl_->file).value_or(json::object());
  {
    std::lock_guard lk(impl_->mu);
    Updates mine;
    for (const auto& key : impl_->dirty) {
      auto it = impl_->object.find(key);
      mine[key] = it == impl_->object.end() ? std::nullopt : std::optional<json>(*it);
    }
    Apply(stored, mine);
  }
  current.impl_->object = std::move(stored);
  fn(current);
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
