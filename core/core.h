// The core's engine object: the data directory, the log, the app database,
// the session, the pending sends and the send queue. Feature groups of its
// methods live in their own source files (rpc.cpp, core.cpp, changes.cpp ...).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/api.h"
#include "core/e2ee.h"
#include "core/errors.h"
#include "core/session.h"
#include "platform/base/clock.h"
#include "core/params.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/base/tasks.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace parlox::cookies {
class Cookies;
}

namespace parlox::table {
struct WrappedMessage;
struct WrappedXMA;
}  // namespace parlox::table

namespace parlox::socket {
struct SendMessageTask;
}

namespace OXConsumerApplication {
class ConsumerApplication;
}
namespace kolvanic::store::sqlstore {
class Container;
}
namespace kolvanic::store {
class Device;
}
namespace kolvanic::events {
struct Event;
struct DVMessage;
struct Receipt;
struct IdentityChange;
}  // namespace kolvanic::events

namespace core {

class Store;
class changeSet;
struct flushRecords;
struct tableBatch;
struct storedAttachment;
struct threadRow;
struct messageRow;
struct apiConversation;
struct mediaFile;
struct prepared;
struct changeTarget;

// How long one request's handler may run, counted from when it starts.
inline constexpr auto kRequestTimeout = std::chrono::seconds(120);
inline constexpr size_t kSendQueueCapacity = 128;
// How long a send waits for the protocol client to be able to send.
inline constexpr auto kCanSendTimeout = std::chrono::seconds(30);
// Requests that are not sends run on at most this many threads; the rest wait
// in the request queue.
inline constexpr size_t kRequestWorkers = 32;
// Background work done for one chat (extras, history back-fill, a new chat,
// read marks, themes) runs on at most this many threads, and at most
// kBackgroundWaiting pieces of it wait.
inline constexpr size_t kBackgroundWorkers = 8;
inline constexpr size_t kBackgroundWaiting = 4096;

// An outgoing message waiting for the service's message ID.
struct pendingSend {
  std::string threadID;
  std::string pendingID;
};

// The identity of an outgoing message: its offline threading ID, that ID's
// decimal text, and the pending ID "pending:" + text that the app's echo carries.
struct outgoingID {
  int64_t otid = 0;
  std::string text;
  std::string pendingID;
};
// A new outgoing identity; two calls never give the same ID.
outgoingID newOutgoing();

// The encrypted address of a chat: the thread ID on the service's own server
// for one-to-one chats, on the group server for group chats.
kolvanic::types::JID chatAddress(const threadRow& row);

// Sync groups of the thread list: the plain chats, then the encrypted ones.
inline constexpr int64_t kThreadSyncGroups[] = {1, 95};

// Where a thread-list page left its sync group.
struct threadPage {
  int64_t minThreadKey = 0;
  bool hasMoreBefore = false;
};

// A value's JSON text as a method result.
template <class T>
platform::Result<platform::json::Raw> toRaw(const T& v) {
  auto text = platform::json::Marshal(v);
  if (!text) return platform::Fail(platform::Error::WrapAll({ErrUnwritableResult, text.error()}, "%w: %w"));
  return platform::json::Raw{std::move(*text)};
}

// Receives every envelope the core emits, as finished JSON text.
using Emitter = std::function<void(std::string_view json)>;

class Core;

// The id of the one response that the request envelope `text` gets, or
// nothing for a text that gets none (not JSON, an "id" that is not an
// integer, a "method" that is not a string).
std::optional<int64_t> ResponseID(std::string_view text);

// One request method: whether it runs on the send queue, the time limit of
// its context (none: the context ends only with the core) and its handler,
// which gets the request's context and parameters.
struct coreMethod {
  bool queued = false;
  std::optional<std::chrono::seconds> limit;
  std::function<platform::Result<platform::json::Raw>(Core&, const platform::Context&, const requestParams&)> run;
};

// Makes the encrypted transport's client for the registered device that the
// protocol client holds.
using E2EEClientFactory = std::function<platform::Result<std::shared_ptr<kolvanic::Client>>(
    const platform::Context&, const std::shared_ptr<ProtocolClient>&, const kolvanic::ClientOptions&)>;

// What a core is built from. Every field left empty takes the real one.
struct CoreDeps {
  // Makes protocol clients; the real client by default.
  ClientFactory protocolClients;
  // Makes the encrypted client once connected; the protocol client's own
  // (PrepareE2EEClient) by default.
  E2EEClientFactory encryptedClients;
  // Time of back-offs and periodic work; the system clock by default.
  std::shared_ptr<platform::Clock> clock;
  // Lowest level of the lines in core.log: info, or debug to follow the sync
  // in detail (ORVANE_CORE_LOG=debug in the host's environment).
  platform::log::Level logLevel = platform::log::Level::kInfo;
  // Size at which core.log is begun anew; the lines before stay in core.log.1.
  uint64_t logRotateBytes = uint64_t{32} << 20;
};

class Core {
 public:
  // Makes the core for `dataDir`: creates the folder (mode 0700) when it is
  // missing, opens core.log, creates media/, starts the send-queue worker.
  // Envelopes go to `emit`.
  static std::shared_ptr<Core> NewCore(std::string dataDir, Emitter emit = nullptr, CoreDeps deps = {});
  // Cancels the core's work and waits for all of it.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Opens the databases, restores the session and reports the first state.
  // Sets `ready` on every way out.
  void Start(platform::Event& ready);

