// Receiving one-to-one messages.
//
// Handling: 1,000 normal messages ("msg" children with a version 3 text) from
// one peer handed to handleEncryptedMessage of a client whose device lives on
// an in-memory key store. The client is not connected, so each receipt is
// encoded and its send fails at once (the stanza sending stub). Beside it the
// baseline: the same decryptions straight through the Signal Protocol library
// over the same kind of store, and each plaintext parsed as a MessageTransport.
//
// Backlog: 10,000 messages of a peer that the fake service delivers as fast
// as the client reads them, through the frame reader, the handler queue, the
// decrypted-event buffer and the core's store (the messages received together
// stored in one commit, with their events), each answered with its receipt; the key store and app.db are files
// in write-ahead mode, as the core keeps them. The process's threads are
// counted before and, now and then, during the run. Beside it the baseline:
// the same decryptions through the library over the same kind of key store,
// each with the buffer's write in the decryption's transaction, the plaintext
// parsed, and the store's bare insert of the message into app.db.
//
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/sqlite_mode.h"
#include "core/core.h"
#include "core/core_test_peer.h"
#include "core/store.h"
#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/proto/oxMsgTransport/OXMsgTransport.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "kolvanic/signal/store.h"
#include "kolvanic/store/sqlstore/container.h"
#include "kolvanic/testing/fake_service.h"
#include "kolvanic/testing/signal_peer.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"

