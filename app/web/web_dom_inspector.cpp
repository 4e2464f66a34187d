/*
 * Drives diagnostics from finished page loads and from command files dropped in the data
 * directory. In a developer build with the dump default on, pageLoaded starts a repeating poll,
 * opens one configured chat once and schedules a delayed dump of the page. The poll takes a
 * command by deleting its file, then acts at once or spawns a coroutine into the task scope.
 * Results are written back to the same directory. The helpers at the top walk the GTK widget tree
 * for the view dump and the resize test. Timers and tasks capture the inspector, so its destructor
 * cancels them.
 */
#include "app/web/web_dom_inspector.h"

#include <cxxabi.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <coroutine>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <typeinfo>

#include "app/web/shared_web_page.h"
#include "app/web/web_scripts.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/executor.h"
#include "platform/ui/row_table.h"
#include "platform/ui/screenshot.h"

namespace app::web {

namespace fs = std::filesystem;
using platform::mainloop::Task;

namespace {

// The first five names are inputs that pollCommandFiles consumes; the last four are outputs
// written to the same directory.
constexpr char kImportThread[] = "importthread.txt";
constexpr char kDumpViews[] = "dumpviews.txt";
constexpr char kResizeTest[] = "resizetest.txt";
constexpr char kTestNotify[] = "testnotify.txt";
constexpr char kWebEval[] = "webeval.js";
constexpr char kWebDump[] = "webdump.json";
constexpr char kViewsOut[] = "views.out";
constexpr char kResizeOut[] = "resize.out";
constexpr char kWebEvalOut[] = "webeval.out";

// The file's text when it can be read as UTF-8.
std::optional<std::string> ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit on the string stream, not on the input, so it comes back as an
  // empty string rather than as nothing.
  if (in.bad()) return std::nullopt;
  std::string s = std::move(text).str();
  // With an explicit length the check also rejects embedded NUL bytes. A rejected file counts as
  // absent to the poll, which leaves it in place and reads it again next round.
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::nullopt;
  return s;
}

// Does not follow a symbolic link, so a dangling link still counts as a command. With the error
// code an unreadable path gives false instead of an exception.
bool Exists(const fs::path& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(file, ec));
}

// A command is taken whether or not its file can be deleted.
void Remove(const fs::path& file) {
  // The error code keeps a failed delete from throwing. A file that stays is taken again at the
  // next poll.
  std::error_code ec;
  fs::remove(file, ec);
}

// Trims ASCII white space at both ends and keeps it inside: " 12 34\n" gives from = 1 and to = 5,
// hence "12 34". Text of nothing but space becomes empty.
std::string WithoutOuterSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto from = s.find_first_not_of(kSpace);
  if (from == std::string_view::npos) return {};
  auto to = s.find_last_not_of(kSpace);
  return std::string(s.substr(from, to - from + 1));
}

