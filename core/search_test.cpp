/*
 * Checks the folding alone against a table, then runs searches on a store filled through the
 * fixture and compares the IDs or the number of rows returned. The searches cover folding on both
 * sides, skipped messages, blank queries and positive, zero and negative limits.
 */
#include "core/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store_test_util.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SearchFold, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"Crème Brûlée", "creme brulee"},
           {"CAFÉ", "cafe"},
           {"ø ł ß", "ø ł ß"},
           {"\uFB01", "\uFB01"},
           {"bad \xFF", "bad \uFFFD"},  // folding fails: the input is only lower-cased
       }) {
    EXPECT_EQ(searchFold(c.in), c.want) << c.in;
  }
}

using SearchTest = testing::StoreTest;

std::vector<std::string> IDs(const std::vector<messageRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

TEST_F(SearchTest, FindsFoldedTextInOneChat) {
  store_->PutMessage(Msg("m1", "t", 1, "Café au lait"));
  store_->PutMessage(Msg("m2", "t", 2, "CAFE"));
  store_->PutMessage(Msg("m3", "t", 3, "tea"));
  store_->PutMessage(Msg("m4", "other", 4, "cafe elsewhere"));
  messageRow sys = Msg("m5", "t", 5, "cafe notice");
  sys.IsSystem = true;
  store_->PutMessage(sys);
  store_->PutMessage(Msg("m6", "t", 6, "cafe gone"));
  // The text of m6 matches when it is stored; unsending it must take it out of the results.
  store_->UnsendMessage("m6");

  EXPECT_THAT(IDs(searchMessageRows(*store_, "t", "CAFE", 0)), ElementsAre("m1", "m2"));
  EXPECT_THAT(IDs(searchMessageRows(*store_, "t", "  café ", 0)), ElementsAre("m1", "m2"));
  EXPECT_THAT(IDs(searchMessageRows(*store_, "t", "\u3000 \t", 0)), IsEmpty());
  // The query is one substring, not a set of words: m1 holds both, but in the other order.
  EXPECT_THAT(IDs(searchMessageRows(*store_, "t", "lait CAFE", 0)), IsEmpty());
  EXPECT_THAT(IDs(searchMessageRows(*store_, "t", "au lait tea", 0)), IsEmpty());  // never across messages
}

TEST_F(SearchTest, LimitKeepsNewestMatchesOldestFirst) {
  // Times run against the IDs, from 9 for m1 down to 5 for m5, so results in insertion order would
  // fail.
  for (int i = 1; i <= 5; ++i) store_->PutMessage(Msg("m" + std::to_string(i), "t", 10 - i, "match " + std::to_string(i)));
  EXPECT_THAT(IDs(searchMessageRows(*store_, "t", "match", 2)), ElementsAre("m2", "m1"));
  EXPECT_EQ(searchMessageRows(*store_, "t", "match", -1).size(), 5u);

}

}  // namespace
}  // namespace core
