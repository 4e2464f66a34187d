// CallWindowController: the window of one call. It opens with a spinner and
// "Starting call…" under its header bar; the call page's web view then fills
// it and its title follows the page's (non-empty) title. When no call comes, a
// status page takes the spinner's place: an icon, why, the detail and Close.
// Closing unloads the page (ending the call, its camera and microphone) and
// runs onClose. Dark, on black. Every call window opens at the size the last
// one was closed with ("CallWindow"; GTK 4 keeps no window positions). Main
// thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

#include <functional>
#include <string>

#include "app/web/call_manager.h"
#include "platform/ui/adw_window.h"

namespace platform::defaults {
class Defaults;
}

namespace app::web {

inline constexpr char kCallWindowFrameKey[] = "CallWindow";

class CallWindowController : public CallWindow {
 public:
  static constexpr int kWidth = 960, kHeight = 600, kMinWidth = 420, kMinHeight = 320;

  // `defaults` keeps the window's size; none keeps nothing.
  CallWindowController(const std::string& title, platform::defaults::Defaults* defaults);
  ~CallWindowController() override;

  void present() override;
  void showFailure(const std::string& heading, const std::string& detail) override;
  void close() override;
  const void* webView() const override { return handle_; }
  // Puts the call page's view into the window; `unload` loads "about:blank" in it.
  void attach(Gtk::Widget& view, const void* handle, std::function<void()> unload) override;

  Gtk::Window* dialogParent() override { return &window_; }
  Gtk::Window& window() { return window_; }
  const Gtk::Label& statusLabel() const { return status_; }
  const Gtk::Spinner& spinner() const { return spinner_; }
  // The status page shown after a failure (an AdwStatusPage), else null.
  GtkWidget* failurePage() const { return failurePage_; }

 private:
  static void OnTitle(GObject* object, GParamSpec*, gpointer data);
  void closing();

  platform::ui::HeaderBarWindow window_;
  Gtk::Box box_{Gtk::Orientation::VERTICAL, 12};
  GtkWidget* failurePage_ = nullptr;  // owned by the window once shown
  Gtk::Spinner spinner_;
  Gtk::Label status_;
  platform::defaults::Defaults* defaults_;
  Gtk::Widget* view_ = nullptr;
  const void* handle_ = nullptr;
  gulong titleHandler_ = 0;
  std::function<void()> unload_;
  bool closed_ = false;
};

}  // namespace app::web