// A double as "1.0", "0.5", "12.25": never without its fraction.
std::string Decimal(double x) {
  std::string s = fmt::format("{}", x);
  // An exponent form such as "1e+20" already reads as a floating value, and infinity and NaN have
  // no fraction to add, so these stay as they are.
  if (std::isfinite(x) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The widget's class without its namespaces: the C++ class of our own
// widgets, the toolkit's type name (GtkBox, WebKitWebView) of the others.
std::string ClassName(GtkWidget* widget) {
  // Looks up an existing C++ wrapper without creating one, so a plain GTK widget falls through to
  // its GType name below.
  if (Glib::ObjectBase* wrapper = Glib::ObjectBase::_get_current_wrapper(G_OBJECT(widget))) {
    int status = 0;
    // typeid on the dereferenced wrapper gives its dynamic class. The demangled name is allocated
    // with malloc, hence the free below, which also accepts null.
    char* name = abi::__cxa_demangle(typeid(*wrapper).name(), nullptr, nullptr, &status);
    std::string full = status == 0 && name ? name : "";
    std::free(name);
    bool toolkit = full.starts_with("Gtk::") || full.starts_with("Gdk::") || full.starts_with("Glib::") ||
                   full.starts_with("Gio::") || full.starts_with("Adw::");
    // A template's name may hold "::" inside its arguments, where the cut below would go wrong, so
    // it falls back to the GType name. Otherwise "a::b::Row" becomes "Row".
    if (!full.empty() && !toolkit && full.find('<') == std::string::npos) {
      auto colon = full.rfind("::");
      return colon == std::string::npos ? full : full.substr(colon + 2);
    }
  }
  std::string_view type = G_OBJECT_TYPE_NAME(widget);
  if (type.starts_with("gtkmm__")) type.remove_prefix(7);  // the toolkit's class behind a C++ wrapper
  return std::string(type);
}

// The number of content types the widget's drop targets accept (0: it takes no drops).
size_t DropTypes(GtkWidget* widget) {
  size_t types = 0;
  // The list model belongs to the caller, and each item fetched from it carries its own reference,
  // so both are released below.
  GListModel* controllers = gtk_widget_observe_controllers(widget);
  for (guint i = 0, n = g_list_model_get_n_items(controllers); i < n; ++i) {
    auto* controller = static_cast<GObject*>(g_list_model_get_item(controllers, i));
    GdkContentFormats* formats = nullptr;
    if (GTK_IS_DROP_TARGET(controller)) {
      formats = gtk_drop_target_get_formats(GTK_DROP_TARGET(controller));
    } else if (GTK_IS_DROP_TARGET_ASYNC(controller)) {
      formats = gtk_drop_target_async_get_formats(GTK_DROP_TARGET_ASYNC(controller));
    }
    if (formats) {
      gsize gtypes = 0, mimeTypes = 0;
      gdk_content_formats_get_gtypes(formats, &gtypes);
      gdk_content_formats_get_mime_types(formats, &mimeTypes);
      // Counts add up over the widget's drop targets: a type accepted by two of them counts twice.
      types += gtypes + mimeTypes;
    }
    g_object_unref(controller);
  }
  g_object_unref(controllers);
  return types;
}

// Walks the tree parent first and adds a line just for widgets that accept drops. Depth grows at
// every level, printed or not, so the indent shows the real nesting: depth 3 gives six spaces. A
// hidden ancestor marks all its descendants hidden.
void DumpWidget(GtkWidget* widget, GtkWidget* window, int depth, bool hiddenAbove, std::vector<std::string>& lines) {
  bool hidden = hiddenAbove || !gtk_widget_get_visible(widget);
  if (size_t types = DropTypes(widget); types > 0) {
    graphene_rect_t r;
    // Bounds are relative to the window. When they can't be computed, the frame is printed as
    // zeros and the widget still gets its line.
    if (!gtk_widget_compute_bounds(widget, window, &r)) graphene_rect_init(&r, 0, 0, 0, 0);
    lines.push_back(std::string(2 * depth, ' ') + ClassName(widget) + " hidden=" + (hidden ? "true" : "false") +
                    " alpha=" + Decimal(gtk_widget_get_opacity(widget)) + " frame=(" + Decimal(r.origin.x) + ", " +
                    Decimal(r.origin.y) + ", " + Decimal(r.size.width) + ", " + Decimal(r.size.height) +
                    ") types=" + std::to_string(types));
  }
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
    DumpWidget(c, window, depth + 1, hidden, lines);
  }
}

// Lists the widget itself, then its descendants, parents before children. With First this makes
// the outermost match win.
void Collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) Collect(c, out);
}

// This is how resizeTest recognises the main window: a paned container anywhere below it.
bool HasPaned(GtkWidget* widget) {
  if (GTK_IS_PANED(widget)) return true;
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
    if (HasPaned(c)) return true;
  }
  return false;
}

bool IsTable(GtkWidget* widget) {
  if (GTK_IS_LIST_VIEW(widget) || GTK_IS_COLUMN_VIEW(widget) || GTK_IS_LIST_BOX(widget)) return true;
  // RowTable is a C++ class, so it can be recognised through the widget's wrapper but not by a GTK
  // type check.
  Glib::ObjectBase* wrapper = Glib::ObjectBase::_get_current_wrapper(G_OBJECT(widget));
  return wrapper && dynamic_cast<platform::ui::RowTable*>(wrapper);
}

// A scrolled window whose content (directly or through its viewport) is a list.
bool IsScrolledTable(GtkWidget* widget) {
  if (!GTK_IS_SCROLLED_WINDOW(widget)) return false;
  GtkWidget* child = gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(widget));
  // GTK puts a viewport around a child that can't scroll by itself, so the list may sit one level
  // deeper.
  if (child && GTK_IS_VIEWPORT(child)) child = gtk_viewport_get_child(GTK_VIEWPORT(child));
  return child && IsTable(child);
}

