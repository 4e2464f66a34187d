// Message IDs, the participant-list hash and device lookups: the cache, the
// order of the result, the "dvid:devices" chunks and usync queries against
// the test service, and the parsers of both kinds of device list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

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
// The third field of a JID is the device number, so Zd("5", 1) reads as 5:1@zdr.
JID Zd(const std::string& user, uint16_t device = 0) { return JID{user, 0, device, 0, std::string(types::ZedadoradServer)}; }

std::vector<std::string> Texts(const std::vector<JID>& jids) {
  std::vector<std::string> out;
  for (const auto& j : jids) out.push_back(j.String());
  return out;
}

// Takes the ID as text so that tests can pass values that are out of range or not numbers. Without
// `hosted` the "is_hosted" attribute is absent altogether, which is a different case from "false".
Node Device(const std::string& id, std::optional<std::string> hosted = std::nullopt) {
  Node n{"device", {{"id", id}}, {}};
  if (hosted) n.Attrs["is_hosted"] = *hosted;
  return n;
}

TEST(MessageIDs, ParticipantListHash) {
  const std::vector<JID> devices{Zd("5", 1), Zd("5", 2), PN("7", 0), LID("9", 3)};
  const std::string hash = participantListHashV2(devices);
  // Six bytes of the digest make eight base64 characters without padding; with the two of "2:"
  // that is ten.
  EXPECT_EQ(hash.size(), 10u);
  EXPECT_TRUE(hash.starts_with("2:"));
  // Any order of the same list.
  EXPECT_EQ(participantListHashV2({LID("9", 3), PN("7", 0), Zd("5", 2), Zd("5", 1)}), hash);
  // One device more or less.
  EXPECT_NE(participantListHashV2({Zd("5", 1), PN("7", 0), LID("9", 3)}), hash);
  EXPECT_NE(participantListHashV2({Zd("5", 1), Zd("5", 2), Zd("5", 3), PN("7", 0), LID("9", 3)}), hash);
  // The empty list hashes the empty text: SHA-256("") starts e3 b0 c4 42 98 fc.
  EXPECT_EQ(participantListHashV2({}), "2:47DEQpj8");
}

TEST(MessageIDs, DuduvuziIDsCarryTheSendTime) {
  const Time now = Time(1'765'000'000'123ms);
  std::set<int64_t> seen;
  for (int i = 0; i < 50; ++i) {
    const int64_t id = GenerateDuduvuziMessageID(now);
    // The milliseconds sit above the low 22 bits, so shifting right gives them back exactly. The
    // value is below 2^41 (about 2.199e12), so the shifted ID still fits a signed 64-bit integer.
    EXPECT_EQ(id >> 22, 1'765'000'000'123) << id;
    seen.insert(id);
  }
  // All fifty IDs share one time, so only the low bits can tell them apart. More than 40 distinct
  // values leaves room for up to nine chance repeats.
  EXPECT_GT(seen.size(), 40u) << "the low bits are random";
}

// Scripts the service's answers and records what was asked. A test fills `dvid_` and `usync_`
// before the lookup and reads the recorded queries afterwards, taking `mu` both times because the
// query handler uses the same fields.
class DevicesTest : public testing::FakeServiceTest {
 protected:
  // Answers "dvid:devices" from dvid_ (a user left out is not answered),
  // failing the query numbered failDVIDQuery_ (from 1); usync with usync_.
  void Serve() {
    service_.OnQuery([this](const Node& q) -> std::vector<Node> {
      const std::string xmlns = testing::Attr(q, "xmlns");
      // Queries of any other namespace get this empty result unchanged.
      Node answer = testing::EmptyResult(q);
      std::lock_guard lock(mu);
      if (xmlns == "dvid:devices") {
        // Counted before comparing, so the first query is number 1 and the default of 0 never
        // fails one. A failed query returns early: it shows in `dvidQueries` but not in
        // `dvidAsked`.
        if (++dvidQueries == failDVIDQuery_) {
          answer.Attrs["type"] = std::string("error");
          answer.Content = std::vector<Node>{Node{"error", {{"code", std::string("500")}, {"text", std::string("x")}}, {}}};
          return {answer};
        }
        std::vector<Node> users;
        std::vector<std::string> asked;
        for (const auto& u : q.GetChildByTag("users").GetChildren()) {
          const JID jid = u.AttrGetter().JID("jid");
          asked.push_back(jid.String());
          auto it = dvid_.find(jid.User);
          // The user is already recorded as asked but gets no "user" node. That differs from a
          // user with an empty vector in `dvid_`, who is answered with an empty device list.
          if (it == dvid_.end()) continue;
          std::vector<Node> devices;
          for (const auto& d : it->second) devices.push_back(Device(d));
          // The hash is just "h" and the user, such as "h5", so a test can see that the service's
          // value was stored and not a computed one.
          users.push_back(Node{"user", {{"jid", jid}}, std::vector<Node>{Node{"devices", {{"dhash", "h" + jid.User}}, devices}}});
        }
        dvidAsked.push_back(asked);
        answer.Content = std::vector<Node>{Node{"users", {}, users}};
        return {answer};
      }
      if (xmlns == "usync") {
        usyncQueries.push_back(q.GetChildByTag("usync"));
        // The answer is `usync_` whatever was asked for; nothing matches it to the requested
        // users.
        answer.Content = std::vector<Node>{Node{"usync", {}, std::vector<Node>{Node{"list", {}, usync_}}}};
        return {answer};
      }
      return {answer};
    });
  }
  // A usync answer's "user" with a device list.
  static Node UsyncUser(const JID& jid, std::vector<Node> devices) {
    return Node{"user", {{"jid", jid}},
                std::vector<Node>{Node{"devices", {}, std::vector<Node>{Node{"device-list", {}, std::move(devices)}}}}};
  }

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> dvid_;  // guarded by mu
  std::vector<Node> usync_;                               // guarded by mu
  int failDVIDQuery_ = 0;                                 // guarded by mu
  int dvidQueries = 0;                                    // guarded by mu
  std::vector<std::vector<std::string>> dvidAsked;        // guarded by mu
  std::vector<Node> usyncQueries;                         // guarded by mu
};

