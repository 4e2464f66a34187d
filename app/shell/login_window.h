// The login window: the service's own web login page in a WebKit web view
// with a website data store of its own that lives only in memory. After every
// committed and every finished navigation it reads the cookie store and, as
// soon as the service's session cookies are there, hands the service's
// cookies (name to value) once to its owner, which passes them to the core's
// "login" request. The view presents the core's browser identity, switches to
// a Safari identity on Google's sign-in pages, and explains with an alert
// when Google refuses a sign-in inside an app. The rules live in
// login_rules.h; this is the WebKit side. Main thread only.
//
// WebKitGTK does not tell the application whether a navigation targets a
// sub-frame, so every navigation is decided as a main-frame one.
#pragma once

#include <glibmm/refptr.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/login_rules.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Window;
}
typedef struct _GtkWidget GtkWidget;

namespace app::shell {

class LoginWindowController {
 public:
  using Cookies = std::map<std::string, std::string>;
  struct Options {
    LoginSettings settings;
    // The core's user agent ("userAgent" request); nothing on failure.
    std::function<platform::mainloop::Task<std::optional<std::string>>()> userAgent;
    // Opens a page in the person's browser; the desktop's default handler when empty.
    std::function<void(const std::string& url)> openInBrowser;
    // Diagnostic lines ("Login: ..."); GLib's log when empty.
    std::function<void(const std::string& line)> log;
    // Whether the desktop's network monitor (GNetworkMonitor) is watched: the
    // page is loaded again by itself when the network comes back.
    bool watchNetwork = true;
  };

  // Builds the window (not shown) and starts loading the login page.
  LoginWindowController(std::function<void(const Cookies&)> onCookies, Options options);
  ~LoginWindowController();
  LoginWindowController(const LoginWindowController&) = delete;
  LoginWindowController& operator=(const LoginWindowController&) = delete;

  Gtk::Window& window();

  // Set once the cookies were handed over; the owner clears it after a failed login.
  bool didSubmit() const;
  void setDidSubmit(bool value);

  // The one line under the web view; a failure is shown in red.
  void setStatus(const std::string& text, bool failure);
  std::string statusText() const;
  bool statusIsFailure() const;

  // Whether the window shows that the site cannot be reached (in the web
  // view's place, with a Try Again button), and that button's press. While
  // the page loads again the button is busy (a spinner, not pressable) and
  // the window stays as it is until the page arrives or fails again.
  bool showsUnreachable() const;
  std::string unreachableText() const;
  void tryAgain();
  bool isTrying() const;
  // The network monitor's report: a network that is there again loads the
  // page again while the site could not be reached.
  void networkChanged(bool available);

  // The core's user agent once known.
  const std::optional<std::string>& coreUserAgent() const;
  // The web view (a WebKitWebView), for tests and the owner's focus handling.
  GtkWidget* webView();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace app::shell
