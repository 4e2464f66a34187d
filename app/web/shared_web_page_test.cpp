// The shared page's rules over a scripted web view: the session's set-up and
// its session numbers, loads and their waiters, exclusive use, navigation,
// parking and the restore window's watch.
#include <gtest/gtest.h>
#include <gtkmm/box.h>

#include "app/web/web_test_support.h"
#include "platform/mainloop/executor.h"
#include "testkit/widget_test.h"

namespace app::web {
namespace {

using platform::mainloop::Task;

// Tests drive the real SharedWebPage (`web`) and watch it through the scripted backend (`page`),
// the core's requests, the stored defaults and the log lines. The backend is made only on the
// first start, so a test body can still set `prepare` after SetUp has run. Anything that must be
// in place earlier needs StopScriptedPage and StartScriptedPage again, as several tests below do.
struct PageTest : ::testing::Test, ScriptedWebPage {
  void SetUp() override { StartScriptedPage(); }
  void TearDown() override { StopScriptedPage(); }
};

// ---- the session's set-up ----

TEST_F(PageTest, ConcurrentStartsShareOneSetUpAndWaitForTheFirstLoad) {
  // Holding the load open separates the end of the set-up from the end of the load; with instant
  // loads the two could not be told apart.
  prepare = [](ScriptedPageBackend& p) { p.finishLoadsAtOnce = false; };
  auto first = web->start(false);
  auto second = web->start(false);
  // `page` stays null until the first start has made the backend, so the condition tests it before
  // it reads the loads.
  ASSERT_TRUE(testkit::RunUntil([&] { return page && !page->loads.empty(); }));
  EXPECT_EQ(page->loads, std::vector<std::string>{"https://web.test/messages/new/"});
  // Everything that is ready gets its turn here, so a start that did not wait for the load would
  // be done by the next check.
  testkit::Drain();
  EXPECT_FALSE(first.Done()) << "the set-up succeeded, but the page has not loaded yet";
  EXPECT_FALSE(second.Done());
  page->finishLoad();
  ASSERT_TRUE(Finish(first));
  ASSERT_TRUE(Finish(second));
  EXPECT_TRUE(first.Get());
  EXPECT_TRUE(second.Get());
  // One request and one backend for two starts show that the second start joined the set-up of the
  // first.
  EXPECT_EQ(CookieRequests(), 1u);
  EXPECT_EQ(backendsMade, 1);
  EXPECT_EQ(page->userAgent, kWebUserAgent);

  // Set up and loaded: no request to the core, nothing loaded.
  auto again = web->start(false);
  ASSERT_TRUE(Finish(again));
  EXPECT_TRUE(again.Get());
  EXPECT_EQ(CookieRequests(), 1u);
  EXPECT_EQ(page->loads.size(), 1u);
}

// A failed set-up is not kept: `asked` goes from 1 to 4 over the four bad answers, one request for
// each start. The backend does exist after a failure, which is why `page` can be read inside the
// loop.
TEST_F(PageTest, ASetUpWithoutTheSessionFailsAndTheNextStartAsksAgain) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: the core fails the request
  };
  const Case cases[] = {{"empty map", "{}"}, {"no c_user", R"({"xs":"secret"})"}, {"not logged in", std::nullopt},
                        {"not a map", "[1]"}};
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessionCookies = c.answer;
    auto start = web->start(false);
    ASSERT_TRUE(Finish(start));
    EXPECT_FALSE(start.Get());
    EXPECT_EQ(CookieRequests(), ++asked) << "each start asks again";
    EXPECT_TRUE(page->written.empty());
    EXPECT_TRUE(page->loads.empty());
  }
  // The user's cookie alone is enough; the answer has no "xs", and the set-up still succeeds.
  sessionCookies = R"({"c_user":"100"})";
  auto start = web->start(false);
  ASSERT_TRUE(Finish(start));
  EXPECT_TRUE(start.Get());
}

