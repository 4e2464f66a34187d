// Chats of the service in the app database: thread keys and thread IDs, the
// mapping of plain chats to encrypted ones, full thread rows and the chat's
// additional data.

#include <charconv>

#include "core/core.h"
#include "core/ingest.h"
#include "core/store.h"
#include "parlox/socket/tasks.h"
#include "parlox/table/table.h"
#include "platform/base/strings.h"

namespace core {

namespace {

constexpr auto kThreadExtrasTimeout = std::chrono::seconds(20);

}  // namespace

std::string Core::threadID(int64_t threadKey) {
  uint64_t generation;
  {
    std::lock_guard lock(mappingLock_);
    if (auto it = threadMappings_.find(threadKey); it != threadMappings_.end()) return it->second;
    generation = mappingGeneration_;
  }
  // The database read runs without the mapping lock: a batch holds the
  // database across its rows and takes the mapping lock inside.
  std::string decimal = std::to_string(threadKey);
  if (!store_) return decimal;
  std::string mapped = store_->AnyKeyOfKind("map:") ? store_->Get("map:" + decimal) : std::string();
  // A key without a mapping is its own thread ID; that is cached as well, so
  // the rows of a chat read the database once.
  if (mapped.empty()) mapped = std::move(decimal);
  std::lock_guard lock(mappingLock_);
  // A mapping written meanwhile wins; a forget meanwhile leaves nothing cached.
  if (generation != mappingGeneration_) return mapped;
  return threadMappings_.try_emplace(threadKey, std::move(mapped)).first->second;
}

int64_t Core::dvThreadKey(const std::string& threadID) {
  if (auto t = store_->GetThread(threadID); t && !t->DVKey.empty()) {
    if (auto key = platform::DecimalInt(t->DVKey)) return *key;
  }
  return platform::DecimalInt(threadID).value_or(0);
}

void Core::setThreadMapping(int64_t threadKey, int64_t encryptedThread) {
  const std::string value = std::to_string(encryptedThread);
  {
    std::lock_guard lock(mappingLock_);
    threadMappings_[threadKey] = value;
  }
  if (store_) store_->Set("map:" + std::to_string(threadKey), value);
}

void Core::forgetThreadMappings() {
  std::lock_guard lock(mappingLock_);
  threadMappings_.clear();
  ++mappingGeneration_;
}

void Core::mapThread(int64_t threadKey, int64_t encryptedThread, int64_t threadType, tableBatch& batch) {
  setThreadMapping(threadKey, encryptedThread);
  const std::string e = std::to_string(encryptedThread);
  const std::string key = std::to_string(threadKey);
  if (threadType != 0) {
    store_->EnsureThread(e, threadType, "inbox");
    store_->SetThreadType(e, threadType);
  } else {
    store_->EnsureThread(e, 15, "inbox");
  }
  store_->SetThreadDVKey(e, key);
  // The plain chat's row gives way to the encrypted one; its messages stay.
  if (key != e && store_->GetThread(key)) removeThreadInBatch(key, batch);
  batch.cs.thread(e);
}

void Core::removeThreadInBatch(const std::string& threadID, tableBatch& batch) {
  store_->DeleteThread(threadID);
  forgetThreadEvent(threadID);
  batch.emit("threadRemoved", apiThreadRemovedEvent{threadID});
}

void Core::putThread(int64_t threadKey, int64_t threadType, const std::string& name, const std::string& pictureURL,
                     const std::string& snippet, int64_t snippetSender, int64_t lastActivity, int64_t lastRead,
                     const std::string& folder, int64_t muteUntil, changeSet& cs) {
  const std::string t = threadID(threadKey);
  char digits[24];
  const std::string_view key(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, threadKey).ptr - digits));
  auto stored = store_->GetThreadIdentity(t);

  threadRow row;
  row.ID = t;
  // An encrypted chat stays encrypted; a plain one-to-one chat in the
  // cut-over folder has become one.
  row.Type = threadType;
  if (stored && IsEncryptedType(stored->Type) && !IsEncryptedType(threadType)) row.Type = stored->Type;
  if (folder == "e2ee_cutover" && row.Type == 1) row.Type = 15;
  row.DVKey = t == key ? (stored ? stored->DVKey : "") : std::string(key);
  row.Name = name;
  row.AvatarURL = pictureURL;
  row.Snippet = snippet;
  row.SnippetSenderID = snippetSender == 0 ? "" : std::to_string(snippetSender);
  row.LastActivity = lastActivity;
  row.LastRead = lastRead;
  row.Folder = folder.empty() ? "inbox" : folder;
  row.MuteUntil = muteUntil;
  store_->PutThread(std::move(row));
  cs.thread(t);
}

void Core::fetchThreadExtras(const platform::Context& parent, const std::string& threadID) {
  auto row = store_ ? store_->GetThread(threadID) : std::nullopt;
  if (!row || IsEncryptedType(row->Type)) return;
  auto key = platform::DecimalInt(threadID);
  if (!key) return;
  auto session = client();
  if (!session) return;
  platform::Context ctx = platform::WithTimeout(parent, kThreadExtrasTimeout);
  parlox::socket::FetchAdditionalThreadData task;
  task.ThreadKey = *key;
  auto reply = session->ExecuteTasks(ctx, {&task});
  ctx.Cancel();
  if (!reply) {
    log_.Warn("Fetch additional thread data failed",
              {platform::log::Err(reply.error()), platform::log::Str("thread_id", threadID)});
    return;
  }
  if (*reply) handleTable(*reply);
}

}  // namespace core
