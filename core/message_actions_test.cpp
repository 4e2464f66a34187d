/*
 * Drives reactions, edits, unsends and pins through the core's JSON requests and checks what
 * leaves, what is stored and which events come out. A shared fixture seeds the store with plain
 * and encrypted chats and swaps in a recording encrypted client, while protocol tasks are read
 * back from the fake protocol client. Tests script either side through its `answer` or `execute`
 * hook to play a refusal, a failure or a reply table. The key rules are also tested directly on
 * changeTarget, without a core.
 */
#include "core/message_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/recording_e2ee_test.h"
#include "core/store.h"
#include "core/sync_test_util_test.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::AddRow;
using testing::NewTable;
using testing::RecordingE2EE;
using testing::SyncCore;

// An empty `oxChat` is what makes a message fall back to the task road. The timestamp of 500
// differs from the clock's 1000, so a record that took the message's time instead of the current
// one would show up.
messageRow Message(const std::string& id, const std::string& thread, const std::string& sender,
                   const std::string& oxChat, const std::string& oxSender, const std::string& text = "hello") {
  messageRow m;
  m.ID = id;
  m.ThreadID = thread;
  m.SenderID = sender;
  m.Timestamp = 500;
  m.Text = text;
  m.OXChat = oxChat;
  m.OXSender = oxSender;
  return m;
}

// Chat 10 is plain, while 20 and 21 have encrypted types; 21 has a group address. The user is
// "42", so "mid.own" is the only seeded message of their own.
void FillActionChats(Store& s) {
  s.EnsureThread("10", 1, "inbox");
  s.EnsureThread("20", 15, "inbox");
  s.EnsureThread("21", 16, "inbox");
  for (const char* id : {"7", "10", "20", "21"}) s.UpsertContact(id, std::string("Person ") + id, std::string("http://p/") + id);
  s.PutMessage(Message("mid.plain", "10", "7", "", ""));
  s.PutMessage(Message("mid.ox", "20", "7", "20@zdr", "7@zdr"));
  s.PutMessage(Message("mid.own", "20", "42", "20@zdr", "42@zdr"));
  s.PutMessage(Message("mid.group", "21", "7", "21@g.ombrix.net", "7@zdr"));
  // An encrypted chat's message that came through the service's tables.
  s.PutMessage(Message("mid.noox", "20", "7", "", ""));
}

// The store is filled while `c` is built, before the constructor body hands over the recording
// client. The test keeps its own pointer to that client to read what was sent and to script
// answers.
struct ActionTest : ::testing::Test {
  SyncCore c{FillActionChats};
  std::shared_ptr<RecordingE2EE> e2ee = std::make_shared<RecordingE2EE>();
  ActionTest() { c.peer().setE2EEClient(e2ee); }

  // One request; gives the events it caused, the response last.
  std::vector<std::string> Request(const std::string& method, const std::string& params) {
    // Marked before the request, so events left from seeding or earlier requests are not counted.
    // The response is appended last, which is why tests read it with `ev.back()`.
    size_t from = c.Mark();
    std::string response = c.Request(R"({"id":5,"method":"messages.)" + method + R"(","params":)" + params + "}");
    auto ev = c.EventsSince(from);
    ev.push_back(response);
    return ev;
  }
};

// Compared as a whole string, so its id has to match the 5 that Request sends.
constexpr const char* kOK = R"({"type":"response","id":5,"result":{}})";

