/*
 * Checks message pages, back-fill and the media, pinned and search lists by sending JSON requests
 * to a core that is attached to a fake protocol client. The tests put chats and messages straight
 * into the store, then compare the response text and the tasks the client recorded. Each fetch is
 * answered with an empty table, so what a test sees change comes from the core's handling of such
 * a reply. Back-fills run in the background, so a test has to wait for a task or for the
 * background work before it counts tasks.
 */
#include <gtest/gtest.h>

#include "core/session_fake_test.h"
#include "testkit/wait.h"

using namespace std::chrono_literals;
using core::testing::Harness;

namespace {

// A signed-in, attached core with a chat "1" of the given shape.
class History : public ::testing::Test {
 protected:
  Harness h{core::testing::SaveCookies};
  std::shared_ptr<core::testing::FakeClient> client;
  // Holds fetches back while closed; shared with the fetching threads.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
  };
  // Held by shared pointer and copied into the execute callback, so a fetch still waiting on it
  // does not depend on the fixture's own member.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  void SetUp() override {
    h.execute = [g = gate]() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
      std::unique_lock lock(g->mu);
      g->cv.wait(lock, [&] { return g->open; });
      return std::make_shared<parlox::table::KSTable>();  // a reply with nothing in it
    };
    h.Start();
    // The client is attached in the background after Start; a request sent earlier could find no
    // session and would fetch nothing.
    ASSERT_TRUE(testkit::WaitUntil([&] { return h.peer().client() != nullptr; }, "the core attached a protocol client"));
    client = h.LastClient();
    ASSERT_NE(client, nullptr);
  }
  void Thread(int64_t type, bool hasMore, const std::string& dvKey = "", const std::string& id = "1") {
    core::threadRow t;
    t.ID = id;
    t.Type = type;
    t.HasMoreBefore = hasMore;
    t.DVKey = dvKey;
    t.Folder = "inbox";
    h.peer().store()->PutThread(t);
    h.peer().store()->SetThreadHasMoreBefore(id, hasMore);  // a new row always starts with more history
  }
  // Stores a message in chat "1" with one attachment per given kind, whose IDs are "0", "1" and so
  // on.
  void Message(const std::string& id, int64_t ts, std::vector<std::string> kinds = {}, bool unsent = false) {
    core::messageRow m;
    m.ID = id;
    m.ThreadID = "1";
    m.SenderID = "42";
    m.Timestamp = ts;
    m.IsUnsent = unsent;
    for (size_t i = 0; i < kinds.size(); ++i) {
      core::storedAttachment a;
      a.id = std::to_string(i);
      a.kind = kinds[i];
      m.Attachments.push_back(a);
    }
    h.peer().store()->PutMessage(m);
  }
  // Messages of a page response, by ID.
  static std::vector<std::string> IDs(const std::string& response) {
    std::vector<std::string> ids;
    for (size_t p = response.find(R"("id":")"); p != std::string::npos; p = response.find(R"("id":")", p + 1)) {
      // The pattern "id":" is six characters long, so the ID starts at p + 6. The response's own
      // id is a number without a quote and does not match.
      size_t start = p + 6;
      std::string id = response.substr(start, response.find('"', start) - start);
      // Other objects in the page can carry an id too; the "mid." prefix picks out the messages.
      if (id.starts_with("mid.")) ids.push_back(id);
    }
    return ids;
  }
  // Waits for at least n tasks. A test that must rule out extra ones compares the exact count
  // afterwards.
  void WaitForTasks(size_t n) {
    EXPECT_TRUE(testkit::WaitUntil([&] { return client->Tasks().size() >= n; }, std::to_string(n) + " tasks were sent"));
  }
};

TEST_F(History, ShortPagesBackfillOnlyWhenTheServiceHasMore) {
  struct Case {
    int64_t type;
    bool hasMore;
    std::string dvKey;
    bool noServer;
    bool expectFetch;
    bool expectHasMore;
  } cases[] = {
      {1, true, "", false, true, true},     // plain chat with older history
      {1, false, "", false, false, false},  // nothing older on the service
      {1, true, "", true, false, true},     // noServer: hasMore still from the thread
      {16, true, "", false, false, false},  // encrypted group without a service key
      {15, true, "", false, true, true},
  };
  // Each case gets a chat of its own, numbered from 10, so a flag or back-fill of one case cannot
  // affect the next.
  int n = 10;
  for (const auto& tc : cases) {
    const std::string id = std::to_string(n++);
    Thread(tc.type, tc.hasMore, tc.dvKey, id);
    size_t before = client->Tasks().size();
    // Limit 0 falls back to the default page size, so a chat without messages is a short page in
    // every case.
    std::string req = R"({"id":1,"method":"messages.list","params":{"threadID":")" + id + R"(","limit":0,"noServer":)" +
                      std::string(tc.noServer ? "true" : "false") + "}}";
    // Taken before the request, so that waiting for this count again covers the back-fill the
    // request may start.
    size_t background = h.peer().backgroundTasks();
    auto resp = h.Request(req);
    EXPECT_EQ(resp, std::string(R"({"type":"response","id":1,"result":{"messages":[],"hasMore":)") +
                        (tc.expectHasMore ? "true" : "false") + "}}")
        << tc.type << " " << tc.hasMore;
    h.WaitForBackground(background);  // a back-fill the request started has ended
    // The fake service records a fetch on its own thread: one that is expected
    // is waited for, so it cannot arrive during the next case.
    if (tc.expectFetch) WaitForTasks(before + 1);
    EXPECT_EQ(client->Tasks().size(), before + (tc.expectFetch ? 1 : 0)) << tc.type << " " << tc.hasMore;
  }
}

