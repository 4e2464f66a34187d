// The compose view under Xvfb with a recording delegate: sending, Like, the
// plus button, the poll panel, the banner, the keys, the field's height,
// attachments and a delegate that has gone away.
#include "app/cells/link_previews.h"
#include "app/compose/compose_view.h"

#include <gdk/gdkkeysyms.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtkmm/image.h>
#include <gtkmm/window.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "app/compose/compose_attachment.h"
#include "app/compose/outgoing_files.h"
#include "app/compose/paste_source.h"
#include "app/compose/spelling.h"
#include "app/images/testing/no_pictures.h"
#include "testkit/encoded_picture.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::compose {
namespace {

namespace fs = std::filesystem;
using testkit::RunUntil;
using Mode = ComposePollPanel::Mode;

// One message as it left the session, copied field by field from Outgoing by the onSend handler.
// Compared by value, so a test can check the whole list of sends, with their order and number, in
// a single expectation.
struct Sent {
  std::string text;
  std::vector<model::Mention> mentions;
  std::vector<fs::path> files;
  bool operator==(const Sent&) const = default;
};

// The delegate, and what the composer's session sends.
struct RecordingDelegate : ComposeViewDelegate {
  // Filled by the onSend handler set in SetUp, not by an override of this delegate, so it goes on
  // recording when a test gives the view another delegate.
  std::vector<Sent> sent;
  int textChanges = 0, canCreatePollAsked = 0, attachPanels = 0;
  // The answer canCreatePoll gives. While it is false the plus button attaches at once; a test
  // sets it to true to get the menu.
  bool pollsOffered = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> polls;
  std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> addedChoices;  // choices, poll, comment

