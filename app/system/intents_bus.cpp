#include "app/system/intents_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/system/intent_catalog.h"
#include "platform/notify/notification_center.h"

namespace app::system {

using platform::mainloop::Task;

namespace {

constexpr char kIntrospection[] = R"xml(<node>
  <interface name="hu.sollberk.Orvane.Intents">
    <method name="SuggestedChats"><arg type="a(sss)" direction="out"/></method>
    <method name="Chats"><arg type="as" direction="in"/><arg type="a(sss)" direction="out"/></method>
    <method name="FindChats"><arg type="s" direction="in"/><arg type="a(sss)" direction="out"/></method>
    <method name="SuggestedPeople"><arg type="a(sss)" direction="out"/></method>
    <method name="FindPeople"><arg type="s" direction="in"/><arg type="a(sss)" direction="out"/></method>
    <method name="SuggestedMessages"><arg type="a(sss)" direction="out"/></method>
    <method name="FindMessages"><arg type="s" direction="in"/><arg type="a(sss)" direction="out"/></method>
  </interface>
</node>)xml";

GDBusInterfaceInfo* InterfaceInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

struct ActionSpec {
  const char* name;
  const char* type;
  std::string_view title;
};
constexpr ActionSpec kActions[] = {
    {"send-to-chat", "(ssas)", intent_catalog::kSendTitle},
    {"edit-last-message", "(ss)", intent_catalog::kEditTitle},
    {"unsend-last-message", "s", intent_catalog::kUnsendTitle},
    {"mark-chat", "(sb)", intent_catalog::kMarkTitle},
};

// The longest search text of a Find query, in characters. Any program on the
// bus can ask, and every search folds and scans its text: a longer one is
// refused before anything is matched.
constexpr size_t kMaxFindCharacters = 1000;

bool LongerThan(std::string_view text, size_t characters) {
  // A character takes one to four bytes: only a text in between is counted.
  if (text.size() <= characters) return false;
  if (text.size() > 4 * characters) return true;
  return static_cast<size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size()))) > characters;
}

std::string ErrorName(const platform::Error& e) {
  if (platform::Is(e, ErrOtherAccount)) return std::string(kIntentsInterface) + ".Error.OtherAccount";
  if (platform::Is(e, ErrNotReady)) return std::string(kIntentsInterface) + ".Error.NotReady";
  return std::string(kIntentsInterface) + ".Error.Failed";
}

// A file read on a worker thread; the task resumes on the main thread.
struct ReadJob {
  std::string path;
  platform::Result<std::string> result;
  platform::mainloop::Resumer resume;
};

platform::Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO or a device never waits; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return platform::Fail("can't open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return platform::Fail(path + " is not a regular file");
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return platform::Fail("can't read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    data.append(buffer, size_t(n));
  }
  ::close(fd);
  return data;
}

struct ReadOnWorker {
  std::shared_ptr<ReadJob> job;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    job->resume = platform::mainloop::Resumer(h);
    GTask* task = g_task_new(nullptr, nullptr, [](GObject*, GAsyncResult* result, gpointer) {
      static_cast<std::shared_ptr<ReadJob>*>(g_task_get_task_data(G_TASK(result)))->get()->resume();
    }, nullptr);
    g_task_set_task_data(task, new std::shared_ptr<ReadJob>(job),
                         [](gpointer p) { delete static_cast<std::shared_ptr<ReadJob>*>(p); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
      auto& j = **static_cast<std::shared_ptr<ReadJob>*>(data);
      j.result = ReadRegularFile(j.path);
      g_task_return_boolean(t, TRUE);
    });
    g_object_unref(task);
  }
  void await_resume() const noexcept {}
};

template <class E>
GVariant* Triples(const std::vector<E>& entities) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(sss)"));
  for (const auto& e : entities) {
    g_variant_builder_add(&b, "(sss)", e.id.c_str(), e.title().c_str(), e.subtitle().value_or("").c_str());
  }
  return g_variant_new("(@a(sss))", g_variant_builder_end(&b));
}

}  // namespace

