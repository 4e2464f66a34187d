#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kolvanic/binary/codec.h"
#include "kolvanic/client.h"
#include "kolvanic/errors.h"
#include "kolvanic/proto/oxCert/OXCert.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "testkit/fake_e2ee_server.h"
#include "testkit/test_ca.h"

namespace kolvanic {
namespace {

using binary::Node;
using namespace std::chrono_literals;

// A certificate chain for `serverStatic` under a fresh test root.
std::pair<std::string, CertRoot> TestChain(const std::string& serverStatic) {
  auto root = util::keys::NewKeyPair();
  auto inter = util::keys::NewKeyPair();
  auto details = [](uint32_t serial, uint32_t issuer, const std::string& key) {
    OXCert::CertChain::NoiseCertificate::Details d;
    d.set_serial(serial);
    d.set_issuerserial(issuer);
    d.set_key(key);
    d.set_notbefore(0);
    d.set_notafter(4'000'000'000);
    return d.SerializeAsString();
  };
  OXCert::CertChain chain;
  const std::string id = details(2, 1, inter->Pub);
  const std::string ld = details(3, 2, serverStatic);
  chain.mutable_intermediate()->set_details(id);
  chain.mutable_intermediate()->set_signature(util::keys::CurveSign(root->Priv, id));
  chain.mutable_leaf()->set_details(ld);
  chain.mutable_leaf()->set_signature(util::keys::CurveSign(inter->Priv, ld));
  return {chain.SerializeAsString(), CertRoot{root->Pub, 1}};
}

IQRequest Query(std::chrono::nanoseconds timeout = {}, bool noRetry = false) {
  IQRequest q;
  q.Namespace = "w:p";
  q.Type = "get";
  q.Timeout = timeout;
  q.NoRetry = noRetry;
  return q;
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.UseHandshakeRecords(true);
    auto [chain, root] = TestChain(server_.StaticPublicKey());
    server_.SetServerPayload(chain);
    auto device = std::make_shared<store::Device>();
    device->NoiseKey = util::keys::NewKeyPair();
    device->SetID(types::JID{"1", 0, 2, 0, std::string(types::ZedadoradServer)});
    client_ = Client::NewClient(device);
    client_->Handshake.Root = root;
    client_->Handshake.Clock = clock_;
    client_->GetClientPayload = [] { return std::make_shared<OXWebProtobufsOx6::ClientPayload>(); };
    fs_ = std::make_shared<socket::FrameSocket>(util::log::Noop());
    fs_->URL = server_.URL();
    fs_->HTTPClient.TLS.system_roots = false;
    fs_->HTTPClient.TLS.ca_pem = testkit::TestCerts().ca_pem;
    ASSERT_TRUE(fs_->Connect(platform::Background()).has_value());
    auto st = client_->doHandshake(platform::Background(), fs_, *util::keys::NewKeyPair());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_TRUE(server_.WaitForHandshake());
  }

  // The n-th node the server received (counting from 1).
  Node Received(size_t n) {
    EXPECT_TRUE(server_.WaitForFrames(n));
    auto frames = server_.Frames();
    if (frames.size() < n) return Node{};
    auto body = binary::Unpack(frames[n - 1]);
    auto node = body ? binary::Unmarshal(*body) : platform::Result<Node>(platform::Fail(body.error()));
    EXPECT_TRUE(node.has_value());
    return node.value_or(Node{});
  }

  void Answer(const Node& n) {
    auto data = binary::Marshal(n);
    ASSERT_TRUE(data.has_value());
    server_.SendFrame(*data);
  }

  // Runs sendIQ on a task of its own; join with Finish.
  void Start(IQRequest q) {
    task_ = std::thread([this, q = std::move(q)] {
      result_ = client_->sendIQ(platform::Background(), q);
      done_ = true;
    });
  }
  platform::Result<Node> Finish() {
    task_.join();
    return *result_;
  }

  testkit::FakeE2EEServer server_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>(
      std::chrono::system_clock::time_point(1'700'000'000s), false);
  std::unique_ptr<Client> client_;
  std::shared_ptr<socket::FrameSocket> fs_;
  std::thread task_;
  std::atomic<bool> done_{false};
  std::optional<platform::Result<Node>> result_;
};

TEST_F(RequestTest, AnswersReachTheirQueryByID) {
  IQRequest q = Query();
  q.To = types::JID{"", 0, 0, 0, std::string(types::DefaultUserServer)};
  Start(q);
  const Node first = Received(1);
  EXPECT_EQ(first.Tag, "iq");
  EXPECT_EQ(binary::ValueText(first.Attrs.at("id")), client_->uniqueID() + "1");
  EXPECT_EQ(binary::ValueText(first.Attrs.at("xmlns")), "w:p");
  EXPECT_EQ(first.Attrs.count("smax_id"), 0u);
  EXPECT_EQ(binary::ValueText(first.Attrs.at("to")), std::string(types::DefaultUserServer));
  EXPECT_EQ(first.Attrs.count("target"), 0u);
  Answer(Node{"iq", {{"id", binary::ValueText(first.Attrs.at("id"))}, {"type", std::string("result")}}, {}});
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Tag, "iq");

  done_ = false;
  Start(Query());
  const Node second = Received(2);
  EXPECT_EQ(binary::ValueText(second.Attrs.at("id")), client_->uniqueID() + "2");
  Answer(Node{"iq",
              {{"id", binary::ValueText(second.Attrs.at("id"))}, {"type", std::string("error")}},
              std::vector<Node>{Node{"error", {{"code", std::string("404")}, {"text", std::string("item-not-found")}}, {}}}});
  r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "info query returned status 404: item-not-found");
  EXPECT_TRUE(IsIQError(r.error(), ErrIQItemNotFound));
}

TEST_F(RequestTest, NoAnswerTimesOut) {
  Start(Query(10s));
  (void)Received(1);
  auto advanced = 0s;
  while (!done_ && advanced < 60s) {
    clock_->Advance(1s);
    advanced += 1s;
    std::this_thread::sleep_for(2ms);
  }
  auto r = Finish();
  EXPECT_GE(advanced, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrIQTimedOut));
}

TEST_F(RequestTest, ADisconnectEndsTheWait) {
  Start(Query({}, true));
  (void)Received(1);
  client_->clearResponseWaiters(Node{"xmlstreamend", {}, {}});
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(IsDisconnectedError(r.error(), "info query"));
}

}  // namespace
}  // namespace kolvanic
