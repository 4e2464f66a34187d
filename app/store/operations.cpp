// The store's request operations: sign-in, the chat list, thread actions,
// history paging, queries, downloads, sending and message actions.
#include <algorithm>
#include <future>
#include <thread>

#include "app/model/params.h"
#include "app/store/chat_store.h"

namespace app::store {

using bridge::Call;
using bridge::CallNoResult;
using model::ConnectionState;
using platform::Result;
using platform::Status;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- signing in and out, chat list

Task<Status> ChatStore::login(std::map<std::string, std::string> cookies) {
  // The cookies are moved into the request, and the core's answer, success or error, goes back to
  // the caller unchanged. Nothing in the store is touched here.
  co_return co_await CallNoResult(*core_, "login", model::LoginParams{std::move(cookies)});
}

// The core's answer is ignored, so a failed logout request still leads to the local reset. The
// store may be destroyed while the request is on its way, which is what the weak pointer detects:
// reset() must not run on a store that is gone.
Task<> ChatStore::logout() {
  // The pattern used throughout these operations: take a weak pointer to alive_ before the first
  // wait, and test it after each wait before touching a member.
  std::weak_ptr<bool> alive = alive_;
  (void)co_await CallNoResult(*core_, "logout", model::Empty{});
  if (!alive.expired()) reset();
}

Task<std::optional<std::string>> ChatStore::userAgent() {
  auto r = co_await Call<model::UserAgentResult>(*core_, "userAgent", model::Empty{});
  if (!r) co_return std::nullopt;
  co_return r->userAgent;
}

// Several loads may overlap. listRequests_ counts those on their way, and changedDuringList_
// collects what events changed meanwhile, so that a reply older than those events cannot undo
// them.
Task<> ChatStore::loadChatList() {
  std::weak_ptr<bool> alive = alive_;
  // Only the first of several overlapping loads clears the record. A second one starting later
  // (count 1 to 2) must keep it, since the first reply still has to be merged with those changes.
  if (listRequests_++ == 0) changedDuringList_.clear();
  auto list = co_await Call<std::vector<Conversation>>(*core_, "threads.list", model::Empty{});
  if (alive.expired()) co_return;
  // This runs before the reply is checked, so a failed request is counted down too. With two
  // requests out, the first reply takes the changes, brings the count from 2 to 1 and puts a copy
  // back; the second brings it to 0 and puts nothing back.
  auto changed = std::move(changedDuringList_);
  if (--listRequests_ > 0) changedDuringList_ = changed;  // an overlapping request still needs them
  if (!list) {
    logFailure("threads.list failed: " + list.error().Text());
    co_return;
  }
  applyChatList(std::move(*list), std::move(changed));
}

// Merges a full list from the core with the changes events made meanwhile, then replaces the
// store's chats with the result. A chat that is in neither of the two disappears from the store.
// An entry without a conversation in changedMeanwhile stands for a removed chat.
void ChatStore::applyChatList(std::vector<Conversation> list,
                              std::map<std::string, std::optional<Conversation>> changedMeanwhile) {
  bool nonEmpty = !list.empty();
  std::map<std::string, Conversation> byID;
  for (auto& c : list) {
    std::string id = c.id;
    byID.insert_or_assign(std::move(id), std::move(c));
  }
  // Chats that events added, changed or removed while the list was on its way:
  // the newer word wins, so none of them is lost to an older list.
  for (auto& [id, c] : changedMeanwhile) {
    // Looked up by id for each change: a removal deletes the list's copy, and a chat the list
    // lacks is added. When both have it, lastActivity decides and a tie goes to the event: with
    // 500 in the list, an event's 500 replaces it and an event's 400 does not.
    auto it = byID.find(id);
    if (!c) {
      if (it != byID.end()) byID.erase(it);
    } else if (it == byID.end() || c->lastActivity >= it->second.lastActivity) {
      byID.insert_or_assign(id, std::move(*c));
    }
  }
  conversationsByID = std::move(byID);
  // An empty list does not count as loaded, but it does not take back an earlier loaded state
  // either.
  if (nonEmpty) isChatListLoaded = true;
  conversationsDirty_ = true;
  notify(Change::conversations());
}

Task<> ChatStore::loadMoreThreads() { (void)co_await CallNoResult(*core_, "threads.loadMore", model::Empty{}); }

// Failure, a closed store and no match all look the same to the caller: an empty list. The store
// has to be alive for the nicknames, because applyingNickname is a member of it.
Task<std::vector<Participant>> ChatStore::searchContacts(std::string text) {
  std::weak_ptr<bool> alive = alive_;
  auto r = co_await Call<std::vector<Participant>>(*core_, "contacts.search", model::TextOnlyParams{std::move(text)});
  if (!r || alive.expired()) co_return std::vector<Participant>{};
  for (auto& p : *r) p = applyingNickname(std::move(p));
  co_return std::move(*r);
}

Task<std::vector<Participant>> ChatStore::searchPeople(std::string text) {
  std::weak_ptr<bool> alive = alive_;
  auto r =
      co_await Call<std::vector<Participant>>(*core_, "contacts.searchPeople", model::TextOnlyParams{std::move(text)});
  if (!r || alive.expired()) co_return std::vector<Participant>{};
  for (auto& p : *r) p = applyingNickname(std::move(p));
  co_return std::move(*r);
}

// The conversation goes through applyThread first, as the core sent it, and nicknames are put on
// the returned value afterwards. An error, or a store closed meanwhile, returns the core's answer
// without either step.
Task<Result<Conversation>> ChatStore::openThread(std::string userID) {
  std::weak_ptr<bool> alive = alive_;
  auto c = co_await Call<Conversation>(*core_, "threads.open", model::UserParams{std::move(userID)});
  if (!c || alive.expired()) co_return c;
  applyThread(*c);
  co_return applyingNicknames(std::move(*c));
}

Task<Result<Conversation>> ChatStore::createGroup(std::vector<std::string> userIDs) {
  std::weak_ptr<bool> alive = alive_;
  auto c = co_await Call<Conversation>(*core_, "threads.createGroup", model::UsersParams{std::move(userIDs)});
  if (!c || alive.expired()) co_return c;
  applyThread(*c);
  co_return applyingNicknames(std::move(*c));
}

// Known one-to-one chats and encrypted chats are skipped. A chat the store does not know yet is
// still asked for, because its kind cannot be checked.
void ChatStore::fetchExtrasIfNeeded(const std::string& threadID) {
  if (auto it = conversationsByID.find(threadID); it != conversationsByID.end()) {
    if (!it->second.isGroup || it->second.isEncrypted) return;
  }
  // The id is recorded before the request goes out, so repeated calls send it once. resync()
  // removes the id to have the extras fetched again.
  if (!fetchedExtras.insert(threadID).second) return;
  fire("threads.fetchExtras", model::ThreadParams{threadID});
}

// A free function that holds the store's set by pointer, so the set may be touched only while
// `alive` has not expired. It is started detached: nobody waits for it or sees its result.
static Task<> RefreshTheme(bridge::CoreBridge& core, std::weak_ptr<bool> alive, std::set<std::string>* refreshed,
                           std::string threadID) {
  platform::mainloop::ResumeOn toMain{platform::mainloop::MainExecutor::Default()};
  co_await toMain;
  auto r = co_await CallNoResult(core, "threads.refreshTheme", model::ThreadParams{threadID});
  // A failed refresh takes the id out again, so the next refreshThemeIfNeeded() for this chat
  // tries once more. After a success the id stays and later calls return at once.
  if (!r && !alive.expired()) refreshed->erase(threadID);
}

void ChatStore::refreshThemeIfNeeded(const std::string& threadID) {
  if (!themesRefreshed.insert(threadID).second) return;
  RefreshTheme(*core_, alive_, &themesRefreshed, threadID).Detach();
}

Task<std::optional<std::string>> ChatStore::webThreadPath(std::string threadID) {
  auto r = co_await Call<model::PathResult>(*core_, "web.threadPath", model::ThreadParams{std::move(threadID)});
  // An empty path from the core is treated like a failure, so callers have one case to handle.
  if (!r || r->path.empty()) co_return std::nullopt;
  co_return r->path;
}

void ChatStore::reconnect(std::string reason) {
  // Callers may ask at any time; a request made while the store is connected, or in any state
  // other than disconnected, is dropped without a trace.
  if (connectionState != ConnectionState::disconnected) return;
  fire("connection.reconnect", model::TextOnlyParams{std::move(reason)});
}

void ChatStore::markRead(const std::string& threadID) {
  // Must be read before the reactions are cleared on the next line, because the decision below
  // whether the core needs to hear of it depends on the earlier state.
  bool hadUnseen = unseenReactions.contains(threadID);
  clearUnseenReactions(threadID, std::numeric_limits<int64_t>::max());
  markedUnread.erase(threadID);
  auto it = conversationsByID.find(threadID);
  if (it == conversationsByID.end()) return;
  // Three outcomes: unread messages reset the count, announce the list and tell the core; no
  // unread messages but an unseen reaction tells the core only; neither sends nothing, so opening
  // a read chat costs no request.
  if (it->second.unreadCount <= 0) {
    if (!hadUnseen) return;
  } else {
    it->second.unreadCount = 0;
    conversationsDirty_ = true;
    notify(Change::conversations());
  }
  fire("threads.markRead", model::ThreadParams{threadID});
}

void ChatStore::markUnread(const std::string& threadID) {
  markedUnread.insert(threadID);
  fire("threads.setUnread", model::ToggleParams{threadID, true});
}

void ChatStore::toggleUnread(const Conversation& c) {
  // A chat counts as unread here when it has unread messages or an unseen reaction, the same test
  // unreadConversations() uses. Either one makes the toggle mark it read.
  if (c.unreadCount < 1 && !unseenReactions.contains(c.id)) {
    markUnread(c.id);
  } else {
    markRead(c.id);
  }
}

std::vector<Conversation> ChatStore::unreadConversations() const {
  std::vector<Conversation> out;
  for (const auto& c : conversations) {
    // Chats that sit in a request list are left out even when they have unread messages. The
    // result keeps the order of `conversations` and holds copies.
    if (!c.requestList && (c.unreadCount > 0 || unseenReactions.contains(c.id))) out.push_back(c);
  }
  return out;
}

Task<> ChatStore::loadRequests(model::RequestList list, bool more) {
  (void)co_await CallNoResult(*core_, "requests.load",
                              model::LoadRequestsParams{std::string(model::ToText(list)), more});
}

Task<Status> ChatStore::acceptRequest(std::string threadID) {
  std::weak_ptr<bool> alive = alive_;
  auto r = co_await CallNoResult(*core_, "requests.accept", model::ThreadParams{threadID});
  if (!r || alive.expired()) co_return r;
  // The chat may have been removed while the request was on its way, so it is looked up again
  // after the wait. Clearing requestList moves it out of the requests.
  if (auto it = conversationsByID.find(threadID); it != conversationsByID.end()) it->second.requestList.reset();
  conversationsDirty_ = true;
  notify(Change::conversations());
  // Changes are flushed at once instead of by the scheduled source, so the caller finds the list
  // updated when this task finishes. The source is removed first so it does not flush a second
  // time, and its id is zeroed because a removed id must not be passed to g_source_remove again.
  if (flushSource_) {
    g_source_remove(flushSource_);
    flushSource_ = 0;
  }
  flushChanges();
  co_return platform::Ok();
}

void ChatStore::renameThread(const std::string& threadID, const std::string& name) {
  fire("threads.rename", model::RenameParams{threadID, name});
}

Task<Status> ChatStore::deleteThread(std::string threadID) {
  co_return co_await CallNoResult(*core_, "threads.delete", model::ThreadParams{std::move(threadID)});
}
Task<Status> ChatStore::archiveThread(std::string threadID) {
  co_return co_await CallNoResult(*core_, "threads.archive", model::ThreadParams{std::move(threadID)});
}
Task<Status> ChatStore::leaveThread(std::string threadID) {
  co_return co_await CallNoResult(*core_, "threads.leave", model::ThreadParams{std::move(threadID)});
}

void ChatStore::addParticipants(const std::string& threadID, const std::vector<std::string>& userIDs) {
  // Without anyone to add, no request is sent.
  if (userIDs.empty()) return;
  fire("threads.addParticipants", model::AddParticipantsParams{threadID, userIDs});
}

Task<Status> ChatStore::blockUser(std::string userID) {
  co_return co_await CallNoResult(*core_, "users.block", model::UserParams{std::move(userID)});
}

void ChatStore::setMuted(const std::string& threadID, bool muted) {
  fire("threads.mute", model::ToggleParams{threadID, muted});
}

void ChatStore::subscribePresence(const std::string& threadID) {
  fire("threads.subscribePresence", model::ThreadParams{threadID});
}

// ---------------------------------------------------------------- history

Task<> ChatStore::loadMessages(std::string threadID) {
  // An entry counts as loaded even when it holds no messages, so a chat whose first page came back
  // empty is not fetched again by this method.
  if (messagesByThread.contains(threadID)) co_return;
  std::weak_ptr<bool> alive = alive_;
  co_await fetchPage(threadID, std::nullopt);
  if (!alive.expired()) fetchExtrasIfNeeded(threadID);
}

// Fetches up to 50 messages, the newest when `before` is empty, and merges them into the chat. The
// id stays in loadingHistory until the reply is handled, and loadOlderMessages() refuses to start
// another page during that time.
Task<> ChatStore::fetchPage(std::string threadID, std::optional<int64_t> before) {
  std::weak_ptr<bool> alive = alive_;
  loadingHistory.insert(threadID);
  bool noServer = false;
  // noServer can become true only for encrypted chats: while the importer still has the chat
  // pending or can import earlier messages for it. A chat the store does not know keeps false.
  if (auto it = conversationsByID.find(threadID); it != conversationsByID.end() && it->second.isEncrypted) {
    noServer = importer_->isPending(threadID) || importer_->canImportEarlier(threadID);
  }
  // A named argument: g++ 12 mishandles a temporary one passed to a coroutine
  // inside a co_await expression.
  model::ListMessagesParams params{threadID, before, 50, noServer};
  auto page = co_await Call<model::MessagesPage>(*core_, "messages.list", std::move(params));
  if (alive.expired()) co_return;
  if (!page) {
    // After a failure the messages and the has-more state stay as they were. Removing the loading
    // mark is what lets a later call try again.
    logFailure("messages.list failed: " + page.error().Text());
    loadingHistory.erase(threadID);
    co_return;
  }
  hasMoreHistoryByThread[threadID] = page->hasMore;
  // Looked up after the wait, so messages that events added meanwhile are part of the list. The
  // lookup also creates the entry for an empty page, which marks the chat as loaded.
  auto& list = messagesByThread[threadID];
  std::set<std::string> ids;
  // On a duplicate id the list's copy wins. With m3 and m4 in the list and a page of m1, m2 and
  // m3, m1 and m2 are appended, and the sort then moves them in front.
  for (const auto& m : list) ids.insert(m.id);
  for (auto& m : page->messages) {
    if (!ids.contains(m.id)) list.push_back(std::move(m));
  }
  sortMessages(list);
  notify(Change::messages(threadID));
  loadingHistory.erase(threadID);
}

// False means no page was asked for: history is known to have ended, or a page is already on its
// way. True means a request was made, even if it failed or brought nothing new.
Task<bool> ChatStore::loadOlderMessages(std::string threadID) {
  if (auto it = hasMoreHistoryByThread.find(threadID); it != hasMoreHistoryByThread.end() && !it->second) {
    co_return false;
  }
  if (loadingHistory.contains(threadID)) co_return false;
  std::optional<int64_t> before;
  if (auto it = messagesByThread.find(threadID); it != messagesByThread.end() && !it->second.empty()) {
    // The list is kept oldest first, so its first message marks where the older page has to end.
    // With no messages, `before` stays empty and the newest page is fetched.
    before = it->second.front().timestamp;
  }
  co_await fetchPage(threadID, before);
  co_return true;
}

bool ChatStore::hasMoreHistory(const std::string& threadID) const {
  auto it = hasMoreHistoryByThread.find(threadID);
  // A chat with no page so far answers false here, while loadOlderMessages() takes the same
  // missing entry as a reason to try.
  return it != hasMoreHistoryByThread.end() && it->second;
}

Task<> ChatStore::resync(std::string threadID) {
  std::weak_ptr<bool> alive = alive_;
  auto r = co_await CallNoResult(*core_, "threads.resync", model::ThreadParams{threadID});
  if (alive.expired()) co_return;
  if (!r) {
    logFailure("threads.resync failed: " + r.error().Text());
    co_return;
  }
  // Cleared only after the core has agreed, so a failed resync leaves the shown messages in place.
  // The has-more entry goes too: an old false would make loadOlderMessages() stop at once.
  messagesByThread[threadID].clear();
  hasMoreHistoryByThread.erase(threadID);
  notify(Change::messages(threadID));
  if (auto it = conversationsByID.find(threadID); it != conversationsByID.end() && it->second.isEncrypted) {
    importer_->forgetThread(threadID);
  }
  // Calls fetchPage() directly, because loadMessages() would return early: the cleared chat still
  // has its entry.
  co_await fetchPage(threadID, std::nullopt);
  if (alive.expired()) co_return;
  fetchedExtras.erase(threadID);
  fetchExtrasIfNeeded(threadID);
}

Task<std::optional<model::FetchOlderResult>> ChatStore::fetchOlder(std::string threadID) {
  auto r = co_await Call<model::FetchOlderResult>(*core_, "messages.fetchOlder", model::ThreadParams{threadID});
  if (!r) co_return std::nullopt;
  co_return *r;
}

// Takes a request already built by the caller and reduces its outcome to a list, empty on failure.
// The stored, pinned and media queries share it; none of them adds messages to the store.
static Task<std::vector<ChatMessage>> PageMessages(Task<Result<model::MessagesPage>> request) {
  auto r = co_await std::move(request);
  if (!r) co_return std::vector<ChatMessage>{};
  co_return std::move(r->messages);
}

Task<std::vector<ChatMessage>> ChatStore::storedMessages(std::string threadID, int64_t limit) {
  return PageMessages(
      Call<model::MessagesPage>(*core_, "messages.stored", model::StoredMessagesParams{std::move(threadID), limit}));
}
Task<std::vector<ChatMessage>> ChatStore::pinnedMessages(std::string threadID) {
  return PageMessages(Call<model::MessagesPage>(*core_, "messages.pinned", model::ThreadParams{std::move(threadID)}));
}
Task<std::vector<ChatMessage>> ChatStore::mediaMessages(std::string threadID) {
  return PageMessages(Call<model::MessagesPage>(*core_, "messages.media", model::ThreadParams{std::move(threadID)}));
}

// Unlike the queries above, this one passes the core's error on, so a caller can tell a failed
// search from one without matches.
Task<Result<model::MessagesPage>> ChatStore::searchMessages(std::string threadID, std::string text, int64_t limit) {
  return Call<model::MessagesPage>(*core_, "messages.search",
                                   model::SearchMessagesParams{std::move(threadID), std::move(text), limit});
}

bool ChatStore::isInsideDataFolders(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  // Both sides are resolved before comparing, so symbolic links and ".." parts cannot make a path
  // outside look like one inside. The last parts of the path need not exist.
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  for (const char* folder : {"media", "outgoing"}) {
    fs::path root = fs::weakly_canonical(core_->dataDirectory() / folder, ec);
    // With no data directory the root would be a bare "media", relative to the working directory,
    // so it is never accepted. An error for one folder still leaves the other to be tried.
    if (ec || core_->dataDirectory().empty()) continue;
    // For the root /d/media, the file /d/media/a.jpg gives "a.jpg" and is accepted, /d/x gives
    // "../x" and is refused, and the folder itself gives "." and is refused too.
    auto rel = real.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
  }
  return false;
}

// The message's own path is preferred over a recorded download. Both must lie in the data folders
// and still be regular files, so a file deleted since is not returned.
std::optional<fs::path> ChatStore::localFile(const model::Attachment& a, const ChatMessage& m) const {
  std::error_code ec;
  if (a.localPath && isInsideDataFolders(*a.localPath) && fs::is_regular_file(*a.localPath, ec)) return fs::path(*a.localPath);
  auto it = downloadedFiles.find(m.id + "|" + a.id);
  if (it != downloadedFiles.end() && isInsideDataFolders(it->second) && fs::is_regular_file(it->second, ec)) {
    return it->second;
  }
  return std::nullopt;
}

Task<Result<fs::path>> ChatStore::download(model::Attachment a, ChatMessage m) {
  // A file already on disk needs no request. One that was downloaded and then deleted fails this
  // check and is fetched again.
  if (auto f = localFile(a, m)) co_return *f;
  std::weak_ptr<bool> alive = alive_;
  auto r = co_await Call<model::PathResult>(*core_, "media.download", model::DownloadParams{m.threadID, m.id, a.id});
  if (!r) co_return platform::Fail(r.error());
  fs::path path = r->path;
  // The core writes downloads into media/; a path elsewhere is not opened.
  if (!isInsideDataFolders(path)) co_return platform::Fail("download outside the account's media folder: " + r->path);
  if (!alive.expired()) downloadedFiles[m.id + "|" + a.id] = path;
  co_return path;
}

// ---------------------------------------------------------------- sending

namespace {
enum class FileKind { media, single };

// Compares the extension in lower case and without its dot: "Photo.JPG" becomes "jpg" and counts
// as media. A file without an extension, or with an unknown one, is sent singly, and so is a gif.
FileKind KindOfFile(const fs::path& p) {
  std::string ext = p.extension().string();
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 become where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!ext.empty()) ext.erase(0, 1);
  static const std::set<std::string> kImages = {"jpg", "jpeg", "png", "webp", "heic", "heif", "tif",
                                                "tiff", "bmp", "avif", "jxl", "ico", "svg"};
  static const std::set<std::string> kMovies = {"mp4", "mov", "m4v", "webm", "mkv", "avi", "3gp", "mpg", "mpeg", "ogv"};
  if (ext == "gif") return FileKind::single;
  if (kImages.contains(ext) || kMovies.contains(ext)) return FileKind::media;
  return FileKind::single;
}

// Runs `fn` on a thread of its own and continues on the main context with its result.
template <class T>
struct OffMain {
  std::function<T()> fn;
  std::optional<T> result;
  std::jthread thread;
  bool await_ready() const noexcept { return false; }
  // The thread keeps a pointer to this awaiter, so the awaiter must outlive the wait, as a local
  // of the waiting coroutine does. It is to be awaited on the main thread: the posted resume then
  // cannot run before `thread` has been assigned.
  void await_suspend(std::coroutine_handle<> h) {
    thread = std::jthread([this, h] {
      result = fn();
      platform::mainloop::MainExecutor::Default().Post([h] { h.resume(); });
    });
  }
  T await_resume() {
    // The result is stored before the resume is posted, so it is there by now. The thread may
    // still be returning from Post, and the join waits for that.
    thread.join();
    return std::move(*result);
  }
};
}  // namespace

