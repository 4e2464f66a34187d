/*
 * Connects D-Bus method calls and GApplication actions to the intent code. Both arrive through a
 * callback holding this object and take the same fork: with a store attached they become a
 * coroutine in tasks_, otherwise they are held in waiting_ with a timer until attach() starts them
 * or the timer refuses them. Queries end in a reply on their own invocation; actions have no
 * caller to answer, so their failures go to the log and the notification center. Files named by an
 * action are read on a job queue before the action is performed.
 */
#include "app/system/intents_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/system/intent_catalog.h"
#include "platform/notify/notification_center.h"

namespace app::system {

using platform::mainloop::Task;

namespace {

// GIO checks incoming calls against this description before they reach take(), so the method names
// and argument types relied on further down are settled here. A method added here also needs its
// branch in answer().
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
  // Parsed once and kept for the life of the process, because the returned interface belongs to
  // the node.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// The name is matched again in runAction(), the type is both registered with GIO and checked
// before unpacking, and the title labels failures. Note that "s" is a bare string while the other
// types are tuples, so the chat identifier is unpacked in two ways.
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
  // With a limit of 1000, 4001 bytes must hold at least 1001 characters, so a huge text is turned
  // away without a scan. A text of 1001 two-byte letters is 2002 bytes and does get counted.
  if (text.size() > 4 * characters) return true;
  return static_cast<size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size()))) > characters;
}

// The error name lets a script tell the two readiness failures from all others without parsing the
// message.
std::string ErrorName(const platform::Error& e) {
  if (platform::Is(e, ErrOtherAccount)) return std::string(kIntentsInterface) + ".Error.OtherAccount";
  if (platform::Is(e, ErrNotReady)) return std::string(kIntentsInterface) + ".Error.NotReady";
  return std::string(kIntentsInterface) + ".Error.Failed";
}

platform::Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO or a device never waits; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return platform::Fail("can't open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so the file that was checked is the
  // one that is read.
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
      // Saved first, since close() may change errno before the message is built.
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

// Packs the entities as the one-element tuple a D-Bus reply must be; no entities give "([],)". The
// result is a floating reference, which the reply call consumes.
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

Task<platform::Result<IntentFile>> readIntentFile(std::string uri, images::JobQueue& jobs) {
  GFile* file = g_file_new_for_uri(uri.c_str());
  char* path = g_file_get_path(file);
  g_object_unref(file);
  // GIO can offer a local path for other schemes too, through a mounted remote file system, so the
  // scheme is checked besides the path.
  if (!path || !g_str_has_prefix(uri.c_str(), "file:")) {
    g_free(path);
    co_return platform::Fail(uri + " is not a local file");
  }
  // Taken from the resolved path rather than the URI text, so escapes are already decoded and
  // "sub/../note.txt" gives "note.txt".
  char* base = g_path_get_basename(path);
  IntentFile out{base, {}};
  g_free(base);
  // The job owns a copy of the path, because the C string is freed right below while the job runs
  // on another thread.
  images::OnJobQueue<std::optional<platform::Result<std::string>>> reading{
      &jobs, [path = std::string(path)]() -> std::optional<platform::Result<std::string>> {
        return ReadRegularFile(path);
      }};
  g_free(path);
  auto read = co_await reading;
  // Two layers of failure: an empty optional means the job gave no result at all, and the inner
  // Result carries the error of the read itself.
  if (!read) co_return platform::Fail("the application is closing");
  if (!*read) co_return platform::Fail(read->error());
  out.data = std::move(**read);
  co_return out;
}

// A method call; answered with an error when it goes unanswered (the bus went).
struct IntentsBus::Call {
  // Null once the call has been answered. Each way of answering swaps it for null first, so a call
  // gets one answer, and the destructor speaks up only when none was given. Answering a second
  // time would pass null to GIO.
  GDBusMethodInvocation* invocation;
  std::string method;
  GVariant* parameters;
  int readyWaitSeconds = kIntentReadyWaitSeconds;  // what is left of the readiness wait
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
  // Only for methods whose first argument is a string. The view is valid as long as this call
  // lives; text() makes a copy that can outlast it.
  std::string_view textView() const {
    GVariant* child = g_variant_get_child_value(parameters, 0);
    gsize length = 0;
    const char* s = g_variant_get_string(child, &length);
    g_variant_unref(child);  // the text lives in `parameters`
    return {s, length};
  }
  std::string text() const { return std::string(textView()); }
};

// A call or an action that came before the store was attached.
struct IntentsBus::Waiting {
  std::unique_ptr<Call> call;  // a query, or else an action:
  std::string action;
  GVariant* parameter = nullptr;  // owned
  // When the holding began; attach() subtracts the elapsed time from a query's readiness wait.
  std::chrono::steady_clock::time_point since;
  platform::mainloop::Timers::Id timer = 0;
  ~Waiting() {
    if (parameter) g_variant_unref(parameter);
  }
};

IntentsBus::IntentsBus(platform::mainloop::Env& platformEnv, Options options)
    : o_(std::move(options)), platformEnv_(platformEnv) {
  // One setting feeds both waits: the one for the store to be attached and the one for it to
  // become ready.
  o_.env.ctx.readyWaitSeconds = int(o_.readyWait.count());
}

IntentsBus::~IntentsBus() {
  // The action handlers hold a bare pointer to this object, so the actions are taken off the
  // application before anything else is torn down.
  if (actionsAdded_) {
    for (const auto& a : kActions) g_action_map_remove_action(G_ACTION_MAP(o_.application), a.name);
  }
  tasks_.CancelAll();
  for (auto& w : waiting_) platformEnv_.cancel(w->timer);
  waiting_.clear();  // their callers hear that the application is closing
  // The export also points at this object and must go before it does. The connection reference is
  // dropped only afterwards, since unregistering needs it.
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  g_clear_object(&connection_);
}

std::chrono::steady_clock::time_point IntentsBus::now() const {
  // The clock's origin is whatever the environment counts from, so these values are only good for
  // differences between each other.
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(platformEnv_.monotonic()));
}

