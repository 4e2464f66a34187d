#include "platform/defaults/defaults.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/base/private_files.h"

namespace platform::defaults {

namespace fs = std::filesystem;
using nlohmann::json;

struct Defaults::Values {
  json object = json::object();
  bool unwritten = false;  // the last write failed: the file may lack values held here
};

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

// Sets `key` to `value`; whether the file must be written: not when the key
// already had the value and the file holds it (no write has failed since).
template <class V>
bool Replace(V& values, std::string_view key, json value) {
  auto it = values.object.find(key);
  if (it != values.object.end() && *it == value && !values.unwritten) return false;
  values.object[std::string(key)] = std::move(value);
  return true;
}

Error SysError(std::string_view what, const fs::path& p, int err) {
  return Error(std::string(what) + " " + p.string() + ": " + std::strerror(err));
}

}  // namespace

fs::path Defaults::FileFor(const fs::path& configDir, std::string_view identifier) {
  return configDir / std::string(identifier) / "defaults.json";
}

Defaults::Defaults(fs::path file) : file_(std::move(file)), values_(std::make_unique<Values>()) {
  if (auto j = ReadObject(file_)) values_->object = std::move(*j);
}

Defaults::~Defaults() = default;
Defaults::Defaults(Defaults&&) noexcept = default;
Defaults& Defaults::operator=(Defaults&&) noexcept = default;

std::optional<Defaults> Defaults::OpenExisting(const fs::path& file) {
  auto j = ReadObject(file);
  if (!j) return std::nullopt;
  Defaults d(file);
  d.values_->object = std::move(*j);
  return d;
}

bool Defaults::Has(std::string_view key) const { return values_->object.contains(key); }

std::vector<std::string> Defaults::Keys() const {
  std::vector<std::string> keys;
  for (auto it = values_->object.begin(); it != values_->object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::optional<std::string> Defaults::String(std::string_view key) const {
  auto it = values_->object.find(key);
  if (it == values_->object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> Defaults::Bool(std::string_view key) const {
  auto it = values_->object.find(key);
  if (it == values_->object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::vector<std::string>> Defaults::StringArray(std::string_view key) const {
  auto it = values_->object.find(key);
  if (it == values_->object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> Defaults::Json(std::string_view key) const {
  auto it = values_->object.find(key);
  if (it == values_->object.end()) return std::nullopt;
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

Status Defaults::SetString(std::string_view key, std::string_view value) {
  return Replace(*values_, key, std::string(value)) ? Write() : Ok();
}

Status Defaults::SetBool(std::string_view key, bool value) { return Replace(*values_, key, value) ? Write() : Ok(); }

Status Defaults::SetStringArray(std::string_view key, const std::vector<std::string>& value) {
  return Replace(*values_, key, value) ? Write() : Ok();
}

Status Defaults::SetJson(std::string_view key, std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("defaults: not a JSON value for \"" + std::string(key) + "\"");
  return Replace(*values_, key, std::move(j)) ? Write() : Ok();
}

Status Defaults::Remove(std::string_view key) {
  if (values_->object.erase(std::string(key)) == 0) return Ok();
  return Write();
}

Status Defaults::FillMissingFrom(const Defaults& other) {
  bool changed = false;
  for (auto it = other.values_->object.begin(); it != other.values_->object.end(); ++it) {
    if (values_->object.contains(it.key())) continue;
    values_->object[it.key()] = it.value();
    changed = true;
  }
  return changed ? Write() : Ok();
}

Status Defaults::Write() {
  auto st = WriteFileAtomically(file_, values_->object.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  values_->unwritten = !st;
  return st;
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
