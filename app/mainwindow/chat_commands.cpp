/*
 * Maps command names to functions and builds the row of buttons that trigger some of them.
 * findChatCommand gives the table entry for a name; its function runs with a CommandContext, which
 * carries the store, the hooks and the shown chat if there is one. A command handed on through a
 * hook does nothing while that hook is unset, and withPaneCommands fills some unset hooks from the
 * chat pane. Work that has to wait for answers is spawned on the store's tasks.
 */
#include "app/mainwindow/chat_commands.h"

#include <gtk/gtk.h>

#include "app/mainwindow/chat_pane.h"
#include "app/store/chat_store.h"
#include "app/widgets/failure_alert.h"

namespace app::mainwindow {
namespace {

// The table's order is the buttons' order and the index into buttons_. An action is "win." and a
// name from kCommands, matched as text, so a renaming has to touch both.
struct ButtonInfo {
  ChatButtonKind kind;
  const char* icon;
  const char* tooltip;
  const char* action;
};
constexpr std::array<ButtonInfo, 5> kButtons{{
    {ChatButtonKind::listing, "web-browser-symbolic", "Open the Listing on Duduvuzi", "win.openListing"},
    {ChatButtonKind::pinned, "view-pin-symbolic", "Pinned Messages", "win.showPinnedMessages"},
    {ChatButtonKind::audioCall, "call-start-symbolic", "Audio Call", "win.startAudioCall"},
    {ChatButtonKind::videoCall, "camera-video-symbolic", "Video Call", "win.startVideoCall"},
    {ChatButtonKind::members, "system-users-symbolic", "Members", "win.showMembers"},
}};

// Only absolute URLs pass; a bare path such as /messages/ has no scheme and fails.
bool IsURL(const std::string& text) { return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr); }

void Open(const ChatCommands& commands, const std::string& url) {
  if (commands.openURL) {
    commands.openURL(url);
  } else {
    widgets::OpenInDefaultApplication(nullptr, url, "this link");
  }
}

using Hook = std::function<void(const std::string&)> ChatCommands::*;

// Hands the shown chat to a hook.
template <Hook hook>
void WithChat(const CommandContext& x) {
  if (x.conversation && x.hooks.*hook) (x.hooks.*hook)(x.conversation->id);
}
// Hands the shown chat's ID to a hook, also while the store does not know it.
template <Hook hook>
void WithThread(const CommandContext& x) {
  if (x.threadID && x.hooks.*hook) (x.hooks.*hook)(*x.threadID);
}
// The hook is a template argument, so each instance is a plain function without captures, which
// fits the constexpr table.
template <std::function<void()> ChatCommands::*hook>
void Plain(const CommandContext& x) {
  if (x.hooks.*hook) (x.hooks.*hook)();
}

constexpr ChatCommand kCommands[] = {
    {"openListing",
     [](const CommandContext& x) {
       // The store runs it: the lookup may end after the window went.
       if (x.conversation && x.conversation->isMarketplace) {
         x.store.tasks().Spawn(openListing(x.store, x.hooks, x.conversation->id));
       }
     }},
    {"showPinnedMessages", WithChat<&ChatCommands::showPinnedMessages>},
    {"startAudioCall", WithChat<&ChatCommands::startAudioCall>},
    {"startVideoCall", WithChat<&ChatCommands::startVideoCall>},
    {"showMembers",
     [](const CommandContext& x) {
       // Does nothing in a chat that is not a group, even when the action is activated there.
       if (x.conversation && x.conversation->isGroup && x.hooks.showMembers) x.hooks.showMembers(x.conversation->id);
     }},
    {"focusSearch", Plain<&ChatCommands::focusSearch>},
    {"newMessage", Plain<&ChatCommands::newMessage>},
    {"newChat", Plain<&ChatCommands::newChat>},
    {"attachFiles", WithThread<&ChatCommands::attachFiles>},
    {"findInChat", WithThread<&ChatCommands::findInChat>},
    {"exportChat", WithChat<&ChatCommands::exportChat>},
    {"editMessage", WithThread<&ChatCommands::editMessage>},
    {"toggleUnread",
     [](const CommandContext& x) {
       if (x.conversation) x.store.toggleUnread(*x.conversation);
     }},
    {"sendLike", WithChat<&ChatCommands::sendLike>},
    {"refreshChat",
     [](const CommandContext& x) {
       if (x.conversation) x.store.tasks().Spawn(x.store.resync(x.conversation->id));
     }},
};

}  // namespace

