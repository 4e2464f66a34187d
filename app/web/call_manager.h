// CallManager: places and answers calls through the service's web client on
// the shared hidden page. A placed call gets a call window at once (spinner,
// "Starting call…"); a task opens the chat on the page and presses its call
// button, and the page's call popup then becomes the window's content. The
// call hook on the page reports incoming-call dialogs ("orvaneCall"
// messages); the desktop announces them with a notification whose buttons
// press the dialog's buttons on the page. It also decides what the web views'
// popups, camera and microphone requests and alerts get.
//
// No WebKit here: windows are CallWindow ports (CallWindowController on the
// desktop), the web views are known by an opaque handle, and the WebKit side
// (call_webkit.cpp in the module) asks these rules. One per application. Main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/chat.h"
#include "app/model/json.h"
#include "app/web/incoming_call.h"
#include "app/web/page_backend.h"
#include "app/web/web_page.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/task.h"
#include "platform/notify/notification_center.h"

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk
namespace platform::mainloop {
class Env;
}

namespace app::web {

// Why placing a call failed.
enum class CallError { notLoggedIn, chatNotOnWeb, noCallButton, didNotStart };
// The user-facing text of each case, and its name for the log.
std::string_view CallErrorText(CallError e);
std::string_view CallErrorName(CallError e);
// What the call window says above that text: without a signed-in web page,
// that calls need one; otherwise that the call couldn't be started.
inline constexpr char kCallsNeedWeb[] = "Calls need a connection to Zedadorad web";
inline constexpr char kCallNotStarted[] = "The call couldn't be started";

// An "incoming" message of the call hook: the dialog's text, the caller's
// picture as the page gives it, and the dialog's buttons.
struct IncomingCall {
  std::string text;
  std::optional<std::string> image;
  std::vector<CallButton> buttons;
  bool operator==(const IncomingCall&) const = default;
  static auto ModelFields() {
    return std::tuple{model::Field("text", &IncomingCall::text), model::Field("image", &IncomingCall::image),
                      model::Field("buttons", &IncomingCall::buttons)};
  }
};

// A call window as the manager drives it.
class CallWindow {
 public:
  virtual ~CallWindow() = default;
  // Shows the window and brings it to the front.
  virtual void present() = 0;
  // Shows, in place of the spinner, why there is no call: `heading` with
  // `detail` under it and a way to close the window.
  virtual void showFailure(const std::string& heading, const std::string& detail) = 0;
  // The window's own close: unloads its page, hides, then runs onClose.
  virtual void close() = 0;
  // The call's web view once attached (the module's handle), else null.
  virtual const void* webView() const = 0;
  // Puts the call page's view into the window; `unload` loads "about:blank" in it.
  virtual void attach(Gtk::Widget& view, const void* handle, std::function<void()> unload) = 0;
  // The window page dialogs are shown on; null when there is none.
  virtual Gtk::Window* dialogParent() { return nullptr; }
  // Ends when the window goes: a popup's page may be ready only after its
  // window was closed and dropped.
  const platform::mainloop::Lifetime& lifetime() const { return lifetime_; }
  // Run once when the window closes.
  std::function<void()> onClose;

