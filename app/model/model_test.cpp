/*
 * Checks the model records against JSON from two sources: records marshalled by the core, and
 * literals written out in the tests. The conversation and message tests put rows into a temporary
 * core store, project them, marshal the result and decode it into model records, then encode and
 * decode once more to show that nothing is lost. The tests after them need no store; they pin down
 * which input is rejected and with which error path, how absent values are written, how equality
 * and hashing agree, and the exact text of call parameters. The fixture opens a new database for
 * each of its tests, so rows never carry over from one to the next.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "app/model/attachment.h"
#include "app/model/chat.h"
#include "app/model/events.h"
#include "app/model/message.h"
#include "app/model/params.h"
#include "core/api.h"
#include "core/store.h"
#include "platform/json/json.h"

// g++ 12 warns about members left out of designated initializers, which is
// what the records' tests use them for.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace app::model {
namespace {

// The core's own JSON, projected by the core's store from a prepared app.db.
class CoreProjection : public ::testing::Test {
 protected:
  // A fatal assertion here ends SetUp and GoogleTest then skips the test body, so the tests can
  // use store_ without checking it.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "appmodel-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    // Afterwards tmpl holds the name of the directory that was really created.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto s = core::OpenStore((dir_ / "app.db").string());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store goes first, so that it is closed before its database is deleted from under it.
    // TearDown also runs after a failed SetUp, where resetting an empty pointer does nothing.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Uses EXPECT because the ASSERT macros return without a value and so can't be used in a
  // function that returns a string. When marshalling fails, the failure is recorded and the caller
  // goes on with an empty string.
  template <class T>
  static std::string CoreJSON(const T& v) {
    auto text = platform::json::Marshal(v);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  std::filesystem::path dir_;
  std::unique_ptr<core::Store> store_;
};

// Uses one thread with nearly everything set and one with almost nothing, so that both the
// presence and the absence of optional keys are covered.
TEST_F(CoreProjection, ConversationsDecodeWithTheirMembersAndOptionalKeys) {
  core::threadRow group;
  group.ID = "100";
  group.Type = 2;
  group.Name = "Hikers";
  group.AvatarURL = "https://example.test/g.jpg";
  group.Snippet = "see you";
  group.SnippetSenderID = "u2";
  group.LastActivity = 1700000000123;
  // This folder has to arrive as RequestList::mayKnow, while "inbox" on the second thread has to
  // leave requestList absent.
  group.Folder = "pending";
  store_->PutThread(group);
  // The participants added below carry no name of their own; the names they decode with come from
  // these contacts.
  store_->UpsertContact("u2", "Bea Lind", "https://example.test/b.jpg");
  store_->UpsertContact("u3", "Cai Moor", "");
  // The last argument comes back as the participant's readWatermark. The next call passes 0 to
  // cover the participant who has none.
  store_->AddParticipant("100", "u2", "", 1700000000000);
  store_->AddParticipant("100", "u3", "", 0);
  // No message "m1" is stored in this test; the pinned ID must still be listed in the
  // conversation.
  store_->SetPinned("100", "m1", true, 1700000000001);

  core::threadRow direct;
  direct.ID = "200";
  direct.Type = 1;
  direct.LastActivity = 5;
  direct.Folder = "inbox";
  store_->PutThread(direct);

  std::vector<core::apiConversation> coreList;
  // The loop fixes the order of the list, so the checks below can take index 0 as the group and
  // index 1 as the direct chat. Dereferencing GetThread's result relies on both rows having been
  // put above.
  for (const auto& id : {"100", "200"}) coreList.push_back(store_->Conversation(*store_->GetThread(id), "self"));
  std::string json = CoreJSON(coreList);

  auto list = Decode<std::vector<Conversation>>(json);
  ASSERT_TRUE(list.has_value()) << list.error().Text() << "\n" << json;
  ASSERT_EQ(list->size(), 2u);
  const Conversation& g = (*list)[0];
  EXPECT_EQ(g.id, "100");
  EXPECT_EQ(g.name, "Hikers");
  EXPECT_TRUE(g.hasCustomName);
  EXPECT_TRUE(g.isGroup);
  EXPECT_EQ(g.avatarURL, "https://example.test/g.jpg");
  EXPECT_EQ(g.snippetSenderID, "u2");
  EXPECT_EQ(g.lastActivity, 1700000000123);
  EXPECT_EQ(g.requestList, RequestList::mayKnow);
  EXPECT_EQ(g.pinnedMessageIDs, std::vector<std::string>{"m1"});
  EXPECT_FALSE(g.realName.has_value());
  ASSERT_EQ(g.participants.size(), 2u);
  EXPECT_EQ(g.participants[0].name, "Bea Lind");
  EXPECT_EQ(g.participants[0].readWatermark, 1700000000000);
  EXPECT_FALSE(g.participants[1].readWatermark.has_value());  // the core leaves 0 out
  const Conversation& d = (*list)[1];
  EXPECT_FALSE(d.requestList.has_value());
  EXPECT_FALSE(d.avatarURL.has_value());
  EXPECT_FALSE(d.snippetUnsent.has_value());
  EXPECT_FALSE(d.bubbleColors.has_value());

  // Written back and read again, the records are the same.
  auto again = Decode<std::vector<Conversation>>(*Encode(*list));
  ASSERT_TRUE(again.has_value());
  // Comparing whole records also covers the members that have no check of their own above.
  EXPECT_EQ(*again, *list);
}

// Stores three messages, each with a different kind of attachment, and reads them back as one
// page. Beside the attachments, the first message covers mentions and a reaction, and the second
// covers a reply.
TEST_F(CoreProjection, AMessageBatchDecodesEveryAttachmentKindReplyReactionsAndMentions) {
  core::threadRow t;
  t.ID = "100";
  t.Type = 2;
  t.Folder = "inbox";
  store_->PutThread(t);
  // Fills in what the three messages have in common, so each block below shows only what is
  // special about its message.
  auto msg = [](std::string id, int64_t ts) {
    core::messageRow m;
    m.ID = std::move(id);
    m.ThreadID = "100";
    m.SenderID = "u2";
    m.Timestamp = ts;
    m.Status = "sent";
    return m;
  };
  core::messageRow photo = msg("m1", 1000);
  photo.Text = "look 😀 @Bea";
  // The second mention has an empty user ID, which must decode as an absent userID and not as an
  // empty string.
  photo.Mentions = {core::apiMention{10, 4, "u2"}, core::apiMention{0, 4, ""}};
  core::storedAttachment img;
  img.id = "a1";
  img.kind = "image";
  img.url = "https://example.test/p.jpg";
  img.width = 640;
  img.height = 480;
  photo.Attachments.push_back(img);
  store_->PutMessage(photo);
  store_->SetReaction("m1", "u3", "👍", 1100);

  core::messageRow call = msg("m2", 2000);
  core::storedAttachment c;
  c.id = "a2";
  c.kind = "call";
  // The zero and the empty string stand for values the call does not have: a missed call must
  // decode without a duration, not with a duration of 0.
  c.call = core::apiCall{true, "missed", 0, ""};
  call.Attachments.push_back(c);
  // The empty sender must decode as an absent senderID, while the message ID and the text are
  // kept.
  call.ReplyTo = core::apiReply{"m1", "", "look"};
  store_->PutMessage(call);

  core::messageRow place = msg("m3", 3000);
  core::storedAttachment loc;
  loc.id = "a3";
  loc.kind = "location";
  loc.location = core::apiLocation{47, 19, "Café", "", true};
  place.Attachments.push_back(loc);
  store_->PutMessage(place);

  // The checks below rely on the page running from oldest to newest: m1 at 1000, m2 at 2000, m3 at
  // 3000. The trailing true is what hasMore must read as.
  auto page = core::apiMessagesPage{store_->APIMessages(store_->ListMessages("100", 0, 50), "self"), true};
  std::string json = CoreJSON(page);
  auto decoded = Decode<MessageBatch>(json);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text() << "\n" << json;
  ASSERT_EQ(decoded->messages.size(), 3u);
  EXPECT_TRUE(decoded->hasMore);
  const ChatMessage& m1 = decoded->messages[0];
  EXPECT_EQ(m1.status, ChatMessage::Status::sent);
  ASSERT_EQ(m1.attachments.size(), 1u);
  EXPECT_EQ(m1.attachments[0].kind, Attachment::Kind::image);
  EXPECT_EQ(m1.attachments[0].width, 640);
  EXPECT_FALSE(m1.attachments[0].filename.has_value());
  ASSERT_EQ(m1.reactions.size(), 1u);
  EXPECT_EQ(m1.reactions[0].emoji, "👍");
  ASSERT_TRUE(m1.mentions.has_value());
  ASSERT_EQ(m1.mentions->size(), 2u);
  EXPECT_EQ((*m1.mentions)[1].userID, std::nullopt);
  EXPECT_FALSE(m1.pendingID.has_value());
  EXPECT_FALSE(m1.isPinned.has_value());
  const ChatMessage& m2 = decoded->messages[1];
  ASSERT_TRUE(m2.attachments[0].call.has_value());
  EXPECT_EQ(m2.attachments[0].call->outcome, Attachment::Call::Outcome::missed);
  EXPECT_FALSE(m2.attachments[0].call->duration.has_value());
  ASSERT_TRUE(m2.replyTo.has_value());
  EXPECT_FALSE(m2.replyTo->senderID.has_value());
  EXPECT_FALSE(m2.mentions.has_value());
  const auto& l = decoded->messages[2].attachments[0].location;
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->latitude, 47.0);  // an integer coordinate reads as a floating-point number
  EXPECT_EQ(l->live, true);
  EXPECT_FALSE(l->address.has_value());

  auto again = Decode<MessageBatch>(*Encode(*decoded));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *decoded);
}

// Feeds the core's own event records to the model's event types. It uses the fixture for CoreJSON
// and leaves the store alone.
TEST_F(CoreProjection, TheCoresEventRecordsDecode) {
  core::apiState st;
  st.state = "connected";
  st.account = core::apiAccount{"u1", "Ada", ""};
  // The envelope is written by hand around the core's record, because DecodeMember reads only the
  // value under "data". The keys "type" and "event" don't have to match any member of StateEvent.
  auto state = DecodeMember<StateEvent>(R"({"type":"event","event":"state","data":)" + CoreJSON(st) + "}", "data");
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->state, ConnectionState::connected);
  ASSERT_TRUE(state->account.has_value());
  EXPECT_FALSE(state->account->avatarURL.has_value());
  EXPECT_FALSE(state->error.has_value());

  // An outcome carries either the new message ID or an error. The core holds the missing one as an
  // empty string, and the model must see it as absent, so a caller can tell the two outcomes apart
  // by which optional is set.
  core::apiPendingResolvedEvent ok{"100", "pending:1", "m9", ""};
  auto resolved = Decode<PendingResolvedEvent>(CoreJSON(ok));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->messageID, "m9");
  EXPECT_FALSE(resolved->error.has_value());
  core::apiPendingResolvedEvent failed{"100", "pending:1", "", "send failed"};
  resolved = Decode<PendingResolvedEvent>(CoreJSON(failed));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_FALSE(resolved->messageID.has_value());
  EXPECT_EQ(resolved->error, "send failed");
}

// Reading rules, one row per case: the record, the JSON, and the error's text
// (empty: reads fine).
struct ReadCase {
  const char* what;
  // Hides the record type behind one signature, so rows for different records fit in a single
  // vector.
  std::function<platform::Status(std::string_view)> read;
  // Takes three forms: null for a minimal valid conversation, a name that is looked up in the map
  // of longer texts, or else the JSON itself.
  const char* json;
  // Matched as a part of the full error text, so a row may give just its beginning, such as
  // "status: not a case" without the text that was rejected.
  const char* error;
};
// Wraps Decode for one record type, dropping the decoded value and passing on only success or the
// error.
template <class T>
std::function<platform::Status(std::string_view)> As() {
  return [](std::string_view s) -> platform::Status {
    auto r = Decode<T>(s);
    if (!r) return platform::Fail(r.error());
    return platform::Ok();
  };
}

// The inside of a conversation object, without braces and without "participants", so that a case
// can leave that required key out or give it a bad value.
constexpr const char* kConv =
    R"("id":"1","name":"A","hasCustomName":false,"snippet":"","lastActivity":1,"unreadCount":0,)"
    R"("isGroup":false,"isEncrypted":false,"isMuted":false,"isMarketplace":false)";
// The same for a message: "attachments" and "reactions" are left for each case to add.
constexpr const char* kMsg =
    R"("id":"m","threadID":"1","senderID":"u","isFromMe":false,"isSystem":false,"text":"","timestamp":1,)"
    R"("status":"sent","isUnsent":false,"isEdited":false)";

// Adds the braces. A non-empty extra must begin with a comma, since the base ends without one:
// With(kConv, "") is a conversation that lacks only "participants", while R"(,"participants":[])"
// makes it complete.
std::string With(const char* base, std::string extra) { return std::string("{") + base + extra + "}"; }

// Runs every row through one loop. For an optional member a missing key and null both mean absent;
// for a required one both are errors, and the error texts tell them apart.
TEST(Reading, RequiredOptionalAndTypeRules) {
  // Errors carry the path to the bad value. In the list row the first conversation is valid and
  // the second has a participant without a name, so the error must read "[1].participants[0].name"
  // and the whole list must fail.
  const std::vector<ReadCase> cases = {
      {"optional keys missing", As<Conversation>(), nullptr, ""},
      {"optional keys null", As<Conversation>(), "conv-null", ""},
      {"participants null", As<Conversation>(), "conv-participants-null", "participants: value null"},
      {"participants missing", As<Conversation>(), "conv-no-participants", "participants: key missing"},
      {"requestList spam", As<Conversation>(), "conv-spam", ""},
      {"requestList other", As<Conversation>(), "conv-other", "requestList: not a case: \"other\""},
      {"unreadCount text", As<Conversation>(), "conv-unread-text", "unreadCount: wrong type"},
      {"bad participant fails the list", As<std::vector<Conversation>>(), "list-bad-participant",
       "[1].participants[0].name: key missing"},
      {"watermark 0 is present", As<Participant>(), R"({"id":"u","name":"N","readWatermark":0})", ""},
      {"key case matters", As<Participant>(), R"({"ID":"u","name":"N"})", "id: key missing"},
      {"message minimal", As<ChatMessage>(), "msg", ""},
      {"attachments null", As<ChatMessage>(), "msg-attachments-null", "attachments: value null"},
      {"status unknown", As<ChatMessage>(), "msg-status", "status: not a case"},
      {"reply without text", As<ChatMessage>(), "msg-reply-no-text", "replyTo.text: key missing"},
      {"unknown attachment kind", As<MessageBatch>(), "page-bad-kind", "messages[0].attachments[0].kind: not a case"},
      {"attachment id and kind only", As<Attachment>(), R"({"id":"a","kind":"file"})", ""},
      {"non-whole width", As<Attachment>(), R"({"id":"a","kind":"image","width":1.5})", "width: wrong type"},
      {"call without outcome", As<Attachment::Call>(), R"({"isVideo":true})", "outcome: key missing"},
      {"poll without options", As<Poll>(), R"({"id":"p"})", "options: key missing"},
      {"option without voters", As<Poll::Option>(), R"({"id":"o","text":"t","voteCount":0,"percent":0})",
       "voters: key missing"},
      {"poll with empty lists", As<Poll>(),
       R"({"id":"p","options":[{"id":"o","text":"t","voteCount":0,"percent":0,"voters":[]}]})", ""},
      {"state unknown", As<StateEvent>(), R"({"state":"asleep"})", "state: not a case"},
      {"state connecting only", As<StateEvent>(), R"({"state":"connecting"})", ""},
      {"account without name", As<StateEvent>(), R"({"state":"connected","account":{"id":"u"}})",
       "account.name: key missing"},
      {"presence without lastSeen", As<PresenceEvent>(), R"({"userID":"u","isOnline":true})", "lastSeen: key missing"},
      {"typing as text", As<TypingEvent>(), R"({"threadID":"t","senderID":"u","isTyping":"true"})",
       "isTyping: wrong type"},
      {"page without hasMore", As<MessageBatch>(), R"({"messages":[]})", "hasMore: key missing"},
      {"empty page", As<MessageBatch>(), R"({"messages":[],"hasMore":false})", ""},
      {"fetch result", As<FetchOlderResult>(), R"({"fetched":0,"hasMore":true})", ""},
      {"not an object", As<Participant>(), R"(["u"])", "wrong type (want object"},
  };
  // Longer inputs, kept apart so that the table above stays readable. Some extras repeat a key of
  // the base text: "conv-unread-text" has unreadCount as 0 and then as "1", and "msg-status" has
  // "sent" and then "queued". These rows count on the later value being the one that is judged.
  const std::map<std::string, std::string> named = {
      {"conv-null", With(kConv, R"(,"participants":[],"realName":null,"avatarURL":null,"snippetSenderID":null,)"
                                R"("snippetUnsent":null,"requestList":null,"bubbleColors":null,"quickEmoji":null,)"
                                R"("pinnedMessageIDs":null)")},
      {"conv-participants-null", With(kConv, R"(,"participants":null)")},
      {"conv-no-participants", With(kConv, "")},
      {"conv-spam", With(kConv, R"(,"participants":[],"requestList":"spam")")},
      {"conv-other", With(kConv, R"(,"participants":[],"requestList":"other")")},
      {"conv-unread-text", With(kConv, R"(,"participants":[],"unreadCount":"1")")},
      {"list-bad-participant", "[" + With(kConv, R"(,"participants":[])") + "," +
                                   With(kConv, R"(,"participants":[{"id":"u"}])") + "]"},
      {"msg", With(kMsg, R"(,"attachments":[],"reactions":[])")},
      {"msg-attachments-null", With(kMsg, R"(,"attachments":null,"reactions":[])")},
      {"msg-status", With(kMsg, R"(,"attachments":[],"reactions":[],"status":"queued")")},
      {"msg-reply-no-text", With(kMsg, R"(,"attachments":[],"reactions":[],"replyTo":{"messageID":"x"})")},
      {"page-bad-kind", R"({"hasMore":false,"messages":[)" +
                            With(kMsg, R"(,"reactions":[],"attachments":[{"id":"a","kind":"hologram"}])") + "]}"},
  };
  for (const auto& c : cases) {
    std::string json;
    // Null has to be ruled out before the lookup, because find builds a std::string from the
    // pointer, which is undefined for null.
    if (!c.json) {
      json = With(kConv, R"(,"participants":[])");
    } else if (auto it = named.find(c.json); it != named.end()) {
      json = it->second;
    } else {
      // A text that is not a name in the map is taken as the JSON itself, so a mistyped name would
      // be parsed as input.
      json = c.json;
    }
    auto st = c.read(json);
    if (std::string(c.error).empty()) {
      // The message after the macro is evaluated only when the check fails, so error() is called
      // only when there is one.
      EXPECT_TRUE(st.has_value()) << c.what << ": " << st.error().Text();
    } else {
      // Fatal, because the next line reads the error, which exists only if reading failed. One row
      // that wrongly reads fine therefore also stops the rows after it.
      ASSERT_FALSE(st.has_value()) << c.what;
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << c.what << ": " << st.error().Text();
    }
  }
}

// Compares exact text, so the order of the keys counts as well as which of them appear.
TEST(Writing, AbsentOptionalsAreLeftOutAndPresentOnesWritten) {
  EXPECT_EQ(*Encode(Participant{.id = "u", .name = "N"}), R"({"id":"u","name":"N"})");
  EXPECT_EQ(*Encode(Mention{.offset = 3, .length = 2}), R"({"offset":3,"length":2})");
  // False is a value and not an absence, so "voted" must be written.
  EXPECT_EQ(*Encode(NewPollOption{.text = "Tea", .voted = false}), R"({"text":"Tea","voted":false})");
  Attachment a{.id = "a", .kind = Attachment::Kind::audio};
  // Members that were never set, such as the width and the filename, must not show up as null or
  // 0.
  EXPECT_EQ(*Encode(a), R"({"id":"a","kind":"audio"})");
}

// Changes one thing at a time in a copy and expects it to differ, then checks that equal records
// hash alike, as hashed containers require.
TEST(Equality, EveryFieldCountsAndTheHashAgrees) {
  Conversation c{.id = "1", .name = "A"};
  c.participants = {Participant{.id = "u1", .name = "One"}, Participant{.id = "u2", .name = "Two"}};
  Conversation swapped = c;
  // The same participants in another order make a different conversation; the lists are compared
  // element by element.
  std::swap(swapped.participants[0], swapped.participants[1]);
  EXPECT_NE(c, swapped);
  Conversation read = c;
  // Goes from absent to 5 inside a nested record, so a change deep in the participants must also
  // make the conversations differ.
  read.participants[0].readWatermark = 5;
  EXPECT_NE(c, read);
  Conversation copy = c;
  EXPECT_EQ(c, copy);
  EXPECT_EQ(Hasher{}(c), Hasher{}(copy));

  ChatMessage m{.id = "m"};
  m.reactions = {Reaction{.senderID = "a", .emoji = "1"}, Reaction{.senderID = "b", .emoji = "2"}};
  ChatMessage m2 = m;
  // Reactions are an ordered list too, so swapping them makes the messages differ.
  std::swap(m2.reactions[0], m2.reactions[1]);
  EXPECT_NE(m, m2);

  Attachment::Location zero{.latitude = 0.0, .longitude = 1};
  // 0.0 and -0.0 compare equal though their bits differ. A hash taken from the raw bits would give
  // equal locations different hashes.
  Attachment::Location negZero{.latitude = -0.0, .longitude = 1};
  EXPECT_EQ(zero, negZero);
  EXPECT_EQ(Hasher{}(zero), Hasher{}(negZero));
  // NaN is unequal even to itself, so a location that holds one differs from itself and from its
  // copies. Code that looks for changes by comparing would see one every time.
  Attachment::Location nan{.latitude = std::numeric_limits<double>::quiet_NaN(), .longitude = 1};
  EXPECT_NE(nan, nan);
}

// Labels are wording for display and separate from the JSON texts: the kind written as "audio" is
// labelled "Voice Message".
TEST(Enumerations, TextsLabelsAndCases) {
  EXPECT_EQ(Label(Attachment::Kind::audio), "Voice Message");
  EXPECT_EQ(Label(Attachment::Kind::image), "Photo");
  EXPECT_EQ(Label(Attachment::Kind::location), "Location");
  EXPECT_EQ(FromText<RequestList>("spam"), RequestList::spam);
  // Matching is case-sensitive, and a text that fits no case gives nullopt instead of a default.
  EXPECT_EQ(FromText<RequestList>("Spam"), std::nullopt);
  EXPECT_EQ(ToText(ConnectionState::loggedOut), "loggedOut");
  // The order of this list is fixed here as well as its size.
  EXPECT_EQ(kAllRequestLists.size(), 2u);
  EXPECT_EQ(kAllRequestLists[0], RequestList::mayKnow);
}

// The parameters every method the store sends writes, as one table.
TEST(Params, EncodedParametersOfEveryMethod) {
  struct Row {
    const char* method;
    // Encoded while the table is being built; the loop below checks each result before using it.
    platform::Result<std::string> json;
    const char* want;
  };
  // Has only the two IDs set. Encoded as it is, it gives the parameters of "messages.unsend", with
  // no key for the unset members.
  MessageParams base{.threadID = "t", .messageID = "m"};
  // Changes a copy, so what one row sets does not show up in the next. Setting only pinned to
  // false, for example, adds "pinned":false to the two IDs and nothing else.
  auto with = [&](auto f) {
    MessageParams p = base;
    f(p);
    return Encode(p);
  };
  const std::vector<Row> rows = {
      {"log", Encode(LogParams{"hi <b>"}), R"({"text":"hi \u003cb\u003e"})"},
      {"login", Encode(LoginParams{{{"xs", "2"}, {"c_user", "1"}}}), R"({"cookies":{"c_user":"1","xs":"2"}})"},
      {"logout", Encode(Empty{}), "{}"},
      {"userAgent", Encode(Empty{}), "{}"},
      {"session.cookies", Encode(Empty{}), "{}"},
      {"threads.list", Encode(Empty{}), "{}"},
      {"threads.loadMore", Encode(Empty{}), "{}"},
      {"threads.open", Encode(UserParams{"u1"}), R"({"userID":"u1"})"},
      {"threads.createGroup", Encode(UsersParams{{"u1", "u2"}}), R"({"userIDs":["u1","u2"]})"},
      {"threads.addParticipants", Encode(AddParticipantsParams{"t", {}}), R"({"threadID":"t","userIDs":[]})"},
      {"threads.rename", Encode(RenameParams{"t", "Trip"}), R"({"threadID":"t","text":"Trip"})"},
      {"threads.delete", Encode(ThreadParams{"t"}), R"({"threadID":"t"})"},
      {"threads.setUnread", Encode(ToggleParams{"t", true}), R"({"threadID":"t","enabled":true})"},
      {"threads.mute", Encode(ToggleParams{"t", false}), R"({"threadID":"t","enabled":false})"},
      {"threads.typing", Encode(TypingParams{"t", true}), R"({"threadID":"t","isTyping":true})"},
      {"contacts.search", Encode(TextOnlyParams{"bea"}), R"({"text":"bea"})"},
      {"connection.reconnect", Encode(TextOnlyParams{"network changed"}), R"({"text":"network changed"})"},
      {"users.block", Encode(UserParams{"u9"}), R"({"userID":"u9"})"},
      {"messages.list (newest)", Encode(ListMessagesParams{"t", std::nullopt, 50, false}),
       R"({"threadID":"t","limit":50,"noServer":false})"},
      {"messages.list (older)", Encode(ListMessagesParams{"t", 1700, 50, true}),
       R"({"threadID":"t","before":1700,"limit":50,"noServer":true})"},
      {"messages.stored", Encode(StoredMessagesParams{"t", 20}), R"({"threadID":"t","limit":20})"},
      {"messages.storedMany", Encode(StoredManyMessagesParams{{"t", "u"}, 2000}),
       R"({"threadIDs":["t","u"],"limit":2000})"},
      {"messages.search", Encode(SearchMessagesParams{"t", "café", 100}),
       R"({"threadID":"t","text":"café","limit":100})"},
      {"messages.send", Encode(TextParams{"t", "hi", std::nullopt, {}}), R"({"threadID":"t","text":"hi","mentions":[]})"},
      {"messages.send (reply, mention)", Encode(TextParams{"t", "@Bea", "m1", {Mention{0, 4, "u2"}}}),
       R"({"threadID":"t","text":"@Bea","replyTo":"m1","mentions":[{"offset":0,"length":4,"userID":"u2"}]})"},
      {"messages.sendMedia", Encode(MediaParams{"t", {"/d/outgoing/x/a.jpg"}}),
       R"({"threadID":"t","paths":["/d/outgoing/x/a.jpg"]})"},
      {"messages.edit", with([](MessageParams& p) { p.text = "new"; }),
       R"({"threadID":"t","messageID":"m","text":"new"})"},
      {"messages.react", with([](MessageParams& p) { p.emoji = "❤"; }),
       R"({"threadID":"t","messageID":"m","emoji":"❤"})"},
      {"messages.unsend", Encode(base), R"({"threadID":"t","messageID":"m"})"},
      {"messages.setPinned", with([](MessageParams& p) { p.pinned = false; }),
       R"({"threadID":"t","messageID":"m","pinned":false})"},
      {"polls.create", Encode(CreatePollParams{"t", "Lunch?", {"Soup", "Salad"}}),
       R"({"threadID":"t","text":"Lunch?","options":["Soup","Salad"]})"},
      {"polls.vote", Encode(VoteParams{"t", "p", {}, {}}), R"({"threadID":"t","pollID":"p","selected":[],"added":[]})"},
      {"polls.vote (added)", Encode(VoteParams{"t", "p", {"o1"}, {NewPollOption{"Tea", false}}}),
       R"({"threadID":"t","pollID":"p","selected":["o1"],"added":[{"text":"Tea","voted":false}]})"},
      {"requests.load", Encode(LoadRequestsParams{std::string(ToText(RequestList::spam)), true}),
       R"({"requestList":"spam","more":true})"},
      {"media.download", Encode(DownloadParams{"t", "m", "a"}), R"({"threadID":"t","messageID":"m","attachmentID":"a"})"},
      {"web.threadPath", Encode(ThreadParams{"t"}), R"({"threadID":"t"})"},
      {"web.threadWebID", Encode(ThreadParams{"t"}), R"({"threadID":"t"})"},
      {"web.oldestEncrypted", Encode(ThreadParams{"t"}), R"({"threadID":"t"})"},
      {"web.importThreads", Encode(WebImportThreadsParams{{WebThreadRow{"w1", "", "Bea", "https://i/a.jpg", "hi", "2h"}}}),
       R"({"rows":[{"webID":"w1","userID":"","name":"Bea","avatarURL":"https://i/a.jpg","snippet":"hi","age":"2h"}]})"},
      {"web.importThreads (none)", Encode(WebImportThreadsParams{}), R"({"rows":[]})"},
      {"web.importMessages",
       Encode(WebImportMessagesParams{
           "t",
           {WebMessage{"mid.7", true, "see", {WebImage{"AAE=", "image/png", 2, 1}},
                       {WebLink{"https://x", "X", "", std::nullopt}, WebLink{"https://y", "Y", "d", WebImage{"", "image/jpeg", 0, 0}}},
                       {WebReaction{{"👍", "❤"}, 2}}}}}),
       R"({"threadID":"t","messages":[{"domID":"mid.7","fromMe":true,"text":"see",)"
       R"("images":[{"data":"AAE=","mimeType":"image/png","width":2,"height":1}],)"
       R"("links":[{"url":"https://x","title":"X","description":""},)"
       R"({"url":"https://y","title":"Y","description":"d","image":{"data":"","mimeType":"image/jpeg","width":0,"height":0}}],)"
       R"("reactions":[{"emojis":["👍","❤"],"count":2}]}]})"},
      {"web.importMessages (bare)", Encode(WebImportMessagesParams{"t", {WebMessage{"d", false, "", {}, {}, {}}}}),
       R"({"threadID":"t","messages":[{"domID":"d","fromMe":false,"text":"","images":[],"links":[],"reactions":[]}]})"},
      {"web.importReactions", Encode(WebImportReactionsParams{"t", {WebReacted{"mid.7", false, {}}}}),
       R"({"threadID":"t","reacted":[{"domID":"mid.7","fromMe":false,"reactions":[]}]})"},
      {"web.setThreadTheme", Encode(WebSetThreadThemeParams{"t", {"#0a7cff", "#a033ff"}, "🔥"}),
       R"({"threadID":"t","colors":["#0a7cff","#a033ff"],"emoji":"🔥"})"},
  };
  for (const auto& r : rows) {
    // Checked before the dereference below. A row that fails to encode ends the test, while a row
    // with the wrong text lets the others run.
    ASSERT_TRUE(r.json.has_value()) << r.method;
    EXPECT_EQ(*r.json, r.want) << r.method;
  }
}

// Covers the replies to calls. A result that lacks a key must fail to decode rather than give a
// record with default values.
TEST(Results, EveryKeyIsRequired) {
  // The envelope is complete and "result" is there, but it holds no path.
  EXPECT_FALSE(DecodeMember<PathResult>(R"({"type":"response","id":1,"result":{}})", "result").has_value());
  // The web bridge's results.
  auto threads = Decode<ThreadImportResult>(R"({"imported":3,"unresolved":["w9"]})");
  ASSERT_TRUE(threads.has_value());
  EXPECT_EQ(threads->imported, 3);
  EXPECT_EQ(threads->unresolved, std::vector<std::string>{"w9"});
  EXPECT_FALSE(Decode<ThreadImportResult>(R"({"imported":3})").has_value());
  // Null does not stand for an empty list: it fails just as the missing key above does.
  EXPECT_FALSE(Decode<ThreadImportResult>(R"({"imported":3,"unresolved":null})").has_value());
  auto messages = Decode<MessageImportResult>(R"({"imported":5,"unrestored":1})");
  ASSERT_TRUE(messages.has_value());
  EXPECT_EQ(messages->unrestored, 1);
  EXPECT_FALSE(Decode<MessageImportResult>(R"({"imported":5})").has_value());
  EXPECT_EQ(Decode<TimestampResult>(R"({"timestamp":1700})")->timestamp, 1700);
  // A number in quotes is not converted.
  EXPECT_FALSE(Decode<TimestampResult>(R"({"timestamp":"1700"})").has_value());
  EXPECT_EQ(Decode<WebIDResult>(R"({"webID":"w1"})")->webID, "w1");
  EXPECT_FALSE(Decode<WebIDResult>("{}").has_value());
  // The cookie names are data, not fixed keys, so the object is read as a map from name to value.
  auto cookies = Decode<CookiesResult>(R"({"c_user":"1","xs":"2"})");
  ASSERT_TRUE(cookies.has_value());
  EXPECT_EQ(cookies->at("xs"), "2");
  // Each value must be a string; the number 1 makes the whole map fail.
  EXPECT_FALSE(Decode<CookiesResult>(R"({"c_user":1})").has_value());
  auto ok = DecodeMember<PathResult>(R"({"type":"response","id":1,"result":{"path":"/x"}})", "result");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->path, "/x");
  // Unknown keys beside the wanted member, here "extra", are ignored.
  auto list = DecodeMember<std::vector<Conversation>>(R"({"type":"response","id":1,"result":[],"extra":1})", "result");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  // An empty object is not taken for an empty list.
  EXPECT_FALSE(DecodeMember<std::vector<Conversation>>(R"({"type":"response","id":1,"result":{}})", "result"));
  // The state itself is well formed but lies under "result", so asking for "data" must fail
  // instead of giving an empty event.
  EXPECT_FALSE(DecodeMember<StateEvent>(R"({"type":"event","event":"state","result":{"state":"connected"}})", "data"));
}

}  // namespace
}  // namespace app::model
