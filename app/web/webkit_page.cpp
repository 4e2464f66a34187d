/*
 * Wraps a WebKitGTK web view as a page that normally lies transparent in a host widget and can be
 * moved into a window of its own. Each WebKit call with a completion callback is awaited by a
 * private coroutine, which a public method binds to the page's lifetime. Signals from the view and
 * its content manager arrive in static handlers that receive the page, or a message handler
 * record, as their data and pass events to the owner's callbacks. Popups get related views, shown
 * later in windows supplied by the call delegate. Teardown ends the coroutines first, then
 * releases the WebKit objects.
 */
#include <adwaita.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <coroutine>
#include <map>
#include <memory>
#include <system_error>

#include "app/web/call_manager.h"
#include "app/web/web_scripts.h"
#include "app/web/webkit_page.h"
#include "platform/mainloop/lifetime.h"
#include "platform/ui/adw_window.h"

namespace app::web {

namespace {

// A null world name means the page's own world to WebKit, so a script or handler given it shares
// the page's globals.
const char* WorldName(ScriptWorld world) { return world == ScriptWorld::isolated ? kScriptWorld : nullptr; }

// One GIO-style asynchronous call awaited by a coroutine: `begin` starts it
// with the callback and its data; the coroutine resumes with the result. A
// task that went meanwhile is not resumed (the call's state outlives it).
struct AsyncState {
  // Holds a reference of its own, released by the destructor. It stays null until the callback has
  // run.
  GAsyncResult* result = nullptr;
  platform::mainloop::Resumer resume;
  ~AsyncState() {
    if (result) g_object_unref(result);
  }
};

// Used as a named local in a coroutine: `co_await run` stores the resumer, starts the call and
// suspends. Done later stores the result and resumes, and the coroutine passes the result to the
// matching finish function. The pointer from await_resume is borrowed from the state, so it is
// good only while that state lives.
struct AsyncCall {
  std::function<void(GAsyncReadyCallback, gpointer)> begin;
  std::shared_ptr<AsyncState> state = std::make_shared<AsyncState>();
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    // The resumer has to be in place before `begin`, because Done reads it from the shared state.
    state->resume = platform::mainloop::Resumer(h);
    // The callback gets a heap-allocated share of the state. If the coroutine frame is destroyed
    // first, this share still keeps the state valid until Done runs.
    begin(&Done, new std::shared_ptr<AsyncState>(state));
  }
  GAsyncResult* await_resume() const noexcept { return state->result; }
  static void Done(GObject*, GAsyncResult* result, gpointer data) {
    // Takes back the share allocated in await_suspend, so it is freed once, on return and after
    // the resume. The result is referenced and stored before resuming because await_resume reads
    // it straight away.
    std::unique_ptr<std::shared_ptr<AsyncState>> s(static_cast<std::shared_ptr<AsyncState>*>(data));
    (*s)->result = G_ASYNC_RESULT(g_object_ref(result));
    (*s)->resume();
  }
};

// Takes ownership of the error: the message is copied before the error is freed, so the caller
// must not touch the error again. A null error, or one without a message, gives the fallback text.
std::string TakeError(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// The arguments as the a{sv} dictionary WebKit gives a called function; null when there are none.
GVariant* ArgumentsVariant(const ScriptArguments& arguments) {
  // Null rather than an empty dictionary, as WebKit accepts null for a function without arguments.
  if (arguments.empty()) return nullptr;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : arguments) {
    GVariant* v = std::visit(
        [](const auto& x) -> GVariant* {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return g_variant_new_string(x.c_str());
          } else if constexpr (std::is_same_v<T, int64_t>) {
            // JavaScript numbers are doubles, so integers go over as doubles too. They are exact
            // up to 2^53; 9007199254740993, for example, arrives as 9007199254740992.
            return g_variant_new_double(static_cast<double>(x));
          } else {
            return g_variant_new_double(x);
          }
        },
        value);
    // The builder takes over the floating reference of `v`, so there is nothing to release here.
    // The finished dictionary is floating as well and is taken over by the call it is passed to.
    g_variant_builder_add(&builder, "{sv}", name.c_str(), v);
  }
  return g_variant_builder_end(&builder);
}

// The network-log user script (top frame, document start, the page's world),
// made once and shared by every page.
WebKitUserScript* NetworkLogScript() {
  // Built on first use and kept for the life of the program. Each content manager it is added to
  // takes its own reference, so pages must not unref it.
  static WebKitUserScript* script = [] {
    std::string source(BuiltInScript("network_log"));
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  }();
  return script;
}

