#include "app/shell/login_window.h"

#include <adwaita.h>
#include <gtkmm.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include "app/widgets/alert.h"
#include "platform/ui/adw_window.h"

namespace app::shell {

struct LoginWindowController::Impl : std::enable_shared_from_this<Impl> {
  std::function<void(const Cookies&)> onCookies;
  Options options;
  platform::ui::HeaderBarWindow window;
  Gtk::Box box{Gtk::Orientation::VERTICAL};
  Gtk::Stack pages;  // the web view, or the page that says the site cannot be reached
  Gtk::Box unreachable{Gtk::Orientation::VERTICAL};
  Gtk::Label unreachableLabel;
  Gtk::Button tryAgainButton;
  Gtk::Box tryAgainContent{Gtk::Orientation::HORIZONTAL, 8};
  Gtk::Spinner tryingSpinner;
  Gtk::Label tryAgainLabel{kTryAgain};
  bool trying = false;  // the page is being loaded again from the unreachable page
  GNetworkMonitor* monitor = nullptr;  // the desktop's (not owned), while watched
  gulong networkHandler = 0;
  Gtk::Label status;
  WebKitWebView* view = nullptr;  // owned by `box`
  WebKitNetworkSession* session = nullptr;  // owned
  std::optional<std::string> coreUserAgent;
  CookieHandOver handOver;
  bool statusFailure = false;
  GCancellable* cancellable = g_cancellable_new();  // owned; stops cookie answers after destruction
  widgets::AlertHandle alert;  // the browser-check alert
  platform::mainloop::TaskScope tasks;

  ~Impl() {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (monitor && networkHandler) g_signal_handler_disconnect(monitor, networkHandler);
    if (view) g_signal_handlers_disconnect_by_data(view, this);
    alert.close();
    window.destroy();
    if (session) g_object_unref(session);
  }

