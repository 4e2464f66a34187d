#include "core/params.h"

#include <string_view>

#include "platform/base/strings.h"

namespace core {

namespace {

// Whether the text may hold a string that is not valid Unicode: invalid UTF-8,
// or an escape that could be a lone surrogate ("\uD800" to "\uDFFF").
bool MayHoldInvalidUnicode(std::string_view text) {
  if (!platform::ValidUTF8(text)) return true;
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    if (i + 3 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The first identifier of `p` (read with invalid Unicode kept) that is not
// valid UTF-8, by its key; empty when there is none.
std::string InvalidIdentifier(const requestParams& p) {
  auto valid = [](const std::string& s) { return platform::ValidUTF8(s); };
  auto all = [&](const std::vector<std::string>& list) {
    for (const auto& s : list) {
      if (!valid(s)) return false;
    }
    return true;
  };
  const std::pair<const char*, bool> fields[] = {
      {"threadID", valid(p.threadID)},   {"userID", valid(p.userID)},
      {"userIDs", all(p.userIDs)},       {"messageID", valid(p.messageID)},
      {"attachmentID", valid(p.attachmentID)}, {"replyTo", valid(p.replyTo)},
      {"path", valid(p.path)},           {"paths", all(p.paths)},
      {"pollID", valid(p.pollID)},       {"selected", all(p.selected)},
  };
  for (const auto& [key, ok] : fields) {
    if (!ok) return key;
  }
  for (const auto& m : p.mentions) {
    if (!valid(m.userID)) return "mentions.userID";
  }
  for (const auto& [name, value] : p.cookies) {
    if (!valid(name) || !valid(value)) return "cookies";
  }
  for (const auto& r : p.rows) {
    if (!valid(r.webID)) return "rows.webID";
    if (!valid(r.userID)) return "rows.userID";
  }
  for (const auto& m : p.messages) {
    if (!valid(m.domID)) return "messages.domID";
  }
  for (const auto& r : p.reacted) {
    if (!valid(r.domID)) return "reacted.domID";
  }
  return "";
}

}  // namespace

platform::Status DecodeParams(std::string_view text, requestParams& out) {
  if (auto st = platform::json::Unmarshal(text, out); !st) return st;
  if (!MayHoldInvalidUnicode(text)) return platform::Ok();
  // Read again with the invalid strings as they came, to find the identifiers among them.
  requestParams exact;
  if (auto st = platform::json::Unmarshal(text, exact, platform::json::InvalidUnicode::keep); !st) return st;
  if (std::string key = InvalidIdentifier(exact); !key.empty()) {
    return platform::Fail(key + " is not valid UTF-8");
  }
  return platform::Ok();
}

}  // namespace core
