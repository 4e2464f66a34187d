// The engine object: construction, start-up, the "state" event and accessors.
#include "core/core.h"

#include <cstring>
#include <filesystem>

#include "core/changes.h"
#include "core/store.h"
#include "core/themes.h"
#include "kolvanic/store/sqlstore/container.h"
#include "platform/base/private_files.h"
#include "platform/sql/sql.h"
#include "parlox/client.h"
#include "parlox/cookies/cookies.h"
#include "platform/keystore/keystore.h"
#include "platform/log/file.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::Raw;

std::shared_ptr<Core> Core::NewCore(std::string dataDir, Emitter emit, CoreDeps deps) {
  return std::shared_ptr<Core>(new Core(std::move(dataDir), std::move(emit), std::move(deps)));
}

// Sixteen bytes a step: their two halves are multiplied into 128 bits. The
// constants hold a 0xFF byte, which no UTF-8 text has, so a half of the (JSON,
// UTF-8) text never cancels its constant to 0 and each product depends on both.
uint64_t eventTextHash(std::string_view s) {
  constexpr uint64_t kA = 0xFFA0761D6478BD64ull, kB = 0xE7037ED1A0B428FFull, kStep = 0x9E3779B97F4A7C15ull;
  auto fold = [](uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  };
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = kStep ^ n;
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    h = fold(h ^ fold(a ^ kA, b ^ kB), kStep);
  }
  // The last bytes, fewer than sixteen, with zeros after them (the length is in h).
  uint64_t a = 0, b = 0;
  if (n > 0) std::memcpy(&a, p, n < 8 ? n : 8);
  if (n > 8) std::memcpy(&b, p + 8, n - 8);
  return fold(h ^ fold(a ^ kA, b ^ kB), kStep);
}

namespace {

CoreDeps withDefaults(CoreDeps deps) {
  if (!deps.protocolClients) deps.protocolClients = NewProtocolClient;
  if (!deps.clock) deps.clock = platform::Clock::Real();
  if (!deps.encryptedClients) {
    deps.encryptedClients = [](const platform::Context&, const std::shared_ptr<ProtocolClient>& c,
                               const kolvanic::ClientOptions& options) {
      return c->PrepareE2EEClient(options);
    };
  }
  return deps;
}

// Creates a missing data directory, private to the user; an existing one is left as it is.
void makeDataDir(const std::string& dir) {
  platform::IgnoreError(platform::MakePrivateDirs(dir), "a failure shows when core.log cannot be opened");
}

}  // namespace

Core::Core(std::string dataDir, Emitter emit, CoreDeps deps)
    : dataDir_(std::move(dataDir)),
      emit_(std::move(emit)),
      deps_(withDefaults(std::move(deps))),
      clock_(deps_.clock),
      methods_(methodTable()) {
  parlox::ReconnectBackoffCap = std::chrono::seconds(30);
  makeDataDir(dataDir_);
  registerThemeDocument();
  auto logger = platform::log::OpenLogFile((std::filesystem::path(dataDir_) / "core.log").string(), deps_.logLevel,
                                           deps_.logRotateBytes);
  if (logger) log_ = std::move(*logger);  // otherwise every record is discarded
  makeMediaDir();
  // Ends once the queue is closed and drained (the destructor closes it first).
  auto started = tasks_.Go("send queue", [this](const platform::Context&) {
    while (auto runner = sendQueue_.Pop()) (*runner)();
  });
  if (!started) {
    log_.Error("Failed to start the send queue", {platform::log::Err(started.error())});
    sendQueue_.Close();  // sends are then answered with an error
  }
}

void Core::makeMediaDir() {
  platform::IgnoreError(platform::MakePrivateDirs(std::filesystem::path(dataDir_) / "media"),
                        "media files then fail to be written, each with its own error");
}

void Core::Cancel() {
  tasks_.Cancel();
  pooled_.Cancel();
}

Core::~Core() {
  // Callbacks of the protocol client stop reaching the core first, then every
  // piece of work is cancelled and joined: background tasks, requests, sends.
  gate_->Close();
  sendQueue_.Close();
  tasks_.Close();
  pooled_.Close();
  requestPool_.Close();
  std::shared_ptr<ProtocolClient> client;
  std::shared_ptr<E2EEClient> e2ee;
  {
    std::lock_guard lock(mu_);
    client = std::move(cli_);
    e2ee = std::move(e2ee_);
  }
  if (client) {
    client->SetEventHandler(nullptr);
    client->Disconnect();
  }
  if (e2ee) e2ee->Disconnect();
}

void Core::goBackground(std::string name, std::function<void(const platform::Context&)> fn) {
  if (auto st = tasks_.Go(name, std::move(fn)); !st && !platform::Is(st.error(), platform::ErrTaskGroupClosed)) {
    log_.Error("Failed to start background work", {platform::log::Err(st.error()), platform::log::Str("task", name)});
  }
}

