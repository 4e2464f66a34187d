// The restore banner: the card that the conversation list shows as its first
// row while the history of encrypted chats is still locked behind the
// person's PIN. Its button sends the application's "showWebSync" action,
// which opens the web page where the PIN is entered; the banner itself keeps
// no state.
#pragma once

#include <string_view>

#include "app/mainwindow/toolbar.h"

namespace Gtk {
class Widget;
}

namespace app::mainwindow {

inline constexpr std::string_view kRestoreTitle = "Restore Your Encrypted Chats";
inline constexpr std::string_view kRestoreDetail = "Enter your PIN to see their messages.";
inline constexpr std::string_view kRestoreButton = "Restore\u2026";
// The action the button activates (the application's).
inline constexpr std::string_view kRestoreAction = "app.show-web-sync";
// The list row that holds the banner, and the card's margins inside it.
inline constexpr int kRestoreRowHeight = 96;
inline constexpr int kRestoreCardTop = 4, kRestoreCardBottom = 8, kRestoreCardSide = 8;

// Whether the list shows the banner: restoring is needed, nothing is being
// searched, and the list does not show message requests.
inline bool showsRestoreBanner(bool isRestoreNeeded, std::string_view searchText, ConversationFilter filter) {
  return isRestoreNeeded && searchText.empty() && filter != ConversationFilter::requests;
}

// A new banner (floating reference: the container that takes it owns it).
Gtk::Widget* makeRestoreBanner();

}  // namespace app::mainwindow