// Reads several chats in one request. Chat "1" holds messages at 100, 200 and 300, chat "2" at 150
// and 250, so merging by time would give another order than the expected one.
TEST_F(History, StoredMessagesOfManyChatsComeChatAfterChatInOnePage) {
  Thread(1, true, "", "1");
  Thread(1, true, "", "2");
  Message("mid.a", 100);
  Message("mid.b", 200);
  Message("mid.c", 300);
  for (auto [id, ts] : {std::pair{"mid.x", 150}, std::pair{"mid.y", 250}}) {
    core::messageRow m;
    m.ID = id;
    m.ThreadID = "2";
    m.SenderID = "42";
    m.Timestamp = ts;
    h.peer().store()->PutMessage(m);
  }
  struct Case {
    std::string params;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"threadIDs":["2","1"],"limit":2})", {"mid.x", "mid.y", "mid.b", "mid.c"}},  // newest 2 each, oldest first
      {R"({"threadIDs":["1","9"],"limit":5})", {"mid.a", "mid.b", "mid.c"}},           // an unknown chat has none
      {R"({"threadIDs":[],"limit":5})", {}},
  };
  for (const auto& c : cases) {
    auto r = h.Request(R"({"id":1,"method":"messages.storedMany","params":)" + c.params + "}");
    EXPECT_EQ(IDs(r), c.ids) << c.params;
    // The chats have more history on the service, yet this page reports none, as it never offers a
    // fetch.
    EXPECT_NE(r.find(R"("hasMore":false)"), std::string::npos) << r;
  }
  EXPECT_TRUE(client->Tasks().empty()) << "stored messages only: nothing is fetched";
}

TEST_F(History, FullPageReportsMoreAndFetchReferencesTheOldestServiceMessage) {
  Thread(1, true);
  Message("mid.a", 100);
  Message("mid.b", 200);
  Message("mid.c", 300);
  auto full = h.Request(R"({"id":1,"method":"messages.list","params":{"threadID":"1","limit":2}})");
  EXPECT_EQ(IDs(full), (std::vector<std::string>{"mid.b", "mid.c"}));
  EXPECT_NE(full.find(R"("hasMore":true)"), std::string::npos);
  EXPECT_TRUE(client->Tasks().empty());  // a full page needs no back-fill

  // Only three messages are stored for a limit of 5, so this page is short. The fetch must start
  // from the oldest of them, mid.a at 100.
  h.Request(R"({"id":2,"method":"messages.list","params":{"threadID":"1","limit":5}})");
  WaitForTasks(1);
  ASSERT_EQ(client->Tasks().size(), 1u);
  EXPECT_EQ(client->Tasks()[0],
            R"({"thread_key":1,"direction":0,"reference_timestamp_ms":100,"reference_message_id":"mid.a","sync_group":1,"cursor":""})");
}

TEST_F(History, ReferenceIsOnlyAServiceMessageIDAndEmptyThreadsStartAtZero) {
  Thread(15, true);
  // An ID without the "mid." prefix: its timestamp still serves as the reference, but the ID is
  // sent empty.
  Message("pending:77", 500);
  auto r = h.Request(R"({"id":1,"method":"messages.fetchOlder","params":{"threadID":"1"}})");
  EXPECT_EQ(r, R"({"type":"response","id":1,"result":{"fetched":0,"hasMore":false}})");  // no range, no message: done
  ASSERT_EQ(client->Tasks().size(), 1u);
  EXPECT_NE(client->Tasks()[0].find(R"("reference_timestamp_ms":500,"reference_message_id":"")"), std::string::npos);

  // This chat has no messages. Unlike messages.list, which would put in the present time,
  // fetchOlder passes the zero timestamp on.
  core::threadRow empty;
  empty.ID = "2";
  h.peer().store()->PutThread(empty);
  h.Request(R"({"id":2,"method":"messages.fetchOlder","params":{"threadID":"2"}})");
  // One task more, not one per try: a back-fill that ran ends the loop even though it brought
  // nothing.
  ASSERT_EQ(client->Tasks().size(), 2u);
  EXPECT_EQ(client->Tasks()[1],
            R"({"thread_key":2,"direction":0,"reference_timestamp_ms":0,"reference_message_id":"","sync_group":1,"cursor":""})");
}