// A script's value as ScriptCall::describe wants it: none for null and undefined.
std::optional<std::string> Described(JSCValue* value) {
  // Tested first, since converting these two to a string would give the words "null" and
  // "undefined" instead of no value.
  if (jsc_value_is_null(value) || jsc_value_is_undefined(value)) return std::nullopt;
  // Arrays and plain objects become JSON, so [1,2] gives "[1,2]". Functions are left out because
  // JSON has no form for them; they and the simple values use the string conversion below, where
  // true gives "true". That conversion also serves when no JSON could be made.
  char* s = jsc_value_is_array(value) || (jsc_value_is_object(value) && !jsc_value_is_function(value))
                ? jsc_value_to_json(value, 0)
                : nullptr;
  if (!s) s = jsc_value_to_string(value);
  std::string text = s ? s : "";
  g_free(s);
  return text;
}

// A cookie the store can hold: a name of token characters and a value without separators.
bool Buildable(const SessionCookie& c) {
  if (c.name.empty()) return false;
  // Read as unsigned, so bytes of non-ASCII text count as 128 and above and are refused instead of
  // turning negative. "SID" passes, while "a=b" fails at the equals sign.
  for (unsigned char ch : c.name) {
    if (ch <= 32 || ch >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(ch)) != std::string_view::npos) {
      return false;
    }
  }
  for (unsigned char ch : c.value) {
    // Values are held to less than names: spaces, commas and non-ASCII bytes pass, and an empty
    // value is fine. "a b" is accepted, while "a;b" is refused because the semicolon would end the
    // value in a cookie header.
    if (ch < 32 || ch == 127 || ch == ';') return false;
  }
  return true;
}

class Page final : public WebKitPage {
 public:
  explicit Page(WebKitPageOptions options) : options_(std::move(options)) { Build(); }
  ~Page() override;

  void load(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  std::optional<std::string> currentURL() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !*uri) return std::nullopt;
    return std::string(uri);
  }
  Task<ScriptResult> call(ScriptCall call) override;
  bool terminateWebProcess() override;
  void setUserAgent(const std::string& ua) override {
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), ua.c_str());
  }
  Task<> removeAllWebsiteData() override;
  Task<std::optional<std::string>> installMediaRules(std::string rulesJSON) override;
  Task<std::vector<SessionCookie>> cookies() override;
  Task<bool> storeCookie(SessionCookie cookie) override;
  void placeInHost(Gtk::Widget* host) override;
  void detach() override;
  void showInRestoreWindow() override;
  void closeRestoreWindow() override;
  bool restoreWindowVisible() const override { return window_.get_visible(); }

  Gtk::Widget& view() override { return *Glib::wrap(GTK_WIDGET(view_)); }
  Gtk::Window& restoreWindow() override { return window_; }
  void addMessageHandler(const std::string& handler, ScriptWorld world,
                         std::function<void(const std::string&)> onBody) override;
  void addMessagingScript(const std::string& handler, ScriptWorld world, const std::string& body,
                          ScriptFrames frames) override;
  void setCallDelegate(CallDelegate delegate) override { calls_ = std::move(delegate); }

 private:
  // The signal data for one registered message handler. It carries the page because OnMessage is
  // static and needs the page's token, view and settings.
  struct Handler {
    Page* page;
    std::function<void(const std::string&)> onBody;
  };

  void Build();
  // The manager belongs to the session, so callers must not unref it.
  WebKitCookieManager* CookieManager() { return webkit_network_session_get_cookie_manager(session_); }
  void TakeOut();
  // Goes by the view's root widget, not by whether the window is visible, so it also holds while
  // the window is hidden with the page inside.
  bool InRestoreWindow() {
    return gtk_widget_get_root(GTK_WIDGET(view_)) == GTK_ROOT(window_.gobj());
  }
  void Closing();
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data);
  static void OnProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static void OnOpacity(GObject*, GParamSpec*, gpointer data);
  static void OnParent(GObject*, GParamSpec*, gpointer data);
  static void OnMessage(WebKitUserContentManager*, JSCValue* value, gpointer data);
  // Calls: popups, their windows, camera and microphone, page dialogs.
  void ConnectCallSignals(WebKitWebView* view);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
  static void OnReadyToShow(WebKitWebView* view, gpointer data);
  static void OnClose(WebKitWebView* view, gpointer data);
  static gboolean OnPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
  static gboolean OnScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data);
  // The asynchronous calls behind the overrides above, each bound to the
  // page's lifetime: cancelled when the page goes, their callers then get ErrGone.
  Task<ScriptResult> runScript(ScriptCall call);
  Task<platform::Status> clearWebsiteData();
  Task<platform::Status> saveMediaRules(std::string rulesJSON);
  Task<platform::Result<std::vector<SessionCookie>>> readCookies();
  Task<platform::Result<bool>> addCookie(SessionCookie cookie);

  WebKitPageOptions options_;
  // Both sides of the messaging use this one value: addMessagingScript puts it into the scripts
  // and OnMessage checks incoming messages against it. It stays the same for the page's life, so
  // scripts injected earlier keep matching.
  const std::string token_ = NewMessageToken();
  WebKitNetworkSession* session_ = nullptr;        // owned
  WebKitUserContentManager* content_ = nullptr;    // owned; this view's alone
  WebKitUserContentFilterStore* rules_ = nullptr;  // owned, made on first use
  WebKitWebView* view_ = nullptr;                  // a reference of ours
  GCancellable* cancellable_ = g_cancellable_new();  // owned; ends the calls in flight when the page goes
  platform::ui::HeaderBarWindow window_;  // the restore window; the page is its body while shown there
  bool failed_ = false;  // the current load failed (WebKit still reports it finished)
  // Set around each change of parent made here, so that OnParent reports only removals done by
  // others.
  bool moving_ = false;  // the page is being moved by this object
  bool processEnded_ = false;  // set by the web view's report that its process ended
  // Held by pointer because each address is given to a signal connection, and it must not change
  // when the vector grows.
  std::vector<std::unique_ptr<Handler>> handlers_;
  CallDelegate calls_;
  // The call views made for popups (a reference each, until the page goes),
  // each with what puts it into its window on "ready-to-show": run once, it
  // gives false when that window went first.
  struct CallView {
    std::function<bool()> show;
  };
  std::map<WebKitWebView*, CallView> callViews_;
  platform::mainloop::Lifetime lifetime_;  // last: ends its calls before anything they use goes
};

