#include "app/shell/routing.h"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

using std::nullopt;
using Kind = LinkAction::Kind;

TEST(ChatID, Table) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"orvane://chat?id=123", "123"},
      {"orvane://chat?id=", ""},
      {"orvane://chat?id", nullopt},             // an item without a value
      {"orvane://chat", nullopt},
      {"orvane://chat?x=1&id=7&id=8", "7"},      // only the first "id" counts
      {"orvane://chat?id&id=8", nullopt},        // ...even when it has no value
      {"orvane://chat?id=a%7Cb", "a|b"},         // decoded
      {"orvane://chat?id=a+b", "a+b"},           // "+" is not a space
      {"orvane://chat?id=%zz", nullopt},         // malformed escape: no components
      {"https://chat?id=9", "9"},                // the scheme is not examined here
  };
  for (const auto& c : cases) EXPECT_EQ(chatID(c.url), c.want) << c.url;
}

TEST(RouteLinks, MainAccountActsOnEachLinkInOrder) {
  AccountContext main{true, "k1"};
  struct Case {
    std::vector<std::string> urls;
    std::vector<LinkAction> want;
  } cases[] = {
      {{"orvane://chat?id=T1"}, {{Kind::OpenChat, "T1"}}},
      {{"orvane://chat?id=T1", "orvane://share", "orvane://chat?id=T2"},
       {{Kind::OpenChat, "T1"}, {Kind::Share, ""}, {Kind::OpenChat, "T2"}}},
      {{"orvane://chat", "orvane://chat?id=", "orvane://chat?id"}, {}},
      {{"other://chat?id=T3"}, {{Kind::OpenChat, "T3"}}},  // chat links go by host alone
      // A search result's link scrolls to its message; an empty "message" opens the chat alone.
      {{"orvane://chat?id=T1&message=mid.%24a%7Cb"}, {{Kind::OpenChat, "T1", "mid.$a|b"}}},
      {{"orvane://chat?message=&id=T1", "orvane://chat?message=M"}, {{Kind::OpenChat, "T1", nullopt}}},
      {{"other://share", "orvane://send?id=T4", "orvane://CHAT?id=T5", "::::"}, {}},
  };
  for (const auto& c : cases) {
    LinkPlan plan = RouteLinks(c.urls, main);
    EXPECT_FALSE(plan.switchTo);
    EXPECT_EQ(plan.actions, c.want) << c.urls.front();
  }
  // No main account recorded: handled as in the main account.
  EXPECT_EQ(RouteLinks({"orvane://chat?id=T1"}, {false, nullopt}).actions,
            (std::vector<LinkAction>{{Kind::OpenChat, "T1"}}));
}

TEST(RouteLinks, OtherAccountRelaunchesIntoTheMainOneWithTheFirstChat) {
  AccountContext other{false, "main"};
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> chat;
  } cases[] = {
      {{"orvane://chat?id=T1", "orvane://chat?id=T2"}, "T1"},
      {{"orvane://share", "orvane://chat?x=1", "orvane://chat?id=T2"}, "T2"},
      {{"orvane://share"}, nullopt},
      {{"orvane://chat?id=", "orvane://chat?id=T2"}, ""},  // an empty value still counts
      {{"orvane://chat?id=T1&message=M%201"}, "T1|M 1"},  // opened there at that message
      {{}, nullopt},
  };
  for (const auto& c : cases) {
    LinkPlan plan = RouteLinks(c.urls, other);
    ASSERT_TRUE(plan.switchTo);
    EXPECT_EQ(*plan.switchTo, (SwitchAccount{"main", c.chat}));
    EXPECT_TRUE(plan.actions.empty());  // nothing is done in this process, share links included
  }
}

TEST(RouteActivity, Table) {
  using K = ActivityDecision::Kind;
  AccountContext main{true, "m"};
  AccountContext other{false, "m"};
  AccountContext orphan{false, nullopt};
  struct Case {
    std::optional<std::string> id;
    AccountContext account;
    bool ready;
    K kind;
    ChatToOpen target;
    std::optional<SwitchAccount> sw;
  } cases[] = {
      {"T1|M1", main, true, K::Open, {"T1", "M1"}, nullopt},
      {"MessageEntity/T1|M1", main, true, K::Open, {"T1", "M1"}, nullopt},
      {"T1", main, true, K::Open, {"T1", nullopt}, nullopt},
      {"T1|M1", main, false, K::Park, {"T1", "M1"}, nullopt},
      {"MessageEntity/", main, true, K::NotHandled, {}, nullopt},
      {nullopt, main, true, K::NotHandled, {}, nullopt},
      // Another account: the identifier travels unsplit, prefix removed.
      {"MessageEntity/T1|M1", other, true, K::SwitchAccount, {}, SwitchAccount{"m", "T1|M1"}},
      {"T1", orphan, true, K::Dropped, {}, nullopt},
  };
  for (const auto& c : cases) {
    ActivityDecision d = RouteActivity(c.id, c.account, c.ready);
    EXPECT_EQ(d.kind, c.kind) << c.id.value_or("(none)");
    EXPECT_EQ(d.target, c.target) << c.id.value_or("(none)");
    EXPECT_EQ(d.switchTo, c.sw) << c.id.value_or("(none)");
    EXPECT_EQ(d.handled(), c.kind != K::NotHandled);
  }
}

}  // namespace
}  // namespace app::shell