// The gate keeps the first fetch unanswered, so the chat's back-fill is certainly still running
// when the second list request arrives.
TEST_F(History, ConcurrentListsOfAShortThreadSendOneFetch) {
  Thread(1, true);
  {
    std::lock_guard lock(gate->mu);
    gate->open = false;
  }
  // The response comes although the fetch is held back, which shows that a page does not wait for
  // its back-fill.
  h.Request(R"({"id":1,"method":"messages.list","params":{"threadID":"1"}})");
  WaitForTasks(1);
  size_t background = h.peer().backgroundTasks();  // the first back-fill is among them
  h.Request(R"({"id":2,"method":"messages.list","params":{"threadID":"1"}})");
  h.WaitForBackground(background);  // the second back-fill was turned away
  EXPECT_EQ(client->Tasks().size(), 1u);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  // Lets the held fetch finish; otherwise its thread would stay blocked on the gate.
  gate->cv.notify_all();
}

// With two messages stored, limit 2 gives a full page that reports more, while limit 3 gives a
// short page that follows the chat's flag.
TEST_F(History, FullPageReportsMoreEvenWhenTheServiceHasNoOlderHistory) {
  Thread(1, false);
  Message("mid.a", 100);
  Message("mid.b", 200);
  auto full = h.Request(R"({"id":1,"method":"messages.list","params":{"threadID":"1","limit":2}})");
  EXPECT_EQ(IDs(full), (std::vector<std::string>{"mid.a", "mid.b"}));
  EXPECT_NE(full.find(R"("hasMore":true)"), std::string::npos) << full;
  auto shortPage = h.Request(R"({"id":2,"method":"messages.list","params":{"threadID":"1","limit":3}})");
  EXPECT_NE(shortPage.find(R"("hasMore":false)"), std::string::npos) << shortPage;
}

TEST_F(History, EmptyBackfillReplyEndsHistoryOnlyForEncryptedChats) {
  struct Case {
    int64_t type;
    bool stillMore;
  } cases[] = {{1, true}, {2, true}, {15, false}, {16, false}};
  int n = 20;
  for (const auto& tc : cases) {
    const std::string id = std::to_string(n++);
    // The key "77" matters for type 16: an encrypted group without one would report no more
    // history before any fetch was made.
    Thread(tc.type, true, "77", id);
    auto r = h.Request(R"({"id":1,"method":"messages.fetchOlder","params":{"threadID":")" + id + R"("}})");
    EXPECT_EQ(r, std::string(R"({"type":"response","id":1,"result":{"fetched":0,"hasMore":)") +
                     (tc.stillMore ? "true" : "false") + "}}")
        << tc.type;
    // The stored flag is checked as well as the response, since later pages are built from it.
    EXPECT_EQ(h.peer().store()->GetThread(id)->HasMoreBefore, tc.stillMore) << tc.type;
  }
}

TEST_F(History, MediaAndPinnedLists) {
  Thread(1, false);
  Message("mid.img", 100, {"image"});
  // One matching attachment is enough, even if it is not the first.
  Message("mid.mixed", 200, {"file", "video"});
  Message("mid.sticker", 300, {"sticker"});
  // Kinds are compared exactly, so a capital letter keeps this message out of the list.
  Message("mid.Image", 400, {"Image"});
  Message("mid.gone", 500, {"gif"}, /*unsent=*/true);
  Message("mid.link", 600, {"link"});
  EXPECT_EQ(IDs(h.Request(R"({"id":1,"method":"messages.media","params":{"threadID":"1"}})")),
            (std::vector<std::string>{"mid.img", "mid.mixed"}));

  h.peer().store()->SetPinned("1", "mid.img", true, 1000);
  // Pinned but never stored, so the list has to skip it and still return the pins on either side
  // of it, the later pin first.
  h.peer().store()->SetPinned("1", "mid.missing", true, 2000);
  h.peer().store()->SetPinned("1", "mid.link", true, 3000);
  auto pinned = h.Request(R"({"id":2,"method":"messages.pinned","params":{"threadID":"1"}})");
  EXPECT_EQ(IDs(pinned), (std::vector<std::string>{"mid.link", "mid.img"}));
  EXPECT_NE(pinned.find(R"("hasMore":false)"), std::string::npos);
}

TEST_F(History, SearchPageTakesHasMoreFromTheThread) {
  Thread(1, true);
  core::messageRow m;
  m.ID = "mid.hit";
  m.ThreadID = "1";
  m.Timestamp = 100;
  m.Text = "Café au lait";
  h.peer().store()->PutMessage(m);
  // The search ignores case and accents: "CAFE" finds "Café".
  auto hit = h.Request(R"({"id":1,"method":"messages.search","params":{"threadID":"1","text":"CAFE"}})");
  EXPECT_EQ(IDs(hit), std::vector<std::string>{"mid.hit"});
  EXPECT_NE(hit.find(R"("hasMore":true)"), std::string::npos);
  // A blank search text finds nothing, but hasMore still comes from the chat.
  EXPECT_EQ(h.Request(R"({"id":2,"method":"messages.search","params":{"threadID":"1","text":"  "}})"),
            R"({"type":"response","id":2,"result":{"messages":[],"hasMore":true}})");
}

}  // namespace
