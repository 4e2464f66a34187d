#include "app/shell/log_out.h"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

TEST(LogOut, AccountMovedToAfterwards) {
  std::vector<AccountEntry> three{{"a", "Ana"}, {"b", "Bo"}, {"c", "Cy"}};
  struct Case {
    const char* what;
    std::vector<AccountEntry> signedIn;
    std::string active;
    std::optional<std::string> main;
    std::optional<std::string> want;
  } cases[] = {
      {"only account", {{"a", "Ana"}}, "a", "a", std::nullopt},
      {"none signed in", {}, "a", std::nullopt, std::nullopt},
      {"first other without main", three, "a", std::nullopt, "b"},
      {"main preferred over earlier ones", three, "a", "c", "c"},
      {"main is the active one", three, "b", "b", "a"},
      {"main names no signed-in account", three, "c", "zz", "a"},
  };
  for (const auto& c : cases) {
    auto got = AccountAfterLogOut(c.signedIn, c.active, c.main);
    EXPECT_EQ(got ? std::optional<std::string>(got->key) : std::nullopt, c.want) << c.what;
  }
}

TEST(LogOut, AlertTexts) {
  const std::string base =
      "The account and its chats are removed from this computer. To use it again, add it with File \u203a Add Account\u2026, "
      "then restore your encrypted chats with your PIN.";
  struct Case {
    std::optional<std::string> account;
    std::optional<AccountEntry> next;
    LogOutAlert want;
  } cases[] = {
      {"Ana", std::nullopt, {"Log out of Ana?", base}},
      {std::nullopt, std::nullopt, {"Log out of Zedadorad?", base}},
      {"Ana", AccountEntry{"b", "Bo"}, {"Log out of Ana?", base + "\n\nZedadorad then switches to Bo."}},
      // An account without a name is switched to without being named.
      {"Ana", AccountEntry{"b", std::nullopt}, {"Log out of Ana?", base}},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeLogOutAlert(c.account, c.next), c.want) << c.want.informative;
}

TEST(LogOut, SwitchAccountTarget) {
  std::vector<AccountEntry> signedIn{{"", "First"}, {"a1b2c3d4", "Ana"}, {"0f0f0f0f", std::nullopt}};
  struct Case {
    const char* requested;
    const char* active;
    std::optional<std::string> want;
  } cases[] = {
      {"a1b2c3d4", "", "a1b2c3d4"},
      {"", "a1b2c3d4", ""},  // the first account's key is ""
      {"0f0f0f0f", "", "0f0f0f0f"},
      {"a1b2c3d4", "a1b2c3d4", std::nullopt},  // already active
      {"deadbeef", "", std::nullopt},          // well formed, but no signed-in account
      {"../x", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SwitchAccountTarget(c.requested, c.active, signedIn), c.want) << c.requested;
}

}  // namespace
}  // namespace app::shell