// Runs once, from the constructor. The session and content manager come first because a web view
// takes them only at construction, and the signals are connected after the view exists.
void Page::Build() {
  std::error_code ec;
  for (const auto& dir : {options_.dataDirectory, options_.cacheDirectory, options_.rulesDirectory}) {
    // Errors go into `ec` and are not acted on, so a directory that cannot be made does not throw
    // out of the constructor.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  }
  session_ = webkit_network_session_new(options_.dataDirectory.c_str(), options_.cacheDirectory.c_str());
  webkit_cookie_manager_set_persistent_storage(CookieManager(), (options_.dataDirectory / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  content_ = webkit_user_content_manager_new();
  if (options_.networkLog) webkit_user_content_manager_add_script(content_, NetworkLogScript());
  // The web client runs as a hidden, unfocused tab (the page's own world: it redefines the page's objects).
  std::string visibility(BuiltInScript("visibility"));
  WebKitUserScript* script = webkit_user_script_new(visibility.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  // The content manager holds its own reference to the script, so ours can go.
  webkit_user_script_unref(script);
  // The call hook's script and its "orvaneCall" handler, and the diagnostics' hooks, join here.

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, options_.developerExtras);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session_, "user-content-manager",
                                       content_, "settings", settings, nullptr));
  // A new widget's reference is floating. Sinking it gives the page a reference of its own, which
  // keeps the view alive each time TakeOut removes it from a parent.
  g_object_ref_sink(view_);
  g_object_unref(settings);
  GtkWidget* w = GTK_WIDGET(view_);
  gtk_widget_set_hexpand(w, TRUE);
  gtk_widget_set_vexpand(w, TRUE);
  g_signal_connect(view_, "notify::opacity", G_CALLBACK(OnOpacity), this);
  gtk_widget_set_opacity(w, 0);
  // Called directly as well, so the view starts out of reach of pointer and focus whether or not
  // setting the opacity raised a notification.
  OnOpacity(G_OBJECT(view_), nullptr, this);
  g_signal_connect(view_, "notify::parent", G_CALLBACK(OnParent), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnProcessTerminated), this);
  ConnectCallSignals(view_);

  window_.set_title(kRestoreWindowTitle);
  window_.set_default_size(kRestoreWindowWidth, kRestoreWindowHeight);
  window_.set_resizable(true);
  window_.set_hide_on_close(true);  // kept for the next restore
  // Connected to run ahead of the window's default handler (the `false` below), so the page is
  // moved out before the window hides. Returning false lets that default handler go on and hide
  // it.
  window_.signal_close_request().connect(
      [this] {
        Closing();
        return false;  // then hidden
      },
      false);
}

