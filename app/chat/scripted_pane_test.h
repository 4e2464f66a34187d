// A chat pane in a window of its own over the real store on a scripted core:
// the group "t1" of "me" with "ann" and "bob" and a few messages, timers the
// test moves, a composer that records what the pane asks of it, and the
// error bell counted. Tests answer the core's requests themselves.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/cells/link_previews.h"
#include "app/cells/map_snapshots.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/testing/memory_services.h"
#include "app/chat/testing/plain_composer.h"
#include "app/chat/testing/recording_viewer.h"
#include "app/images/image_cache.h"
#include "app/images/testing/no_pictures.h"
#include "app/store/scripted_store_test.h"
#include "app/text/date_texts.h"
#include "platform/mainloop/env.h"
#include "platform/ui/input_activity.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::chat::testing {

// The plain composer, keeping the files the pane hands it.
class RecordingComposer : public PlainComposer {
 public:
  using PlainComposer::PlainComposer;
  std::vector<std::vector<std::filesystem::path>> inserted;
  void insertFiles(const std::vector<std::filesystem::path>& files) override { inserted.push_back(files); }
};

inline model::Participant PanePerson(const std::string& id) {
  model::Participant p;
  p.id = id;
  p.name = "Name of " + id;
  return p;
}

inline model::ChatMessage PaneMessage(const std::string& id, const std::string& sender, int64_t at) {
  model::ChatMessage m;
  m.id = id;
  m.threadID = "t1";
  m.senderID = sender;
  m.isFromMe = sender == "me";
  m.text = "text of " + id;
  m.timestamp = 1'699'963'200'000 + at * 60'000;
  return m;
}

// Link previews over `images` with no disk cache, as the process's are before the application sets them up.
inline cells::LinkPreviewsOptions PaneLinkPreviews(images::ImageCache& images) {
  cells::LinkPreviewsOptions o;
  o.images = &images;
  return o;
}

struct ScriptedPane : store::ScriptedChatStore {
  // The time of the pane, the store and the bridge, from now on; their timers
  // move only when a test advances them.
  platform::mainloop::FakeEnv env{std::chrono::system_clock::now()};
  // The store's folders, this test's own: tests run side by side in separate
  // processes, and a folder under the shared temporary one let a test's
  // set-up rewrite files another test was copying.
  testkit::TempDir dataRoot{"orvane-pane"};
  platform::ui::InputActivity input;
  MemoryChatWebServices web;
  MemoryNotifier notifier;
  RecordingMediaViewer mediaViewer;
  RecordingFilePreviewer filePreviewer;
  images::NoPictures pictures;
  images::ImageCache attachmentPictures{images::ImageCacheOptions{}};  // no disk tier, no local files
  cells::LinkPreviews linkPreviews{PaneLinkPreviews(attachmentPictures)};  // no disk cache
  platform::mainloop::LoopEnv mapsEnv;  // the maps draw on idle turns of the main loop
  cells::MapSnapshots mapSnapshots{mapsEnv, std::filesystem::path()};
  compose::Drafts drafts;
  int bells = 0;
  RecordingComposer* composer = nullptr;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<ChatViewController> pane;
  // Changes the pane's options before openPane makes it.
  std::function<void(ChatViewController::Options&)> configure;
  // Changes the bridge's options before seedPaneChat makes it.
  std::function<void(bridge::CoreBridge::Options&)> configureBridge;

  // The chat "t1" with its messages, shown in the pane.
  void startPane(const std::string& folder, std::vector<model::ChatMessage> messages,
                 std::function<void(model::Conversation&)> change = {}) {
    seedPaneChat(folder, std::move(messages), false, std::move(change));
    openPane();
  }

  // The chat "t1" with its messages in the store, nothing shown yet;
  // `hasMore`: there is older history to page in.
  void seedPaneChat(const std::string& folder, std::vector<model::ChatMessage> messages, bool hasMore = false,
                    std::function<void(model::Conversation&)> change = {}) {
    StartScriptedStore({dataRoot.path() / folder, configureBridge, {}, &env});
    model::Account me;
    me.id = "me";
    store->account = me;
    model::Conversation c;
    c.id = "t1";
    c.name = "Group";
    c.isGroup = true;
    c.participants = {PanePerson("me"), PanePerson("ann"), PanePerson("bob")};
    if (change) change(c);
    store->conversationsByID["t1"] = c;
    store->messagesByThread["t1"] = std::move(messages);
    store->hasMoreHistoryByThread["t1"] = hasMore;
  }

  // What every pane of the fixture shares: the store, the stand-ins, the
  // timers (no composer; each composer takes the shared drafts).
  ChatViewController::Options paneOptions() {
    ChatViewController::Options o;
    o.store = store.get();
    o.images = &pictures;
    o.imageCache = &attachmentPictures;
    o.linkPreviews = &linkPreviews;
    o.mapSnapshots = &mapSnapshots;
    o.dateTexts = &app::text::DateTexts::Shared();
    o.mediaViewer = &mediaViewer;
    o.filePreviewer = &filePreviewer;
    o.web = &web;
    o.notifier = &notifier;
    o.input = &input;
    o.windowIsActive = [](GtkWindow*) { return false; };
    o.errorBell = [this] { ++bells; };
    return o;
  }

  // The pane showing "t1" in a window of its own, 600 wide and `height` high.
  void openPane(int height = 500) {
    ChatViewController::Options o = paneOptions();
    auto recording = std::make_unique<RecordingComposer>(drafts);
    composer = recording.get();
    o.composer = std::move(recording);
    if (configure) configure(o);
    pane = std::make_unique<ChatViewController>(env, std::move(o));
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(600, height);
    window->set_child(pane->widget());
    pane->showThread("t1");
    window->present();
    ASSERT_TRUE(testkit::RunUntil([&] { return !pane->openingThread; }));
    testkit::Drain();
  }

  void stopPane() {
    if (window) window->unset_child();
    pane.reset();
    window.reset();
    // Alerts the test left open.
    GListModel* tops = gtk_window_get_toplevels();
    std::vector<GtkWindow*> dialogs;
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
      auto* w = static_cast<GtkWindow*>(g_list_model_get_item(tops, i));
      if (ADW_IS_MESSAGE_DIALOG(w)) dialogs.push_back(w);
      g_object_unref(w);
    }
    for (auto* d : dialogs) gtk_window_destroy(d);
    testkit::Drain();
    StopScriptedStore();
  }

  // The params of every request for `method`, in order.
  std::vector<std::string> paramsOf(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : core->RequestsFor(method)) out.push_back(r.params);
    return out;
  }

  // The alert on screen (the newest), waiting for it.
  AdwMessageDialog* waitForAlert() {
    AdwMessageDialog* found = nullptr;
    testkit::RunUntil([&] {
      GListModel* tops = gtk_window_get_toplevels();
      for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
        if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) found = ADW_MESSAGE_DIALOG(w);
        g_object_unref(w);
      }
      return found != nullptr;
    });
    return found;
  }
  // The alerts on screen now.
  size_t alertCount() {
    size_t n = 0;
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
      auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
      if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) ++n;
      g_object_unref(w);
    }
    return n;
  }
  void closeAlerts() {
    while (auto* a = alertCount() ? waitForAlert() : nullptr) gtk_window_destroy(GTK_WINDOW(a));
    testkit::Drain();
  }
};

}  // namespace app::chat::testing
