/*
 * Keeps one window per chat and runs each from the store's state. The registry creates or presents
 * a window; its controller builds the header, the optional chat pane and the "win" actions, then
 * redraws the header on store changes and once a minute. Closing goes through onClosed, which
 * releases the pane, saves the frame, stops the callbacks and hands the controller back to the
 * registry. The registry frees it in a later idle turn, because the close may have started inside
 * one of the controller's own handlers.
 */
#include "app/mainwindow/chat_window.h"

#include <giomm/simpleactiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include "app/widgets/avatar_view.h"
#include "app/mainwindow/chat_header_view.h"
#include "app/mainwindow/chat_texts.h"
#include "app/mainwindow/chat_pane.h"
#include "app/mainwindow/pane_header_bar.h"
#include "app/mainwindow/window_rules.h"
#include "app/store/chat_store.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/subject.h"
#include "platform/ui/adw_window.h"

namespace app::mainwindow {

using store::ChatStore;

namespace {

// The array size has to change with the list: one too small does not compile, one too large adds
// an empty name that would become an action.
constexpr std::array<std::string_view, 14> kChatWindowCommands{
    "openListing", "showMembers",  "showPinnedMessages", "attachFiles",    "findInChat",     "exportChat", "editMessage",
    "sendLike",    "refreshChat",  "toggleUnread",       "startAudioCall", "startVideoCall", "newChat",    "newMessage"};

}  // namespace

// ---- registry ----

ChatWindows::ChatWindows(platform::mainloop::Env& env, Options options) : env_(env), options_(std::move(options)) {}

// The idle callback captures this, so it is cancelled first. Windows still open are destroyed here
// without passing through closed(); their frames are saved by the Impl destructor, which still
// needs options_ and the defaults alive.
ChatWindows::~ChatWindows() {
  if (freeSource_) env_.cancel(freeSource_);
  windows_.clear();
  closing_.clear();
}

// Opening a chat that already has a window brings that window forward; the map lookup leaves an
// empty slot just for a new chat.
ChatWindowController& ChatWindows::open(const std::string& threadID) {
  auto& slot = windows_[threadID];
  if (!slot) slot = std::make_unique<ChatWindowController>(*this, options_, threadID);
  auto& controller = *slot;
  if (options_.application && !controller.window().get_application()) {
    options_.application->add_window(controller.window());
  }
  controller.window().present();
  return controller;
}

// Works from a copied list because close() erases the entry from windows_, which would break a
// loop over the map. The copied pointers stay valid, since closed controllers wait in closing_
// until an idle turn.
void ChatWindows::closeAll() {
  std::vector<ChatWindowController*> open;
  for (auto& [id, c] : windows_) open.push_back(c.get());
  for (auto* c : open) c->close();
}

ChatWindowController* ChatWindows::find(const std::string& threadID) const {
  auto it = windows_.find(threadID);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> ChatWindows::threadIDs() const {
  std::vector<std::string> ids;
  for (auto& [id, c] : windows_) ids.push_back(id);
  return ids;
}

// The chat's entry goes at once, so open() can build a new window for the same chat while the old
// controller still waits to be freed.
void ChatWindows::closed(const std::string& threadID) {
  auto it = windows_.find(threadID);
  if (it == windows_.end()) return;
  // The controller may be running the very handler that closed it: free it after this turn.
  closing_.push_back(std::move(it->second));
  windows_.erase(it);
  // One idle source serves however many windows close before it runs. It zeroes freeSource_ so
  // that a later close schedules a new one.
  if (!freeSource_) {
    freeSource_ = env_.idle(G_PRIORITY_DEFAULT_IDLE, [this] {
      freeSource_ = 0;
      closing_.clear();
    });
  }
}

// ---- one window ----

struct ChatWindowController::Impl {
  ChatWindowController& owner;
  ChatWindows& registry;
  const ChatWindows::Options& options;
  platform::mainloop::Env& env;
  ChatStore& store;
  std::string threadID;

  platform::ui::AdwApplicationWindow window;  // the application's accelerators reach it
  PaneHeaderBar headerBar;
  // Refers to the header inside headerBar, so headerBar must stay declared before it: members are
  // initialised in declaration order.
  ChatHeaderView& header;
  Gtk::Box content{Gtk::Orientation::VERTICAL};
  Gtk::Box pane{Gtk::Orientation::VERTICAL};
  std::unique_ptr<ChatPane> chatPane;  // in the pane when the options make one
  Glib::RefPtr<Gio::SimpleActionGroup> actions = Gio::SimpleActionGroup::create();
  std::map<std::string, Glib::RefPtr<Gio::SimpleAction>, std::less<>> actionByName;
  platform::mainloop::Subscription changes;
  platform::mainloop::Env::Id tick = 0;
  bool closed = false;

  Impl(ChatWindowController& o, ChatWindows& r, const ChatWindows::Options& opts, std::string id)
      : owner(o),
        registry(r),
        options(opts),
        env(r.env_),
        store(*opts.store),
        threadID(std::move(id)),
        headerBar(*opts.images, opts.menus),
        header(headerBar.header) {}

  // Covers windows that are destroyed while still open; after a normal close it saves the frame
  // again and the teardown finds nothing left to stop.
  ~Impl() {
    saveFrame();
    teardown();
  }

  // The window's size (and whether it is maximised), kept per chat.
  void saveFrame() {
    if (!options.defaults) return;
    int width = 0, height = 0;
    // GTK's default size follows the user's resizing and is the one meant for saving; the
    // allocated size could make the window grow or shrink with each restore.
    window.get_default_size(width, height);
    WindowFrame frame{width, height, window.is_maximized()};
    // An unset default size is reported as -1; skipping it keeps the last good record.
    if (frame.width <= 0 || frame.height <= 0) return;
    platform::IgnoreError(options.defaults->SetJson(chatWindowFrameKey(threadID), storedFrame(frame)),
                          "an encoded record is one JSON value");
  }

  // Reached from onClosed and from both destructors, so it must bear being repeated; zeroing tick
  // prevents a second cancel of the same timer.
  void teardown() {
    changes.Cancel();
    if (tick) env.cancel(tick);
    tick = 0;
  }

  // Looked up afresh on each call, and empty once the store no longer has the chat.
  std::optional<model::Conversation> current() const { return store.conversation(threadID); }

  void build() {
    window.set_title(std::string(kAppTitle));
    window.set_size_request(kMinWidth, kMinHeight);
    auto frame =
        restoredFrame(options.defaults ? options.defaults->Json(chatWindowFrameKey(threadID)) : std::nullopt,
                      WindowFrame{kWidth, kHeight, false}, kMinWidth, kMinHeight);
    window.set_default_size(static_cast<int>(frame.width), static_cast<int>(frame.height));
    if (frame.maximized) window.maximize();
    // The default close handler then hides the window instead of destroying it, leaving its
    // lifetime to the controller.
    window.set_hide_on_close(true);
    content.append(headerBar);
    headerBar.chatButtons.setCallsUnavailable(options.commands.callsUnavailable);
    pane.set_vexpand(true);  // the chat view's place
    if (options.makeChatPane) chatPane = options.makeChatPane();
    if (chatPane) {
      chatPane->widget().set_vexpand(true);
      pane.append(chatPane->widget());
    }
    content.append(pane);
    window.setContent(&content);

    for (auto name : kChatWindowCommands) {
      std::string n(name);
      auto action = Gio::SimpleAction::create(n);
      action->signal_activate().connect([this, n](const Glib::VariantBase&) { run(n); });
      actions->add_action(action);
      actionByName.emplace(n, action);
    }
    // The scroll keys (window_rules.h): the window always shows its chat.
    auto scroll = Gio::SimpleAction::create("scrollChat", Glib::VariantType("s"));
    scroll->signal_activate().connect([this](const Glib::VariantBase& v) {
      if (chatPane) chatPane->scrollChat(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(v).get().raw());
    });
    scroll->set_enabled(scrollChatEnabled(true, chatPane != nullptr));
    actions->add_action(scroll);
    window.insert_action_group("win", actions);

    header.subtitleLabel.onClick = [this] { run("showMembers"); };
    updateHeader();
    auto c = current();
    // When the store is not connected yet, the connection change in handleChange subscribes later.
    if (c && !c->isGroup && store.connectionState == model::ConnectionState::connected) {
      store.subscribePresence(threadID);
    }
    changes = store.changes.Subscribe([this](const ChatStore::Change& change) { handleChange(change); });
    scheduleTick();
    if (chatPane) {
      chatPane->showThread(threadID);
      window.set_focus(chatPane->initialFocus());
      window.property_is_active().signal_changed().connect([this] {
        if (window.is_active() && chatPane && !closed) chatPane->markReadIfVisible();
      });
    }
    // The final false connects this ahead of GTK's default handler, so onClosed runs before the
    // window is hidden.
    window.signal_close_request().connect(
        [this] {
          onClosed();
          return false;  // hidden, not destroyed: the controller owns the window
        },
        false);
  }

  // A text such as "Active 5m ago" ages without any store change, so a one-shot timer redraws the
  // header and rearms itself every 60 seconds. tick is cleared first because the timer that fired
  // is already spent.
  void scheduleTick() {
    tick = env.after(std::chrono::seconds(60), [this] {
      tick = 0;
      updateHeader();
      scheduleTick();
    });
  }

  // The flag is set before anything else, so a second call, or the active-window handler firing
  // meanwhile, does nothing. Handing over to the registry comes last because it gives up ownership
  // of this controller.
  void onClosed() {
    if (closed) return;
    closed = true;
    // The draft stays in the shared drafts; the window's keys go back to it.
    if (chatPane) {
      chatPane->showThread(std::nullopt);
      chatPane->removeKeyMonitors();
    }
    saveFrame();
    teardown();
    registry.closed(threadID);  // frees this controller after the current turn
  }

  void updateHeader() {
    auto c = current();
    const model::Conversation* conv = c ? &*c : nullptr;
    window.set_title(windowTitle(conv));
    SubtitleInputs in;
    in.state = store.connectionState;
    if (options.lastPathSatisfied) in.lastPathSatisfied = options.lastPathSatisfied();
    in.conversation = conv;
    auto p = store.presence.find(threadID);
    in.presence = conv && p != store.presence.end() ? &p->second : nullptr;
    in.nowMillis = env.nowMillis();
    std::string subtitle = chatSubtitle(in);
    header.nameLabel.set_text(conv ? conv->name : "");
    header.subtitleLabel.set_text(subtitle);
    header.subtitleLabel.set_visible(!subtitle.empty());
    bool clickable = conv && conv->isGroup;
    header.isSubtitleClickable = clickable;
    header.subtitleLabel.setClickable(clickable);
    headerBar.showChatControls(chatButtonKinds(conv, hasPins(conv)), conv != nullptr);
    // Enabled states are refreshed together with the header, so a store change that alters what
    // the chat allows reaches menus and buttons too.
    for (auto& [name, action] : actionByName) action->set_enabled(validateChatWindowMenuItem(name, conv).enabled);
    if (!conv) return;  // the avatar keeps what it showed
    if (conv->isMarketplace) store.prefetchMarketplaceListing(threadID);
    header.avatar.configure(*conv, store.account ? std::optional<std::string>(store.account->id) : std::nullopt);
  }

  void handleChange(const ChatStore::Change& change) {
    using K = ChatStore::Change::Kind;
    switch (change.kind) {
      case K::presence:
        if (change.id == threadID) updateHeader();
        break;
      case K::connection:
        // Sent again on every reconnect, for groups too.
        if (store.connectionState == model::ConnectionState::connected) store.subscribePresence(threadID);
        updateHeader();
        break;
      case K::conversations:
        // A chat that has left the store closes its window. This runs inside the store's own
        // notification, which works because the controller is freed in a later turn.
        if (!current()) {
          owner.close();
        } else {
          updateHeader();
        }
        break;
      case K::messages:
      case K::typing:
        break;
    }
  }

  // The context is built anew for each run, so a command sees the chat as it is now. The merged
  // hooks are a temporary that lasts until the call returns. Names missing from the command table
  // are ignored.
  void run(std::string_view command) {
    if (const auto* c = findChatCommand(command)) {
      c->run({store, withPaneCommands(options.commands, chatPane.get()), threadID, current()});
    }
  }
};

ChatWindowController::ChatWindowController(ChatWindows& owner, const ChatWindows::Options& options,
                                           std::string threadID)
    : impl_(std::make_unique<Impl>(*this, owner, options, threadID)), threadID_(std::move(threadID)) {
  // Called from the body, once impl_ is set, because the callbacks it installs can reach
  // owner.close(), which goes through impl_.
  impl_->build();
}

// Stops the timer and the store subscription before hiding, so neither can touch a window that is
// going away.
ChatWindowController::~ChatWindowController() {
  impl_->teardown();
  impl_->window.set_visible(false);
}

Gtk::Window& ChatWindowController::window() { return impl_->window; }
ChatHeaderView& ChatWindowController::header() { return impl_->header; }
// The button group remembers its last set even while hidden, so a hidden group is reported as
// showing none.
std::set<ChatButtonKind> ChatWindowController::shownChatButtons() const {
  const auto& buttons = impl_->headerBar.chatButtons;
  return buttons.get_visible() ? buttons.shown() : std::set<ChatButtonKind>{};
}
void ChatWindowController::updateHeader() { impl_->updateHeader(); }

// If the close request already ran onClosed, the closed flag turns the second call into a no-op.
void ChatWindowController::close() {
  impl_->window.close();  // runs the close handler, which leaves the registry
  impl_->onClosed();      // also when the window was never shown
}

ChatPane* ChatWindowController::chatPane() { return impl_->chatPane.get(); }

std::optional<model::Conversation> ChatWindowController::conversation() const { return impl_->current(); }

// Judges by the store's chat at this moment, whereas actionEnabled() reports what the last header
// update set.
ItemState ChatWindowController::validate(std::string_view command) const {
  auto c = impl_->current();
  return validateChatWindowMenuItem(command, c ? &*c : nullptr);
}

// Covers the chat commands; scrollChat is not in actionByName, so it reads as disabled here.
bool ChatWindowController::actionEnabled(std::string_view command) const {
  auto it = impl_->actionByName.find(command);
  return it != impl_->actionByName.end() && it->second->get_enabled();
}

// Unknown and disabled commands are dropped silently; the others take the same route as a button
// or menu, through the action's handler to run().
void ChatWindowController::activate(std::string_view command) {
  auto it = impl_->actionByName.find(command);
  if (it != impl_->actionByName.end() && it->second->get_enabled()) it->second->activate();
}

}  // namespace app::mainwindow
