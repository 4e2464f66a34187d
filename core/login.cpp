// Signing in, the connect loop, the protocol client's events and losing the session.
#include <filesystem>

#include "core/core.h"
#include "core/store.h"
#include "kolvanic/client.h"
#include "platform/base/strings.h"
#include "platform/base/visit.h"
#include "parlox/cookies/cookies.h"
#include "parlox/endpoints/endpoints.h"
#include "parlox/httpclient/httpclient.h"
#include "parlox/httpclient/errors.h"
#include "parlox/sync.h"
#include "parlox/table/table.h"
#include "parlox/types/user.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr auto kPageLoadTimeout = std::chrono::seconds(120);
// The delay starts at 1 second and doubles after every failed round, up to the next constant: 1,
// 2, 4, 8, 16, then 30, because doubling 16 gives 32.
constexpr auto kFirstRetryDelay = std::chrono::seconds(1);
constexpr auto kMaxRetryDelay = std::chrono::seconds(30);
constexpr auto kCookieSaveInterval = std::chrono::seconds(300);

// The adapter of the real protocol client.
class RealProtocolClient : public ProtocolClient {
 public:
  explicit RealProtocolClient(std::shared_ptr<parlox::Client> c) : c_(std::move(c)) {}
  Result<parlox::MessagesPage> LoadMessagesPage(const platform::Context& ctx) override { return c_->LoadMessagesPage(ctx); }
  Status Connect(const platform::Context& ctx) override { return c_->Connect(ctx); }
  void Disconnect() override { c_->Disconnect(); }
  bool IsConnected() const override { return c_->IsConnected(); }
  void SetEventHandler(parlox::EventHandler handler) override { c_->SetEventHandler(std::move(handler)); }
  void PostHandlePublishResponse(const std::shared_ptr<parlox::table::KSTable>& table) override {
    c_->PostHandlePublishResponse(table);
  }
  Result<std::shared_ptr<parlox::table::KSTable>> ExecuteTasks(const platform::Context& ctx,
                                                             const std::vector<parlox::socket::Task*>& tasks) override {
    return c_->ExecuteTasks(ctx, tasks);
  }
  Status ExecuteStatelessTask(const platform::Context& ctx, parlox::socket::Task& task) override {
    return c_->ExecuteStatelessTask(ctx, task);
  }
  std::string GetCursor(int64_t syncGroup) const override { return c_->GetCursor(syncGroup); }
  Result<parlox::FetchThreadsResult> FetchMoreThreads(const platform::Context& ctx, int64_t syncGroup) override {
    return c_->FetchMoreThreads(ctx, syncGroup);
  }
  std::optional<parlox::socket::KeyStoreData> KeyStore(int64_t syncGroup) const override {
    auto* sync = c_->GetSyncManager();
    // Without a sync manager the answer is an empty optional, so a caller must handle it before
    // reading any key store data.
    return sync ? sync->getSyncGroupKeyStore(syncGroup) : std::nullopt;
  }
  std::shared_ptr<parlox::Client> Real() override { return c_; }
  void SetDevice(std::shared_ptr<kolvanic::store::Device> device) override { c_->SetDevice(std::move(device)); }
  Status RegisterE2EE(const platform::Context& ctx, int64_t userID) override { return c_->RegisterE2EE(ctx, userID); }
  Result<std::shared_ptr<kolvanic::Client>> PrepareE2EEClient(const kolvanic::ClientOptions& options) override;
  Status WaitUntilCanSendMessages(const platform::Context& ctx, std::chrono::nanoseconds timeout) override {
    return c_->WaitUntilCanSendMessages(ctx, timeout);
  }
  Result<std::string> GraphQL(const platform::Context& ctx, std::string_view document,
                              std::string_view variablesJSON) override {
    auto r = c_->GetHTTP()->MakeGraphQLRequest(ctx, document, variablesJSON);
    // A failed request carries its error inside the response object, so it is turned into a failed
    // Result here. On success the body is handed on unparsed.
    if (r.Err) return Fail(*r.Err);
    return std::move(r.Body);
  }

 private:
  std::shared_ptr<parlox::Client> c_;
};

