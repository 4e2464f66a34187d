// The web module's page in WebKit under the test display, on loopback
// fixture pages: the module loads, the session's cookies land in the page's
// store as the page keeps them, scripts run with their arguments in the
// app's isolated world, the Requests flow finds a request under another tab,
// script messages count only with the token from the top page (the host
// rule is in web_settings_test.cpp),
// and the hidden page stays out of reach of clicks and focus.
#include <gtest/gtest.h>
#include <unistd.h>
#include <adwaita.h>
#include <webkit/webkit.h>

#include <boost/asio/post.hpp>

#include <mutex>

#include <gtkmm/button.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include "app/chat/support_views.h"
#include "app/web/call_manager.h"
#include "app/web/web_chat_importer.h"
#include "app/web/web_theme_reader.h"
#include "app/web/web_module.h"
#include "app/web/web_process_memory.h"
#include "app/web/webkit_page_fixture.h"
#include "platform/mainloop/lifetime.h"
#include "testkit/fake_websocket_server.h"
#include "testkit/http_server.h"
#include "testkit/test_ca.h"
#include "testkit/webkit_leak_check.h"
#include "testkit/widget_test.h"

namespace app::web {
namespace {

using testkit::Drain;
using testkit::RunUntil;

// A small web client: every /messages/ path renders from the address, on
// load and on a history pop. The Requests list has three tabs; request 42 is
// listed only under the second.
constexpr char kClientPage[] = R"(<!doctype html><html><body>
<a id="chat" href="/messages/t/9/">chat</a>
<div id="tabs"></div><div id="list"></div>
<script>
window.pageSecret = 7;
window.clicks = [];
const lists = [["/messages/requests/t/1/"], ["/messages/requests/t/42/"], ["/messages/requests/t/3/"]];
function showList(i) {
  document.getElementById('list').innerHTML = lists[i].map((h) => '<a href="' + h + '">request</a>').join('');
  for (const a of document.querySelectorAll('#list a')) {
    a.addEventListener('click', (e) => { e.preventDefault(); history.pushState({}, '', a.getAttribute('href')); });
  }
}
function render() {
  if (!location.pathname.startsWith('/messages/requests')) return;
  const tabs = document.getElementById('tabs');
  if (tabs.children.length) return;
  ['one', 'two', 'three'].forEach((name, i) => {
    const t = document.createElement('div');
    t.setAttribute('role', 'tab');
    t.textContent = name;
    t.addEventListener('click', () => { window.clicks.push(name); showList(i); });
    tabs.appendChild(t);
  });
}
document.getElementById('chat').addEventListener('click', (e) => {
  e.preventDefault();
  history.pushState({}, '', '/messages/t/9/');
});
window.addEventListener('popstate', render);
render();
</script></body></html>)";

// A frame of another origin that posts, forged, to the test handler and then says so.
constexpr char kFramePage[] = R"(<!doctype html><html><body><script>
window.webkit.messageHandlers.test.postMessage({token: 'guess', body: 'from a frame'});
fetch('/frame-posted');
</script></body></html>)";

// ---- the call scripts ----

// A chat page of the web client for the call scripts: `n` header buttons in
// the main area (the audio call icon on the first when `icon=audio`), a
// button with the audio icon in the message log and one below the header,
// and a call dialog whose "Accept" the call hook has marked 1.
constexpr char kCallPage[] = R"(<!doctype html><html><body style="margin:0">
<div role="main"><div id="header" style="height:50px"></div>
<div style="height:400px"></div>
<div role="log"><div role="button" aria-label="log" id="inlog"><svg width="10" height="10"><path d="M4.776 1.111"/></svg></div></div>
<div role="button" aria-label="low" id="low"><svg width="10" height="10"><path d="M4.776 1.111"/></svg></div></div>
<div role="dialog"><div role="button" id="accept" data-orvane-call-button="1">Accept</div></div>
<script>
window.clicked = [];
document.addEventListener('click', (e) => {
  const b = e.target.closest('[role="button"]');
  if (b) window.clicked.push(b.id);
}, true);
const query = new URLSearchParams(location.search);
const n = Number(query.get('n') || 0);
const header = document.getElementById('header');
for (let i = 0; i < n; i++) {
  const b = document.createElement('span');
  b.setAttribute('role', 'button');
  b.setAttribute('aria-label', 'b' + i);
  b.id = 'b' + i;
  const d = i === 0 && query.get('icon') === 'audio' ? 'M4.776 1.111 L2 2' : 'M1 1 L2 2';
  b.innerHTML = '<svg width="10" height="10"><path d="' + d + '"/></svg>';
  header.appendChild(b);
}
</script></body></html>)";


// ---- the call hook ----

// The web client's signalling socket: accepts "/ws/rpsignaling" and sends
// what the test queues.
class SignalSession : public testkit::FakeWebSocketSession {
 public:
  using FakeWebSocketSession::FakeWebSocketSession;

 protected:
  int OnUpgrade(testkit::ServerWebSocket::Request request) override {
    return request.target.find("/ws/rpsignaling") == std::string::npos ? 404 : 0;
  }
  bool OnMessage(bool, std::string) override { return true; }
  void OnClientClose(uint16_t, std::string) override {}
};

class SignalServer : public testkit::FakeWebSocketServer {
 public:
  SignalServer() { Start(); }
  ~SignalServer() override { Stop(); }
  void Send(std::string data, bool binary) {
    boost::asio::post(IO(), [this, data = std::move(data), binary] {
      if (auto s = Latest()) s->Queue({testkit::FakeWebSocketSession::out::kMessage, binary, data, 0});
    });
  }

 protected:
  std::shared_ptr<testkit::FakeWebSocketSession> NewSession(boost::asio::ip::tcp::socket socket, int) override {
    return std::make_shared<SignalSession>(*this, std::move(socket));
  }
};

// A page that opens the signalling socket given as `ws`, counts its frames,
// shows a two-button dialog from the start and adds dialogs on demand, or as
// soon as a text frame starting with "dialog" comes; labelled buttons lie in
// its navigation, its main area and outside them.
constexpr char kHookPage[] = R"(<!doctype html><html><body>
<div role="dialog" id="old"><button>Yes</button><button>No</button></div>
<div role="navigation"><div role="button" aria-label="Chats">c</div></div>
<div role="main"><div role="button" aria-label="Audio call">a</div></div>
<div role="button" aria-label="Settings">s</div>
<div role="button" aria-label="Hidden" style="display:none">h</div>
<div role="button" aria-label="A label of forty-five characters, cut at 40">l</div>
<script>
window.frameCount = 0;
const socket = new WebSocket(new URLSearchParams(location.search).get('ws'));
socket.addEventListener('open', () => { window.open_ = true; });
socket.addEventListener('message', (event) => {
  window.frameCount++;
  if (typeof event.data === 'string' && event.data.startsWith('dialog')) {
    window.addDialog('call', [['Accept', 'rgb(20, 200, 20)'], ['Decline', 'rgb(220, 40, 40)']]);
  }
});
window.addDialog = (id, buttons) => {
  const d = document.createElement('div');
  d.setAttribute('role', 'dialog');
  d.id = id;
  d.innerHTML = '<span>Ada Lovelace</span> <img src="https://pic.test/a.jpg" width="4" height="4">' +
    buttons.map(([label, colour]) => '<div role="button" style="background:' + colour + '">' + label + '</div>').join('');
  document.body.appendChild(d);
};
</script></body></html>)";


