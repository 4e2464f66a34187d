// The message actions on the real store over a scripted core: copying,
// unsending with and without the confirmation, pinning, the not-delivered
// alert and a row measured again.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/chat/chat_table_view.h"
#include "app/chat/scripted_pane_test.h"
#include "app/chat/download_names.h"
#include "app/images/oversized_picture_test.h"
#include "app/widgets/confirm.h"
#include "app/widgets/failure_alert.h"
#include "testkit/temp_dir.h"

namespace app::chat {
namespace {

using testkit::Drain;
using testkit::RunUntil;
using testing::PaneMessage;
using Status = model::ChatMessage::Status;

model::ChatMessage Edited(model::ChatMessage m, const std::function<void(model::ChatMessage&)>& change) {
  change(m);
  return m;
}

// The text the pane put on the clipboard (held locally).
std::string ClipboardText(Gtk::Widget& widget) {
  GdkContentProvider* content = gdk_clipboard_get_content(gtk_widget_get_clipboard(GTK_WIDGET(widget.gobj())));
  if (!content) return "<none>";
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_STRING);
  std::string text = "<no text>";
  if (gdk_content_provider_get_value(content, &value, nullptr)) text = g_value_get_string(&value);
  g_value_unset(&value);
  return text;
}

struct ActionFixture : ::testing::Test, testing::ScriptedPane {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    model::Attachment gone;  // a file that is no longer there
    gone.id = "a1";
    gone.kind = model::Attachment::Kind::file;
    startPane("chat-actions",
              {PaneMessage("m1", "me", 1), PaneMessage("o1", "ann", 2),
               Edited(PaneMessage("e", "me", 3), [](auto& m) { m.text = ""; }), PaneMessage("m2", "me", 4),
               Edited(PaneMessage("p", "me", 5), [](auto& m) { m.status = Status::pending; }),
               Edited(PaneMessage("f", "me", 6), [](auto& m) { m.status = Status::failed; }),
               Edited(PaneMessage("ff", "me", 7), [gone](auto& m) {
                 m.status = Status::failed;
                 m.attachments = {gone};
               })});
  }
  void TearDown() override { stopPane(); }

  model::ChatMessage message(const std::string& id) {
    for (const auto& m : store->messagesByThread["t1"]) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  std::vector<model::ChatMessage> messages(std::initializer_list<const char*> ids) {
    std::vector<model::ChatMessage> out;
    for (const char* id : ids) out.push_back(message(id));
    return out;
  }
};

TEST_F(ActionFixture, CopyingTextSkipsEmptyTextsAndCtrlCFallsBackToTheBell) {
  pane->copyText(messages({"m1", "e", "m2"}));
  EXPECT_EQ(ClipboardText(pane->widget()), "text of m1\ntext of m2");
  pane->runMenuAction("copy", {"o1"});
  EXPECT_EQ(ClipboardText(pane->widget()), "text of o1");
  // Ctrl+C: the texts when there are any, else (no pictures either) the bell.
  pane->copyMessages(messages({"e", "m1"}));
  EXPECT_EQ(ClipboardText(pane->widget()), "text of m1");
  pane->copyMessages(messages({"e"}));
  EXPECT_EQ(bells, 1);
  EXPECT_EQ(ClipboardText(pane->widget()), "text of m1");
}

TEST_F(ActionFixture, UnsendAsksForOwnSentMessagesOnly) {
  struct Case {
    std::vector<std::string> ids;
    std::string heading, body;  // none: the bell
  } cases[] = {
      {{"m1", "o1"}, "", ""},  // another person's
      {{"m1", "p"}, "", ""},   // pending
      {{"f"}, "", ""},         // failed: it still has its pending ID
      {{}, "", ""},
      {{"m1"}, "Unsend this message?", "It will be removed for everyone in the chat."},
      {{"m1", "m2"}, "Unsend 2 messages?", "They will be removed for everyone in the chat."},
  };
  int expectedBells = 0;
  size_t unsent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    std::vector<model::ChatMessage> list;
    for (const auto& id : c.ids) list.push_back(message(id));
    pane->setSelection({c.ids.begin(), c.ids.end()}, std::nullopt, true);
    pane->confirmUnsend(list);
    Drain();
    if (c.heading.empty()) {
      EXPECT_EQ(bells, ++expectedBells);
      EXPECT_EQ(alertCount(), 0u);
      continue;
    }
    auto* alert = ADW_MESSAGE_DIALOG(pane->messageAlert());
    ASSERT_TRUE(alert);
    EXPECT_EQ(adw_message_dialog_get_heading(alert), c.heading);
    EXPECT_EQ(adw_message_dialog_get_body(alert), c.body);
    EXPECT_EQ(adw_message_dialog_get_response_appearance(alert, widgets::kConfirmResponse), ADW_RESPONSE_DESTRUCTIVE);
    adw_message_dialog_response(alert, widgets::kConfirmResponse);
    unsent += c.ids.size();
    ASSERT_TRUE(RunUntil([&] { return core->RequestsFor("messages.unsend").size() == unsent; }));
    EXPECT_EQ(core->RequestsFor("messages.unsend").back().params,
              R"({"threadID":"t1","messageID":")" + c.ids.back() + R"("})");
    EXPECT_TRUE(pane->selectedMessageIDs.empty());
  }
}