void Core::goPooled(const std::string& name, const std::string& chat, platform::KeyedPool::WhenRunning whenRunning,
                    std::function<void(const platform::Context&)> fn) {
  if (auto st = pooled_.Submit(name + " " + chat, std::move(fn), whenRunning);
      !st && !platform::Is(st.error(), platform::ErrTaskGroupClosed)) {
    log_.Error("Failed to queue background work",
               {platform::log::Err(st.error()), platform::log::Str("task", name), platform::log::Str("thread_id", chat)});
  }
}

void Core::Start(platform::Event& ready) {
  struct SetOnReturn {
    platform::Event& e;
    ~SetOnReturn() { e.Set(); }
  } setReady{ready};

  auto store = OpenStore((std::filesystem::path(dataDir_) / "app.db").string());
  if (!store) {
    log_.Error("Failed to open app database", {platform::log::Err(store.error())});
    setState("loggedOut", "Failed to open database: " + store.error().Text());
    return;
  }
  store_ = std::move(*store);

  if (auto st = openE2EE(); !st) {
    log_.Error("Failed to open E2EE database", {platform::log::Err(st.error())});
    setState("loggedOut", "Failed to open E2EE database: " + st.error().Text());
    return;  // the app database stays open: requests are served and signing in works
  }

  if (auto text = store_->Get("account"); !text.empty()) {
    apiAccount acct;
    if (platform::json::Unmarshal(text, acct)) account_ = acct;  // unreadable: ignored
  }

  auto cookies = loadCookies();
  if (!cookies || !cookies->IsLoggedIn()) {
    setState("loggedOut");
    return;
  }
  {
    std::lock_guard lock(mu_);
    cookies_ = std::move(cookies);
  }
  startConnecting();
}

Status Core::openE2EE() {
  auto path = (std::filesystem::path(dataDir_) / "e2ee.db").string();
  platform::sql::OpenOptions opts;
  opts.foreign_keys = true;  // write-ahead journal and a 5000 ms busy wait are the defaults
  opts.pragmas = {{"synchronous", "NORMAL"}};  // as app.db (see core/store.h)
  auto db = platform::sql::Database::Open(path, opts);
  if (!db) return Fail(db.error());
  auto container = kolvanic::store::sqlstore::Container::NewWithDB(std::shared_ptr<platform::sql::Database>(std::move(*db)),
                                                                   "sqlite", log_.WithComponent("kolvanic-store"));
  ox_ = container;
  return container->Upgrade(platform::Background());
}

void Core::emitJSON(std::string_view json) {
  if (!emit_) return;
  {
    std::lock_guard lock(emitLock_);
    if (emitting_) {
      emitQueue_.emplace_back(json);
      return;
    }
    emitting_ = true;
  }
  // This thread hands over its own text, then whatever others queued meanwhile.
  struct release {
    Core& c;
    bool armed = true;
    ~release() {  // an emitter that throws leaves the queue to the next emitting thread
      if (!armed) return;
      std::lock_guard lock(c.emitLock_);
      c.emitting_ = false;
    }
  } guard{*this};
  emit_(json);
  for (;;) {
    std::string next;
    {
      std::lock_guard lock(emitLock_);
      if (emitQueue_.empty()) {
        emitting_ = false;
        guard.armed = false;
        return;
      }
      next = std::move(emitQueue_.front());
      emitQueue_.pop_front();
    }
    emit_(next);
  }
}

void Core::emitResponse(int64_t id, const Result<Raw>& outcome) {
  std::string out = "{\"type\":\"response\",\"id\":" + std::to_string(id);
  if (!outcome) {
    if (!outcome.error().Text().empty()) {
      out += ",\"error\":";
      platform::json::AppendQuoted(out, outcome.error().Text());
    }
  } else {
    out += ",\"result\":";
    out += outcome->text.empty() ? "{}" : outcome->text;
  }
  out += '}';
  emitJSON(out);
}

void Core::emitEventRaw(std::string_view name, const Result<std::string>& data) {
  std::string out;
  emitEventRaw(out, name, data);
}

void Core::emitEventRaw(std::string& buf, std::string_view name, const Result<std::string>& data) {
  if (!data) {
    log_.Error("Failed to marshal outgoing message", {platform::log::Err(data.error())});
    return;
  }
  beginEvent(buf, name);
  buf += data->empty() ? "{}" : *data;
  emitEventText(buf, true);
}

// Most events fit, so the text is not moved while it grows.
constexpr size_t kUsualEvent = 1024;

std::string Core::eventHead(std::string_view name) {
  std::string out;
  beginEvent(out, name);
  return out;
}