 private:
  platform::mainloop::Lifetime lifetime_;
};

// The script that presses a chat's audio or video call button on the web
// client, with its arguments (the defaults are the client's timing: 30 tries
// 500 ms apart). Its value is a Bool: whether a button was clicked.
ScriptCall CallButtonScript(bool isVideo, int tries = 30, int intervalMS = 500);
// The call hook's body for MessagingScript: installed at document start in
// the top page's own world. Its timing: a watch lasts `watchMS` after the
// last frame, scans every `scanMS`, and reports a snapshot after `snapshotMS`.
std::string CallHookScript(int watchMS = 60'000, int scanMS = 500, int snapshotMS = 6'000);
// The script that clicks the button marked `index` in the incoming-call dialog.
ScriptCall DialogButtonScript(int64_t index);

// The caller's name and the detail line of an incoming-call dialog, and the
// chat it names (the best of `conversations` whose name occurs in the text).
struct CallerInfo {
  std::string name;
  std::string detail;
  std::optional<model::Conversation> conversation;
};
CallerInfo DescribeCaller(const IncomingCall& call, const std::vector<model::Conversation>& conversations);

// Whether a call page of `originURL` may use camera and microphone: https on
// one of `domains` or a subdomain of one at a dot boundary.
bool MediaOriginAllowed(std::string_view originURL, const std::vector<std::string>& domains);

struct CallManagerOptions {
  WebPage* page = nullptr;  // the shared hidden page
  platform::notify::NotificationCenter* notifications = nullptr;
  // The chat store's lookups.
  std::function<std::optional<model::Conversation>(const std::string& threadID)> conversation;
  std::function<platform::mainloop::Task<std::optional<std::string>>(std::string threadID)> webThreadPath;
  std::function<std::vector<model::Conversation>()> conversations;
  // Makes a call window titled `title` (not yet shown).
  std::function<std::unique_ptr<CallWindow>(const std::string& title)> makeWindow;
  // Brings the application forward.
  std::function<void()> activate;
  // "Calls: " lines for the core's log.
  std::function<void(const std::string&)> log;
  // The caller's picture as PNG bytes: the page's picture, else the chat's
  // avatar; empty when neither is at hand.
  std::function<std::string(const std::optional<std::string>& imageURL, const std::optional<model::Conversation>&)>
      callerPicture;
  // Opens a web address in the browser.
  std::function<void(const std::string& url)> openInBrowser;
  // The service's two web domains (calls get camera and microphone only there).
  std::vector<std::string> callDomains = {"duduvuzi.com", "zedadorad.com"};
  // The call-button script's tries and pause (the web client's values by default).
  int callButtonTries = 30;
  int callButtonIntervalMS = 500;
  // Random tokens for the notification's buttons.
  std::function<std::string()> newToken;
};

class CallManager {
 public:
  static constexpr std::chrono::seconds kStartTimeout{20};
  static constexpr std::chrono::seconds kAnswerWindow{15};

  CallManager(platform::mainloop::Env& env, CallManagerOptions options);
  ~CallManager();
  CallManager(const CallManager&) = delete;
  CallManager& operator=(const CallManager&) = delete;

  // Places a call in the chat; returns at once. While a call is being placed
  // this only brings its window forward.
  void startCall(const std::string& threadID, bool isVideo);

  // Keeps `window` in the list and forgets it when it closes.
  CallWindow* registerWindow(std::unique_ptr<CallWindow> window);
  void forgetWindow(CallWindow* window);
  // A call window is open, a call is being placed, an incoming call is
  // announced, or a dialog button was pressed less than 15 s ago.
  bool hasCallActivity() const;

  // The body of an "orvaneCall" message from the hidden page (JSON).
  void handleMessage(const std::string& bodyJSON);
  void showIncomingCall(const IncomingCall& call);
  void pressDialogButton(const CallButton& button, const std::string& callerName);
  // A press on the notification: runs only when `token` is the one of the
  // notification on screen and `index` is one of its buttons.
  void answerFromNotification(const std::string& token, int64_t index);
  // Demo mode: the incoming-call notification for `chat`, without buttons.
  void showDemoCall(const model::Conversation& chat);

  // A popup asked for by a web view. `fromHiddenPage`: the asking view is the
  // hidden page's. The window the popup goes into, or null: then the popup is
  // unexpected (logged; an http or https address from a user gesture is
  // opened in the browser) and the page gets no new view.
  CallWindow* windowForPopup(bool fromHiddenPage, const std::string& url, bool userGesture);
  // The page of `view` asked to close: its window closes.
  void viewClosed(const void* view);
  // The registered call window showing `view`, or null.
  CallWindow* windowOf(const void* view) const;
  // Camera and microphone for `view` showing a page of `originURL`.
  bool allowsMedia(const void* view, const std::string& originURL) const;

  CallWindow* pendingWindow() const { return pending_; }
  const std::vector<std::unique_ptr<CallWindow>>& windows() const { return windows_; }
  size_t runningTasks() const { return tasks_.Running(); }
  bool incomingShown() const { return incoming_.has_value(); }

 private:
  struct Failure {
    std::string debug;
    std::string description;
    std::string heading = kCallNotStarted;
  };
  struct Incoming {
    std::string token;
    std::string callerName;
    std::vector<CallButton> buttons;
  };
  platform::mainloop::Task<> place(std::string threadID, CallWindow* window, bool isVideo);
  platform::mainloop::Task<> press(CallButton button);
  void fail(CallWindow* window, const Failure& failure);
  void withdrawIncoming();
  void log(const std::string& line) const;

  platform::mainloop::Env& env_;
  CallManagerOptions options_;
  std::vector<std::unique_ptr<CallWindow>> windows_;
  CallWindow* pending_ = nullptr;
  int64_t answeredUntil_ = 0;  // monotonic microseconds; 0 when no button was pressed
  std::string answeredName_;
  std::optional<Incoming> incoming_;
  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once it went
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the rest goes
};

}  // namespace app::web