// The order matters. Coroutines end and calls are cancelled while their objects still exist;
// signals are disconnected before the view is moved, so none reaches a half-destroyed page; and
// the view leaves its parent before the window is destroyed, so it does not go down with it. The
// references are dropped last.
Page::~Page() {
  lifetime_.end();
  g_cancellable_cancel(cancellable_);
  g_signal_handlers_disconnect_by_data(view_, this);
  for (auto& [view, call] : callViews_) {
    g_signal_handlers_disconnect_by_data(view, this);
    g_object_unref(view);
  }
  // These connections carry the Handler as data, not the page, so each one is disconnected by its
  // own pointer.
  for (auto& h : handlers_) g_signal_handlers_disconnect_by_data(content_, h.get());
  moving_ = true;
  TakeOut();
  window_.destroy();
  g_object_unref(view_);
  g_object_unref(content_);
  if (rules_) g_object_unref(rules_);
  g_object_unref(session_);
  g_object_unref(cancellable_);
}

// A failed load runs started, failed, finished. The flag is cleared at the start and set by
// OnLoadFailed, which keeps the final event from being announced as a success.
void Page::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Page*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->failed_ = false;
  if (event == WEBKIT_LOAD_FINISHED && !self->failed_ && self->onLoadFinished) self->onLoadFinished();
}

gboolean Page::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* self = static_cast<Page*>(data);
  LoadFailure failure;
  // Replaced by another load, or stopped by a policy decision: not a failure of the page.
  failure.cancelled = error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                                g_error_matches(error, WEBKIT_POLICY_ERROR,
                                                WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
  if (error) {
    failure.domain = g_quark_to_string(error->domain);
    failure.code = error->code;
  }
  failure.message = error && error->message ? error->message : "load failed";
  // A cancelled load is still passed to the owner, marked as such, but does not set the flag.
  if (!failure.cancelled) self->failed_ = true;
  if (self->onLoadFailed) self->onLoadFailed(failure);
  return TRUE;  // no error page of WebKit's in the hidden page
}

void Page::OnProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<Page*>(data);
  self->processEnded_ = true;
  if (self->onProcessEnded) self->onProcessEnded(reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API);
}

// Through WebKit only: a process identifier could have been reused by another
// program. WebKit reports the end during the call; without a process there is none.
bool Page::terminateWebProcess() {
  // Cleared first, so that an end reported some time earlier is not taken for the result of this
  // call.
  processEnded_ = false;
  webkit_web_view_terminate_web_process(view_);
  return processEnded_;
}

// Transparent, the view is out of the way: no pick target, no focus, so
// clicks and drops reach the chat pane under it.
void Page::OnOpacity(GObject*, GParamSpec*, gpointer data) {
  // The opacity doubles as the switch for input: placeInHost sets 0 and the view ignores pointer
  // and focus, showInRestoreWindow sets 1 and it takes both again. Code that changes the opacity
  // need not set these properties itself.
  GtkWidget* w = GTK_WIDGET(static_cast<Page*>(data)->view_);
  bool shown = gtk_widget_get_opacity(w) != 0;
  gtk_widget_set_can_target(w, shown);
  gtk_widget_set_focusable(w, shown);
  gtk_widget_set_can_focus(w, shown);
}

void Page::OnParent(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<Page*>(data);
  // Two changes are ignored: those made by this object, and those that leave the view with a
  // parent. What remains is a view taken out by someone else, for example when its host is
  // destroyed.
  if (self->moving_ || gtk_widget_get_parent(GTK_WIDGET(self->view_))) return;
  if (self->onOrphaned) self->onOrphaned();
}