ChatStore::FileGroups ChatStore::groupFiles(const std::vector<fs::path>& prepared) {
  std::vector<fs::path> media;
  std::vector<fs::path> singles;
  // Media files share one group, placed first, and every other file gets its own. For a.jpg, b.pdf
  // and c.mp4 the groups are {a.jpg, c.mp4} and {b.pdf}.
  for (const auto& p : prepared) (KindOfFile(p) == FileKind::media ? media : singles).push_back(p);
  FileGroups out;
  if (!media.empty()) out.groups.push_back(media);
  for (auto& s : singles) out.groups.push_back({s});
  return out;
}

Task<> ChatStore::send(std::string text, std::vector<model::Mention> mentions, std::vector<fs::path> attachments,
                       std::string threadID, std::optional<std::string> replyTo) {
  return sendTask(std::move(text), std::move(mentions), std::move(attachments), std::move(threadID),
                  std::move(replyTo));
}

Task<> ChatStore::sendTask(std::string text, std::vector<model::Mention> mentions, std::vector<fs::path> attachments,
                           std::string threadID, std::optional<std::string> replyTo) {
  std::weak_ptr<bool> alive = alive_;
  platform::mainloop::ResumeOn toMain{platform::mainloop::MainExecutor::Default()};
  // Moves to the main context before the store is used; the file preparation below also counts on
  // being awaited from there.
  co_await toMain;
  if (alive.expired()) co_return;
  // Taken before any file is prepared or sent, so echoes of this send carry a later time and
  // markSendFailed() can tell them from older messages.
  int64_t started = clock_->NowMillis();
  std::vector<fs::path> prepared;
  for (const auto& file : attachments) {
    // The work gets copies of media_ and the path instead of the store itself, because it runs on
    // another thread and the store may close meanwhile.
    OffMain<Result<fs::path>> job{[m = media_, file] { return m->prepareOutgoingFile(file); }, std::nullopt, {}};
    auto r = co_await job;
    if (alive.expired()) co_return;
    if (!r) {
      // A file that cannot be prepared is logged and left out; the remaining files and the text
      // are still sent.
      core_->log("preparing " + file.filename().string() + " failed: " + r.error().Text());
      continue;
    }
    prepared.push_back(*r);
  }
  for (const auto& group : groupFiles(prepared).groups) {
    model::MediaParams p{threadID, {}};
    for (const auto& f : group) p.paths.push_back(fs::absolute(f).string());
    // Groups go out one after another, each awaited before the next, and the text follows last. A
    // refused group does not stop the ones after it.
    auto r = co_await CallNoResult(*core_, "messages.sendMedia", p);
    if (alive.expired()) co_return;
    if (!r) {
      core_->log("messages.sendMedia failed for " + std::to_string(group.size()) + " file(s): " + r.error().Text());
      markSendFailed(threadID, started, true, "", r.error().Text());
    }
  }
  if (!text.empty()) {
    // Built from copies, because the text is needed again below to find the echo if the send
    // fails.
    model::TextParams params{threadID, text, replyTo, mentions};
    auto r = co_await CallNoResult(*core_, "messages.send", std::move(params));
    if (alive.expired()) co_return;
    if (!r) {
      core_->log("messages.send failed: " + r.error().Text());
      markSendFailed(threadID, started, false, text, r.error().Text());
    }
  }
}

