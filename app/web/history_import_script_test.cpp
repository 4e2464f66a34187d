// The history import script in WebKit under the test display, on a loopback
// fixture chat: a list that fits (no scrolling), the scroll-back of the
// latest and of earlier messages against the stretch imported before, what a
// message yields (text with emoji, pictures, cards, map links, pinned places,
// reactions, side, the fuller of two readings), no list at all, the stop
// flag, and a page whose own scripts try to reach the import.
#include <gtest/gtest.h>
#include <unistd.h>

#include <gtkmm/button.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include "app/chat/support_views.h"
#include "app/web/history_import_run.h"
#include "app/web/history_run_rules.h"
#include "app/web/web_module.h"
#include "app/web/webkit_page_fixture.h"
#include "testkit/http_server.h"
#include "testkit/webkit_leak_check.h"
#include "testkit/widget_test.h"

namespace app::web {
namespace history_import_script_test {

using testkit::RunUntil;
using Importer = WebHistoryImporter;
using Mode = Importer::Mode;

// A one-pixel PNG, drawn at 80 × 80 where a picture is wanted.
constexpr char kDot[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// Milliseconds, and the same number as `base` in the fixture's script. The tests compute times and
// ids on their own, so the two must stay equal. Message 2, for example, has the time 1750000002000
// on both sides.
constexpr int64_t kBase = 1'750'000'000'000;
int64_t TimeOf(int i) { return kBase + int64_t{i} * 1000; }
std::string IDOf(int i) { return "t1@mid." + std::to_string((static_cast<uint64_t>(TimeOf(i)) << 22) + 7); }

// A chat of the web client: `n` messages 1 s apart (message i is mine when i
// is even), the newest `shown` rendered, the list scrolled to its end, and
// `page` older ones prepended about 50 ms after the list reached its top.
// With `rich`, the newest six carry the kinds of content a message can have,
// and the sixth newest gets a picture and moves to the left once the list reached its top.
constexpr char kChatPage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">
<div role="main"><div id="box" style="height:300px;width:600px;overflow-y:auto">
<div role="log" id="log" style="width:600px"><div data-message-id="t2@mid.7130316800000012345">other chat</div></div>
</div></div>
<script>
const q = new URLSearchParams(location.search);
const total = Number(q.get('n') || 3);
let first = total - Number(q.get('shown') || total);
const step = Number(q.get('page') || 15);
const rich = q.get('rich') === '1';
const dot = 'DOT';
const pic = () => '<img src="data:image/png;base64,' + dot + '" width="80" height="80">';
const base = 1750000000000n;
const idOf = (i) => 't1@mid.' + (((base + BigInt(i) * 1000n) << 22n) + 7n);
const box = document.getElementById('box');
const log = document.getElementById('log');
const late = total - 6;
const body = (i) => {
  if (rich) {
    if (i === total - 1) return '<div dir="auto">hi <img alt="🙂" width="16" height="16" src="data:image/png;base64,' + dot + '"><br>there </div>';
    if (i === total - 2) return '<div>' + pic() + '</div>';
    if (i === total - 3) {
      return '<div dir="auto">nice</div><div role="button" aria-label="2 reactions; see who reacted"><img alt="❤" width="16" height="16"></div>' +
        '<div role="button" aria-label="React"><img alt="😀" width="16" height="16"></div>';
    }
    if (i === total - 4) {
      return '<div role="button">' + pic() + '<span dir="auto"> </span></div>' +
        '<div role="button">' + pic() + '<span dir="auto">1 Main St</span><span dir="auto">Home</span></div>';
    }
    if (i === total - 5) {
      return '<a href="https://example.test/x">' + pic() + '<span dir="auto">Title</span><span dir="auto">Desc</span></a>' +
        '<a href="https://maps.google.com/?q=1.5,2" aria-label=" Pinned location ">' + pic() + '</a>';
    }
    if (i === late) return '<div dir="auto">late</div>';
  }
  const reaction = i === Number(q.get('react') || -1)
    ? '<div role="button" aria-label="3 reactions"><img alt="👍" width="16" height="16"><img alt="😂" width="16" height="16"></div>' : '';
  return '<div dir="auto">message ' + i + '</div>' + reaction;
};
const render = (i) => {
  const m = document.createElement('div');
  m.setAttribute('data-message-id', idOf(i));
  const mine = i % 2 === 0 || (rich && i === late);
  m.style.cssText = 'min-height:60px;display:flex;justify-content:' + (mine ? 'flex-end' : 'flex-start');
  m.innerHTML = '<div>' + body(i) + '</div>';
  return m;
};
for (let i = first; i < total; i++) log.appendChild(render(i));
box.scrollTop = box.scrollHeight;
// A page that tries to stop the import, forge its progress and read it.
if (q.get('hostile') === '1') {
  setInterval(() => {
    if (window.__voImport && window.__voImport.phase !== 'forged') window.sawImport = true;
    window.__voImportStop = true;
    window.__voImport = {phase: 'forged', fresh: 999};
  }, 5);
}
let loading = false;
let changed = false;
// Polled: a page nobody sees gets no scroll events.
setInterval(() => {
  if (box.scrollTop > 0) return;
  if (rich && !changed) {
    changed = true;
    const m = log.querySelector('[data-message-id="' + idOf(late) + '"]');
    m.style.justifyContent = 'flex-start';
    m.firstChild.insertAdjacentHTML('beforeend', pic());
  }
  if (loading || first <= 0) return;
  loading = true;
  setTimeout(() => {
    const before = box.scrollHeight;
    const from = Math.max(0, first - step);
    const older = document.createDocumentFragment();
    for (let i = from; i < first; i++) older.appendChild(render(i));
    log.insertBefore(older, log.firstChild);
    first = from;
    box.scrollTop += box.scrollHeight - before;
    loading = false;
  }, 30);
}, 20);
</script></body></html>)";

// Short waits for the fixture; the news wait leaves room for a slow machine.
HistoryScriptTiming Quick() {
  HistoryScriptTiming t;
  t.findTries = 4;
  t.findInterval = 50;
  t.foundWait = 10;
  // The fixture adds older messages about 50 ms after the list reached its top: up to 20 ms until
  // its next poll, then a 30 ms timer. A wait near that figure could take a slow load for the
  // start of the chat.
  t.newsWait = 1500;
  t.newsInterval = 30;
  t.renderWait = 30;
  t.settleStart = 100;
  t.settleStep = 40;
  t.settleEnd = 60;
  t.settleFirst = 20;
  t.settleInterval = 10;
  return t;
}

// Serves the fixture chat from a loopback server and shows it in a real web view. A test calls
// Open with the query that shapes the chat, then Import, and may then look at what is left in the
// page with Value.
struct ScriptTest : WebKitPageFixture {
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test touches a page that was never
    // made.
    if (testkit::kUnderThreadSanitizer) GTEST_SKIP() << "GTK and WebKit are not instrumented";
    ASSERT_TRUE(PrepareWebKit());
    std::string page = kChatPage;
    // Replaces the first DOT only, which is enough: the page's script keeps the picture in one
    // constant and builds every image from it.
    page.replace(page.find("DOT"), 3, kDot);
    // The page is captured by value because the handler outlives this function's local string. Any
    // path that does not begin with /chat gets a page without a message list.
    server.SetHandler([page](const testkit::RecordedRequest& r) {
      std::string body = r.path.starts_with("/chat") ? page : "<!doctype html><html><body>no chat</body></html>";
      auto reply = testkit::Reply(200, body, {{"Content-Type", "text/html; charset=utf-8"}});
      reply.close = true;
      return reply;
    });
    settings = WebSettings{server.Origin(), "127.0.0.1", "media.test", {"locale"}};
    // A fatal assertion returns only from the function it stands in. The wrapper makes SetUp stop
    // too when making the page fails.
    ASSERT_NO_FATAL_FAILURE(MakeWebKitPage());
    // Roomy enough for the fixture's list of 600 × 300, which shows about five rows of 60 pixels
    // at once.
    PresentInHostSlot(700, 500);
    ASSERT_NO_FATAL_FAILURE(StartPage());
  }
  void Open(const std::string& path) {
    auto go = web->navigate(path, true);
    ASSERT_TRUE(RunUntil([&] { return go.Done(); }));
  }
  // The script's answer on the open page, decoded as the run decodes it.
  platform::Result<Importer::Result> Import(Mode mode, int64_t batch, int64_t from, int64_t to) {
    // The id t1 is the prefix of the fixture's own message ids. `from` and `to` are the times of
    // the oldest and newest message imported before; 0 and -1 give an empty stretch, so nothing
    // counts as imported.
    auto script = ImportScript("t1", mode, batch, from, to, {}, Quick());
    auto run = web->evaluate<Importer::Result>(script.source, script.arguments);
    // ASSERT macros work only in functions that return void, so a timeout comes back as a failed
    // Result, which the caller asserts on.
    if (!RunUntil([&] { return run.Done(); }, 4 * testkit::kWaitDeadline)) return platform::Fail("never answered");
    return std::move(run.Get());
  }
  template <class T>
  T Value(const std::string& script, ScriptWorld world = ScriptWorld::isolated) {
    // The scripts written out in the tests return JSON.stringify(String(…)), so that even an
    // undefined value arrives as JSON text.
    auto run = web->evaluate<T>(script, {}, world);
    EXPECT_TRUE(RunUntil([&] { return run.Done(); }));
    // A failed evaluation gives an empty T instead of dereferencing nothing. A poll then simply
    // tries again, and a check for "false" cannot pass by accident, since the empty string differs
    // from it.
    if (!run.Done() || !run.Get()) return T{};
    return *run.Get();
  }
};

std::vector<std::string> IDs(const Importer::Result& r) {
  std::vector<std::string> ids;
  for (const auto& m : r.messages) ids.push_back(m.domID);
  // Sorted so that the comparison with Range does not depend on the order of the answer, and
  // because binary_search needs it. Duplicates stay in, so a message delivered twice fails an
  // equality check.
  std::ranges::sort(ids);
  return ids;
}
std::vector<std::string> Range(int from, int to) {  // [from, to)
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back(IDOf(i));
  std::ranges::sort(ids);
  return ids;
}

TEST_F(ScriptTest, AListThatFitsIsReadWithoutScrollingAndReachesTheStart) {
  // Without `shown` all three messages are rendered and none are left to load. Together with the
  // row of the other chat they stay below the 300 pixels of the list, so it is at its top from the
  // start.
  Open("/chat?n=3");
  auto result = Import(Mode::latest, 400, 0, -1);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(IDs(*result), Range(0, 3)) << "only the chat's own messages";
  EXPECT_EQ(result->reachedStart, true);
  EXPECT_EQ(result->overlap, false);
  EXPECT_FALSE(result->error);
  ASSERT_EQ(result->messages.size(), 3u);
  for (const auto& m : result->messages) {
    // Undoes TimeOf: a time of 1750000002000 gives i = 2, which is even and therefore mine.
    int i = static_cast<int>((*MessageTime(m.domID) - kBase) / 1000);
    EXPECT_EQ(m.text, "message " + std::to_string(i));
    EXPECT_EQ(m.fromMe, i % 2 == 0) << m.domID;
  }
  // The progress object is still there after the import has answered, so this reads the last phase
  // it went through.
  auto progress = Value<Importer::Progress>("return JSON.stringify(window.__voImport || {})");
  EXPECT_EQ(progress.phase, "pictures") << "no forward pass in between";
}

TEST_F(ScriptTest, TheLatestStopAtTheImportedStretchAndBringItsReactions) {
  // Messages 20…30 were imported before; the newest 15 of 60 are shown.
  // Message 30 shows reactions.
  Open("/chat?n=60&shown=15&page=15&react=30");
  // The page starts with messages 45 to 59. The first load brings 30 to 44 and with them message
  // 30, the newest of the stretch.
  auto result = Import(Mode::latest, 400, TimeOf(20), TimeOf(30));
  ASSERT_TRUE(result) << result.error().Text();
  auto ids = IDs(*result);
  for (int i = 31; i < 60; ++i) EXPECT_TRUE(std::ranges::binary_search(ids, IDOf(i))) << i;
  for (int i = 20; i <= 30; ++i) EXPECT_FALSE(std::ranges::binary_search(ids, IDOf(i))) << "inside the stretch: " << i;
  EXPECT_LT(ids.size(), 50u) << "the scroll-back ended at the stretch";
  EXPECT_EQ(result->overlap, true);
  // Messages older than the stretch exist, but the scroll-back had no reason to go on to message
  // 0.
  EXPECT_EQ(result->reachedStart, false);
  // Message 30 lies inside the stretch and is not delivered again, so its reactions come in this
  // separate list. The 3 is the count in the label "3 reactions", not the number of emoji, which
  // is two.
  std::vector<Importer::Reacted> reacted = {{IDOf(30), true, {{{"👍", "😂"}, 3}}}};
  EXPECT_EQ(result->reacted, reacted);
}

TEST_F(ScriptTest, EarlierMessagesArePastTheStretchAndTheForwardPassStopsAtIt) {
  // Messages 40…79 were imported before; 10 older ones are wanted.
  Open("/chat?n=80&shown=15&page=15");
  // Messages 65 to 79 are shown first, and loads of 15 reach down to 50, 35 and 20. At 35 only
  // five messages are older than the stretch, too few for the batch of 10; at 20 there are twenty.
  auto result = Import(Mode::earlier, 10, TimeOf(40), TimeOf(79));
  ASSERT_TRUE(result) << result.error().Text();
  auto ids = IDs(*result);
  // The batch says when to stop scrolling back and does not cut the answer: all twenty messages
  // found are expected, not ten.
  for (int i = 20; i < 40; ++i) EXPECT_TRUE(std::ranges::binary_search(ids, IDOf(i))) << i;
  for (const auto& m : result->messages) EXPECT_LT(*MessageTime(m.domID), TimeOf(40)) << m.domID;
  EXPECT_EQ(result->overlap, false);
  EXPECT_EQ(result->reachedStart, false);
  // The page put the list at its end when it loaded. Being more than 5 pixels away from it now
  // means the import did not scroll all the way back down.
  auto atEnd = Value<std::string>(
      "const b = document.getElementById('box'); return JSON.stringify(String(b.scrollTop + b.clientHeight >= b.scrollHeight - 5));");
  EXPECT_EQ(atEnd, "false") << "the forward pass stopped at the stretch";
}

TEST_F(ScriptTest, WhatAMessageYields) {
  // All twelve messages are rendered at once, 6 to 11 with rich content and 0 to 5 plain. They are
  // taller than the list, so it has to be scrolled to its top, and that triggers the change to
  // message 6.
  Open("/chat?n=12&rich=1");
  auto result = Import(Mode::latest, 400, 0, -1);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->reachedStart, true);
  std::map<int, Importer::Message> by;
  for (const auto& m : result->messages) by[static_cast<int>((*MessageTime(m.domID) - kBase) / 1000)] = m;
  ASSERT_EQ(by.size(), 12u);
  // Width and height are those of the PNG itself, not the 80 × 80 at which the page draws it.
  const Importer::Image dot{kDot, "image/png", 1, 1};

