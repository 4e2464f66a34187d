// Server notifications on the test service: the dispatcher routes each type
// to its handler and acknowledges every notification once; encryption
// notifications top up pre-keys (only when the server asks) or forget a
// contact's identity; device notifications keep the device cache in step.
#include <gtest/gtest.h>

#include <condition_variable>

#include "kolvanic/store/sqlstore/fixture_test.h"
#include "kolvanic/testing/key_store_client.h"
#include "kolvanic/testing/notification_fixture.h"
#include "platform/crypto/base64.h"
#include "testkit/wait.h"

namespace kolvanic {
namespace {

using namespace testing::notification;
using testing::Attr;
using testing::LID;
using testing::Node;
using testing::PN;
using namespace std::chrono_literals;

// One row per type: what the dispatcher must do with it, checked after the
// ack (queue handlers have finished by then; own-task ones are waited for).
struct Route {
  const char* name;
  std::string type;
  binary::AttrMap attrs;
  std::vector<Node> children;
  std::vector<std::string> events;  // type names, in order
  const char* log;                  // a record the handling writes; nullptr: none expected
  // Has to agree with the ownTask flag of the type's route. If a route moves to its own task and
  // this stays false, the row reads its results too early.
  bool ownTask;
  // Counts calls, not pairs: a group change that brings several phone numbers would still be one
  // batch.
  size_t lidBatches = 0;  // PutManyLIDMappings calls
};

TEST_F(NotificationTest, DispatcherRoutesEveryTypeAndAcksOnce) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
  ConnectAndLogIn();
  // A known starting secret, so that the first rotation's old secret can be checked at the end.
  client_->Store->SetAdvSecretKey(std::string(32, 's'));
  // Gives both an event and a LID mapping when handled as a group change. The near-miss types
  // W:GP2 and w:gp carry it too, so a looser comparison of types would show up as an extra
  // GroupInfo event and a store call.
  const Node groupAdd = Kids("add", {}, {Leaf("participant", {{"jid", LID("9")}, {"phone_number", PN("99")}})});
  // The rows run in order on one client and one store. What they leave behind adds up, such as the
  // three secret rotations that are checked after the loop.
  const std::vector<Route> routes = {
      {"missing type", "", {}, {Leaf("count", {{"value", S("1")}})}, {}, nullptr, false},
      {"call notification of the service", "dv:call", {}, {Leaf("call_event", {{"event_type", S("started")}})}, {},
       "Unhandled notification with type dv:call", false},
      {"letter case", "W:GP2", {{"from", Group("1")}}, {groupAdd}, {}, "Unhandled notification with type W:GP2", false},
      {"one character less", "w:gp", {{"from", Group("1")}}, {groupAdd}, {}, "Unhandled notification with type w:gp",
       false},
      {"one character more", "encrypts", {}, {Leaf("count", {{"value", S("1")}})}, {},
       "Unhandled notification with type encrypts", false},
      {"capital encrypt", "Encrypt", {}, {Leaf("count", {{"value", S("1")}})}, {},
       "Unhandled notification with type Encrypt", false},
      {"link code", "link_code_companion_reg", {}, {}, {},
       R"(Failed to handle code pair notification: missing \u003clink_code_companion_reg\u003e element in notification)",
       true},
      {"passkey prologue", "passkey_prologue_request", {{"from", PN("559")}}, {}, {},
       "Ignoring passkey notification from non-server JID 559@s.ombrix.net", false},
      {"passkey continuation", "crsc_continuation", {}, {}, {"events.PairPasskeyError"},
       "received passkey continuation notification without a linking cache", true},
      {"refresh without a known child", "companion_reg_refresh", {}, {Leaf("other")}, {},
       "Unrecognized companion reg refresh notification", false},
      {"refresh child", "companion_reg_refresh", {}, {Leaf("companion_reg_refresh")}, {"events.RotateADVSecret"},
       nullptr, false},
      {"rotate-qr child", "companion_reg_refresh", {}, {Leaf("pair-device-rotate-qr")}, {"events.RotateADVSecret"},
       nullptr, false},
      {"both children rotate once", "companion_reg_refresh", {},
       {Leaf("companion_reg_refresh"), Leaf("pair-device-rotate-qr")}, {"events.RotateADVSecret"}, nullptr, false},
      {"refresh from another address", "companion_reg_refresh", {{"from", PN("560")}},
       {Leaf("companion_reg_refresh")}, {},
       "Ignoring companion reg refresh notification from non-server JID 560@s.ombrix.net", false},
      {"group change", "w:gp2", {{"from", Group("1")}, {"t", S("1700000500")}, {"participant", LID("5")}},
       {groupAdd}, {"events.GroupInfo"}, nullptr, false, 1},
      {"group change that does not parse", "w:gp2", {{"from", Group("2")}}, {Leaf("create")}, {},
       "Failed to parse group notification", false, 0},
      {"encrypt", "encrypt", {{"from", PN("555")}, {"t", S("1700000001")}}, {Leaf("identity")},
       {"events.IdentityChange"}, nullptr, true},
      {"devices", "devices", {{"from", PN("556")}}, {}, {}, "No device list cached for 556@s.ombrix.net", false},
      {"account_sync", "account_sync", {{"t", S("1700000002")}}, {Leaf("picture")}, {"events.Picture"}, nullptr, true},
      {"picture", "picture", {{"t", S("1700000003")}}, {Leaf("delete", {{"jid", PN("557")}})}, {"events.Picture"},
       nullptr, false},
      {"status", "status", {{"from", PN("558")}, {"t", S("1700000004")}},
       {Node{"set", {}, binary::Bytes{"away"}}}, {"events.UserAbout"}, nullptr, false},
      {"newsletter", "newsletter", {}, {Kids("live_updates", {}, {})}, {"events.NewsletterLiveUpdate"}, nullptr, false},
      {"mex", "mex", {}, {Node{"update", {}, binary::Bytes{R"({"data":{"xox2_notify_newsletter_on_leave":{"id":"1@newsletter","role":"subscriber"}}})"}}},
       {"events.NewsletterLeave"}, nullptr, false},
      {"server_sync", "server_sync", {}, {Leaf("collection", {{"name", S("regular")}, {"version", S("7")}})}, {},
       "Got server sync notification that app state regular has updated to version 7", true},
      {"mediaretry", "mediaretry", {{"t", S("1700000005")}}, {}, {},
       R"(Failed to parse media retry notification: missing \u003crmr\u003e element in retry notification)", false},
      {"call stanzas are not notifications", "call", {}, {}, {}, "Unhandled notification with type call", false},
  };
  for (size_t i = 0; i < routes.size(); ++i) {
    const Route& r = routes[i];
    SCOPED_TRACE(r.name);
    // Events, log records and store calls pile up over the rows, so each row takes the counts
    // first and compares the growth.
    const size_t eventsBefore = Events().size();
    const size_t unhandledBefore = LogCount("Unhandled notification with type");
    // The lambda is called on the spot and confines the lock to this one read; the handler needs
    // the same mutex once the notification is sent.
    const size_t lidBefore = [&] {
      std::lock_guard lock(store_->mu);
      return store_->manyLIDCalls.size();
    }();
    const size_t logBefore = r.log ? LogCount(r.log) : 0;
    // The row's index makes the id unique, which ties the ack counted below to this row alone.
    const std::string id = "route-" + std::to_string(i);
    Send(Notification(id, r.type, r.attrs, r.children));
    ASSERT_TRUE(WaitForAck(id));
    // For these routes the ack says nothing about the handler's progress, so its events and its
    // log record are waited for before anything is compared.
    if (r.ownTask) {
      ASSERT_TRUE(WaitForEvents(eventsBefore + r.events.size()));
      if (r.log) {
        ASSERT_TRUE(WaitForLog(r.log, logBefore + 1));
      }
    }
    const auto all = Events();
    // Both iterators must come from the same copy of the events; calling Events() twice here would
    // pair iterators of two different vectors.
    const std::vector<std::string> mine(all.begin() + eventsBefore, all.end());
    EXPECT_EQ(mine, r.events);
    if (r.log) {
      // The waits above accept more than one new record; this comparison also rules out a handler
      // that ran twice.
      EXPECT_EQ(LogCount(r.log), logBefore + 1);
    } else {
      // Without a record of its own to look for, a row must at least not have ended in the
      // dispatcher's last branch, which logs the type as unhandled.
      EXPECT_EQ(LogCount("Unhandled notification with type"), unhandledBefore);
    }
    {
      std::lock_guard lock(store_->mu);
      EXPECT_EQ(store_->manyLIDCalls.size() - lidBefore, r.lidBatches);
    }
    // WaitForAck proves there is at least one ack; the count shows there was no second.
    EXPECT_EQ(AckCount(id), 1u);
  }
  // The core builds call records from the receive log: the node is there.
  size_t received = 0;
  // The log lines are JSON in which the opening angle bracket is written as an escape, hence the
  // raw string. The tag, the type and the debug level must all be found on the same line to count.
  for (const auto& l : sink_->Lines()) {
    received += l.find(R"(\u003cnotification )") != std::string::npos && l.find("dv:call") != std::string::npos &&
                l.find(R"("level":"debug")") != std::string::npos;
  }
  EXPECT_EQ(received, 1u);
  // Three rotations, each announcing the secret it replaced.
  auto rotations = Of<events::RotateADVSecret>();
  ASSERT_EQ(rotations.size(), 3u);
  EXPECT_EQ(rotations[0].OldSecret, platform::crypto::Base64Encode(std::string(32, 's')));
  // Each old secret has to be the new one of the rotation before, so the events form an unbroken
  // chain from the seeded secret to the one the store holds now.
  EXPECT_EQ(rotations[1].OldSecret, rotations[0].NewSecret);
  EXPECT_EQ(rotations[2].NewSecret, platform::crypto::Base64Encode(client_->Store->AdvSecretKey()));
  EXPECT_EQ(client_->Store->AdvSecretKey().size(), 32u);
  EXPECT_NE(rotations[2].NewSecret, rotations[2].OldSecret);
}

TEST_F(NotificationTest, GroupChangeStoresAreWrittenOnceAndTheirFailuresOnlyLogged) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
  // Both stores that a group change writes to are made to fail, to show that the second is still
  // tried after the first and that neither failure stops the event.
  store_->failManyLIDs = true;
  store_->failRedacted = true;
  ConnectAndLogIn();
  Send(Notification("g", "w:gp2", {{"from", Group("1")}, {"t", S("1700000500")}, {"participant", LID("5")}},
                    {Kids("add", {}, {Leaf("participant", {{"jid", LID("9")}, {"phone_number", PN("99")}})})}));
  ASSERT_TRUE(WaitForAck("g"));
  auto infos = Of<events::GroupInfo>();
  ASSERT_EQ(infos.size(), 1u);
  // The event still names the joined participant 9, so it does not depend on the mapping having
  // been stored.
  EXPECT_EQ(infos[0].Join, std::vector<types::JID>{LID("9")});
  EXPECT_EQ(LogCount("Failed to store LID mappings from group notification: lid map is locked"), 1u);
  EXPECT_EQ(LogCount("Failed to store redacted phones from group notification: contacts are locked"), 1u);
  std::lock_guard lock(store_->mu);
  ASSERT_EQ(store_->manyLIDCalls.size(), 1u);
  // The pair comes from the jid and phone_number attributes of the added participant. One recorded
  // call means that the failed write was not tried again.
  EXPECT_EQ(store_->manyLIDCalls[0], (std::vector<store::LIDMapping>{{LID("9"), PN("99")}}));
  EXPECT_EQ(store_->redactedCalls.size(), 1u);
}

