// The automation actions and queries over GApplication on a private session
// bus, called from another connection the way a script would.
#include "app/system/intents_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/store/chat_store.h"
#include "app/system/intents_test_support.h"
#include "platform/notify/notification_center.h"
#include "testkit/private_bus.h"
#include "testkit/wait.h"

// An application whose registration exports the automation interface
// (IntentsBus::exportOn) before it asks for its name, as the program's own
// application does.
struct ExportingApp {
  GApplication parent;
};
struct ExportingAppClass {
  GApplicationClass parent;
};
G_DEFINE_TYPE(ExportingApp, exporting_app, G_TYPE_APPLICATION)
app::system::IntentsBus* g_exporting = nullptr;
gboolean exporting_app_dbus_register(GApplication* app, GDBusConnection* connection, const gchar* path, GError** error) {
  if (!G_APPLICATION_CLASS(exporting_app_parent_class)->dbus_register(app, connection, path, error)) return FALSE;
  if (g_exporting) {
    EXPECT_TRUE(g_exporting->exportOn(connection, path));
  }
  return TRUE;
}
void exporting_app_class_init(ExportingAppClass* c) { G_APPLICATION_CLASS(c)->dbus_register = exporting_app_dbus_register; }
void exporting_app_init(ExportingApp*) {}

namespace app::system {
namespace {

namespace fs = std::filesystem;
constexpr char kAppID[] = "hu.sollberk.IntentsTest";

struct Answer {
  bool done = false;
  GVariant* value = nullptr;
  std::string error;
};

void Called(GObject* source, GAsyncResult* result, gpointer data) {
  auto* a = static_cast<Answer*>(data);
  GError* e = nullptr;
  a->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
  if (e) {
    a->error = e->message;
    g_error_free(e);
  }
  a->done = true;
}

struct IntentsBusTest : IntentFixture {
  // The bus's waits for tests that run on real time.
  platform::mainloop::LoopEnv loopEnv;
  GDBusConnection* script = nullptr;
  std::string path;
  std::vector<Answer*> pending;

  // Connects the script to the started `bus` and registers the application
  // there; null when any of it failed.
  GApplication* Register(testkit::PrivateBus& bus) {
    if (!bus.started() || !(script = bus.Connect())) return nullptr;
    GApplication* app = bus.RegisterApplication(kAppID);
    if (app) path = g_application_get_dbus_object_path(app);
    return app;
  }

  void Call(Answer& a, const char* interface, const char* method, GVariant* args) {
    g_dbus_connection_call(script, kAppID, path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, Called, &a);
  }
  void Activate(Answer& a, const char* action, GVariant* parameter) {
    GVariantBuilder params;
    g_variant_builder_init(&params, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&params, "v", parameter);
    Call(a, "org.freedesktop.Application", "ActivateAction",
         g_variant_new("(sava{sv})", action, &params, nullptr));
  }
};

TEST_F(IntentsBusTest, ActionsAndQueriesFromAnotherProgram) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  GApplication* app = Register(bus);
  ASSERT_NE(app, nullptr);

  SignIn();
  LoadChats();
  core->Answer("messages.sendMedia", "{}");
  core->Answer("messages.send", "{}");
  platform::notify::RecordingNotificationCenter center;
  std::vector<std::string> log;
  int made = 0;
  IntentsBus::Options o;
  o.application = app;
  o.env = {Context(), [&] {
             fs::path folder = dir.path() / "outgoing" / std::to_string(made++);
             fs::create_directories(folder);
             return folder;
           }};
  o.center = &center;
  o.log = [&](std::string_view line) { log.emplace_back(line); };
  auto intents = std::make_unique<IntentsBus>(loopEnv, std::move(o));
  ASSERT_TRUE(intents->start());

  fs::create_directories(dir.path() / "in" / "sub");
  std::ofstream(dir.path() / "in" / "note.txt") << "hello";
  ASSERT_EQ(::mkfifo((dir.path() / "in" / "pipe").c_str(), 0600), 0);
  const std::string in = "file://" + (dir.path() / "in").string();

