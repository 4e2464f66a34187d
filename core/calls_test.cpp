// Call-log records of encrypted chats, made from the call notifications the
// transport writes to the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/calls.h"
#include "core/store.h"
#include "core/sync_test_util_test.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Unix milliseconds, while durations are in seconds: an end 65 seconds after the start is written
// as kT0 + 65'000 with duration "65".
constexpr int64_t kT0 = 1'700'000'000'000;

// A call notification as the transport's node text writes it (attributes sorted by name).
struct Note {
  std::string id = "N1";
  std::string type = "started";
  std::string jid = "500@g.ombrix.net";
  std::string parent;
  // Kept as text so that a case can write a value that is no integer, such as "1.5" or "x".
  std::string duration = "0";
  int64_t time = kT0;
  std::string callType = "video";
  std::string actor = "7.0:2@zdr";
  // Each setter assigns and then yields *this through the comma operator, so calls chain on a
  // temporary Note. The reference is valid until the end of the full expression, so Text() has to
  // close the same chain.
  Note& Id(std::string v) { return id = std::move(v), *this; }
  Note& Type(std::string v) { return type = std::move(v), *this; }
  Note& Jid(std::string v) { return jid = std::move(v), *this; }
  Note& Parent(std::string v) { return parent = std::move(v), *this; }
  Note& Duration(std::string v) { return duration = std::move(v), *this; }
  Note& Time(int64_t v) { return time = v, *this; }
  Note& CallType(std::string v) { return callType = std::move(v), *this; }
  Note& Actor(std::string v) { return actor = std::move(v), *this; }
  // Puts the values in without XML escaping, so a test that needs escapes writes its XML by hand.
  // The parent_id attribute is left out when parent is empty, which makes the note the first one
  // of its call.
  std::string Text() const {
    return R"(<notification from=")" + jid + R"(" id=")" + id + R"(" t="1700000000" type="dv:call"><call_event call_type=")" +
           callType + R"(" duration=")" + duration + R"(" event_actor_id=")" + actor + R"(" event_time=")" +
           std::to_string(time) + R"(" event_type=")" + type + R"(" jid=")" + jid + R"(")" +
           (parent.empty() ? "" : R"( parent_id=")" + parent + R"(")") + "/></notification>";
  }
};

// Sets up one chat for each path through the handler: "500" and "7" have types it accepts as
// encrypted, while "1" has a type it ignores. Chat "999" is deliberately absent and stands for a
// chat that is not stored.
void FillCallChats(Store& s) {
  s.EnsureThread("500", 16, "inbox");
  s.EnsureThread("7", 15, "inbox");
  s.EnsureThread("1", 1, "inbox");
  for (const char* id : {"7", "8", "42"}) s.UpsertContact(id, std::string("Person ") + id, "");
}

// The default value expects no record anywhere, because an empty thread matches none of the chats
// the test looks at.
struct Want {
  std::string id;  // the record's message ID; empty: no record in the chat
  std::string thread;
  std::string sender;
  int64_t time = 0;
  std::string call;  // the call attachment's JSON
  std::string snippet;
};

