// The incoming-call notification's icon: from pictures already in memory only.
#include "app/main/call_picture.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include <map>
#include <string>

#include "app/web/call_manager.h"
#include "platform/mainloop/env.h"
#include "platform/notify/notification_center.h"
#include "testkit/main_loop.h"

namespace app {
namespace {

using Texture = Glib::RefPtr<Gdk::Texture>;

// Runs during static initialization, before any test, so that Glib::wrap in Picture finds gtkmm's
// wrapper types registered. The comma expression only gives the constant a value.
const bool kWrappers = (Gtk::init_gtkmm_internals(), true);

// Fills every byte with the shade, then overwrites each fourth one with full alpha, giving a
// uniform grey. Being opaque, it reads back with the same bytes when premultiplied, so IconShade
// can compare shades exactly.
Texture Picture(unsigned char shade) {
  const int side = 16;
  std::string rgba(static_cast<size_t>(side) * side * 4, static_cast<char>(shade));
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = static_cast<char>(0xFF);  // opaque
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkTexture* t = gdk_memory_texture_new(side, side, GDK_MEMORY_R8G8B8A8, bytes, static_cast<gsize>(side) * 4);
  g_bytes_unref(bytes);
  // The wrapper takes over the reference from gdk_memory_texture_new, so there is no unref of the
  // texture here, unlike in IconShade.
  return Glib::wrap(t);
}

// The red byte of the icon's middle pixel: -1 without an icon, -2 when the
// bytes are not a picture.
int IconShade(const std::string& png) {
  if (png.empty()) return -1;
  GBytes* bytes = g_bytes_new(png.data(), png.size());
  GdkTexture* t = gdk_texture_new_from_bytes(bytes, nullptr);
  g_bytes_unref(bytes);
  if (!t) return -2;
  int w = gdk_texture_get_width(t), h = gdk_texture_get_height(t);
  std::string pixels(static_cast<size_t>(w) * h * 4, '\0');
  gdk_texture_download(t, reinterpret_cast<guchar*>(pixels.data()), static_cast<gsize>(w) * 4);
  g_object_unref(t);
  // Byte offset of the middle pixel in rows of w * 4 bytes: for a 16 by 16 icon, (8 * 16 + 8) * 4
  // = 544, so red is read at 546.
  size_t middle = (static_cast<size_t>(h / 2) * w + w / 2) * 4;
  // Downloads are B8G8R8A8 premultiplied: red is the third byte; the pictures here are opaque.
  return static_cast<unsigned char>(pixels[middle + 2]);
}

model::Conversation Chat(std::string id, std::string name, std::optional<std::string> avatar) {
  model::Conversation c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.avatarURL = std::move(avatar);
  return c;
}

// The two shades differ, so the shade read back from an icon tells which of the two pictures was
// used.
constexpr unsigned char kChatShade = 0x40;
constexpr unsigned char kPageShade = 0xC0;

// Wires a real call manager to a recording notification center and a map that plays the image
// cache. The callbacks read the map and the chats anew at each call, so a test can change what is
// in memory between calls.
struct CallPictureTest : ::testing::Test {
  std::map<std::string, Texture> memory;
  std::vector<model::Conversation> chats = {Chat("t1", "Ada Lovelace", "https://p.example/ada.png")};
  platform::mainloop::FakeEnv env;
  platform::notify::RecordingNotificationCenter notifications;
  std::unique_ptr<web::CallManager> calls;

  void SetUp() override {
    web::CallManagerOptions o;
    o.notifications = &notifications;
    o.conversations = [this] { return chats; };
    o.newToken = [] { return std::string("token"); };
    o.callerPicture = [this](const std::optional<std::string>& imageURL,
                             const std::optional<model::Conversation>& chat) {
      // A URL missing from the map gives a null texture, which is how a picture that is not in
      // memory looks to CallerPicturePNG.
      system::SharePictures pictures{std::string("me"), [this](const std::string& url) {
                                       auto it = memory.find(url);
                                       return it == memory.end() ? Texture() : it->second;
                                     }};
      return CallerPicturePNG(pictures, imageURL, chat);
    };
    calls = std::make_unique<web::CallManager>(env, std::move(o));
  }
  void TearDown() override {
    // The manager goes first, while the environment and notification center it points to still
    // exist; then the main loop is drained.
    calls.reset();
    testkit::Drain();
  }
};

TEST_F(CallPictureTest, TheNotificationCarriesTheCallersPictureOnlyWhenItIsInMemory) {
  struct Case {
    const char* name;
    std::string caller;  // the dialog's first line
    const char* image;   // the page's picture; null for none
    bool chatCached;
    bool pageCached;
    int shade;  // IconShade of the notification's icon
  };
  // Ada Lovelace is the name of the fixture's only chat, while Grace Hopper matches none. Her rows
  // keep Ada's avatar in memory to show that it is not used for another caller.
  const Case cases[] = {
      {"a chat's avatar in memory", "Ada Lovelace", "https://p.example/page.png", true, true, kChatShade},
      {"a chat's avatar not in memory: the page's picture", "Ada Lovelace", "https://p.example/page.png", false, true,
       kPageShade},
      {"neither in memory", "Ada Lovelace", "https://p.example/page.png", false, false, -1},
      {"no chat: the page's picture", "Grace Hopper", "https://p.example/page.png", true, true, kPageShade},
      {"no chat, the page's picture not in memory", "Grace Hopper", "https://p.example/page.png", true, false, -1},
      {"no chat, no picture", "Grace Hopper", nullptr, true, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is shared by all the cases, but the pictures must not carry over from one to the
    // next.
    memory.clear();
    if (c.chatCached) memory["https://p.example/ada.png"] = Picture(kChatShade);
    if (c.pageCached && c.image) memory[c.image] = Picture(kPageShade);
    // Quoted here because the page's picture is either a JSON string or a bare null.
    std::string image = c.image ? "\"" + std::string(c.image) + "\"" : "null";
    // In the raw string, \n stays a backslash and an n, which the JSON parser turns into the line
    // break after the caller's name.
    calls->handleMessage(R"({"kind":"incoming","text":")" + c.caller + R"(\nIncoming call","image":)" + image +
                         R"(,"buttons":[{"index":0,"label":"Accept","tone":"accept"}]})");
    // Stops the test here when nothing was shown, since at() below would throw on a missing key.
    ASSERT_EQ(notifications.shown.count(web::kIncomingCallNotification), 1u);
    EXPECT_EQ(notifications.shown.at(web::kIncomingCallNotification).title, c.caller);
    EXPECT_EQ(IconShade(notifications.shown.at(web::kIncomingCallNotification).iconPNG), c.shade);
  }
}

TEST_F(CallPictureTest, TheDemoCallShowsTheChatsAvatarWhenItIsInMemory) {
  calls->showDemoCall(chats[0]);
  // The map starts empty, so the first call has no icon; the second shows that the lookup is made
  // again for each call.
  EXPECT_EQ(IconShade(notifications.shown.at(web::kIncomingCallNotification).iconPNG), -1);
  memory["https://p.example/ada.png"] = Picture(kChatShade);
  calls->showDemoCall(chats[0]);
  EXPECT_EQ(IconShade(notifications.shown.at(web::kIncomingCallNotification).iconPNG), kChatShade);
}

}  // namespace
}  // namespace app
