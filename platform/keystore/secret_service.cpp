#include "platform/keystore/secret_service.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace platform::keystore::detail {
namespace {

const SecretSchema kSchema = {
    "org.orvane.Orvane.Secret",
    SECRET_SCHEMA_NONE,
    {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr const char* kItemName = "secret-key";
constexpr const char* kLabel = "Orvane secret key";
// After a cancel the operation normally completes at once; this bounds the wait if it does not.
constexpr guint kCancelGraceMs = 1000;

// An asynchronous libsecret call in flight; filled by its callback.
struct Pending {
  bool done = false;
  GAsyncResult* result = nullptr;
  ~Pending() {
    if (result != nullptr) g_object_unref(result);
  }
};

void OnReady(GObject*, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  p->result = G_ASYNC_RESULT(g_object_ref(res));
  p->done = true;
}

gboolean CancelOnTimeout(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean MarkExpired(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Runs one call on a private main context, so that it never depends on (or
// disturbs) a main loop of the caller's thread, and cancels it after `timeout`.
// `finish` reads the result; it sees G_IO_ERROR_CANCELLED after a time-out.
template <class Start, class Finish>
auto RunWithTimeout(std::chrono::milliseconds timeout, Start start, Finish finish)
    -> decltype(finish(static_cast<GAsyncResult*>(nullptr))) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCancellable* cancellable = g_cancellable_new();
  auto pending = std::make_unique<Pending>();
  start(cancellable, pending.get());

  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(timer, CancelOnTimeout, cancellable, nullptr);
  g_source_attach(timer, ctx);
  bool grace_over = false;
  GSource* grace = nullptr;
  while (!pending->done && !grace_over) {
    g_main_context_iteration(ctx, TRUE);
    if (grace == nullptr && g_cancellable_is_cancelled(cancellable)) {
      grace = g_timeout_source_new(kCancelGraceMs);
      g_source_set_callback(grace, MarkExpired, &grace_over, nullptr);
      g_source_attach(grace, ctx);
    }
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  if (grace != nullptr) {
    g_source_destroy(grace);
    g_source_unref(grace);
  }

  using R = decltype(finish(static_cast<GAsyncResult*>(nullptr)));
  R out = pending->done ? finish(pending->result) : R(Fail("secret service did not answer"));
  if (!pending->done) {
    // The call still holds `pending` and the cancellable; nothing will run it again
    // (its context is no longer iterated), so leave both to it rather than free them under it.
    (void)pending.release();
  } else {
    pending.reset();  // the result, and the objects it keeps alive, go while the context still runs
    g_object_unref(cancellable);
    // Objects the call made hand their clean-up (the destroy notifiers of
    // their D-Bus signal subscriptions) to this context as idle callbacks:
    // run them, or what they would free stays allocated.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return out;
}

Error FromGError(GError* err, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) text += " (timed out)";
  g_clear_error(&err);
  return Error(text);
}

}  // namespace

bool SessionBusKnown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<std::optional<std::string>> SecretLookup(std::chrono::milliseconds timeout) {
  return RunWithTimeout(
      timeout,
      [](GCancellable* c, Pending* p) { secret_password_lookup(&kSchema, c, OnReady, p, "name", kItemName, nullptr); },
      [](GAsyncResult* res) -> Result<std::optional<std::string>> {
        GError* err = nullptr;
        gchar* text = secret_password_lookup_finish(res, &err);
        if (err != nullptr) return Fail(FromGError(err, "secret service lookup failed"));
        if (text == nullptr) return std::optional<std::string>();
        std::optional<std::string> out(text);
        secret_password_free(text);
        return out;
      });
}

Status SecretStore(std::string_view key_text, std::chrono::milliseconds timeout) {
  const std::string text(key_text);
  return RunWithTimeout(
      timeout,
      [&text](GCancellable* c, Pending* p) {
        secret_password_store(&kSchema, SECRET_COLLECTION_DEFAULT, kLabel, text.c_str(), c, OnReady, p, "name",
                              kItemName, nullptr);
      },
      [](GAsyncResult* res) -> Status {
        GError* err = nullptr;
        if (!secret_password_store_finish(res, &err)) return Fail(FromGError(err, "secret service store failed"));
        return Ok();
      });
}

}  // namespace platform::keystore::detail
