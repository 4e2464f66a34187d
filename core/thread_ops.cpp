// Operations on whole chats and on people: opening a one-to-one chat,
// creating groups, adding members, searching people, muting, archiving,
// deleting, leaving, renaming, blocking and forgetting a chat's messages.
// Work at the service runs as protocol-client tasks; the app database changes
// only after the service accepted the task.

#include "core/core.h"
#include "core/store.h"
#include "parlox/methods/methods.h"
#include "parlox/socket/tasks.h"
#include "parlox/table/table.h"
#include "parlox/types/strconv.h"
#include "platform/base/strings.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::Raw;

namespace {

// One deadline for the whole of createDirectChat: its service calls, up to three, share these 30
// seconds.
constexpr auto kCreateChatTimeout = std::chrono::seconds(30);
constexpr int64_t kGroupThreadType = 2;
constexpr int64_t kGroupSendType = 8;
constexpr int64_t kBlockAction = 1;
// Used both in the mute task and in the stored chat, where 0 stands for not muted.
constexpr int64_t kMuteForever = -1;
constexpr int64_t kRemoveTypeDelete = 0;
constexpr int64_t kRemoveTypeArchive = 1;
constexpr int64_t kSearchSurface = 5;

// The people of a request: every entry that is a decimal number other than 0,
// in order; the rest are skipped.
std::vector<int64_t> readIDs(const std::vector<std::string>& texts) {
  // Repeated people are kept, so {"12", "x", "0", "12"} gives {12, 12}. Callers check the size of
  // this result, not of the request.
  std::vector<int64_t> ids;
  for (const auto& t : texts) {
    auto id = platform::DecimalInt(t);
    if (id && *id != 0) ids.push_back(*id);
  }
  return ids;
}

// The service's error of a reply (first non-empty of message and title,
// else `fallback`); none when the reply has no error row.
std::optional<platform::Error> replyError(const std::shared_ptr<parlox::table::KSTable>& reply,
                                          const std::string& fallback) {
  // A null reply counts as no error here, so a caller that needs a reply has to test for null
  // itself. Only the first error row is read.
  if (!reply || reply->KSIssueNewError.empty()) return std::nullopt;
  const auto& row = *reply->KSIssueNewError.front();
  if (!row.ErrorMessage.empty()) return platform::Error(row.ErrorMessage);
  if (!row.ErrorTitle.empty()) return platform::Error(row.ErrorTitle);
  return platform::Error(fallback);
}

}  // namespace

// Answers from the store without waiting for the service. The chat's ID is the other person's user
// ID, and creation at the service runs in the background, where a failure is logged and not
// returned to the caller.
Result<Raw> Core::openDirectThread(const std::string& userID) {
  if (userID.empty()) return Fail("missing user ID");
  // Read before the store is touched, because the test further down must still tell whether the
  // chat was new. No row: it is stored, bumped and created at the service. A row with activity 0:
  // it is only ensured and bumped, since such a chat is not listed. A row with activity: it is
  // left as it is.
  const auto stored = store_->GetThread(userID);
  if (!stored || stored->LastActivity == 0) {
    store_->EnsureEncryptedDirectThread(userID, selfID());
    store_->BumpThread(userID, clock_->NowMillis(), "", "");
  }
  if (!stored) {
    // Keyed by the user ID with kSkip, so asking again while a creation for the same person runs
    // starts no second one. The ID is captured by value because the task can outlive this call's
    // argument.
    goPooled("create chat", userID, platform::KeyedPool::WhenRunning::kSkip, [this, userID](const platform::Context& ctx) { createDirectChat(ctx, userID); });
  }
  // A fresh read, so that the answer and the event show the row as ensured and bumped above.
  auto row = thread(userID);
  if (!row) return Fail(row.error());
  apiConversation conv = store_->Conversation(*row, selfID());
  emitThreadEvent(conv);
  return toRaw(conv);
}

