// The pinned messages sheet under Xvfb over the real store on a scripted
// core: the row texts, revealing, and unpinning with its failure.
#include "app/images/testing/no_pictures.h"
#include "app/sheets/pinned_messages_view.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "app/model/json.h"
#include "app/store/scripted_store_test.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::sheets {
namespace {

using testkit::Drain;
using testkit::RunUntil;
using Kind = model::Attachment::Kind;

// Makes one message of the chat "g1". The default text hides any attachment in the preview, so a
// case about a kind has to pass an empty text.
model::ChatMessage Pinned(std::string id, std::string sender, std::string text = "hello",
                          std::optional<Kind> kind = std::nullopt) {
  model::ChatMessage m;
  m.id = std::move(id);
  m.threadID = "g1";
  m.senderID = std::move(sender);
  // Reads the member, as the parameter has been moved from. The sender "me" is what makes a
  // message the user's own.
  m.isFromMe = m.senderID == "me";
  m.text = std::move(text);
  m.timestamp = 1'700'000'000'000;
  if (kind) {
    model::Attachment a;
    a.kind = *kind;
    m.attachments.push_back(a);
  }
  return m;
}

TEST(PinnedPreviewText, ByTextThenByTheFirstAttachment) {
  struct Case {
    std::string text;
    std::vector<Kind> kinds;
    std::string expected;
  };
  // The first case shows that text wins over a picture, and the file followed by an image shows
  // that later attachments don't count.
  const Case cases[] = {
      {"see you", {Kind::image}, "see you"},
      {"", {Kind::sticker}, "Photo"},
      {"", {Kind::image}, "Photo"},
      {"", {Kind::gif}, "GIF"},
      {"", {Kind::video}, "Video"},
      {"", {Kind::audio}, "Audio message"},
      {"", {Kind::location}, "Location"},
      {"", {Kind::file, Kind::image}, "Attachment"},
      {"", {Kind::link}, "Attachment"},
      {"", {Kind::call}, "Attachment"},
      {"", {Kind::poll}, "Attachment"},
      {"", {}, "Message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    model::ChatMessage m;
    m.text = c.text;
    for (auto k : c.kinds) {
      model::Attachment a;
      a.kind = k;
      m.attachments.push_back(a);
    }
    EXPECT_EQ(pinnedPreviewText(m), c.expected);
  }
}

// Joins the test fixture with a scripted store, so a test decides what the service answers. The
// chat has three participants: the account with a picture, Ann without one, and one without a
// name.
struct PinnedSheet : ::testing::Test, store::ScriptedChatStore {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    parent = std::make_unique<Gtk::Window>();
    StartScriptedStore(dir.path());
    model::Account a;
    a.id = "me";
    a.name = "Mia";
    store->account = a;
    model::Conversation c;
    c.id = "g1";
    c.name = "Climbing";
    c.isGroup = true;
    c.lastActivity = 1;
    model::Participant me, ann, blank;
    me.id = "me";
    me.name = "Mia";
    me.avatarURL = "https://pics.example/me.jpg";
    ann.id = "u1";
    ann.name = "Ann";
    // Left without a name on purpose, for the "Unknown" fallback.
    blank.id = "u2";
    c.participants = {me, ann, blank};
    UpdateChat(c);
  }
  void TearDown() override {
    // The sheet holds plain pointers to the store and the pictures, so it goes before the store is
    // stopped.
    sheet.reset();
    parent.reset();
    StopScriptedStore();
  }
  // Opens the sheet with the pins the service lists.
  void Open(const std::vector<model::ChatMessage>& pins) {
    model::MessageBatch batch;
    batch.messages = pins;
    // The answer is in place before the sheet is shown, because showing it starts the request.
    core->Answer("messages.pinned", model::Encode(batch).value());
    PinnedMessagesViewController::Options o;
    o.store = store.get();
    o.images = &pictures;
    o.threadID = "g1";
    // Alerts are collected as text instead of being shown, which lets a test compare heading and
    // reason in one string.
    o.showAlert = [this](const widgets::Alert& a) { alerts.push_back(a.heading + ": " + a.body); };
    sheet = std::make_unique<PinnedMessagesViewController>(std::move(o));
    sheet->onReveal = [this](const std::string& id) {
      revealed.push_back(id);
      // Notes the sheet's state at the moment of the call; looking after the click couldn't tell
      // which of the two came first.
      shownAtReveal = sheet->isShown();
    };
    parent->present();
    sheet->present(*parent);
    // The load ends on a later turn of the loop, so the tests start from a sheet whose rows are
    // there.
    ASSERT_TRUE(RunUntil([&] { return sheet->isLoaded(); }));
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> out;
    for (const auto& m : sheet->messages()) out.push_back(m.id);
    return out;
  }

  testkit::TempDir dir{"orvane-pinned"};
  images::NoPictures pictures;
  std::unique_ptr<Gtk::Window> parent;
  std::unique_ptr<PinnedMessagesViewController> sheet;
  std::vector<std::string> revealed, alerts;
  // Starts as true, so a false value proves that the callback ran and found the sheet closed.
  bool shownAtReveal = true;
};

TEST_F(PinnedSheet, RowsNameTheSenderAndTheAccountAsYou) {
  // One row for each way a name is found: the account itself, a named participant, one without a
  // name, and a sender who is in no participant list.
  Open({Pinned("m1", "me", "", Kind::audio), Pinned("m2", "u1"), Pinned("m3", "u2"), Pinned("m4", "stranger")});
  const auto rows = sheet->rowStates();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "You");
  EXPECT_EQ(rows[0].text, "Audio message");
  EXPECT_EQ(rows[0].avatarName, "You");
  EXPECT_EQ(rows[0].avatarURL, "https://pics.example/me.jpg");  // the account's own participant entry
  EXPECT_EQ(rows[1].name, "Ann");
  EXPECT_EQ(rows[1].text, "hello");
  EXPECT_FALSE(rows[1].time.empty());
  EXPECT_EQ(rows[2].name, "Unknown");  // a participant without a name
  EXPECT_FALSE(rows[3].avatarURL.has_value());  // not a participant
  EXPECT_FALSE(sheet->emptyLabelShown());
  EXPECT_EQ(sheet->list().get_selection_mode(), Gtk::SelectionMode::NONE);
}