  // Parses one request envelope and hands it to the send queue or the request
  // workers; blocks while the chosen one is full.
  void HandleRequest(std::string text);

  // Ends the contexts of all running work (requests, connect loop, back-fills)
  // without waiting; the destructor then waits for it.
  void Cancel();

 private:
  friend class CoreTestPeer;
  Core(std::string dataDir, Emitter emit, CoreDeps deps);

  // ---- requests ----
  void runRequest(int64_t id, const std::string& method, const coreMethod* m, const std::string& params);
  // Runs one method; an empty Raw result means "no value".
  platform::Result<platform::json::Raw> dispatch(const std::string& method, const coreMethod* m,
                                                  const std::string& params);
  const coreMethod* findMethod(std::string_view name) const;
  // Every request method by name (rpc.cpp).
  static std::map<std::string, coreMethod, std::less<>> methodTable();
  // Starts named background work owned by the core; a failure to start is logged.
  void goBackground(std::string name, std::function<void(const platform::Context&)> fn);
  // Queues background work for one chat on the bounded pool, coalesced under
  // its name and chat: a newer piece replaces one that has not started yet;
  // while one runs, a newer piece waits for it or is skipped (`whenRunning`).
  // A failure to queue is logged.
  void goPooled(const std::string& name, const std::string& chat, platform::KeyedPool::WhenRunning whenRunning,
                std::function<void(const platform::Context&)> fn);

  // Emitting.
  void emitJSON(std::string_view json);
  void emitResponse(int64_t id, const platform::Result<platform::json::Raw>& outcome);
  // An event's data is written straight after the envelope's head, in one buffer.
  template <class T>
  void emitEvent(std::string_view name, const T& data) {
    std::string out;
    emitEvent(out, name, data);
  }
  // The same in `buf`: the events of a run are written one after another in
  // one buffer, whose room is kept.
  template <class T>
  void emitEvent(std::string& buf, std::string_view name, const T& data) {
    beginEvent(buf, name);
    platform::json::Writer w(buf);
    platform::json::Write(w, data);
    emitEventText(buf, w.ok());
  }
  void emitEventRaw(std::string_view name, const platform::Result<std::string>& data);
  void emitEventRaw(std::string& buf, std::string_view name, const platform::Result<std::string>& data);
  // A chat's "thread" event, unless the last one sent for the chat said the same.
  void emitThreadEvent(const apiConversation& conv);
  void emitThreadEvent(std::string& buf, const apiConversation& conv);
  // Forgets the chat's last "thread" event: the next one is sent whatever it says.
  void forgetThreadEvent(const std::string& threadID);
  // `{"type":"event","event":<name>,"data":` with room for the usual data.
  static std::string eventHead(std::string_view name);
  // Makes `buf` an event's head as eventHead writes it, keeping its room.
  static void beginEvent(std::string& buf, std::string_view name);
  // Closes and emits what eventHead began; `ok` false: the data had a value JSON cannot hold.
  void emitEventText(std::string& out, bool ok);

  void setState(const std::string& state, const std::string& error = "");

