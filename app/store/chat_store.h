// ChatStore: the app's one store of the account's chats as the core reports
// them. It applies the core's events, offers the request operations every view
// uses, and delivers its changes once per turn of the main loop: each distinct
// change once, in the order first queued, from a high-priority idle source so
// that a frame never shows half-applied state. Main thread only.
//
// The tasks its operations return run on behalf of the caller and must end or
// be dropped (which cancels them) before the store goes; the work the store
// starts on its own (later turns, prefetches) runs in its own task scope.
#pragma once

#include <glib.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/model/chat.h"
#include "app/model/events.h"
#include "app/model/message.h"
#include "app/model/ordered_chats.h"
#include "app/store/file_work.h"
#include "app/store/message_list.h"
#include "app/store/services.h"
#include "platform/base/clock.h"
#include "platform/base/tasks.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/timers.h"
#include "platform/mime/registry.h"

namespace app::store {

using model::ChatMessage;
using model::Conversation;
using model::Participant;
using platform::mainloop::Task;

// The folders an attachment's file may be opened from, as plain values: the
// account's media/ and outgoing/ folders, or in demo mode the demo folder.
// A path is inside after resolving "..", and the symbolic links of the parts
// that exist: a link inside that leads out is outside. Checking reads the
// disk; any thread.
struct DataFolders {
  std::optional<std::filesystem::path> demo;
  std::filesystem::path data;  // the account's data directory; empty: none
  bool contains(const std::filesystem::path& path) const;
};

// Where an attachment's file is here, as plain values: making one reads no
// file, running it resolves the paths' links and stats them. Any thread.
struct LocalFileCheck {
  DataFolders folders;
  std::vector<std::filesystem::path> candidates;  // tried in order
  // The first candidate inside the folders that is a regular file.
  std::optional<std::filesystem::path> operator()() const;
};

class ChatStore {
 public:
  struct Change {
    enum class Kind { connection, conversations, messages, typing, presence };
    Kind kind;
    std::string id;  // thread ID (messages, typing) or user ID (presence)

    static Change connection() { return {Kind::connection, {}}; }
    static Change conversations() { return {Kind::conversations, {}}; }
    static Change messages(std::string threadID) { return {Kind::messages, std::move(threadID)}; }
    static Change typing(std::string threadID) { return {Kind::typing, std::move(threadID)}; }
    static Change presence(std::string userID) { return {Kind::presence, std::move(userID)}; }
    bool operator==(const Change&) const = default;
    struct Hash {
      size_t operator()(const Change& c) const {
        size_t h = static_cast<size_t>(c.kind);
        return c.kind <= Kind::conversations ? h : h ^ (std::hash<std::string>{}(c.id) + 0x9e3779b97f4a7c15ULL + (h << 6));
      }
    };
  };

  struct Options {
    bridge::CoreBridge* core = nullptr;               // required
    ContactCards* contacts = nullptr;                 // no nicknames when null
    HistoryImporter* importer = nullptr;              // required: what history paging asks
    OutgoingMedia* media = nullptr;  // copies into the outgoing folder of the core's data directory when null
    const platform::mime::Registry* fileTypes = nullptr;  // required: the types of attached files
    platform::defaults::Defaults* defaults = nullptr;  // required
    std::string activeAccountKey;                     // empty for the first account
    // In demo mode, the demo folder: its files are the demo's attachments.
    std::optional<std::filesystem::path> demoFolder;
    std::function<void(std::string_view)> standardOutput;  // required: where failures are printed
    // The most loaded messages the store keeps of chats no pane shows: past
    // it, the chats opened longest ago give theirs up (loaded again when shown),
    // except chats holding a message of the account still sending or failed.
    size_t hiddenMessagesLimit = 20'000;
  };

  // `env`: time, timers, idle work and the system log.
  ChatStore(platform::mainloop::Env& env, Options options);
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // ---- channels ----
  platform::mainloop::Subject<Change> changes;
  platform::mainloop::Subject<ChatMessage> messageEvents;
  platform::mainloop::Subject<model::ReactionEvent> reactionEvents;
  platform::mainloop::Subject<model::ThreadReadEvent> threadReadEvents;

