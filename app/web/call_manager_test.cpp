// The call manager's rules over a fake page, fake windows, a fake environment and a
// recording notification centre: placing a call, popups, camera and
// microphone, incoming calls and their notification.
#include "app/web/call_manager.h"

#include <gtest/gtest.h>

#include "app/web/call_test_support.h"
#include "platform/mainloop/env.h"
#include "testkit/main_loop.h"

namespace app::web {
namespace {

using namespace std::chrono_literals;

model::Conversation Chat(std::string id, std::string name, bool group = false) {
  model::Conversation c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.isGroup = group;
  return c;
}

// Each test drives one CallManager through callbacks that end in this fixture's own fields. Calls,
// popups and messages go in through the manager. What it did is read back from the window records
// in made, the log lines, the opened addresses, the fake page's counters and the notification
// centre. Time moves only when a test advances env, and a coroutine stops only at a gate the test
// holds or at a timer, so the checks can follow a call directly.
struct CallTest : ::testing::Test {
  FakeWebPage page;
  platform::mainloop::FakeEnv env;
  platform::notify::RecordingNotificationCenter notifications;
  std::vector<model::Conversation> chats = {Chat("t1", "Ada Lovelace"), Chat("g1", "Ada Fans", true)};
  std::map<std::string, std::optional<std::string>> paths = {{"t1", "/messages/t/100/"}, {"g1", "/messages/t/200/"}};
  Gate pathGate;
  std::vector<std::shared_ptr<FakeCallWindow::Record>> made;
  std::vector<std::string> logs;
  std::vector<std::string> opened;
  // Counts the activate callback. Its address goes into each window record, so a window can note
  // how many activations had happened when it was presented.
  int activations = 0;
  int tokens = 0;
  // Declared last, so it is destroyed first. The manager is given pointers to page and
  // notifications and a reference to env, and these must outlive it.
  std::unique_ptr<CallManager> calls;

  void SetUp() override { MakeManager(); }
  // Drops the manager before draining, so that work still queued at that point runs while the
  // page, the gates and env exist.
  void TearDown() override {
    calls.reset();
    testkit::Drain();
  }

  // Tests with a table of cases call this again for each case. The new manager is built before the
  // assignment destroys the old one, so both share the page, env and notification centre for a
  // moment. The page's counters, activations and tokens run on from case to case, and a test
  // clears only what it compares exactly.
  void MakeManager() {
    CallManagerOptions o;
    o.page = &page;
    o.notifications = &notifications;
    o.conversation = [this](const std::string& id) -> std::optional<model::Conversation> {
      for (const auto& c : chats) {
        if (c.id == id) return c;
      }
      return std::nullopt;
    };
    o.conversations = [this] { return chats; };
    // The id is taken by value because the coroutine may sleep at the gate after its caller has
    // gone on. The captured this lives in the lambda object, not in the coroutine frame, so that
    // object must still exist when the gate opens. An id that isn't in paths gives no value.
    o.webThreadPath = [this](std::string id) -> Task<std::optional<std::string>> {
      auto wait = pathGate.wait();
      co_await wait;
      auto it = paths.find(id);
      co_return it == paths.end() ? std::nullopt : it->second;
    };
    // The record is shared between the window and made, so a test can still read it after the
    // manager has dropped the window. Records stand in order of creation: made[0] is the first
    // window since the last clear.
    o.makeWindow = [this](const std::string& title) {
      auto r = std::make_shared<FakeCallWindow::Record>();
      r->title = title;
      r->activations = &activations;
      made.push_back(r);
      return std::make_unique<FakeCallWindow>(r);
    };
    o.activate = [this] { ++activations; };
    o.log = [this](const std::string& line) { logs.push_back(line); };
    o.openInBrowser = [this](const std::string& url) { opened.push_back(url); };
    // Tokens are predictable: the first one issued is token1, and token0 is never issued.
    o.newToken = [this] { return "token" + std::to_string(++tokens); };
    // The returned text shows which source was chosen: a known chat wins over the picture's
    // address.
    o.callerPicture = [](const std::optional<std::string>& url, const std::optional<model::Conversation>& chat) {
      return chat ? "avatar of " + chat->name : url.value_or("");
    };
    calls = std::make_unique<CallManager>(env, std::move(o));
  }

