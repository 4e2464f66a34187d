// The pane as the composer's delegate, on the real store over a scripted
// core: typing notices, sends in plain, reply and edit mode, Edit Message,
// reply swipe targets, polls, the attach panel's answer, and what failures
// leave in the composer.
#include <gtest/gtest.h>

#include "app/chat/chat_table_view.h"
#include "app/chat/scripted_pane_test.h"

namespace app::chat {
namespace {

using testkit::Drain;
using testkit::RunUntil;
using testing::PaneMessage;
using Status = model::ChatMessage::Status;
using namespace std::chrono_literals;

// Compared with the request's params as whole strings, so key order and spacing count.
constexpr const char* kTypingStart = R"({"threadID":"t1","isTyping":true})";
constexpr const char* kTypingStop = R"({"threadID":"t1","isTyping":false})";

// Takes the message by value and returns the changed copy, so a message can be adjusted in place
// inside the list given to startPane.
model::ChatMessage Changed(model::ChatMessage m, const std::function<void(model::ChatMessage&)>& change) {
  change(m);
  return m;
}

// The messages cover what may and may not be edited or replied to. m2 is the user's last editable
// message: p, f and u come later and are the user's too, but are pending, failed and unsent. The
// photo has no text, and s is a system message.
struct ComposeFixture : ::testing::Test, testing::ScriptedPane {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    startPane("chat-compose",
              {PaneMessage("m1", "me", 1), PaneMessage("o1", "ann", 2), PaneMessage("m2", "me", 3),
               Changed(PaneMessage("photo", "ann", 4), [](auto& m) { m.text = ""; }),
               Changed(PaneMessage("p", "me", 5), [](auto& m) { m.status = Status::pending; }),
               Changed(PaneMessage("f", "me", 6), [](auto& m) { m.status = Status::failed; }),
               Changed(PaneMessage("u", "me", 7), [](auto& m) { m.isUnsent = true; }),
               Changed(PaneMessage("s", "ann", 8), [](auto& m) { m.isSystem = true; })});
  }
  void TearDown() override { stopPane(); }

