// The composer's session without a display: the draft, reply and edit
// sequences as tables of steps over a surface that keeps the text and the
// banner, and what each send hands the pane.
#include "app/compose/compose_session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace app::compose {
namespace {

// The composer's field and banner as the session leaves them.
struct FakeSurface : ComposeSurface {
  // Steps and tests append to or set this field directly, standing in for the user's typing, so
  // the session hears of a change only when `textDidChange` is called as well.
  ComposerText shown;
  std::string banner;  // empty: hidden
  ComposerText content() const override { return shown; }
  // Only spaces and newlines count as white space here: "  \n" finds no other character and gives
  // false, so the session treats the field as empty content and saves no draft from it.
  bool hasText() const override { return shown.text.find_first_not_of(" \n") != std::string::npos; }
  void restore(const ComposerText& content) override { shown = content; }
  // The empty second member drops whatever an earlier `restore` put there, so the content compares
  // as plain text.
  void setText(const std::string& text) override { shown = {text, {}}; }
  void moveCaretToEnd() override {}
  void showBanner(const std::string& text) override { banner = text; }
  // A reply to m2 from Ann leaves "Ann: second words", the form that the expected banners below
  // are written in.
  void showReplyBanner(const std::string& name, const std::string& text) override { banner = name + ": " + text; }
  void closeBanner() override { banner.clear(); }
};

// Fields not set here keep their defaults; the session code under test reads just the ID and the
// text.
model::ChatMessage Message(const std::string& id, const std::string& thread, std::string text) {
  model::ChatMessage m;
  m.id = id;
  m.threadID = thread;
  m.text = std::move(text);
  return m;
}

// The messages the steps name: two of chat A, one without text.
const std::map<std::string, model::ChatMessage> kMessages = {
    {"m1", Message("m1", "A", "first words")},
    {"m2", Message("m2", "A", "second words")},
    {"photo", Message("photo", "A", "")},
};

// `show` with an empty argument means no chat, `cancel` ignores its argument, and `send` takes the
// text that goes out, whatever the field holds.
enum class Op { show, type, reply, edit, cancel, send };
struct Step {
  Op op;
  std::string arg;  // the chat, text or message ID
};

// A send as one line: "message A hi", "message A hi >m1", "edit A m1 new", "dropped A m1".
std::string Line(const ComposeSession::Outgoing& out) {
  using Kind = ComposeSession::Outgoing::Kind;
  // `edited` is read without a check in the two edit cases, because `send` fills it for both
  // `edit` and `droppedEdit`; a new kind needs its own case here.
  switch (out.kind) {
    case Kind::message:
      // The parentheses are needed because + binds tighter than ?:. Without them the whole joined
      // string would be the condition.
      return "message " + out.threadID + " " + out.text + (out.replyTo ? " >" + *out.replyTo : "");
    case Kind::edit:
      return "edit " + out.threadID + " " + out.edited->id + " " + out.text;
    case Kind::droppedEdit:
      return "dropped " + out.threadID + " " + out.edited->id;
  }
  // Reached only by a value outside the three kinds.
  return "";
}

// The cases below fill this by position: text, banner, reply, edit, sent, drafts. A new member in
// the middle would shift the values of each case.
struct Outcome {
  std::string text;    // in the composer
  std::string banner;  // empty: hidden
  std::string reply;   // the reply target's ID, empty: none
  std::string edit;    // the edit target's ID, empty: none
  std::vector<std::string> sent;
  // A chat without a draft has no entry, so an expected {} says that neither A nor B has one,
  // which differs from a draft with empty text.
  std::map<std::string, std::string> drafts;  // chat → draft text, of chats A and B
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  Outcome expected;
};

// Each run gets its own registry, surface and session, so no case sees another's drafts. The
// registry and the surface are declared before the session, which holds references to both and
// must go first.
Outcome Run(const std::vector<Step>& steps) {
  Drafts drafts;
  FakeSurface surface;
  ComposeSession session(drafts, surface);
  Outcome out;
  // The session calls this inside `send`, so the lines land in the order of the steps.
  session.onSend = [&](const ComposeSession::Outgoing& o) { out.sent.push_back(Line(o)); };
  for (const auto& s : steps) {
    switch (s.op) {
      case Op::show:
        session.showChat(s.arg.empty() ? std::nullopt : std::optional(s.arg));
        break;
      case Op::type:
        // Text is appended, so typing during an edit extends the message's text: "first words"
        // then "!" gives "first words!". The session gives such a change no stamp, since it
        // belongs to no draft.
        surface.shown.text += s.arg;
        session.textDidChange();
        break;
      case Op::reply:
        // `at` throws for an ID missing from the table, so a mistyped step fails instead of
        // replying to an empty message.
        session.startReply(kMessages.at(s.arg), "Ann");
        break;
      case Op::edit:
        session.startEditing(kMessages.at(s.arg));
        break;
      case Op::cancel:
        session.cancelReplyOrEdit();
        break;
      case Op::send:
        // The composer clears its field before it hands the text on.
        surface.setText("");
        // The field is already empty at this point. A plain send leaves it so, while the end of an
        // edit puts the kept draft back, which is why edit cases can end with "draft" in the
        // composer.
        session.send(s.arg, {}, {});
        break;
    }
  }
  out.text = surface.shown.text;
  out.banner = surface.banner;
  out.reply = session.replyTarget() ? session.replyTarget()->id : "";
  out.edit = session.editTarget() ? session.editTarget()->id : "";
  // Read after the last step, so text still in the composer is no draft yet: typing "draft" and
  // starting an edit leaves both chats without an entry until a chat switch saves it.
  for (const char* chat : {"A", "B"}) {
    if (auto d = drafts.find(chat)) out.drafts[chat] = d->text;
  }
  return out;
}

// The checks are EXPECT, not ASSERT, so one failing case reports every member that differs, under
// the case's description.
void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  const Outcome got = Run(c.steps);
  EXPECT_EQ(got.text, c.expected.text);
  EXPECT_EQ(got.banner, c.expected.banner);
  EXPECT_EQ(got.reply, c.expected.reply);
  EXPECT_EQ(got.edit, c.expected.edit);
  EXPECT_EQ(got.sent, c.expected.sent);
  EXPECT_EQ(got.drafts, c.expected.drafts);
}

