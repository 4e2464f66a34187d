// A 12-person group chat of 10,000 messages for the chat benchmarks: runs
// of one to four messages a minute or two apart with a pause of hours now
// and then, texts of 3 to 40 words, read and delivery watermarks near the
// end, a reply every 20 messages, a poll update every 500 and reactions on
// some. `OlderPage` gives messages older than the first, as a history page
// brings them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/model/chat.h"
#include "app/model/message.h"

namespace bench_chat {

using app::model::ChatMessage;

inline constexpr int64_t kStart = 1'690'000'000'000;
inline constexpr const char* kThreadID = "100200300400500";

inline app::model::Conversation GroupConversation() {
  app::model::Conversation c;
  c.id = kThreadID;
  c.name = "Weekend trip";
  c.isGroup = true;
  for (int p = 0; p < 12; ++p) {
    app::model::Participant person;
    person.id = p == 0 ? "me" : "1000000000" + std::to_string(p);
    person.name = "Person " + std::to_string(p);
    person.avatarURL = "https://cdn.example.test/avatars/" + person.id + "/picture-256x256.jpg";
    c.participants.push_back(person);
  }
  return c;
}

inline std::string MessageID(int i) { return "mid.$gABCDEFGHIJKLMNOP" + std::to_string(1'000'000 + i); }

// A text of 3 to 40 words that differs from message to message.
inline std::string TextOf(int i) {
  static const char* words[] = {"sure", "see", "you", "tomorrow", "at", "the", "station", "did", "anyone", "bring",
                                "snacks", "haha", "that", "was", "great", "thanks", "for", "plans", "photos", "saturday"};
  std::string text = "message " + std::to_string(i);
  const int k = i + 1'000'000;
  int n = 3 + (k * 7) % 38;
  for (int w = 0; w < n; ++w) text += std::string(" ") + words[(k + w * 3) % 20];
  return text;
}

// Messages first … first + count - 1 of the chat, oldest first; index 0 is
// the chat's first message of the 10,000, negative ones come before it.
inline std::vector<ChatMessage> Messages(const app::model::Conversation& c, int first, int count) {
  std::vector<ChatMessage> out;
  out.reserve(static_cast<size_t>(count));
  int64_t t = kStart;
  // Positions are a fixed function of the index, so pages line up.
  for (int i = first; i < first + count; ++i) {
    const int n = i + 1'000'000;  // never negative: the page before the first message too
    int sender = ((n / 3) * 7 + 1) % 12;
    int64_t at = t + static_cast<int64_t>(i) * 90'000 + (n % 97 == 0 ? 3'600'000 : 0);
    ChatMessage m;
    m.id = MessageID(i);
    m.threadID = c.id;
    m.senderID = c.participants[sender].id;
    m.isFromMe = sender == 0;
    m.text = TextOf(i);
    m.timestamp = at;
    if (n % 20 == 19) {
      m.replyTo = app::model::ReplyPreview{MessageID(i - 5), c.participants[(sender + 1) % 12].id,
                                           "the message replied to"};
    }
    if (n % 7 == 0) m.reactions.push_back({c.participants[(n / 7) % 12].id, "👍", at + 1000});
    if (n % 500 == 250) {
      // An update of the chat's one poll: only the newest shows.
      m.isSystem = true;
      m.isFromMe = false;
      m.text = "Person 3 voted for \"Saturday\" in the poll";
      app::model::Attachment a;
      a.id = "poll-update-" + std::to_string(i);
      a.kind = app::model::Attachment::Kind::poll;
      a.poll = app::model::Poll{};
      a.poll->id = "poll-1";
      m.attachments.push_back(a);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Everyone has read up to somewhere in the last hundred messages and
// received everything.
inline void SetWatermarks(app::model::Conversation& c, const std::vector<ChatMessage>& messages) {
  for (size_t p = 1; p < c.participants.size(); ++p) {
    c.participants[p].readWatermark = messages[messages.size() - 1 - p * 8].timestamp;
    c.participants[p].deliveredWatermark = messages.back().timestamp;
  }
}

}  // namespace bench_chat
