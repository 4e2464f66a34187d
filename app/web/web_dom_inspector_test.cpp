// The page inspection's rules over the scripted page, with a fake environment and a
// temporary data directory: the switches, the command files and their
// outputs, the page dump's timing and log lines, the one-time chat page.
#include "app/web/web_dom_inspector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <gtk/gtk.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <regex>

#include "app/chat/support_views.h"
#include "app/web/web_test_support.h"
#include "testkit/widget_test.h"

namespace app::web {
namespace web_dom_inspector_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::Drain;
using testkit::RunUntil;

// Serves both as the contents of webeval.js and as the key under which the scripted page looks up
// its answer, so the two have to be the same text.
constexpr char kEvalScript[] = "return window.answer";

// The inspector over a scripted page and a fake clock: time moves when a test advances env, and
// the callbacks given to the inspector leave their traces in opened and testNotifications.
struct InspectorTest : ::testing::Test, ScriptedWebPage {
  void SetUp() override {
    // Set ahead of StartScriptedPage() so that a page dump has an answer from the first load on.
    prepare = [](ScriptedPageBackend& page) {
      page.answer("page_dump", R"({"url":"u","title":"t","nodes":[]})");
    };
    StartScriptedPage([this](SharedWebPageOptions& o) {
      o.onPageLoaded = [this] {
        // The page is set up before the inspector exists, and the inspector is reset before the
        // page is stopped, so a load may find none.
        if (inspector) inspector->pageLoaded(*web);
      };
    });
    ASSERT_TRUE(defaults.SetJson("WebDataVersion.test", "2"));
    fs::create_directories(data());
    WebDOMInspectorOptions io;
    io.defaults = &defaults;
    io.dataDirectory = [this] { return data(); };
    io.settings = settings;
    io.chatOpened = [this](const std::string& id) { opened.push_back(id); };
    io.postTestNotifications = [this] { ++testNotifications; };
    // With no windows to list, dumpviews.txt yields an empty text and resizetest.txt yields "no
    // main window".
    io.windows = [] { return std::vector<Gtk::Window*>(); };
    inspector = std::make_unique<WebDOMInspector>(env, std::move(io));
  }
  void TearDown() override {
    // The inspector works on the page and env, so it is gone before the scripted page stops.
    inspector.reset();
    StopScriptedPage();
  }

  fs::path data() const { return folder.path() / "account"; }
  void Write(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the poller can look at it.
    std::ofstream(data() / name, std::ios::binary) << text;
  }
  std::optional<std::string> Read(const std::string& name) {
    std::ifstream in(data() / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data())) names.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order; sorted names can be compared with kCommandFiles
    // as a whole.
    std::ranges::sort(names);
    return names;
  }
  void EnableDumps() { defaults.SetBool("WebDumpEnabled", true); }
  // The page started and loaded; its load told the inspector.
  void Loaded() {
    // An ASSERT that fails here ends this helper only, and the calling test goes on.
    auto start = web->start(false);
    ASSERT_TRUE(Finish(start));
    ASSERT_TRUE(start.Get());
    Drain();
  }
  // One second of the poller, and what it started.
  void Tick() {
    // The fake clock moves by one poll period, then Drain() lets the work this started run.
    env.advance(kCommandPollPeriod);
    Drain();
  }
  size_t LoadsOf(const std::string& url) { return std::ranges::count(page->loads, url); }

  std::unique_ptr<WebDOMInspector> inspector;
  std::vector<std::string> opened;
  int testNotifications = 0;
};

// Kept in alphabetical order, because it is compared with the sorted result of Files().
const std::vector<std::string> kCommandFiles = {"dumpviews.txt", "importthread.txt", "resizetest.txt",
                                                "testnotify.txt", "webeval.js"};

