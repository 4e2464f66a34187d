// The message records sent to the app (APIMessages), built from the app
// database.
#include <set>
#include <unordered_map>

#include "core/location.h"
#include "core/store.h"
#include "core/store_internal.h"
#include "platform/base/strings.h"

namespace core {

using namespace storeimpl;

std::vector<apiMessage> Store::APIMessages(std::vector<messageRow> rows, const std::string& selfID) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.ID);
  auto reactions = ReactionLists(ids);
  auto cards = pollCardMessages();
  std::unordered_map<std::string, std::set<std::string>> pinned;  // per chat, read once

  std::vector<apiMessage> out;
  out.reserve(rows.size());
  for (size_t row = 0; row < rows.size(); ++row) {
    messageRow& r = rows[row];
    apiMessage& m = out.emplace_back();
    m.id = std::move(r.ID);
    m.threadID = std::move(r.ThreadID);
    m.senderID = std::move(r.SenderID);
    m.isFromMe = m.senderID == selfID;
    m.isSystem = r.IsSystem;
    m.text = std::move(r.Text);
    m.timestamp = r.Timestamp;
    m.attachments.reserve(r.Attachments.size());
    for (auto& a : r.Attachments) m.attachments.push_back(static_cast<apiAttachment&&>(std::move(a)));
    m.replyTo = std::move(r.ReplyTo);
    m.reactions = std::move(reactions[row]);
    m.status = std::move(r.Status);
    m.isUnsent = r.IsUnsent;
    m.isEdited = r.IsEdited;
    m.mentions = std::move(r.Mentions);

    auto pins = pinned.find(m.threadID);
    if (pins == pinned.end()) {
      auto list = PinnedMessageIDs(m.threadID);
      pins = pinned.emplace(m.threadID, std::set<std::string>(list.begin(), list.end())).first;
    }
    m.isPinned = pins->second.contains(m.id);

    classifyLocationAttachments(m.attachments);

    bool hasPoll = false;
    for (auto& a : m.attachments) {
      if (a.kind != "poll" || !a.poll || a.poll->id.empty()) continue;
      hasPoll = true;
      apiPoll poll = *a.poll;
      if (Get("pollcard:" + poll.id) == m.id) {
        completePoll(m.threadID, poll, selfID);
      } else {
        poll = apiPoll{};
        poll.id = a.poll->id;
        poll.question = a.poll->question;
      }
      a.poll = std::move(poll);
    }
    if (!hasPoll) {
      if (auto card = cards.find(m.id); card != cards.end()) {
        apiPoll poll;
        poll.id = card->second;
        poll.question = Get("pollq:" + poll.id);
        if (poll.question.empty()) poll.question = quotedText(m.text);
        completePoll(m.threadID, poll, selfID);
        apiAttachment a;
        a.id = "poll-" + poll.id;
        a.kind = "poll";
        a.title = poll.question;
        a.poll = std::move(poll);
        m.attachments.push_back(std::move(a));
      }
    }

    if (r.IsEdited) m.previousTexts = PreviousTexts(m.id);
  }
  return out;
}

}  // namespace core
