#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/testutil_test.h"
#include "testkit/wait.h"

using namespace std::chrono_literals;
using core::testing::StartedCore;
using platform::json::Raw;

namespace {

// `depth` arrays nested in each other.
std::string Deep(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Requests in, envelopes out, with the real method table.
TEST(Requests, EnvelopesOfTheMethodTable) {
  StartedCore c;
  ASSERT_EQ(c.capture.WaitFor(1).at(0), R"({"type":"event","event":"state","data":{"state":"loggedOut"}})");
  struct Case {
    std::string request;
    std::string response;  // empty: no response at all
  } cases[] = {
      // Params nested deeper than the reader goes: the id and method are read
      // first, and the request gets its one error response.
      {R"({"id":21,"method":"log","params":)" + Deep(1001) + "}",
       R"({"type":"response","id":21,"error":"invalid request: json: exceeded max depth"})"},
      {R"({"method":"log","params":)" + Deep(20000) + R"(,"ID":22})",
       R"({"type":"response","id":22,"error":"invalid request: json: exceeded max depth"})"},
      {R"({"id":"23","method":"log","params":)" + Deep(1001) + "}", ""},
      {R"({"id":24,"method":3,"params":)" + Deep(1001) + "}", ""},
      {R"({"id":25,"method":"log","params":)" + Deep(1001).substr(1) + "}", ""},
      {R"({"id":7,"method":"userAgent"})",
       R"({"type":"response","id":7,"result":{"userAgent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36"}})"},
      {R"({"id":8,"method":"log","params":{"text":"hello"}})", R"({"type":"response","id":8,"result":{}})"},
      {R"({"method":"userAgent"})", R"({"type":"response","id":0,"result":{"userAgent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36"}})"},
      {R"(null)", R"({"type":"response","id":0,"error":"unknown method \"\""})"},
      {R"({})", R"({"type":"response","id":0,"error":"unknown method \"\""})"},
      {R"({"id":9,"method":"Threads.List"})", R"({"type":"response","id":9,"error":"unknown method \"Threads.List\""})"},
      {R"({"id":10,"method":"<b>é"})", R"({"type":"response","id":10,"error":"unknown method \"\u003cb\u003eé\""})"},
      {R"({"id":11,"method":"session.cookies"})", R"({"type":"response","id":11,"error":"not logged in"})"},
      {R"({"id":12,"method":"messages.list","params":"x"})",
       R"({"type":"response","id":12,"error":"invalid params: json: cannot unmarshal string into value of type object"})"},
      {R"({"id":13,"method":"messages.stored","params":{"limit":"5"}})",
       R"({"type":"response","id":13,"error":"invalid params: json: cannot unmarshal string into field limit of type integer"})"},
      {R"({"id":14,"method":"connection.reconnect","params":{"text":"wake"}})", R"({"type":"response","id":14,"result":{}})"},
      {R"({"id":"15","method":"userAgent"})", ""},
      {R"({"id":1.5,"method":"userAgent"})", ""},
      {R"({"id":16,"method":3})", ""},
      {R"(not json)", ""},
  };
  for (const auto& tc : cases) {
    size_t before = c.capture.All().size();
    c.core->HandleRequest(tc.request);
    if (tc.response.empty()) {
      // A later request's answer shows the core had its chance to answer this one.
      c.core->HandleRequest(R"({"id":99,"method":"log"})");
      auto all = c.capture.WaitFor(before + 1);
      EXPECT_EQ(all.size(), before + 1) << tc.request;
      EXPECT_EQ(all.back(), R"({"type":"response","id":99,"result":{}})") << tc.request;
    } else {
      auto all = c.capture.WaitFor(before + 1);
      ASSERT_GT(all.size(), before) << tc.request;
      EXPECT_EQ(all[before], tc.response) << tc.request;
    }
  }
}

TEST(Requests, FailedStartAnswersEveryMethodWithCoreFailedToStart) {
  core::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "app.db");  // a directory cannot be opened as a database
  core::testing::Capture cap;
  auto c = core::Core::NewCore(dir.str(), cap.emitter());
  platform::Event ready;
  c->Start(ready);
  EXPECT_TRUE(ready.IsSet());
  auto first = cap.WaitFor(1).at(0);
  EXPECT_TRUE(first.starts_with(R"({"type":"event","event":"state","data":{"state":"loggedOut","error":"Failed to open database: )"))
      << first;
  size_t n = 1;
  for (const char* m : {"log", "userAgent", "nope"}) {
    c->HandleRequest(std::string(R"({"id":3,"method":")") + m + "\"}");
    EXPECT_EQ(cap.WaitFor(++n).back(), R"({"type":"response","id":3,"error":"core failed to start"})") << m;
  }
}

