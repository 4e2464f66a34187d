// Mentions, link chips, emoticons and the mention picker in the composer
// under Xvfb.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/window.h>

#include "app/compose/compose_view.h"
#include "app/compose/spelling.h"
#include "app/images/image_cache.h"
#include "app/images/testing/no_pictures.h"
#include "platform/mainloop/timers.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::compose {
namespace {

using platform::mainloop::FakeTimers;
using testkit::RunUntil;
using platform::mainloop::Task;

// The delegate, and what the composer's session sends.
struct SendRecorder : ComposeViewDelegate {
  // One entry per send, in order. The fixture's onSend fills it, so an empty vector means that
  // nothing was sent.
  std::vector<ComposerText> sent;
  void composeTextDidChange(std::string_view) override {}
  bool canCreatePoll() override { return false; }
  void presentAttachPanel() override {}
  void createPoll(const std::string&, const std::vector<std::string>&) override {}
  void addPollChoices(const std::vector<std::string>&, const model::Poll&, const std::string&) override {}
};

// Waits on the fake timers.
struct Delay {
  // Held by reference: the timers must outlive a coroutine that is waiting here.
  FakeTimers& timers;
  std::chrono::milliseconds d;
  // The coroutine suspends even for a zero delay, so it goes on only when a test advances the
  // timers.
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    // The resumed coroutine runs inside FakeTimers::Advance, which is why the tests can check a
    // chip right after advancing, without turning the main loop.
    timers.After(d, [resume = platform::mainloop::Resumer(h)] { resume(); });
  }
  void await_resume() const noexcept {}
};

// Chosen for their matches: "an" finds Ann Lee and Joanne Ann but not Bo, "j" finds only Joanne
// Ann, "b" finds only Bo, and "x" finds nobody.
const MentionCandidate kAnn{"u1", "Ann Lee", {}};
const MentionCandidate kJo{"u2", "Joanne Ann", {}};
const MentionCandidate kBo{"u3", "Bo", {}};

// Builds a composer in a window that is not yet shown. Tests that only edit text work on it as it
// is; those that need a mapped view or the focus call Show() first.
struct Composer : ::testing::Test {
  void SetUp() override {
    // Has to come before any widget is made, as it sets up GTK for the test; the window and the
    // view are therefore created below and not as plain members.
    ORVANE_WIDGET_TEST();
    cells::LinkPreviewsOptions lo;
    lo.dataDirectory = dir.path();
    lo.images = &previewPictures;
    previews = std::make_unique<cells::LinkPreviews>(std::move(lo));
    ComposeView::Options o;
    o.linkPreviews = previews.get();
    o.spellChecker = &sharedSpellChecker();
    // fullPreview is read after the wait, not when the chip is inserted. A test can therefore
    // insert a chip, then choose the answer, then advance 100 ms; an empty optional stands for a
    // link without a preview.
    o.fullPreview = [this](cells::LinkSource) -> Task<std::optional<cells::LinkPreview>> {
      Delay wait{timers, std::chrono::milliseconds(100)};
      co_await wait;
      co_return fullPreview;
    };
    view = std::make_unique<ComposeView>(env, drafts, pictures, std::move(o));
    view->delegate = &delegate;
    view->session().showChat("t1");
    // Sends come out of the session and not through a delegate method; they are collected in the
    // delegate so that the tests look in one place.
    view->session().onSend = [this](const ComposeSession::Outgoing& out) {
      delegate.sent.push_back({out.text, out.mentions});
    };
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(480, 300);
    window->set_child(view->widget());
  }
  void TearDown() override {
    // The view is destroyed before the window, since members go in reverse order, so its widget is
    // taken out of the window first. Tests that have already reset the view skip this.
    if (view && window) window->unset_child();
  }
  // Shows the window and waits until the composer is on screen.
  void Show() {
    window->present();
    // Being mapped is not enough: the width stays 0 until the first allocation, and the picker is
    // placed from the text's geometry.
    ASSERT_TRUE(RunUntil([&] { return view->textView().get_mapped() && view->textView().get_width() > 0; }));
  }
  Glib::RefPtr<Gtk::TextBuffer> Buffer() { return view->textView().get_buffer(); }
  void Type(const std::string& text) {
    // One character at a time, as typing does.
    for (const char* p = text.c_str(); *p;) {
      // Steps over a whole code point, so a four-byte emoji goes in as one insert and not as
      // broken bytes.
      const char* next = g_utf8_next_char(p);
      Buffer()->insert_interactive_at_cursor(std::string(p, size_t(next - p)), true);
      p = next;
    }
  }
  // get_text leaves out embedded paintables, so a link chip does not show up here; messageText()
  // is what gives its URL.
  std::string Text() { return Buffer()->get_text(true); }
  // The offset counts buffer characters, unlike the offsets of a built message, which count UTF-16
  // units.
  std::optional<std::string> MentionAt(int offset) { return ComposeView::mentionIDAt(Buffer()->get_iter_at_offset(offset)); }

