// History sync against media hosts on 127.0.0.1 (testkit::HTTPServer over TLS)
// and the test service: delivery and deletion of inline and downloaded blobs,
// the failures that deliver and delete nothing, the loop's end and restart on
// the fake clock, the bounded inflation, and what a blob stores, as a table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxHistorySync/OXHistorySync.pb.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/history_store.h"
#include "kolvanic/util/cbcutil/cbcutil.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"
#include "platform/http/trusting_test.h"
#include "platform/log/context_logger.h"
#include "testkit/compress.h"
#include "testkit/http_server.h"

namespace kolvanic {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using binary::Node;
using types::JID;
using testing::LID;
using testing::PN;
using namespace std::chrono_literals;

// Runs the history sync handling of a real client against a local media server, a fake service and
// an in-memory store. The fixture puts a notification into the client as a protocol message; the
// client's loop takes it from a queue, downloads or reads the blob, delivers an event and deletes
// the server copy. Events and served files are shared between threads under one mutex, so the
// tests wait for a count or a log line before they compare. The storage tests skip the loop and
// call the download step directly, and the inflation test needs no client at all.
const JID kGroup{"120-1", 0, 0, 0, std::string(types::GroupServer)};

// Logs nothing in by itself: tests that go through the loop call ConnectAndLogIn first, while the
// storage tests call into the client without connecting. The helpers build notifications from
// already compressed blobs, so a test can pass damaged streams too.
class HistorySyncTest : public testing::FakeServiceTest {
 protected:
  // The order matters: the device gets its ID and stores before MakeClient, and the media client
  // and event handler are set on `client_`, which exists only after it.
  void SetUp() override {
    FakeServiceTest::SetUp();
    device_->SetID(PN("1", 2));
    device_->Bind(store_, store_, container_);
    MakeClient();
    // DELETE is answered before the file lookup, so deleting an inline blob, which has no entry in
    // `files_`, still gets `deleteStatus_`. Lookups drop the query: "/v/hist-2?ccb=1" finds
    // "/v/hist-2", and a path without '?' is used whole, as find then gives npos.
    host_.SetHandler([this](const testkit::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      if (r.method == "DELETE") return testkit::Reply(deleteStatus_);
      auto it = files_.find(r.path.substr(0, r.path.find('?')));
      return it == files_.end() ? testkit::Reply(404) : testkit::Reply(200, it->second);
    });
    auto plain = std::make_shared<platform::http::PlainClient>(platform::http::TrustingPlain());
    client_->SetMediaHTTP([this, plain](const platform::Context& ctx, const platform::http::Request& req) {
      // The exchange clears the flag as it reads it, so exactly one media request throws and the
      // following ones go through.
      if (throwOnce_.exchange(false)) throw std::runtime_error("media client broke");
      return plain->Do(ctx, req);
    });
    service_.OnQuery([this](const Node& q) {
      auto r = testing::EmptyResult(q);
      // Only the media connection query gets content; other queries get a bare empty result. The
      // one host named below is the local server with its actual port, which leads downloads and
      // deletions to `host_`.
      if (testing::Attr(q, "xmlns") != "w:m") return std::vector<Node>{r};
      r.Content = std::vector<Node>{Node{
          "media_conn",
          {{"auth", std::string("auth")},
           {"ttl", std::string("100000")},
           {"auth_ttl", std::string("100000")},
           {"max_buckets", std::string("1")}},
          std::vector<Node>{Node{"host", {{"hostname", "127.0.0.1:" + std::to_string(host_.Port())}}, {}}}}};
      return std::vector<Node>{r};
    });
    client_->AddEventHandler([this](const events::Event& e) {
      if (const auto* h = std::get_if<events::HistorySync>(&e)) {
        // The handler runs on the client's event task while the test thread reads these vectors,
        // hence the lock.
        std::lock_guard lock(mu_);
        delivered_.push_back(h->Notification->chunkorder());
        deliveredTypes_.push_back(h->Data->synctype());
      }
    });
  }