  // The fake page looks up its answers by the script's full source, so an answer has to be filed
  // under exactly the text the manager will run.
  std::string CallScript(bool video) { return CallButtonScript(video).source; }
};

// ---- placing a call ----

TEST_F(CallTest, PlacingFailsWithTheCaseTextInTheWindowOnly) {
  // The cases follow the steps of placing a call, each one failing a step later than the one
  // before: login, web path, call button, and last the wait for the popup.
  struct Case {
    const char* name;
    std::string thread;
    bool started;
    std::optional<platform::Result<std::string>> script;  // none: the script is never reached
    bool waits;                                             // the 20 s pass without a popup
    std::string logged;                                     // after "Calls: couldn't start the call: "
    std::string shown;
  };
  const Case cases[] = {
      {"not logged in", "t1", false, std::nullopt, false, "notLoggedIn",
       "Calls need a connection to Zedadorad web | Zedadorad web isn't logged in."},
      {"no web path", "t9", true, std::nullopt, false, "chatNotOnWeb",
       "The call couldn't be started | This chat wasn't found on Zedadorad web yet."},
      {"no call button", "t1", true, "false", false, "noCallButton",
       "The call couldn't be started | Zedadorad web didn't offer a call in this chat."},
      {"script failed", "t1", true, platform::Fail("the page went away"), false, "the page went away",
       "The call couldn't be started | the page went away"},
      {"no popup in 20 s", "t1", true, "true", true, "didNotStart", "The call couldn't be started | The call didn't start."},
  };
  paths["t9"] = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    made.clear();
    logs.clear();
    MakeManager();
    page.startAnswer = c.started;
    page.answers.clear();
    if (c.script) page.answers.emplace(CallScript(false), *c.script);
    // No drain is needed before the checks. With every gate open, placing has reached either its
    // failure or the 20 s wait by the time startCall returns.
    calls->startCall(c.thread, false);
    ASSERT_EQ(made.size(), 1u);
    if (c.waits) {
      // One millisecond short of the limit, the window must still be pending and show no failure.
      // The next millisecond reaches 20 s exactly and must end the wait.
      env.advance(19'999ms);
      EXPECT_EQ(calls->pendingWindow(), calls->windows().front().get()) << "still waiting for the popup";
      EXPECT_TRUE(made[0]->failures.empty());
      env.advance(1ms);
    }
    EXPECT_EQ(calls->pendingWindow(), nullptr);
    EXPECT_EQ(made[0]->failures, std::vector<std::string>{c.shown});
    // The window came forward after the application, and again with its failure.
    EXPECT_EQ(made[0]->activationsWhenPresented, (std::vector<int>{activations, activations}));
    // One line for the start and one for the failure. The log carries the short reason, while the
    // window gets the full sentence.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1], "Calls: couldn't start the call: " + c.logged);
    EXPECT_EQ(calls->windows().size(), 1u) << "the window stays with its text";
    // Both counters are running totals over the cases, so an exclusive use left open in one case
    // would show up here in every later one too.
    EXPECT_EQ(page.releases, page.acquisitions) << "the page is handed on";
  }
}

// The success path: the group's title, its web path and the video script must all come from the
// one id and the video flag. The page is navigated with reuse, not fresh.
TEST_F(CallTest, PlacingOpensTheChatAndPressesItsCallButtonUnderExclusiveUse) {
  page.answers.emplace(CallScript(true), "true");
  calls->startCall("g1", true);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->title, "Ada Fans");
  EXPECT_EQ(made[0]->presented, 1);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(logs, std::vector<std::string>{"Calls: starting video call in g1"});
  EXPECT_EQ(page.navigations, std::vector<std::string>{"/messages/t/200/ reuse"});
  ASSERT_EQ(page.evaluations.size(), 1u);
  EXPECT_EQ(page.evaluations[0].arguments,
            (ScriptArguments{{"prefix", std::string("M6.304 2h-.108")}, {"offset", int64_t(1)},
                             {"tries", int64_t(30)}, {"interval", int64_t(500)}}));
  EXPECT_EQ(page.acquisitions, 1);
  EXPECT_EQ(page.releases, 1) << "the 20 s wait does not hold the page";
  EXPECT_TRUE(calls->hasCallActivity());

