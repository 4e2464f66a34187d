/*
 * Checks the label, queue name and exact JSON text that tasks produce. Most go through one table
 * of cases; tasks that read the time run against a fake clock so their output is fixed, and an
 * issued task is checked for passing its text through unchanged. Payloads are compared as strings,
 * so key order, spacing and the choice between null and a missing key all count. The last test
 * goes the other way and parses a publish response into table rows.
 */
#include "parlox/socket/tasks.h"

#include <gtest/gtest.h>

#include <memory>

#include "parlox/socket/publish_parse.h"
#include "parlox/table/table.h"

namespace parlox::socket {
namespace {

// The case table fills these by position, so reordering the members would mix up the expected
// values.
struct Created {
  std::string label, queue, payload;
};

// Takes the base type, so calls go through the virtual methods as they would for a sender that
// knows only Task. A failed Marshal is reported with its error text and leaves an empty payload,
// so the run continues.
Created CreateTask(Task& t) {
  auto c = t.Create();
  auto p = c.Payload.Marshal();
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return {t.GetLabel(), c.QueueName, p.value_or("")};
}

TEST(TasksTest, LabelsQueuesAndPayloads) {
  SendMessageTask send;
  send.ThreadId = 123;
  send.Otid = 42;
  send.Source = 65537;
  send.SendType = 1;
  send.SyncGroup = 1;
  send.Text = "hi";
  // The strings are the ids, offsets, lengths and types, in that order, as the expected
  // mention_data shows.
  send.MentionData = MentionData{"1", "0", "2", "p"};

  ThreadMarkReadTask read;
  read.ThreadId = 123;
  read.LastReadWatermarkTs = 5;
  read.SyncGroup = 1;

  // Members left alone here show how defaults are written: numbers as 0 and the cursor as an empty
  // text.
  FetchMessagesTask fetch;
  fetch.ThreadKey = 77;
  fetch.ReferenceMessageId = "mid.1";

  FetchThreadsTask threads;
  threads.ParentThreadKey = -1;
  // Too large for 32 bits, so narrowing anywhere on the way to the JSON would change the digits.
  threads.ReferenceActivityTimestamp = 9999999999999;
  threads.SyncGroup = 95;

  // Differs from the case above only in having a cursor, which separates a set value from null.
  FetchThreadsTask threadsWithCursor = threads;
  threadsWithCursor.Cursor = "";

  DeleteMessageTask unsend;
  unsend.MessageId = "mid.2";

  SetUserBlockStatusTask block;
  block.BlockeeId = 9;

  FetchAdditionalThreadData extra;
  extra.ThreadKey = 8;

  // The secondary form fits in this table because its queue has no time in it; the primary form is
  // tested with a fake clock below.
  SearchUserTask secondary;
  secondary.Query = "bo";
  secondary.Secondary = true;

  CreateGroupTask group;
  // The expected queue "555" can come only from the nested payload, as the task has no thread id
  // of its own.
  group.SendPayload.ThreadID = 555;
  group.SendPayload.Otid = "7";

  // ContactIDs stays unset to show that the key is kept with null.
  AddParticipantsTask add;
  add.ThreadKey = 4;

  // ThreadKey stays zero, so the expected JSON has no thread_key, while the other zero and false
  // values still appear.
  UpdatePresenceTask typing;
  typing.IsTyping = true;

  MuteThreadTask mute;
  mute.ThreadKey = 7;
  mute.MailboxType = 0;
  mute.MuteExpireTimeMS = -1;
  mute.SyncGroup = 1;

  RenameThreadTask rename;
  rename.ThreadKey = 7;
  rename.ThreadName = "Team <1>";
  rename.SyncGroup = 1;

  RemoveParticipantTask remove;
  remove.ThreadID = 7;
  remove.ContactID = 9;

  CreateThreadTask createThread;
  createThread.ThreadFBID = 11;
  // Just one of the four flags is true, so a mix-up of its key with another would show.
  createThread.UseOpenZedadoradTransport = true;
  createThread.SyncGroup = 1;

  CreateOmbrixThreadTask ombrix;
  ombrix.OxJID = "5@s.ox.test";
  ombrix.OfflineThreadKey = 12;
  ombrix.ThreadType = 15;
  ombrix.FolderType = 1;
  ombrix.BumpTimestampMS = 1700000000000;
  ombrix.TAMThreadSubtype = 0;

  AcceptMessageRequestTask accept;
  accept.ThreadKey = 7;
  accept.SyncGroup = 1;

  // A copy that differs only in the folder, covering both null and a number for yv_folder.
  AcceptMessageRequestTask acceptIntoFolder = accept;
  acceptIntoFolder.YVFolder = 3;

  DeleteThreadTask deleteThread;
  deleteThread.ThreadKey = 7;
  deleteThread.RemoveType = 0;
  deleteThread.SyncGroup = 1;

  CreatePollTask poll;
  poll.QuestionText = "Lunch?";
  poll.ThreadKey = 7;
  poll.Options = std::vector<std::string>{"soup", "salad"};
  poll.SyncGroup = 1;

  // The counterpart without options: null instead of an array, and a sync group left at 0.
  CreatePollTask pollWithoutOptions;
  pollWithoutOptions.QuestionText = "Q";
  pollWithoutOptions.ThreadKey = 7;

  GetContactsFullTask contact;
  contact.ContactID = 9;

  EditMessageTask edit;
  edit.MessageID = "mid.3";
  edit.Text = "new text";

  struct Case {
    // A pointer, because Task is a base class and a copy would cut off the concrete part. The
    // tasks are locals of this test and outlive the table.
    Task* task;
    Created want;
  };
  // Long payloads are split into adjacent raw strings, which the compiler joins with nothing
  // between them, so each piece must carry its own commas.
  const Case cases[] = {
      {&send,
       {"46", "123",
        R"({"thread_id":123,"otid":"42","source":65537,"send_type":1,"sync_group":1,)"
        R"("mention_data":{"mention_ids":"1","mention_offsets":"0","mention_lengths":"2","mention_types":"p"},)"
        R"("text":"hi","skip_url_preview_gen":0,"text_has_links":0,"multitab_env":0})"}},
      {&read, {"21", "123", R"({"thread_id":123,"last_read_watermark_ts":5,"sync_group":1})"}},
      {&fetch,
       {"228", "mrq.77",
        R"({"thread_key":77,"direction":0,"reference_timestamp_ms":0,"reference_message_id":"mid.1","sync_group":0,"cursor":""})"}},
      {&threads,
       {"145", "trq",
        R"({"is_after":0,"parent_thread_key":-1,"reference_thread_key":0,"reference_activity_timestamp":9999999999999,)"
        R"("additional_pages_to_fetch":0,"cursor":null,"messaging_tag":null,"sync_group":95})"}},
      {&threadsWithCursor,
       {"145", "trq",
        R"({"is_after":0,"parent_thread_key":-1,"reference_thread_key":0,"reference_activity_timestamp":9999999999999,)"
        R"("additional_pages_to_fetch":0,"cursor":"","messaging_tag":null,"sync_group":95})"}},
      {&unsend, {"33", "unsend_message", R"({"message_id":"mid.2"})"}},
      {&block,
       {"334", "native_sync_block",
        R"({"blockee_id":9,"request_id":"","is_zedadorad_note_block":false,"user_block_action":0})"}},
      {&extra, {"733", "fetch_additional_thread_data_8", R"({"thread_key":8})"}},
      {&secondary,
       {"31", "search_secondary",
        R"({"query":"bo","supported_types":null,"session_id":null,"surface_type":0,"selected_participants":null,)"
        R"("group_id":null,"community_id":null,"query_id":null})"}},
      {&group,
       {"130", "555",
        R"({"participants":null,"send_payload":{"thread_id":555,"otid":"7","source":0,"send_type":0}})"}},
      {&add, {"23", "4", R"({"thread_key":4,"contact_ids":null,"sync_group":0})"}},
      {&typing,
       {"3", "", R"({"is_group_thread":false,"is_typing":true,"attribution":0,"sync_group":0,"thread_type":0})"}},
      {&mute, {"144", "7", R"({"thread_key":7,"mailbox_type":0,"mute_expire_time_ms":-1,"sync_group":1})"}},
      {&rename, {"32", "7", R"({"thread_key":7,"thread_name":"Team \u003c1\u003e","sync_group":1})"}},
      {&remove, {"140", "remove_participant_v2", R"({"thread_id":7,"contact_id":9})"}},
      {&createThread,
       {"209", "11",
        R"({"thread_dvid":11,"force_upsert":false,"use_open_zedadorad_transport":true,"sync_group":1,)"
        R"("metadata_only":false,"preview_only":false})"}},
      {&ombrix,
       {"388", "12",
        R"({"ox_jid":"5@s.ox.test","offline_thread_key":12,"thread_type":15,"folder_type":1,)"
        R"("bump_timestamp_ms":1700000000000,"tam_thread_subtype":0})"}},
      {&accept, {"66", "message_request", R"({"thread_key":7,"sync_group":1,"yv_folder":null})"}},
      {&acceptIntoFolder, {"66", "message_request", R"({"thread_key":7,"sync_group":1,"yv_folder":3})"}},
      {&deleteThread, {"146", "7", R"({"thread_key":7,"remove_type":0,"sync_group":1})"}},
      {&poll,
       {"163", "poll_creation", R"({"question_text":"Lunch?","thread_key":7,"options":["soup","salad"],"sync_group":1})"}},
      {&pollWithoutOptions,
       {"163", "poll_creation", R"({"question_text":"Q","thread_key":7,"options":null,"sync_group":0})"}},
      {&contact, {"207", "cpq_v2", R"({"contact_id":9})"}},
      {&edit, {"742", "edit_message", R"({"message_id":"mid.3","text":"new text"})"}},
  };
  for (const auto& c : cases) {
    auto got = CreateTask(*c.task);
    EXPECT_EQ(got.label, c.want.label);
    // The label names the failing case. Labels 145, 66 and 163 each belong to two rows, so there
    // the payload tells which one it was.
    EXPECT_EQ(got.queue, c.want.queue) << c.want.label;
    EXPECT_EQ(got.payload, c.want.payload) << c.want.label;
  }
}

TEST(TasksTest, ClockDrivenTasks) {
  // Stands at 1234 ms after the epoch until it's moved, which makes the expected times exact.
  auto clock = std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(1234)));
  SendReactionTask react;
  react.Clock = clock;
  react.MessageID = "mid.9";
  react.Reaction = "👍";
  // This value and the timestamp below are set to be overwritten: the payload must show 1 instead
  // of 7, and 1234 instead of 1.
  react.SyncGroup = 7;
  react.TimestampMs = 1;
  auto got = CreateTask(react);
  EXPECT_EQ(got.label, "29");
  EXPECT_EQ(got.queue, R"(["reaction","mid.9"])");
  // Has no thread_key because ThreadKey was left at zero, and shows an unset ReactionStyle as
  // null.
  EXPECT_EQ(got.payload, R"({"timestamp_ms":1234,"message_id":"mid.9","actor_id":0,"reaction":"👍",)"
                         R"("reaction_style":null,"sync_group":1,"send_attribution":0})");

