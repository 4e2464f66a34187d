// OrvaneWidget: the widget program's window, "Recent Chats", showing the
// provider's timeline in an OrvaneWidgetView. It follows the application's
// publications itself: a file monitor on the shared container and on its
// avatars folder (the list's atomic replacement arrives as a move), debounced
// by 250 ms, and a renewal 1800 s after each load. Main thread.
#pragma once

#include <giomm/filemonitor.h>
#include <gtkmm/window.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/mainloop/env.h"
#include "widget/layout.h"
#include "widget/provider.h"
#include "widget/widget_view.h"

namespace widget {

inline constexpr char kWidgetTitle[] = "Recent Chats";

class OrvaneWidget {
 public:
  static constexpr std::chrono::milliseconds kSettle{250};

  struct Options {
    Family family = Family::medium;
    Provider::ContainerLookup container;                // ShareHandoff's when null
    std::function<void(const std::string&)> openURL;  // the desktop's handler of the link when null
  };
  // `env`: the settling and renewal timers.
  OrvaneWidget(platform::mainloop::Env& env, Options options);
  ~OrvaneWidget();

  Gtk::Window& window() { return window_; }
  OrvaneWidgetView& view() { return view_; }
  // Loads the timeline now and shows it.
  void reload();
  int reloads() const { return reloads_; }

 private:
  void watch();
  void changed();

  platform::mainloop::Env& env_;
  Options options_;
  Provider provider_;
  Gtk::Window window_;
  OrvaneWidgetView view_;
  Glib::RefPtr<Gio::FileMonitor> containerMonitor_;
  Glib::RefPtr<Gio::FileMonitor> avatarsMonitor_;
  platform::mainloop::Env::Id settle_ = 0;
  platform::mainloop::Env::Id renew_ = 0;
  int reloads_ = 0;
};

// Opens `url` with the desktop's handler of its scheme.
void OpenWithDesktop(const std::string& url);

}  // namespace widget