  void Build() {
    window.set_title("Log in to Zedadorad");
    window.set_default_size(480, 680);
    window.set_hide_on_close(true);  // closing keeps the controller; the owner decides when it goes

    session = webkit_network_session_new_ephemeral();
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_stack_add_named(pages.gobj(), GTK_WIDGET(view), "web");

    unreachableLabel.set_text(UnreachableText(options.settings));
    unreachableLabel.set_wrap(true);
    unreachableLabel.set_justify(Gtk::Justification::CENTER);
    unreachableLabel.add_css_class("title-4");
    tryingSpinner.set_visible(false);
    tryAgainContent.append(tryingSpinner);
    tryAgainContent.append(tryAgainLabel);
    tryAgainContent.set_halign(Gtk::Align::CENTER);
    tryAgainButton.set_child(tryAgainContent);
    tryAgainButton.set_halign(Gtk::Align::CENTER);
    tryAgainButton.add_css_class("pill");
    tryAgainButton.signal_clicked().connect([this] { TryAgain(); });
    unreachable.set_spacing(18);
    unreachable.set_valign(Gtk::Align::CENTER);
    unreachable.set_margin(24);
    unreachable.append(unreachableLabel);
    unreachable.append(tryAgainButton);
    pages.add(unreachable, "unreachable");
    pages.set_visible_child("web");
    pages.set_vexpand(true);
    box.append(pages);

    status.add_css_class("dim-label");
    status.add_css_class("caption");
    status.set_justify(Gtk::Justification::CENTER);
    status.set_ellipsize(Pango::EllipsizeMode::END);
    status.set_margin_top(6);
    status.set_margin_start(12);
    status.set_margin_end(12);
    status.set_margin_bottom(8);
    box.append(status);
    window.setBody(&box);

    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(view, "create", G_CALLBACK(OnCreate), this);
    if (options.watchNetwork) {
      monitor = g_network_monitor_get_default();
      networkHandler = g_signal_connect(monitor, "network-changed",
                                        G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer data) {
                                          static_cast<Impl*>(data)->NetworkChanged(available);
                                        }),
                                        this);
    }
  }

  static platform::mainloop::Task<void> Load(std::weak_ptr<Impl> weak) {
    std::optional<std::string> ua;
    platform::mainloop::Task<std::optional<std::string>> task;
    bool asked = false;
    {
      auto self = weak.lock();
      if (self && self->options.userAgent) {
        task = self->options.userAgent();
        asked = true;
      }
    }  // the controller is not kept alive across the wait
    if (asked) ua = co_await task;
    auto self = weak.lock();
    if (!self) co_return;
    if (ua) {
      self->coreUserAgent = ua;
      webkit_settings_set_user_agent(webkit_web_view_get_settings(self->view), ua->c_str());
    }
    self->LoadLoginPage();
  }

  void LoadLoginPage() { webkit_web_view_load_uri(view, LoginURL(options.settings).c_str()); }

  std::string CurrentUserAgent() {
    const char* ua = webkit_settings_get_user_agent(webkit_web_view_get_settings(view));
    return ua ? ua : "";
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* self = static_cast<Impl*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    NavigationRequest nav;
    if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr) nav.url = uri;
    if (const char* m = request ? webkit_uri_request_get_http_method(request) : nullptr) nav.method = m;
    NavigationDecision d = DecideNavigation(nav, self->CurrentUserAgent(), self->coreUserAgent, self->options.settings);
    if (d.showBrowserCheck) self->ShowBrowserCheckAlert();
    if (d.setUserAgent) webkit_settings_set_user_agent(webkit_web_view_get_settings(self->view), d.setUserAgent->c_str());
    if (d.reload) webkit_web_view_load_request(self->view, request);
    if (d.allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // A page that wants a new window opens in this view instead.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (WebKitURIRequest* request = webkit_navigation_action_get_request(action)) {
      webkit_web_view_load_request(self->view, request);
    }
    return nullptr;
  }

  // A page that could not be loaded (not one that was stopped or replaced):
  // the window says so in the web view's place, with a way to try again, in
  // place of WebKit's own error text. The failure goes to the log.
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || error->domain == WEBKIT_POLICY_ERROR) {
      return FALSE;
    }
    auto* self = static_cast<Impl*>(data);
    self->Log(std::string("Login: couldn't load ") + (uri ? uri : "the page") + ": " + error->message);
    self->SetTrying(false);
    self->pages.set_visible_child("unreachable");
    return TRUE;  // no error page of WebKit's
  }

  // The unreachable page stays while the page is asked for again, its button
  // busy, until the page arrives (committed) or fails once more.
  void TryAgain() {
    if (trying) return;
    SetTrying(true);
    LoadLoginPage();
  }

  void SetTrying(bool on) {
    trying = on;
    tryingSpinner.set_visible(on);
    tryingSpinner.set_spinning(on);
    tryAgainButton.set_sensitive(!on);
  }

  void NetworkChanged(bool available) {
    if (available && pages.get_visible_child_name() == "unreachable") TryAgain();
  }

  void Log(const std::string& line) {
    if (options.log) {
      options.log(line);
    } else {
      g_warning("%s", line.c_str());
    }
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A page arrived: it takes the window again.
      self->SetTrying(false);
      self->pages.set_visible_child("web");
    }
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) self->ReadCookies();
  }

  void ReadCookies() {
    if (handOver.didSubmit()) return;
    WebKitCookieManager* manager = webkit_network_session_get_cookie_manager(session);
    auto* weak = new std::weak_ptr<Impl>(weak_from_this());
    webkit_cookie_manager_get_all_cookies(manager, cancellable, OnCookies, weak);
  }

  static void OnCookies(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(data));
    GError* error = nullptr;
    GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    if (error) {
      g_error_free(error);
      return;
    }
    std::vector<WebCookie> cookies;
    for (GList* l = list; l; l = l->next) {
      auto* c = static_cast<SoupCookie*>(l->data);
      cookies.push_back({soup_cookie_get_name(c), soup_cookie_get_value(c), soup_cookie_get_domain(c)});
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    if (auto self = weak->lock()) self->HandOffCookies(cookies);
  }

  void HandOffCookies(const std::vector<WebCookie>& cookies) {
    auto map = handOver.Offer(cookies, options.settings.cookieDomain);
    if (!map) return;
    SetStatus("Logged in, connecting…", false);
    if (onCookies) onCookies(*map);
  }

  void SetStatus(const std::string& text, bool failure) {
    status.set_text(text);
    statusFailure = failure;
    if (failure) {
      status.remove_css_class("dim-label");
      status.add_css_class("error");
    } else {
      status.remove_css_class("error");
      status.add_css_class("dim-label");
    }
  }

  void ShowBrowserCheckAlert() {
    if (alert.dialog()) return;  // never stacks
    std::string body =
        "Duduvuzi wants you to confirm it's you with Google, but Google doesn't allow signing in inside apps. Log in "
        "on " +
        options.settings.cookieDomain + " in your browser and finish the check there, then try again here.";
    widgets::Alert shown{"Finish this check in your browser", body,
                         {{"open", "Open in Browser", false}, {"cancel", "Cancel", false}}, "open", "cancel", nullptr};
    alert = widgets::ShowAlert(&window, std::move(shown), [this](std::string_view response, Gtk::Window*) {
      if (response == "open") OpenInBrowser(HomeURL(options.settings));
      LoadLoginPage();
    });
  }

  void OpenInBrowser(const std::string& url) {
    if (options.openInBrowser) {
      options.openInBrowser(url);
      return;
    }
    gtk_show_uri(window.gobj(), url.c_str(), GDK_CURRENT_TIME);
  }
};

LoginWindowController::LoginWindowController(std::function<void(const Cookies&)> onCookies, Options options)
    : impl_(std::make_shared<Impl>()) {
  impl_->onCookies = std::move(onCookies);
  impl_->options = std::move(options);
  impl_->Build();
  impl_->tasks.Spawn(Impl::Load(impl_));
}

LoginWindowController::~LoginWindowController() = default;

Gtk::Window& LoginWindowController::window() { return impl_->window; }
bool LoginWindowController::didSubmit() const { return impl_->handOver.didSubmit(); }
void LoginWindowController::setDidSubmit(bool value) { impl_->handOver.setDidSubmit(value); }
void LoginWindowController::setStatus(const std::string& text, bool failure) { impl_->SetStatus(text, failure); }
std::string LoginWindowController::statusText() const { return impl_->status.get_text(); }
bool LoginWindowController::statusIsFailure() const { return impl_->statusFailure; }
const std::optional<std::string>& LoginWindowController::coreUserAgent() const { return impl_->coreUserAgent; }
GtkWidget* LoginWindowController::webView() { return GTK_WIDGET(impl_->view); }
bool LoginWindowController::showsUnreachable() const {
  return impl_->pages.get_visible_child_name() == "unreachable";
}
std::string LoginWindowController::unreachableText() const { return impl_->unreachableLabel.get_text(); }
void LoginWindowController::tryAgain() {
  if (impl_->tryAgainButton.is_sensitive()) impl_->TryAgain();  // as a click on the button
}
bool LoginWindowController::isTrying() const { return impl_->trying; }
void LoginWindowController::networkChanged(bool available) { impl_->NetworkChanged(available); }

}  // namespace app::shell
