// Receiving one-to-one messages: 1,000 normal messages ("msg" children with
// a version 3 text) from one peer handed to handleEncryptedMessage of a
// client whose device lives on an in-memory key store. The client is not
// connected, so each receipt is encoded and its send fails at once (the
// stanza sending stub). Beside it the baseline: the same decryptions straight
// through the Signal Protocol library over the same kind of store, and each
// plaintext parsed as a MessageTransport. The ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kolvanic/client.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/proto/oxMsgTransport/OXMsgTransport.pb.h"
#include "kolvanic/signal/store.h"
#include "kolvanic/testing/fake_service.h"
#include "kolvanic/testing/signal_peer.h"

namespace {

using kolvanic::binary::Node;
using kolvanic::testing::SignalPeer;
namespace sqltest = kolvanic::store::sqlstore::testing;

constexpr int kMessages = 1'000;

template <class T>
T Must(platform::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "bench setup failed: %s\n", r.error().Text().c_str());
    std::abort();
  }
  return std::move(*r);
}
void Must(platform::Status st) {
  if (!st) {
    std::fprintf(stderr, "bench setup failed: %s\n", st.error().Text().c_str());
    std::abort();
  }
}

std::string TransportWithText(const std::string& text) {
  OXConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  OXMsgApplication::MessageApplication app;
  *app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage() =
      Must(kolvanic::proto::bastionutil::Marshal(consumer, 1));
  OXMsgTransport::MessageTransport transport;
  *transport.mutable_payload()->mutable_applicationpayload() = Must(kolvanic::proto::bastionutil::Marshal(app, 2));
  return transport.SerializeAsString();
}

// A receiving device on a fresh in-memory key store with a session to a
// peer, and the peer's next kMessages message nodes to it (all "msg").
struct Setup {
  sqltest::MemoryKeyStore keys;
  std::shared_ptr<kolvanic::store::Device> device;
  std::unique_ptr<SignalPeer> peer;
  std::vector<Node> nodes;
};

Setup Prepare() {
  Setup s;
  s.keys = Must(sqltest::OpenMemoryKeyStore(platform::log::Logger()));
  s.device = Must(sqltest::SaveNewDevice(*s.keys.container, sqltest::Zdr("1", 2)));
  const auto self = *s.device->ID();
  s.peer = Must(SignalPeer::New(sqltest::Zdr("200", 1)));
  auto bundle = Must(kolvanic::testing::BundleOf(*s.device));
  Must(s.peer->StartSession(self, bundle.get()));
  // The first message sets up the session on the receiving side, whose
  // answer makes the peer's later messages normal ones.
  auto receiver = SignalPeer::Over(s.device);
  Must(receiver->DecryptDM(s.peer->JID(), Must(s.peer->EncryptDM(self, "hello"))));
  Must(s.peer->DecryptDM(self, Must(receiver->EncryptDM(s.peer->JID(), "hi"))));
  for (int i = 0; i < kMessages; ++i) {
    Node child = Must(s.peer->EncryptDM(self, TransportWithText("Message number " + std::to_string(i)), 3, false));
    s.nodes.push_back(kolvanic::testing::FakeService::Message(s.peer->JID(), "M" + std::to_string(i), {child}));
  }
  return s;
}

void BM_HandleEncryptedMessage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Setup s = Prepare();
    auto client = kolvanic::Client::NewClient(s.device);
    client->SynchronousAck = true;
    size_t delivered = 0;
    client->AddEventHandler([&](const kolvanic::types::events::Event& e) {
      delivered += std::holds_alternative<kolvanic::types::events::DVMessage>(e);
    });
    const auto ctx = platform::Background();
    state.ResumeTiming();
    for (const Node& n : s.nodes) client->handleEncryptedMessage(ctx, n);
    state.PauseTiming();
    if (delivered != s.nodes.size()) {
      state.SkipWithError("not every message was delivered");
      break;
    }
    client.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_SignalLibraryBaseline(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Setup s = Prepare();
    kolvanic::signal::Store store(s.device);
    const auto address = s.peer->JID().SignalAddress();
    size_t parsed = 0;
    const auto ctx = platform::Background();
    state.ResumeTiming();
    for (const Node& n : s.nodes) {
      const Node enc = n.GetChildByTag("enc");
      const std::string& bytes = std::get<kolvanic::binary::Bytes>(enc.Content).data;
      auto bound = store.Bind(ctx);
      signal_protocol_address lib{address.Name.c_str(), address.Name.size(), static_cast<int32_t>(address.DeviceID)};
      session_cipher* cipher = nullptr;
      signal_message* message = nullptr;
      signal_buffer* out = nullptr;
      if (session_cipher_create(&cipher, bound.get(), &lib, kolvanic::signal::GlobalContext()) == 0 &&
          signal_message_deserialize(&message, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     kolvanic::signal::GlobalContext()) == 0 &&
          session_cipher_decrypt_signal_message(cipher, message, nullptr, &out) == 0) {
        OXMsgTransport::MessageTransport transport;
        parsed += transport.ParseFromArray(signal_buffer_data(out), static_cast<int>(signal_buffer_len(out)));
      }
      signal_buffer_free(out);
      SIGNAL_UNREF(message);
      session_cipher_free(cipher);
    }
    state.PauseTiming();
    if (parsed != s.nodes.size()) {
      state.SkipWithError("not every message was decrypted and parsed");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

BENCHMARK(BM_HandleEncryptedMessage)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_SignalLibraryBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv, {{"receive vs library+parse", "BM_HandleEncryptedMessage", "BM_SignalLibraryBaseline"}});
}
