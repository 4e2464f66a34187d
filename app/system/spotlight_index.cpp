#include "app/system/spotlight_index.h"

#include <optional>

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <set>
#include <type_traits>
#include <utility>

#include "app/bridge/core_bridge.h"
#include "app/images/job_queue.h"
#include "app/model/params.h"
#include "app/model/requests.h"
#include "app/store/chat_store.h"
#include "app/system/png_thumbnail.h"
#include "search_provider/search_index.h"

namespace app::system {
namespace {

using platform::Status;

constexpr char kFailed[] = "Spotlight: indexing failed: ";
constexpr char kClearFailed[] = "Spotlight: couldn't clear the index: ";

bool IsURL(const std::string& text) { return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr); }

search_provider::MessageRow Row(MessageEntity& e) {
  return {std::move(e.id), e.conversation.id, std::move(e.conversation.displayName), std::move(e.body).value_or(""),
          static_cast<int64_t>(std::llround(e.date * 1000))};
}

// `co_await NextIdle{&env, priority};` resumes the task on a later turn of
// the main loop, once nothing above `priority` is due; a task freed while it
// waits takes its idle call back.
struct NextIdle {
  platform::mainloop::Env* env;
  int priority;

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto id = env->idle(priority, [resume = platform::mainloop::Resumer(h)] { resume(); });
    if constexpr (std::is_base_of_v<platform::mainloop::detail::PromiseBase, P>) {
      platform::mainloop::detail::PromiseBase& p = h.promise();
      p.unwait = [](void* target, uint64_t idle) { static_cast<platform::mainloop::Env*>(target)->cancel(idle); };
      p.unwaitTarget = env;
      p.unwaitId = id;
    }
  }
  void await_resume() const noexcept {}
};

}  // namespace

// ---- the index file ----

SqliteIndexBackend::SqliteIndexBackend(std::filesystem::path file)
    : file_(std::move(file)), jobs_(std::make_unique<images::JobQueue>("search index", 1)) {}

SqliteIndexBackend::~SqliteIndexBackend() { jobs_->Close(); }

platform::Result<search_provider::IndexWriter*> SqliteIndexBackend::writer() {
  if (!writer_) {
    auto opened = search_provider::IndexWriter::Open(file_);
    if (!opened) return std::unexpected(opened.error());
    writer_ = std::move(*opened);
  }
  return writer_.get();
}

Task<Status> SqliteIndexBackend::onWriter(std::function<Status(search_provider::IndexWriter&)> write) {
  // The queue refuses jobs once it stops: such a write did not happen, and
  // says so (an empty Status would read as success).
  images::OnJobQueue<std::optional<Status>> job{jobs_.get(), [this, write = std::move(write)]() -> std::optional<Status> {
                                                  auto w = writer();
                                                  if (!w) return Status(std::unexpected(w.error()));
                                                  return write(**w);
                                                }};
  auto done = co_await job;
  if (!done) co_return platform::Fail("the search index's writer has stopped");
  co_return *done;
}

Task<Status> SqliteIndexBackend::deleteAllChatItems() {
  return onWriter([](search_provider::IndexWriter& w) { return w.deleteAllChats(); });
}

// The rows are made on the writer's thread: a first refresh hands over an
// item for every chat.
Task<Status> SqliteIndexBackend::indexItems(std::vector<ChatItem> items) {
  return onWriter([items = std::move(items)](search_provider::IndexWriter& w) mutable {
    std::vector<search_provider::ChatRow> rows;
    rows.reserve(items.size());
    for (auto& i : items) {
      rows.push_back({std::move(i.threadID), std::move(i.name), i.lastActivity, std::move(i.thumbnail)});
    }
    return w.putChats(rows);
  });
}

Task<Status> SqliteIndexBackend::deleteItems(std::vector<std::string> threadIDs) {
  return onWriter([ids = std::move(threadIDs)](search_provider::IndexWriter& w) { return w.deleteChats(ids); });
}

Task<Status> SqliteIndexBackend::deleteAllEntities() {
  return onWriter([](search_provider::IndexWriter& w) { return w.deleteAllMessages(); });
}