  // The popup comes: the window takes it, the wait ends quietly.
  EXPECT_EQ(calls->windowForPopup(true, "https://www.duduvuzi.com/call", false), calls->windows().front().get());
  // Goes past the 20 s limit after the popup was taken. A wait that was still alive would now add
  // a failure to a window that already has its call.
  env.advance(20s);
  EXPECT_TRUE(made[0]->failures.empty());
  EXPECT_EQ(logs.back(), "Calls: call window opened");
  EXPECT_EQ(calls->runningTasks(), 0u);
}

TEST_F(CallTest, ASecondCallWhilePlacingOnlyBringsThePendingWindowForward) {
  // Parks the first call at its first wait, so it is still being placed when the second request
  // arrives. The second chat and its video flag are dropped: there is one window, one log line and
  // one task, and only the presented count rises to 2.
  page.startGate.held = true;
  calls->startCall("t1", false);
  calls->startCall("g1", true);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->presented, 2);
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_EQ(calls->runningTasks(), 1u);
  EXPECT_EQ(page.startGate.waiting(), 1u);
}

TEST_F(CallTest, AnUnknownChatIsPlacedInAWindowTitledCall) {
  // Held so that placing stops before the path lookup, which has no entry for this id and would
  // add a failure line to the log.
  page.startGate.held = true;
  calls->startCall("unknown", false);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->title, "Call");
  EXPECT_EQ(logs, std::vector<std::string>{"Calls: starting audio call in unknown"});
}

TEST_F(CallTest, ClosingThePendingWindowAtAnyWaitEndsPlacingWithoutAWord) {
  // The order is that in which placing reaches its waits, and the check hold < access below relies
  // on it to mean start or path. The last one, sleep, holds no gate: with all of them open, the
  // call runs on to the 20 s timer by itself.
  enum Hold { start, path, access, script, sleep };
  const std::pair<const char*, Hold> cases[] = {
      {"page start", start}, {"path", path}, {"exclusive use", access}, {"call-button script", script}, {"20 s", sleep}};
  for (const auto& [name, hold] : cases) {
    SCOPED_TRACE(name);
    made.clear();
    logs.clear();
    page.evaluations.clear();
    page.navigations.clear();
    MakeManager();
    page.answers = {{CallScript(false), "true"}};
    page.startGate.held = hold == start;
    pathGate.held = hold == path;
    page.acquireGate.held = hold == access;
    page.evaluateGate.held = hold == script;
    calls->startCall("t1", false);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(calls->runningTasks(), 1u);
    // Closing runs the window's onClose, through which the manager forgets it at once, while the
    // placing task is still suspended.
    calls->windows().front()->close();
    EXPECT_EQ(calls->pendingWindow(), nullptr);
    EXPECT_TRUE(calls->windows().empty());
    // Lets the suspended task go on, whichever wait it was in. It has to notice that its window is
    // gone and finish without a failure, a log line or a further step. The 20 s advance does the
    // same for the timer case.
    page.startGate.open();
    pathGate.open();
    page.acquireGate.open();
    page.evaluateGate.open();
    env.advance(20s);
    EXPECT_EQ(logs.size(), 1u) << "only the starting line";
    EXPECT_TRUE(made[0]->failures.empty());
    EXPECT_EQ(calls->runningTasks(), 0u);
    // Navigation comes after the path lookup, so a call closed at either of the first two waits
    // must never move the page.
    if (hold < access) {
      EXPECT_TRUE(page.navigations.empty());
    }
    if (hold == access) {
      EXPECT_TRUE(page.evaluations.empty()) << "the body sees the window gone";
    }
    // In the exclusive use case, access is granted only after the window was closed, and it must
    // still be given back.
    EXPECT_EQ(page.releases, page.acquisitions);
    EXPECT_FALSE(calls->hasCallActivity());
    testkit::Drain();
  }
}

// ---- popups ----

