#include "app/cells/link_previews.h"
#include "app/cells/map_snapshots.h"
#include "app/chat/chat_view_controller.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>

#include "app/cells/caption_cell.h"
#include "app/cells/message_cell.h"
#include "app/cells/message_text_view.h"
#include "app/cells/readers_cell.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/support_views.h"
#include "app/chat/testing/memory_services.h"
#include "app/chat/testing/plain_composer.h"
#include "app/chat/testing/recording_viewer.h"
#include "app/images/image_cache.h"
#include "app/sidebar/requests_views.h"
#include "app/store/demo_store_test.h"
#include "app/text/date_texts.h"
#include "platform/ui/input_activity.h"
#include "platform/ui/screenshot.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::chat {
namespace {

using testkit::Drain;
using testkit::RunUntil;
using testing::MemoryChatWebServices;
using testing::MemoryNotifier;
using testing::PlainComposer;

constexpr char kElena[] = "200001";
constexpr char kHike[] = "900001";
constexpr char kPriya[] = "200004";
constexpr char kLuca[] = "200005";

// A pane over the shipped demo data in a window of its own.
struct PaneFixture : ::testing::Test, store::DemoChatStore {
  std::vector<std::string> sent;
  bool active = true;  // whether the pane's window counts as the active one
  platform::ui::InputActivity::Clock::time_point now = platform::ui::InputActivity::Clock::now();
  platform::ui::InputActivity input{[this] { return now; }};
  MemoryChatWebServices web;
  MemoryNotifier notifier;
  testing::RecordingMediaViewer mediaViewer;
  testing::RecordingFilePreviewer filePreviewer;
  compose::Drafts drafts;
  cells::LinkPreviews linkPreviews{[this] {
    cells::LinkPreviewsOptions o;
    o.images = &pictures;  // no disk cache
    return o;
  }()};
  platform::mainloop::LoopEnv mapsEnv;  // the maps draw on idle turns of the main loop
  cells::MapSnapshots mapSnapshots{mapsEnv, std::filesystem::path()};
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<ChatViewController> pane;

  void SetUp() override {
    ORVANE_WIDGET_TEST();
    StartDemoStore(RecordInto(sent));
    if (HasFatalFailure()) return;
    pane = makePane();
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(700, 600);
    window->set_child(pane->widget());
  }

  void TearDown() override {
    if (window) window->unset_child();
    pane.reset();
    window.reset();
    Drain();
    StopDemoStore();
  }

  std::unique_ptr<ChatViewController> makePane(bool* windowActive = nullptr) {
    ChatViewController::Options o;
    bool* flag = windowActive ? windowActive : &active;
    o.windowIsActive = [flag](GtkWindow*) { return *flag; };
    o.store = chatStore.get();
    o.images = &pictures;
    o.imageCache = &pictures;
    o.linkPreviews = &linkPreviews;
    o.mapSnapshots = &mapSnapshots;
    o.dateTexts = &app::text::DateTexts::Shared();
    o.mediaViewer = &mediaViewer;
    o.filePreviewer = &filePreviewer;
    o.web = &web;
    o.notifier = &notifier;
    o.input = &input;
    o.composer = std::make_unique<PlainComposer>(drafts);
    return std::make_unique<ChatViewController>(env, std::move(o));
  }

  // Shows the window and waits until the pane is laid out in it (with no
  // chat shown, the scroll view is hidden and has no width).
  void present() {
    window->present();
    ASSERT_TRUE(RunUntil([&] { return pane->widget().get_width() > 0; }));
    Drain();
  }

  // Shows the thread and waits for its messages to load, for the older page
  // that a chat short enough to show its top asks for, and, in a presented
  // window, for the table to be laid out with the rows in view.
  void show(const std::string& id) {
    pane->showThread(id);
    ASSERT_TRUE(RunUntil([&] { return !pane->openingThread; }));
    Drain();
    ASSERT_TRUE(RunUntil([&] { return chatStore->loadingHistory.empty(); }));
    Drain();
    if (!window->get_mapped() || !pane->scrollView().get_visible()) return;
    ASSERT_TRUE(RunUntil([&] { return pane->tableView().visibleRect().height > 0; }));
    Drain();
  }