Task<Status> SqliteIndexBackend::indexEntities(std::vector<MessageEntity> entities) {
  return onWriter([entities = std::move(entities)](search_provider::IndexWriter& w) mutable {
    std::vector<search_provider::MessageRow> rows;
    rows.reserve(entities.size());
    for (auto& e : entities) rows.push_back(Row(e));
    return w.putMessages(rows);
  });
}

// ---- SpotlightIndex ----

SpotlightIndex::SpotlightIndex(platform::mainloop::Env& env, Options options)
    : env_(env),
      options_(std::move(options)),
      coreLog_(options_.coreLog),
      memoryImage_(options_.memoryImage),
      updates_(env, kRefreshDelay),
      decoder_(std::make_unique<images::JobQueue>("search fetch", 1)) {}

SpotlightIndex::~SpotlightIndex() { updates_.cancel(); }

void SpotlightIndex::log(std::string line) { coreLog_(line); }

int64_t SpotlightIndex::markOf(const std::string& threadID) const {
  auto it = indexedUpTo_.find(threadID);
  return it == indexedUpTo_.end() ? int64_t{0} : it->second;
}

void SpotlightIndex::schedule() {
  updates_.schedule(lifetime_.guard([this]() -> Task<> {
    // The run belongs to this index (its task scope), not to the debouncer.
    tasks_.Spawn(refresh());
    return Task<>();
  }));
}

void SpotlightIndex::start() {
  if (subscribed_) return;
  subscribed_ = true;
  cancellable_ = options_.store->changes.Subscribe([this](const store::ChatStore::Change& change) {
    if (change.kind != store::ChatStore::Change::Kind::conversations) return;
    ++listChanges_;
    schedule();
  });
  schedule();
}

void SpotlightIndex::clear() {
  updates_.cancel();
  indexed_.clear();
  indexedUpTo_.clear();
  ++generation_;
  tasks_.Spawn(clearIndex());
}

Task<> SpotlightIndex::clearIndex() {
  auto chats = options_.backend->deleteAllChatItems();
  auto cleared = co_await chats;
  if (!cleared) log(kClearFailed + cleared.error().Text());
  auto entities = options_.backend->deleteAllEntities();
  auto ignored = co_await entities;
  platform::IgnoreError(ignored, "the deletion of message entities reports nothing");
}