// Checks both ID forms on one client by removing the Zedadorad configuration halfway through.
TEST_F(DevicesTest, MessageIDForms) {
  // Zedadorad mode: decimal, the client's clock in the high bits.
  const std::string id = client_->GenerateMessageID();
  // Asserted first, because std::stoll below would throw on text that is not a number.
  ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  // Compares to the exact millisecond, so `clock_` must not advance between making the ID and this
  // check.
  EXPECT_EQ(std::stoll(id) >> 22, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      clock_->Now().time_since_epoch()).count());
  // Without the Zedadorad configuration.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
  const std::string ox = client_->GenerateMessageID();
  // The four characters of "3EB0" are followed by 18 more hexadecimal digits.
  EXPECT_EQ(ox.size(), 22u);
  EXPECT_TRUE(ox.starts_with("3EB0")) << ox;
  EXPECT_EQ(ox.find_first_not_of("0123456789ABCDEF"), std::string::npos) << ox;
  EXPECT_NE(client_->GenerateMessageID(), ox);
}

// Needs no login because no query goes out. The stored hashes "x" and "y" match no real list,
// which shows that a cache hit does not verify them. With cached users only, the result keeps the
// order of the request.
TEST_F(DevicesTest, CachedUsersNeedNoQuery) {
  Serve();
  ClientTestPeer(*client_).userDevicesCache()[PN("7")] = {{PN("7", 0), PN("7", 3)}, "x"};
  ClientTestPeer(*client_).userDevicesCache()[Zd("5")] = {{Zd("5", 1)}, "y"};
  auto devices = client_->GetUserDevices(client_->BackgroundEventCtx, {Zd("5"), PN("7")});
  ASSERT_TRUE(devices) << devices.error().Text();
  EXPECT_THAT(Texts(*devices), ElementsAre("5:1@zdr", "7@s.ombrix.net", "7:3@s.ombrix.net"));
  EXPECT_TRUE(Queries("usync").empty());
  EXPECT_TRUE(Queries("dvid:devices").empty());
}