Result<std::shared_ptr<kolvanic::Client>> RealProtocolClient::PrepareE2EEClient(
    const kolvanic::ClientOptions& options) {
  auto made = c_->PrepareE2EEClient(options);
  if (!made) return Fail(made.error());
  return std::shared_ptr<kolvanic::Client>(std::move(*made));
}

// Whether the service refused the session itself (the connect loop stops then).
bool isSessionError(const platform::Error& err) {
  using namespace parlox::httpclient;
  // Is also matches an error that wraps one of these, such as "failed to load page: ..." around
  // ErrCheckpointRequired. An error added here needs its own text in humanizeLoginError too,
  // otherwise the user sees the raw message.
  return platform::Is(err, ErrCheckpointRequired) || platform::Is(err, ErrChallengeRequired) ||
         platform::Is(err, ErrConsentRequired) || platform::Is(err, ErrAccountSuspended) ||
         platform::Is(err, ErrAccessTokenInvalid);
}

std::string webDomain() { return parlox::endpoints::CurrentHosts().DuduvuziDomain; }

apiAccount accountFromUser(const parlox::types::UserInfo& user) {
  return apiAccount{std::to_string(user.GetDVID()), user.GetName(), user.GetAvatarURL()};
}

}  // namespace

// The readable form of a session error; other errors unchanged.
platform::Error humanizeLoginError(const platform::Error& err) {
  using namespace parlox::httpclient;
  // Wrapping keeps err as the cause, so isSessionError still recognises the result.
  if (platform::Is(err, ErrCheckpointRequired) || platform::Is(err, ErrChallengeRequired)) {
    return platform::Error::Wrap(err, "Duduvuzi wants you to verify this login. Open " + webDomain() +
                                          " in a browser, complete the check, then try again");
  }
  if (platform::Is(err, ErrConsentRequired)) {
    return platform::Error::Wrap(err, "Duduvuzi requires you to accept new terms. Log in on " + webDomain() + " first");
  }
  if (platform::Is(err, ErrAccountSuspended)) return platform::Error::Wrap(err, "this account is suspended");
  if (platform::Is(err, ErrAccessTokenInvalid)) {
    return platform::Error::Wrap(err, "the session is no longer valid, please log in again");
  }
  return err;
}

Result<std::shared_ptr<ProtocolClient>> NewProtocolClient(std::shared_ptr<parlox::cookies::Cookies> cookies,
                                                          platform::log::Logger logger) {
  parlox::ClientOptions opts;
  opts.HTTPSettings.dial_timeout = std::chrono::seconds(10);
  opts.HTTPSettings.tls_handshake_timeout = std::chrono::seconds(10);
  opts.HTTPSettings.response_header_timeout = std::chrono::seconds(10);
  // Longer than kPageLoadTimeout, so in the connect loop the context's 120 seconds run out before
  // these 300.
  opts.HTTPSettings.timeout = std::chrono::seconds(300);
  opts.HTTPSettings.idle_conn_timeout = std::chrono::seconds(90);
  opts.LogRedactedLoginResponses = false;
  auto c = parlox::NewClient(std::move(cookies), opts, std::move(logger));
  if (!c) return Fail(c.error());
  return std::shared_ptr<ProtocolClient>(std::make_shared<RealProtocolClient>(std::move(*c)));
}

Result<std::shared_ptr<ProtocolClient>> Core::newClient(std::shared_ptr<parlox::cookies::Cookies> cookies) {
  platform::log::Logger logger = log_.WithComponent("parlox");
  // The logger goes along with the client, which others may hold through a shared_ptr. The hook
  // therefore captures the gate instead of this and reaches the Core through With.
  logger.AddHook([gate = gate_](const platform::log::Record& r) {
    gate->With([&](Core& c) { c.callNotificationHook(r); });
  });
  return deps_.protocolClients(std::move(cookies), std::move(logger));
}