TEST_F(ActionFixture, TheMenusSkipPendingMessagesAndReportAFailure) {
  core->On("messages.unsend", [](const auto&) -> platform::Result<std::string> { return platform::Fail("too old"); });
  pane->runMenuAction("unsendSelected", {"m1", "p", "o1", "f"});
  AdwMessageDialog* alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_STREQ(adw_message_dialog_get_heading(alert), "The message couldn't be unsent.");
  EXPECT_STREQ(adw_message_dialog_get_body(alert), "too old");
  ASSERT_EQ(core->RequestsFor("messages.unsend").size(), 1u);
  EXPECT_EQ(core->RequestsFor("messages.unsend")[0].params, R"({"threadID":"t1","messageID":"m1"})");
  closeAlerts();

  // Pinning a selection: all pinned when some are not; pending ones left out; one alert for two failures.
  core->On("messages.setPinned", [](const auto&) -> platform::Result<std::string> { return platform::Fail("no"); });
  pane->runMenuAction("togglePinSelected", {"m1", "p", "o1"});
  alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_STREQ(adw_message_dialog_get_heading(alert), "The message couldn't be pinned.");
  EXPECT_EQ(core->RequestsFor("messages.setPinned").size(), 2u);
  EXPECT_EQ(core->RequestsFor("messages.setPinned")[1].params,
            R"({"threadID":"t1","messageID":"o1","pinned":true})");
  Drain();
  EXPECT_EQ(alertCount(), 1u);
}

TEST_F(ActionFixture, NotDeliveredOffersTryAgainAndDelete) {
  struct Case {
    std::string id, response;
    std::string failure;  // the alert that follows; none when empty
  } cases[] = {
      {"f", "retry", ""},
      {"ff", "retry", "The message couldn't be sent again."},  // its file is gone: nothing is sent
      {"m1", "delete", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.response);
    const size_t sends = core->RequestsFor("messages.send").size();
    pane->showNotDeliveredAlert(message(c.id));
    auto* alert = ADW_MESSAGE_DIALOG(pane->messageAlert());
    ASSERT_TRUE(alert);
    EXPECT_STREQ(adw_message_dialog_get_heading(alert), "Your message was not delivered.");
    EXPECT_STREQ(adw_message_dialog_get_body(alert), "You can try sending it again or delete it.");
    EXPECT_EQ(adw_message_dialog_get_response_appearance(alert, "delete"), ADW_RESPONSE_DESTRUCTIVE);
    adw_message_dialog_response(alert, c.response.c_str());
    Drain();
    if (c.response == "delete") {
      EXPECT_FALSE(pane->rowIndex(c.id));
      continue;
    }
    if (c.failure.empty()) {
      ASSERT_TRUE(RunUntil([&] { return core->RequestsFor("messages.send").size() == sends + 1; }));
    } else {
      // Its files are looked for off the main thread: the failure follows,
      // while the alert answered may still be closing.
      auto failureShown = [&] {
        bool shown = false;
        GListModel* tops = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
          auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
          shown = shown || (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) &&
                            adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(w)) == c.failure);
          g_object_unref(w);
        }
        return shown;
      };
      ASSERT_TRUE(RunUntil(failureShown));
      EXPECT_EQ(core->RequestsFor("messages.send").size(), sends);
      closeAlerts();
    }
  }
}

