/*
 * Finds the shared container folder and converts its two JSON records to and from structs. The
 * encoders and decoders work on text alone and leave reading and writing files to their callers.
 * Both decoders go through Parse and Member, so text that is not valid JSON ends as an empty
 * optional instead of an exception. The container lookup checks the group name first, then makes
 * the folder, then checks what really lies at that path.
 */
#include "app/system/share_handoff.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#ifndef ORVANE_APP_GROUP_ID
#define ORVANE_APP_GROUP_ID ""
#endif

namespace app::system::ShareHandoff {
namespace {

using nlohmann::json;

// Null means the key is absent; a JSON null still gives a pointer, which the callers' type tests
// refuse. The pointer leads into the object and is valid only while that lives.
const json* Member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<Chat> ChatFrom(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const json* id = Member(j, "id");
  const json* name = Member(j, "name");
  const json* hasAvatar = Member(j, "hasAvatar");
  if (!id || !id->is_string() || !name || !name->is_string() || !hasAvatar || !hasAvatar->is_boolean()) {
    return std::nullopt;
  }
  return Chat{id->get<std::string>(), name->get<std::string>(), hasAvatar->get<bool>()};
}

std::optional<json> Parse(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

const std::string& appGroupID() {
  static const std::string id = ORVANE_APP_GROUP_ID;  // initialised once, also under concurrent first use
  return id;
}

std::optional<std::filesystem::path> containerURL(const std::optional<std::filesystem::path>& dataRoot,
                                                  std::string_view group) {
  if (group.empty() || group.find('/') != std::string_view::npos || group == "." || group == "..") return std::nullopt;
  std::filesystem::path root = dataRoot ? *dataRoot : std::filesystem::path(g_get_user_data_dir());
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  std::filesystem::path folder = root / std::string(group);
  // mkdir makes only the last folder, so the root is created before it, and a failure there shows
  // up here. EEXIST passes because lstat then judges whatever already has the name.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return folder;
}

std::optional<std::string> AvatarFileName(std::string_view id) {
  if (id.empty() || id.size() > 128) return std::nullopt;
  // Plain ranges keep the test independent of the locale, and bytes above 127 match none of them.
  // The dot is refused too: "a_1" gives "a_1.png", "a.1" gives none.
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(id) + ".png";
}

std::optional<std::vector<Chat>> DecodeChats(std::string_view text) {
  auto j = Parse(text);
  if (!j || !j->is_array()) return std::nullopt;
  // The text "[]" gives an empty list, which is not the same as none.
  std::vector<Chat> out;
  for (const auto& element : *j) {
    auto chat = ChatFrom(element);
    if (!chat) return std::nullopt;
    out.push_back(std::move(*chat));
  }
  return out;
}

std::optional<Request> DecodeRequest(std::string_view text) {
  auto j = Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  const json* thread = Member(*j, "threadID");
  const json* body = Member(*j, "text");
  const json* files = Member(*j, "files");
  if (!thread || !thread->is_string() || !body || !body->is_string() || !files || !files->is_array()) {
    return std::nullopt;
  }
  Request r{thread->get<std::string>(), body->get<std::string>(), {}};
  for (const auto& f : *files) {
    // Only the type is tested here; OpenOutboxItem tests whether a name is a single path
    // component.
    if (!f.is_string()) return std::nullopt;
    r.files.push_back(f.get<std::string>());
  }
  return r;
}

std::string EncodeChats(const std::vector<Chat>& chats) {
  // The plain json type would sort them: hasAvatar, id, name.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();  // keys in field order
  for (const auto& c : chats) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["hasAvatar"] = c.hasAvatar;
    array.push_back(std::move(o));
  }
  // Invalid UTF-8 is replaced rather than failing the whole list.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string EncodeRequest(const Request& request) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["threadID"] = request.threadID;
  o["text"] = request.text;
  o["files"] = request.files;
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace app::system::ShareHandoff