// A send the core refused or never answered must not leave its echo pending:
// the account's pending copies of this send turn failed, with the reason.
void ChatStore::markSendFailed(const std::string& threadID, int64_t since, bool media, const std::string& text,
                               const std::string& error) {
  auto it = messagesByThread.find(threadID);
  if (it == messagesByThread.end()) return;
  bool changed = false;
  for (auto& m : it->second) {
    // Allows the echo's time to be up to 1000 ms earlier than the start: for a send begun at
    // 50000, a message at 49000 still matches and one at 48999 does not.
    if (!m.isFromMe || m.status != ChatMessage::Status::pending || m.timestamp < since - 1000) continue;
    // A media send matches messages with attachments. A text send matches messages without
    // attachments whose text is the same.
    if (media ? m.attachments.empty() : (!m.attachments.empty() || m.text != text)) continue;
    m.status = ChatMessage::Status::failed;
    sendFailures[m.id] = error;
    changed = true;
  }
  if (changed) notify(Change::messages(threadID));
}

// Fails at once, without a task, when any attachment is gone, so a message is not sent again in
// part. This check comes before the removal, so a refused resend leaves the failed message in the
// chat.
Result<Task<>> ChatStore::resend(const ChatMessage& message) {
  std::vector<fs::path> files;
  size_t missing = 0;
  for (const auto& a : message.attachments) {
    std::error_code ec;
    if (a.localPath && isInsideDataFolders(*a.localPath) && fs::is_regular_file(*a.localPath, ec)) {
      files.emplace_back(*a.localPath);
    } else {
      ++missing;
    }
  }
  if (missing > 0) {
    return platform::Fail("can't send this message again: " + std::to_string(missing) + " of its " +
                          std::to_string(message.attachments.size()) + " attachment(s) are no longer available");
  }
  // The old copy goes before the new send starts, so the chat does not show the message twice.
  removeLocalMessage(message);
  std::optional<std::string> replyTo;
  if (message.replyTo) replyTo = message.replyTo->messageID;
  return sendTask(message.text, message.mentions.value_or(std::vector<model::Mention>{}), std::move(files),
                  message.threadID, replyTo);
}