  // A send with a file named through "..": the text and the file go out.
  {
    Answer a;
    const char* uris[] = {nullptr, nullptr};
    const std::string note = in + "/sub/../note.txt";
    uris[0] = note.c_str();
    Activate(a, "send-to-chat", g_variant_new("(ss^as)", "c1", "hi", uris));
    ASSERT_TRUE(testkit::RunUntil([&] {
      return a.done && Sent("messages.send").size() == 1 && Sent("messages.sendMedia").size() == 1;
    }));
    EXPECT_EQ(a.error, "");
    EXPECT_NE(Sent("messages.send")[0].find("\"threadID\":\"c1\""), std::string::npos);
    EXPECT_NE(Sent("messages.sendMedia")[0].find("note.txt"), std::string::npos);
    std::ifstream staged(dir.path() / "outgoing" / "0" / "note.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "hello");
    if (a.value) g_variant_unref(a.value);
  }
  // Failures: a FIFO, a chat nobody knows, a non-local address. Each posts a
  // notification and sends nothing.
  struct Failure {
    const char* action;
    GVariant* parameter;
    std::string title;
    std::string body;
  };
  const std::string pipe = in + "/pipe";
  const char* pipeList[] = {pipe.c_str(), nullptr};
  const char* remoteList[] = {"https://example.invalid/x.png", nullptr};
  std::vector<Failure> failures = {
      {"send-to-chat", g_variant_new("(ss^as)", "c1", "", pipeList), "Send Message to Chat", "is not a regular file"},
      {"mark-chat", g_variant_new("(sb)", "c9", TRUE), "Mark Chat as Read or Unread", "This chat wasn't found."},
      {"unsend-last-message", g_variant_new("s", "../c1"), "Unsend Last Message", "This chat wasn't found."},
      {"send-to-chat", g_variant_new("(ss^as)", "c1", "x", remoteList), "Send Message to Chat", "is not a local file"},
  };
  for (size_t i = 0; i < failures.size(); ++i) {
    const auto& f = failures[i];
    SCOPED_TRACE(f.action);
    Answer a;
    Activate(a, f.action, f.parameter);
    ASSERT_TRUE(testkit::RunUntil([&] { return a.done && center.sent.size() == i + 1; }));
    EXPECT_EQ(center.sent[i].title, f.title);
    EXPECT_NE(center.sent[i].body.find(f.body), std::string::npos) << center.sent[i].body;
    EXPECT_NE(log.back().find(f.body), std::string::npos);
    if (a.value) g_variant_unref(a.value);
  }
  EXPECT_EQ(Sent("messages.send").size(), 1u);
  EXPECT_TRUE(Sent("threads.markRead").empty());
  EXPECT_TRUE(Sent("messages.unsend").empty());

  // A query answers triples.
  {
    Answer a;
    Call(a, kIntentsInterface, "FindChats", g_variant_new("(s)", "cafe"));
    ASSERT_TRUE(testkit::RunUntil([&] { return a.done; }));
    ASSERT_TRUE(a.value) << a.error;
    gchar* text = g_variant_print(a.value, FALSE);
    EXPECT_STREQ(text, "([('c1', 'Café', 'preview of Café'), ('c2', 'CAFE', 'preview of CAFE')],)");
    g_free(text);
    g_variant_unref(a.value);
  }
  // Another account: queries fail with the readiness text.
  {
    mainAccount = false;
    Answer a;
    Call(a, kIntentsInterface, "SuggestedChats", nullptr);
    ASSERT_TRUE(testkit::RunUntil([&] { return a.done; }));
    EXPECT_EQ(a.value, nullptr);
    EXPECT_NE(a.error.find(ErrOtherAccount.Text()), std::string::npos) << a.error;
    EXPECT_NE(a.error.find("OtherAccount"), std::string::npos) << a.error;
  }

  intents.reset();
  g_object_unref(app);
}

// A search text beyond 1000 characters is refused as an invalid argument at
// once: nothing is matched, not even the readiness wait runs (the store has
// not loaded, or has not come, so that wait would last). One of 1000
// characters is answered.
TEST_F(IntentsBusTest, AnOverlongSearchIsRefusedAtOnce) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  GApplication* app = Register(bus);
  ASSERT_NE(app, nullptr);
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string texts[] = {repeat("a", 1001), repeat("é", 1001), repeat("🍵", 1001), repeat("x", 1 << 20)};
  for (bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "the store attached, not loaded" : "before the store is attached");
    IntentsBus::Options o;
    o.application = app;
    if (attached) o.env = {Context(), [&] { return dir.path(); }};
    auto intents = std::make_unique<IntentsBus>(env, std::move(o));
    ASSERT_TRUE(intents->start());
    for (const char* method : {"FindChats", "FindPeople", "FindMessages"}) {
      for (const auto& text : texts) {
        SCOPED_TRACE(std::string(method) + " of " + std::to_string(text.size()) + " bytes");
        Answer a;
        Call(a, kIntentsInterface, method, g_variant_new("(s)", text.c_str()));
        ASSERT_TRUE(testkit::RunUntil([&] { return a.done; }));
        EXPECT_EQ(a.value, nullptr);
        EXPECT_NE(a.error.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << a.error;
      }
    }
    EXPECT_TRUE(core->Requests().empty());
  }