// Takes the view from wherever it is, and does nothing if it has no parent. Callers set `moving_`
// around it, or the owner would be told that the page was orphaned.
void Page::TakeOut() {
  GtkWidget* w = GTK_WIDGET(view_);
  GtkWidget* parent = gtk_widget_get_parent(w);
  if (!parent) return;
  if (InRestoreWindow()) {
    // The view is this window's body, so it is removed through the window, which then also knows
    // that it has none.
    window_.setBody(nullptr);
  } else {
    gtk_widget_unparent(w);
  }
}

void Page::placeInHost(Gtk::Widget* host) {
  // A null host leaves the page where it is; detach is the way to take it out without a new place.
  if (!host) return;
  moving_ = true;
  TakeOut();
  if (options_.placeInHost) {
    options_.placeInHost(host, &view());
  } else {
    // Made transparent before it gets its parent, so a page coming from the restore window does
    // not show over the host for a moment.
    gtk_widget_set_opacity(GTK_WIDGET(view_), 0);
    gtk_widget_set_parent(GTK_WIDGET(view_), host->gobj());
  }
  // Repeated for both branches, because the owner's own placement function may leave the view at
  // some other opacity.
  gtk_widget_set_opacity(GTK_WIDGET(view_), 0);
  moving_ = false;
}

void Page::detach() {
  moving_ = true;
  TakeOut();
  moving_ = false;
}

void Page::showInRestoreWindow() {
  moving_ = true;
  TakeOut();
  // Through OnOpacity this also makes the view focusable and clickable again, before the window is
  // presented.
  gtk_widget_set_opacity(GTK_WIDGET(view_), 1);
  window_.setBody(Glib::wrap(GTK_WIDGET(view_)));
  moving_ = false;
  window_.present();
}

void Page::Closing() {
  // Called while the page is still in the window, so the owner can put it back in a host from
  // here. The check below then finds it gone and leaves it alone.
  if (onRestoreWindowClosing) onRestoreWindowClosing();
  // Whatever the owner did, the page does not stay in a closed window.
  if (InRestoreWindow()) detach();
}

void Page::closeRestoreWindow() {
  // Already hidden means Closing has had its turn, so the owner is not told a second time.
  if (!window_.get_visible()) return;
  // Hiding a window raises no close request, so the handler connected in Build does not run and
  // this step is made by hand.
  Closing();
  window_.set_visible(false);
}

Task<ScriptResult> Page::call(ScriptCall c) { return lifetime_.bind(runScript(std::move(c))); }

Task<ScriptResult> Page::runScript(ScriptCall c) {
  // A built-in name wins over the call's own source. An empty text, from either of them, ends in
  // the failure below before anything is sent to WebKit.
  std::string source = c.builtIn.empty() ? std::move(c.source) : std::string(BuiltInScript(c.builtIn));
  if (source.empty()) co_return platform::Fail("no page script " + c.builtIn);
  GVariant* arguments = ArgumentsVariant(c.arguments);
  const char* world = WorldName(c.world);
  // Capturing `source` by reference is sound because it lives in this coroutine's frame and
  // `begin` runs during the await. The argument dictionary is given away by the call, so `begin`
  // must run only once.
  AsyncCall run{[this, &source, arguments, world](GAsyncReadyCallback cb, gpointer data) {
    // A length of -1 tells WebKit that the source ends at its null byte. The page's cancellable
    // lets the destructor stop a script that is still running.
    webkit_web_view_call_async_javascript_function(view_, source.c_str(), -1, arguments, world, nullptr,
                                                   cancellable_, cb, data);
  }};
  GAsyncResult* result = co_await run;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view_, result, &error);
  if (!value) co_return platform::Fail(TakeError(error, "the page script failed"));
  // The script's value goes before its text is copied: a large answer is held
  // at most twice over on the way.
  std::optional<std::string> described;
  // A string result is returned as it is. Any other value is returned as text only if the caller
  // asked for a description: 42 gives "42" with `describe` and an empty optional without it, which
  // is still a success.
  if (c.describe && !jsc_value_is_string(value)) described = Described(value);
  const bool isText = jsc_value_is_string(value);
  char* s = isText ? jsc_value_to_string(value) : nullptr;
  g_object_unref(value);
  std::optional<std::string> text = std::move(described);
  if (isText) text = s ? s : "";
  g_free(s);
  co_return text;
}

Task<> Page::removeAllWebsiteData() {
  auto clear = lifetime_.bind(clearWebsiteData());
  auto cleared = co_await clear;
  // The caller gets no sign of a failure; the task finishes either way.
  platform::IgnoreError(cleared, "data that could not be removed stays; the set-up goes on as before");
}

