// Request parsing, routing, the runner and the method table.
#include <exception>
#include <map>

#include "core/core.h"
#include "core/params.h"
#include "core/store.h"
#include "platform/base/strings.h"
#include "platform/http/identity.h"
#include "platform/json/rawpath.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::Raw;

namespace {

// The whole envelope. The params stay as raw text here, because HandleRequest needs only the id
// and method to route a request; dispatch decodes them later, on the thread that runs it. An
// absent id reads as 0.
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

// The envelope without its params, for callers that need only the id. Decoding still fails when
// the id is not an integer or the method is not a string.
struct rpcRequestHead {
  int64_t id = 0;
  std::string method;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("id", &rpcRequestHead::id), Field("method", &rpcRequestHead::method)};
  }
};

// The id of an envelope that is JSON, with an integer (or no) id and a string
// method, but could not be read whole (its params nest too deep, say): such a
// request is still owed its one response. Nothing for any other text.
std::optional<int64_t> readableHeadID(std::string_view text) {
  // Splits the object into its top-level members and leaves their values as raw text, so params
  // that the full decode refuses need not be understood here.
  auto members = platform::json::rawpath::Members(text, SIZE_MAX);
  if (!members) return std::nullopt;
  std::string head = "{";
  for (const auto& [key, raw] : *members) {
    // Compared without regard to ASCII case, so "ID" or "Method" is kept as well, under the
    // spelling it came with.
    if (!platform::EqualFoldASCII(key, "id") && !platform::EqualFoldASCII(key, "method")) continue;
    // More than the opening brace means a member was already written. For example,
    // {"id":7,"params":[1],"method":"x"} is rebuilt as {"id":7,"method":"x"}.
    if (head.size() > 1) head += ',';
    platform::json::AppendQuoted(head, key);
    head += ':';
    head += raw;
  }
  head += '}';
  rpcRequestHead req;
  // The typed decode is what enforces the rule above: a string id or a numeric method yields
  // nothing. With neither member present the text is {} and the result is 0, not nothing.
  if (!platform::json::Unmarshal(head, req)) return std::nullopt;
  return req.id;
}


// A method's outcome without a value.
Result<Raw> NoValue(const Status& st) {
  // Success becomes an empty Raw, which reaches the caller as "result":{}; a failure passes on
  // with its error unchanged.
  if (!st) return Fail(st.error());
  return Raw{};
}

// This and the structs below wrap a single value so that the result is a JSON object with a named
// member, such as {"userAgent":"..."}, rather than a bare string or number.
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