  // Accessors.
  std::string selfID();
  std::shared_ptr<parlox::cookies::Cookies> currentCookies();
  std::shared_ptr<E2EEClient> e2eeClient();
  // The encrypted client when it has a registered device, else ErrNotConnected.
  platform::Result<std::shared_ptr<E2EEClient>> requireE2EE();
  // Waits until `require` succeeds: polls every 500 ms while the account has
  // cookies, until `ctx` ends; without cookies the failure comes back at once.
  template <class T>
  platform::Result<T> waitForConnection(const platform::Context& ctx, const std::function<platform::Result<T>()>& require) {
    for (;;) {
      auto r = require();
      if (r || !currentCookies()) return r;
      if (ctx.WaitFor(std::chrono::milliseconds(500))) return r;
    }
  }
  // The saved session cookies, or none (also when they cannot be read).
  std::shared_ptr<parlox::cookies::Cookies> loadCookies();
  // Writes the current cookies, sealed, under "cookies"; nothing when there are none.
  void saveCookies();
  void saveAccount();
  // Drops the session cookies and their saved copy; the account and chats stay.
  void dropCookies();
  const std::string& dataDir() const { return dataDir_; }
  const platform::log::Logger& log() const { return log_; }
  Store* store() const { return store_.get(); }
  // The encrypted transport's device store; null when e2ee.db could not be opened.
  std::shared_ptr<kolvanic::store::sqlstore::Container> ox() const { return ox_; }

  // ---- login, the connect loop and losing the session ----
  platform::Status Login(const platform::Context& ctx, const std::map<std::string, std::string>& cookies);
  platform::Status Logout(const platform::Context& ctx);
  void forgetAccount();
  platform::Result<std::shared_ptr<ProtocolClient>> newClient(std::shared_ptr<parlox::cookies::Cookies> cookies);
  void connectWithRetry(const platform::Context& ctx);
  void attach(std::shared_ptr<ProtocolClient> client, std::shared_ptr<parlox::table::KSTable> initialTable);
  void persistCookiesPeriodically(const platform::Context& connCtx);
  void reconnectNow(const std::string& reason);
  void disconnect();
  void handleParloxEvent(const platform::Context& ctx, const parlox::Event& event);
  // The current protocol client, or none.
  std::shared_ptr<ProtocolClient> client();
  // The current protocol client, or ErrNotConnected.
  platform::Result<std::shared_ptr<ProtocolClient>> requireClient();

  // Operations of the chat sync that the connection code starts.
  void handleTable(const std::shared_ptr<parlox::table::KSTable>& table);
  void backfillThreads(const platform::Context& ctx);
  void backfillThreadsOnce(const platform::Context& ctx);
  void lookUpAllNames();
  // The encrypted device (e2ee_device.cpp): loads or registers it, has the
  // encrypted client made for it and connects it.
  void connectE2EE(const platform::Context& ctx);
  // The saved device of the account `userID`, or none.
  std::shared_ptr<kolvanic::store::Device> loadDevice(const platform::Context& ctx, int64_t userID);
  // Drops the encrypted client and its device and registers a new one in the
  // background. `from`: the client whose event asks for it; a client that is
  // no longer the current one resets nothing.
  void resetE2EE(const E2EEClient* from = nullptr);
  // The encrypted client's event handler: false when the event (a message,
  // its change or a receipt) could not be stored, so that the transport
  // leaves it unacknowledged and the service delivers it again.
  bool handleOXEvent(const E2EEClient* from, const kolvanic::events::Event& event);
  // Deletes the saved device of the signed-in account.
  platform::Status deleteE2EEDevice(const platform::Context& ctx);
  // Passes the transport's log records of call notifications to handleCallNotification.
  void callNotificationHook(const platform::log::Record& record);
  // Stores or updates the call-log message that a call notification's XML text describes.
  void handleCallNotification(std::string_view xml);