// ---- the chat-list, member and theme scripts ----

// The web client's chat list: a plain chat (counted, no row); an encrypted
// chat with picture, emoji drawn as an image, snippet and time; an encrypted
// chat seen first empty and later fuller; one without time and picture.
constexpr char kChatListPage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div role="grid">
<div role="row"><a href="/messages/t/1/"><span dir="auto">Plain</span></a></div>
<div role="row"><a href="/messages/e2ee/t/2/"><img src="/pictures/ada.jpg" width="4" height="4">
  <span dir="auto"><span>Ada </span><img alt="🙂" width="4" height="4"></span><span dir="auto">  </span>
  <span dir="auto">hello <b>there</b></span><abbr aria-label="5 minutes">5m</abbr></a></div>
<div role="row"><a href="/messages/e2ee/t/3/"></a></div>
<div role="row"><a href="/messages/e2ee/t/4/"><span dir="auto">Bob</span><abbr>1h</abbr></a></div>
<div role="row"><a href="/messages/e2ee/t/3/"><span dir="auto">Cy</span><span dir="auto">yo</span></a></div>
<div role="row"><a href="/messages/e2ee/t/x/"><span dir="auto">No digits</span></a></div>
</div></body></html>)";

// A long list in a scrolling box: 10 chats at first, 10 more each time it is
// scrolled to its end, up to 60.
constexpr char kLongListPage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">
<div id="box" style="height:200px;overflow-y:auto"><div role="grid" id="grid"></div></div>
<script>
let shown = 0;
const grid = document.getElementById('grid');
function more() {
  for (let i = 0; i < 10 && shown < 60; i++, shown++) {
    const row = document.createElement('div');
    row.setAttribute('role', 'row');
    row.style.height = '40px';
    const kind = shown % 2 ? 'e2ee/t/' : 't/';
    row.innerHTML = '<a href="/messages/' + kind + (100 + shown) + '/"><span dir="auto">chat ' + shown + '</span></a>';
    grid.appendChild(row);
  }
}
more();
const box = document.getElementById('box');
// Polled rather than on "scroll": a page that is not drawn gets no scroll events.
setInterval(() => {
  if (box.scrollTop > 0 && box.scrollTop + box.clientHeight >= box.scrollHeight - 5) more();
}, 20);
</script></body></html>)";

// A chat list whose encrypted chat 55 opens on click; `?header=` says which
// links its header shows, and a message in its log always links a profile.
constexpr char kMemberPage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div role="grid"><div role="row"><a id="chat" href="/messages/e2ee/t/55/">chat</a></div>
<div role="row"><a href="/messages/t/9/">plain</a></div></div>
<div id="main"></div>
<script>
const header = new URLSearchParams(location.search).get('header') || '';
const links = {
  one: '<a href="/100001/">Ada</a><a href="/100001">Ada again</a>',
  profile: '<a href="https://other.test/profile.php?id=100003&x=1">Ada</a>',
  none: '<a href="/messages/t/9/">back</a>',
  several: '<a href="/100001/">Ada</a><a href="/100002/">Bob</a>',
};
document.getElementById('chat').addEventListener('click', (e) => {
  e.preventDefault();
  history.pushState({}, '', '/messages/e2ee/t/55/');
  setTimeout(() => {
    document.getElementById('main').innerHTML = '<div role="main"><header>' + (links[header] || '') +
      '</header><div role="log"><a href="/profile.php?id=100666">in a message</a><a href="/100777/">too</a></div></div>';
  }, 30);
});
</script></body></html>)";

// A chat page for the theme script: the bubble element's custom properties,
// a text box and buttons on its line, from the query (`?gradient=`, `?solid=`,
// `?emoji=` (none: no image), `?box=0`: no text box).
constexpr char kThemePage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">
<div role="main" id="main"></div>
<script>
const q = new URLSearchParams(location.search);
const main = document.getElementById('main');
const bubble = document.createElement('div');
let style = '--chat-outgoing-message-bubble-background-color: ' + (q.get('solid') || '') + ';';
if (q.get('gradient')) style += ' --chat-outgoing-message-background-gradient: ' + q.get('gradient') + ';';
bubble.setAttribute('style', style);
bubble.textContent = 'bubble';
main.appendChild(bubble);
const line = document.createElement('div');
line.style.display = 'flex';
if (q.get('box') !== '0') {
  line.innerHTML = '<div role="textbox" style="width:200px;height:30px">text</div>' +
    '<div role="button" style="width:30px;height:30px"><img alt="👍" width="10" height="10"></div>' +
    '<div role="button" style="width:30px;height:30px">' +
    (q.get('emoji') ? '<img alt="' + q.get('emoji') + '" width="10" height="10">' : '<svg width="10" height="10"></svg>') +
    '</div>';
}
main.appendChild(line);
const below = document.createElement('div');
below.innerHTML = '<div role="button" style="width:30px;height:30px;margin-left:300px;margin-top:40px"><img alt="❌"></div>';
main.appendChild(below);
</script></body></html>)";


struct WebKitPageTest : WebKitPageFixture {
  void SetUp() override {
    if (testkit::kUnderThreadSanitizer) GTEST_SKIP() << "GTK and WebKit are not instrumented";
    ASSERT_TRUE(PrepareWebKit());
    server.SetHandler([this](const testkit::RecordedRequest& r) {
      {
        std::lock_guard lock(mu);
        paths.push_back(r.path);
      }
      std::string body = kClientPage;
      if (r.path.starts_with("/frame-page")) body = kFramePage;
      if (r.path.starts_with("/call-page")) body = kCallPage;
      if (r.path.starts_with("/hook-page")) body = kHookPage;
      if (r.path.starts_with("/chat-list")) body = kChatListPage;
      if (r.path.starts_with("/long-list")) body = kLongListPage;
      if (r.path.starts_with("/member-page")) body = kMemberPage;
      if (r.path.starts_with("/theme/")) body = kThemePage;
      if (r.path.starts_with("/no-grid")) body = "<!doctype html><html><body><a href=\"/messages/t/1/\">x</a></body></html>";
      if (r.path.starts_with("/with-frame")) {
        body = "<!doctype html><html><body><iframe src=\"" + server.URL("/frame-page", "localhost") +
               "\"></iframe></body></html>";
      }
      // One request per connection: the fixture server serves its connections one at a time.
      auto reply = testkit::Reply(200, body, {{"Content-Type", "text/html"}});
      reply.close = true;
      return reply;
    });
    settings = WebSettings{server.Origin(), "127.0.0.1", "media.test", {"locale"}};
    ASSERT_NO_FATAL_FAILURE(MakeWebKitPage());
    // The page lives in a chat pane's host slot of a shown window, as in the application.
    PresentInHostSlot(400, 300);
  }
  void TearDown() override {
    StopScriptedPage();
    for (auto* p : popups) g_object_unref(p);
    WebKitPageFixture::TearDown();
  }

