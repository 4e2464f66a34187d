// What the store, the conversation list and the chat views read of the web
// importers, as the application hands them over: the history importer behind
// the store's paging, the list's restore banner and the chat view's rows and
// progress line; the chat-list importer behind the list's loading row and the
// chat view's reads of the web chat list; the theme reader behind the chat
// view's theme. The store and the chat views' services exist before the
// importers (the importers need the store and the page) and forward once
// attached. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/chat/chat_ports.h"
#include "app/sidebar/conversation_list.h"
#include "app/store/services.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"

namespace platform::defaults {
class Defaults;
}
namespace platform::mainloop {
class Env;
}
namespace app::images {
class AvatarImages;
}
namespace app::store {
class ChatStore;
}
namespace app::web {
class ActivityWindowController;
class WebChatImporter;
class WebHistoryImporter;
class WebThemeReader;
}  // namespace app::web

namespace app::main {

// The store's view of the history importer: nothing pending until attached.
class StoreHistoryImporter : public store::HistoryImporter {
 public:
  void attach(web::WebHistoryImporter* importer) { importer_ = importer; }
  bool isPending(const std::string& threadID) const override;
  bool canImportEarlier(const std::string& threadID) const override;
  void forgetThread(const std::string& threadID) override;

 private:
  web::WebHistoryImporter* importer_ = nullptr;
};

// The chat views' web services.
class AppWebServices : public chat::ChatWebServices {
 public:
  // From now on the history importer's state changes reach the chat views
  // through onStateChange and its broadcasts through `activity`.
  void attach(web::WebHistoryImporter* history, web::WebChatImporter* chatList, web::WebThemeReader* themes);

  bool isPending(const std::string& threadID) const override;
  bool canImportEarlier(const std::string& threadID) const override;
  void importEarlier(const std::string& threadID) override;
  bool needsRestore(const std::string& threadID) const override;
  void chatOpened(const std::string& threadID) override;
  void chatClosed(const std::string& threadID) override;
  std::optional<double> firstReadProgress(const std::string& threadID) const override;
  platform::mainloop::Task<> runNow(int target) override;
  platform::mainloop::Task<> readTheme(const std::string& threadID) override;

 private:
  web::WebHistoryImporter* history_ = nullptr;
  web::WebChatImporter* chatList_ = nullptr;
  web::WebThemeReader* themes_ = nullptr;
  platform::mainloop::Subscription historyActivity_;
};

// The conversation list's view of both importers: the chat-list importer's
// listed chats and loading, the history importer's restore state; either
// importer's broadcast is the list's activity change.
class AppWebImporters : public sidebar::WebImporters {
 public:
  AppWebImporters(web::WebChatImporter& chatList, web::WebHistoryImporter& history);
  int64_t listedChats() const override;
  bool isLoadingMoreChats() const override;
  void loadMoreChats() override;
  bool isRestoreNeeded() const override;

 private:
  web::WebChatImporter& chatList_;
  web::WebHistoryImporter& history_;
  platform::mainloop::Subscription listed_, chatListActivity_, historyActivity_;
};

// The Activity window over both importers: the chat-list importer's items
// before the history importer's, refreshed at either one's broadcast; the
// rows' chats from the store; a double click opens the chat with `openChat`.
struct ActivityWindowParts {
  web::WebChatImporter* chatList = nullptr;  // required
  web::WebHistoryImporter* history = nullptr;  // required
  store::ChatStore* store = nullptr;  // required
  std::function<void(const std::string&)> openChat;
  platform::defaults::Defaults* defaults = nullptr;  // required: keeps the window's size
  images::AvatarImages* images = nullptr;            // required: the rows' pictures
};
std::unique_ptr<web::ActivityWindowController> MakeActivityWindow(platform::mainloop::Env& env,
                                                                  ActivityWindowParts parts);

}  // namespace app::main