// A draft is written on a chat switch, when the content differs from what the composer took. In
// the switch during an edit, `showChat` leaves edit mode first, so "draft" is back in the field
// before it is saved and " more" is gone with the edit.
TEST(ComposeSession, DraftSequences) {
  const Case cases[] = {
      {"typed text becomes the chat's draft and comes back",
       {{Op::show, "A"}, {Op::type, "hello"}, {Op::show, "B"}},
       {"", "", "", "", {}, {{"A", "hello"}}}},
      {"the draft fills the composer when its chat is shown again",
       {{Op::show, "A"}, {Op::type, "hello"}, {Op::show, "B"}, {Op::show, "A"}},
       {"hello", "", "", "", {}, {{"A", "hello"}}}},
      {"each chat keeps its own draft",
       {{Op::show, "A"}, {Op::type, "for a"}, {Op::show, "B"}, {Op::type, "for b"}, {Op::show, "A"}},
       {"for a", "", "", "", {}, {{"A", "for a"}, {"B", "for b"}}}},
      {"no chat shown: typing keeps nothing",
       {{Op::show, ""}, {Op::type, "lost"}, {Op::show, "A"}},
       {"", "", "", "", {}, {}}},
      {"white space only is no draft",
       {{Op::show, "A"}, {Op::type, "  \n"}, {Op::show, "B"}},
       {"", "", "", "", {}, {}}},
      {"a plain send drops the chat's draft",
       {{Op::show, "A"}, {Op::type, "hello"}, {Op::show, "B"}, {Op::show, "A"}, {Op::send, "hello"}, {Op::show, "B"}},
       {"", "", "", "", {"message A hello"}, {}}},
      {"a chat switch during an edit keeps the draft from before the edit",
       {{Op::show, "A"}, {Op::type, "draft"}, {Op::edit, "m1"}, {Op::type, " more"}, {Op::show, "B"}},
       {"", "", "", "", {}, {{"A", "draft"}}}},
      {"showing the same chat again keeps its draft",
       {{Op::show, "A"}, {Op::type, "draft"}, {Op::show, "A"}},
       {"draft", "", "", "", {}, {{"A", "draft"}}}},
  };
  for (const auto& c : cases) Check(c);
}

