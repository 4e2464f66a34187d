#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/testutil_test.h"

using namespace std::chrono_literals;
using core::testing::StartedCore;
using platform::json::Raw;

namespace {

// Requests in, envelopes out, with the real method table.
TEST(Requests, EnvelopesOfTheMethodTable) {
  StartedCore c;
  ASSERT_EQ(c.capture.WaitFor(1).at(0), R"({"type":"event","event":"state","data":{"state":"loggedOut"}})");
  struct Case {
    std::string request;
    std::string response;  // empty: no response at all
  } cases[] = {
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
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(c.capture.All().size(), before) << tc.request;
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
// queue; other methods run on threads of their own and may overtake.
class Routing : public ::testing::Test {
 protected:
  StartedCore c;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> released;  // by params text

  void SetUp() override {
    c.capture.WaitFor(1);
    c.core->setDispatcherForTest([this](int64_t, const std::string& method, const std::string& params) -> platform::Result<Raw> {
      if (method == "boom") throw std::runtime_error("kaboom");
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !released.count(params) || released[params]; });
      return Raw{};
    });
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
  std::vector<std::string> Responses(size_t n) {
    auto all = c.capture.WaitFor(n + 1);
    return {all.begin() + 1, all.end()};
  }
};

TEST_F(Routing, SendingMethodsKeepOrderOthersOvertake) {
  Hold("\"slow\"");
  c.core->HandleRequest(R"({"id":1,"method":"threads.list","params":"slow"})");
  c.core->HandleRequest(R"({"id":2,"method":"threads.list"})");
  EXPECT_EQ(Responses(1).at(0), R"({"type":"response","id":2,"result":{}})");
  Release("\"slow\"");
  EXPECT_EQ(Responses(2).at(1), R"({"type":"response","id":1,"result":{}})");

  Hold("\"first\"");
  c.core->HandleRequest(R"({"id":3,"method":"messages.send","params":"first"})");
  c.core->HandleRequest(R"({"id":4,"method":"polls.vote"})");
  c.core->HandleRequest(R"({"id":5,"method":"messages.list"})");
  EXPECT_EQ(Responses(3).at(2), R"({"type":"response","id":5,"result":{}})");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c.capture.All().size(), 4u);  // the second send waits behind the first
  Release("\"first\"");
  auto r = Responses(5);
  EXPECT_EQ(r[3], R"({"type":"response","id":3,"result":{}})");
  EXPECT_EQ(r[4], R"({"type":"response","id":4,"result":{}})");
}

TEST_F(Routing, FullSendQueueBlocksThePump) {
  Hold("\"stuck\"");
  c.core->HandleRequest(R"({"id":1,"method":"messages.send","params":"stuck"})");
  // Wait until the worker has taken the first one, then fill all 128 slots.
  std::this_thread::sleep_for(30ms);
  for (int i = 0; i < 128; ++i) c.core->HandleRequest(R"({"id":2,"method":"messages.react"})");
  std::atomic<bool> returned{false};
  std::thread pump([&] {
    c.core->HandleRequest(R"({"id":3,"method":"messages.edit"})");
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  Release("\"stuck\"");
  pump.join();
  EXPECT_TRUE(returned.load());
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

}  // namespace