  // ---- incoming encrypted messages (e2ee_messages.cpp) ----
  // Each gives whether what the event carries is committed (or needs nothing).
  bool handleDVMessage(const kolvanic::events::DVMessage& event);
  // Its steps: a change of a stored message (unsend, reaction, edit), none
  // when the content is not one; the quoted reply; the new message stored
  // with its chat's move, then its background loads. `ensureThread` makes
  // sure of the chat inside each commit.
  std::optional<bool> applyDVChange(const OXConsumerApplication::ConsumerApplication& consumer, const messageRow& row,
                                    changeSet& cs, const std::function<void()>& ensureThread);
  void quoteDVReply(messageRow& row, const kolvanic::events::DVMessage& event);
  bool storeDVMessage(messageRow row, changeSet& cs, const std::function<void()>& ensureThread);
  // Delivery and read receipts of encrypted chats: participant watermarks,
  // the app's receipt events, and the chat's read mark for a read on another own device.
  bool handleReceipt(const kolvanic::events::Receipt& receipt);
  // A contact's new identity, accepted in place of the one an earlier
  // session confirmed: a system row "<name>'s security code changed." in
  // each encrypted chat with them.
  bool handleIdentityChange(const kolvanic::events::IdentityChange& change);
  // Runs `writes` and reads the records of `cs` in one checked transaction,
  // then sends its events; false (logged with `what`) when it did not commit.
  // Inside storeE2EEBatch the writes go into the batch's transaction and the
  // events wait for its commit; false then when a write of this commit failed.
  bool commitE2EE(std::string_view what, const std::string& messageID, changeSet& cs,
                  const std::function<void()>& writes);
  // The encrypted client's batch wrapper: the events `handle` dispatches for
  // a batch of received messages are stored in one app.db transaction, and
  // what follows each commit (events to the app, background loads) runs once
  // it committed; false when it did not (nothing of the batch is stored).
  bool storeE2EEBatch(const std::function<void()>& handle);
  // Runs `fn` after the commit of the batch being stored on this task, at once outside one.
  void afterE2EECommit(std::function<void()> fn);
  // Gives the row's video attachments a preview before it is stored: the one a
  // stored copy already has, else a file made from the inline thumbnail.
  void prepareVideoThumbnails(messageRow& row, const std::optional<messageRow>& stored);
  // Background loads of an encrypted video's thumbnail and of a card's picture.
  void loadVideoThumbnail(const platform::Context& ctx, const std::string& messageID, const std::string& attachmentID);
  void loadLinkPicture(const platform::Context& ctx, const std::string& messageID, const std::string& attachmentID);
  // Moves the chat's read mark at the service after the user's own message from another device.
  void readAfterOwnMessage(const std::string& threadID, const std::string& senderID, int64_t time, bool newest);
  void forgetThreadMappings();
  void forgetNameLookups();

  // ---- table ingestion, thread mapping, names and themes (ingest.cpp, threads.cpp, names.cpp, themes.cpp) ----
  void logTableSummary(parlox::table::KSTable& table);
  void handleThreadTables(const parlox::table::KSTable& table, tableBatch& batch);
  // Steps of a batch that belong to message, poll, pin and read ingestion.
  void handleMessageTables(const parlox::table::KSTable& table, tableBatch& batch);
  void handlePollTables(const parlox::table::KSTable& table, tableBatch& batch);
  void handleOrphanPollCards(const parlox::table::KSTable& table, tableBatch& batch);
  void handlePollReferences(const parlox::table::KSTable& table, tableBatch& batch);
  void handlePinTables(const parlox::table::KSTable& table, tableBatch& batch);
  void handleReadTables(const parlox::table::KSTable& table, tableBatch& batch);
  std::string threadID(int64_t threadKey);
  int64_t dvThreadKey(const std::string& threadID);
  void setThreadMapping(int64_t threadKey, int64_t encryptedThread);
  void mapThread(int64_t threadKey, int64_t encryptedThread, int64_t threadType, tableBatch& batch);
  void putThread(int64_t threadKey, int64_t threadType, const std::string& name, const std::string& pictureURL,
                 const std::string& snippet, int64_t snippetSender, int64_t lastActivity, int64_t lastRead,
                 const std::string& folder, int64_t muteUntil, changeSet& cs);
  // Deletes a chat within a batch; its "threadRemoved" goes out with the batch's row events.
  void removeThreadInBatch(const std::string& threadID, tableBatch& batch);
  // Messages (ingest_messages.cpp) and poll cards (poll_sync.cpp).
  // The IDs of the messages a batch has stored.
  using batchMessages = std::unordered_set<std::string>;
  // Stores one message and notes it in `stored`.
  void storeDVMessage(const parlox::table::WrappedMessage& m, batchMessages& stored, changeSet& cs);
  std::vector<storedAttachment> dvAttachments(const parlox::table::WrappedMessage& m, bool thumbsUp, changeSet& cs);
  // Stores or clears one reaction; the "reaction" event it calls for, if any.
  std::optional<apiReactionEvent> setReaction(const std::string& messageID, const std::string& senderID,
                                              const std::string& emoji, int64_t time);
  // The same for the account `self` (the self ID of a run of reactions, looked up once).
  std::optional<apiReactionEvent> setReaction(const std::string& messageID, const std::string& senderID,
                                              const std::string& emoji, int64_t time, const std::string& self);
  void setPollCard(const std::string& pollID, const std::string& messageID, int64_t time, changeSet& cs);
  void pollChanged(const std::string& pollID, changeSet& cs);
  void setCardVoters(const std::string& pollID, const parlox::table::WrappedXMA& card, changeSet& cs);
  // Starts the background fetch of a poll's options and votes, at most one per poll at a time.
  void fetchPollDetails(int64_t threadKey, int64_t pollID);
  void lookUpName(const platform::Context& ctx, const std::string& userID);
  void forgetNameLookup(const std::string& userID);
  void noteTheme(const std::string& threadID, int64_t theme, const std::string& emoji);
  // Stores the theme when its colours need no network; whether the chat changed, none when they do.
  // Applies the batch's themes that need no network, inside its transaction.
  void applyKnownThemes(tableBatch& batch);
  std::optional<bool> applyKnownTheme(const std::string& threadID, int64_t theme, const std::string& emoji);
  void applyTheme(const platform::Context& ctx, const std::string& threadID, int64_t theme, const std::string& emoji);
  platform::Result<std::vector<std::string>> themeColors(const platform::Context& ctx, int64_t theme);
  // The colours of theme 0 or of a cached theme; none when the service must be asked.
  std::optional<std::vector<std::string>> knownThemeColors(int64_t theme);
  // setThreadTheme without the event: whether the chat changed.
  bool storeThreadTheme(const std::string& threadID, const std::vector<std::string>& colors, const std::string& emoji);
  bool setOrDelete(const std::string& key, const std::string& value);