// The new session is checked completely before any old state is touched: a refusal up to the user
// ID check leaves the current session, the store and the reported state as they were.
Status Core::Login(const platform::Context& ctx, const std::map<std::string, std::string>& values) {
  auto cookies = std::make_shared<parlox::cookies::Cookies>(parlox::types::Duduvuzi);
  cookies->UpdateValues(values);
  // Only c_user given, for example, answers "missing cookies: [xs datr]" without a request being
  // made.
  if (auto missing = cookies->GetMissingCookieNames(); !missing.empty()) {
    return Fail("missing cookies: [" + platform::Join(missing, " ") + "]");
  }
  auto client = newClient(cookies);
  if (!client) return Fail(client.error());
  auto page = (*client)->LoadMessagesPage(ctx);
  if (!page) return Fail(humanizeLoginError(page.error()));
  // The page must name the user the cookies claim: c_user 42 with a page of user 7 is refused, and
  // so is a page without a user.
  if (!page->User || page->User->GetDVID() != cookies->GetUserID()) return Fail("logged in user ID mismatch");

  // Every successful login starts from empty local data, also for the same account.
  disconnect();
  forgetAccount();
  {
    std::lock_guard lock(mu_);
    cookies_ = cookies;
    account_ = accountFromUser(*page->User);
  }
  saveCookies();
  saveAccount();
  // attach returns nothing, so a failed Connect does not fail the login: the caller gets success
  // and the failure arrives as a "disconnected" state. Connect has been tried by the time the
  // login is answered.
  attach(*client, page->Table);
  return platform::Ok();
}

Status Core::Logout(const platform::Context& ctx) {
  // Taken first because disconnect empties e2ee_, and the check for a registered device below
  // still needs the client.
  auto e2ee = e2eeClient();
  disconnect();
  if (e2ee && e2ee->HasRegisteredDevice()) {
    // Done while the store and the cookies still exist. A failure is only logged, so signing out
    // locally succeeds even when the device can't be removed.
    if (auto st = deleteE2EEDevice(ctx); !st) log_.Error("Failed to delete E2EE device", {platform::log::Err(st.error())});
  }
  forgetAccount();
  {
    std::lock_guard lock(mu_);
    // A connect loop still running stops at its next round, when it finds no cookies.
    cookies_.reset();
    account_.reset();
  }
  // Reported after account_ is cleared, so the event names no account.
  setState("loggedOut");
  return platform::Ok();
}

// Clears stored and cached data but leaves cookies_, account_ and the live connection alone. Login
// and Logout disconnect beforehand and set those two fields afterwards.
void Core::forgetAccount() {
  if (store_) {
    if (auto st = store_->Wipe(); !st) log_.Error("Failed to wipe app database", {platform::log::Err(st.error())});
  }
  forgetThreadMappings();
  forgetNameLookups();
  {
    // The locks are taken one after the other and not nested, so this adds no lock order to
    // respect.
    std::lock_guard lock(threadEventsMu_);
    threadEvents_.clear();
  }
  {
    std::lock_guard lock(pendingLock_);
    // A send still under way may resolve its entry later. It then finds nothing and reports
    // nothing.
    pending_.clear();
  }
  std::error_code ec;
  // The error_code overload doesn't throw, and a missing folder is no error. The empty folder is
  // made again right after.
  std::filesystem::remove_all(std::filesystem::path(dataDir_) / "media", ec);
  makeMediaDir();
}

void Core::startConnecting() {
  // Reported before the loop starts, so "connecting" precedes a failure the loop may report at
  // once.
  setState("connecting");
  goBackground("connect loop", [this](const platform::Context& ctx) { connectWithRetry(ctx); });
}

