// Widget tests of the poll card: its column, its option bubbles, and votes
// sent through the store to the scripted core.
#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include "app/cells/poll_bubbles_view.h"
#include "app/images/testing/no_pictures.h"
#include "app/store/scripted_store_test.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

using bridge::ScriptedCore;
using model::Participant;
using model::Poll;
using testkit::Drain;
using testkit::RunUntil;

// The name is "Name " plus the ID, as in "Name u1", so a check can tell a shown name from an ID.
// No avatarURL is set, so the facepiles have no picture to load for these voters.
Participant PollVoter(std::string id) {
  Participant p;
  p.id = id;
  p.name = "Name " + id;
  return p;
}

// Three options of which c alone has a vote, from u1. No option sets voted, which a bubble reads
// as not voted, so the user's selection starts empty.
Poll CardPoll() {
  Poll p;
  p.id = "p1";
  p.question = "Lunch?";
  for (const char* id : {"a", "b", "c"}) {
    Poll::Option o;
    o.id = id;
    o.text = std::string("Choice ") + id;
    p.options.push_back(o);
  }
  p.options[2].voteCount = 1;
  p.options[2].voters = {PollVoter("u1")};
  return p;
}

const StyleColor kQuestionColor = StyleColor::fixed({0.2, 0.4, 1, 1});

// Reads the child widgets of the stack in order, not the card's own records, so a bubble that is
// recorded but misplaced shows up. A child that is neither the button, the question nor an option
// bubble is left out of the result. The bubbles must have been configured, since option() is
// dereferenced.
std::vector<std::string> ColumnOrder(PollBubblesView& card) {
  std::vector<std::string> out;
  for (auto* w = card.stack().get_first_child(); w; w = w->get_next_sibling()) {
    if (w == &card.addChoiceButton()) {
      out.push_back("add");
    } else if (w == card.questionView()) {
      out.push_back("question");
    } else if (auto* b = dynamic_cast<PollOptionBubble*>(w)) {
      out.push_back(b->option()->id);
    }
  }
  return out;
}

// GTK answers null when the state matches and an allocated description when it does not, so null
// means success here. g_free accepts null, so both cases take the same path.
bool CheckedState(PollOptionBubble& b, bool checked) {
  char* problem = gtk_test_accessible_check_state(
      GTK_ACCESSIBLE(b.gobj()), GTK_ACCESSIBLE_STATE_CHECKED,
      checked ? GTK_ACCESSIBLE_TRISTATE_TRUE : GTK_ACCESSIBLE_TRISTATE_FALSE);
  g_free(problem);
  return problem == nullptr;
}

TEST(PollCard, ColumnFollowsThePoll) {
  ORVANE_WIDGET_TEST();
  images::NoPictures pictures;
  PollBubblesView card(CardPoll(), true, 500, kQuestionColor, pictures);
  EXPECT_EQ(ColumnOrder(card), (std::vector<std::string>{"a", "b", "c", "add", "question"}));
  EXPECT_EQ(PollBubblesView::spacingAfter(*card.bubble("b")), 4);
  EXPECT_EQ(PollBubblesView::spacingAfter(*card.bubble("c")), 6);
  EXPECT_EQ(card.questionView()->label().get_text(), "Lunch?");
  // No votes: every bubble at the widest natural width.
  EXPECT_EQ(card.bubble("a")->targetWidth(), card.bubble("b")->targetWidth());
  // The pointer is kept to show below that an update reuses the widget of an option that stays,
  // instead of building a new one with the same ID.
  auto* c = card.bubble("c");

  // Option b goes, d comes at the end: b's bubble vanishes, the others stay, the 6 px gap moves.
  Poll next = CardPoll();
  next.options.erase(next.options.begin() + 1);
  // The copy of option a, which has no votes, becomes d once its ID and text are changed: a, b, c
  // turns into a, c, d.
  next.options.push_back(next.options[0]);
  next.options.back().id = "d";
  next.options.back().text = "Choice d";
  card.update(next, false);
  EXPECT_EQ(ColumnOrder(card), (std::vector<std::string>{"a", "c", "d", "add", "question"}));
  EXPECT_EQ(card.bubble("b"), nullptr);
  EXPECT_EQ(card.bubbleCount(), 3u);
  EXPECT_EQ(card.bubble("c"), c);
  EXPECT_EQ(PollBubblesView::spacingAfter(*c), 4);
  EXPECT_EQ(PollBubblesView::spacingAfter(*card.bubble("d")), 6);

  // Reordered options move their bubbles.
  std::swap(next.options[0], next.options[2]);
  card.update(next, false);
  EXPECT_EQ(ColumnOrder(card), (std::vector<std::string>{"d", "c", "a", "add", "question"}));

  // Without options and question: the button alone.
  Poll empty;
  empty.id = "p1";
  card.update(empty, false);
  EXPECT_EQ(ColumnOrder(card), std::vector<std::string>{"add"});
  EXPECT_EQ(card.questionView(), nullptr);
  // An empty question text has to count as no question, or the column would end in an empty
  // bubble.
  empty.question = "";
  card.update(empty, false);
  EXPECT_EQ(card.questionView(), nullptr);

  int addChoice = 0;
  card.onAddChoice = [&] { ++addChoice; };
  // The signal is emitted directly, so the handler has run by the time the call returns and the
  // main loop need not turn.
  g_signal_emit_by_name(card.addChoiceButton().gobj(), "clicked");
  EXPECT_EQ(addChoice, 1);
}

