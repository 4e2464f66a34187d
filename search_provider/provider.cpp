/*
 * Serves desktop search calls arriving over D-Bus. One handler, registered by exportOn, picks the
 * method by name, unpacks its GVariant arguments, runs the matching plain method and packs the
 * reply. Searches and result details share an index reader that is opened on first need, while
 * activation and launch go through the launcher from the options. A missing index or a failed
 * lookup yields an empty list, so the desktop still gets a reply.
 */
#include "search_provider/provider.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdio>
#include <utility>

namespace search_provider {
namespace {

// GDBus checks incoming arguments against these signatures before it calls the handler, which
// therefore reads them by position unchecked. A change here needs the same change in exportOn's
// handler.
constexpr char kIntrospection[] =
    "<node><interface name='org.gnome.Shell.SearchProvider2'>"
    "<method name='GetInitialResultSet'><arg type='as' name='terms' direction='in'/>"
    "<arg type='as' name='results' direction='out'/></method>"
    "<method name='GetSubsearchResultSet'><arg type='as' name='previous_results' direction='in'/>"
    "<arg type='as' name='terms' direction='in'/><arg type='as' name='results' direction='out'/></method>"
    "<method name='GetResultMetas'><arg type='as' name='identifiers' direction='in'/>"
    "<arg type='aa{sv}' name='metas' direction='out'/></method>"
    "<method name='ActivateResult'><arg type='s' name='identifier' direction='in'/>"
    "<arg type='as' name='terms' direction='in'/><arg type='u' name='timestamp' direction='in'/></method>"
    "<method name='LaunchSearch'><arg type='as' name='terms' direction='in'/>"
    "<arg type='u' name='timestamp' direction='in'/></method>"
    "</interface></node>";

// The copy supplies the terminating NUL that a string_view may lack. With no extra characters
// allowed and FALSE for UTF-8, non-ASCII bytes are escaped too: "a&b=1" becomes "a%26b%3D1".
std::string Escape(std::string_view s) {
  std::string text(s);
  char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// "&s" lends pointers into the array and emplace_back copies them, so the caller may release the
// variant as soon as this returns.
std::vector<std::string> Strings(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* s = nullptr;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

// Returns a floating reference, which the "@as" in the caller's g_variant_new takes over. Naming
// the type up front keeps an empty vector valid as an empty "as".
GVariant* StringArray(const std::vector<std::string>& values) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& v : values) g_variant_builder_add(&b, "s", v.c_str());
  return g_variant_builder_end(&b);
}

GVariant* Metas(const std::vector<ResultMeta>& metas) {
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aa{sv}"));
  for (const auto& m : metas) {
    GVariantBuilder one;
    g_variant_builder_init(&one, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&one, "{sv}", "id", g_variant_new_string(m.id.c_str()));
    g_variant_builder_add(&one, "{sv}", "name", g_variant_new_string(m.name.c_str()));
    if (m.description) g_variant_builder_add(&one, "{sv}", "description", g_variant_new_string(m.description->c_str()));
    // An empty thumbnail counts as none: the key is left out, as it is for a missing description.
    if (m.thumbnail && !m.thumbnail->empty()) {
      GBytes* bytes = g_bytes_new(m.thumbnail->data(), m.thumbnail->size());
      GIcon* icon = g_bytes_icon_new(bytes);
      g_variant_builder_add(&one, "{sv}", "icon", g_icon_serialize(icon));
      g_object_unref(icon);
      g_bytes_unref(bytes);
    }
    g_variant_builder_add_value(&all, g_variant_builder_end(&one));
  }
  return g_variant_builder_end(&all);
}

}  // namespace

std::string ChatLink(std::string_view threadID, const std::optional<std::string>& messageID) {
  std::string link = "orvane://chat?id=" + Escape(threadID);
  if (messageID) link += "&message=" + Escape(*messageID);
  return link;
}

// The entry is looked up at each launch, not when the launcher is made. Failures go to stderr
// only; the caller gets no result.
Launcher DesktopLauncher(std::string desktopID) {
  return [desktopID = std::move(desktopID)](const std::optional<std::string>& link) {
    GDesktopAppInfo* app = g_desktop_app_info_new(desktopID.c_str());
    if (!app) {
      std::fprintf(stderr, "orvane-search-provider: no desktop entry %s\n", desktopID.c_str());
      return;
    }
    GList* uris = nullptr;
    // The list borrows the link's characters, which outlive the launch call, and g_list_free below
    // frees just the nodes. Without a link the list stays null and the application starts with no
    // URI.
    if (link) uris = g_list_append(uris, const_cast<char*>(link->c_str()));
    GError* error = nullptr;
    if (!g_app_info_launch_uris(G_APP_INFO(app), uris, nullptr, &error)) {
      std::fprintf(stderr, "orvane-search-provider: couldn't start the application: %s\n", error->message);
      g_error_free(error);
    }
    g_list_free(uris);
    g_object_unref(app);
  };
}

SearchProvider::SearchProvider(Options options) : options_(std::move(options)) {}

SearchProvider::~SearchProvider() {
  // Unregister before giving up the connection: the registration holds a bare pointer to this
  // object, and a later call would reach it after its end.
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  if (connection_) g_object_unref(connection_);
}

void SearchProvider::log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "orvane-search-provider: %.*s\n", static_cast<int>(line.size()), line.data());
  }
}