TEST_F(PinnedSheet, NothingPinnedOrAFailedLoadShowsTheEmptyLabel) {
  // The successful case runs first because Open also presents the parent window, which the second
  // sheet then uses.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed load" : "nothing pinned");
    if (fails) {
      core->On("messages.pinned", [](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
        return platform::Fail("offline");
      });
      // Built by hand, since Open would script a successful answer over the failing one and would
      // also collect alerts.
      PinnedMessagesViewController::Options o;
      o.store = store.get();
      o.images = &pictures;
      o.threadID = "g1";
      sheet = std::make_unique<PinnedMessagesViewController>(std::move(o));
      sheet->present(*parent);
      ASSERT_TRUE(RunUntil([&] { return sheet->isLoaded(); }));
    } else {
      Open({});
    }
    EXPECT_TRUE(sheet->emptyLabelShown());
    EXPECT_TRUE(sheet->messages().empty());
  }
}

TEST_F(PinnedSheet, RevealClosesTheSheetFirst) {
  Open({Pinned("m1", "u1"), Pinned("m2", "u1")});
  sheet->revealClicked(5);  // a stale row
  sheet->revealClicked(-1);
  EXPECT_TRUE(revealed.empty());
  EXPECT_TRUE(sheet->isShown());
  sheet->revealClicked(1);
  // Comparing the whole list also shows that the two clicks out of range reported nothing and that
  // this one reported once.
  EXPECT_EQ(revealed, std::vector<std::string>{"m2"});
  EXPECT_FALSE(shownAtReveal);
}

TEST_F(PinnedSheet, AFailedUnpinPutsTheRowBackAndSaysWhy) {
  Open({Pinned("m1", "u1"), Pinned("m2", "u1"), Pinned("m3", "u1")});
  // Without a handler the requests stay open until the test answers them, which lets two unpins
  // overlap.
  core->On("messages.setPinned", nullptr);  // answered by hand
  sheet->unpinClicked(1);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"m1", "m3"}));  // gone at once
  ASSERT_TRUE(RunUntil([&] { return core->RequestsFor("messages.setPinned").size() == 1; }));
  EXPECT_EQ(core->RequestsFor("messages.setPinned")[0].params, R"({"threadID":"g1","messageID":"m2","pinned":false})");
  // Row 0 of what is left, m1 and m3. After this the sheet holds m3 alone while both requests are
  // waiting.
  sheet->unpinClicked(0);  // m1, meanwhile
  ASSERT_TRUE(RunUntil([&] { return core->RequestsFor("messages.setPinned").size() == 2; }));
  // Fails the first request, the one for m2, while the one for m1 is still open.
  core->RespondError(core->RequestsFor("messages.setPinned")[0].id, "not allowed");
  ASSERT_TRUE(RunUntil([&] { return Ids().size() == 2; }));
  // In the loaded order m2 has index 1 and m3 index 2, so m2 returns in front of m3 although m1
  // before it has gone.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"m2", "m3"}));  // back at its place
  EXPECT_EQ(sheet->rowStates().size(), 2u);
  EXPECT_EQ(alerts, std::vector<std::string>{"The message couldn't be unpinned: not allowed"});
  EXPECT_TRUE(sheet->isShown());
  core->Respond(core->RequestsFor("messages.setPinned")[1].id, "{}");
  // Nothing is expected to change, so there is no condition to wait for; the loop runs out its
  // work before the checks. The sheet stays open because two messages are left.
  Drain();
  EXPECT_EQ(Ids(), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_TRUE(sheet->isShown());
}