TEST_F(InspectorTest, WithoutTheDumpSwitchNothingIsReadOrWritten) {
  // A release build ignores the switch too.
  for (bool switchOn : {false, true}) {
    // In a developer build the switch would turn the inspector on, so that pass is left out; other
    // builds run both passes and must stay idle in both.
    if (switchOn && kDeveloperBuild) continue;
    SCOPED_TRACE(switchOn);
    defaults.SetBool("WebDumpEnabled", switchOn);
    defaults.SetString("WebDumpThread", "777");
    for (const auto& name : kCommandFiles) Write(name, "1\n");
    // The page is started in the first pass; a second pass finds it there and just reloads it.
    if (!page) Loaded();
    auto reload = web->reloadPage();
    ASSERT_TRUE(Finish(reload));
    // A minute covers many poll periods as well as the fifteen seconds after which a load would be
    // dumped.
    env.advance(60s);
    Drain();
    // An unchanged list shows two things at once: no command file was taken, and no output was
    // added.
    EXPECT_EQ(Files(), kCommandFiles);
    EXPECT_FALSE(inspector->isPolling());
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(testNotifications, 0);
    EXPECT_TRUE(env.logged().empty());
    EXPECT_EQ(LoadsOf(*DumpThreadURL(settings, "777")), 0u);
    EXPECT_TRUE(page->builtInsCalled().empty());
  }
}