ChatCommands withPaneCommands(ChatCommands c, ChatPane* pane) {
  if (!pane) return c;
  auto fill = [pane](std::function<void(const std::string&)>& hook, void (ChatPane::*command)()) {
    // A hook already set wins. The chat ID is dropped, as the pane's command takes none; the pane
    // must outlive the returned hooks.
    if (!hook) hook = [pane, command](const std::string&) { (pane->*command)(); };
  };
  fill(c.findInChat, &ChatPane::findInChat);
  fill(c.editMessage, &ChatPane::editMessage);
  fill(c.attachFiles, &ChatPane::attachFiles);
  fill(c.sendLike, &ChatPane::sendLike);
  return c;
}

std::span<const ChatCommand> chatCommands() { return kCommands; }

const ChatCommand* findChatCommand(std::string_view name) {
  for (const auto& c : kCommands) {
    // Points into the static table, so the result stays valid; an unknown name gives null.
    if (c.name == name) return &c;
  }
  return nullptr;
}

platform::mainloop::Task<> openListing(store::ChatStore& store, const ChatCommands& commands, std::string threadID) {
  // Copied: the window that asked may be gone when the answers come.
  ChatCommands c = commands;
  // The listing's own URL comes first. Without a valid one the chat's page on the web site is
  // opened, and without a path for that, /messages/ on the same site.
  auto listing = co_await store.marketplaceListingURL(threadID);
  if (listing && IsURL(*listing)) {
    Open(c, *listing);
    co_return;
  }
  auto path = co_await store.webThreadPath(threadID);
  std::string url = c.webSiteOrigin + (path ? *path : std::string("/messages/"));
  if (IsURL(url)) Open(c, url);
}

ChatButtons::ChatButtons() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 2) {
  add_css_class("linked");
  for (size_t i = 0; i < kButtons.size(); ++i) {
    auto& b = buttons_[i];
    b.set_icon_name(kButtons[i].icon);
    b.set_tooltip_text(kButtons[i].tooltip);
    b.set_action_name(kButtons[i].action);
    b.set_has_frame(false);
    append(b);
  }
  // Starts hidden: until show is called with some kinds, neither the buttons nor the box take
  // room.
  show({});
}

void ChatButtons::setCallsUnavailable(const std::optional<std::string>& reason) {
  for (size_t i = 0; i < kButtons.size(); ++i) {
    // Only the two call buttons change. Passing no reason puts back their action, sensitivity and
    // tooltip.
    if (kButtons[i].kind != ChatButtonKind::audioCall && kButtons[i].kind != ChatButtonKind::videoCall) continue;
    auto& b = buttons_[i];
    // Without its action, which would make it sensitive again.
    b.set_action_name(reason ? "" : kButtons[i].action);
    b.set_sensitive(!reason);
    b.set_tooltip_text(reason ? *reason : kButtons[i].tooltip);
  }
  // GTK shows no tool tip for an insensitive widget: its group's takes the pointer there.
  set_tooltip_text(reason ? *reason : "");
  set_has_tooltip(reason.has_value());
}

// Changes visibility only, so a call button that setCallsUnavailable made insensitive stays so
// when it is hidden and shown again.
void ChatButtons::show(const std::set<ChatButtonKind>& kinds) {
  shown_ = kinds;
  for (size_t i = 0; i < kButtons.size(); ++i) buttons_[i].set_visible(kinds.contains(kButtons[i].kind));
  set_visible(!kinds.empty());
}

}  // namespace app::mainwindow