// The target lasts for one send: "yes" carries >m2 and "and" carries none. Without a chat `send`
// returns before it touches anything, so the target and its banner stay.
TEST(ComposeSession, ReplySequences) {
  const Case cases[] = {
      {"a reply shows the sender and the text",
       {{Op::show, "A"}, {Op::reply, "m2"}},
       {"", "Ann: second words", "m2", "", {}, {}}},
      {"a reply to a message without text shows Attachment",
       {{Op::show, "A"}, {Op::reply, "photo"}},
       {"", "Ann: Attachment", "photo", "", {}, {}}},
      {"the next send replies, then the target and the banner go",
       {{Op::show, "A"}, {Op::reply, "m2"}, {Op::send, "yes"}, {Op::send, "and"}},
       {"", "", "", "", {"message A yes >m2", "message A and"}, {}}},
      {"a cancel drops the target and closes the banner",
       {{Op::show, "A"}, {Op::reply, "m2"}, {Op::cancel, ""}, {Op::send, "plain"}},
       {"", "", "", "", {"message A plain"}, {}}},
      {"a chat switch drops the target",
       {{Op::show, "A"}, {Op::reply, "m2"}, {Op::show, "B"}, {Op::show, "A"}},
       {"", "", "", "", {}, {}}},
      {"a later reply replaces the earlier",
       {{Op::show, "A"}, {Op::reply, "m1"}, {Op::reply, "m2"}, {Op::send, "x"}},
       {"", "", "", "", {"message A x >m2"}, {}}},
      {"no chat shown: a send goes nowhere and the target stays",
       {{Op::show, ""}, {Op::reply, "m2"}, {Op::send, "x"}},
       {"", "Ann: second words", "m2", "", {}, {}}},
  };
  for (const auto& c : cases) Check(c);
}

// The draft is kept only when an edit starts outside edit mode. With m1 and then m2 edited, the
// second start finds an edit under way and keeps "draft"; otherwise the cancel would bring back
// "first words".
TEST(ComposeSession, EditSequences) {
  const Case cases[] = {
      {"an edit puts the message's text in under its banner",
       {{Op::show, "A"}, {Op::type, "draft"}, {Op::edit, "m1"}},
       {"first words", "Editing message", "", "m1", {}, {}}},
      {"sending a new text edits the message and brings the draft back",
       {{Op::show, "A"}, {Op::type, "draft"}, {Op::edit, "m1"}, {Op::send, "better words"}},
       {"draft", "", "", "", {"edit A m1 better words"}, {}}},
      {"the unchanged text sends nothing and leaves edit mode",
       {{Op::show, "A"}, {Op::type, "draft"}, {Op::edit, "m1"}, {Op::send, "first words"}},
       {"draft", "", "", "", {"dropped A m1"}, {}}},
      {"an empty text sends nothing and leaves edit mode",
       {{Op::show, "A"}, {Op::edit, "m1"}, {Op::send, ""}},
       {"", "", "", "", {"dropped A m1"}, {}}},
      {"a cancel brings the draft back",
       {{Op::show, "A"}, {Op::type, "draft"}, {Op::edit, "m1"}, {Op::type, "!"}, {Op::cancel, ""}},
       {"draft", "", "", "", {}, {}}},
      {"a second edit keeps the first draft",
       {{Op::show, "A"}, {Op::type, "draft"}, {Op::edit, "m1"}, {Op::edit, "m2"}, {Op::cancel, ""}},
       {"draft", "", "", "", {}, {}}},
      {"an edit drops the reply target",
       {{Op::show, "A"}, {Op::reply, "m2"}, {Op::edit, "m1"}, {Op::cancel, ""}, {Op::send, "x"}},
       {"", "", "", "", {"message A x"}, {}}},
      {"a reply during an edit waits for the send after the edit",
       {{Op::show, "A"}, {Op::edit, "m1"}, {Op::reply, "m2"}, {Op::send, "changed"}},
       {"", "Ann: second words", "m2", "", {"edit A m1 changed"}, {}}},
      {"and that send then replies",
       {{Op::show, "A"}, {Op::edit, "m1"}, {Op::reply, "m2"}, {Op::send, "changed"}, {Op::send, "next"}},
       {"", "", "", "", {"edit A m1 changed", "message A next >m2"}, {}}},
      {"an edit's send leaves the chat's draft alone",
       {{Op::show, "A"}, {Op::type, "draft"}, {Op::edit, "m1"}, {Op::send, "new"}, {Op::show, "B"}},
       {"", "", "", "", {"edit A m1 new"}, {{"A", "draft"}}}},
  };
  for (const auto& c : cases) Check(c);
}