void Core::beginEvent(std::string& buf, std::string_view name) {
  buf.clear();
  if (buf.capacity() < kUsualEvent) buf.reserve(kUsualEvent);
  buf += "{\"type\":\"event\",\"event\":";
  platform::json::AppendQuoted(buf, name);
  buf += ",\"data\":";
}

void Core::emitEventText(std::string& out, bool ok) {
  if (!ok) {
    log_.Error("Failed to marshal outgoing message", {platform::log::Err(platform::Error("json: unsupported value"))});
    return;
  }
  out += '}';
  emitJSON(out);
}

void Core::emitThreadEvent(const apiConversation& conv) {
  std::string out;
  emitThreadEvent(out, conv);
}

void Core::emitThreadEvent(std::string& out, const apiConversation& conv) {
  // The head is the same for every chat: written once.
  static const std::string head = eventHead("thread");
  out.clear();
  if (out.capacity() < kUsualEvent) out.reserve(kUsualEvent);
  out += head;
  platform::json::Writer w(out);
  platform::json::Write(w, conv);
  if (w.ok()) {
    const std::pair<size_t, size_t> key{eventTextHash(out), out.size()};
    std::lock_guard lock(threadEventsMu_);
    auto [it, added] = threadEvents_.try_emplace(conv.id, key);
    if (!added && it->second == key) return;  // the app has it already
    it->second = key;
  }
  emitEventText(out, w.ok());
}

void Core::forgetThreadEvent(const std::string& threadID) {
  std::lock_guard lock(threadEventsMu_);
  threadEvents_.erase(threadID);
}

void Core::setState(const std::string& state, const std::string& error) {
  std::optional<apiAccount> account;
  {
    std::lock_guard lock(mu_);
    account = account_;
  }
  if (account && account->avatarURL.empty() && store_) {
    account->avatarURL = store_->ContactAvatarURL(account->id);
  }
  emitEvent("state", apiState{state, account, error});
}

std::string Core::selfID() {
  std::lock_guard lock(mu_);
  if (account_) return account_->id;
  if (cookies_) return std::to_string(cookies_->GetUserID());
  return "";
}

std::shared_ptr<parlox::cookies::Cookies> Core::currentCookies() {
  std::lock_guard lock(mu_);
  return cookies_;
}

std::shared_ptr<E2EEClient> Core::e2eeClient() {
  std::lock_guard lock(mu_);
  return e2ee_;
}

Result<std::shared_ptr<E2EEClient>> Core::requireE2EE() {
  auto client = e2eeClient();
  if (!client || !client->HasRegisteredDevice()) return Fail(ErrNotConnected);
  return client;
}

std::optional<std::map<std::string, std::string>> Core::currentCookieValues() {
  auto cookies = currentCookies();
  if (!cookies) return std::nullopt;
  return cookies->GetAll();
}

std::shared_ptr<parlox::cookies::Cookies> Core::loadCookies() {
  std::string stored = store_->Get("cookies");
  if (stored.empty()) return nullptr;
  std::string json;
  if (platform::keystore::LooksLikeLegacyPlain(stored)) {
    json = std::move(stored);  // written in the clear by an earlier version; sealed on the next save
  } else {
    auto opened = platform::keystore::OpenSecret(stored);
    if (!opened) {
      log_.Error("Failed to parse saved cookies", {platform::log::Err(opened.error())});
      return nullptr;
    }
    json = std::move(*opened);
  }
  auto cookies = std::make_shared<parlox::cookies::Cookies>(parlox::types::Duduvuzi);
  if (auto st = cookies->UnmarshalJSON(json); !st) {
    log_.Error("Failed to parse saved cookies", {platform::log::Err(st.error())});
    return nullptr;
  }
  return cookies;
}

void Core::dropCookies() {
  std::lock_guard write(cookieWriteMu_);
  {
    std::lock_guard lock(mu_);
    cookies_.reset();
  }
  if (store_) store_->Delete("cookies");
}

void Core::saveCookies() {
  std::lock_guard write(cookieWriteMu_);
  auto values = currentCookieValues();
  if (!values || !store_) return;
  auto json = platform::json::Marshal(*values);  // names in ascending order
  if (!json) return;
  auto sealed = platform::keystore::SealSecret(*json);
  if (!sealed) {
    log_.Error("Failed to seal session cookies", {platform::log::Err(sealed.error())});
    return;  // never written in the clear
  }
  store_->Set("cookies", *sealed);
}

void Core::saveAccount() {
  std::optional<apiAccount> account;
  {
    std::lock_guard lock(mu_);
    account = account_;
  }
  if (!account || !store_) return;
  if (auto json = platform::json::Marshal(*account)) store_->Set("account", *json);
}


}  // namespace core
