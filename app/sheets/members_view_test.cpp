// The members sheet under Xvfb over the real store on a scripted core: its
// rows, the account's row, the row commands, and adding members.
#include "app/images/testing/no_pictures.h"
#include "app/sheets/members_view.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "app/store/scripted_store_test.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::sheets {
namespace {

using testkit::Drain;
using testkit::RunUntil;
using Row = MembersViewController::RowState;

model::Participant GroupMember(std::string id, std::string name) {
  model::Participant p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// The ID is the one Open() uses by default, so a chat stored with UpdateChat() is the one the
// sheet shows.
model::Conversation Group(std::vector<model::Participant> members) {
  model::Conversation c;
  c.id = "g1";
  c.name = "Climbing";
  c.isGroup = true;
  c.lastActivity = 1;
  c.participants = std::move(members);
  return c;
}

struct MembersSheet : ::testing::Test, store::ScriptedChatStore {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    parent = std::make_unique<Gtk::Window>();
    StartScriptedStore(dir.path());
  }
  // The sheet is subscribed to the store and holds a bare pointer to it, so it must go before the
  // store stops.
  void TearDown() override {
    sheet.reset();
    parent.reset();
    StopScriptedStore();
  }
  // Call this before Open(): the sheet reads the account when it builds its rows, and setting the
  // field here does not itself ask for a reload.
  void SignIn(std::string id) {
    model::Account a;
    a.id = std::move(id);
    a.name = "Mia";
    store->account = a;
  }
  // Both callbacks write to `opened` with a prefix, so one list shows what was opened and in which
  // order. The wait for the list to be mapped lets the tests work on a sheet that is really on
  // screen.
  void Open(const std::string& threadID = "g1") {
    MembersViewController::Options o;
    o.store = store.get();
    o.images = &pictures;
    o.threadID = threadID;
    o.webSiteOrigin = "https://www.duduvuzi.com";
    o.openURL = [this](const std::string& url) { opened.push_back("url " + url); };
    o.openChat = [this](const std::string& id) {
      opened.push_back("chat " + id);
      // Records whether the sheet was still up at the moment the chat opened, which could not be
      // told afterwards.
      shownAtOpen = sheet->isShown();
    };
    sheet = std::make_unique<MembersViewController>(env, std::move(o));
    parent->present();
    sheet->present(*parent);
    ASSERT_TRUE(RunUntil([&] { return sheet->list().get_mapped(); }));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& r : sheet->rowStates()) out.push_back(r.name);
    return out;
  }

  testkit::TempDir dir{"orvane-members"};
  // Its time moves when a test advances it, so the search delay needs no real waiting.
  platform::mainloop::FakeEnv env;  // the picker's search delay
  images::NoPictures pictures;
  std::unique_ptr<Gtk::Window> parent;
  std::unique_ptr<MembersViewController> sheet;
  std::vector<std::string> opened;
  // Starts as true, so a later false proves that openChat ran and found the sheet closed.
  bool shownAtOpen = true;
};