GtkWidget* First(const std::vector<GtkWidget*>& widgets, const std::function<bool(GtkWidget*)>& pred) {
  for (GtkWidget* w : widgets) {
    if (pred(w)) return w;
  }
  return nullptr;
}

// Resumes the task once `window` has drawn a new frame, or after `limit`
// when it draws none (a window that is not on screen).
struct NextFrame {
  platform::mainloop::Env& env;
  GtkWindow* window;
  std::chrono::milliseconds limit;
  // Shared by the timer and the frame callback, whichever runs last: the awaiter itself may be
  // gone once the task has resumed.
  struct State {
    platform::mainloop::Env* env;
    platform::mainloop::Resumer resume;
    bool done = false;
    platform::mainloop::Env::Id timeout = 0;
  };
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto state = std::make_shared<State>(&env, platform::mainloop::Resumer(h));
    auto fire = [state] {
      // Timer and frame race; the first to arrive sets the flag and the other returns here.
      // Resuming the coroutine twice would be undefined behaviour.
      if (std::exchange(state->done, true)) return;
      if (auto id = std::exchange(state->timeout, 0)) state->env->cancel(id);
      state->resume();
    };
    // The timer is set before the frame callback is registered, so its id is already stored when a
    // frame arrives and can be cancelled.
    state->timeout = env.after(limit, fire);
    // A window with nothing to repaint might draw no frame, so one is requested.
    gtk_widget_queue_draw(GTK_WIDGET(window));
    platform::ui::AfterFrames(*Glib::wrap(window), 1, fire);
  }
  void await_resume() const noexcept {}
};

// A widget kept alive across the waits of the resize test.
struct Held {
  GtkWidget* widget = nullptr;
  // Null is allowed and stands for a widget that was not found. The reference keeps the object
  // alive, not its place in the tree.
  explicit Held(GtkWidget* w) : widget(w) {
    if (widget) g_object_ref(widget);
  }
  ~Held() {
    if (widget) g_object_unref(widget);
  }
  // A copy would drop the same reference a second time.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

}  // namespace

std::optional<std::string> DumpThreadURL(const WebSettings& settings, std::string_view threadID) {
  if (threadID.empty()) return std::nullopt;
  // Checked byte by byte, so non-ASCII letters fail too. "12_a" yields the path
  // "/messages/e2ee/t/12_a/", while "a/b" or "a?b" yields nothing, since such characters would
  // change the address.
  for (unsigned char c : threadID) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') return std::nullopt;
  }
  return SiteURL(settings, "/messages/e2ee/t/" + std::string(threadID) + "/");
}

WebDOMInspector::WebDOMInspector(platform::mainloop::Env& env, WebDOMInspectorOptions options)
    : env_(env), options_(std::move(options)) {}

WebDOMInspector::~WebDOMInspector() {
  // Tasks and timer callbacks use this object, so they are cancelled before its members go. A
  // commandTimer_ of 0 means polling was not started.
  tasks_.CancelAll();
  if (commandTimer_) env_.cancel(commandTimer_);
  for (auto id : dumpTimers_) env_.cancel(id);
}

std::string_view WebDOMInspector::networkLogScript() { return BuiltInScript("network_log"); }

fs::path WebDOMInspector::dataDirectory() const {
  // An empty path means no directory is known; pollCommandFiles then does nothing.
  return options_.dataDirectory ? options_.dataDirectory() : fs::path();
}

void WebDOMInspector::writeOutput(const std::string& name, std::string_view text) const {
  platform::IgnoreError(platform::defaults::WriteFileAtomically(dataDirectory() / name, text),
                        "a command's output that can't be written is left out");
}

std::vector<Gtk::Window*> WebDOMInspector::windows() const {
  if (options_.windows) return options_.windows();
  std::vector<Gtk::Window*> out;
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n; ++i) {
    auto* w = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
    out.push_back(Glib::wrap(w));
    // Drops the reference taken by the fetch above. The returned pointers are borrowed, and the
    // list may hold invisible windows, which callers filter out.
    g_object_unref(w);
  }
  return out;
}

// ---- page loads ----

