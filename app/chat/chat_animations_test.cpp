// The chat's animations on a small group chat in a window: rows appearing
// once, the typing row's linger and hand-over, slides, status captions,
// flying read receipts and reaction badges. Running animations are read
// through CurrentAnimations, the table's slide offsets and the cells' morph.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <optional>

#include "app/cells/message_cell.h"
#include "app/cells/message_text_view.h"
#include "app/cells/reactions_badge.h"
#include "app/cells/readers_cell.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/scripted_pane_test.h"
#include "app/chat/support_views.h"
#include "app/widgets/avatar_view.h"
#include "platform/ui/animation.h"
#include "platform/ui/input_activity.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::chat {
namespace {

using testkit::Drain;
using testkit::RunUntil;
using platform::ui::CurrentAnimations;
using platform::ui::HoldAnimations;

constexpr int64_t kAnimStart = 1'699'963'200'000;

model::ChatMessage AnimMessage(const std::string& id, int i, const std::string& sender = "ann") {
  model::ChatMessage m;
  m.id = id;
  m.threadID = "t1";
  m.senderID = sender;
  m.isFromMe = sender == "me";
  m.text = "message " + id;
  m.timestamp = kAnimStart + static_cast<int64_t>(i) * 30'000;
  return m;
}

bool HasKey(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A pane over five messages of the group "t1" (me, ann, bob) in a window of
// its own, all of them on screen. Where a test looks at animations that have
// just started, it holds them (HoldAnimations) so that a slow frame cannot
// end them first, and lets them go before it waits for their ends.
struct AnimationFixture : ::testing::Test, testing::ScriptedPane {
  int next = 5;

  void SetUp() override {
    ORVANE_WIDGET_TEST();
    std::vector<model::ChatMessage> messages;
    for (int i = 0; i < 5; ++i) messages.push_back(AnimMessage("m" + std::to_string(i), i));
    seedPaneChat("chat-animations", std::move(messages), false, [](model::Conversation& c) {
      for (auto& p : c.participants) p.name = p.id;
    });
    openPane(700);
    ASSERT_TRUE(RunUntil([&] { return table().visibleRect().height > 0 && !pane->openingThread && table().get_mapped(); }));
    Drain();
  }

  void TearDown() override { stopPane(); }

  ChatTableView& table() { return pane->tableView(); }
  store::MessageList& messages() { return store->messagesByThread["t1"]; }
  void changed() {
    store->notify(store::ChatStore::Change::messages("t1"));
    store->flushChanges();
  }
  // New messages at the end, as an event brings them; `settle` lets the
  // main loop run afterwards.
  std::vector<std::string> arrive(int count, const std::string& sender = "ann", bool settle = true) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back("m" + std::to_string(next));
      messages().push_back(AnimMessage(ids.back(), next++, sender));
    }
    changed();
    if (settle) Drain();
    return ids;
  }
  void setTyping(std::set<std::string> who) {
    store->typing["t1"] = std::move(who);
    store->notify(store::ChatStore::Change::typing("t1"));
    store->flushChanges();
    Drain();
  }
  void setConversation(const std::function<void(model::Conversation&)>& change) {
    change(store->conversationsByID["t1"]);
    store->notify(store::ChatStore::Change::conversations());
    store->flushChanges();
    Drain();
  }
  cells::MessageCellView* cellOf(const std::string& id) {
    auto row = pane->rowIndex(id);
    return row ? dynamic_cast<cells::MessageCellView*>(table().viewAtRow(*row, false)) : nullptr;
  }
  bool typingShown() {
    for (const auto& r : pane->rows()) {
      if (r.kind() == Row::Kind::typing) return true;
    }
    return false;
  }
  bool appears(cells::MessageCellView* cell) { return cell && HasKey(CurrentAnimations(cell->column()).keys, "appear.zoom"); }
};

TEST_F(AnimationFixture, OneNewMessageAtTheBottomZoomsInOnceAndBatchesDoNot) {
  // One incoming message while following the bottom.
  size_t before = pane->appearCount;
  std::optional<HoldAnimations> hold(std::in_place);
  auto one = arrive(1);
  EXPECT_EQ(pane->appearCount, before + 1);
  ASSERT_TRUE(RunUntil([&] { return appears(cellOf(one[0])); }));
  EXPECT_FALSE(appears(cellOf("m4")));
  EXPECT_TRUE(pane->appearing.empty());
  hold.reset();
  // Its row rebound (scrolled away and back, reloaded again) plays nothing more.
  pane->reloadRows(false);
  table().setOriginY(0);
  table().setOriginY(1e6);
  Drain();
  EXPECT_EQ(pane->appearCount, before + 1);

  // Four in one change: none.
  before = pane->appearCount;
  auto four = arrive(4);
  EXPECT_EQ(pane->appearCount, before);
  EXPECT_TRUE(pane->appearing.empty());

  // Two reloads in one turn: one animation.
  before = pane->appearCount;
  auto again = arrive(1, "bob", false);
  pane->reloadRows(false);
  Drain();
  EXPECT_EQ(pane->appearCount, before + 1);

  // The first reload after switching chats animates nothing.
  pane->showThread(std::nullopt);
  before = pane->appearCount;
  pane->showThread("t1");
  ASSERT_TRUE(RunUntil([&] { return !pane->openingThread; }));
  Drain();
  EXPECT_EQ(pane->appearCount, before);
}

