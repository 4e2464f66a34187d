// Each chat command runs its own action: the hook it names gets the shown
// chat, or the store sends the request it stands for.
#include "app/mainwindow/chat_commands.h"

#include <gtest/gtest.h>

#include <set>

#include "app/store/scripted_store_test.h"
#include "platform/mainloop/testing.h"
#include "platform/mainloop/timers.h"
#include "testkit/temp_dir.h"

namespace app::mainwindow {
namespace {

using platform::mainloop::RunUntil;

struct Commands : ::testing::Test, store::ScriptedChatStore {
  void SetUp() override {
    StartScriptedStore({.folder = dir.path(),
                        .bridge = [this](bridge::CoreBridge::Options& o) { o.timers = &timers; },
                        .store = [this](store::ChatStore::Options& o) { o.timers = &timers; }});
    // Every hook records its name and what it was given.
    auto record = [this](std::string name) {
      return [this, name](const std::string& id) { calls.push_back(name + " " + id); };
    };
    hooks.showPinnedMessages = record("showPinnedMessages");
    hooks.startAudioCall = record("startAudioCall");
    hooks.startVideoCall = record("startVideoCall");
    hooks.showMembers = record("showMembers");
    hooks.exportChat = record("exportChat");
    hooks.attachFiles = record("attachFiles");
    hooks.findInChat = record("findInChat");
    hooks.editMessage = record("editMessage");
    hooks.sendLike = record("sendLike");
    hooks.newMessage = [this] { calls.push_back("newMessage"); };
    hooks.newChat = [this] { calls.push_back("newChat"); };
    hooks.focusSearch = [this] { calls.push_back("focusSearch"); };
    hooks.openURL = [this](const std::string& url) { calls.push_back("openURL " + url); };
  }
  void TearDown() override { StopScriptedStore(); }

  testkit::TempDir dir{"orvane-commands"};
  platform::mainloop::FakeTimers timers;
  ChatCommands hooks;
  std::vector<std::string> calls;
};

TEST_F(Commands, EachCommandRunsItsOwnAction) {
  model::Conversation chat;
  chat.id = "t1";
  chat.name = "Market group";
  chat.isGroup = true;
  chat.isMarketplace = true;
  chat.unreadCount = 2;
  store->applyChatList({chat});
  struct Case {
    std::string command;
    std::vector<std::string> calls;  // what the hooks heard
    std::string request;             // the request the store sent, if any
  } cases[] = {
      {"openListing", {}, R"(threads.marketplaceListing {"threadID":"t1"})"},
      {"showPinnedMessages", {"showPinnedMessages t1"}, ""},
      {"startAudioCall", {"startAudioCall t1"}, ""},
      {"startVideoCall", {"startVideoCall t1"}, ""},
      {"showMembers", {"showMembers t1"}, ""},
      {"focusSearch", {"focusSearch"}, ""},
      {"newMessage", {"newMessage"}, ""},
      {"newChat", {"newChat"}, ""},
      {"attachFiles", {"attachFiles t1"}, ""},
      {"findInChat", {"findInChat t1"}, ""},
      {"exportChat", {"exportChat t1"}, ""},
      {"editMessage", {"editMessage t1"}, ""},
      {"toggleUnread", {}, R"(threads.markRead {"threadID":"t1"})"},
      {"sendLike", {"sendLike t1"}, ""},
      {"refreshChat", {}, R"(threads.resync {"threadID":"t1"})"},
  };
  std::set<std::string_view> tested;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    calls.clear();
    size_t before = core->Requests().size();
    const ChatCommand* command = findChatCommand(c.command);
    ASSERT_NE(command, nullptr);
    tested.insert(command->name);
    command->run({*store, hooks, chat.id, chat});
    platform::mainloop::Drain();  // requests that leave after the turn
    EXPECT_EQ(calls, c.calls);
    auto methods = Methods();
    std::vector<std::string> sent(methods.begin() + static_cast<long>(before), methods.end());
    EXPECT_EQ(sent, c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request});
  }
  EXPECT_EQ(tested.size(), chatCommands().size());  // every command of the table has its case
}

// Without a chat the commands that act on one do nothing; the window-wide ones still run.
TEST_F(Commands, WithoutAChatOnlyTheWindowWideCommandsRun) {
  for (const auto& command : chatCommands()) command.run({*store, hooks, std::nullopt, std::nullopt});
  platform::mainloop::Drain();
  EXPECT_EQ(calls, (std::vector<std::string>{"focusSearch", "newMessage", "newChat"}));
  EXPECT_TRUE(core->Requests().empty());
}

}  // namespace
}  // namespace app::mainwindow