// Makes the plain chat first, then the encrypted one, then runs whatever follow-up tasks the
// second reply brings. It returns nothing: without a client or with an ID that is not a number it
// ends silently, and later failures only reach the log.
void Core::createDirectChat(const platform::Context& parent, const std::string& userID) {
  auto session = client();
  auto id = platform::DecimalInt(userID);
  if (!session || !id) return;
  const platform::log::Logger log = log_.With({platform::log::Str("user_id", userID)});
  platform::Context ctx = platform::WithTimeout(parent, kCreateChatTimeout, clock_);
  // Cancels the context on every way out, the early returns included. It is declared after ctx and
  // so destroyed before it, which keeps its reference valid.
  struct CancelOnReturn {
    platform::Context& c;
    ~CancelOnReturn() { c.Cancel(); }
  } cancelOnReturn{ctx};

  parlox::socket::CreateThreadTask plain;
  plain.ThreadFBID = *id;
  plain.SyncGroup = 1;
  // A failure here does not end the function: the encrypted chat is still tried, within what is
  // left of the timeout.
  if (auto reply = session->ExecuteTasks(ctx, {&plain}); !reply) {
    log.Warn("Failed to create the chat", {platform::log::Err(reply.error())});
  }

  parlox::socket::CreateOmbrixThreadTask encrypted;
  encrypted.OxJID = userID;
  encrypted.OfflineThreadKey = parlox::methods::GenerateEpochID();
  encrypted.ThreadType = kEncryptedOneToOneType;
  encrypted.FolderType = 0;
  encrypted.BumpTimestampMS = clock_->NowMillis();
  auto reply = session->ExecuteTasks(ctx, {&encrypted});
  if (!reply) {
    log.Warn("Failed to create the encrypted chat", {platform::log::Err(reply.error())});
    return;
  }
  // The service may ask for follow-up tasks that finish the creation.
  if (*reply && !(*reply)->KSIssueNewTask.empty()) {
    // The tasks are passed as pointers into this vector, so it is filled completely before any
    // address is taken; growing it afterwards could move the elements and leave the pointers
    // dangling.
    std::vector<parlox::socket::IssueNewTask> followUps;
    followUps.reserve((*reply)->KSIssueNewTask.size());
    for (const auto& row : (*reply)->KSIssueNewTask) followUps.emplace_back(*row);
    std::vector<parlox::socket::Task*> tasks;
    for (auto& t : followUps) tasks.push_back(&t);
    if (auto done = session->ExecuteTasks(ctx, tasks); !done) {
      log.Warn("Failed to finish creating the encrypted chat", {platform::log::Err(done.error())});
      return;
    }
  }
  log.Info("Created chat");
}

// Works on the store alone: it sends no task and emits no event. Setting "has more before" marks
// the emptied chat as having older messages to fetch.
Status Core::resyncThread(const std::string& threadID) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  store_->DeleteThreadMessages(threadID);
  store_->SetThreadHasMoreBefore(threadID, true);
  log_.Info("Forgot the chat's messages to load them again", {platform::log::Str("thread_id", threadID)});
  return platform::Ok();
}