TEST_F(AnimationFixture, TheTypingRowLingersTwoSecondsWithoutBeingExtended) {
  setTyping({"ann"});
  ASSERT_TRUE(typingShown());
  // Typing stops: the row stays for 2 s, then goes.
  setTyping({});
  EXPECT_TRUE(typingShown());
  ASSERT_TRUE(pane->typingLingerUntil);
  const int64_t until = *pane->typingLingerUntil;
  // Another change with nobody typing does not extend the linger.
  const auto timer = pane->typingLingerTimer;
  ASSERT_NE(timer, 0u);
  env.advance(std::chrono::milliseconds(1500));
  setTyping({});
  EXPECT_EQ(pane->typingLingerUntil, until);
  EXPECT_EQ(pane->typingLingerTimer, timer);
  env.advance(std::chrono::milliseconds(500));
  Drain();
  EXPECT_FALSE(typingShown());
  EXPECT_FALSE(pane->typingLingerUntil);

  // Typing resumes within the 2 s: the linger ends, the row stays.
  setTyping({"bob"});
  setTyping({});
  ASSERT_TRUE(pane->typingLingerUntil);
  const size_t pending = env.pendingTimers();
  setTyping({"bob"});
  EXPECT_FALSE(pane->typingLingerUntil);
  EXPECT_EQ(pane->typingLingerTimer, 0u);
  EXPECT_EQ(env.pendingTimers(), pending - 1);
  EXPECT_TRUE(typingShown());
  // Leaving the chat ends a linger too.
  setTyping({});
  ASSERT_TRUE(pane->typingLingerUntil);
  pane->showThread(std::nullopt);
  EXPECT_FALSE(pane->typingLingerUntil);
  EXPECT_EQ(pane->typingLingerTimer, 0u);
}

TEST_F(AnimationFixture, TheTypistsMessageMorphsOutOfTheTypingBubble) {
  setTyping({"ann"});
  cells::MessageCellView* typing = nullptr;
  // The typing row has zoomed in.
  ASSERT_TRUE(RunUntil([&] {
    typing = pane->visibleTypingCell();
    return typing && typing->typingBubbleFrame().has_value() && CurrentAnimations(typing->column()).keys.empty();
  }));
  const size_t appeared = pane->appearCount;
  // The message arrives; then the typing ends.
  auto ids = arrive(1, "ann", false);
  EXPECT_EQ(cellOf(ids[0]), typing);
  EXPECT_TRUE(typing->isMorphing());
  EXPECT_EQ(typing->morphDuration(), std::chrono::milliseconds(350));
  EXPECT_FALSE(pane->appearing.contains(ids[0]));
  ASSERT_TRUE(pane->transitioning);
  EXPECT_EQ(pane->transitioning->key, ids[0]);
  EXPECT_EQ(pane->transitioningCell(pane->rows()[*pane->rowIndex(ids[0])]), typing);
  setTyping({});
  // The morph runs from the capsule to the message's bubble and ends there.
  ASSERT_TRUE(RunUntil([&] { return typing->typingMorph().has_value() || !typing->isMorphing(); }));
  if (auto morph = typing->typingMorph()) {
    EXPECT_EQ(morph->from.height, 34);
    EXPECT_EQ(morph->to.width, typing->bubble().get_width());
  }
  ASSERT_TRUE(RunUntil([&] { return !typing->isMorphing(); }));
  EXPECT_EQ(typing->textView().get_opacity(), 1);
  EXPECT_FALSE(typing->bubble().morphFrame());
  // The message never also zooms in.
  pane->reloadRows(false);
  Drain();
  EXPECT_EQ(pane->appearCount, appeared);
  EXPECT_FALSE(appears(cellOf(ids[0])));
  EXPECT_FALSE(cellOf(ids[0])->typingBubbleFrame());
}

