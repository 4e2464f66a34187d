// The message records sent to the app (APIMessages), built from the app
// database.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/location.h"
#include "core/store.h"
#include "core/store_cache.h"
#include "core/store_internal.h"
#include "platform/base/strings.h"

namespace core {

using namespace storeimpl;

// Gives one record per row, in the order of the rows. The rows are taken by value so that their
// strings and lists can be moved into the records; after the moves below, read an ID or text from
// m, not from r.
std::vector<apiMessage> Store::APIMessages(std::vector<messageRow> rows, const std::string& selfID) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.ID);
  // The IDs were copied out above because the loop moves each r.ID away. The lists come back by
  // position, so reactions[row] belongs to rows[row].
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

    // Runs on the copy in m, so a map link can go out as a location while the stored attachment
    // stays a link.
    classifyLocationAttachments(m.attachments);

    bool hasPoll = false;
    for (auto& a : m.attachments) {
      if (a.kind != "poll" || !a.poll || a.poll->id.empty()) continue;
      hasPoll = true;
      apiPoll poll = *a.poll;
      // Many messages can carry the same poll, but only the one named under "pollcard:" gets the
      // current results. The others are cut down to the poll's ID and question, so old counts kept
      // in the attachment do not reach the app.
      if (Get("pollcard:" + poll.id) == m.id) {
        completePoll(m.threadID, poll, selfID);
      } else {
        poll = apiPoll{};
        poll.id = a.poll->id;
        poll.question = a.poll->question;
      }
      a.poll = std::move(poll);
    }
    // Here cards gives the poll ID for a message ID. A card message that already has a poll
    // attachment is left out, or it would show two polls.
    if (!hasPoll) {
      if (auto card = cards.find(m.id); card != cards.end()) {
        apiPoll poll;
        poll.id = card->second;
        poll.question = Get("pollq:" + poll.id);
        // Without a stored question, the quoted part of the message text serves: a text like A
        // poll: “Tea or coffee?” gives Tea or coffee?
        if (poll.question.empty()) poll.question = quotedText(m.text);
        completePoll(m.threadID, poll, selfID);
        apiAttachment a;
        a.id = "poll-" + poll.id;
        a.kind = "poll";
        // Copied before poll is moved into the attachment on the next line.
        a.title = poll.question;
        a.poll = std::move(poll);
        m.attachments.push_back(std::move(a));
      }
    }

    if (r.IsEdited) m.previousTexts = PreviousTexts(m.id);
  }
  return out;
}

namespace {

// Whether APIMessages gives the attachments as they are stored: no poll to
// complete, no shared location to recognise, no encrypted-media fields for
// the app to leave out.
bool AttachmentsGoAsStored(const std::vector<storedAttachment>& list) {
  for (const auto& a : list) {
    if (a.ox || a.thumbnailOX || a.kind == "poll") return false;
    // A URL the same as the preview's is not looked at twice.
    if ((a.kind == "link" || a.kind == "image") && !a.location &&
        (coordsFromMapURL(a.previewURL).found || (a.url != a.previewURL && coordsFromMapURL(a.url).found))) {
      return false;
    }
  }
  // An empty list ends here too, so a message without attachments can use its stored text.
  return true;
}

// Turns a finished record into an event, with attachments, reply and mentions as JSON text.
// Attachments always have a text, "[]" if encoding fails, while a missing reply or an empty
// mentions list leaves its text empty.
apiMessageEvent EventOf(apiMessage&& m) {
  apiMessageEvent e;
  e.id = std::move(m.id);
  e.threadID = std::move(m.threadID);
  e.senderID = std::move(m.senderID);
  e.isFromMe = m.isFromMe;
  e.isSystem = m.isSystem;
  e.text = std::move(m.text);
  e.timestamp = m.timestamp;
  e.attachments.text = Encode(m.attachments).value_or("[]");
  if (m.replyTo) e.replyTo.text = Encode(*m.replyTo).value_or("");
  e.reactions = std::move(m.reactions);
  e.status = std::move(m.status);
  e.isUnsent = m.isUnsent;
  e.isEdited = m.isEdited;
  e.isPinned = m.isPinned;
  e.previousTexts = std::move(m.previousTexts);
  if (!m.mentions.empty()) e.mentions.text = Encode(m.mentions).value_or("");
  return e;
}

}  // namespace