Task<platform::Status> Page::clearWebsiteData() {
  WebKitWebsiteDataManager* manager = webkit_network_session_get_website_data_manager(session_);
  AsyncCall run{[this, manager](GAsyncReadyCallback cb, gpointer data) {
    // The time span of 0 means data of any age, not just recent data.
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, cancellable_, cb, data);
  }};
  GAsyncResult* result = co_await run;
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(manager, result, &error)) {
    co_return platform::Fail(TakeError(error, "the website data was not removed"));
  }
  co_return platform::Ok();
}

Task<std::optional<std::string>> Page::installMediaRules(std::string rulesJSON) {
  auto save = lifetime_.bind(saveMediaRules(std::move(rulesJSON)));
  auto saved = co_await save;
  // The sense is that of an error report: a text means the rules were not installed, and an empty
  // optional means they were.
  if (!saved) co_return saved.error().Text();
  co_return std::nullopt;
}

Task<platform::Status> Page::saveMediaRules(std::string rulesJSON) {
  if (!rules_) rules_ = webkit_user_content_filter_store_new(options_.rulesDirectory.c_str());
  // Held in the coroutine frame, so the bytes stay valid across the await while WebKit compiles
  // and saves them.
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> source(g_bytes_new(rulesJSON.data(), rulesJSON.size()),
                                                           g_bytes_unref);
  AsyncCall run{[this, bytes = source.get()](GAsyncReadyCallback cb, gpointer data) {
    // The name is fixed, so each save replaces the rule list stored before instead of adding
    // another.
    webkit_user_content_filter_store_save(rules_, "MessagesPageMedia", bytes, cancellable_, cb, data);
  }};
  GAsyncResult* result = co_await run;
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(rules_, result, &error);
  if (!filter) co_return platform::Fail(TakeError(error, "no rule list"));
  // Done only once the new list has compiled. If that fails, the function has already returned and
  // the earlier filters stay active; if it succeeds, the old ones go first so that the two sets do
  // not add up.
  webkit_user_content_manager_remove_all_filters(content_);
  webkit_user_content_manager_add_filter(content_, filter);
  webkit_user_content_filter_unref(filter);
  co_return platform::Ok();
}

Task<std::vector<SessionCookie>> Page::cookies() {
  auto read = lifetime_.bind(readCookies());
  auto cookies = co_await read;
  // A failed read looks the same to the caller as an empty store. A WebKit error inside
  // readCookies also ends as an empty list, since it is only freed there.
  if (!cookies) co_return std::vector<SessionCookie>{};
  co_return std::move(*cookies);
}

Task<platform::Result<std::vector<SessionCookie>>> Page::readCookies() {
  WebKitCookieManager* manager = CookieManager();
  AsyncCall run{[this, manager](GAsyncReadyCallback cb, gpointer data) {
    webkit_cookie_manager_get_all_cookies(manager, cancellable_, cb, data);
  }};
  GAsyncResult* result = co_await run;
  std::vector<SessionCookie> out;
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_all_cookies_finish(manager, result, &error);
  if (error) g_error_free(error);
  for (GList* l = list; l; l = l->next) {
    auto* c = static_cast<SoupCookie*>(l->data);
    SessionCookie s;
    s.name = soup_cookie_get_name(c);
    s.value = soup_cookie_get_value(c);
    s.domain = soup_cookie_get_domain(c);
    s.path = soup_cookie_get_path(c);
    s.secure = soup_cookie_get_secure(c);
    s.httpOnly = soup_cookie_get_http_only(c);
    s.sameSiteLax = soup_cookie_get_same_site_policy(c) == SOUP_SAME_SITE_POLICY_LAX;
    // A session cookie has no expiry date, and `expires` then keeps its default value.
    if (GDateTime* expires = soup_cookie_get_expires(c)) {
      s.expires = std::chrono::system_clock::time_point(std::chrono::seconds(g_date_time_to_unix(expires)));
    }
    out.push_back(std::move(s));
  }
  // The list and its cookies are ours to free. That is possible here because their fields were
  // copied into the results above.
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  co_return out;
}

Task<bool> Page::storeCookie(SessionCookie cookie) {
  auto add = lifetime_.bind(addCookie(std::move(cookie)));
  auto added = co_await add;
  // True only if the task ran to its end and WebKit stored the cookie; a refused cookie and a
  // failed call both give false.
  co_return added && *added;
}