// Mixes every way a user can be resolved in one call, with the groups interleaved in the request,
// so that the grouped order of the result shows. It then checks the queries sent and the entries
// left in the cache.
TEST_F(DevicesTest, ResultOrderAndCache) {
  ConnectAndLogIn();
  Serve();
  const JID bot = PN("13135550002");
  // The test depends on this number being recognised as a bot; otherwise it would join the usync
  // query and change the expected order.
  ASSERT_TRUE(bot.IsBot());
  {
    std::lock_guard lock(mu);
    dvid_["5"] = {"0", "1"};
    dvid_["6"] = {};  // answered without devices
    // Besides two good users the answer holds children to be skipped and awkward device IDs. For
    // user 8, "65537" is cut to device 1, "x" is not a number and the third child has the wrong
    // tag, so one device remains.
    usync_ = {UsyncUser(LID("9"), {Device("0"), Device("2", "true")}),
              Node{"user", {}, {}},                         // no "jid": skipped
              Node{"other", {{"jid", LID("10")}}, {}},      // another tag: skipped
              UsyncUser(PN("8"), {Device("65537"), Device("x"), Node{"other", {{"id", std::string("4")}}, {}}}),
              Node{"user", {{"jid", PN("11")}}, std::vector<Node>{Node{"devices", {}, {}}}}};  // no device-list
  }
  ClientTestPeer(*client_).userDevicesCache()[PN("7")] = {{PN("7", 0)}, "x"};
  ClientTestPeer(*client_).userDevicesCache()[Zd("4")] = {{}, "empty"};  // an empty entry counts as a miss
  auto devices = client_->GetUserDevices(client_->BackgroundEventCtx,
                                         {Zd("5"), PN("7"), bot, LID("9"), Zd("6"), PN("8"), Zd("4"), PN("11")});
  ASSERT_TRUE(devices) << devices.error().Text();
  // Users 6, 4 and 11 are missing because they end up with no devices, which is not an error.
  EXPECT_THAT(Texts(*devices), ElementsAre("7@s.ombrix.net", "13135550002@s.ombrix.net",  // cached and bot
                                           "9@lid", "9:2@hosted.lid", "8:1@s.ombrix.net",  // usync
                                           "5@zdr", "5:1@zdr"));                           // dvid
  std::unique_lock lock(mu);
  ASSERT_EQ(usyncQueries.size(), 1u);
  const Node q = usyncQueries[0];
  EXPECT_EQ(testing::Attr(q, "mode"), "query");
  EXPECT_EQ(testing::Attr(q, "context"), "message");
  EXPECT_EQ(testing::Attr(q, "last"), "true");
  EXPECT_EQ(testing::Attr(q, "index"), "0");
  EXPECT_FALSE(testing::Attr(q, "sid").empty());
  EXPECT_EQ(testing::Attr(q.GetChildByTag("query", "devices"), "version"), "2");
  std::vector<std::string> listed;
  for (const auto& u : q.GetChildByTag("list").GetChildren()) listed.push_back(testing::Attr(u, "jid"));
  // Only the users that needed usync are listed, in request order: neither the cached user 7 nor
  // the bot is among them.
  EXPECT_THAT(listed, ElementsAre("9@lid", "8@s.ombrix.net", "11@s.ombrix.net"));
  // User 4 is asked for although it has an entry, because that entry is empty. Three users fit
  // into a single chunk.
  EXPECT_THAT(dvidAsked, ElementsAre(ElementsAre("5@zdr", "6@zdr", "4@zdr")));
  // Released before the cache's lock is taken, so this test never holds both at once. The lookup
  // takes them in the other order: the cache's lock first, then `mu` in the query handler.
  lock.unlock();

  std::lock_guard cacheLock(ClientTestPeer(*client_).userDevicesCacheLock());
  const auto& cache = ClientTestPeer(*client_).userDevicesCache();
  // The usync hash is computed over the final addresses, so the hosted device counts with its
  // hosted.lid server.
  EXPECT_EQ(cache.at(LID("9")).dhash, participantListHashV2({LID("9"), JID{"9", 0, 2, 0, "hosted.lid"}}));
  // An answer without a "device-list" still leaves an entry: no devices, and the hash of the empty
  // list.
  EXPECT_TRUE(cache.at(PN("11")).devices.empty());
  EXPECT_EQ(cache.at(PN("11")).dhash, participantListHashV2({}));
  EXPECT_EQ(cache.at(Zd("5")).dhash, "h5");
  EXPECT_TRUE(cache.at(Zd("6")).devices.empty());
  EXPECT_EQ(cache.at(Zd("6")).dhash, "h6");
  // The service did not answer for user 4, so the entry put in at the start is still there.
  EXPECT_TRUE(cache.at(Zd("4")).devices.empty());
}

// Sixteen users, 100 to 115, take two queries: 100 to 114, then 115 alone. The second one fails,
// so the call fails, yet the first fifteen users must stay cached.
TEST_F(DevicesTest, ASecondChunkFailingKeepsTheFirstCached) {
  ConnectAndLogIn();
  Serve();
  std::vector<JID> users;
  {
    std::lock_guard lock(mu);
    failDVIDQuery_ = 2;
    for (int i = 0; i < 16; ++i) {
      users.push_back(Zd(std::to_string(100 + i)));
      dvid_[std::to_string(100 + i)] = {"1"};
    }
  }
  auto devices = client_->GetUserDevices(client_->BackgroundEventCtx, users);
  ASSERT_FALSE(devices);
  EXPECT_THAT(devices.error().Text(), HasSubstr("failed to send usync query: info query returned status 500"));
  {
    std::lock_guard lock(mu);
    // Two queries were counted but only the answered one recorded its users.
    ASSERT_EQ(dvidAsked.size(), 1u);
    EXPECT_EQ(dvidAsked[0].size(), 15u);
    EXPECT_EQ(dvidQueries, 2);
  }
  std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
  EXPECT_EQ(ClientTestPeer(*client_).userDevicesCache().size(), 15u);
  EXPECT_FALSE(ClientTestPeer(*client_).userDevicesCache().contains(Zd("115")));
}