  IntentsBus::Options o;
  o.application = app;
  o.env = {Context(), [&] { return dir.path(); }};
  auto intents = std::make_unique<IntentsBus>(loopEnv, std::move(o));
  ASSERT_TRUE(intents->start());
  SignIn();
  LoadChats();
  Answer a;
  Call(a, kIntentsInterface, "FindChats", g_variant_new("(s)", repeat("é", 1000).c_str()));
  ASSERT_TRUE(testkit::RunUntil([&] { return a.done; }));
  ASSERT_TRUE(a.value) << a.error;
  gchar* answer = g_variant_print(a.value, FALSE);
  EXPECT_STREQ(answer, "([],)");
  g_free(answer);
  g_variant_unref(a.value);
  intents.reset();
  g_object_unref(app);
}

// An action that comes before the store has loaded waits for it, then runs
// on the chat it named.
TEST_F(IntentsBusTest, AnActionBeforeTheStoreLoadedRunsOnceItHas) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  GApplication* app = Register(bus);
  ASSERT_NE(app, nullptr);
  core->Answer("threads.markRead", "{}");
  IntentsBus::Options o;
  o.application = app;
  o.env = {Context(), [&] { return dir.path(); }};
  auto intents = std::make_unique<IntentsBus>(loopEnv, std::move(o));
  ASSERT_TRUE(intents->start());

  Answer a;
  Activate(a, "mark-chat", g_variant_new("(sb)", "c2", TRUE));
  ASSERT_TRUE(testkit::RunUntil([&] { return a.done; }));
  EXPECT_TRUE(Sent("threads.markRead").empty());
  SignIn();
  LoadChats();
  ASSERT_TRUE(testkit::RunUntil([&] {
    env.advance(std::chrono::milliseconds(500));
    return !Sent("threads.markRead").empty();
  }));
  EXPECT_NE(Sent("threads.markRead")[0].find("\"threadID\":\"c2\""), std::string::npos);
  if (a.value) g_variant_unref(a.value);
  intents.reset();
  g_object_unref(app);
}

// The application shuts down before the bus goes (as at quit): the bus still
// withdraws its export from the session connection, which outlives both, so a
// later call is refused instead of reaching the gone object, and GIO reports
// nothing.
TEST_F(IntentsBusTest, TheExportIsWithdrawnAfterTheApplicationHasShutDown) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  GApplication* app = Register(bus);
  ASSERT_NE(app, nullptr);
  IntentsBus::Options o;
  o.application = app;
  o.env = {Context(), [&] { return dir.path(); }};
  auto intents = std::make_unique<IntentsBus>(loopEnv, std::move(o));
  ASSERT_TRUE(intents->start());

  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* a, gpointer) { g_application_quit(a); }), nullptr);
  ASSERT_EQ(g_application_run(app, 0, nullptr), 0);
  int criticals = 0;
  const guint handler = g_log_set_handler(
      "GLib-GIO", G_LOG_LEVEL_CRITICAL,
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer n) { ++*static_cast<int*>(n); }, &criticals);
  intents.reset();
  g_log_remove_handler("GLib-GIO", handler);
  EXPECT_EQ(criticals, 0);

  Answer a;
  Call(a, kIntentsInterface, "SuggestedChats", nullptr);
  ASSERT_TRUE(testkit::RunUntil([&] { return a.done; }));
  EXPECT_EQ(a.value, nullptr);
  EXPECT_FALSE(a.error.empty());
  g_object_unref(app);
}