TEST_F(ActionFixture, AMessageMeasuredAgainKeepsTheBottomWhileFollowing) {
  for (int i = 0; i < 40; ++i) store->messagesByThread["t1"].push_back(PaneMessage("n" + std::to_string(i), "ann", 10 + i));
  store->notify(store::ChatStore::Change::messages("t1"));
  store->flushChanges();
  Drain();
  ChatTableView& table = pane->tableView();
  ASSERT_TRUE(RunUntil([&] { return table.unmeasuredRows() == 0; }));
  table.setOriginY(pane->bottomOffset());
  Drain();
  ASSERT_TRUE(pane->followsBottom);
  const size_t last = *pane->rowIndex("n39");
  const double real = table.rectOfRow(last).height;

  // The same height: nothing moves.
  const double origin = table.originY();
  pane->messageHeightChanged("n39");
  EXPECT_EQ(table.rectOfRow(last).height, real);
  EXPECT_EQ(table.originY(), origin);

  // The row was smaller before (its preview had not arrived): the new height shows and the bottom stays.
  pane->rowHeights[pane->rows()[last]] = 10;
  table.noteHeightOfRowsChanged(last);
  table.setOriginY(pane->bottomOffset());
  Drain();
  ASSERT_EQ(table.rectOfRow(last).height, 10);
  pane->messageHeightChanged("n39");
  EXPECT_EQ(table.rectOfRow(last).height, real);
  EXPECT_EQ(table.originY(), pane->bottomOffset());
  EXPECT_TRUE(pane->followsBottom);
}

// Saving and copying attachments: downloads answered by "media.download"
// with files in the account's media folder, a temporary Downloads folder
// and a fixed time zone.
struct FileFixture : ::testing::Test, testing::ScriptedPane {
  testkit::TempDir downloads;
  std::vector<std::filesystem::path> finished;
  std::vector<std::string> toasts;
  std::set<std::string> failing;  // attachment IDs whose download fails

  static model::Attachment Att(const std::string& id, model::Attachment::Kind kind,
                               std::optional<std::string> filename = std::nullopt) {
    model::Attachment a;
    a.id = id;
    a.kind = kind;
    a.filename = std::move(filename);
    return a;
  }
  static model::ChatMessage WithFiles(const std::string& id, int64_t at, std::vector<model::Attachment> files) {
    model::ChatMessage m = PaneMessage(id, "ann", at);
    m.text.clear();
    m.attachments = std::move(files);
    return m;
  }

  void SetUp() override {
    ORVANE_WIDGET_TEST();
    using K = model::Attachment::Kind;
    configure = [this](ChatViewController::Options& o) {
      o.downloadsFolder = downloads.path();
      o.timeZone = "Europe/Berlin";
      o.downloadFinished = [this](const std::filesystem::path& p) { finished.push_back(p); };
      o.showToast = [this](const std::string& title) { toasts.push_back(title); };
    };
    seedPaneChat("chat-files",
                 {WithFiles("two", 1, {Att("p1", K::image), Att("p2", K::image)}),
                  WithFiles("doc", 2, {Att("l", K::link), Att("d", K::file, "report.pdf")}),
                  WithFiles("bad", 3, {Att("d2", K::file, "notes"), Att("x", K::file, "never.txt"),
                                       Att("d3", K::file, "after.txt")}),
                  WithFiles("txt", 4, {Att("t", K::image, "not-a-picture.png")})});
    std::filesystem::path media = core->DataDirectory();
    media /= "media";
    std::filesystem::create_directories(media);
    // Two pictures of different sizes, a document and a text that is no picture.
    picture(media / "p1.jpg", 3, 2);
    picture(media / "p2.jpg", 5, 4);
    for (const char* name : {"d.bin", "d2.bin", "d3.bin", "t.png", "t2.png"}) std::ofstream(media / name) << "bytes of " << name;
    std::ofstream(media / "h.jpg", std::ios::binary) << images::OversizedJpeg();
    core->On("media.download", [this, media](const bridge::ScriptedCore::Sent& r) -> platform::Result<std::string> {
      auto params = nlohmann::json::parse(r.params);
      std::string id = params["attachmentID"];
      if (failing.contains(id)) return platform::Fail("no such file on the service");
      for (const auto& entry : std::filesystem::directory_iterator(media)) {
        if (entry.path().stem() == id) return nlohmann::json{{"path", entry.path().string()}}.dump();
      }
      return platform::Fail("unknown attachment");
    });
    openPane();
  }
  void TearDown() override { stopPane(); }

