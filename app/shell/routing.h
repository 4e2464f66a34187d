// Where chats opened from outside the main window's list go: links of the
// orvane:// scheme (the recent-chats widget's chat links, share links), and
// search results and App Intents entities of the desktop. Plain decisions;
// the application carries them out.
//
// A link only ever opens or selects a chat (or moves to the main account,
// which then opens it); nothing here sends or changes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/accounts.h"

namespace app::shell {

// The value of the first query item named "id" of `url` (percent-decoded;
// "+" stays), or nothing when the URL does not split into components, has no
// such item, or the item has no "=" value. An empty value is returned as "".
std::optional<std::string> chatID(std::string_view url);

// The account situation the decisions depend on.
struct AccountContext {
  bool isMainAccount = true;                 // the active account is the main one (always in demo mode)
  std::optional<std::string> mainAccountKey;  // the recorded main account, if any
};

// Switch to another account by relaunching, with an optional chat text
// (thread ID, or thread ID "|" message ID) to open there.
struct SwitchAccount {
  std::string accountKey;
  std::optional<std::string> chatToOpen;
  bool operator==(const SwitchAccount&) const = default;
};

struct LinkAction {
  enum class Kind {
    OpenChat,  // open `threadID` in the main window
    // A share link. Any page or program can open it, so it sends nothing by
    // itself: the application comes forward and the share support offers the
    // waiting share requests, sending them only when the person agrees.
    Share,
  };
  Kind kind;
  std::string threadID;  // OpenChat only
  // OpenChat only: the message to scroll to (the link's "message" item,
  // percent-decoded; none when absent or empty).
  std::optional<std::string> messageID = std::nullopt;
  bool operator==(const LinkAction&) const = default;
};

// What a list of links asks for: either one switch to the main account (when
// another account is active and a main account is recorded; no link is then
// acted on in this process, and the chat to open is the "id" of the first
// chat link that has one, an empty one included, with "|" and its "message"
// when it has a non-empty one) or the actions of the links,
// in order. A chat
// link is recognised by its host "chat" alone; a share link needs the scheme
// "orvane" and the host "share"; any other link, and a chat link without a
// non-empty "id", is ignored.
struct LinkPlan {
  std::optional<SwitchAccount> switchTo;
  std::vector<LinkAction> actions;
  bool operator==(const LinkPlan&) const = default;
};
LinkPlan RouteLinks(const std::vector<std::string>& urls, const AccountContext& account);

// A search result (or App Intents message entity) handed to the application.
// `identifier` is the result's text identifier: a thread ID, or thread ID,
// "|" and message ID (split as SplitChatToOpen does), optionally preceded by
// "MessageEntity/".
struct ActivityDecision {
  enum class Kind {
    NotHandled,     // no text identifier, or nothing left of it
    Open,           // open `target` now
    Park,           // keep `target` until the chat list has loaded, replacing any earlier one
    SwitchAccount,  // relaunch into `switchTo`
    Dropped,        // handled, nothing to do (another account active, no main account recorded)
  };
  Kind kind = Kind::NotHandled;
  ChatToOpen target;
  std::optional<SwitchAccount> switchTo;
  bool handled() const { return kind != Kind::NotHandled; }
  bool operator==(const ActivityDecision&) const = default;
};
inline constexpr std::string_view kMessageEntityPrefix = "MessageEntity/";
// `listReady`: the chat list has loaded in this signed-in period and a main window exists.
ActivityDecision RouteActivity(const std::optional<std::string>& identifier, const AccountContext& account,
                               bool listReady);

}  // namespace app::shell
