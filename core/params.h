// The shared parameter record of every request method and the records of the
// web-import parameters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/api.h"
#include "platform/json/json.h"

namespace core {

struct webImage {
  std::string data;
  std::string mimeType;
  int64_t width = 0;
  int64_t height = 0;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("data", &webImage::data), Field("mimeType", &webImage::mimeType),
                      Field("width", &webImage::width), Field("height", &webImage::height)};
  }
};

struct webLink {
  std::string url;
  std::string title;
  std::string description;
  std::optional<webImage> image;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("url", &webLink::url), Field("title", &webLink::title),
                      Field("description", &webLink::description), Field("image", &webLink::image)};
  }
};

struct webReaction {
  std::vector<std::string> emojis;
  int64_t count = 0;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("emojis", &webReaction::emojis), Field("count", &webReaction::count)};
  }
};

struct webThreadRow {
  std::string webID, userID, name, avatarURL, snippet, age;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("webID", &webThreadRow::webID),         Field("userID", &webThreadRow::userID),
                      Field("name", &webThreadRow::name),           Field("avatarURL", &webThreadRow::avatarURL),
                      Field("snippet", &webThreadRow::snippet),     Field("age", &webThreadRow::age)};
  }
};

struct webMessage {
  std::string domID;
  bool fromMe = false;
  std::string text;
  std::vector<webImage> images;
  std::vector<webLink> links;
  std::vector<webReaction> reactions;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("domID", &webMessage::domID),   Field("fromMe", &webMessage::fromMe),
                      Field("text", &webMessage::text),     Field("images", &webMessage::images),
                      Field("links", &webMessage::links),   Field("reactions", &webMessage::reactions)};
  }
};

struct webReacted {
  std::string domID;
  bool fromMe = false;
  std::vector<webReaction> reactions;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("domID", &webReacted::domID), Field("fromMe", &webReacted::fromMe),
                      Field("reactions", &webReacted::reactions)};
  }
};

// Every method reads its own keys and ignores the rest; absent keys stay empty.
struct requestParams {
  std::string threadID;
  std::vector<std::string> threadIDs;
  std::string userID;
  std::vector<std::string> userIDs;
  std::string messageID;
  std::string attachmentID;
  std::string text;
  std::string replyTo;
  std::vector<apiMention> mentions;
  std::string emoji;
  std::string path;
  std::vector<std::string> paths;
  bool isTyping = false;
  bool enabled = false;
  bool pinned = false;
  int64_t before = 0;
  bool noServer = false;
  int64_t limit = 0;
  std::map<std::string, std::string> cookies;
  std::string requestList;
  bool more = false;
  std::string pollID;
  std::vector<std::string> options;
  std::vector<std::string> selected;
  std::vector<apiNewPollOption> added;
  std::vector<webThreadRow> rows;
  std::vector<webMessage> messages;
  std::vector<webReacted> reacted;
  std::vector<std::string> colors;

  static auto JsonFields() {
    using platform::json::Field;
    using P = requestParams;
    return std::tuple{
        Field("threadID", &P::threadID),       Field("threadIDs", &P::threadIDs),
        Field("userID", &P::userID),
        Field("userIDs", &P::userIDs),         Field("messageID", &P::messageID),
        Field("attachmentID", &P::attachmentID), Field("text", &P::text),
        Field("replyTo", &P::replyTo),         Field("mentions", &P::mentions),
        Field("emoji", &P::emoji),             Field("path", &P::path),
        Field("paths", &P::paths),             Field("isTyping", &P::isTyping),
        Field("enabled", &P::enabled),         Field("pinned", &P::pinned),
        Field("before", &P::before),           Field("noServer", &P::noServer),
        Field("limit", &P::limit),             Field("cookies", &P::cookies),
        Field("requestList", &P::requestList), Field("more", &P::more),
        Field("pollID", &P::pollID),           Field("options", &P::options),
        Field("selected", &P::selected),       Field("added", &P::added),
        Field("rows", &P::rows),               Field("messages", &P::messages),
        Field("reacted", &P::reacted),         Field("colors", &P::colors)};
  }
};

// Reads a request's params text into `out` by the JSON rules. Free text
// that is not valid Unicode (invalid UTF-8, a lone surrogate escape) is
// repaired with U+FFFD; an identifier (of a chat, a user, a message, an
// attachment, a poll or its options, a web row, a file path, a cookie) is
// refused instead: repaired, two different ones would name the same thing.
platform::Status DecodeParams(std::string_view text, requestParams& out);

}  // namespace core