// Routing: sending methods run one at a time in arrival order on the send
// queue; other methods run on the request workers and may overtake.
class Routing : public ::testing::Test {
 protected:
  StartedCore c;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> released;  // by the "text" parameter
  std::vector<std::string> events;       // "start KEY" and "end KEY", in order

  void SetUp() override {
    c.capture.WaitFor(1);
    auto held = [this](core::Core&, const platform::Context&, const core::requestParams& p) -> platform::Result<Raw> {
      std::unique_lock lock(mu);
      events.push_back("start " + p.text);
      cv.notify_all();
      cv.wait(lock, [&] { return !released.count(p.text) || released[p.text]; });
      events.push_back("end " + p.text);
      return Raw{};
    };
    auto peer = c.peer();
    for (const char* m : {"threads.list", "messages.list", "x"}) peer.setMethod(m, {false, std::nullopt, held});
    for (const char* m : {"messages.send", "polls.vote", "messages.react", "messages.edit"}) {
      peer.setMethod(m, {true, std::nullopt, held});
    }
    peer.setMethod("boom", {false, std::nullopt, [](core::Core&, const platform::Context&, const core::requestParams&)
                                                     -> platform::Result<Raw> { throw std::runtime_error("kaboom"); }});
  }
  void Hold(const std::string& key) {
    std::lock_guard lock(mu);
    released[key] = false;
  }
  void Release(const std::string& key) {
    std::lock_guard lock(mu);
    released[key] = true;
    cv.notify_all();
  }
  void WaitStarted(const std::string& key) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return std::count(events.begin(), events.end(), "start " + key) > 0; });
  }
  // Index of the first such event; events.size() when there is none.
  size_t EventAt(const std::string& e) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), e) - events.begin();
  }
  std::vector<std::string> Responses(size_t n) {
    auto all = c.capture.WaitFor(n + 1);
    return {all.begin() + 1, all.end()};
  }
};

TEST_F(Routing, SendingMethodsKeepOrderOthersOvertake) {
  Hold("slow");
  c.core->HandleRequest(R"({"id":1,"method":"threads.list","params":{"text":"slow"}})");
  c.core->HandleRequest(R"({"id":2,"method":"threads.list"})");
  EXPECT_EQ(Responses(1).at(0), R"({"type":"response","id":2,"result":{}})");
  Release("slow");
  EXPECT_EQ(Responses(2).at(1), R"({"type":"response","id":1,"result":{}})");

  Hold("first");
  c.core->HandleRequest(R"({"id":3,"method":"messages.send","params":{"text":"first"}})");
  c.core->HandleRequest(R"({"id":4,"method":"polls.vote","params":{"text":"vote"}})");
  c.core->HandleRequest(R"({"id":5,"method":"messages.list"})");
  EXPECT_EQ(Responses(3).at(2), R"({"type":"response","id":5,"result":{}})");
  Release("first");
  auto r = Responses(5);
  EXPECT_EQ(r[3], R"({"type":"response","id":3,"result":{}})");
  EXPECT_EQ(r[4], R"({"type":"response","id":4,"result":{}})");
  // The second send started only after the first one had ended.
  EXPECT_LT(EventAt("end first"), EventAt("start vote"));
}

TEST_F(Routing, FullSendQueueBlocksThePump) {
  Hold("stuck");
  c.core->HandleRequest(R"({"id":1,"method":"messages.send","params":{"text":"stuck"}})");
  // Once the worker has taken the first one, fill all 128 slots.
  WaitStarted("stuck");
  for (int i = 0; i < 128; ++i) c.core->HandleRequest(R"({"id":2,"method":"messages.react"})");
  std::atomic<bool> returned{false};
  std::atomic<bool> stuckEndedFirst{false};
  platform::Event calling;
  std::thread pump([&] {
    calling.Set();
    c.core->HandleRequest(R"({"id":3,"method":"messages.edit"})");
    {
      std::lock_guard lock(mu);
      stuckEndedFirst = std::count(events.begin(), events.end(), "end stuck") > 0;
    }
    returned = true;
  });
  calling.Wait();
  Release("stuck");
  pump.join();
  EXPECT_TRUE(returned.load());
  // The pump could hand the request over only once the worker took the next runner.
  EXPECT_TRUE(stuckEndedFirst.load());
  auto all = c.capture.WaitFor(1 + 130);
  EXPECT_EQ(all.back(), R"({"type":"response","id":3,"result":{}})");
}