// The method table: every request method, whether it runs on the send queue,
// the time limit its context gets and the operation that serves it.
std::map<std::string, coreMethod, std::less<>> Core::methodTable() {
  using P = const requestParams&;
  using C = const platform::Context&;
  // Without a limit, dispatch still gives the method a context that can be cancelled, just one
  // with no deadline.
  constexpr std::optional<std::chrono::seconds> kNoLimit;
  // The cast drops any fraction of a second, so 1500 ms would become 1 s.
  constexpr std::optional<std::chrono::seconds> kLimit = std::chrono::duration_cast<std::chrono::seconds>(kRequestTimeout);
  // HandleRequest reads this flag: queued methods go through sendQueue_, the others to a worker of
  // requestPool_, where requests can overlap. The methods that send or change messages are queued,
  // so a slow one holds back those behind it but not, say, a list request.
  constexpr bool kQueued = true, kOwnThread = false;
  return {
      {"log", {kOwnThread, kNoLimit, [](Core& c, C, P p) -> Result<Raw> {
                 // The text comes from the caller; the source field tells these lines apart from
                 // the core's own.
                 c.log().Info(p.text, {platform::log::Str("source", "app")});
                 return Raw{};
               }}},
      {"login", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.Login(ctx, p.cookies)); }}},
      {"logout", {kOwnThread, kLimit, [](Core& c, C ctx, P) { return NoValue(c.Logout(ctx)); }}},
      {"userAgent", {kOwnThread, kNoLimit, [](Core&, C, P) { return toRaw(userAgentResult{platform::http::identity::kUserAgent}); }}},
      {"session.cookies", {kOwnThread, kNoLimit, [](Core& c, C, P) -> Result<Raw> {
                             auto cookies = c.currentCookieValues();
                             // No stored cookies is reported as an error, not as an empty object.
                             if (!cookies) return Fail("not logged in");
                             return toRaw(*cookies);
                           }}},
      {"connection.reconnect", {kOwnThread, kNoLimit, [](Core& c, C, P p) -> Result<Raw> {
                                  c.reconnectNow(p.text);
                                  return Raw{};
                                }}},
      {"threads.list", {kOwnThread, kNoLimit, [](Core& c, C, P) { return c.listThreads(); }}},
      {"threads.loadMore", {kOwnThread, kLimit, [](Core& c, C ctx, P) { return NoValue(c.loadMoreThreads(ctx)); }}},
      {"threads.open", {kOwnThread, kNoLimit, [](Core& c, C, P p) { return c.openDirectThread(p.userID); }}},
      {"threads.createGroup", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return c.createGroupChat(ctx, p.userIDs); }}},
      {"threads.addParticipants",
       {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.addParticipants(ctx, p.threadID, p.userIDs)); }}},
      {"threads.rename", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.renameThread(ctx, p.threadID, p.text)); }}},
      {"threads.delete", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.deleteThread(ctx, p.threadID)); }}},
      {"threads.archive", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.archiveThread(ctx, p.threadID)); }}},
      {"threads.leave", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.leaveThread(ctx, p.threadID)); }}},
      {"threads.fetchExtras", {kOwnThread, kNoLimit, [](Core& c, C, P p) -> Result<Raw> {
                                 // The response does not wait for the fetch.
                                 c.goPooled("thread extras", p.threadID, platform::KeyedPool::WhenRunning::kSkip,
                                            [&c, threadID = p.threadID](const platform::Context& ctx) {
                                              // Uses the context handed in by the pool, not the
                                              // request's own, which dispatch cancels as soon as
                                              // this method returns. The thread ID is captured by
                                              // value for the same reason: the decoded params are
                                              // gone by the time this runs.
                                              c.fetchThreadExtras(ctx, threadID);
                                            });
                                 // Success here means only that the fetch was handed over; a
                                 // failure inside it cannot reach this response.
                                 return Raw{};
                               }}},
      {"threads.resync", {kOwnThread, kNoLimit, [](Core& c, C, P p) { return NoValue(c.resyncThread(p.threadID)); }}},
      {"threads.refreshTheme", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.refreshTheme(ctx, p.threadID)); }}},
      {"threads.marketplaceListing", {kOwnThread, kLimit, [](Core& c, C ctx, P p) -> Result<Raw> {
                                        // A failure must be turned into an error before the value
                                        // is read, since dereferencing a failed result is not
                                        // allowed; the same pattern serves the other methods that
                                        // wrap one value.
                                        auto url = c.marketplaceListingURL(ctx, p.threadID);
                                        if (!url) return Fail(url.error());
                                        return toRaw(urlResult{*url});
                                      }}},
      {"threads.markRead", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.markRead(ctx, p.threadID)); }}},
      {"threads.subscribePresence",
       {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.subscribePresence(ctx, p.threadID)); }}},
      {"threads.setUnread",
       {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.setUnread(ctx, p.threadID, p.enabled)); }}},
      {"threads.mute", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.muteThread(ctx, p.threadID, p.enabled)); }}},
      {"threads.typing",
       {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.sendTyping(ctx, p.threadID, p.isTyping)); }}},
      {"contacts.search", {kOwnThread, kNoLimit, [](Core& c, C, P p) { return c.searchContacts(p.text); }}},
      {"contacts.searchPeople", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return c.searchPeople(ctx, p.text); }}},
      {"users.block", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.blockUser(ctx, p.userID)); }}},
      {"messages.list", {kOwnThread, kNoLimit, [](Core& c, C ctx, P p) {
                           // Takes the context although it has no time limit: the call then ends
                           // only with the core or when it returns by itself.
                           return c.listMessages(ctx, p.threadID, p.before, p.limit, p.noServer);
                         }}},
      {"messages.stored",
       {kOwnThread, kNoLimit, [](Core& c, C, P p) { return c.storedMessages(p.threadID, p.before, p.limit); }}},
      {"messages.storedMany",
       {kOwnThread, kNoLimit, [](Core& c, C, P p) { return c.storedMessagesOf(p.threadIDs, p.limit); }}},
      {"messages.fetchOlder", {kOwnThread, kNoLimit, [](Core& c, C ctx, P p) { return c.fetchOlder(ctx, p.threadID); }}},
      {"messages.search",
       {kOwnThread, kNoLimit, [](Core& c, C, P p) { return c.searchMessages(p.threadID, p.text, p.limit); }}},
      {"messages.pinned", {kOwnThread, kNoLimit, [](Core& c, C, P p) { return c.pinnedMessagesList(p.threadID); }}},
      {"messages.media", {kOwnThread, kNoLimit, [](Core& c, C, P p) { return c.mediaMessages(p.threadID); }}},
      {"messages.send", {kQueued, kLimit, [](Core& c, C ctx, P p) {
                           // Runs on the send queue, and its time limit starts when its turn
                           // comes, so messages waiting ahead of it do not shorten it.
                           return NoValue(c.sendText(ctx, p.threadID, p.text, p.replyTo, p.mentions));
                         }}},
      {"messages.sendMedia", {kQueued, kLimit, [](Core& c, C ctx, P p) {
                                std::vector<std::string> paths = p.paths;
                                // The single path counts only when the list is empty: paths ["a"]
                                // with path "b" sends just "a", and path "b" alone sends "b". With
                                // neither given, sendMedia gets an empty list and has to deal with
                                // it.
                                if (paths.empty() && !p.path.empty()) paths.push_back(p.path);
                                return NoValue(c.sendMedia(ctx, p.threadID, paths));
                              }}},
      {"messages.edit", {kQueued, kLimit, [](Core& c, C ctx, P p) {
                           // Queued with the sends, so an edit asked for after a send does not
                           // overtake it in the queue.
                           return NoValue(c.editMessage(ctx, p.threadID, p.messageID, p.text));
                         }}},
      {"messages.react",
       {kQueued, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.react(ctx, p.threadID, p.messageID, p.emoji)); }}},
      {"messages.unsend",
       {kQueued, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.unsend(ctx, p.threadID, p.messageID)); }}},
      {"messages.setPinned", {kQueued, kLimit, [](Core& c, C ctx, P p) {
                                return NoValue(c.setPinned(ctx, p.threadID, p.messageID, p.pinned));
                              }}},
      {"polls.create",
       {kQueued, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.createPoll(ctx, p.threadID, p.text, p.options)); }}},
      {"polls.vote", {kQueued, kLimit, [](Core& c, C ctx, P p) {
                        return NoValue(c.votePoll(ctx, p.threadID, p.pollID, p.selected, p.added));
                      }}},
      {"requests.load", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.loadRequests(ctx, p.requestList, p.more)); }}},
      {"requests.accept", {kOwnThread, kLimit, [](Core& c, C ctx, P p) { return NoValue(c.acceptRequest(ctx, p.threadID)); }}},
      {"media.download", {kOwnThread, kLimit, [](Core& c, C ctx, P p) -> Result<Raw> {
                            // The result is where the file was put, not its content; the caller
                            // reads the file itself.
                            auto path = c.downloadMedia(ctx, p.messageID, p.attachmentID);
                            if (!path) return Fail(path.error());
                            return toRaw(pathResult{*path});
                          }}},
      {"web.threadPath", {kOwnThread, kNoLimit, [](Core& c, C, P p) -> Result<Raw> {
                            auto path = c.webThreadPath(p.threadID);
                            if (!path) return Fail(path.error());
                            return toRaw(pathResult{*path});
                          }}},
      {"web.threadWebID", {kOwnThread, kNoLimit, [](Core& c, C, P p) -> Result<Raw> {
                             // The ID goes back as a string member, while the timestamp of the
                             // next method is a number.
                             auto webID = c.webThreadID(p.threadID);
                             if (!webID) return Fail(webID.error());
                             return toRaw(webIDResult{*webID});
                           }}},
      {"web.oldestEncrypted", {kOwnThread, kNoLimit, [](Core& c, C, P p) -> Result<Raw> {
                                 auto ts = c.oldestEncryptedMessage(p.threadID);
                                 if (!ts) return Fail(ts.error());
                                 return toRaw(timestampResult{*ts});
                               }}},
      {"web.importThreads", {kOwnThread, kNoLimit, [](Core& c, C, P p) { return c.importWebThreads(p.rows); }}},
      {"web.importMessages",
       {kOwnThread, kNoLimit, [](Core& c, C, P p) { return c.importWebMessages(p.threadID, p.messages); }}},
      {"web.importReactions",
       {kOwnThread, kNoLimit, [](Core& c, C, P p) { return NoValue(c.importWebReactionUpdates(p.threadID, p.reacted)); }}},
      {"web.setThreadTheme", {kOwnThread, kNoLimit, [](Core& c, C, P p) {
                                return NoValue(c.setThreadTheme(p.threadID, p.colors, p.emoji));
                              }}},
  };
}

