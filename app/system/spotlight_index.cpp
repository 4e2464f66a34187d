#include "app/system/spotlight_index.h"

#include <optional>

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <set>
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

search_provider::MessageRow Row(const MessageEntity& e) {
  return {e.id, e.conversation.id, e.conversation.displayName, e.body.value_or(""),
          static_cast<int64_t>(std::llround(e.date * 1000))};
}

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

Task<Status> SqliteIndexBackend::indexItems(std::vector<ChatItem> items) {
  std::vector<search_provider::ChatRow> rows;
  rows.reserve(items.size());
  for (auto& i : items) rows.push_back({std::move(i.threadID), std::move(i.name), i.lastActivity, std::move(i.thumbnail)});
  return onWriter([rows = std::move(rows)](search_provider::IndexWriter& w) { return w.putChats(rows); });
}

Task<Status> SqliteIndexBackend::deleteItems(std::vector<std::string> threadIDs) {
  return onWriter([ids = std::move(threadIDs)](search_provider::IndexWriter& w) { return w.deleteChats(ids); });
}

Task<Status> SqliteIndexBackend::deleteAllEntities() {
  return onWriter([](search_provider::IndexWriter& w) { return w.deleteAllMessages(); });
}

Task<Status> SqliteIndexBackend::indexEntities(std::vector<MessageEntity> entities) {
  std::vector<search_provider::MessageRow> rows;
  rows.reserve(entities.size());
  for (const auto& e : entities) rows.push_back(Row(e));
  return onWriter([rows = std::move(rows)](search_provider::IndexWriter& w) { return w.putMessages(rows); });
}

// ---- SpotlightIndex ----

SpotlightIndex::SpotlightIndex(platform::mainloop::Env& env, Options options)
    : options_(std::move(options)),
      coreLog_(options_.coreLog),
      memoryImage_(options_.memoryImage),
      updates_(env, kRefreshDelay),
      decoder_(std::make_unique<images::JobQueue>("search fetch", 1)) {}

SpotlightIndex::~SpotlightIndex() { updates_.cancel(); }

void SpotlightIndex::log(std::string line) { coreLog_(line); }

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
    if (change.kind == store::ChatStore::Change::Kind::conversations) schedule();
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

  std::map<std::string, std::string> fresh;
  std::vector<ChatItem> items;
  for (const model::Conversation& c : options_.store->conversations) {
    if (c.name.empty()) continue;
    Texture image;
    if (c.avatarURL && IsURL(*c.avatarURL)) image = memoryImage_(*c.avatarURL);
    std::string signature = c.name + (image ? "|true" : "|false");
    auto old = indexed_.find(c.id);
    bool unchanged = old != indexed_.end() && old->second == signature;
    fresh.emplace(c.id, std::move(signature));
    if (unchanged) continue;
    items.push_back({c.id, c.name, c.lastActivity, image ? pngThumbnail(image) : std::nullopt});
  }
  std::vector<std::string> removed;
  for (const auto& [id, signature] : indexed_) {
    if (!fresh.contains(id)) removed.push_back(id);
  }
  indexed_ = std::move(fresh);

  if (!items.empty()) {
    std::map<std::string, std::string> attempted;
    for (const auto& item : items) attempted[item.threadID] = indexed_[item.threadID];
    auto call = backend.indexItems(std::move(items));
    auto done = co_await call;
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
  auto messages = indexMessages(generation);
  auto done = co_await messages;
  if (generation != generation_) co_return;
  if (!done) log(kFailed + done.error().Text());
}

Task<Status> SpotlightIndex::indexMessages(uint64_t generation) {
  store::ChatStore& store = *options_.store;
  IndexBackend& backend = *options_.backend;
  auto markOf = [this](const std::string& threadID) {
    auto it = indexedUpTo_.find(threadID);
    return it == indexedUpTo_.end() ? int64_t{0} : it->second;
  };
  // The chats with something newer than their mark, as the list is now.
  std::vector<model::Conversation> list;
  for (const model::Conversation& c : store.conversations) {
    if (c.lastActivity > markOf(c.id)) list.push_back(c);
  }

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

  // Chats without a mark are fetched a group at a time: on reaching one not
  // yet asked for, it and the next ones without a mark are asked for together.
  std::set<std::string> askedFirst;
  std::map<std::string, std::vector<model::ChatMessage>> fetchedFirst;
  for (size_t i = 0; i < list.size(); ++i) {
    const model::Conversation& c = list[i];
    int64_t since = markOf(c.id);  // a run interleaved with this one may have moved it
    if (c.lastActivity <= since) continue;
    std::vector<model::ChatMessage> messages;
    if (since == 0) {
      if (!askedFirst.contains(c.id)) {
        std::vector<std::string> group;
        for (size_t j = i; j < list.size() && group.size() < kFirstFetchGroup; ++j) {
          const auto& next = list[j];
          if (next.lastActivity > 0 && markOf(next.id) == 0 && askedFirst.insert(next.id).second) {
            group.push_back(next.id);
          }
        }
        auto fetch = fetchFirst(std::move(group));
        auto fetched = co_await fetch;
        if (generation != generation_) co_return platform::Ok();
        fetchedFirst.merge(fetched);
      }
      if (auto it = fetchedFirst.find(c.id); it != fetchedFirst.end()) {
        messages = std::move(it->second);
        fetchedFirst.erase(it);
      }
    } else {
      auto fetch = store.storedMessages(c.id, kLaterFetchLimit);
      messages = co_await fetch;
      if (generation != generation_) co_return platform::Ok();
    }
    if (messages.empty()) continue;
    int64_t newest = since;
    for (const auto& m : messages) {
      newest = std::max(newest, m.timestamp);
      if (m.timestamp <= since || m.isUnsent || m.text.empty()) continue;
      pending.push_back(makeMessageEntity(store, m, c));
    }
    pendingMarks[c.id] = std::max(pendingMarks[c.id], newest);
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
