// Keelson requests over the gateway: the request envelope, one-off requests,
// routing of frames on the database streams, the connect callback and the
// thread-list fetches.
#include <fmt/format.h>

#include <algorithm>

#include "parlox/client.h"
#include "parlox/dgw/socket.h"
#include "parlox/httpclient/configs.h"
#include "parlox/socket/publish_parse.h"
#include "parlox/socket/tasks.h"
#include "parlox/sync.h"
#include "parlox/rowlog.h"
#include "parlox/table/table.h"

namespace parlox {

namespace {

constexpr int64_t kMailboxSyncGroup = 1;
constexpr int64_t kE2EESyncGroup = 95;
const std::vector<int64_t> kConnectSyncedDatabases = {1, 2, 95, 104};

}  // namespace

// The request ID is the low 16 bits of a shared counter, with 0 skipped, as a frame without
// request_id also reads as 0. With the counter at 65535, n becomes 65536, whose low bits are 0, so
// the next count, 65537, is taken and the ID is 1. IDs therefore repeat over a long session.
platform::Result<EncodedRequest> Client::EncodeKSRequest(std::string_view payload, int type) {
  uint32_t n = packetsSent_.fetch_add(1) + 1;
  if ((n & 0xFFFF) == 0) n = packetsSent_.fetch_add(1) + 1;
  const int64_t id = n & 0xFFFF;
  socket::SocketKSRequestPayload env{configs_->BrowserConfigTable.CurrentUserInitialData.AppID, std::string(payload),
                                     id, type};
  auto text = platform::json::Marshal(env);
  if (!text) return platform::Fail(text.error());
  return EncodedRequest{std::move(*text), id};
}

// Reads the answer from the result of the one-off stream call, so no entry in socketSyncWaiters_
// is needed. Encoding, transport and JSON failures come back as errors; an empty optional means
// the request was stateless.
platform::Result<std::optional<socket::PublishResponseData>> Client::MakeKSRequest(const platform::Context& ctx,
                                                                                   std::string_view payload,
                                                                                   int type) {
  auto env = EncodeKSRequest(payload, type);
  if (!env) return platform::Fail(env.error());
  const bool noAnswer = type == socket::kRequestTypeStateless;
  auto resp = socket_->DoOneOffStream(ctx, dgw::Bytes(std::move(env->Envelope)), noAnswer);
  if (!resp) return platform::Fail(resp.error());
  if (noAnswer) return std::optional<socket::PublishResponseData>();
  socket::PublishResponseData data;
  if (auto st = platform::json::Unmarshal(resp->view(), data); !st) {
    return platform::Fail(platform::Wrapf(st.error(), "failed to parse response payload: %w"));
  }
  return std::optional<socket::PublishResponseData>(std::move(data));
}

// A frame whose request ID has a waiter goes to that waiter as response data; other frames are run
// into a table and passed to HandleEvent.
platform::Status Client::handleFrame(const platform::Context& ctx, const dgw::Bytes& payload) {
  socket::PublishResponseData data;
  if (auto st = platform::json::Unmarshal(payload.view(), data); !st) {
    return platform::Fail(platform::Wrapf(st.error(), "failed to unmarshal publish response data: %w"));
  }
  SyncWaiter waiter;
  {
    // Finding and erasing happen under one lock, so two frames with the same ID cannot both claim
    // the waiter; the later one takes the event path. The push comes after the lock is released.
    std::lock_guard lock(waitersMu_);
    auto it = socketSyncWaiters_.find(data.RequestID);
    if (it != socketSyncWaiters_.end()) {
      waiter = std::move(it->second);
      socketSyncWaiters_.erase(it);
    }
  }
  if (waiter) {
    // The queue holds one reply and this is the only hand-over for the ID, so
    // the dispatcher never blocks; a waiter that gave up closed its queue.
    waiter->TryPush(std::move(data));
    return platform::Ok();
  }
  auto table = socket::ParsePublishResponse(ctx, data);
  if (!table) {
    // Unlike a frame that is not valid JSON, an unreadable program is only logged, and the frame
    // counts as handled.
    Logger.Warn("Failed to parse table", {platform::log::Err(table.error())});
    return platform::Ok();
  }
  HandleEvent(ctx, *table);
  return platform::Ok();
}

// On the first connect the thread fetch goes first, then the database sync, then ConnectedEvent.
// An error return leaves socketWasSynced_ as it was, so a first connect that fails halfway is
// repeated in full next time and still announces ConnectedEvent, not ReconnectedEvent.
platform::Status Client::onSocketConnect(const platform::Context& ctx) {
  canSendMessages_.Set();
  const bool wasSynced = socketWasSynced_.load();
  if (!wasSynced) {
    if (auto st = sendInitialThreadFetch(ctx); !st) return st;
  }
  auto* sm = GetSyncManager();
  if (sm) {
    if (auto st = sm->ensureSyncedSocket(ctx, kConnectSyncedDatabases); !st) {
      return platform::Fail(platform::Error::WrapAll({ErrEnsureDB1Synced, st.error()}, "%w: %w"));
    }
  }
  // The context can end while the sync runs; without this check a connect event would be sent for
  // a connection already lost.
  if (ctx.Done()) {
    return platform::Fail(platform::Wrapf(ctx.Err(), "connection lost during the initial sync: %w"));
  }
  if (wasSynced) {
    HandleEvent(ctx, ReconnectedEvent{});
  } else {
    HandleEvent(ctx, ConnectedEvent{});
  }
  socketWasSynced_.store(true);
  socketWasConnected_.store(true);
  return platform::Ok();
}

// Puts two tasks per parent key into one batch and makes one request of it. Configured keys {5}
// become {5, -1} and give four tasks; a stored paging position that differs from the start adds
// two more.
platform::Status Client::sendInitialThreadFetch(const platform::Context& ctx) {
  // A copy, so that adding -1 below leaves the configuration unchanged.
  std::vector<int64_t> ptks = configs_->ParentThreadKeys;
  if (ptks.empty()) {
    Logger.Warn("Parent thread keys are not known");
    ptks = {-1};
  } else if (std::find(ptks.begin(), ptks.end(), -1) == ptks.end()) {
    Logger.Warn("Parent thread keys don't contain -1",
                {platform::log::RawJSON("ptks", platform::json::Marshal(ptks).value_or("null"))});
    ptks.push_back(-1);
  }
  auto* sm = GetSyncManager();
  const std::string cursor1 = sm ? sm->GetLastAppliedCursor(1) : std::string();

  auto tm = NewTaskManager();
  auto addPair = [&](int64_t parent, int64_t refThread, int64_t refActivity) {
    socket::FetchThreadsTask mailbox;
    mailbox.ParentThreadKey = parent;
    mailbox.ReferenceThreadKey = refThread;
    mailbox.ReferenceActivityTimestamp = refActivity;
    mailbox.Cursor = cursor1;
    mailbox.SyncGroup = kMailboxSyncGroup;
    tm.AddNewTask(mailbox);
    socket::FetchThreadsTask e2ee = mailbox;
    // The cursor read above is that of database 1, so the fetch for the other group goes without
    // one.
    e2ee.Cursor = std::nullopt;
    e2ee.SyncGroup = kE2EESyncGroup;
    tm.AddNewTask(e2ee);
  };
  for (int64_t k : ptks) addPair(k, 0, kInitialActivityTimestampMs);

  if (sm) {
    // The loop above has queued -1, 0, kInitialActivityTimestampMs, since -1 is in ptks by now, so
    // a key store still at that position would only repeat it. With MinThreadKey 700 the pair is
    // added.
    if (auto ks = sm->getSyncGroupKeyStore(kMailboxSyncGroup);
        ks && (ks->ParentThreadKey != -1 || ks->MinThreadKey != 0 ||
               ks->MinLastActivityTimestampMs != kInitialActivityTimestampMs)) {
      Logger.Debug("Adding fetch threads task from sync group key store");
      addPair(ks->ParentThreadKey, ks->MinThreadKey, ks->MinLastActivityTimestampMs);
    }
  }

  auto payload = tm.FinalizePayload();
  if (!payload) return platform::Fail(platform::Wrapf(payload.error(), "failed to finalize sync tasks: %w"));
  Logger.Trace("Sync groups tasks", {platform::log::Str("data", *payload)});
  auto resp = MakeKSRequest(ctx, *payload, socket::kRequestTypeTasks);
  if (!resp) return platform::Fail(platform::Wrapf(resp.error(), "failed to send sync tasks: %w"));
  return platform::Ok();
}

// Hands sync rows to the sync manager; a table with no rows in the three lists checked here is
// left alone. Failures are logged, as the caller gets no status.
void Client::PostHandlePublishResponse(const std::shared_ptr<table::KSTable>& table) {
  if (!table) return;
  if (table->KSExecuteFirstBlockForSyncTransaction.empty() && table->KSExecuteFirstBlockForSyncTransactionV4.empty() &&
      table->KSUpsertSyncGroupThreadsRange.empty()) {
    return;
  }
  Logger.Debug("Updating sync groups",
               {platform::log::RawJSON("KSExecuteFirstBlockForSyncTransaction",
                                       RowsJSON(table->GetKSExecuteFirstBlockForSyncTransactionV4())),
                platform::log::RawJSON("KSUpsertSyncGroupThreadsRange",
                                       RowsJSON(table->KSUpsertSyncGroupThreadsRange))});
  auto* sm = GetSyncManager();
  if (!sm) return;
  if (auto st = sm->updateSyncGroupCursors(*table); !st) {
    Logger.Error("Failed to sync transactions from publish response event", {platform::log::Err(st.error())});
  }
}

// Asks for the page before the position held in the key store. With no sync manager, no key store
// or nothing further back, an empty result is returned without a request and without an error.
platform::Result<FetchThreadsResult> Client::FetchMoreThreads(const platform::Context& ctx, int64_t syncGroup) {
  auto* sm = GetSyncManager();
  std::optional<socket::KeyStoreData> ks;
  if (sm) ks = sm->getSyncGroupKeyStore(syncGroup);
  Logger.Debug("Current key store for thread sync",
               {platform::log::RawJSON("key_store", ks ? platform::json::Marshal(*ks).value_or("null") : "null")});
  if (!ks || !ks->HasMoreBefore) return FetchThreadsResult{};

  socket::FetchThreadsTask task;
  task.ParentThreadKey = ks->ParentThreadKey;
  task.ReferenceThreadKey = ks->MinThreadKey;
  task.ReferenceActivityTimestamp = ks->MinLastActivityTimestampMs;
  task.AdditionalPagesToFetch = 0;
  task.Cursor = GetCursor(syncGroup);
  task.SyncGroup = syncGroup;

  auto tm = NewTaskManager();
  tm.AddNewTask(task);
  auto payload = tm.FinalizePayload();
  if (!payload) return platform::Fail(payload.error());
  auto resp = MakeKSRequest(ctx, *payload, socket::kRequestTypeTasks);
  if (!resp) return platform::Fail(resp.error());
  auto table = socket::ParsePublishResponse(ctx, resp->value_or(socket::PublishResponseData{}));
  if (!table) return platform::Fail(platform::Wrapf(table.error(), "failed to parse response: %w"));
  PostHandlePublishResponse(*table);
  // ks is the copy read before the request, so it tells where this page started, not where the
  // next one will.
  return FetchThreadsResult{ks, *table};
}

}  // namespace parlox