  testkit::TempDir dir;
  FakeTimers timers;
  std::optional<cells::LinkPreview> fullPreview;
  // Declared before previews, which keeps a pointer to it, and so destroyed after it.
  images::ImageCache previewPictures{images::ImageCacheOptions{}};
  std::unique_ptr<cells::LinkPreviews> previews;
  SendRecorder delegate;
  std::unique_ptr<Gtk::Window> window;  // made once GTK is set up
  platform::mainloop::LoopEnv env;
  images::NoPictures pictures;
  Drafts drafts;
  // Declared last to be destroyed first, while the loop, drafts, pictures and previews given to it
  // still exist.
  std::unique_ptr<ComposeView> view;
};

TEST_F(Composer, APickBecomesAMentionRunThatTravelsWithItsOffsets) {
  Show();
  view->mentionCandidates = {kAnn, kJo, kBo};
  Type("hi @an");
  // Start and length: "hi " takes 3 units, and "@an" is 3 more.
  ASSERT_EQ(view->mentionQueryRange(), (UnitRange{3, 3}));
  EXPECT_EQ(view->mentionPicker().candidates(), (std::vector<MentionCandidate>{kAnn, kJo}));
  // Replaces the query "@an" with the name and a space, so the cursor lands at 3 + 8 + 1 = 12.
  view->insertMention(kAnn);
  EXPECT_EQ(Text(), "hi @Ann Lee ");
  EXPECT_FALSE(view->mentionQueryRange());
  EXPECT_EQ(Buffer()->get_insert()->get_iter().get_offset(), 12);  // after the space
  EXPECT_EQ(MentionAt(2), std::nullopt);
  // Offsets 3 to 10 are the eight characters of "@Ann Lee", the at sign included.
  for (int i = 3; i < 11; ++i) EXPECT_EQ(MentionAt(i), "u1") << i;
  EXPECT_EQ(MentionAt(11), std::nullopt);  // the space is outside
  Type("x");
  EXPECT_EQ(MentionAt(12), std::nullopt);  // typed after it: plain
  EXPECT_EQ(view->buildMessageText(), (ComposerText{"hi @Ann Lee x", {{3, 8, "u1"}}}));
  // A second pick arriving after the query ended is ignored.
  view->insertMention(kBo);
  EXPECT_EQ(Text(), "hi @Ann Lee x");
}