  static void picture(const std::filesystem::path& path, int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, false, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "jpeg", nullptr, nullptr));
    g_object_unref(pixbuf);
  }
  model::ChatMessage message(const std::string& id) {
    for (const auto& m : store->messagesByThread["t1"]) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  // The attachment IDs asked for, in order.
  std::vector<std::string> asked() {
    std::vector<std::string> ids;
    for (const auto& r : core->RequestsFor("media.download")) ids.push_back(nlohmann::json::parse(r.params)["attachmentID"]);
    return ids;
  }
  std::vector<std::string> saved() {
    std::vector<std::string> names;
    for (const auto& p : finished) names.push_back(p.filename().string());
    return names;
  }
  // Whether the clipboard holds a picture.
  static bool ClipboardHasTexture(GdkClipboard* clipboard) {
    GdkContentProvider* content = gdk_clipboard_get_content(clipboard);
    GdkContentFormats* now = content ? gdk_content_provider_ref_formats(content) : nullptr;
    bool texture = now && gdk_content_formats_contain_gtype(now, GDK_TYPE_TEXTURE);
    if (now) gdk_content_formats_unref(now);
    return texture;
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(FileFixture, SavingNamesFilesAndNeverOverwrites) {
  std::ofstream(downloads.path() / "report.pdf") << "mine";
  pane->runMenuAction("saveSelectedToDownloads", {"two", "doc"});
  ASSERT_TRUE(RunUntil([&] { return finished.size() == 3; }));
  // 1'699'963'260'000 ms is 2023-11-14 13:01:00 in Berlin; the same second twice gives " 2".
  EXPECT_EQ(saved(), (std::vector<std::string>{"Photo 2023-11-14 at 13.01.00.jpg",
                                               "Photo 2023-11-14 at 13.01.00 2.jpg", "report 2.pdf"}));
  EXPECT_EQ(Read(downloads.path() / "report.pdf"), "mine");
  EXPECT_EQ(Read(downloads.path() / "report 2.pdf"), "bytes of d.bin");
  EXPECT_EQ(std::ranges::count(asked(), "l"), 0);  // the link is not downloaded
  // Each saved file is told in a toast.
  const std::string folder = downloads.path().filename().string();
  EXPECT_EQ(toasts, (std::vector<std::string>{"\u201cPhoto 2023-11-14 at 13.01.00.jpg\u201d saved to " + folder,
                                              "\u201cPhoto 2023-11-14 at 13.01.00 2.jpg\u201d saved to " + folder,
                                              "\u201creport 2.pdf\u201d saved to " + folder}));

  // Saved again, the file is here already: still copied off the main thread.
  pane->runMenuAction("saveToDownloads", {"doc"});
  EXPECT_EQ(finished.size(), 3u) << "copied on the main thread";
  ASSERT_TRUE(RunUntil([&] { return finished.size() == 4; }));
  EXPECT_EQ(Read(finished.back()), "bytes of d.bin");
}

TEST_F(FileFixture, AFailedDownloadEndsTheRunAndKeepsWhatWasSaved) {
  failing = {"x"};
  pane->runMenuAction("saveToDownloads", {"bad"});
  AdwMessageDialog* alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_STREQ(adw_message_dialog_get_heading(alert), "The attachment couldn't be saved.");
  EXPECT_STREQ(adw_message_dialog_get_body(alert), "no such file on the service");
  EXPECT_EQ(saved(), (std::vector<std::string>{"notes"}));
  EXPECT_EQ(toasts, (std::vector<std::string>{"\u201cnotes\u201d saved to " + downloads.path().filename().string()}));
  EXPECT_FALSE(std::filesystem::exists(downloads.path() / "after.txt"));
  EXPECT_EQ(std::ranges::count(asked(), "d3"), 0);
}

TEST_F(FileFixture, CopyingPictures) {
  GdkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(pane->widget().gobj()));
  auto formats = [&] {
    GdkContentProvider* content = gdk_clipboard_get_content(clipboard);
    return content ? gdk_content_provider_ref_formats(content) : nullptr;
  };
  auto textureWidth = [&]() -> int {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GDK_TYPE_TEXTURE);
    int width = 0;
    if (gdk_content_provider_get_value(gdk_clipboard_get_content(clipboard), &value, nullptr)) {
      width = gdk_texture_get_width(GDK_TEXTURE(g_value_get_object(&value)));
    }
    g_value_unset(&value);
    return width;
  };

  auto hasTexture = [&] {
    GdkContentFormats* now = formats();
    bool texture = now && gdk_content_formats_contain_gtype(now, GDK_TYPE_TEXTURE);
    if (now) gdk_content_formats_unref(now);
    return texture;
  };
  // Two pictures: the first as a texture, and both files.
  gdk_clipboard_set_text(clipboard, "before");
  pane->copyImages({message("two")});
  ASSERT_TRUE(RunUntil(hasTexture));
  GdkContentFormats* f = formats();
  EXPECT_TRUE(gdk_content_formats_contain_gtype(f, GDK_TYPE_TEXTURE));
  EXPECT_TRUE(gdk_content_formats_contain_gtype(f, GDK_TYPE_FILE_LIST));
  gdk_content_formats_unref(f);
  EXPECT_EQ(textureWidth(), 3);  // the first picture
  GValue files = G_VALUE_INIT;
  g_value_init(&files, GDK_TYPE_FILE_LIST);
  ASSERT_TRUE(gdk_content_provider_get_value(gdk_clipboard_get_content(clipboard), &files, nullptr));
  GSList* list = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(&files)));
  std::vector<std::string> names;
  for (GSList* l = list; l; l = l->next) {
    char* base = g_file_get_basename(G_FILE(l->data));
    names.push_back(base);
    g_free(base);
  }
  g_slist_free(list);
  g_value_unset(&files);
  EXPECT_EQ(names, (std::vector<std::string>{"p1.jpg", "p2.jpg"}));

  // Ctrl+C on a message without text copies its pictures: one texture, no file list.
  model::ChatMessage one = message("two");
  one.attachments.pop_back();
  gdk_clipboard_set_text(clipboard, "before");
  pane->copyMessages({one});
  // Its file is here already (downloaded above): still decoded off the main thread.
  EXPECT_FALSE(hasTexture()) << "decoded on the main thread";
  ASSERT_TRUE(RunUntil(hasTexture));
  f = formats();
  EXPECT_FALSE(gdk_content_formats_contain_gtype(f, GDK_TYPE_FILE_LIST));
  gdk_content_formats_unref(f);
  EXPECT_EQ(textureWidth(), 3);

  // A file that is no picture is left out: with none left the clipboard keeps what it had.
  gdk_clipboard_set_text(clipboard, "kept");
  model::ChatMessage text = message("txt");
  text.attachments[0].id = "t2";  // not downloaded by its cell yet
  pane->copyImages({text});
  ASSERT_TRUE(RunUntil([&] { return std::ranges::count(asked(), "t2") == 1; }));
  Drain();
  EXPECT_EQ(ClipboardText(pane->widget()), "kept");

  // A picture whose header states more pixels than the decoding bound is left out too.
  model::ChatMessage oversized = message("txt");
  oversized.attachments[0].id = "h";
  pane->copyImages({oversized});
  ASSERT_TRUE(RunUntil([&] { return std::ranges::count(asked(), "h") == 1; }));
  Drain();
  EXPECT_EQ(ClipboardText(pane->widget()), "kept");

  // A failed download shows its error and leaves the clipboard alone.
  failing = {"p3"};
  model::ChatMessage broken = message("two");
  broken.attachments[1].id = "p3";
  pane->copyImages({broken});
  AdwMessageDialog* alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_STREQ(adw_message_dialog_get_heading(alert), "The pictures couldn't be copied.");
  EXPECT_STREQ(adw_message_dialog_get_body(alert), "no such file on the service");
  EXPECT_EQ(ClipboardText(pane->widget()), "kept");
}