TEST(PollCard, WidthsCapAtTheCardOr340) {
  ORVANE_WIDGET_TEST();
  images::NoPictures pictures;
  Poll poll = CardPoll();
  poll.options[0].text = std::string(80, 'W');  // far wider than any card
  PollBubblesView wide(poll, false, 500, kQuestionColor, pictures);
  EXPECT_EQ(wide.bubble("a")->targetWidth(), 340);
  EXPECT_EQ(wide.bubble("b")->targetWidth(), 340);  // no one voted more than c's one vote…
  EXPECT_EQ(wide.bubble("c")->targetWidth(), 340);  // …which takes the cap
  // 220 is below kWidthCap, so the card's own width is the limit: min(220, 340) = 220. The 500 px
  // card above is limited by the cap instead.
  PollBubblesView narrow(poll, false, 220, kQuestionColor, pictures);
  EXPECT_EQ(narrow.bubble("b")->targetWidth(), 220);
}

TEST(PollCard, StorePollsRedrawOnlyWhenTheirKeyChanges) {
  ORVANE_WIDGET_TEST();
  images::NoPictures pictures;
  PollBubblesView card(CardPoll(), false, 500, kQuestionColor, pictures);
  auto* a = card.bubble("a");
  Poll percent = CardPoll();
  // Neither the percent nor a voter's name is part of the content key, which holds the ID, text,
  // voted state, count and voter IDs. This poll therefore differs from the current one but has the
  // same key.
  percent.options[2].percent = 100;
  percent.options[2].voters[0].name = "Renamed";
  card.update(percent, true);
  EXPECT_FALSE(card.pendingPoll());
  EXPECT_EQ(card.current(), percent);  // adopted without drawing
  // The bubble still holds the option it was last configured with, which shows that the new poll
  // did not reach it.
  EXPECT_EQ(card.bubble("c")->option()->voters[0].name, "Name u1");

  Poll voted = CardPoll();
  voted.options[0].voted = true;
  voted.options[0].voteCount = 1;
  card.update(voted, true);
  ASSERT_TRUE(card.pendingPoll());  // drawn on the next turn
  EXPECT_FALSE(a->voted());
  Poll later = voted;
  later.options[1].voteCount = 3;
  card.update(later, true);  // replaces the pending one
  // Lets the deferred drawing run. The poll drawn is the replacement, so b shows 3 votes, and a
  // keeps the bubble it had before.
  Drain();
  EXPECT_FALSE(card.pendingPoll());
  EXPECT_EQ(card.current(), later);
  EXPECT_EQ(card.bubble("a"), a);
  EXPECT_TRUE(a->voted());
  EXPECT_EQ(card.bubble("b")->option()->voteCount, 3);
}