void IntentsBus::addActions() {
  if (actionsAdded_) return;
  for (const auto& a : kActions) {
    GSimpleAction* action = g_simple_action_new(a.name, G_VARIANT_TYPE(a.type));
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* act, GVariant* parameter, gpointer self) {
                       static_cast<IntentsBus*>(self)->activate(g_action_get_name(G_ACTION(act)), parameter);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(o_.application), G_ACTION(action));
    // The action map holds its own reference, so the local one is given up.
    g_object_unref(action);
  }
  actionsAdded_ = true;
}

platform::Status IntentsBus::start() {
  addActions();
  if (registration_) return platform::Ok();
  GDBusConnection* connection = g_application_get_dbus_connection(o_.application);
  const char* path = g_application_get_dbus_object_path(o_.application);
  // Without a connection this still succeeds: the actions are usable inside the process, and a
  // later start() can export once there is one.
  if (!connection || !path) return platform::Ok();
  return exportOn(connection, path);
}

platform::Status IntentsBus::exportOn(GDBusConnection* connection, const char* path) {
  addActions();
  if (registration_) return platform::Ok();
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<IntentsBus*>(self)->take(std::make_unique<Call>(invocation, method, parameters));
      },
      nullptr, nullptr, {}};
  GError* error = nullptr;
  registration_ = g_dbus_connection_register_object(connection, path, InterfaceInfo(), &vtable, this, nullptr, &error);
  // Zero is GIO's sign of failure. It is also the "not exported" state the checks of registration_
  // rely on, so a failed export may be tried again.
  if (!registration_) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return platform::Fail("can't export " + std::string(kIntentsInterface) + ": " + text);
  }
  // Taken only after success, so a nonzero registration_ always comes with a connection to
  // unregister from.
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  return platform::Ok();
}

void IntentsBus::attach(IntentEnvironment env, platform::notify::NotificationCenter* center,
                        std::function<void(std::string_view)> log) {
  o_.env = std::move(env);
  // The new environment replaced the context, and with it the wait set in the constructor, so it
  // is set again.
  o_.env.ctx.readyWaitSeconds = int(o_.readyWait.count());
  if (center) o_.center = center;
  if (log) o_.log = std::move(log);
  // The list is moved out first, so the loop walks one that nothing else can change.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting) {
    // Without this the expiry timer would still fire for an entry that is already on its way.
    platformEnv_.cancel(w->timer);
    if (w->call) {
      // The time spent waiting for the store counts against the readiness wait.
      const auto spent = std::chrono::duration_cast<std::chrono::seconds>(now() - w->since);
      // Whole seconds are subtracted: with a wait of 20 s, a call held for 7.9 s keeps 13 s, and
      // one held past 20 s keeps 0 rather than a negative number.
      w->call->readyWaitSeconds = int(std::max<int64_t>(0, (o_.readyWait - spent).count()));
      tasks_.Spawn(answer(std::move(w->call)));
    } else {
      // An action isn't charged for the time it was held. The exchange passes its parameter
      // reference on, so the destructor of the entry doesn't release it too.
      tasks_.Spawn(runAction(std::move(w->action), std::exchange(w->parameter, nullptr)));
    }
  }
}

void IntentsBus::detach() {
  // Tasks go first because they work on the store. Destroying a query's task destroys its Call,
  // which sends the closing answer. With the environment emptied, take() and activate() hold what
  // comes next; the export and the actions stay in place.
  tasks_.CancelAll();
  o_.env = {};
  o_.center = nullptr;
  o_.log = nullptr;
}

