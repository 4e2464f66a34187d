/*
 * Runs the automation actions against the chat store. Every action awaits ensureIntentReady before
 * it reads or changes the store, and a failed check becomes the action's result. Sending copies
 * the files into fresh folders and hands their paths to a store task, while editing and unsending
 * first look up the account's last sent message through a shared helper.
 */
#include "app/system/intents.h"

#include "app/store/chat_store.h"
#include "platform/base/private_files.h"

namespace app::system {

namespace fs = std::filesystem;

std::string stagedFileName(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f) continue;
    out.push_back(char(ch));
  }
  // Control characters are gone by now, so a pair of dots they were splitting is caught too.
  // "a...b" becomes "a.b", while "..." shrinks to "." and ends as "Attachment".
  for (size_t at; (at = out.find("..")) != std::string::npos;) out.erase(at, 2);
  if (out.empty() || out == ".") return "Attachment";
  return out;
}

Task<platform::Result<model::ChatMessage>> lastSentMessage(store::ChatStore& store, std::string threadID) {
  auto loading = store.loadMessages(threadID);
  co_await loading;
  // The load's own result isn't examined: what the store holds after it decides, and an absent or
  // empty thread ends in the error below.
  if (auto it = store.messagesByThread.find(threadID); it != store.messagesByThread.end()) {
    for (auto m = it->second.rbegin(); m != it->second.rend(); ++m) {
      if (m->isFromMe && !m->isUnsent) co_return *m;
    }
  }
  co_return platform::Fail(Unsupported("You haven't sent a message in this chat."));
}

Task<platform::Status> perform(SendToChatIntent intent, IntentEnvironment env) {
  auto checking = ensureIntentReady(env.ctx);
  auto ready = co_await checking;
  if (!ready) co_return ready;
  std::vector<fs::path> staged;
  for (const auto& file : intent.files) {
    // A folder of its own for every file, so equal names never meet.
    const fs::path location = env.makeOutgoingFolder() / stagedFileName(file.name);
    if (auto written = platform::WriteNewPrivateFile(location, file.data); !written) co_return written;
    staged.push_back(location);
  }
  // Each file has been staged by now, so an empty list means none was given. A file without text
  // is enough to send.
  if (intent.text.empty() && staged.empty()) co_return platform::Fail(Unsupported("There's nothing to send."));
  auto& store = *env.ctx.store;
  // The send runs in the store's task scope and isn't awaited, so Ok means handed over, not
  // delivered.
  store.tasks().Spawn(store.send(std::move(intent.text), {}, std::move(staged), intent.chat.id, std::nullopt));
  co_return platform::Ok();
}

namespace {

// The account's last sent message in the chat, once the application can take intents.
Task<platform::Result<model::ChatMessage>> readyLastSentMessage(IntentEnvironment env, std::string threadID) {
  auto checking = ensureIntentReady(env.ctx);
  auto ready = co_await checking;
  if (!ready) co_return platform::Fail(ready.error());
  auto finding = lastSentMessage(*env.ctx.store, std::move(threadID));
  co_return co_await finding;
}

}  // namespace

Task<platform::Status> perform(EditLastMessageIntent intent, IntentEnvironment env) {
  auto finding = readyLastSentMessage(env, intent.chat.id);
  auto last = co_await finding;
  if (!last) co_return platform::Fail(last.error());
  auto editing = env.ctx.store->edit(std::move(*last), std::move(intent.text));
  auto edited = co_await editing;
  co_return edited;
}

Task<platform::Status> perform(UnsendLastMessageIntent intent, IntentEnvironment env) {
  auto finding = readyLastSentMessage(env, intent.chat.id);
  auto last = co_await finding;
  if (!last) co_return platform::Fail(last.error());
  // Its outcome isn't awaited, unlike that of an edit, so Ok says only that the unsend was asked
  // for.
  env.ctx.store->unsend(*last);
  co_return platform::Ok();
}

Task<platform::Status> perform(MarkChatIntent intent, IntentEnvironment env) {
  auto checking = ensureIntentReady(env.ctx);
  auto ready = co_await checking;
  if (!ready) co_return ready;
  if (intent.isRead) {
    env.ctx.store->markRead(intent.chat.id);
  } else {
    env.ctx.store->markUnread(intent.chat.id);
  }
  co_return platform::Ok();
}

}  // namespace app::system