Task<> SpotlightIndex::refresh() {
  ++runs_;
  struct Ended {
    size_t& runs;
    ~Ended() { --runs; }
  } ended{runs_};
  const uint64_t generation = generation_;
  IndexBackend& backend = *options_.backend;
  if (!didClearOldItems_) {
    didClearOldItems_ = true;
    auto call = backend.deleteAllChatItems();
    auto done = co_await call;
    if (generation != generation_) co_return;
    if (!done) {
      didClearOldItems_ = false;  // the next run tries again, so no stale item stays
      log(kFailed + done.error().Text());
      co_return;
    }
  }

  // The chat items, a slice of chats per idle turn. Between slices the list
  // may change: a chat is then seen twice (taken once) or skipped, and the
  // change has scheduled another run, which takes what was skipped.
  const store::ChatStore& store = *options_.store;
  const uint64_t listAtStart = listChanges_;
  std::map<std::string, std::string> fresh;
  std::vector<ChatItem> items;
  std::vector<std::pair<std::string, std::string>> attempted;  // the items' thread IDs and signatures
  std::vector<std::string> due;  // chats with something newer than their mark, in the list's order
  std::vector<std::pair<size_t, Texture>> pictures;  // the items with a picture, by place
  // Reserved at once: growing them would move every entry in one slice.
  items.reserve(store.conversations.size());
  attempted.reserve(store.conversations.size());
  due.reserve(store.conversations.size());
  for (size_t next = 0;;) {
    const int64_t began = env_.monotonic();
    while (next < store.conversations.size() && env_.monotonic() - began < kSliceBudget.count()) {
      const model::Conversation& c = store.conversations[next++];
      if (c.lastActivity > markOf(c.id)) due.push_back(c.id);
      if (c.name.empty()) continue;
      auto [slot, added] = fresh.try_emplace(c.id);
      if (!added) continue;
      Texture image;
      if (c.avatarURL && IsURL(*c.avatarURL)) image = memoryImage_(*c.avatarURL);
      slot->second = c.name + (image ? "|true" : "|false");
      auto old = indexed_.find(c.id);
      if (old == indexed_.end() || old->second != slot->second) {
        attempted.emplace_back(c.id, slot->second);
        if (image) pictures.emplace_back(items.size(), std::move(image));
        items.push_back({c.id, c.name, c.lastActivity, std::nullopt});
      }
    }
    if (next >= store.conversations.size()) break;
    NextIdle turn{&env_, G_PRIORITY_LOW};
    co_await turn;
    if (generation != generation_) co_return;
  }
  // What went from the list, in one walk over both maps in their order. When
  // the list moved during the slices, a named chat still in it was skipped,
  // not removed: it keeps what it had.
  const bool listMoved = listChanges_ != listAtStart;
  std::vector<std::string> removed;
  auto seen = fresh.begin();
  for (const auto& [id, signature] : indexed_) {
    while (seen != fresh.end() && seen->first < id) ++seen;
    if (seen != fresh.end() && seen->first == id) continue;
    if (listMoved) {
      const model::Conversation* c = store.conversations.find(id);
      if (c && !c->name.empty()) {
        fresh.emplace_hint(seen, id, signature);
        continue;
      }
    }
    removed.push_back(id);
  }
  indexed_ = std::move(fresh);

  // The items' pictures are drawn and encoded on the fetch thread (textures
  // do not change).
  if (!pictures.empty()) {
    images::OnJobQueue<std::vector<ChatItem>> drawing{
        decoder_.get(), [items = std::move(items), pictures = std::move(pictures)]() mutable {
          for (const auto& [at, image] : pictures) items[at].thumbnail = pngThumbnail(image);
          return std::move(items);
        }};
    items = co_await drawing;
    if (generation != generation_) co_return;
  }

  if (!items.empty()) {
    auto call = backend.indexItems(std::move(items));
    auto done = co_await call;
    // A first refresh's record of an item for every chat is freed on the
    // fetch thread rather than in one turn.
    if (done) decoder_->Submit([freed = std::move(attempted)] {});
    if (generation != generation_) co_return;
    if (!done) {
      // Forgotten, so the next run indexes them again (unless a later run has
      // recorded them meanwhile).
      for (const auto& [id, signature] : attempted) {
        if (auto it = indexed_.find(id); it != indexed_.end() && it->second == signature) indexed_.erase(it);
      }
      log(kFailed + done.error().Text());
      co_return;
    }
  }
  if (!removed.empty()) {
    auto call = backend.deleteItems(removed);
    auto done = co_await call;
    if (generation != generation_) co_return;
    if (!done) {
      // Kept under a signature no chat has, so the next run deletes them again.
      for (const auto& id : removed) indexed_.try_emplace(id, std::string());
      log(kFailed + done.error().Text());
      co_return;
    }
  }

  if (!didClearOldEntities_) {
    didClearOldEntities_ = true;
    auto call = backend.deleteAllEntities();
    auto done = co_await call;
    if (generation != generation_) co_return;
    if (!done) {
      didClearOldEntities_ = false;
      log(kFailed + done.error().Text());
      co_return;
    }
  }
  auto messages = indexMessages(generation, std::move(due));
  auto done = co_await messages;
  if (generation != generation_) co_return;
  if (!done) log(kFailed + done.error().Text());
}