  void composeTextDidChange(std::string_view) override { ++textChanges; }
  bool canCreatePoll() override {
    ++canCreatePollAsked;
    return pollsOffered;
  }
  void presentAttachPanel() override { ++attachPanels; }
  void createPoll(const std::string& question, const std::vector<std::string>& options) override {
    polls.emplace_back(question, options);
  }
  void addPollChoices(const std::vector<std::string>& choices, const model::Poll& poll,
                      const std::string& comment) override {
    // Keeps the poll's id rather than the poll, which is enough to tell which poll the choices
    // were meant for.
    addedChoices.emplace_back(choices, poll.id, comment);
  }
};

// An animation the test finishes by hand.
struct ManualAnimations {
  // The caller of the animator owns this object through the unique_ptr it gets; ManualAnimations
  // keeps only a plain pointer to the latest one.
  struct Running : ComposeView::Animation {
    ManualAnimations* owner;
    std::function<void(double)> step;
    std::function<void()> done;
    ~Running() override {
      // A new animation may start while the old one is still alive. By the time the old one is
      // destroyed, current already points to its successor, so it is cleared only if it still
      // means this object.
      if (owner->current == this) owner->current = nullptr;
    }
  };
  Running* current = nullptr;
  ComposeView::Animator animator() {
    // Widget and duration are ignored: no clock drives the animation, and it stays where it is
    // until a test calls step or finish.
    return [this](Gtk::Widget&, std::chrono::milliseconds, std::function<void(double)> step,
                  std::function<void()> done) {
      auto r = std::make_unique<Running>();
      r->owner = this;
      r->step = std::move(step);
      r->done = std::move(done);
      // The plain pointer has to be taken before the move below, which leaves r empty.
      current = r.get();
      return std::unique_ptr<ComposeView::Animation>(std::move(r));
    };
  }
  void finish() {
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_NE(current, nullptr);
    // The callback is copied first because running it may destroy the Running object that holds
    // it, and a function must not be destroyed while it is being called. No step(1) is made before
    // it, so a test that finishes an animation sees the end state without a last step.
    auto done = current->done;
    done();
  }
};

// A click (activate() of an unrealized button does nothing).
void Click(Gtk::Button& b) { g_signal_emit_by_name(b.gobj(), "clicked"); }

// The text seam gives mentions as the mention feature will.
struct ComposeFixture : ::testing::Test {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    ComposeView::Options o;
    o.linkPreviews = &cells::sharedLinkPreviews();
    o.spellChecker = &sharedSpellChecker();
    o.animator = animations.animator();
    // The list is read each time the view builds its text, not when the view is made, so a test
    // can set seamMentions after SetUp and before it sends.
    o.buildText = [this](const std::string& text) { return ComposerText{text, seamMentions}; };
    view = std::make_unique<ComposeView>(env, drafts, pictures, std::move(o));
    view->delegate = &delegate;
    // The session needs a chat before anything is sent; StartReply uses the same thread id, so its
    // reply belongs to the chat shown.
    view->session().showChat("t1");
    view->session().onSend = [this](const ComposeSession::Outgoing& out) {
      delegate.sent.push_back({out.text, out.mentions, out.files});
    };
  }
  // A reply under way, which a cancel drops.
  void StartReply() {
    model::ChatMessage m;
    m.id = "r1";
    m.threadID = "t1";
    m.text = "first";
    view->session().startReply(m, "Ann");
  }
  // Whether the reply was cancelled: dropped with nothing sent.
  int Cancels() const { return !view->session().replyTarget() && delegate.sent.empty() ? 1 : 0; }
  void Type(const std::string& text) {
    // Inserts at the caret as a user's edit, where setText replaces the whole content. Typing "hi"
    // after three spaces therefore gives "   hi".
    auto buffer = view->textView().get_buffer();
    buffer->insert_interactive_at_cursor(text, true);
  }
  // True includes hidden characters. Embedded objects are left out by get_text, so attached files
  // don't appear in this string.
  std::string Text() { return view->textView().get_buffer()->get_text(true); }
  // Fills the fields from the first one on and leaves any further field as it was, so a shorter
  // list does not clear what an earlier call wrote.
  void FillPoll(std::vector<std::string> choices) {
    for (size_t i = 0; i < choices.size(); ++i) {
      // Fetched anew for each choice, so a field the panel adds in answer to textChanged is seen
      // on the next pass.
      auto& fields = view->pollPanel().fields();
      ASSERT_LT(i, fields.size());
      fields[i]->set_text(choices[i]);
      // Reports the edit to the panel directly, so the checks don't depend on a signal of the
      // field.
      view->pollPanel().textChanged(*fields[i]);
    }
  }
  fs::path MakeFile(const std::string& name, std::string_view bytes) {
    fs::path p = dir.path() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  testkit::TempDir dir;
  RecordingDelegate delegate;
  ManualAnimations animations;
  std::vector<model::Mention> seamMentions;
  platform::mainloop::LoopEnv env;
  images::NoPictures pictures;
  Drafts drafts;
  // Declared last and so destroyed first: the view refers to env, drafts and pictures, and a
  // running animation writes to animations when it is destroyed.
  std::unique_ptr<ComposeView> view;
};

std::string IconOf(Gtk::Button& b) {
  // A button that shows a label, or has no child, fails the cast and yields an empty name. That is
  // how a test tells an emoji button from an icon button.
  auto* image = dynamic_cast<Gtk::Image*>(b.get_child());
  return image ? image->get_icon_name() : "";
}

TEST_F(ComposeFixture, TheActionButtonShowsItsLookAndLikeLeavesTheTextAlone) {
  EXPECT_EQ(view->placeholder(), "Message");
  EXPECT_TRUE(view->placeholderLabel().get_visible());
  // Like is the thumbs-up it sends (the icon theme has none), never a check mark.
  EXPECT_EQ(view->actionButton().get_label(), "\U0001F44D");
  EXPECT_EQ(IconOf(view->actionButton()), "");
  EXPECT_EQ(view->actionButton().get_tooltip_text(), "Send a Like");
  Click(view->actionButton());
  view->applyTheme("🔥", cells::Rgba{1, 0, 0, 1});
  EXPECT_EQ(view->actionButton().get_label(), "🔥");
  EXPECT_EQ(view->actionButton().get_tooltip_text(), "Send 🔥");
  EXPECT_NE(view->themeCSS().find("caret-color: rgba(255,0,0,1.000)"), std::string::npos) << view->themeCSS();
  // The selection uses the same red as the caret, at an alpha of 0.35.
  EXPECT_NE(view->themeCSS().find("rgba(255,0,0,0.350)"), std::string::npos);  // the selection
  Type("   ");  // white space only: still the emoji, and clicking sends it
  Click(view->actionButton());
  EXPECT_EQ(Text(), "   ");
  Type("hi");
  EXPECT_EQ(IconOf(view->actionButton()), "mail-send-symbolic");
  // Checks the theme itself, since a button can carry an icon name that the theme doesn't have.
  EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gdk_display_get_default()), "mail-send-symbolic"));
  EXPECT_EQ(view->actionButton().get_tooltip_text(), "Send");
  EXPECT_TRUE(view->actionButton().has_css_class("tint-chat"));
  view->applyTheme("", std::nullopt);  // an empty emoji counts as none
  // The field still holds "   hi", which would keep the Send look; it has to be emptied for the
  // Like to come back.
  view->setText("");
  EXPECT_EQ(view->actionButton().get_tooltip_text(), "Send a Like");
  // Two clicks, two sends: the first with the default Like, the second with the chat's emoji over
  // a field of white space. Changing the theme or the text sends nothing.
  EXPECT_EQ(delegate.sent, (std::vector<Sent>{{"\U0001F44D", {}, {}}, {"🔥", {}, {}}}));
}