Result<Raw> Core::createGroupChat(const platform::Context& ctx, const std::vector<std::string>& userIDs) {
  auto session = requireClient();
  if (!session) return Fail(session.error());
  const std::vector<int64_t> ids = readIDs(userIDs);
  // Counted after filtering, so {"12", "abc"} fails here, before anything is sent.
  if (ids.size() < 2) return Fail("a group needs at least two people");

  parlox::socket::CreateGroupTask task;
  task.Participants = ids;
  task.SendPayload.ThreadID = parlox::methods::GenerateEpochID();
  task.SendPayload.Otid = std::to_string(parlox::methods::GenerateEpochID());
  task.SendPayload.Source = 0;
  task.SendPayload.SendType = kGroupSendType;
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  // A call that succeeded can still carry an error row, so this comes before the reply is applied
  // and before any store change. A null reply passes this test and is caught by the next one.
  if (auto err = replyError(*reply, "couldn't create the group")) return Fail(*err);
  if (!*reply || (*reply)->KSReplaceOptimisticThread.empty()) return Fail("unexpected response creating the group");

  // The chat's ID from here on is the key in the reply, not the generated ThreadID that was sent.
  const std::string threadID = std::to_string((*reply)->KSReplaceOptimisticThread.front()->ThreadKey2);
  handleTable(*reply);
  store_->EnsureThread(threadID, kGroupThreadType, "inbox");
  // The members are the user and the people the service was asked to add;
  // entries that were not IDs never reached the service.
  const std::string self = selfID();
  store_->EnsureParticipant(threadID, self);
  for (int64_t id : ids) store_->EnsureParticipant(threadID, std::to_string(id));
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  // The row's own snippet and sender are handed back so that the bump moves the time without
  // blanking the preview. The row is then read again, as the copy held here still has the old
  // activity.
  store_->BumpThread(threadID, clock_->NowMillis(), row->Snippet, row->SnippetSenderID);
  row = thread(threadID);
  if (!row) return Fail(row.error());
  apiConversation conv = store_->Conversation(*row, self);
  emitThreadEvent(conv);
  return toRaw(conv);
}

Status Core::addParticipants(const platform::Context& ctx, const std::string& threadID,
                             const std::vector<std::string>& userIDs) {
  auto session = requireClient();
  if (!session) return Fail(session.error());
  const std::vector<int64_t> ids = readIDs(userIDs);
  if (ids.empty()) return Fail("no one to add");

  parlox::socket::AddParticipantsTask task;
  // The key is derived from the ID alone; unlike muting or renaming, this does not need the chat
  // to be stored.
  task.ThreadKey = dvThreadKey(threadID);
  task.ContactIDs = ids;
  task.SyncGroup = 1;
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  if (auto err = replyError(*reply, "couldn't add the members")) return Fail(*err);
  // A null reply is accepted here, unlike in createGroupChat: the members are then stored from the
  // request alone.
  if (*reply) handleTable(*reply);
  // Only the people the service was asked to add become members.
  for (int64_t id : ids) store_->EnsureParticipant(threadID, std::to_string(id));
  emitThread(threadID);
  return platform::Ok();
}

Result<Raw> Core::searchPeople(const platform::Context& ctx, const std::string& text) {
  auto session = requireClient();
  if (!session) return Fail(session.error());
  parlox::socket::SearchUserTask task;
  task.Query = text;
  task.SupportedTypes = std::vector<parlox::table::SearchType>{1, 3, 4, 2};
  task.SurfaceType = kSearchSurface;
  task.Clock = clock_;
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());

  const std::string self = selfID();
  std::vector<apiParticipant> people;
  if (*reply) {
    for (const auto& row : (*reply)->KSInsertSearchResult) {
      const int64_t id = row->GetDVID();
      // Leaves out groups, people the user can't message and rows without an ID; the user's own
      // entry is dropped just below. Contacts are stored only for the people who remain.
      if (!row->ThreadType.IsOneToOne() || !row->CanViewerMessage || id == 0) continue;
      const std::string userID = std::to_string(id);
      if (userID == self) continue;
      store_->UpsertContact(userID, row->DisplayName, row->ProfilePicUrl);
      apiParticipant person;
      person.id = userID;
      person.name = row->DisplayName;
      person.avatarURL = row->ProfilePicUrl;
      person.detail = row->ContextLine;
      people.push_back(std::move(person));
    }
  }
  return toRaw(people);
}

