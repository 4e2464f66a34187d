/*
 * Hooks a callback into the application's session-bus registration, handing it the raw connection
 * and object path once GTK's own registration has succeeded.
 */
#include "app/main/bus_application.h"

#include <giomm/dbusconnection.h>

namespace app::main {

BusApplication::BusApplication(const Glib::ustring& id, Gio::Application::Flags flags) : Gtk::Application(id, flags) {}

Glib::RefPtr<BusApplication> BusApplication::create(const Glib::ustring& id, Gio::Application::Flags flags) {
  return Glib::make_refptr_for_instance<BusApplication>(new BusApplication(id, flags));
}

bool BusApplication::dbus_register_vfunc(const Glib::RefPtr<Gio::DBus::Connection>& connection,
                                         const Glib::ustring& objectPath) {
  if (!Gtk::Application::dbus_register_vfunc(connection, objectPath)) return false;
  // The callback's outcome can't stop the registration: it returns nothing, and true follows
  // whether or not one is set.
  if (onRegister) onRegister(connection->gobj(), objectPath.c_str());
  return true;
}

}  // namespace app::main
