// The sender menu and its actions, and the list of who reacted, on the real
// store over a scripted core.
#include <gtest/gtest.h>

#include "app/cells/message_cell.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/scripted_pane_test.h"
#include "app/model/json.h"
#include "app/store/services.h"
#include "app/widgets/avatar_view.h"
#include "app/widgets/confirm.h"
#include <gtkmm/popovermenu.h>

namespace app::chat {
namespace {

using testkit::Drain;
using testkit::RunUntil;
using testing::PaneMessage;

// An address book the test sets up, recording the cards shown and added.
struct FakeBook : AddressBookPort {
  // With both flags false and no contacts, the menu offers "Add to Contacts" until a test changes
  // them.
  bool access = false, loading = false;
  std::map<std::string, std::string> contacts;  // user ID -> contact ID
  std::map<std::string, std::string> afterLoad;  // what asking for access brings
  int loads = 0;
  // The anchors are kept to compare addresses with the cell or avatar, not to be used as widgets.
  std::vector<std::pair<std::string, Gtk::Widget*>> shown;
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> added;

  bool canRequestAccess() const override { return access; }
  bool isLoading() const override { return loading; }
  // Finishes without waiting: it counts the call, clears both flags and merges in what the test
  // put in afterLoad. A user ID already in contacts keeps its entry, since insert doesn't
  // overwrite.
  platform::mainloop::Task<> ensureLoaded() override {
    ++loads;
    access = loading = false;
    contacts.insert(afterLoad.begin(), afterLoad.end());
    co_return;
  }
  std::optional<std::string> contactIDForUser(const std::string& id) const override {
    auto it = contacts.find(id);
    return it == contacts.end() ? std::nullopt : std::optional(it->second);
  }
  void showCard(const std::string& contactID, Gtk::Widget& anchor) override { shown.emplace_back(contactID, &anchor); }
  void addToContacts(const std::string& id, const std::string& name, const std::optional<std::string>& avatar,
                     GtkWindow*) override {
    added.emplace_back(id, name, avatar);
  }
};

// Flattens the menu into one list, with "-" before each section after the first. Sections of three
// items and one item give five entries, the divider at index 3. Top-level items must be section
// links, as senderMenu() builds them.
std::vector<std::string> Titles(const std::shared_ptr<Gio::MenuModel>& menu) {
  std::vector<std::string> out;
  for (int s = 0; s < menu->get_n_items(); ++s) {
    auto section = menu->get_item_link(s, Gio::MenuModel::Link::SECTION);
    if (s > 0) out.push_back("-");
    for (int i = 0; i < section->get_n_items(); ++i) {
      auto label = section->get_item_attribute(i, Gio::MenuModel::Attribute::LABEL, Glib::VARIANT_TYPE_STRING);
      out.push_back(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(label).get());
    }
  }
  return out;
}

struct SenderFixture : ::testing::Test, testing::ScriptedPane {
  FakeBook book;
  std::vector<std::string> opened, urls;
  std::vector<std::vector<ReactionEntry>> lists;

  void SetUp() override {
    ORVANE_WIDGET_TEST();
    // Set before the pane starts, so that it opens with these options. The callbacks record what
    // they were given, and no browser, chat or list opens during a test.
    configure = [this](ChatViewController::Options& o) {
      o.addressBook = &book;
      o.openChat = [this](const std::string& id) { opened.push_back(id); };
      o.openURL = [this](const std::string& url) { urls.push_back(url); };
      o.showReactionsList = [this](const std::vector<ReactionEntry>& e, Gtk::Widget&) { lists.push_back(e); };
    };
    model::ChatMessage reacted = PaneMessage("r1", "bob", 4);
    // One reaction is the user's own and dated; the other comes from someone outside the chat and
    // has no time. WhoReacted checks how both are listed.
    reacted.reactions = {{"me", "\U0001F44D", 1'700'000'000'000}, {"zed", "\u2764\uFE0F", std::nullopt}};
    startPane("chat-sender",
              {PaneMessage("m1", "me", 1), PaneMessage("a1", "ann", 2), PaneMessage("z1", "zed", 3), reacted},
              [](model::Conversation& c) {
                // Index 1 is ann. Her shown name stays "Name of ann", so a test can tell which of
                // the two names was used.
                c.participants[1].realName = "Ann Real";
                c.participants[1].avatarURL = "https://pics.test/ann";
              });
  }
  void TearDown() override { stopPane(); }