// Changes the store alone; the core is not told. The recorded failure reason goes with the
// message.
void ChatStore::removeLocalMessage(const ChatMessage& message) {
  if (auto it = messagesByThread.find(message.threadID); it != messagesByThread.end()) {
    std::erase_if(it->second, [&](const ChatMessage& m) { return m.id == message.id; });
  }
  sendFailures.erase(message.id);
  notify(Change::messages(message.threadID));
}

void ChatStore::react(const ChatMessage& m, std::string emoji) {
  // MessageParams serves several actions: after the chat and message ids come emoji, text and the
  // pinned flag, and each action fills its own and leaves the others empty.
  fire("messages.react", model::MessageParams{m.threadID, m.id, std::move(emoji), std::nullopt, std::nullopt});
}

Task<Status> ChatStore::edit(ChatMessage m, std::string text) {
  co_return co_await CallNoResult(*core_, "messages.edit",
                                  model::MessageParams{m.threadID, m.id, std::nullopt, std::move(text), std::nullopt});
}

void ChatStore::unsend(const ChatMessage& m) { fire("messages.unsend", model::MessageParams{m.threadID, m.id, std::nullopt, std::nullopt, std::nullopt}); }

void ChatStore::setPinned(const ChatMessage& m, bool pinned) {
  fire("messages.setPinned", model::MessageParams{m.threadID, m.id, std::nullopt, std::nullopt, pinned});
}

// Creating a poll and voting return the core's status to the caller, while setTyping() reports
// nothing back.
Task<Status> ChatStore::createPoll(std::string threadID, std::string question, std::vector<std::string> options) {
  co_return co_await CallNoResult(*core_, "polls.create",
                                  model::CreatePollParams{std::move(threadID), std::move(question), std::move(options)});
}

Task<Status> ChatStore::vote(std::string threadID, std::string pollID, std::vector<std::string> selected,
                             std::vector<model::NewPollOption> added) {
  co_return co_await CallNoResult(
      *core_, "polls.vote",
      model::VoteParams{std::move(threadID), std::move(pollID), std::move(selected), std::move(added)});
}

void ChatStore::setTyping(const std::string& threadID, bool isTyping) {
  fire("threads.typing", model::TypingParams{threadID, isTyping});
}

}  // namespace app::store
