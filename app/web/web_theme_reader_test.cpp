// The theme reader over a fake page and the scripted core: once per session,
// and each way a read ends (what is logged, stored and left marked).
#include "app/web/web_theme_reader.h"

#include <gtest/gtest.h>

#include "app/web/import_test_support.h"
#include "testkit/main_loop.h"

namespace app::web {
namespace {

using testkit::RunUntil;

// Runs the theme reader on the main loop against a fake page and a scripted core. The handlers
// installed by SetUp look at the fixture's fields when they are called, so a test arranges its
// case by setting fields and then calls Read, which drives the loop until the coroutine ends.
// Afterwards the tests compare log lines, the requests the core received, the session marks and
// the page's counters. SetUp may run again within a test to get a new reader on the same core.
struct ThemeReaderTest : ::testing::Test, ScriptedBridge {
  ImportPage page;
  std::optional<std::string> account = "100";
  std::vector<std::string> logs;
  std::string path = "/messages/e2ee/t/77/";
  bool pathFails = false;
  bool storeFails = false;
  std::string theme = R"({"colors":["#0084ff"],"emoji":"🔥"})";
  // Called while the script's answer is being made, that is, after the reader has noted the
  // account and before it compares it again. This lets a test change the account in the middle of
  // a read.
  std::function<void()> duringScript;
  std::unique_ptr<WebThemeReader> reader;

