/*
 * Builds a round, centred icon button whose click and Escape shortcut call the same callback. Both
 * handlers keep their own copy of it, so the caller's may go; it must not be empty, as calling an
 * empty std::function throws.
 */
#include "platform/ui/close_button.h"

#include <gtkmm.h>

namespace platform::ui {

Gtk::Button* MakeCloseButton(std::function<void()> onClose) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_icon_name("window-close-symbolic");
  button->set_tooltip_text("Close");
  // An icon has no text for a screen reader, so the accessible label is set explicitly; the value
  // needs its type before its content.
  Glib::Value<Glib::ustring> label;
  label.init(Glib::Value<Glib::ustring>::value_type());
  label.set("Close");
  button->update_property(Gtk::Accessible::Property::LABEL, label);
  button->add_css_class("circular");
  button->set_hexpand(false);
  button->set_vexpand(false);
  button->set_halign(Gtk::Align::CENTER);
  button->set_valign(Gtk::Align::CENTER);
  button->signal_clicked().connect([onClose] { onClose(); });
  // Escape anywhere in the window: a shortcut managed by the window.
  auto shortcuts = Gtk::ShortcutController::create();
  shortcuts->set_scope(Gtk::ShortcutScope::MANAGED);
  shortcuts->add_shortcut(Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
                                                Gtk::CallbackAction::create([onClose](Gtk::Widget&, const Glib::VariantBase&) {
                                                  onClose();
                                                  // Marks the key press as handled.
                                                  return true;
                                                })));
  button->add_controller(shortcuts);
  return button;
}

}  // namespace platform::ui