// Returns nullptr for an unknown name. The pointer goes into the map's own entry and is held by
// runners that outlive this call, so methods_ must not lose or replace entries while requests are
// running. The map's transparent comparison lets a string_view be looked up without building a
// string.
const coreMethod* Core::findMethod(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

std::optional<int64_t> ResponseID(std::string_view text) {
  // Tries the plain decode first and rebuilds the head only if that fails, for instance when the
  // params cannot be read. An envelope without an id gives 0, while text that is no such envelope
  // gives nothing.
  rpcRequestHead req;
  if (platform::json::Unmarshal(text, req)) return req.id;
  return readableHeadID(text);
}

// Decodes the envelope, finds the method and hands a runner to the send queue or the worker pool;
// the work itself happens in runRequest. This function answers a request only when no runner could
// be started for it, so a request does not get two responses. It can block while the queue is full
// or the workers are busy, which holds back the requests that follow.
void Core::HandleRequest(std::string text) {
  rpcRequest req;
  // The params keep their text as it came, invalid UTF-8 included, for
  // dispatch to tell the identifiers it must refuse from free text.
  if (auto st = platform::json::Unmarshal(text, req, platform::json::InvalidUnicode::keep); !st) {
    log_.Error("Invalid request", {platform::log::Err(st.error())});
    // Only a request whose id can still be read gets an answer; any other text leaves just the log
    // line.
    if (auto id = readableHeadID(text)) emitResponse(*id, Fail(platform::Error::Wrap(st.error(), "invalid request: %w")));
    return;
  }
  // May be null. An unknown method is not refused here but goes to the pool like any unqueued one,
  // and dispatch reports it, so its failure is logged and answered the same way as others.
  const coreMethod* m = findMethod(req.method);
  // Captures by value, because the runner may start after this function has returned. The params
  // are moved to avoid copying a large text, but the id and method are copied: both failure paths
  // below still read them from req.
  auto runner = [this, id = req.id, method = req.method, m, params = std::move(req.params.text)] {
    runRequest(id, method, m, params);
  };
  if (m && m->queued) {
    // Blocks the pump while the queue is full; fails only when the send queue could not start.
    if (!sendQueue_.Push(std::move(runner))) emitResponse(req.id, Fail("send queue not running"));
    // A queued method must not fall through to the pool, which would run it a second time.
    return;
  }
  // Waits while every request worker is busy, so later requests stay in the request queue.
  if (auto st = requestPool_.Submit(std::move(runner)); !st) {
    log_.Error("Failed to start request", {platform::log::Err(st.error()), platform::log::Str("method", req.method)});
    // The runner was not accepted, so nothing else will answer this id.
    emitResponse(req.id, Fail(st.error()));
  }
}

// Turns whatever dispatch does, be it a value, an error or an exception, into one response. Both
// the send queue and the pool run it, and an exception caught here fails only its own request
// instead of escaping into the thread that serves the others.
void Core::runRequest(int64_t id, const std::string& method, const coreMethod* m, const std::string& params) {
  Result<Raw> outcome;
  try {
    outcome = dispatch(method, m, params);
    // Ordinary failures are logged as warnings with the method name; exceptions are logged as
    // errors below, so they are easy to tell apart.
    if (!outcome) {
      log_.Warn("Request failed", {platform::log::Err(outcome.error()), platform::log::Str("method", method)});
    }
  } catch (const std::exception& e) {
    log_.Error("Request panicked", {platform::log::Str("panic", e.what()), platform::log::Str("method", method)});
    // The prefix lets the caller tell an exception from an error that the method returned.
    outcome = Fail(std::string("internal error: ") + e.what());
  } catch (...) {
    log_.Error("Request panicked", {platform::log::Str("panic", "unknown exception"), platform::log::Str("method", method)});
    outcome = Fail("internal error: unknown exception");
  }
  // Checked after the try block and before the response goes out, as this is the one kind of
  // failure that is not answered.
  if (!outcome && platform::Is(outcome.error(), ErrUnwritableResult)) {
    log_.Error("Failed to marshal outgoing message", {platform::log::Err(outcome.error())});
    return;  // dropped: this request gets no response
  }
  emitResponse(id, outcome);
}

// Checks run in a fixed order: the store, the params, then the method. An unknown method with
// unreadable params is therefore reported as invalid params.
Result<Raw> Core::dispatch(const std::string& method, const coreMethod* m, const std::string& rawParams) {
  // The operations below use store_ without testing it, as searchContacts does, so this check has
  // to come before any of them runs.
  if (!store_) return Fail("core failed to start");
  requestParams p;
  // Absent params leave the defaults of requestParams, and the method then sees the same values as
  // for fields left out.
  if (!rawParams.empty()) {
    if (auto st = DecodeParams(rawParams, p); !st) {
      return Fail(platform::Error::Wrap(st.error(), "invalid params: %w"));
    }
  }
  if (!m) return Fail("unknown method " + platform::Quote(method));
  // The request's own context. Its time limit counts from now: a wait in the
  // send queue or for a free worker does not use it up. Ending the core ends it.
  platform::Context ctx = m->limit ? platform::WithTimeout(tasks_.context(), *m->limit, clock_) : platform::WithCancel(tasks_.context());
  // Cancels the context on every way out, an exception included, so work still tied to it stops
  // with the request. A method that starts something meant to last longer must give it another
  // context, as threads.fetchExtras does.
  struct CancelOnReturn {
    platform::Context& c;
    ~CancelOnReturn() { c.Cancel(); }
  } cancelOnReturn{ctx};
  // The result is computed before the guard's destructor runs, so the context stays live for the
  // whole call.
  return m->run(*this, ctx, p);
}

Result<Raw> Core::searchContacts(const std::string& text) {
  // Answered from the store and given no context, which is why the table sets no time limit for
  // it, unlike contacts.searchPeople.
  return toRaw(store_->SearchContacts(text, selfID(), 50));
}

Result<int64_t> Core::oldestEncryptedMessage(const std::string& threadID) {
  // Also a plain store read. The bare number or error goes back to the table entry, which wraps it
  // as {"timestamp":...} or passes the error on.
  return store_->OldestEncryptedMessage(threadID);
}

}  // namespace core