  std::vector<Row::Kind> kinds() const {
    std::vector<Row::Kind> out;
    for (const auto& r : pane->rows()) out.push_back(r.kind());
    return out;
  }
  size_t count(Row::Kind kind) const { return std::ranges::count(kinds(), kind); }

  size_t sentCount(const std::string& method) const {
    return std::ranges::count_if(sent, [&](const std::string& s) {
      return s.find("\"method\":\"" + method + "\"") != std::string::npos;
    });
  }
  static PlainComposer& composerOf(ChatViewController& p) { return dynamic_cast<PlainComposer&>(p.composer()); }
  PlainComposer& composer() { return composerOf(*pane); }
  model::Conversation& stored(const std::string& id) { return chatStore->conversationsByID.at(id); }
};

TEST_F(PaneFixture, DemoChatsShowTheirRows) {
  present();
  EXPECT_TRUE(pane->emptyLabel().get_visible());
  EXPECT_EQ(pane->emptyLabel().get_text(), "No Conversation Selected");
  EXPECT_FALSE(pane->composeAccessory().get_visible());

  show(kElena);
  EXPECT_FALSE(pane->emptyLabel().get_visible());
  EXPECT_TRUE(pane->scrollView().get_visible());
  EXPECT_EQ(count(Row::Kind::separator), 1u);
  EXPECT_EQ(count(Row::Kind::message), 5u);
  EXPECT_TRUE(pane->composeAccessory().get_visible());
  EXPECT_FALSE(pane->requestAccessory().get_visible());
  ASSERT_TRUE(RunUntil([&] { return pane->tableView().boundViewCount() > 0; }));
  platform::ui::SaveWindowScreenshot(*window, std::filesystem::path(::testing::TempDir()) / "chat-pane-elena.png");
}

// A switch to the thread already shown saves and restores its draft, ends
// the search, keeps the poll panel and does not close the chat.
TEST_F(PaneFixture, ShowingTheSameThreadAgain) {
  present();
  show(kHike);
  composer().setText("half a thought");
  pane->searchResults = std::vector<model::ChatMessage>{};
  model::Poll poll;
  poll.id = "poll-1";
  composer().openAddChoices(poll);
  ASSERT_TRUE(composer().isPollPanelOpen());

  show(kHike);
  EXPECT_EQ(composer().content().text, "half a thought");
  EXPECT_EQ(drafts.find(kHike), (compose::ComposerText{"half a thought", {}}));
  EXPECT_FALSE(pane->searchResults.has_value());
  EXPECT_TRUE(web.closed.empty());
  EXPECT_TRUE(composer().isPollPanelOpen());
}

// A chat whose messages the store holds is shown with one reload and no fetch;
// a chat seen for the first time reloads again once its messages arrive.
TEST_F(PaneFixture, AChatShownAgainIsReloadedOnce) {
  present();
  size_t before = pane->reloadCount;
  const size_t lists = sentCount("messages.list");
  show(kElena);
  EXPECT_GT(sentCount("messages.list"), lists);
  EXPECT_GE(pane->reloadCount, before + 2);
  const auto rows = pane->rows();
  show(kPriya);
  const size_t fetched = sentCount("messages.list");
  before = pane->reloadCount;
  show(kElena);
  EXPECT_EQ(pane->reloadCount, before + 1);
  EXPECT_EQ(sentCount("messages.list"), fetched);
  EXPECT_EQ(pane->rows(), rows);
}

// The first message deleted moves every row up: each message in view keeps
// the cell that showed it, and its text is not laid out again.
TEST_F(PaneFixture, RowsMovedByAReloadKeepTheirCells) {
  present();
  show(kElena);
  std::map<std::string, std::pair<cells::MessageCellView*, unsigned>> before;
  for (size_t i = 0; i < pane->rows().size(); ++i) {
    const auto* m = pane->rows()[i].as<Row::Message>();
    auto* cell = dynamic_cast<cells::MessageCellView*>(pane->tableView().viewAtRow(i, false));
    if (m && cell) before[m->message.id] = {cell, cell->textView().layoutSerial()};
  }
  ASSERT_GE(before.size(), 3u);

  auto& messages = chatStore->messagesByThread.at(kElena);
  before.erase(messages.front().id);
  messages.erase(messages.begin());
  pane->reloadRows(false);
  Drain();
  size_t kept = 0;
  for (size_t i = 0; i < pane->rows().size(); ++i) {
    const auto* m = pane->rows()[i].as<Row::Message>();
    auto it = m ? before.find(m->message.id) : before.end();
    auto* cell = dynamic_cast<cells::MessageCellView*>(pane->tableView().viewAtRow(i, false));
    if (it == before.end() || !cell) continue;
    EXPECT_EQ(cell, it->second.first) << m->message.id;
    EXPECT_EQ(cell->textView().layoutSerial(), it->second.second) << m->message.id;
    EXPECT_EQ(cell->textView().text(), m->message.text);
    ++kept;
  }
  EXPECT_EQ(kept, before.size());
}

// Each thread keeps its own text; an empty composer drops the draft; the
// chat left is closed for the importer.
TEST_F(PaneFixture, ADraftPerThread) {
  present();
  show(kElena);
  composer().setText("for Élena");
  show(kPriya);
  EXPECT_EQ(composer().content().text, "");
  EXPECT_EQ(web.closed, std::vector<std::string>{kElena});
  show(kElena);
  EXPECT_EQ(composer().content().text, "for Élena");
  EXPECT_EQ(composer().placeholder(), "Message");

  composer().setText("  \n");
  show(kPriya);
  EXPECT_EQ(drafts.find(kElena), std::nullopt);
  show(kElena);
  EXPECT_EQ(composer().content().text, "");
}

// Text typed in a chat window that is then closed comes back when the chat
// is shown in another pane.
TEST_F(PaneFixture, ADraftOutlivesAClosedChatWindow) {
  present();
  {
    auto windowPane = makePane();
    windowPane->showThread(std::string(kPriya));
    composerOf(*windowPane).setText("typed in the window");
    windowPane->showThread(std::nullopt);  // the window closes
  }
  show(kPriya);
  EXPECT_EQ(composer().content().text, "typed in the window");
}

// Which store changes reload the shown chat (the hike group).
TEST_F(PaneFixture, StoreChangesThatReload) {
  struct Case {
    const char* what;
    std::function<void(PaneFixture&)> change;
    bool reloads;
  };
  const Case cases[] = {
      {"unread count", [](PaneFixture& f) { f.stored(kHike).unreadCount = 7; }, false},
      {"snippet", [](PaneFixture& f) { f.stored(kHike).snippet = "something else"; }, false},
      {"name", [](PaneFixture& f) { f.stored(kHike).name = "Hike!"; }, false},
      {"bubble colours", [](PaneFixture& f) { f.stored(kHike).bubbleColors = {{"#102030", "#405060"}}; }, true},
      {"quick emoji", [](PaneFixture& f) { f.stored(kHike).quickEmoji = "🔥"; }, true},
      {"participants", [](PaneFixture& f) { f.stored(kHike).participants.pop_back(); }, true},
  };
  present();
  show(kHike);
  for (const auto& c : cases) {
    size_t before = pane->reloadCount;
    c.change(*this);
    chatStore->notify(store::ChatStore::Change::conversations());
    Drain();
    EXPECT_EQ(pane->reloadCount > before, c.reloads) << c.what;
  }
  // The theme followed the colours: the composer's tint is the last one.
  ASSERT_TRUE(composer().tint().has_value());
  EXPECT_EQ(*composer().tint(), (cells::Rgba{0x40 / 255.0, 0x50 / 255.0, 0x60 / 255.0, 1}));
  EXPECT_EQ(composer().quickEmoji(), std::optional<std::string>("🔥"));

  size_t before = pane->reloadCount;
  chatStore->notify(store::ChatStore::Change::messages(kPriya));
  chatStore->notify(store::ChatStore::Change::typing(kPriya));
  Drain();
  EXPECT_EQ(pane->reloadCount, before) << "another thread's messages";
  chatStore->notify(store::ChatStore::Change::messages(kHike));
  Drain();
  EXPECT_EQ(pane->reloadCount, before + 1) << "the shown thread's messages";
}

TEST(TypingKeys, WhatCountsAsTyping) {
  struct Case {
    unsigned keyval;
    unsigned state;
    bool typing;
  };
  const Case cases[] = {
      {GDK_KEY_a, 0, true},
      {GDK_KEY_A, GDK_SHIFT_MASK, true},
      {GDK_KEY_space, 0, true},
      {GDK_KEY_eacute, GDK_ALT_MASK, true},  // Option types characters
      {GDK_KEY_v, GDK_CONTROL_MASK, true},   // paste
      {GDK_KEY_V, GDK_CONTROL_MASK | GDK_SHIFT_MASK, false},
      {GDK_KEY_c, GDK_CONTROL_MASK, false},
      {GDK_KEY_a, GDK_SUPER_MASK, false},
      {GDK_KEY_Left, 0, false},
      {GDK_KEY_Escape, 0, false},
      {GDK_KEY_Return, 0, false},
      {GDK_KEY_Tab, 0, false},
      {GDK_KEY_BackSpace, 0, false},
      {GDK_KEY_F5, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTypingKey(c.keyval, c.state), c.typing) << gdk_keyval_name(c.keyval);
}

// Typing with the table focused goes to the composer; not with an editable
// focused, a dialog open, or without a chat.
TEST_F(PaneFixture, TypingGoesToTheComposer) {
  present();
  EXPECT_FALSE(pane->redirectsKey(GDK_KEY_a, 0)) << "no chat";
  show(kElena);
  pane->tableView().grab_focus();
  ASSERT_TRUE(pane->tableView().has_focus());
  EXPECT_TRUE(pane->redirectsKey(GDK_KEY_a, 0));
  EXPECT_TRUE(pane->redirectsKey(GDK_KEY_v, GDK_CONTROL_MASK));
  EXPECT_FALSE(pane->redirectsKey(GDK_KEY_Down, 0));
  pane->redirectTyping(nullptr, GDK_KEY_a, 0);
  EXPECT_TRUE(composer().textView().has_focus());
  EXPECT_FALSE(pane->redirectsKey(GDK_KEY_a, 0)) << "the composer is editable";

  pane->tableView().grab_focus();
  Gtk::Window dialog;
  dialog.set_transient_for(*window);
  dialog.set_modal(true);
  dialog.present();
  Drain();
  EXPECT_FALSE(pane->redirectsKey(GDK_KEY_a, 0)) << "a dialog is open";
  dialog.close();
  Drain();
  pane->tableView().grab_focus();
  EXPECT_TRUE(pane->redirectsKey(GDK_KEY_a, 0));

  show(kLuca);  // a request has no composer
  pane->tableView().grab_focus();
  EXPECT_FALSE(pane->redirectsKey(GDK_KEY_a, 0));
}

// Priya's five unread messages are marked read once when her chat is shown
// in the active window.
TEST_F(PaneFixture, ShowingAnUnreadChatMarksItRead) {
  present();
  show(kPriya);
  EXPECT_EQ(sentCount("threads.markRead"), 1u);
  ASSERT_FALSE(notifier.removed.empty());
  EXPECT_EQ(notifier.removed.front(), kPriya);
}

// An idle user marks nothing read until the next input; a chat marked
// unread while shown stays unread.
TEST_F(PaneFixture, ReadMarkingWaitsForThePresentUser) {
  present();
  now += std::chrono::seconds(301);
  show(kPriya);
  EXPECT_EQ(sentCount("threads.markRead"), 0u);
  ASSERT_NE(pane->idleTimer, 0u);
  env.advance(std::chrono::seconds(2));
  Drain();
  EXPECT_EQ(sentCount("threads.markRead"), 0u) << "still idle";
  input.noteInput();
  env.advance(std::chrono::seconds(2));
  Drain();
  EXPECT_EQ(sentCount("threads.markRead"), 1u);

  chatStore->markUnread(kPriya);
  Drain();
  ASSERT_TRUE(chatStore->markedUnread.contains(kPriya));
  size_t marks = sentCount("threads.markRead");
  pane->markReadIfVisible();
  chatStore->notify(store::ChatStore::Change::messages(kPriya));
  Drain();
  EXPECT_EQ(sentCount("threads.markRead"), marks);
  EXPECT_TRUE(chatStore->markedUnread.contains(kPriya));

  active = false;  // another window in front: nothing is read
  chatStore->markedUnread.erase(kPriya);
  stored(kPriya).unreadCount = 2;
  pane->markReadIfVisible();
  Drain();
  EXPECT_EQ(sentCount("threads.markRead"), marks);
}

// The registry: a chat in a background window is shown but not visible, a
// freed pane no longer counts, and two panes of one chat both reload.
TEST_F(PaneFixture, RegistryOfLivePanes) {
  present();
  show(kElena);
  bool backgroundActive = false;
  auto background = makePane(&backgroundActive);
  Gtk::Window backgroundWindow;
  backgroundWindow.set_child(background->widget());
  backgroundWindow.present();
  background->showThread(std::string(kHike));
  ASSERT_TRUE(RunUntil([&] { return !background->openingThread; }));

  EXPECT_TRUE(ChatViewController::isChatShown(kHike));
  EXPECT_FALSE(ChatViewController::isThreadVisible(kHike));
  EXPECT_TRUE(ChatViewController::isThreadVisible(kElena));
  EXPECT_TRUE(web.isChatShown(kHike)) << "the hook is installed";
  EXPECT_FALSE(notifier.isThreadVisible(kHike));
  now += std::chrono::seconds(301);
  EXPECT_FALSE(ChatViewController::isThreadVisible(kElena)) << "the user is away";
  now -= std::chrono::seconds(301);

  background->showThread(std::string(kElena));
  ASSERT_TRUE(RunUntil([&] { return !background->openingThread; }));
  size_t a = pane->reloadCount, b = background->reloadCount;
  web.onStateChange(kElena);
  EXPECT_EQ(pane->reloadCount, a + 1);
  EXPECT_EQ(background->reloadCount, b + 1);

  background.reset();  // freed while still in its window
  EXPECT_EQ(ChatViewController::all().size(), 1u);
  EXPECT_FALSE(ChatViewController::isChatShown(kHike));
}

// The bubble width follows the content width (0.68 of it within 220…520)
// and a change of more than 1 px reloads on the next turn.
TEST_F(PaneFixture, BubbleWidthChanges) {
  struct Step {
    int width;
    bool reloads;
  };
  const Step steps[] = {{800, true}, {700, true}, {701, false}, {765, true}, {900, false}, {799, false}};
  show(kElena);
  for (const auto& step : steps) {
    size_t before = pane->reloadCount;
    pane->scrollView().size_allocate(Gtk::Allocation(0, 0, step.width, 500), -1);
    pane->updateBubbleWidth();
    Drain();
    EXPECT_EQ(pane->reloadCount > before, step.reloads) << step.width;
  }
}

// The height cache holds one bubble width and at most 20,001 entries.
TEST_F(PaneFixture, HeightCache) {
  EXPECT_EQ(ChatViewController::RoundedHeight(0), 1);
  EXPECT_EQ(ChatViewController::RoundedHeight(20.2), 21);
  EXPECT_EQ(ChatViewController::RoundedHeight(20), 20);

  show(kElena);
  pane->scrollView().size_allocate(Gtk::Allocation(0, 0, 800, 500), -1);
  pane->reloadRows(false);
  const Row sentinel = Row::separator("kept until the cache empties");
  pane->rowHeights[sentinel] = 5;
  pane->reloadRows(false);
  EXPECT_TRUE(pane->rowHeights.contains(sentinel)) << "same width";
  EXPECT_GT(pane->height(pane->rows().front()), 1);

  pane->scrollView().size_allocate(Gtk::Allocation(0, 0, 700, 500), -1);
  pane->reloadRows(false);
  EXPECT_FALSE(pane->rowHeights.contains(sentinel)) << "another width";
  EXPECT_DOUBLE_EQ(pane->rowHeightsWidth, 700 * 0.68);

  // Full, the cache lets the least recently used height go, not all of them.
  pane->rowHeights.clear();
  pane->rowHeights[sentinel] = 5;
  for (int i = 0; pane->rowHeights.size() < ChatViewController::kHeightCacheLimit; ++i) {
    pane->rowHeights[Row::separator(std::to_string(i))] = 1;
  }
  pane->rowHeights[Row::separator("one more")] = 1;
  EXPECT_FALSE(pane->rowHeights.contains(sentinel)) << "the least recently used";
  EXPECT_EQ(pane->rowHeights.size(), ChatViewController::kHeightCacheLimit);
  pane->reloadRows(false);
  EXPECT_TRUE(pane->rowHeights.contains(Row::separator("one more")));
  EXPECT_LE(pane->rowHeights.size(), ChatViewController::kHeightCacheLimit);
}

// Cells: a caption cell keeps no click from a not-delivered row, a selected
// message is measured unselected, and the typing row lists the group's typers.
TEST_F(PaneFixture, CellsAreFilledPerRow) {
  present();
  show(kElena);
  model::ChatMessage failed = chatStore->messages(kElena).back();
  auto* caption = dynamic_cast<cells::CaptionCellView*>(pane->cell(Row::notDelivered(failed), true));
  ASSERT_NE(caption, nullptr);
  EXPECT_TRUE(caption->clickable());
  EXPECT_EQ(pane->cell(Row::separator("Today"), true), caption) << "one sizing cell per identifier";
  EXPECT_FALSE(caption->clickable());

  size_t index = 0;
  for (size_t i = 0; i < pane->rows().size(); ++i) {
    if (pane->rows()[i].kind() == Row::Kind::message) index = i;
  }
  const Row& messageRow = pane->rows()[index];
  pane->selectedMessageIDs = {messageRow.as<Row::Message>()->message.id};
  auto* sizing = dynamic_cast<cells::MessageCellView*>(pane->cell(messageRow, true));
  ASSERT_NE(sizing, nullptr);
  EXPECT_FALSE(sizing->isMessageSelected);
  pane->tableView().reloadRow(index);
  auto* shown = dynamic_cast<cells::MessageCellView*>(pane->tableView().viewAtRow(index, true));
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->isMessageSelected);
  EXPECT_TRUE(shown->textView().allowsTextSelection()) << "one message selected";
  // Cells that only measure load no pictures; shown ones do.
  EXPECT_FALSE(sizing->loadsPictures);
  EXPECT_FALSE(sizing->avatar().loadsPictures());
  EXPECT_TRUE(shown->avatar().loadsPictures());
  model::Participant reader;
  reader.id = "200001";
  reader.name = "Élena Voss";
  reader.avatarURL = "https://cdn.example.test/a.jpg";
  auto* readers = dynamic_cast<cells::ReadersCellView*>(pane->cell(Row::readers({reader}), true));
  ASSERT_NE(readers, nullptr);
  ASSERT_EQ(readers->avatars().size(), 1u);
  EXPECT_FALSE(readers->avatars()[0].second->loadsPictures());
  pane->selectedMessageIDs.insert("another");
  pane->tableView().reloadRow(index);
  shown = dynamic_cast<cells::MessageCellView*>(pane->tableView().viewAtRow(index, true));
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->isMessageSelected);
  EXPECT_FALSE(shown->textView().allowsTextSelection()) << "two messages selected";
  EXPECT_FALSE(sizing->isMessageSelected);