Task<platform::Result<IntentFile>> readIntentFile(std::string uri) {
  GFile* file = g_file_new_for_uri(uri.c_str());
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (!path || !g_str_has_prefix(uri.c_str(), "file:")) {
    g_free(path);
    co_return platform::Fail(uri + " is not a local file");
  }
  auto job = std::make_shared<ReadJob>();
  job->path = path;
  char* base = g_path_get_basename(path);
  IntentFile out{base, {}};
  g_free(base);
  g_free(path);
  ReadOnWorker reading{job};
  co_await reading;
  if (!job->result) co_return platform::Fail(job->result.error());
  out.data = std::move(*job->result);
  co_return out;
}

// A method call; answered with an error when it goes unanswered (the bus went).
struct IntentsBus::Call {
  GDBusMethodInvocation* invocation;
  std::string method;
  GVariant* parameters;
  Call(GDBusMethodInvocation* i, std::string m, GVariant* p)
      : invocation(G_DBUS_METHOD_INVOCATION(g_object_ref(i))), method(std::move(m)), parameters(g_variant_ref(p)) {}
  ~Call() {
    if (invocation) {
      g_dbus_method_invocation_return_dbus_error(invocation, (std::string(kIntentsInterface) + ".Error.Failed").c_str(),
                                                 "The application is closing.");
    }
    g_variant_unref(parameters);
  }
  void reply(GVariant* value) { g_dbus_method_invocation_return_value(std::exchange(invocation, nullptr), value); }
  void reply(const platform::Error& e) {
    g_dbus_method_invocation_return_dbus_error(std::exchange(invocation, nullptr), ErrorName(e).c_str(),
                                               e.Text().c_str());
  }
  // The method's refusal of its arguments, as for arguments of a wrong type.
  void refuse(const char* why) {
    g_dbus_method_invocation_return_error_literal(std::exchange(invocation, nullptr), G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS, why);
  }
  std::string_view textView() const {
    GVariant* child = g_variant_get_child_value(parameters, 0);
    gsize length = 0;
    const char* s = g_variant_get_string(child, &length);
    g_variant_unref(child);  // the text lives in `parameters`
    return {s, length};
  }
  std::string text() const { return std::string(textView()); }
};

IntentsBus::IntentsBus(Options options) : o_(std::move(options)) {}

IntentsBus::~IntentsBus() {
  if (actionsAdded_) {
    for (const auto& a : kActions) g_action_map_remove_action(G_ACTION_MAP(o_.application), a.name);
  }
  tasks_.CancelAll();
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  g_clear_object(&connection_);
}

platform::Status IntentsBus::start() {
  for (const auto& a : kActions) {
    GSimpleAction* action = g_simple_action_new(a.name, G_VARIANT_TYPE(a.type));
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* act, GVariant* parameter, gpointer self) {
                       static_cast<IntentsBus*>(self)->activate(g_action_get_name(G_ACTION(act)), parameter);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(o_.application), G_ACTION(action));
    g_object_unref(action);
  }
  actionsAdded_ = true;
  GDBusConnection* connection = g_application_get_dbus_connection(o_.application);
  const char* path = g_application_get_dbus_object_path(o_.application);
  if (!connection || !path) return platform::Ok();
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer self) {
        auto* bus = static_cast<IntentsBus*>(self);
        bus->tasks_.Spawn(bus->answer(std::make_unique<Call>(invocation, method, parameters)));
      },
      nullptr, nullptr, {}};
  GError* error = nullptr;
  registration_ = g_dbus_connection_register_object(connection, path, InterfaceInfo(), &vtable, this, nullptr, &error);
  if (!registration_) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return platform::Fail("can't export " + std::string(kIntentsInterface) + ": " + text);
  }
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  return platform::Ok();
}

void IntentsBus::activate(std::string_view name, GVariant* parameter) {
  tasks_.Spawn(runAction(std::string(name), parameter ? g_variant_ref(parameter) : nullptr));
}

void IntentsBus::fail(std::string_view title, const platform::Error& error) {
  if (o_.log) o_.log("Intents: " + std::string(title) + " failed: " + error.Text());
  if (!o_.center) return;
  platform::notify::Notification n;
  n.id = "intent-" + std::string(title);
  n.title = std::string(title);
  n.body = error.Text();
  platform::IgnoreError(o_.center->send(n), "the failure is logged already");
}