  // ---- state (read by views on the main thread) ----
  model::ConnectionState connectionState = model::ConnectionState::disconnected;
  std::optional<model::Account> account;
  // Derived from conversationsByID with nicknames applied, at each delivery of changes.
  model::OrderedChats conversations;  // chats, newest first
  model::OrderedChats requests;       // message requests, newest first
  std::map<std::string, Conversation> conversationsByID;
  bool isChatListLoaded = false;
  std::map<std::string, MessageList> messagesByThread;
  std::map<std::string, bool> hasMoreHistoryByThread;
  std::set<std::string> loadingHistory;
  std::map<std::string, std::set<std::string>> typing;
  std::map<std::string, model::PresenceEvent> presence;
  std::set<std::string> fetchedExtras;
  std::set<std::string> themesRefreshed;
  // Marketplace listing links: answers that parsed as a URL, lookups running, prefetches started.
  struct ListingFetch;
  std::map<std::string, std::string> listingURLs;
  std::map<std::string, std::shared_ptr<ListingFetch>> listingFetches;
  std::set<std::string> listingPrefetched;
  std::map<std::string, int64_t> unseenReactions;
  std::set<std::string> markedUnread;
  std::map<std::string, std::filesystem::path> downloadedFiles;
  // Why a message of the account failed to send, by its (pending) ID.
  std::map<std::string, std::string> sendFailures;

  // ---- change stream ----
  void notify(Change change);
  void flushChanges();
  // The chats whose entries changed in the delivery under way, for a
  // `conversations` change: the conversation list updates their rows alone.
  // `all` when the change cannot be pinned to chats (the whole list was
  // replaced, or a `conversations` change was posted from outside).
  struct DeliveredChats {
    bool all = true;
    std::set<std::string> ids;
  };
  const DeliveredChats& deliveredChats() const { return deliveredChats_; }

  // ---- what changed in a chat's messages ----
  // The version of the chat's loaded messages as they are now: every change
  // of them after this call has a later one.
  uint64_t messagesVersion(const std::string& threadID);
  // How the chat's messages changed since `version`: the first `front` and
  // the last `back` of them are the messages of then (nothing changed:
  // `front` is all of them). None when the store cannot tell: the list was
  // changed from outside the store (then announced with `notify`), or the
  // version is too old.
  struct MessagesKept {
    size_t front = 0, back = 0;
    bool operator==(const MessagesKept&) const = default;
  };
  std::optional<MessagesKept> messagesChangedSince(const std::string& threadID, uint64_t version) const;

  // ---- chats shown ----
  // A pane shows the chat (true) or no longer does (false); counted, as
  // several panes may show one chat. The messages of shown chats are kept.
  void setShown(const std::string& threadID, bool shown);
  // A shown chat whose messages came from outside (a list put in, or a
  // change told through `notify`) gets room behind its messages and its
  // message index a slice of indexSlice messages per low-priority idle turn,
  // instead of all at once at its first change; a look-up before the end
  // finishes it then. One slice of it (the idle turns call this).
  void indexMessagesSlice(const std::string& threadID);
  size_t indexSlice = 8192;

  // ---- lookups ----
  std::optional<Conversation> conversation(const std::string& id) const;
  const MessageList& messages(const std::string& threadID) const;
  std::optional<Participant> participant(const std::string& userID, const std::string& threadID) const;
  std::string senderName(const std::string& senderID, const std::string& threadID) const;
  Conversation applyingNicknames(Conversation c) const;
  Participant applyingNickname(Participant p) const;
  void contactNamesChanged();
  // The address-book matcher the store was made with (may be null).
  ContactCards* contacts() const { return contacts_; }
  void reset();
  // Waits until an account is known and the chat list is not empty (true), or
  // up to `seconds` (then whether an account is known), looking every 0.5 s;
  // ErrGone when the store goes first.
  Task<platform::Result<bool>> waitUntilLoaded(int seconds);
  static void sortMessages(std::vector<ChatMessage>& list);
  static void sortMessages(MessageList& list);

  // ---- events ----
  void handleEvent(const bridge::CoreEvent& event);
  // The same for the whole text of an event envelope (parsed here).
  void handleEvent(std::string_view name, const std::string& message);
  void insert(ChatMessage message);
  void applyTyping(const model::TypingEvent& e);
  void clearTyping(const std::string& senderID, const std::string& threadID);
  void recordUnseenReaction(const model::ReactionEvent& e);
  void clearUnseenReactions(const std::string& threadID, int64_t upTo);
  void saveUnseenReactions(std::map<std::string, int64_t> map);
  const std::string& unseenReactionsKey() const { return unseenReactionsKey_; }