  EXPECT_EQ(by[11].text, "hi 🙂\nthere") << "emoji as their alt text, a line break as a line feed";
  EXPECT_TRUE(by[11].images.empty()) << "emoji are no pictures";

  EXPECT_EQ(by[10].text, "");
  EXPECT_EQ(by[10].images, std::vector<Importer::Image>{dot}) << "a data picture copied as it stands";

  EXPECT_EQ(by[9].text, "nice");
  // The label "2 reactions; see who reacted" gives the count 2. The "React" button also holds an
  // emoji, but its label has no number, so that emoji must not show up here.
  EXPECT_EQ(by[9].reactions, (std::vector<Importer::Reaction>{{{"❤"}, 2}})) << "only labels that begin with a count";

  // The address becomes both the title and, percent-encoded, the query of the map link. The second
  // text, "Home", does not appear in the link.
  std::vector<Importer::Link> place = {{"http://maps.apple.com/?q=1%20Main%20St", "1 Main St", "", dot}};
  EXPECT_EQ(by[8].links, place) << "a pinned place without text gives no link";
  EXPECT_EQ(by[8].text, "");
  EXPECT_TRUE(by[8].images.empty()) << "pictures of places belong to their links";

  // The first card takes title and description from its two texts. The second has no text, so its
  // title is the aria-label with the spaces around it removed.
  std::vector<Importer::Link> links = {{"https://example.test/x", "Title", "Desc", dot},
                                       {"https://maps.google.com/?q=1.5,2", "Pinned location", "", dot}};
  EXPECT_EQ(by[7].links, links);
  EXPECT_EQ(by[7].text, "");

