// The requests the app sends to the core, each in one place: the method's
// name, its parameter record and its result record (void when the app reads
// nothing of the reply but whether it failed). The bridge's Call and Fire take
// these, so a call site cannot pair a method with the wrong records.
#pragma once

#include <string_view>
#include <tuple>
#include <vector>

#include "app/model/chat.h"
#include "app/model/events.h"
#include "app/model/params.h"

namespace app::model {

// Ties each method name to C++ types at compile time, so that the code sending a request and the
// code reading its reply agree without a lookup. The two types exist only as aliases; a Request
// object holds nothing but the name, and code that takes one reads Params and Result from its
// type. The constants are inline, so the source files that include them share one object for each.
// kAll copies them into a tuple, which lets a caller visit them with std::apply. A new request
// needs both its constant and an entry in kAll, or such a visit passes it by.
template <class P, class R = void>
struct Request {
  using Params = P;
  using Result = R;
  // A view, not a copy: the constants below fill it from string literals, which live as long as
  // the program, so it also stays valid in the copies that kAll holds. A name built at run time
  // would have to outlive the Request.
  std::string_view method;
};

namespace requests {

inline constexpr Request<LogParams> kLog{"log"};
inline constexpr Request<LoginParams> kLogin{"login"};
inline constexpr Request<Empty> kLogout{"logout"};
// Empty has no fields, so this differs from kLogout in type only by what is read back.
inline constexpr Request<Empty, UserAgentResult> kUserAgent{"userAgent"};
// CookiesResult is an alias of a plain map, so its keys are cookie names and not fixed field
// names.
inline constexpr Request<Empty, CookiesResult> kSessionCookies{"session.cookies"};
inline constexpr Request<TextOnlyParams> kReconnect{"connection.reconnect"};  // the reason

// The result is a bare list, with no record around it.
inline constexpr Request<Empty, std::vector<Conversation>> kListThreads{"threads.list"};
inline constexpr Request<Empty> kLoadMoreThreads{"threads.loadMore"};
inline constexpr Request<UserParams, Conversation> kOpenThread{"threads.open"};
inline constexpr Request<UsersParams, Conversation> kCreateGroup{"threads.createGroup"};
inline constexpr Request<AddParticipantsParams> kAddParticipants{"threads.addParticipants"};
inline constexpr Request<RenameParams> kRenameThread{"threads.rename"};
// The requests with ThreadParams and no result share one type, so the compiler cannot tell them
// apart: kDeleteThread in place of kArchiveThread still builds, and only the method name decides
// what is asked.
inline constexpr Request<ThreadParams> kDeleteThread{"threads.delete"};
inline constexpr Request<ThreadParams> kArchiveThread{"threads.archive"};
inline constexpr Request<ThreadParams> kLeaveThread{"threads.leave"};
inline constexpr Request<ThreadParams> kFetchExtras{"threads.fetchExtras"};
inline constexpr Request<ThreadParams> kResyncThread{"threads.resync"};
inline constexpr Request<ThreadParams> kRefreshTheme{"threads.refreshTheme"};
inline constexpr Request<ThreadParams, URLResult> kMarketplaceListing{"threads.marketplaceListing"};
inline constexpr Request<ThreadParams> kMarkRead{"threads.markRead"};
inline constexpr Request<ThreadParams> kSubscribePresence{"threads.subscribePresence"};
// The wanted state travels in `enabled`, so one method serves both directions.
inline constexpr Request<ToggleParams> kSetUnread{"threads.setUnread"};
inline constexpr Request<ToggleParams> kMuteThread{"threads.mute"};
inline constexpr Request<TypingParams> kTyping{"threads.typing"};
inline constexpr Request<TextOnlyParams, std::vector<Participant>> kSearchContacts{"contacts.search"};
inline constexpr Request<TextOnlyParams, std::vector<Participant>> kSearchPeople{"contacts.searchPeople"};
inline constexpr Request<UserParams> kBlockUser{"users.block"};

inline constexpr Request<ListMessagesParams, MessageBatch> kListMessages{"messages.list"};
inline constexpr Request<StoredMessagesParams, MessageBatch> kStoredMessages{"messages.stored"};
inline constexpr Request<StoredManyMessagesParams, MessageBatch> kStoredManyMessages{"messages.storedMany"};
inline constexpr Request<ThreadParams, FetchOlderResult> kFetchOlder{"messages.fetchOlder"};
inline constexpr Request<SearchMessagesParams, MessageBatch> kSearchMessages{"messages.search"};
inline constexpr Request<ThreadParams, MessageBatch> kPinnedMessages{"messages.pinned"};
inline constexpr Request<ThreadParams, MessageBatch> kMediaMessages{"messages.media"};
inline constexpr Request<TextParams> kSendText{"messages.send"};
inline constexpr Request<MediaParams> kSendMedia{"messages.sendMedia"};
// The four requests on MessageParams share its three optional fields, and the type does not say
// which one a method takes. The caller sets the one named beside the constant, and none for
// kUnsend; fields left unset are not written.
inline constexpr Request<MessageParams> kEditMessage{"messages.edit"};      // text
inline constexpr Request<MessageParams> kReact{"messages.react"};           // emoji
inline constexpr Request<MessageParams> kUnsend{"messages.unsend"};
inline constexpr Request<MessageParams> kSetPinned{"messages.setPinned"};  // pinned
inline constexpr Request<CreatePollParams> kCreatePoll{"polls.create"};
inline constexpr Request<VoteParams> kVote{"polls.vote"};

inline constexpr Request<LoadRequestsParams> kLoadRequests{"requests.load"};
inline constexpr Request<ThreadParams> kAcceptRequest{"requests.accept"};
inline constexpr Request<DownloadParams, PathResult> kDownloadMedia{"media.download"};

// The web bridge's requests.
inline constexpr Request<ThreadParams, PathResult> kWebThreadPath{"web.threadPath"};
inline constexpr Request<ThreadParams, WebIDResult> kWebThreadWebID{"web.threadWebID"};
inline constexpr Request<ThreadParams, TimestampResult> kWebOldestEncrypted{"web.oldestEncrypted"};
inline constexpr Request<WebImportThreadsParams, ThreadImportResult> kWebImportThreads{"web.importThreads"};
inline constexpr Request<WebImportMessagesParams, MessageImportResult> kWebImportMessages{"web.importMessages"};
// The two imports above report counts; this one has no result record, so the caller learns only
// whether it failed.
inline constexpr Request<WebImportReactionsParams> kWebImportReactions{"web.importReactions"};
inline constexpr Request<WebSetThreadThemeParams> kWebSetThreadTheme{"web.setThreadTheme"};

// Every request above.
inline constexpr std::tuple kAll{
    kLog,           kLogin,          kLogout,           kUserAgent,          kSessionCookies,     kReconnect,
    kListThreads,   kLoadMoreThreads, kOpenThread,      kCreateGroup,        kAddParticipants,    kRenameThread,
    kDeleteThread,  kArchiveThread,  kLeaveThread,      kFetchExtras,        kResyncThread,       kRefreshTheme,
    kMarketplaceListing, kMarkRead,  kSubscribePresence, kSetUnread,         kMuteThread,         kTyping,
    kSearchContacts, kSearchPeople,  kBlockUser,        kListMessages,       kStoredMessages,     kStoredManyMessages, kFetchOlder,
    kSearchMessages, kPinnedMessages, kMediaMessages,   kSendText,           kSendMedia,          kEditMessage,
    kReact,         kUnsend,         kSetPinned,        kCreatePoll,         kVote,               kLoadRequests,
    kAcceptRequest, kDownloadMedia,  kWebThreadPath,    kWebThreadWebID,     kWebOldestEncrypted, kWebImportThreads,
    kWebImportMessages, kWebImportReactions, kWebSetThreadTheme};

}  // namespace requests
}  // namespace app::model
