/*
 * Turns outgoing tasks into a TaskCreation, which is a JSON payload plus a queue name, and gives
 * each a text label. The task object is itself the payload, so Create mostly just passes the
 * object and a queue name to Self. Queue names are fixed, built from an id held in the task, or
 * built from a message id or the clock, so those fields must be set before Create runs. The Write
 * specializations at the end spell out the JSON of four tasks by hand; the other typed tasks list
 * their keys in JsonFields. An issued task skips both and sends the JSON text it was given.
 */
#include "parlox/socket/tasks.h"

#include <chrono>

#include "parlox/table/table.h"

namespace parlox::socket {

namespace {

// A null clock is a valid argument and means real time, so callers need to set one only to control
// the time.
int64_t NowMillis(const std::shared_ptr<platform::Clock>& clock) {
  return clock ? clock->NowMillis() : platform::Clock::Real()->NowMillis();
}

// T is deduced from *this as the concrete task type, which is how the right JSON form is found.
// Passing a Task reference instead would lose that type.
template <class T>
TaskCreation Self(const T& task, std::string queue) {
  return TaskCreation{AnyJSON::Of(task), std::move(queue)};
}

}  // namespace

// The queue is the bare thread id, so sends and read marks for thread 123 both go to queue "123".
TaskCreation SendMessageTask::Create() { return Self(*this, std::to_string(ThreadId)); }
std::string SendMessageTask::GetLabel() const { return LabelOf("SendMessageTask"); }

TaskCreation ThreadMarkReadTask::Create() { return Self(*this, std::to_string(ThreadId)); }
// The lookup name here lacks the Task suffix of the struct name, so it can't be derived from the
// type.
std::string ThreadMarkReadTask::GetLabel() const { return LabelOf("ThreadMarkRead"); }

TaskCreation SendReactionTask::Create() {
  // Both assignments replace whatever the caller set and must come before Self, or the payload
  // would carry the old values. A second Create takes a new time.
  TimestampMs = NowMillis(Clock);
  SyncGroup = 1;
  // The queue name is itself JSON text: message id mid.9 gives ["reaction","mid.9"]. Building it
  // with Writer leaves the quoting of the id to the JSON code.
  std::string queue;
  platform::json::Writer w(queue);
  w.BeginArray();
  w.String("reaction");
  w.String(MessageID);
  w.EndArray();
  return Self(*this, std::move(queue));
}
std::string SendReactionTask::GetLabel() const { return LabelOf("SendReactionTask"); }

// One queue serves all deletions, whatever the message; the id travels only in the payload.
TaskCreation DeleteMessageTask::Create() { return Self(*this, "unsend_message"); }
std::string DeleteMessageTask::GetLabel() const { return LabelOf("DeleteMessageTask"); }

TaskCreation EditMessageTask::Create() { return Self(*this, "edit_message"); }
std::string EditMessageTask::GetLabel() const { return LabelOf("EditMessageTask"); }

TaskCreation FetchMessagesTask::Create() { return Self(*this, "mrq." + std::to_string(ThreadKey)); }
std::string FetchMessagesTask::GetLabel() const { return LabelOf("FetchMessagesTask"); }

TaskCreation FetchThreadsTask::Create() { return Self(*this, "trq"); }
std::string FetchThreadsTask::GetLabel() const { return LabelOf("FetchThreadsTask"); }

TaskCreation GetContactsFullTask::Create() { return Self(*this, "cpq_v2"); }
std::string GetContactsFullTask::GetLabel() const { return LabelOf("GetContactsFullTask"); }

TaskCreation SearchUserTask::Create() {
  // Secondary searches share one fixed queue. A primary search puts the current milliseconds in
  // its queue name, so searches made at 1234 and 1235 land in different queues.
  if (Secondary) return Self(*this, "search_secondary");
  return Self(*this, "[\"search_primary\"," + std::to_string(NowMillis(Clock)) + "]");
}
std::string SearchUserTask::GetLabel() const {
  // Tests the same flag as Create, so label and queue agree on which kind of search this is.
  return LabelOf(Secondary ? "SearchUserSecondaryTask" : "SearchUserTask");
}

TaskCreation SetUserBlockStatusTask::Create() { return Self(*this, "native_sync_block"); }
// The label is given directly instead of being looked up through LabelOf.
std::string SetUserBlockStatusTask::GetLabel() const { return "334"; }

TaskCreation MuteThreadTask::Create() { return Self(*this, std::to_string(ThreadKey)); }
std::string MuteThreadTask::GetLabel() const { return LabelOf("MuteThreadTask"); }

TaskCreation RenameThreadTask::Create() { return Self(*this, std::to_string(ThreadKey)); }
std::string RenameThreadTask::GetLabel() const { return LabelOf("RenameThreadTask"); }

TaskCreation RemoveParticipantTask::Create() { return Self(*this, "remove_participant_v2"); }
std::string RemoveParticipantTask::GetLabel() const { return LabelOf("RemoveParticipantTask"); }

TaskCreation AddParticipantsTask::Create() { return Self(*this, std::to_string(ThreadKey)); }
std::string AddParticipantsTask::GetLabel() const { return LabelOf("AddParticipantsTask"); }

TaskCreation CreateThreadTask::Create() { return Self(*this, std::to_string(ThreadFBID)); }
std::string CreateThreadTask::GetLabel() const { return LabelOf("CreateThreadTask"); }

// The thread id sits in the nested payload, not in the task: SendPayload.ThreadID 555 gives queue
// "555".
TaskCreation CreateGroupTask::Create() { return Self(*this, std::to_string(SendPayload.ThreadID)); }
std::string CreateGroupTask::GetLabel() const { return LabelOf("CreateGroupTask"); }

TaskCreation CreateOmbrixThreadTask::Create() { return Self(*this, std::to_string(OfflineThreadKey)); }
std::string CreateOmbrixThreadTask::GetLabel() const { return LabelOf("CreateOmbrixThreadTask"); }

TaskCreation AcceptMessageRequestTask::Create() { return Self(*this, "message_request"); }
std::string AcceptMessageRequestTask::GetLabel() const { return LabelOf("AcceptMessageRequestTask"); }

TaskCreation DeleteThreadTask::Create() { return Self(*this, std::to_string(ThreadKey)); }
std::string DeleteThreadTask::GetLabel() const { return LabelOf("DeleteThreadTask"); }

TaskCreation CreatePollTask::Create() { return Self(*this, "poll_creation"); }
std::string CreatePollTask::GetLabel() const { return LabelOf("CreatePollTask"); }

TaskCreation FetchAdditionalThreadData::Create() {
  return Self(*this, "fetch_additional_thread_data_" + std::to_string(ThreadKey));
}
std::string FetchAdditionalThreadData::GetLabel() const { return LabelOf("FetchAdditionalThreadData"); }

TaskCreation UpdatePresenceTask::Create() { return Self(*this, ""); }
std::string UpdatePresenceTask::GetLabel() const { return LabelOf("UpdatePresence"); }

// Copies the strings, so the task stays usable after the row is gone.
IssueNewTask::IssueNewTask(const table::KSIssueNewTask& row)
    : QueueName(row.QueueName), Context(row.Context), TaskValue(row.TaskValue) {}
// Hands over the text as it stands, so key order and spacing survive. The queue is the one named
// in the row.
TaskCreation IssueNewTask::Create() { return TaskCreation{AnyJSON::Raw(TaskValue), QueueName}; }
std::string IssueNewTask::GetLabel() const { return std::to_string(Context); }

}  // namespace parlox::socket

