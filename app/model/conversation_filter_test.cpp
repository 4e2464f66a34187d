/*
 * Checks the filter rules in two tables. The first sends stored texts through storedFilter and
 * probes the edges of filterFromRaw. The second runs a set of sample chats through matches for
 * each filter in kAllFilters, so a chat's whole row of answers is compared and not just the filter
 * it is meant for.
 */
#include "app/model/conversation_filter.h"

#include <gtest/gtest.h>

namespace app::model {
namespace {

using F = ConversationFilter;

// Apart from id and name the defaults stay: read, not a group, not marketplace and no request.
// Each sample then changes only what its case is about.
Conversation Chat(std::string id) {
  Conversation c;
  c.id = std::move(id);
  c.name = "Chat " + c.id;
  return c;
}

TEST(ConversationFilterRules, StoredValues) {
  struct Case {
    std::optional<std::string> stored;
    F want;
  };
  // "5" is the last valid value and "6" the first beyond it. "\"4\"" is a JSON string, not an
  // integer, so its leading quote already stops the parse.
  const Case cases[] = {
      {std::nullopt, F::all}, {"0", F::all},       {"1", F::messages}, {"2", F::marketplace}, {"3", F::groups},
      {"4", F::requests},     {"5", F::unread},    {"6", F::all},      {"9", F::all},         {"-1", F::all},
      {"\"4\"", F::all},      {"4.5", F::all},     {"", F::all},       {"true", F::all},
  };
  for (const auto& c : cases) EXPECT_EQ(storedFilter(c.stored), c.want) << c.stored.value_or("(missing)");
  EXPECT_EQ(filterFromRaw(5), F::unread);
  EXPECT_EQ(filterFromRaw(6), std::nullopt);
  EXPECT_EQ(filterFromRaw(-1), std::nullopt);
}

TEST(ConversationFilterRules, Matches) {
  Conversation plain = Chat("p");
  Conversation unread = Chat("u");
  unread.unreadCount = 2;
  Conversation request = Chat("r");
  // Unread on purpose: the request must still stay out of the `unread` column.
  request.unreadCount = 3;
  request.requestList = RequestList::spam;
  Conversation group = Chat("g");
  group.isGroup = true;
  Conversation marketGroup = Chat("mg");
  // Both flags are set to show that marketplace wins: the chat is expected there and not under
  // `groups`.
  marketGroup.isGroup = marketGroup.isMarketplace = true;
  Conversation market = Chat("m");
  market.isMarketplace = true;
  Conversation reacted = Chat("x");  // read, but someone reacted to the account's message
  std::map<std::string, int64_t> unseen{{"x", 1}};

  // Columns: all, unread, messages, groups, marketplace, requests.
  struct Case {
    const Conversation* c;
    // Follows the order of kAllFilters, not the raw values: `unread` is column 1 although its raw
    // value is 5. Reordering the menu means reordering these columns.
    std::array<bool, 6> want;
  };
  const Case cases[] = {
      {&plain, {true, false, true, false, false, false}},
      {&unread, {true, true, true, false, false, false}},
      {&request, {false, false, false, false, false, true}},
      {&group, {true, false, false, true, false, false}},
      {&marketGroup, {true, false, false, false, true, false}},
      {&market, {true, false, false, false, true, false}},
      {&reacted, {true, true, true, false, false, false}},
  };
  for (const auto& c : cases) {
    for (size_t f = 0; f < kAllFilters.size(); ++f) {
      EXPECT_EQ(matches(kAllFilters[f], *c.c, unseen), c.want[f]) << c.c->id << " filter " << static_cast<int>(kAllFilters[f]);
    }
  }
  // Once the store drops the unseen reaction the chat is no longer unread.
  EXPECT_FALSE(matches(F::unread, reacted, {}));
}

}  // namespace
}  // namespace app::model
