/*
 * Pins the bit layout, ordering and uniqueness of epoch IDs, the shape of web-session IDs, and the
 * key quoting of object literals. The layout and ordering tests run on a fake clock that moves by
 * Advance alone; the thread test uses the shared real-clock generator.
 */
#include "parlox/methods/methods.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace parlox::methods {
namespace {

constexpr int64_t kStartMs = 1'700'000'000'000;

std::shared_ptr<platform::FakeClock> Clock() {
  return std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(kStartMs)),
                                               /*auto_advance=*/false);
}

TEST(EpochIDTest, LayoutWithinAndAcrossMilliseconds) {
  auto clock = Clock();
  EpochIDGenerator gen(clock);
  int64_t first = gen.Next();
  EXPECT_EQ(first, (kStartMs << 22) | 42);
  int64_t second = gen.Next();
  // One counter step is 1 << 12, since the counter sits above the low twelve bits.
  EXPECT_EQ(second - first, 4096);
  clock->Advance(std::chrono::milliseconds(1));
  int64_t next_ms = gen.Next();
  EXPECT_EQ(next_ms, ((kStartMs + 1) << 22) | 42);
  for (int64_t id : {first, second, next_ms}) EXPECT_EQ(id & 0xFFF, 0x02A);
}

TEST(EpochIDTest, StaysUniqueAndIncreasingPastTheCounter) {
  auto clock = Clock();
  EpochIDGenerator gen(clock);
  std::vector<int64_t> ids;
  // A frozen millisecond holds 1024 IDs, so 3000 of them borrow two further ones and end at
  // kStartMs + 2.
  for (int i = 0; i < 3000; ++i) ids.push_back(gen.Next());
  // The clock steps back: IDs still grow.
  clock->Advance(-std::chrono::milliseconds(5));
  ids.push_back(gen.Next());
  // This brings the clock to kStartMs + 1, still behind the generator, so the next ID too comes
  // from the counter.
  clock->Advance(std::chrono::milliseconds(6));
  ids.push_back(gen.Next());
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_GT(ids[i], ids[i - 1]) << i;
  for (int64_t id : ids) ASSERT_EQ(id & 0xFFF, 42);
  EXPECT_EQ(ids[1024], ((kStartMs + 1) << 22) | 42);
}

TEST(EpochIDTest, ProcessWideGeneratorIsDistinctAcrossThreads) {
  std::vector<std::vector<int64_t>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(GenerateEpochID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& out : per_thread) {
    // Within one thread the IDs must grow; across threads the set below checks distinctness.
    for (size_t i = 1; i < out.size(); ++i) ASSERT_GT(out[i], out[i - 1]);
    all.insert(out.begin(), out.end());
  }
  EXPECT_EQ(all.size(), 8000u);
}

TEST(WebsessionIDTest, Shapes) {
  for (bool full : {false, true}) {
    std::string id = GenerateWebsessionID(full);
    SCOPED_TRACE(id);
    // Groups of six characters plus two colons: 18 + 2 or 12 + 2.
    ASSERT_EQ(id.size(), full ? 20u : 14u);
    for (size_t i = 0; i < id.size(); ++i) {
      bool colon_pos = full ? (i == 6 || i == 13) : (i == 0 || i == 7);
      if (colon_pos) {
        EXPECT_EQ(id[i], ':');
      } else {
        EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'z'));
      }
    }
  }
  EXPECT_NE(GenerateWebsessionID(true), GenerateWebsessionID(true));
}

// The replacement adds a blank of its own before the key, which is why ", b_2" ends up with two. A
// key already in quotes does not match and stays as it is.
TEST(PreprocessJSObjectTest, QuotesBareKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"{a:1,b_2:2}", R"({ "a":1, "b_2":2})"},
      {"{a:1, b_2:2}", R"({ "a":1,  "b_2":2})"},
      {R"({"a":1})", R"({"a":1})"},
      {"{\n  x : [1,2]\n}", "{ \"x\": [1,2]\n}"},
      {"no object", "no object"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PreprocessJSObject(in), want) << in;
}

}  // namespace
}  // namespace parlox::methods
