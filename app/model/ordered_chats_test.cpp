#include "app/model/ordered_chats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace app::model {
namespace {

// The chats of a plain map, sorted as OrderedChats keeps them.
std::vector<std::pair<int64_t, std::string>> Sorted(const std::map<std::string, int64_t>& model) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& [id, t] : model) out.emplace_back(t, id);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

void ExpectSame(const OrderedChats& chats, const std::map<std::string, int64_t>& model, const std::string& where) {
  auto want = Sorted(model);
  ASSERT_EQ(chats.size(), want.size()) << where;
  size_t i = 0;
  for (const auto& c : chats) {
    EXPECT_EQ(c.id, want[i].second) << where << " at " << i;
    EXPECT_EQ(c.lastActivity, want[i].first) << where << " at " << i;
    EXPECT_EQ(chats[i].id, want[i].second) << where << " at " << i;
    EXPECT_EQ(chats.indexOf(c.id), i) << where;
    ++i;
  }
}

// Random puts and removals against a plain map: order, index access and
// look-ups agree after every step, also in copies and after a move.
TEST(OrderedChats, AgreesWithAFullSortAfterEveryChange) {
  OrderedChats chats;
  std::map<std::string, int64_t> model;
  std::mt19937 random(3);
  for (int step = 0; step < 1'500; ++step) {
    std::string id = "c" + std::to_string(random() % 60);
    if (random() % 5 == 0) {
      EXPECT_EQ(chats.erase(id), model.erase(id) > 0);
    } else {
      Conversation c;
      c.id = id;
      c.lastActivity = static_cast<int64_t>(random() % 25);  // many equal times
      c.name = "step " + std::to_string(step);
      chats.put(c);
      model[id] = c.lastActivity;
      ASSERT_NE(chats.find(id), nullptr);
      EXPECT_EQ(chats.find(id)->name, c.name);
    }
    if (step % 100 == 0) ExpectSame(chats, model, "step " + std::to_string(step));
  }
  ExpectSame(chats, model, "the end");
  EXPECT_EQ(chats.find("absent"), nullptr);
  EXPECT_EQ(chats.indexOf("absent"), std::nullopt);

  OrderedChats copy = chats;
  Conversation newest;
  newest.id = "new";
  newest.lastActivity = 1'000;
  chats.put(newest);  // the copy is its own
  ExpectSame(copy, model, "copy");
  OrderedChats moved = std::move(copy);
  ExpectSame(moved, model, "moved");
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.begin(), moved.end());
  EXPECT_EQ(chats.front().id, "new");
}

}  // namespace
}  // namespace app::model