void WebDOMInspector::pageLoaded(SharedWebPage& page) {
  if constexpr (!kDeveloperBuild) return;
  // Read at each load, so switching it on takes effect at the next finished load. Switching it off
  // stops new dumps but not a poll already running.
  if (!options_.defaults->Bool("WebDumpEnabled").value_or(false)) return;
  if (!commandTimer_) scheduleCommandPoll(page);
  if (!dumpThreadOpened_) {
    auto threadID = options_.defaults->String("WebDumpThread");
    if (threadID && !threadID->empty()) {
      // Set before the address is loaded, because that load ends in pageLoaded again and would
      // otherwise reopen the chat endlessly. An ID that makes no address also uses up the one
      // attempt.
      dumpThreadOpened_ = true;
      if (auto url = DumpThreadURL(options_.settings, *threadID)) page.loadAddress(*url);
    }
  }
  // The callback must remove its own id from dumpTimers_, but the id is known only after the timer
  // is made; the shared box is filled in then. Each load gets its own timer, so several loads
  // within the delay give several dumps, each replacing the file.
  auto id = std::make_shared<platform::mainloop::Env::Id>(0);
  *id = env_.after(kPageDumpDelay, [this, &page, id] {
    dumpTimers_.erase(*id);
    tasks_.Spawn(dumpPage(page));
  });
  dumpTimers_.insert(*id);
}

void WebDOMInspector::scheduleCommandPoll(SharedWebPage& page) {
  commandTimer_ = env_.after(kCommandPollPeriod, [this, &page] {
    // Rearmed before the commands run, so commandTimer_ holds the pending timer that the
    // destructor must cancel.
    scheduleCommandPoll(page);
    pollCommandFiles(page);
  });
}

Task<> WebDOMInspector::dumpPage(SharedWebPage& page) {
  ScriptCall call;
  call.builtIn = "page_dump";
  call.world = ScriptWorld::isolated;
  auto run = page.runScript(std::move(call));
  auto value = co_await run;
  if (!value) {
    env_.log("WebDOMInspector: dump failed: " + value.error().Text());
    co_return;
  }
  fs::path file = dataDirectory() / kWebDump;
  // A script that returns no value is written as "null", which is still valid JSON.
  auto written = platform::defaults::WriteFileAtomically(file, value->value_or("null"));
  if (!written) {
    env_.log("WebDOMInspector: dump failed: " + written.error().Text());
    co_return;
  }
  env_.log("WebDOMInspector: wrote " + file.string());
}

// ---- commands ----

void WebDOMInspector::pollCommandFiles(SharedWebPage& page) {
  if constexpr (!kDeveloperBuild) return;
  const fs::path dir = dataDirectory();
  if (dir.empty()) return;
  if (auto text = ReadText(dir / kImportThread)) {
    // Each command file is deleted before its action starts, so the next round does not start the
    // same command again while a spawned task is still running.
    Remove(dir / kImportThread);
    // Trimmed because a file written by an editor or a shell usually ends in a newline.
    if (options_.chatOpened) options_.chatOpened(WithoutOuterSpace(*text));
  }
  // For this and the next two commands the file's presence is enough; its content is not read.
  if (Exists(dir / kDumpViews)) {
    Remove(dir / kDumpViews);
    writeOutput(kViewsOut, dumpViews());
  }
  if (Exists(dir / kResizeTest)) {
    Remove(dir / kResizeTest);
    tasks_.Spawn(runResizeTest());
  }
  if (Exists(dir / kTestNotify)) {
    Remove(dir / kTestNotify);
    // Posted to the main executor rather than called from within the poll.
    if (options_.postTestNotifications) platform::mainloop::MainExecutor::Default().Post(options_.postTestNotifications);
  }
  // Script in the signed-in page: only ever from a developer build.
  if (auto script = ReadText(dir / kWebEval); script && kDeveloperBuild) {
    Remove(dir / kWebEval);
    tasks_.Spawn(evaluate(std::move(*script), page));
  }
}

// The script is taken by value because the coroutine outlives the poll that spawned it.
Task<> WebDOMInspector::evaluate(std::string script, SharedWebPage& page) {
  if constexpr (!kDeveloperBuild) co_return;
  ScriptCall call;
  call.source = std::move(script);
  call.world = ScriptWorld::page;
  call.describe = true;
  auto run = page.runScript(std::move(call));
  auto value = co_await run;
  // Written on failure too, with an "ERROR: " prefix, so whoever wrote the command gets an answer
  // in the same file.
  writeOutput(kWebEvalOut, value ? value->value_or("null") : "ERROR: " + value.error().Text());
}