  // Returns a copy from thread t1. An unknown ID marks the test as failed and gives an empty
  // message, so the test goes on to report rather than crash.
  model::ChatMessage message(const std::string& id) {
    for (const auto& m : store->messagesByThread["t1"]) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  // The visible alert with this heading, waiting for it.
  AdwMessageDialog* alertHeaded(const std::string& heading) {
    AdwMessageDialog* found = nullptr;
    RunUntil([&] {
      GListModel* tops = gtk_window_get_toplevels();
      for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
        // g_list_model_get_item returns a new reference, dropped at the end of the pass. The
        // dialog returned is therefore borrowed and is valid while it stays open.
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
        if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) &&
            adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(w)) == heading) {
          found = ADW_MESSAGE_DIALOG(w);
        }
        g_object_unref(w);
      }
      return found != nullptr;
    });
    return found;
  }
};

TEST_F(SenderFixture, TheMenuAsATable) {
  EXPECT_EQ(pane->senderMenu(message("m1")), nullptr);  // the user's own message
  EXPECT_FALSE(pane->sender(message("m1")));

  // The cases share one book and run in order, each changing part of what the one before left. The
  // last sets nothing: ann's contact is still there from "found by ID", which shows that zed's
  // item doesn't depend on someone else's entry.
  struct Case {
    const char* what;
    std::function<void()> set;
    std::string id;
    const char* item;
  } cases[] = {
      {"access not asked", [&] { book.access = true; }, "a1", "Show Contact Card"},
      {"refused", [&] { book.access = false; }, "a1", "Add to Contacts"},
      {"still loading", [&] { book.loading = true; }, "a1", "Show Contact Card"},
      {"found by ID", [&] { book.loading = false, book.contacts = {{"ann", "c1"}}; }, "a1", "Show Contact Card"},
      {"someone else found", [] {}, "z1", "Add to Contacts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    EXPECT_EQ(Titles(pane->senderMenu(message(c.id))),
              (std::vector<std::string>{"Message", "View Profile", c.item, "-", "Block\u2026"}));
  }

  // Over the store's matcher, which also matches a unique name: a contact
  // found only by the name is not the sender's card.
  store::MemoryContactCards cards;
  cards.index = store::MemoryContactCards::Index{{{"bob", "c-bob"}}, {{"name of ann", {"c-ann"}}}, {}};
  // Proves that the matcher does find ann by name, so the missing result from storeBook below
  // comes from the ID look-up and not from an empty index.
  ASSERT_EQ(cards.contactID("ann", "Name of ann"), "c-ann");
  StoreAddressBook storeBook(&cards);
  EXPECT_EQ(storeBook.contactIDForUser("ann"), std::nullopt);
  EXPECT_EQ(storeBook.contactIDForUser("bob"), "c-bob");
  // The running pane holds the options it was opened with, so it is stopped and another is opened
  // over storeBook, with its chat seeded first.
  stopPane();
  configure = [&](ChatViewController::Options& o) { o.addressBook = &storeBook; };
  seedPaneChat("chat-sender-2", {PaneMessage("a1", "ann", 1), PaneMessage("b1", "bob", 2)});
  openPane();
  // Index 2 is the contact item, after "Message" and "View Profile".
  EXPECT_EQ(Titles(pane->senderMenu(message("a1")))[2], "Add to Contacts");
  EXPECT_EQ(Titles(pane->senderMenu(message("b1")))[2], "Show Contact Card");
}

