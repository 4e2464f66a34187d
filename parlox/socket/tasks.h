// The task types the client sends. Each is its own payload: Create returns the
// record (written as JSON with the keys below) and the queue name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "parlox/socket/mentions.h"
#include "parlox/socket/task.h"
#include "parlox/table/enums.h"
#include "platform/base/clock.h"
#include "platform/json/json.h"

namespace parlox::table {
// A declaration is enough because this header only takes the row by reference. Code that reads its
// fields needs the table header as well.
struct KSIssueNewTask;
}

namespace parlox::socket {

// Nested under reply_metadata in a sent message, and present only when the optional there is set.
struct ReplyMetaData {
  // The JSON key is reply_source_id, which differs from the member name.
  std::string ReplyMessageId;
  int64_t ReplySourceType = 0;
  int64_t ReplyType = 0;
  int64_t ReplySender = 0;  // held, never written

  // Each entry pairs a JSON key with a member, and the keys are written in tuple order. The same
  // holds for the other JsonFields below: a member without an entry never reaches the payload, and
  // renaming a member leaves its key unchanged.
  static auto JsonFields() {
    using platform::json::Field;
    using T = ReplyMetaData;
    return std::tuple{Field("reply_source_id", &T::ReplyMessageId), Field("reply_source_type", &T::ReplySourceType),
                      Field("reply_type", &T::ReplyType)};
  }
};

// Has no JsonFields because its JSON mixes fixed keys, keys left out when unset and a number
// written as text. A new member must also be added to the Write specialization, or it's silently
// not sent.
struct SendMessageTask : Task {
  int64_t ThreadId = 0;
  int64_t Otid = 0;  // written as a JSON string
  // The braces make this zero until it's set, and zero is still written.
  table::ThreadSourceType Source{};
  table::SendType SendType{};
  // Written under attachment_dvids, and only when the list isn't empty.
  std::vector<int64_t> AttachmentFBIds;
  int64_t SyncGroup = 0;
  // The member has the same name as its type, so the type must be qualified with its namespace.
  // The same goes for MentionData below and for the other members named after their types.
  std::optional<socket::ReplyMetaData> ReplyMetaData;
  std::optional<socket::MentionData> MentionData;
  std::string Text;
  // Zero here means not set and drops the key. StickerId, InitiatingSource,
  // StripForwardedMsgCaption and AttributionAppId behave the same way.
  int32_t HotEmojiSize = 0;
  int64_t StickerId = 0;
  table::InitiatingSource InitiatingSource{};
  // Written even when zero, as are TextHasLinks and MultiTabEnv.
  int32_t SkipUrlPreviewGen = 0;
  int32_t TextHasLinks = 0;
  int32_t StripForwardedMsgCaption = 0;
  std::string ForwardedMsgId;
  int32_t MultiTabEnv = 0;
  std::string Url;
  int64_t AttributionAppId = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
};

// Uses the thread id as its queue name, the same one SendMessageTask uses for that thread.
struct ThreadMarkReadTask : Task {
  int64_t ThreadId = 0;
  int64_t LastReadWatermarkTs = 0;
  int64_t SyncGroup = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = ThreadMarkReadTask;
    return std::tuple{Field("thread_id", &T::ThreadId), Field("last_read_watermark_ts", &T::LastReadWatermarkTs),
                      Field("sync_group", &T::SyncGroup)};
  }
};

// Create changes the object as well as reading it. A caller that sets SyncGroup to 7 and
// TimestampMs to 1 still sends 1 and the current time.
struct SendReactionTask : Task {
  // Left out of the JSON when zero, unlike ActorID, which is written as 0.
  int64_t ThreadKey = 0;
  int64_t TimestampMs = 0;  // set by Create
  std::string MessageID;
  int64_t ActorID = 0;
  std::string Reaction;
  // Holds JSON text, not a plain string, so a string value needs its own quotes.
  platform::json::Raw ReactionStyle;  // null when absent
  int64_t SyncGroup = 0;            // set to 1 by Create
  table::ThreadSourceType SendAttribution{};
  // Time source of TimestampMs; the real clock when unset.
  std::shared_ptr<platform::Clock> Clock;