  // Returns a reference into the store's list, so it must not be kept across a change to that
  // list. With no message to refer to, an unknown id throws.
  const model::ChatMessage& message(const std::string& id) {
    for (const auto& m : store->messagesByThread["t1"]) {
      if (m.id == id) return m;
    }
    throw std::runtime_error("no message " + id);
  }
  // Types: the composer's text becomes `text` as by the user.
  void type(const std::string& text) {
    // Replaces the whole text in one call. Tests that count typing notices use typeMore and
    // backspace instead, which change one character at a time.
    composer->textView().get_buffer()->set_text(text);
    Drain();
  }
  // Types characters at the end, one change each, as the user does.
  void typeMore(const std::string& characters) {
    auto buffer = composer->textView().get_buffer();
    // Iterating over a ustring goes by character and not by byte, so an emoji is inserted whole in
    // one change.
    for (const gunichar c : Glib::ustring(characters)) buffer->insert(buffer->end(), Glib::ustring(1, c));
    Drain();
  }
  // Deletes the last `count` characters one by one.
  void backspace(int count) {
    auto buffer = composer->textView().get_buffer();
    for (int i = 0; i < count; ++i) {
      // Both iterators are taken anew in each round, because erasing makes the earlier ones
      // invalid.
      auto end = buffer->end();
      auto before = end;
      before.backward_char();
      buffer->erase(before, end);
    }
    Drain();
  }
  std::string text() { return composer->textView().get_buffer()->get_text(); }
  // A hidden banner counts as "", whatever text its label still holds.
  std::string banner() { return composer->bannerLabel().get_visible() ? std::string(composer->bannerLabel().get_text()) : ""; }
};

// The changes come at 0, 3 and 6 seconds and the stop is due 4 seconds after the last, at 10. At
// 9.999 seconds only the start has been sent; one millisecond later the stop follows.
TEST_F(ComposeFixture, TypingSendsOneStartPerBurstAndTheStopAfterItsLastChange) {
  typeMore("h");
  EXPECT_EQ(paramsOf("threads.typing"), std::vector<std::string>{kTypingStart});
  // More characters only move the stop: 4 s after the last change.
  env.advance(3s);
  typeMore("e");
  env.advance(3s);
  typeMore("l");
  env.advance(3999ms);
  Drain();
  EXPECT_EQ(paramsOf("threads.typing"), std::vector<std::string>{kTypingStart});
  env.advance(1ms);
  Drain();
  EXPECT_EQ(paramsOf("threads.typing"), (std::vector<std::string>{kTypingStart, kTypingStop}));
  EXPECT_FALSE(pane->isTypingSent);

  // A new burst; deleting the last character sends the stop at once, and no timer is left.
  typeMore("lo");
  // The text was "hel" and is now "hello"; four deletions leave "h". The text is not empty yet, so
  // the new burst still has its one start and no stop.
  backspace(4);
  EXPECT_EQ(paramsOf("threads.typing"), (std::vector<std::string>{kTypingStart, kTypingStop, kTypingStart}));
  backspace(1);
  EXPECT_EQ(paramsOf("threads.typing"), (std::vector<std::string>{kTypingStart, kTypingStop, kTypingStart, kTypingStop}));
  EXPECT_FALSE(pane->isTypingStopScheduled());
  // Much longer than the stop delay, so a timer left over from the burst would have fired and
  // added a fifth notice.
  env.advance(10s);
  Drain();
  EXPECT_EQ(paramsOf("threads.typing").size(), 4u);
}

// Goes through the outcomes of a send. An edit with unchanged or empty text is dropped without a
// request, and after an edit of either kind the composer shows the earlier draft again. Replies
// and plain sends leave it empty. A Like sends the thumbs up, or the theme's quick emoji if there
// is one.
TEST_F(ComposeFixture, SendsByMode) {
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string text;
    std::string method;   // the request the send makes; none when empty
    std::string params;   // a piece of its params
    std::string after;    // the composer's text afterwards
  } cases[] = {
      {"edit, same text", [&] { type("draft"); pane->startEditing(message("m2")); }, "text of m2", "", "", "draft"},
      {"edit, empty text", [&] { type("draft"); pane->startEditing(message("m2")); }, "", "", "", "draft"},
      {"edit, new text", [&] { type("draft"); pane->startEditing(message("m2")); }, "new words", "messages.edit",
       R"("messageID":"m2","text":"new words")", "draft"},
      {"reply", [&] { pane->startReply(message("o1")); }, "hi", "messages.send", R"("text":"hi","replyTo":"o1","mentions":[])", ""},
      {"plain", [] {}, "hey", "messages.send", R"("text":"hey","mentions":[])", ""},
      {"like", [&] { composer->applyTheme(std::nullopt, std::nullopt); }, "", "messages.send",
       "\"text\":\"\U0001F44D\"", ""},
      {"like, quick emoji", [&] { composer->applyTheme("\U0001F389", std::nullopt); }, "", "messages.send",
       "\"text\":\"\U0001F389\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests pile up over the cases, so the counts from before the send are what the later
    // checks add to.
    const size_t edits = paramsOf("messages.edit").size(), sends = paramsOf("messages.send").size();
    store->markedUnread.insert("t1");
    // Every case starts with a saved draft and an unread mark, so that their removal, or the
    // draft's survival, can be seen.
    drafts.save("t1", {"kept", {}});
    c.before();
    if (c.name.starts_with("like")) {
      pane->sendLike();  // the window's Like
    } else {
      // The text goes straight to the session, so the composer's own field may still hold
      // something else at this point.
      pane->composeSession().send(c.text, {}, {});
    }
    // With no request expected the wait is over at once. The Drain and the counts below are then
    // what shows that nothing was sent.
    ASSERT_TRUE(RunUntil([&] { return c.method.empty() || paramsOf(c.method).size() > (c.method == "messages.edit" ? edits : sends); }));
    Drain();
    // The comparison adds 1 when this case expects the request and 0 otherwise, so a request of
    // the wrong kind fails as well.
    EXPECT_EQ(paramsOf("messages.edit").size(), edits + (c.method == "messages.edit"));
    EXPECT_EQ(paramsOf("messages.send").size(), sends + (c.method == "messages.send"));
    if (!c.method.empty()) {
      EXPECT_NE(paramsOf(c.method).back().find(c.params), std::string::npos) << paramsOf(c.method).back();
    }
    // Holds for the dropped edits too, as the mark is cleared before the kind of send is looked
    // at.
    EXPECT_FALSE(store->markedUnread.contains("t1"));
    EXPECT_FALSE(pane->composeSession().editTarget());
    EXPECT_FALSE(pane->composeSession().draftBeforeEditing());
    EXPECT_FALSE(pane->composeSession().replyTarget());
    EXPECT_EQ(banner(), "");
    EXPECT_EQ(text(), c.after);
    // A plain send removes the chat's draft; an edit leaves it.
    EXPECT_EQ(drafts.find("t1").has_value(), c.method != "messages.send");
    // The end of an edit empties the selection that marked the edited message.
    EXPECT_TRUE(pane->selectedMessageIDs.empty());
    type("");
  }
}

// A selection counts only if it is one message that can be edited: m1 is taken, while o1 from ann,
// m1 and o1 together, or no selection fall back to m2. The pending, failed and unsent messages
// after m2 are passed over.
TEST_F(ComposeFixture, EditMessagePicksTheMessageOrRingsTheBell) {
  struct Case {
    std::set<std::string> selected;
    std::string edited;
  } cases[] = {{{"m1"}, "m1"}, {{"o1"}, "m2"}, {{"m1", "o1"}, "m2"}, {{}, "m2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selected));
    // The selection starts out active, so the check below that it is not active shows that
    // starting the edit changed this.
    pane->setSelection(c.selected, std::nullopt, true);
    pane->editMessage();  // the windows' Edit Message
    ASSERT_TRUE(pane->composeSession().editTarget());
    EXPECT_EQ(pane->composeSession().editTarget()->id, c.edited);
    EXPECT_EQ(text(), "text of " + c.edited);
    EXPECT_EQ(banner(), "Editing message");
    EXPECT_EQ(pane->selectedMessageIDs, std::set<std::string>{c.edited});
    EXPECT_EQ(pane->selectionAnchor, c.edited);
    EXPECT_FALSE(pane->isSelectionActive());  // clicks elsewhere are not watched
    auto buffer = composer->textView().get_buffer();
    // The insertion mark is behind the last character, so typing continues the message.
    EXPECT_EQ(buffer->get_insert()->get_iter().get_offset(), buffer->get_char_count());
    pane->composeSession().cancelReplyOrEdit();
    EXPECT_FALSE(pane->composeSession().editTarget());
  }
  EXPECT_EQ(bells, 0);

  // Nothing editable: only the bell.
  store->messagesByThread["t1"] = {PaneMessage("o1", "ann", 2),
                                   Changed(PaneMessage("p", "me", 5), [](auto& m) { m.status = Status::pending; })};
  // ann's message and a pending one of the user's are left, and neither can be edited. The bell
  // count was still 0 before this call.
  pane->editMessage();
  EXPECT_EQ(bells, 1);
  EXPECT_FALSE(pane->composeSession().editTarget());
}

// Both sides' messages can be replied to, including one without text, but pending, failed, unsent
// and system messages cannot.
TEST_F(ComposeFixture, ReplySwipeTargets) {
  ChatTableView& table = pane->tableView();
  // A swipe target needs a real cell, and the cells appear some time after the pane starts, so the
  // test waits for one.
  ASSERT_TRUE(RunUntil([&] { return table.viewAtRow(*pane->rowIndex("m1"), false) != nullptr; }));
  struct Case {
    std::string id;
    bool target;
  } cases[] = {{"o1", true}, {"m2", true}, {"photo", true}, {"p", false}, {"f", false}, {"u", false},
               // A system message is a caption row here, not a message cell.
               {"s", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::optional<size_t> row = pane->rowIndex(c.id);
    double y;
    // Only s may have no message row; for it the caption with its text is searched, so that the
    // swipe hits a row that exists but holds no message.
    if (row) {
      auto rect = table.rectOfRow(*row);
      // The middle of the row, in the table's content coordinates, which keeps the point clear of
      // the neighbouring rows.
      y = rect.y + rect.height / 2;
    } else {
      // The caption row holding the system message's text.
      ASSERT_EQ(c.id, "s");
      size_t i = 0;
      for (; i < pane->rows().size(); ++i) {
        const auto* caption = pane->rows()[i].as<Row::Caption>();
        if (caption && caption->text == "text of s") break;
      }
      ASSERT_LT(i, pane->rows().size());
      auto rect = table.rectOfRow(i);
      y = rect.y + rect.height / 2;
    }
    auto target = pane->replySwipe({300, y});
    ASSERT_EQ(target.has_value(), c.target);
    if (!target) continue;
    EXPECT_EQ(target->cell, table.viewAtRow(*row, false));
    EXPECT_GT(target->contentFrame.width, 0);
    // Runs the callback as a finished swipe would, then checks the reply target and the banner it
    // leads to.
    target->reply();
    ASSERT_TRUE(pane->composeSession().replyTarget());
    EXPECT_EQ(pane->composeSession().replyTarget()->id, c.id);
    // The user's own messages are named "You" in the banner, others by the sender's name. An empty
    // text is shown as "Attachment", which is the photo's case.
    const std::string name = c.id == "m2" ? "You" : "Name of ann";
    EXPECT_EQ(banner(), name + ": " + (c.id == "photo" ? std::string("Attachment") : "text of " + c.id));
  }
  // Past the last row: none.
  EXPECT_FALSE(pane->replySwipe({300, table.contentHeight() + 50}));
}

// An edit and a reply can stand at once. The banner shows the reply, but the next send is still
// the edit and leaves the reply in place; the send after that uses it up.
TEST_F(ComposeFixture, AReplyStartedDuringAnEditShowsAgainAfterIt) {
  pane->startEditing(message("m2"));
  pane->startReply(message("o1"));
  EXPECT_EQ(banner(), "Name of ann: text of o1");
  ASSERT_TRUE(pane->composeSession().editTarget());  // still editing: the next send is the edit
  pane->composeSession().send("changed", {}, {});
  ASSERT_TRUE(RunUntil([&] { return paramsOf("messages.edit").size() == 1; }));
  ASSERT_TRUE(pane->composeSession().replyTarget());
  // If the banner stayed hidden here, the user's next message would go out as a reply without
  // notice.
  EXPECT_EQ(banner(), "Name of ann: text of o1");  // visible, so the next message is seen to reply
  pane->composeSession().send("next", {}, {});
  ASSERT_TRUE(RunUntil([&] { return paramsOf("messages.send").size() == 1; }));
  EXPECT_NE(paramsOf("messages.send")[0].find(R"("replyTo":"o1")"), std::string::npos);
  EXPECT_EQ(banner(), "");

  // Or it is dropped: cancelling the edit shows the reply, cancelling again drops it.
  pane->startEditing(message("m1"));
  // Reply and edit are both standing again. Each cancel takes away one of them, the edit first.
  pane->startReply(message("o1"));
  pane->composeSession().cancelReplyOrEdit();
  EXPECT_EQ(banner(), "Name of ann: text of o1");
  pane->composeSession().cancelReplyOrEdit();
  EXPECT_FALSE(pane->composeSession().replyTarget());
  EXPECT_EQ(banner(), "");
}

// The failed edit is taken up again with the text the user wrote, not with the message's old text.
// The draft from before the edit has to survive this second start too.
TEST_F(ComposeFixture, AFailedEditKeepsTheNewTextInEditMode) {
  core->On("messages.edit", [](const auto&) -> platform::Result<std::string> { return platform::Fail("too late"); });
  type("draft");
  pane->startEditing(message("m2"));
  // Puts the new text into the field as well, since send gets its text as an argument and does not
  // read it from there.
  composer->setText("better words");
  pane->composeSession().send("better words", {}, {});
  AdwMessageDialog* alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_STREQ(adw_message_dialog_get_heading(alert), "The message couldn't be edited.");
  // The fixed explanation comes first, then a blank line and the core's own error.
  EXPECT_EQ(std::string(adw_message_dialog_get_body(alert)),
            "Zedadorad only allows editing a message for 15 minutes after sending it, and only five times.\n\ntoo late");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), window->gobj());
  // Edit mode was left by the send, and it is back because the same chat is still shown and no
  // other edit has begun.
  ASSERT_TRUE(pane->composeSession().editTarget());
  EXPECT_EQ(pane->composeSession().editTarget()->id, "m2");
  EXPECT_EQ(text(), "better words");
  EXPECT_EQ(banner(), "Editing message");
  // Cancelling brings back the draft from before the edit.
  pane->composeSession().cancelReplyOrEdit();
  EXPECT_EQ(text(), "draft");
}

// Both ways of sending a poll fail here. The choices must return to the panel and the question or
// comment to the composer, with the panel in the mode it was sent from.
TEST_F(ComposeFixture, AFailedPollComesBackIntoThePanel) {
  model::Poll poll;
  poll.id = "poll1";
  model::Poll::Option yes;
  // An option id, unrelated to the message o1. It is already voted, so it must turn up among the
  // vote's selected options.
  yes.id = "o1";
  yes.text = "Yes";
  yes.voted = true;
  poll.options = {yes};
  core->On("polls.create", [](const auto&) -> platform::Result<std::string> { return platform::Fail("closed"); });
  core->On("polls.vote", [](const auto&) -> platform::Result<std::string> { return platform::Fail("closed"); });
  struct Case {
    std::optional<model::Poll> addTo;
    std::string heading;
  } cases[] = {{std::nullopt, "The poll couldn't be created"}, {poll, "The choices couldn't be added"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heading);
    if (c.addTo) {
      pane->addPollChoices({"Tea", "Coffee"}, *c.addTo, "a comment");
    } else {
      pane->createPoll("Lunch?", {"Tea", "Coffee"});
    }
    AdwMessageDialog* alert = waitForAlert();
    ASSERT_TRUE(alert);
    EXPECT_STREQ(adw_message_dialog_get_heading(alert), c.heading.c_str());
    EXPECT_TRUE(composer->isPollPanelOpen());
    // Without a poll the panel is back for creating one; with a poll it is back for adding
    // choices.
    EXPECT_EQ(composer->pollPanel().mode().isCreate(), !c.addTo);
    EXPECT_EQ(composer->pollPanel().fieldTexts(), (std::vector<std::string>{"Tea", "Coffee"}));
    EXPECT_EQ(text(), c.addTo ? "a comment" : "Lunch?");
    // The alert, the panel and the text are cleared so that the second case finds its own alert
    // and not traces of the first.
    closeAlerts();
    composer->closePollPanel();
    type("");
  }
  // The vote's params: the kept vote and the new choices; no comment was sent.
  ASSERT_EQ(paramsOf("polls.vote").size(), 1u);
  EXPECT_EQ(paramsOf("polls.vote")[0],
            R"({"threadID":"t1","pollID":"poll1","selected":["o1"],"added":[{"text":"Tea","voted":false},{"text":"Coffee","voted":false}]})");
  // The comment had been given along with the choices, but it must stay unsent when the vote
  // fails.
  EXPECT_TRUE(paramsOf("messages.send").empty());
}

// No handler is set for the vote, so its request stays open until the test answers it. That leaves
// time to check that the comment waits for the answer.
TEST_F(ComposeFixture, AddingChoicesSendsTheCommentOnlyAfterTheVote) {
  model::Poll poll;
  poll.id = "poll1";
  pane->addPollChoices({"Tea"}, poll, "my comment");
  ASSERT_TRUE(RunUntil([&] { return paramsOf("polls.vote").size() == 1; }));
  Drain();
  EXPECT_TRUE(paramsOf("messages.send").empty());
  core->Respond(core->RequestsFor("polls.vote")[0].id, "{}");
  ASSERT_TRUE(RunUntil([&] { return paramsOf("messages.send").size() == 1; }));
  EXPECT_NE(paramsOf("messages.send")[0].find(R"({"threadID":"t1","text":"my comment","mentions":[]})"), std::string::npos);
  // Without a comment nothing follows the vote.
  pane->addPollChoices({"Juice"}, poll, "");
  ASSERT_TRUE(RunUntil([&] { return paramsOf("polls.vote").size() == 2; }));
  // Index 1, because the answered first vote is still in the list of requests.
  core->Respond(core->RequestsFor("polls.vote")[1].id, "{}");
  Drain();
  // The count stays at the one comment from the first vote; an empty comment must not become an
  // empty message.
  EXPECT_EQ(paramsOf("messages.send").size(), 1u);
}

TEST_F(ComposeFixture, OnlyAnAcceptedAttachPanelInsertsItsFiles) {
  // A file is passed along with the cancel on purpose: the response alone decides, not whether the
  // list is empty.
  pane->openPanelDidEnd(GTK_RESPONSE_CANCEL, {"/tmp/a.png"});
  pane->openPanelDidEnd(GTK_RESPONSE_DELETE_EVENT, {});
  EXPECT_TRUE(composer->inserted.empty());
  pane->openPanelDidEnd(GTK_RESPONSE_ACCEPT, {"/tmp/a.png", "/tmp/b.pdf"});
  // One outer entry for each insertFiles call: both files arrive in a single call and in the
  // panel's order.
  EXPECT_EQ(composer->inserted, (std::vector<std::vector<std::filesystem::path>>{{"/tmp/a.png", "/tmp/b.pdf"}}));
}

}  // namespace
}  // namespace app::chat
