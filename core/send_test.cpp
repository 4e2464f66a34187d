/*
 * Drives the messages.send request through a whole core with scripted clients, and checks the
 * events it emits, the tasks or encrypted messages it hands over and the rows it stores. The
 * shared fixture seeds the chats, sends one request and returns its events with the response last.
 * Each send makes a fresh offline threading ID, so the tests read it back from what the fake
 * client recorded and build the expected texts from it. Plain chats are confirmed by a reply
 * table, while encrypted ones go through a second fake transport that must be installed before the
 * send.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "platform/sql/sql.h"
#include "testkit/wait.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::AddRow;
using testing::NewTable;
using testing::SyncCore;

// The offline threading ID a send task carries.
std::string OtidOf(const std::string& task) {
  // The group captures the digits without their quotes and with an optional minus sign, so the
  // result can follow "pending:" directly in an expected text.
  static const std::regex otid(R"re("otid":"(-?\d+)")re");
  std::smatch m;
  // Gives an empty string for a task without the field, such as a read-mark task.
  return std::regex_search(task, m, otid) ? m[1].str() : "";
}

// Builds the expected text of a pending echo, leaving the data object and the envelope open:
// callers append "}}", or further members first. `extra` must be whole JSON members ending in a
// comma, because it lands between two others. The text goes in unescaped, so it must hold nothing
// JSON would escape.
std::string Echo(const std::string& threadID, const std::string& otid, const std::string& text,
                 const std::string& extra = "") {
  return R"("message","data":{"id":"pending:)" + otid + R"(","threadID":")" + threadID +
         R"(","senderID":"42","isFromMe":true,"isSystem":false,"text":")" + text +
         R"(","timestamp":1000,"attachments":[],)" + extra +
         R"("reactions":[],"status":"pending","isUnsent":false,"isEdited":false,"pendingID":"pending:)" + otid + "\"";
}

void Fill(Store& s) {
  // The three type 1 chats differ only in folder, which decides the source of a send. Types 15 and
  // 16 take the encrypted road, 15 to a single person's address and 16 to a group's.
  s.EnsureThread("10", 1, "inbox");
  s.EnsureThread("11", 1, "pending");
  s.EnsureThread("12", 1, "other");
  s.EnsureThread("20", 15, "inbox");
  s.EnsureThread("21", 16, "inbox");
  // Every member is known, so announcing a chat starts no name look-up.
  for (const char* id : {"10", "11", "12", "20", "21"}) s.UpsertContact(id, std::string("Person ") + id, "http://p/" + std::string(id));
  messageRow earlier;
  earlier.ID = "mid.earlier";
  earlier.ThreadID = "20";
  earlier.SenderID = "7";
  earlier.Timestamp = 500;
  earlier.Text = "earlier";
  // An encrypted sender on the stored row is what lets an encrypted reply quote it.
  earlier.OXSender = "7@zdr";
  s.PutMessage(earlier);
  // Copied from the other row, so it keeps sender 7 and the text "earlier", which the reply echo
  // in chat 10 expects. Only the ID, the chat and the encrypted sender differ.
  messageRow plain = earlier;
  plain.ID = "mid.plain";
  plain.ThreadID = "10";
  plain.OXSender.clear();
  s.PutMessage(plain);
}

struct SendTest : ::testing::Test {
  SyncCore c{Fill};
  // Sends one request and gives the events it caused, the response last.
  std::vector<std::string> Send(const std::string& params) {
    // Marked before the request, or events emitted while it runs would be missed.
    size_t from = c.Mark();
    std::string response = c.Request(R"({"id":7,"method":"messages.send","params":)" + params + "}");
    auto ev = c.EventsSince(from);
    // The response counts as an element, so a size of 3 means two events and the response.
    ev.push_back(response);
    return ev;
  }
};

TEST_F(SendTest, PlainSendEmitsEchoConfirmationThreadMessageThenResponse) {
  // The service confirms the message in the reply to the send.
  c.client->execute = [client = c.client.get()]() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
    // The batch is recorded before this answer runs, so the send task and its ID can already be
    // read here.
    const std::string otid = OtidOf(client->Tasks().front());
    auto t = NewTable();
    AddRow(*t, t->KSInsertMessage, [&](auto& r) {
      r.MessageId = "mid.new";
      r.ThreadKey = 10;
      r.TimestampMs = 5000;
      r.SenderId = 42;
      r.Text = "hello";
      r.OfflineThreadingId = otid;
    });
    // This row ties the service's message ID to the pending send through the shared offline
    // threading ID, and leads to the "pendingResolved" event.
    AddRow(*t, t->KSReplaceOptimsiticMessage, [&](auto& r) {
      r.OfflineThreadingId = otid;
      r.MessageId = "mid.new";
    });
    return t;
  };
  auto ev = Send(R"({"threadID":"10","text":"hello"})");
  // One send makes two tasks: the message first, then the read mark.
  ASSERT_EQ(c.client->Tasks().size(), 2u);
  const std::string otid = OtidOf(c.client->Tasks()[0]);
  ASSERT_FALSE(otid.empty());
  ASSERT_EQ(ev.size(), 5u) << ::testing::PrintToString(ev);
  EXPECT_EQ(ev[0], Echo("10", otid, "hello") + "}}");
  EXPECT_EQ(ev[1], R"("pendingResolved","data":{"threadID":"10","pendingID":"pending:)" + otid +
                       R"(","messageID":"mid.new"}})");
  EXPECT_TRUE(ev[2].starts_with(R"("thread","data":{"id":"10",)")) << ev[2];
  EXPECT_TRUE(ev[3].starts_with(R"("message","data":{"id":"mid.new",)")) << ev[3];
  EXPECT_THAT(ev[3], HasSubstr(R"("pendingID":"pending:)" + otid + "\""));
  EXPECT_EQ(ev[4], R"({"type":"response","id":7,"result":{}})");
  // The stored row keeps the offline threading ID beside the service's ID, unlike an encrypted
  // row, whose ID is the offline one.
  EXPECT_EQ(c.store().GetMessage("mid.new")->OTID, otid);
}

TEST_F(SendTest, SendTaskAndMarkReadTaskGoInOneRequest) {
  auto ev = Send(R"({"threadID":"10","text":"hi @Ann","replyTo":"mid.plain",)"
                 R"("mentions":[{"offset":3,"length":4,"userID":"7"},{"offset":0,"length":2,"userID":"ann"}]})");
  auto tasks = c.client->Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  const std::string otid = OtidOf(tasks[0]);
  // The mention whose user is not a number is left out of the task.
  EXPECT_EQ(tasks[0], R"(46 10 {"thread_id":10,"otid":")" + otid +
                          R"(","source":65537,"send_type":1,"sync_group":1,)"
                          R"("reply_metadata":{"reply_source_id":"mid.plain","reply_source_type":1,"reply_type":0},)"
                          R"("mention_data":{"mention_ids":"7","mention_offsets":"3","mention_lengths":"4","mention_types":"p"},)"
                          R"("text":"hi @Ann","initiating_source":1,"skip_url_preview_gen":0,"text_has_links":0,"multitab_env":0})");
  // The watermark is the same 1000 ms that the echo carries as its timestamp.
  EXPECT_EQ(tasks[1], R"(21 10 {"thread_id":10,"last_read_watermark_ts":1000,"sync_group":1})");
  // The echo shows every mention and the reply's stored text.
  ASSERT_GE(ev.size(), 1u);
  // Mentions come after the pending ID, so they are appended to the open echo text; the final
  // braces close the data object and the envelope.
  EXPECT_EQ(ev[0], Echo("10", otid, "hi @Ann",
                        R"("replyTo":{"messageID":"mid.plain","senderID":"7","text":"earlier"},)") +
                       R"(,"mentions":[{"offset":3,"length":4,"userID":"7"},{"offset":0,"length":2,"userID":"ann"}]}})");
  EXPECT_EQ(ev.back(), R"({"type":"response","id":7,"result":{}})");
}

TEST_F(SendTest, SourceFollowsTheRequestFolders) {
  const struct {
    std::string threadID;
    std::string folder;
    std::string source;
  } cases[] = {
      {"10", "inbox", R"("source":65537)"},
      {"11", "pending", R"("source":65546)"},
      {"12", "other", R"("source":65546)"},
  };
  for (const auto& k : cases) {
    // The request names no folder, so the source can only come from the stored thread.
    Send(R"({"threadID":")" + k.threadID + R"(","text":"x"})");
    EXPECT_THAT(c.client->Tasks().back(), HasSubstr(R"("thread_id":)" + k.threadID)) << k.folder;
    // Tasks pile up over the loop, two for each send, so the newest send task is the last but one
    // and its read mark is the last.
    EXPECT_THAT(c.client->Tasks()[c.client->Tasks().size() - 2], HasSubstr(k.source)) << k.folder;
  }
  // An accepted request is an ordinary chat again.
  c.store().SetThreadFolder("11", "inbox");
  // The folder is looked up again at each send: the same chat gave 65546 in the loop and gives
  // 65537 now.
  Send(R"({"threadID":"11","text":"x"})");
  EXPECT_THAT(c.client->Tasks()[c.client->Tasks().size() - 2], HasSubstr(R"("source":65537)"));
}

TEST_F(SendTest, ReplyToAMessageNotStoredCarriesOnlyItsID) {
  auto ev = Send(R"({"threadID":"10","text":"re","replyTo":"mid.gone"})");
  EXPECT_THAT(c.client->Tasks().front(),
              HasSubstr(R"("reply_metadata":{"reply_source_id":"mid.gone","reply_source_type":1,"reply_type":0})"));
  ASSERT_GE(ev.size(), 1u);
  // Without a stored row the sender is left out and the text is empty, but the reply is still
  // sent.
  EXPECT_THAT(ev[0], HasSubstr(R"("replyTo":{"messageID":"mid.gone","text":""})"));
}

TEST_F(SendTest, UnknownThreadFailsBeforeAnyEvent) {
  auto ev = Send(R"({"threadID":"99","text":"x"})");
  // A single element means that not even the echo was emitted, so no pending message is left to
  // resolve.
  EXPECT_THAT(ev, ElementsAre(R"({"type":"response","id":7,"error":"unknown thread 99"})"));
  EXPECT_TRUE(c.client->Tasks().empty());
}

TEST_F(SendTest, RefusedTaskFailsTheEchoAndDropsThePendingSend) {
  c.client->execute = []() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
    return platform::Fail("socket closed");
  };
  auto ev = Send(R"({"threadID":"10","text":"x"})");
  const std::string otid = OtidOf(c.client->Tasks().front());
  ASSERT_EQ(ev.size(), 3u) << ::testing::PrintToString(ev);
  // The echo has already been shown by then, so the failure must resolve its pending ID as well as
  // answer the request.
  EXPECT_EQ(ev[1], R"("pendingResolved","data":{"threadID":"10","pendingID":"pending:)" + otid +
                       R"(","error":"socket closed"}})");
  EXPECT_EQ(ev[2], R"({"type":"response","id":7,"error":"socket closed"})");
  // A late confirmation of the failed send finds nothing pending.
  size_t from = c.Mark();
  auto late = NewTable();
  AddRow(*late, late->KSReplaceOptimsiticMessage, [&](auto& r) {
    r.OfflineThreadingId = otid;
    r.MessageId = "mid.late";
  });
  // Feeds the table in directly, as if the service had confirmed after the refusal.
  c.peer().handleTable(late);
  EXPECT_TRUE(c.EventsSince(from).empty());
}

TEST_F(SendTest, ClientThatCannotSendFailsTheEchoWithoutTasks) {
  c.client->canSend = [] { return platform::Status(platform::Fail("timeout waiting for canSendMessages")); };
  auto ev = Send(R"({"threadID":"10","text":"x"})");
  ASSERT_EQ(ev.size(), 3u) << ::testing::PrintToString(ev);
  // No task was recorded to read the ID from, so it is cut out of the echo, from "pending:" up to
  // the next quote: "id":"pending:123" gives pending:123.
  const std::string pendingID = ev[0].substr(ev[0].find("pending:"), ev[0].find('"', ev[0].find("pending:")) - ev[0].find("pending:"));
  EXPECT_EQ(ev[1], R"("pendingResolved","data":{"threadID":"10","pendingID":")" + pendingID +
                       R"(","error":"timeout waiting for canSendMessages"}})");
  EXPECT_EQ(ev[2], R"({"type":"response","id":7,"error":"timeout waiting for canSendMessages"})");
  EXPECT_TRUE(c.client->Tasks().empty());
  // The limit is checked too: one wait, of at most 30 seconds.
  EXPECT_THAT(c.client->canSendWaits, ElementsAre(std::chrono::seconds(30)));
}

TEST(NewOutgoing, IDsMadeInOneMillisecondDiffer) {
  std::set<std::string> seen;
  // A hundred IDs made in a tight loop mostly share a millisecond, so the clock alone could not
  // keep them apart.
  for (int i = 0; i < 100; ++i) {
    auto out = newOutgoing();
    EXPECT_EQ(out.text, std::to_string(out.otid));
    EXPECT_EQ(out.pendingID, "pending:" + out.text);
    // The insertion reports false for a text already in the set, which catches a duplicate.
    EXPECT_TRUE(seen.insert(out.text).second) << out.text;
  }
}

// An encrypted client that records what it sends and answers with a
// scripted result; `during` runs while the send is under way.
class SendingE2EE : public E2EEClient {
 public:
  struct Sent {
    kolvanic::types::JID to;
    std::string text;
    // A copy, since the caller's pointer may be null and need not outlive the call.
    std::optional<OXMsgApplication::MessageApplication_Metadata> metadata;
    std::string id;
  };
  // Accepts by default, returning the caller's own ID and a time far from the echo's 1000, so a
  // test can tell which of the two was stored.
  std::function<platform::Result<SendResult>(const Sent&)> answer = [](const Sent& s) {
    return platform::Result<SendResult>(SendResult{7'654'321, s.id});
  };
  std::function<void()> during;

  bool HasRegisteredDevice() const override { return true; }
  // The 3 makes this a particular device's address, so a stored sender of 42@zdr shows that the
  // device was removed.
  kolvanic::types::JID OwnAddress() const override { return {"42", 0, 3, 0, "zdr"}; }
  platform::Result<SendResult> SendDVMessage(const platform::Context&, const kolvanic::types::JID& to,
                                             const OXConsumerApplication::ConsumerApplication& message,
                                             const OXMsgApplication::MessageApplication_Metadata* metadata,
                                             const SendExtraParams& extra) override {
    const auto& content = message.payload().content();
    Sent s{to, content.has_messagetext() ? content.messagetext().text() : "<none>",
           metadata ? std::make_optional(*metadata) : std::nullopt, extra.ID};
    {
      // Held only while recording: the two scripted functions run unlocked, so they may call back
      // into the core or this object. Recording first also keeps the ID available when the answer
      // is a failure.
      std::lock_guard lock(mu);
      sent.push_back(s);
    }
    if (during) during();
    return answer(s);
  }
  platform::Result<std::string> Download(const platform::Context&, const oxMediaInfo&) override {
    return platform::Fail("unused");
  }
  void Disconnect() override {}
  std::vector<Sent> All() {
    std::lock_guard lock(mu);
    return sent;
  }

 private:
  std::mutex mu;
  std::vector<Sent> sent;
};

struct EncryptedSendTest : SendTest {
  std::shared_ptr<SendingE2EE> e2ee = std::make_shared<SendingE2EE>();
  // The base fixture and the member above are built before this body runs, so both the core and
  // the transport exist here.
  EncryptedSendTest() { c.peer().setE2EEClient(e2ee); }
  // Waits for the background read-mark task that follows a stored send.
  std::string ReadMarkTask() {
    std::string task;
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          // The space after 21 keeps longer labels from matching. On a timeout the result stays
          // empty, which also fails the caller's comparison.
          for (const auto& t : c.client->Tasks())
            if (t.starts_with("21 ")) return task = t, true;
          return false;
        },
        "a read-mark task was sent"));
    return task;
  }
};

TEST_F(EncryptedSendTest, StoredUnderTheIDWithServerTimeAndAnnounced) {
  auto ev = Send(R"({"threadID":"20","text":"secret","replyTo":"mid.earlier",)"
                 R"("mentions":[{"offset":0,"length":2,"userID":"7"}]})");
  auto sent = e2ee->All();
  ASSERT_EQ(sent.size(), 1u);
  // The ID given to the transport is the offline threading ID, and the stored message keeps it as
  // its own.
  const std::string otid = sent[0].id;
  EXPECT_EQ(sent[0].to.String(), "20@zdr");
  EXPECT_EQ(sent[0].text, "secret");
  ASSERT_TRUE(sent[0].metadata && sent[0].metadata->has_quotedmessage());
  EXPECT_EQ(sent[0].metadata->quotedmessage().stanzaid(), "mid.earlier");
  EXPECT_EQ(sent[0].metadata->quotedmessage().participant(), "7@zdr");

  // Echo (no mentions on this road), the chat, the stored row, the response;
  // no "pendingResolved" on success.
  ASSERT_EQ(ev.size(), 4u) << ::testing::PrintToString(ev);
  EXPECT_EQ(ev[0], Echo("20", otid, "secret", R"("replyTo":{"messageID":"mid.earlier","senderID":"7","text":"earlier"},)") +
                       "}}");
  EXPECT_TRUE(ev[1].starts_with(R"("thread","data":{"id":"20",)")) << ev[1];
  EXPECT_THAT(ev[1], HasSubstr(R"("snippet":"secret")"));
  EXPECT_TRUE(ev[2].starts_with(R"("message","data":{"id":")" + otid + R"(","threadID":"20","senderID":"42")")) << ev[2];
  EXPECT_THAT(ev[2], HasSubstr(R"("pendingID":"pending:)" + otid + "\""));
  EXPECT_EQ(ev[3], R"({"type":"response","id":7,"result":{}})");

  auto row = c.store().GetMessage(otid);
  ASSERT_TRUE(row);
  // The server's time replaces the echo's local 1000.
  EXPECT_EQ(row->Timestamp, 7'654'321);
  EXPECT_EQ(row->OXChat, "20@zdr");
  EXPECT_EQ(row->OXSender, "42@zdr");  // the own device cleared
  EXPECT_EQ(row->Status, "sent");
  EXPECT_TRUE(row->OTID.empty());
  EXPECT_TRUE(row->Mentions.empty());
  ASSERT_TRUE(row->ReplyTo);
  EXPECT_EQ(row->ReplyTo->messageID, "mid.earlier");
  EXPECT_EQ(c.store().GetThread("20")->Snippet, "secret");
  EXPECT_EQ(c.store().GetThread("20")->LastActivity, 7'654'321);

  // The chat's read mark at the service moves past the message's second.
  EXPECT_EQ(ReadMarkTask(), R"(21 20 {"thread_id":20,"last_read_watermark_ts":7654999,"sync_group":95})");
}

TEST_F(EncryptedSendTest, GroupChatsUseTheGroupServerAndUnstoredRepliesNoQuote) {
  Send(R"({"threadID":"21","text":"all","replyTo":"mid.plain"})");
  auto sent = e2ee->All();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.String(), "21@g.ombrix.net");
  EXPECT_FALSE(sent[0].metadata);  // the quoted message has no encrypted sender
}

TEST_F(EncryptedSendTest, TransportResetAfterTheSendStillStoresTheMessage) {
  // Takes the transport away after the message is recorded but before the answer returns; the
  // fixture's own pointer keeps the object alive meanwhile.
  e2ee->during = [this] { c.peer().setE2EEClient(nullptr); };
  auto ev = Send(R"({"threadID":"20","text":"kept"})");
  const std::string otid = e2ee->All().at(0).id;
  ASSERT_EQ(ev.size(), 4u) << ::testing::PrintToString(ev);
  EXPECT_TRUE(ev[2].starts_with(R"("message","data":{"id":")" + otid + "\"")) << ev[2];
  EXPECT_EQ(ev[3], R"({"type":"response","id":7,"result":{}})");
  auto row = c.store().GetMessage(otid);
  ASSERT_TRUE(row);
  // The sender is still known, so writing the row must not depend on the transport being installed
  // at that moment.
  EXPECT_EQ(row->OXSender, "42@zdr");
}

TEST_F(EncryptedSendTest, TransportFailureFailsTheEcho) {
  e2ee->answer = [](const SendingE2EE::Sent&) -> platform::Result<SendResult> {
    return platform::Fail("timed out waiting for message send response");
  };
  auto ev = Send(R"({"threadID":"20","text":"lost"})");
  const std::string otid = e2ee->All().at(0).id;
  ASSERT_EQ(ev.size(), 3u) << ::testing::PrintToString(ev);
  EXPECT_EQ(ev[1], R"("pendingResolved","data":{"threadID":"20","pendingID":"pending:)" + otid +
                       R"(","error":"timed out waiting for message send response"}})");
  EXPECT_EQ(ev[2], R"({"type":"response","id":7,"error":"timed out waiting for message send response"})");
  // A failed send leaves no row, only the resolved echo.
  EXPECT_FALSE(c.store().GetMessage(otid));
}

TEST(EncryptedSendStore, AMessageTheDatabaseRefusesFailsItsPendingID) {
  SyncCore c([](Store& s) {
    s.EnsureThread("20", 15, "inbox");
  });
  // The database turns away every new message from now on.
  auto db = platform::sql::Database::Open((c.dir.path() / "app.db").string());
  ASSERT_TRUE(db);
  // A trigger belongs to the database file, so one made through this second connection also binds
  // the core's. It aborts inserts into messages only, and is created after the core has opened the
  // store.
  ASSERT_TRUE((*db)->Exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto e2ee = std::make_shared<SendingE2EE>();
  c.peer().setE2EEClient(e2ee);

  size_t from = c.Mark();
  std::string response = c.Request(R"({"id":7,"method":"messages.send","params":{"threadID":"20","text":"x"}})");
  // The transport did accept the message; only the storing after it fails.
  const std::string otid = e2ee->All().at(0).id;
  auto ev = c.EventsSince(from);
  ASSERT_EQ(ev.size(), 2u) << ::testing::PrintToString(ev);
  // The failure is reported both for the pending ID and in the response, with a text saying the
  // message did go out, so that it differs from a failed send.
  EXPECT_EQ(ev[1], R"("pendingResolved","data":{"threadID":"20","pendingID":"pending:)" + otid +
                       R"(","error":"message was sent but could not be stored"}})");
  EXPECT_EQ(response, R"({"type":"response","id":7,"error":"message was sent but could not be stored"})");
}

}  // namespace
}  // namespace core
