#include "widget/orvane_widget.h"

#include <gio/gio.h>

#include <cstdio>

#include "app/system/share_handoff.h"

namespace widget {

namespace handoff = app::system::ShareHandoff;

void OpenWithDesktop(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "orvane-widget: can't open %s: %s\n", url.c_str(), error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

OrvaneWidget::OrvaneWidget(platform::mainloop::Env& env, Options options)
    : env_(env),
      options_(std::move(options)),
      provider_(options_.container),
      view_(options_.family, options_.openURL ? options_.openURL : OpenWithDesktop) {
  window_.set_title(kWidgetTitle);
  Size size = defaultSize(options_.family);
  window_.set_default_size(size.width, size.height);
  window_.set_child(view_);
  view_.setEntry(provider_.placeholder());
  reload();
}

OrvaneWidget::~OrvaneWidget() {
  window_.unset_child();  // the view goes before the window
  env_.cancel(settle_);
  env_.cancel(renew_);
  if (containerMonitor_) containerMonitor_->cancel();
  if (avatarsMonitor_) avatarsMonitor_->cancel();
}

void OrvaneWidget::reload() {
  ++reloads_;
  auto timeline = provider_.timeline();
  view_.setEntry(timeline.entry);
  env_.cancel(renew_);
  auto wait = std::chrono::duration_cast<std::chrono::seconds>(timeline.renewAt - timeline.entry.date);
  renew_ = env_.after(wait, [this] {
    renew_ = 0;
    reload();
  });
  watch();
}

// The avatars folder is made afresh at every publication, so its monitor is
// made again after each load; the container's stays while it is the same folder.
void OrvaneWidget::watch() {
  auto container = options_.container ? options_.container() : handoff::containerURL();
  if (!container) return;
  auto onChange = [this](const Glib::RefPtr<Gio::File>&, const Glib::RefPtr<Gio::File>&, Gio::FileMonitor::Event) {
    changed();
  };
  try {
    if (!containerMonitor_ || containerMonitor_->is_cancelled()) {
      containerMonitor_ = Gio::File::create_for_path(container->string())
                              ->monitor_directory(Gio::FileMonitorFlags::WATCH_MOVES);
      containerMonitor_->signal_changed().connect(onChange);
    }
    if (avatarsMonitor_) avatarsMonitor_->cancel();
    avatarsMonitor_ = Gio::File::create_for_path(handoff::avatarsURL(*container).string())
                          ->monitor_directory(Gio::FileMonitorFlags::WATCH_MOVES);
    avatarsMonitor_->signal_changed().connect(onChange);
  } catch (const Glib::Error&) {
    // Without a monitor the widget still renews every 1800 s.
  }
}

void OrvaneWidget::changed() {
  // A publication is several changes (the folder, each picture, the list): one load after they settle.
  env_.cancel(settle_);
  settle_ = env_.after(kSettle, [this] {
    settle_ = 0;
    reload();
  });
}

}  // namespace widget
