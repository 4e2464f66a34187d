// The composer inside chat panes under Xvfb, over the real store on a
// scripted core: drafts keep the whole content (text, mentions, files) across
// chat switches, edits of other messages, closed chat windows and two panes
// on one chat; the attach dialog's list of files reaches the composer.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/chat/scripted_pane_test.h"
#include "app/compose/compose_view.h"
#include "app/compose/spelling.h"
#include "testkit/temp_dir.h"

namespace app::chat {
namespace {

using compose::ComposerText;
using compose::ComposeView;

namespace fs = std::filesystem;
using testkit::Drain;
using testkit::RunUntil;

// What a pane's composer holds: the text and mentions a send would take, and the files.
struct Held {
  ComposerText text;
  std::vector<fs::path> files;
  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Held& h) {
  os << '"' << h.text.text << "\" mentions " << h.text.mentions.size() << " files";
  for (const auto& f : h.files) os << ' ' << f.filename();
  return os;
}

struct DraftsFixture : ::testing::Test, chat::testing::ScriptedPane {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    configure = [this](chat::ChatViewController::Options& o) { o.composer = makeComposer(); };
    seedPaneChat("orvane-compose-drafts", {chat::testing::PaneMessage("m1", "me", 1),
                                            chat::testing::PaneMessage("m2", "ann", 2)});
    model::Conversation other;
    other.id = "t2";
    other.name = "Other";
    store->conversationsByID["t2"] = other;
    store->messagesByThread["t2"] = {};
    openPane();
    for (const char* name : {"one.pdf", "two.txt"}) {
      files.push_back(dir.path() / name);
      std::ofstream(files.back()) << name;
    }
  }
  void TearDown() override {
    second.reset();
    secondWindow.reset();
    stopPane();
  }

  // A composer over the shared drafts, with the pane's link previews and the shared spell checker.
  std::unique_ptr<ComposeView> makeComposer() {
    ComposeView::Options o;
    o.linkPreviews = &linkPreviews;
    o.spellChecker = &compose::sharedSpellChecker();
    return std::make_unique<ComposeView>(env, drafts, pictures, std::move(o));
  }

  // A second pane in a window of its own (a chat window), sharing the drafts.
  chat::ChatViewController& openSecond() {
    chat::ChatViewController::Options o = paneOptions();
    o.composer = makeComposer();
    second = std::make_unique<chat::ChatViewController>(env, std::move(o));
    secondWindow = std::make_unique<Gtk::Window>();
    secondWindow->set_default_size(600, 500);
    secondWindow->set_child(second->widget());
    secondWindow->present();
    return *second;
  }
  chat::ChatViewController& paneOf(int which) { return which == 0 ? *pane : *second; }
  ComposeView& composerOf(int which) { return dynamic_cast<ComposeView&>(paneOf(which).composer()); }

  void show(int which, std::optional<std::string> thread) {
    paneOf(which).showThread(thread);
    Drain();
  }
  // Typing, as the user does: at the caret, each change reported.
  void type(int which, const std::string& text) {
    auto& view = composerOf(which).textView();
    view.grab_focus();
    view.get_buffer()->insert_interactive_at_cursor(text, true);
  }
  // "@" and a name's start, then the picker's first person.
  void mention(int which, const std::string& query) {
    type(which, "@" + query);
    ASSERT_TRUE(composerOf(which).mentionPicker().isVisible());
    composerOf(which).mentionPicker().pickSelected();
  }
  Held held(int which) {
    auto& c = composerOf(which);
    return {c.buildMessageText(), c.attachedFiles()};
  }