TEST_F(SenderFixture, BlockConfirmsWithTheNameAndReportsAFailure) {
  struct Case {
    std::string id;
    std::string heading;
    bool fails;
  } cases[] = {
      {"z1", "Block Unknown?", false},  // not a participant
      {"a1", "Block Name of ann?", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    core->On("users.block", [fails = c.fails](const auto&) -> platform::Result<std::string> {
      if (fails) return platform::Fail("not allowed");
      return std::string("{}");
    });
    // Requests add up over the cases, so the wait below is for one more than the earlier cases
    // left.
    const size_t before = core->RequestsFor("users.block").size();
    pane->runMenuAction("blockSender", {c.id});
    auto* alert = ADW_MESSAGE_DIALOG(pane->messageAlert());
    ASSERT_TRUE(alert);
    EXPECT_EQ(adw_message_dialog_get_heading(alert), c.heading);
    EXPECT_STREQ(adw_message_dialog_get_body(alert), "They won't be able to message or call you on Zedadorad.");
    EXPECT_EQ(adw_message_dialog_get_response_appearance(alert, widgets::kConfirmResponse), ADW_RESPONSE_DESTRUCTIVE);
    // Answers as the Block button would; the request is expected after this and not when the alert
    // opens.
    adw_message_dialog_response(alert, widgets::kConfirmResponse);
    ASSERT_TRUE(RunUntil([&] { return core->RequestsFor("users.block").size() == before + 1; }));
    // The sender's ID is sent, not the message's: for z1 the user is zed.
    EXPECT_EQ(core->RequestsFor("users.block").back().params, R"({"userID":")" + message(c.id).senderID + R"("})");
    if (c.fails) {
      // The failure comes in a second alert, so it is searched for by its heading among the open
      // windows.
      AdwMessageDialog* failure = alertHeaded("Block failed");
      ASSERT_TRUE(failure);
      EXPECT_STREQ(adw_message_dialog_get_body(failure), "not allowed");
    }
    // Leaves no alert behind for the next case or for the count at the end.
    closeAlerts();
  }
  // The user's own message has no sender to block.
  pane->runMenuAction("blockSender", {"m1"});
  // Lets queued work finish first; otherwise a late alert could be missed and the count of zero
  // would prove nothing.
  Drain();
  EXPECT_EQ(alertCount(), 0u);
}

TEST_F(SenderFixture, MessageProfileAndContacts) {
  // Message: the one-to-one chat from the service, then opened.
  model::Conversation dm;
  // The ID differs from the pane's own thread t1, so finding it in opened shows that it came from
  // the service's answer.
  dm.id = "dm-ann";
  dm.name = "Name of ann";
  dm.participants = {testing::PanePerson("me"), testing::PanePerson("ann")};
  core->Answer("threads.open", model::Encode(dm).value());
  pane->runMenuAction("messageSender", {"a1"});
  ASSERT_TRUE(RunUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"dm-ann"});
  EXPECT_EQ(core->RequestsFor("threads.open")[0].params, R"({"userID":"ann"})");
  // Replaces the answer above, so the next request fails and its error text becomes the alert's
  // body.
  core->On("threads.open", [](const auto&) -> platform::Result<std::string> { return platform::Fail("offline"); });
  pane->runMenuAction("messageSender", {"z1"});
  AdwMessageDialog* failure = waitForAlert();
  ASSERT_TRUE(failure);
  EXPECT_STREQ(adw_message_dialog_get_heading(failure), "The chat couldn't be opened.");
  EXPECT_STREQ(adw_message_dialog_get_body(failure), "offline");
  // Still the one chat from before: the failed request opened nothing.
  EXPECT_EQ(opened.size(), 1u);
  closeAlerts();

  pane->runMenuAction("viewSenderProfile", {"a1"});
  EXPECT_EQ(urls, std::vector<std::string>{"https://www.duduvuzi.com/ann"});

  // Add to Contacts names the card with the real name, not the nickname shown.
  pane->runMenuAction("addSenderToContacts", {"a1"});
  pane->runMenuAction("addSenderToContacts", {"z1"});
  ASSERT_EQ(book.added.size(), 2u);
  EXPECT_EQ(book.added[0], std::make_tuple(std::string("ann"), std::string("Ann Real"),
                                           std::optional<std::string>("https://pics.test/ann")));
  // zed isn't a participant, so there is no real name and no picture: the name falls back to the
  // "Unknown" that is shown, and the avatar stays empty.
  EXPECT_EQ(book.added[1], std::make_tuple(std::string("zed"), std::string("Unknown"), std::optional<std::string>()));
}