// Each round makes a new client and loads the messages page with it. The loop ends when the page
// loads, the session is refused, the cookies are gone or the core closes; any other error leads to
// a wait and another round.
void Core::connectWithRetry(const platform::Context& loopCtx) {
  auto delay = std::chrono::duration_cast<platform::Clock::Duration>(kFirstRetryDelay);
  for (int attempt = 1;; ++attempt) {
    auto cookies = currentCookies();
    if (!cookies || loopCtx.Done()) return;  // signed out meanwhile, or the core is closing

    // A placeholder, as a Result must hold something. Both branches below overwrite it.
    Result<parlox::MessagesPage> page = Fail("no client");
    auto client = newClient(cookies);
    if (client) {
      auto ctx = platform::WithTimeout(loopCtx, kPageLoadTimeout, clock_);
      page = (*client)->LoadMessagesPage(ctx);
      // The time limit covers the page load alone; attach makes a separate context for the
      // connection.
      ctx.Cancel();
    } else {
      page = Fail(client.error());
    }
    if (page) {
      // A page without a user leaves the account known from before in place.
      if (page->User) {
        std::lock_guard lock(mu_);
        account_ = accountFromUser(*page->User);
      }
      saveAccount();
      // The loop ends here even if Connect fails inside attach. Further attempts on this client
      // come through reconnectNow.
      attach(*client, page->Table);
      return;
    }

    const platform::Error& err = page.error();
    log_.Error("Failed to load messages page", {platform::log::Err(err), platform::log::Int("attempt", attempt)});
    if (isSessionError(err)) {
      // Dropped before the state is reported, so whoever reacts to "loggedOut" already finds no
      // cookies.
      dropCookies();
      setState("loggedOut", humanizeLoginError(err).Text());
      return;  // the account and the stored chats stay
    }
    setState("disconnected", err.Text());

    // Wait out the delay, or less when the app asks to reconnect now.
    platform::Context wait = platform::WithCancel(loopCtx);
    bool skip;
    {
      std::lock_guard lock(mu_);
      // Uses up a request that came during the page load. Checking the flag and publishing the
      // wait under one lock means a request either finds the wait to cancel or leaves the flag; it
      // can't slip between them.
      skip = std::exchange(retryPending_, false);
      if (!skip) retryWait_ = wait;
    }
    if (!skip) {
      platform::IgnoreError(clock_->Sleep(wait, delay), "a wait cut short means reconnect now, or stop: the loop checks");
    }
    {
      std::lock_guard lock(mu_);
      // From here on a request sets retryPending_ instead of cancelling a wait that is over.
      retryWait_.reset();
    }
    wait.Cancel();
    // Doubles even after a wait cut short: a first wait of 1 second ended early is still followed
    // by one of 2.
    delay = std::min<platform::Clock::Duration>(delay * 2, kMaxRetryDelay);
  }
}

void Core::attach(std::shared_ptr<ProtocolClient> client, std::shared_ptr<parlox::table::KSTable> initialTable) {
  // disconnect cancels this context, and so does the end of the core's tasks, its parent.
  platform::Context connCtx = platform::WithCancel(tasks_.context());
  {
    std::lock_guard lock(mu_);
    // Stored before Connect, because the connected event may arrive while Connect still runs, and
    // its handler takes initialTable_ from here.
    connCtx_ = connCtx;
    cli_ = client;
    initialTable_ = std::move(initialTable);
  }
  // A new client owes a full thread list again, whatever the previous one had loaded.
  threadsBackfilled_ = false;
  client->SetEventHandler([gate = gate_](const platform::Context& ctx, const parlox::Event& ev) {
    gate->With([&](Core& c) { c.handleParloxEvent(ctx, ev); });
  });
  setState("connecting");
  if (auto st = client->Connect(connCtx); !st) {
    // cli_ and connCtx_ stay set, which lets reconnectNow try the same client again.
    log_.Error("Failed to connect", {platform::log::Err(st.error())});
    setState("disconnected", st.error().Text());
    return;
  }
  // The saver follows connCtx and not its task's own context, so it ends with this connection.
  goBackground("cookie saver", [this, connCtx](const platform::Context&) { persistCookiesPeriodically(connCtx); });
}

void Core::persistCookiesPeriodically(const platform::Context& connCtx) {
  while (clock_->Sleep(connCtx, kCookieSaveInterval)) saveCookies();
}