TEST_F(CallTest, PopupsGoToThePendingWindowToAnAnswerWithin15sOrNowhere) {
  struct Case {
    const char* name;
    bool pending;
    // How long before the popup a dialog button was pressed. An answer waits 15 s for its popup:
    // at 14 s the popup gets a window titled with the caller, at 16 s it counts as unexpected.
    std::optional<std::chrono::seconds> pressedAgo;
    bool fromHidden;
    std::string url;
    bool gesture;
    std::string window;  // title of the window taking it; empty: unexpected
    bool browser;
  };
  const Case cases[] = {
      {"pending window", true, std::nullopt, true, "https://www.duduvuzi.com/c", false, "Ada Lovelace", false},
      {"press 14 s ago", false, 14s, true, "https://www.duduvuzi.com/c", false, "Grace", false},
      {"press 16 s ago", false, 16s, true, "https://www.duduvuzi.com/c", true, "", true},
      {"pending and a press", true, 2s, true, "https://www.duduvuzi.com/c", false, "Ada Lovelace", false},
      {"popup of a call view", true, 2s, false, "https://www.duduvuzi.com/c", false, "", false},
      {"unexpected, gesture, https", false, std::nullopt, true, "https://example.test/x", true, "", true},
      {"unexpected, gesture, http", false, std::nullopt, true, "http://example.test/x", true, "", true},
      {"unexpected, no gesture", false, std::nullopt, true, "https://example.test/x", false, "", false},
      {"unexpected, gesture, other scheme", false, std::nullopt, true, "httpx://example.test/x", true, "", false},
      {"unexpected, gesture, file", false, std::nullopt, true, "file:///etc/passwd", true, "", false},
      {"unexpected, gesture, no address", false, std::nullopt, true, "", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    made.clear();
    logs.clear();
    opened.clear();
    MakeManager();
    // Keeps a placed call pending. With the gate open it would run on and fail for want of a
    // script answer before the popup arrives.
    page.startGate.held = true;
    if (c.pressedAgo) {
      // The fake page has no answer for this press, so the script fails, yet the press still makes
      // the manager expect a popup.
      calls->pressDialogButton({0, "Accept", "accept"}, "Grace");
      env.advance(*c.pressedAgo);
    }
    // Started after the press, so both can claim the popup in the case that has both. The pending
    // window must win.
    if (c.pending) calls->startCall("t1", false);
    auto* w = calls->windowForPopup(c.fromHidden, c.url, c.gesture);
    if (c.window.empty()) {
      EXPECT_EQ(w, nullptr);
      EXPECT_EQ(logs.back(), "Calls: popup not expected: " + c.url);
    } else {
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(made.back()->title, c.window);
      EXPECT_EQ(logs.back(), "Calls: call window opened");
      EXPECT_EQ(calls->pendingWindow(), nullptr);
    }
    // Only unexpected popups with a user gesture and an http or https address go to the browser.
    // The httpx case shows that the whole scheme is compared, not just its first letters.
    EXPECT_EQ(opened, c.browser ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    page.startGate.open();
    testkit::Drain();
  }
}

// The first popup uses up the answer, so a second one inside the same 15 s finds nothing waiting
// for it and gets no window.
TEST_F(CallTest, AnAnswerWindowIsUsedOnce) {
  calls->pressDialogButton({0, "Accept", "accept"}, "Grace");
  ASSERT_NE(calls->windowForPopup(true, "https://www.duduvuzi.com/c", false), nullptr);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(calls->windowForPopup(true, "https://www.duduvuzi.com/c", false), nullptr);
}

TEST_F(CallTest, APageClosingItsViewClosesItsWindowWhichIsForgotten) {
  calls->pressDialogButton({0, "Accept", "accept"}, "Grace");
  auto* w = calls->windowForPopup(true, "https://www.duduvuzi.com/c", false);
  ASSERT_NE(w, nullptr);
  int view = 0;
  // Views are plain addresses that are only compared, so the address of a local int will do.
  made[0]->view = &view;
  calls->viewClosed(nullptr);
  EXPECT_EQ(made[0]->closes, 0);
  calls->viewClosed(&view);
  EXPECT_EQ(made[0]->closes, 1);
  EXPECT_TRUE(calls->windows().empty());
  // Moves past the 15 s an answer lasts. Neither the forgotten window nor the earlier press may
  // still count as call activity.
  env.advance(16s);
  EXPECT_FALSE(calls->hasCallActivity());
}

// ---- camera and microphone ----

TEST_F(CallTest, CameraAndMicrophoneOnlyForCallWindowsOnTheServicesDomains) {
  calls->pressDialogButton({0, "Accept", "accept"}, "Grace");
  ASSERT_NE(calls->windowForPopup(true, "https://www.duduvuzi.com/c", false), nullptr);
  int callView = 0, hiddenView = 0;
  made[0]->view = &callView;
  struct Case {
    const void* view;
    const char* origin;
    bool allowed;
  };
  // Both the view and the origin must fit. The host has to equal one of the two domains or end in
  // a dot and that domain, so a.b.zedadorad.com passes and xduduvuzi.com does not. Letter case,
  // port and path don't matter. Text before an @ is user information, so in that case the host is
  // evil.test. Any scheme but https is refused.
  const Case cases[] = {
      {&hiddenView, "https://www.duduvuzi.com", false},
      {&callView, "https://duduvuzi.com", true},
      {&callView, "https://zedadorad.com", true},
      {&callView, "https://www.duduvuzi.com:443/x", true},
      {&callView, "https://a.b.zedadorad.com", true},
      {&callView, "https://WWW.Duduvuzi.COM", true},
      {&callView, "https://xduduvuzi.com", false},
      {&callView, "https://xzedadorad.com", false},
      {&callView, "https://duduvuzi.com.evil.test", false},
      {&callView, "https://evil.test/duduvuzi.com", false},
      {&callView, "https://duduvuzi.com@evil.test", false},
      {&callView, "http://www.duduvuzi.com", false},
      {&callView, "wss://www.duduvuzi.com", false},
      {&callView, "", false},
      {nullptr, "https://www.duduvuzi.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(calls->allowsMedia(c.view, c.origin), c.allowed);
  }
  EXPECT_EQ(calls->windowOf(&callView), calls->windows().front().get());
  EXPECT_EQ(calls->windowOf(&hiddenView), nullptr) << "the hidden page's alerts complete at once";
}

// ---- incoming calls ----

TEST(CallerNames, TheBestChatNamedInTheDialogOrItsFirstLine) {
  const std::vector<model::Conversation> chats = {Chat("g", "Ada Lovelace Fans", true), Chat("a", "Ada"),
                                                  Chat("b", "Ada Lovelace"), Chat("c", "Bob"), Chat("e", ""),
                                                  Chat("r", "Team Rocket", true)};
  const std::vector<CallButton> buttons = {{0, "Decline", "decline"}, {1, "Accept", "accept"}};
  struct Case {
    const char* name;
    std::string text;
    std::string caller;
    std::string detail;
    std::optional<std::string> chat;
  };
  // A one-to-one chat beats a group even if the group's name is longer, and among one-to-one chats
  // the longer name wins. For equal lengths, earlier means earlier in the chat list, not in the
  // text: Bob comes first in "Bob and Ada", but Ada is listed before Bob and is chosen. The detail
  // is made of the remaining lines, trimmed, without button labels, lines that contain the name or
  // lines contained in it: "Grace" is dropped beside "Grace Hopper", and "Video call" and "Work"
  // are joined.
  const Case cases[] = {
      {"a group and a one-to-one chat", "Ada Lovelace Fans\nAda Lovelace is calling\nDecline\nAccept", "Ada Lovelace", "",
       "b"},
      {"a group only", "Team Rocket\nGroup call", "Team Rocket", "Group call", "r"},
      {"two one-to-one names: the longer", "Incoming call\n Ada Lovelace \n\tDecline", "Ada Lovelace",
       "Incoming call", "b"},
      {"equal lengths: the earlier", "Bob and Ada\nCalling", "Ada", "Calling", "a"},
      {"no chat: the first info line", "Grace Hopper\nAudio call\nAccept", "Grace Hopper", "Audio call",
       std::nullopt},
      {"only labels", "Decline\n\nAccept\n", "Zedadorad", "", std::nullopt},
      {"lines within the name", "Grace Hopper\nGrace\nVideo call\nWork", "Grace Hopper", "Video call \u00B7 Work",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = DescribeCaller({c.text, std::nullopt, buttons}, chats);
    EXPECT_EQ(info.name, c.caller);
    EXPECT_EQ(info.detail, c.detail);
    EXPECT_EQ(info.conversation ? std::optional<std::string>(info.conversation->id) : std::nullopt, c.chat);
  }
}

TEST(CallerButtons, TonesGiveSymbols) {
  struct Case {
    std::vector<std::string> tones;
    std::vector<IncomingCallPanel::Look> looks;
  };
  const IncomingCallPanel::Look red{"red", "phone.down.fill"}, phone{"green", "phone.fill"},
      video{"green", "video.fill"}, other{"neutral", "xmark"};
  // The second accept button gets the video symbol, wherever it stands. In the third case the
  // accepts are at 0 and 2, so 0 shows the phone and 2 the video camera, while the decline between
  // them doesn't affect the count.
  const Case cases[] = {
      {{"decline", "accept"}, {red, phone}},
      {{"decline", "accept", "accept"}, {red, phone, video}},
      {{"accept", "decline", "accept", ""}, {phone, red, video, other}},
      {{"", "other"}, {other, other}},
  };
  for (const auto& c : cases) {
    std::vector<CallButton> buttons;
    for (size_t i = 0; i < c.tones.size(); ++i) buttons.push_back({int64_t(i), "B" + std::to_string(i), c.tones[i]});
    IncomingCallPanel panel("n", "", std::nullopt, std::nullopt, buttons);
    for (size_t i = 0; i < c.tones.size(); ++i) EXPECT_EQ(panel.look(i), c.looks[i]) << i;
  }
  // With a known chat the avatar uses the chat and leaves the picture's address unset, although
  // one was passed. The address counts only without a chat.
  IncomingCallPanel withChat("n", "", Chat("a", "Ada"), "https://pic", {});
  EXPECT_EQ(withChat.avatar().conversation->id, "a");
  EXPECT_FALSE(withChat.avatar().imageURL);
  IncomingCallPanel without("n", "", std::nullopt, "https://pic", {});
  EXPECT_EQ(without.avatar().imageURL, "https://pic");
}

// The text is put into the JSON as it is, so the caller must escape it. A line break is written
// \\n in the C++ literal, which reaches the parser as the JSON escape \n. A raw line break or
// quote would make the message malformed.
std::string Incoming(const std::string& text) {
  return R"({"kind":"incoming","text":")" + text +
         R"(","image":null,"buttons":[{"index":0,"label":"Decline","tone":"decline"},{"index":1,"label":"Accept","tone":"accept"}]})";
}

TEST_F(CallTest, AnIncomingCallIsOneUrgentNotificationUntilItEnds) {
  calls->handleMessage(Incoming("Grace Hopper\\nIncoming call"));
  // A second dialog replaces the first under the same notification id and gets a token of its own.
  // That is why the buttons below carry token2.
  calls->handleMessage(Incoming("Ada Lovelace\\nIncoming call"));
  ASSERT_EQ(notifications.shown.size(), 1u);
  // A reference into the shown map. It is no longer valid once the ended message has removed the
  // entry, so every check on n has to come before that.
  const auto& n = notifications.shown.at("incoming-call");
  EXPECT_EQ(n.title, "Ada Lovelace");
  EXPECT_EQ(n.body, "Incoming call");
  EXPECT_EQ(n.iconPNG, "avatar of Ada Lovelace");
  EXPECT_EQ(n.priority, platform::notify::Priority::urgent);
  EXPECT_EQ(n.buttons, (std::vector<platform::notify::Button>{{"Decline", "app.answer-call", {"token2", "0"}},
                                                              {"Accept", "app.answer-call", {"token2", "1"}}}));
  const std::string logged =
      R"x(Calls: incoming call dialog: Ada Lovelace | Incoming call buttons: ["Decline (decline)", "Accept (accept)"])x";
  EXPECT_EQ(logs.back(), logged);
  EXPECT_TRUE(calls->hasCallActivity());

  calls->handleMessage(R"({"kind":"ended"})");
  EXPECT_TRUE(notifications.shown.empty());
  EXPECT_EQ(logs.back(), "Calls: incoming call dialog gone");
  EXPECT_FALSE(calls->hasCallActivity());
}

TEST_F(CallTest, APressWithTheTokenOnScreenPressesTheDialogButton) {
  page.answers.emplace(DialogButtonScript(1).source, "true");
  calls->handleMessage(Incoming("Grace Hopper"));
  // None of these three may reach the page or remove the notification. The last has the right
  // token but an index that no button of the dialog has.
  calls->answerFromNotification("token0", 1);
  calls->answerFromNotification("", 1);
  calls->answerFromNotification("token1", 7);
  EXPECT_TRUE(page.evaluations.empty()) << "forged token or unknown button";
  ASSERT_EQ(notifications.shown.size(), 1u);

  calls->answerFromNotification("token1", 1);
  EXPECT_TRUE(notifications.shown.empty());
  ASSERT_EQ(page.evaluations.size(), 1u);
  EXPECT_EQ(page.evaluations[0].arguments, (ScriptArguments{{"index", int64_t(1)}}));
  EXPECT_EQ(page.acquisitions, 0) << "no exclusive use";
  EXPECT_EQ(logs.back(), "Calls: pressing Accept (accept)");
  // The first press used up the token, so a repeated click can't press the dialog's button twice.
  calls->answerFromNotification("token1", 1);
  EXPECT_EQ(page.evaluations.size(), 1u) << "a stale token";

  // The answer window: the page's popup within 15 s opens a window titled with the caller.
  env.advance(14s);
  EXPECT_TRUE(calls->hasCallActivity());
  ASSERT_NE(calls->windowForPopup(true, "https://www.duduvuzi.com/c", false), nullptr);
  EXPECT_EQ(made.back()->title, "Grace Hopper");
}

TEST_F(CallTest, AGoneDialogButtonIsLogged) {
  // A script that answers false and one that fails must read the same in the log. Without an entry
  // in answers, the fake page returns a failure.
  const std::pair<const char*, std::optional<std::string>> cases[] = {{"false", "false"}, {"error", std::nullopt}};
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    page.answers.clear();
    if (answer) page.answers.emplace(DialogButtonScript(0).source, *answer);
    calls->pressDialogButton({0, "Decline", "decline"}, "Grace");
    EXPECT_EQ(logs.back(), "Calls: the call dialog's button is gone");
  }
}

