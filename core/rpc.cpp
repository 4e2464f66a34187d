// Request parsing, routing, the runner and the method table.
#include <exception>
#include <set>
#include <thread>

#include "core/core.h"
#include "core/params.h"
#include "core/store.h"
#include "platform/base/strings.h"
#include "platform/http/identity.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::Raw;

namespace {

struct rpcRequest {
  int64_t id = 0;
  std::string method;
  Raw params;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("id", &rpcRequest::id), Field("method", &rpcRequest::method),
                      Field("params", &rpcRequest::params)};
  }
};

const std::set<std::string, std::less<>> kSendingMethods = {
    "messages.send",      "messages.sendMedia", "messages.edit", "messages.react",
    "messages.unsend",    "messages.setPinned", "polls.create",  "polls.vote"};

// A method's outcome without a value.
Result<Raw> NoValue(const Status& st) {
  if (!st) return Fail(st.error());
  return Raw{};
}

struct userAgentResult {
  std::string userAgent;
  static auto JsonFields() { return std::tuple{platform::json::Field("userAgent", &userAgentResult::userAgent)}; }
};
struct pathResult {
  std::string path;
  static auto JsonFields() { return std::tuple{platform::json::Field("path", &pathResult::path)}; }
};
struct webIDResult {
  std::string webID;
  static auto JsonFields() { return std::tuple{platform::json::Field("webID", &webIDResult::webID)}; }
};
struct urlResult {
  std::string url;
  static auto JsonFields() { return std::tuple{platform::json::Field("url", &urlResult::url)}; }
};
struct timestampResult {
  int64_t timestamp = 0;
  static auto JsonFields() { return std::tuple{platform::json::Field("timestamp", &timestampResult::timestamp)}; }
};

}  // namespace

void Core::HandleRequest(std::string text) {
  rpcRequest req;
  if (auto st = platform::json::Unmarshal(text, req); !st) {
    log_.Error("Invalid request", {platform::log::Err(st.error())});
    return;
  }
  auto self = shared_from_this();
  auto runner = [self, id = req.id, method = req.method, params = std::move(req.params.text)] {
    self->runRequest(id, method, params);
  };
  if (kSendingMethods.count(req.method)) {
    sendQueue_.Push(std::move(runner));  // blocks the pump while the queue is full
  } else {
    std::thread(std::move(runner)).detach();
  }
}

void Core::runRequest(int64_t id, const std::string& method, const std::string& params) {
  Result<Raw> outcome;
  try {
    outcome = dispatchOverride_ ? dispatchOverride_(id, method, params) : dispatch(id, method, params);
    if (!outcome) {
      log_.Warn("Request failed", {platform::log::Err(outcome.error()), platform::log::Str("method", method)});
    }
  } catch (const std::exception& e) {
    log_.Error("Request panicked", {platform::log::Str("panic", e.what()), platform::log::Str("method", method)});
    outcome = Fail(std::string("internal error: ") + e.what());
  } catch (...) {
    log_.Error("Request panicked", {platform::log::Str("panic", "unknown exception"), platform::log::Str("method", method)});
    outcome = Fail("internal error: unknown exception");
  }
  emitResponse(id, outcome);
}