  EXPECT_EQ(by[6].text, "late");
  EXPECT_EQ(by[6].images, std::vector<Importer::Image>{dot}) << "the fuller, later reading";
  // Message 6 is first drawn on the right and moves left when it gets its picture. The later
  // reading supplies the picture but must not change who sent the message.
  EXPECT_TRUE(by[6].fromMe) << "the side of the first reading";

  EXPECT_TRUE(by[0].fromMe);
  EXPECT_FALSE(by[1].fromMe);
}

// The script lives in the app's isolated world: the page's own scripts
// neither stop it nor see or forge its progress.
TEST_F(ScriptTest, ThePagesScriptsCannotReachTheImport) {
  Open("/chat?n=3&hostile=1");
  const std::string pageSees = "return JSON.stringify(String(window.__voImport && window.__voImport.phase))";
  // Waits until the page's 5 ms timer has overwritten the progress object at least once, so the
  // interference is already going on when the import starts.
  ASSERT_TRUE(RunUntil([&] { return Value<std::string>(pageSees, ScriptWorld::page) == "forged"; }))
      << "the page's own script runs";
  auto result = Import(Mode::latest, 400, 0, -1);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(IDs(*result), Range(0, 3)) << "not stopped by the page";
  EXPECT_EQ(Value<Importer::Progress>(kImportProgressScript).phase, "pictures") << "not forged by the page";
  // The page sets this flag on its own window when it finds a progress object it did not forge, so
  // it has to be read in the page's world.
  EXPECT_EQ(Value<std::string>("return JSON.stringify(String(window.sawImport === true))", ScriptWorld::page), "false");
}

