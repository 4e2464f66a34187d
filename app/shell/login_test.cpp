#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <coroutine>
#include <gtkmm.h>

#include "app/shell/login_rules.h"
#include "app/shell/login_window.h"
#include "testkit/deadline.h"
#include "testkit/http_server.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::shell {
namespace {

using Map = std::map<std::string, std::string>;

TEST(LoginRules, ServiceCookieDomain) {
  struct Case {
    const char* domain;
    bool ours;
  } cases[] = {
      {"duduvuzi.com", true},       {".duduvuzi.com", true},          {"www.duduvuzi.com", true},
      {".WWW.Duduvuzi.COM", true},  {"evil-duduvuzi.com", false},     {".evil-duduvuzi.com", false},
      {"duduvuzi.com.evil", false}, {"xduduvuzi.com", false},         {"com", false},
      {"", false},                  {"a.b.duduvuzi.com", true},       {"duduvuzi.co", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServiceCookieDomain(c.domain, "duduvuzi.com"), c.ours) << c.domain;
}

TEST(LoginRules, HandOverOnceWithAllOfTheServicesCookies) {
  std::vector<WebCookie> foreign = {{"c_user", "evil", "evil-duduvuzi.com"}, {"xs", "evil", "other.example"}};
  std::vector<WebCookie> half = {{"c_user", "1", ".duduvuzi.com"}};
  std::vector<WebCookie> full = {{"c_user", "1", ".duduvuzi.com"},
                                 {"datr", "d1", "www.duduvuzi.com"},
                                 {"xs", "old", ".duduvuzi.com"},
                                 {"xs", "new", ".duduvuzi.com"},  // later wins
                                 {"sb", "x", "evil-duduvuzi.com"}};
  CookieHandOver h;
  EXPECT_FALSE(h.Offer(foreign, "duduvuzi.com"));  // other domains' c_user and xs never count
  EXPECT_FALSE(h.Offer(half, "duduvuzi.com"));
  EXPECT_FALSE(h.didSubmit());
  auto got = h.Offer(full, "duduvuzi.com");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Map{{"c_user", "1"}, {"datr", "d1"}, {"xs", "new"}}));
  EXPECT_TRUE(h.didSubmit());
  EXPECT_FALSE(h.Offer(full, "duduvuzi.com"));  // once
  h.setDidSubmit(false);                        // a failed login
  EXPECT_TRUE(h.Offer(full, "duduvuzi.com"));
}

