// Presence, typing states and privacy tokens on the client: the nodes the
// calls send, the events incoming nodes become, the token rules on the fake
// clock, the sender-time record, the pruning and the issue query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using binary::Node;
using types::JID;
using types::Time;
using namespace std::chrono_literals;

using testing::LID;
using testing::PN;
using testing::Zdr;

// Keeps privacy tokens and phone-number-to-LID mappings in memory.
class TokenStore : public testing::PreKeyStore {
 public:
  // The comparison is strict, so a token stamped exactly at the cutoff stays. The call is counted
  // even when nothing is erased, which lets a test wait for a pruning that finds no expired token.
  platform::Result<int64_t> DeleteExpiredPrivacyTokens(const platform::Context&, Time cutoff) override {
    std::lock_guard lock(mu);
    ++prunes;
    return int64_t(std::erase_if(tokens, [&](const auto& e) { return e.second.Timestamp < cutoff; }));
  }
  // Looks up the address exactly as given. Dropping the device and going from phone number to LID
  // are left to the client, so a wrong storage address shows up as a missing token.
  platform::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const platform::Context&,
                                                                       const JID& user) override {
    std::lock_guard lock(mu);
    auto it = tokens.find(user);
    if (it == tokens.end()) return std::optional<store::PrivacyToken>{};
    return std::optional<store::PrivacyToken>(it->second);
  }
  // Replaces the whole entry of a user, the token bytes and both timestamps together.
  platform::Status PutPrivacyTokens(const platform::Context&, const std::vector<store::PrivacyToken>& put) override {
    std::lock_guard lock(mu);
    for (const auto& t : put) tokens[t.User] = t;
    return platform::Ok();
  }
  // An unknown number gives an empty JID and no error, and the client then falls back to the phone
  // number as the storage address.
  platform::Result<JID> GetLIDForPN(const platform::Context&, const JID& pn) override {
    std::lock_guard lock(mu);
    auto it = lids.find(pn);
    return it == lids.end() ? JID{} : it->second;
  }
  void Put(store::PrivacyToken t) {
    std::lock_guard lock(mu);
    tokens[t.User] = std::move(t);
  }
  // Returns a copy, so the caller holds nothing that a client task could change once the lock is
  // released.
  std::optional<store::PrivacyToken> Get(const JID& user) {
    std::lock_guard lock(mu);
    auto it = tokens.find(user);
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
  // Client tasks use the store while the test body reads it. Put and Get take the mutex themselves
  // and it is not recursive, so they must not be called with it held.
  std::mutex mu;
  std::map<JID, store::PrivacyToken> tokens;  // guarded by mu
  std::map<JID, JID> lids;                    // guarded by mu
  int prunes = 0;                             // guarded by mu
};

// Logs in a client whose tokens live in a TokenStore and records its presence and chat-state
// events as text, so that the tests can compare plain strings.
class PresenceTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // The store is bound before MakeClient, so the client is built on a device that already uses
    // it.
    device_->Bind(tokens_, tokens_, container_);
    MakeClient();
    // Registered before the connection is made, so that no event of the login or later can be
    // missed. The handler runs on the client's side, hence the lock around seen_.
    client_->AddEventHandler([this](const events::Event& e) {
      std::string text;
      if (auto* p = std::get_if<events::Presence>(&e)) {
        // An event without a last-seen time prints last=0, since a default Time is the clock's
        // epoch.
        text = "presence " + p->From.String() + (p->Unavailable ? " unavailable" : " available") + " last=" +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(p->LastSeen.time_since_epoch()).count());
      } else if (auto* c = std::get_if<events::ChatPresence>(&e)) {
        text = "chatstate " + c->MessageSource.Chat.String() + " " + c->MessageSource.Sender.String() + " " + c->State +
               (c->Media.empty() ? "" : "/" + c->Media);
      } else {
        return;
      }
      std::lock_guard lock(seenMu_);
      seen_.push_back(std::move(text));
    });
    ConnectAndLogIn();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(seenMu_);
    return seen_;
  }
  // The stanzas the client sent since `from`, other than acks and the
  // unified-session reports (which go out from tasks of their own).
  std::vector<Node> SentSince(size_t from) {
    // Callers note the number of stanzas before they act and pass it as the start, which leaves
    // out the login's own traffic.
    std::vector<Node> out;
    auto all = service_.Stanzas();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].Tag != "ack" && all[i].Tag != "ib") out.push_back(all[i]);
    }
    return out;
  }
  // Counts from the start of the connection, not from a given index, so a test has to allow for
  // every report so far.
  std::vector<Node> UnifiedSessions() {
    std::vector<Node> out;
    for (const auto& n : service_.Stanzas()) {
      if (n.Tag == "ib") out.push_back(n);
    }
    return out;
  }
  Time Now() { return clock_->Now(); }

  std::shared_ptr<TokenStore> tokens_ = std::make_shared<TokenStore>();
  std::mutex seenMu_;
  std::vector<std::string> seen_;  // guarded by seenMu_
};

