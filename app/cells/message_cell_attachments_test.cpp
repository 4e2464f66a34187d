// The message cell's attachments stack and link card (widget tests over the
// scripted core and private caches).
#include <gtest/gtest.h>
#include <gtkmm/box.h>

#include "app/cells/attachment_view.h"
#include "app/cells/call_card_view.h"
#include "app/cells/link_card_view.h"
#include "app/cells/link_previews.h"
#include "app/cells/location_card_view.h"
#include "app/cells/message_cell.h"
#include "app/cells/photo_stack_view.h"
#include "app/cells/testing/memory_call_manager.h"
#include "app/images/image_cache.h"
#include "app/images/testing/no_pictures.h"
#include "app/store/scripted_store_test.h"
#include "app/text/date_texts.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

// The senders' pictures: none.
images::NoPictures cellSenderPictures;

using Kind = model::Attachment::Kind;
using testkit::Drain;

// Stands in for the chat view and owns the store, caches and call manager that a cell needs.
// Selections, openings and height changes are written to `reports` as short texts, in the order
// they arrive, so a test can compare the whole list at once. The other delegate calls do nothing
// or return an empty menu.
struct StackWorld : MessageCellDelegate, store::ScriptedChatStore {
  // Declared before the caches so that it is destroyed after them: the previews and maps are given
  // its path.
  testkit::TempDir data;
  std::unique_ptr<images::ImageCache> cache;
  std::unique_ptr<LinkPreviews> previews;
  std::unique_ptr<MapSnapshots> maps;
  MemoryCallManager calls;
  std::vector<std::string> reports;

  // The store starts first, then the cache, because the previews keep to the raw pointer taken
  // from `cache`. Member order gives the reverse at the end: maps and previews go before the
  // cache.
  StackWorld() {
    StartScriptedStore(data.path());
    cache = std::make_unique<images::ImageCache>(images::ImageCacheOptions{});
    LinkPreviewsOptions lo;
    lo.dataDirectory = data.path();
    lo.images = cache.get();
    lo.log = [](const std::string&) {};
    lo.fetch.http.allow_address = [](const sockaddr*, socklen_t) { return false; };  // no page is fetched
    previews = std::make_unique<LinkPreviews>(std::move(lo));
    maps = std::make_unique<MapSnapshots>(loopEnv, data.path());
  }
  // The body runs before any member is destroyed, so the store stops while its directory still
  // exists.
  ~StackWorld() override { StopScriptedStore(); }
  // The cell gets plain pointers into this object, so each test declares the world before the cell
  // and the cell is destroyed first.
  void attach(MessageCellView& cell) {
    cell.delegate = this;
    cell.callManager = &calls;
  }

  // Modifiers are appended in a fixed order, shift before command: a click on m1 with both reads
  // "click m1 shift command".
  void messageClicked(const model::ChatMessage& m, Modifiers mods) override {
    reports.push_back("click " + m.id + (mods.shift ? " shift" : "") + (mods.command ? " command" : ""));
  }
  void showTapbackPicker(const model::ChatMessage&, Gtk::Widget&) override {}
  void showReactions(const model::ChatMessage&, Gtk::Widget&) override {}
  std::shared_ptr<Gio::MenuModel> contextMenu(const model::ChatMessage&, MessageCellView&) override { return {}; }
  std::shared_ptr<Gio::MenuModel> senderMenu(const model::ChatMessage&) override { return {}; }
  void showNotDeliveredAlert(const model::ChatMessage&) override {}
  void openAttachment(const model::Attachment& a, const model::ChatMessage& m, MessageCellView&) override {
    reports.push_back("open " + a.id + " of " + m.id);
  }
  // Shares the list with clicks and openings, so an unexpected height change also fails a test
  // that compares the list exactly.
  void messageHeightChanged(const std::string& id) override { reports.push_back("height " + id); }
  void showRepliedMessage(const std::string&) override {}
  void toggleEditHistory(const std::string&) override {}
};

// Only a place and a call get their own details; the other kinds carry just the ID, the kind and
// the 400 by 300 size.
model::Attachment Att(std::string id, Kind kind) {
  model::Attachment a;
  a.id = std::move(id);
  a.kind = kind;
  a.width = 400;
  a.height = 300;
  if (kind == Kind::location) a.location = model::Attachment::Location{1, 2, "Pier", std::nullopt, std::nullopt};
  if (kind == Kind::call) a.call = model::Attachment::Call{};
  return a;
}