// Looks the chat up first, since the task's key and sync group come from its row. An unknown chat
// therefore fails even before a client is asked for.
Status Core::muteThread(const platform::Context& ctx, const std::string& threadID, bool enabled) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  auto session = requireClient();
  if (!session) return Fail(session.error());
  auto [key, group] = dvTaskTarget(*row);
  const int64_t until = enabled ? kMuteForever : 0;
  parlox::socket::MuteThreadTask task;
  task.ThreadKey = key;
  task.SyncGroup = group;
  task.MuteExpireTimeMS = until;
  task.MailboxType = 0;
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  // Stores the same value that was sent, -1 or 0, and only once the task call has succeeded.
  store_->SetThreadMute(threadID, until);
  emitThread(threadID);
  return platform::Ok();
}

// Sends the service's remove task for a chat: archive or delete.
Status Core::removeThreadAtService(const platform::Context& ctx, const std::string& threadID, int64_t removeType) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  auto session = requireClient();
  if (!session) return Fail(session.error());
  auto [key, group] = dvTaskTarget(*row);
  parlox::socket::DeleteThreadTask task;
  task.ThreadKey = key;
  task.SyncGroup = group;
  task.RemoveType = removeType;
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  return platform::Ok();
}

Status Core::archiveThread(const platform::Context& ctx, const std::string& threadID) {
  if (auto st = removeThreadAtService(ctx, threadID, kRemoveTypeArchive); !st) return st;
  log_.Debug("Chat archived", {platform::log::Str("thread_id", threadID)});
  store_->SetThreadFolder(threadID, "archived");
  // "archived" is not a listed folder, so this announces the chat as removed.
  emitThread(threadID);
  return platform::Ok();
}

Status Core::deleteThread(const platform::Context& ctx, const std::string& threadID) {
  if (auto st = removeThreadAtService(ctx, threadID, kRemoveTypeDelete); !st) return st;
  // Both local steps wait for the service call, so a failed delete leaves the chat and its
  // settings in place.
  store_->ForgetThreadSettings(threadID);
  removeThread(threadID);
  return platform::Ok();
}

Status Core::leaveThread(const platform::Context& ctx, const std::string& threadID) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  auto session = requireClient();
  if (!session) return Fail(session.error());
  // The user's own ID must parse as a number, otherwise the call fails before a task is sent.
  auto self = parlox::types::ParseDecimal(selfID());
  if (!self) return Fail(self.error());
  parlox::socket::RemoveParticipantTask task;
  task.ThreadID = dvTaskTarget(*row).first;
  task.ContactID = *self;
  // Nothing changes here: the service's table batches bring the change.
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  return platform::Ok();
}

Status Core::renameThread(const platform::Context& ctx, const std::string& threadID, const std::string& name) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  auto session = requireClient();
  if (!session) return Fail(session.error());
  parlox::socket::RenameThreadTask task;
  task.ThreadKey = dvTaskTarget(*row).first;
  // The name goes out and is stored exactly as given; an empty one is not refused here.
  task.ThreadName = name;
  task.SyncGroup = 1;  // also for encrypted chats
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  store_->SetThreadName(threadID, name);
  emitThread(threadID);
  return platform::Ok();
}

Status Core::blockUser(const platform::Context& ctx, const std::string& userID) {
  auto session = requireClient();
  if (!session) return Fail(session.error());
  // A malformed ID is an error here, whereas readIDs skips such entries.
  auto id = parlox::types::ParseDecimal(userID);
  if (!id) return Fail(id.error());
  parlox::socket::SetUserBlockStatusTask task;
  task.BlockeeId = *id;
  // The request ID is the clock's time in nanoseconds: 1.5 seconds after the epoch gives
  // "1500000000".
  task.RequestId = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count());
  task.UserBlockAction = kBlockAction;
  task.IsZedadoradNoteBlock = false;
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  if (*reply) {
    // A refusal can arrive inside a successful reply. Only a row for this person with Success
    // unset counts as one; rows about others are ignored, and no matching row, or no reply table,
    // means success. Nothing is written to the store either way.
    for (const auto& row : (*reply)->KSResetUserBlockStatus) {
      if (row->ContactID == *id && !row->Success) return Fail("the server rejected the block");
    }
  }
  return platform::Ok();
}

}  // namespace core