Task<platform::Result<bool>> Page::addCookie(SessionCookie cookie) {
  // Checked before libsoup is asked to build anything. A refusal is an ordinary false, not an
  // error.
  if (!Buildable(cookie)) co_return false;
  std::unique_ptr<SoupCookie, decltype(&soup_cookie_free)> made(
      soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(), cookie.path.c_str(), -1),
      soup_cookie_free);
  SoupCookie* c = made.get();
  if (!c) co_return false;
  soup_cookie_set_secure(c, cookie.secure);
  soup_cookie_set_http_only(c, cookie.httpOnly);
  soup_cookie_set_same_site_policy(c, cookie.sameSiteLax ? SOUP_SAME_SITE_POLICY_LAX : SOUP_SAME_SITE_POLICY_NONE);
  // Whole seconds only, as the cast drops the fraction: 1.9 s after the epoch becomes 1.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cookie.expires.time_since_epoch()).count();
  GDateTime* expires = g_date_time_new_from_unix_utc(seconds);
  soup_cookie_set_expires(c, expires);
  g_date_time_unref(expires);
  WebKitCookieManager* manager = CookieManager();
  // `c` is borrowed from `made`, which stays in the frame until the finish call has returned.
  AsyncCall run{[this, manager, c](GAsyncReadyCallback cb, gpointer data) {
    webkit_cookie_manager_add_cookie(manager, c, cancellable_, cb, data);
  }};
  GAsyncResult* result = co_await run;
  GError* error = nullptr;
  bool stored = webkit_cookie_manager_add_cookie_finish(manager, result, &error);
  if (error) g_error_free(error);
  co_return stored;
}

// One function serves each registered handler, told apart by `data`. A message counts only if
// AcceptScriptMessage passes it, given the page's token, the address the view shows now and the
// settings.
void Page::OnMessage(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  Page* self = handler->page;
  char* json = jsc_value_to_json(value, 0);
  if (!json) return;
  const char* uri = webkit_web_view_get_uri(self->view_);
  auto body = AcceptScriptMessage(json, self->token_, uri ? uri : "", self->options_.settings);
  g_free(json);
  if (body && handler->onBody) handler->onBody(*body);  // others are dropped without a word
}

void Page::addMessageHandler(const std::string& name, ScriptWorld world,
                             std::function<void(const std::string&)> onBody) {
  webkit_user_content_manager_register_script_message_handler(content_, name.c_str(), WorldName(world));
  // Stored before connecting, since the signal needs the record's final address. The signal detail
  // below limits the connection to messages sent under this name.
  handlers_.push_back(std::make_unique<Handler>(Handler{this, std::move(onBody)}));
  g_signal_connect(content_, ("script-message-received::" + name).c_str(), G_CALLBACK(OnMessage),
                   handlers_.back().get());
}

// `world` and `handler` must match those given to addMessageHandler: a handler registered in one
// script world is not visible to scripts in another.
void Page::addMessagingScript(const std::string& handler, ScriptWorld world, const std::string& body,
                              ScriptFrames frames) {
  std::string source = MessagingScript(handler, token_, body, frames);
  auto where = frames == ScriptFrames::top ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
  WebKitUserScript* script =
      world == ScriptWorld::isolated
          ? webkit_user_script_new_for_world(source.c_str(), where, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                             kScriptWorld, nullptr, nullptr)
          : webkit_user_script_new(source.c_str(), where, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                   nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

void Page::ConnectCallSignals(WebKitWebView* view) {
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), this);
  // Build sets `view_` before coming here, and the comparison relies on that. Only popup views are
  // shown on request and may be closed by their own script, so the main view goes without these
  // two signals.
  if (view != view_) {
    g_signal_connect(view, "ready-to-show", G_CALLBACK(OnReadyToShow), this);
    g_signal_connect(view, "close", G_CALLBACK(OnClose), this);
  }
}

