// The ring of sent messages and the retry lookup, as sequences of sends and
// lookups: wrap-around, a key recorded twice, the alternate chat address, the
// application's hook, and the retry store (round trip, unknown format, clearing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic {
namespace {

using ::testing::ElementsAre;
using types::JID;
using namespace std::chrono_literals;

JID Phone(const std::string& user) { return JID{user, 0, 0, 0, std::string(types::DefaultUserServer)}; }
JID Lid(const std::string& user) { return JID{user, 0, 0, 0, std::string(types::HiddenUserServer)}; }
JID Zd(const std::string& user, uint16_t device = 0) { return JID{user, 0, device, 0, std::string(types::ZedadoradServer)}; }

// A message told apart by a number.
std::shared_ptr<const OXMsgApplication::MessageApplication> Msg(uint32_t n) {
  auto m = std::make_shared<OXMsgApplication::MessageApplication>();
  m->mutable_metadata()->set_groupid(std::to_string(n));
  return m;
}
// The number of a found message; -1 for none.
// The number a message carries: a Zedadorad message's group ID, or the text
// of a message of the other format.
int64_t Number(const RecentMessage& m) {
  if (m.ox) return std::stoll(m.ox->conversation());
  return m.dv ? std::stoll(m.dv->metadata().groupid()) : -1;
}

// The retry table and LID pairs in memory.
class RetryStore : public testing::PreKeyStore {
 public:
  platform::Status AddOutgoingEvent(const platform::Context&, const JID& chat, const std::string& id,
                                    const std::string& format, std::string_view plaintext) override {
    std::lock_guard lock(mu);
    rows[{chat, id}] = {format, std::string(plaintext)};
    return platform::Ok();
  }
  platform::Status DeleteOldOutgoingEvents(const platform::Context&) override {
    std::lock_guard lock(mu);
    ++clears;
    return platform::Ok();
  }
  platform::Result<std::pair<std::string, std::string>> GetOutgoingEvent(const platform::Context&, const JID& chat,
                                                                         const JID& alt, const std::string& id) override {
    std::lock_guard lock(mu);
    for (const auto& c : {chat, alt}) {
      if (auto it = rows.find({c, id}); it != rows.end()) return it->second;
    }
    return platform::Fail("sql: no rows in result set");
  }
  platform::Result<JID> GetPNForLID(const platform::Context&, const JID& lid) override {
    return lid == Lid("70") ? Phone("7") : JID{};
  }
  platform::Result<JID> GetLIDForPN(const platform::Context&, const JID& pn) override {
    return pn == Phone("8") ? Lid("80") : JID{};
  }
  std::mutex mu;
  std::map<std::pair<JID, std::string>, std::pair<std::string, std::string>> rows;  // guarded by mu
  int clears = 0;                                                                   // guarded by mu
};

class RecentMessagesTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    device_->Bind(store_, store_, container_);
    MakeClient();
  }
  void Add(const JID& to, const std::string& id, uint32_t n) {
    auto st = ClientTestPeer(*client_).addRecentMessage(client_->BackgroundEventCtx, to, id, Msg(n));
    ASSERT_TRUE(st) << st.error().Text();
  }
  // A retry receipt's lookup: the number found, or "error: ...".
  std::string Retry(const JID& chat, const std::string& id, const JID& requester = Zd("9", 3)) {
    events::Receipt receipt;
    receipt.MessageSource.Chat = chat;
    receipt.MessageSource.Sender = requester;
    auto found = ClientTestPeer(*client_).getMessageForRetry(client_->BackgroundEventCtx, receipt, id);
    if (!found) return "error: " + found.error().Text();
    return *found ? std::to_string(Number(**found)) : "none";
  }
  std::shared_ptr<RetryStore> store_ = std::make_shared<RetryStore>();
};

TEST_F(RecentMessagesTest, TheRingWrapsAround) {
  for (uint32_t i = 0; i < 257; ++i) Add(Zd("5"), "m" + std::to_string(i), i);
  EXPECT_EQ(Retry(Zd("5"), "m0"), "none");
  EXPECT_EQ(Retry(Zd("5"), "m1"), "1");
  EXPECT_EQ(Retry(Zd("5"), "m256"), "256");
  EXPECT_EQ(Number(ClientTestPeer(*client_).getRecentMessage(Zd("5"), "m255")), 255);
  EXPECT_EQ(Number(ClientTestPeer(*client_).getRecentMessage(Zd("6"), "m255")), -1) << "another destination";
  // The 258th takes slot 1.
  Add(Zd("5"), "m257", 257);
  EXPECT_EQ(Retry(Zd("5"), "m1"), "none");
  EXPECT_EQ(Retry(Zd("5"), "m2"), "2");
}

TEST_F(RecentMessagesTest, TheSameKeyTwice) {
  Add(Zd("5"), "x", 1);
  Add(Zd("5"), "x", 2);
  EXPECT_EQ(Retry(Zd("5"), "x"), "2") << "the newer value";
  for (uint32_t i = 0; i < 254; ++i) Add(Zd("6"), "f" + std::to_string(i), i);
  EXPECT_EQ(Retry(Zd("5"), "x"), "2");
  // The slot the first record gave up is taken again: the newer record stays.
  Add(Zd("6"), "next", 7);
  EXPECT_EQ(Retry(Zd("5"), "x"), "2");
  // The newer record's own slot is taken again: the key leaves the map.
  Add(Zd("6"), "last", 8);
  EXPECT_EQ(Retry(Zd("5"), "x"), "none");
}

