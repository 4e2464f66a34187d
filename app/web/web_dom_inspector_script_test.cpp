// The page inspection's scripts in WebKit under the test display, on
// loopback fixture pages: the evaluation of a command script in the page's
// world and what it writes, the element dump (its cap, its image records),
// and the network log's records of a request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <gtkmm/button.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/chat/support_views.h"
#include "app/web/web_dom_inspector.h"
#include "app/web/web_module.h"
#include "app/web/webkit_page_fixture.h"
#include "testkit/http_server.h"
#include "testkit/webkit_leak_check.h"
#include "testkit/widget_test.h"

namespace app::web {
namespace web_dom_inspector_script_test {

namespace fs = std::filesystem;
using testkit::RunUntil;

// The page's own script sets a global that only the page's world sees.
constexpr char kHome[] = R"(<!doctype html><html><head><title>Home</title></head><body>
<script>window.pageValue = 'from the page';</script><p>home</p></body></html>)";

// Of the three pictures just the first is expected in the dump, for its role; the bare one and the
// one with nothing but an alt are not. The uneven spacing in the div and in the aria-label is
// there to be collapsed.
constexpr char kImages[] = R"(<!doctype html><html><head><title>Pictures</title></head><body>
<img role="presentation" src="data:,"><img src="data:,"><a href="/x"><img alt="  a   b  " src="data:,"></a>
<div data-testid="box" dir="auto">  some
  text  <span aria-label="  a  label ">x</span></div></body></html>)";

// A form post answered with a text, by fetch and by XMLHttpRequest.
constexpr char kNet[] = R"(<!doctype html><html><body><script>
window.done = 0;
fetch('/api/graphql', {method: 'POST', body: 'dv_api_req_friendly_name=Q&doc_id=5&variables=%7B%7D'})
  .then((r) => r.text()).then(() => { window.done++; });
const x = new XMLHttpRequest();
x.open('POST', '/api/xhr');
x.onload = () => { window.done++; };
x.send('doc_id=9');
</script></body></html>)";

// The divs are numbered from 0, so record i of a dump must read "item i" as long as nothing ahead
// of them in the page is recorded.
std::string ManyElements(int n) {
  std::string html = "<!doctype html><html><body>";
  for (int i = 0; i < n; ++i) html += "<div>item " + std::to_string(i) + "</div>";
  return html + "</body></html>";
}

// A real page served from loopback, with an inspector that writes into a temporary account folder.
// The tests ask the inspector for something, run the main loop until its task is done, and then
// read the file it wrote.
struct InspectorScriptTest : WebKitPageFixture {
  void SetUp() override {
    if (testkit::kUnderThreadSanitizer) GTEST_SKIP() << "GTK and WebKit are not instrumented";
    ASSERT_TRUE(PrepareWebKit());
    server.SetHandler([](const testkit::RecordedRequest& r) {
      // The home page is the fallback when no prefix below matches. The /api/ answers repeat their
      // path, which fixes the sizes and heads that the network test expects.
      std::string body = kHome;
      if (r.path.starts_with("/images")) body = kImages;
      if (r.path.starts_with("/many")) body = ManyElements(3100);
      if (r.path.starts_with("/net")) body = kNet;
      if (r.path.starts_with("/api/")) body = "answer to " + r.path;
      auto reply = testkit::Reply(200, body, {{"Content-Type", r.path.starts_with("/api/") ? "text/plain" : "text/html; charset=utf-8"}});
      reply.close = true;
      return reply;
    });
    settings = WebSettings{server.Origin(), "127.0.0.1", "media.test", {}};
    // The network test reads window.__voNet, so the page is made with its network log on.
    ASSERT_NO_FATAL_FAILURE(MakeWebKitPage([](WebKitPageOptions& wo) { wo.networkLog = true; }));
    PresentInHostSlot(700, 500);
    ASSERT_NO_FATAL_FAILURE(StartPage());

    fs::create_directories(data());
    WebDOMInspectorOptions io;
    io.defaults = &defaults;
    io.dataDirectory = [this] { return data(); };
    io.settings = settings;
    inspector = std::make_unique<WebDOMInspector>(env, std::move(io));
  }
  void TearDown() override {
    // The inspector goes before the base fixture is torn down, since it was given env and a lambda
    // that reaches into this object.
    inspector.reset();
    WebKitPageFixture::TearDown();
  }