namespace {

using kolvanic::binary::Node;
using kolvanic::testing::SignalPeer;
namespace sqltest = kolvanic::store::sqlstore::testing;

constexpr int kMessages = 1'000;
constexpr int kBacklog = 10'000;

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

std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "e2eereceive-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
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
    kolvanic::Client::Options options;
    options.SynchronousAck = true;
    auto client = kolvanic::Client::NewClient(s.device, nullptr, options);
    size_t delivered = 0;
    client->AddEventHandler([&](const kolvanic::events::Event& e) {
      delivered += std::holds_alternative<kolvanic::events::DVMessage>(e);
    });
    const auto ctx = platform::Background();
    state.ResumeTiming();
    for (const Node& n : s.nodes) kolvanic::ClientTestPeer(*client).handleEncryptedMessage(ctx, n);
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

// One decryption of a message child through the library over `store`.
template <class Body>
bool LibraryDecrypt(kolvanic::signal::Store& store, const platform::Context& ctx,
                    const kolvanic::types::SignalAddress& address, const Node& enc, Body&& body) {
  const std::string& bytes = std::get<kolvanic::binary::Bytes>(enc.Content).data;
  const bool preKey = enc.AttrGetter().OptionalString("type") == "pkmsg";
  auto bound = store.Bind(ctx);
  signal_protocol_address lib{address.Name.c_str(), address.Name.size(), static_cast<int32_t>(address.DeviceID)};
  session_cipher* cipher = nullptr;
  signal_buffer* out = nullptr;
  bool ok = session_cipher_create(&cipher, bound.get(), &lib, kolvanic::signal::GlobalContext()) == 0;
  if (ok && preKey) {
    pre_key_signal_message* message = nullptr;
    ok = pre_key_signal_message_deserialize(&message, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                            kolvanic::signal::GlobalContext()) == 0 &&
         session_cipher_decrypt_pre_key_signal_message(cipher, message, nullptr, &out) == 0;
    SIGNAL_UNREF(message);
  } else if (ok) {
    signal_message* message = nullptr;
    ok = signal_message_deserialize(&message, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                    kolvanic::signal::GlobalContext()) == 0 &&
         session_cipher_decrypt_signal_message(cipher, message, nullptr, &out) == 0;
    SIGNAL_UNREF(message);
  }
  if (ok) ok = body(std::string_view(reinterpret_cast<const char*>(signal_buffer_data(out)), signal_buffer_len(out)));
  signal_buffer_free(out);
  session_cipher_free(cipher);
  return ok;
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
      parsed += LibraryDecrypt(store, ctx, address, n.GetChildByTag("enc"), [](std::string_view plain) {
        OXMsgTransport::MessageTransport transport;
        return transport.ParseFromArray(plain.data(), static_cast<int>(plain.size()));
      });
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

// ---- The backlog ----

// A key store in `dir` as the core opens e2ee.db, and a device registered in it.
struct KeyStoreFile {
  std::shared_ptr<kolvanic::store::sqlstore::Container> container;
  std::shared_ptr<kolvanic::store::Device> device;
};
KeyStoreFile OpenKeyStoreFile(const std::filesystem::path& dir) {
  platform::sql::OpenOptions opts;
  opts.foreign_keys = true;
  opts.pragmas = {{"synchronous", "NORMAL"}};
  auto db = Must(platform::sql::Database::Open((dir / "e2ee.db").string(), opts));
  KeyStoreFile k;
  k.container = kolvanic::store::sqlstore::Container::NewWithDB(std::shared_ptr<platform::sql::Database>(std::move(db)),
                                                                "sqlite", platform::log::Logger());
  Must(k.container->Upgrade(platform::Background()));
  k.device = Must(sqltest::SaveNewDevice(*k.container, sqltest::Zdr("1", 2)));
  return k;
}

// kBacklog pre-key messages of a new peer to `device` (the peer never hears
// back, so every one is a pre-key message of the same session).
std::pair<std::unique_ptr<SignalPeer>, std::vector<Node>> BacklogFor(kolvanic::store::Device& device) {
  auto peer = Must(SignalPeer::New(sqltest::Zdr("200", 1)));
  const auto self = *device.ID();
  auto bundle = Must(kolvanic::testing::BundleOf(device));
  Must(peer->StartSession(self, bundle.get()));
  std::vector<Node> nodes;
  nodes.reserve(kBacklog);
  for (int i = 0; i < kBacklog; ++i) {
    Node child = Must(peer->EncryptDM(self, TransportWithText("Message number " + std::to_string(i)), 3, false));
    nodes.push_back(kolvanic::testing::FakeService::Message(peer->JID(), std::to_string(1'000'000 + i), {child},
                                                             std::nullopt, std::to_string(1'700'000'000 + i)));
  }
  return {std::move(peer), std::move(nodes)};
}

// Receipts the service got, and the most threads seen while they came.
struct Receipts {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;       // guarded by mu
  size_t maxThreads = 0;  // guarded by mu
};

void BM_Backlog(benchmark::State& state) {
  bench::ReportMode(state);
  size_t threadsBefore = 0;
  size_t threadsMax = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = TempDir();
    std::filesystem::create_directory(dir / "core");
    auto c = core::Core::NewCore((dir / "core").string(), [](std::string_view) {});
    platform::Event ready;
    c->Start(ready);
    ready.Wait();
    core::CoreTestPeer corePeer(*c);
    auto keys = OpenKeyStoreFile(dir);
    auto [peer, nodes] = BacklogFor(*keys.device);
    auto receipts = std::make_shared<Receipts>();
    auto service = std::make_unique<kolvanic::testing::FakeService>();
    service->OnStanza([receipts](const Node& n) {
      if (n.Tag != "receipt") return;
      std::lock_guard lock(receipts->mu);
      if (++receipts->count % 500 == 0) receipts->maxThreads = std::max(receipts->maxThreads, ThreadCount());
      receipts->cv.notify_all();
    });
    // The client as the core sets it up: synchronous acks, the buffer on, the core's handler.
    kolvanic::Client::Options options;
    options.SynchronousAck = true;
    options.EnableDecryptedEventBuffer = true;
    service->Configure(options);
    auto client = kolvanic::Client::NewClient(keys.device, nullptr, options);
    client->SetClientPayload([] { return std::make_shared<OXWebProtobufsOx6::ClientPayload>(); });
    client->AddEventHandlerWithSuccessStatus(
        [&corePeer](const kolvanic::events::Event& e) { return corePeer.handleOXEvent(e); });
    client->SetEventBatchWrapper(
        [&corePeer](const std::function<void()>& handle) { return corePeer.storeE2EEBatch(handle); });
    Must(client->Connect());
    if (!client->WaitForConnection(std::chrono::seconds(30))) std::abort();
    threadsBefore = ThreadCount();
    state.ResumeTiming();
    for (const auto& n : nodes) service->Deliver(n);
    {
      std::unique_lock lock(receipts->mu);
      receipts->cv.wait(lock, [&] { return receipts->count >= size_t(kBacklog); });
    }
    state.PauseTiming();
    threadsMax = std::max(threadsMax, receipts->maxThreads);
    if (corePeer.store()->MessageCount("200") != kBacklog) {
      state.SkipWithError("not every message was stored");
      break;
    }
    client.reset();
    service.reset();
    c.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["threads_before"] = static_cast<double>(threadsBefore);
  state.counters["threads_max"] = static_cast<double>(threadsMax);
  state.SetItemsProcessed(state.iterations() * kBacklog);
}

// The same decryptions, each kept with the buffer's write in one key-store
// transaction, and the store's bare insert of each message.
void BM_BacklogBaseline(benchmark::State& state) {
  bench::ReportMode(state);
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = TempDir();
    auto keys = OpenKeyStoreFile(dir);
    auto [peer, nodes] = BacklogFor(*keys.device);
    const auto appPath = (dir / "app.db").string();
    { auto opened = Must(core::OpenStore(appPath)); }  // the same schema
    sqlite3* db = nullptr;
    if (sqlite3_open(appPath.c_str(), &db) != SQLITE_OK) std::abort();
    bench::ApplyStoreMode(db);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO messages (id, thread_id, sender_id, timestamp, text, is_system, reply_to, "
                           "attachments, status, is_unsent, is_edited, otid, ox_chat, ox_sender, mentions) VALUES "
                           "(?, ?, ?, ?, ?, 0, '', '[]', 'sent', 0, 0, '', ?, ?, '[]')",
                           -1, &insert, nullptr) != SQLITE_OK) {
      std::abort();
    }
    kolvanic::signal::Store store(keys.device);
    auto buffer = keys.device->EventBuffer();
    const auto address = peer->JID().SignalAddress();
    const std::string chat = peer->JID().ToNonAD().String();
    size_t stored = 0;
    const auto ctx = platform::Background();
    state.ResumeTiming();
    for (const Node& n : nodes) {
      const Node enc = n.GetChildByTag("enc");
      std::string text;
      auto kept = buffer->DoDecryptionTxn(ctx, [&](const platform::Context& tx) -> platform::Status {
        const bool ok = LibraryDecrypt(store, tx, address, enc, [&](std::string_view plain) {
          const std::string hash = platform::crypto::Sha256(std::get<kolvanic::binary::Bytes>(enc.Content).data);
          return buffer->PutBufferedEvent(tx, hash, plain, kolvanic::types::Time{}).has_value() &&
                 [&] {
                   OXMsgTransport::MessageTransport transport;
                   if (!transport.ParseFromArray(plain.data(), static_cast<int>(plain.size()))) return false;
                   text = transport.payload().applicationpayload().payload();
                   return true;
                 }();
        });
        if (!ok) return platform::Fail("not decrypted");
        return platform::Ok();
      });
      if (!kept) continue;
      const std::string id = kolvanic::testing::Attr(n, "id");
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, "200", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, "200", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 4, 1'700'000'000'000);
      sqlite3_bind_text(insert, 5, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, chat.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 7, chat.c_str(), -1, SQLITE_TRANSIENT);
      stored += sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    state.PauseTiming();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    keys = {};
    std::filesystem::remove_all(dir);
    if (stored != nodes.size()) {
      state.SkipWithError("not every message was decrypted and stored");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}

BENCHMARK(BM_HandleEncryptedMessage)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_SignalLibraryBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_Backlog)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_BacklogBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"receive vs library+parse", "BM_HandleEncryptedMessage", "BM_SignalLibraryBaseline"},
                                  {"backlog vs library+buffer+insert", "BM_Backlog", "BM_BacklogBaseline"}});
}