// Thread, sender and timestamp are the same for every message, so the cases differ only in ID,
// text and attachments.
model::ChatMessage Msg(std::string id, std::string text, std::vector<model::Attachment> attachments) {
  model::ChatMessage m;
  m.id = std::move(id);
  m.threadID = "t1";
  m.senderID = "ann";
  m.text = std::move(text);
  m.timestamp = 1'699'963'200'000;
  m.attachments = std::move(attachments);
  return m;
}

Layout StackLayout(double maxWidth = 300) {
  Layout l;
  l.maxWidth = maxWidth;
  l.isLastInGroup = true;
  return l;
}

// Names the stack's children from first to last. Only a tile tells its attachment's ID; a photo
// stack does not say which pictures it holds. An unknown widget becomes "?" instead of being
// skipped, so it makes the comparison fail.
std::vector<std::string> Views(MessageCellView& cell) {
  std::vector<std::string> out;
  for (auto* c = cell.attachmentsStack().get_first_child(); c; c = c->get_next_sibling()) {
    if (dynamic_cast<PhotoStackView*>(c)) {
      out.push_back("stack");
    } else if (auto* t = dynamic_cast<AttachmentView*>(c)) {
      out.push_back("tile " + t->attachment().id);
    } else if (dynamic_cast<LocationCardView*>(c)) {
      out.push_back("place");
    } else if (dynamic_cast<CallCardView*>(c)) {
      out.push_back("call");
    } else {
      out.push_back("?");
    }
  }
  return out;
}

// A service page: its preview comes from the attachment, at once.
model::Attachment ServiceLink() {
  // The URL equals the text of the messages that use it, which is what lets the link card replace
  // the bubble in the first table row.
  model::Attachment a;
  a.id = "l";
  a.kind = Kind::link;
  a.url = "https://duduvuzi.com/events/1";
  a.title = "Harbour party";
  return a;
}

TEST(MessageCellAttachments, StackBuildingTable) {
  ORVANE_WIDGET_TEST();
  StackWorld w;
  struct Case {
    const char* name;
    model::ChatMessage message;
    std::vector<std::string> views;
    // Whether the text bubble and the link card are expected to be visible.
    bool bubble, card;
  };
  const Case cases[] = {
      {"a text that is only a URL with a preview", Msg("m1", "https://duduvuzi.com/events/1", {ServiceLink()}), {},
       false, true},
      {"three pictures then a file",
       Msg("m2", "", {Att("p1", Kind::image), Att("p2", Kind::image), Att("p3", Kind::video), Att("f", Kind::file)}),
       {"stack", "tile f"}, false, false},
      {"picture, picture, file, picture",
       Msg("m3", "look", {Att("p1", Kind::image), Att("p2", Kind::image), Att("f", Kind::file), Att("p3", Kind::image)}),
       {"stack", "tile f"}, true, false},
      {"a place with a maps URL in the text: the card only",
       Msg("m4", "https://maps.example.com/?q=1,2", {Att("loc", Kind::location)}), {}, false, true},
      {"a place and a call", Msg("m5", "", {Att("loc", Kind::location), Att("c", Kind::call)}), {"place", "call"}, false,
       false},
      {"a poll", Msg("m6", "Lunch?", {Att("poll", Kind::poll)}), {}, true, false},
  };
  // Every case gets a new cell, so no attachments key from the row before can keep old views.
  for (const auto& c : cases) {
    MessageCellView cell(cellSenderPictures, *w.cache, text::DateTexts::Shared(), *w.previews, *w.maps);
    w.attach(cell);
    cell.configure(c.message, StackLayout(), *w.store);
    EXPECT_EQ(Views(cell), c.views) << c.name;
    // Having no children is not enough: the empty stack must be hidden too, as for the poll m6.
    EXPECT_EQ(cell.attachmentsStack().get_visible(), !c.views.empty()) << c.name;
    EXPECT_EQ(cell.bubble().get_visible(), c.bubble) << c.name;
    EXPECT_EQ(cell.linkCard().get_visible(), c.card) << c.name;
    // Applies to m1 and m4; the other rows say nothing about the tail.
    if (c.card) {
      EXPECT_FALSE(cell.tail().get_visible()) << c.name;
    }
  }
  // The cells are gone but `w` is still alive, so whatever runs here still finds the store and
  // caches.
  Drain();
}