Task<> WebDOMInspector::runResizeTest() {
  auto run = resizeTest();
  auto text = co_await run;
  writeOutput(kResizeOut, text);
}

// ---- the windows ----

std::string WebDOMInspector::dumpViews() const {
  std::vector<std::string> lines;
  for (Gtk::Window* window : windows()) {
    if (!window || !window->get_visible()) continue;
    const char* title = gtk_window_get_title(window->gobj());
    lines.push_back(std::string("WINDOW ") + (title ? title : ""));
    GtkWidget* w = GTK_WIDGET(window->gobj());
    // The window is both the root of the walk and the origin of the frames. Depth 1 indents its
    // own line, if it has one, below the title.
    DumpWidget(w, w, 1, false, lines);
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines, not after the last; with no visible window the text is empty.
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

Task<std::string> WebDOMInspector::resizeTest() {
  GtkWindow* found = nullptr;
  for (Gtk::Window* window : windows()) {
    if (window && window->get_visible() && window->get_child() && HasPaned(GTK_WIDGET(window->gobj()))) {
      found = window->gobj();
      break;
    }
  }
  // The text is the result even here, so the output file tells why nothing was measured.
  if (!found) co_return "no main window";
  // The task is suspended many times below, and the window could be closed meanwhile. The raw
  // pointers in the lists are used just before the first wait; widgets needed later are held.
  Held window(GTK_WIDGET(found));

  std::vector<GtkWidget*> all;
  Collect(gtk_window_get_child(found), all);
  GtkWidget* chatPane = First(all, [](GtkWidget* w) { return ClassName(w) == "DropTargetView"; });
  std::vector<GtkWidget*> inPane;
  if (chatPane) Collect(chatPane, inPane);
  // Without a chat pane this list is empty: message list and web view stay null, and the sidebar
  // list is the first scrolled table anywhere.
  auto isInPane = [&](GtkWidget* w) { return std::find(inPane.begin(), inPane.end(), w) != inPane.end(); };
  Held messageList(First(inPane, IsScrolledTable));
  Held webView(First(inPane, [](GtkWidget* w) { return std::string_view(G_OBJECT_TYPE_NAME(w)) == "WebKitWebView"; }));
  Held sidebarList(First(all, [&](GtkWidget* w) { return IsScrolledTable(w) && !isInPane(w); }));

  const int width = gtk_widget_get_width(window.widget), height = gtk_widget_get_height(window.widget);
  std::string text = fmt::format("window {}x{}", width, height);
  // A null widget hides nothing. A widget that was not found therefore still gets its labelled
  // line, measured with everything shown. The last run repeats the first, which exposes drift
  // during the test.
  const std::pair<const char*, GtkWidget*> runs[] = {
      {"everything", nullptr},
      {"without message list", messageList.widget},
      {"without hidden web view", webView.widget},
      {"without sidebar list", sidebarList.widget},
      {"everything again", nullptr},
  };
  constexpr int kSteps = 40;
  // A window that draws nothing costs the full limit per wait: 41 waits of 1000 ms over 40 steps
  // report about 1025 ms per step.
  constexpr std::chrono::milliseconds kFrameLimit{1000};
  for (const auto& [label, hidden] : runs) {
    if (hidden) gtk_widget_set_visible(hidden, false);
    const int64_t start = env_.monotonic();
    for (int i = 0; i < kSteps; ++i) {
      // Narrows by 6 pixels a step and starts over after 20: from 1000 the widths go 1000, 994,
      // down to 886, then 1000 again, two sweeps in 40 steps.
      gtk_window_set_default_size(found, width - (i % 20) * 6, height);
      NextFrame frame{env_, found, kFrameLimit};
      co_await frame;
    }
    gtk_window_set_default_size(found, width, height);
    NextFrame frame{env_, found, kFrameLimit};
    co_await frame;
    // Taken after the size is restored and that frame awaited, so it is part of the time. Dividing
    // by 1000 turns microseconds into milliseconds: 800000 gives 800 ms, or 20.0 ms per step.
    const double elapsedMS = static_cast<double>(env_.monotonic() - start) / 1000.0;
    // Shown again before the next run, so that each run hides at most one widget.
    if (hidden) gtk_widget_set_visible(hidden, true);
    text += fmt::format("\n{}: {:.1f} ms per step", label, elapsedMS / kSteps);
  }
  co_return text;
}

}  // namespace app::web