// Null when no index can be opened. A failed open isn't remembered, so the next call tries again;
// once opened, the reader is kept for the provider's lifetime and stays owned by it.
IndexReader* SearchProvider::reader() {
  if (!reader_) {
    // Until the application has written an index there is nothing to find.
    if (auto opened = IndexReader::Open(options_.indexFile)) reader_ = std::move(*opened);
  }
  return reader_.get();
}

// Gives the IDs as text, the form that resultMetas receives back and activateResult parses. No
// index is normal and passes silently; a failed search is logged.
std::vector<std::string> SearchProvider::resultSet(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  auto* index = reader();
  if (!index) return out;
  auto found = index->search(terms);
  if (!found) {
    log("search failed: " + found.error().Text());
    return out;
  }
  for (const auto& id : *found) out.push_back(ResultText(id));
  return out;
}

std::vector<ResultMeta> SearchProvider::resultMetas(const std::vector<std::string>& ids) {
  auto* index = reader();
  if (!index) return {};
  auto metas = index->metas(ids);
  if (!metas) {
    log("reading results failed: " + metas.error().Text());
    return {};
  }
  // The vector sits inside the result object, so without the move it would be copied.
  return std::move(*metas);
}

void SearchProvider::activateResult(std::string_view id) {
  auto result = ParseResult(id);
  // An ID that doesn't parse launches nothing; the D-Bus caller still gets its empty reply.
  if (!result) return;
  // Only a result of kind message adds a message to the link; other kinds open the chat alone.
  options_.launch(ChatLink(result->threadID, result->kind == ResultID::Kind::message
                                                 ? std::optional<std::string>(result->messageID)
                                                 : std::nullopt));
}

void SearchProvider::launchSearch() { options_.launch(std::nullopt); }

platform::Status SearchProvider::exportOn(GDBusConnection* connection, const char* path) {
  // Parsed once per process and shared by every provider.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SearchProvider*>(data);
        // Comes before the work, so a call that finds nothing also restarts the program's idle
        // timer.
        if (self->options_.onCall) self->options_.onCall();
        std::string_view name = method;
        if (name == "GetInitialResultSet" || name == "GetSubsearchResultSet") {
          // The terms are argument 0 of an initial search but argument 1 of a subsearch, after the
          // previous results. Those are not used: a subsearch queries the whole index again.
          GVariant* terms = g_variant_get_child_value(params, name == "GetInitialResultSet" ? 0 : 1);
          auto results = self->resultSet(Strings(terms));
          g_variant_unref(terms);
          // Returning a value uses up the invocation, so each branch must reply exactly once.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", StringArray(results)));
        } else if (name == "GetResultMetas") {
          GVariant* ids = g_variant_get_child_value(params, 0);
          auto metas = self->resultMetas(Strings(ids));
          g_variant_unref(ids);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aa{sv})", Metas(metas)));
        } else if (name == "ActivateResult") {
          const char* id = nullptr;
          // Borrowed from params, so it is valid only during this call.
          g_variant_get_child(params, 0, "&s", &id);
          self->activateResult(id);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "LaunchSearch") {
          self->launchSearch();
          g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
          g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                "no method %s", method);
        }
      },
      nullptr, nullptr, {}};
  // Checked before registering, so a second call leaves the existing export as it was. Zero means
  // not registered, as GDBus returns 0 only on failure.
  if (registration_) return platform::Fail("the search provider is exported already");
  GError* error = nullptr;
  registration_ =
      g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, this, nullptr, &error);
  if (!registration_) {
    platform::Error failure("couldn't export the search provider: " + std::string(error->message));
    g_error_free(error);
    return std::unexpected(failure);
  }
  // The destructor needs the connection to unregister, hence a reference of our own, taken only
  // once registration has succeeded.
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  return platform::Ok();
}

}  // namespace search_provider
