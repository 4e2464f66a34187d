// Polls of the service: the card message of each poll, voters from cards,
// poll tables, detail fetches, and creating and voting.
#include <array>
#include <map>
#include <set>

#include "core/attachments.h"
#include "core/core.h"
#include "core/ingest.h"
#include "core/store.h"
#include "core/store_internal.h"
#include "parlox/socket/tasks.h"
#include "parlox/table/table.h"
#include "platform/base/strings.h"
#include "platform/text/text.h"

namespace core {

using platform::Fail;
using platform::Status;

namespace {

constexpr auto kPollDetailsTimeout = std::chrono::seconds(20);
constexpr size_t kMaxQuestionCodePoints = 200;
constexpr size_t kMaxOptions = 10;
constexpr size_t kMaxOptionCodePoints = 140;
constexpr int64_t kPlainSyncGroup = 1;
constexpr int64_t kEncryptedSyncGroup = 95;

// The details of one poll.
struct pollPointQueryTask : parlox::socket::Task {
  int64_t ThreadKey = 0;
  int64_t PollID = 0;
  // Detail fetches leave this default as it is; votePoll picks the group by the type of the chat.
  int64_t SyncGroup = kPlainSyncGroup;
  int64_t IsCMPoll = 0;
  parlox::socket::TaskCreation Create() override { return {parlox::socket::AnyJSON::Of(*this), "poll_point_query"}; }
  std::string GetLabel() const override { return "170"; }
  static auto JsonFields() {
    using platform::json::Field;
    using T = pollPointQueryTask;
    return std::tuple{Field("thread_key", &T::ThreadKey), Field("poll_id", &T::PollID),
                      Field("sync_group", &T::SyncGroup), Field("is_cm_poll", &T::IsCMPoll)};
  }
};

// A vote: options chosen, and options added with whether the user chose them.
struct pollUpdateTask : parlox::socket::Task {
  int64_t ThreadKey = 0;
  int64_t PollID = 0;
  // Each element is a map with a single entry, the option's text and whether the user chose it, so
  // "Maybe" with a vote is sent as {"Maybe":true}.
  std::vector<std::map<std::string, bool>> AddedOptions;
  std::vector<int64_t> SelectedOptions;
  int64_t SyncGroup = kPlainSyncGroup;
  parlox::socket::TaskCreation Create() override { return {parlox::socket::AnyJSON::Of(*this), "poll_update"}; }
  std::string GetLabel() const override { return parlox::socket::LabelOf("UpdatePollTask"); }
  static auto JsonFields() {
    using platform::json::Field;
    using T = pollUpdateTask;
    return std::tuple{Field("thread_key", &T::ThreadKey), Field("poll_id", &T::PollID),
                      Field("added_options", &T::AddedOptions), Field("selected_options", &T::SelectedOptions),
                      Field("sync_group", &T::SyncGroup)};
  }
};

// The first `n` Unicode code points of UTF-8 text.
std::string firstCodePoints(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A byte whose top bits are not 10 starts a code point, and the cut falls just before the
    // start of code point number `n`, so no character is split. With "aé€" and n = 2, starts are
    // met at bytes 0, 1 and 3; at byte 3 the count is 2, and the first three bytes, "aé", are
    // returned.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return s.substr(0, i);
  }
  return s;
}

}  // namespace

// Moves the poll to `messageID` if that message is earlier than the stored card. Only the message
// that loses the poll is marked in `cs`; handlePollTables and handleOrphanPollCards mark the one
// that gains it themselves.
void Core::setPollCard(const std::string& pollID, const std::string& messageID, int64_t time, changeSet& cs) {
  const std::string key = "pollcard:" + pollID;
  const std::string current = store_->Get(key);
  if (current == messageID) return;
  if (!current.empty()) {
    // The poll shows on the earliest message that refers to it.
    auto stored = store_->GetMessage(current);
    // Equal times keep the current card. With a card of time 200, a message of time 100 takes the
    // poll over, while one of time 300 changes nothing. A current card that is no longer in the
    // store gives way whatever the time.
    if (stored && stored->Timestamp <= time) return;
    if (stored) cs.message(current);  // it loses the poll
  }
  store_->Set(key, messageID);
}

// Marks the card message for emission, since a poll is shown as part of it. Without a known card
// nothing is marked, and the rows just stay in the store.
void Core::pollChanged(const std::string& pollID, changeSet& cs) {
  if (auto card = store_->Get("pollcard:" + pollID); !card.empty()) cs.message(card);
}