// The colours written into the composer's style sheet follow a switch
// between light and dark; the chat's own tint stays.
TEST_F(ComposeFixture, TheThemeFollowsTheDesktopsAppearance) {
  AdwStyleManager* style = adw_style_manager_get_default();
  // The style manager is shared by the whole process, so the scheme is saved here and put back at
  // the end. The checks in between are all EXPECTs, which carry on after a failure, so the last
  // line is still reached.
  const AdwColorScheme before = adw_style_manager_get_color_scheme(style);
  // Starting from light makes the first pass of the loop, which is dark, a real change of
  // appearance.
  adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_LIGHT);
  view->applyTheme("🔥", cells::Rgba{1, 0, 0, 1});
  // Builds the exact rule expected in the style sheet: channels of 0 to 1 scaled to 255 and
  // rounded, so 0.5 gives 127.5 and then 128, and alpha with three decimals. The longest result
  // has 56 characters, well within the buffer.
  auto tertiary = [](cells::Appearance a) {
    cells::Rgba c = cells::namedColor(cells::NamedColor::tertiaryLabel, a);
    char rule[96];
    std::snprintf(rule, sizeof rule, "button.tint-tertiary { color: rgba(%ld,%ld,%ld,%.3f); }", std::lround(c.red * 255),
                  std::lround(c.green * 255), std::lround(c.blue * 255), c.alpha);
    return std::string(rule);
  };
  for (auto [scheme, look] : {std::pair{ADW_COLOR_SCHEME_FORCE_DARK, cells::Appearance::dark},
                              std::pair{ADW_COLOR_SCHEME_FORCE_LIGHT, cells::Appearance::light}}) {
    // applyTheme is not called again here, so the new colours can only come from the view
    // following the style manager by itself.
    adw_style_manager_set_color_scheme(style, scheme);
    EXPECT_NE(view->themeCSS().find(tertiary(look)), std::string::npos) << view->themeCSS();
    EXPECT_NE(view->themeCSS().find("caret-color: rgba(255,0,0,1.000)"), std::string::npos);
  }
  adw_style_manager_set_color_scheme(style, before);
}

