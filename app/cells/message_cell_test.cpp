// Widget tests of the message cell: configuration, geometry, reports to a
// recording delegate, menus and dimming, the gradient and the typing row.
#include <gtest/gtest.h>
#include <giomm/menu.h>
#include <adwaita.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/cells/link_previews.h"
#include "app/cells/map_snapshots.h"
#include "app/cells/message_cell.h"
#include "app/cells/message_text_view.h"
#include "app/cells/reactions_badge.h"
#include "app/cells/reply_quote_view.h"
#include "app/images/image_cache.h"
#include "app/images/testing/no_pictures.h"
#include "app/text/date_texts.h"
#include "app/widgets/avatar_view.h"
#include "platform/mainloop/env.h"
#include "platform/ui/screenshot.h"
#include "testkit/main_loop.h"
#include "testkit/widget_pixels.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

// The senders' pictures: none.
images::NoPictures senderPictures;

// The location cards' maps: snapshots of the tests' own, on the main loop, kept to the end.
MapSnapshots& cellMaps() {
  // Neither object is ever deleted, so nothing torn down at exit can find them destroyed. The
  // environment is made first because the snapshots are built on it.
  static auto* env = new platform::mainloop::LoopEnv;
  static auto* maps = new MapSnapshots(*env, std::filesystem::path());
  return *maps;
}

using model::ChatMessage;
using testkit::RunUntil;

constexpr int kCellWidth = 600;
const Rgba kPurple{0.5, 0.2, 0.9, 1}, kPink{0.9, 0.3, 0.6, 1};

// Writes each report as a line into one list, so a test checks the kind, the order and the number
// of calls with a single comparison. The two menus are made once and handed out as the same
// objects, which lets a test tell by pointer which of them a popover shows.
struct Recorder : MessageCellDelegate {
  std::vector<std::string> reports;
  std::shared_ptr<Gio::Menu> messageMenu = Gio::Menu::create();
  std::shared_ptr<Gio::Menu> personMenu = Gio::Menu::create();
  Recorder() {
    messageMenu->append("Reply", "cell.reply");
    personMenu->append("Message Ann", "cell.person");
  }
  void messageClicked(const ChatMessage& m, Modifiers mods) override {
    // Only shift and command leave a trace in the line; a click with option or control reads like
    // a plain one.
    reports.push_back("click " + m.id + (mods.shift ? " shift" : "") + (mods.command ? " command" : ""));
  }
  void showTapbackPicker(const ChatMessage& m, Gtk::Widget&) override { reports.push_back("picker " + m.id); }
  void showReactions(const ChatMessage& m, Gtk::Widget&) override { reports.push_back("reactions " + m.id); }
  std::shared_ptr<Gio::MenuModel> contextMenu(const ChatMessage& m, MessageCellView&) override {
    reports.push_back("menu " + m.id);
    return messageMenu;
  }
  std::shared_ptr<Gio::MenuModel> senderMenu(const ChatMessage& m) override {
    reports.push_back("sender menu " + m.id);
    // The line is recorded before this choice, so a request made for an own message shows up in
    // the list even though it gets no menu.
    return m.isFromMe ? nullptr : personMenu;
  }
  void showNotDeliveredAlert(const ChatMessage& m) override { reports.push_back("not delivered " + m.id); }
  void openAttachment(const model::Attachment&, const ChatMessage& m, MessageCellView&) override {
    reports.push_back("open " + m.id);
  }
  void messageHeightChanged(const std::string& id) override { reports.push_back("height " + id); }
  void showRepliedMessage(const std::string& id) override { reports.push_back("replied " + id); }
  void toggleEditHistory(const std::string& id) override { reports.push_back("edits " + id); }
};

// The sender "me" matches the account ID that the tests pass to configure(). Each message gets the
// same timestamp, so the time texts of two messages can be compared with each other.
ChatMessage CellMessage(std::string id, std::string text, bool own) {
  ChatMessage m;
  m.id = std::move(id);
  m.threadID = "t1";
  m.senderID = own ? "me" : "ann";
  m.isFromMe = own;
  m.text = std::move(text);
  m.timestamp = 1'699'963'200'000;
  return m;
}

// Both group flags start off, so a case that needs the tail or the group's top gap turns on just
// that flag. The maximum width of 300 is the base of the column limits expected below: 300, or 270
// beside a quote on the same side.
Layout CellLayout() {
  Layout l;
  l.maxWidth = 300;
  l.isFirstInGroup = false;
  l.isLastInGroup = false;
  return l;
}

// A cell outside a window gets no size by itself, so this measures it for the width and then
// allocates the natural height it asked for. It has to run after configure() and before frames are
// read. The −1 means no baseline.
void LayOut(MessageCellView& cell, int width = kCellWidth) {
  int minimum = 0, natural = 0, b1 = 0, b2 = 0;
  cell.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, b1, b2);
  cell.size_allocate(Gtk::Allocation(0, 0, width, natural), -1);
}

// The ID "q1" differs from the message IDs, so a report from the quote can't be mistaken for one
// about the message that carries it.
model::ReplyPreview Quoting(std::optional<std::string> sender, std::string text = "the earlier words") {
  return {"q1", std::move(sender), std::move(text)};
}

