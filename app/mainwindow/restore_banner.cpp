/*
 * Builds the widget tree of the restore card in one pass: an outer box holds a grid, and the grid
 * holds the icon, two lines of text and the button. The inner widgets are managed, so the
 * container each is put in owns it. No signal handler is connected; the button works only through
 * its action name.
 */
#include "app/mainwindow/restore_banner.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

namespace app::mainwindow {

Gtk::Widget* makeRestoreBanner() {
  auto* banner = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
  banner->add_css_class("restore-banner");
  // A minimum, with -1 leaving the width to the list: 96 high, less margins of 4 and 8, leaves the
  // card 84.
  banner->set_size_request(-1, kRestoreRowHeight);

  // The card: a rounded box of the quaternary fill, inset in the row.
  auto* card = Gtk::make_managed<Gtk::Grid>();
  card->add_css_class("card");
  card->set_margin_top(kRestoreCardTop);
  card->set_margin_bottom(kRestoreCardBottom);
  card->set_margin_start(kRestoreCardSide);
  card->set_margin_end(kRestoreCardSide);
  card->set_vexpand(true);
  card->set_column_spacing(8);
  card->set_row_spacing(2);

  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("system-lock-screen-symbolic");
  icon->set_pixel_size(13);
  icon->add_css_class("dim-label");
  icon->set_margin_start(12);
  icon->set_valign(Gtk::Align::CENTER);

  auto* title = Gtk::make_managed<Gtk::Label>(std::string(kRestoreTitle));
  title->add_css_class("heading");
  title->set_margin_top(10);
  title->set_margin_end(12);
  title->set_xalign(0);
  title->set_ellipsize(Pango::EllipsizeMode::END);  // a narrow sidebar shortens it

  auto* detail = Gtk::make_managed<Gtk::Label>(std::string(kRestoreDetail));
  detail->add_css_class("caption");
  detail->add_css_class("dim-label");
  detail->set_margin_end(12);
  detail->set_xalign(0);
  detail->set_ellipsize(Pango::EllipsizeMode::END);

  auto* button = Gtk::make_managed<Gtk::Button>(std::string(kRestoreButton));
  // GTK finds the action through the widgets above the button, and keeps the button insensitive
  // while it finds none.
  button->set_action_name(std::string(kRestoreAction));
  button->set_halign(Gtk::Align::START);
  button->set_valign(Gtk::Align::START);
  button->set_margin_top(6);

  // Arguments are column, then row. The icon shares only the title's row, so the detail and the
  // button line up under the title.
  card->attach(*icon, 0, 0);
  card->attach(*title, 1, 0);
  card->attach(*detail, 1, 1);
  card->attach(*button, 1, 2);
  title->set_hexpand(true);
  banner->append(*card);
  return banner;
}

}  // namespace app::mainwindow