TEST_F(ScriptTest, APageWithoutTheChatsMessagesShowsNone) {
  Open("/other");
  auto result = Import(Mode::latest, 40, 0, -1);
  // Finding no list is an answer, not a failed evaluation: the Result holds a value, and the
  // reason is in that value's `error`.
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->messages.empty());
  EXPECT_EQ(result->error, "no messages shown for this chat");
}

TEST_F(ScriptTest, TheStopFlagEndsTheScrollBack) {
  // Reaching 2000 messages from 15 takes 133 loads of 15, each with a 30 ms timer, so the import
  // is still busy when the flag is set.
  Open("/chat?n=3000&shown=15&page=15");
  auto script = ImportScript("t1", Mode::latest, 2000, 0, -1, {}, Quick());
  // Import would wait for the end, so the script is started directly and left running while its
  // progress is polled. The raw JSON is kept to compare the whole answer.
  auto run = web->evaluateJSON(script.source, script.arguments);
  ASSERT_TRUE(RunUntil([&] {
    auto p = Value<Importer::Progress>(kImportProgressScript);
    // More than the 15 messages shown at first means that at least one older page has been loaded
    // and read.
    return p.phase == "back" && p.fresh.value_or(0) > 15;
  }));
  auto stop = web->evaluate<bool>(Importer::kStopScript);
  ASSERT_TRUE(RunUntil([&] { return stop.Done(); }));
  ASSERT_TRUE(RunUntil([&] { return run.Done(); }, 2 * testkit::kWaitDeadline));
  ASSERT_TRUE(run.Get()) << run.Get().error().Text();
  // What was read before the stop is dropped: the list is empty although more than 15 messages had
  // been counted.
  EXPECT_EQ(*run.Get(), R"({"messages":[],"stopped":true})");
}

}  // namespace history_import_script_test
}  // namespace app::web