// Whether a picture to copy or a file to save is here is found on the
// pictures' load threads, not as the action is taken: with the one load
// thread held until after the action, a file written meanwhile is copied
// and saved as it is, and nothing is downloaded.
TEST_F(FileFixture, FilesToCopyAndSaveAreLookedForOnTheLoadThreads) {
  images::ImageCacheOptions oneThread;
  oneThread.workerThreads = 1;
  images::ImageCache held{oneThread};
  configure = [&](ChatViewController::Options& o) {
    o.downloadsFolder = downloads.path();
    o.downloadFinished = [this](const std::filesystem::path& p) { finished.push_back(p); };
    o.imageCache = &held;
  };
  stopPane();
  using K = model::Attachment::Kind;
  model::Attachment later = Att("q1", K::image);
  model::Attachment doc = Att("q2", K::file, "later.pdf");
  seedPaneChat("chat-files-later", {WithFiles("pic", 1, {later}), WithFiles("doc", 2, {doc})});
  const std::filesystem::path media = std::filesystem::path(core->DataDirectory()) / "media";
  std::filesystem::create_directories(media);
  store->messagesByThread["t1"][0].attachments[0].localPath = (media / "later.jpg").string();
  store->messagesByThread["t1"][1].attachments[0].localPath = (media / "later.pdf").string();
  core->On("media.download", [](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
    return platform::Fail("no such file on the service");
  });
  openPane();
  GdkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(pane->widget().gobj()));
  gdk_clipboard_set_text(clipboard, "before");

  Drain();
  const auto askedBefore = asked();  // by the tile, whose file was not there yet
  std::promise<void> open;
  auto opened = open.get_future().share();
  auto holding = held.readOffMain([opened] {
    opened.wait();
    return images::Texture();
  });
  pane->copyImages({message("pic")});
  pane->runMenuAction("saveToDownloads", {"doc"});
  Drain();
  picture(media / "later.jpg", 6, 5);
  std::ofstream(media / "later.pdf") << "%PDF";
  open.set_value();

  ASSERT_TRUE(RunUntil([&] { return ClipboardHasTexture(clipboard); }));
  ASSERT_TRUE(RunUntil([&] { return finished.size() == 1; }));
  EXPECT_EQ(Read(finished[0]), "%PDF");
  EXPECT_EQ(asked(), askedBefore);
  EXPECT_EQ(alertCount(), 0u);
}