// A script that calls the moment the application's name appears, on a
// thread of its own: its call reaches the interface (the application is still
// starting, so the call waits for the store and is then answered), never
// "no such interface". The script's call has reached the application's
// connection before the application goes on (a round trip through the bus on
// each side), so an interface exported after the name would have refused it.
TEST_F(IntentsBusTest, ACallerThatSeesTheNameFindsTheInterface) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  ASSERT_TRUE(bus.started());
  GDBusConnection* caller = bus.Connect();
  ASSERT_NE(caller, nullptr);
  struct Script {
    GDBusConnection* connection;
    testkit::PrivateBus* bus;
    std::atomic<bool> sent{false}, answered{false}, stop{false};
    std::mutex mu{};
    std::string error{};  // guarded by mu
    GVariant* value = nullptr;  // guarded by mu
  } script{caller, &bus};
  GMainContext* context = g_main_context_new();
  std::thread watcher([&script, context] {
    g_main_context_push_thread_default(context);
    guint watch = g_bus_watch_name_on_connection(
        script.connection, kAppID, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection* c, const gchar*, const gchar*, gpointer data) {
          auto* s = static_cast<Script*>(data);
          g_dbus_connection_call(
              c, kAppID, "/hu/sollberk/IntentsTest", kIntentsInterface, "FindChats", g_variant_new("(s)", "tea"),
              nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
              +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* s = static_cast<Script*>(data);
                GError* e = nullptr;
                GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
                {
                  std::lock_guard lock(s->mu);
                  s->value = v;
                  if (e) s->error = e->message;
                }
                g_clear_error(&e);
                s->answered = true;
              },
              s);
          // The call has left the bus daemon towards the application once this returns.
          EXPECT_TRUE(s->bus->RoundTrip(c));
          s->sent = true;
        },
        nullptr, &script, nullptr);
    while (!script.stop) g_main_context_iteration(context, TRUE);
    g_bus_unwatch_name(watch);
    g_main_context_pop_thread_default(context);
  });
  // Also when the test ends early: the script's loop ends and its thread is joined.
  struct Join {
    std::thread& thread;
    std::atomic<bool>& stop;
    GMainContext* context;
    ~Join() {
      stop = true;
      g_main_context_wakeup(context);
      if (thread.joinable()) thread.join();
      g_main_context_unref(context);
    }
  } join{watcher, script.stop, context};

  SignIn();
  LoadChats();
  bus.UseAsSessionBus();
  GApplication* app = G_APPLICATION(
      g_object_new(exporting_app_get_type(), "application-id", kAppID, "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
  IntentsBus::Options o;
  o.application = app;
  auto intents = std::make_unique<IntentsBus>(env, std::move(o));
  g_exporting = intents.get();
  ASSERT_TRUE(g_application_register(app, nullptr, nullptr));
  g_exporting = nullptr;
  GDBusConnection* own = g_application_get_dbus_connection(app);
  g_dbus_connection_set_exit_on_close(own, FALSE);
  // Still starting: the script's call reaches this side before the store is attached.
  EXPECT_TRUE(testkit::WaitUntil([&] { return script.sent.load(); }, "the script called"));
  EXPECT_TRUE(bus.RoundTrip(own));
  EXPECT_TRUE(intents->start());
  intents->attach({Context(), [&] { return dir.path(); }}, nullptr);
  EXPECT_TRUE(testkit::RunUntil([&] { return script.answered.load(); }));
  {
    std::lock_guard lock(script.mu);
    ASSERT_NE(script.value, nullptr) << script.error;
    gchar* text = g_variant_print(script.value, FALSE);
    EXPECT_STREQ(text, "([('c3', 'Tea', 'preview of Tea')],)");
    g_free(text);
    g_variant_unref(script.value);
  }
  intents.reset();
  g_object_unref(app);
}

// A query while the store is not ready answers within the readiness wait
// (20 s, inside a caller's default 25 s) that the store is not logged in,
// also when it came before the store was attached; the wait is a setting,
// here shortened. Time passes on the fake timers only.
TEST_F(IntentsBusTest, AQueryWhileTheStoreIsNotReadyIsAnsweredWithinTheReadinessWait) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  GApplication* app = Register(bus);
  ASSERT_NE(app, nullptr);
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> setting;  // the default when none
    std::chrono::seconds wait;                    // the answer comes within it
    bool attachedFirst;
  } cases[] = {
      {"the store attached, nobody signed in", std::nullopt, std::chrono::seconds(20), true},
      {"before the store is attached", std::nullopt, std::chrono::seconds(20), false},
      {"a shortened wait", std::chrono::seconds(3), std::chrono::seconds(3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IntentsBus::Options o;
    o.application = app;
    if (c.setting) o.readyWait = *c.setting;
    if (c.attachedFirst) o.env = {Context(), [&] { return dir.path(); }};
    auto intents = std::make_unique<IntentsBus>(env, std::move(o));
    ASSERT_TRUE(intents->start());
    Answer a;
    Call(a, kIntentsInterface, "SuggestedPeople", nullptr);
    ASSERT_TRUE(bus.RoundTrip(script));
    ASSERT_TRUE(bus.RoundTrip(g_application_get_dbus_connection(app)));
    testkit::Drain();
    const auto start = env.elapsed();
    std::chrono::milliseconds spent{0};
    // Half a second at a time; after each, an answer given has reached the
    // caller (a round trip through the bus from the application, then from the caller).
    while (!a.done && spent < std::chrono::milliseconds(c.wait)) {
      env.advance(std::chrono::milliseconds(500));
      spent = env.elapsed() - start;
      testkit::Drain();
      ASSERT_TRUE(bus.RoundTrip(g_application_get_dbus_connection(app)));
      ASSERT_TRUE(bus.RoundTrip(script));
      testkit::Drain();
    }
    ASSERT_TRUE(a.done) << "no answer within " << c.wait.count() << " s";
    EXPECT_LE(env.elapsed() - start, std::chrono::duration_cast<std::chrono::milliseconds>(c.wait));
    EXPECT_EQ(a.value, nullptr);
    EXPECT_NE(a.error.find(ErrNotReady.Text()), std::string::npos) << a.error;
    EXPECT_NE(a.error.find("NotReady"), std::string::npos) << a.error;
    intents.reset();
  }
  g_object_unref(app);
}

}  // namespace
}  // namespace app::system
