/*
 * Feeds sync tables to a test core and checks what the store then holds and which events come out.
 * Small builders append rows to a table, handleTable takes the table in as one batch, and the
 * tests read the store and the events recorded after a mark. User 42 plays the account's own user,
 * and chat "10" is put in the store before the first table. Many tests apply one table to create
 * stored state and a second to see how new rows merge with it, so the order of tables matters.
 * Where a test indexes the events, as in ev[0], their order is part of what it checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/store.h"
#include "core/sync_test_util_test.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::AddRow;
using testing::NewTable;
using testing::SyncCore;

// Appends a message row for chat 10 and hands back that same row, so a caller can set less common
// fields on it, such as StickerId or ReplySourceId. That must happen before the table is handled.
// Sender 7 is the default because it is not the user; pass 42 for an own message.
parlox::table::KSInsertMessage& Message(parlox::table::KSTable& t, const std::string& id, int64_t ts,
                                        int64_t sender = 7, const std::string& text = "hi") {
  AddRow(t, t.KSInsertMessage, [&](auto& r) {
    r.MessageId = id;
    r.ThreadKey = 10;
    r.TimestampMs = ts;
    r.SenderId = sender;
    r.Text = text;
  });
  return *t.KSInsertMessage.back();
}

void Image(parlox::table::KSTable& t, const std::string& messageID, const std::string& id) {
  AddRow(t, t.KSInsertBlobAttachment, [&](auto& r) {
    r.MessageId = messageID;
    r.AttachmentDvid = id;
    r.AttachmentType = 2;
    r.PreviewUrl = "http://p/" + id;
  });
}

// Adds two rows for one card, the card itself and its call to action, tied together by the same
// message id and the same "card-" attachment id. TargetId is fixed at 900, which is why the poll
// shows up under store keys such as "pollcard:900"; two cards for different messages in one test
// would share that target.
void PollCard(parlox::table::KSTable& t, const std::string& messageID, int64_t ts, bool withOptions) {
  AddRow(t, t.KSInsertXmaAttachment, [&](auto& r) {
    r.MessageId = messageID;
    r.AttachmentDvid = "card-" + messageID;
    r.TargetId = 900;
    r.TimestampMs = ts;
    r.TitleText = "Lunch?";
    // Without options the list item fields stay unset. The redelivery tests use this to check that
    // a bare card does not wipe out the options stored from an earlier, full one.
    if (withOptions) {
      r.ListItemId1 = 1;
      r.ListItemTitleText1 = "Yes";
    }
  });
  AddRow(t, t.KSInsertAttachmentCta, [&](auto& r) {
    r.MessageId = messageID;
    r.AttachmentDvid = "card-" + messageID;
    r.Type_ = "xma_poll_details";
  });
}

// GoogleTest builds a new fixture object for each test, so each starts with its own core and
// nothing stored by another test leaks in. Tests that need a core per case make their own SyncCore
// instead.
struct MessagesTest : ::testing::Test {
  SyncCore c{[](Store& s) { s.EnsureThread("10", 2, "inbox"); }};
  std::vector<std::string> Apply(const std::shared_ptr<parlox::table::KSTable>& t) {
    // The mark has to be taken before the table is handled: the result then holds this table's
    // events and none from earlier Apply calls in the same test.
    size_t from = c.Mark();
    c.peer().handleTable(t);
    return c.EventsSince(from);
  }
};

// All cases run against the same store, one batch each, so a case starts from the chat as the
// previous one left it. Reordering, removing or inserting a case can change what the later ones
// should expect.
TEST_F(MessagesTest, SnippetsOfNewMessages) {
  struct Case {
    const char* name;
    std::function<void(parlox::table::KSTable&)> rows;
    std::string snippet;
    int64_t activity = 0;  // checked when set, with the snippet's sender
    std::string sender = "";
  };
  // Shared by reference with the first cases, whose rows are built only when the loop reaches
  // them. They get 1001, 1002, 1003 and 1004 in turn, so each is newer than the last; the later
  // cases use fixed times above 1004, or low ones on purpose.
  int64_t ts = 1000;
  for (const auto& tc : std::vector<Case>{
           {"text", [&](auto& t) { Message(t, "m1", ++ts); }, "hi"},
           {"image without text",
            [&](auto& t) {
              Message(t, "m2", ++ts, 7, "");
              Image(t, "m2", "a2");
            },
            "Attachment"},
           {"link card only",
            [&](auto& t) {
              Message(t, "m3", ++ts, 7, "");
              AddRow(t, t.KSInsertXmaAttachment, [](auto& r) {
                r.MessageId = "m3";
                r.AttachmentDvid = "l3";
                r.ActionUrl = "http://x";
              });
            },
            ""},
           {"thumbs-up sticker",
            [&](auto& t) {
              Message(t, "m4", ++ts, 7, "").StickerId = 369239263222822;
              AddRow(t, t.KSInsertStickerAttachment, [](auto& r) {
                r.MessageId = "m4";
                r.AttachmentDvid = "s4";
              });
            },
            "Attachment"},
           {"older message leaves the chat as it was", [&](auto& t) { Message(t, "m0", 5, 7, "old"); }, "Attachment"},
           {"the batch's newest message of the chat, before an older one",
            [&](auto& t) {
              // The newest row comes first here, so taking simply the last row of the batch would
              // give "older" at 1007. Time decides: 1010 beats both 1007 and the 1004 already in
              // the chat.
              Message(t, "m5", 1010, 8, "newest");
              Message(t, "m6", 1007, 7, "older");
            },
            "newest", 1010, "8"},
           {"the batch's newest message of the chat, after an older one",
            [&](auto& t) {
              // The winner sits in the middle, so neither the first nor the last row of the batch
              // would do as the answer. The chat stands at 1010 before this batch and moves to
              // 1015.
              Message(t, "m7", 1012, 7, "older");
              Message(t, "m8", 1015, 8, "newest");
              Message(t, "m9", 1011, 7, "oldest");
            },
            "newest", 1015, "8"},
           {"of equal times, the later in the batch",
            [&](auto& t) {
              // Both m10 and m11 carry 1020, and the later row wins the tie, so the snippet is
              // "second" from sender 7. The trailing row at 1016 checks that coming last is not
              // enough without an equal or greater time.
              Message(t, "m10", 1020, 8, "first");
              Message(t, "m11", 1020, 7, "second");
              Message(t, "m12", 1016, 8, "before");
            },
            "second", 1020, "7"},
           {"the chat's own time equal to the batch's newest",
            [&](auto& t) {
              // The chat already stands at 1020 from the previous case. A message with exactly
              // that time still replaces the snippet, so the comparison with the chat's own time
              // must let equality through.
              Message(t, "m13", 1019, 8, "older");
              Message(t, "m14", 1020, 8, "again");
            },
            "again", 1020, "8"},
           {"all of the batch older than the chat",
            [&](auto& t) {
              // Both times lie below the chat's 1020, so snippet, sender and activity time must
              // all remain those of m14, although the messages are newer than each other within
              // the batch.
              Message(t, "m15", 900, 8, "old");
              Message(t, "m16", 901, 8, "old too");
            },
            "again", 1020, "8"},
       }) {
    auto t = NewTable();
    tc.rows(*t);
    Apply(t);
    auto thread = c.store().GetThread("10");
    // A fatal check, since the thread is dereferenced right below and the remaining cases build on
    // this one.
    ASSERT_TRUE(thread) << tc.name;
    EXPECT_EQ(thread->Snippet, tc.snippet) << tc.name;
    if (tc.activity != 0) {
      EXPECT_EQ(thread->LastActivity, tc.activity) << tc.name;
      EXPECT_EQ(thread->SnippetSenderID, tc.sender) << tc.name;
    }
  }
  // The sticker message is stored with the thumbs-up character as its text and with no attachment,
  // even though its chat snippet read "Attachment". The link card, in contrast, stays an
  // attachment while its snippet was empty.
  auto sticker = c.store().GetMessage("m4");
  ASSERT_TRUE(sticker);
  EXPECT_EQ(sticker->Text, "\U0001F44D");
  EXPECT_TRUE(sticker->Attachments.empty());
  EXPECT_EQ(c.store().GetMessage("m3")->Attachments.at(0).kind, "link");
  // A message too old to change the snippet is still stored.
  EXPECT_TRUE(c.store().GetMessage("m0"));
}

// The "message" events of a batch are exactly the messages as the app
// database projects them once the batch is stored (the records that
// messages.list would give), whatever the event path builds them from.
TEST(MessageEvents, AreTheStoredMessagesProjection) {
  using Rows = std::function<void(parlox::table::KSTable&)>;
  // Each case describes up to three steps, run in the order before, between, rows. Only the events
  // of the last step are compared. A nullptr gives an empty std::function, which the loop tests
  // before calling it.
  struct Case {
    const char* name;
    Rows before;  // a batch stored first (may be empty)
    Rows rows;
    std::function<void(Store&)> between = nullptr;  // changes between the two
  };
  // The time depends on the actor, so reactions of different people to one message get different
  // times: actor 7 gives 5007 and actor 8 gives 5008.
  auto reaction = [](parlox::table::KSTable& t, const std::string& id, int64_t actor, const std::string& emoji) {
    AddRow(t, t.KSUpsertReaction, [&](auto& r) {
      r.MessageId = id;
      r.ThreadKey = 10;
      r.ActorId = actor;
      r.Reaction = emoji;
      r.TimestampMs = 5000 + actor;
    });
  };
  auto link = [](parlox::table::KSTable& t, const std::string& id, const std::string& url) {
    AddRow(t, t.KSInsertXmaAttachment, [&](auto& r) {
      r.MessageId = id;
      r.AttachmentDvid = "x-" + id;
      r.ActionUrl = url;
      // Quotes, angle brackets, an ampersand and a non-ASCII letter are here because the events
      // are compared as text: a difference in escaping between the event and the marshalled
      // projection fails the case.
      r.TitleText = "A \"title\" <with> & marks \u00e9";
      r.SubtitleText = "sub";
      r.PreviewUrl = "https://cdn.example/p.jpg?a=1&b=2";
      r.PreviewWidth = 320;
      r.PreviewHeight = 200;
      r.SourceText = "example.com";
    });
  };
  const Case cases[] = {
      {"plain text with marks that are escaped", nullptr,
       [](auto& t) { Message(t, "m1", 1000, 7, "a <b> & \"c\" \u2603 \\ /\n\ttab"); }},
      {"own message", nullptr, [](auto& t) { Message(t, "m1", 1000, 42, "mine"); }},
      {"system message", nullptr, [](auto& t) { Message(t, "m1", 1000, 7, "joined").IsAdminMessage = true; }},
      {"reply", nullptr,
       [](auto& t) {
         auto& m = Message(t, "m1", 1000, 7, "answer");
         m.ReplySourceId = "m0";
         m.ReplyToUserId = 42;
         m.ReplyMessageText = "the <question> \u00e9";
       }},
      {"reply without a user or text", nullptr,
       [](auto& t) {
         auto& m = Message(t, "m1", 1000, 7, "answer");
         m.ReplySourceId = "m0";
         m.ReplySnippet = "snippet only";
       }},
      {"mentions", nullptr,
       [](auto& t) {
         auto& m = Message(t, "m1", 1000, 7, "hi @Bob and @Ann");
         m.MentionIds = "8,9";
         // Offsets and lengths run parallel to the ids. In "hi @Bob and @Ann" the first mention
         // starts at 3 and the second at 12, and both are four characters long with the @ sign.
         m.MentionOffsets = "3,12";
         m.MentionLengths = "4,4";
         m.MentionTypes = "p,t";
       }},
      {"images", nullptr,
       [](auto& t) {
         Message(t, "m1", 1000, 7, "");
         Image(t, "m1", "a1");
         Image(t, "m1", "a2");
         t.KSInsertBlobAttachment.back()->Filename = "photo \"2\".jpg";
         t.KSInsertBlobAttachment.back()->AttachmentMimeType = "image/jpeg";
         t.KSInsertBlobAttachment.back()->PreviewWidth = 640;
       }},
      {"video and file", nullptr,
       [](auto& t) {
         Message(t, "m1", 1000, 7, "files");
         AddRow(t, t.KSInsertBlobAttachment, [](auto& r) {
           r.MessageId = "m1";
           r.AttachmentDvid = "v1";
           r.AttachmentType = 3;
           r.PlayableUrl = "https://cdn.example/v.mp4";
           r.PlayableUrlMimeType = "video/mp4";
         });
         AddRow(t, t.KSInsertBlobAttachment, [](auto& r) {
           r.MessageId = "m1";
           r.AttachmentDvid = "f1";
           r.AttachmentType = 1;
           r.PlayableUrl = "https://cdn.example/f.pdf";
           r.Filename = "f.pdf";
         });
       }},
      {"sticker", nullptr,
       [](auto& t) {
         Message(t, "m1", 1000, 7, "");
         AddRow(t, t.KSInsertStickerAttachment, [](auto& r) {
           r.MessageId = "m1";
           r.AttachmentDvid = "s1";
           r.PreviewUrl = "https://cdn.example/s.png";
           r.PreviewWidth = 64;
           r.PreviewHeight = 64;
         });
       }},
      {"thumbs-up sticker", nullptr,
       [](auto& t) {
         Message(t, "m1", 1000, 7, "").StickerId = 369239263222822;
         AddRow(t, t.KSInsertStickerAttachment, [](auto& r) {
           r.MessageId = "m1";
           r.AttachmentDvid = "s1";
         });
       }},
      {"link card", nullptr,
       [&](auto& t) {
         Message(t, "m1", 1000, 7, "see https://example.com");
         link(t, "m1", "https://example.com/a?b=c&d=e");
       }},
      {"shared location", nullptr,
       [&](auto& t) {
         Message(t, "m1", 1000, 7, "");
         link(t, "m1", "https://maps.example/maps?q=47.4979,19.0402");
       }},
      {"image of a map", nullptr,
       [](auto& t) {
         Message(t, "m1", 1000, 7, "");
         Image(t, "m1", "a1");
         t.KSInsertBlobAttachment.back()->PreviewUrl = "https://maps.example/staticmap?center=47.5,19.04&zoom=3";
       }},
      {"poll card with options", nullptr,
       [](auto& t) {
         Message(t, "m1", 1000, 7, "");
         PollCard(t, "m1", 1000, true);
       }},
      {"poll card without options", nullptr,
       [](auto& t) {
         Message(t, "m1", 1000, 7, "");
         PollCard(t, "m1", 1000, false);
       }},
      {"reactions of others to own and to others' messages", nullptr,
       [&](auto& t) {
         Message(t, "m1", 1000, 42, "mine");
         Message(t, "m2", 1001, 7, "theirs");
         reaction(t, "m1", 7, "\u2764");
         reaction(t, "m1", 8, "\U0001F602");
         reaction(t, "m2", 42, "\U0001F44D");
       }},
      {"a reaction to a stored message", [](auto& t) { Message(t, "m1", 1000, 42, "mine"); },
       [&](auto& t) { reaction(t, "m1", 7, "\u2764"); }},
      {"a removed reaction", [&](auto& t) {
         Message(t, "m1", 1000, 42, "mine");
         reaction(t, "m1", 7, "\u2764");
       },
       [](auto& t) {
         AddRow(t, t.KSDeleteReaction, [](auto& r) {
           r.MessageId = "m1";
           r.ActorId = 7;
         });
       }},
      {"an edit of a stored message", [](auto& t) { Message(t, "m1", 1000, 7, "first"); },
       [](auto& t) {
         AddRow(t, t.KSEditMessage, [](auto& r) {
           r.MessageID = "m1";
           r.Text = "second";
         });
       }},
      {"a new message and its edit in one batch", nullptr,
       [](auto& t) {
         Message(t, "m1", 1000, 7, "first");
         AddRow(t, t.KSEditMessage, [](auto& r) {
           r.MessageID = "m1";
           r.Text = "second";
         });
       }},
      {"redelivery of an edited message with a downloaded file and a full poll",
       [](auto& t) {
         Message(t, "m1", 1000, 7, "first");
         Image(t, "m1", "a1");
         PollCard(t, "m1", 1000, true);
       },
       [](auto& t) {
         Message(t, "m1", 1000, 7, "again");
         Image(t, "m1", "a1");
         PollCard(t, "m1", 1000, false);
       },
       [](Store& s) {
         // A local path and an edit made directly in the store, which the redelivered rows know
         // nothing about. The event must show them as merged with the new rows, not just what the
         // rows say.
         s.SetAttachmentLocalPath("m1", "a1", "/media/a1.jpg");
         s.EditMessage("m1", "edited");
       }},
      {"a redelivered image keeps its downloaded file", [](auto& t) {
         Message(t, "m1", 1000, 7, "");
         Image(t, "m1", "a1");
       },
       [](auto& t) {
         Message(t, "m1", 1000, 7, "");
         Image(t, "m1", "a1");
       },
       [](Store& s) { s.SetAttachmentLocalPath("m1", "a1", "/media/a1.jpg"); }},
      {"a pinned message", [](auto& t) { Message(t, "m1", 1000, 7, "keep"); },
       [](auto& t) {
         Message(t, "m2", 1001, 7, "new");
         AddRow(t, t.KSSetPinnedMessage, [](auto& r) {
           r.ThreadKey = 10;
           r.MessageId = "m1";
           r.PinnedTimestampMs = 2000;
         });
       }},
      {"a new message of a chat with a pinned one", [](auto& t) {
         Message(t, "m1", 1000, 7, "keep");
         AddRow(t, t.KSSetPinnedMessage, [](auto& r) {
           r.ThreadKey = 10;
           r.MessageId = "m1";
           r.PinnedTimestampMs = 2000;
         });
       },
       [](auto& t) { Message(t, "m1", 1000, 7, "keep, delivered again"); }},
      {"an unsent message", [](auto& t) { Message(t, "m1", 1000, 7, "oops"); },
       [](auto& t) {
         AddRow(t, t.KSDeleteThenInsertMessage, [](auto& r) {
           r.MessageId = "m1";
           r.ThreadKey = 10;
           r.IsUnsent = true;
         });
       }},
      {"several messages, some delivered twice", nullptr,
       [](auto& t) {
         Message(t, "m1", 1000, 7, "one");
         Message(t, "m2", 1001, 8, "two");
         // The same id comes twice with different text. An event built from the first row would
         // read "one" and differ from the projection, which is taken after the whole batch is
         // stored.
         Message(t, "m1", 1000, 7, "one again");
         Image(t, "m2", "a2");
       }},
  };
  for (const Case& k : cases) {
    // A new core per case, because nearly all of them reuse the id m1 and would otherwise see each
    // other's messages.
    SyncCore c{[](Store& s) { s.EnsureThread("10", 2, "inbox"); }};
    if (k.before) {
      auto t = NewTable();
      k.before(*t);
      c.peer().handleTable(t);
    }
    if (k.between) k.between(c.store());
    auto t = NewTable();
    k.rows(*t);
    // Marked only after the before and between steps, so their events are not counted.
    size_t from = c.Mark();
    c.peer().handleTable(t);
    int messages = 0;
    for (const std::string& ev : c.EventsSince(from)) {
      // The closing quote after the word message keeps out events such as "messageRemoved". The
      // head ends just where the id begins, so the text up to the next quote is the id:
      // {"id":"m1", gives m1.
      constexpr std::string_view kHead = R"("message","data":{"id":")";
      if (!ev.starts_with(kHead)) continue;
      ++messages;
      const std::string id = ev.substr(kHead.size(), ev.find('"', kHead.size()) - kHead.size());
      auto projected = c.store().APIMessages(c.store().GetMessages({id}), "42");
      ASSERT_EQ(projected.size(), 1u) << k.name << ": " << id;
      auto json = platform::json::Marshal(projected[0]);
      ASSERT_TRUE(json) << k.name;
      // An event string starts at its type and so lacks the opening of the outer object, but it
      // does keep that object's closing brace; hence the extra "}" after the marshalled message.
      // The whole string must match, field order included.
      EXPECT_EQ(ev, R"("message","data":)" + *json + "}") << k.name;
    }
    // Without this a case whose batch raised no "message" event would pass with nothing compared.
    EXPECT_GT(messages, 0) << k.name;
  }
}

TEST_F(MessagesTest, AnAttachmentIDIsStoredOnceTheFirstDeliveryWins) {
  auto t = NewTable();
  Message(*t, "m1", 1000);
  Image(*t, "m1", "a1");
  Image(*t, "m1", "a2");
  Image(*t, "m1", "a1");
  t->KSInsertBlobAttachment.back()->PreviewUrl = "http://other";
  Image(*t, "m1", "a3");
  Apply(t);
  auto m = c.store().GetMessage("m1");
  ASSERT_TRUE(m);
  std::vector<std::string> ids;
  for (const auto& a : m->Attachments) ids.push_back(a.id);
  EXPECT_THAT(ids, ElementsAre("a1", "a2", "a3"));
  EXPECT_EQ(m->Attachments.at(0).previewURL, "http://p/a1");
}

// Redelivery replaces what the rows carry, here the text and the chat, and keeps what they don't:
// the edited mark, the downloaded file's path and the poll options. Chat 11 is not in the store
// beforehand, so that pass also checks that the kept state is found by message id and not by chat.
TEST(Messages, RedeliveryKeepsEditedMarkLocalPathAndFullPoll) {
  // The second delivery names the message's own chat, or another one.
  for (int64_t chat : {10, 11}) {
    SCOPED_TRACE(chat);
    SyncCore c{[](Store& s) { s.EnsureThread("10", 2, "inbox"); }};
    auto t = NewTable();
    Message(*t, "m1", 100);
    Image(*t, "m1", "a1");
    PollCard(*t, "m1", 100, true);
    c.peer().handleTable(t);
    c.store().SetAttachmentLocalPath("m1", "a1", "/media/a1.jpg");
    c.store().EditMessage("m1", "edited");

    t = NewTable();
    Message(*t, "m1", 100, 7, "again").ThreadKey = chat;
    Image(*t, "m1", "a1");
    PollCard(*t, "m1", 100, false);  // the card now carries no options
    c.peer().handleTable(t);
    auto m = c.store().GetMessage("m1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Text, "again");
    EXPECT_EQ(m->ThreadID, std::to_string(chat));
    EXPECT_TRUE(m->IsEdited);
    ASSERT_EQ(m->Attachments.size(), 2u);
    EXPECT_EQ(m->Attachments[0].localPath, "/media/a1.jpg");
    EXPECT_EQ(m->Attachments[1].kind, "poll");
    ASSERT_TRUE(m->Attachments[1].poll);
    // The one option is "Yes" from the first card; the second card brought none, so a plain
    // overwrite would leave zero.
    EXPECT_EQ(m->Attachments[1].poll->options.size(), 1u);
    EXPECT_EQ(c.store().Get("pollcard:900"), "m1");
    EXPECT_EQ(c.store().Get("pollq:900"), "Lunch?");
  }
}

TEST_F(MessagesTest, ASecondDeliveryInTheSameBatchBuildsOnTheFirst) {
  auto t = NewTable();
  Message(*t, "m1", 100);
  PollCard(*t, "m1", 100, true);
  Apply(t);
  c.store().EditMessage("m1", "edited");

  // The table gives the attachments of a message to its last delivery: the
  // first keeps the full poll stored before, and the second, whose card has
  // no options, must keep it from the first.
  t = NewTable();
  Message(*t, "m1", 100, 7, "second");
  Message(*t, "m1", 100, 7, "third");
  PollCard(*t, "m1", 100, false);
  auto ev = Apply(t);
  auto m = c.store().GetMessage("m1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text, "third");
  EXPECT_TRUE(m->IsEdited);
  ASSERT_EQ(m->Attachments.size(), 1u);
  ASSERT_TRUE(m->Attachments[0].poll);
  EXPECT_EQ(m->Attachments[0].poll->options.size(), 1u);
  // One event, showing the message as the batch left it.
  std::vector<std::string> events;
  // The id is part of the prefix, so events of other types and of other messages are left out
  // before counting. Two rows for m1 must still give one event.
  for (const auto& e : ev) {
    if (e.starts_with(R"("message","data":{"id":"m1")")) events.push_back(e);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], HasSubstr(R"("text":"third")"));
  EXPECT_THAT(events[0], HasSubstr(R"("isEdited":true)"));
}

// The reaction event quotes the text of the message it belongs to, and here that message arrives
// in the same table. It must therefore be available by the time the event is built. Only "mine",
// sent by 42, gets an event; the same reaction to "theirs" gives none.
TEST_F(MessagesTest, AReactionInTheBatchOfItsMessage) {
  auto t = NewTable();
  Message(*t, "mine", 100, 42, "my text");
  Message(*t, "theirs", 101, 7);
  for (const char* id : {"mine", "theirs"}) {
    AddRow(*t, t->KSUpsertReaction, [&](auto& r) {
      r.ThreadKey = 10;
      r.MessageId = id;
      r.ActorId = 8;
      r.Reaction = "x";
      r.TimestampMs = 500;
    });
  }
  auto ev = Apply(t);
  std::vector<std::string> reactions;
  for (const auto& e : ev) {
    if (e.starts_with(R"("reaction")")) reactions.push_back(e);
  }
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_THAT(reactions[0], HasSubstr(R"("messageID":"mine")"));
  EXPECT_THAT(reactions[0], HasSubstr(R"("threadID":"10")"));
  EXPECT_THAT(reactions[0], HasSubstr(R"("messageText":"my text")"));
}

TEST_F(MessagesTest, DeletionSuppressesTheMessageEvent) {
  auto t = NewTable();
  Message(*t, "m1", 100);
  Message(*t, "m2", 101);
  AddRow(*t, t->KSDeleteMessage, [](auto& r) {
    r.ThreadKey = 10;
    r.MessageId = "m1";
  });
  auto ev = Apply(t);
  EXPECT_FALSE(c.store().GetMessage("m1"));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0], R"("messageRemoved","data":{"threadID":"10","messageID":"m1"}})");
  // The removal event itself does not trip this check: it names the message under "messageID",
  // which does not contain the quoted key "id".
  for (const auto& e : ev) EXPECT_THAT(e, ::testing::Not(HasSubstr(R"("id":"m1")")));
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.find(R"("message","data":{"id":"m2")") == 0; }));
}

TEST_F(MessagesTest, ReactionEventsOnlyForOthersOnOwnMessages) {
  auto t = NewTable();
  Message(*t, "mine", 100, 42);
  Message(*t, "theirs", 101, 7);
  Apply(t);
  // Applies one reaction as its own batch and returns how many "reaction" events it raised. The
  // calls below share the store and depend on their order: the second is a repeat only because the
  // first stored "x", and the empty emoji removes that same reaction.
  auto react = [&](const std::string& message, int64_t actor, const std::string& emoji) {
    auto t = NewTable();
    AddRow(*t, t->KSUpsertReaction, [&](auto& r) {
      r.ThreadKey = 10;
      r.MessageId = message;
      r.ActorId = actor;
      r.Reaction = emoji;
      r.TimestampMs = 500;
    });
    auto ev = Apply(t);
    return std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.starts_with(R"("reaction")"); });
  };
  EXPECT_EQ(react("mine", 7, "x"), 1);
  EXPECT_EQ(react("mine", 7, "x"), 0);  // delivered again
  EXPECT_EQ(react("theirs", 8, "x"), 0);
  EXPECT_EQ(react("mine", 42, "x"), 0);  // by the user
  EXPECT_EQ(react("mine", 7, ""), 0);    // removed
  EXPECT_EQ(c.store().Reaction("mine", "7"), "");
}

TEST_F(MessagesTest, ReadsAndReceipts) {
  auto t = NewTable();
  AddRow(*t, t->KSUpdateReadReceipt, [](auto& r) {
    r.ThreadKey = 10;
    r.ContactId = 42;  // the user, on another device
    r.ReadWatermarkTimestampMs = 300;
  });
  AddRow(*t, t->KSUpdateReadReceipt, [](auto& r) {
    r.ThreadKey = 10;
    r.ContactId = 7;
    r.ReadWatermarkTimestampMs = 200;
  });
  for (int64_t contact : {42, 7, 8}) {
    AddRow(*t, t->KSUpdateDeliveryReceipt, [&](auto& r) {
      r.ThreadKey = 10;
      r.ContactId = contact;
      // Contact 8 gets a zero watermark, which must raise no event. Neither must the user's own
      // delivery receipt, so of the three delivery rows only that of contact 7 is reported.
      r.DeliveredWatermarkTimestampMs = contact == 8 ? 0 : 250;
    });
  }
  auto ev = Apply(t);
  ASSERT_GE(ev.size(), 3u);
  // A read receipt from the user's own id becomes "threadRead" and moves the chat's LastRead to
  // 300, while one from somebody else becomes "readReceipt".
  EXPECT_EQ(ev[0], R"("threadRead","data":{"threadID":"10","timestamp":300}})");
  EXPECT_EQ(ev[1], R"("readReceipt","data":{"threadID":"10","readerID":"7","timestamp":200}})");
  EXPECT_EQ(ev[2], R"("deliveryReceipt","data":{"threadID":"10","userID":"7","timestamp":250}})");
  EXPECT_EQ(ev.size(), 4u);  // then the flush's "thread"
  EXPECT_EQ(c.store().GetThread("10")->LastRead, 300);
}

// The member list comes before the receipts in a batch: a receipt from a
// member the list just removed must not bring them back; a one-to-one chat
// still gains the member a receipt names.
TEST_F(MessagesTest, ReceiptsAddNoMemberToAGroup) {
  c.store().EnsureThread("11", 1, "inbox");
  // Contact 8 is stored as a member first, so the test shows that the new member list removes 8
  // and that the receipts from 8 later in the batch do not undo it.
  for (const char* id : {"42", "7", "8"}) c.store().EnsureParticipant("10", id);
  auto t = NewTable();
  testing::FullThread(*t, 10, 2, "inbox");
  for (int64_t id : {42, 7}) testing::Member(*t, 10, id);  // 8 has left
  for (int64_t reader : {7, 8}) {
    AddRow(*t, t->KSUpdateReadReceipt, [&](auto& r) {
      r.ThreadKey = 10;
      r.ContactId = reader;
      r.ReadWatermarkTimestampMs = 200;
    });
    AddRow(*t, t->KSUpdateDeliveryReceipt, [&](auto& r) {
      r.ThreadKey = 10;
      r.ContactId = reader;
      r.DeliveredWatermarkTimestampMs = 150;
    });
  }
  AddRow(*t, t->KSUpdateReadReceipt, [](auto& r) {
    r.ThreadKey = 10;
    r.ContactId = 9;  // never a member
    r.ReadWatermarkTimestampMs = 200;
  });
  AddRow(*t, t->KSUpdateReadReceipt, [](auto& r) {
    r.ThreadKey = 11;
    r.ContactId = 11;
    r.ReadWatermarkTimestampMs = 300;
  });
  AddRow(*t, t->KSUpdateDeliveryReceipt, [](auto& r) {
    r.ThreadKey = 11;
    r.ContactId = 11;
    r.DeliveredWatermarkTimestampMs = 250;
  });
  Apply(t);

  auto members = [&](const std::string& thread) {
    std::vector<std::string> out;
    for (const auto& p : c.store().Participants(thread)) {
      // Each member is written as id:read/delivered, so "7:200/150" means read up to 200 and
      // delivered up to 150. Sorting makes the result independent of the store's order; it
      // compares text, which puts "42" before "7".
      out.push_back(p.UserID + ":" + std::to_string(p.ReadWatermark) + "/" + std::to_string(p.DeliveredWatermark));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_THAT(members("10"), ElementsAre("42:0/0", "7:200/150"));
  EXPECT_THAT(members("11"), ElementsAre("11:300/250"));
  auto conversation = c.store().Conversation(*c.store().GetThread("10"), "42");
  EXPECT_EQ(conversation.participants.size(), 2u);
}

TEST_F(MessagesTest, StoredRowOfAPendingSendCarriesItsPendingID) {
  // The pending id occurs in none of the rows, which carry only the offline threading id. It has
  // to be registered before the table is handled, so that "otid-1" can be matched back to
  // "pending:otid-1".
  c.peer().addPending("otid-1", "10", "pending:otid-1");
  auto t = NewTable();
  Message(*t, "mid.1", 100, 42).OfflineThreadingId = "otid-1";
  AddRow(*t, t->KSReplaceOptimsiticMessage, [](auto& r) {
    r.OfflineThreadingId = "otid-1";
    r.MessageId = "mid.1";
  });
  auto ev = Apply(t);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], R"("pendingResolved","data":{"threadID":"10","pendingID":"pending:otid-1","messageID":"mid.1"}})");
  // The "pendingResolved" event is required first, but the place of the message event is left
  // open, so it is searched for by its type.
  auto msg = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.starts_with(R"("message")"); });
  ASSERT_NE(msg, ev.end());
  EXPECT_THAT(*msg, HasSubstr(R"("pendingID":"pending:otid-1")"));
}

TEST_F(MessagesTest, PinsUnsendsAndEdits) {
  auto t = NewTable();
  Message(*t, "m1", 100);
  Image(*t, "m1", "a1");
  Message(*t, "m2", 101);
  Apply(t);
  t = NewTable();
  AddRow(*t, t->KSSetPinnedMessage, [](auto& r) {
    r.ThreadKey = 10;
    r.MessageId = "m2";
    r.PinnedTimestampMs = 700;
  });
  // Unsending keeps the message in the store, marked and emptied of text and attachments, unlike
  // KSDeleteMessage, after which GetMessage finds nothing. This row names no chat; the message id
  // alone has to be enough.
  AddRow(*t, t->KSDeleteThenInsertMessage, [](auto& r) {
    r.MessageId = "m1";
    r.IsUnsent = true;
  });
  AddRow(*t, t->KSEditMessage, [](auto& r) {
    r.MessageID = "m2";
    r.Text = "changed";
  });
  Apply(t);
  EXPECT_THAT(c.store().PinnedMessageIDs("10"), ElementsAre("m2"));
  auto m1 = c.store().GetMessage("m1");
  EXPECT_TRUE(m1->IsUnsent);
  EXPECT_TRUE(m1->Text.empty());
  EXPECT_TRUE(m1->Attachments.empty());
  EXPECT_EQ(c.store().GetMessage("m2")->Text, "changed");
  EXPECT_TRUE(c.store().GetMessage("m2")->IsEdited);
}

}  // namespace
}  // namespace core
