// Test fixture (core tests only): a core started on a temporary data directory
// whose encrypted device is registered against a fake registration site and
// connected to the fake encrypted-transport service; E2EEPeerTest adds a
// Signal party (8, device 1) that can open a session with that device.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "core/core_test_peer.h"
#include "core/session_fake_test.h"
#include "core/store.h"
#include "kolvanic/client.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/proto/oxMsgTransport/OXMsgTransport.pb.h"
#include "kolvanic/testing/fake_service.h"
#include "kolvanic/testing/signal_peer.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "parlox/client.h"
#include "parlox/cookies/cookies.h"
#include "parlox/testing/fake_icdc_site.h"
#include "parlox/httpclient/configs.h"
#include "platform/sql/query.h"
#include "platform/sql/sql.h"
#include "testkit/fake_e2ee_server.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace core::testing {

using namespace std::chrono_literals;
using kolvanic::binary::Node;
using platform::Result;

inline constexpr int64_t kUser = 42;  // the user of testing::kCookies

// A scripted protocol client whose encrypted-device calls go to a real
// protocol client on the fake registration site.
class DeviceClient : public testing::FakeClient {
 public:
  std::shared_ptr<parlox::Client> real;
  void SetDevice(std::shared_ptr<kolvanic::store::Device> device) override { real->SetDevice(std::move(device)); }
  platform::Status RegisterE2EE(const platform::Context& ctx, int64_t userID) override {
    return real->RegisterE2EE(ctx, userID);
  }
  Result<std::shared_ptr<kolvanic::Client>> PrepareE2EEClient(const kolvanic::ClientOptions& options) override {
    auto made = real->PrepareE2EEClient(options);
    if (!made) return platform::Fail(made.error());
    return std::shared_ptr<kolvanic::Client>(std::move(*made));
  }
};

inline kolvanic::types::JID Device(uint16_t n) { return kolvanic::types::JID{"42", 0, n, 0, "zdr"}; }

// The plaintext of a version-3 text message, quoting `quoted` (from
// `participant`) when given, as a peer's device encrypts it.
inline std::string TextTransport(const std::string& text, const std::string& quoted = "", const std::string& participant = "") {
  OXConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  OXMsgApplication::MessageApplication app;
  *app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage() =
      kolvanic::proto::bastionutil::Marshal(consumer, 1).value_or(OXCommon::SubProtocol{});
  if (!quoted.empty()) {
    app.mutable_metadata()->mutable_quotedmessage()->set_stanzaid(quoted);
    app.mutable_metadata()->mutable_quotedmessage()->set_participant(participant);
  }
  OXMsgTransport::MessageTransport transport;
  *transport.mutable_payload()->mutable_applicationpayload() =
      kolvanic::proto::bastionutil::Marshal(app, 2).value_or(OXCommon::SubProtocol{});
  return transport.SerializeAsString();
}