TEST_F(NotificationTest, AGroupEventHandlerFailureWithholdsTheAck) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
  // Reports failure for GroupInfo and success for all other events, so the status notification
  // sent afterwards is acknowledged as usual.
  client_->AddEventHandlerWithSuccessStatus(
      [](const events::Event& e) { return !std::holds_alternative<events::GroupInfo>(e); });
  ConnectAndLogIn();
  const Node add = Kids("add", {}, {Leaf("participant", {{"jid", LID("9")}})});
  Send(Notification("g1", "w:gp2", {{"from", Group("1")}, {"t", S("1700000500")}}, {add}));
  // Handled one at a time: the ack of the next one shows the first was done.
  Send(Notification("after", "status", {{"from", PN("5")}}, {Node{"set", {}, binary::Bytes{"x"}}}));
  ASSERT_TRUE(WaitForAck("after"));
  // The event was delivered once all the same: a withheld ack does not undo the handling or run it
  // again within the client.
  EXPECT_EQ(Of<events::GroupInfo>().size(), 1u);
  // The handler's failure travels back through dispatchEvent into the flag of the ack object,
  // whose step then sends nothing.
  EXPECT_EQ(AckCount("g1"), 0u);
}

TEST_F(NotificationTest, OwnTaskHandlersAreAckedBeforeTheyFinish) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
  ConnectAndLogIn();
  struct Case {
    const char* type;
    binary::AttrMap attrs;
    std::vector<Node> children;
    const char* event;
  } cases[] = {
      {"encrypt", {{"from", PN("555")}}, {Leaf("identity")}, "events.IdentityChange"},
      {"account_sync", {}, {Leaf("picture")}, "events.Picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Closed before the notification is sent, so the handler cannot slip past its event before the
    // test looks for the ack.
    CloseGate(c.event);
    const std::string id = std::string("own-") + c.type;
    Send(Notification(id, c.type, c.attrs, c.children));
    // Shows that the handler has reached its event and stands there. Without this wait, an ack
    // seen next could belong to a handler that had not begun or had already ended.
    ASSERT_TRUE(WaitBlocked());
    // The handler is held at its event; the ack went out meanwhile.
    EXPECT_TRUE(WaitForAck(id));
    // Reached even when the ack did not come, because that check does not end the test; a handler
    // left waiting at the gate would hold up the rest.
    OpenGate();
  }
}

