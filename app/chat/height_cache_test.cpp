#include "app/chat/height_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::chat {
namespace {

Row R(const std::string& text) { return Row::separator(text); }

std::vector<std::string> Order(HeightCache& cache) {
  std::vector<std::string> out;
  for (auto& [row, h] : cache) out.push_back(row.as<Row::Separator>()->text);
  return out;
}

// The cache keeps its bound by letting the least recently used height go: a
// look-up or a store is a use, `contains` is not.
TEST(HeightCache, EvictsTheLeastRecentlyUsed) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "+x" stores x, "?x" looks x up, "~x" asks whether x is there
    std::vector<std::string> kept;   // most recently used first
  };
  const std::vector<Case> cases = {
      {"fills up", {"+a", "+b", "+c"}, {"c", "b", "a"}},
      {"the oldest goes", {"+a", "+b", "+c", "+d"}, {"d", "c", "b"}},
      {"a look-up keeps it", {"+a", "+b", "+c", "?a", "+d"}, {"d", "a", "c"}},
      {"storing again keeps it", {"+a", "+b", "+c", "+a", "+d"}, {"d", "a", "c"}},
      {"asking is not a use", {"+a", "+b", "+c", "~a", "+d"}, {"d", "c", "b"}},
      {"a miss changes nothing", {"+a", "+b", "?x", "+c", "+d"}, {"d", "c", "b"}},
  };
  for (const auto& c : cases) {
    HeightCache cache(3);
    double h = 1;
    for (const auto& step : c.steps) {
      const Row row = R(step.substr(1));
      if (step[0] == '+') cache.emplace(row, h++);
      if (step[0] == '?') cache.find(row);
      if (step[0] == '~') cache.contains(row);
    }
    EXPECT_EQ(Order(cache), c.kept) << c.name;
    EXPECT_LE(cache.size(), cache.capacity()) << c.name;
  }
}

TEST(HeightCache, KeepsTheFirstHeightAndErases) {
  HeightCache cache(4);
  EXPECT_TRUE(cache.emplace(R("a"), 10).second);
  EXPECT_FALSE(cache.emplace(R("a"), 20).second);
  EXPECT_EQ(cache.find(R("a"))->second, 10);
  cache[R("b")] = 30;
  EXPECT_EQ(cache.find(R("b"))->second, 30);
  cache[R("c")] = 40;
  EXPECT_EQ(cache.eraseIf([](const HeightCache::value_type& e) { return e.second >= 30; }), 2u);
  EXPECT_EQ(Order(cache), std::vector<std::string>{"a"});
  EXPECT_TRUE(cache.erase(R("a")));
  EXPECT_FALSE(cache.erase(R("a")));
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.find(R("a")), cache.end());
}

}  // namespace
}  // namespace app::chat
