// Encrypted sends to many devices. A device on an in-memory key store holds
// sessions with 256 peer devices.
//   BM_EncryptForDevices: encryptMessageForDevicesV3 for all 256 (one
//     session load and one save for the whole fan-out).
//   BM_LibraryBaseline: the same 256 encryptions straight through the Signal
//     Protocol library, each session loaded and saved on its own from the
//     same key store, each with its own transport record.
//   BM_SendToGroup: SendDVMessage to a cached group of those 256 devices on a
//     client connected to the test service on 127.0.0.1, which acknowledges
//     every message at once; compared with the fan-out alone.
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/proto/oxMsgTransport/OXMsgTransport.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "kolvanic/signal/store.h"
#include "kolvanic/testing/fake_service.h"
#include "kolvanic/testing/signal_peer.h"

namespace {

using kolvanic::binary::Node;
using kolvanic::testing::SignalPeer;
using kolvanic::types::JID;
namespace sqltest = kolvanic::store::sqlstore::testing;

// Must stay even: Prepare reads the devices in pairs, and an odd count would make its last pair
// reach past the end of the vector.
constexpr int kDevices = 256;
const JID kGroup{"123-456", 0, 0, 0, "g.ombrix.net"};

// Unwraps a setup result by moving the value out, or prints the error and aborts, so no benchmark
// runs on a half-built setup.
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

// The sending device, its sessions with kDevices devices (two per user), and
// a client for it connected to the test service.
struct Setup {
  sqltest::MemoryKeyStore keys;
  std::shared_ptr<kolvanic::store::Device> device;
  // Neighbours at an even index and the next one belong to the same user; the device cache is
  // filled from this order.
  std::vector<JID> devices;
  std::unique_ptr<kolvanic::testing::FakeService> service;
  std::unique_ptr<kolvanic::Client> client;
  // Built once, so the fan-out and the library baseline encrypt the same content and neither is
  // timed for serialising the consumer message.
  OXMsgTransport::MessageTransport_Payload payload;
};

// Shared by the three benchmarks, which dereference it unchecked, so Prepare has to run before the
// first of them. It lives until the process exits.
Setup* setup = nullptr;

void Prepare() {
  setup = new Setup;
  Setup& s = *setup;
  s.keys = Must(sqltest::OpenMemoryKeyStore(platform::log::Logger()));
  s.device = Must(sqltest::SaveNewDevice(*s.keys.container, sqltest::Zdr("1", 2)));
  auto self = SignalPeer::Over(s.device);
  std::vector<JID> members;
  for (int i = 0; i < kDevices; ++i) {
    // Two devices per user: i = 0 and 1 give user 1000 with devices 1 and 2, and i = 255 gives
    // user 1127 with device 2.
    const JID d = sqltest::Zdr(std::to_string(1000 + i / 2), uint16_t(1 + i % 2));
    auto peer = Must(SignalPeer::New(d));
    auto bundle = Must(peer->Bundle());
    // The session is started from the peer's bundle and the peer never answers, so each message on
    // it stays a pre-key message, however many iterations run.
    Must(self->StartSession(d, bundle.get()));
    s.devices.push_back(d);
    // The group lists users, not devices, so just the first device of each pair adds a member: 128
    // in all, and the sender's own account makes 129.
    if (i % 2 == 0) members.push_back(d.ToNonAD());
  }
  members.push_back(sqltest::Zdr("1", 0));

  OXConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("A message for everyone");
  s.payload.mutable_applicationpayload()->set_payload(consumer.SerializeAsString());
  s.payload.mutable_applicationpayload()->set_version(2);

  s.service = std::make_unique<kolvanic::testing::FakeService>();
  s.client = kolvanic::Client::NewClient(s.device);
  s.client->SetClientPayload([] { return std::make_shared<OXWebProtobufsOx6::ClientPayload>(); });
  // Has to come before Connect, so that the client reaches the test service.
  s.service->Configure(*s.client);
  kolvanic::ClientTestPeer peer(*s.client);
  {
    std::lock_guard lock(peer.userDevicesCacheLock());
    // Each entry maps a user, in the same device-less form as the member list, to both devices.
    // For i = 2 the key is user 1001 and the value its devices 1 and 2.
    for (size_t i = 0; i < s.devices.size(); i += 2) {
      peer.userDevicesCache()[s.devices[i].ToNonAD()] = kolvanic::deviceCache{{s.devices[i], s.devices[i + 1]}, ""};
    }
    // The sender's account is listed with the sending device alone, so the group's other devices
    // are exactly the kDevices peers.
    peer.userDevicesCache()[sqltest::Zdr("1", 0)] = kolvanic::deviceCache{{sqltest::Zdr("1", 2)}, ""};
  }
  peer.groupCache().Put(kGroup, std::make_shared<const kolvanic::groupMetaCache>(kolvanic::groupMetaCache{"", false, members}));
  Must(s.client->Connect());
  // A successful Connect is not yet a usable connection, and the group sends need one, so setup
  // waits for it and gives up after 60 seconds.
  if (!s.client->WaitForConnection(std::chrono::seconds(60))) {
    std::fprintf(stderr, "bench setup failed: the client did not connect\n");
    std::abort();
  }
}

void BM_EncryptForDevices(benchmark::State& state) {
  Setup& s = *setup;
  const auto ctx = platform::Background();
  const JID own = *s.device->ID();
  kolvanic::ClientTestPeer peer(*s.client);
  for (auto _ : state) {
    // Every iteration moves the same stored sessions forward. The node count is checked because a
    // skipped device would make the fan-out look faster than it is.
    auto nodes = peer.encryptMessageForDevicesV3(ctx, s.devices, "B1", &s.payload, own, nullptr, nullptr, {});
    if (!nodes || nodes->size() != s.devices.size()) {
      state.SkipWithError("not every device was encrypted for");
      break;
    }
    benchmark::DoNotOptimize(nodes);
  }
  // Items are device encryptions, not calls: 20 iterations count as 5,120.
  state.SetItemsProcessed(state.iterations() * kDevices);
}

void BM_LibraryBaseline(benchmark::State& state) {
  Setup& s = *setup;
  const auto ctx = platform::Background();
  // Works on the same device as the fan-out, and so on the same sessions.
  kolvanic::signal::Store store(s.device);
  for (auto _ : state) {
    size_t encrypted = 0;
    for (const JID& d : s.devices) {
      const auto address = d.SignalAddress();
      // Holds a bare pointer into the name, so address has to outlive the cipher.
      signal_protocol_address lib{address.Name.c_str(), address.Name.size(), static_cast<int32_t>(address.DeviceID)};
      OXMsgTransport::MessageTransport transport;
      *transport.mutable_payload() = s.payload;
      // The padding has a fixed length, so the plaintext is equally long for every device.
      transport.mutable_protocol()->mutable_integral()->set_padding(std::string(5, '\x05'));
      const std::string plaintext = transport.SerializeAsString();
      auto bound = store.Bind(ctx);
      // Both pointers start as null so that the cleanup below also works when creating the cipher
      // or encrypting fails.
      session_cipher* cipher = nullptr;
      ciphertext_message* message = nullptr;
      if (session_cipher_create(&cipher, bound.get(), &lib, kolvanic::signal::GlobalContext()) == 0 &&
          session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
                                 &message) == 0) {
        // The type can be fixed because these sessions have had no answer. Building the node puts
        // the copying of the ciphertext into the measured time.
        Node enc{"enc", {{"v", std::string("3")}, {"type", std::string("pkmsg")}},
                 kolvanic::binary::Bytes{kolvanic::signal::BufferBytes(ciphertext_message_get_serialized(message))}};
        benchmark::DoNotOptimize(enc);
        ++encrypted;
      }
      // Released only after the node has taken its bytes from the message's buffer. The cipher
      // goes before the bound store it was created on, which lives to the end of the loop body.
      SIGNAL_UNREF(message);
      session_cipher_free(cipher);
    }
    if (encrypted != s.devices.size()) {
      state.SkipWithError("not every device was encrypted for");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}

void BM_SendToGroup(benchmark::State& state) {
  Setup& s = *setup;
  const auto ctx = platform::Background();
  auto message = std::make_shared<OXConsumerApplication::ConsumerApplication>();
  message->mutable_payload()->mutable_content()->mutable_messagetext()->set_text("A message for everyone");
  const kolvanic::proto::bastion::RealMessageApplicationSub sub =
      std::shared_ptr<const OXConsumerApplication::ConsumerApplication>(message);
  for (auto _ : state) {
    // Members and devices come from the caches Prepare filled.
    auto [result, err] = s.client->SendDVMessage(ctx, kGroup, sub, nullptr);
    if (err) {
      state.SkipWithError(err->Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  // Counted per device, as in the fan-out, so one group message is 256 items and the two rates
  // compare directly.
  state.SetItemsProcessed(state.iterations() * kDevices);
}

BENCHMARK(BM_EncryptForDevices)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
BENCHMARK(BM_LibraryBaseline)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
BENCHMARK(BM_SendToGroup)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // Each row holds a label, the measured benchmark and its base, and the names must match the
  // registered functions. The fan-out is measured in the first row and the base in the second.
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"fan-out vs library", "BM_EncryptForDevices", "BM_LibraryBaseline"},
                                  {"group send vs fan-out", "BM_SendToGroup", "BM_EncryptForDevices"}},
                                 Prepare);
}