TEST_F(MembersSheet, RowsTitleAndCount) {
  struct Case {
    const char* name;
    std::optional<std::string> account;
    std::optional<model::Conversation> chat;
    std::string title, count;
    std::vector<Row> rowsHovered;  // each row's state while the pointer is over it
  };
  // The stored order is Abe, bo, Bo, Al. Sorted, Al comes first, bo stays ahead of Bo as their
  // names differ in case alone, and Abe goes last as the account.
  const auto members = std::vector<model::Participant>{GroupMember("me", "Abe"), GroupMember("u2", "bo"), GroupMember("u1", "Bo"),
                                                       GroupMember("u3", "Al")};
  const Case cases[] = {
      {"the account last, equal names in the chat's order",
       "me",
       Group(members),
       "Climbing",
       "4 people",
       {{"Al", std::nullopt, true, true},
        {"bo", std::nullopt, true, true},
        {"Bo", std::nullopt, true, true},
        {"Abe", "You", false, true}}},
      {"one member", "me", Group({GroupMember("u1", "Ann")}), "Climbing", "1 people", {{"Ann", std::nullopt, true, true}}},
      {"no account: no You, both buttons everywhere",
       std::nullopt,
       Group({GroupMember("me", "Abe"), GroupMember("u1", "Ann")}),
       "Climbing",
       "2 people",
       {{"Abe", std::nullopt, true, true}, {"Ann", std::nullopt, true, true}}},
      {"an unknown chat", "me", std::nullopt, "Members", "0 people", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store, so no account or chat is carried over from the one before. The
    // old sheet is dropped first because it still points at the old store.
    sheet.reset();
    StopScriptedStore();
    StartScriptedStore(dir.path());
    if (c.account) SignIn(*c.account);
    if (c.chat) UpdateChat(*c.chat);
    Open();
    EXPECT_EQ(sheet->title(), c.title);
    EXPECT_EQ(sheet->countText(), c.count);
    EXPECT_EQ(sheet->rowCount(), c.rowsHovered.size() + 1);  // and the add row
    // Right after opening, both buttons must be hidden on every member row; the loop below then
    // hovers the rows one at a time.
    for (const auto& r : sheet->rowStates()) EXPECT_FALSE(r.messageButton || r.profileButton);  // no pointer
    for (size_t i = 0; i < c.rowsHovered.size(); ++i) {
      sheet->hoverRow(int(i));
      EXPECT_EQ(sheet->rowStates()[i], c.rowsHovered[i]) << "row " << i;
    }
  }
}

TEST_F(MembersSheet, RowCommands) {
  SignIn("me");
  // The slash in "u/1" is there to show how the ID is written: escaped in the profile address,
  // unchanged in the request.
  UpdateChat(Group({GroupMember("me", "Abe"), GroupMember("u/1", "Bo")}));
  model::Conversation direct;
  direct.id = "t9";
  // Scripted before the sheet opens, so the request sent by Message at the end finds its answer,
  // chat t9.
  core->Answer("threads.open", model::Encode(direct).value());
  Open();
  // Rows: 0 Bo, 1 Abe (the account), 2 the add row.
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"View Profile of the account's row from the menu does nothing", [&] { sheet->profileClicked(1); }, {}},
      {"the account's own profile button opens its profile",
       [&] { sheet->profileOfMember(1); },
       {"url https://www.duduvuzi.com/me"}},
      {"Message on the account's row does nothing", [&] { sheet->messageClicked(1); }, {}},
      {"the menu on the add row does nothing",
       [&] {
         sheet->messageClicked(2);
         sheet->profileClicked(2);
       },
       {}},
      {"no row", [&] { sheet->messageClicked(-1); }, {}},
      {"View Profile keeps the ID one path segment",
       [&] { sheet->profileClicked(0); },
       {"url https://www.duduvuzi.com/u%2F1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    c.act();
    // Lets pending work run before the check, so that a command which wrongly opened something
    // later would still be noticed.
    Drain();
    EXPECT_EQ(opened, c.opened);
    // None of these commands may close the sheet; Message on another member's row, tested below,
    // does.
    EXPECT_TRUE(sheet->isShown());
  }
  // An empty `opened` alone would not show this: the skipped Message commands must not even have
  // sent a request.
  EXPECT_TRUE(core->RequestsFor("threads.open").empty());

  // Message: the sheet closes, then the direct chat opens.
  opened.clear();
  sheet->messageClicked(0);
  // Checked without running the loop, because closing happens in the call itself while the chat
  // opens from a task.
  EXPECT_FALSE(sheet->isShown());
  ASSERT_TRUE(RunUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"chat t9"});
  EXPECT_FALSE(shownAtOpen);
  EXPECT_EQ(core->RequestsFor("threads.open")[0].params, R"({"userID":"u/1"})");
}