// Takes voters from a card's three list items, guarded by the time of the last card read for this
// poll. The card's attachment row must not be null.
void Core::setCardVoters(const std::string& pollID, const parlox::table::WrappedXMA& card, changeSet& cs) {
  const auto& x = *card.KSInsertXmaAttachment;
  const std::string key = "pollvoters:" + pollID;
  // A stamp that is absent or not a number counts as 0. A card of the same time as the last one is
  // skipped too, so a repeated card can't overwrite voters that were set since.
  if (decimalValue(store_->Get(key)).value_or(0) >= x.TimestampMs) return;
  struct item {
    int64_t id;
    const std::string& fallbackList;
    int64_t total;
  };
  const std::array<item, 3> items = {{{x.ListItemId1, x.ListItemContactUrlFallbackList1, x.ListItemTotalCount1},
                                      {x.ListItemId2, x.ListItemContactUrlFallbackList2, x.ListItemTotalCount2},
                                      {x.ListItemId3, x.ListItemContactUrlFallbackList3, x.ListItemTotalCount3}}};
  // Each item is judged by itself: three IDs against a total of 4 leave that option's voters as
  // they were, while another item with a complete list is still stored.
  for (const auto& it : items) {
    if (it.id == 0) continue;
    auto ids = voterIDs(it.fallbackList);
    // Only a complete list names every voter.
    if (static_cast<int64_t>(ids.size()) != it.total) continue;
    store_->SetOptionVoters(pollID, std::to_string(it.id), ids, x.TimestampMs);
  }
  // The stamp moves on even when no list was complete, so the next card needs a later time to be
  // read.
  store_->Set(key, std::to_string(x.TimestampMs));
  pollChanged(pollID, cs);
}

// Stores the poll, option and vote rows of a table, then marks the cards of all polls they name.
// Rows of the first and the V2 kind are joined into one list each and treated alike.
void Core::handlePollTables(const parlox::table::KSTable& table, tableBatch& batch) {
  std::vector<std::shared_ptr<parlox::table::KSAddPollOption>> options(table.KSAddPollOption.begin(),
                                                                       table.KSAddPollOption.end());
  options.insert(options.end(), table.KSAddPollOptionV2.begin(), table.KSAddPollOptionV2.end());
  std::vector<std::shared_ptr<parlox::table::KSAddPollVote>> votes(table.KSAddPollVote.begin(),
                                                                   table.KSAddPollVote.end());
  votes.insert(votes.end(), table.KSAddPollVoteV2.begin(), table.KSAddPollVoteV2.end());
  if (table.KSAddPollForThread.empty() && options.empty() && votes.empty()) return;
  log_.Debug("Poll tables", {platform::log::Int("polls", static_cast<int64_t>(table.KSAddPollForThread.size())),
                             platform::log::Int("options", static_cast<int64_t>(options.size())),
                             platform::log::Int("votes", static_cast<int64_t>(votes.size()))});
  std::set<std::string> noted;
  for (const auto& row : table.KSAddPollForThread) {
    const std::string poll = std::to_string(row->PollID);
    noted.insert(poll);
    fetchPollDetails(row->ThreadKey, row->PollID);
    // A poll row supplies a card only where none is known and the message is stored. It never
    // moves a known card, unlike the references in handlePollReferences, which can.
    if (!row->LastUpdateMessageID.empty() && store_->Get("pollcard:" + poll).empty() &&
        store_->GetMessage(row->LastUpdateMessageID)) {
      setPollCard(poll, row->LastUpdateMessageID, row->LastUpdateMessageTimestampMS, batch.cs);
    }
  }
  for (const auto& row : options) {
    const std::string poll = std::to_string(row->PollID);
    store_->PutPollOption(poll, std::to_string(row->OptionID), row->OptionText, row->SortKeyVotingTimestamp,
                          row->SortKeyCreationTimestamp);
    noted.insert(poll);
  }
  for (const auto& row : votes) {
    const std::string poll = std::to_string(row->PollID);
    noted.insert(poll);
    store_->AddPollVote(poll, std::to_string(row->OptionID), std::to_string(row->ContactID), row->TimestampMS);
  }
  // Comes after the loops so that a card set above is found here. The set has each poll once,
  // however many rows name it.
  for (const auto& poll : noted) pollChanged(poll, batch.cs);
}

