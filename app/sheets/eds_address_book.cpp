/*
 * Reads contacts from Evolution Data Server through libebook and hands them out as ContactRecords
 * or vCard text. Each read blocks: it makes a registry, lists the enabled books, connects to a
 * book and fetches from it, and a lookup first splits the identifier into book and contact.
 * Watching runs separately and asynchronously: the first yes from available() on the session bus
 * starts a chain from registry to clients to views, whose signals end in the owner's onChange.
 * Reads and watch share no registry or client, so either can fail without disturbing the other.
 */
#include "app/sheets/eds_address_book.h"

#include <libebook/libebook.h>

#include <vector>

namespace app::sheets {

namespace {

// Limit, in seconds, on waiting for a book's backend to get connected, for both the blocking reads
// and the watch. It applies per book, so with two slow books enumerate can wait up to 60 seconds
// here.
constexpr guint32 kConnectWaitSeconds = 30;

// Contacts of every book are told apart by the book: "<source>/<contact>"
// (the server's source identifiers hold no slash).
std::string identifierOf(const char* source, const char* uid) {
  // Source "personal" and contact "c1" give "personal/c1". find() cuts at the first slash, so the
  // source must stay in front.
  return std::string(source ? source : "") + "/" + (uid ? uid : "");
}

// Takes over the error: the message is copied before the error is freed, and the caller's pointer
// must not be used afterwards. A null error, or one without a message, gives the fallback.
std::string errorText(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

std::string text(const char* s) { return s ? s : ""; }

// The library allocates the value for the caller, so it is copied and then freed here.
std::string attributeValue(EVCardAttribute* attr) {
  gchar* v = e_vcard_attribute_get_value(attr);
  std::string out = text(v);
  g_free(v);
  return out;
}

std::string firstParam(EVCardAttribute* attr, const char* name) {
  // The list and its strings still belong to the attribute, so nothing is freed. A missing
  // parameter gives an empty string.
  GList* values = e_vcard_attribute_get_param(attr, name);
  return values ? text(static_cast<const char*>(values->data)) : std::string();
}

ContactRecord recordOf(EContact* contact, const char* source) {
  ContactRecord r;
  r.identifier = identifierOf(source, static_cast<const char*>(e_contact_get_const(contact, E_CONTACT_UID)));
  // Unlike the e_contact_get_const calls, this returns a structure of its own that has to be
  // freed. Without a name, the three name fields stay empty.
  if (auto* name = static_cast<EContactName*>(e_contact_get(contact, E_CONTACT_NAME))) {
    r.givenName = text(name->given);
    r.middleName = text(name->additional);
    r.familyName = text(name->family);
    e_contact_name_free(name);
  }
  r.nickname = text(static_cast<const char*>(e_contact_get_const(contact, E_CONTACT_NICKNAME)));
  // URLs and social profiles can occur several times, so the raw attributes are walked and each
  // match is kept, in order and with duplicates.
  for (GList* l = e_vcard_get_attributes(E_VCARD(contact)); l; l = l->next) {
    auto* attr = static_cast<EVCardAttribute*>(l->data);
    const char* name = e_vcard_attribute_get_name(attr);
    if (!name) continue;
    if (g_ascii_strcasecmp(name, "URL") == 0) {
      r.urlAddresses.push_back(attributeValue(attr));
    } else if (g_ascii_strcasecmp(name, "X-SOCIALPROFILE") == 0) {
      // The order must match the fields of SocialProfile: service, userIdentifier, username, url.
      // An attribute with TYPE=twitter and X-USER=ann gives service "twitter", an empty
      // userIdentifier and username "ann"; the attribute's value becomes the url.
      r.socialProfiles.push_back(
          {firstParam(attr, "TYPE"), firstParam(attr, "X-USERID"), firstParam(attr, "X-USER"), attributeValue(attr)});
    }
  }
  return r;
}

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// The enabled address books, through a registry made for this call.
platform::Result<std::vector<Ref<ESource>>> enabledBooks(Ref<ESourceRegistry>& registry) {
  GError* error = nullptr;
  // The registry goes into the caller's variable so that it can outlive this call together with
  // the books.
  registry.reset(e_source_registry_new_sync(nullptr, &error));
  if (!registry) return platform::Fail(errorText(error, "The address book isn't available."));
  std::vector<Ref<ESource>> books;
  GList* list = e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_ADDRESS_BOOK);
  for (GList* l = list; l; l = l->next) books.emplace_back(static_cast<ESource*>(l->data));
  g_list_free(list);  // the references moved into `books`
  return books;
}

platform::Result<Ref<EBookClient>> connect(ESource* source) {
  GError* error = nullptr;
  // The returned client carries a reference that passes to the Ref below; on failure it is null
  // and errorText consumes the error.
  EClient* client = e_book_client_connect_sync(source, kConnectWaitSeconds, nullptr, &error);
  if (!client) return platform::Fail(errorText(error, "The address book couldn't be opened."));
  return Ref<EBookClient>(E_BOOK_CLIENT(client));
}

// Query text used by both enumerate and the watch's views, so that both cover the same set of
// contacts.
std::string everyone() {
  EBookQuery* query = e_book_query_any_field_contains("");
  gchar* s = e_book_query_to_string(query);
  std::string out = text(s);
  g_free(s);
  e_book_query_unref(query);
  return out;
}

// Runs `fn` with a main context of its own as the thread's default, so the
// library's signals of this call are not delivered on the caller's loop.
template <class Fn>
auto withOwnContext(Fn&& fn) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // What `fn` creates locally is released before the pop, while its context is still the default.
  // The result is held in a variable so that the context can be popped and released before
  // returning, which means `fn` must return a value.
  auto result = fn();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return result;
}

// Keeps the client and registry alive along with the contact. Members are destroyed in reverse
// order: contact, client, registry.
struct Found {
  Ref<ESourceRegistry> registry;
  Ref<EBookClient> client;
  Ref<EContact> contact;
};

platform::Result<Found> find(const std::string& identifier) {
  // Only the first slash separates, so "a/b/c" means contact "b/c" in source "a". Without a slash
  // the lookup fails before the server is contacted.
  auto slash = identifier.find('/');
  if (slash == std::string::npos) return platform::Fail("The contact " + identifier + " wasn't found.");
  Found f;
  auto books = enabledBooks(f.registry);
  if (!books) return platform::Fail(books.error());
  std::string sourceUID = identifier.substr(0, slash);
  for (auto& book : *books) {
    // Books that don't match are skipped before connecting, so a lookup opens one book at most.
    if (text(e_source_get_uid(book.get())) != sourceUID) continue;
    auto client = connect(book.get());
    if (!client) return platform::Fail(client.error());
    f.client = std::move(*client);
    EContact* contact = nullptr;
    GError* error = nullptr;
    if (!e_book_client_get_contact_sync(f.client.get(), identifier.c_str() + slash + 1, &contact, nullptr, &error)) {
      return platform::Fail(errorText(error, "The contact wasn't found."));
    }
    f.contact.reset(contact);
    return f;
  }
  // Reached when no enabled book has this source, which includes a book that was disabled after
  // its identifier was handed out.
  return platform::Fail("The contact " + identifier + " wasn't found.");
}

}  // namespace

