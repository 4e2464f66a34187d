// The composer modes' rules: which message Edit Message takes, which
// messages can be swiped to reply, the reply banner's text, when an edit
// goes out, the vote of new poll choices, and the typing notices.
#include "app/chat/compose_state.h"

#include <gtest/gtest.h>

#include "app/chat/chat_test_support.h"
#include "app/compose/compose_session.h"

namespace app::chat {
namespace {

using testing::Mine;
using testing::System;
using testing::Text;
using Status = model::ChatMessage::Status;

TEST(ComposeState, EditMessageTakesTheSelectedEditableOneElseTheLastEditable) {
  std::vector<model::ChatMessage> chat = {Mine("m1", 1), Text("o1", "ann", 2), Mine("m2", 3), Mine("p", 4, Status::pending),
                                          Mine("f", 5, Status::failed)};
  model::ChatMessage unsent = Mine("u", 6);
  unsent.isUnsent = true;
  model::ChatMessage empty = Mine("e", 7);
  empty.text = "";
  model::ChatMessage system = System("s", 8);
  system.isFromMe = true;
  model::ChatMessage elsewhere = Mine("x", 9);
  elsewhere.threadID = "t2";
  for (const auto& m : {unsent, empty, system, elsewhere}) chat.push_back(m);

  struct Case {
    std::set<std::string> selected;
    std::optional<std::string> edited;
  } cases[] = {
      {{"m1"}, "m1"},        // one selected editable message
      {{"o1"}, "m2"},        // someone else's: the last editable
      {{"m1", "o1"}, "m2"},  // two selected
      {{}, "m2"},            // none selected
      {{"p"}, "m2"},         // pending, failed, unsent, without text, system or of another chat: never
      {{"f"}, "m2"},  {{"u"}, "m2"}, {{"e"}, "m2"}, {{"s"}, "m2"}, {{"x"}, "m2"},
  };
  for (const auto& c : cases) {
    auto m = messageToEdit(chat, "t1", c.selected);
    EXPECT_EQ(m ? std::optional(m->id) : std::nullopt, c.edited) << ::testing::PrintToString(c.selected);
  }
  // Nothing editable: nothing (the pane rings the bell).
  std::vector<model::ChatMessage> none = {Text("o1", "ann", 1), Mine("p", 2, Status::pending), unsent, empty, system};
  EXPECT_FALSE(messageToEdit(none, "t1", {"o1"}));
  EXPECT_FALSE(messageToEdit({}, "t1", {}));
}

TEST(ComposeState, ReplySwipeTargetsAndBannerTexts) {
  model::ChatMessage unsent = Mine("u", 1);
  unsent.isUnsent = true;
  model::ChatMessage photo = Text("a", "ann", 1);
  photo.text = "";
  struct Case {
    model::ChatMessage message;
    bool swipes;
  } cases[] = {
      {Mine("p", 1, Status::pending), false},
      {Mine("f", 1, Status::failed), false},
      {unsent, false},
      {System("s", 1), true},
      {photo, true},
      {Text("o", "ann", 1), true},
  };
  for (const auto& c : cases) EXPECT_EQ(canSwipeToReply(c.message), c.swipes) << c.message.id;
  EXPECT_EQ(compose::replyBannerText(photo), "Attachment");
  EXPECT_EQ(compose::replyBannerText(Text("o", "ann", 1)), "text of o");
}

TEST(ComposeState, AnEditGoesOutOnlyWithANewNonEmptyText) {
  const model::ChatMessage m = Mine("m", 1);
  EXPECT_FALSE(compose::changesEditedText(m, "text of m"));
  EXPECT_FALSE(compose::changesEditedText(m, ""));
  EXPECT_TRUE(compose::changesEditedText(m, "text of m!"));
}

TEST(ComposeState, NewChoicesKeepTheVotesInOptionOrder) {
  model::Poll poll;
  poll.id = "poll";
  for (auto [id, voted] : std::vector<std::pair<std::string, std::optional<bool>>>{
           {"o1", true}, {"o2", std::nullopt}, {"o3", false}, {"o4", true}}) {
    model::Poll::Option o;
    o.id = id;
    o.voted = voted;
    poll.options.push_back(o);
  }
  EXPECT_EQ(pollChoicesVote(poll, {"Tea", "Coffee"}),
            (PollChoicesVote{{"o1", "o4"}, {{"Tea", false}, {"Coffee", false}}}));
}

TEST(ComposeState, TypingStartsOncePerBurstAndStopsWhenEmpty) {
  EXPECT_EQ(typingStep(false, false), (TypingStep{true, false, true}));   // the first character
  EXPECT_EQ(typingStep(true, false), (TypingStep{false, false, true}));   // more only move the stop
  EXPECT_EQ(typingStep(true, true), (TypingStep{false, true, false}));    // emptied: the stop at once
  EXPECT_EQ(typingStep(false, true), (TypingStep{false, true, false}));
}

}  // namespace
}  // namespace app::chat