  void Start() { StartPage(); }
  bool Requested(std::string_view path) {
    std::lock_guard lock(mu);
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
  // The text a script returned, as it stands.
  platform::Result<std::string> Raw(const std::string& script, ScriptArguments args = {}) {
    auto run = web->evaluateJSON(script, std::move(args));
    EXPECT_TRUE(RunUntil([&] { return run.Done(); }));
    if (!run.Done()) return platform::Fail("never answered");
    return std::move(run.Get());
  }
  template <class T>
  platform::Result<T> Evaluate(const std::string& script, ScriptArguments args = {},
                               ScriptWorld world = ScriptWorld::isolated) {
    auto run = web->evaluate<T>(script, std::move(args), world);
    EXPECT_TRUE(RunUntil([&] { return run.Done(); }));
    if (!run.Done()) return platform::Fail("never answered");
    return std::move(run.Get());
  }

  // Opens the call-hook page on `signal` and waits for its signalling socket.
  void OpenHookPage(const std::string& signalURL) {
    auto go = web->navigate("/hook-page?ws=" + signalURL, true);
    ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
    ASSERT_TRUE(RunUntil([&] { return InPage("return JSON.stringify(String(window.open_ === true));") == "true"; }));
  }
  // The text a script in the page's own world returned ("" when it failed).
  std::string InPage(const std::string& script) {
    auto r = Evaluate<std::string>(script, {}, ScriptWorld::page);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::string();
  }

  std::mutex mu;
  std::vector<std::string> paths;  // guarded by mu
  std::vector<WebKitWebView*> popups;  // opened by the page, kept until the end
};

TEST(WebModule, LoadsOnceAndRefusesAMissingFile) {
  EXPECT_FALSE(LoadWebModule("/nonexistent/orvane-web.so"));
  auto make = LoadWebModule(platform::loader::ProgramDirectory() / ORVANE_WEB_MODULE);
  ASSERT_TRUE(make) << make.error().Text();
  auto again = LoadWebModule(platform::loader::ProgramDirectory() / ORVANE_WEB_MODULE);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *make);
}

TEST_F(WebKitPageTest, TheSessionsCookiesAreStoredOutOfTheScriptsReach) {
  sessionCookies = R"({"c_user":"100","xs":"secret","locale":"hu_HU"})";
  Start();
  EXPECT_TRUE(Requested("/messages/new/"));
  auto read = webkit->cookies();
  ASSERT_TRUE(RunUntil([&] { return read.Done(); }));
  std::map<std::string, SessionCookie> stored;
  for (auto& c : read.Get()) stored[c.name] = c;
  struct Want {
    const char* name;
    const char* value;
    bool httpOnly;
  };
  for (const auto& w : {Want{"c_user", "100", true}, Want{"xs", "secret", true}, Want{"locale", "hu_HU", false}}) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(stored.contains(w.name));
    const auto& c = stored[w.name];
    EXPECT_EQ(c.value, w.value);
    EXPECT_EQ(c.domain, ".127.0.0.1");
    EXPECT_EQ(c.path, "/");
    EXPECT_TRUE(c.secure);
    EXPECT_EQ(c.httpOnly, w.httpOnly);
    EXPECT_TRUE(c.sameSiteLax);
    EXPECT_EQ(c.expires, kNow + kCookieLifetime);
  }
  auto visible = Evaluate<std::string>("return JSON.stringify(document.cookie);", {}, ScriptWorld::page);
  ASSERT_TRUE(visible) << visible.error().Text();
  EXPECT_EQ(visible->find("c_user"), std::string::npos) << *visible;
  EXPECT_EQ(visible->find("secret"), std::string::npos) << *visible;
}

TEST_F(WebKitPageTest, ScriptsRunInTheirWorldWithTheirArguments) {
  Start();
  struct Case {
    const char* name;
    const char* script;
    std::optional<bool> value;  // none: fails
    const char* error;
  };
  const Case cases[] = {
      {"a JSON text", "return JSON.stringify(true);", true, nullptr},
      {"a number", "return 1;", std::nullopt, kNoJSON},
      {"nothing", "return;", std::nullopt, kNoJSON},
      {"an awaited text", "await new Promise((r) => setTimeout(r, 1)); return 'false';", false, nullptr},
      {"a thrown error", "throw new Error('boom');", std::nullopt, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Evaluate<bool>(c.script);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
  }
  struct Shape {
    int64_t n = 0;
    static auto ModelFields() { return std::tuple{model::Field("n", &Shape::n)}; }
  };
  auto none = Evaluate<std::optional<Shape>>("return JSON.stringify(null);");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto wrong = Evaluate<Shape>("return JSON.stringify({n: 'x'});");
  EXPECT_FALSE(wrong);

  // Values reach the script as arguments, text that looks like code included.
  auto echoed = Evaluate<std::string>("return JSON.stringify(text + '|' + n + '|' + x);",
                                      {{"text", std::string("'); alert(1); ('")}, {"n", int64_t(5)}, {"x", 0.5}});
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(*echoed, "'); alert(1); ('|5|0.5");

  // The app's world does not see the page's globals; the page's world does.
  auto isolated = Evaluate<std::string>("return JSON.stringify(typeof window.pageSecret);");
  ASSERT_TRUE(isolated);
  EXPECT_EQ(*isolated, "undefined");
  auto page = Evaluate<std::string>("return JSON.stringify(typeof window.pageSecret);", {}, ScriptWorld::page);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "number");
  // The visibility script made the messages page a hidden, unfocused tab.
  auto hidden = Evaluate<std::string>(
      "return JSON.stringify([document.hidden, document.visibilityState, document.hasFocus()].join());", {},
      ScriptWorld::page);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, "true,hidden,false");
}