// Each case changes a plain own message and its layout, configures a new cell with them and checks
// the outcome. As no cell is shared, a case can't depend on what an earlier one left behind; reuse
// has its own test below.
TEST(MessageCellView, ConfigurationTable) {
  ORVANE_WIDGET_TEST();
  const Appearance a = currentAppearance();
  const Rgba white{1, 1, 1, 1};
  struct Case {
    const char* what;
    std::function<void(ChatMessage&, Layout&)> setUp;
    std::function<void(MessageCellView&)> check;
  };
  const std::vector<Case> cases = {
      {"own with two theme colours",
       [](ChatMessage& m, Layout& l) {
         m.reactions = {{"me", "\U0001F44D", std::nullopt}};
         l.outgoingColors = {kPurple, kPink};
       },
       [&](MessageCellView& cell) {
         EXPECT_EQ(cell.bubble().color(), StyleColor::fixed(kPurple));
         EXPECT_EQ(cell.bubble().gradientColors(), (std::vector<Rgba>{kPurple, kPink}));
         // The reaction here is by "me", and the badge takes the last theme colour. With Ann's
         // reaction, in a later case, it takes the incoming bubble's colour.
         EXPECT_EQ(cell.reactionsBadge().fillColor(), StyleColor::fixed(kPink));
         EXPECT_EQ(cell.textView().textColor(), white);
         EXPECT_EQ(cell.textView().selectionBackground, StyleColor::fixed({1, 1, 1, 0.3}));
         Rect c = cell.frameOf(cell.column());
         EXPECT_EQ(c.x + c.width, kCellWidth - 14);
       }},
      {"another's selection background",
       [](ChatMessage& m, Layout& l) {
         m.isFromMe = false;
         l.outgoingColors = {kPurple, kPink};
       },
       [&](MessageCellView& cell) {
         EXPECT_EQ(cell.bubble().color(), StyleColor::incomingBubble());
         // The theme also reaches the other side's messages: their selection is the last outgoing
         // colour at 0.35 opacity, while an own message uses white at 0.3.
         EXPECT_EQ(cell.textView().selectionBackground, StyleColor::fixed({kPink.red, kPink.green, kPink.blue, 0.35}));
         EXPECT_EQ(cell.textView().textColor(), namedColor(NamedColor::label, a));
         EXPECT_EQ(cell.frameOf(cell.column()).x, 14);
       }},
      {"own quoting own",
       [](ChatMessage& m, Layout&) { m.replyTo = Quoting("me"); },
       [&](MessageCellView& cell) {
         EXPECT_FALSE(cell.replyOnLeft());
         Rect q = cell.frameOf(cell.replyView()), c = cell.frameOf(cell.column());
         EXPECT_EQ(q.x + q.width, kCellWidth - 14);
         // The quote hangs on the message's own side, so the column moves in by 30 to leave room
         // for the connector: its right edge is 600 − 14 − 30 = 556. The width limit shrinks by
         // the same 30, to 270.
         EXPECT_EQ(c.x + c.width, kCellWidth - 14 - 30);
         EXPECT_EQ(cell.columnWidthLimit(), 300 - 30);
         EXPECT_EQ(q.y, 1);
         EXPECT_EQ(c.y, q.y + q.height + 5);
         EXPECT_TRUE(cell.replyConnector().get_visible());
       }},
      {"another's quoting an unknown sender",
       [](ChatMessage& m, Layout&) {
         m.isFromMe = false;
         m.replyTo = Quoting(std::nullopt, "");
       },
       [&](MessageCellView& cell) {
         EXPECT_FALSE(cell.replyOnLeft());
         // A quote with no text of its own still needs something to show and to click, so a fixed
         // word stands in its place.
         EXPECT_EQ(cell.replyView().label().get_text(), "Attachment");
         Rect q = cell.frameOf(cell.replyView());
         EXPECT_EQ(q.x + q.width, kCellWidth - 14);
         EXPECT_EQ(cell.frameOf(cell.column()).x, 14);
         // With the quote on the far side from the message, the column keeps both its edge at 14
         // and its full width.
         EXPECT_EQ(cell.columnWidthLimit(), 300);
       }},
      {"unsent own",
       [](ChatMessage& m, Layout& l) {
         // Edits, a quote and the end of a group would each bring up a part of the cell. All are
         // set here to show that being unsent overrides every one of them.
         m.isUnsent = true;
         m.isEdited = true;
         m.previousTexts = std::vector<std::string>{"before"};
         m.replyTo = Quoting("ann");
         l.isLastInGroup = true;
       },
       [&](MessageCellView& cell) {
         EXPECT_EQ(cell.textView().text(), "You unsent a message");
         EXPECT_EQ(cell.textView().textColor(), namedColor(NamedColor::secondaryLabel, a));
         EXPECT_EQ(cell.bubble().color(), StyleColor::fixed({0, 0, 0, 0}));
         EXPECT_EQ(cell.bubble().borderWidth(), 1);
         EXPECT_FALSE(cell.tail().get_visible());
         EXPECT_FALSE(cell.replyView().get_visible());
         EXPECT_FALSE(cell.editedRow().get_visible());
       }},
      {"emoji only",
       [](ChatMessage& m, Layout& l) {
         m.text = "\U0001F389\U0001F389";
         l.isLastInGroup = true;
       },
       [&](MessageCellView& cell) {
         // Large emoji stand without a bubble: the fill is clear, the insets are 0, and the tail
         // stays hidden although the message ends its group.
         EXPECT_EQ(cell.textFontSize(), 44);
         EXPECT_EQ(cell.bubble().color(), StyleColor::fixed({0, 0, 0, 0}));
         EXPECT_EQ(cell.textView().get_margin_start(), 0);
         EXPECT_EQ(cell.textView().get_margin_top(), 0);
         EXPECT_FALSE(cell.tail().get_visible());
       }},
      {"emoji only with a quote",
       [](ChatMessage& m, Layout& l) {
         m.text = "\U0001F389";
         m.replyTo = Quoting("ann");
         l.isLastInGroup = true;
       },
       [&](MessageCellView& cell) {
         // A quote turns the large form off. The same kind of text is then laid out as an ordinary
         // message, with font size 14, insets of 12 and 7, a filled bubble and a tail.
         EXPECT_EQ(cell.textFontSize(), 14);
         EXPECT_EQ(cell.bubble().color().light, outgoingBubbleColor(Appearance::light));
         EXPECT_EQ(cell.textView().get_margin_start(), 12);
         EXPECT_EQ(cell.textView().get_margin_top(), 7);
         EXPECT_TRUE(cell.tail().get_visible());
       }},
      {"pending", [](ChatMessage& m, Layout&) { m.status = ChatMessage::Status::pending; },
       [&](MessageCellView& cell) {
         EXPECT_DOUBLE_EQ(cell.get_opacity(), 0.6);
         EXPECT_FALSE(cell.failedIcon().get_visible());
       }},
      {"failed", [](ChatMessage& m, Layout&) { m.status = ChatMessage::Status::failed; },
       [&](MessageCellView& cell) {
         EXPECT_DOUBLE_EQ(cell.get_opacity(), 1);
         ASSERT_TRUE(cell.failedIcon().get_visible());
         EXPECT_EQ(cell.failedIcon().get_icon_name(), "emblem-important-symbolic");  // the exclamation mark
         Rect icon = cell.frameOf(cell.failedIcon()), c = cell.frameOf(cell.column());
         // The icon stands outside the column, on its left, with a gap of 6, so it takes nothing
         // from the bubble's width.
         EXPECT_EQ(icon.x + icon.width, c.x - 6);
       }},
      {"first of a group with reactions",
       [](ChatMessage& m, Layout& l) {
         m.reactions = {{"ann", "\U0001F44D", std::nullopt}};
         l.isFirstInGroup = true;
       },
       [&](MessageCellView& cell) {
         EXPECT_EQ(cell.frameOf(cell.column()).y, 20);
         // The badge's centre 2 in from the bubble's leading corner and 2 above it.
         Rect b = cell.frameOf(cell.bubble()), badge = cell.frameOf(cell.reactionsBadge());
         // Widget frames fall on whole pixels while half a badge's size may not, hence the
         // tolerance of half a pixel.
         EXPECT_NEAR(badge.x + badge.width / 2, b.x + 2, 0.5);
         EXPECT_NEAR(badge.y + badge.height / 2, b.y - 2, 0.5);
         EXPECT_EQ(cell.reactionsBadge().fillColor(), StyleColor::incomingBubble());
       }},
      {"first of a group with reactions and a quote",
       [](ChatMessage& m, Layout& l) {
         m.reactions = {{"ann", "\U0001F44D", std::nullopt}};
         m.replyTo = Quoting("ann");
         l.isFirstInGroup = true;
       },
       [&](MessageCellView& cell) {
         Rect q = cell.frameOf(cell.replyView());
         EXPECT_EQ(q.y, 8);
         // The room for the badge moves with the column. Without a quote the column starts at 20,
         // which is 12 more than the 8 where the quote starts here; below a quote the gap is 17,
         // which is 12 more than the usual 5.
         EXPECT_EQ(cell.frameOf(cell.column()).y - (q.y + q.height), 17);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageCellView cell(senderPictures, images::sharedImageCache(), text::DateTexts::Shared(),
                         sharedLinkPreviews(), cellMaps());
    ChatMessage m = CellMessage("m1", "hello there", true);
    Layout l = CellLayout();
    c.setUp(m, l);
    // The layout pass comes after configure(), because the natural height depends on which parts
    // the configuration shows.
    cell.configure(m, l, std::optional<std::string>("me"));
    LayOut(cell);
    c.check(cell);
  }
}

TEST(MessageCellView, ReusedCellsTakeEachConfigurationWhole) {
  ORVANE_WIDGET_TEST();
  MessageCellView cell(senderPictures, images::sharedImageCache(), text::DateTexts::Shared(),
                       sharedLinkPreviews(), cellMaps());
  // A typing row first: the next message gets its text and insets back.
  cell.configureTyping(CellLayout(), {});
  ASSERT_TRUE(cell.isTyping());
  // This message and its layout switch on the optional parts together: pin, edits, history, avatar
  // and sender name. The plain message at the end then has something to clear in each of them.
  ChatMessage edited = CellMessage("m2", "now", false);
  edited.isEdited = true;
  edited.previousTexts = std::vector<std::string>{"then", "before"};
  edited.isPinned = true;
  Layout l = CellLayout();
  l.showsEditHistory = true;
  l.showAvatar = true;
  l.reserveAvatarSpace = true;
  l.senderName = "Ann Lee";
  cell.configure(edited, l, std::optional<std::string>("me"));
  EXPECT_FALSE(cell.isTyping());
  EXPECT_TRUE(cell.textView().get_visible());
  EXPECT_FALSE(cell.typingDots().get_visible());
  EXPECT_EQ(cell.textView().get_margin_start(), 12);
  EXPECT_EQ(cell.textView().text(), "now");
  EXPECT_TRUE(cell.pinnedRow().get_visible());
  EXPECT_EQ(cell.editedButton().get_label(), "Hide Edits");
  EXPECT_EQ(cell.toolTip(cell.editedButton()), "Hide earlier versions");
  EXPECT_TRUE(cell.editedButton().get_has_tooltip());
  EXPECT_EQ(cell.toolTip(cell.avatar()), "Ann Lee");
  int history = 0;
  // GTK 4 containers offer no list of children, so they are counted by walking the siblings. One
  // row is expected for each of the two previous texts.
  for (auto* c = cell.historyStack().get_first_child(); c; c = c->get_next_sibling()) ++history;
  EXPECT_EQ(history, 2);
  EXPECT_EQ(cell.toolTip(cell.bubble()), text::shortTimeText(edited.timestamp) + " (edited)");
  EXPECT_EQ(cell.avatar().initialsText(), "AL");
  LayOut(cell);
  Rect avatar = cell.frameOf(cell.avatar()), column = cell.frameOf(cell.column());
  EXPECT_EQ(avatar.x, 10);
  // The avatar lines up with the bottom of the column, not its top. Reserving its space moves the
  // column's left edge from 14 to 44.
  EXPECT_EQ(avatar.y + avatar.height, column.y + column.height);
  EXPECT_EQ(column.x, 44);
  // The same cell for a plain message: nothing of the last one stays.
  cell.configure(CellMessage("m3", "plain", false), CellLayout(), std::optional<std::string>("me"));
  EXPECT_FALSE(cell.pinnedRow().get_visible());
  EXPECT_FALSE(cell.editedRow().get_visible());
  EXPECT_FALSE(cell.historyStack().get_visible());
  EXPECT_FALSE(cell.avatar().get_visible());
  EXPECT_FALSE(cell.avatar().get_has_tooltip());
  EXPECT_FALSE(cell.editedButton().get_has_tooltip());
  // Both messages have the same timestamp, so the text may differ from the earlier one only by the
  // missing " (edited)".
  EXPECT_EQ(cell.toolTip(cell.bubble()), text::shortTimeText(edited.timestamp));
}

TEST(MessageCellView, ContentGeometry) {
  ORVANE_WIDGET_TEST();
  MessageCellView cell(senderPictures, images::sharedImageCache(), text::DateTexts::Shared(),
                       sharedLinkPreviews(), cellMaps());
  cell.configure(CellMessage("m1", "hello", false), CellLayout(), std::optional<std::string>("me"));
  // The message has no link, so the card is given a size and shown by hand. This follows
  // configure(), which sets up the cell's parts, and precedes the layout, which has to place the
  // card.
  cell.linkCard().set_size_request(120, 40);  // stands in for a card
  cell.linkCard().set_visible(true);
  LayOut(cell);
  Rect bubble = cell.frameOf(cell.bubble()), card = cell.frameOf(cell.linkCard());
  EXPECT_EQ(card.y, bubble.y + bubble.height + 3);
  EXPECT_TRUE(cell.contentContains(bubble.x + 5, bubble.y + 5));
  EXPECT_TRUE(cell.contentContains(card.x + 5, card.y + 5));
  // The gap between bubble and card is 3 high, so 1.5 below the bubble is its middle. A hit test
  // on the enclosing frame would wrongly accept this point; contentContains has to look at each
  // part.
  EXPECT_FALSE(cell.contentContains(bubble.x + 5, bubble.y + bubble.height + 1.5));  // between them
  EXPECT_FALSE(cell.contentContains(kCellWidth - 20, bubble.y + 5));
  Rect content = cell.contentFrame();
  EXPECT_EQ(content.y, bubble.y);
  EXPECT_EQ(content.y + content.height, card.y + card.height);
  // Nothing shown: the bounds.
  MessageCellView empty(senderPictures, images::sharedImageCache(), text::DateTexts::Shared(),
                        sharedLinkPreviews(), cellMaps());
  empty.configure(CellMessage("m2", "", false), CellLayout(), std::optional<std::string>("me"));
  LayOut(empty);
  EXPECT_FALSE(empty.bubble().get_visible());
  // An empty text hides the bubble and leaves no part to enclose. The frame then falls back to the
  // whole cell rather than to an empty rectangle.
  EXPECT_EQ(empty.contentFrame(), (Rect{0, 0, double(kCellWidth), double(empty.get_height())}));
}

TEST(MessageCellView, ClicksReachTheDelegate) {
  ORVANE_WIDGET_TEST();
  Recorder recorder;
  MessageCellView cell(senderPictures, images::sharedImageCache(), text::DateTexts::Shared(),
                       sharedLinkPreviews(), cellMaps());
  cell.delegate = &recorder;
  double now = 1000;
  // The clock and the double-click interval are replaced, so the test sets times exactly and
  // needn't wait. The lambda reads `now` by reference, so the variable has to outlive the cell's
  // use of it.
  cell.now = [&] { return now; };
  cell.doubleClickInterval = [] { return 0.4; };
  ChatMessage m = CellMessage("m1", "hello", false);
  // The message is given each part that reports a click of its own: the quote, the badge, the
  // edited button and the failed icon.
  m.replyTo = Quoting("me");
  m.reactions = {{"bob", "\U0001F44D", std::nullopt}};
  m.status = ChatMessage::Status::failed;
  m.isEdited = true;
  m.previousTexts = std::vector<std::string>{"hi"};
  cell.configure(m, CellLayout(), std::optional<std::string>("me"));
  LayOut(cell);
  cell.clicked({.shift = true});
  cell.clicked({.command = true});
  // Double clicks: unselected opens the picker; selected just now too; long ago not.
  cell.doubleClicked();
  cell.isMessageSelected = true;
  // The limit is 0.4 + 0.1 = 0.5 s. A selection 0.3 s old counts as made by the double click
  // itself and opens the picker; one 5 s old does not. With the unselected try before them, that
  // makes two picker lines from three double clicks.
  cell.selectedAt = now - 0.3;
  cell.doubleClicked();
  cell.selectedAt = now - 5;
  cell.doubleClicked();
  // The press and the release go to the quote directly, both at the same point, so they form a
  // click. The report carries the quoted message's ID, q1, not m1.
  cell.replyView().pointerPressed(5, 5);
  cell.replyView().pointerReleased(5, 5);
  cell.reactionsBadge().onClick();
  // Emitting the signal runs the button's handlers without a pointer event, which a cell outside a
  // window couldn't receive.
  g_signal_emit_by_name(cell.editedButton().gobj(), "clicked");
  g_signal_emit_by_name(cell.failedIcon().gobj(), "clicked");
  EXPECT_EQ(recorder.reports,
            (std::vector<std::string>{"click m1 shift", "click m1 command", "picker m1", "picker m1", "replied q1",
                                      "reactions m1", "edits m1", "not delivered m1"}));
  // Unsent: no click and no picker.
  recorder.reports.clear();
  ChatMessage unsent = CellMessage("m2", "x", false);
  unsent.isUnsent = true;
  // An unselected message would open the picker on a double click. Clearing the selection
  // therefore leaves the unsent state as the only thing that can hold it back.
  cell.isMessageSelected = false;
  cell.configure(unsent, CellLayout(), std::optional<std::string>("me"));
  cell.clicked({});
  cell.doubleClicked();
  EXPECT_TRUE(recorder.reports.empty());
}

// Ann's "hello" with her avatar, in a window of its own, reporting to `delegate`.
MessageCellView* PresentAnnsHello(Gtk::Window& window, MessageCellDelegate* delegate) {
  // The cell is managed, so the window owns it and the returned pointer holds only while the cell
  // stays its child. The delegate isn't owned by either of them: the caller keeps it.
  window.set_default_size(kCellWidth, 200);
  auto* cell =
      Gtk::make_managed<MessageCellView>(senderPictures, images::sharedImageCache(), text::DateTexts::Shared(),
                                         sharedLinkPreviews(), cellMaps());
  window.set_child(*cell);
  cell->delegate = delegate;
  Layout l = CellLayout();
  l.showAvatar = true;
  l.reserveAvatarSpace = true;
  l.senderName = "Ann";
  cell->configure(CellMessage("m1", "hello", false), l, std::optional<std::string>("me"));
  window.present();
  return cell;
}

TEST(MessageCellView, MenusDimTheColumnUntilTheyClose) {
  ORVANE_WIDGET_TEST();
  // The recorder is on the heap so that the test can destroy it while the cell lives on.
  auto recorder = std::make_unique<Recorder>();
  Gtk::Window window;
  auto* cell = PresentAnnsHello(window, recorder.get());
  // Presenting a window takes effect later, on the main loop. Until the cell is mapped and has a
  // width, its frames say nothing about where the avatar and the bubble are.
  ASSERT_TRUE(RunUntil([&] { return cell->get_mapped() && cell->get_width() > 0; }));
  // Over the avatar: the sender's menu, nothing dimmed.
  Rect avatar = cell->frameOf(cell->avatar());
  cell->contextMenuAt(avatar.x + 14, avatar.y + 14);
  ASSERT_TRUE(cell->openMenu());
  EXPECT_EQ(cell->openMenu()->get_menu_model(), recorder->personMenu);
  EXPECT_FALSE(cell->isDimmed());
  cell->openMenu()->popdown();
  // Over the bubble: the message menu with the column dimmed until it closes.
  Rect bubble = cell->frameOf(cell->bubble());
  cell->contextMenuAt(bubble.x + 5, bubble.y + 5);
  ASSERT_TRUE(cell->openMenu());
  EXPECT_EQ(cell->openMenu()->get_menu_model(), recorder->messageMenu);
  EXPECT_TRUE(cell->isDimmed());
  // The popover has to be on screen before it is closed, as it is the closing that ends the
  // dimming.
  ASSERT_TRUE(RunUntil([&] { return cell->openMenu()->get_visible(); }));
  cell->openMenu()->popdown();
  ASSERT_TRUE(RunUntil([&] { return !cell->isDimmed(); }));
  // A selected message is dimmed again when its menu closes.
  cell->isMessageSelected = true;
  // The column is already dimmed when the menu opens, so closing has to restore the state that
  // belongs to a selected message and not simply clear it.
  cell->setDimmed(true);
  cell->contextMenuAt(bubble.x + 5, bubble.y + 5);
  ASSERT_TRUE(RunUntil([&] { return cell->openMenu()->get_visible(); }));
  cell->openMenu()->popdown();
  // The dimming doesn't change here, so there is nothing in it to wait for. The popover's own
  // visibility tells when the closing is done.
  ASSERT_TRUE(RunUntil([&] { return !cell->openMenu()->get_visible(); }));
  EXPECT_TRUE(cell->isDimmed());
  EXPECT_EQ(recorder->reports, (std::vector<std::string>{"sender menu m1", "menu m1", "menu m1"}));
  // The delegate gone: no report, no menu.
  auto reports = recorder->reports;
  // Destroying the recorder ends its lifetime token, and the cell's weak hold yields null from
  // then on, although the cell was never told.
  recorder.reset();
  cell->setDimmed(false);
  // The last popover is remembered so that the comparison below shows that no new one was made.
  // The dimming is cleared first for the same reason: if it is on afterwards, the refused menu has
  // set it.
  Gtk::PopoverMenu* before = cell->openMenu();
  cell->contextMenuAt(bubble.x + 5, bubble.y + 5);
  cell->clicked({});
  cell->avatarClicked();
  EXPECT_EQ(cell->openMenu(), before);
  EXPECT_FALSE(cell->isDimmed());
  window.unset_child();
}

// The time on the bubble and the avatar's name never cover the cell's open
// menus: their tool tips are off while a menu is open and back after.
TEST(MessageCellView, ToolTipsAreOffWhileAMenuIsOpen) {
  ORVANE_WIDGET_TEST();
  Recorder recorder;
  Gtk::Window window;
  auto* cell = PresentAnnsHello(window, &recorder);
  ASSERT_TRUE(RunUntil([&] { return cell->get_mapped() && cell->get_width() > 0; }));
  ASSERT_TRUE(cell->bubble().get_has_tooltip());
  ASSERT_TRUE(cell->avatar().get_has_tooltip());
  const Rect bubble = cell->frameOf(cell->bubble()), avatar = cell->frameOf(cell->avatar());
  // The three ways to a menu are a right click on the bubble, a plain click on the avatar and a
  // right click on the avatar. Each runs on the same cell, so a tool tip that isn't switched back
  // on fails its own case and doesn't slip into the next.
  const struct {
    const char* menu;
    std::function<void()> open;
  } cases[] = {
      {"the message's menu", [&] { cell->contextMenuAt(bubble.x + 5, bubble.y + 5); }},
      {"the sender's menu", [&] { cell->avatarClicked(); }},
      {"the sender's menu by a right click", [&] { cell->contextMenuAt(avatar.x + 14, avatar.y + 14); }},
  };
  for (const auto& c : cases) {
    c.open();
    ASSERT_TRUE(cell->openMenu()) << c.menu;
    ASSERT_TRUE(RunUntil([&] { return cell->openMenu()->get_visible(); })) << c.menu;
    EXPECT_FALSE(cell->bubble().get_has_tooltip()) << c.menu;
    EXPECT_FALSE(cell->avatar().get_has_tooltip()) << c.menu;
    cell->openMenu()->popdown();
    ASSERT_TRUE(RunUntil([&] { return !cell->openMenu()->get_visible(); })) << c.menu;
    EXPECT_TRUE(cell->bubble().get_has_tooltip()) << c.menu;
    EXPECT_TRUE(cell->avatar().get_has_tooltip()) << c.menu;
  }
  // Only the switch for showing tool tips is turned off and on. The text itself has to survive
  // three menus unchanged.
  EXPECT_EQ(cell->toolTip(cell->bubble()), text::shortTimeText(CellMessage("m1", "", false).timestamp));
  window.unset_child();
}

TEST(MessageCellView, TailTakesTheGradientColourAtItsHeight) {
  ORVANE_WIDGET_TEST();
  MessageCellView cell(senderPictures, images::sharedImageCache(), text::DateTexts::Shared(),
                       sharedLinkPreviews(), cellMaps());
  Layout l = CellLayout();
  // Only the last message of a group has a tail, and the helper's layout leaves this flag off.
  l.isLastInGroup = true;
  l.outgoingColors = {{1, 0, 0, 1}, {0, 0, 1, 1}};
  cell.configure(CellMessage("m1", "hello", true), l, std::optional<std::string>("me"));
  LayOut(cell);
  ASSERT_TRUE(cell.tail().get_visible());
  Rect tail = cell.frameOf(cell.tail()), bubble = cell.frameOf(cell.bubble());
  EXPECT_EQ(tail.y + tail.height, bubble.y + bubble.height);
  // The tail is drawn in one colour, taken at the middle of its height.
  const double middle = tail.y + tail.height / 2;
  struct Case {
    const char* what;
    double top;
    // The view is 400 high. With its top 40 above the tail's middle the location is 40 / 400 =
    // 0.1, so red is 0.9. A top 10 below the middle gives a negative location, clamped to 0: all
    // red. 500 / 400 is clamped to 1: no red left.
    double red;
  } cases[] = {{"40 below the top", middle - 40, 0.9}, {"above the view", middle + 10, 1}, {"below", middle - 500, 0}};
  for (const auto& c : cases) {
    cell.updateGradient(Rect{0, c.top, double(kCellWidth), 400});
    EXPECT_NEAR(cell.tail().color().light.red, c.red, 1e-6) << c.what;
    // The visible area is given in the cell's coordinates, while the bubble paints in its own, so
    // the area is shifted by the bubble's origin. This is what makes the gradient run on unbroken
    // from one bubble to the next.
    EXPECT_EQ(cell.bubble().fill().area, (Rect{-bubble.x, c.top - bubble.y, double(kCellWidth), 400})) << c.what;
  }
}

// The contrast of a cell's text with its bubble as drawn: the bubble's
// fill beside the text against the text's pixel that differs most from it.
double TextContrast(MessageCellView& cell) {
  GtkWidget* bubble = GTK_WIDGET(cell.bubble().gobj());
  const graphene_rect_t b = testkit::BoundsIn(bubble, GTK_WIDGET(cell.gobj()));
  const testkit::Pixels p = testkit::RenderWidget(GTK_WIDGET(cell.gobj()), b);
  // The sample is 5 px in from the left edge at half height, clear of both the text and the
  // rounded corners.
  const testkit::Pixel fill = p.at(b.origin.x + 5, b.origin.y + b.size.height / 2);  // in the 12 px inset
  const graphene_rect_t text = testkit::BoundsIn(GTK_WIDGET(cell.textView().gobj()), GTK_WIDGET(cell.gobj()));
  double most = 1;
  // Smoothed glyph edges blend the text's colour with the fill, so an average would come out too
  // low. The pixel furthest from the fill is the closest to the text's true colour. The search
  // starts at 1, the ratio of two equal colours.
  p.each(text, [&](double, double, const testkit::Pixel& px) { most = std::max(most, testkit::Contrast(px, fill)); });
  return most;
}

// Switching the desktop between light and dark recolours the text of the
// cells on screen, and of a cell configured again, against its bubble.
TEST(MessageCellView, TextKeepsItsContrastAcrossThemeSwitches) {
  ORVANE_WIDGET_TEST();
  AdwStyleManager* style = adw_style_manager_get_default();
  // The colour scheme belongs to the whole process. It is saved here and put back at the end so
  // that later tests run with the one they expect.
  const AdwColorScheme before = adw_style_manager_get_color_scheme(style);
  adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_LIGHT);
  Gtk::Window window;
  Gtk::Box box(Gtk::Orientation::VERTICAL);
  auto* incoming =
      Gtk::make_managed<MessageCellView>(senderPictures, images::sharedImageCache(), text::DateTexts::Shared(),
                                         sharedLinkPreviews(), cellMaps());
  auto* own = Gtk::make_managed<MessageCellView>(senderPictures, images::sharedImageCache(), text::DateTexts::Shared(),
                                                 sharedLinkPreviews(), cellMaps());
  // The two messages need different layouts: the own one has a theme colour that stays the same in
  // light and dark, the other uses the standard bubble, which follows the scheme.
  Layout themed = CellLayout();
  themed.outgoingColors = {{0.05, 0.3, 0.6, 1}};
  const ChatMessage theirs = CellMessage("m1", "Wow, the water looks so calm", false);
  const ChatMessage mine = CellMessage("m2", "It was freezing though", true);
  incoming->configure(theirs, CellLayout(), std::optional<std::string>("me"));
  own->configure(mine, themed, std::optional<std::string>("me"));
  box.append(*incoming);
  box.append(*own);
  window.set_child(box);
  window.set_default_size(kCellWidth, 200);
  window.present();
  ASSERT_TRUE(RunUntil([&] { return own->textView().get_width() > 0 && own->get_mapped(); }));
  // Until the window has drawn a frame with the new state.
  auto settle = [&] {
    bool drawn = false;
    // The new style reaches the pixels only with a drawn frame, so the contrast is measured after
    // two more frames, not straight after the switch.
    platform::ui::AfterFrames(window, 2, [&] { drawn = true; });
    ASSERT_TRUE(RunUntil([&] { return drawn; }));
  };
  // A step changes either the scheme or the configuration, not both: each "reused" step keeps the
  // scheme of the one before it. A failure therefore tells whether recolouring on screen or
  // configuring again went wrong.
  const struct {
    const char* step;
    AdwColorScheme scheme;
    bool reconfigure;  // the cells are configured again (as reused cells are) after the switch
  } steps[] = {{"light", ADW_COLOR_SCHEME_FORCE_LIGHT, false},
               {"to dark", ADW_COLOR_SCHEME_FORCE_DARK, false},
               {"reused in dark", ADW_COLOR_SCHEME_FORCE_DARK, true},
               {"back to light", ADW_COLOR_SCHEME_FORCE_LIGHT, false},
               {"reused in light", ADW_COLOR_SCHEME_FORCE_LIGHT, true},
               {"to dark again", ADW_COLOR_SCHEME_FORCE_DARK, false}};
  for (const auto& s : steps) {
    adw_style_manager_set_color_scheme(style, s.scheme);
    if (s.reconfigure) {
      // Each cell now shows the other's message.
      incoming->configure(mine, themed, std::optional<std::string>("me"));
      own->configure(theirs, CellLayout(), std::optional<std::string>("me"));
      // The pointers change places along with the messages, so each name still fits what its cell
      // shows. The widgets keep their places in the box.
      std::swap(incoming, own);
    }
    settle();
    EXPECT_GE(TextContrast(*incoming), 4.5) << s.step << ": another's message";
    EXPECT_GE(TextContrast(*own), 4.5) << s.step << ": own message";
  }
  adw_style_manager_set_color_scheme(style, before);
  // The box lives on the stack and is taken out of the window before either of them is destroyed.
  window.unset_child();
}

TEST(MessageCellView, TypingRow) {
  ORVANE_WIDGET_TEST();
  Gtk::Window window;
  auto* cell =
      Gtk::make_managed<MessageCellView>(senderPictures, images::sharedImageCache(), text::DateTexts::Shared(),
                                         sharedLinkPreviews(), cellMaps());
  window.set_child(*cell);
  // With nobody named, the row has no sender line and no avatar, but still shows the bubble with
  // the dots.
  cell->configureTyping(CellLayout(), {});
  EXPECT_FALSE(cell->senderLabel().get_visible());
  EXPECT_FALSE(cell->avatar().get_visible());
  EXPECT_TRUE(cell->bubble().get_visible());
  EXPECT_TRUE(cell->typingDots().get_visible());
  EXPECT_FALSE(cell->textView().get_visible());
  EXPECT_FALSE(cell->message());
  model::Participant a, b;
  a.id = "a";
  a.name = "Ann Lee";
  b.id = "b";
  b.name = "Bob";
  Layout l = CellLayout();
  l.reserveAvatarSpace = true;
  // All names go into the sender line, joined by a comma, while the one avatar belongs to the
  // first participant: "AL" for Ann Lee. The same cell is configured twice in a row, so the first,
  // nameless state must not linger.
  cell->configureTyping(l, {a, b});
  EXPECT_EQ(cell->senderLabel().get_text(), "Ann Lee, Bob");
  EXPECT_TRUE(cell->avatar().get_visible());
  EXPECT_EQ(cell->avatar().initialsText(), "AL");
  window.present();
  ASSERT_TRUE(RunUntil([&] { return cell->get_mapped() && cell->get_width() > 0; }));
  EXPECT_EQ(cell->frameOf(cell->bubble()).height, 34);
  EXPECT_EQ(cell->frameOf(cell->column()).x, 44);
  // The pulse is tied to being mapped, so a row that can't be seen costs no animation.
  EXPECT_TRUE(cell->isPulsing());
  // Hiding the window unmaps the cell but keeps its configuration. The pulse has to start again on
  // the next map without another configureTyping().
  window.set_visible(false);
  ASSERT_TRUE(RunUntil([&] { return !cell->get_mapped(); }));
  EXPECT_FALSE(cell->isPulsing());
  window.present();
  ASSERT_TRUE(RunUntil([&] { return cell->get_mapped(); }));
  EXPECT_TRUE(cell->isPulsing());
  // A message ends the pulse.
  cell->configure(CellMessage("m1", "hi", false), CellLayout(), std::optional<std::string>("me"));
  // The cell is still mapped at this point, so it is the new message that ends the pulse and not
  // the unmapping.
  EXPECT_FALSE(cell->isPulsing());
  // The dots have to be fully opaque again, whatever point the pulse had reached, so that the next
  // typing row doesn't start half faded.
  EXPECT_DOUBLE_EQ(cell->typingDots().get_opacity(), 1);
  window.unset_child();
}

}  // namespace
}  // namespace app::cells