// Builds events in two ways. A message the cache still holds as written, and that needs no change
// for the app, gets its stored JSON text moved straight in; the others are read and go through
// APIMessages. The ids should come in ascending order, since with spliced messages alone the
// result keeps their order.
std::vector<apiMessageEvent> Store::MessageEvents(const std::vector<std::string>& ids, const std::string& selfID) {
  auto lock = db_->Lock();
  std::vector<apiMessageEvent> out;
  out.reserve(ids.size());
  std::vector<std::string> others;  // read and projected
  std::vector<std::string> spliced;  // built from what the transaction wrote, by position in `out`
  spliced.reserve(ids.size());
  const bool anyPinned = AnyKeyOfKind("pinned:");
  auto cards = pollCardMessages();
  std::unordered_map<std::string, std::set<std::string>> pinned;  // per chat, read once
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    // Compares neighbours only: a, a, b gives a and b, but a repeat further away is not caught
    // here.
    if (i > 0 && ids[i - 1] == id) continue;
    writtenMessage* w = cache_->Written(id);
    // Any one of these sends the message the long way: no written copy, JSON that cannot be used
    // as it is, a poll card that may need an attachment built, or an attachment the app gets in
    // another form.
    if (!w || !w->attachmentsAsRead || !w->replyAndMentionsAsIs || cards.contains(id) ||
        !AttachmentsGoAsStored(*w->attachmentsAsRead)) {
      others.push_back(id);
      continue;
    }
    messageRow& r = w->row;
    apiMessageEvent& e = out.emplace_back();
    e.id = std::move(r.ID);
    e.threadID = std::move(r.ThreadID);
    e.senderID = std::move(r.SenderID);
    e.isFromMe = e.senderID == selfID;
    e.isSystem = r.IsSystem;
    e.text = std::move(r.Text);
    e.timestamp = r.Timestamp;
    e.attachments.text = std::move(w->attachments);
    e.replyTo.text = std::move(w->reply);
    e.status = std::move(r.Status);
    e.isUnsent = r.IsUnsent;
    e.isEdited = r.IsEdited;
    // Leaves the text empty for an empty list, as EventOf does, so both ways give the same event.
    if (w->mentions != "[]") e.mentions.text = std::move(w->mentions);
    if (anyPinned) {
      auto pins = pinned.find(e.threadID);
      if (pins == pinned.end()) {
        auto list = PinnedMessageIDs(e.threadID);
        pins = pinned.emplace(e.threadID, std::set<std::string>(list.begin(), list.end())).first;
      }
      e.isPinned = pins->second.contains(e.id);
    }
    if (e.isEdited) e.previousTexts = PreviousTexts(e.id);
    // Must come after the last use of w and r, whose strings have been moved out by now.
    cache_->WrittenTaken(id);  // a later read of it goes to the file, which has it the same
    spliced.push_back(e.id);
  }
  // Reactions of the spliced messages: from what the transaction knows of them, else read.
  auto reactions = ReactionLists(spliced);
  // At this point out holds only spliced messages, so the positions match. The events added below
  // already bring their reactions.
  for (size_t i = 0; i < out.size(); ++i) out[i].reactions = std::move(reactions[i]);
  if (!others.empty()) {
    auto rows = GetMessages(others);
    auto byID = [](const messageRow& a, const messageRow& b) { return a.ID < b.ID; };
    if (!std::is_sorted(rows.begin(), rows.end(), byID)) std::sort(rows.begin(), rows.end(), byID);
    for (auto& m : APIMessages(std::move(rows), selfID)) out.push_back(EventOf(std::move(m)));
  }
  // Each part is in order by itself; only a mix of the two needs sorting by ID.
  if (!others.empty() && !spliced.empty()) {
    std::stable_sort(out.begin(), out.end(),
                     [](const apiMessageEvent& a, const apiMessageEvent& b) { return a.id < b.id; });
  }
  return out;
}

}  // namespace core