// A script still running when the page goes: its caller gets ErrGone in a
// later turn, and the page's half of the call ends with the page. (The module
// has its own copy of the libraries, so its ErrGone is told by its text.)
TEST_F(WebKitPageTest, AScriptStillRunningWhenThePageGoesEndsWithGone) {
  Start();
  auto never = webkit->call(ScriptCall{"", "await new Promise(() => {}); return 'x';", {}, ScriptWorld::isolated});
  testkit::Drain();
  ASSERT_FALSE(never.Done());
  web.reset();  // the shared page owns the view
  webkit = nullptr;
  EXPECT_FALSE(never.Done()) << "resumed in a later turn, not inside the page's destructor";
  ASSERT_TRUE(RunUntil([&] { return never.Done(); }));
  ASSERT_FALSE(never.Get());
  EXPECT_EQ(never.Get().error().Text(), platform::mainloop::ErrGone.Text());
}

TEST_F(WebKitPageTest, ARequestIsFoundUnderTheSecondTabAfterTheThirdWasTried) {
  Start();
  auto open = web->openRequest("/messages/requests/t/42/", false);
  ASSERT_TRUE(RunUntil([&] { return open.Done(); }));
  auto clicks = Evaluate<std::string>("return JSON.stringify(window.clicks.join() + ' ' + location.pathname);", {},
                                      ScriptWorld::page);
  ASSERT_TRUE(clicks);
  EXPECT_EQ(*clicks, "three,two /messages/requests/t/42/");
  EXPECT_EQ(logs, std::vector<std::string>{}) << "found: nothing logged";
  EXPECT_EQ(web->currentPath(), "/messages/requests/t/42/");

  // A linked path is clicked: the web client moves without a load.
  auto go = web->navigate("/messages/t/9/", false);
  ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
  ASSERT_TRUE(RunUntil([&] { return web->currentPath() == "/messages/t/9/"; }));
  EXPECT_FALSE(Requested("/messages/t/9/"));
}

TEST_F(WebKitPageTest, ScriptMessagesCountOnlyWithTheTokenFromTheTopPageOnTheSite) {
  std::vector<std::string> bodies;
  auto install = [&] {
    webkit->addMessageHandler("test", ScriptWorld::page, [&](const std::string& body) { bodies.push_back(body); });
    webkit->addMessagingScript("test", ScriptWorld::page,
                               "document.addEventListener('orvane-test', (e) => post(e.detail));");
  };
  prepare = nullptr;
  Start();
  install();
  // The scripts apply from the next load on.
  auto reload = web->reloadPage();
  ASSERT_TRUE(RunUntil([&] { return reload.Done(); }));
  auto say = [&](const std::string& detail) {
    auto r = Evaluate<bool>(
        "document.dispatchEvent(new CustomEvent('orvane-test', {detail})); return JSON.stringify(true);",
        {{"detail", detail}}, ScriptWorld::page);
    EXPECT_TRUE(r);
  };
  // A message that counts, after everything sent before it.
  auto fence = [&](const std::string& name) {
    say(name);
    ASSERT_TRUE(RunUntil([&] { return !bodies.empty() && bodies.back() == "\"" + name + "\""; })) << name;
  };

  say("main");
  fence("first fence");
  EXPECT_EQ(bodies, (std::vector<std::string>{"\"main\"", "\"first fence\""}));

  // Page scripts without the token.
  auto forged = Evaluate<bool>(
      "const h = window.webkit.messageHandlers.test;"
      "h.postMessage('plain'); h.postMessage({token: 'guess', body: 'forged'}); h.postMessage({body: 'no token'});"
      "return JSON.stringify(true);",
      {}, ScriptWorld::page);
  ASSERT_TRUE(forged);
  fence("second fence");
  EXPECT_EQ(bodies.size(), 3u) << bodies.back();

  // A frame of another origin.
  auto framed = web->navigate("/with-frame/", false);
  ASSERT_TRUE(RunUntil([&] { return framed.Done(); }));
  ASSERT_TRUE(RunUntil([&] { return Requested("/frame-posted"); }));
  auto back = web->navigate("/messages/new/", false);
  ASSERT_TRUE(RunUntil([&] { return back.Done(); }));
  fence("third fence");
  EXPECT_EQ(bodies.size(), 4u) << bodies.back();

  // A popup that shares the content manager: its own messaging script stays silent.
  g_signal_connect(GTK_WIDGET(webkit->view().gobj()), "create",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitNavigationAction*, gpointer data) -> GtkWidget* {
                     auto* popup = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, nullptr));
                     g_object_ref_sink(popup);
                     static_cast<std::vector<WebKitWebView*>*>(data)->push_back(popup);
                     return GTK_WIDGET(popup);
                   }),
                   &popups);
  auto opened = Evaluate<bool>("window.open('/messages/new/?popup'); return JSON.stringify(true);", {},
                               ScriptWorld::page);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(RunUntil([&] { return !popups.empty(); }));
  Gtk::Window popupWindow;  // shown like a call window
  gtk_window_set_child(popupWindow.gobj(), GTK_WIDGET(popups[0]));
  popupWindow.present();
  ASSERT_TRUE(RunUntil([&] { return Requested("/messages/new/?popup") && !webkit_web_view_is_loading(popups[0]); }));
  bool popupSaid = false;
  webkit_web_view_evaluate_javascript(
      popups[0], "document.dispatchEvent(new CustomEvent('orvane-test', {detail: 'popup'})); true", -1, nullptr,
      nullptr, nullptr,
      +[](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &popupSaid);
  ASSERT_TRUE(RunUntil([&] { return popupSaid; }));
  fence("fourth fence");
  EXPECT_EQ(bodies.size(), 5u) << bodies.back();
  gtk_window_set_child(popupWindow.gobj(), nullptr);
  popupWindow.destroy();
}

// A call window that shows the call's view and its page dialogs in a window of its own.
class ShownCallWindow : public CallWindow {
 public:
  void present() override {}
  void showFailure(const std::string&, const std::string&) override {}
  void close() override {
    if (onClose) onClose();
  }
  const void* webView() const override { return view; }
  void attach(Gtk::Widget& widget, const void* handle, std::function<void()>) override {
    view = handle;
    window.set_child(widget);
    window.present();
  }
  Gtk::Window* dialogParent() override { return &window; }
  ~ShownCallWindow() override {
    window.unset_child();
    window.destroy();
  }

  Gtk::Window window;
  const void* view = nullptr;
};