// Covers both inputs of the choice: the type of the chat and whether the message has an encrypted
// address. "mid.noox" sits in an encrypted chat and still goes out as a task.
TEST_F(ActionTest, EachActionTakesTheRoadOfItsChatAndMessage) {
  const struct {
    const char* method;
    const char* params;
    const char* road;  // "e2ee" or the task's label
  } cases[] = {
      {"react", R"({"threadID":"20","messageID":"mid.ox","emoji":"👍"})", "e2ee"},
      {"react", R"({"threadID":"20","messageID":"mid.noox","emoji":"👍"})", "29"},
      {"react", R"({"threadID":"10","messageID":"mid.plain","emoji":"👍"})", "29"},
      {"edit", R"({"threadID":"20","messageID":"mid.own","text":"fixed"})", "e2ee"},
      {"edit", R"({"threadID":"10","messageID":"mid.plain","text":"fixed"})", "742"},
      {"unsend", R"({"threadID":"21","messageID":"mid.group"})", "e2ee"},
      {"unsend", R"({"threadID":"20","messageID":"mid.noox"})", "33"},
      {"unsend", R"({"threadID":"10","messageID":"mid.plain"})", "33"},
      // The message's own chat is not checked, only the named chat's type.
      {"react", R"({"threadID":"10","messageID":"mid.ox","emoji":"👍"})", "29"},
  };
  for (const auto& k : cases) {
    // All cases share one core and its recorders, so each is judged by how much the counts grow,
    // not by their totals.
    const size_t sentBefore = e2ee->AllSent().size();
    const size_t tasksBefore = c.client->Tasks().size();
    auto ev = Request(k.method, k.params);
    EXPECT_EQ(ev.back(), kOK) << k.method << " " << k.params;
    const size_t sent = e2ee->AllSent().size() - sentBefore;
    auto tasks = c.client->Tasks();
    std::vector<std::string> newTasks(tasks.begin() + static_cast<long>(tasksBefore), tasks.end());
    // Converted to std::string to compare the characters; two `const char*` would compare
    // addresses.
    if (std::string(k.road) == "e2ee") {
      EXPECT_EQ(sent, 1u) << k.params;
      EXPECT_TRUE(newTasks.empty()) << k.params << ::testing::PrintToString(newTasks);
    } else {
      EXPECT_EQ(sent, 0u) << k.params;
      ASSERT_EQ(newTasks.size(), 1u) << k.params << ::testing::PrintToString(newTasks);
      // The added space ends the label, so "29" cannot match a task whose label merely begins with
      // those digits.
      EXPECT_TRUE(newTasks[0].starts_with(std::string(k.road) + " ")) << newTasks[0];
    }
  }
}

// Sends one record of each kind, then reads them back in order: a reaction in a group, an edit of
// the user's own message and an unsend in a one-to-one chat.
TEST_F(ActionTest, EncryptedRecordsNameTheMessageAndLetTheTransportPickTheID) {
  Request("react", R"({"threadID":"21","messageID":"mid.group","emoji":"❤"})");
  Request("edit", R"({"threadID":"20","messageID":"mid.own","text":"fixed"})");
  Request("unsend", R"({"threadID":"20","messageID":"mid.ox"})");
  auto sent = e2ee->AllSent();
  // Stops the test on a wrong count, since the lines below index up to `sent[2]`.
  ASSERT_EQ(sent.size(), 3u);

  EXPECT_EQ(sent[0].to.String(), "21@g.ombrix.net");
  ASSERT_TRUE(sent[0].record.payload().content().has_reactionmessage());
  const auto& reaction = sent[0].record.payload().content().reactionmessage();
  EXPECT_EQ(reaction.text(), "❤");
  // The clock is not advanced in this test, so both timestamps are its starting value of 1000.
  EXPECT_EQ(reaction.sendertimestampms(), 1000);
  EXPECT_EQ(reaction.key().remotejid(), "21@g.ombrix.net");
  EXPECT_EQ(reaction.key().id(), "mid.group");
  EXPECT_EQ(reaction.key().participant(), "7@zdr");

  EXPECT_EQ(sent[1].to.String(), "20@zdr");
  ASSERT_TRUE(sent[1].record.payload().content().has_editmessage());
  const auto& edit = sent[1].record.payload().content().editmessage();
  EXPECT_EQ(edit.message().text(), "fixed");
  EXPECT_EQ(edit.timestampms(), 1000);
  // Presence is asserted apart from the value, because an unset bool would also read as false and
  // hide which of the two went wrong.
  ASSERT_TRUE(edit.key().has_fromme());
  EXPECT_TRUE(edit.key().fromme());
  EXPECT_FALSE(edit.key().has_participant());

  ASSERT_TRUE(sent[2].record.payload().has_applicationdata() &&
              sent[2].record.payload().applicationdata().has_revoke());
  EXPECT_EQ(sent[2].record.payload().applicationdata().revoke().key().id(), "mid.ox");
  // An unsend travels as application data, unlike reactions and edits, which are content.
  EXPECT_FALSE(sent[2].record.payload().has_content());

  for (const auto& s : sent) {
    // An empty id leaves the choice of one to the transport; the changed message's id appears only
    // inside the key.
    EXPECT_TRUE(s.id.empty());
    EXPECT_FALSE(s.metadata);
  }
}

