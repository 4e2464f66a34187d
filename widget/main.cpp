// orvane-widget: the recent-chats widget as a small window of its own.
//
//   orvane-widget [--family small|medium|large|extra-large]
#include <gtkmm/application.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mainloop/env.h"
#include "widget/orvane_widget.h"

int main(int argc, char** argv) {
  widget::Family family = widget::Family::medium;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (arg == "--family" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--family=")) {
      value = arg.substr(9);
    }
    // An unknown argument, or a final --family with nothing after it, arrives here with an empty
    // value; no family has that name, so both end in the usage text and status 2.
    auto parsed = widget::ParseFamily(value);
    if (!parsed) {
      std::fprintf(stderr, "usage: orvane-widget [--family small|medium|large|extra-large]\n");
      return 2;
    }
    family = *parsed;
  }
  // NON_UNIQUE lets each launch show its own window and family instead of activating an instance
  // already running.
  auto app = Gtk::Application::create("hu.sollberk.Orvane.Widget", Gio::Application::Flags::NON_UNIQUE);
  platform::mainloop::LoopEnv env;
  // Declared after env, which the widget's destructor uses to cancel its timers.
  std::unique_ptr<widget::OrvaneWidget> shown;
  app->signal_activate().connect([&] {
    // A repeated activation only presents the existing window again.
    if (!shown) {
      shown = std::make_unique<widget::OrvaneWidget>(env, widget::OrvaneWidget::Options{family, {}, {}});
      app->add_window(shown->window());
    }
    shown->window().present();
  });
  // The options were read above; GApplication sees none.
  char* only[] = {argv[0], nullptr};
  int status = app->run(1, only);
  shown.reset();
  return status;
}