TEST(PollCard, OptionBubbleShowsItsState) {
  ORVANE_WIDGET_TEST();
  images::NoPictures pictures;
  PollOptionBubble bubble(pollOptionFont(), 40, pictures);
  Poll::Option o;
  o.id = "a";
  o.text = "Pizza";
  o.voteCount = 5;
  for (const char* id : {"u1", "u2", "u3", "u4", "u5"}) o.voters.push_back(PollVoter(id));
  bubble.configure(o, 200, false);
  EXPECT_EQ(bubble.label().get_text(), "Pizza");
  EXPECT_EQ(std::string(bubble.get_tooltip_text()), "5 votes: Name u1, Name u2, Name u3, Name u4, Name u5");
  ASSERT_NE(bubble.faces(), nullptr);
  // Five voters count as three faces: 24 px for the first and 24 * 0.65 = 15.6 px for each of the
  // two others, 55.2 px together.
  EXPECT_NEAR(bubble.faces()->width(), 55.2, 1e-9);
  EXPECT_EQ(bubble.faces()->voters().size(), 3u);
  EXPECT_EQ(bubble.faces()->voters()[0].id, "u1");
  EXPECT_EQ(bubble.ring().get_opacity(), 1);
  EXPECT_EQ(bubble.facesTrailing(), -28);
  EXPECT_TRUE(gtk_test_accessible_has_role(GTK_ACCESSIBLE(bubble.gobj()), GTK_ACCESSIBLE_ROLE_CHECKBOX));
  EXPECT_TRUE(CheckedState(bubble, false));

  AdwStyleManager* style = adw_style_manager_get_default();
  // The style manager is shared by the whole process, so the scheme found here is put back after
  // the colour checks.
  AdwColorScheme before = adw_style_manager_get_color_scheme(style);
  adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_LIGHT);
  EXPECT_EQ(bubble.fillColor(), pollOptionFillColor(Appearance::light));
  EXPECT_EQ(bubble.fillColor().alpha, 0.18);
  EXPECT_EQ(bubble.textColor(), pollAccentColor(Appearance::light));
  adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_DARK);
  EXPECT_EQ(bubble.fillColor().alpha, 0.32);  // at once, not animated

  // The facepile sits 28 px from the trailing edge with the ring cut out of it.
  bubble.size_allocate(Gtk::Allocation(0, 0, 200, 40), -1);
  graphene_rect_t faces{};
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(bubble.faces()->gobj()), GTK_WIDGET(bubble.gobj()), &faces));
  // The pile is placed at a whole pixel, hence the tolerance of 1: 200 - 28 - 55.2 = 116.8 becomes
  // 117, and the right edge lies at 172.2 instead of 172.
  EXPECT_NEAR(faces.origin.x + bubble.faces()->width(), 200 - 28, 1);
  ASSERT_TRUE(bubble.faces()->cutout());
  // The ring is 24 px wide and the cutout leaves 2 px more on both sides, which makes 28.
  EXPECT_NEAR(bubble.faces()->cutout()->width, 28, 1e-3);

  auto* pile = bubble.faces();
  o.voted = true;
  bubble.configure(o, 210, false);
  EXPECT_EQ(bubble.faces(), pile);  // same voters: the same facepile
  EXPECT_EQ(bubble.fillColor(), pollAccentColor(Appearance::dark));
  EXPECT_EQ(bubble.textColor(), (Rgba{1, 1, 1, 1}));
  EXPECT_EQ(bubble.ring().get_opacity(), 0);
  EXPECT_EQ(bubble.facesTrailing(), -12);
  EXPECT_TRUE(CheckedState(bubble, true));
  // The cutout is worked out during allocation, not in configure, so the bubble needs a new
  // allocation before the voted state can remove it.
  bubble.size_allocate(Gtk::Allocation(0, 0, 210, 40), -1);
  EXPECT_FALSE(bubble.faces()->cutout());
  adw_style_manager_set_color_scheme(style, before);

  // The voter list and the count are separate values: with a count of 1 and no voters the pile
  // still exists, at width 0, and the tooltip has no names.
  o.voters.clear();
  o.voteCount = 1;
  bubble.configure(o, 210, false);
  EXPECT_EQ(bubble.faces()->width(), 0);
  EXPECT_EQ(std::string(bubble.get_tooltip_text()), "1 vote");

  // A release counts only inside the bubble.
  int clicks = 0;
  bubble.onClick = [&] { ++clicks; };
  // The last allocation made the bubble 210 px wide and 40 px high, so x = 250 is outside and x =
  // 100 inside, with y = 20 valid in both cases.
  bubble.pointerReleased(250, 20);
  EXPECT_EQ(clicks, 0);
  bubble.pointerReleased(100, 20);
  EXPECT_EQ(clicks, 1);
}