  fs::path data() const { return folder.path() / "account"; }
  // A file that cannot be opened gives nullopt, which keeps "not written" apart from "written but
  // empty".
  std::optional<std::string> Read(const std::string& name) {
    std::ifstream in(data() / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Open(const std::string& path) {
    auto go = web->navigate(path, true);
    // A failed ASSERT leaves this helper and not the test that called it, which runs on.
    ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
  }
  nlohmann::json Dump() {
    // An earlier dump is removed, so the text read below comes from this one.
    fs::remove(data() / "webdump.json");
    auto dump = inspector->dumpPage(*web);
    EXPECT_TRUE(RunUntil([&] { return dump.Done(); }));
    auto text = Read("webdump.json");
    EXPECT_TRUE(text) << (env.logged().empty() ? "" : env.logged().back());
    // A missing file becomes JSON null, which the callers catch with is_object(); parsing an empty
    // text would throw instead.
    return nlohmann::json::parse(text.value_or("null"));
  }

  std::unique_ptr<WebDOMInspector> inspector;
};

TEST_F(InspectorScriptTest, AnEvaluatedScriptWritesItsValueItsAbsenceOrItsError) {
  if (!kDeveloperBuild) GTEST_SKIP() << "developer builds only";
  struct Case {
    std::string script;
    std::string output;  // exactly, or the start of an error
  };
  const Case cases[] = {
      {"return 'a text'", "a text"},
      {"return window.pageValue", "from the page"},  // the page's own world
      {"const x = 1;", "null"},
      {"return null", "null"},
      {"return 6 * 7", "42"},
      {"return true", "true"},
      {"return {a: [1, 'b']}", R"({"a":[1,"b"]})"},
      {"return await Promise.resolve('later')", "later"},
      {"throw new Error('it broke')", "ERROR: "},
      {"return (", "ERROR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Without this, the output of the case before could pass for the output of this one.
    fs::remove(data() / "webeval.out");
    auto run = inspector->evaluate(c.script, *web);
    ASSERT_TRUE(RunUntil([&] { return run.Done(); }));
    auto out = Read("webeval.out");
    ASSERT_TRUE(out);
    // The prefix is 7 characters long, so a size above 7 means that some message follows it. The
    // message for a syntax error is the engine's own wording and is not compared.
    if (c.output == "ERROR: ") {
      EXPECT_TRUE(out->starts_with("ERROR: ") && out->size() > 7) << *out;
      // For a thrown error the text given to Error must survive into the file.
      if (c.script.starts_with("throw")) {
        EXPECT_NE(out->find("it broke"), std::string::npos) << *out;
      }
    } else {
      EXPECT_EQ(*out, c.output);
    }
  }
}

TEST_F(InspectorScriptTest, TheDumpStopsAt3001Records) {
  Open("/many");
  auto dump = Dump();
  ASSERT_TRUE(dump.is_object());
  // The page has 3100 divs, so the dump has to stop short of its end: the records run from index 0
  // to 3000, which makes 3001.
  ASSERT_EQ(dump["nodes"].size(), 3001u);
  EXPECT_EQ(dump["nodes"][0]["text"], "item 0");
  EXPECT_EQ(dump["nodes"][3000]["text"], "item 3000");
  EXPECT_EQ(dump["url"], settings.siteOrigin + "/many");
}

TEST_F(InspectorScriptTest, TheDumpRecordsOnlyQualifyingElementsAsTheyAre) {
  Open("/images");
  auto dump = Dump();
  ASSERT_TRUE(dump.is_object());
  EXPECT_EQ(dump["title"], "Pictures");
  auto nodes = dump["nodes"];
  // The whole array is compared, so an extra record or key fails too. An absent role, href, testid
  // or dir is null while an absent aria is an empty string, and the img key belongs to the picture
  // alone. The div's text leaves out the "x" of its span, which has a record of its own one level
  // deeper.
  auto expected = nlohmann::json::parse(R"([
    {"d":1,"t":"img","role":"presentation","aria":"","href":null,"testid":null,"dir":null,"text":"","img":""},
    {"d":1,"t":"a","role":null,"aria":"","href":"/x","testid":null,"dir":null,"text":""},
    {"d":1,"t":"div","role":null,"aria":"","href":null,"testid":"box","dir":"auto","text":"some text"},
    {"d":2,"t":"span","role":null,"aria":"a label","href":null,"testid":null,"dir":null,"text":"x"}
  ])");
  EXPECT_EQ(nodes, expected) << nodes.dump(1);
}

TEST_F(InspectorScriptTest, TheNetworkLogRecordsRequestsInThePage) {
  if (!kDeveloperBuild) GTEST_SKIP() << "read through the evaluation of developer builds";
  Open("/net");
  // Both conditions are polled because the page's own callbacks and the log's records need not be
  // complete at the same moment. Every round runs a new evaluation.
  ASSERT_TRUE(RunUntil([&] {
    auto run = inspector->evaluate("return window.done === 2 && window.__voNet.length === 2 ? 'yes' : 'no'", *web);
    // The file is read after the evaluation has finished, since && evaluates its left side first.
    return RunUntil([&] { return run.Done(); }) && Read("webeval.out") == "yes";
  }));
  // The two requests may finish in either order, so the records are sorted by url; the field t is
  // dropped before the comparison.
  auto run = inspector->evaluate(
      "return JSON.stringify(window.__voNet.map(({t, ...r}) => r).sort((a, b) => a.url < b.url ? -1 : 1))", *web);
  ASSERT_TRUE(RunUntil([&] { return run.Done(); }));
  auto records = nlohmann::json::parse(Read("webeval.out").value_or("null"));
  // The values follow from kNet: doc_id=5 gives doc "5", and %7B%7D decodes to "{}". The size is
  // that of the answer, "answer to " with 10 characters plus "/api/graphql" with 12, so 22. The
  // second request sends no friendly name and gets no name key.
  auto expected = nlohmann::json::parse(R"([
    {"url":"/api/graphql","name":"Q","doc":"5","vars":"{}","size":22,"head":"answer to /api/graphql"},
    {"url":"/api/xhr","doc":"9","vars":"","size":18,"head":"answer to /api/xhr"}
  ])");
  EXPECT_EQ(records, expected) << records.dump(1);
  // With the network log on, the page must still find the four state constants on WebSocket and
  // send on its prototype.
  auto socket = inspector->evaluate(
      "return [WebSocket.CONNECTING, WebSocket.OPEN, WebSocket.CLOSING, WebSocket.CLOSED].join() + "
      "(WebSocket.prototype.send ? ' proto' : '')",
      *web);
  ASSERT_TRUE(RunUntil([&] { return socket.Done(); }));
  EXPECT_EQ(Read("webeval.out"), "0,1,2,3 proto");
}

}  // namespace web_dom_inspector_script_test
}  // namespace app::web
