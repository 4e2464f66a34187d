// The store's operations on signing in and out, the chat list, people search,
// opening and managing chats, read marks, message requests and reconnecting.
#include <glib.h>

#include <limits>

#include "app/model/params.h"
#include "app/store/chat_store.h"

namespace app::store {

namespace requests = model::requests;

using bridge::Call;
using model::ConnectionState;
using platform::Result;
using platform::Status;

// ---------------------------------------------------------------- signing in and out

Task<Status> ChatStore::login(std::map<std::string, std::string> cookies) {
  auto request = Call(*core_, requests::kLogin, model::LoginParams{std::move(cookies)});
  co_return co_await request;
}

Task<> ChatStore::logout() {
  auto request = Call(*core_, requests::kLogout, model::Empty{});
  auto outcome = co_await request;
  platform::IgnoreError(outcome, "logging out resets the store whatever the outcome");
  reset();  // whatever the outcome
}

// Any failure comes back as nullopt and its error text is dropped, so the caller can't tell why
// there is no answer.
Task<std::optional<std::string>> ChatStore::userAgent() {
  auto request = Call(*core_, requests::kUserAgent, model::Empty{});
  auto r = co_await request;
  if (!r) co_return std::nullopt;
  co_return r->userAgent;
}

// ---------------------------------------------------------------- chat list

Task<> ChatStore::loadChatList() {
  // The count before the increment tells whether this is the first request under way. Only then is
  // the record of changes cleared, since an earlier request still waiting needs what has been
  // collected for it.
  if (listRequests_++ == 0) changedDuringList_.clear();
  // A request cancelled on its way stops counting.
  struct Counted {
    ChatStore* store;
    bool counting = true;
    // Runs on every way out, also when the coroutine is destroyed at its co_await. If that was the
    // last request under way, nobody is left to use the record, so it is emptied.
    ~Counted() {
      if (counting && --store->listRequests_ == 0) store->changedDuringList_.clear();
    }
  } counted{this};
  auto request = Call(*core_, requests::kListThreads, model::Empty{});
  auto list = co_await request;
  // From here the count is taken down by hand, and the destructor must not do it a second time.
  counted.counting = false;
  // Each reply needs the changes recorded up to now. With two requests overlapping, the first
  // reply takes the count from 2 to 1, puts a copy back and applies its own. The second takes it
  // to 0, applies the record with anything added since and leaves it empty. The clear() is there
  // because a moved-from map may still hold entries.
  auto changed = std::move(changedDuringList_);
  changedDuringList_.clear();
  if (--listRequests_ > 0) changedDuringList_ = changed;  // an overlapping request still needs them
  // A failed request leaves conversationsByID as it was. The record was already put back above if
  // another request still needs it.
  if (!list) {
    logFailure("threads.list failed: " + list.error().Text());
    co_return;
  }
  applyChatList(std::move(*list), std::move(changed));
}

// Builds the new map aside and then replaces the old one whole: a chat found neither in the list
// nor among the changes is gone afterwards. In changedMeanwhile an empty optional stands for a
// removed chat.
void ChatStore::applyChatList(std::vector<Conversation> list,
                              std::map<std::string, std::optional<Conversation>> changedMeanwhile) {
  bool nonEmpty = !list.empty();
  std::map<std::string, Conversation> byID;
  for (auto& c : list) {
    // The ID is copied first because the conversation itself is moved into the map, and both the
    // key and the value must keep it.
    std::string id = c.id;
    byID.insert_or_assign(std::move(id), std::move(c));  // a repeated ID: the later entry wins
  }
  // Chats that events added, changed or removed while the list was on its way:
  // the newer word wins, so none of them is lost to an older list.
  for (auto& [id, c] : changedMeanwhile) {
    auto it = byID.find(id);
    // A removal wins whatever the times say. Otherwise lastActivity decides: against a listed 100,
    // a change at 120 or at 100 replaces the entry, while one at 90 is passed over. A changed chat
    // the list lacks is added.
    if (!c) {
      if (it != byID.end()) byID.erase(it);
    } else if (it == byID.end() || c->lastActivity >= it->second.lastActivity) {
      byID.insert_or_assign(id, std::move(*c));
    }
  }
  conversationsByID = std::move(byID);
  // An empty list still replaces the map but doesn't count as loaded. The flag isn't taken back
  // here if it was set before.
  if (nonEmpty) isChatListLoaded = true;
  allChatsChanged();
}

Task<> ChatStore::loadMoreThreads() {
  auto request = Call(*core_, requests::kLoadMoreThreads, model::Empty{});
  auto outcome = co_await request;
  platform::IgnoreError(outcome, "the chat list arrives by event; a failed load leaves it as it was");
}

// ---------------------------------------------------------------- people search

Task<std::vector<Participant>> ChatStore::searchContacts(std::string text) {
  // A failed search gives an empty vector, the same as a search with no match.
  auto request = Call(*core_, requests::kSearchContacts, model::TextOnlyParams{std::move(text)});
  auto r = co_await request;
  if (!r) co_return std::vector<Participant>{};
  for (auto& p : *r) p = applyingNickname(std::move(p));
  co_return std::move(*r);
}

// For callers that don't care why nothing was found: an error becomes an empty vector.
// searchPeopleResult keeps the error.
Task<std::vector<Participant>> ChatStore::searchPeople(std::string text) {
  auto search = searchPeopleResult(std::move(text));
  auto r = co_await search;
  if (!r) co_return std::vector<Participant>{};
  co_return std::move(*r);
}

Task<Result<std::vector<Participant>>> ChatStore::searchPeopleResult(std::string text) {
  auto request = Call(*core_, requests::kSearchPeople, model::TextOnlyParams{std::move(text)});
  auto r = co_await request;
  if (!r) co_return r;
  for (auto& p : *r) p = applyingNickname(std::move(p));
  co_return r;
}

// ---------------------------------------------------------------- opening and creating chats

Task<Result<Conversation>> ChatStore::openThread(std::string userID) {
  auto request = Call(*core_, requests::kOpenThread, model::UserParams{std::move(userID)});
  auto c = co_await request;
  if (!c) co_return c;
  // Must come before the return, which moves the conversation out of the result. On an error the
  // store isn't touched.
  applyThread(*c);
  co_return applyingNicknames(std::move(*c));
}

Task<Result<Conversation>> ChatStore::createGroup(std::vector<std::string> userIDs) {
  auto request = Call(*core_, requests::kCreateGroup, model::UsersParams{std::move(userIDs)});
  auto c = co_await request;
  if (!c) co_return c;
  // Same order as in openThread: the store takes the chat in before it is moved out for the
  // caller.
  applyThread(*c);
  co_return applyingNicknames(std::move(*c));
}

// ---------------------------------------------------------------- extras and theme, once per chat per run

void ChatStore::fetchExtrasIfNeeded(const std::string& threadID) {
  // A known chat that isn't a group, or is encrypted, is left out without being marked, so a later
  // call looks at it afresh. A chat the store doesn't know yet goes ahead.
  if (auto it = conversationsByID.find(threadID); it != conversationsByID.end()) {
    if (!it->second.isGroup || it->second.isEncrypted) return;
  }
  // insert() reports false for an ID already there. Marking before the task starts keeps a second
  // call from asking again while the first is still waiting.
  if (!fetchedExtras.insert(threadID).second) return;
  later([this, threadID] { return fetchExtras(threadID); });
}

Task<> ChatStore::fetchExtras(std::string threadID) {
  auto request = Call(*core_, requests::kFetchExtras, model::ThreadParams{std::move(threadID)});
  auto outcome = co_await request;
  platform::IgnoreError(outcome, "a failure keeps the chat in fetchedExtras");
}

void ChatStore::refreshThemeIfNeeded(const std::string& threadID) {
  // Marked at once, so calls made while the request is under way do nothing. refreshTheme takes
  // the mark off again on failure, unlike fetchExtras.
  if (!themesRefreshed.insert(threadID).second) return;
  later([this, threadID] { return refreshTheme(threadID); });
}

Task<> ChatStore::refreshTheme(std::string threadID) {
  // The ID is copied into the request, not moved, because the failure path below needs it after
  // the wait.
  auto request = Call(*core_, requests::kRefreshTheme, model::ThreadParams{threadID});
  auto r = co_await request;
  if (!r) themesRefreshed.erase(threadID);  // the next call tries again
}

// ---------------------------------------------------------------- marketplace listing link

// One lookup that several callers may wait for.
struct ChatStore::ListingFetch {
  // url has a meaning only once done is true; an empty one then says that the lookup ended without
  // a link.
  bool done = false;
  std::optional<std::string> url;
  std::vector<platform::mainloop::Resumer> waiters;

