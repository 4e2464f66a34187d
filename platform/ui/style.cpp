/*
 * Adds style sheets to the default display, remembering each by its pointer; a call made before a
 * display exists records nothing, so a later one still adds it.
 */
#include "platform/ui/style.h"

#include <gtkmm.h>

#include <set>

namespace platform::ui {

void AddStyleSheetOnce(const char* css) {
  static std::set<const char*> added;
  auto display = Gdk::Display::get_default();
  if (!display || added.contains(css)) return;
  added.insert(css);
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  Gtk::StyleContext::add_provider_for_display(display, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace platform::ui