  static std::string Compressed(const OXHistorySync::HistorySync& blob) {
    return testkit::Deflate(blob.SerializeAsString());
  }
  // A notification carrying `compressed` inline.
  static OXE2E::HistorySyncNotification Inline(uint32_t chunk, const std::string& compressed) {
    // Without a media key or handle, the payload itself is the only source of the blob. The path
    // and hash still matter, as the deletion request is built from them.
    OXE2E::HistorySyncNotification n;
    n.set_chunkorder(chunk);
    n.set_initialhistbootstrapinlinepayload(compressed);
    n.set_directpath("/v/inline-" + std::to_string(chunk));
    // The hash is the chunk number repeated 32 times as a byte, so a deletion can be traced to its
    // notification: chunk 99 gives 32 bytes of 0x63.
    n.set_fileencsha256(std::string(32, static_cast<char>(chunk)));
    return n;
  }
  // A notification of `compressed` encrypted on the media host.
  OXE2E::HistorySyncNotification Hosted(uint32_t chunk, const std::string& compressed) {
    OXE2E::HistorySyncNotification n;
    n.set_chunkorder(chunk);
    // The file is stored under the bare path while the notification carries it with a query,
    // matching the server handler, which cuts the query off.
    const std::string path = "/v/hist-" + std::to_string(chunk);
    n.set_directpath(path + "?ccb=1");
    n.set_mediakey(std::string(32, '\x09'));
    n.set_enchandle("handle-" + std::to_string(chunk));
    auto keys = getMediaKeys(n.mediakey(), std::string(MediaHistory));
    auto body = util::cbcutil::Encrypt(keys->CipherKey, keys->IV, compressed);
    *body += mediaFileMAC(keys->MACKey, keys->IV, *body);
    // The two hashes cover different bytes: this one the compressed blob before encryption, the
    // next one the ciphertext with its MAC appended. Changing the body after this point would
    // break the second.
    n.set_filesha256(platform::crypto::Sha256(compressed));
    n.set_fileencsha256(platform::crypto::Sha256(*body));
    // The file is in place before the notification is returned, so the client cannot ask for it
    // too early.
    std::lock_guard lock(mu_);
    files_[path] = *body;
    return n;
  }
  // Hands `n` over as the account's main device's protocol message does.
  void Notify(const OXE2E::HistorySyncNotification& n) {
    // The message looks like one from device 0 of the client's own account, whereas the client
    // itself is device 2. Chat, sender and IsFromMe have to agree on that.
    OXE2E::Message m;
    m.mutable_protocolmessage()->set_type(OXE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *m.mutable_protocolmessage()->mutable_historysyncnotification() = n;
    types::MessageInfo info;
    info.Chat = PN("1");
    info.Sender = PN("1", 0);
    info.IsFromMe = true;
    info.ID = "H" + std::to_string(n.chunkorder());
    ClientTestPeer(*client_).handleProtocolMessage(client_->BackgroundEventCtx, info, m);
  }
  // The requests of one method, as their paths.
  std::vector<std::string> Paths(const std::string& method) {
    // Order of arrival is kept and the query cut off, so lists can be compared without the
    // changing parameters of a request.
    std::vector<std::string> out;
    for (const auto& r : host_.Requests()) {
      if (r.method == method) out.push_back(r.path.substr(0, r.path.find('?')));
    }
    return out;
  }
  // Returns a copy taken under the lock, which callers can inspect while further events arrive.
  std::vector<uint32_t> Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  // Waits for at least `n` deliveries, not exactly `n`; tests compare the list afterwards to catch
  // surplus or misordered ones.
  bool WaitDelivered(size_t n) {
    return testkit::WaitUntil([&] { return Delivered().size() >= n; }, "history syncs delivered");
  }

  // Shared with the device, which is bound to this same object in SetUp, so tests can set failures
  // and read back what was stored.
  std::shared_ptr<testing::HistoryStore> store_ = std::make_shared<testing::HistoryStore>();
  testkit::HTTPServer host_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  int deleteStatus_ = 200;                    // guarded by mu_
  std::vector<uint32_t> delivered_;           // guarded by mu_; chunk numbers
  std::vector<int> deliveredTypes_;           // guarded by mu_
  // Atomic because the test thread sets it and the media client reads it without taking `mu_`.
  std::atomic<bool> throwOnce_{false};
};

// The smallest useful blob: one conversation and no messages. Tests that need secrets, tokens or
// pairs add them to it.
OXHistorySync::HistorySync Blob(OXHistorySync::HistorySync::HistorySyncType type = OXHistorySync::HistorySync::RECENT) {
  OXHistorySync::HistorySync blob;
  blob.set_synctype(type);
  auto* conv = blob.add_conversations();
  conv->set_id("5@s.ombrix.net");
  return blob;
}

TEST_F(HistorySyncTest, DeliveryThenDeletion) {
  ConnectAndLogIn();
  const std::string good = Compressed(Blob());
  // Delivered in order; the server copy of each is deleted afterwards, the
  // inline one too, and only the hosted one is downloaded.
  Notify(Inline(1, good));
  Notify(Hosted(2, good));
  ASSERT_TRUE(WaitDelivered(2));
  // Three requests are expected: the download of blob 2 and the deletions of blobs 1 and 2. The
  // deletions come after the events, so waiting for the deliveries alone would be too early.
  ASSERT_TRUE(host_.WaitForRequests(3));
  EXPECT_THAT(Delivered(), ElementsAre(1, 2));
  EXPECT_THAT(Paths("GET"), ElementsAre("/v/hist-2"));
  // Holds every recorded request, the download included, which is why the loop below filters by
  // method.
  const auto deletes = host_.Requests();
  std::vector<std::string> deleted;
  for (const auto& r : deletes) {
    if (r.method != "DELETE") continue;
    EXPECT_THAT(r.path, ::testing::StartsWith("/mms/md-msg-hist/"));
    deleted.push_back(r.path);
  }
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_THAT(deleted[0], HasSubstr("d_md=" + platform::crypto::Base64URLEncode("/v/inline-1")));
  // The direct path has a query here, but "/v/hist-2" is 9 bytes and encodes to 12 characters
  // without padding, so it is a prefix of the encoded full path and the substring matches.
  EXPECT_THAT(deleted[1], HasSubstr("d_md=" + platform::crypto::Base64URLEncode("/v/hist-2")));
  EXPECT_THAT(deleted[1], HasSubstr("e_handle=handle-2"));
  // A failed deletion is only logged.
  {
    // The server's handler reads the status under the same mutex.
    std::lock_guard lock(mu_);
    deleteStatus_ = 500;
  }
  Notify(Inline(3, good));
  ASSERT_TRUE(WaitForLog("Failed to delete history sync media from server: media delete failed with status code 500"));
  // The event handlers run on the client's event task: the log line can come first.
  ASSERT_TRUE(WaitDelivered(3));
  EXPECT_THAT(Delivered(), ElementsAre(1, 2, 3));
}

TEST_F(HistorySyncTest, FailuresDeliverAndDeleteNothing) {
  ConnectAndLogIn();
  // The bound applies to the inflated size. It is small enough for 1001 repeated characters to
  // exceed it although they compress to a few bytes.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.MaxHistorySyncBytes = 1000; });
  const std::string good = Compressed(Blob());
  // Each case builds its notification only when called, with its own chunk number, and names the
  // start of the expected log text. The download case replaces the path after the file was stored,
  // giving a 404. The truncated one loses 6 bytes, more than zlib's 4-byte trailing checksum, so
  // compressed data is missing too. The corrupt one pins only the "zlib: " prefix, as the exact
  // error depends on the damaged bytes.
  const struct {
    std::string name;
    std::function<OXE2E::HistorySyncNotification(uint32_t)> notification;
    std::string error;
  } cases[] = {
      {"a download failure", [&](uint32_t c) { auto n = Hosted(c, good); n.set_directpath("/v/missing"); return n; },
       "failed to download: download failed with status code 404"},
      {"a bad stream header", [&](uint32_t c) { return Inline(c, "not zlib"); },
       "failed to prepare to decompress: zlib: invalid header"},
      {"a truncated stream", [&](uint32_t c) { return Inline(c, good.substr(0, good.size() - 6)); },
       "failed to decompress: unexpected EOF"},
      {"a corrupt stream", [&](uint32_t c) { auto z = good; z[z.size() / 2] ^= 0x55; z[z.size() / 2 + 1] ^= 0x55; return Inline(c, z); },
       "failed to decompress: zlib: "},
      {"not a history record", [&](uint32_t c) { return Inline(c, testkit::Deflate("\xff\xff\xff\xff")); },
       "failed to unmarshal: "},
      {"over the bound", [&](uint32_t c) { return Inline(c, testkit::Deflate(std::string(1001, 'x'))); },
       "failed to decompress: history sync blob inflates past the limit of 1000 bytes"},
  };
  // Incremented before use, so the six cases get chunks 11 to 16, none of which may show up in the
  // delivered list.
  uint32_t chunk = 10;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Notify(tc.notification(++chunk));
    // Waiting here before the next case ties the log line to the case named in the trace.
    ASSERT_TRUE(WaitForLog("Failed to download history sync: " + tc.error));
  }
  // A good one after them shows that the failed ones were passed over.
  Notify(Inline(99, good));
  ASSERT_TRUE(WaitDelivered(1));
  EXPECT_THAT(Delivered(), ElementsAre(99));
  // Two requests in total: the download that got a 404 and the deletion for chunk 99. The inline
  // failures make none.
  ASSERT_TRUE(host_.WaitForRequests(2));
  // 0x63 is 99, so the single deletion belongs to the good notification and no failed blob was
  // deleted.
  EXPECT_THAT(Paths("DELETE"), ElementsAre("/mms/md-msg-hist/" + base64URLPadded(std::string(32, '\x63'))));
}

TEST_F(HistorySyncTest, TheLoopEndsAfterAMinuteAndStartsAgain) {
  ConnectAndLogIn();
  const std::string good = Compressed(Blob());
  Notify(Inline(1, good));
  ASSERT_TRUE(WaitDelivered(1));
  ASSERT_TRUE(host_.WaitForRequests(1));  // the deletion
  // The clock may move only once the loop is idle and waiting; advancing it earlier could pass
  // before the minute has begun.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !HistoryLoopBusy(); }, "the loop waits for the next notification"));
  ASSERT_TRUE(ClientTestPeer(*client_).historySyncHandlerStarted().load());
  // The loop waits a minute for the next notification.
  clock_->Advance(59s);
  // At 59 of 60 seconds the loop must still count as running.
  EXPECT_TRUE(ClientTestPeer(*client_).historySyncHandlerStarted().load());
  AdvanceUntil([&] { return !ClientTestPeer(*client_).historySyncHandlerStarted().load(); });
  EXPECT_FALSE(ClientTestPeer(*client_).historySyncHandlerStarted().load());
  // A later notification starts it again.
  Notify(Inline(2, good));
  ASSERT_TRUE(WaitDelivered(2));
  EXPECT_TRUE(ClientTestPeer(*client_).historySyncHandlerStarted().load());
  // An ordinary start by a new notification must not take the path that restarts a loop for
  // leftovers, which logs this text.
  EXPECT_EQ(LogCount("restarting loop"), 0u);

  // A notification queued while an ending loop still counted as running
  // (so that no new loop was started for it) is taken by a new loop.
  AdvanceUntil([&] { return !ClientTestPeer(*client_).historySyncHandlerStarted().load(); });
  // No loop runs at this point; the flag is set by hand and the notification pushed straight into
  // the queue to reproduce that state without a race. Calling the loop's finishing step then has
  // to find the leftover.
  ClientTestPeer(*client_).historySyncHandlerStarted() = true;
  ASSERT_TRUE(ClientTestPeer(*client_).historySyncNotifications().TryPush(std::make_shared<const OXE2E::HistorySyncNotification>(Inline(3, good))));
  ClientTestPeer(*client_).finishHistorySyncLoop();
  EXPECT_EQ(LogCount("New history sync notifications appeared after loop stopped, restarting loop..."), 1u);
  ASSERT_TRUE(WaitDelivered(3));
  EXPECT_THAT(Delivered(), ElementsAre(1, 2, 3));
}

// The first blob is inline and needs no download, so the first media request, the one that throws,
// is its deletion. Its event is delivered all the same, and blobs 2 and 3 must survive the
// exception in the queue.
TEST_F(HistorySyncTest, AnExceptionEndsTheLoopWhichRestartsForTheRest) {
  ConnectAndLogIn();
  const std::string good = Compressed(Blob());
  throwOnce_ = true;  // the first deletion throws
  ClientTestPeer(*client_).historySyncHandlerStarted() = true;  // queue both before the loop runs
  Notify(Inline(1, good));
  Notify(Inline(2, good));
  // Cleared only after both notifications are queued. The third is pushed directly, because going
  // through Notify now would start a loop by itself.
  ClientTestPeer(*client_).historySyncHandlerStarted() = false;
  ClientTestPeer(*client_).historySyncNotifications().TryPush(std::make_shared<const OXE2E::HistorySyncNotification>(Inline(3, good)));
  ClientTestPeer(*client_).finishHistorySyncLoop();  // starts the loop for the queued three
  ASSERT_TRUE(WaitDelivered(3));
  EXPECT_THAT(Delivered(), ElementsAre(1, 2, 3));
  // The pattern ends in a backslash and the letter n, not a line break, so it matches the escaped
  // form in the captured log.
  EXPECT_EQ(LogCount("History sync handler panicked: media client broke\\n"), 1u);
  // One restart comes from the finishing call above, the other from the end of the loop that
  // threw.
  EXPECT_EQ(LogCount("restarting loop"), 2u);
}

TEST(HistorySyncInflation, Bounded) {
  const std::string data(5000, 'a');
  const std::string z = testkit::Deflate(data);
  // The limit is inclusive: 5000 bytes pass at a limit of 5000 and fail at 4999.
  auto at = inflateHistorySync(z, 5000);
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(*at, data);
  auto over = inflateHistorySync(z, 4999);
  ASSERT_FALSE(over);
  EXPECT_TRUE(platform::Is(over.error(), ErrHistorySyncTooLarge));
  EXPECT_EQ(over.error().Text(), "failed to decompress: history sync blob inflates past the limit of 4999 bytes");
  // Input too short to hold a zlib header gives an error rather than an empty blob.
  EXPECT_FALSE(inflateHistorySync("", 10));
  EXPECT_FALSE(inflateHistorySync("x", 10));
}

// What one blob stores: the rows as the table of the storing steps.
TEST_F(HistorySyncTest, StorageSteps) {
  using HS = OXHistorySync::HistorySync;
  auto message = [](OXHistorySync::Conversation* c, const std::string& id, bool fromMe, const std::string& keyParticipant,
                    const std::string& participant, std::optional<std::string> secret) {
    // Empty participants leave their fields unset. The secret is optional instead, so that a
    // missing one (nullopt) and one that is set but empty ("") can be told apart.
    auto* w = c->add_messages()->mutable_message();
    w->mutable_key()->set_id(id);
    w->mutable_key()->set_fromme(fromMe);
    if (!keyParticipant.empty()) w->mutable_key()->set_participant(keyParticipant);
    if (!participant.empty()) w->set_participant(participant);
    if (secret) w->set_messagesecret(*secret);
  };
  // One blob and everything it should leave behind. Migration time and nonce are the values
  // expected at the end, not changes, while `saves` counts the container's puts. `before` sets up
  // state after the common reset.
  struct Row {
    std::string name;
    std::function<void(HS&)> fill;
    std::vector<std::string> secrets;  // "<chat> <sender> <id> <secret>"
    std::vector<std::string> tokens;   // "<user> <token> <ts> <sender ts>"
    std::vector<std::vector<store::LIDMapping>> pairs;
    std::vector<std::string> pushNames;
    int64_t lidMigration = 0;
    std::string nonce;
    int saves = 0;
    store::OptBytes salt;
    std::function<void()> before = [] {};
  };
  const std::vector<Row> rows = {
      {"a PUSH_NAME blob stores names, not its conversations' secrets",
       [&](HS& b) {
         // Replaces the RECENT type that the loop sets before calling `fill`.
         b.set_synctype(HS::PUSH_NAME);
         auto* p = b.add_pushnames();
         p->set_id("5@s.ombrix.net");
         p->set_pushname("Eve");
         auto* c = b.add_conversations();
         c->set_id("5@s.ombrix.net");
         message(c, "M1", false, "", "", "s1");
       },
       {}, {}, {}, {"5@s.ombrix.net Eve"}, 0, "", 0, std::nullopt, [] {}},
      {"one-to-one messages: the own one from this device, the other from the chat",
       [&](HS& b) {
         // The own message M1 is expected under the full device JID 1:2, from the ID given in
         // SetUp; M2 has no participant and takes the chat as its sender.
         auto* c = b.add_conversations();
         c->set_id("5@s.ombrix.net");
         message(c, "M1", true, "", "", "s1");
         message(c, "M2", false, "", "", "s2");
         message(c, "M3", false, "", "", std::nullopt);  // no secret
         message(c, "", false, "", "", "s4");             // no ID
         message(c, "M5", false, "", "", "");              // an empty secret counts
       },
       {"5@s.ombrix.net 1:2@s.ombrix.net M1 s1", "5@s.ombrix.net 5@s.ombrix.net M2 s2",
        "5@s.ombrix.net 5@s.ombrix.net M5 "},
       {}, {}, {}, 0, "", 0, std::nullopt, [] {}},
      {"a group conversation: senders from the key, then the message; none without; no token",
       [&](HS& b) {
         // G1 has both participants and the key's, 7@lid, wins; G2 has only the message's, 8@lid.
         // G3 and G4 end up without a usable sender and store nothing. The token is set to show
         // that groups are left out.
         auto* c = b.add_conversations();
         c->set_id(kGroup.String());
         c->set_tctoken("group-token");
         message(c, "G1", false, "7@lid", "8@lid", "s1");
         message(c, "G2", false, "", "8@lid", "s2");
         message(c, "G3", false, "", "", "s3");
         message(c, "G4", false, "9.9.9@lid", "", "s4");  // unparsable
       },
       {"120-1@g.ombrix.net 7@lid G1 s1", "120-1@g.ombrix.net 8@lid G2 s2"},
       {}, {}, {}, 0, "", 0, std::nullopt, [] {}},
      {"privacy tokens: a LID chat, a phone number with and without a known LID",
       [&](HS& b) {
         // The token of 31 is stored under 77@lid through the mapping set in `before`; 32 has no
         // mapping and keeps its phone number. Its token is present but empty and is still stored,
         // hence the two spaces in the expected text.
         for (const auto& [id, token] : std::vector<std::pair<std::string, std::string>>{
                  {"55@lid", "t1"}, {"31@s.ombrix.net", "t2"}, {"32@s.ombrix.net", ""}}) {
           auto* c = b.add_conversations();
           c->set_id(id);
           c->set_tctoken(token);
           c->set_tctokentimestamp(1700000000);
           c->set_tctokensendertimestamp(1700000100);
         }
         auto* none = b.add_conversations();  // no token
         none->set_id("33@s.ombrix.net");
         // The empty ID drops the conversation, so "t3" must not appear among the tokens.
         auto* bad = b.add_conversations();  // no server part
         bad->set_id("");
         bad->set_tctoken("t3");
       },
       {},
       {"55@lid t1 1700000000 1700000100", "77@lid t2 1700000000 1700000100",
        "32@s.ombrix.net  1700000000 1700000100"},
       {},
       {},
       0,
       "",
       0,
       std::nullopt,
       [&] {
         std::lock_guard lock(store_->mu);
         store_->lidForPN[PN("31")] = LID("77");
       }},
      {"pairs: a legacy server moved, unparsable ones skipped",
       [&](HS& b) {
         // 31 arrives on the legacy server and is expected as an ordinary phone number JID. One
         // pair fails on its phone number and one on its LID; the two good ones go out together in
         // a single call.
         for (const auto& [pn, lid] : std::vector<std::pair<std::string, std::string>>{
                  {"31@c.ombrix.net", "77@lid"}, {"32@s.ombrix.net", "78@lid"}, {"3.3.3@s.ombrix.net", "79@lid"},
                  {"34@s.ombrix.net", "8.8.8@lid"}}) {
           auto* m = b.add_phonenumbertolidmappings();
           m->set_pnjid(pn);
           m->set_lidjid(lid);
         }
       },
       {}, {}, {{{LID("77"), PN("31")}, {LID("78"), PN("32")}}}, {}, 0, "", 0, std::nullopt, [] {}},
      {"a LID migration time and a nonce are saved, the salt stored",
       [&](HS& b) {
         // Two saves are expected for the two device fields; the salt is checked in the store
         // instead.
         b.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1690000000);
         b.set_companionmetanonce("nonce-2");
         b.set_nctsalt("salt");
       },
       {}, {}, {}, {}, 1690000000, "nonce-2", 2, std::string("salt"), [] {}},
      {"a migration time already set stays; an unchanged nonce is not saved again",
       [&](HS& b) {
         b.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1690000000);
         b.set_companionmetanonce("nonce-1");
       },
       {}, {}, {}, {}, 1600000000, "nonce-1", 0, std::nullopt,
       [&] {
         // The time already set differs from the blob's 1690000000, so an overwrite would be
         // visible.
         device_->LIDMigrationTimestamp = 1600000000;
         device_->CompanionMetaNonce = "nonce-1";
       }},
      {"a migration time of 0 and an empty nonce change nothing",
       [&](HS& b) {
         // Both fields are explicitly present in the blob, so this covers the zero and empty
         // values and not merely absent ones.
         b.mutable_globalsettings()->set_chatdblidmigrationtimestamp(0);
         b.set_companionmetanonce("");
       },
       {}, {}, {}, {}, 0, "", 0, std::nullopt, [] {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // Rows share one store and must start from a clean one. The lock has to end with this block,
      // since the privacy token row's `before` takes it again.
      std::lock_guard lock(store_->mu);
      store_->secretCalls.clear();
      store_->tokenPuts.clear();
      store_->manyLIDCalls.clear();
      store_->pushNamePuts.clear();
      store_->lidForPN.clear();
      store_->salt.reset();
    }
    device_->LIDMigrationTimestamp = 0;
    device_->CompanionMetaNonce.clear();
    container_->puts = 0;
    row.before();
    HS blob;
    blob.set_synctype(HS::RECENT);
    row.fill(blob);
    // The pair steps log to the logger the context carries.
    const auto ctx =
        platform::log::WithLogger(platform::Background(), platform::log::Logger(sink_, platform::log::Level::kDebug));
    // The last argument makes the storing steps finish before the call returns, so the store can
    // be checked right away.
    auto got = ClientTestPeer(*client_).DownloadHistorySync(ctx, Inline(1, Compressed(blob)), true);
    ASSERT_TRUE(got) << got.error().Text();
    // Storing must leave the delivered blob unchanged.
    EXPECT_EQ((*got)->SerializeAsString(), blob.SerializeAsString());
    std::lock_guard lock(store_->mu);
    std::vector<std::string> secrets;
    for (const auto& call : store_->secretCalls) {
      for (const auto& s : call) secrets.push_back(s.Chat.String() + " " + s.Sender.String() + " " + s.ID + " " + s.Secret);
    }
    // No call at all is right for rows without secrets; several messages must still share one.
    EXPECT_LE(store_->secretCalls.size(), 1u);  // one call for all
    EXPECT_EQ(secrets, row.secrets);
    std::vector<std::string> tokens;
    for (const auto& t : store_->tokenPuts) {
      tokens.push_back(t.User.String() + " " + t.Token + " " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.Timestamp.time_since_epoch()).count()) + " " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.SenderTimestamp.time_since_epoch()).count()));
    }
    EXPECT_EQ(tokens, row.tokens);
    EXPECT_EQ(store_->manyLIDCalls, row.pairs);
    EXPECT_EQ(store_->pushNamePuts, row.pushNames);
    EXPECT_EQ(store_->salt, row.salt);
    EXPECT_EQ(device_->LIDMigrationTimestamp, row.lidMigration);
    EXPECT_EQ(device_->CompanionMetaNonce, row.nonce);
    EXPECT_EQ(container_->puts.load(), row.saves);
  }
  // Counted over all rows: the pairs row contributes exactly one bad phone number and one bad LID.
  EXPECT_EQ(LogCount("Failed to parse phone number from history sync"), 1u);
  EXPECT_EQ(LogCount("Failed to parse LID from history sync"), 1u);
}

