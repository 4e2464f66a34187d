// A scripted protocol client and a core harness around it, shared by the
// tests of the connection and history code.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/store.h"
#include "core/testutil_test.h"
#include "parlox/httpclient/upload.h"
#include "parlox/socket/tasks.h"
#include "parlox/table/table.h"
#include "parlox/types/user.h"
#include "testkit/wait.h"

namespace core::testing {

using namespace std::chrono_literals;
using platform::Result;

inline const std::map<std::string, std::string> kCookies = {{"c_user", "42"}, {"xs", "x-secret"}, {"datr", "d"}};

// A protocol client whose page loads and connection are scripted by the test.
class FakeClient : public core::ProtocolClient {
 public:
  std::function<Result<parlox::MessagesPage>()> load;
  std::atomic<int> connects{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> disconnected{false};

  Result<parlox::MessagesPage> LoadMessagesPage(const platform::Context&) override { return load(); }
  // Scripts the outcome of Connect; success when empty.
  std::function<platform::Status()> connect;
  platform::Status Connect(const platform::Context&) override {
    ++connects;
    std::function<platform::Status()> f;
    {
      std::lock_guard lock(mu);
      f = connect;
    }
    return f ? f() : platform::Ok();
  }
  // Replaces the scripted outcome while the core may be connecting.
  void SetConnect(std::function<platform::Status()> f) {
    std::lock_guard lock(mu);
    connect = std::move(f);
  }
  void Disconnect() override { disconnected = true; }
  bool IsConnected() const override { return connected; }
  void SetEventHandler(parlox::EventHandler h) override {
    std::lock_guard lock(mu);
    handler = std::move(h);
  }
  void PostHandlePublishResponse(const std::shared_ptr<parlox::table::KSTable>&) override {}
  // Answers task batches; records each task's JSON payload.
  std::function<Result<std::shared_ptr<parlox::table::KSTable>>()> execute = [] {
    return std::shared_ptr<parlox::table::KSTable>();
  };
  Result<std::shared_ptr<parlox::table::KSTable>> ExecuteTasks(const platform::Context&,
                                                             const std::vector<parlox::socket::Task*>& batch) override {
    {
      std::lock_guard lock(mu);
      for (auto* t : batch) {
        auto* fetch = dynamic_cast<parlox::socket::FetchMessagesTask*>(t);
        if (fetch) {
          tasks.push_back(*platform::json::Marshal(*fetch));
        } else {  // "label queue payload"
          auto made = t->Create();
          tasks.push_back(t->GetLabel() + " " + made.QueueName + " " + made.Payload.Marshal().value_or("?"));
        }
      }
    }
    return execute();
  }
  // Answers stateless tasks; success by default. Each is recorded like a task batch's.
  std::function<platform::Status()> stateless;
  platform::Status ExecuteStatelessTask(const platform::Context&, parlox::socket::Task& t) override {
    std::function<platform::Status()> f;
    {
      std::lock_guard lock(mu);
      auto made = t.Create();
      tasks.push_back(t.GetLabel() + " " + made.QueueName + " " + made.Payload.Marshal().value_or("?"));
      f = stateless;
    }
    return f ? f() : platform::Ok();
  }
  // Answers media uploads; records each as "upload <thread key> <file name> <MIME type> <bytes>".
  std::function<Result<parlox::types::CourierUploadResponse>(const parlox::httpclient::CourierMedia&)> upload;
  Result<parlox::types::CourierUploadResponse> UploadMedia(const platform::Context&, int64_t threadKey,
                                                           const parlox::httpclient::CourierMedia& media) override {
    decltype(upload) f;
    {
      std::lock_guard lock(mu);
      tasks.push_back("upload " + std::to_string(threadKey) + " " + media.Filename + " " + media.MimeType + " " +
                      std::to_string(media.Data.size()));
      f = upload;
    }
    if (!f) return platform::Fail("no uploads in this test");
    return f(media);
  }
  // Answers task batches whose step-program reply the caller decodes; records
  // the tasks like ExecuteTasks.
  std::function<Result<std::string>()> executeRaw;
  Result<std::string> ExecuteTasksRaw(const platform::Context&, const std::vector<parlox::socket::Task*>& batch) override {
    decltype(executeRaw) f;
    {
      std::lock_guard lock(mu);
      for (auto* t : batch) {
        auto made = t->Create();
        tasks.push_back(t->GetLabel() + " " + made.QueueName + " " + made.Payload.Marshal().value_or("?"));
      }
      f = executeRaw;
    }
    if (!f) return platform::Fail("no raw task replies in this test");
    return f();
  }
  std::vector<std::string> Tasks() {
    std::lock_guard lock(mu);
    return tasks;
  }
  // Answers GraphQL requests; records each as "name variables".
  std::function<Result<std::string>(std::string_view, std::string_view)> graphql = [](auto, auto) -> Result<std::string> {
    return platform::Fail("no GraphQL in this test");
  };
  Result<std::string> GraphQL(const platform::Context&, std::string_view document, std::string_view variables) override {
    {
      std::lock_guard lock(mu);
      tasks.push_back(std::string(document) + " " + std::string(variables));
    }
    return graphql(document, variables);
  }
  // Whether the client may send; always by default. Records each wait's limit.
  std::function<platform::Status()> canSend;
  std::vector<std::chrono::nanoseconds> canSendWaits;
  platform::Status WaitUntilCanSendMessages(const platform::Context&, std::chrono::nanoseconds limit) override {
    std::function<platform::Status()> f;
    {
      std::lock_guard lock(mu);
      canSendWaits.push_back(limit);
      f = canSend;
    }
    return f ? f() : platform::Ok();
  }
  std::string GetCursor(int64_t) const override { return ""; }
  // Answers thread-list pages; by default a group has nothing to fetch.
  std::function<Result<parlox::FetchThreadsResult>(int64_t group)> fetchThreads;
  std::atomic<int> threadPageFetches{0};
  Result<parlox::FetchThreadsResult> FetchMoreThreads(const platform::Context&, int64_t group) override {
    ++threadPageFetches;
    std::function<Result<parlox::FetchThreadsResult>(int64_t)> f;
    {
      std::lock_guard lock(mu);
      f = fetchThreads;
    }
    return f ? f(group) : parlox::FetchThreadsResult{};
  }
  // Key stores by sync group, as a page leaves them.
  void SetKeyStore(int64_t group, std::optional<parlox::socket::KeyStoreData> ks) {
    std::lock_guard lock(mu);
    if (ks) keyStores[group] = *ks;
    else keyStores.erase(group);
  }
  std::optional<parlox::socket::KeyStoreData> KeyStore(int64_t group) const override {
    std::lock_guard lock(mu);
    auto it = keyStores.find(group);
    if (it == keyStores.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<parlox::Client> Real() override { return nullptr; }
  // Scripts the encrypted device's registration; fails when empty.
  std::function<platform::Status()> registerE2EE;
  platform::Status RegisterE2EE(const platform::Context& ctx, int64_t userID) override {
    return registerE2EE ? registerE2EE() : ProtocolClient::RegisterE2EE(ctx, userID);
  }

  // Hands an event to the core's handler. The core makes the client its own
  // before it sets the handler, so a test that saw the client attached waits
  // for the handler here.
  void Fire(const parlox::Event& e) {
    parlox::EventHandler h;
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          h = handler;
          return static_cast<bool>(h);
        },
        "the core set its event handler"));
    h(platform::Background(), e);
  }