TEST(PollCard, CellPlacesTheCardBySide) {
  ORVANE_WIDGET_TEST();
  images::NoPictures pictures;
  PollBubblesView card(CardPoll(), true, 500, kQuestionColor, pictures);
  {
    // The inner scope destroys both cells before the card, which lives on the stack of the test: a
    // cell must let go of its card and not destroy it.
    PollCardCellView first, second;
    first.attach(card, true);
    EXPECT_EQ(first.bubbles(), &card);
    int minimum = 0, cardHeight = 0, cellHeight = 0, cardWidth = 0, mb = 0, nb = 0;
    card.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, cardWidth, mb, nb);
    // The card's height is asked for at its natural width, because the question wraps and the
    // height depends on the width. The cell then adds 4 px above and 4 px below, the 8 in the
    // check.
    card.measure(Gtk::Orientation::VERTICAL, cardWidth, minimum, cardHeight, mb, nb);
    first.measure(Gtk::Orientation::VERTICAL, 700, minimum, cellHeight, mb, nb);
    EXPECT_EQ(cellHeight, cardHeight + 8);
    first.size_allocate(Gtk::Allocation(0, 0, 700, cellHeight), -1);
    EXPECT_EQ(card.get_allocation().get_x() + card.get_width(), 700 - 14);
    EXPECT_EQ(card.get_allocation().get_y(), 4);

    // The row is refilled in another cell: the card moves there.
    second.attach(card, false);
    EXPECT_EQ(second.bubbles(), &card);
    EXPECT_EQ(first.bubbles(), nullptr);
    second.size_allocate(Gtk::Allocation(0, 0, 700, cellHeight), -1);
    EXPECT_EQ(card.get_allocation().get_x(), 44);
  }
  // The cells are gone; the card lives on with the chat view.
  EXPECT_EQ(card.get_parent(), nullptr);
}

// A store over the scripted core on a temporary data directory.
struct PollStoreFixture : ::testing::Test, store::ScriptedChatStore {
  testkit::TempDir data;
  // Holds the running submitPollVote tasks, so that they can be cancelled together when the
  // fixture stops.
  platform::mainloop::TaskScope votes;

  void SetUp() override {
    ORVANE_WIDGET_TEST();
    StartScriptedStore(data.path());
  }
  void TearDown() override {
    // The vote tasks work with a reference to the store and must not outlive it, so their
    // cancellation is handed to the stop as a callback.
    StopScriptedStore([this] { votes.CancelAll(); });
  }
  // Wires the card as the chat view does: each vote starts submitPollVote.
  void Wire(PollBubblesView& card, Gtk::Window* window) {
    // The handler is a member of the card, so its reference to the card is good while it can be
    // called. The task gets card.ref() instead, because an answer may come after the card is gone.
    card.onVote = [this, &card, window](std::vector<std::string> selected) {
      votes.Spawn(submitPollVote(*store, "t1", "p1", std::move(selected), card.ref(), [window] { return window; }));
    };
  }
  std::vector<std::string> VoteParams() {
    std::vector<std::string> out;
    for (const auto& r : core->RequestsFor("polls.vote")) out.push_back(r.params);
    return out;
  }
  void Click(PollBubblesView& card, const std::string& option) {
    auto* b = card.bubble(option);
    ASSERT_NE(b, nullptr);
    // These cards are not in a window and have no size yet, and a release on a bubble of size 0
    // counts as outside. The allocation makes the point (10, 10) a click.
    b->size_allocate(Gtk::Allocation(0, 0, 200, 40), -1);
    b->pointerReleased(10, 10);
  }
};