  // ---- history ----
  bool canFetchOlder(const std::string& threadID);
  int64_t historyThreadKey(const std::string& threadID);
  // False only when a back-fill of the thread is already under way.
  bool backfill(const platform::Context& ctx, const std::string& threadID, int64_t referenceTime, const std::string& referenceMessageID);
  platform::Result<platform::json::Raw> messagesPage(const std::vector<messageRow>& rows, bool hasMore);

  // ---- operations served by the request methods ----
  // Chat list and chat operations.
  platform::Result<platform::json::Raw> listThreads();
  platform::Status loadMoreThreads(const platform::Context& ctx);
  platform::Result<platform::json::Raw> openDirectThread(const std::string& userID);
  platform::Result<platform::json::Raw> createGroupChat(const platform::Context& ctx, const std::vector<std::string>& userIDs);
  platform::Status addParticipants(const platform::Context& ctx, const std::string& threadID, const std::vector<std::string>& userIDs);
  platform::Status renameThread(const platform::Context& ctx, const std::string& threadID, const std::string& name);
  platform::Status deleteThread(const platform::Context& ctx, const std::string& threadID);
  platform::Status archiveThread(const platform::Context& ctx, const std::string& threadID);
  platform::Status leaveThread(const platform::Context& ctx, const std::string& threadID);
  void fetchThreadExtras(const platform::Context& ctx, const std::string& threadID);
  platform::Status resyncThread(const std::string& threadID);
  platform::Status refreshTheme(const platform::Context& ctx, const std::string& threadID);
  platform::Result<std::string> marketplaceListingURL(const platform::Context& ctx, const std::string& threadID);
  platform::Status markRead(const platform::Context& ctx, const std::string& threadID);
  platform::Status subscribePresence(const platform::Context& ctx, const std::string& threadID);
  platform::Status setUnread(const platform::Context& ctx, const std::string& threadID, bool enabled);
  platform::Status muteThread(const platform::Context& ctx, const std::string& threadID, bool enabled);
  platform::Status sendTyping(const platform::Context& ctx, const std::string& threadID, bool isTyping);
  // Contacts and people.
  platform::Result<platform::json::Raw> searchContacts(const std::string& text);
  platform::Result<platform::json::Raw> searchPeople(const platform::Context& ctx, const std::string& text);
  platform::Status blockUser(const platform::Context& ctx, const std::string& userID);
  // Messages.
  platform::Result<platform::json::Raw> listMessages(const platform::Context& ctx, const std::string& threadID,
                                                      int64_t before, int64_t limit, bool noServer);
  platform::Result<platform::json::Raw> storedMessages(const std::string& threadID, int64_t before, int64_t limit);
  // The newest `limit` stored messages of each chat, oldest first, chat after
  // chat in the order given, in one page.
  platform::Result<platform::json::Raw> storedMessagesOf(const std::vector<std::string>& threadIDs, int64_t limit);
  platform::Result<platform::json::Raw> fetchOlder(const platform::Context& ctx, const std::string& threadID);
  platform::Result<platform::json::Raw> searchMessages(const std::string& threadID, const std::string& text, int64_t limit);
  platform::Result<platform::json::Raw> pinnedMessagesList(const std::string& threadID);
  platform::Result<platform::json::Raw> mediaMessages(const std::string& threadID);
  // Sending (run on the send queue).
  platform::Status sendText(const platform::Context& ctx, const std::string& threadID, const std::string& text,
                            const std::string& replyTo, const std::vector<apiMention>& mentions);
  platform::Status sendMedia(const platform::Context& ctx, const std::string& threadID, const std::vector<std::string>& paths);
  platform::Status editMessage(const platform::Context& ctx, const std::string& threadID, const std::string& messageID,
                               const std::string& text);
  platform::Status react(const platform::Context& ctx, const std::string& threadID, const std::string& messageID,
                         const std::string& emoji);
  platform::Status unsend(const platform::Context& ctx, const std::string& threadID, const std::string& messageID);
  platform::Status setPinned(const platform::Context& ctx, const std::string& threadID, const std::string& messageID, bool pinned);
  platform::Status createPoll(const platform::Context& ctx, const std::string& threadID, const std::string& question,
                              const std::vector<std::string>& options);
  platform::Status votePoll(const platform::Context& ctx, const std::string& threadID, const std::string& pollID,
                            const std::vector<std::string>& selected, const std::vector<apiNewPollOption>& added);
  // Message requests.
  platform::Status loadRequests(const platform::Context& ctx, const std::string& requestList, bool more);
  platform::Status acceptRequest(const platform::Context& ctx, const std::string& threadID);
  // Media.
  platform::Result<std::string> downloadMedia(const platform::Context& ctx, const std::string& messageID,
                                              const std::string& attachmentID);
  platform::Result<std::string> saveVideoThumbnail(const std::string& messageID, const std::string& attachmentID, std::string_view jpeg);
  // Web import.
  platform::Result<std::string> webThreadPath(const std::string& threadID);
  platform::Result<std::string> webThreadID(const std::string& threadID);
  platform::Result<int64_t> oldestEncryptedMessage(const std::string& threadID);
  platform::Result<platform::json::Raw> importWebThreads(const std::vector<webThreadRow>& rows);
  platform::Result<platform::json::Raw> importWebMessages(const std::string& threadID, const std::vector<webMessage>& messages);
  platform::Status importWebReactionUpdates(const std::string& threadID, const std::vector<webReacted>& reacted);
  // Steps of the message import (web_import_messages.cpp).
  bool importWebReactions(const std::string& messageID, const std::string& peerID, bool fromMe,
                          const std::vector<webReaction>& chips);
  bool fillLinkPicture(messageRow& row, const std::vector<webLink>& links);
  platform::Result<std::string> saveWebImage(const std::string& messageID, int64_t n, const webImage& image);
  platform::Status setThreadTheme(const std::string& threadID, const std::vector<std::string>& colors,
                                  const std::string& emoji);