TEST_F(MembersSheet, AddingSendsThePicksInOrderAndNewRowsTakeTheirPlaces) {
  SignIn("me");
  UpdateChat(Group({GroupMember("me", "Abe"), GroupMember("u1", "Bo")}));
  // The answer includes u1, who is already in the group, to show that the picker filters members
  // out of the results.
  core->Answer("contacts.searchPeople",
               R"([{"id":"u1","name":"Bo"},{"id":"u5","name":"Zoe"},{"id":"u4","name":"Cy"}])");
  core->Answer("threads.addParticipants", "{}");
  Open();
  sheet->addMembers();
  auto* picker = sheet->picker();
  ASSERT_NE(picker, nullptr);
  EXPECT_TRUE(sheet->isShown());  // the members sheet stays under the picker
  ASSERT_TRUE(RunUntil([&] { return picker->field().text().get_mapped(); }));
  picker->field().text().set_text("zo");
  // Moves the fake clock past the typing delay, which sends the search.
  env.advance(compose::kNewChatSearchDelay);
  ASSERT_TRUE(RunUntil([&] { return picker->picker().isVisible(); }));
  std::vector<std::string> offered;
  for (const auto& c : picker->picker().candidates()) offered.push_back(c.id);
  EXPECT_EQ(offered, (std::vector<std::string>{"u5", "u4"}));  // Bo is a member already
  // Return takes the first candidate, Zoe, as the first pick.
  picker->handleKey(GDK_KEY_Return);  // Zoe
  // The second pick is left as plain text, and createChat() must still turn it into u4.
  picker->field().text().set_text("Cy");  // typed exactly as a result named them
  Drain();
  picker->createChat();
  ASSERT_TRUE(RunUntil([&] { return !core->RequestsFor("threads.addParticipants").empty(); }));
  // The IDs go out in the order they were picked, Zoe then Cy, not in the order of their names.
  EXPECT_EQ(core->RequestsFor("threads.addParticipants")[0].params, R"({"threadID":"g1","userIDs":["u5","u4"]})");
  // The request alone adds no rows; they come from the store's change, which the next step
  // supplies.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bo", "Abe"}));  // unchanged until the chat changes

  UpdateChat(Group({GroupMember("me", "Abe"), GroupMember("u1", "Bo"), GroupMember("u5", "Zoe"), GroupMember("u4", "Cy")}));
  // The new members are sorted in among the old ones: Cy falls between Bo and Zoe, and the account
  // stays last. No loop run is needed, as the reload happens within the update.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Bo", "Cy", "Zoe", "Abe"}));
  EXPECT_EQ(sheet->countText(), "4 people");
}


// The bounds of `w` in the list's coordinates.
graphene_rect_t BoundsIn(GtkWidget* w, Gtk::Widget& in) {
  graphene_rect_t r{};
  // Fails when the two widgets share no common ancestor, which would leave the bounds at zero and
  // make the comparisons meaningless.
  EXPECT_TRUE(gtk_widget_compute_bounds(w, GTK_WIDGET(in.gobj()), &r));
  return r;
}

// The add row lines up with the member rows: a round plus as large as the
// avatars, its label where the names start.
TEST_F(MembersSheet, TheAddRowIsARoundPlusBesideTheNameColumn) {
  SignIn("me");
  UpdateChat(Group({GroupMember("me", "Abe"), GroupMember("u1", "Bo")}));
  Open();
  Drain();
  // GtkListBox wraps an appended widget in a row of its own, so the cell is the row's child. Row 0
  // is Bo, row 1 the account and row 2 the add row.
  GtkWidget* member = gtk_list_box_row_get_child(sheet->list().get_row_at_index(0)->gobj());
  GtkWidget* add = gtk_list_box_row_get_child(sheet->list().get_row_at_index(2)->gobj());
  ASSERT_STREQ(gtk_widget_get_name(add), "AddMemberCell");
  GtkWidget* avatar = gtk_widget_get_first_child(member);
  // The name is the first child of the text column, which is the avatar's next sibling.
  GtkWidget* name = gtk_widget_get_first_child(gtk_widget_get_next_sibling(avatar));
  GtkWidget* circle = gtk_widget_get_first_child(add);
  GtkWidget* label = gtk_widget_get_next_sibling(circle);
  const auto a = BoundsIn(avatar, sheet->list()), n = BoundsIn(name, sheet->list());
  const auto c = BoundsIn(circle, sheet->list()), l = BoundsIn(label, sheet->list());
  EXPECT_FLOAT_EQ(c.size.width, c.size.height);  // 1:1, not a pill
  EXPECT_FLOAT_EQ(c.size.width, a.size.width);
  EXPECT_FLOAT_EQ(c.origin.x, a.origin.x);
  // The label's text starts in the name column.
  EXPECT_FLOAT_EQ(l.origin.x, n.origin.x);
  // Equal left edges are not enough: a label centres its text by default, so the alignment inside
  // the two labels must match as well.
  EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(label)), gtk_label_get_xalign(GTK_LABEL(name)));
}

}  // namespace
}  // namespace app::sheets
