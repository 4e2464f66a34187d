// The shared page over a scripted web view and a scripted core, for tests of
// the page's rules and of what is built on it. The core answers
// "session.cookies" with `sessionCookies` unless the test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/web/scripted_page.h"
#include "app/web/shared_web_page.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/env.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::web {

struct ScriptedWebPage {
  // Makes the bridge and the page; `adjust` changes the page's options first.
  void StartScriptedPage(const std::function<void(SharedWebPageOptions&)>& adjust = {}) {
    auto link = std::make_unique<bridge::ScriptedCore>();
    core = link.get();
    bridge::CoreBridge::Options bo;
    bo.link = std::move(link);
    bridge = std::make_unique<bridge::CoreBridge>(bridgeEnv, std::move(bo));
    bridge->start(folder.path() / "core");
    core->On("session.cookies", [this](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
      if (!sessionCookies) return platform::Fail("not logged in");
      return *sessionCookies;
    });
    SharedWebPageOptions o;
    o.settings = settings;
    o.core = bridge.get();
    o.defaults = &defaults;
    o.dataVersionKey = "WebDataVersion.test";
    o.makeBackend = [this]() -> platform::Result<std::unique_ptr<PageBackend>> {
      ++backendsMade;
      auto made = std::make_unique<ScriptedPageBackend>();
      page = made.get();
      if (prepare) prepare(*page);
      return std::unique_ptr<PageBackend>(std::move(made));
    };
    o.currentHost = [this] { return host; };
    o.onWindowClosed = [this] { ++windowClosings; };
    o.log = [this](const std::string& line) { logs.push_back(line); };
    o.scriptInterval = std::chrono::milliseconds(1);
    if (adjust) adjust(o);
    web = std::make_unique<SharedWebPage>(env, std::move(o));
  }

  void StopScriptedPage() {
    if (!bridge) return;
    testkit::Drain();
    for (int round = 0; round < 10 && bridge->pendingCount() > 0; ++round) {
      for (const auto& r : core->Requests()) core->RespondError(r.id, "test over");
      testkit::Drain();
    }
    web.reset();
    bridge.reset();
  }

  // Runs the main loop until `task` ends; whether it did.
  template <class T>
  bool Finish(platform::mainloop::Task<T>& task) {
    return testkit::RunUntil([&] { return task.Done(); });
  }

  // The page started and loaded (the scripted web view made).
  void StartedPage() {
    auto start = web->start(false);
    ASSERT_TRUE(Finish(start));
    ASSERT_TRUE(start.Get());
  }

  size_t CookieRequests() { return core->RequestsFor("session.cookies").size(); }

  static inline const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'800'000'000)};

  testkit::TempDir folder{"orvane-web"};
  WebSettings settings{"https://web.test", "web.test", "media.test", {}};
  std::optional<std::string> sessionCookies = R"({"c_user":"100","xs":"secret"})";
  platform::defaults::Defaults defaults;
  platform::mainloop::FakeEnv env{kNow};  // the page's and its users' timers and clocks
  std::function<void(ScriptedPageBackend&)> prepare;  // runs on the web view when it is made
  Gtk::Widget* host = nullptr;
  bridge::ScriptedCore* core = nullptr;
  platform::mainloop::FakeEnv bridgeEnv;  // keeps the bridge's system log
  std::unique_ptr<bridge::CoreBridge> bridge;
  ScriptedPageBackend* page = nullptr;  // owned by `web`
  int backendsMade = 0;
  int windowClosings = 0;
  std::vector<std::string> logs;
  std::unique_ptr<SharedWebPage> web;
};

}  // namespace app::web
