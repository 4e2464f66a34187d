// The encrypted transport's events in the core: which reach the app as
// envelopes, which reset the device, which announce the user's presence,
// and what the log says of the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/e2ee_message_util_test.h"
#include "core/recording_e2ee_test.h"
#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "testkit/wait.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::AtMillis;
using testing::Group;
using testing::Person;
namespace oxev = kolvanic::events;

// Each case gets a fresh core with a recording client and device number 7, and its event is handed
// straight to the handler. Afterwards the device is either reset or untouched, and the app has
// received exactly the listed envelopes.
TEST(OXEventTest, EachEventsEnvelopeOrAction) {
  auto chatPresence = [](std::string state) {
    // The chat and the sender differ, so the envelopes show which is which: the thread is group
    // 500 and the sender is user 7, without device 2. Only the state "composing" counts as typing;
    // "composing-ish" gives isTyping false.
    oxev::ChatPresence p;
    p.MessageSource.Chat = Group("500");
    p.MessageSource.Sender = Person("7", 2);
    p.State = std::move(state);
    return p;
  };
  auto failure = [](int64_t code) {
    oxev::ConnectFailure f;
    f.Reason.value = code;
    f.Message = "refused";
    return f;
  };
  const struct {
    std::string name;
    oxev::Event event;
    // Only the part of each envelope that follows its "event" key. An empty list means that the
    // event must send nothing to the app.
    std::vector<std::string> envelopes;
    // Whether the core must drop its client and forget the device number. Codes 413 and 414
    // concern the token and keep the device, while 415 and 418 give it up.
    bool reset;
    std::string logged;  // a text the log holds afterwards
  } cases[] = {
      {"presence online", oxev::Presence{.From = Person("7", 3), .Unavailable = false, .LastSeen = AtMillis(1700000000123)},
       {R"("presence","data":{"userID":"7","isOnline":true,"lastSeen":1700000000123}})"}, false, ""},
      {"presence offline without a last-seen time", oxev::Presence{.From = Person("8"), .Unavailable = true, .LastSeen = {}},
       {R"("presence","data":{"userID":"8","isOnline":false,"lastSeen":0}})"}, false, ""},
      {"typing", chatPresence("composing"), {R"("typing","data":{"threadID":"500","senderID":"7","isTyping":true}})"},
       false, ""},
      {"paused", chatPresence("paused"), {R"("typing","data":{"threadID":"500","senderID":"7","isTyping":false}})"},
       false, ""},
      {"another state", chatPresence("composing-ish"),
       {R"("typing","data":{"threadID":"500","senderID":"7","isTyping":false}})"}, false, ""},
      {"expired crypto auth token", failure(413), {}, false, R"("reason":413)"},
      {"invalid crypto auth token", failure(414), {}, false, R"("reason":414)"},
      {"refused device 415", failure(415), {}, true, R"("reason":415)"},
      {"refused device 418", failure(418), {}, true, R"("reason":418)"},
      {"logged out", oxev::LoggedOut{.OnConnect = true, .Reason = {401}}, {}, true,
       "E2EE device logged out, re-registering"},
      {"token refresh failure", oxev::CATRefreshError{platform::Error("no token")}, {}, false,
       R"("error":"no token")"},
      {"an event the core does not act on", oxev::OfflineSyncCompleted{.Count = 3}, {}, false,
       R"("type":"events.OfflineSyncCompleted")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::SyncCore c;
    auto e2ee = std::make_shared<testing::RecordingE2EE>();
    c.peer().setE2EEClient(e2ee);
    c.store().Set("ox_device_id", "7");
    const size_t from = c.Mark();
    c.peer().handleOXEvent(tc.event);
    EXPECT_EQ(c.EventsSince(from), tc.envelopes);
    if (tc.reset) {
      // The client has to be gone when the handler returns. The stored number may be cleared a
      // moment later, so that is waited for.
      EXPECT_EQ(c.peer().e2eeClient(), nullptr);
      EXPECT_TRUE(testkit::WaitUntil([&] { return c.store().Get("ox_device_id").empty(); }, "the device was forgotten"));
    } else {
      EXPECT_EQ(c.peer().e2eeClient(), e2ee);
      EXPECT_EQ(c.store().Get("ox_device_id"), "7");
    }
    if (!tc.logged.empty()) {
      EXPECT_THAT(c.Log(), HasSubstr(tc.logged));
    }
  }
}

// Private values are put into two events the core does not act on. A log line that printed an
// event's fields would contain them and fail the test.
TEST(OXEventTest, UnhandledEventsLogOnlyTheirType) {
  testing::SyncCore c;
  oxev::PushName name;
  name.JID = Person("7");
  name.NewPushName = "A very private name";
  c.peer().handleOXEvent(name);
  oxev::UndecryptableMessage undecryptable;
  undecryptable.Info.ID = "secret-message-id";
  c.peer().handleOXEvent(undecryptable);
  const std::string log = c.Log();
  EXPECT_THAT(log, HasSubstr("Unhandled E2EE event"));
  EXPECT_THAT(log, HasSubstr(R"("type":"events.PushName")"));
  EXPECT_THAT(log, HasSubstr(R"("type":"events.UndecryptableMessage")"));
  EXPECT_THAT(log, Not(HasSubstr("A very private name")));
  EXPECT_THAT(log, Not(HasSubstr("secret-message-id")));
}

TEST(OXEventTest, ConnectedAnnouncesAvailabilityOnceOnTheCurrentClient) {
  testing::SyncCore c;
  auto e2ee = std::make_shared<testing::RecordingE2EE>();
  // Without a client nothing is announced, now or later.
  c.peer().handleOXEvent(oxev::Connected{});
  c.peer().setE2EEClient(e2ee);
  // Taken after the client is set, so only what the second event causes is checked.
  const size_t from = c.Mark();
  c.peer().handleOXEvent(oxev::Connected{});
  ASSERT_TRUE(testkit::WaitUntil([&] { return !e2ee->Presences().empty(); }, "the presence was sent"));
  // Two Connected events were handled but exactly one presence is expected: the first found no
  // client and must not be made up for later.
  EXPECT_THAT(e2ee->Presences(), ElementsAre("available"));
  EXPECT_THAT(c.EventsSince(from), IsEmpty());
  EXPECT_THAT(c.Log(), HasSubstr("E2EE connected"));
}

}  // namespace
}  // namespace core