  // Can't be const, since it stores the time and sync group in the task before the payload is
  // built.
  TaskCreation Create() override;
  std::string GetLabel() const override;
};

struct DeleteMessageTask : Task {
  std::string MessageId;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() { return std::tuple{platform::json::Field("message_id", &DeleteMessageTask::MessageId)}; }
};

// Edits share one queue across messages and threads. Both fields are written even if empty.
struct EditMessageTask : Task {
  std::string MessageID;
  std::string Text;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("message_id", &EditMessageTask::MessageID), Field("text", &EditMessageTask::Text)};
  }
};

// Each thread has its own fetch queue: ThreadKey 77 gives "mrq.77". The prefix keeps it apart from
// the bare-id queue used for sends to that thread.
struct FetchMessagesTask : Task {
  int64_t ThreadKey = 0;
  int64_t Direction = 0;
  int64_t ReferenceTimestampMs = 0;
  std::string ReferenceMessageId;
  int64_t SyncGroup = 0;
  // A plain string, so leaving it unset sends an empty text and never null. FetchThreadsTask can
  // send null for its cursor.
  std::string Cursor;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = FetchMessagesTask;
    return std::tuple{Field("thread_key", &T::ThreadKey),
                      Field("direction", &T::Direction),
                      Field("reference_timestamp_ms", &T::ReferenceTimestampMs),
                      Field("reference_message_id", &T::ReferenceMessageId),
                      Field("sync_group", &T::SyncGroup),
                      Field("cursor", &T::Cursor)};
  }
};

// The queue is "trq" whatever ParentThreadKey holds, so fetches for different parents share it.
struct FetchThreadsTask : Task {
  int64_t IsAfter = 0;
  int64_t ParentThreadKey = 0;
  int64_t ReferenceThreadKey = 0;
  int64_t ReferenceActivityTimestamp = 0;
  int64_t AdditionalPagesToFetch = 0;
  // Unset and empty are different on the wire: the first gives null, the second an empty text.
  std::optional<std::string> Cursor;  // text or null
  platform::json::Raw MessagingTag;   // null when absent
  int64_t SyncGroup = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = FetchThreadsTask;
    return std::tuple{Field("is_after", &T::IsAfter),
                      Field("parent_thread_key", &T::ParentThreadKey),
                      Field("reference_thread_key", &T::ReferenceThreadKey),
                      Field("reference_activity_timestamp", &T::ReferenceActivityTimestamp),
                      Field("additional_pages_to_fetch", &T::AdditionalPagesToFetch),
                      Field("cursor", &T::Cursor),
                      Field("messaging_tag", &T::MessagingTag),
                      Field("sync_group", &T::SyncGroup)};
  }
};

// The contact id appears only in the payload; requests for different contacts use the same queue.
struct GetContactsFullTask : Task {
  int64_t ContactID = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() { return std::tuple{platform::json::Field("contact_id", &GetContactsFullTask::ContactID)}; }
};

// One type covers two kinds of search. Secondary picks the queue name and label, while the JSON
// has the same keys either way.
struct SearchUserTask : Task {
  std::string Query;
  // Unset is sent as null and an empty list as [], so clearing the list is not the same as
  // resetting the optional.
  std::optional<std::vector<table::SearchType>> SupportedTypes;
  // JSON text inserted without quoting; a default value is sent as null.
  platform::json::Raw SessionId;
  int64_t SurfaceType = 0;
  std::optional<std::vector<int64_t>> SelectedParticipants;
  // An optional keeps 0 apart from absent: 0 is sent as a number and unset as null. CommunityId
  // and QueryId follow the same rule.
  std::optional<int64_t> GroupId;
  std::optional<int64_t> CommunityId;
  std::optional<int64_t> QueryId;
  bool Secondary = false;  // not written
  // Time source of the primary queue name; the real clock when unset.
  std::shared_ptr<platform::Clock> Clock;

  TaskCreation Create() override;
  std::string GetLabel() const override;
};

// Blocks for different users share one queue, so BlockeeId is the only thing telling them apart.
struct SetUserBlockStatusTask : Task {
  int64_t BlockeeId = 0;
  std::string RequestId;
  bool IsZedadoradNoteBlock = false;
  int64_t UserBlockAction = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = SetUserBlockStatusTask;
    return std::tuple{Field("blockee_id", &T::BlockeeId), Field("request_id", &T::RequestId),
                      Field("is_zedadorad_note_block", &T::IsZedadoradNoteBlock),
                      Field("user_block_action", &T::UserBlockAction)};
  }
};

