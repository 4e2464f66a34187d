/*
 * Checks the sender menu's data and the reaction list, built from hand-made messages and people.
 * The menu is tried with four contact states, the profile address with origins and IDs that must
 * pass or be refused, and the reactions with a lookup that knows two people. Everything is
 * compared as plain values, without a window.
 */
#include "app/chat/sender_menu.h"

#include <gtest/gtest.h>

#include "app/chat/chat_test_support.h"
#include "app/chat/message_menus.h"

namespace app::chat {
namespace {

using testing::kT0;

TEST(SenderMenu, TheContactItemAsATable) {
  struct Case {
    SenderContact contact;
    const char* item;
  } cases[] = {
      {{true, false, false}, "Show Contact Card"},   // access not asked yet
      {{false, false, true}, "Show Contact Card"},   // a contact names the user ID
      {{false, true, false}, "Show Contact Card"},   // still reading the contacts
      {{false, false, false}, "Add to Contacts"},    // refused, or nobody found
  };
  for (const auto& c : cases) {
    auto items = senderMenuItems(c.contact);
    std::vector<std::string> titles;
    // A separator has no title to show, so it is written as a dash; comparing the whole list then
    // covers order as well as content.
    for (const auto& i : items) titles.push_back(i.action.empty() ? "-" : i.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Message", "View Profile", c.item, "-", "Block\u2026"}));
    // An item without an action must have no icon, and one with an action must have one.
    for (const auto& i : items) EXPECT_EQ(i.action.empty(), i.icon.empty()) << i.title;
  }
}

TEST(SenderMenu, SenderAndProfile) {
  model::ChatMessage m = testing::Text("m1", "ann", kT0);
  model::Participant ann = testing::Person("ann");
  ann.name = "Annie";  // a nickname
  ann.realName = "Ann Smith";
  ann.avatarURL = "https://pics.test/ann";
  EXPECT_EQ(senderOf(m, ann), (Sender{"ann", "Annie", "Ann Smith", "https://pics.test/ann", "m1"}));
  // Without a participant, both IDs still come from the message, and the real name and picture
  // stay empty.
  EXPECT_EQ(senderOf(m, std::nullopt), (Sender{"ann", "Unknown", std::nullopt, std::nullopt, "m1"}));

  // An origin with a trailing slash must give the same address as one without. The ID "a b/c"
  // becomes a%20b%2Fc, so neither the space nor the slash splits the path. The refused rows have
  // an empty ID, the wrong scheme or no host, or don't parse at all.
  struct Case {
    const char* origin;
    const char* id;
    std::optional<std::string> want;
  } cases[] = {
      {"https://www.duduvuzi.com", "100004", "https://www.duduvuzi.com/100004"},
      {"https://www.duduvuzi.com/", "100004", "https://www.duduvuzi.com/100004"},
      // One path segment, whatever the ID holds.
      {"https://www.duduvuzi.com", "../admin?x=1#y", "https://www.duduvuzi.com/..%2Fadmin%3Fx%3D1%23y"},
      {"https://www.duduvuzi.com", "", std::nullopt},
      {"https://www.duduvuzi.com", "a b/c", "https://www.duduvuzi.com/a%20b%2Fc"},
      {"http://127.0.0.1:8080", "u1", "http://127.0.0.1:8080/u1"},
      // Only http or https with a host.
      {"javascript:alert(1)", "1", std::nullopt},
      {"javascript:alert(1)//", "x", std::nullopt},
      {"file:///etc", "passwd", std::nullopt},
      {"file://", "etc", std::nullopt},
      {"https://", "x", std::nullopt},
      {"not a url", "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(profileURL(c.origin, c.id), c.want) << c.origin << " " << c.id;
}

TEST(ReactionList, EntriesAsATable) {
  model::Account me{"me", "Me", std::string("https://pics.test/account")};
  model::Participant ann = testing::Person("ann");
  ann.avatarURL = "https://pics.test/ann";
  model::Participant self = testing::Person("me");  // no picture of its own
  // The people are captured by reference, so a change made to self later shows in the next lookup;
  // the picture check further down needs that.
  auto lookup = [&](const std::string& id) -> std::optional<model::Participant> {
    if (id == "ann") return ann;
    if (id == "me") return self;
    return std::nullopt;
  };
  model::ChatMessage m = testing::Text("m1", "ann", kT0);
  m.reactions = {{"me", "\u2764\uFE0F", 1'700'000'000'123},
                 {"ann", "\U0001F44D", std::nullopt},
                 {"gone", "\U0001F62E", 1'700'000'001'000}};
  // Entries follow the order of the reactions. The ID me matches the account and reads You, ann
  // comes from the lookup, and gone is in neither, which leaves Unknown with no picture. A
  // reaction without a time keeps none.
  auto entries = reactionEntries(m, me, lookup);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (ReactionEntry{"\u2764\uFE0F", "You", "https://pics.test/account", 1'700'000'000'123}));
  EXPECT_EQ(entries[1], (ReactionEntry{"\U0001F44D", ann.name, "https://pics.test/ann", std::nullopt}));
  EXPECT_EQ(entries[2], (ReactionEntry{"\U0001F62E", "Unknown", std::nullopt, 1'700'000'001'000}));
  // The participant's own picture wins over the account's; without an account the user is a participant.
  self.avatarURL = "https://pics.test/me";
  EXPECT_EQ(reactionEntries(m, me, lookup)[0].avatarURL, "https://pics.test/me");
  EXPECT_EQ(reactionEntries(m, std::nullopt, lookup)[0].name, self.name);
  m.reactions.clear();
  EXPECT_TRUE(reactionEntries(m, me, lookup).empty());
}

}  // namespace
}  // namespace app::chat