// A node's shape with the bytes of its content spelled out, so that a token's bytes can be compared.
std::string Shape(const Node& n) {
  // Writes the node as nested tags, recursing into the children. The expected strings list
  // attributes alphabetically: "to" stands before "type" even though the subscription is built
  // with "type" first.
  std::string out = "<" + n.Tag;
  for (const auto& [k, v] : n.Attrs) out += " " + k + "=" + binary::ValueText(v);
  out += ">";
  if (auto* bytes = std::get_if<binary::Bytes>(&n.Content)) out += bytes->data;
  for (const auto& c : n.GetChildren()) out += Shape(c);
  return out + "</" + n.Tag + ">";
}

// The cases run in order on one client, so the expected receipt flag carries over: a second
// "available" leaves it at 1, "unavailable" brings it to 0, and the later calls don't touch it.
TEST_F(PresenceTest, OutgoingNodes) {
  // The token is stored only under LID 77. The subscription to 1555 with device 3 finds it through
  // the mapping set below, while its node still goes to the phone number with the device.
  tokens_->Put({LID("77"), "tok-77", Now() - 24h, Time{}});
  {
    std::lock_guard lock(tokens_->mu);
    tokens_->lids[PN("1555")] = LID("77");
  }
  const struct {
    std::string name;
    std::function<platform::Status()> call;
    std::string node;
    uint32_t activeAfter;
  } cases[] = {
      {"available", [&] { return client_->SendPresence(platform::Background(), "available"); },
       "<presence type=available></presence>", 1},
      {"available again", [&] { return client_->SendPresence(platform::Background(), "available"); },
       "<presence type=available></presence>", 1},
      {"unavailable", [&] { return client_->SendPresence(platform::Background(), "unavailable"); },
       "<presence type=unavailable></presence>", 0},
      {"subscription with the token stored under the contact's LID",
       [&] { return client_->SubscribePresence(platform::Background(), PN("1555", 3)); },
       "<presence to=1555:3@s.ombrix.net type=subscribe><tctoken>tok-77</tctoken></presence>", 0},
      {"subscription without a token", [&] { return client_->SubscribePresence(platform::Background(), Zdr("8")); },
       "<presence to=8@zdr type=subscribe></presence>", 0},
      {"composing with media", [&] { return client_->SendChatPresence(platform::Background(), Zdr("8"), "composing", "audio"); },
       "<chatstate to=8@zdr><composing media=audio></composing></chatstate>", 0},
      {"paused drops the media", [&] { return client_->SendChatPresence(platform::Background(), Zdr("8"), "paused", "audio"); },
       "<chatstate to=8@zdr><paused></paused></chatstate>", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const size_t from = service_.Stanzas().size();
    auto st = tc.call();
    ASSERT_TRUE(st) << st.error().Text();
    // The call can return before the service has recorded the node, so the test waits for it first
    // and checks the exact count afterwards.
    ASSERT_TRUE(testkit::WaitUntil([&] { return SentSince(from).size() >= 1; }, "the node"));
    auto sent = SentSince(from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Shape(sent[0]), tc.node);
    EXPECT_EQ(ClientTestPeer(*client_).sendActiveReceipts().load(), tc.activeAfter);
  }
}

TEST_F(PresenceTest, AvailabilityStartsTheUnifiedSessionReport) {
  // Each "available" sends one report; "unavailable" sends none.
  ASSERT_TRUE(client_->SendPresence(platform::Background(), "available"));
  ASSERT_TRUE(client_->SendPresence(platform::Background(), "available"));
  ASSERT_TRUE(client_->SendPresence(platform::Background(), "unavailable"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return UnifiedSessions().size() >= 2; }, "two reports"));
  // The number is the server's time plus three days, in milliseconds, within
  // the week: at 1,700,000,000 s it is 166,400,000 ms into the week.
  const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(ClientTestPeer(*client_).serverTimeOffset()).count();
  const int64_t week = 604'800'000;
  // In C++ the remainder of a negative number is negative, so a week is added and the remainder
  // taken again. An offset of -166,400,001 gives -1 at first, and then 604,799,999.
  const std::string id = std::to_string((((166'400'000 + offset) % week) + week) % week);
  for (const auto& n : UnifiedSessions()) EXPECT_EQ(Shape(n), "<ib><unified_session id=" + id + "></unified_session></ib>");
  EXPECT_EQ(ClientTestPeer(*client_).getUnifiedSessionID(), id);
  // Once the client is gone every task it started has ended: no third report.
  client_.reset();
  // Waiting for two reports could not rule out a late third one. With the client destroyed, the
  // count is final.
  EXPECT_EQ(UnifiedSessions().size(), 2u);
}