Result<Raw> Core::dispatch(int64_t /*id*/, const std::string& method, const std::string& rawParams) {
  if (!store_) return Fail("core failed to start");
  requestParams p;
  if (!rawParams.empty()) {
    if (auto st = platform::json::Unmarshal(rawParams, p); !st) {
      return Fail(platform::Error::Wrap(st.error(), "invalid params: %w"));
    }
  }
  // The time limit counts from now: a wait in the send queue does not use it up.
  platform::Context ctx = platform::WithTimeout(platform::Background(), kRequestTimeout);
  struct CancelOnReturn {
    platform::Context& c;
    ~CancelOnReturn() { c.Cancel(); }
  } cancelOnReturn{ctx};
  const platform::Context none;  // methods that run without the time limit

  const std::string& m = method;
  if (m == "log") {
    log_.Info(p.text, {platform::log::Str("source", "app")});
    return Raw{};
  }
  if (m == "login") return NoValue(Login(ctx, p.cookies));
  if (m == "logout") return NoValue(Logout(ctx));
  if (m == "userAgent") return toRaw(userAgentResult{platform::http::identity::kUserAgent});
  if (m == "session.cookies") {
    auto cookies = currentCookieValues();
    if (!cookies) return Fail("not logged in");
    return toRaw(*cookies);
  }
  if (m == "connection.reconnect") {
    reconnectNow(p.text);
    return Raw{};
  }
  if (m == "threads.list") return listThreads();
  if (m == "threads.loadMore") return NoValue(loadMoreThreads(ctx));
  if (m == "threads.open") return openDirectThread(p.userID);
  if (m == "threads.createGroup") return createGroupChat(ctx, p.userIDs);
  if (m == "threads.addParticipants") return NoValue(addParticipants(ctx, p.threadID, p.userIDs));
  if (m == "threads.rename") return NoValue(renameThread(ctx, p.threadID, p.text));
  if (m == "threads.delete") return NoValue(deleteThread(ctx, p.threadID));
  if (m == "threads.archive") return NoValue(archiveThread(ctx, p.threadID));
  if (m == "threads.leave") return NoValue(leaveThread(ctx, p.threadID));
  if (m == "threads.fetchExtras") {
    std::thread([self = shared_from_this(), threadID = p.threadID] { self->fetchThreadExtras(threadID); }).detach();
    return Raw{};
  }
  if (m == "threads.resync") return NoValue(resyncThread(p.threadID));
  if (m == "threads.refreshTheme") return NoValue(refreshTheme(ctx, p.threadID));
  if (m == "threads.marketplaceListing") {
    auto url = marketplaceListingURL(ctx, p.threadID);
    if (!url) return Fail(url.error());
    return toRaw(urlResult{*url});
  }
  if (m == "threads.markRead") return NoValue(markRead(ctx, p.threadID));
  if (m == "threads.subscribePresence") return NoValue(subscribePresence(ctx, p.threadID));
  if (m == "threads.setUnread") return NoValue(setUnread(ctx, p.threadID, p.enabled));
  if (m == "threads.mute") return NoValue(muteThread(ctx, p.threadID, p.enabled));
  if (m == "threads.typing") return NoValue(sendTyping(ctx, p.threadID, p.isTyping));
  if (m == "contacts.search") return searchContacts(p.text);
  if (m == "contacts.searchPeople") return searchPeople(ctx, p.text);
  if (m == "users.block") return NoValue(blockUser(ctx, p.userID));
  if (m == "messages.list") return listMessages(none, p.threadID, p.before, p.limit, p.noServer);
  if (m == "messages.stored") return storedMessages(p.threadID, p.before, p.limit);
  if (m == "messages.fetchOlder") return fetchOlder(none, p.threadID);
  if (m == "messages.search") return searchMessages(p.threadID, p.text, p.limit);
  if (m == "messages.pinned") return pinnedMessagesList(p.threadID);
  if (m == "messages.media") return mediaMessages(p.threadID);
  if (m == "messages.send") return NoValue(sendText(ctx, p.threadID, p.text, p.replyTo, p.mentions));
  if (m == "messages.sendMedia") {
    std::vector<std::string> paths = p.paths;
    if (paths.empty() && !p.path.empty()) paths.push_back(p.path);
    return NoValue(sendMedia(ctx, p.threadID, paths));
  }
  if (m == "messages.edit") return NoValue(editMessage(ctx, p.threadID, p.messageID, p.text));
  if (m == "messages.react") return NoValue(react(ctx, p.threadID, p.messageID, p.emoji));
  if (m == "messages.unsend") return NoValue(unsend(ctx, p.threadID, p.messageID));
  if (m == "messages.setPinned") return NoValue(setPinned(ctx, p.threadID, p.messageID, p.pinned));
  if (m == "polls.create") return NoValue(createPoll(ctx, p.threadID, p.text, p.options));
  if (m == "polls.vote") return NoValue(votePoll(ctx, p.threadID, p.pollID, p.selected, p.added));
  if (m == "requests.load") return NoValue(loadRequests(ctx, p.requestList, p.more));
  if (m == "requests.accept") return NoValue(acceptRequest(ctx, p.threadID));
  if (m == "media.download") {
    auto path = downloadMedia(ctx, p.messageID, p.attachmentID);
    if (!path) return Fail(path.error());
    return toRaw(pathResult{*path});
  }
  if (m == "web.threadPath") {
    auto path = webThreadPath(p.threadID);
    if (!path) return Fail(path.error());
    return toRaw(pathResult{*path});
  }
  if (m == "web.threadWebID") {
    auto webID = webThreadID(p.threadID);
    if (!webID) return Fail(webID.error());
    return toRaw(webIDResult{*webID});
  }
  if (m == "web.oldestEncrypted") {
    auto ts = oldestEncryptedMessage(p.threadID);
    if (!ts) return Fail(ts.error());
    return toRaw(timestampResult{*ts});
  }
  if (m == "web.importThreads") return importWebThreads(p.rows);
  if (m == "web.importMessages") return importWebMessages(p.threadID, p.messages);
  if (m == "web.importReactions") return NoValue(importWebReactionUpdates(p.threadID, p.reacted));
  if (m == "web.setThreadTheme") return NoValue(setThreadTheme(p.threadID, p.colors, p.emoji));
  return Fail("unknown method " + platform::Quote(method));
}

Result<Raw> Core::searchContacts(const std::string& text) {
  return toRaw(store_->SearchContacts(text, selfID(), 50));
}

Result<int64_t> Core::oldestEncryptedMessage(const std::string& threadID) {
  return store_->OldestEncryptedMessage(threadID);
}

}  // namespace core