// Handles cards whose message is not among the message rows of the same table but is already in
// the store, such as an update to a poll sent earlier.
void Core::handleOrphanPollCards(const parlox::table::KSTable& table, tableBatch& batch) {
  if (table.KSInsertXmaAttachment.empty()) return;
  std::set<std::string> inBatch;
  for (const auto& m : table.KSUpsertMessage) inBatch.insert(m->MessageId);
  for (const auto& m : table.KSInsertMessage) inBatch.insert(m->MessageId);
  std::map<std::string, std::shared_ptr<parlox::table::KSInsertAttachmentCta>> ctas;
  // If several rows share an attachment ID, the first one is kept.
  for (const auto& c : table.KSInsertAttachmentCta) ctas.try_emplace(c->AttachmentDvid, c);

  for (const auto& x : table.KSInsertXmaAttachment) {
    if (x->MessageId.empty() || inBatch.contains(x->MessageId)) continue;
    parlox::table::WrappedXMA card{x, nullptr};
    if (auto it = ctas.find(x->AttachmentDvid); it != ctas.end()) card.CTA = it->second;
    auto poll = pollFromXMA(card);
    if (!poll || !store_->GetMessage(x->MessageId)) continue;
    setPollCard(poll->id, x->MessageId, x->TimestampMs, batch.cs);
    if (!poll->question.empty()) store_->Set("pollq:" + poll->id, poll->question);
    // The position in the card, from 1, becomes the creation sort key. A skipped option still uses
    // up its number: if the second of three has no text, the others get 1 and 3.
    for (size_t j = 0; j < poll->options.size(); ++j) {
      const auto& o = poll->options[j];
      if (!o.id.empty() && !o.text.empty()) store_->PutPollOption(poll->id, o.id, o.text, 0, static_cast<int64_t>(j + 1));
    }
    setCardVoters(poll->id, card, batch.cs);
    // Marked here in any case, because setPollCard may have kept another message and setCardVoters
    // may have returned early, yet the question or the options can have changed.
    batch.cs.message(x->MessageId);
  }
}

// Reads rows that refer to a poll by its ID. The chosen time is that of the stored message, so a
// reference to a message not yet stored can't claim the card, though it still starts a detail
// fetch.
void Core::handlePollReferences(const parlox::table::KSTable& table, tableBatch& batch) {
  for (const auto& row : table.KSInsertAttachmentCta) {
    // The prefix has no trailing underscore, so that the bare type "xma_poll" matches as well as
    // "xma_poll_details".
    if (!row->Type_.starts_with("xma_poll")) continue;
    // In these rows the attachment ID must be a decimal number, which is used as the poll ID;
    // other values are passed over.
    auto poll = decimalValue(row->AttachmentDvid);
    if (!poll) continue;
    if (!row->MessageId.empty()) {
      if (auto m = store_->GetMessage(row->MessageId)) {
        setPollCard(std::to_string(*poll), row->MessageId, m->Timestamp, batch.cs);
      }
    }
    fetchPollDetails(row->ThreadKey, *poll);
  }
}

// Asks for a poll's options in the background, unless some are stored or a fetch for it is under
// way. A failure is logged and not repeated here; a later row that names the poll can start a new
// fetch.
void Core::fetchPollDetails(int64_t threadKey, int64_t pollID) {
  if (threadKey == 0 || pollID == 0 || !store_->pollOptions(std::to_string(pollID)).empty()) return;
  {
    std::lock_guard lock(pollFetchLock_);
    // The poll is entered before the task starts, so a second call that follows at once finds it,
    // even if the task has not yet run.
    if (!pollFetches_.insert(pollID).second) return;  // in flight
  }
  goBackground("poll details", [this, threadKey, pollID](const platform::Context& parent) {
    // The destructor takes the poll out of `pollFetches_` on each way out of the task, including
    // the early returns; otherwise a failed fetch would block later ones. It runs after
    // handleTable, so the poll stays marked while the answer is being stored.
    struct Done {
      Core* c;
      int64_t poll;
      ~Done() {
        std::lock_guard lock(c->pollFetchLock_);
        c->pollFetches_.erase(poll);
      }
    } done{this, pollID};
    auto session = client();
    if (!session) return;
    platform::Context ctx = platform::WithTimeout(parent, kPollDetailsTimeout);
    pollPointQueryTask task;
    task.ThreadKey = threadKey;
    task.PollID = pollID;
    auto reply = session->ExecuteTasks(ctx, {&task});
    ctx.Cancel();
    if (!reply) {
      log_.Warn("Fetch poll details failed", {platform::log::Err(reply.error()), platform::log::Int("poll", pollID)});
      return;
    }
    if (*reply) handleTable(*reply);
  });
}