  // ---- chat list and thread operations ----
  Task<platform::Status> login(std::map<std::string, std::string> cookies);
  Task<> logout();
  Task<std::optional<std::string>> userAgent();
  Task<> loadChatList();
  // Replaces the chats with a chat-list reply, keeping what events changed while it was on its way.
  void applyChatList(std::vector<Conversation> list,
                     std::map<std::string, std::optional<Conversation>> changedMeanwhile = {});
  Task<> loadMoreThreads();
  Task<std::vector<Participant>> searchContacts(std::string text);
  Task<std::vector<Participant>> searchPeople(std::string text);
  // The same search, telling a failed request from an answer that found nobody.
  Task<platform::Result<std::vector<Participant>>> searchPeopleResult(std::string text);
  Task<platform::Result<Conversation>> openThread(std::string userID);
  Task<platform::Result<Conversation>> createGroup(std::vector<std::string> userIDs);
  void fetchExtrasIfNeeded(const std::string& threadID);
  Task<> fetchExtras(std::string threadID);
  void refreshThemeIfNeeded(const std::string& threadID);
  Task<> refreshTheme(std::string threadID);
  Task<std::optional<std::string>> marketplaceListingURL(std::string threadID);
  Task<std::optional<std::string>> fetchMarketplaceListing(std::string threadID);
  void prefetchMarketplaceListing(const std::string& threadID);
  Task<std::optional<std::string>> webThreadPath(std::string threadID);
  void reconnect(std::string reason);
  void markRead(const std::string& threadID);
  void markUnread(const std::string& threadID);
  void toggleUnread(const Conversation& c);
  std::vector<Conversation> unreadConversations() const;
  Task<> loadRequests(model::RequestList list, bool more);
  Task<platform::Status> acceptRequest(std::string threadID);
  void renameThread(const std::string& threadID, const std::string& name);
  Task<platform::Status> deleteThread(std::string threadID);
  Task<platform::Status> archiveThread(std::string threadID);
  Task<platform::Status> leaveThread(std::string threadID);
  void addParticipants(const std::string& threadID, const std::vector<std::string>& userIDs);
  // The same request, awaited: its outcome (an empty list succeeds without a request).
  Task<platform::Status> addParticipantsResult(std::string threadID, std::vector<std::string> userIDs);
  Task<platform::Status> blockUser(std::string userID);
  void setMuted(const std::string& threadID, bool muted);
  void subscribePresence(const std::string& threadID);

  // ---- history, queries, downloads ----
  Task<> loadMessages(std::string threadID);
  Task<> fetchPage(std::string threadID, std::optional<int64_t> before);
  Task<bool> loadOlderMessages(std::string threadID);
  bool hasMoreHistory(const std::string& threadID) const;
  Task<> resync(std::string threadID);
  Task<std::optional<model::FetchOlderResult>> fetchOlder(std::string threadID);
  Task<std::vector<ChatMessage>> storedMessages(std::string threadID, int64_t limit);
  // The same, failing with the core's error instead of answering an empty list.
  Task<platform::Result<std::vector<ChatMessage>>> storedMessagesOrError(std::string threadID, int64_t limit);
  Task<std::vector<ChatMessage>> pinnedMessages(std::string threadID);
  Task<std::vector<ChatMessage>> mediaMessages(std::string threadID);
  Task<platform::Result<model::MessageBatch>> searchMessages(std::string threadID, std::string text, int64_t limit);
  // Where the attachment's file is here (the message's own path, then the
  // recorded download, inside the data folders), as values that another
  // thread runs: views check on their reading threads, never while a cell is
  // bound.
  LocalFileCheck localFileCheck(const model::Attachment& a, const ChatMessage& m) const;
  // The attachment's file: the one here (localFileCheck), else the one the
  // core downloads, once it is found to lie inside the data folders. Both
  // checks run on `on`, the store's file group when null. Fails when the
  // core does, or when the store went meanwhile.
  Task<platform::Result<std::filesystem::path>> download(model::Attachment a, ChatMessage m, FileWork on = {});
  // The same without looking for the file here first: for a caller that
  // looked already and found none.
  Task<platform::Result<std::filesystem::path>> downloadFromCore(model::Attachment a, ChatMessage m,
                                                                 FileWork on = {});
  // Runs file work on the store's file group. The answer reaches a caller
  // whose task lives on after the store, so the work must not use the store.
  FileWork fileWork();
  // Whether the store still exists, for a caller that comes back to it after
  // a hop to another thread.
  platform::mainloop::Lifetime::Token lifetimeToken() const { return lifetime_.token(); }