// Feeds each case's notes through the logger hook in order, then checks the last note's events and
// the stored state that all its notes leave behind.
TEST(CallLogTest, NotificationSequences) {
  const struct {
    std::string name;
    std::vector<std::string> notes;  // debug records written by the transport
    Want want;
    std::vector<std::string> events;  // names of the events of the last notification
  } cases[] = {
      {"started then ended",
       {Note().Text(), Note().Id("N2").Type("ended").Parent("N1").Duration("65").Time(kT0 + 65'000).Text()},
       {"call.N1", "500", "7.0:2", kT0, R"({"isVideo":true,"outcome":"ended","duration":65})", "Video call"},
       {"message"}},  // the chat itself did not change, so its event is not repeated
      {"ended without its start",
       {Note().Id("N2").Type("ended").Parent("P9").Duration("30").Time(kT0 + 30'000).CallType("audio").Text()},
       {"call.P9", "500", "7.0:2", kT0, R"({"isVideo":false,"outcome":"ended","duration":30})", "Audio call"},
       {"thread", "message"}},
      {"a second start changes nothing",
       {Note().Text(), Note().Id("N1").Time(kT0 + 5'000).CallType("audio").Text()},
       {"call.N1", "500", "7.0:2", kT0, R"({"isVideo":true,"outcome":"started"})", "Video call"},
       {}},
      {"missed video call in a one-to-one chat",
       {Note().Type("missed").Jid("7@zdr").Text()},
       {"call.N1", "7", "7.0:2", kT0, R"({"isVideo":true,"outcome":"missed"})", "Missed video call"},
       {"thread", "message"}},
      {"an unknown event type counts as missed",
       {Note().Type("rejected").CallType("audio").Text()},
       {"call.N1", "500", "7.0:2", kT0, R"({"isVideo":false,"outcome":"missed"})", "Missed audio call"},
       {"thread", "message"}},
      {"a plain chat", {Note().Jid("1@zdr").Text()}, {}, {}},
      {"a chat not stored", {Note().Jid("999@g.ombrix.net").Text()}, {}, {}},
      {"a duration that is not an integer", {Note().Type("ended").Duration("1.5").Text()}, {}, {}},
      {"no chat address", {Note().Jid("").Text()}, {}, {}},
      {"not XML", {R"(<notification type="dv:call" id="N1"><call_event jid="500@g.ombrix.net")"}, {}, {}},
      {"a duration too large to subtract",
       {Note().Type("ended").Parent("P9").Duration("9223372036854775807").Text()}, {}, {}},
      {"a child element carrying the call type",
       {R"(<notification id="N1" type="account_sync"><call_event event_type="started" jid="500@g.ombrix.net"/><x type="dv:call"/></notification>)"},
       {}, {}},
      {"a record that only contains the call type",
       {R"(<receipt id="N1" type="dv:call"><notification call_event="1"/></receipt>)",
        R"(sent <notification id="N1" type="dv:call"><call_event jid="500@g.ombrix.net" event_type="started"/></notification>)"},
       {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new core for each case, since most cases reuse the call ID N1 and a leftover row would
    // change how the next start is handled.
    testing::SyncCore c{FillCallChats};
    const std::vector<platform::log::Field> none;
    size_t from = 0;
    for (const auto& text : tc.notes) {
      // What the earlier notes emitted reaches the host first, so that only
      // the last note's events count.
      c.EventsSince(0);
      // Overwritten for each note, so after the loop it marks the point just before the last one.
      from = c.Mark();
      c.peer().callNotificationHook(platform::log::Record{platform::log::Level::kDebug, text, &none, &none});
    }
    std::vector<std::string> names;
    // An event's text opens with its quoted name. For "message" the closing quote is at index 8,
    // so 7 characters are taken from index 1.
    for (const auto& e : c.EventsSince(from)) names.push_back(e.substr(1, e.find('"', 1) - 1));
    EXPECT_EQ(names, tc.events);
    // Looks at each chat that FillCallChats creates, so a record filed under the wrong one is
    // noticed as well.
    for (const char* chat : {"500", "7", "1"}) {
      auto all = c.store().AllMessages(chat);
      if (tc.want.thread != chat) {
        EXPECT_THAT(all, IsEmpty()) << chat;
        continue;
      }
      // One row even after a start and an end, which shows that the second note updated the first
      // one's record. It is fatal because all[0] is read next.
      ASSERT_EQ(all.size(), 1u);
      const auto& m = all[0];
      EXPECT_EQ(m.ID, tc.want.id);
      // The expected sender "7.0:2" is the actor's address cut at the '@', with the part after the
      // dot kept.
      EXPECT_EQ(m.SenderID, tc.want.sender);
      EXPECT_EQ(m.Timestamp, tc.want.time);
      EXPECT_EQ(m.Text, "");
      EXPECT_FALSE(m.IsSystem);
      ASSERT_EQ(m.Attachments.size(), 1u);
      EXPECT_EQ(m.Attachments[0].id, tc.want.id);
      EXPECT_EQ(m.Attachments[0].kind, "call");
      ASSERT_TRUE(m.Attachments[0].call);
      // Compares the JSON text, so field order counts and so does leaving out empty fields: the
      // expected text for a started call has no duration, and none has a durationText.
      EXPECT_EQ(platform::json::Marshal(*m.Attachments[0].call).value_or("?"), tc.want.call);
      auto t = c.store().GetThread(chat);
      EXPECT_EQ(t->Snippet, tc.want.snippet);
      // The chat's activity is the call's start, not its end: a call that ended at kT0 + 65'000
      // still leaves kT0 here.
      EXPECT_EQ(t->LastActivity, tc.want.time);
    }
  }
}

// Sends the same text at four levels, so the level alone decides whether a record is made.
TEST(CallLogTest, OnlyDebugRecordsReachTheCallLog) {
  testing::SyncCore c{FillCallChats};
  const std::vector<platform::log::Field> none;
  const std::string text = Note().Text();
  for (auto level : {platform::log::Level::kInfo, platform::log::Level::kWarn, platform::log::Level::kTrace}) {
    c.peer().callNotificationHook(platform::log::Record{level, text, &none, &none});
  }
  // Checked before the debug record goes in; afterwards the row would exist and prove nothing
  // about the other levels.
  EXPECT_FALSE(c.store().GetMessage("call.N1"));
  c.peer().callNotificationHook(platform::log::Record{platform::log::Level::kDebug, text, &none, &none});
  EXPECT_TRUE(c.store().GetMessage("call.N1"));
  // Relies on the handler logging call and outcome next to each other, in this order.
  EXPECT_THAT(c.Log(), HasSubstr(R"("call":"N1","outcome":"started")"));
}

// A bad duration must leave two traces in the log: the general message and the parser's error
// naming the attribute.
TEST(CallLogTest, UnreadableNotificationsAreLogged) {
  testing::SyncCore c{FillCallChats};
  const std::vector<platform::log::Field> none;
  const std::string text = Note().Duration("x").Text();
  c.peer().callNotificationHook(platform::log::Record{platform::log::Level::kDebug, text, &none, &none});
  EXPECT_THAT(c.Log(), HasSubstr("Unreadable call notification"));
  EXPECT_THAT(c.Log(), HasSubstr("duration is not an integer"));
}

TEST(CallNotificationTest, Decoding) {
  // The negative time shows that the parser accepts any integer and does no range check of its
  // own.
  auto n = parseCallNotification(
      Note().Id("N2").Type("ended").Parent("N1").Duration("65").Time(-5).Actor("7@zdr").Text());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->RootType, "dv:call");
  EXPECT_EQ(n->ID, "N2");
  // The parent wins over the notification's own ID, N2.
  EXPECT_EQ(n->CallID(), "N1");
  EXPECT_EQ(n->Event.CallType, "video");
  EXPECT_EQ(n->Event.Duration, 65);
  EXPECT_EQ(n->Event.Actor, "7@zdr");
  EXPECT_EQ(n->Event.Time, -5);
  EXPECT_EQ(n->Event.Type, "ended");
  EXPECT_EQ(n->Event.JID, "500@g.ombrix.net");
  // Escaped attribute values come back as they were.
  auto escaped = parseCallNotification(R"(<notification id="a&amp;b&quot;" type="dv:call"/>)");
  ASSERT_TRUE(escaped);
  // With no parent_id, CallID falls back to the unescaped id. The XML has no call_event child
  // either, so the duration checked next is the default 0.
  EXPECT_EQ(escaped->CallID(), "a&b\"");
  EXPECT_EQ(escaped->Event.Duration, 0);
  // Empty text is an error, not a notification with empty fields.
  EXPECT_FALSE(parseCallNotification(""));
}

}  // namespace
}  // namespace core