// Covers the two refusals that come before anything is sent: no push name outside Zedadorad mode,
// and no token when the option demands one.
TEST_F(PresenceTest, RefusedSends) {
  // Outside Zedadorad mode a push name is needed.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
  auto st = client_->SendPresence(platform::Background(), "available");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "can't send presence without PushName set");
  // The push name is checked before the availability step, so the refused call has not switched
  // the receipts to active.
  EXPECT_EQ(ClientTestPeer(*client_).sendActiveReceipts().load(), 0u);
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ErrorOnSubscribePresenceWithoutToken = true; });
  auto sub = client_->SubscribePresence(platform::Background(), PN("1555", 3));
  ASSERT_FALSE(sub);
  // The address in the error is without the device: 1555, although the call named device 3.
  EXPECT_EQ(sub.error().Text(), "no privacy token stored for 1555@s.ombrix.net");
}

// Sends each node followed by a probe from 999@zdr. Nodes are handled in the order they arrive, so
// the probe's event shows that the case's node is done, even where that node gives no event.
TEST_F(PresenceTest, IncomingNodes) {
  const struct {
    std::string name;
    Node node;
    std::string event;   // empty: none
    std::string logged;  // a text the log holds afterwards
  } cases[] = {
      {"online with a last-seen time", Node{"presence", {{"from", Zdr("8")}, {"last", std::string("1700000000")}}, {}},
       "presence 8@zdr available last=1700000000", ""},
      {"offline", Node{"presence", {{"from", Zdr("8")}, {"type", std::string("unavailable")}}, {}},
       "presence 8@zdr unavailable last=0", ""},
      {"last seen denied", Node{"presence", {{"from", Zdr("8")}, {"last", std::string("deny")}}, {}},
       "presence 8@zdr available last=0", ""},
      {"an unknown type", Node{"presence", {{"from", Zdr("8")}, {"type", std::string("available")}}, {}},
       "presence 8@zdr available last=0", "Unrecognized presence type 'available'"},
      {"a last-seen time that is not a number",
       Node{"presence", {{"from", Zdr("8")}, {"last", std::string("soon")}}, {}}, "", "Error parsing presence event"},
      {"typing", Node{"chatstate", {{"from", Zdr("8")}}, std::vector<Node>{Node{"composing", {{"media", std::string("audio")}}, {}}}},
       "chatstate 8@zdr 8@zdr composing/audio", ""},
      {"paused in a group",
       Node{"chatstate", {{"from", JID{"123-4", 0, 0, 0, std::string(types::GroupServer)}}, {"participant", Zdr("9")}},
            std::vector<Node>{Node{"paused", {}, {}}}},
       "chatstate 123-4@g.ombrix.net 9@zdr paused", ""},
      {"an unknown state", Node{"chatstate", {{"from", Zdr("8")}}, std::vector<Node>{Node{"recording", {}, {}}}},
       "chatstate 8@zdr 8@zdr recording", "Unrecognized chat presence state recording"},
      {"two states",
       Node{"chatstate", {{"from", Zdr("8")}}, std::vector<Node>{Node{"composing", {}, {}}, Node{"paused", {}, {}}}}, "",
       "unexpected number of children in element (2)"},
  };
  size_t probes = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Events pile up over the cases, so the position before the send marks where this case begins.
    const size_t before = Seen().size();
    Send(tc.node);
    // A probe behind it: once its event is seen, the case's node was handled.
    Send(Node{"presence", {{"from", Zdr("999")}}, {}});
    ++probes;
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          auto s = Seen();
          // Earlier probes are still in the list, so their number is compared with the probes sent
          // so far instead of looking for a single one.
          return size_t(std::count_if(s.begin(), s.end(), [](const std::string& e) {
                   return e.starts_with("presence 999@zdr");
                 })) == probes;
        },
        "the probe's event"));
    auto seen = Seen();
    // Takes what lies between the start of the case and its probe, which is last. In the first
    // case the list holds two events and one remains; for a dropped node nothing remains.
    std::vector<std::string> got(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end() - 1);
    if (tc.event.empty()) {
      EXPECT_THAT(got, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(got, ElementsAre(tc.event));
    }
    if (!tc.logged.empty()) {
      EXPECT_GE(LogCount(tc.logged), 1u);
    }
  }
  // Neither kind of node is acknowledged.
  for (const auto& n : service_.Stanzas()) EXPECT_NE(testing::Attr(n, "class"), "presence");
}

