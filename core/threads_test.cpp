#include <gtest/gtest.h>

#include <filesystem>

#include "core/session_fake_test.h"
#include "testkit/wait.h"

using core::testing::Harness;

namespace {

// Threads of this process.
size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Fetches that the service holds until the test lets them go; counts how many
// wait at once. Shared with the fetching threads.
struct HeldFetches {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, peak = 0, total = 0;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int Running() {
    std::lock_guard lock(mu);
    return running;
  }
};

TEST(ThreadExtras, BurstRunsOnTheBoundedPoolWithOneFetchPerChat) {
  Harness h{core::testing::SaveCookies};
  auto held = std::make_shared<HeldFetches>();
  h.execute = [held]() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
    std::unique_lock lock(held->mu);
    ++held->total;
    held->peak = std::max(held->peak, ++held->running);
    held->cv.wait(lock, [&] { return held->open; });
    --held->running;
    return std::make_shared<parlox::table::KSTable>();
  };
  struct OpenOnExit {  // a failing test still lets the core's threads end
    std::shared_ptr<HeldFetches> held;
    ~OpenOnExit() { held->Open(); }
  } openOnExit{held};
  h.Start();
  ASSERT_TRUE(testkit::WaitUntil([&] { return h.peer().client() != nullptr; }, "the core attached a protocol client"));
  auto client = h.LastClient();

  constexpr int kChats = 50, kRequests = 2000;
  for (int i = 0; i < kChats; ++i) {
    core::threadRow t;
    t.ID = std::to_string(1000 + i);
    t.Type = 1;
    t.Folder = "inbox";
    h.peer().store()->PutThread(t);
  }
  const size_t threadsBefore = ProcessThreads();
  const size_t responsesBefore = h.capture.All().size();

  for (int id = 1; id <= kRequests; ++id) {
    h.core->HandleRequest(R"({"id":)" + std::to_string(id) + R"(,"method":"threads.fetchExtras","params":{"threadID":")" +
                          std::to_string(1000 + id % kChats) + R"("}})");
  }
  auto responses = [&] {
    size_t n = 0;
    auto all = h.capture.All();
    for (size_t k = responsesBefore; k < all.size(); ++k) n += all[k].starts_with(R"({"type":"response")");
    return n;
  };
  ASSERT_TRUE(testkit::WaitUntil([&] { return responses() == kRequests; }, "every request was answered"));
  const int cap = static_cast<int>(h.peer().pooledWorkerCap());
  ASSERT_TRUE(testkit::WaitUntil([&] { return held->Running() == cap; }, "the pool's every worker fetches"));

  // Every fetch still waits for the service: the pool's workers are all the
  // background threads the burst made (besides the request workers and two
  // tasks the connection may still start).
  EXPECT_EQ(h.peer().pooledWorkers(), h.peer().pooledWorkerCap());
  EXPECT_LE(ProcessThreads(), threadsBefore + core::kRequestWorkers + core::kBackgroundWorkers + 2);
  {
    std::lock_guard lock(held->mu);
    EXPECT_EQ(held->peak, cap);
  }

  held->Open();
  ASSERT_TRUE(testkit::WaitUntil([&] { return h.peer().pooledPending() == 0; }, "the pooled fetches ended"));
  // Requests for a chat whose fetch waited or ran were folded into it.
  std::lock_guard lock(held->mu);
  EXPECT_EQ(held->total, kChats);
  auto tasks = client->Tasks();
  for (int i = 0; i < kChats; ++i) {
    const std::string key = "\"thread_key\":" + std::to_string(1000 + i);
    EXPECT_EQ(std::count_if(tasks.begin(), tasks.end(), [&](const std::string& t) { return t.find(key) != std::string::npos; }), 1)
        << key;
  }
}

}  // namespace