// Covers the three refusals of the usync lookup: an unsupported server among good users, a
// Zedadorad user and more than one set of extras.
TEST_F(DevicesTest, RefusedBeforeAnythingIsSent) {
  ConnectAndLogIn();
  Serve();
  // The "hosted" address is neither Zedadorad nor a bot, so it falls through to usync, where it
  // also takes the valid user 7 down with it.
  auto hosted = client_->GetUserDevices(client_->BackgroundEventCtx, {PN("7"), JID{"3", 0, 0, 0, "hosted"}});
  ASSERT_FALSE(hosted);
  EXPECT_EQ(hosted.error().Text(), "unknown user server 'hosted'");
  // Called directly, because GetUserDevices would send a Zedadorad user to "dvid:devices" instead.
  auto zdr = ClientTestPeer(*client_).usync(client_->BackgroundEventCtx, {Zd("5")}, "query", "message", {});
  ASSERT_FALSE(zdr);
  EXPECT_EQ(zdr.error().Text(), "unknown user server 'zdr'");
  auto two = ClientTestPeer(*client_).usync(client_->BackgroundEventCtx, {PN("7")}, "query", "message", {}, {UsyncExtras{}, UsyncExtras{}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "only one extra parameter may be provided to usync()");
  // The checks run while the request is being built, so none of the three calls reaches the
  // service.
  EXPECT_TRUE(Queries("usync").empty());
}

TEST_F(DevicesTest, AnswersWithoutTheirElement) {
  ConnectAndLogIn();
  // Each query succeeds but its result has no content, which leads to the missing-element errors
  // and not to a query failure.
  service_.OnQuery([](const Node& q) { return std::vector<Node>{testing::EmptyResult(q)}; });
  auto dvid = client_->GetUserDevices(client_->BackgroundEventCtx, {Zd("5")});
  ASSERT_FALSE(dvid);
  EXPECT_EQ(dvid.error().Text(), "missing <users> element in response to dvid devices query");
  auto usync = client_->GetUserDevices(client_->BackgroundEventCtx, {PN("7")});
  ASSERT_FALSE(usync);
  EXPECT_EQ(usync.error().Text(), "missing <list> element in response to usync query");
}

// Keeps privacy tokens in memory.
class TokenStore : public testing::PreKeyStore {
 public:
  platform::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const platform::Context&,
                                                                       const JID& user) override {
    std::lock_guard lock(mu);
    auto it = tokens.find(user);
    // A user without a token is a success with an empty optional, so the lookup goes on without
    // logging a failure.
    if (it == tokens.end()) return std::optional<store::PrivacyToken>{};
    return std::optional<store::PrivacyToken>(it->second);
  }
  std::mutex mu;
  std::map<JID, store::PrivacyToken> tokens;  // guarded by mu
};