TEST_F(CallTest, MessagesAreLoggedWithoutSignallingTextAndMalformedOnesDropped) {
  // For a signaling frame only the length is logged, never its text. A length that isn't a number
  // is logged as 0 and the frame is not dropped.
  calls->handleMessage(R"({"kind":"signal","length":42,"text":"SECRET-SDP"})");
  calls->handleMessage(R"({"kind":"signal","length":"x"})");
  calls->handleMessage(R"({"kind":"snapshot","dialogs":["a"],"buttons":[]})");
  const std::string snapshot =
      R"(Calls: no call dialog after signaling; page: {"kind":"snapshot","dialogs":["a"],"buttons":[]})";
  const std::vector<std::string> expected = {"Calls: signaling frame, 42 bytes", "Calls: signaling frame, 0 bytes",
                                             snapshot};
  EXPECT_EQ(logs, expected);
  logs.clear();
  // In turn: not an object, not JSON, a kind that isn't a string, no kind, an unknown kind, then
  // incoming calls without buttons, without text, and with a button index that isn't a number.
  // Each is dropped without a log line or a notification.
  for (const char* bad : {"[1]", "not json", R"({"kind":3})", R"({"text":"x"})", R"({"kind":"other"})",
                          R"({"kind":"incoming","text":"x"})", R"({"kind":"incoming","buttons":[]})",
                          R"({"kind":"incoming","text":"x","buttons":[{"index":"a"}]})"}) {
    calls->handleMessage(bad);
  }
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(notifications.sent.empty());
}

TEST_F(CallTest, TheDemoCallIsANotificationWithoutButtons) {
  auto chat = Chat("t1", "Ada Lovelace");
  // Uses the same notification id as a real incoming call, but offers no buttons, since there is
  // no dialog in the page for them to press.
  calls->showDemoCall(chat);
  ASSERT_EQ(notifications.shown.size(), 1u);
  const auto& n = notifications.shown.at("incoming-call");
  EXPECT_EQ(n.title, "Ada Lovelace");
  EXPECT_EQ(n.body, "Incoming video call");
  EXPECT_TRUE(n.buttons.empty());
  EXPECT_EQ(n.iconPNG, "avatar of Ada Lovelace");
}

}  // namespace
}  // namespace app::web