class E2EEDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestKeyStore();
    Greet(true);
    // Every other query gets an empty result.
    service.OnQuery([](const Node& q) { return std::vector<Node>{kolvanic::testing::EmptyResult(q)}; });
    parlox::endpoints::Configure(site.Hosts("127.0.0.1:" + std::to_string(server.Port())));
    site.SetRegistration(200, 200, 7);
    auto store = OpenStore((dir.path() / "app.db").string());
    ASSERT_TRUE(store);
    testing::SaveCookies(**store);
  }
  void TearDown() override {
    core.reset();
    if (HasFailure()) {  // the core's log tells which step of the start failed
      std::ifstream log(dir.path() / "core.log");
      std::string line;
      while (std::getline(log, line)) {
        if (line.find("E2EE") != std::string::npos || line.find("\"error\"") != std::string::npos) {
          std::cerr << line << "\n";
        }
      }
    }
    parlox::endpoints::Configure(parlox::endpoints::Hosts{});
  }

  // Every connection is greeted with a login success, or with nothing.
  void Greet(bool success) {
    server.SetGreeting(success ? std::vector<std::string>{kolvanic::testing::Encode(
                                     Node{"success", {{"t", std::string("1700000000")}}, {}})}
                               : std::vector<std::string>{});
  }

  // Makes and starts a core over `dir`; `prepared` runs on each prepared transport client.
  void StartCore(std::function<void(const std::shared_ptr<kolvanic::Client>&)> prepared = {}) {
    CoreDeps deps;
    deps.protocolClients = [this](std::shared_ptr<parlox::cookies::Cookies> cookies,
                                  platform::log::Logger logger) -> Result<std::shared_ptr<ProtocolClient>> {
      parlox::ClientOptions opts;
      opts.HTTPSettings.tls.system_roots = false;
      opts.HTTPSettings.tls.ca_pem = testkit::TestCerts().ca_pem;
      auto real = parlox::NewClient(std::move(cookies), opts, std::move(logger));
      if (!real) return platform::Fail(real.error());
      auto& init = (*real)->GetConfigs()->BrowserConfigTable.ZedadoradWebInitData;
      init.AppID = 256281040558;
      init.CryptoAuthToken.EncryptedSerializedCat = "cat-token";
      init.CryptoAuthToken.ExpirationTimeInSeconds = 4'000'000'000;
      auto c = std::make_shared<DeviceClient>();
      c->real = *real;
      c->load = [] { return Result<parlox::MessagesPage>(testing::PageFor("42")); };
      std::lock_guard lock(mu);
      clients.push_back(c);
      return std::shared_ptr<ProtocolClient>(c);
    };
    deps.encryptedClients = [this, prepared](const platform::Context&, const std::shared_ptr<ProtocolClient>& c,
                                             const kolvanic::ClientOptions& options) {
      kolvanic::Client::Options opts = options;
      for (auto* http : {&opts.WebsocketHTTP, &opts.PreLoginHTTP}) {
        http->TLS.system_roots = false;
        http->TLS.ca_pem = testkit::TestCerts().ca_pem;
      }
      opts.Handshake.Root = service.Root();
      auto made = c->PrepareE2EEClient(opts);
      if (prepared && made) prepared(*made);
      return made;
    };
    deps.logLevel = platform::log::Level::kDebug;  // tests read the sync's debug lines
    core = Core::NewCore(dir.str(), capture.emitter(), std::move(deps));
    platform::Event ready;
    core->Start(ready);
  }

  // The protocol client reports its first connection, which starts the encrypted device.
  void Connected() {
    std::shared_ptr<DeviceClient> c;
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          if (!clients.empty() && peer().client() == clients.back()) c = clients.back();
          return c != nullptr;
        },
        "the core attached a protocol client"));
    c->Fire(parlox::ConnectedEvent{});
  }

  // Waits until the core's encrypted client has this device's address.
  ::testing::AssertionResult WaitForDevice(const kolvanic::types::JID& want) {
    return testkit::WaitUntil(
        [&] {
          auto e2ee = peer().e2eeClient();
          return e2ee && e2ee->HasRegisteredDevice() && e2ee->OwnAddress() == want;
        },
        "the encrypted client has the device " + want.String());
  }

  // The addresses of the devices in e2ee.db.
  std::vector<std::string> SavedDevices() {
    auto db = platform::sql::Database::Open((dir.path() / "e2ee.db").string());
    EXPECT_TRUE(db);
    if (!db) return {};
    auto [rows, st] = platform::sql::QueryAll(
        platform::Background(), **db, "SELECT jid FROM kolvanic_device ORDER BY jid",
        [](const platform::sql::Statement& r) -> Result<std::string> { return r.ColumnText(0); });
    EXPECT_TRUE(st);
    return rows;
  }

  size_t Registrations() { return site.RequestsTo("/v2/dv_register_v2").size(); }

  // Sends an app request and waits for its empty result.
  ::testing::AssertionResult Request(int id, const std::string& method, const std::string& params) {
    core->HandleRequest(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}");
    const std::string done = R"({"type":"response","id":)" + std::to_string(id) + R"(,"result":{}})";
    return testkit::WaitUntil(
        [&] {
          auto all = capture.All();
          return std::find(all.begin(), all.end(), done) != all.end();
        },
        method + " was answered");
  }

  // The stanzas with this tag and type attribute the device sent.
  std::vector<Node> Sent(const std::string& tag, const std::string& type) {
    std::vector<Node> out;
    for (const auto& n : service.Stanzas()) {
      if (n.Tag == tag && kolvanic::testing::Attr(n, "type") == type) out.push_back(n);
    }
    return out;
  }

  // Waits until the app got an event containing `text`.
  ::testing::AssertionResult WaitForEvent(const std::string& text) {
    return testkit::WaitUntil(
        [&] {
          for (const auto& line : capture.All()) {
            if (line.find(text) != std::string::npos) return true;
          }
          return false;
        },
        "the app got " + text);
  }
  CoreTestPeer peer() { return CoreTestPeer(*core); }

  testkit::TempDir dir;
  testing::Capture capture;
  parlox::testing::FakeICDCSite site;
  kolvanic::testing::FakeService service;
  testkit::FakeE2EEServer& server = service.Server();
  std::mutex mu;
  std::vector<std::shared_ptr<DeviceClient>> clients;  // guarded by mu
  std::shared_ptr<Core> core;
};