TEST_F(InspectorTest, AnImportThreadFileIsTakenWithinASecondAndQueuesTheChat) {
  if (!kDeveloperBuild) GTEST_SKIP() << "developer builds only";
  EnableDumps();
  Loaded();
  Write("importthread.txt", "  1234567890\n");
  // The spaces and the newline around the id are trimmed before it reaches chatOpened.
  Tick();
  EXPECT_FALSE(fs::exists(data() / "importthread.txt"));
  EXPECT_EQ(opened, std::vector<std::string>{"1234567890"});

  // Not UTF-8: left where it is, and nothing queued.
  Write("importthread.txt", "12\xff\n");
  // The byte 0xff cannot occur in UTF-8. Two polls are run to show that a later look at the same
  // file does not take it either.
  Tick();
  Tick();
  EXPECT_TRUE(fs::exists(data() / "importthread.txt"));
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(InspectorTest, EachCommandFileIsTakenAndWritesItsOutput) {
  if (!kDeveloperBuild) GTEST_SKIP() << "developer builds only";
  EnableDumps();
  Loaded();
  // A case without an output file is judged by the notification counter instead, so its expected
  // text is nullopt; an empty string means that the file must exist and be empty.
  struct Case {
    std::string file, contents;
    std::function<ScriptResult(const ScriptCall&)> script;  // the page's answer to webeval.js
    std::string output;                                      // the file written, if any
    std::optional<std::string> expected;                     // its text
  };
  // The three webeval.js cases cover the three kinds of script result: a text is written as it is,
  // no value as "null", and a failure as "ERROR: " followed by its message.
  const std::vector<Case> cases = {
      {"dumpviews.txt", "", nullptr, "views.out", ""},
      {"resizetest.txt", "", nullptr, "resize.out", "no main window"},
      {"testnotify.txt", "", nullptr, "", std::nullopt},
      {"webeval.js", kEvalScript, [](const ScriptCall&) -> ScriptResult { return std::string("a text"); },
       "webeval.out", "a text"},
      {"webeval.js", kEvalScript, [](const ScriptCall&) -> ScriptResult { return std::nullopt; }, "webeval.out",
       "null"},
      {"webeval.js", kEvalScript,
       [](const ScriptCall&) -> ScriptResult { return platform::Fail("ReferenceError: nope"); }, "webeval.out",
       "ERROR: ReferenceError: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.expected.value_or("-"));
    // The three evaluations share one output file, so a leftover would satisfy the wait below at
    // once.
    if (!c.output.empty()) fs::remove(data() / c.output);
    if (c.script) page->scripts[kEvalScript] = c.script;
    // The counter is compared with its value before this case, which keeps the check independent
    // of the order of the cases.
    int notifications = testNotifications;
    Write(c.file, c.contents);
    Tick();
    EXPECT_FALSE(fs::exists(data() / c.file)) << "taken";
    if (!c.output.empty()) {
      ASSERT_TRUE(RunUntil([&] { return fs::exists(data() / c.output); }));
      EXPECT_EQ(Read(c.output), c.expected);
    } else {
      EXPECT_EQ(testNotifications, notifications + 1);
    }
  }
  // The script ran in the page's own world, its value described.
  ASSERT_FALSE(page->calls.empty());
  // The last case was an evaluation, so the last call the page saw is that script.
  EXPECT_EQ(page->calls.back().source, kEvalScript);
  EXPECT_EQ(page->calls.back().world, ScriptWorld::page);
  EXPECT_TRUE(page->calls.back().describe);
}

TEST_F(InspectorTest, ThePageIsDumpedFifteenSecondsAfterEachLoad) {
  if (!kDeveloperBuild) GTEST_SKIP() << "developer builds only";
  EnableDumps();
  Loaded();
  // One millisecond short of the delay nothing may be there; the next advance lands exactly on it.
  env.advance(kPageDumpDelay - 1ms);
  Drain();
  EXPECT_FALSE(Read("webdump.json"));
  env.advance(1ms);
  ASSERT_TRUE(RunUntil([&] { return Read("webdump.json").has_value(); }));
  EXPECT_EQ(Read("webdump.json"), R"({"url":"u","title":"t","nodes":[]})");
  // The whole log is compared: a dump that succeeds adds one line. The waits below count on this,
  // with the failure as the second line and the third dump as the next.
  EXPECT_EQ(env.logged(), std::vector<std::string>{"WebDOMInspector: wrote " + (data() / "webdump.json").string()});
  EXPECT_EQ(page->calls.back().builtIn, "page_dump");
  // The dump runs in the isolated world, unlike a script from webeval.js, which runs in the
  // page's.
  EXPECT_EQ(page->calls.back().world, ScriptWorld::isolated);

  // A failing dump is logged and leaves the file; a value that is no text writes "null".
  page->scripts["page_dump"] = [](const ScriptCall&) -> ScriptResult { return platform::Fail("boom"); };
  // Each dump here is started by a reload, which sets off the fifteen seconds again.
  auto reload = web->reloadPage();
  ASSERT_TRUE(Finish(reload));
  env.advance(kPageDumpDelay);
  ASSERT_TRUE(RunUntil([&] { return env.logged().size() == 2; }));
  EXPECT_EQ(env.logged()[1], "WebDOMInspector: dump failed: boom");
  // The text of the first dump is still there, so a failure neither empties nor replaces the file.
  EXPECT_EQ(Read("webdump.json"), R"({"url":"u","title":"t","nodes":[]})");
  page->scripts["page_dump"] = [](const ScriptCall&) -> ScriptResult { return std::nullopt; };
  auto again = web->reloadPage();
  ASSERT_TRUE(Finish(again));
  env.advance(kPageDumpDelay);
  ASSERT_TRUE(RunUntil([&] { return env.logged().size() == 3; }));
  EXPECT_EQ(Read("webdump.json"), "null");
}

TEST_F(InspectorTest, TheDumpThreadPageIsLoadedOncePerProcess) {
  if (!kDeveloperBuild) GTEST_SKIP() << "developer builds only";
  EnableDumps();
  defaults.SetString("WebDumpThread", "777");
  Loaded();
  const std::string url = settings.siteOrigin + "/messages/e2ee/t/777/";
  // The chat page is loaded as a result of the first load, so its address is awaited and not
  // expected at once.
  ASSERT_TRUE(RunUntil([&] { return LoadsOf(url) == 1; }));
  // Every reload reports a finished load to the inspector again, and the count must stay at 1 all
  // the same.
  for (int i = 0; i < 3; ++i) {
    auto reload = web->reloadPage();
    ASSERT_TRUE(Finish(reload));
  }
  Drain();
  EXPECT_EQ(LoadsOf(url), 1u);
  EXPECT_TRUE(inspector->isPolling());
}

// The tree holds a window that is not shown, a drop view with no opacity and a label inside a
// hidden box, so one text covers which widgets are listed and how their state is written.
TEST(DumpViews, ListsTheWidgetsThatTakeDropsInEachVisibleWindow) {
  ORVANE_WIDGET_TEST();
  Gtk::Window shown, unshown;
  shown.set_title("Shown");
  unshown.set_title("Unshown");
  chat::DropTargetView pane;  // takes files and pictures
  pane.set_opacity(0);
  Gtk::Box hiddenBox;
  Gtk::Label label("x");
  // Created without a type and then given two, which is where types=2 in the label's line comes
  // from.
  GtkDropTarget* target = gtk_drop_target_new(G_TYPE_INVALID, GDK_ACTION_COPY);
  GType types[] = {G_TYPE_STRING, GDK_TYPE_FILE_LIST};
  gtk_drop_target_set_gtypes(target, types, 2);
  gtk_widget_add_controller(GTK_WIDGET(label.gobj()), GTK_EVENT_CONTROLLER(target));
  hiddenBox.append(label);
  // The box is hidden and not the label, so hidden=true in the label's line has to come from its
  // parent.
  hiddenBox.set_visible(false);
  pane.append(hiddenBox);
  shown.set_child(pane);
  shown.set_default_size(300, 200);
  shown.present();
  // The frames mean something once the pane is mapped and has been given a size.
  ASSERT_TRUE(RunUntil([&] { return pane.get_mapped() && pane.get_width() > 0; }));

  platform::mainloop::FakeEnv env;
  WebDOMInspectorOptions o;
  // The unshown window is listed first, so its absence from the text is not a matter of order.
  o.windows = [&] { return std::vector<Gtk::Window*>{&unshown, &shown}; };
  WebDOMInspector inspector(env, std::move(o));
  std::string text = inspector.dumpViews();
  shown.destroy();
  unshown.destroy();

  // A position may be negative, a size may not.
  const std::string frame = R"(frame=\((-?\d+\.\d+), (-?\d+\.\d+), (\d+\.\d+), (\d+\.\d+)\))";
  // Each level adds two spaces: the window has 2, the view 4, the label 8. The box at 6 takes no
  // drops and has no line, yet still counts as a level. The window's own line is optional, and the
  // text ends without a newline because the whole of it must match.
  const std::regex expected("WINDOW Shown\n"
                            "(  GtkWindow hidden=false alpha=1\\.0 " + frame + " types=[0-9]+\n)?"
                            "    DropTargetView hidden=false alpha=0\\.0 " + frame + " types=[1-9][0-9]*\n"
                            "        GtkLabel hidden=true alpha=1\\.0 " + frame + " types=2");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(DumpThreadURL, OnlyPlainIDsMakeAnAddress) {
  WebSettings settings{"https://web.test", "web.test", "media.test", {}};
  struct Case {
    std::string id;
    std::optional<std::string> url;
  };
  // Letters, digits, "_" and "-" pass. A slash, dot, space or question mark could change the path
  // or add a query, so such an id gives no address, and neither does an empty one.
  const Case cases[] = {
      {"7771234", "https://web.test/messages/e2ee/t/7771234/"},
      {"ab_C-9", "https://web.test/messages/e2ee/t/ab_C-9/"},
      {"", std::nullopt},
      {"../../logout", std::nullopt},
      {"7 7", std::nullopt},
      {"7?x=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpThreadURL(settings, c.id), c.url) << c.id;
}

}  // namespace web_dom_inspector_test
}  // namespace app::web