// The two fields are independent: the sender decides `fromMe` and the chat's server decides
// `participant`, so the user's own group message has both and another's one-to-one message has
// neither.
TEST(MessageKey, FromMeAndParticipantFollowSenderAndChat) {
  const struct {
    const char* name;
    messageRow message;
    std::optional<bool> fromMe;
    std::optional<std::string> participant;
  } cases[] = {
      {"own, one-to-one", Message("m1", "20", "42", "20@zdr", "42@zdr"), true, std::nullopt},
      {"other's, one-to-one", Message("m2", "20", "7", "20@zdr", "7@zdr"), std::nullopt, std::nullopt},
      {"other's, group", Message("m3", "21", "7", "21@g.ombrix.net", "7.0:2@zdr"), std::nullopt, "7.0:2@zdr"},
      {"own, group", Message("m4", "21", "42", "21@g.ombrix.net", "42@zdr"), true, "42@zdr"},
      {"default user server", Message("m5", "20", "7", "7@s.ombrix.net", "7@s.ombrix.net"), std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    // A blank chat row is enough, as oxKey reads only the message.
    changeTarget t{threadRow{}, k.message};
    const OXCommon::MessageKey key = t.oxKey("42");
    EXPECT_EQ(key.remotejid(), k.message.OXChat) << k.name;
    EXPECT_EQ(key.id(), k.message.ID) << k.name;
    // Absent, not false, for others' messages; absent outside groups.
    EXPECT_EQ(key.has_fromme() ? std::optional(key.fromme()) : std::nullopt, k.fromMe) << k.name;
    EXPECT_EQ(key.has_participant() ? std::optional(key.participant()) : std::nullopt, k.participant) << k.name;
  }
}

// The rows with chat 99 name messages that exist, and the "mid.none" rows name chats that exist,
// so each failure has a single cause.
TEST_F(ActionTest, UnknownChatOrMessageFailsBeforeAnythingIsSent) {
  const struct {
    const char* method;
    const char* params;
    const char* error;
  } cases[] = {
      {"react", R"({"threadID":"99","messageID":"mid.ox","emoji":"x"})", "unknown thread 99"},
      {"react", R"({"threadID":"20","messageID":"mid.none","emoji":"x"})", "unknown message mid.none"},
      {"edit", R"({"threadID":"10","messageID":"mid.none","text":"x"})", "unknown message mid.none"},
      {"unsend", R"({"threadID":"99","messageID":"mid.plain"})", "unknown thread 99"},
      {"setPinned", R"({"threadID":"10","messageID":"mid.none","pinned":true})", "unknown message mid.none"},
  };
  for (const auto& k : cases) {
    auto ev = Request(k.method, k.params);
    // ElementsAre with one entry also proves that no event came before the error response.
    EXPECT_THAT(ev, ElementsAre(std::string(R"({"type":"response","id":5,"error":")") + k.error + "\"}")) << k.params;
  }
  EXPECT_TRUE(e2ee->AllSent().empty());
  EXPECT_TRUE(c.client->Tasks().empty());
}

// The second request depends on the first: removal is only visible because a reaction is already
// stored.
TEST_F(ActionTest, EncryptedReactionIsStoredOnceSentAndAnEmptyEmojiRemovesIt) {
  auto ev = Request("react", R"({"threadID":"20","messageID":"mid.ox","emoji":"👍"})");
  ASSERT_EQ(ev.size(), 2u) << ::testing::PrintToString(ev);
  EXPECT_TRUE(ev[0].starts_with(R"("message","data":{"id":"mid.ox",)")) << ev[0];
  EXPECT_THAT(ev[0], HasSubstr(R"("reactions":[{"senderID":"42","emoji":"👍","timestamp":1000}])"));
  EXPECT_EQ(c.store().Reaction("mid.ox", "42"), "👍");

  ev = Request("react", R"({"threadID":"20","messageID":"mid.ox","emoji":""})");
  // `removed` refers into this vector, so it has to be a named local that outlives the checks
  // below.
  const auto all = e2ee->AllSent();
  const auto& removed = all.back().record.payload().content();
  ASSERT_TRUE(removed.has_reactionmessage());
  EXPECT_TRUE(removed.reactionmessage().has_text());  // written, empty
  EXPECT_EQ(removed.reactionmessage().text(), "");
  EXPECT_EQ(c.store().Reaction("mid.ox", "42"), "");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_THAT(ev[0], HasSubstr(R"("reactions":[])"));
}

TEST_F(ActionTest, RefusedEncryptedSendsChangeNothing) {
  // Fails every send, so all three actions stop at the same point, between sending and storing.
  e2ee->answer = [](size_t, const RecordingE2EE::Sent&) -> platform::Result<SendResult> {
    return platform::Fail("timed out waiting for message send response");
  };
  const std::string err = R"({"type":"response","id":5,"error":"timed out waiting for message send response"})";
  EXPECT_THAT(Request("react", R"({"threadID":"20","messageID":"mid.ox","emoji":"x"})"), ElementsAre(err));
  EXPECT_THAT(Request("edit", R"({"threadID":"20","messageID":"mid.ox","text":"new"})"), ElementsAre(err));
  EXPECT_THAT(Request("unsend", R"({"threadID":"20","messageID":"mid.ox"})"), ElementsAre(err));
  auto row = c.store().GetMessage("mid.ox");
  // Each field belongs to one action: the text and `IsEdited` to the edit, `IsUnsent` to the
  // unsend, and the reaction below to the react request.
  EXPECT_EQ(row->Text, "hello");
  EXPECT_FALSE(row->IsUnsent);
  EXPECT_FALSE(row->IsEdited);
  EXPECT_EQ(c.store().Reaction("mid.ox", "42"), "");
}

// The encrypted road stores the reaction itself; here the fake reply has to bring the row that
// does it.
TEST_F(ActionTest, ReactionTaskCarriesTheActorAndStoresNothingBeforeTheReply) {
  // Runs inside ExecuteTasks, which makes it the one place to look at the store after the request
  // has begun and before the reply is handled.
  c.client->execute = [this]() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
    // Nothing is stored while the task is out.
    EXPECT_EQ(c.store().Reaction("mid.plain", "42"), "");
    auto t = NewTable();
    AddRow(*t, t->KSUpsertReaction, [](auto& r) {
      r.ThreadKey = 10;
      r.TimestampMs = 3000;
      r.MessageId = "mid.plain";
      r.ActorId = 42;
      r.Reaction = "😮";
    });
    return t;
  };
  auto ev = Request("react", R"({"threadID":"10","messageID":"mid.plain","emoji":"😮"})");
  EXPECT_EQ(ev.back(), kOK);
  auto tasks = c.client->Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  // The comma closes the number, so 10 cannot match a longer key such as 100.
  EXPECT_THAT(tasks[0], HasSubstr(R"("thread_key":10,)"));
  EXPECT_THAT(tasks[0], HasSubstr(R"("message_id":"mid.plain")"));
  EXPECT_THAT(tasks[0], HasSubstr(R"("actor_id":42,)"));
  EXPECT_THAT(tasks[0], HasSubstr(R"("reaction":"😮")"));
  EXPECT_THAT(tasks[0], HasSubstr(R"("sync_group":1)"));
  EXPECT_THAT(tasks[0], HasSubstr(R"("send_attribution":65537)"));
  // Stored from the reply's KSUpsertReaction row, whose ActorId of 42 is the user.
  EXPECT_EQ(c.store().Reaction("mid.plain", "42"), "😮");
}