TEST_F(AnimationFixture, AMessageWithOnlyAttachmentsAppearsInsteadOfMorphing) {
  setTyping({"ann"});
  ASSERT_TRUE(RunUntil([&] {
    auto* c = pane->visibleTypingCell();
    return c && c->typingBubbleFrame().has_value();
  }));
  cells::MessageCellView* typing = pane->visibleTypingCell();
  model::ChatMessage photo = AnimMessage("m" + std::to_string(next), next);
  ++next;
  photo.text.clear();
  model::Attachment a;
  a.id = "a1";
  a.kind = model::Attachment::Kind::file;
  a.filename = "notes.pdf";
  photo.attachments.push_back(a);
  messages().push_back(photo);
  changed();
  EXPECT_EQ(cellOf(photo.id), typing);
  EXPECT_FALSE(typing->isMorphing());
  EXPECT_TRUE(appears(typing));
  EXPECT_FALSE(pane->appearing.contains(photo.id));
}

TEST_F(AnimationFixture, RowsSlideToTheirNewPlaceButNotUnderAnAnchor) {
  arrive(15);
  window->set_default_size(600, 200);
  ASSERT_TRUE(RunUntil([&] { return table().visibleRect().height < 250; }));
  ASSERT_TRUE(RunUntil([&] { return table().unmeasuredRows() == 0; }));
  Drain();
  ASSERT_TRUE(pane->followsBottom);
  // A new message at the bottom moves the rows above it up: they slide.
  std::optional<HoldAnimations> hold(std::in_place);
  arrive(1);
  bool slid = false;
  for (size_t row = 0; row < pane->rows().size(); ++row) slid = slid || table().slideOffset(row) > 0.5;
  EXPECT_TRUE(slid);
  hold.reset();

  // Older messages inserted above while the anchor holds the view: nothing slides.
  table().setOriginY(table().contentHeight() / 3);
  Drain();
  ASSERT_FALSE(pane->followsBottom);
  std::vector<model::ChatMessage> older;
  for (int i = -10; i < 0; ++i) older.push_back(AnimMessage("old" + std::to_string(-i), i));
  messages().insert(messages().begin(), older.begin(), older.end());
  changed();
  for (size_t row = 0; row < pane->rows().size(); ++row) EXPECT_EQ(table().slideOffset(row), 0) << row;
}

TEST_F(AnimationFixture, TheStatusMovingToANewerMessageFadesOutWhereItWasAndIn) {
  arrive(1, "me");
  Drain();
  auto statusRow = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < pane->rows().size(); ++i) {
      const auto* c = pane->rows()[i].as<Row::Caption>();
      if (c && c->placement == CaptionPlacement::trailing) return i;
    }
    return std::nullopt;
  };
  auto first = statusRow();
  ASSERT_TRUE(first);
  ASSERT_TRUE(RunUntil([&] { return table().viewAtRow(*first, false) && table().viewAtRow(*first, false)->get_width() > 0; }));
  auto stills = pane->statusSnapshots();
  ASSERT_EQ(stills.size(), 1u);
  EXPECT_TRUE(stills.begin()->second.image);

  std::optional<HoldAnimations> hold(std::in_place);
  arrive(1, "me");
  auto second = statusRow();
  ASSERT_TRUE(second);
  // The new caption fades in…
  Gtk::Widget* caption = table().viewAtRow(*second, false);
  ASSERT_TRUE(caption);
  EXPECT_TRUE(HasKey(CurrentAnimations(*caption).keys, "status.fade"));
  // … and the old one fades out as a still in the overlay.
  Gtk::Picture* still = nullptr;
  for (auto* c = pane->animationOverlay().get_first_child(); c; c = c->get_next_sibling()) {
    if (auto* p = dynamic_cast<Gtk::Picture*>(c)) still = p;
  }
  ASSERT_TRUE(still);
  EXPECT_TRUE(HasKey(CurrentAnimations(*still).keys, "status.vanish"));
  hold.reset();
  ASSERT_TRUE(RunUntil([&] { return pane->animationOverlay().get_first_child() == nullptr; }));
}

