// The shipped demo data behind the real chat store, for the widget tests:
// the demo core, the bridge and the store, connected and with the chat list
// loaded. A test fixture derives from it next to ::testing::Test and calls
// StartDemoStore() from SetUp().
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/images/file_names.h"
#include "app/images/image_cache.h"
#include "app/shell/accounts.h"
#include "app/shell/demo_mode.h"
#include "app/store/chat_store.h"
#include "platform/mainloop/env.h"
#include "app/store/services.h"
#include "app/store/testing/memory_history_importer.h"
#include "platform/base/clock.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/timers.h"
#include "platform/mime/registry.h"
#include "testkit/demo_folder.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::store {

inline constexpr int64_t kDemoNow = 1797360120000;  // the newest chat's last activity

// Passes requests on to another link (the demo core) and keeps their texts.
struct RecordingLink : bridge::CoreLink {
  std::unique_ptr<bridge::CoreLink> inner;
  std::vector<std::string>* sent;
  void Start(const std::string& dir, VoCallback cb) override { inner->Start(dir, cb); }
  void Request(const char* json) override {
    sent->emplace_back(json);
    inner->Request(json);
  }
};

struct DemoChatStore {
  // Wraps the link to the demo core, e.g. to record the requests sent.
  using WrapLink = std::function<std::unique_ptr<bridge::CoreLink>(std::unique_ptr<bridge::CoreLink>)>;

  // Wraps the demo core's link so that every request's text lands in `sent`.
  static WrapLink RecordInto(std::vector<std::string>& sent) {
    return [&sent](std::unique_ptr<bridge::CoreLink> inner) -> std::unique_ptr<bridge::CoreLink> {
      auto link = std::make_unique<RecordingLink>();
      link->inner = std::move(inner);
      link->sent = &sent;
      return link;
    };
  }

  // Fails the test (fatally) when the store does not connect or load.
  void StartDemoStore(const WrapLink& wrap = {}) {
    folder = testkit::ShippedDemoFolder();
    ASSERT_TRUE(std::filesystem::exists(folder / "demo.json")) << folder;
    // Pictures read the demo's files, as the application allows them: the
    // fixture's own cache and the process's one that attachments use.
    auto demoFiles = [root = folder](const std::filesystem::path& p) { return images::isInsideFolder(p, root); };
    pictures.setFileAllowed(demoFiles);
    images::ImageCacheOptions io;
    io.fileAllowed = demoFiles;
    images::setSharedImageCacheOptions(std::move(io));
    accounts = std::make_unique<shell::Accounts>(
        shell::Accounts::Options{&shellDefaults, dir.path(), folder, nullptr, nullptr, nullptr});
    demo = std::make_unique<shell::DemoCore>(
        demoEnv, shell::DemoCore::Options{folder, accounts.get()});
    std::unique_ptr<bridge::CoreLink> link = std::make_unique<shell::DemoCoreLink>(*demo);
    bridge::CoreBridge::Options bo;
    bo.link = wrap ? wrap(std::move(link)) : std::move(link);
    bridge = std::make_unique<bridge::CoreBridge>(env, std::move(bo));
    ChatStore::Options so;
    so.core = bridge.get();
    so.defaults = &storeDefaults;
    so.importer = &memoryImporter;
    so.fileTypes = &platform::mime::SystemRegistry();
    so.demoFolder = folder;
    so.standardOutput = [](std::string_view) {};
    chatStore = std::make_unique<ChatStore>(env, std::move(so));
    bridge->start(folder);
    ASSERT_TRUE(testkit::RunUntil(
        [&] { return chatStore->connectionState == model::ConnectionState::connected; }));
    auto load = chatStore->loadChatList();
    ASSERT_TRUE(testkit::RunUntil([&] { return load.Done() && !chatStore->conversations.empty(); }));
    testkit::Drain();
  }

  // The store goes before the bridge it talks through.
  void StopDemoStore() {
    chatStore.reset();
    bridge.reset();
  }

  testkit::TempDir dir{"orvane-demo-store"};
  std::filesystem::path folder;
  // The views' pictures: no disk tier; the demo's files once the store starts.
  images::ImageCache pictures{images::ImageCacheOptions{}};
  platform::defaults::Defaults shellDefaults{dir.path() / "defaults.json"};
  platform::defaults::Defaults storeDefaults;
  MemoryHistoryImporter memoryImporter;  // nothing pending
  // The demo core's time: its presence events come when a test advances it.
  platform::mainloop::FakeEnv demoEnv;
  // The store's time: the demo's "now"; its timers move only when a test advances them.
  platform::mainloop::FakeEnv env{std::chrono::system_clock::time_point(std::chrono::milliseconds(kDemoNow))};
  std::shared_ptr<platform::FakeClock> clock = env.fakeClock();
  std::unique_ptr<shell::Accounts> accounts;
  std::unique_ptr<shell::DemoCore> demo;
  std::unique_ptr<bridge::CoreBridge> bridge;
  std::unique_ptr<ChatStore> chatStore;
};

}  // namespace app::store