  // Ends the lookup for every caller waiting on it (in a later turn).
  void finish(std::optional<std::string> answer) {
    // The answer is stored before any waiter is posted, as each one reads url when it resumes.
    // Taking the waiters out of the member leaves none behind to be posted twice.
    done = true;
    url = std::move(answer);
    for (auto& resume : std::exchange(waiters, {})) platform::mainloop::MainExecutor::Default().Post(resume);
  }

  struct Wait {
    // Shared ownership keeps the answer alive until this waiter has read it, though the entry in
    // listingFetches may be erased by then.
    std::shared_ptr<ListingFetch> fetch;
    bool await_ready() const noexcept { return fetch->done; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      // Reached only while done is false, so finish() is still to come and will post this handle.
      fetch->waiters.emplace_back(h);
    }
    std::optional<std::string> await_resume() const { return fetch->url; }
  };
};

Task<std::optional<std::string>> ChatStore::marketplaceListingURL(std::string threadID) {
  // Three ways to an answer: a link already cached, a lookup under way that this call joins, or a
  // new lookup that this call runs for everyone.
  if (auto it = listingURLs.find(threadID); it != listingURLs.end()) co_return it->second;
  if (auto it = listingFetches.find(threadID); it != listingFetches.end()) {
    ListingFetch::Wait wait{it->second};
    co_return co_await wait;  // the first caller writes the cache
  }
  auto fetch = std::make_shared<ListingFetch>();
  // Entered before the first wait, so that a caller arriving meanwhile finds it and joins instead
  // of sending a second request.
  listingFetches[threadID] = fetch;
  // A first caller cancelled on the way ends the lookup for the others without a link.
  struct Abandoned {
    ChatStore* store;
    std::shared_ptr<ListingFetch> fetch;
    std::string threadID;
    ~Abandoned() {
      // On the normal path finish() has already run, and there is nothing left to do. Otherwise
      // the entry must go too, or later callers would keep getting this lookup's empty answer.
      if (fetch->done) return;
      fetch->finish(std::nullopt);
      store->listingFetches.erase(threadID);
    }
  } abandoned{this, fetch, threadID};
  auto lookup = fetchMarketplaceListing(threadID);
  auto url = co_await lookup;
  // The waiters resume in a later turn, so the cache below is written before they go on. Only a
  // real link is cached: after an empty answer the next call asks the core again.
  fetch->finish(url);
  listingFetches.erase(threadID);
  if (url) listingURLs[threadID] = *url;
  co_return url;
}

Task<std::optional<std::string>> ChatStore::fetchMarketplaceListing(std::string threadID) {
  auto request = Call(*core_, requests::kMarketplaceListing, model::ThreadParams{std::move(threadID)});
  auto r = co_await request;
  // The check accepts only absolute URIs, so an empty string or a bare path such as "/item/5"
  // counts as no link, just like a failed request.
  if (!r || !g_uri_is_valid(r->url.c_str(), G_URI_FLAGS_NONE, nullptr)) co_return std::nullopt;
  co_return r->url;
}

void ChatStore::prefetchMarketplaceListing(const std::string& threadID) {
  // Tested before the chat is marked, so a call made without a connection doesn't use up its
  // prefetch.
  if (connectionState != ConnectionState::connected) return;
  if (!listingPrefetched.insert(threadID).second) return;
  struct Run {
    // The ID is taken by value: the coroutine outlives the call that started it and needs its own
    // copy in its frame.
    static Task<> Go(ChatStore* store, std::string threadID) {
      platform::mainloop::ResumeOn nextTurn{platform::mainloop::MainExecutor::Default()};
      co_await nextTurn;
      auto lookup = store->marketplaceListingURL(threadID);
      auto url = co_await lookup;
      if (!url) store->listingPrefetched.erase(threadID);  // a later prefetch tries again
    }
  };
  tasks_.Spawn(Run::Go(this, threadID));
}

// ---------------------------------------------------------------- web path, reconnect

Task<std::optional<std::string>> ChatStore::webThreadPath(std::string threadID) {
  auto request = Call(*core_, requests::kWebThreadPath, model::ThreadParams{std::move(threadID)});
  auto r = co_await request;
  // An empty path is treated like a failure, so a caller that gets a value has a non-empty one.
  if (!r || r->path.empty()) co_return std::nullopt;
  co_return r->path;
}

void ChatStore::reconnect(std::string reason) {
  // Any other state, not just connected, makes this a no-op.
  if (connectionState != ConnectionState::disconnected) return;
  fire(requests::kReconnect, model::TextOnlyParams{std::move(reason)});
}

// ---------------------------------------------------------------- read and unread marks

void ChatStore::markRead(const std::string& threadID) {
  // Read before the next line clears the reactions, since the decision to tell the core depends on
  // it.
  bool hadUnseen = unseenReactions.contains(threadID);
  clearUnseenReactions(threadID, std::numeric_limits<int64_t>::max());
  markedUnread.erase(threadID);
  auto it = conversationsByID.find(threadID);
  if (it == conversationsByID.end()) return;
  // With a count of 3 the count drops to 0, the change is announced and the core is told. With 0
  // and an unseen reaction only the core is told. With 0 and no such reaction nothing is sent.
  if (it->second.unreadCount <= 0) {
    if (!hadUnseen) return;
  } else {
    it->second.unreadCount = 0;  // the badge clears before the core answers
    chatChanged(threadID);
  }
  fire(requests::kMarkRead, model::ThreadParams{threadID});
}

void ChatStore::markUnread(const std::string& threadID) {
  // The mark is kept apart from the chat's unreadCount, which stays as it is here; markRead
  // removes the mark.
  markedUnread.insert(threadID);
  fire(requests::kSetUnread, model::ToggleParams{threadID, true});
}

void ChatStore::toggleUnread(const Conversation& c) {
  // A chat with a count of 0 but an unseen reaction counts as unread here, so toggling it marks it
  // read.
  if (c.unreadCount < 1 && !unseenReactions.contains(c.id)) {
    markUnread(c.id);
  } else {
    markRead(c.id);
  }
}

// Returns copies in the order of conversations. Chats that still sit in a request list are left
// out, however many unread messages they have.
std::vector<Conversation> ChatStore::unreadConversations() const {
  std::vector<Conversation> out;
  for (const auto& c : conversations) {
    if (!c.requestList && (c.unreadCount > 0 || unseenReactions.contains(c.id))) out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------- message requests

Task<> ChatStore::loadRequests(model::RequestList list, bool more) {
  auto request =
      Call(*core_, requests::kLoadRequests, model::LoadRequestsParams{std::string(model::ToText(list)), more});
  auto outcome = co_await request;
  platform::IgnoreError(outcome, "requests arrive by event; a failed load leaves the list as it was");
}

Task<Status> ChatStore::acceptRequest(std::string threadID) {
  auto request = Call(*core_, requests::kAcceptRequest, model::ThreadParams{threadID});
  auto r = co_await request;
  if (!r) co_return r;
  // Looked up only after the wait, as the chat may have left the map in the meantime.
  if (auto it = conversationsByID.find(threadID); it != conversationsByID.end()) it->second.requestList.reset();
  chatChanged(threadID);
  // Delivered now, so the chat has moved to the chat list when the caller continues.
  if (flushSource_) {
    // A flush was already scheduled. It is cancelled because flushChanges() below does its work
    // now, and the handle is reset so that a spent source isn't cancelled later.
    env_.cancel(*flushSource_);
    flushSource_.reset();
  }
  flushChanges();
  co_return platform::Ok();
}

// ---------------------------------------------------------------- managing a chat

void ChatStore::renameThread(const std::string& threadID, const std::string& name) {
  fire(requests::kRenameThread, model::RenameParams{threadID, name});
}

Task<Status> ChatStore::deleteThread(std::string threadID) {
  // The store's own chats aren't changed here; the caller just learns how the request went.
  // Archiving and leaving work the same way.
  auto request = Call(*core_, requests::kDeleteThread, model::ThreadParams{std::move(threadID)});
  co_return co_await request;
}

Task<Status> ChatStore::archiveThread(std::string threadID) {
  auto request = Call(*core_, requests::kArchiveThread, model::ThreadParams{std::move(threadID)});
  co_return co_await request;
}

Task<Status> ChatStore::leaveThread(std::string threadID) {
  auto request = Call(*core_, requests::kLeaveThread, model::ThreadParams{std::move(threadID)});
  co_return co_await request;
}

void ChatStore::addParticipants(const std::string& threadID, const std::vector<std::string>& userIDs) {
  // With nobody to add, no request goes out. The outcome isn't reported to the caller;
  // addParticipantsResult is the variant that returns it.
  if (userIDs.empty()) return;
  fire(requests::kAddParticipants, model::AddParticipantsParams{threadID, userIDs});
}

Task<Status> ChatStore::addParticipantsResult(std::string threadID, std::vector<std::string> userIDs) {
  // An empty list is answered at once with a default Status, without asking the core.
  if (userIDs.empty()) co_return Status{};
  auto request =
      Call(*core_, requests::kAddParticipants, model::AddParticipantsParams{std::move(threadID), std::move(userIDs)});
  co_return co_await request;
}

Task<Status> ChatStore::blockUser(std::string userID) {
  auto request = Call(*core_, requests::kBlockUser, model::UserParams{std::move(userID)});
  co_return co_await request;
}

void ChatStore::setMuted(const std::string& threadID, bool muted) {
  fire(requests::kMuteThread, model::ToggleParams{threadID, muted});
}

void ChatStore::subscribePresence(const std::string& threadID) {
  fire(requests::kSubscribePresence, model::ThreadParams{threadID});
}

}  // namespace app::store
