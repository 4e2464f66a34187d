// SpotlightIndex: keeps the application's search index filled with the main
// account's named chats (with their pictures) and their text messages, so
// that the desktop's search finds them (search_provider/ answers it). One per
// application, on the main thread. It works from the store's chat list and
// the core's stored messages ("messages.storedMany" for the chats fetched the
// first time, a group at a time, "messages.stored" after that) and never
// contacts the service; each run starts 2 s after the chat list last changed.
// A run builds the chat items a slice of chats per idle turn of the main loop
// (at a low priority, each slice within kSliceBudget), so a long chat list
// never holds the loop for one long turn.
//
// What it writes goes through an IndexBackend: the SQLite index file of the
// search provider in the application, a memory fake in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gdkmm/texture.h>

#include "app/shell/debouncer.h"
#include "app/system/intent_entities.h"
#include "platform/base/error.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"

namespace app::store {
class ChatStore;
}
namespace search_provider {
class IndexWriter;
}
namespace app::images {
class JobQueue;
}

namespace app::system {

// One chat of the index.
struct ChatItem {
  std::string threadID;
  std::string name;
  int64_t lastActivity = 0;              // Unix milliseconds
  std::optional<std::string> thumbnail;  // PNG bytes
  bool operator==(const ChatItem&) const = default;
};

// Where the index is written; each call reports its outcome when it is done.
class IndexBackend {
 public:
  virtual ~IndexBackend() = default;
  virtual Task<platform::Status> deleteAllChatItems() = 0;
  virtual Task<platform::Status> indexItems(std::vector<ChatItem> items) = 0;
  virtual Task<platform::Status> deleteItems(std::vector<std::string> threadIDs) = 0;
  virtual Task<platform::Status> deleteAllEntities() = 0;
  virtual Task<platform::Status> indexEntities(std::vector<MessageEntity> entities) = 0;
};

// The index file (owner-only, opened on first use). A file that cannot be
// opened fails every call, and is tried again at the next. The file is opened
// and written on a thread of its own, one call after another in the order
// made; each call's task ends on the main loop once its write is done.
class SqliteIndexBackend : public IndexBackend {
 public:
  explicit SqliteIndexBackend(std::filesystem::path file);
  ~SqliteIndexBackend() override;
  Task<platform::Status> deleteAllChatItems() override;
  Task<platform::Status> indexItems(std::vector<ChatItem> items) override;
  Task<platform::Status> deleteItems(std::vector<std::string> threadIDs) override;
  Task<platform::Status> deleteAllEntities() override;
  Task<platform::Status> indexEntities(std::vector<MessageEntity> entities) override;

 private:
  // Runs `write` with the open index on the writer's thread.
  Task<platform::Status> onWriter(std::function<platform::Status(search_provider::IndexWriter&)> write);
  platform::Result<search_provider::IndexWriter*> writer();  // writer's thread

  const std::filesystem::path file_;
  std::unique_ptr<search_provider::IndexWriter> writer_;  // writer's thread only
  std::unique_ptr<images::JobQueue> jobs_;                // joined first when this goes
};

class SpotlightIndex {
 public:
  static constexpr std::chrono::milliseconds kRefreshDelay{2000};
  static constexpr int64_t kFirstFetchLimit = 2000;
  static constexpr int64_t kLaterFetchLimit = 50;
  // Chats whose first messages one request fetches ("messages.storedMany").
  static constexpr size_t kFirstFetchGroup = 100;
  static constexpr size_t kBatchSize = 500;
  // The main thread's time for one slice of the chat items (on the Env's
  // monotonic clock).
  static constexpr std::chrono::microseconds kSliceBudget{4000};

  using Texture = Glib::RefPtr<Gdk::Texture>;

  struct Options {
    store::ChatStore* store = nullptr;  // required
    IndexBackend* backend = nullptr;    // required
    // Required: the picture the image cache holds in memory for a URL (never
    // read from disk or downloaded).
    std::function<Texture(const std::string& url)> memoryImage;
    std::function<void(std::string_view)> coreLog;  // required: the core's log
  };

  // `env`: the timers of the wait before each update and the idle turns of
  // the slices.
  SpotlightIndex(platform::mainloop::Env& env, Options options);
  ~SpotlightIndex();
  SpotlightIndex(const SpotlightIndex&) = delete;
  SpotlightIndex& operator=(const SpotlightIndex&) = delete;

  // Subscribes once to the chat list's changes (each schedules a run) and
  // schedules a run; later calls do nothing.
  void start();
  // Forgets what was indexed and empties the index; a run under way writes
  // nothing more. The subscription stays, so the next change indexes again.
  void clear();

  // ---- state, for tests ----
  const std::map<std::string, std::string>& indexed() const { return indexed_; }
  const std::map<std::string, int64_t>& indexedUpTo() const { return indexedUpTo_; }
  bool started() const { return subscribed_; }
  // Runs begun and not yet ended.
  size_t runsUnderWay() const { return runs_; }

 private:
  Task<> refresh();
  // Indexes the messages of `due` (thread IDs, in the list's order) past
  // their marks; each chat is looked up in the store as it comes.
  Task<platform::Status> indexMessages(uint64_t generation, std::vector<std::string> due);
  // The first messages of the chats of `threadIDs`, by thread ID, in one
  // request whose answer is decoded off the main thread; none for every chat
  // when the request fails or its answer does not decode.
  Task<std::map<std::string, std::vector<model::ChatMessage>>> fetchFirst(std::vector<std::string> threadIDs);
  Task<> clearIndex();
  void schedule();
  void log(std::string line);
  // The newest timestamp fetched of the thread (ms), 0 when none was.
  int64_t markOf(const std::string& threadID) const;

  platform::mainloop::Env& env_;
  Options options_;
  std::function<void(std::string_view)> coreLog_;
  std::function<Texture(const std::string&)> memoryImage_;
  shell::Debouncer updates_;
  platform::mainloop::Subscription cancellable_;
  bool subscribed_ = false;
  // Counts the chat list's changes, so a run whose slices saw the list move
  // between them knows its places in the list may have shifted.
  uint64_t listChanges_ = 0;
  std::map<std::string, std::string> indexed_;  // thread ID → "name|true/false"
  bool didClearOldItems_ = false;
  bool didClearOldEntities_ = false;
  std::map<std::string, int64_t> indexedUpTo_;  // thread ID → newest fetched timestamp (ms)
  // Raised by clear(): a run that began under an older generation stops at its next wait.
  uint64_t generation_ = 0;
  size_t runs_ = 0;
  // Decodes fetched messages and encodes the items' pictures; joined after the tasks went.
  std::unique_ptr<images::JobQueue> decoder_;
  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once it went
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

}  // namespace app::system
