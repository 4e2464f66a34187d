// The four actions automation can run: send a message and files to a chat,
// edit or unsend the account's last message in a chat, and mark a chat read
// or unread. Each runs the readiness check first and then acts only through
// the store and fresh outgoing folders. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/system/intent_entities.h"

namespace app::system {

// A file handed to the send action: its name and its bytes.
struct IntentFile {
  std::string name;
  std::string data;
};

struct IntentEnvironment {
  IntentContext ctx;
  // A new, empty folder under the account's outgoing folder.
  std::function<std::filesystem::path()> makeOutgoingFolder;
};

struct SendToChatIntent {
  ConversationEntity chat;
  std::string text;
  std::vector<IntentFile> files;
};
struct EditLastMessageIntent {
  ConversationEntity chat;
  std::string text;
};
struct UnsendLastMessageIntent {
  ConversationEntity chat;
};
struct MarkChatIntent {
  ConversationEntity chat;
  bool isRead = true;
};

Task<platform::Status> perform(SendToChatIntent intent, IntentEnvironment env);
Task<platform::Status> perform(EditLastMessageIntent intent, IntentEnvironment env);
Task<platform::Status> perform(UnsendLastMessageIntent intent, IntentEnvironment env);
Task<platform::Status> perform(MarkChatIntent intent, IntentEnvironment env);

// The newest loaded message of the account in the thread that is not unsent
// (its first page loaded when nothing of it is in memory).
Task<platform::Result<model::ChatMessage>> lastSentMessage(store::ChatStore& store, std::string threadID);

// The name a sent file is staged under: the last path component, without
// "..", "/" and control characters; "Attachment" when nothing is left.
std::string stagedFileName(std::string_view name);

}  // namespace app::system