TEST_F(AnimationFixture, ReadReceiptsFlyToTheirNewMessageAndNewOnesFadeIn) {
  auto readersOf = [&](const std::string& reader) -> widgets::AvatarView* {
    for (auto& [row, cell] : pane->visibleReadersCells()) {
      for (auto& [p, avatar] : cell->avatars()) {
        if (p.id == reader) return avatar;
      }
    }
    return nullptr;
  };
  auto readTo = [&](const std::string& reader, int message) {
    setConversation([&](model::Conversation& c) {
      for (auto& p : c.participants) {
        if (p.id == reader) p.readWatermark = kAnimStart + message * 30'000;
      }
    });
  };
  // A reader new on screen fades in.
  std::optional<HoldAnimations> hold(std::in_place);
  readTo("bob", 2);
  widgets::AvatarView* bob = readersOf("bob");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(HasKey(CurrentAnimations(*bob).keys, "readers.fade"));
  EXPECT_TRUE(pane->flyingReaders.empty());
  hold.reset();

  // Moving on flies a copy; the real avatar waits, transparent.
  ASSERT_TRUE(RunUntil([&] { return readersOf("bob") && readersOf("bob")->get_width() > 0; }));
  hold.emplace();
  readTo("bob", 3);
  ASSERT_TRUE(pane->flyingReaders.contains("bob"));
  const uint64_t first = pane->flyingReaders["bob"];
  ASSERT_TRUE(readersOf("bob"));
  EXPECT_EQ(readersOf("bob")->get_opacity(), 0);
  EXPECT_TRUE(dynamic_cast<widgets::AvatarView*>(pane->animationOverlay().get_first_child()));
  // Moving again during the flight: the first flight's end shows nothing.
  ASSERT_TRUE(RunUntil([&] { return readersOf("bob")->get_width() > 0; }));
  readTo("bob", 4);
  ASSERT_TRUE(pane->flyingReaders.contains("bob"));
  const uint64_t second = pane->flyingReaders["bob"];
  EXPECT_NE(second, first);
  pane->readerLanded("bob", first);
  EXPECT_EQ(readersOf("bob")->get_opacity(), 0);
  // The second flight's end does.
  hold.reset();
  ASSERT_TRUE(RunUntil([&] { return pane->flyingReaders.empty(); }));
  EXPECT_EQ(readersOf("bob")->get_opacity(), 1);
  ASSERT_TRUE(RunUntil([&] { return pane->animationOverlay().get_first_child() == nullptr; }));
}

TEST_F(AnimationFixture, ReactionBadgesZoomThenBounceAndRemovalsDoNothing) {
  auto react = [&](std::vector<std::string> who) {
    auto& m = messages()[4];
    m.reactions.clear();
    for (auto& sender : who) m.reactions.push_back({sender, "👍", kAnimStart});
    changed();
    Drain();
  };
  auto keys = [&] { return CurrentAnimations(cellOf("m4")->reactionsBadge()).keys; };
  std::optional<HoldAnimations> hold(std::in_place);
  react({"bob"});
  EXPECT_TRUE(HasKey(keys(), "appear.zoom"));
  EXPECT_TRUE(HasKey(keys(), "appear.fade"));
  hold.reset();
  ASSERT_TRUE(RunUntil([&] { return keys().empty(); }));
  hold.emplace();
  react({"bob", "me"});
  EXPECT_EQ(keys(), std::vector<std::string>{"bounce"});
  hold.reset();
  ASSERT_TRUE(RunUntil([&] { return keys().empty(); }));
  react({"bob"});
  EXPECT_TRUE(keys().empty());
  // Two reloads after one change: one animation.
  react({"bob", "ann"});
  ASSERT_TRUE(RunUntil([&] { return keys().empty(); }));
  pane->reloadRows(false);
  EXPECT_TRUE(keys().empty());
  // A message cell has no typing bubble.
  EXPECT_FALSE(cellOf("m4")->typingBubbleFrame());
}


TEST_F(AnimationFixture, WithAnimationsOffEveryAnimationIsAtItsEndAtOnce) {
  struct AnimationsOff {
    AnimationsOff() { Gtk::Settings::get_default()->property_gtk_enable_animations() = false; }
    ~AnimationsOff() { Gtk::Settings::get_default()->property_gtk_enable_animations() = true; }
  } off;
  // A badge, a reader's flight, a status and a morph: nothing left running.
  messages()[4].reactions.push_back({"bob", "👍", kAnimStart});
  changed();
  EXPECT_TRUE(CurrentAnimations(cellOf("m4")->reactionsBadge()).keys.empty());
  setConversation([](model::Conversation& c) { c.participants[2].readWatermark = kAnimStart + 2 * 30'000; });
  setConversation([](model::Conversation& c) { c.participants[2].readWatermark = kAnimStart + 4 * 30'000; });
  EXPECT_TRUE(pane->flyingReaders.empty());
  EXPECT_EQ(pane->animationOverlay().get_first_child(), nullptr);
  arrive(1, "me");
  arrive(1, "me");
  EXPECT_EQ(pane->animationOverlay().get_first_child(), nullptr);
  setTyping({"ann"});
  ASSERT_TRUE(RunUntil([&] { return pane->visibleTypingCell() && pane->visibleTypingCell()->typingBubbleFrame(); }));
  cells::MessageCellView* typing = pane->visibleTypingCell();
  auto ids = arrive(1, "ann");
  ASSERT_TRUE(RunUntil([&] { return !typing->isMorphing(); }));
  EXPECT_EQ(typing->textView().get_opacity(), 1);
  for (size_t row = 0; row < pane->rows().size(); ++row) EXPECT_EQ(table().slideOffset(row), 0);
}

}  // namespace
}  // namespace app::chat