 private:
  mutable std::mutex mu;
  std::map<int64_t, parlox::socket::KeyStoreData> keyStores;
  parlox::EventHandler handler;
  std::vector<std::string> tasks;
};

inline parlox::MessagesPage PageFor(const std::string& userID) {
  auto user = std::make_shared<parlox::types::CurrentUserInitialData>();
  user->AccountID = userID;
  user->Name = "User " + userID;
  return parlox::MessagesPage{user, std::make_shared<parlox::table::KSTable>()};
}

// What the fake clients and the sync stand-ins share.
struct Script {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::function<Result<parlox::MessagesPage>()> load = [] { return PageFor("42"); };
  // Installed on every client made from now on.
  std::function<Result<std::shared_ptr<parlox::table::KSTable>>()> execute;
  std::function<platform::Status()> connect;
  std::function<Result<parlox::FetchThreadsResult>(int64_t)> fetchThreads;
  bool failNewClient = false;
  std::atomic<int> e2ee{0};  // encrypted-device registrations asked for
};

// A core whose protocol clients are fakes that all share one script.
struct Harness {
  TempDir dir;
  Capture capture;
  std::shared_ptr<core::Core> core;
  std::shared_ptr<platform::FakeClock> clock;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::function<Result<parlox::MessagesPage>()>& load = script->load;
  std::function<Result<std::shared_ptr<parlox::table::KSTable>>()>& execute = script->execute;
  std::atomic<int>& e2ee = script->e2ee;