// Demo mode has to be in the options when the page is built, so this test sets up its own
// ScriptedWebPage instead of using the fixture, and has to stop it itself.
TEST(PageDemo, DemoModeNeitherMakesNorLoadsThePage) {
  ScriptedWebPage s;
  s.StartScriptedPage([](SharedWebPageOptions& o) { o.demoMode = true; });
  auto start = s.web->start(true);
  ASSERT_TRUE(s.Finish(start));
  EXPECT_FALSE(start.Get());
  EXPECT_EQ(s.backendsMade, 0);
  EXPECT_EQ(s.CookieRequests(), 0u);
  s.StopScriptedPage();
}

TEST_F(PageTest, WebsiteDataIsRemovedOnceForAnOldDataVersion) {
  struct Case {
    const char* stored;  // JSON of "WebDataVersion", none when absent
    int removals;
  };
  // An absent version or one below 2 costs the data once; 2 and above leave it alone, so a stored
  // "3" is not lowered to "2".
  const Case cases[] = {{nullptr, 1}, {"1", 1}, {"0", 1}, {"2", 0}, {"3", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "absent");
    // The options refer to the defaults by plain pointer, so the running page is ended before they
    // are replaced.
    StopScriptedPage();
    defaults = platform::defaults::Defaults();
    if (c.stored) {
      ASSERT_TRUE(defaults.SetJson("WebDataVersion.test", c.stored));
    }
    StartScriptedPage();
    StartedPage();
    EXPECT_EQ(page->removals, c.removals);
    // After a removal the version reads "2", otherwise the stored text is unchanged. The only null
    // `stored` goes with one removal, so the conditional never hands a null pointer to the
    // comparison.
    EXPECT_EQ(defaults.Json("WebDataVersion.test").value_or(""), c.removals ? "2" : c.stored);
    // A later set-up of the same account leaves the data alone.
    auto reset = web->resetSession(false);
    ASSERT_TRUE(Finish(reset));
    auto again = web->start(false);
    ASSERT_TRUE(Finish(again));
    EXPECT_EQ(page->removals, c.removals);
  }
}

TEST_F(PageTest, AnotherAccountsDataIsRemovedAndTheSameAccountsIsKept) {
  struct Case {
    const char* name;
    std::string storedUser;
    bool removed;
  };
  const Case cases[] = {{"another account", "200", true}, {"the same account", "100", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopScriptedPage();
    defaults = platform::defaults::Defaults();
    // With the data version already at 2, only the cookie of the stored user can cause a removal.
    ASSERT_TRUE(defaults.SetJson("WebDataVersion.test", "2"));
    logs.clear();
    prepare = [&](ScriptedPageBackend& p) {
      // The stored cookies are dated 300 days before kNow, so one that was not written again would
      // fail the expiry checks below.
      auto old = MakeSessionCookie(settings, "c_user", c.storedUser, kNow - std::chrono::hours(24 * 300));
      p.store = {old, MakeSessionCookie(settings, "xs", "old", kNow - std::chrono::hours(24 * 300))};
    };
    StartScriptedPage();
    StartedPage();
    EXPECT_EQ(page->removals, c.removed ? 1 : 0);
    bool logged = std::find(logs.begin(), logs.end(),
                            "WebSync: the web app had another account's data; deleting it") != logs.end();
    EXPECT_EQ(logged, c.removed);
    // Either way the core's cookies are written again, with a new expiry.
    ASSERT_EQ(page->written.size(), 2u);
    for (const auto& w : page->written) EXPECT_EQ(w.expires, kNow + kCookieLifetime) << w.name;
    // The store is checked as well as the writes: an old cookie left beside its new copy would
    // show up here with the earlier expiry.
    for (const auto& s : page->store) EXPECT_EQ(s.expires, kNow + kCookieLifetime) << s.name;
  }
}

TEST_F(PageTest, SessionCookiesAreSecureHttpOnlyAndLaxForTheWholeDomain) {
  // The options hold the settings by value, so the changed list of script-readable cookies needs a
  // newly built page.
  StopScriptedPage();
  settings.scriptReadableCookies = {"locale"};
  sessionCookies = R"({"c_user":"100","xs":"secret","locale":"hu_HU","bad name":"x"})";
  // The web view turns this one cookie down, which must not stop the rest from being stored.
  prepare = [](ScriptedPageBackend& p) { p.refusedCookies = {"bad name"}; };
  StartScriptedPage();
  StartedPage();
  struct Want {
    std::string name;
    bool httpOnly;
  };
  // The cookies are expected in name order, not in the order of the JSON, where "xs" comes before
  // "locale". Only "locale" is on the script-readable list, so it alone is not HttpOnly.
  const Want wants[] = {{"c_user", true}, {"locale", false}, {"xs", true}};
  // The size has to be asserted first, because the loop indexes `written` by the expected entries.
  ASSERT_EQ(page->written.size(), std::size(wants)) << "the refused cookie is left out, the others set";
  for (size_t i = 0; i < std::size(wants); ++i) {
    const auto& w = page->written[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.name, wants[i].name);
    EXPECT_EQ(w.domain, ".web.test");
    EXPECT_EQ(w.path, "/");
    EXPECT_TRUE(w.secure);
    EXPECT_EQ(w.httpOnly, wants[i].httpOnly);
    EXPECT_TRUE(w.sameSiteLax);
  }
}

TEST_F(PageTest, MediaRulesThatDoNotCompileAreLoggedAndTheSetUpGoesOn) {
  prepare = [](ScriptedPageBackend& p) { p.rulesError = "bad filter"; };
  StartedPage();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "WebSync: the media rules didn't compile: bad filter"), logs.end());
  // Both session cookies are still written, so a failure of the rules does not end the set-up.
  EXPECT_EQ(page->written.size(), 2u);
}

