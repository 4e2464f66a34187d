// Loading the messages page and preparing the client from it: configuration,
// gateway identifiers and the first sync state.
#include "parlox/cookies/cookies.h"
#include "parlox/client.h"
#include "parlox/dgw/socket.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/errors.h"
#include "parlox/httpclient/httpclient.h"
#include "parlox/httpclient/moduleparser.h"
#include "parlox/rowlog.h"
#include "parlox/sync.h"
#include "parlox/table/table.h"

namespace parlox {

// The parser fills configs_ and the table from the page, then setupConfigs turns them into sync
// state. A logged-out client fails here before any request is sent.
platform::Result<MessagesPage> Client::LoadMessagesPage(const platform::Context& ctx) {
  if (!cookies::IsLoggedIn(cookies_.get())) return platform::Fail(httpclient::ErrAccessTokenInvalid);

  auto table = std::make_shared<table::KSTable>();
  // The parser is local to this call, and so are the callbacks that hold this raw pointer.
  auto* h = http_.get();
  httpclient::ModuleParser parser(
      Logger, *this, *configs_,
      [h](const platform::Context& c, const std::string& url) { return h->fetchPageData(c, url); },
      [h](const platform::Context& c, const std::string& url, size_t maxBytes) -> platform::Result<std::string> {
        // The retrying request, with no headers beyond the transport's own;
        // reading stops past the parser's limit.
        auto r = h->MakeRequest(c, url, "GET", platform::http::Headers{}, "", "", maxBytes);
        if (r.Err) return platform::Fail(*r.Err);
        return std::move(r.Body);
      },
      table.get());
  if (auto st = parser.Load(ctx, GetEndpoint("messages")); !st) {
    return platform::Fail(platform::Wrapf(st.error(), "failed to load inbox: %w"));
  }
  // Comes before setupConfigs, which asks for the current manager and creates one when there is
  // none.
  newSyncManager();
  auto ready = setupConfigs(ctx, table);
  if (!ready) return platform::Fail(ready.error());
  auto user = std::make_shared<types::CurrentUserInitialData>(configs_->BrowserConfigTable.CurrentUserInitialData);
  return MessagesPage{std::move(user), *ready};
}

// Returns the table the page should expose: the parsed one when logged out or when it holds a full
// sync transaction, else the one fetched by GraphQL. An error part way leaves the steps already
// taken in place.
platform::Result<std::shared_ptr<table::KSTable>> Client::setupConfigs(const platform::Context& ctx,
                                                                       std::shared_ptr<table::KSTable> table) {
  socketWasSynced_.store(false);
  configs_->Setup(IsAuthenticated());
  if (!IsAuthenticated()) return table;
  updateSocketIDs();

  auto* sm = GetSyncManager();
  if (!sm) sm = newSyncManager();
  sm->setSyncParams(&configs_->BrowserConfigTable.KSPlatformZedadoradSyncParams);

  // The closing block marks the page's transaction as complete; without it the data is fetched
  // instead.
  if (!table->KSExecuteFinallyBlockForSyncTransaction.empty()) {
    if (!table->KSUpsertSyncGroupThreadsRange.empty()) {
      if (auto st = sm->updateThreadRanges(table->KSUpsertSyncGroupThreadsRange); !st) {
        return platform::Fail(platform::Wrapf(st.error(), "failed to update thread ranges from js module data: %w"));
      }
    }
    if (auto st = sm->SyncTransactions(table->GetKSExecuteFirstBlockForSyncTransactionV4()); !st) {
      return platform::Fail(
          platform::Wrapf(st.error(), "failed to sync transactions from js module data with syncManager: %w"));
    }
  } else {
    Logger.Warn("Syncing initial data via graphql");
    // One record per database, matching the list given to SyncDataGraphQL below; database 1 goes
    // on the mailbox channel, 2 and 95 on the contact channel.
    std::vector<socket::QueryMetadata> records(3);
    records[0].DatabaseID = 1;
    records[0].SendSyncParams = true;
    records[0].SyncChannel = socket::kSyncChannelMailbox;
    records[1].DatabaseID = 2;
    records[1].SendSyncParams = true;
    records[1].SyncChannel = socket::kSyncChannelContact;
    records[2].DatabaseID = 95;
    records[2].SendSyncParams = true;
    records[2].SyncChannel = socket::kSyncChannelContact;
    if (auto st = sm->UpdateDatabaseSyncParams(records); !st) {
      return platform::Fail(platform::Wrapf(st.error(), "failed to update sync params for databases: 1, 2, 95: %w"));
    }
    auto synced = sm->SyncDataGraphQL(ctx, {1, 2, 95});
    if (!synced) {
      return platform::Fail(platform::Wrapf(synced.error(), "failed to sync data via graphql for databases: 1, 2, 95: %w"));
    }
    // A null table has to stop here, because its rows are read below.
    if (!*synced) return platform::Fail("sync data via graphql returned nil KSTable");
    // Replaces the page's table without merging, so thread keys parsed from the page are not
    // collected below.
    table = *synced;
  }

  std::vector<int64_t> ptks;
  for (const auto& row : table->KSThreadsRangesQuery) {
    Logger.Trace("Found parent thread key", {platform::log::RawJSON("data", RowJSON(*row))});
    ptks.push_back(row->ParentThreadKey);
  }
  // Overwrites the earlier list, also with an empty one when no rows were found.
  configs_->ParentThreadKeys = ptks;
  Logger.Debug("Configs successfully setup!",
               {platform::log::RawJSON("ptks", platform::json::Marshal(ptks).value_or("null"))});
  return table;
}

// Reads the IDs out of configs_, so it must run after the page is loaded.
void Client::updateSocketIDs() {
  const auto& page = configs_->BrowserConfigTable;
  // The first non-empty source wins; a page with only CurrentUserInitialData gives that user ID.
  // The device ID is chosen in the same way, while the app ID has no second source.
  std::string userID = !page.VantageViewer.ID.empty() ? page.VantageViewer.ID : page.CurrentUserInitialData.UserID;
  std::string deviceID =
      !page.YVDMqttWebDeviceID.ClientID.empty() ? page.YVDMqttWebDeviceID.ClientID : page.MqttWebDeviceID.ClientID;
  std::string appID = page.DGWWebConfig.AppID;
  socket_->UpdateOptions([&](dgw::SocketOptions& o) {
    o.AppID = appID;
    o.UserID = userID;
    o.DeviceID = deviceID;
  });
}

}  // namespace parlox