GtkWidget* Page::OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<Page*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  bool gesture = webkit_navigation_action_is_user_gesture(action);
  // The delegate decides: without one, or if it returns no window, the null below refuses the
  // popup. The first argument tells it whether the request came from the main page or from a
  // popup, which can open further ones.
  CallWindow* window = self->calls_.popup ? self->calls_.popup(view == self->view_, uri ? uri : "", gesture) : nullptr;
  if (!window) return nullptr;
  // Related to the hidden view: the same session, settings (its user agent) and web process.
  auto* callView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", self->view_, nullptr));
  // This reference belongs to the entry in `callViews_` and is dropped in the destructor, so the
  // view outlives its window if that closes early.
  g_object_ref_sink(callView);
  const char* agent = webkit_settings_get_user_agent(webkit_web_view_get_settings(self->view_));
  if (agent) webkit_settings_set_user_agent(webkit_web_view_get_settings(callView), agent);
  // Only prepared here. WebKit expects the new view back unshown and announces with
  // "ready-to-show" when it can be displayed; the stored function attaches it then.
  self->callViews_[callView].show = window->lifetime().guard([window, callView] {
    window->attach(*Glib::wrap(GTK_WIDGET(callView)), callView,
                   [callView] { webkit_web_view_load_uri(callView, "about:blank"); });
    return true;
  });
  self->ConnectCallSignals(callView);
  return GTK_WIDGET(callView);
}

void Page::OnReadyToShow(WebKitWebView* view, gpointer data) {
  auto* self = static_cast<Page*>(data);
  auto it = self->callViews_.find(view);
  if (it == self->callViews_.end() || !it->second.show) return;
  // Emptied before it is run, so a repeated signal finds nothing to do and the view is attached at
  // most once.
  auto show = std::exchange(it->second.show, nullptr);
  // Its window was closed before the page was ready: the call stops here, unseen.
  if (!show()) webkit_web_view_load_uri(view, "about:blank");
}

// Only passes the news on. The view stays in `callViews_`, and its reference is held until the
// page is destroyed.
void Page::OnClose(WebKitWebView* view, gpointer data) {
  auto* self = static_cast<Page*>(data);
  if (self->calls_.closed) self->calls_.closed(view);
}

gboolean Page::OnPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<Page*>(data);
  // FALSE leaves other kinds of request to WebKit's default handling. For camera and microphone
  // the answer is given below, and TRUE marks it as settled.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  // The hidden page never gets camera or microphone; a call page only on the service's domains.
  const char* uri = webkit_web_view_get_uri(view);
  // Each condition must hold, so a missing delegate function means denial. A view without an
  // address is passed on as an empty string.
  bool allowed = view != self->view_ && self->calls_.allowMedia && self->calls_.allowMedia(view, uri ? uri : "");
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean Page::OnScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<Page*>(data);
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  // Only alerts and confirmations are handled here; prompts and the question before leaving a page
  // go to WebKit's default.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  CallWindow* window = view != self->view_ && self->calls_.windowOf ? self->calls_.windowOf(view) : nullptr;
  Gtk::Window* parent = window ? window->dialogParent() : nullptr;
  if (!parent) {
    // The hidden page's alerts complete at once and its confirmations are declined.
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
  }
  GtkWidget* sheet = adw_message_dialog_new(parent->gobj(), nullptr, webkit_script_dialog_get_message(dialog));
  adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(sheet), "ok", "OK");
  if (confirm) adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(sheet), "cancel", "Cancel");
  adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(sheet), "ok");
  // This is the response sent when the dialog is dismissed without a button, as with Escape: a
  // confirmation counts as declined, and an alert as acknowledged.
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(sheet), confirm ? "cancel" : "ok");
  // The extra reference keeps the script dialog open after this handler returns, while the user
  // decides. The page's script waits until the response handler closes it, and the reference goes
  // when the signal connection is destroyed.
  webkit_script_dialog_ref(dialog);
  g_signal_connect_data(
      sheet, "response",
      G_CALLBACK(+[](AdwMessageDialog*, const char* response, gpointer d) {
        auto* scriptDialog = static_cast<WebKitScriptDialog*>(d);
        if (webkit_script_dialog_get_dialog_type(scriptDialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
          // "ok" confirms and any other response declines. The answer must be set before the close
          // below, which lets the script continue with it.
          webkit_script_dialog_confirm_set_confirmed(scriptDialog, g_strcmp0(response, "ok") == 0);
        }
        webkit_script_dialog_close(scriptDialog);
      }),
      dialog, [](gpointer d, GClosure*) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(d)); },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(sheet));
  return TRUE;
}

}  // namespace

// The caller owns the returned page and has to delete it.
WebKitPage* NewWebKitPage(WebKitPageOptions options) { return new Page(std::move(options)); }

}  // namespace app::web