TEST_F(ComposeFixture, SendTrimsShiftsMentionsAndClearsTheField) {
  struct Case {
    const char* what;
    std::string text;
    // Positions before trimming. In the first case two leading spaces go, so 5 becomes 3, and 3 +
    // 4 still fits the 7 units of "hi @Ann". In the second, 1 becomes 0, but 0 + 4 runs past the 3
    // units left of "@Bo", so the mention is dropped.
    std::vector<model::Mention> mentions;
    std::optional<Sent> sent;
    const char* left;  // the field afterwards
  } cases[] = {
      {"trimmed", "  hi @Ann ", {{5, 4, "ann"}}, Sent{"hi @Ann", {{3, 4, "ann"}}, {}}, ""},
      {"a cut mention is dropped", " @Bo  ", {{1, 4, "bo"}}, Sent{"@Bo", {}, {}}, ""},
      {"only white space", " \n ", {}, std::nullopt, " \n "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so that the expected list is exactly one send, or none.
    delegate.sent.clear();
    view->setText(c.text);
    seamMentions = c.mentions;
    // Return is taken even when there is nothing to send; otherwise the white-space case would
    // gain a line break.
    EXPECT_TRUE(view->handleKey(GDK_KEY_Return, {}));
    EXPECT_EQ(Text(), c.left);
    if (c.sent) EXPECT_EQ(delegate.sent, std::vector<Sent>{*c.sent});
    else EXPECT_TRUE(delegate.sent.empty());
  }
}

TEST_F(ComposeFixture, AttachmentsAreSentInTextOrderWithAnEmptyText) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 40, 10);
  gdk_pixbuf_fill(p, 0xff0000ff);
  // The first null declines the error details; the second ends the list of save options, which the
  // function requires.
  ASSERT_TRUE(gdk_pixbuf_save(p, (dir.path() / "wide.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
  const fs::path pdf = MakeFile("doc.pdf", "%PDF-1.4");
  const fs::path png = dir.path() / "wide.png";
  // An empty list must leave the field without content.
  view->insertFiles({});
  EXPECT_FALSE(view->hasText());
  const int changesBefore = delegate.textChanges;
  view->insertFiles({png, pdf});
  // Only growth is checked, because two insertions may report more than one change.
  EXPECT_GT(delegate.textChanges, changesBefore);
  EXPECT_TRUE(view->hasText());  // an attachment is content
  EXPECT_FALSE(view->placeholderLabel().get_visible());
  EXPECT_EQ(view->attachedFiles(), (std::vector<fs::path>{png, pdf}));
  // The files count as content for hasText but add nothing to the message text, so a send of files
  // alone carries an empty string.
  EXPECT_EQ(view->messageText(), "");
  Click(view->actionButton());
  EXPECT_EQ(delegate.sent, (std::vector<Sent>{{"", {}, {png, pdf}}}));
  EXPECT_TRUE(view->attachedFiles().empty());
  EXPECT_TRUE(view->placeholderLabel().get_visible());
}

// An offer of one PNG, read at once.
struct OnePicture : PasteSource {
  std::string png;
  explicit OnePicture(std::string bytes) : png(std::move(bytes)) {}
  std::vector<std::string> mimeTypes() const override { return {"image/png"}; }
  Files localFiles() const override { return {}; }
  bool offersFileList() const override { return false; }
  // Never calls back, which is fine only because offersFileList says there is no list to read.
  void readFileList(std::function<void(Files)>) override {}
  // Calls back before it returns, so any delay the test sees comes from the view and not from this
  // source.
  void readBytes(const std::string&, std::function<void(std::optional<std::string>)> done) override { done(png); }
  void finish(bool) override {}
};

// A pasted picture's file is written on the composer's file thread: it is
// attached on a later turn of the main loop, not as the paste is taken.
TEST_F(ComposeFixture, APastedPictureIsWrittenOffTheMainThread) {
  // A local of the test, so it would be destroyed before the fixture's view, which holds a plain
  // pointer to it through its options. Hence the explicit reset of the view at the end.
  OutgoingFiles outgoing{dir.path() / "data"};
  ComposeView::Options o;
  o.linkPreviews = &cells::sharedLinkPreviews();
  o.spellChecker = &sharedSpellChecker();
  o.animator = animations.animator();
  o.outgoing = &outgoing;
  // Replaces the fixture's view with one that has somewhere to write pictures. It has no delegate
  // and no onSend, as nothing is sent here.
  view = std::make_unique<ComposeView>(env, drafts, pictures, std::move(o));
  view->session().showChat("t1");
  // True means the offer was accepted, not that the picture is already in the text.
  ASSERT_TRUE(view->insertContents(std::make_shared<OnePicture>(testkit::EncodedPicture("png"))));
  EXPECT_TRUE(view->attachedFiles().empty()) << "written on the main thread";
  ASSERT_TRUE(RunUntil([&] { return view->attachedFiles().size() == 1; }));
  EXPECT_EQ(view->attachedFiles()[0].filename(), "Image.png");
  // The picture lies in a folder of its own below the root, so two levels up from the file is the
  // root itself.
  EXPECT_EQ(view->attachedFiles()[0].parent_path().parent_path(), outgoing.root());
  view.reset();  // before the files it wrote into
}

TEST_F(ComposeFixture, KeysAsATable) {
  // Each row gives a key, the state before it and everything that may change after it. Shift with
  // Tab arrives as the separate key ISO_Left_Tab, which is why those rows name it.
  struct Case {
    const char* what;
    unsigned key;
    Gdk::ModifierType state;
    bool panelOpen;
    bool handled;
    const char* text;  // afterwards (the field starts as "ab")
    // A row counts as a cancel only if the reply is gone and nothing was sent, so Return scores
    // one send and no cancel. Escape with the panel open scores neither: it closes the panel and
    // leaves the reply standing.
    int sends, cancels;
    bool panelOpenAfter;
  } cases[] = {
      {"Return sends", GDK_KEY_Return, {}, false, true, "", 1, 0, false},
      {"Shift-Return breaks the line", GDK_KEY_Return, Gdk::ModifierType::SHIFT_MASK, false, true, "ab\n", 0, 0, false},
      {"Alt-Return breaks the line", GDK_KEY_Return, Gdk::ModifierType::ALT_MASK, false, true, "ab\n", 0, 0, false},
      {"Escape cancels the reply", GDK_KEY_Escape, {}, false, true, "ab", 0, 1, false},
      {"Escape closes the panel", GDK_KEY_Escape, {}, true, true, "ab", 0, 0, false},
      {"Tab with the panel", GDK_KEY_Tab, {}, true, true, "ab", 0, 0, true},
      {"Shift-Tab with the panel", GDK_KEY_ISO_Left_Tab, Gdk::ModifierType::SHIFT_MASK, true, true, "ab", 0, 0, true},
      {"Tab without the panel leaves the field", GDK_KEY_Tab, {}, false, true, "ab", 0, 0, false},
      {"Shift-Tab without the panel leaves the field", GDK_KEY_ISO_Left_Tab, Gdk::ModifierType::SHIFT_MASK, false,
       true, "ab", 0, 0, false},
      {"Ctrl-Tab is the window's", GDK_KEY_Tab, Gdk::ModifierType::CONTROL_MASK, false, false, "ab", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    delegate.sent.clear();
    // The view is shared by all rows, so each one starts a new reply, closes a panel left open by
    // the row before and resets the text.
    StartReply();
    view->closePollPanel();
    view->setText("ab");
    if (c.panelOpen) view->openPollPanel(Mode::create());
    EXPECT_EQ(view->handleKey(c.key, c.state), c.handled);
    EXPECT_EQ(Text(), c.text);
    EXPECT_EQ(int(delegate.sent.size()), c.sends);
    EXPECT_EQ(Cancels(), c.cancels);
    EXPECT_EQ(view->isPollPanelOpen(), c.panelOpenAfter);
  }
}

TEST_F(ComposeFixture, ThePlusButtonAttachesAtOnceOrOffersTheMenu) {
  delegate.pollsOffered = false;  // one-to-one, encrypted and request chats
  Click(view->plusButton());
  EXPECT_EQ(delegate.attachPanels, 1);
  EXPECT_EQ(delegate.canCreatePollAsked, 1);
  EXPECT_FALSE(view->plusMenu());

  delegate.pollsOffered = true;  // a plain group
  delegate.canCreatePollAsked = 0;
  Click(view->plusButton());
  EXPECT_EQ(delegate.attachPanels, 1);
  // Pins how often the delegate is asked for one click: once when it declines, twice when it
  // agrees and the menu is shown.
  EXPECT_EQ(delegate.canCreatePollAsked, 2);
  auto menu = view->plusMenu();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->get_n_items(), 2);
  std::vector<std::string> labels;
  for (int i = 0; i < 2; ++i) {
    auto label = menu->get_item_attribute(i, Gio::MenuModel::Attribute::LABEL, Glib::VARIANT_TYPE_STRING);
    labels.push_back(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(label).get());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Attach File\u2026", "Create Poll\u2026"}));
  // Runs the action by name from the composer's root widget, so no menu item has to be clicked in
  // the popover.
  view->widget().activate_action("compose.create-poll");
  EXPECT_TRUE(view->isPollPanelOpen());
  EXPECT_EQ(view->placeholder(), "Ask a question");
}

TEST_F(ComposeFixture, SendPollNeedsAQuestionAndTwoDistinctChoices) {
  view->setText("Lunch?");
  view->openPollPanel(Mode::create());
  // The steps build on each other in one panel: each overwrites the fields from the first on, and
  // the two choices of the last step stay for the poll sent below. " PIZZA " counts as "Pizza"
  // again, since surrounding spaces and case are ignored.
  struct Step {
    const char* what;
    std::vector<std::string> choices;
    bool ready;
  } steps[] = {
      {"one choice", {"Pizza"}, false},
      {"the same twice, other case", {"Pizza", " PIZZA "}, false},
      {"two distinct", {"Pizza", "Soup"}, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    FillPoll(s.choices);
    EXPECT_EQ(view->canSendPoll(), s.ready);
    EXPECT_EQ(view->actionButton().get_sensitive(), s.ready);
    EXPECT_EQ(view->actionButton().has_css_class("tint-orange"), s.ready);
  }
  // The two choices are still in place, so only the missing question makes the poll unready.
  view->setText("  ");  // no question
  EXPECT_FALSE(view->canSendPoll());
  view->handleKey(GDK_KEY_Return, {});  // rings the bell, changes nothing
  EXPECT_TRUE(view->isPollPanelOpen());
  EXPECT_EQ(Text(), "  ");
  EXPECT_TRUE(delegate.polls.empty());

  // Replacing the text leaves the panel open with its choices, so this completes the poll; the
  // spaces around the question are trimmed when it is sent.
  view->setText(" Lunch? ");
  view->handleKey(GDK_KEY_Return, {});
  EXPECT_FALSE(view->isPollPanelOpen());
  EXPECT_EQ(Text(), "");
  EXPECT_EQ(view->placeholder(), "Message");
  ASSERT_EQ(delegate.polls.size(), 1u);
  EXPECT_EQ(delegate.polls[0].first, "Lunch?");
  EXPECT_EQ(delegate.polls[0].second, (std::vector<std::string>{"Pizza", "Soup"}));

  // Adding choices: one is enough and the text is the comment.
  model::Poll poll;
  poll.id = "p1";
  poll.options.push_back({});
  poll.options.back().text = "Pizza";
  view->openAddChoices(poll);
  EXPECT_EQ(view->placeholder(), "Add comment or Send");
  FillPoll({"pizza"});
  EXPECT_FALSE(view->canSendPoll());  // an existing option again
  // Overwrites "pizza" in the first field. One new choice is enough here, where a new poll needs
  // two.
  FillPoll({"Salad"});
  EXPECT_TRUE(view->canSendPoll());
  Click(view->actionButton());
  ASSERT_EQ(delegate.addedChoices.size(), 1u);
  // The comment is empty because sending the first poll cleared the field and nothing was typed
  // since.
  EXPECT_EQ(delegate.addedChoices[0], std::make_tuple(std::vector<std::string>{"Salad"}, std::string("p1"),
                                                      std::string("")));
}

TEST_F(ComposeFixture, TheBannerLabelIsEmptiedOnlyWhenTheCollapseHasEnded) {
  // The line break inside the quoted text, two characters long, must become a single space, as the
  // banner has one line.
  view->showReplyBanner("Ann", "first\r\nsecond");
  EXPECT_TRUE(view->isBannerVisible());
  EXPECT_EQ(view->bannerLabel().get_text(), "Replying to Ann: first second");
  animations.finish();
  // The animation was finished without a step to 1, so full opacity must not depend on a last step
  // arriving.
  EXPECT_EQ(view->banner().get_opacity(), 1);
  bool collapsed = false;
  view->animateBanner(false, [&] {
    collapsed = true;
    view->clearBanner();
  });
  // Halfway through the collapse the label must keep its text, or the banner would go blank while
  // it is still visible.
  animations.current->step(0.5);
  EXPECT_EQ(view->bannerLabel().get_text(), "Replying to Ann: first second");
  EXPECT_TRUE(view->isBannerVisible());
  animations.finish();
  EXPECT_TRUE(collapsed);
  EXPECT_EQ(view->bannerLabel().get_text(), "");
  EXPECT_FALSE(view->isBannerVisible());

  // A collapse overtaken by a new banner never clears it.
  view->showBanner("Editing message");
  animations.finish();
  // This completion must never run: the banner shown next replaces the collapse, and finish then
  // ends the new animation. If the old completion survived, it would empty the label just set.
  view->animateBanner(false, [&] { view->clearBanner(); });
  view->showBanner("Editing message");
  animations.finish();
  EXPECT_EQ(view->bannerLabel().get_text(), "Editing message");
  EXPECT_TRUE(view->isBannerVisible());

  StartReply();
  Click(view->cancelButton());
  EXPECT_EQ(Cancels(), 1);
}

TEST_F(ComposeFixture, TheFieldGrowsWithTheTextUpTo220AndShrinksBackToTheTop) {
  // Sizes are only given to widgets in a shown window, so this test needs a real one, and each
  // height is awaited because layout happens on a later turn of the main loop.
  Gtk::Window window;
  window.set_default_size(420, 400);
  window.set_child(view->widget());
  window.present();
  auto height = [&] { return view->scrollView().get_height(); };
  ASSERT_TRUE(RunUntil([&] { return height() == 34; })) << height();
  Type("one line");
  ASSERT_TRUE(RunUntil([&] { return height() == 34; })) << height();
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\n";
  Type(lines);
  ASSERT_TRUE(RunUntil([&] { return height() == 220; })) << height();
  auto v = view->scrollView().get_vadjustment();
  // An upper bound above 220 shows that the text is taller than the field and can scroll.
  ASSERT_TRUE(RunUntil([&] { return v->get_upper() > 220; }));
  // The adjustment limits this to the last full page, so the field ends up scrolled to the bottom
  // before the text is erased.
  v->set_value(v->get_upper());
  auto buffer = view->textView().get_buffer();
  buffer->erase(buffer->begin(), buffer->end());
  // Both must hold: a field that shrank but kept its old scroll position would not show the top of
  // the text.
  ASSERT_TRUE(RunUntil([&] { return height() == 34 && v->get_value() == 0; })) << height() << " " << v->get_value();
  // The view owns its root widget, so it is taken out of the window before the window is destroyed
  // at the end of the test.
  window.unset_child();
}

// A delegate that has gone is asked nothing (the plus button then attaches,
// which asks nothing either); the sends still reach the session's listener.
TEST_F(ComposeFixture, NothingReachesADelegateThatHasGone) {
  auto gone = std::make_unique<RecordingDelegate>();
  view->delegate = gone.get();
  // Destroyed while the view still has it as its delegate; the view's weak hold must now read as
  // empty.
  gone.reset();
  view->setText("hello");
  view->handleKey(GDK_KEY_Return, {});
  EXPECT_EQ(Text(), "");
  Click(view->actionButton());  // Like
  view->handleKey(GDK_KEY_Escape, {});
  Click(view->plusButton());
  EXPECT_FALSE(view->plusMenu());
  // Both sends were recorded by the fixture's delegate through onSend, which does not go through
  // the view's delegate.
  EXPECT_EQ(delegate.sent, (std::vector<Sent>{{"hello", {}, {}}, {"\U0001F44D", {}, {}}}));
}

}  // namespace
}  // namespace app::compose
