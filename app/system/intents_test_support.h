// The real chat store over a scripted core, fake timers for the store's
// waits, and a few chats (newest first):
//   c1  "Café"  one-to-one with Ana (u1), read
//   c2  "CAFE"  group: Bo (u2), the account, Cy (u3); 3 unread, muted, encrypted
//   c3  "Tea"   one-to-one with Dan (u4), read
// The account is "me" ("Mia"). Messages are put into memory by the tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/model/json.h"
#include "app/store/scripted_store_test.h"
#include "app/system/intent_entities.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/timers.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::system {

inline constexpr int64_t kLast = 1'700'000'000'000;  // ms, c1's last activity

inline model::Participant Someone(std::string id, std::string name) {
  model::Participant p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

inline model::Conversation Thread(std::string id, std::string name, std::vector<model::Participant> people,
                                  int64_t lastActivity, int64_t unread = 0) {
  model::Conversation c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.participants = std::move(people);
  c.lastActivity = lastActivity;
  c.unreadCount = unread;
  c.snippet = "preview of " + c.name;
  return c;
}

inline std::vector<model::Conversation> IntentChats() {
  auto c1 = Thread("c1", "Café", {Someone("me", "Mia"), Someone("u1", "Ana")}, kLast);
  auto c2 = Thread("c2", "CAFE", {Someone("u2", "Bo"), Someone("me", "Mia"), Someone("u3", "Cy")}, kLast - 1000, 3);
  c2.isGroup = c2.isMuted = c2.isEncrypted = true;
  auto c3 = Thread("c3", "Tea", {Someone("u4", "Dan")}, kLast - 2000);
  return {c1, c2, c3};
}

struct IntentFixture : ::testing::Test, store::ScriptedChatStore {
  testkit::TempDir dir{"intents"};
  platform::mainloop::FakeEnv env;
  bool mainAccount = true;

  IntentContext Context() {
    return {store.get(), [this] { return mainAccount; }};
  }

  void SetUp() override {
    StartScriptedStore({dir.path(), {}, {}, &env});
  }
  void TearDown() override { StopScriptedStore(); }

  void SignIn() { Event("state", model::StateEvent{model::ConnectionState::connected, model::Account{"me", "Mia", {}}, {}}); }
  void LoadChats(const std::vector<model::Conversation>& chats = IntentChats()) {
    for (const auto& c : chats) Event("thread", c);
  }

  template <class T>
  void Event(std::string_view name, const T& record) {
    core->Event(name, model::Encode(record).value());
    testkit::Drain();
  }

  static model::ChatMessage Msg(std::string id, std::string thread, std::string sender, std::string text,
                                int64_t timestamp, bool mine = false) {
    model::ChatMessage m;
    m.id = std::move(id);
    m.threadID = std::move(thread);
    m.senderID = std::move(sender);
    m.text = std::move(text);
    m.timestamp = timestamp;
    m.isFromMe = mine;
    return m;
  }

  // Runs the main loop and the store's half-second waits until `task` ends;
  // `waited` is the fake time that passed.
  template <class T>
  T Finish(Task<T>& task, std::chrono::milliseconds* waited = nullptr) {
    std::chrono::milliseconds spent{0};
    for (int i = 0; i < 1000 && (testkit::Drain(), !task.Done()); ++i) {
      env.advance(std::chrono::milliseconds(500));
      spent += std::chrono::milliseconds(500);
    }
    EXPECT_TRUE(task.Done());
    if (waited) *waited = spent;
    if constexpr (!std::is_void_v<T>) return std::move(task.Get());
  }

  // Every request sent to the core for `method`, as its params.
  std::vector<std::string> Sent(std::string_view method) {
    std::vector<std::string> out;
    for (const auto& r : core->RequestsFor(method)) out.push_back(r.params);
    return out;
  }
};

template <class E>
std::vector<std::string> Ids(const std::vector<E>& entities) {
  std::vector<std::string> out;
  for (const auto& e : entities) out.push_back(e.id);
  return out;
}

}  // namespace app::system