TEST_F(HistorySyncTest, StorageFailuresAreLoggedAndTheBlobStillComes) {
  // Every storing step used below is made to fail, so each has to log its own error without
  // stopping the others or losing the blob.
  store_->failSecrets = true;
  store_->failManyLIDs = true;
  store_->failSaltWrites = true;
  {
    std::lock_guard lock(store_->mu);
    store_->failTokens.insert("tok");
  }
  OXHistorySync::HistorySync blob = Blob();
  blob.mutable_conversations(0)->set_tctoken("tok");
  auto* w = blob.mutable_conversations(0)->add_messages()->mutable_message();
  w->mutable_key()->set_id("M1");
  w->set_messagesecret("s");
  auto* m = blob.add_phonenumbertolidmappings();
  m->set_pnjid("31@s.ombrix.net");
  m->set_lidjid("77@lid");
  blob.set_nctsalt("salt");
  // Asynchronous storage: the blob comes back at once; the logger of the
  // caller's context goes with the storing steps.
  auto ctx = platform::log::WithLogger(platform::Background(), platform::log::Logger(sink_, platform::log::Level::kDebug));
  // With false as the last argument the result does not depend on storage, which goes on after the
  // return.
  auto got = ClientTestPeer(*client_).DownloadHistorySync(ctx, Inline(1, Compressed(blob)), false);
  ASSERT_TRUE(got) << got.error().Text();
  // The counts below do not wait, so they rely on the token failure being logged last of the four.
  ASSERT_TRUE(WaitForLog("Failed to store privacy tokens in history sync: token rejected"));
  EXPECT_EQ(LogCount("Failed to store NCT salt from history sync: salt is read-only"), 1u);
  EXPECT_EQ(LogCount("Failed to store phone number to LID mappings from history sync"), 1u);
  EXPECT_EQ(LogCount("Failed to store message secret keys in history sync: secrets are locked"), 1u);
}

}  // namespace
}  // namespace kolvanic
