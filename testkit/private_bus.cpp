/*
 * Runs a dbus-daemon as a child process, configured by a file written into the fixture's temporary
 * folder, and hands out client connections to it. The constructor only spawns the daemon; Connect
 * does the waiting until the socket answers. Connections from Connect belong to the fixture, which
 * closes them before it ends the child, whereas the application from RegisterApplication belongs
 * to the caller. The bus calls are synchronous and report failure as null or false, without the
 * error's text.
 */
#include "testkit/private_bus.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/deadline.h"

extern char** environ;

namespace testkit {
namespace {
constexpr char kDaemon[] = "/usr/bin/dbus-daemon";
}  // namespace

bool PrivateBus::Installed() { return access(kDaemon, X_OK) == 0; }

PrivateBus::PrivateBus() {
  address_ = "unix:path=" + dir_.str() + "/bus";
  // A session bus of its own whose only service folder is an empty one here:
  // the standard session configuration would offer every service the machine
  // has installed as activatable, so what a test sees would depend on the
  // machine (and on whether the daemon listened before the first question).
  const std::string services = dir_.str() + "/services";
  std::filesystem::create_directories(services);
  const std::string config = dir_.str() + "/bus.conf";
  {
    // The inner scope closes the stream, so the whole configuration is on disk before the daemon
    // is spawned to read it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>" << address_ << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>" << services << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  std::string configArg = "--config-file=" + config;
  std::string addressArg = "--address=" + address_;
  // argv holds pointers into configArg and addressArg, so both strings must stay alive and
  // unchanged until the spawn returns. The list ends with a null pointer, as posix_spawn requires.
  // With --nofork the daemon keeps the spawned pid, which the destructor signals and waits for.
  std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), configArg.data(), const_cast<char*>("--nofork"),
                             addressArg.data(), nullptr};
  pid_t pid = 0;
  // On failure pid_ stays 0, which makes started() false and lets Connect and RegisterApplication
  // return null at once.
  if (posix_spawn(&pid, kDaemon, nullptr, nullptr, argv.data(), environ) == 0) pid_ = pid;
}

PrivateBus::~PrivateBus() {
  // The fixture holds the reference released here, so a test must not unref a connection it got
  // from Connect.
  for (GDBusConnection* c : connections_) {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child, so no zombie remains and the daemon has exited before dir_, a member, is
    // destroyed.
    waitpid(pid_, nullptr, 0);
  }
}

GDBusConnection* PrivateBus::Connect() {
  if (!started()) return nullptr;
  // The daemon listens a moment after it starts: try until it does.
  auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  GDBusConnection* c = nullptr;
  while (!c && std::chrono::steady_clock::now() < deadline) {
    // An attempt before the socket exists fails at once with null, hence the short sleep between
    // tries. The message-bus flag makes GDBus send the initial Hello, without which the daemon
    // would not serve the connection.
    c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!c) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (c) connections_.push_back(c);
  return c;
}

bool PrivateBus::RequestName(GDBusConnection* connection, const char* name) {
  // Flags of 0 mean the name is not taken from another owner: the request is queued instead and
  // the reply is 2, which counts as failure here.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1 || result == 4;  // the primary owner now, or already
}

bool PrivateBus::RoundTrip(GDBusConnection* connection) {
  // GetId is used only for its reply. The daemon handles one connection's messages in order, so
  // the answer proves that the earlier ones were processed.
  GVariant* id = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                             -1, nullptr, nullptr);
  if (!id) return false;
  g_variant_unref(id);
  return true;
}

void PrivateBus::UseAsSessionBus() { g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE); }

GApplication* PrivateBus::RegisterApplication(const char* appID) {
  if (!started()) return nullptr;
  // Must come before the registration, which is when GApplication connects to the session bus and
  // reads the address.
  UseAsSessionBus();
  GApplication* app = g_application_new(appID, G_APPLICATION_DEFAULT_FLAGS);
  if (!g_application_register(app, nullptr, nullptr)) {
    g_object_unref(app);
    return nullptr;
  }
  // GLib's shared session connection ends the process by default when the bus closes it, which
  // would happen once the destructor stops the daemon.
  g_dbus_connection_set_exit_on_close(g_application_get_dbus_connection(app), FALSE);
  return app;
}

}  // namespace testkit