// A script run in a web view other than the page's own: done with its value as text, if any.
struct ViewScript {
  bool done = false;
  std::optional<std::string> value;
};
std::shared_ptr<ViewScript> StartIn(WebKitWebView* view, const std::string& script) {
  auto run = std::make_shared<ViewScript>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<ViewScript>> run(static_cast<std::shared_ptr<ViewScript>*>(data));
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr)) {
          char* text = jsc_value_to_string(v);
          (*run)->value = text;
          g_free(text);
          g_object_unref(v);
        }
        (*run)->done = true;
      },
      new std::shared_ptr<ViewScript>(run));
  return run;
}
std::optional<std::string> EvaluateIn(WebKitWebView* view, const std::string& script) {
  auto run = StartIn(view, script);
  EXPECT_TRUE(RunUntil([&] { return run->done; }));
  return run->value;
}

// The module's call parts wired through the call delegate: the hidden page's
// popup becomes a call view related to the hidden view (its session and user
// agent) and goes into the window the delegate gives once it is ready; the
// call page closing itself is reported; page dialogs are answered at once on
// the hidden page and shown as alerts on the call window.
TEST_F(WebKitPageTest, CallPopupsAndPageDialogsGoThroughTheCallDelegate) {
  Start();
  auto go = web->navigate("/messages/new/", false);
  ASSERT_TRUE(RunUntil([&] { return go.Done(); }));

  struct Asked {
    bool fromHiddenPage;
    std::string url;
  };
  std::vector<Asked> asked;
  std::vector<const void*> closed;
  auto call = std::make_unique<ShownCallWindow>();
  CallDelegate delegate;
  delegate.popup = [&](bool fromHiddenPage, const std::string& url, bool) -> CallWindow* {
    asked.push_back({fromHiddenPage, url});
    return fromHiddenPage ? call.get() : nullptr;
  };
  delegate.closed = [&](const void* view) { closed.push_back(view); };
  delegate.allowMedia = [](const void*, const std::string&) { return false; };
  delegate.windowOf = [&](const void* view) -> CallWindow* { return call && call->view == view ? call.get() : nullptr; };
  webkit->setCallDelegate(std::move(delegate));

  // The hidden page's alerts complete at once and its confirmations answer false.
  EXPECT_EQ(InPage("alert('hi'); return JSON.stringify(String(confirm('Sure?')));"), "false");

  ASSERT_TRUE(Evaluate<bool>("window.open('/messages/new/?call'); return JSON.stringify(true);", {}, ScriptWorld::page));
  ASSERT_TRUE(RunUntil([&] { return call->view != nullptr; }));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].fromHiddenPage);
  EXPECT_TRUE(asked[0].url.ends_with("/messages/new/?call")) << asked[0].url;
  auto* hidden = WEBKIT_WEB_VIEW(webkit->view().gobj());
  auto* callView = WEBKIT_WEB_VIEW(const_cast<void*>(call->view));
  EXPECT_EQ(webkit_web_view_get_network_session(callView), webkit_web_view_get_network_session(hidden));
  EXPECT_STREQ(webkit_settings_get_user_agent(webkit_web_view_get_settings(callView)),
               webkit_settings_get_user_agent(webkit_web_view_get_settings(hidden)));
  EXPECT_EQ(gtk_widget_get_root(GTK_WIDGET(callView)), GTK_ROOT(call->window.gobj()));
  // The call page has loaded its own document (not the popup's first empty one).
  ASSERT_TRUE(RunUntil([&] {
    const char* uri = webkit_web_view_get_uri(callView);
    return Requested("/messages/new/?call") && uri && std::string_view(uri).ends_with("/messages/new/?call") &&
           !webkit_web_view_is_loading(callView) && webkit_web_view_get_estimated_load_progress(callView) >= 1.0;
  }));

  // A confirmation on the call page: an alert on the call window; OK answers true.
  auto confirming = StartIn(callView, "confirm('Join the call?')");
  AdwMessageDialog* alert = nullptr;
  ASSERT_TRUE(RunUntil([&] {
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
      auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
      if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) alert = ADW_MESSAGE_DIALOG(w);
      g_object_unref(w);
    }
    return alert != nullptr;
  }));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), call->window.gobj());
  EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(alert)), "Join the call?");
  adw_message_dialog_response(alert, "ok");
  ASSERT_TRUE(RunUntil([&] { return confirming->done; }));
  EXPECT_EQ(confirming->value, "true");

  // A popup of the call page is asked for as not the hidden page's.
  EvaluateIn(callView, "window.open('/messages/new/?more'); true");
  ASSERT_TRUE(RunUntil([&] { return asked.size() == 2; }));
  EXPECT_FALSE(asked[1].fromHiddenPage);

  // The call page closes itself.
  EvaluateIn(callView, "window.close(); true");
  ASSERT_TRUE(RunUntil([&] { return !closed.empty(); }));
  EXPECT_EQ(closed, std::vector<const void*>{callView});
  call.reset();
  Drain();
}

TEST_F(WebKitPageTest, TheHiddenPageIsOutOfReachAndTheRestoreWindowGivesItBack) {
  Start();
  GtkWidget* view = GTK_WIDGET(webkit->view().gobj());
  ASSERT_EQ(gtk_widget_get_parent(view), GTK_WIDGET(slot->gobj()));
  ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_width(GTK_WIDGET(pane->gobj())) > 0; }));
  GtkWidget* picked = gtk_widget_pick(GTK_WIDGET(window->gobj()), 50, 50, GTK_PICK_DEFAULT);
  ASSERT_NE(picked, nullptr);
  EXPECT_TRUE(picked == GTK_WIDGET(pane->gobj()) || gtk_widget_is_ancestor(picked, GTK_WIDGET(pane->gobj())))
      << G_OBJECT_TYPE_NAME(picked);
  EXPECT_FALSE(gtk_widget_grab_focus(view));
  EXPECT_FALSE(gtk_widget_get_focusable(view));

  // In the restore window the page is an ordinary view; closing the window gives it back to the pane first.
  auto show = web->start(true);
  ASSERT_TRUE(RunUntil([&] { return show.Done(); }));
  Gtk::Window& restore = webkit->restoreWindow();
  EXPECT_EQ(restore.get_title(), "Zedadorad Web (encrypted chat restore)");
  EXPECT_TRUE(restore.get_visible());
  EXPECT_EQ(gtk_widget_get_root(view), GTK_ROOT(restore.gobj()));
  EXPECT_TRUE(gtk_widget_get_can_target(view));
  EXPECT_TRUE(gtk_widget_get_focusable(view));
  EXPECT_TRUE(logs.empty()) << "the chat link was found and clicked: " << logs.front();
  GtkWidget* parentWhenHidden = nullptr;
  auto watch = restore.property_visible().signal_changed().connect([&] {
    if (!restore.get_visible()) parentWhenHidden = gtk_widget_get_parent(view);
  });
  gtk_window_close(restore.gobj());
  ASSERT_TRUE(RunUntil([&] { return !restore.get_visible(); }));
  watch.disconnect();
  EXPECT_EQ(parentWhenHidden, GTK_WIDGET(slot->gobj())) << "back in the pane before the window hid";
  EXPECT_EQ(windowClosings, 1);
  EXPECT_FALSE(gtk_widget_get_can_target(view));
  EXPECT_FALSE(web->isWatchingRestore());
}