// The views that report changes of the books, on the main context. The first
// load of each view is not a change.
struct EdsAddressBook::Watch {
  // Not owned; it stays valid because the address book owns this Watch through `watch_`.
  EdsAddressBook* owner;
  // Shared by the registry, connect and view calls, so one cancel reaches whichever are still
  // pending.
  GCancellable* cancellable = g_cancellable_new();
  Ref<ESourceRegistry> registry;
  std::vector<Ref<EBookClient>> clients;
  std::vector<Ref<EBookClientView>> views;
  std::vector<gulong> handlers;

  ~Watch() {
    g_cancellable_cancel(cancellable);
    // Handlers are disconnected before the view is stopped and released, so no later signal can
    // arrive with a pointer to this destroyed Watch.
    for (auto& v : views) {
      g_signal_handlers_disconnect_by_data(v.get(), this);
      e_book_client_view_stop(v.get(), nullptr);
    }
    g_object_unref(cancellable);
  }

  void changed() {
    // Checked at each change, so onChange may be set or cleared after watching has started.
    if (owner->onChange) owner->onChange();
  }

  // Shared by the added, modified and removed signals. The contacts they carry are ignored: a
  // signal listing five contacts causes one onChange call.
  static void onChanged(EBookClientView*, gpointer, gpointer self) {
    auto* view = static_cast<Watch*>(self);
    view->changed();
  }

  // Removes itself first, so a further "complete" from the same view can't connect "objects-added"
  // twice and report each addition double.
  static void onComplete(EBookClientView* view, const GError*, gpointer self) {
    // From now on, additions are changes.
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&onComplete), self);
    g_signal_connect(view, "objects-added", G_CALLBACK(onChanged), self);
  }

  static void onView(GObject* source, GAsyncResult* result, gpointer self) {
    EBookClientView* view = nullptr;
    // Returns before `self` is touched when the call failed or was cancelled, since the Watch may
    // be gone by then. onClient and onRegistry keep the same order.
    if (!e_book_client_get_view_finish(E_BOOK_CLIENT(source), result, &view, nullptr) || !view) return;
    auto* w = static_cast<Watch*>(self);
    w->views.emplace_back(view);
    g_signal_connect(view, "objects-modified", G_CALLBACK(onChanged), self);
    g_signal_connect(view, "objects-removed", G_CALLBACK(onChanged), self);
    g_signal_connect(view, "complete", G_CALLBACK(onComplete), self);
    // Started only after the handlers are connected, so that the "complete" ending the first load
    // isn't missed.
    e_book_client_view_start(view, nullptr);
  }

  static void onClient(GObject*, GAsyncResult* result, gpointer self) {
    EClient* client = e_book_client_connect_finish(result, nullptr);
    if (!client) return;
    auto* w = static_cast<Watch*>(self);
    w->clients.emplace_back(E_BOOK_CLIENT(client));
    e_book_client_get_view(E_BOOK_CLIENT(client), everyone().c_str(), w->cancellable, onView, self);
  }

  static void onRegistry(GObject*, GAsyncResult* result, gpointer self) {
    ESourceRegistry* registry = e_source_registry_new_finish(result, nullptr);
    if (!registry) return;
    auto* w = static_cast<Watch*>(self);
    w->registry.reset(registry);
    GList* list = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_ADDRESS_BOOK);
    // Each book connects on its own; one that fails is left unwatched and the others carry on.
    for (GList* l = list; l; l = l->next) {
      e_book_client_connect(static_cast<ESource*>(l->data), kConnectWaitSeconds, w->cancellable, onClient, self);
    }
    // Here the references were not moved out as in enabledBooks, so they are dropped together with
    // the list.
    g_list_free_full(list, g_object_unref);
  }
};