TEST_F(PresenceTest, TokenRulesAroundTheCutoffAndBuckets) {
  // The fake clock stands at 1,700,000,000 s: bucket 2810 begins at 1,699,488,000 s.
  const Time bucketStart(1'699'488'000s);
  // Three buckets of seven days before the current one: 1,699,488,000 s less 1,814,400 s is
  // 1,697,673,600 s, the start of bucket 2807.
  const Time cutoff = bucketStart - 21 * 24h;
  EXPECT_EQ(ClientTestPeer(*client_).currentTCTokenCutoffTimestamp(), cutoff);
  const struct {
    // The cutoff itself is still valid and one second earlier is not. A time that was never set
    // counts as expired.
    Time ts;
    bool expired;
  } expiry[] = {{Time{}, true}, {cutoff, false}, {cutoff - 1s, true}, {Now(), false}};
  for (const auto& c : expiry) {
    EXPECT_EQ(ClientTestPeer(*client_).isTCTokenExpired(c.ts), c.expired) << c.ts.time_since_epoch().count();
  }
  const struct {
    // A new token is due once the last one was issued in an earlier bucket, however short the time
    // between: one second before the bucket's start is enough, while the start itself belongs to
    // the current bucket.
    Time senderTS;
    bool issue;
  } buckets[] = {{Time{}, true}, {bucketStart, false}, {Now(), false}, {bucketStart - 1s, true}, {cutoff, true}};
  for (const auto& c : buckets) {
    EXPECT_EQ(ClientTestPeer(*client_).shouldSendNewTCToken(c.senderTS), c.issue) << c.senderTS.time_since_epoch().count();
  }
  const struct {
    JID jid;
    bool send;
  } chatActions[] = {{PN("1555"), true},
                     {LID("77"), true},
                     {PN("0"), false},
                     {Zdr("8"), false},
                     {JID{"867051314767696", 0, 0, 0, std::string(types::BotServer)}, false}};
  for (const auto& c : chatActions) EXPECT_EQ(ClientTestPeer::shouldSendTCTokenInChatAction(c.jid), c.send) << c.jid.String();
}

TEST_F(PresenceTest, StorageAddressAndSenderTimes) {
  // Without a mapping the phone number is the storage address, stripped of its device. Once the
  // mapping is there, the same call gives the LID.
  EXPECT_EQ(ClientTestPeer(*client_).resolveTCTokenStorageLID(platform::Background(), PN("1555", 4)), PN("1555"));
  {
    std::lock_guard lock(tokens_->mu);
    tokens_->lids[PN("1555")] = LID("77");
  }
  EXPECT_EQ(ClientTestPeer(*client_).resolveTCTokenStorageLID(platform::Background(), PN("1555", 4)), LID("77"));
  // An address that is neither a phone number nor a LID comes back as it is.
  EXPECT_EQ(ClientTestPeer(*client_).resolveTCTokenStorageLID(platform::Background(), Zdr("8")), Zdr("8"));

  // A recorded time is never replaced by validation, even by a newer one.
  EXPECT_FALSE(ClientTestPeer(*client_).validateAndSetTCTokenSenderTS(Zdr("8"), Time{}));
  // An unset or expired time is refused and not recorded either; otherwise the valid time two
  // calls later could not be the one read back.
  EXPECT_FALSE(ClientTestPeer(*client_).validateAndSetTCTokenSenderTS(Zdr("8"), ClientTestPeer(*client_).currentTCTokenCutoffTimestamp() - 1s));
  EXPECT_TRUE(ClientTestPeer(*client_).validateAndSetTCTokenSenderTS(Zdr("8"), Now() - 1h));
  EXPECT_TRUE(ClientTestPeer(*client_).validateAndSetTCTokenSenderTS(Zdr("8"), Now()));
  // The lookup ignores the 5 in this address and finds the entry of 8@zdr, still with the first
  // valid time and not the newer one.
  EXPECT_EQ(ClientTestPeer(*client_).getTCTokenSenderTS(JID{"8", 0, 5, 0, "zdr"}), Now() - 1h);

  // The sweep runs at most weekly: an expired entry goes only with a sweep a
  // week after the last. (Times from now, 1,700,000,000 s: 9's time expires
  // 22 days on.)
  ClientTestPeer(*client_).setTCTokenSenderTS(Zdr("9"), Now());
  // At day 20 more than a week has passed since the first entries were set, so the next call
  // sweeps. The cutoff moves only when a new bucket begins, and has not yet passed the times of 8
  // and 9.
  clock_->Advance(20 * 24h);
  ClientTestPeer(*client_).setTCTokenSenderTS(Zdr("10"), Now());  // sweeps; 9 is still valid
  clock_->Advance(3 * 24h);
  ClientTestPeer(*client_).setTCTokenSenderTS(Zdr("11"), Now());  // 9 expired, but the last sweep was 3 days ago
  // Reading does not check the age: an expired time is returned until a sweep removes it.
  EXPECT_NE(ClientTestPeer(*client_).getTCTokenSenderTS(Zdr("9")), Time{});
  // Day 27 is seven days after the sweep of day 20, which is just enough for the next one. It
  // removes 8 and 9, and keeps 11, set on day 23.
  clock_->Advance(4 * 24h);
  ClientTestPeer(*client_).setTCTokenSenderTS(Zdr("12"), Now());
  EXPECT_EQ(ClientTestPeer(*client_).getTCTokenSenderTS(Zdr("9")), Time{});
  EXPECT_EQ(ClientTestPeer(*client_).getTCTokenSenderTS(Zdr("8")), Time{});
  EXPECT_NE(ClientTestPeer(*client_).getTCTokenSenderTS(Zdr("11")), Time{});
}

TEST_F(PresenceTest, PruningRunsAtMostDaily) {
  // Reads the counter under the store's lock, because the pruning runs on a client task.
  auto prunes = [&] {
    std::lock_guard lock(tokens_->mu);
    return tokens_->prunes;
  };
  // The login started the first one.
  ASSERT_TRUE(testkit::WaitUntil([&] { return prunes() == 1; }, "the login's pruning"));
  // One second older than the cutoff, so any pruning that runs from here on removes it. The clock
  // moves 24 hours in this test and stays within the same bucket, so the cutoff does not change
  // meanwhile.
  tokens_->Put({Zdr("8"), "old", ClientTestPeer(*client_).currentTCTokenCutoffTimestamp() - 1s, Time{}});
  ClientTestPeer(*client_).deleteExpiredPrivacyTokens();
  clock_->Advance(23h);
  ClientTestPeer(*client_).deleteExpiredPrivacyTokens();
  // The client was asked at 0 and 23 hours after the login's pruning, both within the day, so the
  // token has to be there still.
  EXPECT_TRUE(tokens_->Get(Zdr("8")));
  clock_->Advance(1h);
  ClientTestPeer(*client_).deleteExpiredPrivacyTokens();
  ASSERT_TRUE(testkit::WaitUntil([&] { return !tokens_->Get(Zdr("8")); }, "the expired token was pruned"));
  // One pruning from the login and one after the full 24 hours. The count also shows that the two
  // calls in between started none.
  EXPECT_EQ(prunes(), 2);
}

TEST_F(PresenceTest, IssuingAToken) {
  // The contact's token is there already but has no sender time, so the wait below can only end
  // when issuing has saved one.
  tokens_->Put({Zdr("8"), "theirs", Now() - 1h, Time{}});
  // Issuing needs an answer from the service; an empty result stands for success.
  service_.OnQuery([&](const Node& q) { return std::vector<Node>{testing::EmptyResult(q)}; });
  ClientTestPeer(*client_).issuePrivacyTokenAndSave(JID{"8", 0, 4, 0, "zdr"}, Now());
  // Saving happens after the query is answered, on a task of the client, so the store has to be
  // polled. The entry put above stays in place, which is what allows the direct access to its
  // field.
  ASSERT_TRUE(testkit::WaitUntil([&] { return tokens_->Get(Zdr("8"))->SenderTimestamp == Now(); },
                                 "the sender time was saved"));
  // The sender time is kept in two places, the store's entry and the client's own record, and both
  // must hold the new value.
  EXPECT_EQ(ClientTestPeer(*client_).getTCTokenSenderTS(Zdr("8")), Now());
  auto sent = Queries("privacy");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::Attr(sent[0], "type"), "set");
  // The token is issued for the plain address, without the 4 that the call passed, and its time is
  // in seconds.
  EXPECT_EQ(Shape(sent[0].GetChildren().at(0)),
            "<tokens><token jid=8@zdr t=1700000000 type=trusted_contact></token></tokens>");
}

}  // namespace
}  // namespace kolvanic