namespace platform::json {

namespace {
// The int64_t parameter also takes the int32_t fields, which widen without loss.
void Int64Key(Writer& w, const char* key, int64_t v) {
  w.Key(key);
  w.Int(v);
}
}  // namespace

// Keys come out in the order of these calls. Some are written even at zero and others only when
// set, so a new field needs a decision on which group it joins.
template <>
void Write<parlox::socket::SendMessageTask>(Writer& w, const parlox::socket::SendMessageTask& t) {
  w.BeginObject();
  Int64Key(w, "thread_id", t.ThreadId);
  // Written as text, 42 becomes "42". A reader that holds JSON numbers as doubles would lose
  // digits above 2^53.
  w.Key("otid");
  w.String(std::to_string(t.Otid));
  Int64Key(w, "source", t.Source);
  Int64Key(w, "send_type", t.SendType);
  // With no attachments the key is left out, not written as an empty array.
  if (!t.AttachmentFBIds.empty()) {
    w.Key("attachment_dvids");
    Write(w, t.AttachmentFBIds);
  }
  Int64Key(w, "sync_group", t.SyncGroup);
  if (t.ReplyMetaData) {
    w.Key("reply_metadata");
    Write(w, *t.ReplyMetaData);
  }
  if (t.MentionData) {
    w.Key("mention_data");
    Write(w, *t.MentionData);
  }
  if (!t.Text.empty()) {
    w.Key("text");
    w.String(t.Text);
  }
  // Zero counts as unset for these three, so an explicit zero can't be sent.
  if (t.HotEmojiSize != 0) Int64Key(w, "hot_emoji_size", t.HotEmojiSize);
  if (t.StickerId != 0) Int64Key(w, "sticker_id", t.StickerId);
  if (t.InitiatingSource != 0) Int64Key(w, "initiating_source", t.InitiatingSource);
  // These two go out even when zero, unlike the fields around them.
  Int64Key(w, "skip_url_preview_gen", t.SkipUrlPreviewGen);
  Int64Key(w, "text_has_links", t.TextHasLinks);
  if (t.StripForwardedMsgCaption != 0) Int64Key(w, "strip_forwarded_msg_caption", t.StripForwardedMsgCaption);
  if (!t.ForwardedMsgId.empty()) {
    w.Key("forwarded_msg_id");
    w.String(t.ForwardedMsgId);
  }
  Int64Key(w, "multitab_env", t.MultiTabEnv);
  if (!t.Url.empty()) {
    w.Key("url");
    w.String(t.Url);
  }
  if (t.AttributionAppId != 0) Int64Key(w, "attribution_app_id", t.AttributionAppId);
  w.EndObject();
}

template <>
void Write<parlox::socket::SendReactionTask>(Writer& w, const parlox::socket::SendReactionTask& t) {
  w.BeginObject();
  // A zero thread key means the key is left out altogether.
  if (t.ThreadKey != 0) Int64Key(w, "thread_key", t.ThreadKey);
  Int64Key(w, "timestamp_ms", t.TimestampMs);
  w.Key("message_id");
  w.String(t.MessageID);
  Int64Key(w, "actor_id", t.ActorID);
  w.Key("reaction");
  w.String(t.Reaction);
  w.Key("reaction_style");
  // Inserted as it stands, so the text has to be one complete JSON value. A default Raw comes out
  // as null.
  w.RawText(t.ReactionStyle.text);
  Int64Key(w, "sync_group", t.SyncGroup);
  Int64Key(w, "send_attribution", t.SendAttribution);
  w.EndObject();
}

// No key is ever dropped here: absent optionals become null. Secondary and Clock only steer Create
// and stay out of the JSON.
template <>
void Write<parlox::socket::SearchUserTask>(Writer& w, const parlox::socket::SearchUserTask& t) {
  w.BeginObject();
  w.Key("query");
  w.String(t.Query);
  w.Key("supported_types");
  // An unset optional gives null, while a list that is set but empty gives [].
  if (t.SupportedTypes) {
    w.BeginArray();
    for (auto st : *t.SupportedTypes) w.Int(st);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("session_id");
  w.RawText(t.SessionId.text);
  Int64Key(w, "surface_type", t.SurfaceType);
  w.Key("selected_participants");
  Write(w, t.SelectedParticipants);
  w.Key("group_id");
  Write(w, t.GroupId);
  w.Key("community_id");
  Write(w, t.CommunityId);
  w.Key("query_id");
  Write(w, t.QueryId);
  w.EndObject();
}

// All six keys are written, zeros included.
template <>
void Write<parlox::socket::CreateOmbrixThreadTask>(Writer& w, const parlox::socket::CreateOmbrixThreadTask& t) {
  w.BeginObject();
  w.Key("ox_jid");
  w.String(t.OxJID);
  Int64Key(w, "offline_thread_key", t.OfflineThreadKey);
  Int64Key(w, "thread_type", t.ThreadType);
  Int64Key(w, "folder_type", t.FolderType);
  Int64Key(w, "bump_timestamp_ms", t.BumpTimestampMS);
  Int64Key(w, "tam_thread_subtype", t.TAMThreadSubtype);
  w.EndObject();
}

}  // namespace platform::json