TEST_F(Routing, ExceptionBecomesInternalError) {
  c.core->HandleRequest(R"({"id":4,"method":"boom"})");
  EXPECT_EQ(Responses(1).at(0), R"({"type":"response","id":4,"error":"internal error: kaboom"})");
  // The core keeps serving.
  c.core->HandleRequest(R"({"id":5,"method":"x"})");
  EXPECT_EQ(Responses(2).at(1), R"({"type":"response","id":5,"result":{}})");
}

// A flood of requests far beyond the worker cap is answered in full, and never
// runs on more threads than the cap.
TEST(Requests, FloodIsAnsweredInFullOnBoundedThreads) {
  StartedCore c;
  c.capture.WaitFor(1);
  auto peer = c.peer();
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, calling = 0;  // calling: the request the pump is handing over
  bool open = false;  // the gate: handlers hold their requests until the test opens it
  peer.setMethod("messages.search", {false, std::nullopt, [&](core::Core&, const platform::Context&, const core::requestParams&)
                                                             -> platform::Result<Raw> {
                                       std::unique_lock lock(mu);
                                       most = std::max(most, ++running);
                                       cv.notify_all();
                                       cv.wait(lock, [&] { return open; });
                                       --running;
                                       return Raw{};
                                     }});
  constexpr int kRequests = 2000;
  const int cap = static_cast<int>(core::kRequestWorkers);
  // HandleRequest waits while every worker is busy, so the flood comes from a
  // pump of its own; the test opens the gate on every way out.
  std::thread pump([&] {
    for (int id = 1; id <= kRequests; ++id) {
      {
        std::lock_guard lock(mu);
        calling = id;
        cv.notify_all();
      }
      c.core->HandleRequest(R"({"id":)" + std::to_string(id) + R"(,"method":"messages.search"})");
    }
  });
  auto openGate = [&] {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  };
  struct Finally {
    std::function<void()> openGate;
    std::thread& pump;
    ~Finally() {
      openGate();
      pump.join();
    }
  } finally{openGate, pump};
  // Every worker the cap allows holds a request, and the pump has gone on to
  // the next one, which must wait in line: a pool that started a thread past
  // the cap would run it beside the others.
  bool full = false;
  {
    std::unique_lock lock(mu);
    full = cv.wait_for(lock, testkit::kWaitDeadline, [&] { return running >= cap && calling > cap; });
  }
  openGate();
  ASSERT_TRUE(full) << "fewer requests ran side by side than the workers allow";
  auto all = c.capture.WaitFor(1 + kRequests, 2 * testkit::kWaitDeadline);
  ASSERT_EQ(all.size(), 1u + kRequests);
  std::set<std::string> answered(all.begin() + 1, all.end());
  for (int id = 1; id <= kRequests; ++id) {
    EXPECT_TRUE(answered.count(R"({"type":"response","id":)" + std::to_string(id) + R"(,"result":{}})")) << id;
  }
  EXPECT_LE(peer.requestWorkers(), peer.requestWorkerCap());
  EXPECT_EQ(peer.requestWorkerCap(), core::kRequestWorkers);
  std::lock_guard lock(mu);
  EXPECT_EQ(most, cap);
}

struct Unwritable {
  double value = 0;
  static auto JsonFields() { return std::tuple{platform::json::Field("value", &Unwritable::value)}; }
};

TEST(Requests, ResultThatCannotBeWrittenIsDroppedAndLogged) {
  StartedCore c;
  c.capture.WaitFor(1);
  auto peer = c.peer();
  auto nan = [](core::Core&, const platform::Context&, const core::requestParams&) {
    return core::toRaw(Unwritable{std::nan("")});
  };
  peer.setMethod("messages.send", {true, std::nullopt, nan});
  c.core->HandleRequest(R"({"id":1,"method":"messages.send"})");
  // Sends run in order: once the second is answered, the first had its turn.
  c.core->HandleRequest(R"({"id":2,"method":"messages.edit"})");
  auto all = c.capture.WaitFor(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], R"({"type":"response","id":2,"error":"unknown thread "})");
  std::ifstream log(c.dir.path() / "core.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("message":"Failed to marshal outgoing message")"), std::string::npos) << text;
}