// The page's process is ended through WebKit and the page comes back in a new
// one without the log line of an unexpected end; the footprint reader finds
// that one process among this program's descendants.
TEST_F(WebKitPageTest, ARestartEndsTheWebProcessAndLoadsThePageInANewOne) {
  Start();
  ASSERT_EQ(InPage("window.marker = 'old'; return JSON.stringify(String(window.marker));"), "old");
  auto before = ProcWebProcessMemory().footprint();
  ASSERT_TRUE(before) << "exactly one web content process below this one";
  EXPECT_GT(*before, 1024u * 1024);
  auto restart = web->restartPage();
  ASSERT_TRUE(RunUntil([&] { return restart.Done(); }, 2 * testkit::kWaitDeadline));
  EXPECT_TRUE(web->hasLoaded());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/messages/new/"), 2);
  }
  EXPECT_EQ(InPage("return JSON.stringify(String(window.marker));"), "undefined") << "a new document";
  for (const auto& line : logs) EXPECT_EQ(line.find("process ended"), std::string::npos) << line;
  EXPECT_TRUE(ProcWebProcessMemory().footprint());
}

// A first load that cannot connect is logged with WebKit's error and loaded again after 5 s.
TEST_F(WebKitPageTest, AFailedFirstLoadIsLoggedAndLoadedAgain) {
  StopScriptedPage();
  {
    testkit::HTTPServer closed{{.tls = false}};
    settings.siteOrigin = closed.Origin();  // nothing listens there once it is gone
  }
  auto make = LoadWebModule(platform::loader::ProgramDirectory() / ORVANE_WEB_MODULE);
  ASSERT_TRUE(make);
  StartScriptedPage([this, make = *make](SharedWebPageOptions& o) {
    o.makeBackend = [this, make]() -> platform::Result<std::unique_ptr<PageBackend>> {
      WebKitPageOptions wo;
      wo.settings = settings;
      wo.dataDirectory = folder.path() / "web" / "data";
      wo.cacheDirectory = folder.path() / "web" / "cache";
      wo.rulesDirectory = folder.path() / "web" / "rules";
      webkit = make(&wo);
      return std::unique_ptr<PageBackend>(webkit);
    };
  });
  Start();
  EXPECT_FALSE(web->hasLoaded());
  ASSERT_EQ(web->failedLoads(), 1);
  ASSERT_FALSE(logs.empty());
  // The error's domain and code as WebKit gives them (GIO's refused connection here).
  EXPECT_TRUE(logs.back().starts_with("WebSync: loading failed (g-io-error-quark " +
                                      std::to_string(G_IO_ERROR_CONNECTION_REFUSED) + ", 1 in a row): "))
      << logs.back();
  env.advance(std::chrono::seconds(5));
  EXPECT_EQ(logs.back(), "WebSync: loading Zedadorad again after a failed load");
  ASSERT_TRUE(RunUntil([&] { return web->failedLoads() == 2; }, 2 * testkit::kWaitDeadline));
  EXPECT_NE(logs.back().find(", 2 in a row): "), std::string::npos) << logs.back();
}

