// A Notifier over the real chat store fed by a scripted core, with the
// recording notification centre, fake timers and a fake clock; a few chats:
//   t1  Elena (one-to-one, her own picture and the chat's), 1 unread
//   t2  Marco (one-to-one, no picture of his own; the chat has one)
//   t3  Nadia (one-to-one, a picture address that is no URL)
//   g1  Hike club (a group with a picture; Priya without one, Luca with one)
//   m1  a muted chat
//   r1  a message request from Sam
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/model/json.h"
#include "app/store/scripted_store_test.h"
#include "app/system/notifier.h"
#include "platform/base/clock.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/timers.h"
#include "platform/notify/notification_center.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::system {

inline constexpr int64_t kLaunch = 1'700'000'000'000;  // ms

inline model::Participant Person(std::string id, std::string name, std::optional<std::string> avatar = {}) {
  model::Participant p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.avatarURL = std::move(avatar);
  return p;
}

inline model::Conversation Chat(std::string id, std::string name, std::vector<model::Participant> people,
                                int64_t unread = 1) {
  model::Conversation c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.participants = std::move(people);
  c.unreadCount = unread;
  c.lastActivity = kLaunch;
  return c;
}

inline std::vector<model::Conversation> FixtureChats() {
  auto t1 = Chat("t1", "Elena", {Person("u1", "Elena", "https://pics.example/elena.png")});
  t1.avatarURL = "https://pics.example/chat-elena.png";
  auto t2 = Chat("t2", "Marco", {Person("u2", "Marco")});
  t2.avatarURL = "https://pics.example/chat-marco.png";
  auto t3 = Chat("t3", "Nadia", {Person("u5", "Nadia", "not a picture address")});
  auto g1 = Chat("g1", "Hike club", {Person("u3", "Priya"), Person("u4", "Luca", "https://pics.example/luca.png")});
  g1.isGroup = true;
  g1.avatarURL = "https://pics.example/hike.png";
  auto m1 = Chat("m1", "Quiet", {Person("u6", "Quinn")});
  m1.isMuted = true;
  auto r1 = Chat("r1", "Sam", {Person("u7", "Sam")});
  r1.requestList = model::RequestList::mayKnow;
  return {t1, t2, t3, g1, m1, r1};
}

struct NotifierFixture : ::testing::Test, store::ScriptedChatStore {
  testkit::TempDir dir{"notifier"};
  // The store's and the notifier's time.
  platform::mainloop::FakeEnv env{std::chrono::system_clock::time_point(std::chrono::milliseconds(kLaunch))};
  std::shared_ptr<platform::FakeClock> clock = env.fakeClock();
  // The Notifier's own environment, when a test gives it a clock of its own.
  std::unique_ptr<platform::mainloop::FakeEnv> notifierEnv;
  platform::defaults::Defaults defaults;
  platform::notify::RecordingNotificationCenter center;
  std::map<std::string, std::string> pictures{{"https://pics.example/elena.png", "png:elena"},
                                              {"https://pics.example/chat-elena.png", "png:chat-elena"},
                                              {"https://pics.example/chat-marco.png", "png:chat-marco"},
                                              {"https://pics.example/luca.png", "png:luca"},
                                              {"https://pics.example/hike.png", "png:hike"}};
  std::vector<std::string> picturesAsked;
  std::set<std::string> visibleThreads;
  std::vector<std::string> coreLog, printed;
  std::vector<ReplyRequest> replyWindows;
  std::vector<std::pair<std::string, std::optional<std::string>>> opened;
  platform::notify::NotificationCenter* otherCenter = nullptr;  // in place of `center` when set
  GActionMap* actions = nullptr;
  bool allowed = true;
  int alerts = 0;
  std::unique_ptr<Notifier> notifier;

  void SetUp() override {
    StartScriptedStore({dir.path(), {}, [this](store::ChatStore::Options& o) { o.defaults = &defaults; }, &env});
    Event("state", model::StateEvent{model::ConnectionState::connected, model::Account{"me", "Me", {}}, {}});
    for (const auto& c : FixtureChats()) Event("thread", c);
    testkit::Drain();
    ASSERT_EQ(store->conversationsByID.size(), FixtureChats().size());
    MakeNotifier();
  }

  void TearDown() override {
    notifier.reset();
    StopScriptedStore();
  }

  void MakeNotifier() {
    notifier.reset();
    center = {};
    Notifier::Options o;
    o.store = store.get();
    o.center = otherCenter ? otherCenter : &center;
    o.actions = actions;
    o.defaults = &defaults;
    o.pictures = [this](const std::string& url) {
      picturesAsked.push_back(url);
      auto it = pictures.find(url);
      return Task<std::string>::Ready(it == pictures.end() ? std::string() : it->second);
    };
    o.coreLog = [this](std::string_view line) { coreLog.emplace_back(line); };
    o.standardOutput = [this](std::string_view line) { printed.emplace_back(line); };
    o.notificationsAllowed = [this] { return allowed; };
    o.showNotificationsOffAlert = [this] {
      ++alerts;
      return widgets::AlertHandle();
    };
    o.openReplyWindow = [this](ReplyRequest r) { replyWindows.push_back(std::move(r)); };
    notifier = std::make_unique<Notifier>(notifierEnv ? *notifierEnv : env, std::move(o));
    notifier->isThreadVisible = [this](const std::string& id) { return visibleThreads.contains(id); };
    notifier->onOpenThread = [this](const std::string& t, const std::optional<std::string>& m) {
      opened.emplace_back(t, m);
    };
    notifier->start();
  }

  template <class T>
  void Event(std::string_view name, const T& record) {
    core->Event(name, model::Encode(record).value());
    testkit::Drain();
  }

  int64_t Now() { return clock->NowMillis(); }

  model::ChatMessage Message(std::string id, std::string thread, std::string sender, std::string text = "hello") {
    model::ChatMessage m;
    m.id = std::move(id);
    m.threadID = std::move(thread);
    m.senderID = std::move(sender);
    m.text = std::move(text);
    m.timestamp = Now();
    return m;
  }

  model::ReactionEvent Reaction(std::string thread, std::string message, std::string sender, std::string emoji,
                                std::string text = "lunch?") {
    return {std::move(thread), std::move(message), std::move(sender), std::move(emoji), Now(), std::move(text)};
  }

  // A chat's new state as the core reports it.
  void SetUnread(const std::string& threadID, int64_t unread) {
    for (auto c : FixtureChats()) {
      if (c.id != threadID) continue;
      c.unreadCount = unread;
      Event("thread", c);
    }
  }

  // Every request sent to the core for `method`, as its params.
  std::vector<std::string> Sent(std::string_view method) {
    std::vector<std::string> out;
    for (const auto& r : core->RequestsFor(method)) out.push_back(r.params);
    return out;
  }
};

}  // namespace app::system