// An edit is refused only by a row for the same message with another text. A reply with no edit
// row, or with one for "mid.other", lets "fixed" through.
TEST_F(ActionTest, AnEditTheServiceAnswersWithTheOldTextIsRefused) {
  const struct {
    const char* name;
    std::function<void(parlox::table::KSTable&)> reply;
    bool accepted;
  } cases[] = {
      {"old text echoed", [](auto& t) {
         AddRow(t, t.KSEditMessage, [](auto& r) { r.MessageID = "mid.plain"; r.Text = "hello"; });
       }, false},
      {"new text echoed", [](auto& t) {
         AddRow(t, t.KSEditMessage, [](auto& r) { r.MessageID = "mid.plain"; r.Text = "fixed"; });
       }, true},
      {"no edit row", [](auto&) {}, true},
      {"another message's row", [](auto& t) {
         AddRow(t, t.KSEditMessage, [](auto& r) { r.MessageID = "mid.other"; r.Text = "x"; });
       }, true},
  };
  for (const auto& k : cases) {
    // Puts the text back to "hello", since an accepted case before this one has left "fixed" in
    // the store.
    c.store().PutMessage(Message("mid.plain", "10", "7", "", ""));
    // Captures the loop's `k` by reference, so it is valid only during this pass; the next pass
    // installs a new one before sending.
    c.client->execute = [&]() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
      auto t = NewTable();
      k.reply(*t);
      return t;
    };
    auto ev = Request("edit", R"({"threadID":"10","messageID":"mid.plain","text":"fixed"})");
    auto row = c.store().GetMessage("mid.plain");
    if (k.accepted) {
      EXPECT_EQ(ev.back(), kOK) << k.name;
      EXPECT_EQ(row->Text, "fixed") << k.name;
      EXPECT_TRUE(row->IsEdited) << k.name;
      // Guards the index `ev.size() - 2`, the event just before the response. A lower bound is
      // used because other events may come earlier.
      ASSERT_GE(ev.size(), 2u) << k.name;
      EXPECT_TRUE(ev[ev.size() - 2].starts_with(R"("message","data":{"id":"mid.plain",)")) << k.name;
    } else {
      EXPECT_THAT(ev, ElementsAre(R"({"type":"response","id":5,"error":"Zedadorad didn't accept the edit"})")) << k.name;
      EXPECT_EQ(row->Text, "hello") << k.name;
      EXPECT_FALSE(row->IsEdited) << k.name;
    }
  }
}

// Uses a message with both text and an attachment, so that clearing each of them can be seen.
TEST_F(ActionTest, UnsendEmptiesTheMessageAndAnnouncesOnlyTheMessage) {
  messageRow withPicture = Message("mid.pic", "10", "7", "", "", "look");
  withPicture.Attachments.push_back(storedAttachment{});
  withPicture.Attachments.back().id = "a1";
  withPicture.Attachments.back().kind = "image";
  c.store().PutMessage(withPicture);
  auto ev = Request("unsend", R"({"threadID":"10","messageID":"mid.pic"})");
  // Two entries are the message's event and the response, which leaves no room for an event about
  // the chat.
  ASSERT_EQ(ev.size(), 2u) << ::testing::PrintToString(ev);
  EXPECT_TRUE(ev[0].starts_with(R"("message","data":{"id":"mid.pic",)")) << ev[0];
  EXPECT_THAT(ev[0], HasSubstr(R"("isUnsent":true)"));
  auto row = c.store().GetMessage("mid.pic");
  EXPECT_EQ(row->Text, "");
  EXPECT_TRUE(row->Attachments.empty());
  EXPECT_TRUE(row->IsUnsent);
}

// Covers the task road's error return: with the socket failing, neither unsend nor edit may reach
// the store, and the error text is passed on unchanged.
TEST_F(ActionTest, AFailedTaskLeavesTheMessageAsItWas) {
  c.client->execute = []() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
    return platform::Fail("socket closed");
  };
  const std::string err = R"({"type":"response","id":5,"error":"socket closed"})";
  EXPECT_THAT(Request("unsend", R"({"threadID":"10","messageID":"mid.plain"})"), ElementsAre(err));
  EXPECT_THAT(Request("edit", R"({"threadID":"10","messageID":"mid.plain","text":"x"})"), ElementsAre(err));
  auto row = c.store().GetMessage("mid.plain");
  EXPECT_EQ(row->Text, "hello");
  EXPECT_FALSE(row->IsUnsent);
}