// A reset during any wait of the set-up: the old session writes no further
// cookie and loads nothing; its callers get false.
TEST_F(PageTest, AResetAtAnyWaitOfTheSetUpEndsIt) {
  struct Case {
    const char* step;  // a held step of the web view, or "session.cookies" (the core's answer held)
    size_t written;    // cookies stored: only one already handed to the store
  };
  // For "storeCookie" one cookie was already with the store when the reset came, so it counts as
  // written, but the second must not follow it. In the other cases the reset comes before any
  // cookie is handed over.
  const Case cases[] = {{"removeAllWebsiteData", 0}, {"installMediaRules", 0}, {"session.cookies", 0},
                        {"cookies", 0},              {"storeCookie", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    StopScriptedPage();
    // Empty defaults hold no data version, so every pass goes through the removal of the website
    // data; without that the "removeAllWebsiteData" case would never reach its held step.
    defaults = platform::defaults::Defaults();
    std::string step = c.step;
    bool holdCore = step == "session.cookies";
    prepare = [&](ScriptedPageBackend& p) {
      if (!holdCore) p.hold = {step};
    };
    StartScriptedPage();
    // Without a scripted answer the request stays open until Respond is called below, which puts
    // the reset inside the wait for the core.
    if (holdCore) core->On("session.cookies", nullptr);
    auto start = web->start(false);
    if (holdCore) {
      ASSERT_TRUE(testkit::RunUntil([&] { return CookieRequests() == 1; }));
    } else {
      ASSERT_TRUE(testkit::RunUntil([&] { return page && page->isHeld(step); }));
    }
    // The reset has to finish while the step is still held, so it cannot wait for the old set-up
    // to end.
    auto reset = web->resetSession(false);
    ASSERT_TRUE(Finish(reset));
    if (holdCore) {
      // The late answer holds a valid session, so the start can give false only because the reset
      // ended its session.
      core->Respond(core->RequestsFor("session.cookies")[0].id, R"({"c_user":"100","xs":"s"})");
    } else {
      page->release(step);
    }
    ASSERT_TRUE(Finish(start));
    EXPECT_FALSE(start.Get());
    testkit::Drain();
    EXPECT_EQ(page->written.size(), c.written);
    EXPECT_EQ(page->loads, std::vector<std::string>{"about:blank"}) << "nothing loaded after the reset";
  }
}

TEST_F(PageTest, AResetKeepsOrRemovesTheWebsiteDataAfterLoadingABlankPage) {
  // The version is current, so the set-up removes nothing, and the removals counted below come
  // from the reset alone.
  ASSERT_TRUE(defaults.SetJson("WebDataVersion.test", "2"));
  StartedPage();
  auto keep = web->resetSession(false);
  ASSERT_TRUE(Finish(keep));
  EXPECT_EQ(page->loads.back(), "about:blank");
  EXPECT_EQ(page->removals, 0);
  EXPECT_EQ(page->store.size(), 2u);

  // Holding the removal makes the order visible: the blank page must already be the last load
  // while the data is still there.
  page->hold = {"removeAllWebsiteData"};
  auto remove = web->resetSession(true);
  ASSERT_TRUE(testkit::RunUntil([&] { return page->isHeld("removeAllWebsiteData"); }));
  EXPECT_EQ(page->loads.back(), "about:blank") << "the blank page comes first";
  page->release("removeAllWebsiteData");
  ASSERT_TRUE(Finish(remove));
  EXPECT_EQ(page->removals, 1);
  EXPECT_TRUE(page->store.empty());

  // The next start sets the session up again with the core's cookies.
  StartedPage();
  // There is one request for each StartedPage; neither reset asks the core for cookies.
  EXPECT_EQ(CookieRequests(), 2u);
  EXPECT_EQ(page->loads.back(), "https://web.test/messages/new/");
}

TEST_F(PageTest, AFailedLoadStillLetsTheStartersGoOn) {
  prepare = [](ScriptedPageBackend& p) { p.finishLoadsAtOnce = false; };
  auto start = web->start(false);
  ASSERT_TRUE(testkit::RunUntil([&] { return page && !page->loads.empty(); }));
  page->failLoad(/*cancelled=*/true);  // replaced by another load: not an end
  testkit::Drain();
  EXPECT_FALSE(start.Done());
  // This stands for the load that replaced the cancelled one. When it fails for good, the waiting
  // start goes on.
  page->load(page->loads.back());
  page->failLoad(false);
  ASSERT_TRUE(Finish(start));
  // The result of a start tells whether the set-up succeeded, not the load, so it is true here
  // while hasLoaded stays false.
  EXPECT_TRUE(start.Get());
  EXPECT_FALSE(web->hasLoaded());
}

// ---- exclusive use ----

Task<platform::Result<int>> Use(SharedWebPage& web, bool parks, std::vector<std::string>& order, std::string name) {
  // The body is a coroutine lambda: its captures live in the closure and not in the coroutine's
  // frame, so the closure must stay alive until the body has ended. `order` is captured by
  // reference and has to outlive the task, while `name` is copied.
  auto use = web.withExclusiveAccess<int>(parks, [&order, name]() -> Task<platform::Result<int>> {
    order.push_back(name + " starts");
    platform::mainloop::ResumeOn nextTurn{platform::mainloop::MainExecutor::Default()};
    co_await nextTurn;  // the page stays held meanwhile
    order.push_back(name + " ends");
    co_return static_cast<int>(order.size());
  });
  auto result = co_await use;
  co_return result;
}

TEST_F(PageTest, ParkingUsersRunInArrivalOrderAndThePageIsParkedOnceAfterTheLast) {
  StartedPage();
  // The page is put on a chat, because parking does nothing from a page that is not one.
  page->url = "https://web.test/messages/e2ee/t/77/";
  std::vector<std::string> order;
  int clicks = 0;
  page->scripts["link_click"] = [&](const ScriptCall& c) -> ScriptResult {
    ++clicks;
    EXPECT_EQ(std::get<std::string>(c.arguments.at(0).second), "/messages/new/");
    // The script moves the address as a real click would, and its "true" says that the link was
    // found, so no load is needed.
    page->url = "https://web.test/messages/new/";
    order.push_back("parked");
    return std::string("true");
  };
  auto a = Use(*web, true, order, "a");
  auto b = Use(*web, true, order, "b");
  auto c = Use(*web, true, order, "c");
  ASSERT_TRUE(Finish(a));
  ASSERT_TRUE(Finish(b));
  ASSERT_TRUE(Finish(c));
  EXPECT_EQ(order, (std::vector<std::string>{"a starts", "a ends", "b starts", "b ends", "c starts", "c ends",
                                             "parked"}));
  // All three users ask for parking, but while another one waits the page is handed straight on;
  // only "c", with nobody behind it, parks.
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(logs.back(), "WebSync: parked at /messages/new/");
  EXPECT_FALSE(web->isBusy());
}

TEST_F(PageTest, AResetFailsTheWaitersAndTheRunningUsersReleaseChangesNothing) {
  StartedPage();
  auto held = web->acquireExclusiveAccess();
  ASSERT_TRUE(Finish(held));
  ASSERT_TRUE(held.Get());
  // The number is kept for a release that comes after the reset, when it no longer names the
  // current session.
  int64_t oldSession = *held.Get();
  std::vector<std::string> order;
  auto waiting1 = Use(*web, false, order, "first");
  auto waiting2 = Use(*web, false, order, "second");
  // Both users must be in the queue before the reset, or they would not be the waiters that it
  // fails.
  testkit::Drain();
  EXPECT_TRUE(web->hasExclusiveWaiters());

  auto reset = web->resetSession(false);
  ASSERT_TRUE(Finish(reset));
  ASSERT_TRUE(Finish(waiting1));
  ASSERT_TRUE(Finish(waiting2));
  for (auto* w : {&waiting1, &waiting2}) {
    ASSERT_FALSE(w->Get());
    EXPECT_TRUE(platform::Is(w->Get().error(), ErrSessionReset));
  }
  EXPECT_TRUE(order.empty()) << "their bodies never ran";

  // A new user takes the page; the old use's release must not hand it on or free it.
  auto fresh = web->acquireExclusiveAccess();
  ASSERT_TRUE(Finish(fresh));
  ASSERT_TRUE(fresh.Get());
  // This waiter makes a wrong hand-over visible: if the stale release counted, "next" would start
  // while `fresh` still holds the page.
  auto next = Use(*web, false, order, "next");
  testkit::Drain();
  web->releaseExclusiveAccess(oldSession);
  testkit::Drain();
  EXPECT_TRUE(web->isBusy());
  EXPECT_FALSE(next.Done());
  // The release with the current session's number is the one that passes the page on.
  web->releaseExclusiveAccess(*fresh.Get());
  ASSERT_TRUE(Finish(next));
  EXPECT_EQ(order, (std::vector<std::string>{"next starts", "next ends"}));
}

TEST_F(PageTest, AWaiterWhoseTaskWentIsSkipped) {
  StartedPage();
  auto held = web->acquireExclusiveAccess();
  ASSERT_TRUE(Finish(held));
  std::vector<std::string> order;
  // The task is on the heap so that the test can destroy it while it is suspended in the queue.
  auto gone = std::make_unique<Task<platform::Result<int>>>(Use(*web, false, order, "gone"));
  auto last = Use(*web, false, order, "last");
  gone.reset();  // its caller gave up while it waited
  web->releaseExclusiveAccess(*held.Get());
  ASSERT_TRUE(Finish(last));
  // The release must pass over the dead entry and wake the next live one; stopping at it would
  // leave "last" waiting and the page held.
  EXPECT_EQ(order, (std::vector<std::string>{"last starts", "last ends"}));
  EXPECT_FALSE(web->isBusy());
}

TEST_F(PageTest, ParkMovesOnlyFromAChatPageWhileNoWindowShowsIt) {
  StartedPage();
  struct Case {
    const char* url;
    bool window;
    bool moves;
  };
  // Parking needs both a chat address, with or without "e2ee" and the trailing slash, and no
  // window on the page. The last case has a chat address and stays only because the window shows
  // it.
  const Case cases[] = {{"https://web.test/messages/e2ee/t/5/", false, true},
                        {"https://web.test/messages/t/5", false, true},
                        {"https://web.test/messages/new/", false, false},
                        {"https://web.test/settings/", false, false},
                        {"https://web.test/messages/e2ee/t/5/", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + std::string(c.window ? " (window shown)" : ""));
    page->url = c.url;
    page->windowVisible = c.window;
    // With "false" the link is not found, so parking falls back to a load, and a move can be
    // counted in `loads`.
    page->answer("link_click", "false");
    logs.clear();
    size_t loads = page->loads.size();
    auto parking = web->park();
    ASSERT_TRUE(Finish(parking));
    EXPECT_EQ(page->loads.size(), loads + (c.moves ? 1 : 0));
    if (c.moves) {
      EXPECT_EQ(logs, std::vector<std::string>{"WebSync: parked at /messages/new/"});
    } else {
      EXPECT_TRUE(logs.empty());
    }
    page->windowVisible = false;
  }
}

// ---- navigation ----

TEST_F(PageTest, NavigateClicksLoadsOrLeavesThePage) {
  // Loads stay open until finishLoad, so that the cases below can see navigate wait for them.
  prepare = [](ScriptedPageBackend& p) { p.finishLoadsAtOnce = false; };
  auto start = web->start(false);
  ASSERT_TRUE(testkit::RunUntil([&] { return page && !page->loads.empty(); }));
  page->finishLoad();
  ASSERT_TRUE(Finish(start));
  struct Case {
    const char* name;
    std::string at;
    std::string path;
    bool fresh;
    const char* linked;      // the link-click script's answer; none when it must not run
    const char* load;        // the URL loaded, none when nothing is
    const char* builtIn;     // the script run, none when none
  };
  const Case cases[] = {
      {"same path without the trailing slash", "https://web.test/messages/t/9", "/messages/t/9/", false, nullptr,
       nullptr, nullptr},
      {"same path, fresh", "https://web.test/messages/t/9", "/messages/t/9/", true, nullptr,
       "https://web.test/messages/t/9/", nullptr},
      {"a linked path", "https://web.test/messages/new/", "/messages/t/9/", false, "true", nullptr, "link_click"},
      {"an unlinked path", "https://web.test/messages/new/", "/messages/t/8/", false, "false",
       "https://web.test/messages/t/8/", "link_click"},
      {"a request", "https://web.test/messages/new/", "/messages/requests/t/7/", false, nullptr, nullptr,
       "open_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page->url = c.at;
    page->calls.clear();
    page->scripts.clear();
    if (c.linked) page->answer("link_click", c.linked);
    page->answer("open_request", "true");
    size_t loads = page->loads.size();
    auto go = web->navigate(c.path, c.fresh);
    testkit::Drain();
    if (c.load) {
      ASSERT_EQ(page->loads.size(), loads + 1);
      EXPECT_EQ(page->loads.back(), c.load);
      EXPECT_FALSE(go.Done()) << "waits for the load";
      page->finishLoad();
    } else {
      EXPECT_EQ(page->loads.size(), loads);
    }
    ASSERT_TRUE(Finish(go));
    auto called = page->builtInsCalled();
    if (c.builtIn) {
      ASSERT_EQ(called.size(), 1u);
      EXPECT_EQ(called[0], c.builtIn);
      EXPECT_EQ(std::get<std::string>(page->calls[0].arguments.at(0).second), c.path) << "given as an argument";
      EXPECT_EQ(page->calls[0].world, ScriptWorld::isolated);
    } else {
      EXPECT_TRUE(called.empty());
    }
  }
}

TEST_F(PageTest, ARequestThatIsNotListedIsLogged) {
  StartedPage();
  page->answer("open_request", "false");
  auto open = web->openRequest("/messages/requests/t/7/", false);
  ASSERT_TRUE(Finish(open));
  EXPECT_EQ(logs.back(), "WebSync: /messages/requests/t/7/ isn't on Zedadorad web's Requests list");
  size_t loads = page->loads.size();
  auto fresh = web->openRequest("/messages/requests/t/7/", true);
  // A fresh open loads the Requests list and not the request's own address; the request is then
  // looked for on that list.
  ASSERT_TRUE(Finish(fresh));
  EXPECT_EQ(page->loads.size(), loads + 1);
  EXPECT_EQ(page->loads.back(), "https://web.test/messages/requests/");
}

TEST_F(PageTest, EvaluateDecodesTheTextOrFails) {
  StartedPage();
  struct Theme {
    std::string color;
    static auto ModelFields() { return std::tuple{model::Field("color", &Theme::color)}; }
  };
  // No value at all is how the web view reports a result that is not a text; it is different from
  // the text "null" below.
  page->scripts["number"] = [](const ScriptCall&) -> ScriptResult { return std::nullopt; };
  page->scripts["throws"] = [](const ScriptCall&) -> ScriptResult { return platform::Fail("Error: boom"); };
  page->answer("true", "true");
  page->answer("null", "null");
  page->answer("theme", R"({"color":"#fff"})");
  page->answer("shape", R"({"color":1})");

  auto yes = web->evaluate<bool>("true");
  ASSERT_TRUE(Finish(yes));
  ASSERT_TRUE(yes.Get());
  EXPECT_TRUE(*yes.Get());
  // The result has two layers: the outer one tells whether the script and the decoding worked, the
  // inner one whether there was a value. JSON null is therefore a success without a theme.
  auto none = web->evaluate<std::optional<Theme>>("null");
  ASSERT_TRUE(Finish(none));
  ASSERT_TRUE(none.Get());
  EXPECT_FALSE(*none.Get());
  auto theme = web->evaluate<std::optional<Theme>>("theme");
  ASSERT_TRUE(Finish(theme));
  ASSERT_TRUE(theme.Get() && *theme.Get());
  EXPECT_EQ((*theme.Get())->color, "#fff");

  struct Failing {
    const char* script;
    const char* error;
  };
  for (const auto& f : {Failing{"number", kNoJSON}, Failing{"throws", "Error: boom"}}) {
    auto run = web->evaluate<bool>(f.script);
    ASSERT_TRUE(Finish(run));
    ASSERT_FALSE(run.Get());
    EXPECT_EQ(run.Get().error().Text(), f.error);
  }
  auto shape = web->evaluate<Theme>("shape");
  ASSERT_TRUE(Finish(shape));
  ASSERT_FALSE(shape.Get()) << "the decoder's error";
  // Decoding the same text directly gives the expected error, so the test does not depend on the
  // decoder's wording.
  auto direct = model::Decode<Theme>(R"({"color":1})");
  EXPECT_EQ(shape.Get().error().Text(), direct.error().Text());
}

// ---- the restore window ----

struct RestoreTest : PageTest {
  // Opens the restore window on a started page; the PIN prompt answers from `prompt`.
  void OpenWindow() {
    // A failed ASSERT in this helper ends only the helper and not the test that called it.
    StartedPage();
    page->answer("open_chat", "true");
    // The script reads `prompt` at each call, so Tick can change the answer between two checks
    // without scripting it again.
    page->scripts["pin_prompt"] = [this](const ScriptCall&) -> ScriptResult {
      ++checks;
      return std::string(prompt ? "true" : "false");
    };
    auto show = web->start(true);
    ASSERT_TRUE(Finish(show));
    ASSERT_TRUE(show.Get());
    ASSERT_TRUE(page->windowVisible);
    web->onRestoreFinished = [this] { ++finished; };
  }
  // One tick of the watch, and its check answered.
  void Tick(bool shown) {
    prompt = shown;
    // The count from before the tick lets the wait below end only on a check made by this tick.
    int before = checks;
    env.advance(kRestoreWatchPeriod);
    ASSERT_TRUE(testkit::RunUntil([&] { return checks > before; }));
    // The check has been answered by now, but the watch may still have to act on it, for example
    // by closing the window.
    testkit::Drain();
  }
  std::vector<std::string> WatchLogs() const {
    std::vector<std::string> out;
    for (const auto& l : logs) {
      if (l.find("PIN") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool prompt = false;
  int checks = 0;
  int finished = 0;
};

TEST_F(RestoreTest, ThePromptSeenThenMissingTwiceFinishesTheRestore) {
  OpenWindow();
  // The prompt is not looked for on opening; the first check comes one watch period later.
  EXPECT_EQ(page->builtInsCalled(), std::vector<std::string>{"open_chat"});
  Tick(true);
  Tick(false);
  EXPECT_TRUE(page->windowVisible) << "one miss is not enough";
  Tick(false);
  EXPECT_EQ(WatchLogs(), (std::vector<std::string>{"WebSync: PIN prompt shown",
                                                   "WebSync: PIN prompt gone, closing restore window"}));
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(page->windowVisible);
  EXPECT_FALSE(page->inWindow);
  EXPECT_FALSE(web->isWatchingRestore());
  EXPECT_EQ(windowClosings, 1);
}

TEST_F(RestoreTest, AFlickeringPromptDoesNotCloseTheWindow) {
  OpenWindow();
  // There are two misses here but never two in a row, so each sighting must set the count of
  // misses back to none. The prompt is seen four times and logged once.
  for (bool shown : {true, false, true, false, true, true}) Tick(shown);
  EXPECT_TRUE(page->windowVisible);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(WatchLogs(), std::vector<std::string>{"WebSync: PIN prompt shown"});
}

TEST_F(RestoreTest, APromptNeverShownLogsNothing) {
  OpenWindow();
  // Four misses are more than the two that end a restore, but they count only after the prompt has
  // been seen.
  for (int i = 0; i < 4; ++i) Tick(false);
  EXPECT_TRUE(page->windowVisible);
  EXPECT_TRUE(WatchLogs().empty());
}

TEST_F(RestoreTest, NoChatToOpenIsLoggedAndASecondShowKeepsTheWatch) {
  StartedPage();
  page->answer("open_chat", "false");
  page->answer("pin_prompt", "false");
  auto show = web->start(true);
  ASSERT_TRUE(Finish(show));
  EXPECT_EQ(logs.back(), "WebSync: no chat to open for the restore");
  // The number of timers with one watch running is the measure for the second show, which must not
  // add another.
  size_t pending = env.pendingTimers();
  auto again = web->start(true);
  ASSERT_TRUE(Finish(again));
  EXPECT_EQ(page->windowShows, 2);
  EXPECT_EQ(env.pendingTimers(), pending) << "the running watch goes on, not a second one";
}

TEST_F(RestoreTest, ClosedByTheUserNoCallbackAndThePageBackInItsHost) {
  ORVANE_WIDGET_TEST();
  // The box is local to the test body, so it is destroyed before TearDown stops the page.
  Gtk::Box pane;
  host = &pane;
  OpenWindow();
  EXPECT_EQ(page->host, nullptr);
  Tick(true);
  page->userClosesWindow();
  EXPECT_EQ(page->host, &pane) << "back in its host before the window hid";
  EXPECT_FALSE(web->isWatchingRestore());
  EXPECT_EQ(env.pendingTimers(), 1u) << "only the memory check is left";
  // A window closed by the user is not a finished restore, so only the window's own closing is
  // reported.
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(windowClosings, 1);
}

TEST_F(RestoreTest, AttachWhileTheWindowShowsRecordsTheHostOnly) {
  ORVANE_WIDGET_TEST();
  Gtk::Box first, second;
  // This is the host that the chat pane reports, while attach below records one in the page
  // itself. The reported host is cleared later to show the recorded one being used.
  host = &first;
  OpenWindow();
  web->attach(&second);
  EXPECT_TRUE(page->inWindow);
  EXPECT_EQ(web->invisibleHost(), &second);
  host = nullptr;  // no pane hosts now: the recorded host takes the page
  page->userClosesWindow();
  EXPECT_EQ(page->host, &second);
  web->attach(&first);
  EXPECT_EQ(page->host, &first) << "moves at once while no window shows it";
}

TEST_F(RestoreTest, AResetClosesTheWindowAndStopsTheWatch) {
  OpenWindow();
  Tick(true);
  auto reset = web->resetSession(false);
  ASSERT_TRUE(Finish(reset));
  EXPECT_FALSE(page->windowVisible);
  EXPECT_FALSE(web->isWatchingRestore());
  // A reset ends the watch without reporting a finished restore, even though the prompt had been
  // seen.
  EXPECT_EQ(finished, 0);
}

}  // namespace
}  // namespace app::web