TEST_F(Composer, EditsAtTheEdgeKeepAMentionAndEditsInsideDissolveIt) {
  // Each edit starts from "@Ann Lee ", where the mention covers offsets 0 to 7 and the space is at
  // 8. An insert at 8 only touches the end, one at 3 falls inside; erasing 8 to 9 takes just the
  // space, while erasing 0 to 2 takes "@A" out of the mention.
  struct Case {
    const char* name;
    std::function<void(Glib::RefPtr<Gtk::TextBuffer>)> edit;
    bool kept;
  } cases[] = {
      {"typing before it", [](auto b) { b->insert(b->get_iter_at_offset(0), "x"); }, true},
      {"typing right after it", [](auto b) { b->insert(b->get_iter_at_offset(8), "x"); }, true},
      {"typing inside it", [](auto b) { b->insert(b->get_iter_at_offset(3), "x"); }, false},
      {"Backspace at its end", [](auto b) {
         auto end = b->get_iter_at_offset(8);
         b->backspace(end);
       }, false},
      {"deleting the space after it", [](auto b) { b->erase(b->get_iter_at_offset(8), b->get_iter_at_offset(9)); },
       true},
      {"deleting across its start", [](auto b) { b->erase(b->begin(), b->get_iter_at_offset(2)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the text and its mention, so one case's edit does not reach the next.
    view->restore({"@Ann Lee ", {{0, 8, "u1"}}});
    ASSERT_EQ(MentionAt(0), "u1");
    c.edit(Buffer());
    auto built = view->buildMessageText();
    EXPECT_EQ(built.mentions.size(), c.kept ? 1u : 0u) << built.text;
    if (c.kept) {
      // Looks the name up through the reported offset, which may have moved: after typing "x" in
      // front it is 1. The text is converted first because the offset and length count UTF-16
      // units.
      EXPECT_EQ(fromUTF16(toUTF16(built.text).substr(size_t(built.mentions[0].offset), 8)), "@Ann Lee");
    }
  }
}

TEST_F(Composer, SendHandsOnTheMentionsAndTheTrailingEmoticonsEmoji) {
  view->mentionCandidates = {kAnn};
  // The emoji is one character in the buffer but two UTF-16 units. With the space, the mention
  // therefore starts at 3 in the sent message, though at buffer offset 2.
  Type("\U0001F600 @a");
  view->insertMention(kAnn);
  // No white space follows, so typing leaves "<3" as it is; the send turns it into the emoji. It
  // stands after the mention, whose offset does not change.
  Type("<3");
  view->handleKey(GDK_KEY_Return, {});
  ASSERT_EQ(delegate.sent.size(), 1u);
  EXPECT_EQ(delegate.sent[0].text, "\U0001F600 @Ann Lee \u2764\uFE0F");
  EXPECT_EQ(delegate.sent[0].mentions, (std::vector<model::Mention>{{3, 8, "u1"}}));
}

TEST_F(Composer, TypedEmoticonsBecomeEmojiBeforeTheWhiteSpace) {
  // The emoticon has to be a word of its own, so "hi:) " stays. Case counts: "XD" and "xD" are
  // known, "Xd" is not. The space, tab or line break that sets off the change is kept after the
  // emoji, and without one "<3" stays.
  struct Case {
    const char* typed;
    const char* text;
  } cases[] = {
      {":) ", "\U0001F642 "}, {"hi:) ", "hi:) "},         {"XD ", "\U0001F606 "},  {"xD\t", "\U0001F606\t"},
      {"Xd ", "Xd "},         {"a ;)\n", "a \U0001F609\n"}, {"\U0001F600 ", "\U0001F600 "}, {"<3", "<3"},
  };
  for (const auto& c : cases) {
    view->setText("");
    Type(c.typed);
    EXPECT_EQ(Text(), c.text) << c.typed;
  }
  // Only a single typed character counts: a pasted ":) " stays.
  view->setText("");
  Buffer()->insert_interactive_at_cursor(":) ", true);
  EXPECT_EQ(Text(), ":) ");
}

TEST_F(Composer, ABareLinkBecomesAChipAndItsRefreshRedrawsOnlyAChipStillThere) {
  // The whole text has to be one web link: words after it or another scheme are refused, and false
  // tells the caller to treat it as plain text.
  EXPECT_FALSE(view->insertLinkChip("https://example.com/a and more"));
  EXPECT_FALSE(view->insertLinkChip("ftp://example.com/a"));
  Type("see ");
  // White space around the link is dropped before the check, and the chip's URL does not contain
  // it.
  ASSERT_TRUE(view->insertLinkChip("  https://example.com/a \n"));
  auto chips = view->linkChips();
  ASSERT_EQ(chips.size(), 1u);
  auto chip = chips[0];
  EXPECT_EQ(chip->url(), "https://example.com/a");
  // The immediate preview's picture size is still loading: the tall chip.
  EXPECT_EQ(linkChipSize(chip->preview()), (PictureSize{240, 170}));
  Type("now");
  // The test did not type the space before "now": the composer supplies it, so the next word does
  // not run into the URL.
  EXPECT_EQ(view->messageText(), "see https://example.com/a now");

  int redraws = 0;
  // The swapped connection passes the counter as the handler's first argument, in place of the
  // chip. The signal is what a paintable emits when its size has to be asked for again.
  g_signal_connect_swapped(chip->gobj(), "invalidate-size", G_CALLBACK(+[](int* n) { ++*n; }), &redraws);
  cells::LinkPreview full;
  full.title = "Example";
  full.site = "example.com";
  fullPreview = full;
  timers.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(chip->preview().title, "Example");
  // The full preview has neither a picture nor a picture size, so the chip shrinks from 170 to 44.
  // That is why the refresh must invalidate the size and not only the contents.
  EXPECT_EQ(linkChipSize(chip->preview()), (PictureSize{240, 44}));
  EXPECT_EQ(redraws, 1);

  // A chip deleted before its preview came is not redrawn.
  view->setText("");
  // fullPreview still holds the first chip's answer, so a preview does arrive for this one; only
  // its absence from the text prevents the redraw.
  ASSERT_TRUE(view->insertLinkChip("https://example.com/b"));
  // This reference keeps the chip alive after its text is deleted, so its signal can still be
  // counted.
  auto second = view->linkChips().at(0);
  int secondRedraws = 0;
  g_signal_connect_swapped(second->gobj(), "invalidate-size", G_CALLBACK(+[](int* n) { ++*n; }), &secondRedraws);
  view->setText("");
  timers.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(secondRedraws, 0);

  // No preview: the chip keeps its immediate picture.
  fullPreview.reset();
  ASSERT_TRUE(view->insertLinkChip("https://example.com/c"));
  auto third = view->linkChips().at(0);
  // A copy, because a reference into the chip would follow a replaced preview and the comparison
  // would prove nothing.
  const std::string before = third->preview().title;
  timers.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(third->preview().title, before);
  EXPECT_EQ(linkChipSize(third->preview()), (PictureSize{240, 170}));
}

TEST_F(Composer, APastedBareLinkGoesToTheChipAndOtherTextIsPlain) {
  // The trailing line break, common in copied links, does not stop the paste from becoming a chip.
  view->textView().pasteText("https://example.com/x\n");
  EXPECT_EQ(view->linkChips().size(), 1u);
  view->setText("");
  view->textView().pasteText("https://example.com/x is good");
  EXPECT_TRUE(view->linkChips().empty());
  EXPECT_EQ(Text(), "https://example.com/x is good");
}

TEST(LinkChipTest, DrawsEitherSizeWithAndWithoutAPicture) {
  // Pango's font back end is not instrumented: its lock hand-overs read as misuse.
  if (testkit::kUnderThreadSanitizer) GTEST_SKIP() << "Pango is not instrumented";
  for (bool picture : {false, true}) {
    cells::LinkPreview p;
    p.title = "A very long title that is truncated at its end because it does not fit";
    // Only the size is known and no picture is given, so this draws the tall chip with its grey
    // picture area.
    if (picture) p.imageSize = cells::PreviewSize{1.91, 1};
    const PictureSize size = linkChipSize(p);
    EXPECT_EQ(size, (PictureSize{240, picture ? 170.0 : 44.0}));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 240, int(size.height));
    cairo_t* cr = cairo_create(surface);
    linkChipImage(cr, p, cells::Appearance::light);
    // A cairo context keeps its first error, so one check after drawing covers every step before
    // it.
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
}

// ---- the picker ----

TEST(MentionPickerGeometry, SizesAndPlacesTheList) {
  // A list is 30 high per row plus 10, with at most six rows counted: 2 rows give 70, while 6 and
  // 10 both give 190. It starts 12 left of the anchor (100 - 12 = 88). Above, its top is the
  // anchor's top less the height and a gap of 6; below, it is the anchor's bottom plus 6, as in 20
  // + 24 + 6 = 50.
  struct Case {
    const char* name;
    size_t count;
    PickerRect anchor;
    double windowWidth;
    bool below;
    PickerRect frame;
  } cases[] = {
      {"one row", 1, {100, 200, 8, 16}, 800, false, {88, 200 - 40 - 6, 260, 40}},
      {"six rows", 6, {100, 300, 8, 16}, 800, false, {88, 300 - 190 - 6, 260, 190}},
      {"ten rows scroll", 10, {100, 300, 8, 16}, 800, false, {88, 300 - 190 - 6, 260, 190}},
      {"below", 2, {100, 20, 200, 24}, 800, true, {88, 50, 260, 70}},
      {"5 px from the left edge", 1, {5, 200, 8, 16}, 800, false, {8, 154, 260, 40}},
      {"near the right edge", 1, {790, 200, 8, 16}, 800, false, {800 - 268, 154, 260, 40}},
      {"a window narrower than 276", 1, {5, 200, 8, 16}, 270, false, {2, 154, 260, 40}},
  };
  // The list keeps 8 from the window's sides: an anchor at 5 would give -7 and becomes 8, and one
  // at 790 is held at 800 - 268 = 532. In a window 270 wide the two limits conflict and the right
  // one wins, giving 270 - 268 = 2.
  for (const auto& c : cases) {
    EXPECT_EQ(mentionPickerFrame(c.count, c.anchor, c.windowWidth, c.below), c.frame) << c.name;
  }
}

TEST(MentionPickerGeometry, SelectionWrapsBothWays) {
  EXPECT_EQ(wrappedRow(2, 1, 3), 0);
  EXPECT_EQ(wrappedRow(0, -1, 3), 2);
  // Without a selection the step counts from row 0, so down gives 1 and up wraps to 2.
  EXPECT_EQ(wrappedRow(std::nullopt, 1, 3), 1);
  EXPECT_EQ(wrappedRow(std::nullopt, -1, 3), 2);
  EXPECT_EQ(wrappedRow(1, 1, 3), 2);
}

TEST_F(Composer, ThePickerKeepsItsSelectionAndPicksWithoutTakingTheFocus) {
  Show();
  view->textView().grab_focus();
  ASSERT_TRUE(RunUntil([&] { return view->textView().has_focus(); }));
  MentionPicker& picker = view->mentionPicker();
  const MentionCandidate bob{"b", "Bob", {}}, cleo{"c", "Cleo", {}}, ann{"a", "Ann", {}};
  // Calls the picker directly, without a typed query, so the lists and their order are the test's
  // own.
  picker.show({bob, cleo, ann}, view->textView(), {10, 10, 8, 16}, false);
  EXPECT_TRUE(picker.isVisible());
  EXPECT_EQ(picker.selectedRow(), 0);
  picker.moveSelection(-1);
  EXPECT_EQ(picker.selectedRow(), 2);  // Ann
  // The selection follows the person and not the row number: Ann was at row 2 and is now found at
  // row 0.
  picker.show({ann, bob}, view->textView(), {10, 10, 8, 16}, false);
  EXPECT_EQ(picker.selectedRow(), 0);  // still Ann
  picker.moveSelection(1);
  picker.show({bob, cleo}, view->textView(), {10, 10, 8, 16}, false);
  EXPECT_EQ(picker.selectedRow(), 0);  // Bob kept at row 0
  picker.show({cleo, ann}, view->textView(), {10, 10, 8, 16}, false);
  EXPECT_EQ(picker.selectedRow(), 0);  // Bob gone: row 0
  // Two rows: 2 × 30 + 10.
  EXPECT_EQ(picker.frame().height, 70);

  std::vector<std::string> picked;
  picker.onPick = [&](const MentionCandidate& c) { picked.push_back(c.id); };
  // The list is now Cleo, Ann. One step down selects Ann, so pickSelected reports "a", and the
  // click on row 0 reports "c".
  picker.moveSelection(1);
  picker.pickSelected();
  picker.clicked(0);
  picker.clicked(5);  // outside the rows: nothing
  EXPECT_EQ(picked, (std::vector<std::string>{"a", "c"}));
  // A click on a row activates it at once.
  auto* row = picker.list().get_row_at_index(1);
  ASSERT_NE(row, nullptr);
  g_signal_emit_by_name(row->gobj(), "activate");
  EXPECT_EQ(picked.back(), "a");
  EXPECT_TRUE(view->textView().has_focus());
  picker.hide();
  EXPECT_FALSE(picker.isVisible());
  // onPick refers to the local vector, so the view and its picker are destroyed before the test
  // body ends; TearDown then finds no view and does nothing.
  window->unset_child();
  view.reset();
}

TEST_F(Composer, TheKeysDriveThePickerWhileItShows) {
  Show();
  view->mentionCandidates = {kAnn, kJo, kBo};
  // An at sign alone is an empty query and lists everyone.
  Type("@");
  ASSERT_TRUE(view->mentionPicker().isVisible());
  EXPECT_EQ(view->mentionPicker().candidates().size(), 3u);
  // Two steps down from row 0 reach Bo, whom Tab then picks.
  EXPECT_TRUE(view->handleKey(GDK_KEY_Down, {}));
  EXPECT_TRUE(view->handleKey(GDK_KEY_Down, {}));
  EXPECT_EQ(view->mentionPicker().selectedRow(), 2);
  EXPECT_TRUE(view->handleKey(GDK_KEY_Tab, {}));
  EXPECT_EQ(Text(), "@Bo ");
  EXPECT_FALSE(view->mentionPicker().isVisible());
  Type("@j");
  EXPECT_TRUE(view->handleKey(GDK_KEY_Return, {}));  // picks, does not send
  EXPECT_TRUE(delegate.sent.empty());
  EXPECT_EQ(Text(), "@Bo @Joanne Ann ");
  Type("@x");  // nobody matches: hidden, Return sends
  EXPECT_FALSE(view->mentionPicker().isVisible());
  Type("\b");
  // Text set by the program opens the picker as typing does.
  view->setText("@");
  EXPECT_TRUE(view->mentionPicker().isVisible());
  EXPECT_TRUE(view->handleKey(GDK_KEY_Escape, {}));
  EXPECT_FALSE(view->mentionPicker().isVisible());
  window->unset_child();
  view.reset();
}


// The picker goes when the text loses the focus and on Escape, which keeps
// the query typed; Tab picks while it shows and otherwise leaves the field.
TEST_F(Composer, ThePickerGoesWithTheFocusAndEscapeAndTabLeavesTheField) {
  // SetUp has already put the composer in the window, and a widget can have only one parent, so it
  // is taken out before it goes into the box.
  window->unset_child();
  Gtk::Box box(Gtk::Orientation::VERTICAL);
  Gtk::Button next("Next");
  box.append(view->widget());
  box.append(next);
  window->set_child(box);
  Show();
  view->mentionCandidates = {kAnn, kJo, kBo};
  // Asks the window which widget holds the focus, so the checks work for the buttons as well as
  // the text.
  auto focused = [&]() -> GtkWidget* { return gtk_root_get_focus(GTK_ROOT(window->gobj())); };
  auto inText = [&] { return focused() == GTK_WIDGET(view->textView().gobj()); };

  view->textView().grab_focus();
  Type("hi @an");
  ASSERT_TRUE(view->mentionPicker().isVisible());
  EXPECT_TRUE(view->handleKey(GDK_KEY_Escape, {}));
  EXPECT_FALSE(view->mentionPicker().isVisible());
  EXPECT_FALSE(view->mentionQueryRange());
  // Lets pending main loop work run, to show that nothing queued brings the dismissed picker back.
  testkit::Drain();
  EXPECT_FALSE(view->mentionPicker().isVisible());
  EXPECT_EQ(Text(), "hi @an");
  EXPECT_TRUE(delegate.sent.empty());

  Type("n");  // the query goes on: the picker is back
  ASSERT_TRUE(view->mentionPicker().isVisible());
  next.grab_focus();
  EXPECT_FALSE(view->mentionPicker().isVisible());
  EXPECT_FALSE(view->mentionQueryRange());
  EXPECT_EQ(Text(), "hi @ann");

  view->textView().grab_focus();
  // The space ends the query "@ann", so the next at sign starts a new one.
  Type(" ");
  Type("@b");
  ASSERT_TRUE(view->mentionPicker().isVisible());
  EXPECT_TRUE(view->handleKey(GDK_KEY_Tab, {}));  // picks
  EXPECT_EQ(Text(), "hi @ann @Bo ");
  EXPECT_TRUE(inText());
  EXPECT_TRUE(view->handleKey(GDK_KEY_Tab, {}));  // leaves, to the next control (the action button)
  EXPECT_EQ(focused(), GTK_WIDGET(view->actionButton().gobj()));
  view->textView().grab_focus();
  // GDK reports Shift+Tab as this key value. The text sits between the plus button and the action
  // button, so going back reaches the plus button.
  EXPECT_TRUE(view->handleKey(GDK_KEY_ISO_Left_Tab, Gdk::ModifierType::SHIFT_MASK));  // and back
  EXPECT_EQ(focused(), GTK_WIDGET(view->plusButton().gobj()));
  EXPECT_EQ(Text(), "hi @ann @Bo ");
  // Otherwise the text view would type a tab and not pass the focus on.
  EXPECT_FALSE(view->textView().get_accepts_tab());

  // The box and the button are locals that go before the fixture's view, so the composer's widget
  // is taken out of the box here.
  window->unset_child();
  box.remove(view->widget());
  box.remove(next);
}

}  // namespace
}  // namespace app::compose
