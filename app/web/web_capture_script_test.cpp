// Page capture in WebKit under the test display, on loopback fixture pages:
// only a developer build with "WebCapture" on gets the script and handler;
// every frame posts; requests, sockets and keys keep one number across their
// entries; long texts are cut; a plain-text message is dropped; secrets and
// key material never reach the file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include <gtkmm/window.h>

#include "app/web/web_capture.h"
#include "app/web/webkit_page_fixture.h"
#include "platform/base/strings.h"
#include "testkit/fake_websocket_server.h"
#include "testkit/http_server.h"
#include "testkit/test_ca.h"
#include "testkit/webkit_leak_check.h"
#include "testkit/widget_test.h"

namespace app::web {
namespace web_capture_script_test {

using testkit::RunUntil;
using json = nlohmann::json;

// The reply to any path other than /framed and /echo, so it serves /page and /frame-page too. It
// holds no script of its own, which leaves the entries in the file to the capture script and to
// what a test runs in the page.
constexpr char kPage[] = "<!doctype html><html><body>capture</body></html>";
// A page of this origin holding a frame of another ("localhost").
constexpr char kFramedPage[] = R"(<!doctype html><html><body><iframe src="FRAME"></iframe></body></html>)";

// Accepts every socket and reads what the page sends.
class SocketSession : public testkit::FakeWebSocketSession {
 public:
  using FakeWebSocketSession::FakeWebSocketSession;

 protected:
  int OnUpgrade(testkit::ServerWebSocket::Request) override { return 0; }
  bool OnMessage(bool, std::string) override { return true; }
  void OnClientClose(uint16_t, std::string) override {}
};

class SocketServer : public testkit::FakeWebSocketServer {
 public:
  SocketServer() { Start(); }
  // Stop runs here, while the NewSession override above is still in place; by the time the base
  // destructor runs, this part of the object is already gone. Start sits in this class's
  // constructor for the same reason, as a virtual call from the base constructor would not reach
  // the override.
  ~SocketServer() override { Stop(); }

 protected:
  std::shared_ptr<testkit::FakeWebSocketSession> NewSession(boost::asio::ip::tcp::socket socket, int) override {
    return std::make_shared<SocketSession>(*this, std::move(socket));
  }
};

// An address where nothing listens: fetches to it fail.
constexpr char kRefused[] = "http://127.0.0.1:1/refused";

// Drives a real page with capture on and judges it by the file alone. SetUp prepares the server,
// the capture and the view's build step; a test sets its defaults, starts the page, runs scripts
// through InPage and then polls the file, because entries reach it through another thread some
// time after the script returns.
struct CaptureScriptTest : WebKitPageFixture {
  void SetUp() override {
    if (testkit::kUnderThreadSanitizer) GTEST_SKIP() << "GTK and WebKit are not instrumented";
    ASSERT_TRUE(PrepareWebKit());
    server.SetHandler([this](const testkit::RecordedRequest& r) {
      std::string body = kPage;
      std::string type = "text/html";
      if (r.path.starts_with("/framed")) {
        body = kFramedPage;
        body.replace(body.find("FRAME"), 5, server.URL("/frame-page", "localhost"));
      }
      if (r.path.starts_with("/echo")) {
        body = R"({"ok":true,"access_token":"response-secret-value"})";
        type = "application/json";
      }
      auto reply = testkit::Reply(200, body, {{"Content-Type", type}});
      reply.close = true;  // the fixture server serves one connection at a time
      return reply;
    });
    settings = WebSettings{server.Origin(), "127.0.0.1", "media.test", {}};
    // Made before MakePage, whose callback calls install through this pointer. The callback reads
    // the pointer when the view is built, so a test may put another capture here as long as no
    // page is using the old one.
    capture = std::make_unique<WebCapture>(folder.path() / "account");
    MakePage();
    window = std::make_unique<Gtk::Window>();
    window->present();
  }
  void TearDown() override {
    // The page goes first because its message handler holds a plain pointer to the capture.
    // Resetting the capture then writes what is queued and ends its thread. The pointer may still
    // be null, since googletest runs TearDown after a skipped SetUp too; reset accepts that.
    StopScriptedPage();
    capture.reset();
    WebKitPageFixture::TearDown();
  }