  // ---- sending and message actions ----
  // How a send's files go out: the media group first, then one request per single file.
  struct FileGroups {
    std::vector<std::vector<std::filesystem::path>> groups;
  };
  FileGroups groupFiles(const std::vector<std::filesystem::path>& prepared) const;
  // Starts a send task and returns; the task's end is observable for tests.
  Task<> send(std::string text, std::vector<model::Mention> mentions, std::vector<std::filesystem::path> attachments,
              std::string threadID, std::optional<std::string> replyTo);
  // Which parts of a send went out: the text (false also when it was empty)
  // and each attachment, in the order given (false when its preparation or
  // its media request failed).
  struct SendOutcome {
    bool textSent = false;
    std::vector<bool> filesSent;
    bool operator==(const SendOutcome&) const = default;
  };
  // The same send, ending once every part was answered, with what went out.
  Task<SendOutcome> sendReporting(std::string text, std::vector<model::Mention> mentions,
                                  std::vector<std::filesystem::path> attachments, std::string threadID,
                                  std::optional<std::string> replyTo);
  // Sends a failed message again with its files, once they are found still
  // there (on the file group, off the main thread); fails, sending nothing
  // and keeping the message, when a file it had can no longer be sent. Ends
  // once the send started, which runs on among the store's tasks.
  Task<platform::Status> resend(ChatMessage message);
  void removeLocalMessage(const ChatMessage& message);
  void react(const ChatMessage& message, std::string emoji);
  Task<platform::Status> edit(ChatMessage message, std::string text);
  void unsend(const ChatMessage& message);
  void setPinned(const ChatMessage& message, bool pinned);
  // The same request, awaited: its outcome.
  Task<platform::Status> setPinnedResult(ChatMessage message, bool pinned);
  Task<platform::Status> createPoll(std::string threadID, std::string question, std::vector<std::string> options);
  Task<platform::Status> vote(std::string threadID, std::string pollID, std::vector<std::string> selected,
                              std::vector<model::NewPollOption> added);
  void setTyping(const std::string& threadID, bool isTyping);

  // Sends a request whose outcome nobody reads, after the current turn.
  template <class P, class R>
  void fire(model::Request<P, R> request, P params) {
    bridge::Fire(*core_, request, std::move(params));
  }

  bridge::CoreBridge& core() { return *core_; }
  // The store's own tasks, also those a view starts and that must run on
  // after the view went (a refresh); cancelled when the store goes.
  platform::mainloop::TaskScope& tasks() { return tasks_; }
  // The account's media/ and outgoing/ folders (in demo mode the demo
  // folder), as values that another thread checks a path against.
  DataFolders dataFolders() const;

 private:
  template <class T>
  std::optional<T> decodePayload(const bridge::CoreEvent& event, std::string_view typeName);
  void applyState(const model::StateEvent& e);
  void applyThread(Conversation c);
  void applyPendingResolved(const model::PendingResolvedEvent& e);
  void applyPresence(const model::PresenceEvent& e);
  void applyReceipt(const std::string& threadID, const std::string& userID, int64_t ts, bool delivery);
  void loadUnseenReactions();
  void logFailure(std::string line);
  // Runs `op` in a task of its own after the current main-loop turn, if the store still exists.
  void later(std::function<Task<>()> op);
  void markSendFailed(const std::string& threadID, int64_t since, bool media, const std::string& text,
                      const std::string& error);
  Task<SendOutcome> sendTask(std::string text, std::vector<model::Mention> mentions,
                             std::vector<std::filesystem::path> attachments, std::string threadID,
                             std::optional<std::string> replyTo);
  static Task<> Discard(Task<SendOutcome> send);

  bridge::CoreBridge* core_;
  platform::mainloop::Env& env_;
  ContactCards* contacts_;
  HistoryImporter* importer_;
  std::unique_ptr<OutgoingMedia> ownMedia_;
  OutgoingMedia* media_;
  const platform::mime::Registry* fileTypes_;
  platform::defaults::Defaults* defaults_;
  const std::optional<std::filesystem::path> demoFolder_;
  std::string unseenReactionsKey_;
  std::function<void(std::string_view)> standardOutput_;

  // The chats whose place in `conversations` or `requests` is out of date
  // (or all of them), brought up to date at the next delivery.
  void chatChanged(const std::string& threadID);
  void allChatsChanged();
  void updateDerivedChats();