// Identifiers that are not valid Unicode are refused: repaired, two
// different invalid user IDs would name one thread. Free text is repaired.
TEST(Requests, InvalidUnicodeIsRefusedInIdentifiersAndRepairedInText) {
  StartedCore c;
  c.capture.WaitFor(1);
  std::mutex mu;
  std::vector<core::requestParams> seen;
  c.peer().setMethod("threads.open", {false, std::nullopt,
                                      [&](core::Core&, const platform::Context&, const core::requestParams& p) {
                                        std::lock_guard lock(mu);
                                        seen.push_back(p);
                                        return platform::Result<Raw>(Raw{});
                                      }});
  struct Case {
    std::string params;
    std::string refused;  // the key named in the error; empty: the method runs
    std::string text = "", userID = "";
  } cases[] = {
      {"{\"userID\":\"1\xff\"}", "userID"},
      {"{\"userID\":\"1\xfe\"}", "userID"},
      {R"({"userID":"\ud800"})", "userID"},
      {R"({"threadID":"t\udfff1","text":"fine"})", "threadID"},
      {"{\"userIDs\":[\"1\",\"2\xc3\"]}", "userIDs"},
      {"{\"messageID\":\"m\xed\xa0\x80\"}", "messageID"},
      {"{\"mentions\":[{\"offset\":0,\"length\":1,\"userID\":\"\xff\"}]}", "mentions.userID"},
      {"{\"cookies\":{\"xs\":\"\xff\"}}", "cookies"},
      {"{\"rows\":[{\"webID\":\"\xff\"}]}", "rows.webID"},
      {"{\"paths\":[\"/tmp/\xff.jpg\"]}", "paths"},
      {"{\"text\":\"caf\xff\",\"userID\":\"42\"}", "", "caf\uFFFD", "42"},
      {R"({"text":"\ud800 x","userID":"\u0034\u0032"})", "", "\uFFFD x", "42"},
      {R"({"text":"\ud83c\udf75 \\ud800","userID":"42"})", "", "🍵 \\ud800", "42"},
  };
  int64_t id = 100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params);
    const size_t before = c.capture.All().size();
    const size_t ran = [&] {
      std::lock_guard lock(mu);
      return seen.size();
    }();
    ++id;
    c.core->HandleRequest(R"({"id":)" + std::to_string(id) + R"(,"method":"threads.open","params":)" + tc.params + "}");
    auto all = c.capture.WaitFor(before + 1);
    ASSERT_GT(all.size(), before);
    const std::string prefix = R"({"type":"response","id":)" + std::to_string(id) + ",";
    if (!tc.refused.empty()) {
      EXPECT_EQ(all[before], prefix + R"("error":"invalid params: )" + tc.refused + R"( is not valid UTF-8"})");
      std::lock_guard lock(mu);
      EXPECT_EQ(seen.size(), ran);
    } else {
      EXPECT_EQ(all[before], prefix + R"("result":{}})");
      std::lock_guard lock(mu);
      ASSERT_EQ(seen.size(), ran + 1);
      EXPECT_EQ(seen.back().text, tc.text);
      EXPECT_EQ(seen.back().userID, tc.userID);
    }
  }
}

// The time limit of a request counts from when its handler starts: a send
// that waited behind another still gets the whole 120 s.
TEST(Requests, TimeLimitStartsWhenTheHandlerStarts) {
  StartedCore c;
  c.capture.WaitFor(1);
  auto peer = c.peer();
  platform::Event release, firstStarted;
  auto first = peer.method("messages.send");
  first.run = [&](core::Core&, const platform::Context&, const core::requestParams&) -> platform::Result<Raw> {
    firstStarted.Set();
    release.Wait();
    return Raw{};
  };
  peer.setMethod("messages.send", first);
  std::optional<platform::Context::TimePoint> deadline;
  bool doneInside = true;
  auto second = peer.method("messages.edit");
  ASSERT_TRUE(second.limit);
  auto handler = [&](core::Core&, const platform::Context& ctx, const core::requestParams&)
      -> platform::Result<Raw> {
    deadline = ctx.Deadline();
    doneInside = ctx.Done();
    return Raw{};
  };
  second.run = handler;
  peer.setMethod("messages.edit", second);

  c.core->HandleRequest(R"({"id":1,"method":"messages.send"})");
  c.core->HandleRequest(R"({"id":2,"method":"messages.edit"})");  // arrives now, waits behind the first
  firstStarted.Wait();
  auto released = std::chrono::system_clock::now();
  release.Set();
  auto all = c.capture.WaitFor(3);
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, released + core::kRequestTimeout);
  EXPECT_LE(*deadline, std::chrono::system_clock::now() + core::kRequestTimeout);
  EXPECT_FALSE(doneInside);
}

}  // namespace
