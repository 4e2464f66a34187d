// The chat list: what is stored, one more page from the service, and the
// back-fill that pages the whole list in after each connection.
#include "core/core.h"
#include "core/store.h"
#include "parlox/table/table.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::Raw;

namespace {

constexpr int kMaxBackfillPages = 100;  // per sync group
constexpr auto kBackfillPagePause = std::chrono::seconds(2);
constexpr auto kPreviewPause = std::chrono::milliseconds(1500);
constexpr std::string_view kRequestListsAfterBackfill[] = {"mayKnow", "spam"};

}  // namespace

Result<Raw> Core::listThreads() {
  const std::string self = selfID();
  std::vector<apiConversation> out;
  std::vector<std::string> lookUps;
  for (const auto& row : store_->ListThreads()) {
    apiConversation conv = store_->Conversation(row, self);
    queueNameLookUps(conv, lookUps);
    out.push_back(std::move(conv));
  }
  startNameLookUps(std::move(lookUps));
  return toRaw(out);
}

Result<threadPage> Core::fetchThreadPage(const platform::Context& ctx, ProtocolClient& session, int64_t syncGroup) {
  auto page = session.FetchMoreThreads(ctx, syncGroup);
  if (!page) return Fail(page.error());
  if (page->Table) handleTable(page->Table);
  // The page's range rows have moved the key store on.
  auto ks = session.KeyStore(syncGroup);
  if (!ks) return threadPage{};
  return threadPage{ks->MinThreadKey, ks->HasMoreBefore};
}

Status Core::loadMoreThreads(const platform::Context& ctx) {
  auto session = requireClient();
  if (!session) return Fail(session.error());
  for (int64_t group : kThreadSyncGroups) {
    if (auto page = fetchThreadPage(ctx, **session, group); !page) return Fail(page.error());
  }
  return platform::Ok();
}

// One back-fill runs at a time. One asked for while another runs (a reconnect
// during the previous one's request lists) is run by that one when it is done,
// rather than dropped, in the context of the newest asker: the running one's
// may have ended with its connection.
void Core::backfillThreads(const platform::Context& ctx) {
  {
    std::lock_guard lock(threadBackfillMu_);
    threadBackfillAgain_ = ctx;
    if (threadBackfillRunning_) return;
    threadBackfillRunning_ = true;
  }
  for (;;) {
    platform::Context run;
    {
      std::lock_guard lock(threadBackfillMu_);
      if (!threadBackfillAgain_) {
        threadBackfillRunning_ = false;
        return;
      }
      run = *threadBackfillAgain_;
      threadBackfillAgain_.reset();
    }
    if (!run.Done()) backfillThreadsOnce(run);
  }
}

void Core::backfillThreadsOnce(const platform::Context& ctx) {
  auto session = client();
  if (!session) return;
  bool allOK = true;
  for (int64_t group : kThreadSyncGroups) {
    int64_t previousKey = 0;
    for (int page = 1; page <= kMaxBackfillPages; ++page) {
      auto got = fetchThreadPage(ctx, *session, group);
      if (!got) {
        log_.Warn("Thread backfill failed", {platform::log::Err(got.error()), platform::log::Int("sync_group", group)});
        allOK = false;
        break;
      }
      // A service that keeps giving the same oldest chat has nothing more.
      if (!got->hasMoreBefore || (page > 1 && got->minThreadKey == previousKey)) {
        log_.Info("Thread backfill complete", {platform::log::Int("sync_group", group), platform::log::Int("pages", page)});
        break;
      }
      if (!clock_->Sleep(ctx, kBackfillPagePause)) return;  // the connection ended: no event
      previousKey = got->minThreadKey;
    }
  }
  if (ctx.Done()) return;
  if (allOK) threadsBackfilled_ = true;
  emitEventRaw("threadsLoaded", std::string("{}"));
  fillEmptyPreviews(ctx);
  for (std::string_view list : kRequestListsAfterBackfill) {
    if (auto st = loadRequests(ctx, std::string(list), false); !st) {
      log_.Warn("Couldn't load the message requests", {platform::log::Err(st.error()), platform::log::Str("list", list)});
    }
  }
}

void Core::fillEmptyPreviews(const platform::Context& ctx) {
  auto ids = store_->ThreadsWithoutPreview(kEncryptedOneToOneType);
  log_.Info("Loading the latest messages of chats without a preview",
            {platform::log::Int("chats", static_cast<int64_t>(ids.size()))});
  for (const auto& id : ids) {
    if (!canFetchOlder(id)) continue;
    backfill(ctx, id, clock_->NowMillis(), "");
    if (!clock_->Sleep(ctx, kPreviewPause)) return;
    emitThread(id);
  }
}

}  // namespace core