TEST_F(WebKitPageTest, TheCallButtonScriptPressesTheIconOrTheFallbackPosition) {
  Start();
  struct Case {
    const char* name;
    const char* path;
    bool video;
    bool pressed;
    const char* clicked;  // the ids clicked, comma separated
  };
  const Case cases[] = {
      {"the audio icon", "/call-page?n=5&icon=audio", false, true, "b0"},
      {"audio: the third from the end", "/call-page?n=5", false, true, "b2"},
      {"video: the second from the end", "/call-page?n=5", true, true, "b3"},
      {"two header buttons", "/call-page?n=2", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto go = web->navigate(c.path, true);
    ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
    auto script = CallButtonScript(c.video, 3, 1);
    auto pressed = Evaluate<bool>(script.source, script.arguments);
    ASSERT_TRUE(pressed) << pressed.error().Text();
    EXPECT_EQ(*pressed, c.pressed);
    auto clicked = Evaluate<std::string>("return JSON.stringify(window.clicked.join(','));", {}, ScriptWorld::page);
    ASSERT_TRUE(clicked) << clicked.error().Text();
    EXPECT_EQ(*clicked, c.clicked);
  }
}

TEST_F(WebKitPageTest, TheDialogButtonScriptClicksOnlyAMarkedButton) {
  Start();
  auto go = web->navigate("/call-page?n=0", true);
  ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
  for (int64_t index : {int64_t(0), int64_t(1)}) {
    auto script = DialogButtonScript(index);
    auto pressed = Evaluate<bool>(script.source, script.arguments);
    ASSERT_TRUE(pressed) << pressed.error().Text();
    EXPECT_EQ(*pressed, index == 1);
  }
  auto clicked = Evaluate<std::string>("return JSON.stringify(window.clicked.join(','));", {}, ScriptWorld::page);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(*clicked, "accept");
}

TEST_F(WebKitPageTest, TheCallHookReportsANewCallDialogAfterASignallingFrame) {
  SignalServer signal;
  Start();
  TrustTestCA();

  std::vector<std::string> messages;
  webkit->addMessageHandler("orvaneCall", ScriptWorld::page, [&](const std::string& body) { messages.push_back(body); });
  // Injected twice: the second installs nothing (one "signal" per frame below).
  for (int i = 0; i < 2; ++i) webkit->addMessagingScript("orvaneCall", ScriptWorld::page, CallHookScript(60'000, 20, 600'000));
  OpenHookPage(signal.URL("/ws/rpsignaling"));

  // A 23-byte frame: nothing posted, no watch.
  signal.Send(std::string(23, 'k'), false);
  ASSERT_TRUE(RunUntil([&] { return InPage("return JSON.stringify(String(window.frameCount));") == "1"; }));
  // A dialog that comes before the watch starts is part of its baseline.
  InPage("addDialog('before', [['Later', 'grey'], ['Now', 'grey']]); return '\"\"';");
  // A 24-byte frame (a blob): "signal" with its size, not its text, and a watch.
  signal.Send(std::string(24, 'x'), true);
  ASSERT_TRUE(RunUntil([&] { return !messages.empty(); }));
  EXPECT_NE(messages[0].find(R"("kind":"signal")"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find(R"("length":24)"), std::string::npos) << messages[0];
  // A one-button dialog is not reported; the new call dialog is.
  InPage("addDialog('single', [['OK', 'grey']]); addDialog('call', [['Accept', 'rgb(20, 200, 20)'], "
       "['Decline', 'rgb(220, 40, 40)'], ['Message', 'rgb(128, 128, 128)']]); return '\"\"';");
  ASSERT_TRUE(RunUntil([&] { return messages.size() >= 2; }));
  auto incoming = model::Decode<IncomingCall>(messages[1]);
  ASSERT_TRUE(incoming) << messages[1];
  EXPECT_NE(messages[1].find(R"("kind":"incoming")"), std::string::npos);
  EXPECT_EQ(incoming->image, "https://pic.test/a.jpg");
  EXPECT_NE(incoming->text.find("Ada Lovelace"), std::string::npos);
  EXPECT_EQ(incoming->buttons, (std::vector<CallButton>{{0, "Accept", "accept"}, {1, "Decline", "decline"},
                                                        {2, "Message", ""}}));
  EXPECT_EQ(InPage("return JSON.stringify(Array.from(document.querySelectorAll('#call [data-orvane-call-button]'))"
                 ".map((b) => b.getAttribute('data-orvane-call-button')).join(','));"),
            "0,1,2");
  EXPECT_EQ(InPage("return JSON.stringify(String(document.querySelectorAll('#old [data-orvane-call-button], "
                 "#before [data-orvane-call-button], #single [data-orvane-call-button]').length));"),
            "0");
  // The dialog goes: "ended".
  InPage("document.getElementById('call').remove(); return '\"\"';");
  ASSERT_TRUE(RunUntil([&] { return messages.size() >= 3; }));
  EXPECT_EQ(messages[2], R"({"kind":"ended"})");
  EXPECT_EQ(messages.size(), 3u);
}


// Counts the call hook's scan timers (their 20 ms interval) made and cleared
// in window.scansMade and window.scansCleared; installed before the hook.
constexpr char kCountScanTimers[] =
    "window.scansMade = 0; window.scansCleared = 0; const set = window.setInterval;"
    "const clear = window.clearInterval; const scans = new Set();"
    "window.setInterval = (f, ms) => { const id = set(f, ms);"
    " if (ms === 20) { scans.add(id); window.scansMade++; } return id; };"
    "window.clearInterval = (id) => { if (scans.delete(id)) window.scansCleared++; clear(id); };";

// Frames during a watch only move its deadline (one scan timer); once the
// deadline has passed the scan stops and its baseline goes, and the next frame
// starts a new watch.
TEST_F(WebKitPageTest, FurtherFramesExtendTheCallWatchAndItEndsAfterItsDeadline) {
  SignalServer signal;
  Start();
  TrustTestCA();

  std::vector<std::string> messages;
  webkit->addMessageHandler("orvaneCall", ScriptWorld::page, [&](const std::string& body) { messages.push_back(body); });
  webkit->addMessagingScript("orvaneCall", ScriptWorld::page, kCountScanTimers);
  webkit->addMessagingScript("orvaneCall", ScriptWorld::page, CallHookScript(3'000, 20, 600'000));
  OpenHookPage(signal.URL("/ws/rpsignaling"));
  auto made = [&] { return InPage("return JSON.stringify(String(window.scansMade));"); };
  auto cleared = [&] { return InPage("return JSON.stringify(String(window.scansCleared));"); };

  for (int frame = 1; frame <= 3; ++frame) signal.Send(std::string(24, 'x'), false);
  ASSERT_TRUE(RunUntil([&] { return messages.size() >= 3; }));
  EXPECT_EQ(made(), "1") << "one scan timer for three frames";
  // The watch ends by itself after its deadline.
  ASSERT_TRUE(RunUntil([&] { return cleared() == "1"; }));
  EXPECT_EQ(made(), "1");
  // A dialog shown while no watch runs is in the next watch's baseline; a later one is reported.
  InPage("addDialog('between', [['Later', 'grey'], ['Now', 'grey']]); return '\"\"';");
  signal.Send(std::string(24, 'y'), false);
  ASSERT_TRUE(RunUntil([&] { return messages.size() >= 4; }));
  EXPECT_EQ(made(), "2");
  InPage("addDialog('call', [['Accept', 'rgb(20, 200, 20)'], ['Decline', 'rgb(220, 40, 40)']]); return '\"\"';");
  ASSERT_TRUE(RunUntil([&] { return messages.size() >= 5; }));
  auto incoming = model::Decode<IncomingCall>(messages[4]);
  ASSERT_TRUE(incoming) << messages[4];
  EXPECT_EQ(incoming->buttons.size(), 2u);
  EXPECT_EQ(InPage("return JSON.stringify(String(document.querySelectorAll('#between [data-orvane-call-button]').length));"),
            "0");
}

// A while after a watch starts (6 s in the application) the hook reports
// what is on screen when no dialog has been reported: every visible dialog's
// text and the labels of the visible buttons outside the main area and the
// navigation. A dialog reported by then means no snapshot.
TEST_F(WebKitPageTest, TheCallWatchReportsASnapshotOnlyWhenNoDialogWasReported) {
  SignalServer signal;
  Start();
  TrustTestCA();

  std::vector<std::string> messages;
  webkit->addMessageHandler("orvaneCall", ScriptWorld::page, [&](const std::string& body) { messages.push_back(body); });
  webkit->addMessagingScript("orvaneCall", ScriptWorld::page, kCountScanTimers);
  webkit->addMessagingScript("orvaneCall", ScriptWorld::page, CallHookScript(300, 20, 150));
  OpenHookPage(signal.URL("/ws/rpsignaling"));
  auto kind = [&](size_t i) {
    const std::string& m = messages[i];
    auto at = m.find(R"("kind":")");
    return at == std::string::npos ? std::string() : m.substr(at + 8, m.find('"', at + 8) - at - 8);
  };

  // No new dialog: the snapshot.
  signal.Send(std::string(24, 'x'), false);
  ASSERT_TRUE(RunUntil([&] { return messages.size() >= 2; }));
  EXPECT_EQ(kind(0), "signal");
  ASSERT_EQ(kind(1), "snapshot") << messages[1];
  auto oldText = Raw("return JSON.stringify(document.getElementById('old').innerText);");
  ASSERT_TRUE(oldText);
  EXPECT_NE(messages[1].find(R"("dialogs":[)" + *oldText + "]"), std::string::npos) << messages[1];
  EXPECT_NE(messages[1].find(R"("buttons":["Settings","A label of forty-five characters, cut at"])"),
            std::string::npos)
      << messages[1];

  // Once that watch is over, a frame that brings a call dialog with it: the
  // dialog is reported at the first scan and still up when the snapshot
  // would be due, so none comes before it ends.
  ASSERT_TRUE(RunUntil([&] { return InPage("return JSON.stringify(String(window.scansCleared));") == "1"; }));
  signal.Send("dialog" + std::string(24, '-'), false);
  ASSERT_TRUE(RunUntil([&] { return messages.size() >= 4; }));
  EXPECT_EQ(kind(2), "signal");
  ASSERT_EQ(kind(3), "incoming") << messages[3];
  // Removed later than the snapshot was due (its timer was set before this one).
  InPage("setTimeout(() => document.getElementById('call').remove(), 150); return '\"\"';");
  ASSERT_TRUE(RunUntil([&] { return messages.size() >= 5; }));
  EXPECT_EQ(kind(4), "ended") << messages[4];
  EXPECT_EQ(messages.size(), 5u);
}

// Short waits for the fixture pages.
ChatListTiming QuickListTiming() {
  ChatListTiming t;
  t.listTries = 3;
  t.listInterval = 20;
  t.settle = 10;
  t.turnWait = 60;
  t.recollectWait = 20;
  t.finalWait = 40;
  t.memberTurns = 6;
  t.memberInterval = 60;
  return t;
}

TEST_F(WebKitPageTest, TheChatListScriptReadsEncryptedRowsAndCountsEveryChat) {
  Start();
  struct Case {
    const char* path;
    int64_t target;
    std::string answer;
  };
  const std::string picture = server.Origin() + "/pictures/ada.jpg";
  const Case cases[] = {
      {"/chat-list", 0,
       R"({"rows":[{"webID":"2","name":"Ada 🙂","snippet":"hello there","age":"5 minutes","avatarURL":")" + picture +
           R"("},{"webID":"3","name":"Cy","snippet":"yo","age":"","avatarURL":""},)"
           R"({"webID":"4","name":"Bob","snippet":"","age":"1h","avatarURL":""}],"total":4})"},
      {"/no-grid", 0, R"({"rows":[],"total":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto go = web->navigate(c.path, true);
    ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
    auto script = ChatListScript(c.target, QuickListTiming());
    auto answer = Raw(script.source, script.arguments);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, c.answer);
  }
  // The importer's decoding of the same answer, and the progress script's count in the same world.
  auto go = web->navigate("/chat-list", true);
  ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
  auto script = ChatListScript(0, QuickListTiming());
  auto text = Raw(script.source, script.arguments);
  ASSERT_TRUE(text) << text.error().Text();
  auto list = WebChatImporter::DecodeListResult(*text);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->rows.size(), 3u);
  auto progress = ChatListProgressScript();
  auto found = Evaluate<int64_t>(progress.source);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, 4);
}

