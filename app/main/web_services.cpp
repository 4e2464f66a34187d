/*
 * Passes calls from the store, the chat views and the conversation list on to the web importers,
 * and the importers' broadcasts back. The two classes with an attach hold plain pointers that are
 * null until then, and check them on each call, answering false, nothing or a task that does
 * nothing. AppWebImporters takes references instead, so both importers must exist before it and
 * outlive it. MakeActivityWindow joins both importers' items for one window.
 */
#include "app/main/web_services.h"

#include "app/store/chat_store.h"
#include "app/text/date_texts.h"
#include "app/web/activity_window.h"
#include "app/web/web_chat_importer.h"
#include "app/web/web_history_importer.h"
#include "app/web/web_theme_reader.h"

namespace app::main {

using platform::mainloop::Task;

namespace {
// Gives runNow and readTheme a task to return when nothing is attached, so their callers can await
// the result either way.
Task<> Nothing() { co_return; }
}  // namespace

bool StoreHistoryImporter::isPending(const std::string& threadID) const {
  return importer_ && importer_->isPending(threadID);
}

bool StoreHistoryImporter::canImportEarlier(const std::string& threadID) const {
  return importer_ && importer_->canImportEarlier(threadID);
}

void StoreHistoryImporter::forgetThread(const std::string& threadID) {
  if (importer_) importer_->forgetThread(threadID);
}

void AppWebServices::attach(web::WebHistoryImporter* history, web::WebChatImporter* chatList,
                            web::WebThemeReader* themes) {
  history_ = history;
  chatList_ = chatList;
  themes_ = themes;
  // The earlier subscription goes first, so that attaching again, or attaching null, stops the
  // previous importer's broadcasts from reaching activity.
  historyActivity_.Cancel();
  if (!history_) return;
  // The chat views set this object's onStateChange; the importer calls it through this.
  history_->onStateChange = [this](const std::string& threadID) {
    // Looked up at each call, so the chat views may set or replace onStateChange after attach.
    if (onStateChange) onStateChange(threadID);
  };
  historyActivity_ = history_->activityChanged.Subscribe([this] { activity.Publish(); });
}

bool AppWebServices::isPending(const std::string& threadID) const { return history_ && history_->isPending(threadID); }

bool AppWebServices::canImportEarlier(const std::string& threadID) const {
  return history_ && history_->canImportEarlier(threadID);
}

void AppWebServices::importEarlier(const std::string& threadID) {
  if (history_) history_->importEarlier(threadID);
}

bool AppWebServices::needsRestore(const std::string& threadID) const {
  return history_ && history_->needsRestore().contains(threadID);
}

void AppWebServices::chatOpened(const std::string& threadID) {
  if (history_) history_->chatOpened(threadID);
}

void AppWebServices::chatClosed(const std::string& threadID) {
  if (history_) history_->chatLeft(threadID);
}

std::optional<double> AppWebServices::firstReadProgress(const std::string& threadID) const {
  return history_ ? history_->firstReadProgress(threadID) : std::nullopt;
}

Task<> AppWebServices::runNow(int target) { return chatList_ ? chatList_->runNow(target) : Nothing(); }

Task<> AppWebServices::readTheme(const std::string& threadID) {
  return themes_ ? themes_->read(threadID) : Nothing();
}

AppWebImporters::AppWebImporters(web::WebChatImporter& chatList, web::WebHistoryImporter& history)
    : chatList_(chatList), history_(history) {
  listed_ = chatList_.listedChatsChanged.Subscribe([this] { listedChatsChanged.Publish(); });
  // Two sources feed one subject: a listener to activityChanged can't tell which importer changed
  // and has to read the state again.
  chatListActivity_ = chatList_.activityChanged.Subscribe([this] { activityChanged.Publish(); });
  historyActivity_ = history_.activityChanged.Subscribe([this] { activityChanged.Publish(); });
}

int64_t AppWebImporters::listedChats() const { return chatList_.listedChats(); }

// Loading that the importer reports counts only while it also has a stage.
bool AppWebImporters::isLoadingMoreChats() const { return chatList_.stage().has_value() && chatList_.isLoadingMore(); }

void AppWebImporters::loadMoreChats() { chatList_.loadMore(); }

bool AppWebImporters::isRestoreNeeded() const { return history_.isRestoreNeeded(); }

std::unique_ptr<web::ActivityWindowController> MakeActivityWindow(platform::mainloop::Env& env, ActivityWindowParts parts) {
  web::ActivityWindowController::Options o;
  // The pointers are copied out of parts, which is gone once this returns while the window goes on
  // calling; the objects behind them must outlive the window.
  o.items = [chatList = parts.chatList, history = parts.history] {
    auto items = chatList->activityItems();
    auto more = history->activityItems();
    items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return items;
  };
  o.changes = {&parts.chatList->activityChanged, &parts.history->activityChanged};
  o.conversation = [store = parts.store](const std::string& id) { return store->conversation(id); };
  o.openChat = std::move(parts.openChat);
  o.defaults = parts.defaults;
  o.dates = &text::DateTexts::Shared();
  o.images = parts.images;
  return std::make_unique<web::ActivityWindowController>(env, std::move(o));
}

}  // namespace app::main