  SearchUserTask search;
  search.Clock = clock;
  search.Query = "x";
  auto s1 = CreateTask(search);
  EXPECT_EQ(s1.label, "30");
  EXPECT_EQ(s1.queue, R"(["search_primary",1234])");
  // The task shares this clock, so moving it by 1 ms and creating the same task again must give
  // 1235. A time kept from the first Create would fail here.
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(CreateTask(search).queue, R"(["search_primary",1235])");
}

TEST(TasksTest, IssuedTaskGoesBackUnchanged) {
  table::KSIssueNewTask row;
  row.QueueName = "q1";
  row.Context = 601;
  // The space after the comma and "b" before "a" are there so that parsing and rewriting the text
  // would be likely to alter it.
  row.TaskValue = R"({"b":1, "a":[2]})";
  IssueNewTask t(row);
  auto got = CreateTask(t);
  EXPECT_EQ(got.label, "601");
  EXPECT_EQ(got.queue, "q1");
  EXPECT_EQ(got.payload, row.TaskValue);
}

TEST(PublishResponseTest, ParseRunsTheProgramWithItsProcedures) {
  PublishResponseData data;
  // The step calls a procedure by name with positional arguments. The strings "c0" and "c1" must
  // arrive as the two cursors, and [19,"3"] as the integer 3.
  data.Payload = R"({"name":null,"step":[1,[5,"executeFirstBlockForSyncTransactionV4",)"
                 R"([19,"1"],[19,"0"],"c0","c1",[19,"3"],[19,"0"],false,[19,"0"],false,[19,"1"]]]})";
  // Lists the procedure the payload calls; the second half of the test shows that the row depends
  // on it.
  data.Sp = {"executeFirstBlockForSyncTransactionV4"};
  auto table = ParsePublishResponse(platform::Background(), data);
  // Must stop the test on failure, since the lines below dereference the result. The size check
  // does the same for index 0.
  ASSERT_TRUE(table) << table.error().Text();
  ASSERT_EQ((*table)->KSExecuteFirstBlockForSyncTransactionV4.size(), 1u);
  const auto& row = *(*table)->KSExecuteFirstBlockForSyncTransactionV4[0];
  EXPECT_EQ(row.DatabaseID, 1);
  EXPECT_EQ(row.CurrentCursor, "c0");
  EXPECT_EQ(row.NextCursor, "c1");
  EXPECT_EQ(row.CurrentSeqID, 3);

  // Same payload with no procedures listed: parsing still succeeds, but the call adds no row.
  data.Sp.clear();
  auto unnamed = ParsePublishResponse(platform::Background(), data);
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE((*unnamed)->KSExecuteFirstBlockForSyncTransactionV4.empty());

  data.Payload = "";
  EXPECT_FALSE(ParsePublishResponse(platform::Background(), data));
}

}  // namespace
}  // namespace parlox::socket