TEST_F(RecentMessagesTest, AlternateAddressesAndTheHook) {
  Add(Phone("7"), "a", 1);
  Add(Lid("80"), "b", 2);
  Add(Zd("5"), "c", 3);
  EXPECT_EQ(Retry(Lid("70"), "a"), "1") << "through the phone number of the LID";
  EXPECT_EQ(Retry(Phone("8"), "b"), "2") << "through the LID of the phone number";
  EXPECT_EQ(Retry(Lid("71"), "a"), "none") << "no pair known";
  EXPECT_EQ(Retry(Zd("5"), "c"), "3");

  std::vector<std::string> asked;
  client_->SetGetMessageForRetry([&](const JID& requester, const JID& chat, const std::string& id) {
    asked.push_back(requester.String() + " " + chat.String() + " " + id);
    return id == "known" ? std::optional<RecentMessage>(RecentMessage{Msg(9), nullptr, nullptr}) : std::nullopt;
  });
  EXPECT_EQ(Retry(Zd("5"), "known"), "9");
  EXPECT_EQ(Retry(Zd("5"), "unknown"), "none");
  EXPECT_EQ(Retry(Zd("5"), "c"), "3") << "the ring first";
  EXPECT_THAT(asked, ElementsAre("9:3@zdr 5@zdr known", "9:3@zdr 5@zdr unknown"));
}

TEST_F(RecentMessagesTest, TheDevicesOfASend) {
  Add(Zd("5"), "a", 1);
  EXPECT_EQ(ClientTestPeer(*client_).getRecentMessage(Zd("5"), "a").Devices, nullptr);
  ClientTestPeer(*client_).setRecentMessageDevices(Zd("5"), "a", {Zd("5", 1), Zd("5", 2)});
  ClientTestPeer(*client_).setRecentMessageDevices(Zd("5"), "missing", {Zd("5", 3)});
  auto found = ClientTestPeer(*client_).getRecentMessage(Zd("5"), "a");
  ASSERT_NE(found.Devices, nullptr);
  EXPECT_EQ(*found.Devices, (std::vector<JID>{Zd("5", 1), Zd("5", 2)}));
  EXPECT_EQ(ClientTestPeer(*client_).getRecentMessage(Zd("5"), "missing").Devices, nullptr);
}

TEST_F(RecentMessagesTest, TheRetryStore) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.UseRetryMessageStore = true; });
  Add(Zd("5"), "a", 1);
  {
    std::lock_guard lock(store_->mu);
    EXPECT_EQ(store_->clears, 1) << "the first record after start clears old rows";
    EXPECT_EQ(store_->rows.at({Zd("5"), "a"}).first, "dv");
  }
  clock_->Advance(11h);
  Add(Zd("5"), "b", 2);
  clock_->Advance(2h);
  Add(Zd("5"), "c", 3);
  {
    std::lock_guard lock(store_->mu);
    EXPECT_EQ(store_->clears, 2) << "at most every 12 hours";
  }
  // A message of the other format is kept as "ox".
  auto ox = std::make_shared<OXE2E::Message>();
  ox->set_conversation("77");
  ASSERT_TRUE(ClientTestPeer(*client_).addRecentMessage(client_->BackgroundEventCtx, Zd("5"), "o", ox).has_value());
  EXPECT_EQ(Retry(Zd("5"), "o"), "77");
  {
    std::lock_guard lock(store_->mu);
    EXPECT_EQ(store_->rows.at({Zd("5"), "o"}).first, "ox");
  }
  // Round trip through the store once the ring has forgotten the messages.
  for (uint32_t i = 0; i < 256; ++i) Add(Zd("6"), "f" + std::to_string(i), i);
  EXPECT_EQ(Number(ClientTestPeer(*client_).getRecentMessage(Zd("5"), "a")), -1);
  EXPECT_EQ(Retry(Zd("5"), "a"), "1");
  EXPECT_EQ(Retry(Zd("5"), "o"), "77");
  {
    std::lock_guard lock(store_->mu);
    store_->rows[{Zd("5"), "old"}] = {"zz", "x"};
    store_->rows[{Zd("5"), "bad"}] = {"dv", "\xff\xff\xff"};
    store_->rows[{Zd("5"), "badox"}] = {"ox", "\xff\xff\xff"};
  }
  EXPECT_EQ(Retry(Zd("5"), "old"), "error: failed to unmarshal payload in retry store: unknown format in retry store: zz");
  for (const std::string id : {"bad", "badox"}) {
    EXPECT_EQ(Retry(Zd("5"), id),
              "error: failed to unmarshal payload in retry store: proto: cannot parse invalid wire-format data");
  }
  EXPECT_EQ(Retry(Zd("5"), "never"), "error: failed to get message from retry store: sql: no rows in result set");
  // The hook is not asked while the store is on.
  bool hooked = false;
  client_->SetGetMessageForRetry([&](const JID&, const JID&, const std::string&) {
    hooked = true;
    return std::optional<RecentMessage>{};
  });
  EXPECT_THAT(Retry(Zd("5"), "never"), ::testing::StartsWith("error:"));
  EXPECT_FALSE(hooked);
}

}  // namespace
}  // namespace kolvanic