TEST_F(SenderFixture, ShowContactCardAsksFirstAndShowsItAtTheAvatar) {
  // Access not asked: asked now; nobody found → the bell.
  book.access = true;
  // afterLoad is still empty here, so loading finishes and ann is still not found. That is the
  // path that rings the bell.
  pane->runMenuAction("showSenderContactCard", {"a1"});
  ASSERT_TRUE(RunUntil([&] { return bells == 1; }));
  EXPECT_EQ(book.loads, 1);
  EXPECT_TRUE(book.shown.empty());

  // Found after loading: the card at the message's avatar (or the cell when it has none shown).
  book.afterLoad = {{"ann", "c-ann"}};
  pane->runMenuAction("showSenderContactCard", {"a1"});
  ASSERT_TRUE(RunUntil([&] { return !book.shown.empty(); }));
  EXPECT_EQ(book.shown[0].first, "c-ann");
  cells::MessageCellView* cell = nullptr;
  // The cell is found by message ID and the anchor chosen by the same rule as in
  // showSenderContactCard(), so the check holds whether or not the avatar is visible.
  for (auto [row, c] : pane->visibleMessageCells()) {
    if (c->message() && c->message()->id == "a1") cell = c;
  }
  ASSERT_TRUE(cell);
  Gtk::Widget* anchor = cell->avatar().get_visible() ? static_cast<Gtk::Widget*>(&cell->avatar()) : cell;
  EXPECT_EQ(book.shown[0].second, anchor);

  // A message out of view shows nothing and rings nothing.
  pane->rowHeights.clear();
  // Sixty newer messages are enough to push a1 out of view once the table stands at the bottom.
  for (int i = 0; i < 60; ++i) store->messagesByThread["t1"].push_back(PaneMessage("n" + std::to_string(i), "bob", 10 + i));
  // The messages went straight into the store's map, so the change has to be announced by hand;
  // the flush delivers it before the scroll.
  store->notify(store::ChatStore::Change::messages("t1"));
  store->flushChanges();
  Drain();
  pane->tableView().setOriginY(pane->bottomOffset());
  Drain();
  const int loadsBefore = book.loads;
  pane->runMenuAction("showSenderContactCard", {"a1"});
  // Nothing visible will happen, so the wait is on the load count. The Drain() after it lets the
  // rest of the action run before the checks that nothing was shown or rung.
  ASSERT_TRUE(RunUntil([&] { return book.loads == loadsBefore + 1; }));
  Drain();
  EXPECT_EQ(book.shown.size(), 1u);
  EXPECT_EQ(bells, 1);
}