// --- Encryption notifications ---

struct EncryptCase {
  const char* name;
  binary::AttrMap attrs;
  std::vector<Node> children;
  // Prepares the store for the row, after the loop has reset the failure flags and the recorded
  // deletions; null when the row needs nothing.
  std::function<void(testing::RecordingStore&)> setup;
  // The exact number of uploads the row may cause. With 0 nothing is waited for, and the count is
  // compared after the ack.
  size_t uploads;
  std::vector<std::string> deletes;  // users whose identities and sessions go
  // Whether a privacy token must be issued again to the sender after its identity changed.
  bool reissue;
  // The event's full content; without one, the row requires that no identity change is announced.
  std::optional<events::IdentityChange> event;
  const char* log;
};

TEST_F(NotificationTest, EncryptionNotifications) {
  ConnectAndLogIn();
  // Used for both times of a token that is recent enough to be issued again, and expected back as
  // text, 1699999000, in the issued token.
  const auto recent = Seconds(1'699'999'000);
  // The first two rows mark the limit for topping up pre-keys: a count of 4 uploads, a count of 5
  // does not. The identity rows use users of their own, 555, 556 and 12_3, because mappings and
  // tokens stay in the store from row to row.
  const std::vector<EncryptCase> cases = {
      {"server count 4 uploads", {}, {Leaf("count", {{"value", S("4")}})}, nullptr, 1, {}, false, std::nullopt,
       "Got prekey count from server"},
      {"server count 5 does not", {}, {Leaf("count", {{"value", S("5")}})}, nullptr, 0, {}, false, std::nullopt,
       "Got prekey count from server"},
      {"count without value", {}, {Leaf("count")}, nullptr, 0, {}, false, std::nullopt,
       "Didn't get number of OTKs left in encryption notification"},
      {"a count from a contact is not the server's", {{"from", PN("555")}}, {Leaf("count", {{"value", S("0")}})},
       nullptr, 0, {}, false, std::nullopt, "Got unknown encryption notification from server"},
      {"identity change with a token issued lately",
       {{"from", PN("555", 3)}, {"t", S("1700000007")}},
       {Leaf("identity")},
       [&](testing::RecordingStore& s) {
         std::lock_guard lock(s.mu);
         // The token is kept under the LID while the notification names the phone number, so the
         // handler has to go through this mapping to find it. That is why the issued token is
         // expected for 777@lid.
         s.lidForPN[PN("555")] = LID("777");
         s.tokens[LID("777")] = store::PrivacyToken{LID("777"), "tok", recent, recent};
       },
       0,
       {"555"},
       true,
       events::IdentityChange{PN("555", 3), Seconds(1'700'000'007), false},
       "Identity changed for 555:3@s.ombrix.net, re-issuing tctoken"},
      {"identity change with an expired token is not re-issued",
       {{"from", PN("556")}, {"t", S("1700000008")}},
       {Leaf("identity")},
       [&](testing::RecordingStore& s) {
         std::lock_guard lock(s.mu);
         // The first time is as recent as in the row above and the second is much older, so a
         // recent first time alone must not lead to a new issue.
         s.tokens[PN("556")] = store::PrivacyToken{PN("556"), "tok", recent, Seconds(1'600'000'000)};
       },
       0,
       {"556"},
       false,
       events::IdentityChange{PN("556"), Seconds(1'700'000'008), false},
       "Got identity change for 556@s.ombrix.net"},
      {"failing deletions still announce the change",
       {{"from", LID("12_3")}, {"t", S("1700000009")}},
       {Leaf("identity")},
       [](testing::RecordingStore& s) {
         // All three stores fail at once. Both deletions must still be tried and the event sent,
         // while a token that cannot be read is not issued again.
         s.failIdentityDeletes = true;
         s.failSessionDeletes = true;
         s.failTokenReads = true;
       },
       0,
       {"12_3"},
       false,
       events::IdentityChange{LID("12_3"), Seconds(1'700'000'009), false},
       "Failed to delete all sessions of 12_3@lid from store after identity change: sessions are locked"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The rows share one store, so a failure set by one of them would otherwise carry over into
    // the next.
    store_->failIdentityDeletes = store_->failSessionDeletes = store_->failTokenReads = false;
    {
      std::lock_guard lock(store_->mu);
      store_->identityDeletes.clear();
      store_->sessionDeletes.clear();
    }
    // Runs after the resets above, which would wipe out the failures it sets.
    if (c.setup) c.setup(*store_);
    // Empties the recorded events, so that a row with an identity change can expect exactly one.
    ClearEvents();
    const size_t uploadsBefore = PreKeyUploads();
    const size_t issuesBefore = TokenIssues().size();
    const size_t logBefore = LogCount(c.log);
    Send(Notification("enc-" + std::to_string(i), "encrypt", c.attrs, c.children));
    // The log record shows that the handler, which runs on its own task, has got as far as this
    // row's case; the ack alone would not.
    ASSERT_TRUE(WaitForLog(c.log, logBefore + 1));
    if (c.event) {
      ASSERT_TRUE(WaitForFull(1));
    }
    if (c.uploads) {
      ASSERT_TRUE(testkit::WaitUntil([&] { return PreKeyUploads() > uploadsBefore; }, "an upload"));
    }
    if (c.reissue) {
      ASSERT_TRUE(testkit::WaitUntil([&] { return TokenIssues().size() > issuesBefore; }, "a token issue"));
      // The list covers the whole test, and the wait above has just seen it grow, so the last
      // entry belongs to this row.
      const Node issued = TokenIssues().back();
      const Node token = issued.GetChildByTag("tokens", "token");
      EXPECT_EQ(Attr(token, "jid"), "777@lid");
      EXPECT_EQ(Attr(token, "t"), "1699999000");
    }
    // The handler is done once its ack and its last step are seen; a
    // notification after it on the queue has been handled meanwhile.
    ASSERT_TRUE(WaitForAck("enc-" + std::to_string(i)));
    // The wait above stops at the first upload; the difference also catches a second one.
    EXPECT_EQ(PreKeyUploads() - uploadsBefore, c.uploads);
    if (!c.reissue) {
      EXPECT_EQ(TokenIssues().size(), issuesBefore);
    }
    auto changes = Of<events::IdentityChange>();
    if (c.event) {
      ASSERT_EQ(changes.size(), 1u);
      // The event keeps the device, 555:3 in the first identity row, whereas the deletions below
      // name just the user, 555, because all of its devices lose their sessions.
      EXPECT_EQ(changes[0].JID, c.event->JID);
      EXPECT_EQ(changes[0].Timestamp, c.event->Timestamp);
      EXPECT_FALSE(changes[0].Implicit);
      std::lock_guard lock(store_->mu);
      // Deletions are recorded even when the store fails them, so the row with failing stores
      // compares its list like the others.
      EXPECT_EQ(store_->identityDeletes, c.deletes);
      EXPECT_EQ(store_->sessionDeletes, c.deletes);
    } else {
      EXPECT_TRUE(changes.empty());
    }
  }
  // Counted over the whole test: the failure flags are reset for each row, so the one row that
  // sets them is the only source of this record.
  EXPECT_EQ(LogCount("Failed to delete all identities of 12_3@lid from store after identity change"), 1u);
}

// Two identity changes handled at once while a pre-key upload runs: the
// handlers share the stores, the token record and the event handlers.
TEST_F(NotificationTest, ConcurrentEncryptNotifications) {
  ConnectAndLogIn();
  const auto recent = Seconds(1'699'999'000);
  {
    std::lock_guard lock(store_->mu);
    store_->tokens[PN("600")] = store::PrivacyToken{PN("600"), "a", recent, recent};
    store_->tokens[PN("601")] = store::PrivacyToken{PN("601"), "b", recent, recent};
  }
  // Holds identity handlers at their event, which makes them overlap with each other and with the
  // upload instead of finishing one by one.
  CloseGate("events.IdentityChange");
  // A count of 0 from the server is under the limit and starts the upload that the two identity
  // changes run beside.
  Send(Notification("c0", "encrypt", {}, {Leaf("count", {{"value", S("0")}})}));
  Send(Notification("c1", "encrypt", {{"from", PN("600")}}, {Leaf("identity")}));
  Send(Notification("c2", "encrypt", {{"from", PN("601")}}, {Leaf("identity")}));
  // At this point at least one handler stands at the gate; the wait for both events comes after it
  // has opened.
  ASSERT_TRUE(WaitBlocked());
  OpenGate();
  ASSERT_TRUE(WaitForFull(2));
  // Both numbers are lower bounds, as the test is about the work getting done side by side and not
  // about how often the pre-keys are uploaded.
  ASSERT_TRUE(testkit::WaitUntil([&] { return PreKeyUploads() >= 1 && TokenIssues().size() >= 2; },
                                 "the upload and both token issues"));
  std::lock_guard lock(store_->mu);
  std::vector<std::string> deletes = store_->identityDeletes;
  // Which of the two handlers deletes first is not fixed, so the order is taken out before
  // comparing.
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, (std::vector<std::string>{"600", "601"}));
}

// A user part with a wildcard of the key store's matching removes only that
// user's rows.
class IdentityChangeStoreTest : public testing::KeyStoreClientTest {};

TEST_F(IdentityChangeStoreTest, OnlyTheSendersRowsGo) {
  const auto ctx = platform::Background();
  // In SQL pattern matching an underscore stands for any single character, so an unescaped 12_3
  // would also take 1203 and 12x3. The last address starts with the same text and would go as well
  // if the match left out the colon.
  const std::vector<std::string> addresses = {"12_3:0", "12_3:4", "1203:0", "12x3:0", "12_34:0"};
  for (const auto& a : addresses) {
    ASSERT_TRUE(device_->Sessions()->PutSession(ctx, a, "s").has_value());
    ASSERT_TRUE(device_->Identities()->PutIdentity(ctx, a, std::string(32, 'k')).has_value());
  }
  // Called directly and not through the dispatcher, so the handler has returned when the rows are
  // read. The sender is device 4, yet the rows of device 0 must go too.
  ClientTestPeer(*client_).handleEncryptNotification(
      ctx, Notification("n", "encrypt", {{"from", LID("12_3", 4)}, {"t", S("1700000000")}}, {Leaf("identity")}));
  for (const auto& a : addresses) {
    const bool gone = a.starts_with("12_3:");
    auto session = device_->Sessions()->GetSession(ctx, a);
    ASSERT_TRUE(session.has_value());
    // The outer result was asserted above and says that the read worked; the inner optional tells
    // whether there is a row.
    EXPECT_EQ(!session->has_value(), gone) << a;
    // Asks about a key other than the stored one. While the row exists the answer is no; once it
    // is gone the store knows no key for the address and accepts any, so being trusted here means
    // deleted.
    auto trusted = device_->Identities()->IsTrustedIdentity(ctx, a, std::string(32, 'o'));
    ASSERT_TRUE(trusted.has_value());
    EXPECT_EQ(*trusted, gone) << a;
  }
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(std::get<events::IdentityChange>(Events()[0]).JID, LID("12_3", 4));
}

// --- Device notifications ---

Node Change(const std::string& tag, const std::string& hash, binary::AttrMap device,
            const std::string& lidHash = "") {
  binary::AttrMap attrs{{"device_hash", hash}};
  // The attribute is left out entirely when no hash is given, so rows without a LID list do not
  // send an empty hash.
  if (!lidHash.empty()) attrs["device_lid_hash"] = lidHash;
  return Kids(tag, std::move(attrs), {Leaf("device", std::move(device))});
}

using Cache = std::map<types::JID, std::vector<types::JID>>;

// The cache is given as plain device lists before and after the handler runs; hashes are checked
// separately in the loop, since a patch does not replace them.
struct DeviceCase {
  const char* name;
  Cache before;
  std::function<Node()> notification;
  Cache after;
  const char* log;  // nullptr: none checked
  // The LID and phone number pairs that must reach the store, whether or not the cache had an
  // entry to patch.
  std::vector<store::LIDMapping> lidPuts;
};

TEST_F(NotificationTest, DeviceNotificationsPatchTheCache) {
  // The hash in a change covers the list after the change has been applied. Adding u2 to {u1}
  // therefore sends h({u1, u2}), and the handler compares this with the hash of its own patched
  // list.
  const auto h = [](std::vector<types::JID> l) { return participantListHashV2(l); };
  const types::JID u = PN("5"), u1 = PN("5", 1), u2 = PN("5", 2), u3 = PN("5", 3);
  const types::JID l = LID("50"), l1 = LID("50", 1), l2 = LID("50", 2);
  // Rows whose notification names a LID also expect the pair to be stored, even when nothing is
  // cached or the hash does not match.
  const std::vector<DeviceCase> cases = {
      {"no cache entry", {},
       [&] { return Kids("notification", {{"from", u}, {"lid", l}}, {Change("add", h({u1}), {{"jid", u1}})}); },
       {}, "No device list cached for 5@s.ombrix.net, ignoring device list notification", {{l, u}}},
      {"add of an address already present", {{u, {u1}}},
       [&] { return Kids("notification", {{"from", u}}, {Change("add", h({u1, u1}), {{"jid", u1}})}); },
       {{u, {u1, u1}}}, "New hash matches", {}},
      {"remove takes every copy", {{u, {u1, u2, u1}}},
       [&] { return Kids("notification", {{"from", u}}, {Change("remove", h({u2}), {{"jid", u1}})}); },
       {{u, {u2}}}, "New hash matches", {}},
      {"update then add patches the list read at the start", {{u, {u1}}},
       [&] {
         // The update drops the entry, yet the add that follows still works on {u1} as read before
         // it and puts {u1, u3} back. A handler that read the cache anew for each change would
         // find nothing to patch.
         return Kids("notification", {{"from", u}},
                     {Change("update", "ignored", {{"jid", u2}}), Change("add", h({u1, u3}), {{"jid", u3}})});
       },
       {{u, {u1, u3}}}, "5@s.ombrix.net's device list updated, dropping cached devices", {}},
      {"a hash mismatch drops the entry", {{u, {u1}}},
       [&] { return Kids("notification", {{"from", u}}, {Change("add", "2:wrong", {{"jid", u2}})}); },
       {},
       nullptr, {}},
      {"the LID list follows its own hash", {{u, {u1}}, {l, {l1}}},
       [&] {
         return Kids("notification", {{"from", u}, {"lid", l}},
                     {Change("add", h({u1, u2}), {{"jid", u2}, {"lid", l2}}, h({l1, l2}))});
       },
       {{u, {u1, u2}}, {l, {l1, l2}}}, "50@lid's device list hash changed from", {{l, u}}},
      {"a LID mismatch drops only the LID entry", {{u, {u1}}, {l, {l1}}},
       [&] {
         // The phone number list has a correct hash and the LID list a wrong one. They are judged
         // apart, so the first is patched and just the second is dropped.
         return Kids("notification", {{"from", u}, {"lid", l}},
                     {Change("add", h({u1, u2}), {{"jid", u2}, {"lid", l2}}, "2:wrong")});
       },
       {{u, {u1, u2}}}, "New hash doesn't match", {{l, u}}},
      {"unknown change tag", {{u, {u1}}},
       [&] { return Kids("notification", {{"from", u}}, {Change("rename", h({u1}), {{"jid", u2}})}); },
       {{u, {u1}}}, "Unknown device list change tag rename", {}},
      {"missing jid adds the empty address, and the hash check drops it", {{u, {u1}}},
       [&] { return Kids("notification", {{"from", u}}, {Change("add", h({u1, u2}), {})}); },
       {}, "New hash doesn't match", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block ends the lock before the handler is called, which needs the cache itself.
      std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
      ClientTestPeer(*client_).userDevicesCache().clear();
      // Each entry starts with the hash text old, which no list hashes to, so the check after the
      // handler can tell whether the field was overwritten.
      for (const auto& [k, v] : c.before) ClientTestPeer(*client_).userDevicesCache()[k] = deviceCache{v, "old"};
    }
    {
      std::lock_guard lock(store_->mu);
      store_->lidPuts.clear();
    }
    const size_t before = c.log ? LogCount(c.log) : 0;
    // Called on the test's own thread, so the cache and the log can be read as soon as it returns.
    ClientTestPeer(*client_).handleDeviceNotification(platform::Background(), c.notification());
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), before + 1);
    }
    Cache after;
    {
      std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
      for (const auto& [k, v] : ClientTestPeer(*client_).userDevicesCache()) {
        after[k] = v.devices;
        // A patch keeps the hash the entry had.
        if (c.before.contains(k)) {
          EXPECT_EQ(v.dhash, "old") << k.String();
        }
      }
    }
    // Compares the whole cache, so an entry that should have been dropped or one that should not
    // have been created fails the row.
    EXPECT_EQ(after, c.after);
    std::lock_guard lock(store_->mu);
    EXPECT_EQ(store_->lidPuts, c.lidPuts);
  }
  // The mismatch warning shows the hash the client computed.
  EXPECT_EQ(LogCount("New hash doesn't match (" + h({u1, u2}) + ")"), 1u);
}

TEST_F(NotificationTest, DVDeviceNotificationReplacesTheEntry) {
  const types::JID u = testing::Zdr("5");
  {
    std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
    // The old entry differs in both its list and its hash, so neither check below can pass on what
    // was there before.
    ClientTestPeer(*client_).userDevicesCache()[u] = deviceCache{{u}, "old"};
  }
  ClientTestPeer(*client_).handleDVDeviceNotification(
      platform::Background(),
      Kids("notification", {{"from", u}},
           {Kids("devices", {{"dhash", S("h2")}}, {Leaf("device", {{"id", S("3")}}), Leaf("device", {{"id", S("4")}})})}));
  std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
  // The expected list comes from the parser itself: the test is about replacing the entry and not
  // about how device addresses are built. The size check at the end makes sure that the parser did
  // give both devices.
  auto [expected, hash] = parseDVDeviceList(
      u, Kids("devices", {{"dhash", S("h2")}}, {Leaf("device", {{"id", S("3")}}), Leaf("device", {{"id", S("4")}})}));
  EXPECT_EQ(ClientTestPeer(*client_).userDevicesCache()[u].devices, expected);
  EXPECT_EQ(ClientTestPeer(*client_).userDevicesCache()[u].dhash, "h2");
  EXPECT_EQ(expected.size(), 2u);
}

struct OwnCase {
  const char* name;
  // Without a value the handler is called with an empty address, which must be treated like any
  // unknown sender.
  std::optional<types::JID> from;
  std::vector<Node> devices;
  // Chooses between the real hash of the listed devices and a wrong one in the dhash attribute.
  bool hashMatches;
  Cache after;
  const char* log;
};

TEST_F(NotificationTest, OwnDevicesAreCachedUnderBothAddresses) {
  const types::JID pn = PN("100"), lid = LID("900");
  // The own addresses carry device 2 while the cache is keyed by the addresses without a device,
  // so the handler has to strip it before comparing the sender.
  device_->SetID(PN("100", 2));
  device_->SetLID(LID("900", 2));
  auto dev = [](types::JID j) { return Leaf("device", {{"jid", j}}); };
  // The notification lists devices under one address and the handler derives the other list by
  // keeping the device numbers: 900 with devices 0 and 7 gives 100 with devices 0 and 7.
  const std::vector<OwnCase> cases = {
      {"from the own LID", LID("900"), {dev(LID("900", 0)), dev(LID("900", 7))}, true,
       {{lid, {LID("900", 0), LID("900", 7)}}, {pn, {PN("100", 0), PN("100", 7)}}}, "Received own device list change"},
      {"from the own phone number", PN("100"), {dev(PN("100", 0)), dev(PN("100", 2))}, true,
       {{pn, {PN("100", 0), PN("100", 2)}}, {lid, {LID("900", 0), LID("900", 2)}}}, "Received own device list change"},
      {"a device without jid is skipped", PN("100"), {dev(PN("100", 0)), Leaf("device"), Leaf("other")}, true,
       {{pn, {PN("100", 0)}}, {lid, {LID("900", 0)}}}, "Received own device list change"},
      {"hash mismatch drops both", PN("100"), {dev(PN("100", 0))}, false, {{PN("7"), {PN("7")}}},
       "but expected hash was"},
      {"an unknown sender", PN("101"), {dev(PN("101", 0))}, true, {{pn, {pn}}, {lid, {lid}}, {PN("7"), {PN("7")}}},
       "Unexpected own device notification sender 101@s.ombrix.net"},
      {"no sender", std::nullopt, {dev(PN("100", 0))}, true, {{pn, {pn}}, {lid, {lid}}, {PN("7"), {PN("7")}}},
       "Unexpected own device notification sender"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
      // Both own entries hold content that a processed notification replaces or drops. The third
      // belongs to another user and must survive in all rows.
      ClientTestPeer(*client_).userDevicesCache() = {{pn, deviceCache{{pn}, "p"}}, {lid, deviceCache{{lid}, "l"}},
                                   {PN("7"), deviceCache{{PN("7")}, "x"}}};
    }
    std::vector<types::JID> listed;
    for (const auto& d : c.devices) {
      // Picks the same children the handler is to count, device nodes with a jid, so the hash is
      // right for the row that also lists a bare device and another tag.
      if (d.Tag == "device" && d.Attrs.contains("jid")) listed.push_back(std::get<types::JID>(d.Attrs.at("jid")));
    }
    const std::string dhash = c.hashMatches ? participantListHashV2(listed) : "2:nope";
    const size_t before = LogCount(c.log);
    ClientTestPeer(*client_).handleOwnDevicesNotification(platform::Background(), c.from.value_or(types::JID{}),
                                          Kids("devices", {{"dhash", dhash}}, c.devices));
    // Exactly one new record: together with the cache this shows which branch the handler took.
    EXPECT_EQ(LogCount(c.log), before + 1);
    Cache after;
    std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
    for (const auto& [k, v] : ClientTestPeer(*client_).userDevicesCache()) after[k] = v.devices;
    Cache expected = c.after;
    // The rows that are processed leave the unrelated entry out of their expected cache, and it is
    // added here; the remaining rows already list it.
    if (c.hashMatches && std::string(c.log).starts_with("Received")) expected[PN("7")] = {PN("7")};
    EXPECT_EQ(after, expected);
    // Lets through the three processed rows: the mismatch is ruled out by its flag, and the rows
    // with a foreign or empty sender expect three entries.
    if (c.hashMatches && c.from && c.after.size() == 2) {
      const types::JID sender = c.from->ToNonAD();
      EXPECT_EQ(ClientTestPeer(*client_).userDevicesCache()[sender].dhash, dhash);
      const types::JID other = sender == pn ? lid : pn;
      // The sender's side keeps the hash that came with the notification. The derived list has
      // other addresses and thus another hash, which must be computed from that list.
      EXPECT_EQ(ClientTestPeer(*client_).userDevicesCache()[other].dhash, participantListHashV2(c.after.at(other)));
    }
  }
  // Without an own address nothing is cached.
  device_->SetID(std::nullopt);
  {
    std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
    ClientTestPeer(*client_).userDevicesCache().clear();
  }
  // The hash is right for the empty list and the sender is the former own number, so the absent
  // own address is what stops the handler here.
  ClientTestPeer(*client_).handleOwnDevicesNotification(platform::Background(), pn,
                                        Kids("devices", {{"dhash", participantListHashV2({})}}, {}));
  EXPECT_EQ(LogCount("Ignoring own device change notification, session was deleted"), 1u);
  std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
  EXPECT_TRUE(ClientTestPeer(*client_).userDevicesCache().empty());
}

}  // namespace
}  // namespace kolvanic
