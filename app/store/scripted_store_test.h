// The real chat store over a scripted core, for tests that answer the core's
// requests themselves. A test fixture derives from it (next to
// ::testing::Test, or as a plain member struct) and calls StartScriptedStore()
// from its constructor or SetUp(), and StopScriptedStore() before its own
// members that the store uses go.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/model/json.h"
#include "app/store/chat_store.h"
#include "app/store/testing/memory_history_importer.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/env.h"
#include "platform/mime/registry.h"
#include "testkit/main_loop.h"

namespace app::store {

struct ScriptedChatStore {
  struct Setup {
    // Where the bridge starts the core; not started when empty.
    std::filesystem::path folder;
    std::function<void(bridge::CoreBridge::Options&)> bridge;
    std::function<void(ChatStore::Options&)> store;
    platform::mainloop::Env* env = nullptr;  // the store's environment; loopEnv when none
    platform::mainloop::Env* bridgeEnv = nullptr;  // the bridge's; the store's when none
  };

  // Makes the bridge over a new scripted core and the store on it. The store
  // writes nothing to the system log or standard output unless `setup.store`
  // says otherwise.
  void StartScriptedStore(const Setup& setup) {
    auto link = std::make_unique<bridge::ScriptedCore>();
    core = link.get();
    platform::mainloop::Env& env = setup.env ? *setup.env : loopEnv;
    platform::mainloop::Env& bridgeEnv = setup.bridgeEnv ? *setup.bridgeEnv : env;
    bridge::CoreBridge::Options bo;
    bo.link = std::move(link);
    if (setup.bridge) setup.bridge(bo);
    bridge = std::make_unique<bridge::CoreBridge>(bridgeEnv, std::move(bo));
    if (!setup.folder.empty()) bridge->start(setup.folder);
    ChatStore::Options so;
    so.core = bridge.get();
    so.defaults = &storeDefaults;
    so.importer = &memoryImporter;
    so.fileTypes = &platform::mime::SystemRegistry();
    so.standardOutput = [](std::string_view) {};
    if (setup.store) setup.store(so);
    store = std::make_unique<ChatStore>(env, std::move(so));
  }

  // The store with its default options, the core started in `folder`.
  void StartScriptedStore(const std::filesystem::path& folder) { StartScriptedStore(Setup{folder, {}, {}}); }

  // Requests the test left unanswered fail, so every task waiting on one ends
  // (and frees itself) before the store and the bridge go; `beforeFree` runs
  // just before they go.
  void StopScriptedStore(const std::function<void()>& beforeFree = {}) {
    if (!bridge) return;
    testkit::Drain();
    for (int round = 0; round < 10 && bridge->pendingCount() > 0; ++round) {
      for (const auto& r : core->Requests()) core->RespondError(r.id, "test over");
      testkit::Drain();
    }
    if (beforeFree) beforeFree();
    store.reset();
    bridge.reset();
  }

  // The core tells of `c` (a "thread" event), and the store has taken it.
  void UpdateChat(const model::Conversation& c) {
    core->Event("thread", model::Encode(c).value());
    testkit::Drain();
  }
  // A change of the chat list with nothing new in it.
  void TouchChats() {
    store->notify(ChatStore::Change::conversations());
    testkit::Drain();
  }

  // Every request sent to the core, as "method params", in order.
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& r : core->Requests()) out.push_back(r.method + " " + r.params);
    return out;
  }

  platform::mainloop::LoopEnv loopEnv;
  platform::defaults::Defaults storeDefaults;
  MemoryHistoryImporter memoryImporter;  // nothing pending unless a test says so
  bridge::ScriptedCore* core = nullptr;
  std::unique_ptr<bridge::CoreBridge> bridge;
  std::unique_ptr<ChatStore> store;
};

}  // namespace app::store