// Queued under the thread key in decimal, as renaming and deleting a thread are, so those tasks
// share a queue for one thread.
struct MuteThreadTask : Task {
  int64_t ThreadKey = 0;
  int64_t MailboxType = 0;
  // Signed and sent without a range check: -1 goes out as -1.
  int64_t MuteExpireTimeMS = 0;
  int64_t SyncGroup = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = MuteThreadTask;
    return std::tuple{Field("thread_key", &T::ThreadKey), Field("mailbox_type", &T::MailboxType),
                      Field("mute_expire_time_ms", &T::MuteExpireTimeMS), Field("sync_group", &T::SyncGroup)};
  }
};

struct RenameThreadTask : Task {
  int64_t ThreadKey = 0;
  std::string ThreadName;
  int64_t SyncGroup = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = RenameThreadTask;
    return std::tuple{Field("thread_key", &T::ThreadKey), Field("thread_name", &T::ThreadName),
                      Field("sync_group", &T::SyncGroup)};
  }
};

// Removals share one queue for all threads, whereas AddParticipantsTask is queued by thread.
struct RemoveParticipantTask : Task {
  int64_t ThreadID = 0;
  int64_t ContactID = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = RemoveParticipantTask;
    return std::tuple{Field("thread_id", &T::ThreadID), Field("contact_id", &T::ContactID)};
  }
};

struct AddParticipantsTask : Task {
  int64_t ThreadKey = 0;
  // Unset is written as null; the key is never dropped.
  std::optional<std::vector<int64_t>> ContactIDs;
  int64_t SyncGroup = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = AddParticipantsTask;
    return std::tuple{Field("thread_key", &T::ThreadKey), Field("contact_ids", &T::ContactIDs),
                      Field("sync_group", &T::SyncGroup)};
  }
};

// Its flags are JSON booleans, so they go out as true or false, not 0 or 1, and are written even
// when false.
struct CreateThreadTask : Task {
  // Written as thread_dvid, and also the source of the queue name: 11 gives "11".
  int64_t ThreadFBID = 0;
  bool ForceUpsert = false;
  bool UseOpenZedadoradTransport = false;
  int64_t SyncGroup = 0;
  bool MetadataOnly = false;
  bool PreviewOnly = false;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = CreateThreadTask;
    return std::tuple{Field("thread_dvid", &T::ThreadFBID),
                      Field("force_upsert", &T::ForceUpsert),
                      Field("use_open_zedadorad_transport", &T::UseOpenZedadoradTransport),
                      Field("sync_group", &T::SyncGroup),
                      Field("metadata_only", &T::MetadataOnly),
                      Field("preview_only", &T::PreviewOnly)};
  }
};

// The inner object of CreateGroupTask, written under send_payload.
struct CreateGroupPayload {
  int64_t ThreadID = 0;
  // Already text here, so the caller converts the number. SendMessageTask holds an integer and
  // converts it while writing.
  std::string Otid;
  int64_t Source = 0;
  int64_t SendType = 0;

  static auto JsonFields() {
    using platform::json::Field;
    using T = CreateGroupPayload;
    return std::tuple{Field("thread_id", &T::ThreadID), Field("otid", &T::Otid), Field("source", &T::Source),
                      Field("send_type", &T::SendType)};
  }
};

// SendPayload.ThreadID must be set before Create, since the queue name comes from it; left at its
// default the queue would be "0".
struct CreateGroupTask : Task {
  std::optional<std::vector<int64_t>> Participants;
  CreateGroupPayload SendPayload;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = CreateGroupTask;
    return std::tuple{Field("participants", &T::Participants), Field("send_payload", &T::SendPayload)};
  }
};

// Its JSON comes from a Write specialization, so a new member needs a line there. The queue name
// comes from OfflineThreadKey, while OxJID is only in the payload.
struct CreateOmbrixThreadTask : Task {
  std::string OxJID;
  int64_t OfflineThreadKey = 0;
  table::ThreadType ThreadType{};
  table::FolderType FolderType{};
  int64_t BumpTimestampMS = 0;
  int64_t TAMThreadSubtype = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
};