  // ---- sending (send.cpp) ----
  // The stored chat, or "unknown thread <id>".
  platform::Result<threadRow> thread(const std::string& threadID);
  // Thread key and sync group of a chat for tasks (95 for encrypted chats, else 1).
  std::pair<int64_t, int64_t> dvTaskTarget(const threadRow& row);
  std::optional<apiReply> replyPreview(const std::string& messageID);
  void emitEcho(const std::string& threadID, const outgoingID& out, const std::optional<apiReply>& reply,
                const std::string& text, const std::vector<apiMention>& mentions,
                const std::vector<apiAttachment>& attachments);
  parlox::socket::SendMessageTask newSendTask(const threadRow& row, const outgoingID& out, int64_t sendType);
  platform::Status sendDVTask(const platform::Context& ctx, const std::string& threadID,
                              parlox::socket::SendMessageTask& task, const outgoingID& out);
  // The envelope metadata that quotes `replyTo`; null without a reply or
  // when the quoted message has no encrypted sender.
  std::shared_ptr<const OXMsgApplication::MessageApplication_Metadata> quotedMetadata(const std::string& replyTo);
  // Sends `content` (metadata null: none) and stores the sent message.
  platform::Status sendE2EE(const platform::Context& ctx, const threadRow& row, const outgoingID& out,
                            const OXConsumerApplication::ConsumerApplication_Content& content,
                            const OXMsgApplication::MessageApplication_Metadata* metadata, messageRow message);
  // Stores and announces a sent encrypted message. `self` is the own address
  // taken before sending; a row that cannot be stored fails the pending ID.
  platform::Status storeSentE2EE(const threadRow& row, const outgoingID& out, messageRow message,
                                 const SendResult& result, const kolvanic::types::JID& to,
                                 const kolvanic::types::JID& self);
  // Read marks of the service after sending.
  platform::Status sendDVReadReceipt(const platform::Context& ctx, const threadRow& row, int64_t mark);
  void sendE2EEReadWatermark(const platform::Context& ctx, const threadRow& row, int64_t mark);
  int64_t readMarkAfterSending(int64_t messageTime);