EdsAddressBook::EdsAddressBook(Options options) : options_(std::move(options)) {}

// Defined here, where Watch is a complete type, because the header only declares it and unique_ptr
// needs the full type to delete it.
EdsAddressBook::~EdsAddressBook() = default;

bool EdsAddressBook::available() {
  // Only a yes is remembered; after a no, the next call asks the bus again.
  if (available_) return true;
  GError* error = nullptr;
  GDBusConnection* bus =
      options_.busAddress.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
          : g_dbus_connection_new_for_address_sync(
                options_.busAddress.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // Gives null when a call fails, which counts as a no below. A non-null reply belongs to the
  // caller.
  auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  };
  bool answers = false;
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kRegistryName))) {
    // The "b" format writes a gboolean, which is wider than bool, so `answers` can't be passed
    // directly.
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    answers = has;
    g_variant_unref(owned);
  }
  // A server that isn't running still counts if the bus can start it on demand.
  if (!answers) {
    if (GVariant* names = ask("ListActivatableNames", nullptr)) {
      GVariantIter* iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      const gchar* name = nullptr;
      while (g_variant_iter_next(iter, "&s", &name)) answers = answers || g_strcmp0(name, kRegistryName) == 0;
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  // Only the connection made for busAddress is closed. The session bus connection is shared across
  // the process, so it just loses this reference.
  if (!options_.busAddress.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  available_ = answers;
  // Watching talks to the session bus: only when that is the bus asked.
  if (available_ && options_.busAddress.empty()) startWatching();
  return available_;
}

void EdsAddressBook::startWatching() {
  if (watch_) return;
  watch_ = std::make_unique<Watch>();
  // Set before the first asynchronous call, since the callbacks reach onChange through it.
  watch_->owner = this;
  e_source_registry_new(watch_->cancellable, Watch::onRegistry, watch_.get());
}

platform::Status EdsAddressBook::enumerate(const std::function<void(ContactRecord)>& each) {
  return withOwnContext([&]() -> platform::Status {
    Ref<ESourceRegistry> registry;
    auto books = enabledBooks(registry);
    if (!books) return platform::Fail(books.error());
    const std::string query = everyone();
    for (auto& book : *books) {
      auto client = connect(book.get());
      // One unreadable book fails the whole call, though `each` has already received the earlier
      // books' contacts. If the second of three fails, the first has been delivered and the third
      // is never opened, so a failed result means a partial list.
      if (!client) return platform::Fail(client.error());
      GSList* contacts = nullptr;
      GError* error = nullptr;
      if (!e_book_client_get_contacts_sync(client->get(), query.c_str(), &contacts, nullptr, &error)) {
        return platform::Fail(errorText(error, "The address book couldn't be read."));
      }
      // Borrowed from the book, which outlives the loop below.
      const char* source = e_source_get_uid(book.get());
      for (GSList* l = contacts; l; l = l->next) each(recordOf(E_CONTACT(l->data), source));
      g_slist_free_full(contacts, g_object_unref);
    }
    return platform::Ok();
  });
}

platform::Result<ContactRecord> EdsAddressBook::contact(const std::string& identifier) {
  auto found = find(identifier);
  if (!found) return platform::Fail(found.error());
  // The source is taken from the client that served the contact, so the record's identifier has
  // the same form as those from enumerate.
  return recordOf(found->contact.get(), e_source_get_uid(e_client_get_source(E_CLIENT(found->client.get()))));
}

platform::Result<std::string> EdsAddressBook::vCard(const std::string& identifier) {
  auto found = find(identifier);
  if (!found) return platform::Fail(found.error());
  // Written from the full contact rather than a ContactRecord, so attributes the record has no
  // field for are kept.
  gchar* s = e_vcard_to_string(E_VCARD(found->contact.get()), EVC_FORMAT_VCARD_30);
  std::string out = text(s);
  g_free(s);
  return out;
}

}  // namespace app::sheets