TEST_F(WebKitPageTest, TheChatListScriptScrollsALongListToItsTargetAndPutsItBack) {
  Start();
  auto go = web->navigate("/long-list", true);
  ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
  auto script = ChatListScript(25, QuickListTiming());
  auto text = Raw(script.source, script.arguments);
  ASSERT_TRUE(text) << text.error().Text();
  auto list = WebChatImporter::DecodeListResult(*text);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_GE(list->total, 25);
  EXPECT_LT(list->total, 60) << "it stops once the target is reached";
  EXPECT_EQ(size_t(list->total / 2), list->rows.size());  // every second chat is encrypted
  ASSERT_FALSE(list->rows.empty());
  EXPECT_EQ(list->rows[0].webID, "101");
  auto position = Evaluate<std::string>("return JSON.stringify(String(document.getElementById('box').scrollTop));");
  ASSERT_TRUE(position);
  EXPECT_EQ(*position, "0");
}

TEST_F(WebKitPageTest, TheMemberScriptReadsOnlyTheChatHeadersSingleProfile) {
  Start();
  struct Case {
    const char* header;
    std::string webID;
    std::string member;
  };
  const Case cases[] = {
      {"one", "55", "100001"},   {"profile", "55", "100003"}, {"none", "55", ""},
      {"several", "55", ""},     {"one", "56", ""},  // the chat's link is not on the page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " " + c.webID);
    auto go = web->navigate(std::string("/member-page?header=") + c.header, true);
    ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
    auto script = ChatMemberScript(c.webID, QuickListTiming());
    auto member = Evaluate<std::string>(script.source, script.arguments);
    ASSERT_TRUE(member) << member.error().Text();
    EXPECT_EQ(*member, c.member);
  }
  auto leave = ChatLeaveScript();
  auto left = Evaluate<std::string>(leave.source, leave.arguments);
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_EQ(*left, "");
}

TEST_F(WebKitPageTest, TheThemeScriptReadsBubbleColoursAndTheQuickEmoji) {
  Start();
  ThemeTiming quick;
  quick.navTries = 3;
  quick.navInterval = 20;
  quick.settle = 10;
  quick.bubbleTries = 3;
  quick.bubbleInterval = 20;
  quick.emojiRetries = 4;
  quick.emojiInterval = 10;
  struct Case {
    const char* name;
    std::string query;
    std::string answer;
    std::string wanted;  // the path asked for; the page's own when empty
  };
  const Case cases[] = {
      {"the default gradient gives no colours", "gradient=linear-gradient(%23aa00ff,%230070f6)&emoji=🔥",
       R"({"colors":[],"emoji":"🔥"})", ""},
      {"a solid colour", "solid=rgb(0, 132, 255)", R"({"colors":["#0084ff"],"emoji":""})", ""},
      {"a gradient", "gradient=linear-gradient(%23ff0000, rgb(0, 0, 255) 80%25)&solid=%23010203&emoji=👍",
       R"({"colors":["#ff0000","#0000ff"],"emoji":"👍"})", ""},
      {"one usable stop falls back to the solid colour",
       "gradient=linear-gradient(rgba(1, 2, 3, 0), %23ff0000)&solid=rgb(0, 132, 255)",
       R"({"colors":["#0084ff"],"emoji":""})", ""},
      {"a transparent colour is none", "solid=rgba(0, 0, 0, 0)", R"({"colors":[],"emoji":""})", ""},
      {"no colour at all is none, not the inherited one", "solid=&emoji=🔥", R"({"colors":[],"emoji":"🔥"})", ""},
      {"no text box: no emoji", "solid=%23FFAA00&box=0", R"({"colors":["#ffaa00"],"emoji":""})", ""},
      {"the path never reached", "solid=%23ffffff", "null", "/messages/e2ee/t/1/"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/theme/" + std::to_string(++n) + "/";
    auto go = web->navigate(path + "?" + c.query, true);
    ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
    auto script = ChatThemeScript(c.wanted.empty() ? path : c.wanted, quick);
    auto answer = Raw(script.source, script.arguments);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, c.answer);
    ASSERT_TRUE(WebThemeReader::DecodeTheme(*answer));
  }
}

}  // namespace
}  // namespace app::web