Task<> IntentsBus::runAction(std::string name, GVariant* parameter) {
  struct Unref {
    GVariant* v;
    ~Unref() {
      if (v) g_variant_unref(v);
    }
  } hold{parameter};
  const ActionSpec* spec = nullptr;
  for (const auto& a : kActions) {
    if (name == a.name) spec = &a;
  }
  if (!spec || !parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE(spec->type))) co_return;

  const char* thread = nullptr;
  if (name == "unsend-last-message") {
    thread = g_variant_get_string(parameter, nullptr);
  } else {
    g_variant_get_child(parameter, 0, "&s", &thread);
  }
  // The chat must be one the store knows; the readiness check runs first.
  auto resolving = ConversationEntityQuery{o_.env.ctx}.entitiesFor({thread});
  auto chats = co_await resolving;
  if (!chats) co_return fail(spec->title, chats.error());
  if (chats->empty()) co_return fail(spec->title, Unsupported("This chat wasn't found."));
  ConversationEntity chat = std::move(chats->front());

  platform::Status result = platform::Ok();
  if (name == "send-to-chat") {
    const char* text = nullptr;
    GVariantIter* uris = nullptr;
    g_variant_get(parameter, "(&s&sas)", &thread, &text, &uris);
    std::vector<std::string> list;
    const char* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) list.emplace_back(uri);
    g_variant_iter_free(uris);
    SendToChatIntent intent{std::move(chat), text, {}};
    for (auto& u : list) {
      auto reading = readIntentFile(std::move(u));
      auto file = co_await reading;
      if (!file) co_return fail(spec->title, file.error());
      intent.files.push_back(std::move(*file));
    }
    auto sending = perform(std::move(intent), o_.env);
    result = co_await sending;
  } else if (name == "edit-last-message") {
    const char* text = nullptr;
    g_variant_get_child(parameter, 1, "&s", &text);
    auto editing = perform(EditLastMessageIntent{std::move(chat), text}, o_.env);
    result = co_await editing;
  } else if (name == "unsend-last-message") {
    auto unsending = perform(UnsendLastMessageIntent{std::move(chat)}, o_.env);
    result = co_await unsending;
  } else {
    gboolean isRead = TRUE;
    g_variant_get_child(parameter, 1, "b", &isRead);
    auto marking = perform(MarkChatIntent{std::move(chat), bool(isRead)}, o_.env);
    result = co_await marking;
  }
  if (!result) fail(spec->title, result.error());
}

Task<> IntentsBus::answer(std::unique_ptr<Call> call) {
  const auto& m = call->method;
  const IntentContext ctx = o_.env.ctx;
  if (m.starts_with("Find") && LongerThan(call->textView(), kMaxFindCharacters)) {
    co_return call->refuse("The search text is longer than 1000 characters.");
  }
  if (m == "SuggestedChats" || m == "Chats" || m == "FindChats") {
    ConversationEntityQuery q{ctx};
    platform::Result<std::vector<ConversationEntity>> r;
    if (m == "SuggestedChats") {
      auto t = q.suggestedEntities();
      r = co_await t;
    } else if (m == "FindChats") {
      auto t = q.entitiesMatching(call->text());
      r = co_await t;
    } else {
      std::vector<std::string> ids;
      GVariantIter* it = nullptr;
      g_variant_get(call->parameters, "(as)", &it);
      const char* id = nullptr;
      while (g_variant_iter_next(it, "&s", &id)) ids.emplace_back(id);
      g_variant_iter_free(it);
      auto t = q.entitiesFor(std::move(ids));
      r = co_await t;
    }
    if (!r) co_return call->reply(r.error());
    co_return call->reply(Triples(*r));
  }
  if (m == "SuggestedPeople" || m == "FindPeople") {
    MessagePersonQuery q{ctx};
    auto t = m == "SuggestedPeople" ? q.suggestedEntities() : q.entitiesMatching(call->text());
    auto r = co_await t;
    if (!r) co_return call->reply(r.error());
    co_return call->reply(Triples(*r));
  }
  MessageEntityQuery q{ctx};
  auto t = m == "SuggestedMessages" ? q.suggestedEntities() : q.entitiesMatching(call->text());
  auto r = co_await t;
  if (!r) co_return call->reply(r.error());
  co_return call->reply(Triples(*r));
}

}  // namespace app::system