TEST(LoginRules, NavigationTable) {
  LoginSettings s;
  const std::string core = "CoreAgent/1";
  using D = NavigationDecision;
  struct Case {
    const char* name;
    NavigationRequest req;
    std::string current;
    std::optional<std::string> core;
    D want;
  } cases[] = {
      {"sub-frame", {true, "https://accounts.google.com/signin/rejected", "GET"}, "x", core, D{}},
      {"no url", {false, std::nullopt, "GET"}, "x", core, D{}},
      {"service page takes the core's agent", {false, "https://www.duduvuzi.com/login/", "GET"}, "x", core,
       D{true, core, false, false}},
      {"agent already set", {false, "https://www.duduvuzi.com/", "GET"}, core, core, D{}},
      {"no core agent", {false, "https://www.duduvuzi.com/", "GET"}, "x", std::nullopt, D{}},
      {"google GET reloads with Safari", {false, "https://accounts.google.com/o/oauth2", "GET"}, core, core,
       D{false, kSafariUserAgent, true, false}},
      {"google without method reloads", {false, "https://GOOGLE.com/x", std::nullopt}, core, core,
       D{false, kSafariUserAgent, true, false}},
      {"google POST is allowed", {false, "https://accounts.google.com/x", "POST"}, core, core,
       D{true, kSafariUserAgent, false, false}},
      {"google after the switch", {false, "https://accounts.google.com/x", "GET"}, kSafariUserAgent, core, D{}},
      {"rejected", {false, "https://accounts.google.com/v3/signin/rejected?x=1", "GET"}, kSafariUserAgent, core,
       D{false, std::nullopt, false, true}},
      {"not google at a dot boundary", {false, "https://notgoogle.com/x", "GET"}, "x", core,
       D{true, core, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideNavigation(c.req, c.current, c.core, s), c.want) << c.name;
}

// Resumes a waiting coroutine when the test opens it. The awaiter only points
// at the gate, so it may be copied into the coroutine frame.
struct LoginGate {
  std::coroutine_handle<> waiting;
  bool open = false;
  struct Awaiter {
    LoginGate* gate;
    bool await_ready() const noexcept { return gate->open; }
    void await_suspend(std::coroutine_handle<> h) noexcept { gate->waiting = h; }
    void await_resume() const noexcept {}
  };
  Awaiter Wait() { return Awaiter{this}; }
  void Open() {
    open = true;
    if (auto h = std::exchange(waiting, {})) h.resume();
  }
};

// A loopback login page that sets the session cookies: the service's
// cookies are handed over once, a cookie of another domain never, and after
// the owner clears didSubmit the next navigation hands them over again.
TEST(LoginWindow, HandsOverTheServicesCookiesOnce) {
  ORVANE_WIDGET_TEST();
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // bubblewrap refuses root
  testkit::HTTPServer server({.tls = false});
  server.SetHandler([](const testkit::RecordedRequest& r) {
    if (r.path == "/login/") {
      return testkit::Reply(200, "<html><body>login</body></html>",
                            {{"Content-Type", "text/html"},
                             {"Set-Cookie", "c_user=42; Path=/"},
                             {"Set-Cookie", "xs=s3cret; Path=/"},
                             {"Set-Cookie", "datr=d; Path=/"}});
    }
    return testkit::Reply(200, "<html><body>next</body></html>", {{"Content-Type", "text/html"}});
  });

  LoginSettings settings{server.Origin(), "127.0.0.1", "google.test"};
  LoginGate gate;
  LoginWindowController::Options options;
  options.settings = settings;
  options.userAgent = [&gate]() -> platform::mainloop::Task<std::optional<std::string>> {
    auto wait = gate.Wait();
    co_await wait;
    co_return std::string("OrvaneCoreAgent/1.0");
  };
  std::vector<Map> handed;
  LoginWindowController login([&](const Map& m) { handed.push_back(m); }, options);
  login.window().present();
  auto* view = WEBKIT_WEB_VIEW(login.webView());

  // A cookie of another domain, named like a session cookie, in the same store.
  WebKitNetworkSession* session = webkit_web_view_get_network_session(view);
  SoupCookie* foreign = soup_cookie_new("xs", "evil", "other.test", "/", 3600);
  bool added = false;
  webkit_cookie_manager_add_cookie(
      webkit_network_session_get_cookie_manager(session), foreign, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, nullptr);
        *static_cast<bool*>(p) = true;
      },
      &added);
  soup_cookie_free(foreign);
  ASSERT_TRUE(testkit::RunUntil([&] { return added; }));
  gate.Open();  // now the page loads

  int finished = 0;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(p);
                   }),
                   &finished);
  ASSERT_TRUE(testkit::RunUntil([&] { return !handed.empty(); }, 2 * testkit::kWaitDeadline))
      << "requests " << server.Requests().size() << " finished " << finished << " uri "
      << (webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "-");
  EXPECT_EQ(handed[0], (Map{{"c_user", "42"}, {"datr", "d"}, {"xs", "s3cret"}}));
  EXPECT_TRUE(login.didSubmit());
  EXPECT_EQ(login.statusText(), "Logged in, connecting…");
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/login/");
  EXPECT_EQ(requests[0].Header("User-Agent"), "OrvaneCoreAgent/1.0");

  // Let the first page finish, then navigate again: the cookies are not read again.
  ASSERT_TRUE(testkit::RunUntil([&] { return finished >= 1; }, testkit::kWaitDeadline));
  webkit_web_view_load_uri(view, (server.Origin() + "/next").c_str());
  ASSERT_TRUE(testkit::RunUntil([&] { return finished >= 2; }, testkit::kWaitDeadline));
  testkit::Drain();
  EXPECT_EQ(handed.size(), 1u);

  // The core refused them: the owner clears the flag, the next navigation hands over again.
  login.setDidSubmit(false);
  login.setStatus("Login failed: bad session", true);
  EXPECT_TRUE(login.statusIsFailure());
  webkit_web_view_load_uri(view, (server.Origin() + "/next?again").c_str());
  ASSERT_TRUE(testkit::RunUntil([&] { return handed.size() == 2; }, testkit::kWaitDeadline));
  EXPECT_EQ(handed[1], handed[0]);
  EXPECT_FALSE(login.statusIsFailure());
}