// Whether the file the core downloaded lies inside the data folders is
// found on the load threads too: with the one load thread held from the
// download's answer on, a link the answer named is replaced by the file
// before it is looked at, and the picture is copied.
TEST_F(FileFixture, ADownloadedFileIsCheckedOnTheLoadThreads) {
  images::ImageCacheOptions oneThread;
  oneThread.workerThreads = 1;
  images::ImageCache held{oneThread};
  configure = [&](ChatViewController::Options& o) { o.imageCache = &held; };
  stopPane();
  seedPaneChat("chat-files-answer", {WithFiles("pic", 1, {Att("q3", model::Attachment::Kind::image)})});
  const std::filesystem::path media = std::filesystem::path(core->DataDirectory()) / "media";
  std::filesystem::create_directories(media);
  testkit::TempDir elsewhere;
  picture(elsewhere.path() / "out.jpg", 4, 4);
  std::filesystem::create_symlink(elsewhere.path() / "out.jpg", media / "q3.jpg");
  std::promise<void> open;
  auto opened = open.get_future().share();
  std::optional<platform::mainloop::Task<images::Texture>> holding;
  bool copying = false;
  core->On("media.download", [&](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
    // The tile's download stays unanswered; the copy's holds the load thread.
    if (!copying) return platform::Fail("not yet");
    holding = held.readOffMain([opened] {
      opened.wait();
      return images::Texture();
    });
    return nlohmann::json{{"path", (media / "q3.jpg").string()}}.dump();
  });
  openPane();
  Drain();
  GdkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(pane->widget().gobj()));
  gdk_clipboard_set_text(clipboard, "before");
  copying = true;
  pane->copyImages({message("pic")});
  ASSERT_TRUE(RunUntil([&] { return holding.has_value(); }));
  Drain();
  std::filesystem::remove(media / "q3.jpg");
  picture(media / "q3.jpg", 7, 3);
  open.set_value();
  ASSERT_TRUE(RunUntil([&] { return ClipboardHasTexture(clipboard); }));
  EXPECT_EQ(alertCount(), 0u);
}