Task<Status> SpotlightIndex::indexMessages(uint64_t generation, std::vector<std::string> due) {
  store::ChatStore& store = *options_.store;
  IndexBackend& backend = *options_.backend;

  // A thread's mark moves only once the batch holding its messages is in the
  // index, so a failed batch is fetched again by the next run.
  std::vector<MessageEntity> pending;
  std::map<std::string, int64_t> pendingMarks;
  auto flush = [&]() -> Task<Status> {
    if (!pending.empty()) {
      auto call = backend.indexEntities(std::exchange(pending, {}));
      auto done = co_await call;
      if (generation != generation_) co_return platform::Ok();
      if (!done) co_return done;
    }
    for (const auto& [id, mark] : pendingMarks) indexedUpTo_[id] = std::max(markOf(id), mark);
    pendingMarks.clear();
    co_return platform::Ok();
  };

  // Chats without a mark are fetched a group at a time: on reaching one past
  // the chats already asked for, it and the next ones without a mark are
  // asked for together. A chat is looked up again after each wait, as the
  // list may have changed. Each ID is let go as its chat is done, so the
  // list of a first refresh is not freed in one turn.
  size_t askedUpTo = 0;  // the chats of `due` before it were asked for, if they had no mark
  std::map<std::string, std::vector<model::ChatMessage>> fetchedFirst;
  for (size_t i = 0; i < due.size(); ++i) {
    const std::string id = std::exchange(due[i], {});
    const model::Conversation* c = store.conversations.find(id);
    if (!c) continue;
    int64_t since = markOf(id);  // a run interleaved with this one may have moved it
    if (c->lastActivity <= since) continue;
    std::vector<model::ChatMessage> messages;
    if (since == 0) {
      if (i >= askedUpTo) {
        std::vector<std::string> group;
        size_t j = i;
        for (; j < due.size() && group.size() < kFirstFetchGroup; ++j) {
          const model::Conversation* next = store.conversations.find(j == i ? id : due[j]);
          // (A chat is in `due` twice only when the list moved during the slices.)
          if (next && next->lastActivity > 0 && markOf(next->id) == 0 &&
              std::ranges::find(group, next->id) == group.end()) {
            group.push_back(next->id);
          }
        }
        askedUpTo = j;
        auto fetch = fetchFirst(std::move(group));
        auto fetched = co_await fetch;
        if (generation != generation_) co_return platform::Ok();
        fetchedFirst.merge(fetched);
      }
      if (auto it = fetchedFirst.find(id); it != fetchedFirst.end()) {
        messages = std::move(it->second);
        fetchedFirst.erase(it);
      }
    } else {
      auto fetch = store.storedMessages(id, kLaterFetchLimit);
      messages = co_await fetch;
      if (generation != generation_) co_return platform::Ok();
    }
    if (messages.empty()) continue;
    c = store.conversations.find(id);
    if (!c) continue;
    int64_t newest = since;
    for (const auto& m : messages) {
      newest = std::max(newest, m.timestamp);
      if (m.timestamp <= since || m.isUnsent || m.text.empty()) continue;
      pending.push_back(makeMessageEntity(store, m, *c));
    }
    pendingMarks[id] = std::max(pendingMarks[id], newest);
    if (pending.size() >= kBatchSize) {
      auto batch = flush();
      auto done = co_await batch;
      if (generation != generation_ || !done) co_return done;
    }
  }
  auto batch = flush();
  auto done = co_await batch;
  co_return done;
}

Task<std::map<std::string, std::vector<model::ChatMessage>>> SpotlightIndex::fetchFirst(
    std::vector<std::string> threadIDs) {
  using Fetched = std::map<std::string, std::vector<model::ChatMessage>>;
  model::StoredManyMessagesParams params{threadIDs, kFirstFetchLimit};
  auto send = options_.store->core().send(std::string(model::requests::kStoredManyMessages.method), params);
  auto response = co_await send;
  if (!response) co_return Fetched{};
  images::OnJobQueue<Fetched> decode{
      decoder_.get(), [response = std::make_shared<bridge::Response>(std::move(*response)),
                       wanted = std::set<std::string>(threadIDs.begin(), threadIDs.end())]() -> Fetched {
        auto batch = bridge::DecodeResult<model::MessageBatch>(*response);
        if (!batch) return {};
        Fetched out;
        for (auto& m : batch->messages) {
          if (wanted.contains(m.threadID)) out[m.threadID].push_back(std::move(m));
        }
        return out;
      }};
  auto fetched = co_await decode;
  co_return fetched;
}

}  // namespace app::system
