// The names automation shows for the four actions: titles, parameter titles,
// value names and summaries ("{chat}" and the like stand for a parameter),
// and the two shortcuts offered to launchers with phrases ("{app}" is the
// application's name). Data only.
#pragma once

#include <array>
#include <string_view>

namespace app::system::intent_catalog {

struct Parameter {
  std::string_view name;
  std::string_view title;
};

struct Intent {
  std::string_view type;
  std::string_view title;
  std::array<Parameter, 3> parameters;  // unused places have an empty name
  std::string_view summary;
};

inline constexpr std::array<Intent, 4> kIntents{{
    {"SendToChatIntent", "Send Message to Chat", {{{"chat", "Chat"}, {"text", "Message"}, {"files", "Files"}}},
     "Send {text} to {chat}"},
    {"EditLastMessageIntent", "Edit Last Message", {{{"chat", "Chat"}, {"text", "New Text"}, {}}},
     "Edit my last message in {chat} to say {text}"},
    {"UnsendLastMessageIntent", "Unsend Last Message", {{{"chat", "Chat"}, {}, {}}}, "Unsend my last message in {chat}"},
    {"MarkChatIntent", "Mark Chat as Read or Unread", {{{"chat", "Chat"}, {"isRead", "Read"}, {}}},
     "Mark {chat} as {isRead}"},
}};

// How the read flag of the mark action is shown.
inline constexpr std::string_view kReadValue = "Read";
inline constexpr std::string_view kUnreadValue = "Unread";

struct Shortcut {
  std::string_view intent;
  std::array<std::string_view, 2> phrases;  // an empty text ends the list
  std::string_view shortTitle;
  std::string_view image;
};

inline constexpr std::array<Shortcut, 2> kShortcuts{{
    {"SendToChatIntent", {"Send a message with {app}", "Send a {app} message"}, "Send to Chat", "paperplane"},
    {"MarkChatIntent", {"Mark a chat read in {app}", ""}, "Mark Chat", "checkmark.message"},
}};

inline constexpr std::string_view kSendTitle = kIntents[0].title;
inline constexpr std::string_view kEditTitle = kIntents[1].title;
inline constexpr std::string_view kUnsendTitle = kIntents[2].title;
inline constexpr std::string_view kMarkTitle = kIntents[3].title;

}  // namespace app::system::intent_catalog