// The steps build on each other and must stay in order, as each expected list starts from the pins
// the step before left behind.
TEST_F(ActionTest, PinsAreKeptNewestFirstInTheAppDatabaseOnly) {
  c.store().PutMessage(Message("mid.b", "10", "7", "", ""));
  auto pin = [&](const char* id, bool pinned) {
    // Moves time on by a second before each request, so no two pins share a timestamp and newest
    // first has one answer.
    c.clock->Advance(std::chrono::seconds(1));
    return Request("setPinned", std::string(R"({"threadID":"10","messageID":")") + id + R"(","pinned":)" +
                                    (pinned ? "true" : "false") + "}");
  };
  const struct {
    const char* id;
    bool pinned;
    std::vector<std::string> want;
    bool chatChanged = true;  // the chat's event comes only when what it shows changed
  } steps[] = {
      {"mid.plain", true, {"mid.plain"}},
      {"mid.b", true, {"mid.b", "mid.plain"}},
      {"mid.plain", true, {"mid.plain", "mid.b"}},  // pinned again: to the front
      {"mid.plain", false, {"mid.b"}},
      {"mid.plain", false, {"mid.b"}, false},  // unpinning what is not pinned changes nothing
      {"mid.b", false, {}},
  };
  for (const auto& s : steps) {
    auto ev = pin(s.id, s.pinned);
    EXPECT_EQ(c.store().PinnedMessageIDs("10"), s.want) << s.id;
    // Three entries are the chat's event, the message's event and the response. The repeated unpin
    // gives two, because the chat's event drops out while the message is still announced.
    ASSERT_EQ(ev.size(), s.chatChanged ? 3u : 2u) << ::testing::PrintToString(ev);
    size_t at = 0;
    if (s.chatChanged) {
      EXPECT_TRUE(ev[0].starts_with(R"("thread","data":{"id":"10",)")) << ev[0];
      if (s.want.empty()) {
        // With no pins left the field is missing from the chat's event, not sent as an empty list.
        EXPECT_THAT(ev[0], Not(HasSubstr("pinnedMessageIDs")));
      } else {
        EXPECT_THAT(ev[0], HasSubstr(R"("pinnedMessageIDs":)" + platform::json::Marshal(s.want).value()));
      }
      ++at;
    }
    // `at` is 1 after a chat event and 0 without one. The closing quote keeps "mid.b" from
    // matching a longer id.
    EXPECT_TRUE(ev[at].starts_with(std::string(R"("message","data":{"id":")") + s.id + "\"")) << ev[at];
    const bool shownPinned = ev[at].find(R"("isPinned":true)") != std::string::npos;
    EXPECT_EQ(shownPinned, s.pinned) << ev[at];
    EXPECT_EQ(ev[at + 1], kOK);
  }
  EXPECT_EQ(c.store().Get("pinned:10"), "");  // the last unpin removed the list
  // After six pin requests neither road has carried anything, so the pins exist only in the store.
  EXPECT_TRUE(c.client->Tasks().empty());
  EXPECT_TRUE(e2ee->AllSent().empty());
  EXPECT_THAT(c.Log(), HasSubstr("Pin stored locally; outbound sync pending a verified task label"));
}

}  // namespace
}  // namespace core
