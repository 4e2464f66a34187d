#include "app/main/app_delegate.h"

#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include "app/mainwindow/chat_window.h"
#include "app/mainwindow/main_window.h"
#include "app/store/chat_store.h"

namespace app::main {

using platform::mainloop::Task;

AppDelegate::AppDelegate(Options options) : options_(std::move(options)) {}

AppDelegate::~AppDelegate() {
  *alive_ = false;
  cancellables_.clear();
}

void AppDelegate::didFinishLaunching() {
  if (options_.buildMainMenu) options_.buildMainMenu();
  options_.accounts->cleanUpAccountData();
  spotlightTarget_ = options_.accounts->takeChatToOpen();
  std::weak_ptr<bool> alive = alive_;
  cancellables_.push_back(options_.store->changes.Subscribe([this, alive](const store::ChatStore::Change& change) {
    if (alive.expired() || change.kind != store::ChatStore::Change::Kind::connection) return;
    applyConnectionState();
  }));
  if (options_.startCore) options_.startCore();
  if (options_.demoMode) {
    if (options_.startDemoDirector) options_.startDemoDirector();
    return;
  }
  if (options_.startServices) options_.startServices();
}

void AppDelegate::show(Gtk::Window& window, bool quiet) {
  if (options_.application && !window.get_application()) options_.application->add_window(window);
  if (quiet) {
    // Shown without asking the desktop for focus.
    window.set_visible(true);
  } else {
    window.present();
  }
  if (onWindowShown) onWindowShown(window);
}

void AppDelegate::applyConnectionState() {
  store::ChatStore& store = *options_.store;
  if (store.connectionState != model::ConnectionState::loggedOut) {
    closeLoginWindow();
    if (!main_) {
      main_ = options_.makeMainWindow();
      show(main_->window(), options_.quietLaunch);
    }
    if (store.account && !options_.demoMode) options_.accounts->recordSignedInAccount(*store.account);
    if (didLoadConversations_) return;
    didLoadConversations_ = true;
    loadChatsAfterLogin().Detach();
    return;
  }
  didLoadConversations_ = false;
  options_.chatWindows->closeAll();
  closeMainWindow();
  showLoginWindow();
}

Task<> AppDelegate::loadChatsAfterLogin() {
  std::weak_ptr<bool> alive = alive_;
  ++chatListLoads_;
  auto load = options_.store->loadChatList();
  co_await load;
  if (alive.expired() || options_.demoMode) co_return;
  if (!spotlightTarget_) co_return;
  shell::ChatToOpen target = std::move(*spotlightTarget_);
  spotlightTarget_.reset();
  if (main_) main_->openConversation(target.threadID, target.messageID);
}

void AppDelegate::showLoginWindow() {
  if (!login_) {
    std::weak_ptr<bool> alive = alive_;
    login_ = options_.makeLoginWindow([this, alive](const Cookies& cookies) {
      if (!alive.expired()) logIn(cookies);
    });
  }
  // Shown at every call, also when it exists already; GTK 4 leaves placing
  // it (centred on the screen) to the desktop.
  show(login_->window(), options_.quietLaunch);
}

void AppDelegate::logIn(const Cookies& cookies) {
  if (auto user = cookies.find("c_user"); user != cookies.end()) {
    if (auto other = options_.accounts->otherAccount(user->second)) {
      auto switched = options_.accounts->switchToAccount(other->key, std::nullopt);
      platform::IgnoreError(std::move(switched), "a stored account's key is valid; nothing to report otherwise");
      return;
    }
  }
  std::weak_ptr<bool> alive = alive_;
  [](AppDelegate* self, std::weak_ptr<bool> alive, Cookies cookies) -> Task<> {
    auto login = self->options_.store->login(std::move(cookies));
    auto outcome = co_await login;
    if (outcome || alive.expired() || !self->login_) co_return;
    self->login_->setDidSubmit(false);
    self->login_->setStatus("Login failed: " + outcome.error().Text(), true);
  }(this, alive, cookies)
                                                                  .Detach();
}

void AppDelegate::closeMainWindow() {
  if (!main_) return;
  main_->window().set_visible(false);
  main_.reset();
}

void AppDelegate::closeLoginWindow() {
  if (!login_) return;
  login_->window().set_visible(false);
  login_.reset();
}

}  // namespace app::main
