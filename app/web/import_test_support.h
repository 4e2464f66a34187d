// A fake WebPage for the importers and the theme reader: scripts are known by
// their built-in name, answered by a function of the test, and each name can
// be held at a gate; exclusive use is counted. The scripted core answers the
// bridge's requests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/web/call_test_support.h"
#include "app/web/web_scripts.h"
#include "platform/mainloop/env.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::web {

class ImportPage : public WebPage {
 public:
  bool startAnswer = true;
  bool restoreVisible = false;
  Gate startGate, acquireGate;
  std::map<std::string, Gate> gates;  // by script name
  // The call of a script (1 for its first) that waits at its gate, which is then held.
  std::map<std::string, size_t> holdAt;
  // The answer of a script by name and arguments; a script without one fails.
  std::function<platform::Result<std::string>(const std::string& name, const ScriptArguments& args)> answer;
  struct Evaluation {
    std::string name;
    ScriptArguments arguments;
    ScriptWorld world = ScriptWorld::isolated;
  };
  std::vector<Evaluation> evaluations;
  std::vector<std::string> navigations;
  int starts = 0, acquisitions = 0, releases = 0, parks = 0, reloads = 0;
  int64_t sessionNumber = 1;
  std::optional<platform::Error> acquireError;

  static std::string NameOf(const std::string& script) {
    for (const char* name : {"chat_list", "chat_list_progress", "chat_member", "chat_leave", "chat_theme", "history_import"}) {
      if (script == BuiltInScript(name)) return name;
    }
    return script;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : evaluations) out.push_back(e.name);
    return out;
  }
  size_t Count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : evaluations) n += e.name == name;
    return n;
  }

  Task<bool> start(bool) override {
    ++starts;
    auto wait = startGate.wait();
    co_await wait;
    co_return startAnswer;
  }
  Task<> resetSession(bool) override { co_return; }
  Task<> navigate(std::string path, bool fresh) override {
    navigations.push_back(path + (fresh ? " fresh" : " reuse"));
    co_return;
  }
  Task<> reloadPage() override {
    ++reloads;
    co_return;
  }
  Task<> openRequest(std::string, bool) override { co_return; }
  Task<platform::Result<std::string>> evaluateJSON(std::string script, ScriptArguments arguments,
                                                   ScriptWorld world) override {
    std::string name = NameOf(script);
    evaluations.push_back({name, arguments, world});
    if (auto it = holdAt.find(name); it != holdAt.end() && it->second == Count(name)) gates[name].held = true;
    auto wait = gates[name].wait();
    co_await wait;
    if (!answer) co_return platform::Fail("no answer for " + name);
    co_return answer(name, arguments);
  }
  Task<platform::Result<int64_t>> acquireExclusiveAccess() override {
    auto wait = acquireGate.wait();
    co_await wait;
    if (acquireError) co_return platform::Fail(*acquireError);
    ++acquisitions;
    co_return sessionNumber;
  }
  Task<> park() override {
    ++parks;
    co_return;
  }
  void releaseExclusiveAccess(int64_t) override { ++releases; }
  int64_t session() const override { return sessionNumber; }
  bool hasExclusiveWaiters() const override { return false; }
  std::optional<std::string> currentPath() const override { return std::nullopt; }
  bool isRestoreWindowVisible() const override { return restoreVisible; }
  void attach(Gtk::Widget*) override {}
};

// The text value of a script argument, or "".
inline std::string TextArgument(const ScriptArguments& args, const std::string& key) {
  for (const auto& [k, v] : args) {
    if (k == key) {
      if (auto* s = std::get_if<std::string>(&v)) return *s;
    }
  }
  return {};
}
inline int64_t NumberArgument(const ScriptArguments& args, const std::string& key) {
  for (const auto& [k, v] : args) {
    if (k == key) {
      if (auto* n = std::get_if<int64_t>(&v)) return *n;
    }
  }
  return -1;
}

// The bridge over a scripted core.
struct ScriptedBridge {
  ScriptedBridge() {
    auto link = std::make_unique<bridge::ScriptedCore>();
    core = link.get();
    bridge::CoreBridge::Options bo;
    bo.link = std::move(link);
    bridge = std::make_unique<bridge::CoreBridge>(bridgeEnv, std::move(bo));
    bridge->start(folder.path() / "core");
  }
  // Answers what is still pending so no request outlives the test.
  void Stop() {
    if (!bridge) return;
    testkit::Drain();
    for (int round = 0; round < 10 && bridge->pendingCount() > 0; ++round) {
      for (const auto& r : core->Requests()) core->RespondError(r.id, "test over");
      testkit::Drain();
    }
  }
  testkit::TempDir folder{"orvane-import"};
  bridge::ScriptedCore* core = nullptr;
  platform::mainloop::FakeEnv bridgeEnv;  // keeps the bridge's system log
  std::unique_ptr<bridge::CoreBridge> bridge;
};

}  // namespace app::web
