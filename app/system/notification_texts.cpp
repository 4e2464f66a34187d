/*
 * Builds the wording of chat notifications and picks the picture address that goes with them. The
 * functions keep no state: a message's body comes from its text or its first attachment, a
 * reaction's from the emoji and a shortened quote, and the heading is worked out separately and
 * joined to the body last. Lengths are counted in user-perceived characters through ICU, while the
 * strings themselves stay UTF-8.
 */
#include "app/system/notification_texts.h"

#include <glib.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace app::system {

using Kind = model::Attachment::Kind;

std::string callTitle(bool isVideo, model::Attachment::Call::Outcome outcome, bool isFromMe) {
  std::string title = isVideo ? "Video Call" : "Audio Call";
  // Missed counts only for calls from others; the user's own unanswered call keeps the plain
  // title.
  if (outcome == model::Attachment::Call::Outcome::missed && !isFromMe) return "Missed " + title;
  return title;
}

std::string messageBody(const model::ChatMessage& m) {
  if (!m.text.empty()) return m.text;
  if (m.attachments.empty()) return "Sent a message";
  // The first attachment alone decides the wording, and the emptiness check above is what makes
  // front() valid.
  const model::Attachment& a = m.attachments.front();
  switch (a.kind) {
    case Kind::image:
      return m.attachments.size() == 1 ? "Sent a photo" : "Sent " + std::to_string(m.attachments.size()) + " photos";
    case Kind::gif: return "Sent a GIF";
    case Kind::video: return "Sent a video";
    case Kind::audio: return "Sent a voice message";
    case Kind::sticker: return "Sent a sticker";
    case Kind::file: return "Sent a file";
    // The link itself is the body when there is one, so the notification shows where it leads.
    case Kind::link: return a.url ? *a.url : "Sent a link";
    case Kind::call: return a.call ? callTitle(a.call->isVideo, a.call->outcome, m.isFromMe) : "Call";
    case Kind::poll:
      if (a.poll && a.poll->question) return "\U0001F4CA " + *a.poll->question;
      return "Created a poll";
    case Kind::location:
      if (a.location && a.location->name && !a.location->name->empty()) return "\U0001F4CD " + *a.location->name;
      return "\U0001F4CD Shared a location";
  }
  return "Sent a message";
}

// Walks whole code points inwards from both ends, so a multi-byte space is removed entirely or not
// at all. An ill-formed sequence gives a negative `c` and stops the walk, which leaves those bytes
// in the result. For text of nothing but white space `begin` reaches `length`, the second loop
// doesn't run and the result is empty.
std::string trimmed(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // `begin` is the lower bound, so the backward step can't enter the part already trimmed.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string reactionQuote(std::string_view messageText, size_t limit) {
  std::string text = trimmed(messageText);
  if (text.size() <= limit) return text;  // never more characters than bytes
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a working iterator there is no known place to cut, so the whole trimmed text is
  // returned.
  if (U_FAILURE(status) || !it) {
    utext_close(ut);
    return text;
  }
  it->setText(ut, status);
  // Indices of a UTF-8 text are byte offsets: the cut lies after the limit-th character.
  int32_t cut = it->first();
  size_t count = 0;
  // Each boundary ends one character. For "añb" with a limit of 2 the boundaries are 1, 3 and 4:
  // `cut` stops at 3, which is below the size of 4, so the result is "añ…". Cutting at a plain
  // byte count could split the two bytes of "ñ".
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    if (count == limit) break;
    ++count;
    cut = end;
  }
  const bool longer = cut < static_cast<int32_t>(text.size());
  // The iterator reads through `ut`, so it goes before the text is closed.
  it.reset();
  utext_close(ut);
  if (U_FAILURE(status) || !longer) return text;
  return text.substr(0, static_cast<size_t>(cut)) + "\u2026";
}

std::string reactionBody(std::string_view emoji, std::string_view messageText) {
  // Uses the default limit. A message without text, or with white space only, gives an empty quote
  // and so the "your message" wording.
  std::string quote = reactionQuote(messageText);
  std::string body = "Reacted " + std::string(emoji);
  if (quote.empty()) return body + " to your message";
  return body + " to \u201C" + quote + "\u201D";
}

std::string reactionIdentifier(std::string_view messageID, std::string_view senderID) {
  // The emoji is left out, so a person's second reaction to the same message gets the same id as
  // the first; reactionKey() includes it, so that second reaction still counts as new.
  return "reaction-" + std::string(messageID) + "-" + std::string(senderID);
}

std::string reactionKey(std::string_view messageID, std::string_view senderID, std::string_view emoji) {
  return std::string(messageID) + "|" + std::string(senderID) + "|" + std::string(emoji);
}

Heading heading(const std::string& sender, const std::optional<model::Conversation>& chat) {
  if (chat && chat->isGroup) return {chat->name, sender};
  return {sender, chat && chat->requestList ? "Message request" : ""};
}

std::string senderName(const std::optional<model::Participant>& participant,
                       const std::optional<model::Conversation>& chat) {
  if (participant) return participant->name;
  if (chat) return chat->name;
  return "Zedadorad";
}

std::string shownBody(const Heading& h, const std::string& body) {
  return h.firstLine.empty() ? body : h.firstLine + "\n" + body;
}

std::optional<std::string> pictureAddress(const std::optional<model::Participant>& participant,
                                          const std::optional<model::Conversation>& chat) {
  const bool group = chat && chat->isGroup;
  // In a group a known sender ends the choice here, even with no picture to return. Outside a
  // group, a sender without a picture falls through to the chat's.
  if (participant && (participant->avatarURL || group)) return participant->avatarURL;
  if (!group && chat) return chat->avatarURL;
  return std::nullopt;
}

bool isPictureURL(std::string_view address) {
  // GLib needs a terminated string, which a view doesn't promise, hence the copy. Relative
  // references fail the check because they have no scheme.
  std::string text(address);
  return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

}  // namespace app::system