// With a client attached this dials again; without one it hurries the connect loop along.
void Core::reconnectNow(const std::string& reason) {
  std::shared_ptr<ProtocolClient> client;
  std::optional<platform::Context> connCtx;
  {
    // Copied out so that Connect runs without mu_, which the event handler needs as well.
    std::lock_guard lock(mu_);
    client = cli_;
    connCtx = connCtx_;
  }
  if (!client) {
    std::lock_guard lock(mu_);
    if (retryWait_) {
      retryWait_->Cancel();
    } else {
      retryPending_ = true;  // a signal already pending is enough
    }
    return;
  }
  // Nothing to do when the connection was ended on purpose or the socket is still up. No state is
  // reported then.
  if (!connCtx || connCtx->Done() || client->IsConnected()) return;
  log_.Info("Reconnecting now", {platform::log::Str("reason", reason)});
  setState("connecting");
  if (auto st = client->Connect(*connCtx); !st) {
    log_.Error("Failed to reconnect", {platform::log::Err(st.error())});
    setState("disconnected", st.error().Text());
  }
}

// Takes the session out of the fields first and shuts it down outside the lock. A second call
// finds no client and only saves the cookies.
void Core::disconnect() {
  std::shared_ptr<ProtocolClient> client;
  std::shared_ptr<E2EEClient> e2ee;
  std::optional<platform::Context> connCtx;
  {
    std::lock_guard lock(mu_);
    client = std::move(cli_);
    e2ee = std::move(e2ee_);
    connCtx = std::move(connCtx_);
    cli_.reset();
    e2ee_.reset();
    // A moved-from optional still counts as holding a value, so it needs this reset to become
    // empty.
    connCtx_.reset();
  }
  if (connCtx) connCtx->Cancel();
  if (client) {
    // Removed before Disconnect, so events from this shutdown are not reported as a lost
    // connection.
    client->SetEventHandler(nullptr);
    client->Disconnect();
  }
  if (e2ee) e2ee->Disconnect();
  // Keeps the cookies as the session left them. After dropCookies there are none to write.
  saveCookies();
}

void Core::handleParloxEvent(const platform::Context& ctx, const parlox::Event& event) {
  std::visit(
      platform::Overloaded{
          [&](const parlox::ConnectedEvent&) {
            std::shared_ptr<parlox::table::KSTable> table;
            {
              std::lock_guard lock(mu_);
              // Taken out once, so a later ConnectedEvent doesn't apply the old page table again.
              table = std::move(initialTable_);
              initialTable_.reset();
            }
            // Reported before the table is handled, so the app learns of the connection ahead of
            // the chats in it.
            setState("connected");
            if (table) handleTable(table);
            goBackground("encrypted client", [this](const platform::Context& c) { connectE2EE(c); });
            goBackground("thread list back-fill", [this, ctx](const platform::Context&) { backfillThreads(ctx); });
            goBackground("name look-ups", [this](const platform::Context&) { lookUpAllNames(); });
          },
          [&](const std::shared_ptr<parlox::table::KSTable>& table) {
            handleTable(table);
            // The table is applied first. The client may be gone already if disconnect ran
            // meanwhile, hence the check.
            if (auto c = client()) c->PostHandlePublishResponse(table);
          },
          [&](const parlox::ReconnectedEvent&) {
            setState("connected");
            // Runs again only if no earlier back-fill completed, while a ConnectedEvent starts one
            // regardless.
            if (!threadsBackfilled_) {
              goBackground("thread list back-fill", [this, ctx](const platform::Context&) { backfillThreads(ctx); });
            }
          },
          [&](const parlox::PermanentErrorEvent& perm) {
            log_.Error("Permanent connection error, logging out", {platform::log::Err(perm.Err)});
            // Disconnect elsewhere: this thread belongs to the client being shut down.
            goBackground("disconnect", [this](const platform::Context&) { disconnect(); });
            dropCookies();
            setState("loggedOut", "Your session expired, please log in again");
          },
          [&](const parlox::TransientDisconnectEvent& lost) {
            setState("disconnected", lost.Err ? lost.Err->Text() : "");
          },
      },
      event);
}

// Returns a shared owner, so the client stays alive for the caller even if disconnect drops cli_
// meanwhile.
std::shared_ptr<ProtocolClient> Core::client() {
  std::lock_guard lock(mu_);
  return cli_;
}

Result<std::shared_ptr<ProtocolClient>> Core::requireClient() {
  auto c = client();
  if (!c) return Fail(ErrNotConnected);
  return c;
}

}  // namespace core