TEST_F(SenderFixture, WhoReacted) {
  Gtk::Label badge;
  pane->showReactions(message("a1"), badge);  // no reactions: nothing
  EXPECT_TRUE(lists.empty());
  pane->showReactions(message("r1"), badge);
  ASSERT_EQ(lists.size(), 1u);
  // The user's own ID is listed as "You" and an ID outside the chat as "Unknown"; a reaction
  // without a time keeps none.
  EXPECT_EQ(lists[0], (std::vector<ReactionEntry>{{"\U0001F44D", "You", std::nullopt, 1'700'000'000'000},
                                                  {"\u2764\uFE0F", "Unknown", std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace app::chat

namespace app::chat {
namespace {

// The visible cell that shows a message.
cells::MessageCellView* CellShowing(ChatViewController& pane, const std::string& id) {
  // Gives null when the message has no cell in view. The pointer is borrowed from the table, which
  // may reuse the cell for another message after a scroll or reload.
  for (auto& [row, cell] : pane.visibleMessageCells()) {
    if (cell->message() && cell->message()->id == id) return cell;
  }
  return nullptr;
}

// The images a widget shows (mapped), by icon name, in tree order.
void ShownIcons(GtkWidget* w, std::vector<std::string>& out) {
  // Goes depth first, a widget before its children, so icons come out in menu order. Only mapped
  // images count, so the menu must be on screen before this is called.
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
    if (GTK_IS_IMAGE(c) && gtk_widget_get_mapped(c) && gtk_image_get_icon_name(GTK_IMAGE(c))) {
      out.emplace_back(gtk_image_get_icon_name(GTK_IMAGE(c)));
    }
    ShownIcons(c, out);
  }
}

// A left click on the avatar is the avatar's: the table starts no marquee
// (which would clear the selection) and the sender's menu opens.
TEST_F(SenderFixture, ALeftClickOnTheAvatarOpensTheSenderMenuAndKeepsTheSelection) {
  // The selected message is not the one clicked, so both a cleared and a moved selection would
  // show.
  pane->setSelection({"z1"}, std::string("z1"), true);
  cells::MessageCellView* cell = CellShowing(*pane, "a1");
  ASSERT_TRUE(cell);
  // Bounds mean nothing until the avatar is laid out, so wait for a real width.
  ASSERT_TRUE(RunUntil([&] { return cell->avatar().get_mapped() && cell->avatar().get_width() > 0; }));
  graphene_rect_t avatar;
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(cell->avatar().gobj()),
                                        GTK_WIDGET(pane->tableView().Gtk::Widget::gobj()), &avatar));
  // The bounds are relative to the table, as pressAt() expects. Adding 14 both ways moves from the
  // avatar's corner to a point inside it; false means that the table leaves the press alone.
  EXPECT_FALSE(pane->tableView().pressAt(avatar.origin.x + 14, avatar.origin.y + 14, {}));
  EXPECT_EQ(pane->selectedMessageIDs, std::set<std::string>{"z1"});
  // pressAt() tried the table's side only, so the avatar's own click is delivered here.
  cell->avatarClicked();
  ASSERT_TRUE(cell->openMenu());
  EXPECT_EQ(Titles(std::dynamic_pointer_cast<Gio::MenuModel>(cell->openMenu()->get_menu_model()))[0], "Message");
  EXPECT_EQ(pane->selectedMessageIDs, std::set<std::string>{"z1"});
}

// Each item of the sender's menu shows its icon before its title, and
// choosing one runs its action.
TEST_F(SenderFixture, TheSenderMenuShowsItsIcons) {
  cells::MessageCellView* cell = CellShowing(*pane, "a1");
  ASSERT_TRUE(cell);
  cell->avatarClicked();
  Gtk::PopoverMenu* menu = cell->openMenu();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(RunUntil([&] { return menu->get_mapped(); }));
  std::vector<std::string> icons;
  ShownIcons(GTK_WIDGET(menu->gobj()), icons);
  // The third icon belongs to "Add to Contacts", because the fixture's book is empty; with a
  // contact for ann the item would be another.
  EXPECT_EQ(icons, (std::vector<std::string>{"mail-message-new-symbolic", "avatar-default-symbolic",
                                             "list-add-symbolic", "action-unavailable-symbolic"}));
  // "View Profile", as a click on it.
  GtkWidget* profile = nullptr;
  // Searches depth first for the label, then climbs to the nearest button around it, because the
  // "clicked" signal belongs to the button and not to its label. Both loops stop once profile is
  // set.
  std::function<void(GtkWidget*)> find = [&](GtkWidget* w) {
    for (GtkWidget* c = gtk_widget_get_first_child(w); c && !profile; c = gtk_widget_get_next_sibling(c)) {
      if (GTK_IS_LABEL(c) && std::string(gtk_label_get_text(GTK_LABEL(c))) == "View Profile") {
        for (GtkWidget* up = c; up && !profile; up = gtk_widget_get_parent(up)) {
          if (GTK_IS_BUTTON(up)) profile = up;
        }
      }
      find(c);
    }
  };
  find(GTK_WIDGET(menu->gobj()));
  ASSERT_TRUE(profile);
  g_signal_emit_by_name(profile, "clicked");
  // The address carries ann's ID, so the item's target reached the action with the right message.
  ASSERT_TRUE(RunUntil([&] { return !urls.empty(); }));
  EXPECT_EQ(urls, std::vector<std::string>{"https://www.duduvuzi.com/ann"});
  // Choosing an item must also close the menu.
  EXPECT_TRUE(RunUntil([&] { return !menu->get_visible(); }));
}

}  // namespace
}  // namespace app::chat