TEST_F(PinnedSheet, UnpinningTheOnlyMessageClosesTheSheet) {
  Open({Pinned("m1", "u1")});
  core->Answer("messages.setPinned", "{}");
  sheet->unpinClicked(0);
  // The list is already empty here, but the label stays hidden because a successful reply closes
  // the sheet.
  EXPECT_FALSE(sheet->emptyLabelShown());
  ASSERT_TRUE(RunUntil([&] { return !sheet->isShown(); }));
  EXPECT_TRUE(alerts.empty());
}

// The sender's name and the time stay apart on a row: the time, dimmed, at
// the row's trailing end, at least 6 px after the name's last letter, also
// when a long name has to give way.
TEST_F(PinnedSheet, NameAndTimeAreApart) {
  // A changed copy goes back through UpdateChat before the sheet opens, so the rows are drawn with
  // the new names. Indices 1 and 2 are u1 and u2, in the order SetUp lists them.
  model::Conversation c = store->conversationsByID["g1"];
  c.participants[1].name = "Tomasz Brandt";
  c.participants[2].name = "Maximiliane Wolkenstein-Oberhausen von Tiefenbach";
  UpdateChat(c);
  Open({Pinned("m1", "u1"), Pinned("m2", "u2")});
  for (int row = 0; row < 2; ++row) {
    Gtk::ListBoxRow* listRow = sheet->list().get_row_at_index(row);
    ASSERT_TRUE(listRow);
    // Coordinates and widths mean something only once the row is mapped and has been given its
    // size.
    ASSERT_TRUE(RunUntil([&] { return listRow->get_mapped() && listRow->get_width() > 0; }));
    // The labels of the row's first line: the name, then the time.
    std::vector<Gtk::Label*> labels;
    // Walks the widgets depth first, so the labels come in the order they were appended: name,
    // time, text. A std::function is used because the walk calls itself.
    std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& w) {
      if (auto* l = dynamic_cast<Gtk::Label*>(&w)) labels.push_back(l);
      for (auto* child = w.get_first_child(); child; child = child->get_next_sibling()) collect(*child);
    };
    collect(*listRow);
    ASSERT_GE(labels.size(), 3u);
    Gtk::Label& name = *labels[0];
    Gtk::Label& time = *labels[1];
    // Confirms that the second label found really is the time before its position is judged.
    EXPECT_EQ(std::string(time.get_text()), sheet->rowStates()[row].time);
    EXPECT_TRUE(time.has_css_class("dim-label"));
    double nx = 0, ny = 0, tx = 0, ty = 0, ex = 0, ey = 0;
    ASSERT_TRUE(name.translate_coordinates(*listRow, 0, 0, nx, ny));
    ASSERT_TRUE(time.translate_coordinates(*listRow, 0, 0, tx, ty));
    Gtk::Widget* line = name.get_parent();
    ASSERT_TRUE(line->translate_coordinates(*listRow, line->get_width(), 0, ex, ey));
    // Where the name's letters end (its layout, ellipsized or not).
    int layoutX = 0, layoutY = 0;
    name.get_layout_offsets(layoutX, layoutY);
    int inkWidth = 0, inkHeight = 0;
    name.get_layout()->get_pixel_size(inkWidth, inkHeight);
    // The name's label expands up to the gap, so its own width says nothing about where the
    // letters stop. The end is the label's x plus the layout's offset plus the layout's width;
    // with 52, 0 and 90 it would be 142.
    const double nameEnd = nx + layoutX + inkWidth;
    // The row is built with a gap of 8 px, so a limit of 6 leaves a little room for rounding.
    EXPECT_GE(tx - nameEnd, 6) << "row " << row;
    EXPECT_NEAR(tx + time.get_width(), ex, 1) << "row " << row << ": the time trails";
    // Only the name may be shortened; the time has to be readable in full even beside the long
    // name.
    EXPECT_FALSE(pango_layout_is_ellipsized(time.get_layout()->gobj())) << "row " << row;
  }
}

}  // namespace
}  // namespace app::sheets
