/*
 * Drives one call window from its spinner to either the call page or a failure page, and through a
 * close whose work happens once. The constructor builds the spinner view, and attach and
 * showFailure each replace it through setBody. Both the window's own close and close() arrive at
 * the close-request handler, which runs closing(): title following ends, the size is saved, the
 * page is unloaded, then onClose runs. view_ is a plain pointer, so an attached view has to
 * outlive its use here.
 */
#include "app/web/call_window.h"

#include <adwaita.h>
#include <gtkmm/button.h>

#include <utility>

#include "app/model/json.h"
#include "platform/defaults/defaults.h"
#include "platform/ui/style.h"

namespace app::web {

namespace {

constexpr char kCallWindowStyle[] =
    "window.orvane-call, window.orvane-call > contents { background: black; color: white; }"
    "window.orvane-call headerbar { background: #1e1e1e; color: white; box-shadow: none; }"
    "window.orvane-call label.orvane-call-status { color: alpha(white, 0.6); }";

struct StoredSize {
  int64_t width = 0;
  int64_t height = 0;
  static auto ModelFields() {
    return std::tuple{model::Field("width", &StoredSize::width), model::Field("height", &StoredSize::height)};
  }
};

}  // namespace

CallWindowController::CallWindowController(const std::string& title, platform::defaults::Defaults* defaults)
    : defaults_(defaults) {
  platform::ui::AddStyleSheetOnce(kCallWindowStyle);
  window_.set_title(title);
  window_.add_css_class("orvane-call");
  window_.add_css_class("dark");
  window_.set_size_request(kMinWidth, kMinHeight);
  int width = kWidth, height = kHeight;
  if (defaults_) {
    if (auto stored = defaults_->Json(kCallWindowFrameKey)) {
      if (auto size = model::Decode<StoredSize>(*stored)) {
        // A missing or unreadable value leaves 960 by 600. A stored 700 by 100 becomes 700 by 320:
        // the minimum is applied to each side on its own.
        width = static_cast<int>(std::max<int64_t>(size->width, kMinWidth));
        height = static_cast<int>(std::max<int64_t>(size->height, kMinHeight));
      }
    }
  }
  window_.set_default_size(width, height);
  window_.set_hide_on_close(true);
  spinner_.set_spinning(true);
  status_.set_text("Starting call\u2026");
  status_.add_css_class("orvane-call-status");
  status_.set_justify(Gtk::Justification::CENTER);
  status_.set_wrap(true);
  box_.set_halign(Gtk::Align::CENTER);
  box_.set_valign(Gtk::Align::CENTER);
  box_.set_margin_start(20);
  box_.set_margin_end(20);
  box_.append(spinner_);
  box_.append(status_);
  window_.setBody(&box_);
  // The last argument puts this ahead of GTK's default handler. With hide-on-close set, that
  // handler hides the window and reports the request as handled, so one connected after it would
  // not run.
  window_.signal_close_request().connect(
      [this] {
        closing();
        return false;  // hidden, not destroyed: the manager's list lets it go
      },
      false);
}

CallWindowController::~CallWindowController() {
  // After closing() the handler id is 0, so this applies to a controller destroyed without a
  // close; OnTitle would otherwise be left with a dangling pointer.
  if (view_ && titleHandler_) g_signal_handler_disconnect(view_->gobj(), titleHandler_);
  window_.setBody(nullptr);
  window_.destroy();
}

void CallWindowController::present() { window_.present(); }

void CallWindowController::showFailure(const std::string& heading, const std::string& detail) {
  spinner_.set_spinning(false);
  spinner_.set_visible(false);
  status_.set_text(detail);
  if (view_) return;  // the call page is there: it says what it has to
  failurePage_ = adw_status_page_new();
  auto* page = ADW_STATUS_PAGE(failurePage_);
  adw_status_page_set_icon_name(page, "call-stop-symbolic");
  adw_status_page_set_title(page, heading.c_str());
  adw_status_page_set_description(page, detail.c_str());
  auto* close = Gtk::make_managed<Gtk::Button>("Close");
  close->add_css_class("pill");
  close->add_css_class("suggested-action");
  close->set_halign(Gtk::Align::CENTER);
  close->signal_clicked().connect([this] { this->close(); });
  adw_status_page_set_child(page, GTK_WIDGET(close->gobj()));
  window_.setBody(Glib::wrap(failurePage_));
  gtk_window_set_default_widget(window_.gobj(), GTK_WIDGET(close->gobj()));
  close->grab_focus();
}

void CallWindowController::attach(Gtk::Widget& view, const void* handle, std::function<void()> unload) {
  if (view_ && titleHandler_) g_signal_handler_disconnect(view_->gobj(), titleHandler_);
  titleHandler_ = 0;
  view_ = &view;
  handle_ = handle;
  unload_ = std::move(unload);
  view.set_hexpand(true);
  view.set_vexpand(true);
  window_.setBody(&view);
  // A widget without this property is accepted too: titleHandler_ stays 0 and the window keeps its
  // title.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(view.gobj()), "title")) {
    titleHandler_ = g_signal_connect(view.gobj(), "notify::title", G_CALLBACK(OnTitle), this);
  }
}

void CallWindowController::OnTitle(GObject* object, GParamSpec*, gpointer data) {
  auto* self = static_cast<CallWindowController*>(data);
  gchar* title = nullptr;
  g_object_get(object, "title", &title, nullptr);
  if (title && *title) self->window_.set_title(title);
  g_free(title);
}

void CallWindowController::close() {
  if (closed_) return;
  window_.close();
}

void CallWindowController::closing() {
  if (closed_) return;
  // Set before the callbacks run, so a close() made from inside one of them returns at once.
  closed_ = true;
  // Before the unload, so the title of the blank page can't replace the call's.
  if (view_ && titleHandler_) g_signal_handler_disconnect(view_->gobj(), titleHandler_);
  titleHandler_ = 0;
  if (defaults_) {
    // The size the window opens with again (its drawn width may leave out a frame).
    int width = 0, height = 0;
    window_.get_default_size(width, height);
    if (width > 0 && height > 0) {
      StoredSize size{width, height};
      if (auto json = model::Encode(size)) platform::IgnoreError(defaults_->SetJson(kCallWindowFrameKey, *json), "the size is only a convenience");
    }
  }
  if (view_ && unload_) unload_();
  // Moved to a local so that the callback stays alive while it runs, even if it assigns onClose
  // anew, and can't run twice. No member is touched after it.
  auto done = std::move(onClose);
  onClose = nullptr;
  if (done) done();
}

}  // namespace app::web
