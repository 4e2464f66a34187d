/*
 * Drives read marks, the unread flag, typing and presence through JSON requests to a core, and
 * checks what leaves it on each side. Plain chats must show up as tasks at the recorded protocol
 * client, encrypted ones as calls at ReceiptRecordingE2EE, and the app sees events. One fixture
 * serves all rows of a table, so a test notes how many tasks, calls and events exist before a
 * request and looks only at what was added. The chats and messages come from FillReadMarkChats,
 * whose times are chosen around each chat's read mark and before the clock's starting time of
 * 1000.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "testkit/wait.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::AddRow;
using testing::NewTable;
using testing::SyncCore;
using Reply = platform::Result<std::shared_ptr<parlox::table::KSTable>>;

// An encrypted client that records receipts, typing states, presence
// subscriptions and sends; receipts to `refused` senders fail.
class ReceiptRecordingE2EE : public E2EEClient {
 public:
  std::string refused;        // sender address whose receipts fail
  int64_t serverTime = 0;     // time of every sent message

  bool HasRegisteredDevice() const override { return true; }
  // User 42 is the same ID that the stored messages use for the user's own, which the receipt
  // queries leave out.
  kolvanic::types::JID OwnAddress() const override { return {"42", 0, 3, 0, "zdr"}; }
  platform::Result<SendResult> SendDVMessage(const platform::Context&, const kolvanic::types::JID&,
                                             const OXConsumerApplication::ConsumerApplication&,
                                             const OXMsgApplication::MessageApplication_Metadata*,
                                             const SendExtraParams& extra) override {
    // Hands back the time the test set, as if the server had stamped the message, together with
    // the ID the core chose.
    return SendResult{serverTime, extra.ID};
  }
  platform::Result<std::string> Download(const platform::Context&, const oxMediaInfo&) override {
    return platform::Fail("unused");
  }
  void Disconnect() override {}
  platform::Status MarkRead(const platform::Context&, const std::vector<std::string>& ids,
                            std::chrono::system_clock::time_point, const kolvanic::types::JID& chat,
                            const kolvanic::types::JID& sender) override {
    // A zero sender is written as "-", which makes it visible that one-to-one chats pass no sender
    // while groups do.
    std::string line = chat.String() + " from " + (sender.IsZero() ? "-" : sender.String()) + ":";
    for (const auto& id : ids) line += " " + id;
    // Recorded before the refusal is decided, so a refused receipt still counts among the calls.
    Record(line);
    if (!refused.empty() && sender.String() == refused) return platform::Fail("receipt refused");
    return platform::Ok();
  }
  platform::Status SendChatPresence(const platform::Context&, std::string_view state, std::string_view media,
                                    const kolvanic::types::JID& to) override {
    Record(std::string(state) + (media.empty() ? "" : "/" + std::string(media)) + " to " + to.String());
    return platform::Ok();
  }
  platform::Status SubscribePresence(const platform::Context&, const kolvanic::types::JID& user) override {
    Record("subscribe " + user.String());
    return platform::Ok();
  }
  // Returns a copy made under the lock, so the caller can go through it while other threads may
  // still record.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  void Record(std::string line) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(line));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Fills only the fields that the receipt queries and the grouping by sender look at; the rest keep
// their defaults.
messageRow Msg(std::string id, std::string thread, std::string sender, int64_t ts, std::string oxSender,
               bool system = false) {
  messageRow m;
  m.ID = std::move(id);
  m.ThreadID = std::move(thread);
  m.SenderID = std::move(sender);
  m.Timestamp = ts;
  m.OXSender = std::move(oxSender);
  m.IsSystem = system;
  return m;
}

// Types 1 and 2 are plain chats, 15 is an encrypted one-to-one chat and 16 an encrypted group.
// Chats in "pending" and "other" are message requests, so 23 is both encrypted and a request.
void FillReadMarkChats(Store& s) {
  s.EnsureThread("10", 1, "inbox");
  s.EnsureThread("11", 1, "pending");
  s.EnsureThread("12", 1, "other");
  s.EnsureThread("20", 15, "inbox");
  s.EnsureThread("21", 16, "inbox");
  s.EnsureThread("23", 15, "pending");
  s.EnsureThread("30", 2, "inbox");
  // Every person is known, so announcing a chat starts no name look-up.
  for (const char* id : {"7", "8", "9", "10", "11", "12", "20", "23", "42"}) {
    s.UpsertContact(id, std::string("Person ") + id, "http://p/" + std::string(id));
  }
  // A one-to-one encrypted chat whose newest message from the other side is
  // already read; newer ones are the user's own and a system message.
  s.PutMessage(Msg("e.old", "20", "20", 50, "20@zdr"));
  s.PutMessage(Msg("e.seen", "20", "20", 100, "20:4@zdr"));
  s.PutMessage(Msg("e.own", "20", "42", 200, "42@zdr"));
  s.PutMessage(Msg("e.system", "20", "20", 300, "20@zdr", true));
  // With the mark at 150, the only later messages are the user's own at 200 and the system one at
  // 300, and neither counts. The unread query comes back empty and the fallback picks e.seen, the
  // newest from the other side.
  s.SetThreadLastRead("20", 150);
  // An encrypted group with unread messages of three senders.
  s.PutMessage(Msg("g.read", "21", "7", 50, "7@zdr"));
  s.PutMessage(Msg("g.a1", "21", "7", 150, "7@zdr"));
  s.PutMessage(Msg("g.b1", "21", "8", 160, "8@zdr"));
  s.PutMessage(Msg("g.a2", "21", "7", 170, "7@zdr"));
  s.PutMessage(Msg("g.c1", "21", "9", 180, "9@zdr"));
  s.PutMessage(Msg("g.plain", "21", "10", 190, ""));  // no encrypted sender
  s.PutMessage(Msg("g.own", "21", "42", 195, "42@zdr"));
  // The mark at 100 leaves out g.read at 50; g.a1 to g.c1 are unread, from three senders. g.plain
  // is unread too but gets no receipt, as it has no encrypted sender to address.
  s.SetThreadLastRead("21", 100);
}

struct ReadMarksTest : ::testing::Test {
  SyncCore c{FillReadMarkChats};
  std::shared_ptr<ReceiptRecordingE2EE> e2ee = std::make_shared<ReceiptRecordingE2EE>();
  // The recorder has to be in place before the first request, since encrypted chats get their
  // client from the core.
  ReadMarksTest() { c.peer().setE2EEClient(e2ee); }

  // Both arguments go into the request as they are, so params must already be valid JSON.
  std::string Call(const std::string& method, const std::string& params) {
    return c.Request(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  // n is the number of tasks counted before the request under test and must not exceed the present
  // number.
  std::vector<std::string> TasksSince(size_t n) {
    auto all = c.client->Tasks();
    return {all.begin() + static_cast<std::ptrdiff_t>(n), all.end()};
  }
  std::vector<std::string> CallsSince(size_t n) {
    auto all = e2ee->Calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(n), all.end()};
  }
};

// The answer to any of these calls that succeeds; its id matches the one that Call puts into each
// request.
constexpr std::string_view kMarkReadOK = R"({"type":"response","id":1,"result":{}})";
std::string Error(const std::string& text) { return R"({"type":"response","id":1,"error":")" + text + "\"}"; }
// Starts at the event's name rather than at an opening brace, because EventsSince yields events in
// that cut form.
std::string ReadEvent(const std::string& threadID, int64_t t) {
  return R"("threadRead","data":{"threadID":")" + threadID + R"(","timestamp":)" + std::to_string(t) + "}}";
}

// The requests 11, 12 and 23 send nothing at all, yet they get the same events and local read mark
// as the others. Chat 23 shows that being a request outweighs being encrypted.
TEST_F(ReadMarksTest, MarkingReadTellsTheServiceByTheChatsRoad) {
  const struct {
    std::string threadID;
    std::vector<std::string> tasks;
    std::vector<std::string> receipts;
  } cases[] = {
      // Message requests are marked read only here.
      {"11", {}, {}},
      {"12", {}, {}},
      {"23", {}, {}},
      {"10", {R"(21 10 {"thread_id":10,"last_read_watermark_ts":1000,"sync_group":1})"}, {}},
      // Nothing unread: one receipt for the newest message from the other side.
      {"20", {R"(21 20 {"thread_id":20,"last_read_watermark_ts":1000,"sync_group":95})"}, {"20@zdr from -: e.seen"}},
  };
  // Counted anew for each row, because all rows share one core and its recorders only grow.
  for (const auto& k : cases) {
    const size_t tasks = c.client->Tasks().size(), calls = e2ee->Calls().size(), from = c.Mark();
    EXPECT_EQ(Call("threads.markRead", R"({"threadID":")" + k.threadID + R"("})"), kMarkReadOK) << k.threadID;
    EXPECT_EQ(TasksSince(tasks), k.tasks) << k.threadID;
    EXPECT_EQ(CallsSince(calls), k.receipts) << k.threadID;
    // The read mark is announced first and the refreshed chat second; the second is checked only
    // up to its ID.
    auto ev = c.EventsSince(from);
    ASSERT_EQ(ev.size(), 2u) << k.threadID << ::testing::PrintToString(ev);
    EXPECT_EQ(ev[0], ReadEvent(k.threadID, 1000));
    EXPECT_THAT(ev[1], StartsWith(R"("thread","data":{"id":")" + k.threadID + "\""));
    EXPECT_EQ(c.store().GetThread(k.threadID)->LastRead, 1000) << k.threadID;
  }
}

// Messages of one sender share a receipt in time order, so 7 gets g.a1 and g.a2 although g.b1 of 8
// lies between them. The order among the senders is left open, and the read mark goes to the
// service once for the whole chat.
TEST_F(ReadMarksTest, GroupReceiptsGoOnePerSender) {
  const size_t tasks = c.client->Tasks().size();
  EXPECT_EQ(Call("threads.markRead", R"({"threadID":"21"})"), kMarkReadOK);
  EXPECT_THAT(e2ee->Calls(), UnorderedElementsAre("21@g.ombrix.net from 7@zdr: g.a1 g.a2",
                                                  "21@g.ombrix.net from 8@zdr: g.b1",
                                                  "21@g.ombrix.net from 9@zdr: g.c1"));
  EXPECT_THAT(TasksSince(tasks), ElementsAre(R"(21 21 {"thread_id":21,"last_read_watermark_ts":1000,"sync_group":95})"));
}

// A failed receipt is only logged, so one unreachable sender cannot keep the chat unread.
TEST_F(ReadMarksTest, AFailedReceiptOfOneSenderStillMarksTheChatRead) {
  e2ee->refused = "8@zdr";
  const size_t from = c.Mark();
  EXPECT_EQ(Call("threads.markRead", R"({"threadID":"21"})"), kMarkReadOK);
  EXPECT_EQ(e2ee->Calls().size(), 3u);  // the senders after the refused one still get theirs
  EXPECT_THAT(c.EventsSince(from), ::testing::Contains(ReadEvent("21", 1000)));
  EXPECT_EQ(c.store().GetThread("21")->LastRead, 1000);
  EXPECT_THAT(c.Log(), HasSubstr("Failed to send E2EE read receipt"));
}

TEST_F(ReadMarksTest, AReadMarkTheServiceRefusedIsNotKept) {
  // From here on each task with a reply fails, which hits plain and encrypted chats differently.
  c.client->execute = []() -> Reply { return platform::Fail("socket closed"); };
  // A plain chat fails with the task; an encrypted chat's receipts went out,
  // so only the read-mark move fails, which is logged.
  const size_t from = c.Mark();
  // The error comes back before the local mark is written, so the app sees no event and LastRead
  // stays 0.
  EXPECT_EQ(Call("threads.markRead", R"({"threadID":"10"})"), Error("socket closed"));
  EXPECT_THAT(c.EventsSince(from), IsEmpty());
  EXPECT_EQ(c.store().GetThread("10")->LastRead, 0);

  // For the encrypted chat the same failure is not passed on: the request succeeds and the local
  // mark moves to 1000.
  EXPECT_EQ(Call("threads.markRead", R"({"threadID":"20"})"), kMarkReadOK);
  EXPECT_EQ(c.store().GetThread("20")->LastRead, 1000);
  EXPECT_THAT(c.Log(), HasSubstr("Failed to move the encrypted chat's read mark"));
}

// The flag stores the time it was set, here 1000, and a read mark clears it only if it is not
// older. That way a late mark from before the user's choice does not undo it.
TEST_F(ReadMarksTest, UnreadFlagHoldsUntilAReadMarkAtOrAfterIt) {
  const size_t from = c.Mark(), sent = c.client->Tasks().size();
  EXPECT_EQ(Call("threads.setUnread", R"({"threadID":"10","enabled":true})"), kMarkReadOK);
  EXPECT_EQ(c.store().Get("unread:10"), "1000");
  auto ev = c.EventsSince(from);
  ASSERT_EQ(ev.size(), 1u);
  // Chat 10 holds no messages, so the count of 1 comes from the flag alone.
  EXPECT_THAT(ev[0], HasSubstr(R"("unreadCount":1)"));
  EXPECT_THAT(TasksSince(sent), IsEmpty());  // the service is not told

  const struct {
    int64_t mark;
    bool stillUnread;
  } reads[] = {{999, true}, {1000, false}};
  // Each mark arrives as a table from the service, not as a request: 999 leaves the flag standing
  // and 1000, equal to its time, removes it.
  for (const auto& r : reads) {
    auto t = NewTable();
    AddRow(*t, t->KSMarkThreadRead, [&](auto& row) {
      row.ThreadKey = 10;
      row.LastReadWatermarkTimestampMs = r.mark;
    });
    c.peer().handleTable(t);
    EXPECT_EQ(c.store().Get("unread:10").empty(), !r.stillUnread) << r.mark;
  }

  // Turning the flag off is marking the chat read.
  EXPECT_EQ(Call("threads.setUnread", R"({"threadID":"10","enabled":true})"), kMarkReadOK);
  // Counted after the flag was set again, so the one task found below belongs to turning it off.
  const size_t tasks = c.client->Tasks().size();
  EXPECT_EQ(Call("threads.setUnread", R"({"threadID":"10","enabled":false})"), kMarkReadOK);
  EXPECT_THAT(TasksSince(tasks), ElementsAre(R"(21 10 {"thread_id":10,"last_read_watermark_ts":1000,"sync_group":1})"));
  EXPECT_EQ(c.store().Get("unread:10"), "");
}

// Plain chats send a task that names their type and whether they are a group, here 30 of type 2.
// Encrypted chats send a state instead, "composing" or "paused", to the chat's address, and
// requests answer success without sending anything.
TEST_F(ReadMarksTest, TypingGoesByTheChatsRoad) {
  const struct {
    std::string threadID;
    bool typing;
    std::vector<std::string> tasks;
    std::vector<std::string> encrypted;
  } cases[] = {
      {"10", true,
       {R"(3  {"thread_key":10,"is_group_thread":false,"is_typing":true,"attribution":0,"sync_group":1,"thread_type":1})"},
       {}},
      {"30", false,
       {R"(3  {"thread_key":30,"is_group_thread":true,"is_typing":false,"attribution":0,"sync_group":1,"thread_type":2})"},
       {}},
      {"20", true, {}, {"composing to 20@zdr"}},
      {"21", false, {}, {"paused to 21@g.ombrix.net"}},
      {"11", true, {}, {}},  // message requests are not told
      {"23", true, {}, {}},
  };
  for (const auto& k : cases) {
    const size_t tasks = c.client->Tasks().size(), calls = e2ee->Calls().size();
    EXPECT_EQ(Call("threads.typing", R"({"threadID":")" + k.threadID + R"(","isTyping":)" +
                                         (k.typing ? "true" : "false") + "}"),
              kMarkReadOK)
        << k.threadID;
    EXPECT_EQ(TasksSince(tasks), k.tasks) << k.threadID;
    EXPECT_EQ(CallsSince(calls), k.encrypted) << k.threadID;
  }
  // A failed typing call reaches the app as an error, unlike a failed receipt in an encrypted
  // chat.
  c.client->stateless = [] { return platform::Status(platform::Fail("stream closed")); };
  EXPECT_EQ(Call("threads.typing", R"({"threadID":"10","isTyping":true})"), Error("stream closed"));
}

// The address is built from the chat's ID, which in a one-to-one chat is the other person's. Plain
// chat 10 subscribes through the encrypted client as well, and groups succeed without any call.
TEST_F(ReadMarksTest, PresenceIsAskedForOneToOneChatsOnly) {
  const struct {
    std::string threadID;
    std::vector<std::string> calls;
  } cases[] = {
      {"20", {"subscribe 20@zdr"}},
      {"10", {"subscribe 10@zdr"}},
      {"21", {}},
      {"30", {}},
  };
  for (const auto& k : cases) {
    const size_t calls = e2ee->Calls().size();
    EXPECT_EQ(Call("threads.subscribePresence", R"({"threadID":")" + k.threadID + R"("})"), kMarkReadOK) << k.threadID;
    EXPECT_EQ(CallsSince(calls), k.calls) << k.threadID;
  }
}

// The service's read mark after an own encrypted message never lies before
// the end of that message's second.
TEST_F(ReadMarksTest, ReadMarkAfterSendingCoversTheMessagesSecond) {
  // Far above the clock's starting value, so both rows move the clock forward.
  constexpr int64_t kNoon = 12 * 3600 * 1000;  // 12:00:00 of the clock's day
  // The expected mark is the later of now and the last millisecond of the second in which the
  // message was sent. Sent at 5.300 s, that second ends at 5.999: it beats a clock at 5.400 but
  // not one at 7.000.
  const struct {
    int64_t sent, now, mark;
  } cases[] = {
      {kNoon + 5'300, kNoon + 5'400, kNoon + 5'999},
      {kNoon + 5'300, kNoon + 7'000, kNoon + 7'000},
  };
  for (const auto& k : cases) {
    // Advance takes a distance, so the difference sets the clock to the row's absolute time; the
    // rows must stay in rising order of now.
    c.clock->Advance(std::chrono::milliseconds(k.now - c.clock->NowMillis()));
    // Has to be set before the request, because the recorder reads it while answering the send.
    e2ee->serverTime = k.sent;
    const size_t tasks = c.client->Tasks().size();
    EXPECT_EQ(c.Request(R"({"id":1,"method":"messages.send","params":{"threadID":"20","text":"hi"}})"), kMarkReadOK);
    std::vector<std::string> sent;
    // The request may be answered before the read mark goes out, so the test waits for the task
    // and keeps the list that ended the wait.
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          sent = TasksSince(tasks);
          return !sent.empty();
        },
        "the read mark was sent"));
    // Exactly one task may appear, as ElementsAre also fails on extra ones.
    EXPECT_THAT(sent, ElementsAre(R"(21 20 {"thread_id":20,"last_read_watermark_ts":)" + std::to_string(k.mark) +
                                  R"(,"sync_group":95})"))
        << k.now;
  }
}

}  // namespace
}  // namespace core
