// The page's web view in WebKit, built into the module orvane-web.so beside
// the program (see web_module.h) so that the program's start never loads
// WebKit. One WebKitWebView with a persistent network session in the
// account's folder and a content manager of its own, hidden in the chat
// pane's host slot or shown in the restore window ("Zedadorad Web (encrypted
// chat restore)", 1100 × 800, hidden when closed, kept). While transparent it
// is no pick target and takes no focus, so clicks and drops reach the chat
// pane under it.
//
// The app's scripts run in an isolated script world that page scripts cannot
// reach; only the visibility script, the call hook and the network log
// run in the page's world. Script messages count only with the
// token made when the view is built (kept in the posting script's closure)
// and while the page is on the site's host (AcceptScriptMessage).
//
// WebKit's headers stay in webkit_page.cpp. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/web/page_backend.h"
#include "app/web/web_settings.h"

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace app::web {

inline constexpr char kRestoreWindowTitle[] = "Zedadorad Web (encrypted chat restore)";
inline constexpr int kRestoreWindowWidth = 1100, kRestoreWindowHeight = 800;
// The name of the app's isolated script world.
inline constexpr char kScriptWorld[] = "orvane";

struct WebKitPageOptions {
  WebSettings settings;
  // The network session's website data and caches (per account and store), and the compiled content rules.
  std::filesystem::path dataDirectory;
  std::filesystem::path cacheDirectory;
  std::filesystem::path rulesDirectory;
  // The web inspector is allowed (the user default "WebCapture" in a developer build).
  bool developerExtras = false;
  // The network-log script records the page's requests and socket frames
  // into page globals (the user default "WebNetLog"); ahead of every other user script.
  bool networkLog = false;
  // Puts the view into a host (the chat pane's host slot does its own
  // placement); the view is made a transparent child of the host when empty.
  std::function<void(Gtk::Widget* host, Gtk::Widget* view)> placeInHost;
};

class CallWindow;

// What the call manager decides for the page's popups and those of its call
// views, for their camera and microphone requests and their alerts. A view
// is known by its handle (the WebKitWebView).
struct CallDelegate {
  // The window a new popup goes into (null: the popup is not made).
  std::function<CallWindow*(bool fromHiddenPage, const std::string& url, bool userGesture)> popup;
  // A call view's page asked to close.
  std::function<void(const void* view)> closed;
  // Camera and microphone for the view on `originURL`.
  std::function<bool(const void* view, const std::string& originURL)> allowMedia;
  // The call window showing the view, or null (alerts complete at once, confirmations answer false).
  std::function<CallWindow*(const void* view)> windowOf;
};

class WebKitPage : public PageBackend {
 public:
  // The web view (a WebKitWebView) and the restore window.
  virtual Gtk::Widget& view() = 0;
  virtual Gtk::Window& restoreWindow() = 0;
  // Script messages posted to `handler` (registered in `world` on this view's
  // content manager): `onBody` gets the body of each one that counts.
  virtual void addMessageHandler(const std::string& handler, ScriptWorld world,
                                 std::function<void(const std::string& body)> onBody) = 0;
  // A user script at document start in `world` for the top frame (or every
  // frame); `body` runs with `post(body)` to `handler` in its closure
  // (MessagingScript).
  virtual void addMessagingScript(const std::string& handler, ScriptWorld world, const std::string& body,
                                  ScriptFrames frames = ScriptFrames::top) = 0;
  // Routes popups, permission requests and page dialogs of this view and of
  // the call views it opens through `delegate`.
  virtual void setCallDelegate(CallDelegate delegate) = 0;
};

}  // namespace app::web