// The name prefix is tested before the text is touched, since "Chats" takes an array and the
// suggestion methods take nothing, and textView() needs a string.
void IntentsBus::take(std::unique_ptr<Call> call) {
  // Refused at once, also before the store has come.
  if (call->method.starts_with("Find") && LongerThan(call->textView(), kMaxFindCharacters)) {
    return call->refuse("The search text is longer than 1000 characters.");
  }
  if (o_.env.ctx.store) {
    call->readyWaitSeconds = o_.env.ctx.readyWaitSeconds;
    tasks_.Spawn(answer(std::move(call)));
    return;
  }
  auto w = std::make_unique<Waiting>();
  w->call = std::move(call);
  hold(std::move(w));
}

void IntentsBus::activate(std::string_view name, GVariant* parameter) {
  if (o_.env.ctx.store) {
    // The parameter is borrowed from the caller, and runAction() releases the reference it is
    // given, so one is added here.
    tasks_.Spawn(runAction(std::string(name), parameter ? g_variant_ref(parameter) : nullptr));
    return;
  }
  auto w = std::make_unique<Waiting>();
  w->action = std::string(name);
  w->parameter = parameter ? g_variant_ref(parameter) : nullptr;
  hold(std::move(w));
}

void IntentsBus::hold(std::unique_ptr<Waiting> waiting) {
  Waiting* w = waiting.get();
  w->since = now();
  // The timer knows its entry by address only, and looks it up in waiting_ before touching it. The
  // entry is moved out before the erase so that it survives long enough to be refused.
  w->timer = platformEnv_.after(o_.readyWait, [this, w] {
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [w](const auto& held) { return held.get() == w; });
    if (it == waiting_.end()) return;
    auto expired = std::move(*it);
    waiting_.erase(it);
    refuse(std::move(expired));
  });
  waiting_.push_back(std::move(waiting));
}

void IntentsBus::refuse(std::unique_ptr<Waiting> waiting) {
  if (waiting->call) {
    waiting->call->reply(ErrNotReady);
    return;
  }
  // Nobody waits for an action's answer, so it is reported like any other failed action. A name
  // that matches none is dropped silently.
  for (const auto& a : kActions) {
    if (waiting->action == a.name) fail(a.title, ErrNotReady);
  }
}

void IntentsBus::fail(std::string_view title, const platform::Error& error) {
  if (o_.log) o_.log("Intents: " + std::string(title) + " failed: " + error.Text());
  if (!o_.center) return;
  platform::notify::Notification n;
  // Built from the title alone, so repeated failures of one action share an identifier.
  n.id = "intent-" + std::string(title);
  n.title = std::string(title);
  n.body = error.Text();
  platform::IgnoreError(o_.center->send(n), "the failure is logged already");
}

Task<> IntentsBus::runAction(std::string name, GVariant* parameter) {
  // Takes over the caller's reference and releases it on every way out, also when the task is
  // destroyed while suspended. The borrowed strings unpacked below point into this value and stay
  // valid across the awaits.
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
  // GIO has checked the registered type already, but activate() can also be called directly.
  // Unpacking a value of another type would be invalid, so such a request ends here without a
  // report.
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
    // The "&s" strings are borrowed, but the iterator is newly allocated and must be freed. The
    // addresses are copied out first, so it isn't kept across an await.
    g_variant_get(parameter, "(&s&sas)", &thread, &text, &uris);
    std::vector<std::string> list;
    const char* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) list.emplace_back(uri);
    g_variant_iter_free(uris);
    SendToChatIntent intent{std::move(chat), text, {}};
    // Files are read one after another, and the first failure ends the action before perform()
    // runs: with two good files and a bad third, nothing is staged or sent.
    for (auto& u : list) {
      auto reading = readIntentFile(std::move(u), files_);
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
    // GVariant writes a gboolean, which is an int and wider than a C++ bool, so the value is
    // converted only afterwards.
    gboolean isRead = TRUE;
    g_variant_get_child(parameter, 1, "b", &isRead);
    auto marking = perform(MarkChatIntent{std::move(chat), bool(isRead)}, o_.env);
    result = co_await marking;
  }
  if (!result) fail(spec->title, result.error());
}

Task<> IntentsBus::answer(std::unique_ptr<Call> call) {
  const auto& m = call->method;
  // A copy, so the shortened wait of one call doesn't reach the shared context or other calls.
  IntentContext ctx = o_.env.ctx;
  ctx.readyWaitSeconds = call->readyWaitSeconds;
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
  // Only the two message methods are left at this point, because GIO refuses names the interface
  // doesn't list.
  MessageEntityQuery q{ctx};
  auto t = m == "SuggestedMessages" ? q.suggestedEntities() : q.entitiesMatching(call->text());
  auto r = co_await t;
  if (!r) co_return call->reply(r.error());
  co_return call->reply(Triples(*r));
}

}  // namespace app::system
