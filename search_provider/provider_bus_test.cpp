// The provider on a private session bus, over a fixture index, called as the
// desktop's search calls it, with its launcher replaced by a recording one.
#include "search_provider/provider.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testkit/main_loop.h"
#include "testkit/private_bus.h"
#include "testkit/temp_dir.h"

namespace search_provider {
namespace {

// The index file is absent until WriteIndex runs, so a test can first call the provider without
// one. The launcher given to the provider appends to launched, in call order.
struct ProviderBusTest : ::testing::Test {
  testkit::TempDir dir{"search-provider"};
  std::filesystem::path file = dir.path() / kIndexFileName;
  std::vector<std::optional<std::string>> launched;
  GDBusConnection* desktop = nullptr;

  // The writer is local, so the database is closed again on return. Chat 42 has a thumbnail and
  // chat 7 has none, which gives both icon cases below. The one message belongs to chat 7, so its
  // identifier starts with "7|".
  void WriteIndex() {
    auto writer = IndexWriter::Open(file);
    ASSERT_TRUE(writer);
    std::vector<ChatRow> chats = {{"42", "Café crew", 2000, std::string("\x89PNG-bytes")}, {"7", "Marco", 1000, {}}};
    std::vector<MessageRow> messages = {{"7|mid.1", "7", "Marco", "Croissants at nine", 100}};
    ASSERT_TRUE((*writer)->putChats(chats));
    ASSERT_TRUE((*writer)->putMessages(messages));
  }

  // The provider answers from this thread's main loop, so a blocking call would wait for a reply
  // that cannot be sent. The call is therefore started asynchronously and the loop run until the
  // callback sets done. A D-Bus error is dropped and leaves the reply null; otherwise the caller
  // owns the reply.
  GVariant* Call(const char* method, GVariant* params) {
    GVariant* reply = nullptr;
    bool done = false;
    // A C callback cannot capture, so it reaches the two locals through this struct of pointers.
    struct Wait {
      GVariant** reply;
      bool* done;
    } wait{&reply, &done};
    g_dbus_connection_call(
        desktop, kBusName, kObjectPath, kInterface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          *w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          *w->done = true;
        },
        &wait);
    EXPECT_TRUE(testkit::RunUntil([&] { return done; }));
    return reply;
  }

  // Returns a floating value that g_variant_new takes over through "@as". Naming the type up front
  // lets an empty list of terms still build a valid "as".
  static GVariant* Terms(const std::vector<const char*>& terms) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const char* t : terms) g_variant_builder_add(&b, "s", t);
    return g_variant_builder_end(&b);
  }
  // Takes over the reply and releases it; a null reply gives an empty list, just like an empty
  // answer. "&s" lends strings that belong to the reply, so they are copied before the unref.
  static std::vector<std::string> Results(GVariant* reply) {
    std::vector<std::string> out;
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const char* s = nullptr;
    while (g_variant_iter_next(iter, "&s", &s)) out.emplace_back(s);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }
};