TEST_F(PollStoreFixture, QuickVotesStayOptimisticUntilEveryAnswer) {
  images::NoPictures pictures;
  PollBubblesView card(CardPoll(), false, 500, kQuestionColor, pictures);
  card.me = PollVoter("me");
  Wire(card, nullptr);
  Click(card, "a");
  Click(card, "b");
  // The requests reach the core through the main loop, not within the click. The second one
  // carries a as well as b although the first is unanswered, since a toggle builds on the
  // optimistic poll.
  ASSERT_TRUE(RunUntil([&] { return VoteParams().size() == 2; }));
  EXPECT_EQ(VoteParams(), (std::vector<std::string>{R"({"threadID":"t1","pollID":"p1","selected":["a"],"added":[]})",
                                                    R"({"threadID":"t1","pollID":"p1","selected":["a","b"],"added":[]})"}));
  EXPECT_EQ(card.votesSending(), 2);
  EXPECT_EQ(card.bubble("a")->option()->voters[0].id, "me");

  // Store polls in between are only remembered.
  Poll stale = CardPoll();
  stale.options[0].voted = true;
  stale.options[0].voteCount = 1;
  card.update(stale, true);
  // Gives a wrongly scheduled drawing the chance to happen. The stale poll has no vote for b, so b
  // still being voted shows that the poll was held back.
  Drain();
  EXPECT_TRUE(card.bubble("b")->voted());
  const auto requests = core->RequestsFor("polls.vote");
  // One answer of two leaves a vote in flight, so the stale poll must stay undrawn.
  core->Respond(requests[0].id, "{}");
  ASSERT_TRUE(RunUntil([&] { return card.votesSending() == 1; }));
  Drain();
  EXPECT_TRUE(card.bubble("b")->voted());

  // The newest store poll is drawn once the last answer is in.
  Poll newest = stale;
  newest.options[1].voted = true;
  newest.options[1].voteCount = 4;
  card.update(newest, true);
  core->Respond(requests[1].id, "{}");
  // Both conditions are needed: when the count reaches 0, the store's poll can still be pending
  // for a later turn.
  ASSERT_TRUE(RunUntil([&] { return card.votesSending() == 0 && !card.pendingPoll(); }));
  EXPECT_EQ(card.current(), newest);
  EXPECT_EQ(card.bubble("b")->option()->voteCount, 4);
  EXPECT_EQ(VoteParams().size(), 2u);
}

TEST_F(PollStoreFixture, AFailedVoteShowsTheAlertAndReturnsToTheStore) {
  images::NoPictures pictures;
  Gtk::Window chat;
  PollBubblesView card(CardPoll(), false, 500, kQuestionColor, pictures);
  Wire(card, &chat);
  core->On("polls.vote", [](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    return platform::Fail("the poll is closed");
  });
  Click(card, "a");
  EXPECT_TRUE(card.bubble("a")->voted());  // at once
  GtkWidget* alert = nullptr;
  // showPollErrorAlert returns no handle, so the dialog is looked up among GTK's toplevel windows.
  // The list model gives a new reference with each item, released at once; the dialog stays valid
  // because GTK keeps a toplevel until it is destroyed.
  ASSERT_TRUE(RunUntil([&] {
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops) && !alert; ++i) {
      auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
      if (ADW_IS_MESSAGE_DIALOG(w)) alert = w;
      g_object_unref(w);
    }
    return alert != nullptr;
  }));
  EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(alert)), "Your vote couldn't be sent");
  EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(alert)), "the poll is closed");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), chat.gobj());
  // No store poll arrived in the meantime, so the card goes back to the poll it was built with and
  // the optimistic vote on a disappears.
  ASSERT_TRUE(RunUntil([&] { return card.votesSending() == 0 && !card.pendingPoll(); }));
  EXPECT_FALSE(card.bubble("a")->voted());
  EXPECT_EQ(card.current(), CardPoll());
  gtk_window_destroy(GTK_WINDOW(alert));

  // A click on an option the poll no longer has sends nothing; nor does a card without onVote.
  card.toggle("gone");
  card.onVote = nullptr;
  // Without a handler nobody would answer the vote. Counting it as in flight would hold back store
  // polls for good, so votesSending must stay 0.
  Click(card, "b");
  EXPECT_EQ(card.votesSending(), 0);
  Drain();
  EXPECT_EQ(VoteParams().size(), 1u);
}

}  // namespace
}  // namespace app::cells