  // The store's own changes of a chat's messages, which keep the message
  // index in step: `notify` of a messages change from outside drops the
  // chat's index instead, as its list may have been changed directly.
  void messagesChanged(const std::string& threadID);
  // A chat's loaded messages by ID, each with its time: a message is found in
  // its list by a binary search over the times, not a scan. Built from the
  // list on first need, and again when the list is no longer the one it was
  // built for (another buffer or size: changed from outside the store).
  struct MessageIndex {
    const ChatMessage* data = nullptr;
    size_t size = 0;
    std::unordered_map<std::string, int64_t> times;
    // The list is in time order: found when the index is built, kept by the
    // store's changes (a page comes in front without reading every message).
    bool inOrder = true;
    // Built in slices (indexMessagesSlice): the messages before `built` so far.
    bool partial = false;
    size_t built = 0;
  };
  // Starts the slices of a shown chat's index unless it is whole.
  void indexInSlices(const std::string& threadID);
  // Indexes the messages [index.built, end) of the list the index is of.
  static void indexMessages(MessageIndex& index, const MessageList& list, size_t end);
  // An empty index of the list as it is, from its first message on.
  static void startIndex(MessageIndex& index, const MessageList& list);
  std::map<std::string, platform::mainloop::Env::Id> indexIdles_;
  MessageIndex& messageIndex(const std::string& threadID, const MessageList& list);
  // The message with the ID in the chat's list, or the list's end.
  MessageList::iterator findMessage(const std::string& threadID, MessageList& list, const std::string& id);
  // After the store changed the list: the index and the edit log know its
  // buffer and size again.
  void reindexed(const std::string& threadID, const MessageList& list);
  // Takes the message (found by findMessage) out of the chat's list, with
  // its edit recorded and the index and edit log in step.
  void eraseMessage(const std::string& threadID, MessageList& list, MessageList::iterator message);
  std::map<std::string, MessageIndex> messageIndex_;
  // The changes of each chat's messages the store made, as the stretch of
  // the list each one left alone; changes between two reads of the version
  // share one entry. The log answers for versions after `known`.
  struct MessagesEdit {
    uint64_t version = 0;
    bool whole = false;  // anything may have changed
    size_t front = 0, back = 0;
  };
  struct EditLog {
    uint64_t known = 0;
    size_t size = 0;     // of the list after the store's last change (another: changed from outside)
    bool sealed = true;  // the version was read: the next change opens an entry
    std::deque<MessagesEdit> edits;
  };
  static constexpr size_t kEditLogLength = 256;
  EditLog& editLog(const std::string& threadID);
  MessagesEdit& openEdit(const std::string& threadID, size_t size);
  // `removed` messages at `at` replaced by others (or none) in a list of `size`.
  void recordEdit(const std::string& threadID, size_t size, size_t at, size_t removed);
  // The list kept its first `front` and last `back` messages.
  void recordKept(const std::string& threadID, size_t size, size_t front, size_t back);
  void forgetEdits(const std::string& threadID);
  std::map<std::string, EditLog> editLogs_;
  // The chats panes show (with how many panes), and when each loaded chat was
  // opened (its first page), for giving up the loaded messages of chats not
  // shown; never those of the chat whose page is `loading`.
  void keepHiddenChatsWithinLimit(const std::string* loading = nullptr);
  const size_t hiddenMessagesLimit_;
  std::map<std::string, int> shownChats_;
  std::map<std::string, uint64_t> openedAt_;
  uint64_t openings_ = 0;
  uint64_t editVersion_ = 0;

  void queue(Change change);
  std::vector<Change> queuedChanges_;
  std::set<std::string> changedChats_;
  bool unpinnedChatsChange_ = false;  // a conversations change not made through chatChanged
  DeliveredChats deliveredChats_;
  bool allChatsChanged_ = false;
  std::optional<platform::mainloop::Env::Id> flushSource_;
  std::map<std::string, platform::mainloop::Timers::Id> typingTimers_;
  // While a chat list is on its way: the chats events changed (none: removed), merged into its reply.
  int listRequests_ = 0;
  std::map<std::string, std::optional<Conversation>> changedDuringList_;
  // Preparation of outgoing files, off the main thread; joined before the members it uses go.
  platform::TaskGroup fileWork_{"outgoing files"};
  std::set<std::string> resending_;  // the failed messages whose files are being looked for
  platform::mainloop::Lifetime lifetime_;  // ends the tasks it returned (waitUntilLoaded)
  platform::mainloop::TaskScope tasks_;    // cancelled first when the store goes
};

}  // namespace app::store
