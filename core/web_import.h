// Text rules of the web import: the relative ages of the web chat list, the
// message IDs inside the page's element IDs, the page's notices, and text
// comparison without emoji.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

struct messageRow;

// The chat-list snippet of a message: its text, or "Attachment" for a
// message with attachments only.
std::string snippetOf(const messageRow& m);

// A relative age such as "5m" or "2 napja". `unit` is the resolution of the
// text: an age of 5h lies between 5 and 6 hours.
struct webAge {
  std::chrono::milliseconds age{0};
  std::chrono::milliseconds unit{0};
  bool ok = false;
};
webAge parseAge(std::string_view text);

// The picture's avatar key: the digits-underscore part of a picture URL's
// file name that stays the same across the picture's URLs; empty when none.
std::string avatarKey(std::string_view pictureURL);

// The message ID (the decimal number after the last "." of a page element's
// ID) and its time in Unix milliseconds (the number shifted right by 22 bits).
struct webMessageIdentity {
  std::string id;
  int64_t time = 0;
  bool ok = false;
};
webMessageIdentity webMessageID(std::string_view domID);

// The page's notice for a message it could not restore.
bool isUnrestoredPlaceholder(std::string_view text);

// `text` without symbols (general categories So and Sk), white space, the
// zero-width joiner, variation selectors and skin-tone modifiers.
std::string withoutEmoji(std::string_view text);

// The number of Unicode code points of UTF-8 text (an invalid byte counts as one).
size_t codePoints(std::string_view text);

// A "file" URL for an absolute path, its characters escaped as a URL path needs.
std::string fileURL(std::string_view absolutePath);

}  // namespace core
