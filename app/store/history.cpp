// The store's history paging, message queries that do not enter the store,
// and attachment files.
#include <algorithm>
#include <iterator>

#include "app/model/params.h"
#include "app/store/chat_store.h"

namespace app::store {

namespace requests = model::requests;

using bridge::Call;
using platform::Result;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- paging

Task<> ChatStore::loadMessages(std::string threadID) {
  if (messagesByThread.contains(threadID)) co_return;
  auto page = fetchPage(threadID, std::nullopt);
  co_await page;
  fetchExtrasIfNeeded(threadID);
}

Task<> ChatStore::fetchPage(std::string threadID, std::optional<int64_t> before) {
  loadingHistory.insert(threadID);
  // Also when the caller cancels the page on its way.
  struct Loaded {
    ChatStore* store;
    std::string threadID;
    ~Loaded() { store->loadingHistory.erase(threadID); }
  } loaded{this, threadID};
  bool noServer = false;
  if (auto it = conversationsByID.find(threadID); it != conversationsByID.end() && it->second.isEncrypted) {
    // The web importer brings this chat's history; the core pages only what it has.
    noServer = importer_->isPending(threadID) || importer_->canImportEarlier(threadID);
  }
  auto request =
      Call(*core_, requests::kListMessages, model::ListMessagesParams{threadID, before, 50, noServer});
  auto page = co_await request;
  if (!page) {
    logFailure("messages.list failed: " + page.error().Text());
    co_return;
  }
  hasMoreHistoryByThread[threadID] = page->hasMore;
  // Read after the reply: messages that events inserted meanwhile stay, and the page's copies of them are dropped.
  auto [entry, opened] = messagesByThread.try_emplace(threadID);
  if (opened) openedAt_[threadID] = ++openings_;
  auto& list = entry->second;
  std::vector<ChatMessage> added;
  for (auto& m : page->messages) {
    if (findMessage(threadID, list, m.id) == list.end()) added.push_back(std::move(m));
  }
  // The same order as sorting the page behind the list: the page's messages
  // in time order, each after the list's messages of its time.
  sortMessages(added);
  // The index as the list is now (also for an empty page, which looked nothing up).
  MessageIndex& index = messageIndex(threadID, list);
  for (const auto& m : added) index.times.insert_or_assign(m.id, m.timestamp);
  auto byTime = [](const ChatMessage& a, const ChatMessage& b) { return a.timestamp < b.timestamp; };
  // A list out of time order (put in from outside) is sorted first, and the
  // page then comes in as into any list: sorted behind it, the page's older
  // messages moved every message of the list.
  const bool sorted = !index.inOrder;
  if (sorted) {
    sortMessages(list);
    index.inOrder = true;
  }
  if (!added.empty()) {
    // The page's messages land after the list's of their time or earlier.
    auto after = [&](int64_t t) {
      return static_cast<size_t>(std::upper_bound(list.begin(), list.end(), t,
                                                  [](int64_t t, const ChatMessage& m) { return t < m.timestamp; }) -
                                 list.begin());
    };
    const size_t size = list.size();
    const size_t front = after(added.front().timestamp), end = after(added.back().timestamp);
    recordKept(threadID, size, front, size - end);
    const auto at = [&](size_t i) { return list.begin() + static_cast<std::ptrdiff_t>(i); };
    if (end <= size - end) {
      // Nearer the front (a page of older messages): the list's messages
      // up to the page's last time are merged with it and put back in
      // front, and the rest of the list does not move.
      std::vector<ChatMessage> merged;
      merged.reserve(end + added.size());
      std::move(at(0), at(front), std::back_inserter(merged));
      std::merge(std::make_move_iterator(at(front)), std::make_move_iterator(at(end)),
                 std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
                 std::back_inserter(merged), byTime);
      list.erase(at(0), at(end));
      list.insert(list.begin(), std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
    } else {
      list.insert(list.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
      std::inplace_merge(at(front), at(size), list.end(), byTime);
    }
  }
  if (sorted) openEdit(threadID, 0).whole = true;
  reindexed(threadID, list);
  messagesChanged(threadID);
  keepHiddenChatsWithinLimit(&threadID);
}

Task<bool> ChatStore::loadOlderMessages(std::string threadID) {
  if (auto it = hasMoreHistoryByThread.find(threadID); it != hasMoreHistoryByThread.end() && !it->second) {
    co_return false;
  }
  if (loadingHistory.contains(threadID)) co_return false;
  std::optional<int64_t> before;
  if (auto it = messagesByThread.find(threadID); it != messagesByThread.end() && !it->second.empty()) {
    before = it->second.front().timestamp;
  }
  auto page = fetchPage(threadID, before);
  co_await page;
  co_return true;  // also when the page failed
}

bool ChatStore::hasMoreHistory(const std::string& threadID) const {
  auto it = hasMoreHistoryByThread.find(threadID);
  return it != hasMoreHistoryByThread.end() && it->second;
}

Task<> ChatStore::resync(std::string threadID) {
  auto request = Call(*core_, requests::kResyncThread, model::ThreadParams{threadID});
  auto r = co_await request;
  if (!r) {
    logFailure("threads.resync failed: " + r.error().Text());
    co_return;
  }
  messagesByThread[threadID].clear();
  hasMoreHistoryByThread.erase(threadID);
  notify(Change::messages(threadID));
  if (auto it = conversationsByID.find(threadID); it != conversationsByID.end() && it->second.isEncrypted) {
    importer_->forgetThread(threadID);
  }
  auto page = fetchPage(threadID, std::nullopt);
  co_await page;
  fetchedExtras.erase(threadID);
  fetchExtrasIfNeeded(threadID);
}

// ---------------------------------------------------------------- queries

Task<std::optional<model::FetchOlderResult>> ChatStore::fetchOlder(std::string threadID) {
  auto request = Call(*core_, requests::kFetchOlder, model::ThreadParams{std::move(threadID)});
  auto r = co_await request;
  if (!r) co_return std::nullopt;
  co_return *r;
}

namespace {
// The page's messages, or none on any failure.
template <class P>
Task<std::vector<ChatMessage>> PageMessages(bridge::CoreBridge& core, model::Request<P, model::MessageBatch> method,
                                            P params) {
  auto request = Call(core, method, std::move(params));
  auto r = co_await request;
  if (!r) co_return std::vector<ChatMessage>{};
  co_return std::move(r->messages);
}
}  // namespace

Task<std::vector<ChatMessage>> ChatStore::storedMessages(std::string threadID, int64_t limit) {
  return PageMessages(*core_, requests::kStoredMessages, model::StoredMessagesParams{std::move(threadID), limit});
}

Task<Result<std::vector<ChatMessage>>> ChatStore::storedMessagesOrError(std::string threadID, int64_t limit) {
  auto request = Call(*core_, requests::kStoredMessages, model::StoredMessagesParams{std::move(threadID), limit});
  auto r = co_await request;
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->messages);
}

Task<std::vector<ChatMessage>> ChatStore::pinnedMessages(std::string threadID) {
  return PageMessages(*core_, requests::kPinnedMessages, model::ThreadParams{std::move(threadID)});
}

Task<std::vector<ChatMessage>> ChatStore::mediaMessages(std::string threadID) {
  return PageMessages(*core_, requests::kMediaMessages, model::ThreadParams{std::move(threadID)});
}

Task<Result<model::MessageBatch>> ChatStore::searchMessages(std::string threadID, std::string text, int64_t limit) {
  return Call(*core_, requests::kSearchMessages,
                                   model::SearchMessagesParams{std::move(threadID), std::move(text), limit});
}

// ---------------------------------------------------------------- attachment files

// A path taken from a message (or a reply) is opened or sent only inside the
// account's media/ or outgoing/ folder (in demo mode anywhere in the demo
// folder, whose files are the demo's attachments).
bool DataFolders::contains(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto inside = [&](const fs::path& folder) {
    std::error_code failed;
    fs::path root = fs::weakly_canonical(folder, failed);
    if (failed) return false;
    auto rel = real.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
  };
  if (demo && !demo->empty() && inside(*demo)) return true;
  if (data.empty()) return false;
  return inside(data / "media") || inside(data / "outgoing");
}

DataFolders ChatStore::dataFolders() const { return {demoFolder_, core_->dataDirectory()}; }

std::optional<fs::path> LocalFileCheck::operator()() const {
  for (const auto& path : candidates) {
    std::error_code ec;
    if (folders.contains(path) && fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

// The message's own path first, then the file downloaded for it.
LocalFileCheck ChatStore::localFileCheck(const model::Attachment& a, const ChatMessage& m) const {
  LocalFileCheck check{dataFolders(), {}};
  if (a.localPath) check.candidates.emplace_back(*a.localPath);
  auto it = downloadedFiles.find(m.id + "|" + a.id);
  if (it != downloadedFiles.end()) check.candidates.push_back(it->second);
  return check;
}

// The message's own path, then the recorded download, then the core.
Task<Result<fs::path>> ChatStore::download(model::Attachment a, ChatMessage m, FileWork on) {
  if (!on) on = fileWork();
  const auto alive = lifetime_.token();
  auto finding = on([local = localFileCheck(a, m)]() -> Result<fs::path> {
    if (auto file = local()) return *file;
    return platform::Fail("not here");
  });
  auto found = co_await finding;
  if (!alive.alive()) co_return platform::Fail("the chat store closed");
  if (found) co_return *found;
  auto fetch = downloadFromCore(std::move(a), std::move(m), std::move(on));
  co_return co_await fetch;
}

Task<Result<fs::path>> ChatStore::downloadFromCore(model::Attachment a, ChatMessage m, FileWork on) {
  auto request = Call(*core_, requests::kDownloadMedia, model::DownloadParams{m.threadID, m.id, a.id});
  auto r = co_await request;
  if (!r) co_return platform::Fail(r.error());
  // The core writes downloads into media/ (the demo core names the demo
  // folder's files); a path elsewhere is not opened.
  if (!on) on = fileWork();
  const auto alive = lifetime_.token();
  auto checking = on([folders = dataFolders(), path = fs::path(r->path)]() -> Result<fs::path> {
    if (folders.contains(path)) return path;
    return platform::Fail("download outside the account's media folder: " + path.string());
  });
  auto inside = co_await checking;
  if (!alive.alive()) co_return platform::Fail("the chat store closed");
  if (!inside) co_return platform::Fail(inside.error());
  downloadedFiles[m.id + "|" + a.id] = *inside;
  co_return *inside;
}

}  // namespace app::store