  chatStore->typing[kElena] = {"200001"};
  EXPECT_TRUE(pane->typers().empty()) << "a one-to-one chat";
  show(kHike);
  chatStore->typing[kHike] = {"200003", "999999", "200002"};
  std::vector<std::string> ids;
  for (const auto& p : pane->typers()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"200002", "200003"}));
}

// The demo chats: the hike group's poll card, Luca's request with the bar
// in place of the composer, and a group request without Block.
TEST_F(PaneFixture, DemoPollAndRequests) {
  present();
  show(kHike);
  EXPECT_EQ(count(Row::Kind::pollCard), 1u);
  EXPECT_TRUE(RunUntil([&] { return pane->pollViews.size() == 1; })) << "the card in view is kept";

  show(kLuca);
  EXPECT_TRUE(pane->pollViews.empty()) << "another chat";
  EXPECT_FALSE(pane->composeAccessory().get_visible());
  EXPECT_TRUE(pane->requestAccessory().get_visible());
  EXPECT_TRUE(pane->requestBar().blockButton.get_visible());
  bool notice = false;
  for (const auto& r : pane->rows()) {
    if (const auto* c = r.as<Row::Caption>()) notice = notice || c->text == requestNotice(stored(kLuca), "100001");
  }
  EXPECT_TRUE(notice);
  platform::ui::SaveWindowScreenshot(*window, std::filesystem::path(::testing::TempDir()) / "chat-pane-request.png");

  show(kHike);
  stored(kHike).requestList = model::RequestList::mayKnow;
  chatStore->notify(store::ChatStore::Change::conversations());
  Drain();
  EXPECT_TRUE(pane->requestAccessory().get_visible());
  EXPECT_FALSE(pane->requestBar().blockButton.get_visible());
  EXPECT_TRUE(pane->requestBar().acceptButton.get_visible());
}

// The hidden web view's slot is no pick target and takes no focus.
TEST_F(PaneFixture, WebHostSlotIsOutOfReach) {
  EXPECT_EQ(web.invisibleHost, &pane->webHost());
  Gtk::Box page;  // stands in for the web view
  pane->webHost().host(&page);
  EXPECT_FALSE(pane->webHost().get_can_target());
  EXPECT_FALSE(pane->webHost().get_focusable());
  EXPECT_FALSE(page.get_can_target());
  EXPECT_FALSE(page.get_can_focus());
  EXPECT_EQ(page.get_opacity(), 0);
  present();
  int w = 0, h = 0, mb = 0, nb = 0;
  pane->webHost().measure(Gtk::Orientation::HORIZONTAL, -1, w, h, mb, nb);
  EXPECT_EQ(w, 0) << "it asks for no space";
  EXPECT_EQ(page.get_width(), WebHostSlot::kWidth);
  pane->webHost().host(nullptr);
  auto second = makePane();
  EXPECT_EQ(web.invisibleHost, &second->webHost()) << "the latest pane hosts";
  second.reset();
  EXPECT_EQ(web.invisibleHost, nullptr);
}

}  // namespace
}  // namespace app::chat