// The Downloads folder the desktop names, else the XDG default in the home
// folder; with no user-dirs.dirs at all GLib names none, and that default is used.
TEST(DownloadsFolder, TheDesktopsElseTheXDGDefault) {
  EXPECT_EQ(downloadsFolderOr("/data/Saved", "/home/ann"), std::filesystem::path("/data/Saved"));
  EXPECT_EQ(downloadsFolderOr(nullptr, "/home/ann"), std::filesystem::path("/home/ann/Downloads"));
  EXPECT_EQ(downloadsFolderOr("", "/home/ann"), std::filesystem::path("/home/ann/Downloads"));
  testkit::TempDir config;
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(defaultDownloadsFolder(), std::filesystem::path(g_get_home_dir()) / "Downloads");
}

// Saving into a Downloads folder that is not there makes it (with the
// user's umask) and saves; one that cannot be made is told, naming the folder
// and why, and nothing is downloaded.
TEST_F(FileFixture, AMissingDownloadsFolderIsMadeAndOneThatCantBeIsTold) {
  const std::filesystem::path fresh = downloads.path() / "home" / "Downloads";
  configure = [&](ChatViewController::Options& o) {
    o.downloadsFolder = fresh;
    o.downloadFinished = [this](const std::filesystem::path& p) { finished.push_back(p); };
  };
  stopPane();
  seedPaneChat("chat-files-missing", {WithFiles("doc", 2, {Att("d", model::Attachment::Kind::file, "report.pdf")})});
  std::filesystem::path media = std::filesystem::path(core->DataDirectory()) / "media";
  std::filesystem::create_directories(media);
  std::ofstream(media / "d.bin") << "bytes";
  core->Answer("media.download", nlohmann::json{{"path", (media / "d.bin").string()}}.dump());
  openPane();
  const mode_t mask = ::umask(0);
  ::umask(mask);
  pane->runMenuAction("saveToDownloads", {"doc"});
  ASSERT_TRUE(RunUntil([&] { return finished.size() == 1; }));
  EXPECT_EQ(finished[0], fresh / "report.pdf");
  auto perms = std::filesystem::status(fresh).permissions();
  EXPECT_EQ(static_cast<mode_t>(perms) & 0777, 0777 & ~mask);
  EXPECT_EQ(alertCount(), 0u);

  // A file stands where the folder should be: the folder can't be made.
  const std::filesystem::path blocked = downloads.path() / "blocked";
  std::ofstream(blocked) << "not a folder";
  stopPane();
  configure = [&](ChatViewController::Options& o) { o.downloadsFolder = blocked / "Downloads"; };
  seedPaneChat("chat-files-blocked", {WithFiles("doc", 2, {Att("d", model::Attachment::Kind::file, "report.pdf")})});
  openPane();
  pane->runMenuAction("saveToDownloads", {"doc"});
  AdwMessageDialog* alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(std::string(adw_message_dialog_get_heading(alert)),
            "The attachment couldn't be saved to " + (blocked / "Downloads").string() + ".");
  EXPECT_EQ(std::string(adw_message_dialog_get_body(alert)),
            "can't make the folder " + (blocked / "Downloads").string() + ": Not a directory");
  EXPECT_TRUE(core->RequestsFor("media.download").empty());
}

// A folder that is there but refuses the file: the alert names the folder
// and gives the reason.
TEST_F(FileFixture, ASaveThatFailsSaysWhereAndWhy) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  std::filesystem::permissions(downloads.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  pane->runMenuAction("saveToDownloads", {"doc"});
  AdwMessageDialog* alert = waitForAlert();
  std::filesystem::permissions(downloads.path(), std::filesystem::perms::owner_all);
  ASSERT_TRUE(alert);
  EXPECT_EQ(std::string(adw_message_dialog_get_heading(alert)),
            "The attachment couldn't be saved to " + downloads.path().string() + ".");
  EXPECT_NE(std::string(adw_message_dialog_get_body(alert)).find("Permission denied"), std::string::npos);
  EXPECT_TRUE(finished.empty());
}

// Every action that asks the core, failing each way a request can fail: the
// heading is the action's own sentence, the body what went wrong; the
// decoder's and the core's words never make the heading. A failure that may
// pass offers Try Again where the action can be repeated, and Try Again asks
// the core again.
struct FailureFixture : ::testing::Test, testing::ScriptedPane {
  void SetUp() override { ORVANE_WIDGET_TEST(); }
  void TearDown() override { stopPane(); }
};

