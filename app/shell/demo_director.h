// The demo director: in demo mode another program drives the windows through
// two files in the demo folder. It writes "command" (one command a line, see
// demo_commands.h); the director picks the file up within 0.2 s, deletes it,
// runs its commands one after the other on the main thread, pauses 1.2 s and
// writes "ok" to "done". What the commands act on (windows, chats, menus,
// panels, the demo core's typing events) is a DemoTarget that the application
// provides; a target with nothing to act on does nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/conversation_filter.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/env.h"

namespace app::shell {

class DemoTarget {
 public:
  virtual ~DemoTarget() = default;
  virtual void setAppearance(bool dark) = 0;                         // "appearance"
  virtual void setWindowSize(double width, double height) = 0;       // "size": key window, else the main window; centred
  virtual void moveSidebar(double position) = 0;                     // "sidebar"
  virtual void selectChat(const std::string& threadID) = 0;          // "select"
  virtual void showFilter(model::ConversationFilter filter) = 0;      // "filter"
  virtual void emitTyping(const std::string& threadID, const std::string& senderID, bool typing) = 0;
  virtual void find(const std::string& text) = 0;                    // "find"
  virtual void endFind() = 0;                                        // "endfind"
  virtual void tapback(const std::string& messageID) = 0;            // "tapback"
  virtual void toggleEdits(const std::string& messageID) = 0;        // "edits"
  virtual void openChatWindow(const std::string& threadID) = 0;      // "window"
  virtual void popUpAccountMenu(double x) = 0;                       // "accountmenu": shown once the main loop is free
  virtual void closeWindows() = 0;                                   // "closewindows"
  virtual void presentMembers() = 0;                                 // "members"
  virtual void showIncomingCall(const std::string& threadID) = 0;    // "call"
  virtual void activate() = 0;                                       // "activate"
};

class DemoDirector {
 public:
  struct Options {
    std::optional<std::filesystem::path> folder;  // the demo folder; nothing happens without one
    DemoTarget* target = nullptr;
    // Called after each command file, once "done" was written.
    std::function<void()> onDone;
  };

  // `env`: the timers of the polls and pauses, and the system log.
  DemoDirector(platform::mainloop::Env& env, Options options);
  ~DemoDirector();
  DemoDirector(const DemoDirector&) = delete;
  DemoDirector& operator=(const DemoDirector&) = delete;

  // Starts polling every 0.2 s. Once.
  void start();
  // Picks up a command file, if there is one, and starts its sequence.
  void poll();
  // Runs one command given as its pieces (word and argument); done when the
  // command is, which for "wait" is after the pause.
  platform::mainloop::Task<void> run(std::vector<std::string> pieces);

  static constexpr std::chrono::milliseconds kPollInterval{200};
  static constexpr std::chrono::milliseconds kDonePause{1200};
  static constexpr std::chrono::milliseconds kDefaultWait{500};
  static constexpr double kAccountMenuX = 340;

 private:
  platform::mainloop::Task<void> runFile(std::string text);
  void schedulePoll();
  void log(const std::string& text);

  platform::mainloop::Env& env_;
  Options options_;
  std::optional<platform::mainloop::Timers::Id> pollTimer_;
  platform::mainloop::TaskScope tasks_;  // the command files being played; a pause takes its timer back when cancelled
};

}  // namespace app::shell