// Two composers share the registry: content a composer did not change
// leaves the draft that the other one wrote meanwhile.
TEST(ComposeSession, AComposerThatChangedNothingLeavesAnotherOnesDraft) {
  Drafts drafts;
  FakeSurface first, second;
  ComposeSession a(drafts, first), b(drafts, second);
  a.showChat("A");
  b.showChat("A");
  // Setting the text and then reporting the change gives the second composer's edit a stamp, which
  // its save passes on when it switches to B.
  second.shown.text = "typed in the second";
  b.textDidChange();
  b.showChat("B");
  a.showChat("B");  // the first still shows the empty text it took
  // ASSERT stops the test here, since the next line dereferences the result.
  ASSERT_TRUE(drafts.find("A"));
  EXPECT_EQ(drafts.find("A")->text, "typed in the second");

  // The older edit of the two never replaces the newer one.
  a.showChat("A");
  // Both composers now take the same draft, so each one's later text counts as changed and both
  // will save.
  b.showChat("A");
  first.shown.text = "older";
  a.textDidChange();
  second.shown.text = "newer";
  b.textDidChange();
  b.showChat("B");
  // The saves run in the opposite order to the edits: "newer" was stamped last but saved first,
  // and this switch then offers "older" with its earlier stamp. Going by the order of saves alone
  // would leave "older".
  a.showChat("B");
  EXPECT_EQ(drafts.find("A")->text, "newer");
}

// The pane hears each start and end of an edit (it selects the edited
// message), also the end that a chat switch brings.
TEST(ComposeSession, TheEditTargetIsReportedAsItChanges) {
  Drafts drafts;
  FakeSurface surface;
  ComposeSession session(drafts, surface);
  std::vector<std::string> seen;
  // Records the field's text at the moment of the call, which pins the order inside the session:
  // the target is reported before the field is changed, at the start and at the end of an edit.
  session.onEditTarget = [&](const std::optional<model::ChatMessage>& t) {
    seen.push_back((t ? t->id : "none") + " with '" + surface.shown.text + "'");
  };
  session.showChat("A");
  surface.shown.text = "draft";
  session.startEditing(kMessages.at("m1"));
  session.cancelReplyOrEdit();
  session.startEditing(kMessages.at("m2"));
  session.showChat("B");
  // The cancel is heard while "first words" is still shown and then restores "draft", which is why
  // the m2 edit starts with 'draft' again.
  EXPECT_EQ(seen, (std::vector<std::string>{"m1 with 'draft'", "none with 'first words'", "m2 with 'draft'",
                                            "none with 'second words'"}));
}

}  // namespace
}  // namespace app::compose