// Checks the chat, the question and the options before waiting for a connection, so bad input is
// refused without a wait or a request.
Status Core::createPoll(const platform::Context& ctx, const std::string& threadID, const std::string& question,
                        const std::vector<std::string>& options) {
  auto row = store_->GetThread(threadID);
  if (!row) return Fail("unknown thread " + threadID);
  if (IsEncryptedType(row->Type)) return Fail("polls can't be created in encrypted chats");
  std::string q = storeimpl::TrimUnicodeSpace(question);
  std::vector<std::string> kept;
  std::set<std::string> folded;
  for (const auto& o : options) {
    std::string text = storeimpl::TrimUnicodeSpace(o);
    // Twins are compared by trimmed, case-folded text, but the first spelling is the one kept:
    // "Pizza" followed by " pizza " leaves "Pizza".
    if (text.empty() || !folded.insert(platform::text::SimpleFold(text)).second) continue;
    kept.push_back(std::move(text));
  }
  if (q.empty() || kept.size() < 2) return Fail("a poll needs a question and two different options");
  auto session = waitForConnection<std::shared_ptr<ProtocolClient>>(ctx, [this] { return requireClient(); });
  if (!session) return Fail(session.error());

  parlox::socket::CreatePollTask task;
  task.ThreadKey = dvThreadKey(threadID);
  task.SyncGroup = kPlainSyncGroup;
  task.QuestionText = firstCodePoints(q, kMaxQuestionCodePoints);
  // The limit is applied after blanks and twins are dropped, so they take no place among the ten.
  // Options beyond the tenth are left out without an error.
  if (kept.size() > kMaxOptions) kept.resize(kMaxOptions);
  for (auto& o : kept) o = firstCodePoints(o, kMaxOptionCodePoints);
  task.Options = std::move(kept);
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  if (*reply) handleTable(*reply);
  return platform::Ok();
}

// Sends the vote and, once the service has answered without an error, records it in the store. A
// failed request returns before the user's own votes are touched.
Status Core::votePoll(const platform::Context& ctx, const std::string& threadID, const std::string& pollID,
                      const std::vector<std::string>& selected, const std::vector<apiNewPollOption>& added) {
  auto row = store_->GetThread(threadID);
  if (!row) return Fail("unknown thread " + threadID);
  auto session = waitForConnection<std::shared_ptr<ProtocolClient>>(ctx, [this] { return requireClient(); });
  if (!session) return Fail(session.error());
  auto poll = decimalValue(pollID);
  if (!poll) return Fail("invalid poll");

  pollUpdateTask task;
  task.ThreadKey = dvThreadKey(threadID);
  task.SyncGroup = IsEncryptedType(row->Type) ? kEncryptedSyncGroup : kPlainSyncGroup;
  task.PollID = *poll;
  for (const auto& id : selected) {
    // IDs that are not decimal numbers are dropped without an error: "1", "x", "3" become 1 and 3.
    if (auto option = decimalValue(id)) task.SelectedOptions.push_back(*option);
  }
  for (const auto& a : added) {
    // Trimmed before the cut, so leading white space doesn't count towards the limit and a text of
    // nothing but white space is left out below.
    std::string text = firstCodePoints(storeimpl::TrimUnicodeSpace(a.text), kMaxOptionCodePoints);
    if (!text.empty()) task.AddedOptions.push_back({{text, a.voted}});
  }
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  // Handled before the options are read below, so that those the answer brought count as known.
  if (*reply) handleTable(*reply);

  // The user's own votes, at once: only options of this poll that exist, so
  // no vote is left on an option that is not there.
  std::set<std::string> known;
  for (const auto& o : store_->pollOptions(pollID)) known.insert(o.ID);
  std::map<std::string, int64_t> votes;
  const int64_t now = clock_->NowMillis();
  for (const auto& option : task.SelectedOptions) {
    if (std::string id = std::to_string(option); known.contains(id)) votes[id] = now;
  }
  // Called with an empty map too, when nothing known was selected.
  store_->SetPollVotes(pollID, selfID(), votes);
  // There is no table batch to carry the change here, so it gets a change set of its own, flushed
  // at once.
  changeSet cs;
  pollChanged(pollID, cs);
  flush(cs);
  return platform::Ok();
}

}  // namespace core