  testkit::TempDir dir{"orvane-compose-drafts-files"};
  std::vector<fs::path> files;
  std::unique_ptr<chat::ChatViewController> second;
  std::unique_ptr<Gtk::Window> secondWindow;
};

// Each sequence runs on fresh panes: the main window's (0) showing "t1", and
// a chat window's (1) opened when a step needs it.
TEST_F(DraftsFixture, TheWholeContentSurvives) {
  enum class Op { show, type, mention, attach, edit, leaveEdit, close, expect };
  struct Step {
    Op op;
    int pane = 0;
    std::string arg;  // a thread, text, a mention's query, a file's index, a message ID
    Held want = {};
  };
  const ComposerText seeAnn{"see @Name of ann x", {{4, 12, std::string("ann")}}};
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Held want;  // of the main window's pane at the end
  };
  std::vector<Case> cases = {
      {"attach, switch chats and back",
       {{Op::type, 0, "see "}, {Op::mention, 0, "Na"}, {Op::type, 0, "x"}, {Op::attach, 0, "0"},
        {Op::show, 0, "t2"}, {Op::expect, 0, "", Held{}}, {Op::show, 0, "t1"}},
       {seeAnn, {files[0]}}},
      {"attach, edit another message, leave edit mode",
       {{Op::type, 0, "see "}, {Op::mention, 0, "Na"}, {Op::type, 0, "x"}, {Op::attach, 0, "1"},
        {Op::edit, 0, "m1"}, {Op::expect, 0, "", Held{{"text of m1", {}}, {}}}, {Op::leaveEdit, 0, ""}},
       {seeAnn, {files[1]}}},
      {"typed in a chat window, closed, shown in the main window",
       {{Op::show, 0, "t2"}, {Op::show, 1, "t1"}, {Op::type, 1, "from the window"}, {Op::attach, 1, "0"},
        {Op::close, 1, ""}, {Op::show, 0, "t1"}},
       {{"from the window", {}}, {files[0]}}},
      {"two panes: the one edited last keeps its draft when it leaves first",
       {{Op::show, 1, "t1"}, {Op::type, 0, "older"}, {Op::type, 1, "newer"}, {Op::close, 1, ""},
        {Op::show, 0, "t2"}, {Op::show, 0, "t1"}},
       {{"newer", {}}, {}}},
      {"two panes: the one edited last keeps its draft when it leaves last",
       {{Op::show, 1, "t1"}, {Op::type, 0, "older"}, {Op::type, 1, "newer"}, {Op::show, 0, "t2"},
        {Op::close, 1, ""}, {Op::show, 0, "t1"}},
       {{"newer", {}}, {}}},
      {"two panes: the unchanged one shown again takes the other's draft",
       {{Op::show, 1, "t1"}, {Op::type, 1, "from the window"}, {Op::attach, 1, "1"}, {Op::close, 1, ""},
        {Op::show, 0, "t1"}},
       {{"from the window", {}}, {files[1]}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drafts.clear();
    if (second) second->showThread(std::nullopt);
    show(0, std::nullopt);
    drafts.clear();
    show(0, "t1");
    for (const auto& s : c.steps) {
      if (s.pane == 1 && !second) openSecond();
      switch (s.op) {
        case Op::show: show(s.pane, s.arg); break;
        case Op::type: type(s.pane, s.arg); break;
        case Op::mention: mention(s.pane, s.arg); break;
        case Op::attach: composerOf(s.pane).insertFiles({files[std::stoul(s.arg)]}); break;
        case Op::edit: {
          const auto& messages = store->messagesByThread.at("t1");
          auto m = std::ranges::find_if(messages, [&](const auto& x) { return x.id == s.arg; });
          ASSERT_NE(m, messages.end());
          paneOf(s.pane).startEditing(*m);
          break;
        }
        case Op::leaveEdit: paneOf(s.pane).composeSession().cancelReplyOrEdit(); break;
        case Op::close: show(s.pane, std::nullopt); break;
        case Op::expect: EXPECT_EQ(held(s.pane), s.want); break;
      }
    }
    EXPECT_EQ(held(0), c.want);
  }
}

// The attach dialog's answer is a list model of GFile, read as the dialog's
// handler reads it: every local file reaches the composer, in order.
TEST_F(DraftsFixture, TheAttachDialogsFilesReachTheComposer) {
  GListStore* list = g_list_store_new(G_TYPE_FILE);
  for (const auto& f : files) {
    GFile* file = g_file_new_for_path(f.c_str());  // a GLocalFile, as the chooser gives
    g_list_store_append(list, file);
    g_object_unref(file);
  }
  pane->attachPanelAnswered(GTK_RESPONSE_CANCEL, G_LIST_MODEL(list));
  EXPECT_TRUE(composerOf(0).attachedFiles().empty());
  pane->attachPanelAnswered(GTK_RESPONSE_ACCEPT, G_LIST_MODEL(list));
  EXPECT_EQ(composerOf(0).attachedFiles(), files);
  g_object_unref(list);
}

}  // namespace
}  // namespace app::chat