  // The shared page over the web module's view; the capture installs itself when the view is built.
  void MakePage() {
    MakeWebKitPage({}, [this](WebKitPage& view) {
      installed = capture->install(view, defaults);
      // Added after install, and to the top frame alone, so a page with frames still runs the
      // test's script once. The pointer is read when the view is built: a test has to set it
      // before starting the page.
      if (extraScript) view.addMessagingScript(kCaptureHandler, ScriptWorld::page, extraScript, ScriptFrames::top);
    });
  }
  void Start() { StartPage(); }
  // What a script in the page's own world returned as text ("" when it failed).
  std::string InPage(const std::string& script) {
    auto run = web->evaluateJSON(script, {}, ScriptWorld::page);
    // The script runs asynchronously, so the main loop is turned until its result is there. The
    // checks are EXPECT and not ASSERT because a function that returns a value cannot use ASSERT;
    // a timeout or a script error therefore fails the test but still hands back an empty text.
    EXPECT_TRUE(RunUntil([&] { return run.Done(); }));
    if (!run.Done()) return "";
    auto r = std::move(run.Get());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::string();
  }
  // The file's whole lines as entries.
  std::vector<json> Entries() {
    // Reads the file from the start on each call, while the writer thread may be appending. Text
    // after the last newline is a line still being written and is left for the next call: with one
    // full line and half of a second, one entry comes back. A file not yet made gives no entries;
    // a full line that is not JSON makes parse throw.
    std::ifstream in(capture->captureFile(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<json> out;
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(json::parse(all.substr(start, end - start)));
    }
    return out;
  }
  std::string FileText() {
    // Unlike Entries, this includes a line that is only partly written. Finding nothing in the
    // text proves something only after WaitFor has seen the entry in question, since a file that
    // is missing or behind also lacks the searched words.
    std::ifstream in(capture->captureFile(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Runs the page until an entry satisfies `match`; the entries then.
  std::vector<json> WaitFor(const std::function<bool(const json&)>& match, const char* what) {
    std::vector<json> entries;
    // The file is append-only, so entries from earlier steps of the same test count as well:
    // waiting again for a kind already seen returns at once. On a timeout the last reading is
    // returned after a failed expectation, which is why callers still check what First gives them.
    bool found = RunUntil([&] {
      entries = Entries();
      return std::any_of(entries.begin(), entries.end(), match);
    });
    EXPECT_TRUE(found) << "never captured: " << what;
    return entries;
  }
  static std::function<bool(const json&)> Kind(std::string kind) {
    // The name is captured by value because the returned function outlives this call. An entry
    // without a kind compares as an empty text instead of throwing; value needs an object, which
    // the capture's own filter on bodies ensures.
    return [kind](const json& e) { return e.value("kind", "") == kind; };
  }
  static const json* First(const std::vector<json>& entries, const std::function<bool(const json&)>& match) {
    // The result points into the caller's vector. Assigning a new WaitFor result to that vector
    // ends the pointer's life, so finish with one before waiting again.
    auto it = std::find_if(entries.begin(), entries.end(), match);
    return it == entries.end() ? nullptr : &*it;
  }
  // The kinds of one request's or socket's entries, in their frame's order.
  static std::vector<std::string> KindsOf(std::vector<json> entries, int64_t id) {
    // Works on its own copy, since it erases and sorts. The contains test comes first because
    // reading a missing key of a const object is undefined. Only the id is compared, not the
    // frame, so this suits pages whose entries come from one frame.
    std::erase_if(entries, [id](const json& e) { return !e.contains("id") || e["id"] != id; });
    std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
    std::vector<std::string> kinds;
    for (const auto& e : entries) kinds.push_back(e["kind"]);
    return kinds;
  }
  // Starts the page with capture on (a developer build only).
  void StartCapturing() {
    if (!kDeveloperBuild) GTEST_SKIP() << "page capture exists in developer builds only";
    // Set before Start, because install reads the default once, while the view is being built;
    // changing it afterwards has no effect on that page.
    defaults.SetBool(kCaptureDefault, true);
    Start();
    ASSERT_TRUE(installed);
  }
  std::unique_ptr<WebCapture> capture;
  bool installed = false;
  const char* extraScript = nullptr;  // a script of the test's with the capture's token
};

TEST_F(CaptureScriptTest, OnlyADeveloperBuildWithTheSwitchOnGetsTheScript) {
  struct Case {
    const char* name;
    std::optional<bool> value;  // none: not set
    bool captures;
  };
  // The last row expects kDeveloperBuild and not true, so the same table holds in a release build,
  // where install refuses even with the default on.
  const Case cases[] = {
      {"not set", std::nullopt, false},
      {"off", false, false},
      {"on", true, kDeveloperBuild},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the capture destroys the old one, so the page whose handler points to it has to
    // stop first. Each case has a folder of its own; otherwise the directory check at the end
    // could see what another case left.
    StopScriptedPage();
    capture = std::make_unique<WebCapture>(folder.path() / c.name);
    MakePage();
    if (c.value) defaults.SetBool(kCaptureDefault, *c.value); else defaults.Remove(kCaptureDefault);
    Start();
    EXPECT_EQ(installed, c.captures);
    std::string seen = InPage(
        "await fetch('/echo');"
        "const handlers = window.webkit && window.webkit.messageHandlers;"
        "return [String(window.fetch).includes('[native code]'), typeof (handlers && handlers.orvaneCapture)]"
        ".join();");
    // With capture on, fetch is a script function, whose text lacks the native code mark, and the
    // handler is an object: false,object. Without it the page sees the built-in fetch and no
    // handler: true,undefined.
    EXPECT_EQ(seen, c.captures ? "false,object" : "true,undefined");
    if (c.captures) WaitFor(Kind("fetchResponse"), "the fetch's response");
    // The folder appears with the first entry and not with install, so the wait above has to come
    // first. The fetch gave the other cases something to record as well, which makes the folder's
    // absence meaningful.
    EXPECT_EQ(std::filesystem::exists(capture->captureDirectory()), c.captures);
  }
}

TEST_F(CaptureScriptTest, EveryFramePostsWithItsAddress) {
  StartCapturing();
  // A skip or a failed ASSERT inside StartCapturing leaves only that function, so the test has to
  // return by itself.
  if (IsSkipped() || HasFatalFailure()) return;
  auto go = web->navigate("/framed", true);
  ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
  auto inFrame = [](const json& e) {
    return e.value("kind", "") == "page" && e.value("frame", "").find("/frame-page") != std::string::npos;
  };
  auto entries = WaitFor(inFrame, "the frame's page entry");
  // The two addresses do not match each other's search: /frame-page does not contain /framed, so
  // this finds the outer page even if the frame's entry was written first.
  const json* top = First(entries, [](const json& e) {
    return e.value("kind", "") == "page" && e.value("frame", "").find("/framed") != std::string::npos;
  });
  ASSERT_TRUE(top);
  EXPECT_EQ(top->at("seq"), 1);
  EXPECT_GT(top->at("t").get<int64_t>(), 1'600'000'000'000);
  const json* inner = First(entries, inFrame);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->at("seq"), 1) << "each frame counts for itself";
}

TEST_F(CaptureScriptTest, RequestsSocketsAndKeysKeepOneNumber) {
  StartCapturing();
  if (IsSkipped() || HasFatalFailure()) return;
  TrustTestCA();
  SocketServer sockets;
  // A failing fetch: the page still sees the failure.
  EXPECT_EQ(InPage(std::string("try { await fetch('") + kRefused + "'); return 'fetched'; } catch (e) { return e.name; }"),
            "TypeError");
  auto entries = WaitFor(Kind("fetchError"), "the fetch's failure");
  const json* failed = First(entries, Kind("fetchError"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(KindsOf(entries, (*failed)["id"]), (std::vector<std::string>{"fetch", "fetchError"}));
  EXPECT_EQ((*failed)["url"], kRefused);

  // A request that is answered.
  EXPECT_EQ(InPage("const r = await fetch('/echo', {method: 'POST', body: 'hello'}); return String(r.status);"), "200");
  // This assignment replaces the vector that failed points into; that pointer is not used from
  // here on.
  entries = WaitFor(Kind("fetchResponse"), "the fetch's response");
  const json* answer = First(entries, Kind("fetchResponse"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(KindsOf(entries, (*answer)["id"]), (std::vector<std::string>{"fetch", "fetchResponse"}));
  EXPECT_EQ((*answer)["status"], 200);
  EXPECT_EQ((*answer)["type"], "application/json");
  // Chosen by its body and not as the first fetch, because the first one in the file is the
  // refused request. The is_object test guards the value call, which throws on anything but an
  // object.
  const json* posted = First(entries, [](const json& e) {
    return e.value("kind", "") == "fetch" && e.contains("body") && e["body"].is_object() &&
           e["body"].value("text", "") == "hello";
  });
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->at("method"), "POST");

  // XMLHttpRequest.
  EXPECT_EQ(InPage("return await new Promise((done) => { const x = new XMLHttpRequest(); x.open('GET', '/echo');"
                   "x.setRequestHeader('X-One', 'a'); x.setRequestHeader('X-One', 'b');"
                   "x.onloadend = () => done(String(x.status)); x.send(); });"),
            "200");
  entries = WaitFor(Kind("xhrResponse"), "the request's response");
  const json* loaded = First(entries, Kind("xhrResponse"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(KindsOf(entries, (*loaded)["id"]), (std::vector<std::string>{"xhr", "xhrResponse"}));
  const json* sent = First(entries, Kind("xhr"));
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["method"], "GET");
  EXPECT_EQ((*sent)["headers"], json({{"X-One", "b"}}));
  EXPECT_EQ((*loaded)["type"], "application/json");

  // A socket that sends a text and bytes, then closes.
  EXPECT_EQ(InPage("const ws = new WebSocket('" + sockets.URL("/socket") + "');"
                   "await new Promise((open) => ws.addEventListener('open', open));"
                   "ws.send('one'); ws.send(new Uint8Array([1, 2, 3])); ws.close();"
                   "return String(ws instanceof WebSocket);"),
            "true");
  // The close is reported after the script has returned, so it needs a wait. It is the socket's
  // last entry and the writer keeps arrival order, so the opening and both sends are in the file
  // once it is.
  entries = WaitFor(Kind("wsClose"), "the socket's close");
  const json* closed = First(entries, Kind("wsClose"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(KindsOf(entries, (*closed)["id"]), (std::vector<std::string>{"ws", "wsOut", "wsOut", "wsClose"}));
  std::vector<json> frames;
  for (const auto& e : entries) {
    if (e.value("kind", "") == "wsOut") frames.push_back(e["data"]);
  }
  // A text is kept as it is and bytes as base64: 1, 2, 3 becomes AQID. The length is that of the
  // data sent, 3 in both, not that of the encoded form.
  EXPECT_EQ(frames, (std::vector<json>{json{{"text", "one"}, {"len", 3}}, json{{"b64", "AQID"}, {"len", 3}}}));

  // One key in several calls: one number; its bytes only as a length.
  std::string raw = InPage(
      "const key = await crypto.subtle.generateKey({name: 'AES-GCM', length: 128}, true, ['encrypt']);"
      "const iv = new Uint8Array(12);"
      "await crypto.subtle.encrypt({name: 'AES-GCM', iv}, key, new Uint8Array([1]));"
      "await crypto.subtle.encrypt({name: 'AES-GCM', iv}, key, new Uint8Array([2]));"
      "const raw = new Uint8Array(await crypto.subtle.exportKey('raw', key));"
      "await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt']);"
      "return btoa(String.fromCharCode(...raw));");
  // A 128-bit key is 16 bytes, which base64 writes as 6 groups of 4 characters, 24 in all. This
  // also stops the test if the script failed: an empty text would be found in any file by the
  // search below.
  ASSERT_EQ(raw.size(), 24u);
  auto cryptoCall = [](const char* method) {
    return [method](const json& e) { return e.value("kind", "") == "crypto" && e.value("method", "") == method; };
  };
  entries = WaitFor(cryptoCall("importKey"), "the key's import");
  std::vector<json> numbers;
  for (const auto& e : entries) {
    // The Web Crypto call is encrypt(algorithm, key, data), so args[1] is the key.
    if (e.value("method", "") == "encrypt") numbers.push_back(e["args"][1]["key"]);
  }
  const json* made = First(entries, cryptoCall("generateKey"));
  ASSERT_TRUE(made);
  EXPECT_EQ(numbers, (std::vector<json>{(*made)["result"]["key"], (*made)["result"]["key"]}));
  const json* exported = First(entries, cryptoCall("exportKey"));
  const json* imported = First(entries, cryptoCall("importKey"));
  ASSERT_TRUE(exported && imported);
  EXPECT_EQ(exported->at("result"), json({{"len", 16}}));
  EXPECT_EQ(imported->at("args")[1], json({{"len", 16}}));
  // Searched in base64 because that is the form the capture uses when it does record bytes, as for
  // the socket above.
  EXPECT_EQ(FileText().find(raw), std::string::npos) << "the key's bytes are in the file";
}

TEST_F(CaptureScriptTest, WorkersAndWebAssemblyAreRecorded) {
  StartCapturing();
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(InPage("new Worker(URL.createObjectURL(new Blob([''])), {name: 'w'});"
                   "await WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]));"
                   "return 'done';"),
            "done");
  // The worker was created before the compile began, so its entry is already in the file when this
  // one is found.
  auto entries = WaitFor(Kind("wasm"), "the module's compile");
  const json* worker = First(entries, Kind("worker"));
  ASSERT_TRUE(worker);
  EXPECT_EQ((*worker)["type"], "Worker");
  EXPECT_EQ((*worker)["options"], json({{"name", "w"}}));
  const json* module = First(entries, Kind("wasm"));
  ASSERT_TRUE(module);
  EXPECT_EQ((*module)["how"], "compile");
  EXPECT_EQ((*module)["module"], json({{"b64", "AGFzbQEAAAA="}, {"len", 8}}));
}

TEST_F(CaptureScriptTest, ALongTextIsCutAndAPlainTextMessageIsDropped) {
  // The first message arrives as JSON text starting with a quote and is refused by IsCaptureEntry;
  // the second starts with a brace and is written.
  extraScript = "post('a plain text'); post({kind: 'marker'});";
  StartCapturing();
  if (IsSkipped() || HasFatalFailure()) return;
  // The queue keeps the order: once the marker is written, the text before it was handled.
  auto entries = WaitFor(Kind("marker"), "the object after the text");
  EXPECT_EQ(FileText().find("a plain text"), std::string::npos);

  InPage(std::string("try { await fetch('") + kRefused + "', {method: 'POST', body: 'x'.repeat(10000000)}); } catch (e) {}"
         "return '';");
  entries = WaitFor(Kind("fetchError"), "the long request's failure");
  const json* asked = First(entries, Kind("fetch"));
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["body"]["len"], 10'000'000);
  std::string text = (*asked)["body"]["text"];
  // The kept text ends at 8 x 1024 x 1024 = 8,388,608 characters, while len above still tells the
  // full 10,000,000.
  EXPECT_EQ(text.size(), 8'388'608u);
  EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
}

TEST_F(CaptureScriptTest, SecretsAreRedactedAsTheyAreRecorded) {
  StartCapturing();
  if (IsSkipped() || HasFatalFailure()) return;
  // The frame's own address carries a token too.
  auto go = web->navigate("/page?lsd=frame-secret-value&view=1", true);
  ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
  enum Where { kHeader, kForm, kJSON, kURLEncoded, kXHRHeader, kQuery };
  struct Case {
    Where where;
    const char* name;
    bool secret;
  };
  // Rows with secret false show that redaction does not spread to similar names: friends begins
  // with fr, and xsl begins with xs, yet both keep their values.
  const Case cases[] = {
      {kHeader, "Authorization", true},       {kHeader, "Cookie", true},
      {kHeader, "X-Csrf-Token", true},        {kHeader, "X-Session-Id", true},
      {kHeader, "X-Request-Kind", false},     {kForm, "access_token", true},
      {kForm, "client_secret", true},         {kForm, "password", true},
      {kForm, "message", false},              {kJSON, "sessionKey", true},
      {kJSON, "refreshToken", true},          {kJSON, "text", false},
      {kURLEncoded, "session_id", true},      {kURLEncoded, "q", false},
      {kXHRHeader, "X-Auth-Token", true},     {kXHRHeader, "X-Locale", false},
      // The service's form tokens, their header and its session cookies, by their exact names.
      {kHeader, "X-Dv-Lsd", true},            {kHeader, "X-Dv-Locale", false},
      {kForm, "dv_dtsg", true},               {kForm, "jazoest", true},
      {kForm, "fr", true},                    {kForm, "friends", false},
      {kURLEncoded, "lsd", true},             {kURLEncoded, "dv_cat", true},
      {kURLEncoded, "xs", true},              {kURLEncoded, "datr", true},
      {kJSON, "lsd", true},                   {kJSON, "xsl", false},
      {kQuery, "dv_dtsg", true},              {kQuery, "lsd", true},
      {kQuery, "jazoest", true},              {kQuery, "xs", true},
      {kQuery, "access_token", true},         {kQuery, "session_key", true},
      {kQuery, "__a", false},                 {kQuery, "doc_id", false},
  };
  // For fr in a form this gives value-of-1-fr!!. The number keeps one name distinct between
  // places. The marks keep one value from being the start of another: without them value-of-1-fr
  // would be found inside value-of-1-friends, and the search for a leaked secret would fail
  // wrongly.
  auto valueOf = [](const Case& c) {
    return "value-of-" + std::to_string(c.where) + "-" + c.name + std::string(std::strlen(c.name), '!');
  };
  // One request per place, carrying all its names.
  json headers = json::object(), fields = json::array(), members = json::object(), pairs = json::array(),
       xhrHeaders = json::object();
  std::string query;
  for (const auto& c : cases) {
    std::string v = valueOf(c);
    switch (c.where) {
      case kHeader: headers[c.name] = v; break;
      case kForm: fields.push_back({c.name, v}); break;
      // Placed one level down, so the redaction has to reach into nested objects.
      case kJSON: members["outer"][c.name] = v; break;
      case kURLEncoded: pairs.push_back({c.name, v}); break;
      case kXHRHeader: xhrHeaders[c.name] = v; break;
      // Each parameter ends with an ampersand and the script adds the word query, so the finished
      // address ends in &query, which is how it is found again below.
      case kQuery: query += std::string(c.name) + "=" + v + "&"; break;
    }
  }
  InPage("const headers = " + headers.dump() + ", fields = " + fields.dump() + ", members = " + members.dump() +
         ", pairs = " + pairs.dump() + ", xhrHeaders = " + xhrHeaders.dump() + ";"
         "const form = new FormData(); for (const [n, v] of fields) form.append(n, v);"
         "const go = (path, init) => fetch('" + std::string(kRefused) + "?' + path, init).catch(() => {});"
         "await go('" + query + "query');"
         "await go('headers', {headers});"
         "await go('form', {method: 'POST', body: form});"
         "await go('json', {method: 'POST', body: JSON.stringify(members)});"
         "await go('urlencoded', {method: 'POST', body: new URLSearchParams(pairs)});"
         "await new Promise((done) => { const x = new XMLHttpRequest(); x.open('POST', '" + std::string(kRefused) +
         "?xhr');"
         "for (const n in xhrHeaders) x.setRequestHeader(n, xhrHeaders[n]); x.onloadend = done; x.send(); });"
         "return '';");
  // The script awaits its requests one after another and this one is last, so the five fetches are
  // in the file by now. They all go to the refused address; what is checked is the record of what
  // was sent.
  auto entries = WaitFor(Kind("xhrResponse"), "the last request's end");
  auto request = [&](const char* kind, const char* path) -> const nlohmann::json* {
    return First(entries, [&](const nlohmann::json& e) {
      return e.value("kind", "") == kind && e.value("url", "").ends_with(std::string("?") + path);
    });
  };
  const nlohmann::json* byHeader = request("fetch", "headers");
  const nlohmann::json* byForm = request("fetch", "form");
  const nlohmann::json* byJSON = request("fetch", "json");
  const nlohmann::json* byPairs = request("fetch", "urlencoded");
  const nlohmann::json* byXHR = request("xhr", "xhr");
  const nlohmann::json* byQuery = First(entries, [](const nlohmann::json& e) {
    return e.value("kind", "") == "fetch" && e.value("url", "").ends_with("&query");
  });
  ASSERT_TRUE(byHeader && byForm && byJSON && byPairs && byXHR && byQuery);
  // The recorded address's parameters by name.
  std::map<std::string, std::string> params;
  const std::string address = (*byQuery)["url"];
  for (const auto& param : platform::Split(address.substr(address.find('?') + 1), "&")) {
    // The closing word query has no equals sign and is passed over.
    const size_t eq = param.find('=');
    if (eq != std::string::npos) params[param.substr(0, eq)] = param.substr(eq + 1);
  }
  nlohmann::json sentJSON = nlohmann::json::parse((*byJSON)["body"]["text"].get<std::string>());
  auto pairValue = [](const nlohmann::json& list, const std::string& name) {
    for (const auto& p : list) {
      if (p[0] == name) return p[1];
    }
    // A name that was not recorded gives null, which fails the comparison below under that case's
    // name.
    return nlohmann::json();
  };
  std::string file = FileText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string v = valueOf(c);
    nlohmann::json recorded;
    switch (c.where) {
      // Fetch headers are looked up in lowercase, the form the Headers class gives names; the
      // XMLHttpRequest ones below are recorded as the script spelled them.
      case kHeader: recorded = (*byHeader)["headers"].value(platform::ToLowerASCII(c.name), nlohmann::json()); break;
      case kForm: recorded = pairValue((*byForm)["body"]["form"], c.name); break;
      case kJSON: recorded = sentJSON["outer"][c.name]; break;
      case kURLEncoded: recorded = pairValue((*byPairs)["body"]["form"], c.name); break;
      case kXHRHeader: recorded = (*byXHR)["headers"].value(c.name, nlohmann::json()); break;
      case kQuery:
        EXPECT_EQ(params[c.name], c.secret ? "[redacted]" : v);
        // Checks both directions: a secret must be absent from the whole file and a plain value
        // present. The continue then moves on to the next case, as an address holds the bare mark
        // and not the object compared below.
        EXPECT_EQ(file.find(v) == std::string::npos, c.secret);
        continue;
    }
    if (c.secret) {
      // The length is that of the original value, for example 15 for value-of-1-fr!!.
      EXPECT_EQ(recorded, nlohmann::json({{"text", "[redacted]"}, {"len", v.size()}}));
      EXPECT_EQ(file.find(v), std::string::npos) << "the secret is in the file";
    } else {
      EXPECT_EQ(recorded, v);
    }
  }
  EXPECT_EQ(file.find("frame-secret-value"), std::string::npos);
  // The origin is cut off before comparing. Only the token's value is replaced; the parameter's
  // name, the order and view=1 stay.
  EXPECT_EQ((*byQuery)["frame"].get<std::string>().substr(server.Origin().size()), "/page?lsd=[redacted]&view=1");
  // A JSON response's secret member too.
  EXPECT_EQ(InPage("return (await (await fetch('/echo')).json()).access_token;"), "response-secret-value");
  // The earlier requests of this test were refused and gave no fetchResponse, so this wait is met
  // by the answer to /echo.
  WaitFor(Kind("fetchResponse"), "the response");
  EXPECT_EQ(FileText().find("response-secret-value"), std::string::npos);
}

}  // namespace web_capture_script_test
}  // namespace app::web