// Runs the same lookup with and without extras and compares the children each "user" node gets.
// The store holds a token for the bot as well, to show that a bot gets its persona and no token.
TEST_F(DevicesTest, TokenAndBotChildren) {
  auto tokens = std::make_shared<TokenStore>();
  tokens->tokens[PN("7")] = {PN("7"), "tok-7", clock_->Now() - 1h, Time{}};
  tokens->tokens[PN("13135550002")] = {PN("13135550002"), "bot-token", clock_->Now() - 1h, Time{}};
  // The client is made again after binding, so that it runs on a device that already has the token
  // store.
  device_->Bind(tokens, tokens, container_);
  MakeClient();
  ConnectAndLogIn();
  Serve();
  const JID bot = PN("13135550002");
  // The bot is listed twice on purpose: the later "persona-b" is the one that must be sent.
  const UsyncExtras withTokens{{{bot, "persona-a"}, {PN("13135550002", 0), "persona-b"}}, true};
  for (const auto& extras : {withTokens, UsyncExtras{}}) {
    // User 7 is passed with device 3 and must be listed without it.
    auto list = ClientTestPeer(*client_).usync(client_->BackgroundEventCtx, {PN("7", 3), PN("8"), bot, LID("9")}, "full", "interactive",
                               {Node{"status", {}, {}}}, {extras});
    ASSERT_TRUE(list) << list.error().Text();
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(usyncQueries.size(), 2u);
  auto shapes = [](const Node& q) {
    std::vector<std::string> out;
    for (const auto& u : q.GetChildByTag("list").GetChildren()) {
      std::string s = testing::Attr(u, "jid");
      for (const auto& c : u.GetChildren()) {
        s += " " + c.Tag;
        if (auto* b = std::get_if<binary::Bytes>(&c.Content)) s += "=" + b->data;
        for (const auto& p : c.GetChildren()) s += "/" + p.Tag + "=" + testing::Attr(p, "persona_id");
      }
      out.push_back(s);
    }
    return out;
  };
  // Users 8 and 9 have no stored token, so they get no child even though tokens were asked for.
  EXPECT_THAT(shapes(usyncQueries[0]), ElementsAre("7@s.ombrix.net tctoken=tok-7", "8@s.ombrix.net",
                                                   "13135550002@s.ombrix.net bot/profile=persona-b", "9@lid"));
  // Without extras no tokens are looked up, but the bot still gets its "profile" node, now with an
  // empty persona.
  EXPECT_THAT(shapes(usyncQueries[1]),
              ElementsAre("7@s.ombrix.net", "8@s.ombrix.net", "13135550002@s.ombrix.net bot/profile=", "9@lid"));
  EXPECT_EQ(testing::Attr(usyncQueries[0], "mode"), "full");
  EXPECT_EQ(usyncQueries[0].GetChildByTag("query").GetChildren().at(0).Tag, "status");
}

// Runs both parsers over the same rows, so that their differences stand side by side: only the
// usync one honours "is_hosted" and insists on the "devices" tag.
TEST(DeviceLists, Parsers) {
  struct Row {
    const char* name;
    JID user;
    Node devices;
    std::vector<std::string> usync;  // parseDeviceList
    std::vector<std::string> dvid;   // parseDVDeviceList (of the node's device-list for usync-shaped rows)
  };
  auto list = [](std::vector<Node> devices) {
    return Node{"devices", {}, std::vector<Node>{Node{"device-list", {}, std::move(devices)}}};
  };
  // The numbers beyond 16 bits wrap: 65537 is 65536 + 1 and gives device 1, and -1 gives 65535.
  // "false" leaves the server alone while both "true" and "1" switch it.
  const std::vector<Row> rows{
      {"plain", PN("7"), list({Device("0"), Device("4")}), {"7@s.ombrix.net", "7:4@s.ombrix.net"},
       {"7@s.ombrix.net", "7:4@s.ombrix.net"}},
      {"hosted phone user", PN("7"), list({Device("9", "true"), Device("10", "false")}),
       {"7:9@hosted", "7:10@s.ombrix.net"}, {"7:9@s.ombrix.net", "7:10@s.ombrix.net"}},
      {"hosted lid user", LID("9"), list({Device("99", "1")}), {"9:99@hosted.lid"}, {"9:99@lid"}},
      {"beyond 16 bits", Zd("5"), list({Device("65537"), Device("-1")}), {"5:1@zdr", "5:65535@zdr"},
       {"5:1@zdr", "5:65535@zdr"}},
      {"skipped children", Zd("5"), list({Device("x"), Node{"device", {}, {}}, Node{"phone", {{"id", std::string("3")}}, {}}}),
       {}, {}},
      {"no device-list", PN("7"), Node{"devices", {}, {}}, {}, {}},
      {"another tag", PN("7"), Node{"other", {}, std::vector<Node>{Node{"device-list", {}, std::vector<Node>{Device("1")}}}},
       {}, {"7:1@s.ombrix.net"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Texts(parseDeviceList(row.user, row.devices)), row.usync);
    // The Zedadorad parser expects "device" children directly, so it is handed the inner
    // "device-list" where there is one. This is also why the "another tag" row still yields a
    // device for it.
    auto [inner, found] = row.devices.GetOptionalChildByTag("device-list");
    EXPECT_EQ(Texts(parseDVDeviceList(row.user, found ? inner : row.devices).first), row.dvid);
  }
  auto [devices, dhash] = parseDVDeviceList(Zd("5"), Node{"devices", {{"dhash", std::string("abc")}}, std::vector<Node>{Device("2")}});
  EXPECT_THAT(Texts(devices), ElementsAre("5:2@zdr"));
  EXPECT_EQ(dhash, "abc");
  // A missing "dhash" is no error and gives an empty hash.
  EXPECT_EQ(parseDVDeviceList(Zd("5"), Node{"devices", {}, {}}).second, "");
}

}  // namespace
}  // namespace kolvanic