TEST_F(FailureFixture, EachActionTellsEachKindOfFailure) {
  enum class Way { decode, timeOut, notConnected, refused };
  struct Action {
    const char* name;
    const char* method;
    std::string heading;
    bool canRetry;
    std::string undecodable;  // the decoder's text for an answer of {"size":1}
  };
  const std::vector<Action> actions = {
      {"copy the picture", "media.download", "The picture couldn't be copied.", true, "result.path: key missing"},
      {"save to Downloads", "media.download", "The attachment couldn't be saved.", false, "result.path: key missing"},
      {"open the attachment", "media.download", "The attachment couldn't be opened.", true, "result.path: key missing"},
      {"message the sender", "threads.open", "The chat couldn't be opened.", true, "result.id: key missing"},
  };
  struct Kind {
    Way way;
    const char* name;
  } kinds[] = {{Way::decode, "decode"}, {Way::timeOut, "no answer"}, {Way::notConnected, "not connected"},
               {Way::refused, "refused"}};
  testkit::TempDir saved;
  configure = [&](ChatViewController::Options& o) { o.downloadsFolder = saved.path(); };
  model::Attachment picture;
  picture.id = "p";
  picture.kind = model::Attachment::Kind::image;
  model::Attachment doc;
  doc.id = "d";
  doc.kind = model::Attachment::Kind::file;
  doc.filename = "report.pdf";
  for (const auto& kind : kinds) {
    for (const auto& action : actions) {
      SCOPED_TRACE(std::string(action.name) + ", " + kind.name);
      model::ChatMessage pic = PaneMessage("pic", "ann", 1);
      pic.attachments = {picture};
      model::ChatMessage file = PaneMessage("doc", "ann", 2);
      file.attachments = {doc};
      startPane("chat-failures", {pic, file});
      auto failWith = [&](const std::string& text) {
        core->On(action.method, [text](const auto&) -> platform::Result<std::string> { return platform::Fail(text); });
      };
      std::string body;
      switch (kind.way) {
        case Way::decode:
          core->Answer(action.method, R"({"size":1})");
          body = "Orvane couldn't read the answer it got (" + action.undecodable + ").";
          break;
        case Way::timeOut:  // nothing answers
          body = "Zedadorad didn't answer in time. Try again in a moment.";
          break;
        case Way::notConnected:
          failWith("not connected");
          body = "Orvane isn't connected to Zedadorad. Check your internet connection, then try again.";
          break;
        case Way::refused:
          failWith("This person isn't available on Zedadorad.");
          body = "This person isn't available on Zedadorad.";
          break;
      }
      const std::string_view name = action.name;
      // Saving asks only once its folder is made off the main thread: the
      // request is waited for as the one after those asked already.
      const size_t askedBefore = core->RequestsFor(action.method).size();
      if (name == "copy the picture") {
        pane->copyImages({pic});
      } else if (name == "save to Downloads") {
        pane->runMenuAction("saveToDownloads", {"doc"});
      } else if (name == "open the attachment") {
        pane->attachmentOpener().openAttachment(doc, file);
      } else {
        pane->runMenuAction("messageSender", {"pic"});
      }
      ASSERT_TRUE(RunUntil([&] { return core->RequestsFor(action.method).size() > askedBefore; }));
      if (kind.way == Way::timeOut) env.advance(bridge::kRequestLimit);
      AdwMessageDialog* alert = waitForAlert();
      ASSERT_TRUE(alert);
      const std::string heading = adw_message_dialog_get_heading(alert);
      EXPECT_EQ(heading, action.heading);
      EXPECT_EQ(std::string(adw_message_dialog_get_body(alert)), body);
      for (const char* decoderWords : {"key missing", "expected", "wrong type", "value null", "not a case"}) {
        EXPECT_EQ(heading.find(decoderWords), std::string::npos) << decoderWords;
      }
      const bool mayPass = kind.way == Way::timeOut || kind.way == Way::notConnected;
      const bool offered = adw_message_dialog_has_response(alert, widgets::kTryAgainResponse);
      EXPECT_EQ(offered, mayPass && action.canRetry);
      if (offered) {
        const size_t asked = core->RequestsFor(action.method).size();
        adw_message_dialog_response(alert, widgets::kTryAgainResponse);
        ASSERT_TRUE(RunUntil([&] { return core->RequestsFor(action.method).size() == asked + 1; }));
      }
      stopPane();
    }
  }
}

}  // namespace
}  // namespace app::chat
