// The automation actions and queries over GApplication on a private session
// bus, called from another connection the way a script would.
#include "app/system/intents_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "app/store/chat_store.h"
#include "app/system/intents_test_support.h"
#include "platform/notify/notification_center.h"
#include "testkit/private_bus.h"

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
  std::optional<testkit::PrivateBus> bus;
  GApplication* app = nullptr;
  GDBusConnection* script = nullptr;
  std::string path;
  std::vector<Answer*> pending;

  // A private session bus with the application registered on it and a
  // connection of the script's own (dbus-daemon must be installed).
  void StartBus() {
    bus.emplace();
    ASSERT_TRUE(bus->started());
    script = bus->Connect();
    ASSERT_NE(script, nullptr);
    app = bus->RegisterApplication(kAppID);
    ASSERT_NE(app, nullptr);
    path = g_application_get_dbus_object_path(app);
  }
  // The started intents of the application over the test's store, files
  // staged in the test's folder.
  std::unique_ptr<IntentsBus> Export() {
    IntentsBus::Options o;
    o.application = app;
    o.env = {Context(), [this] { return dir.path(); }};
    auto intents = std::make_unique<IntentsBus>(std::move(o));
    EXPECT_TRUE(intents->start());
    return intents;
  }
  void TearDown() override {
    if (app) g_object_unref(app);
    bus.reset();
    IntentFixture::TearDown();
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
  StartBus();
  if (HasFatalFailure()) return;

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
  auto intents = std::make_unique<IntentsBus>(std::move(o));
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
    ASSERT_TRUE(platform::mainloop::RunUntil([&] {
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
    ASSERT_TRUE(platform::mainloop::RunUntil([&] { return a.done && center.sent.size() == i + 1; }));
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
    ASSERT_TRUE(platform::mainloop::RunUntil([&] { return a.done; }));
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
    ASSERT_TRUE(platform::mainloop::RunUntil([&] { return a.done; }));
    EXPECT_EQ(a.value, nullptr);
    EXPECT_NE(a.error.find(ErrOtherAccount.Text()), std::string::npos) << a.error;
    EXPECT_NE(a.error.find("OtherAccount"), std::string::npos) << a.error;
  }

  intents.reset();
}

// A search text beyond 1000 characters is refused as an invalid argument at
// once: nothing is matched, not even the readiness wait runs (the store has
// not loaded, so that wait would last). One of 1000 characters is answered.
TEST_F(IntentsBusTest, AnOverlongSearchIsRefusedAtOnce) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  StartBus();
  if (HasFatalFailure()) return;
  auto intents = Export();

  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string texts[] = {repeat("a", 1001), repeat("é", 1001), repeat("🍵", 1001), repeat("x", 1 << 20)};
  for (const char* method : {"FindChats", "FindPeople", "FindMessages"}) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(method) + " of " + std::to_string(text.size()) + " bytes");
      Answer a;
      Call(a, kIntentsInterface, method, g_variant_new("(s)", text.c_str()));
      ASSERT_TRUE(platform::mainloop::RunUntil([&] { return a.done; }));
      EXPECT_EQ(a.value, nullptr);
      EXPECT_NE(a.error.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << a.error;
    }
  }
  EXPECT_TRUE(core->Requests().empty());

  SignIn();
  LoadChats();
  Answer a;
  Call(a, kIntentsInterface, "FindChats", g_variant_new("(s)", repeat("é", 1000).c_str()));
  ASSERT_TRUE(platform::mainloop::RunUntil([&] { return a.done; }));
  ASSERT_TRUE(a.value) << a.error;
  gchar* answer = g_variant_print(a.value, FALSE);
  EXPECT_STREQ(answer, "([],)");
  g_free(answer);
  g_variant_unref(a.value);
  intents.reset();
}

// An action that comes before the store has loaded waits for it, then runs
// on the chat it named.
TEST_F(IntentsBusTest, AnActionBeforeTheStoreLoadedRunsOnceItHas) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  StartBus();
  if (HasFatalFailure()) return;
  core->Answer("threads.markRead", "{}");
  auto intents = Export();

  Answer a;
  Activate(a, "mark-chat", g_variant_new("(sb)", "c2", TRUE));
  ASSERT_TRUE(platform::mainloop::RunUntil([&] { return a.done; }));
  EXPECT_TRUE(Sent("threads.markRead").empty());
  SignIn();
  LoadChats();
  ASSERT_TRUE(platform::mainloop::RunUntil([&] {
    timers.Advance(std::chrono::milliseconds(500));
    return !Sent("threads.markRead").empty();
  }));
  EXPECT_NE(Sent("threads.markRead")[0].find("\"threadID\":\"c2\""), std::string::npos);
  if (a.value) g_variant_unref(a.value);
  intents.reset();
}

// The application shuts down before the bus goes (as at quit): the bus still
// withdraws its export from the session connection, which outlives both, so a
// later call is refused instead of reaching the gone object, and GIO reports
// nothing.
TEST_F(IntentsBusTest, TheExportIsWithdrawnAfterTheApplicationHasShutDown) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  StartBus();
  if (HasFatalFailure()) return;
  auto intents = Export();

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
  ASSERT_TRUE(platform::mainloop::RunUntil([&] { return a.done; }));
  EXPECT_EQ(a.value, nullptr);
  EXPECT_FALSE(a.error.empty());
}

}  // namespace
}  // namespace app::system