  void SetUp() override {
    page.answer = [this](const std::string& name, const ScriptArguments&) -> platform::Result<std::string> {
      // Only the built-in theme script gets an answer, so evaluating anything else would show up
      // as a failed read.
      if (name != "chat_theme") return platform::Fail("unknown script");
      if (duringScript) duringScript();
      return theme;
    };
    core->On("web.threadPath", [this](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
      if (pathFails) return platform::Fail("no such thread");
      // The path is pasted into the JSON unescaped, so test paths must not contain double quotes
      // or backslashes.
      return R"({"path":")" + path + R"("})";
    });
    core->On("web.setThreadTheme", [this](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
      if (storeFails) return platform::Fail("database locked");
      return std::string("{}");
    });
    WebThemeReader::Options o;
    o.page = &page;
    o.core = bridge.get();
    // Looks the field up on each call, so the reader's second look sees a change made during the
    // script.
    o.accountID = [this] { return account; };
    o.log = [this](const std::string& line) { logs.push_back(line); };
    // A new reader also means an empty set of marks.
    reader = std::make_unique<WebThemeReader>(std::move(o));
  }
  void TearDown() override {
    // The reader goes first because its options hold a plain pointer to the bridge.
    reader.reset();
    Stop();
  }
  void Read(const std::string& threadID) {
    // The task is kept in a local so that it lives until the loop has finished it.
    auto read = reader->read(threadID);
    ASSERT_TRUE(RunUntil([&] { return read.Done(); }));
  }
};

TEST_F(ThemeReaderTest, EachChatIsReadOncePerSession) {
  Read("t1");
  Read("t1");
  EXPECT_EQ(page.Count("chat_theme"), 1u);
  // The second read stopped at the mark, before even asking the core for the path.
  EXPECT_EQ(core->RequestsFor("web.threadPath").size(), 1u);
  // Emptying the set is all that a sign-out means to the reader; the same object then reads the
  // chat afresh.
  reader->readThisSession.clear();  // signed out
  Read("t1");
  EXPECT_EQ(page.Count("chat_theme"), 2u);
}

TEST_F(ThemeReaderTest, TwoReadsOfOneChatAtOnceDoTheWorkOnce) {
  // Holding the gate stops the first read at the page's start, after it has marked the chat, which
  // is the window in which a second read could overlap.
  page.startGate.held = true;
  auto first = reader->read("t1");
  auto second = reader->read("t1");
  // True before the main loop has run at all: the second read finds the mark and returns without
  // waiting for anything.
  EXPECT_TRUE(second.Done());
  // One waiter, not two, shows that only the first read got as far as the page.
  ASSERT_TRUE(RunUntil([&] { return page.startGate.waiting() == 1; }));
  page.startGate.open();
  ASSERT_TRUE(RunUntil([&] { return first.Done(); }));
  EXPECT_EQ(page.Count("chat_theme"), 1u);
}

TEST_F(ThemeReaderTest, EachWayAReadEnds) {
  struct Case {
    const char* name;
    std::function<void(ThemeReaderTest&)> arrange;
    // A single "*" stands for one line with the usual prefix and any text, used where the decoder
    // words the error.
    std::vector<std::string> logs;
    std::string stored;  // params of "web.setThreadTheme", "" when none was sent
    // Whether the chat is still in readThisSession afterwards, and so would not be read again.
    bool marked;
    bool pageUsed;
  };
  const std::string themeLine = "WebThemeReader: t1 colors [\"#0084ff\"], emoji '🔥'";
  // The mark stays in two situations: a theme was stored, or the account changed during the read.
  // In the other rows it is gone, so the chat can be retried. The last row logs the theme and
  // sends the request, yet ends unmarked because the core refused to store it.
  const Case cases[] = {
      {"a theme is stored", [](ThemeReaderTest&) {}, {themeLine},
       R"({"threadID":"t1","colors":["#0084ff"],"emoji":"🔥"})", true, true},
      {"no colours (the default theme), the emoji still stored",
       [](ThemeReaderTest& t) { t.theme = R"({"colors":[],"emoji":"🔥"})"; },
       {"WebThemeReader: t1 colors [], emoji '🔥'"}, R"({"threadID":"t1","colors":[],"emoji":"🔥"})", true, true},
      {"two colours", [](ThemeReaderTest& t) { t.theme = R"({"colors":["#aa00ff","#123456"],"emoji":""})"; },
       {"WebThemeReader: t1 colors [\"#aa00ff\", \"#123456\"], emoji ''"},
       R"({"threadID":"t1","colors":["#aa00ff","#123456"],"emoji":""})", true, true},
      {"the page never showed the path", [](ThemeReaderTest& t) { t.theme = "null"; },
       {"WebThemeReader: no theme found for t1 at /messages/e2ee/t/77/"}, "", false, true},
      {"an answer that does not decode", [](ThemeReaderTest& t) { t.theme = R"({"colors":"#fff"})"; }, {"*"}, "",
       false, true},
      {"the chat was closed while the read waited",
       [](ThemeReaderTest& t) { t.page.isChatShown = [](const std::string&) { return false; }; },
       {"WebThemeReader: t1 cancelled: the chat is no longer shown"}, "", false, true},
      {"the restore window is on screen", [](ThemeReaderTest& t) { t.page.restoreVisible = true; }, {}, "", false,
       false},
      {"the chat has no web address", [](ThemeReaderTest& t) { t.path = ""; }, {}, "", false, false},
      {"the path request fails", [](ThemeReaderTest& t) { t.pathFails = true; },
       {"WebThemeReader: t1 no such thread"}, "", false, false},
      {"the page is not ready", [](ThemeReaderTest& t) { t.page.startAnswer = false; }, {}, "", false, false},
      {"the session was reset while waiting for the page",
       [](ThemeReaderTest& t) { t.page.acquireError = platform::Error("the web session was reset"); },
       {"WebThemeReader: t1 the web session was reset"}, "", false, false},
      {"the account changed during the read", [](ThemeReaderTest& t) { t.duringScript = [&t] { t.account = "200"; }; },
       {}, "", true, true},
      {"signed out during the read", [](ThemeReaderTest& t) { t.duringScript = [&t] { t.account.reset(); }; }, {},
       "", true, true},
      {"storing fails", [](ThemeReaderTest& t) { t.storeFails = true; },
       {themeLine, "WebThemeReader: t1 database locked"}, R"({"threadID":"t1","colors":["#0084ff"],"emoji":"🔥"})",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropped before the page is replaced, since the old reader points to it.
    reader.reset();
    // Clears counters and injected failures from the row before, but also the answer function,
    // which is why SetUp has to run again below.
    page = ImportPage();
    account = "100";
    logs.clear();
    path = "/messages/e2ee/t/77/";
    pathFails = storeFails = false;
    theme = R"({"colors":["#0084ff"],"emoji":"🔥"})";
    duringScript = nullptr;
    // The core is kept across rows and its list of requests keeps growing, so each row is judged
    // by the difference from this count.
    size_t storesBefore = core->RequestsFor("web.setThreadTheme").size();
    SetUp();
    page.isChatShown = nullptr;
    // Comes after all the defaults are restored, so that a row differs from the plain successful
    // read only in what it arranges.
    c.arrange(*this);
    Read("t1");
    if (c.logs == std::vector<std::string>{"*"}) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_TRUE(logs[0].starts_with("WebThemeReader: t1 ")) << logs[0];
    } else {
      EXPECT_EQ(logs, c.logs);
    }
    auto stores = core->RequestsFor("web.setThreadTheme");
    if (c.stored.empty()) {
      // No new request: nothing may reach the core's store when the read ends early.
      EXPECT_EQ(stores.size(), storesBefore);
    } else {
      ASSERT_EQ(stores.size(), storesBefore + 1);
      // Compared as text, so the order of the keys counts as well.
      EXPECT_EQ(stores.back().params, c.stored);
    }
    EXPECT_EQ(reader->readThisSession.contains("t1"), c.marked);
    // The row with the closed chat sets pageUsed, since the page was acquired, but the page step
    // gives up before the script. The name comparison turns its expectation into "script not run".
    EXPECT_EQ(page.Count("chat_theme") > 0, c.pageUsed && c.name != std::string("the chat was closed while the read waited"));
    // However the read ended, exclusive use of the page must have been given back, or later users
    // would wait for it.
    EXPECT_EQ(page.acquisitions, page.releases);
  }
}

TEST_F(ThemeReaderTest, ThePathGoesToTheScriptAsAnArgumentAndThePageIsParked) {
  // The quote and parenthesis would close a string literal and start new code if the path were
  // pasted into the script.
  path = "/messages/e2ee/t/77/');alert(1);('";
  Read("t1");
  ASSERT_EQ(page.Count("chat_theme"), 1u);
  EXPECT_EQ(TextArgument(page.evaluations[0].arguments, "path"), path);
  EXPECT_EQ(page.evaluations[0].name, "chat_theme");  // the script's text is the built-in one, unchanged
  EXPECT_EQ(page.navigations, std::vector<std::string>{path + " reuse"});
  // The page is parked once after the read, not left on the chat.
  EXPECT_EQ(page.parks, 1);
}

TEST(ThemeAnswer, DecodesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    bool theme;
  };
  // Whitespace around "null" is allowed. A theme needs both fields with the right types: a missing
  // emoji, missing colours, a number among the colours or a bare string is an error, not an empty
  // theme.
  const Case cases[] = {
      {"null", true, false},
      {" null\n", true, false},
      {R"({"colors":[],"emoji":""})", true, true},
      {R"({"colors":["#0084ff"]})", false, false},
      {R"({"emoji":""})", false, false},
      {R"({"colors":[1],"emoji":""})", false, false},
      {R"("text")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = WebThemeReader::DecodeTheme(c.text);
    // The outer value tells success from failure. The inner one, whether there is a theme, exists
    // only on success, hence the condition below.
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->has_value(), c.theme);
    }
  }
}

}  // namespace
}  // namespace app::web