  // ---- chat operations and read marks (thread_ops.cpp, read_marks.cpp) ----
  // Creates the one-to-one chat with a person at the service; reports only to the log.
  void createDirectChat(const platform::Context& ctx, const std::string& userID);
  // Archives (removeType 1) or deletes (0) a chat at the service; nothing local.
  platform::Status removeThreadAtService(const platform::Context& ctx, const std::string& threadID, int64_t removeType);
  // Read receipts of an encrypted chat's unread messages, one per sender.
  platform::Status sendE2EEReadReceipts(const platform::Context& ctx, const threadRow& row);
  // ---- sending media (send_media.cpp) ----
  platform::Status sendDVMedia(const platform::Context& ctx, const threadRow& row, const outgoingID& out,
                               const std::vector<mediaFile>& files);
  platform::Status sendE2EEMedia(const platform::Context& ctx, const threadRow& row, const outgoingID& out,
                                 const std::vector<mediaFile>& files);
  // Uploads one file over the encrypted transport; `index` names its attachment.
  platform::Result<prepared> uploadE2EEMedia(const platform::Context& ctx, E2EEClient& client, const mediaFile& file,
                                             const std::string& index);

  // ---- message actions (message_actions.cpp) ----
  // The stored chat and message an action names.
  platform::Result<struct changeTarget> changeTarget(const std::string& threadID, const std::string& messageID);
  // Sends an action's record to an encrypted chat; the transport makes the message ID.
  platform::Status sendE2EEChange(const platform::Context& ctx, const threadRow& row, const messageRow& message,
                                  const OXConsumerApplication::ConsumerApplication& record);

  // ---- chat list and back-fill (thread_list.cpp) ----
  platform::Result<threadPage> fetchThreadPage(const platform::Context& ctx, ProtocolClient& session, int64_t syncGroup);
  void fillEmptyPreviews(const platform::Context& ctx);

  // ---- change sets, events and pending sends ----
  void flush(const changeSet& cs);
  void flushWithPending(changeSet& cs);
  // The two halves of a flush: the reads (which a table batch runs inside its
  // transaction) and the events. With `pending`, the messages' OTIDs are read
  // and the events carry the pending IDs of the sends that made them.
  flushRecords readFlush(const changeSet& cs, bool pending);
  void sendFlush(const changeSet& cs, flushRecords& records, bool pending);
  void emitThread(const std::string& threadID);
  void emitMessage(const std::string& messageID);
  void removeThread(const std::string& threadID);
  void applyEdit(changeSet& cs, const std::string& messageID, const std::string& text);
  void applyRead(changeSet& cs, const std::string& threadID, int64_t readTime);
  // applyRead without its "threadRead" event (a table batch sends it in order).
  void storeRead(changeSet& cs, const std::string& threadID, int64_t readTime);
  void markThreadReadLocally(const std::string& threadID, int64_t readTime);
  void addPending(const std::string& otid, const std::string& threadID, const std::string& pendingID);
  // Whether any send waits for its message (pendingLock_ taken; no database access).
  bool anyPending();
  void resolvePending(const std::string& otid, const std::string& messageID, const std::string& errorText);
  // Reports a failed send and gives the same error back.
  platform::Error failPending(const std::string& threadID, const std::string& pendingID, const platform::Error& err);
  // The chat's members due for a look-up, marked as asked, appended to `queued`.
  void queueNameLookUps(const apiConversation& conv, std::vector<std::string>& queued);
  // Looks up `queued` one after another in one background task.
  void startNameLookUps(std::vector<std::string> queued);

  // Current session cookies as name -> value, or none when signed out.
  std::optional<std::map<std::string, std::string>> currentCookieValues();

  // Creates media/ in the data directory with mode 0700.
  void makeMediaDir();
  // Opens e2ee.db and brings the key store's schema up to date.
  platform::Status openE2EE();
  // Reports "connecting" and starts the connect loop in the background.
  void startConnecting();

  // Lets callbacks of objects the core does not own (the protocol client's
  // events, its logger's hook) reach the core only while it lives. Close
  // turns later calls away and waits for those under way; calls may nest.
  class callbackGate {
   public:
    explicit callbackGate(Core* c) : core_(c) {}
    template <class F>
    void With(F&& f) {
      Core* c;
      {
        std::lock_guard lock(mu_);
        if (!core_) return;
        c = core_;
        ++active_;
      }
      struct Leave {
        callbackGate* g;
        ~Leave() {
          std::lock_guard lock(g->mu_);
          if (--g->active_ == 0) g->idle_.notify_all();
        }
      } leave{this};
      f(*c);
    }
    void Close() {
      std::unique_lock lock(mu_);
      core_ = nullptr;
      idle_.wait(lock, [&] { return active_ == 0; });
    }