class E2EEPeerTest : public E2EEDeviceTest {
 protected:
  void SetUp() override {
    E2EEDeviceTest::SetUp();
    {
      auto store = OpenStore((dir.path() / "app.db").string());
      ASSERT_TRUE(store);
      (*store)->EnsureThread("8", 15, "inbox");
    }
    service.PreKeyCount = 0;  // the new device uploads its keys
    StartCore([this](const std::shared_ptr<kolvanic::Client>& c) {
      std::lock_guard lock(mu);
      transport = c;
    });
    ASSERT_NO_FATAL_FAILURE(Connected());
    ASSERT_TRUE(WaitForDevice(Device(7)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return service.HasUpload(); }, "the device uploaded its pre-keys"));
    auto made = kolvanic::testing::SignalPeer::New(peerJID);
    ASSERT_TRUE(made) << made.error().Text();
    sender = std::move(*made);
  }

  ::testing::AssertionResult StartSession() {
    auto bundle = service.Bundle(Device(7));
    if (!bundle) return ::testing::AssertionFailure() << bundle.error().Text();
    if (auto st = sender->StartSession(Device(7), bundle->get()); !st) {
      return ::testing::AssertionFailure() << st.error().Text();
    }
    return ::testing::AssertionSuccess();
  }

  // Delivers the peer's text as message `id` (its enc child with this retry count).
  ::testing::AssertionResult PeerSends(const std::string& id, const std::string& text,
                                       std::optional<int> count = std::nullopt) {
    auto child = sender->EncryptDM(Device(7), TextTransport(text), 3, false);
    if (!child) return ::testing::AssertionFailure() << child.error().Text();
    service.Deliver(kolvanic::testing::FakeService::Message(
        peerJID, id, {kolvanic::testing::FakeService::EncChild(*child, count)}));
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult WaitForStored(const std::string& id) {
    return testkit::WaitUntil([&] { return peer().store()->GetMessage(id).has_value(); }, "message " + id + " was stored");
  }

  // The core's transport client.
  std::shared_ptr<kolvanic::Client> Transport() {
    std::lock_guard lock(mu);
    return transport.lock();
  }

  const kolvanic::types::JID peerJID{"8", 0, 1, 0, "zdr"};
  std::unique_ptr<kolvanic::testing::SignalPeer> sender;
  std::weak_ptr<kolvanic::Client> transport;  // guarded by mu; the last one the core prepared
};

}  // namespace core::testing