  // `fill` writes the app database before the core opens it; `tune` may
  // replace the core's dependencies before it is made.
  explicit Harness(const std::function<void(core::Store&)>& fill = {},
                   const std::function<void(core::CoreDeps&)>& tune = {}) {
    core::testing::UseTestKeyStore();
    {
      auto store = core::OpenStore((dir.path() / "app.db").string());
      EXPECT_TRUE(store);
      if (fill) fill(**store);
    }
    // Time moves only when a test advances it, so periodic work never spins.
    clock = std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1)), false);
    core::CoreDeps deps;
    deps.clock = clock;
    deps.protocolClients = [s = script](std::shared_ptr<parlox::cookies::Cookies>, platform::log::Logger)
        -> Result<std::shared_ptr<core::ProtocolClient>> {
      std::lock_guard lock(s->mu);
      if (s->failNewClient) return platform::Fail("cannot make a client");
      auto c = std::make_shared<FakeClient>();
      // The script keeps its clients: they reach it weakly, or neither would
      // ever be freed.
      std::weak_ptr<Script> weak = s;
      c->load = [weak]() -> Result<parlox::MessagesPage> {
        auto s = weak.lock();
        if (!s) return platform::Fail("the test has ended");
        return s->load();
      };
      if (s->execute) c->execute = s->execute;
      if (s->connect) c->connect = s->connect;
      if (s->fetchThreads) c->fetchThreads = s->fetchThreads;
      c->registerE2EE = [weak] {
        if (auto s = weak.lock()) ++s->e2ee;
        return platform::Status(platform::Fail("no encrypted transport in tests"));
      };
      s->clients.push_back(c);
      return std::shared_ptr<core::ProtocolClient>(c);
    };
    deps.encryptedClients = [](const platform::Context&, const std::shared_ptr<core::ProtocolClient>&,
                               const kolvanic::ClientOptions&)
        -> Result<std::shared_ptr<kolvanic::Client>> { return platform::Fail("no encrypted transport in tests"); };
    if (tune) tune(deps);
    deps.logLevel = platform::log::Level::kDebug;  // tests read the sync's debug lines
    core = core::Core::NewCore(dir.str(), capture.emitter(), std::move(deps));
  }
  core::CoreTestPeer peer() { return core::CoreTestPeer(*core); }
  void Start() {
    platform::Event ready;
    core->Start(ready);
  }
  // Lets the n-th sleep of the clock (counting from 1) run out.
  void FinishSleep(size_t n) {
    ASSERT_TRUE(testkit::WaitUntil([&] { return clock->Sleeps().size() >= n; },
                                   "the clock's sleep " + std::to_string(n) + " began"));
    clock->Advance(clock->Sleeps()[n - 1]);
  }
  // Waits until at most n background tasks of the core still run.
  void WaitForBackground(size_t n) {
    ASSERT_TRUE(testkit::WaitUntil([&] { return peer().backgroundTasks() <= n; },
                                   "at most " + std::to_string(n) + " background tasks run"));
  }
  std::shared_ptr<FakeClient> LastClient() {
    std::lock_guard lock(script->mu);
    return script->clients.empty() ? nullptr : script->clients.back();
  }
  // Waits until the envelope list holds `text` and gives its index.
  size_t WaitForText(const std::string& text, size_t from = 0) {
    size_t at = 0;
    auto seen = [&] {
      auto all = capture.All();
      for (size_t k = from; k < all.size(); ++k)
        if (all[k] == text) return at = k, true;
      return false;
    };
    EXPECT_TRUE(testkit::WaitUntil(seen, "the core emitted " + text));
    return at;
  }
  // The mark to read a step's events from (see MarkAfterQueuedTexts).
  size_t Mark() { return MarkAfterQueuedTexts(*core, capture); }
  std::string Request(const std::string& json) { return RequestAndWait(*core, capture, json); }
};

inline void SaveCookies(core::Store& s) { s.Set("cookies", *platform::json::Marshal(kCookies)); }

}  // namespace core::testing