// The thread key is only in the payload; accepting requests in different threads uses the same
// queue.
struct AcceptMessageRequestTask : Task {
  int64_t ThreadKey = 0;
  int64_t SyncGroup = 0;
  // Unset sends null; a value such as 3 is sent as a number.
  std::optional<int64_t> YVFolder;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = AcceptMessageRequestTask;
    return std::tuple{Field("thread_key", &T::ThreadKey), Field("sync_group", &T::SyncGroup),
                      Field("yv_folder", &T::YVFolder)};
  }
};

struct DeleteThreadTask : Task {
  int64_t ThreadKey = 0;
  int64_t RemoveType = 0;
  int64_t SyncGroup = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = DeleteThreadTask;
    return std::tuple{Field("thread_key", &T::ThreadKey), Field("remove_type", &T::RemoveType),
                      Field("sync_group", &T::SyncGroup)};
  }
};

// Polls for different threads share one queue, so ThreadKey matters only in the payload.
struct CreatePollTask : Task {
  std::string QuestionText;
  int64_t ThreadKey = 0;
  // Null when unset, otherwise an array of strings in the order given.
  std::optional<std::vector<std::string>> Options;
  int64_t SyncGroup = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using T = CreatePollTask;
    return std::tuple{Field("question_text", &T::QuestionText), Field("thread_key", &T::ThreadKey),
                      Field("options", &T::Options), Field("sync_group", &T::SyncGroup)};
  }
};

// ThreadKey serves twice: 8 is sent as thread_key and also ends the queue name,
// "fetch_additional_thread_data_8".
struct FetchAdditionalThreadData : Task {
  int64_t ThreadKey = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() { return std::tuple{platform::json::Field("thread_key", &FetchAdditionalThreadData::ThreadKey)}; }
};

// Typing state: a stateless task (no queue name).
struct UpdatePresenceTask : Task {
  int64_t ThreadKey = 0;
  bool IsGroupThread = false;
  bool IsTyping = false;
  int64_t Attribution = 0;
  int64_t SyncGroup = 0;
  int64_t ThreadType = 0;

  TaskCreation Create() override;
  std::string GetLabel() const override;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = UpdatePresenceTask;
    // Only thread_key carries kOmitEmpty, so it disappears at zero. The other keys stay, which
    // matters for is_typing: false has to be sent to be seen.
    return std::tuple{Field("thread_key", &T::ThreadKey, kOmitEmpty), Field("is_group_thread", &T::IsGroupThread),
                      Field("is_typing", &T::IsTyping),                Field("attribution", &T::Attribution),
                      Field("sync_group", &T::SyncGroup),              Field("thread_type", &T::ThreadType)};
  }
};

// A task the service asked for in a KSIssueNewTask row, sent back unchanged.
struct IssueNewTask : Task {
  std::string QueueName;
  // Becomes the label in decimal, so 601 gives "601" without a lookup by name.
  int64_t Context = 0;
  // Sent without being rebuilt, so it must already be valid JSON.
  std::string TaskValue;  // the payload's JSON text

  IssueNewTask() = default;
  // Defined in the source file, where the row type is complete. Being explicit, it keeps a row
  // from turning into a task unasked.
  explicit IssueNewTask(const table::KSIssueNewTask& row);

  TaskCreation Create() override;
  std::string GetLabel() const override;
};

}  // namespace parlox::socket

namespace platform::json {
// Code that serializes these types must see the declarations first. Without them another source
// file could instantiate the general Write for the same type, which C++ doesn't allow alongside a
// specialization.
template <>
void Write<parlox::socket::SendMessageTask>(Writer& w, const parlox::socket::SendMessageTask& t);
template <>
void Write<parlox::socket::SendReactionTask>(Writer& w, const parlox::socket::SendReactionTask& t);
template <>
void Write<parlox::socket::SearchUserTask>(Writer& w, const parlox::socket::SearchUserTask& t);
template <>
void Write<parlox::socket::CreateOmbrixThreadTask>(Writer& w, const parlox::socket::CreateOmbrixThreadTask& t);
}  // namespace platform::json
