// The program's GTK application. Its registration on the session bus exports
// what must be there as soon as its bus name is (the automation interface and
// actions): GApplication calls dbus_register before it asks for the name, so a
// program that sees the name finds them. Only the entry (main.cpp) and its
// tests use this header.
#pragma once

#include <gtkmm/application.h>

#include <functional>

typedef struct _GDBusConnection GDBusConnection;

namespace app::main {

class BusApplication : public Gtk::Application {
 public:
  static Glib::RefPtr<BusApplication> create(const Glib::ustring& id, Gio::Application::Flags flags);

  // Runs during the registration, before the name is asked for.
  std::function<void(GDBusConnection* connection, const char* objectPath)> onRegister;

 protected:
  BusApplication(const Glib::ustring& id, Gio::Application::Flags flags);
  bool dbus_register_vfunc(const Glib::RefPtr<Gio::DBus::Connection>& connection,
                           const Glib::ustring& objectPath) override;
};

}  // namespace app::main
