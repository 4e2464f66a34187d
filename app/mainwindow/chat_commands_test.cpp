// Each chat command runs its own action: the hook it names gets the shown
// chat, or the store sends the request it stands for.
#include "app/mainwindow/chat_commands.h"

#include <gtest/gtest.h>

#include <set>

#include "app/mainwindow/main_window.h"
#include "app/store/scripted_store_test.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/timers.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::mainwindow {
namespace {

using testkit::RunUntil;

struct Commands : ::testing::Test, store::ScriptedChatStore {
  void SetUp() override {
    StartScriptedStore({.folder = dir.path(),
                        .bridge = {},
                        .store = {},
                        .env = &env});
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
  platform::mainloop::FakeEnv env;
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
    testkit::Drain();  // requests that leave after the turn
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
  testkit::Drain();
  EXPECT_EQ(calls, (std::vector<std::string>{"focusSearch", "newMessage", "newChat"}));
  EXPECT_TRUE(core->Requests().empty());
}

// A window's chat pane carries out Find in Chat, Edit Message, Attach Files
// and Like unless the window's owner gave hooks for them.
TEST_F(Commands, ThePaneTakesTheCommandsWithoutHooks) {
  struct RecordingPane : ChatPane {
    std::vector<std::string>* calls;
    explicit RecordingPane(std::vector<std::string>* c) : calls(c) {}
    Gtk::Widget& widget() override { std::abort(); }
    Gtk::Widget& initialFocus() override { std::abort(); }
    void showThread(const std::optional<std::string>&) override {}
    void markReadIfVisible() override {}
    void removeKeyMonitors() override {}
    void reveal(const std::string&, bool) override {}
    void scrollChat(std::string_view) override {}
    void findInChat() override { calls->push_back("pane findInChat"); }
    void editMessage() override { calls->push_back("pane editMessage"); }
    void attachFiles() override { calls->push_back("pane attachFiles"); }
    void sendLike() override { calls->push_back("pane sendLike"); }
  } pane(&calls);
  model::Conversation chat;
  chat.id = "t1";
  store->applyChatList({chat});
  const std::vector<std::string> names{"findInChat", "editMessage", "attachFiles", "sendLike"};
  ChatCommands none;
  for (const auto& name : names) findChatCommand(name)->run({*store, withPaneCommands(none, &pane), "t1", chat});
  EXPECT_EQ(calls, (std::vector<std::string>{"pane findInChat", "pane editMessage", "pane attachFiles", "pane sendLike"}));
  // Given hooks stay; without a pane nothing is added.
  calls.clear();
  for (const auto& name : names) findChatCommand(name)->run({*store, withPaneCommands(hooks, &pane), "t1", chat});
  EXPECT_EQ(calls, (std::vector<std::string>{"findInChat t1", "editMessage t1", "attachFiles t1", "sendLike t1"}));
  calls.clear();
  for (const auto& name : names) findChatCommand(name)->run({*store, withPaneCommands(none, nullptr), "t1", chat});
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace app::mainwindow