TEST(MessageCellAttachments, TheSameKeyKeepsTheViews) {
  ORVANE_WIDGET_TEST();
  StackWorld w;
  MessageCellView cell(cellSenderPictures, *w.cache, text::DateTexts::Shared(), *w.previews, *w.maps);
  w.attach(cell);
  auto m = Msg("m1", "", {Att("p1", Kind::image), Att("f", Kind::file)});
  cell.configure(m, StackLayout(300), *w.store);
  // A name marks the view (a new view may reuse a freed one's address).
  ASSERT_NE(cell.attachmentsStack().get_first_child(), nullptr);
  cell.attachmentsStack().get_first_child()->set_name("built first");
  // Looks the first child up on each call, since a pointer kept across a rebuild would dangle.
  auto firstName = [&] { return cell.attachmentsStack().get_first_child()->get_name().raw(); };
  m.isEdited = true;  // not part of the key
  cell.configure(m, StackLayout(290), *w.store);  // both give 280
  EXPECT_EQ(firstName(), "built first");
  // Widths 300 and 290 share the key width 280, but 250 lies below that and is used as it is, so
  // the key changes and the views are rebuilt.
  cell.configure(m, StackLayout(250), *w.store);
  EXPECT_NE(firstName(), "built first");
  EXPECT_EQ(cell.shownAttachments()->maxWidth, 250);
}

// A plain press opens the link or the file, while a press with shift or control selects the
// message instead.
TEST(MessageCellAttachments, CardAndTileClicks) {
  ORVANE_WIDGET_TEST();
  StackWorld w;
  MessageCellView cell(cellSenderPictures, *w.cache, text::DateTexts::Shared(), *w.previews, *w.maps);
  w.attach(cell);
  std::vector<std::string> opened;
  // Records the URL in place of opening it. The card is built once with the cell, so the handler
  // outlasts the later configure calls.
  cell.linkCard().openLink = [&](const std::string& url) { opened.push_back(url); };
  cell.configure(Msg("m1", "https://duduvuzi.com/events/1", {ServiceLink(), Att("f", Kind::file)}), StackLayout(),
                 *w.store);
  cell.linkCard().pointerPressed(5, 5, Gdk::ModifierType::SHIFT_MASK);
  cell.linkCard().pointerReleased();
  cell.linkCard().pointerPressed(5, 5, kNoModifiers);
  cell.linkCard().pointerReleased();
  // Two presses but one URL: the press with shift went to the delegate as a click.
  EXPECT_EQ(opened, std::vector<std::string>{"https://duduvuzi.com/events/1"});
  // The link is shown by the card alone, which leaves the file's tile as the stack's first child.
  auto* tile = dynamic_cast<AttachmentView*>(cell.attachmentsStack().get_first_child());
  ASSERT_NE(tile, nullptr);
  tile->pointerPressed(5, 5, kNoModifiers);
  tile->pointerReleased();
  tile->pointerPressed(5, 5, Gdk::ModifierType::CONTROL_MASK);
  tile->pointerReleased();
  // The plain press on the card is missing here because it went to `openLink`. Control on the tile
  // arrives as "command".
  EXPECT_EQ(w.reports, (std::vector<std::string>{"click m1 shift", "open f of m1", "click m1 command"}));
  // An unsent message reports no selection.
  w.reports.clear();
  auto unsent = Msg("m2", "x", {});
  unsent.isUnsent = true;
  cell.configure(unsent, StackLayout(), *w.store);
  // The press goes straight to the card widget, whether or not m2 has a link to show.
  cell.linkCard().pointerPressed(5, 5, Gdk::ModifierType::SHIFT_MASK);
  cell.linkCard().pointerReleased();
  EXPECT_TRUE(w.reports.empty());
}

TEST(MessageCellAttachments, MediaSourceOfADeckMemberBringsItToTheFront) {
  ORVANE_WIDGET_TEST();
  StackWorld w;
  MessageCellView cell(cellSenderPictures, *w.cache, text::DateTexts::Shared(), *w.previews, *w.maps);
  w.attach(cell);
  cell.configure(Msg("m1", "", {Att("p1", Kind::image), Att("p2", Kind::image), Att("p3", Kind::image)}),
                 StackLayout(), *w.store);
  auto* stack = dynamic_cast<PhotoStackView*>(cell.attachmentsStack().get_first_child());
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->deck().current(), 0);
  auto source = cell.mediaSourceFrame("p3");
  // The deck counts from 0, so p3, the third picture, is 2. It moves to the front even though no
  // source comes back.
  EXPECT_EQ(stack->deck().current(), 2);
  // No picture has arrived: nothing to zoom from.
  EXPECT_EQ(source.view, nullptr);
  // Both are empty for different reasons: p3 is in the deck without a picture yet, while no view
  // holds "nope".
  EXPECT_FALSE(cell.mediaImage("p3"));
  EXPECT_FALSE(cell.mediaImage("nope"));
}

}  // namespace
}  // namespace app::cells