TEST_F(ProviderBusTest, SearchesDescribesAndOpensResults) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  ASSERT_TRUE(bus.started());
  // Provider and caller get separate connections, so the calls really travel over the bus.
  GDBusConnection* service = bus.Connect();
  desktop = bus.Connect();
  ASSERT_NE(service, nullptr);
  ASSERT_NE(desktop, nullptr);
  SearchProvider provider({file, [this](const std::optional<std::string>& link) { launched.push_back(link); }, {},
                           [](std::string_view) {}});
  ASSERT_TRUE(provider.exportOn(service));
  // The name is requested after the object is exported, so a caller that reaches the name finds
  // the object there.
  ASSERT_TRUE(bus.RequestName(service, kBusName));

  // Before the application has written an index: nothing, and no file made.
  EXPECT_EQ(Results(Call("GetInitialResultSet", g_variant_new("(@as)", Terms({"cafe"})))),
            std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(file));
  WriteIndex();

  EXPECT_EQ(Results(Call("GetInitialResultSet", g_variant_new("(@as)", Terms({"cafe"})))),
            std::vector<std::string>{"chat:42"});
  // The earlier results passed first do not narrow the search: they name only chat:42, yet the
  // message is found. "CROISSANT" folds to match its body and "marco" its chat name.
  EXPECT_EQ(Results(Call("GetSubsearchResultSet",
                         g_variant_new("(@as@as)", Terms({"chat:42"}), Terms({"CROISSANT", "marco"})))),
            std::vector<std::string>{"message:7|mid.1"});

  GVariant* metas = Call("GetResultMetas", g_variant_new("(@as)", Terms({"chat:42", "message:7|mid.1"})));
  ASSERT_NE(metas, nullptr);
  GVariant* list = g_variant_get_child_value(metas, 0);
  ASSERT_EQ(g_variant_n_children(list), 2u);
  // The children are new references, released at the end. The text pointers read below are
  // borrowed, so the dictionaries are cleared only after the last comparison.
  GVariant* first = g_variant_get_child_value(list, 0);
  GVariant* second = g_variant_get_child_value(list, 1);
  GVariantDict chat, message;
  g_variant_dict_init(&chat, first);
  g_variant_dict_init(&message, second);
  const char* text = nullptr;
  ASSERT_TRUE(g_variant_dict_lookup(&chat, "name", "&s", &text));
  EXPECT_STREQ(text, "Café crew");
  // A chat has no description, and the key is then left out rather than sent empty.
  EXPECT_FALSE(g_variant_dict_contains(&chat, "description"));
  GVariant* icon = g_variant_dict_lookup_value(&chat, "icon", nullptr);
  ASSERT_NE(icon, nullptr);
  GIcon* thumbnail = g_icon_deserialize(icon);
  ASSERT_TRUE(G_IS_BYTES_ICON(thumbnail));
  GBytes* bytes = g_bytes_icon_get_bytes(G_BYTES_ICON(thumbnail));
  // The size is passed explicitly because the icon's data is raw bytes without a terminating zero
  // to rely on.
  EXPECT_EQ(std::string(static_cast<const char*>(g_bytes_get_data(bytes, nullptr)), g_bytes_get_size(bytes)),
            "\x89PNG-bytes");
  g_object_unref(thumbnail);
  g_variant_unref(icon);
  ASSERT_TRUE(g_variant_dict_lookup(&message, "name", "&s", &text));
  EXPECT_STREQ(text, "Marco");
  ASSERT_TRUE(g_variant_dict_lookup(&message, "description", "&s", &text));
  EXPECT_STREQ(text, "Croissants at nine");
  EXPECT_FALSE(g_variant_dict_contains(&message, "icon"));  // Marco's chat has no thumbnail
  g_variant_dict_clear(&chat);
  g_variant_dict_clear(&message);
  g_variant_unref(first);
  g_variant_unref(second);
  g_variant_unref(list);
  g_variant_unref(metas);

  g_variant_unref(Call("ActivateResult", g_variant_new("(s@asu)", "chat:42", Terms({"cafe"}), 0u)));
  g_variant_unref(Call("ActivateResult", g_variant_new("(s@asu)", "message:7|mid.1", Terms({}), 0u)));
  g_variant_unref(Call("ActivateResult", g_variant_new("(s@asu)", "not a result", Terms({}), 0u)));
  g_variant_unref(Call("LaunchSearch", g_variant_new("(@asu)", Terms({"cafe"}), 0u)));
  // Four calls give three launches, so one of them launches nothing. The message link carries both
  // halves of its identifier, split at the bar.
  std::vector<std::optional<std::string>> expected = {std::string("orvane://chat?id=42"),
                                                      std::string("orvane://chat?id=7&message=mid.1"), std::nullopt};
  EXPECT_EQ(launched, expected);
}

}  // namespace
}  // namespace search_provider
