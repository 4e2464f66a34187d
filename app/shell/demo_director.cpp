/*
 * Polls the demo folder for a command file and plays it on the main loop. A timer calls poll(),
 * which takes the file's text and spawns runFile(); that awaits run() for one line after another,
 * and run() turns a line into a call on the DemoTarget. The coroutines use the director's env_ and
 * options_, so tasks_ owns them and ends them with the director.
 */
#include "app/shell/demo_director.h"

#include <glib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/shell/demo_commands.h"
#include "platform/mainloop/sleep.h"

namespace app::shell {

namespace fs = std::filesystem;
using platform::mainloop::Task;
using Duration = platform::mainloop::Timers::Duration;

DemoDirector::DemoDirector(platform::mainloop::Env& env, Options options) : env_(env), options_(std::move(options)) {}

DemoDirector::~DemoDirector() {
  // The timer's callback holds this, so it must not fire after the director is gone. tasks_,
  // declared last, is destroyed first, while the options its coroutines read still exist.
  if (pollTimer_) env_.cancel(*pollTimer_);
}

void DemoDirector::start() {
  // pollTimer_ is never cleared once set, so a second start() does not begin a second chain of
  // polls.
  if (!options_.folder || pollTimer_) return;
  schedulePoll();
}

void DemoDirector::schedulePoll() {
  pollTimer_ = env_.after(kPollInterval, [this] {
    // Re-armed before polling, so none of the early returns in poll() can end the chain.
    schedulePoll();
    poll();
  });
}

void DemoDirector::log(const std::string& text) { env_.log(text); }

void DemoDirector::poll() {
  if (!options_.folder) return;
  fs::path command = *options_.folder / "command";
  std::ifstream in(command, std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file sets the fail bit of buf, not the bad bit of in, so it goes on as empty text and
  // still ends with "done".
  if (in.bad()) return;
  std::string text = buf.str();
  // Returning before the removal leaves the file in place for the next poll to read again.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return;  // not UTF-8 text: unreadable
  in.close();
  std::error_code ec;
  fs::remove(command, ec);  // a failure is ignored (the file is then picked up again)
  tasks_.Spawn(runFile(std::move(text)));
}

Task<void> DemoDirector::runFile(std::string text) {
  auto lines = ParseCommandFile(text);
  for (auto& pieces : lines) {
    // The pieces move into the coroutine's own parameter, and step keeps that coroutine alive
    // until it has finished.
    auto step = run(std::move(pieces));
    co_await step;
  }
  platform::mainloop::Sleep pause{env_, kDonePause};
  co_await pause;
  // The folder is known to be set: poll() spawns this only when there is one.
  std::ofstream done(*options_.folder / "done", std::ios::binary | std::ios::trunc);
  done << "ok";  // a failure to write is ignored
  // Closed before onDone, so that the callback finds the text already written out.
  done.close();
  if (options_.onDone) options_.onDone();
}

Task<void> DemoDirector::run(std::vector<std::string> pieces) {
  if (pieces.empty()) co_return;
  const std::string& word = pieces[0];
  std::string arg = pieces.size() > 1 ? pieces[1] : std::string();
  DemoTarget* t = options_.target;
  if (word == "wait") {
    // A missing or unreadable number waits 500 ms and a negative one counts as 0. No target is
    // needed for this command.
    auto ms = ParseMilliseconds(arg).value_or(kDefaultWait.count());
    platform::mainloop::Sleep pause{env_, Duration(std::max<int64_t>(ms, 0))};
    co_await pause;
    co_return;
  }
  if (word == "appearance") {
    // Any argument but exactly "dark" means light, "Dark" and an empty one included.
    if (t) t->setAppearance(arg == "dark");
  } else if (word == "size") {
    auto two = TwoValues(arg);
    auto w = two ? ParsePoints(two->first) : std::nullopt;
    auto h = two ? ParsePoints(two->second) : std::nullopt;
    // Both numbers must parse; "size 800 six" does nothing and is not logged.
    if (t && w && h) t->setWindowSize(*w, *h);
  } else if (word == "sidebar") {
    if (auto p = ParsePoints(arg); t && p) t->moveSidebar(*p);
  } else if (word == "select") {
    if (t) t->selectChat(arg);
  } else if (word == "filter") {
    if (auto f = FilterNamed(arg); t && f) t->showFilter(*f);
  } else if (word == "typing" || word == "stoptyping") {
    if (auto two = TwoValues(arg); t && two) t->emitTyping(two->first, two->second, word == "typing");
  } else if (word == "find") {
    if (t) t->find(arg);
  } else if (word == "endfind") {
    if (t) t->endFind();
  } else if (word == "tapback") {
    if (t) t->tapback(arg);
  } else if (word == "edits") {
    if (t) t->toggleEdits(arg);
  } else if (word == "window") {
    if (t) t->openChatWindow(arg);
  } else if (word == "accountmenu") {
    if (t) t->popUpAccountMenu(ParsePoints(arg).value_or(kAccountMenuX));
  } else if (word == "closewindows") {
    if (t) t->closeWindows();
  } else if (word == "members") {
    if (t) t->presentMembers();
  } else if (word == "call") {
    if (t) t->showIncomingCall(arg);
  } else if (word == "activate") {
    if (t) t->activate();
  } else {
    log("Demo: unknown command " + word);
  }
}

}  // namespace app::shell
