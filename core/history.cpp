// Message pages, history back-fill and the pinned and media lists.

#include "core/core.h"
#include "core/search.h"
#include "core/store.h"
#include "parlox/client.h"
#include "parlox/socket/tasks.h"
#include "parlox/table/table.h"
#include "platform/base/strings.h"

namespace core {

using platform::Result;
using platform::json::Raw;

namespace {

// The page size for a request whose limit is zero or negative.
constexpr int64_t kDefaultPageSize = 50;
constexpr auto kBackfillTimeout = std::chrono::seconds(30);
// 150 tries with pauses of 200 ms make 30 seconds, as long as one back-fill may run, so fetchOlder
// can outwait a back-fill that another request started.
constexpr int kFetchOlderTries = 150;
constexpr auto kFetchOlderPause = std::chrono::milliseconds(200);

}  // namespace

Result<Raw> Core::messagesPage(const std::vector<messageRow>& rows, bool hasMore) {
  return toRaw(apiMessagesPage{store_->APIMessages(rows, selfID()), hasMore});
}

Result<Raw> Core::storedMessages(const std::string& threadID, int64_t before, int64_t limit) {
  return messagesPage(store_->ListMessages(threadID, before, limit), false);
}

// The limit counts per chat, not for the whole page: two chats with limit 2 give up to four rows,
// chat after chat in the order asked for, not merged by time.
Result<Raw> Core::storedMessagesOf(const std::vector<std::string>& threadIDs, int64_t limit) {
  std::vector<messageRow> rows;
  for (const auto& id : threadIDs) {
    auto some = store_->ListMessages(id, 0, limit);
    rows.insert(rows.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  return messagesPage(rows, false);
}

Result<Raw> Core::listMessages(const platform::Context&, const std::string& threadID, int64_t before, int64_t limit,
                               bool noServer) {
  if (limit <= 0) limit = kDefaultPageSize;
  auto rows = store_->ListMessages(threadID, before, limit);
  bool more = canFetchOlder(threadID);
  if (static_cast<int64_t>(rows.size()) < limit && more && !noServer) {
    // Rows come oldest first, so the back-fill continues from the front one. Without rows it
    // starts at the caller's bound, and without a bound at the present time.
    int64_t refTime = rows.empty() ? before : rows.front().Timestamp;
    std::string refID = rows.empty() ? "" : rows.front().ID;
    if (refTime <= 0) refTime = clock_->NowMillis();
    // The page does not wait for the back-fill, which outlives the request.
    // One back-fill per chat at a time: one asked for while it runs is skipped.
    goPooled("history back-fill", threadID, platform::KeyedPool::WhenRunning::kSkip,
             [this, threadID, refTime, refID](const platform::Context& ctx) { backfill(ctx, threadID, refTime, refID); });
  }
  // A full page reports more even if the service has nothing older, as further rows may be stored.
  // With exactly 50 rows stored and a limit of 50, the next page is empty and ends the paging.
  return messagesPage(rows, more || static_cast<int64_t>(rows.size()) == limit);
}

Result<Raw> Core::searchMessages(const std::string& threadID, const std::string& text, int64_t limit) {
  return messagesPage(searchMessageRows(*store_, threadID, text, limit), canFetchOlder(threadID));
}

bool Core::canFetchOlder(const std::string& threadID) {
  auto t = store_->GetThread(threadID);
  if (!t || !t->HasMoreBefore) return false;
  // Without its DVKey an encrypted group offers nothing older, whatever its flag says.
  if (IsEncryptedGroupType(t->Type) && t->DVKey.empty()) return false;
  return true;
}

// An encrypted one-to-one chat is asked for by its own ID if that is a decimal number; all else
// goes through dvThreadKey.
int64_t Core::historyThreadKey(const std::string& threadID) {
  if (auto t = store_->GetThread(threadID); t && IsEncryptedOneToOneType(t->Type)) {
    if (auto key = platform::DecimalInt(threadID)) return *key;
  }
  return dvThreadKey(threadID);
}

// Returns false only when another back-fill of the chat is running. No connection, a failed
// request and an empty reply all return true, so fetchOlder ends after one attempt of its own
// instead of repeating it.
bool Core::backfill(const platform::Context& parent, const std::string& threadID, int64_t referenceTime, const std::string& referenceMessageID) {
  {
    std::lock_guard lock(backfillMu_);
    if (!backfillInFlight_.insert(threadID).second) return false;
  }
  // Gives up the chat's place on every return path below; a place left behind would turn away all
  // later back-fills of that chat.
  struct LeaveSet {
    Core* c;
    const std::string& id;
    ~LeaveSet() {
      std::lock_guard lock(c->backfillMu_);
      c->backfillInFlight_.erase(id);
    }
  } leave{this, threadID};

  auto session = client();
  if (!session) return true;  // not connected: nothing to ask

  platform::Context ctx = platform::WithTimeout(parent, kBackfillTimeout, clock_);
  struct CancelOnReturn {
    platform::Context& c;
    ~CancelOnReturn() { c.Cancel(); }
  } cancel{ctx};

  parlox::socket::FetchMessagesTask task;
  task.ThreadKey = historyThreadKey(threadID);
  task.Direction = 0;
  task.ReferenceTimestampMs = referenceTime;
  // Only the service's own message IDs can serve as a reference.
  task.ReferenceMessageId = referenceMessageID.starts_with("mid.") ? referenceMessageID : "";
  task.SyncGroup = 1;
  task.Cursor = session->GetCursor(1);
  auto reply = session->ExecuteTasks(ctx, {&task});
  if (!reply) {
    log_.Warn("Backfill request failed", {platform::log::Err(reply.error()), platform::log::Str("thread_id", threadID)});
    return true;
  }
  if (!*reply) return true;
  // Stored first, so that the check below reads the chat as this reply left it.
  handleTable(*reply);
  if (auto t = store_->GetThread(threadID); t && IsEncryptedType(t->Type)) {
    auto [ranges, inserted] = (*reply)->WrapMessages();
    bool anyRange = false;
    // For an encrypted chat, a reply with neither a range nor a message ends the history;
    // otherwise the chat would go on offering older messages that never come.
    for (const auto& [key, upsert] : ranges) anyRange = anyRange || upsert.Range != nullptr;
    if (!anyRange && inserted.empty()) store_->SetThreadHasMoreBefore(threadID, false);
  }
  return true;
}

Result<Raw> Core::fetchOlder(const platform::Context& ctx, const std::string& threadID) {
  int64_t before = store_->MessageCount(threadID);
  for (int i = 0; i < kFetchOlderTries && canFetchOlder(threadID); ++i) {
    // Read anew on each try, since the back-fill waited for may have stored older messages.
    auto [ts, id] = store_->OldestMessage(threadID);
    if (backfill(ctx, threadID, ts, id)) break;
    if (ctx.WaitFor(kFetchOlderPause)) break;  // another back-fill of the thread is under way; or the core closes
  }
  return toRaw(apiFetchOlderResult{store_->MessageCount(threadID) - before, canFetchOlder(threadID)});
}

Result<Raw> Core::pinnedMessagesList(const std::string& threadID) {
  std::vector<messageRow> rows;
  // A pin can name a message that is not stored; it is left out.
  for (const auto& id : store_->PinnedMessageIDs(threadID)) {
    if (auto m = store_->GetMessage(id)) rows.push_back(std::move(*m));
  }
  return messagesPage(rows, false);
}

Result<Raw> Core::mediaMessages(const std::string& threadID) {
  std::vector<messageRow> rows;
  for (auto& m : store_->AllMessages(threadID)) {
    if (m.IsUnsent) continue;
    for (const auto& a : m.Attachments) {
      if (a.kind == "image" || a.kind == "gif" || a.kind == "video") {
        // The row is moved away here, so the loop over its attachments must end at once. This also
        // lists a message with two images only once.
        rows.push_back(std::move(m));
        break;
      }
    }
  }
  return messagesPage(rows, false);
}

}  // namespace core
