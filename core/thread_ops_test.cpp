/*
 * Drives the core's chat, group, contact and block operations through JSON requests and checks
 * four effects: the tasks the fake client recorded, the response, the events sent out and the rows
 * left in the store. A core filled by FillOpChats serves each fixture test; Answer decides what
 * the service replies, TasksOf cuts out the tasks of one call, and Mark with EventsSince does the
 * same for events. Most tests walk a table of cases on one core, so a case can see what earlier
 * ones stored. Opening a new chat goes on working after its response, so that test waits for tasks
 * or shuts the core down before counting. The last test uses a harness without a session to check
 * the refusals when there is no connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "testkit/wait.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testing::AddRow;
using testing::NewTable;
using testing::SyncCore;
using Reply = platform::Result<std::shared_ptr<parlox::table::KSTable>>;

// Type 1 is a plain one-to-one chat, 2 a plain group, 15 an encrypted one-to-one chat and 16 an
// encrypted group. The tests also rely on what is absent: no chat 99, which makes it the unknown
// one, and no chat 77, although person 77 is known, so opening that person has to create the chat.
void FillOpChats(Store& s) {
  s.EnsureThread("10", 1, "inbox");
  s.EnsureThread("11", 1, "pending");
  s.EnsureThread("20", 15, "inbox");
  s.EnsureThread("21", 16, "inbox");
  s.EnsureThread("30", 2, "inbox");
  // Chat 22 is written as a full row because EnsureThread takes no activity time. The 500 sets it
  // apart from chat 20, whose activity the opening test expects to move to the present.
  threadRow active;
  active.ID = "22";
  active.Type = 15;
  active.Folder = "inbox";
  active.LastActivity = 500;
  s.PutThread(active);
  // Every person is known, so announcing a chat starts no name look-up.
  for (const char* id : {"5", "6", "7", "8", "10", "11", "20", "21", "22", "42", "77"}) {
    // IDs 50 and 53 have no contact here. The people search test needs that: a name found for 53
    // must come from the search, and 50 must still have none afterwards.
    s.UpsertContact(id, std::string("Person ") + id, "http://p/" + std::string(id));
  }
}

// The IDs come in the store's order. Tests that expect several members compare them without regard
// to order.
std::vector<std::string> UserIDs(Store& s, const std::string& threadID) {
  std::vector<std::string> ids;
  for (const auto& p : s.Participants(threadID)) ids.push_back(p.UserID);
  return ids;
}

// GoogleTest builds a new fixture, and so a new core and store, for each TEST_F. Nothing carries
// over between tests, but the cases looped over inside one test share the same chats.
struct ThreadOpsTest : ::testing::Test {
  SyncCore c{FillOpChats};
  // Sends one request and gives its response.
  std::string Call(const std::string& method, const std::string& params) {
    // The method and params are pasted in unescaped, so params must already be valid JSON. The
    // request ID is fixed at 1, which kOK and Error repeat in the responses they expect.
    return c.Request(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  // The tasks a call sent, in order.
  std::vector<std::string> TasksOf(const std::string& method, const std::string& params, std::string* response = nullptr) {
    // The client's list keeps growing, so the count taken before the call marks where this call's
    // tasks begin. With 4 tasks recorded before and 5 after, the result holds just the fifth.
    const size_t before = c.client->Tasks().size();
    std::string r = Call(method, params);
    if (response) *response = r;
    // The list is read as soon as the response is there. A task sent later from the background
    // would be missing, so the test that opens a new chat uses WaitForTasks instead.
    auto all = c.client->Tasks();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // The function stays in force for later tasks until the next Answer replaces it; table cases
  // with a null reply leave the previous one in place.
  void Answer(std::function<Reply()> f) { c.client->execute = std::move(f); }
};

// Responses are compared byte for byte, so the order of the keys matters here and in Error.
constexpr std::string_view kOK = R"({"type":"response","id":1,"result":{}})";
// The text is inserted without JSON escaping. A message that contains quotes must be passed
// already escaped, as the case of the invalid block ID does.
std::string Error(const std::string& text) { return R"({"type":"response","id":1,"error":")" + text + "\"}"; }

// A recorded task reads as its number, its queue name and its JSON payload, separated by spaces.
// The typing tasks have an empty queue name, hence the two spaces after the 3.
TEST_F(ThreadOpsTest, EachOperationSendsItsTask) {
  // In the expected payloads 42 is the signed-in user and 1000 the core's present time. Adding
  // ["7","x","0","8"] sends [7,8], because "x" is no number and 0 is not accepted as an ID.
  // Archiving and deleting share task 146 and differ in remove_type, 1 against 0.
  const struct {
    std::string method, params, task;
  } cases[] = {
      {"threads.mute", R"({"threadID":"10","enabled":true})",
       R"(144 10 {"thread_key":10,"mailbox_type":0,"mute_expire_time_ms":-1,"sync_group":1})"},
      // Muting an encrypted group goes to its own sync group ...
      {"threads.mute", R"({"threadID":"21","enabled":false})",
       R"(144 21 {"thread_key":21,"mailbox_type":0,"mute_expire_time_ms":0,"sync_group":95})"},
      // ... renaming it does not.
      {"threads.rename", R"({"threadID":"21","text":"Team"})",
       R"(32 21 {"thread_key":21,"thread_name":"Team","sync_group":1})"},
      {"threads.archive", R"({"threadID":"10"})", R"(146 10 {"thread_key":10,"remove_type":1,"sync_group":1})"},
      {"threads.delete", R"({"threadID":"20"})", R"(146 20 {"thread_key":20,"remove_type":0,"sync_group":95})"},
      {"threads.leave", R"({"threadID":"30"})", R"(140 remove_participant_v2 {"thread_id":30,"contact_id":42})"},
      {"threads.addParticipants", R"({"threadID":"30","userIDs":["7","x","0","8"]})",
       R"(23 30 {"thread_key":30,"contact_ids":[7,8],"sync_group":1})"},
      {"contacts.searchPeople", R"({"text":"ann"})",
       R"(30 ["search_primary",1000] {"query":"ann","supported_types":[1,3,4,2],"session_id":null,"surface_type":5,)"
       R"("selected_participants":null,"group_id":null,"community_id":null,"query_id":null})"},
      {"users.block", R"({"userID":"7"})",
       R"(334 native_sync_block {"blockee_id":7,"request_id":"1000000000","is_zedadorad_note_block":false,"user_block_action":1})"},
      {"threads.markRead", R"({"threadID":"10"})", R"(21 10 {"thread_id":10,"last_read_watermark_ts":1000,"sync_group":1})"},
      {"threads.markRead", R"({"threadID":"30"})", R"(21 30 {"thread_id":30,"last_read_watermark_ts":1000,"sync_group":1})"},
      {"threads.typing", R"({"threadID":"10","isTyping":true})",
       R"(3  {"thread_key":10,"is_group_thread":false,"is_typing":true,"attribution":0,"sync_group":1,"thread_type":1})"},
      {"threads.typing", R"({"threadID":"30","isTyping":false})",
       R"(3  {"thread_key":30,"is_group_thread":true,"is_typing":false,"attribution":0,"sync_group":1,"thread_type":2})"},
  };
  // The order of the cases matters: deleting chat 20 removes its row, so a later case that used it
  // would be answered with "unknown thread 20". Archiving keeps the row, which is why chat 10 can
  // still be marked read and typed in afterwards.
  for (const auto& k : cases) {
    std::string response;
    auto tasks = TasksOf(k.method, k.params, &response);
    EXPECT_THAT(tasks, ElementsAre(k.task)) << k.method << " " << k.params;
    // Only the start is compared, since the result differs by method: a search gives a list where
    // others give an empty object. An error response has no "result" key and fails here.
    EXPECT_THAT(response, ::testing::StartsWith(R"({"type":"response","id":1,"result":)")) << k.method << " " << response;
  }
}

// The chat is looked up before anything is sent, so an unknown one costs no task.
TEST_F(ThreadOpsTest, ChatOperationsNeedAStoredChat) {
  for (const char* method : {"threads.mute", "threads.rename", "threads.archive", "threads.delete", "threads.leave",
                             "threads.resync", "threads.markRead", "threads.typing", "threads.subscribePresence"}) {
    std::string response;
    // One params object carries the fields of all these methods, so the missing chat is the only
    // reason left for a refusal.
    auto tasks = TasksOf(method, R"({"threadID":"99","enabled":true,"isTyping":true,"text":"x"})", &response);
    EXPECT_EQ(response, Error("unknown thread 99")) << method;
    EXPECT_THAT(tasks, IsEmpty()) << method;
  }
}

// The store may change only after the service has accepted the task. An operation that wrote first
// would leave the app showing a state the service does not have.
TEST_F(ThreadOpsTest, RefusedTaskLeavesTheChatAsItWas) {
  Answer([]() -> Reply { return platform::Fail("socket closed"); });
  const std::pair<std::string, std::string> cases[] = {
      {"threads.mute", R"({"threadID":"10","enabled":true})"}, {"threads.rename", R"({"threadID":"10","text":"New"})"},
      {"threads.archive", R"({"threadID":"10"})"},             {"threads.delete", R"({"threadID":"10"})"},
      {"threads.leave", R"({"threadID":"10"})"},
  };
  // Deleting a chat also clears its settings, so one is stored to show that a refused delete
  // leaves it alone.
  c.store().Set("colors:10", R"(["#112233"])");
  for (const auto& [method, params] : cases) {
    const size_t from = c.Mark();
    EXPECT_EQ(Call(method, params), Error("socket closed")) << method;
    EXPECT_THAT(c.EventsSince(from), IsEmpty()) << method;
    auto row = c.store().GetThread("10");
    // Stops the test if a refused delete removed the row, since the checks below read through it.
    ASSERT_TRUE(row) << method;
    // Each field belongs to one operation: the folder to archiving, the name to renaming,
    // MuteUntil to muting. All are checked after every call, so a stray write shows up under the
    // method that made it.
    EXPECT_EQ(row->Folder, "inbox");
    EXPECT_EQ(row->Name, "");
    EXPECT_EQ(row->MuteUntil, 0);
    EXPECT_EQ(c.store().Get("colors:10"), R"(["#112233"])");
  }
}

TEST_F(ThreadOpsTest, AcceptedChangesAreStoredAndAnnounced) {
  size_t from = c.Mark();
  EXPECT_EQ(Call("threads.mute", R"({"threadID":"10","enabled":true})"), kOK);
  // Muting without an end is stored as -1, the same value the task carries in mute_expire_time_ms.
  // The event turns it into a plain isMuted flag.
  EXPECT_EQ(c.store().GetThread("10")->MuteUntil, -1);
  auto ev = c.EventsSince(from);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_THAT(ev[0], HasSubstr(R"("isMuted":true)"));

  // A new mark keeps the mute event out of the count for the rename.
  from = c.Mark();
  EXPECT_EQ(Call("threads.rename", R"({"threadID":"30","text":"Climbers"})"), kOK);
  EXPECT_EQ(c.store().GetThread("30")->Name, "Climbers");
  ev = c.EventsSince(from);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_THAT(ev[0], HasSubstr(R"("thread","data":{"id":"30","name":"Climbers")"));

  // Leaving changes nothing here: the service's tables bring the change.
  from = c.Mark();
  // The user is made a member first, so that there is a membership the leave call could wrongly
  // remove. Writing straight to the store announces nothing, so the check for no events still
  // holds.
  c.store().EnsureParticipant("30", "42");
  EXPECT_EQ(Call("threads.leave", R"({"threadID":"30"})"), kOK);
  EXPECT_THAT(c.EventsSince(from), IsEmpty());
  EXPECT_THAT(UserIDs(c.store(), "30"), ElementsAre("42"));
}

// Archiving looks like a deletion to the app, which gets threadRemoved, but the row stays in the
// store under another folder.
TEST_F(ThreadOpsTest, ArchivingAnnouncesTheChatAsRemoved) {
  const size_t from = c.Mark();
  EXPECT_EQ(Call("threads.archive", R"({"threadID":"10"})"), kOK);
  // An event's text starts at its type name, without the opening of its JSON object. That is why a
  // complete expected event ends with one closing brace more than it opens.
  EXPECT_THAT(c.EventsSince(from), ElementsAre(R"("threadRemoved","data":{"threadID":"10"}})"));
  EXPECT_EQ(c.store().GetThread("10")->Folder, "archived");
}

// Settings are stored under a prefix followed by the thread ID. Chat 21 gets the same keys as chat
// 20 to show that the clearing goes by the whole key and not by the prefix alone.
TEST_F(ThreadOpsTest, DeletingAChatForgetsItsSettingsButKeepsItsMessages) {
  for (const char* prefix : {"colors:", "emoji:", "unread:"}) {
    c.store().Set(std::string(prefix) + "20", "1");
    c.store().Set(std::string(prefix) + "21", "1");
  }
  c.store().EnsureParticipant("20", "42");
  messageRow m;
  m.ID = "mid.kept";
  m.ThreadID = "20";
  m.SenderID = "20";
  m.Timestamp = 10;
  c.store().PutMessage(m);

  const size_t from = c.Mark();
  EXPECT_EQ(Call("threads.delete", R"({"threadID":"20"})"), kOK);
  EXPECT_THAT(c.EventsSince(from), ElementsAre(R"("threadRemoved","data":{"threadID":"20"}})"));
  EXPECT_FALSE(c.store().GetThread("20"));
  EXPECT_THAT(UserIDs(c.store(), "20"), IsEmpty());
  // The message outlives both its chat's row and the member list.
  EXPECT_TRUE(c.store().GetMessage("mid.kept"));
  for (const char* prefix : {"colors:", "emoji:", "unread:"}) {
    // Get returns an empty string for a key that is not stored, so this means the setting is gone.
    EXPECT_EQ(c.store().Get(std::string(prefix) + "20"), "") << prefix;
    EXPECT_EQ(c.store().Get(std::string(prefix) + "21"), "1") << prefix;  // another chat's stay
  }
}

// Builds a reply that does arrive but reports an error in a table row. This differs from
// platform::Fail, where the task itself fails and there is no table to read.
std::shared_ptr<parlox::table::KSTable> ErrorReply(const std::string& title, const std::string& message) {
  auto t = NewTable();
  AddRow(*t, t->KSIssueNewError, [&](auto& r) {
    r.ErrorTitle = title;
    r.ErrorMessage = message;
  });
  return t;
}

// The error text is picked in a fixed order: the service's message, then its title, then a general
// text of the core. So "Limit" with "Too many people" reports the message, and "Limit" with no
// message reports the title. In the first case "0" and "letters" drop out, which leaves fewer than
// the two people needed.
TEST_F(ThreadOpsTest, GroupCreationFailures) {
  const struct {
    std::string name;
    std::string userIDs;
    // May be null only where no task is sent, since the reply is then never asked for.
    std::function<Reply()> reply;
    std::string error;
    bool sent;
  } cases[] = {
      {"only one ID counts", R"(["0","letters","42"])", nullptr, "a group needs at least two people", false},
      {"service message", R"(["5","6"])", [] { return Reply(ErrorReply("Limit", "Too many people")); },
       "Too many people", true},
      {"service title", R"(["5","6"])", [] { return Reply(ErrorReply("Limit", "")); }, "Limit", true},
      {"service error without text", R"(["5","6"])", [] { return Reply(ErrorReply("", "")); },
       "couldn't create the group", true},
      {"no replacement thread", R"(["5","6"])", [] { return Reply(NewTable()); },
       "unexpected response creating the group", true},
      {"no reply table", R"(["5","6"])", [] { return Reply(std::shared_ptr<parlox::table::KSTable>()); },
       "unexpected response creating the group", true},
      {"task failure", R"(["5","6"])", [] { return Reply(platform::Fail("socket closed")); }, "socket closed", true},
  };
  for (const auto& k : cases) {
    if (k.reply) Answer(k.reply);
    const size_t from = c.Mark();
    std::string response;
    auto tasks = TasksOf("threads.createGroup", R"({"userIDs":)" + k.userIDs + "}", &response);
    EXPECT_EQ(response, Error(k.error)) << k.name;
    // Separates a request the core refuses by itself, with no task, from one that fails after the
    // task went out.
    EXPECT_EQ(tasks.size(), k.sent ? 1u : 0u) << k.name;
    EXPECT_THAT(c.EventsSince(from), IsEmpty()) << k.name;
  }
}

TEST_F(ThreadOpsTest, CreatedGroupHoldsOnlyThePeopleSentToTheService) {
  // The reply replaces the temporary key -5 with 777, and the chat must be stored and returned
  // under 777.
  Answer([] {
    auto t = NewTable();
    AddRow(*t, t->KSReplaceOptimisticThread, [](auto& r) {
      r.ThreadKey1 = -5;
      r.ThreadKey2 = 777;
    });
    return Reply(t);
  });
  const size_t from = c.Mark();
  std::string response;
  auto tasks = TasksOf("threads.createGroup", R"({"userIDs":["5","6","bob"]})", &response);
  ASSERT_EQ(tasks.size(), 1u);
  // The thread ID and the otid are newly made for each group, so the pattern accepts any digits
  // and the checks below compare the captured values. "bob" is no ID and must not be among the
  // participants.
  static const std::regex task(
      R"re(130 (\d+) \{"participants":\[5,6\],"send_payload":\{"thread_id":(\d+),"otid":"(\d+)","source":0,"send_type":8\}\})re");
  std::smatch m;
  // The match points into tasks[0], so tasks must stay alive and unchanged while m is read.
  // Without a match the groups would be empty, hence the ASSERT.
  ASSERT_TRUE(std::regex_match(tasks[0], m, task)) << tasks[0];
  EXPECT_EQ(m[1], m[2]);   // queued under the new thread's ID
  EXPECT_NE(m[2], m[3]);   // two different new IDs

  auto row = c.store().GetThread("777");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Type, 2);
  EXPECT_EQ(row->Folder, "inbox");
  EXPECT_EQ(row->LastActivity, 1000);
  // The user, 42, becomes a member as well, although the task names only 5 and 6.
  EXPECT_THAT(UserIDs(c.store(), "777"), UnorderedElementsAre("42", "5", "6"));

  auto ev = c.EventsSince(from);
  // Storing the chat and its three members is announced as one event, not one for each write.
  ASSERT_EQ(ev.size(), 1u) << ::testing::PrintToString(ev);
  EXPECT_THAT(ev[0], ::testing::StartsWith(R"("thread","data":{"id":"777",)"));
  EXPECT_THAT(response, ::testing::StartsWith(R"({"type":"response","id":1,"result":{"id":"777",)"));
  EXPECT_THAT(response, Not(HasSubstr("bob")));
}

// All cases add to chat 30, and members are never removed between them. The accepted case
// therefore has to come last, or the refused ones would find 7 already there.
TEST_F(ThreadOpsTest, AddingMembers) {
  const struct {
    std::string name, userIDs;
    std::function<Reply()> reply;
    std::string response;
    std::vector<std::string> members;
  } cases[] = {
      {"nobody", R"(["0","x"])", nullptr, Error("no one to add"), {}},
      {"service title", R"(["7"])", [] { return Reply(ErrorReply("Not allowed", "")); }, Error("Not allowed"), {}},
      {"service error without text", R"(["7"])", [] { return Reply(ErrorReply("", "")); },
       Error("couldn't add the members"), {}},
      // Entries that are not IDs are not sent and do not become members.
      {"accepted", R"(["7","bob"])", [] { return Reply(NewTable()); }, std::string(kOK), {"7"}},
  };
  for (const auto& k : cases) {
    if (k.reply) Answer(k.reply);
    EXPECT_EQ(Call("threads.addParticipants", R"({"threadID":"30","userIDs":)" + k.userIDs + "}"), k.response)
        << k.name;
    // Checked after each case, so a refused addition that still stored a member is caught.
    EXPECT_EQ(UserIDs(c.store(), "30"), k.members) << k.name;
  }
}

// Of the eight rows three remain, in the service's order: 52 and twice 53. A row needs a
// one-to-one type, permission to message, a usable ID and someone other than the user.
TEST_F(ThreadOpsTest, PeopleSearchKeepsOnlyOtherPeopleOneCanMessage) {
  c.store().UpsertContact("52", "Known", "http://known");
  Answer([] {
    auto t = NewTable();
    auto result = [&](int64_t type, int64_t other, std::string resultID, bool canMessage, std::string name) {
      AddRow(*t, t->KSInsertSearchResult, [&](auto& r) {
        r.ThreadType = type;
        r.OtherUserId = other;
        r.ResultId = resultID;
        r.CanViewerMessage = canMessage;
        r.DisplayName = name;
        // A result without a name also gets no picture or context line, and the expected entry for
        // 52 then has neither avatarURL nor detail.
        if (!name.empty()) {
          r.ProfilePicUrl = "http://pic/" + name;
          r.ContextLine = "Friend of " + name;
        }
      });
    };
    result(1, 42, "", true, "Me");          // the user
    result(2, 50, "", true, "Group");       // not a one-to-one result
    result(16, 54, "", true, "EGroup");     // an encrypted group
    result(1, 51, "", false, "Blocked");    // cannot be messaged
    result(201, 0, "nope", true, "NoID");   // no user ID
    result(1, 0, "52", true, "");           // ID from the result; the stored name stays
    result(7, 53, "", true, "Bea");
    result(13, 53, "", true, "Bea");        // duplicates are kept
    return Reply(t);
  });
  // Entry 52 shows the empty name the service sent. The name stored earlier is not filled in here,
  // and it must not be overwritten either.
  EXPECT_EQ(Call("contacts.searchPeople", R"({"text":"b"})"),
            R"({"type":"response","id":1,"result":[{"id":"52","name":""},)"
            R"({"id":"53","name":"Bea","avatarURL":"http://pic/Bea","detail":"Friend of Bea"},)"
            R"({"id":"53","name":"Bea","avatarURL":"http://pic/Bea","detail":"Friend of Bea"}]})");
  EXPECT_EQ(c.store().ContactName("52"), "Known");
  EXPECT_EQ(c.store().ContactName("53"), "Bea");
  EXPECT_EQ(c.store().ContactAvatarURL("53"), "http://pic/Bea");
  // A result that is filtered out leaves no contact behind.
  EXPECT_EQ(c.store().ContactName("50"), "");

  // No results give an empty list, not null and not an error.
  Answer([] { return Reply(NewTable()); });
  EXPECT_EQ(Call("contacts.searchPeople", R"({"text":"zz"})"), R"({"type":"response","id":1,"result":[]})");
}

// A block fails only if a row names the requested person and reports no success. A failed row for
// 8 while blocking 7 says nothing about 7, so the call succeeds, as it does with no row at all.
// The invalid ID must give the exact wording of Go's strconv.ParseInt, with its quotes escaped for
// JSON.
TEST_F(ThreadOpsTest, BlockingFailsOnlyWhenTheServiceRefusesThatPerson) {
  const struct {
    std::string name, userID;
    int64_t rowContact;  // 0: no row
    bool success;
    std::string response;
  } cases[] = {
      {"no row", "7", 0, false, std::string(kOK)},
      {"refused", "7", 7, false, Error("the server rejected the block")},
      {"accepted", "7", 7, true, std::string(kOK)},
      {"row of someone else", "7", 8, false, std::string(kOK)},
      {"not an ID", "x7", 0, false, Error(R"(strconv.ParseInt: parsing \"x7\": invalid syntax)")},
  };
  for (const auto& k : cases) {
    Answer([&k] {
      auto t = NewTable();
      if (k.rowContact != 0) {
        AddRow(*t, t->KSResetUserBlockStatus, [&](auto& r) {
          r.ContactID = k.rowContact;
          r.Success = k.success;
        });
      }
      return Reply(t);
    });
    const size_t from = c.Mark();
    EXPECT_EQ(Call("users.block", R"({"userID":")" + k.userID + R"("})"), k.response) << k.name;
    // Blocking announces nothing to the app, not even when it is accepted.
    EXPECT_THAT(c.EventsSince(from), IsEmpty()) << k.name;
  }
}

TEST_F(ThreadOpsTest, ResyncForgetsTheMessagesOnly) {
  messageRow m;
  m.ID = "mid.1";
  m.ThreadID = "10";
  m.SenderID = "10";
  m.Timestamp = 10;
  c.store().PutMessage(m);
  c.store().SetReaction("mid.1", "42", "👍", 11);
  // Set to false first, so that the true found after the resync must come from the resync. The
  // flag has to turn back on, or the forgotten messages would not count as still to be loaded.
  c.store().SetThreadHasMoreBefore("10", false);
  const size_t from = c.Mark();
  EXPECT_EQ(Call("threads.resync", R"({"threadID":"10"})"), kOK);
  EXPECT_THAT(c.EventsSince(from), IsEmpty());
  EXPECT_THAT(c.store().AllMessages("10"), IsEmpty());
  // The reaction goes with its message, while the chat's own row stays.
  EXPECT_EQ(c.store().Reaction("mid.1", "42"), "");
  EXPECT_TRUE(c.store().GetThread("10")->HasMoreBefore);
  EXPECT_THAT(c.Log(), HasSubstr("Forgot the chat's messages to load them again"));
}

// The tasks that create a chat at the service, once every piece of the
// core's background work has ended (the core is gone then).
std::vector<std::string> CreationTasksAfterShutdown(SyncCore& c) {
  // Destroying the core waits for its background work, so no task can be added after this and the
  // list is final. The fake client outlives the core and can still be read, but no request may
  // follow, so tests call this near their end.
  c.core.reset();
  std::vector<std::string> out;
  for (const auto& t : c.client->Tasks()) {
    // The space belongs to the prefix: it makes the whole task number match and not just its first
    // digits.
    if (t.starts_with("209 ") || t.starts_with("388 ")) out.push_back(t);
  }
  return out;
}

// Waits until the fake client has sent at least n tasks.
std::vector<std::string> WaitForTasks(testing::FakeClient& client, size_t n) {
  // ASSERT cannot be used in a function that returns a value. On a timeout the shorter list is
  // returned, so callers must check its size before indexing.
  EXPECT_TRUE(testkit::WaitUntil([&] { return client.Tasks().size() >= n; }, std::to_string(n) + " tasks were sent"));
  return client.Tasks();
}

TEST_F(ThreadOpsTest, OpeningANewPersonMakesTheChatAndCreatesItAtTheService) {
  // The encrypted chat's creation asks for one follow-up task.
  Answer([client = c.client.get()] {
    auto t = NewTable();
    // The client records a task before it asks for the reply, so the last entry is the one being
    // answered. Replying with a follow-up to every task would make the follow-up ask for another
    // one in turn.
    if (client->Tasks().back().starts_with("388 ")) {
      AddRow(*t, t->KSIssueNewTask, [](auto& r) {
        r.QueueName = "ox_create";
        r.Context = 601;
        r.TaskValue = R"({"step":2})";
      });
    }
    return Reply(t);
  });
  const size_t before = c.client->Tasks().size();
  const size_t from = c.Mark();
  std::string response = Call("threads.open", R"({"userID":"77"})");
  EXPECT_THAT(response, ::testing::StartsWith(R"({"type":"response","id":1,"result":{"id":"77",)"));
  EXPECT_THAT(response, HasSubstr(R"("isEncrypted":true)"));

  auto row = c.store().GetThread("77");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Type, 15);
  EXPECT_EQ(row->Folder, "inbox");
  EXPECT_EQ(row->LastActivity, 1000);
  // Both sides of the new chat are members, the user and the other person.
  EXPECT_THAT(UserIDs(c.store(), "77"), UnorderedElementsAre("42", "77"));
  auto ev = c.EventsSince(from);
  // Only the first event is pinned down, so further ones from the background work do not fail the
  // test.
  ASSERT_GE(ev.size(), 1u);
  EXPECT_THAT(ev[0], ::testing::StartsWith(R"("thread","data":{"id":"77",)"));

  // The response does not wait for the creation at the service. Three tasks are due: 209 for the
  // plain chat, 388 for the encrypted one and the follow-up 601.
  auto tasks = WaitForTasks(*c.client, before + 3);
  ASSERT_EQ(tasks.size(), before + 3);
  EXPECT_EQ(tasks[before], R"(209 77 {"thread_dvid":77,"force_upsert":false,"use_open_zedadorad_transport":false,)"
                           R"("sync_group":1,"metadata_only":false,"preview_only":false})");
  // The queue name and offline_thread_key are generated, so any digits pass; 1000 is the present
  // time.
  static const std::regex encrypted(
      R"re(388 (\d+) \{"ox_jid":"77","offline_thread_key":(\d+),"thread_type":15,"folder_type":0,"bump_timestamp_ms":1000,"tam_thread_subtype":0\})re");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(tasks[before + 1], m, encrypted)) << tasks[before + 1];
  EXPECT_EQ(tasks[before + 2], R"(601 ox_create {"step":2})");

  // A second open finds the chat and creates nothing more.
  response = Call("threads.open", R"({"userID":"77"})");
  EXPECT_THAT(response, ::testing::StartsWith(R"({"type":"response","id":1,"result":{"id":"77",)"));
  // The two are the 209 and the 388 of the first open; the follow-up 601 is not counted. Counting
  // after the shutdown also catches a creation that the second open might have started late.
  EXPECT_EQ(CreationTasksAfterShutdown(c).size(), 2u);
  EXPECT_THAT(c.Log(), HasSubstr("Created chat"));
}

TEST_F(ThreadOpsTest, OpeningAStoredChatCreatesNothingAtTheService) {
  const struct {
    std::string userID;
    int64_t activity;  // afterwards
  } cases[] = {
      {"20", 1000},  // stored without activity: moved to now
      {"22", 500},   // stored with activity: unchanged
  };
  for (const auto& k : cases) {
    const size_t from = c.Mark();
    std::string response = Call("threads.open", R"({"userID":")" + k.userID + R"("})");
    EXPECT_THAT(response, ::testing::StartsWith(R"({"type":"response","id":1,"result":{"id":")" + k.userID + "\""));
    EXPECT_EQ(c.store().GetThread(k.userID)->LastActivity, k.activity) << k.userID;
    // Opening announces the chat even if its row did not change, as for chat 22.
    auto ev = c.EventsSince(from);
    ASSERT_EQ(ev.size(), 1u) << k.userID;
    EXPECT_THAT(ev[0], ::testing::StartsWith(R"("thread","data":{"id":")" + k.userID + "\""));
  }
  EXPECT_EQ(Call("threads.open", R"({"userID":""})"), Error("missing user ID"));
  // The shutdown comes last because the calls above need a running core. After it, a late creation
  // task can no longer be missed.
  EXPECT_THAT(CreationTasksAfterShutdown(c), IsEmpty());
}

// Uses no fixture, because ThreadOpsTest comes with a protocol client. The filled store shows that
// the missing connection, and not a missing chat, causes the refusals.
TEST(ThreadOpsOffline, OperationsAtTheServiceNeedAConnection) {
  // No saved session: the core never gets a protocol client.
  testing::Harness h([](Store& s) { FillOpChats(s); });
  h.Start();
  const std::pair<std::string, std::string> cases[] = {
      {"threads.createGroup", R"({"userIDs":["5","6"]})"},
      {"threads.addParticipants", R"({"threadID":"99","userIDs":["5"]})"},  // the chat is not looked up
      {"contacts.searchPeople", R"({"text":"x"})"},
      {"users.block", R"({"userID":"7"})"},
      {"threads.mute", R"({"threadID":"10","enabled":true})"},
      {"threads.rename", R"({"threadID":"10","text":"x"})"},
      {"threads.archive", R"({"threadID":"10"})"},
      {"threads.delete", R"({"threadID":"10"})"},
      {"threads.leave", R"({"threadID":"10"})"},
      {"threads.markRead", R"({"threadID":"10"})"},
      {"threads.markRead", R"({"threadID":"20"})"},
      {"threads.typing", R"({"threadID":"10","isTyping":true})"},
      {"threads.typing", R"({"threadID":"21","isTyping":true})"},
      {"threads.subscribePresence", R"({"threadID":"20"})"},
  };
  for (const auto& [method, params] : cases) {
    EXPECT_EQ(h.Request(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}"), Error("not connected"))
        << method << " " << params;
  }
  // The store works without a connection, so it can show that the refused calls left chat 10
  // unchanged.
  auto row = h.peer().store()->GetThread("10");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->LastRead, 0);  // a read mark the service did not get is not kept
  EXPECT_EQ(row->MuteUntil, 0);
}

}  // namespace
}  // namespace core