   private:
    std::mutex mu_;
    std::condition_variable idle_;
    Core* core_;      // guarded by mu_; null once closed
    int active_ = 0;  // guarded by mu_
  };

  // Constant after construction.
  const std::string dataDir_;
  platform::log::Logger log_;
  Emitter emit_;
  const CoreDeps deps_;  // every field set: the defaults are filled in
  std::shared_ptr<platform::Clock> clock_;
  std::map<std::string, coreMethod, std::less<>> methods_;  // changed only before requests arrive (tests)
  const std::shared_ptr<callbackGate> gate_ = std::make_shared<callbackGate>(this);

  // Set once by Start, before the ready signal.
  std::unique_ptr<Store> store_;
  std::shared_ptr<kolvanic::store::sqlstore::Container> ox_;

  // The emitter is called by one thread at a time, in the order the texts
  // were emitted, and never under emitLock_: a thread that emits while
  // another is in the emitter queues its text, and that thread hands it over
  // before it returns. A host that blocks then holds up only that thread.
  std::mutex emitLock_;
  // The last "thread" event's text per chat, by its hash and length; a chat
  // removed or an account forgotten is dropped from it.
  std::mutex threadEventsMu_;
  std::unordered_map<std::string, std::pair<size_t, size_t>> threadEvents_;  // guarded by threadEventsMu_
  bool emitting_ = false;                // guarded by emitLock_
  std::deque<std::string> emitQueue_;    // guarded by emitLock_

  // mu_ guards the session fields below; never held across network, database or emission work.
  std::mutex mu_;
  std::optional<apiAccount> account_;  // guarded by mu_
  std::shared_ptr<parlox::cookies::Cookies> cookies_;  // guarded by mu_; none means signed out
  // Held across a whole save of the cookies and across forgetting them, so a
  // save that read the cookies cannot write them back after they were forgotten.
  std::mutex cookieWriteMu_;
  std::shared_ptr<E2EEClient> e2ee_;                   // guarded by mu_
  std::shared_ptr<ProtocolClient> cli_;                // guarded by mu_
  std::optional<platform::Context> connCtx_;           // guarded by mu_; cancelling it ends the connection's work
  std::shared_ptr<parlox::table::KSTable> initialTable_;  // guarded by mu_

  // The thread list back-fill: one runs at a time; one asked for meanwhile
  // is run by it afterwards, in the newest asker's context.
  std::mutex threadBackfillMu_;
  bool threadBackfillRunning_ = false;                 // guarded by threadBackfillMu_
  std::optional<platform::Context> threadBackfillAgain_;  // guarded by threadBackfillMu_
  std::atomic<bool> threadsBackfilled_{false};

  // Threads with a history back-fill under way.
  std::mutex backfillMu_;
  std::set<std::string> backfillInFlight_;  // guarded by backfillMu_

  // Outgoing messages waiting for the service, by offline threading ID.
  std::mutex pendingLock_;
  std::map<std::string, pendingSend> pending_;  // guarded by pendingLock_

  // A request to reconnect at once: ends the connect loop's back-off wait,
  // or is remembered for the next wait when none is under way.
  std::optional<platform::Context> retryWait_;  // guarded by mu_
  bool retryPending_ = false;                   // guarded by mu_

  // Runners of the sending methods, run one at a time by a task of tasks_.
  platform::BoundedQueue<std::function<void()>> sendQueue_{kSendQueueCapacity};
  // Requests that are not sends.
  platform::WorkerPool requestPool_{"core requests", kRequestWorkers};
  // Thread key -> thread ID: the encrypted thread of a "map:" entry, else the
  // key itself (a key looked up and found without an entry).
  std::mutex mappingLock_;
  std::unordered_map<int64_t, std::string> threadMappings_;  // guarded by mappingLock_
  uint64_t mappingGeneration_ = 0;                 // guarded by mappingLock_; counts forgets
  // Person ID -> when its last name look-up was queued.
  std::mutex lookupLock_;
  std::map<std::string, std::chrono::system_clock::time_point> nameLookups_;  // guarded by lookupLock_

  // Polls whose detail fetch is under way.
  std::mutex pollFetchLock_;
  std::set<int64_t> pollFetches_;  // guarded by pollFetchLock_

  // Every other piece of background work: the connect loop, cookie saving,
  // the thread list back-fill, name look-ups, poll details, the encrypted client.
  platform::TaskGroup tasks_{"core"};
  // Background work for one chat that requests and incoming tables ask for.
  platform::KeyedPool pooled_{"core background", kBackgroundWorkers, kBackgroundWaiting};
};

}  // namespace core