// The login page cannot be loaded (nothing listens at the site): the window
// says so with the site's name and a Try Again button, in place of WebKit's
// error text, and logs each failure; Try Again, or the network coming back,
// loads the page again.
TEST(LoginWindow, AnUnreachableSiteShowsTryAgain) {
  ORVANE_WIDGET_TEST();
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // bubblewrap refuses root
  std::string origin;
  {
    testkit::HTTPServer server({.tls = false});
    origin = server.Origin();
  }  // closed: its port refuses connections now
  LoginWindowController::Options options;
  options.settings = LoginSettings{origin, "127.0.0.1", "google.test"};
  std::vector<std::string> logged;
  options.log = [&](const std::string& line) { logged.push_back(line); };
  options.watchNetwork = false;  // the test plays the monitor
  LoginWindowController login([](const Map&) {}, options);
  login.window().present();
  EXPECT_FALSE(login.showsUnreachable());
  ASSERT_TRUE(testkit::RunUntil([&] { return login.showsUnreachable(); }, 2 * testkit::kWaitDeadline));
  EXPECT_EQ(login.unreachableText(), "Can't reach " + origin.substr(std::string("http://").size()) +
                                         ". Check your connection.");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Login: couldn't load " + origin + "/login/: ")) << logged[0];
  EXPECT_FALSE(login.didSubmit());

  // Try Again is busy while the page is asked for again; the window keeps
  // saying why until the page comes or fails again (it fails again).
  EXPECT_FALSE(login.isTrying());
  login.tryAgain();
  EXPECT_TRUE(login.isTrying());
  EXPECT_TRUE(login.showsUnreachable());
  login.tryAgain();  // a press while busy does nothing
  ASSERT_TRUE(testkit::RunUntil([&] { return logged.size() == 2; }, 2 * testkit::kWaitDeadline));
  EXPECT_TRUE(login.showsUnreachable());
  EXPECT_FALSE(login.isTrying());

  // The network monitor tells of a network: the page is loaded again by itself.
  login.networkChanged(false);
  EXPECT_FALSE(login.isTrying());
  login.networkChanged(true);
  EXPECT_TRUE(login.isTrying());
  ASSERT_TRUE(testkit::RunUntil([&] { return logged.size() == 3; }, 2 * testkit::kWaitDeadline));
  EXPECT_FALSE(login.isTrying());
  testkit::Drain();
  EXPECT_EQ(logged.size(), 3u);
}

TEST(LoginRules, UnreachableTextNamesTheSite) {
  struct Case {
    const char* site;
    const char* want;
  } cases[] = {
      {"https://www.duduvuzi.com", "Can't reach www.duduvuzi.com. Check your connection."},
      {"http://127.0.0.1:8080", "Can't reach 127.0.0.1:8080. Check your connection."},
      {"https://www.duduvuzi.com/sub", "Can't reach www.duduvuzi.com. Check your connection."},
  };
  for (const auto& c : cases) {
    LoginSettings s;
    s.siteURL = c.site;
    EXPECT_EQ(UnreachableText(s), c.want) << c.site;
  }
}

}  // namespace
}  // namespace app::shell
