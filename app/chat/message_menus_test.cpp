/*
 * Checks the menus mostly through tables of messages and expected titles, with "-" marking a
 * separator, so that both the choice of items and their order are compared. With adds attachments
 * to a message from the test support, and Titles flattens the built items for comparison. The
 * right-click and quick-reaction rules are checked the same way, on plain values.
 */
#include "app/chat/message_menus.h"

#include <gtest/gtest.h>

#include "app/chat/chat_test_support.h"
#include "app/chat/link_rules.h"

namespace app::chat {
namespace {

using model::Attachment;
using model::ChatMessage;
using testing::kT0;

// Takes the message by value and returns the extended copy, so a fixture can be the base of
// several others without changing.
ChatMessage With(ChatMessage m, std::vector<Attachment::Kind> kinds) {
  for (auto k : kinds) {
    Attachment a;
    a.id = "a" + std::to_string(m.attachments.size());
    a.kind = k;
    if (k == Attachment::Kind::link) a.url = "https://example.test/" + a.id;
    m.attachments.push_back(a);
  }
  return m;
}

std::vector<std::string> Titles(const std::vector<MessageMenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.isSeparator() ? "-" : i.title);
  return out;
}

TEST(MessageMenus, SelectionMenu) {
  using K = Attachment::Kind;
  ChatMessage mine = testing::Mine("a", kT0);
  ChatMessage theirs = testing::Text("b", "ann", kT0);
  ChatMessage picture = With(testing::Mine("p", kT0), {K::image});
  // Without text the message adds no Copy item, so the case shows the picture items alone.
  picture.text.clear();
  ChatMessage sticker = With(testing::Mine("s", kT0), {K::sticker});
  sticker.text.clear();
  // Keeps its text, which is why the link cases still expect Copy. The selection menu has no item
  // for links.
  ChatMessage link = With(testing::Text("l", "ann", kT0), {K::link});
  ChatMessage pinned = mine;
  pinned.isPinned = true;
  // Someone else's message, so the case with all pinned also expects no Unsend.
  ChatMessage pinned2 = theirs;
  pinned2.isPinned = true;
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::vector<std::string> want;
  } cases[] = {
      {"own texts", {mine, mine}, {"Copy", "Pin Messages", "-", "Unsend"}},
      {"someone else's among them: no Unsend", {mine, theirs}, {"Copy", "Pin Messages"}},
      {"two images", {picture, With(picture, {})}, {"Copy Images", "Save to Downloads", "Pin Messages", "-", "Unsend"}},
      {"one sticker, one text", {sticker, mine}, {"Copy", "Copy Image", "Save to Downloads", "Pin Messages", "-", "Unsend"}},
      {"a link only: nothing to save", {link, theirs}, {"Copy", "Pin Messages"}},
      {"all pinned", {pinned, pinned2}, {"Copy", "Unpin Messages"}},
      {"one not pinned", {pinned, theirs}, {"Copy", "Pin Messages"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Titles(selectionMenuItems(c.messages)), c.want) << c.name;
  // The tables compare titles only; the first and last items are compared whole to cover the
  // actions and shortcuts too.
  auto items = selectionMenuItems({mine, mine});
  EXPECT_EQ(items.front(), (MessageMenuItem{"Copy", "chat.copySelected", "<Control>c"}));
  EXPECT_EQ(items.back(), (MessageMenuItem{"Unsend", "chat.unsendSelected", "<Control>BackSpace"}));
}

TEST(MessageMenus, MessageMenu) {
  using K = Attachment::Kind;
  ChatMessage failed = testing::Mine("f", kT0, ChatMessage::Status::failed);
  ChatMessage photo = With(testing::Text("p", "ann", kT0), {K::image, K::gif});
  photo.text.clear();
  // The two attachments get the URLs ending in "a0" and "a1", so they count as two links.
  ChatMessage links = With(testing::Text("l", "ann", kT0), {K::link, K::link});
  ChatMessage oneLink = With(testing::Text("l", "ann", kT0), {K::link});
  ChatMessage sameLinkTwice = oneLink;
  // A copy of the same attachment, URL included: two attachments but one link, hence the singular
  // title.
  sameLinkTwice.attachments.push_back(sameLinkTwice.attachments.front());
  ChatMessage notWeb = oneLink;
  // Still a link attachment, but its scheme keeps it out of messageLinks, so no link item appears.
  notWeb.attachments.front().url = "ftp://example.test/x";
  ChatMessage pinned = testing::Text("t", "ann", kT0);
  pinned.isPinned = true;
  // The service's redirector around the link the message also holds: one link once unwrapped.
  ChatMessage wrapped = With(oneLink, {K::link});
  wrapped.attachments.back().url = "https://l.duduvuzi.com/l.php?u=https%3A%2F%2Fexample.test%2Fa0&h=x";
  struct Case {
    const char* name;
    ChatMessage message;
    std::vector<std::string> want;
  } cases[] = {
      {"own text", testing::Mine("m", kT0), {"Reply", "Pin Message", "Copy", "Edit", "-", "Unsend"}},
      {"own failed: no Edit", failed, {"Reply", "Pin Message", "Copy", "-", "Unsend"}},
      {"their pictures", photo, {"Reply", "Pin Message", "Copy Images", "Save to Downloads"}},
      {"two links", links, {"Reply", "Pin Message", "Copy", "Copy Links"}},
      {"one link", oneLink, {"Reply", "Pin Message", "Copy", "Copy Link"}},
      {"the same link twice", sameLinkTwice, {"Reply", "Pin Message", "Copy", "Copy Link"}},
      {"a link and the same link redirected", wrapped, {"Reply", "Pin Message", "Copy", "Copy Link"}},
      {"a link that is not http", notWeb, {"Reply", "Pin Message", "Copy"}},
      {"pinned", pinned, {"Reply", "Unpin Message", "Copy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Titles(messageMenuItems(c.message, kDefaultWebDomains)), c.want) << c.name;

  // Pending and unsent messages have no menu at all, while a failed one keeps its menu, so the
  // user can still reach Unsend.
  ChatMessage pending = testing::Mine("p", kT0, ChatMessage::Status::pending);
  ChatMessage unsent = testing::Mine("u", kT0);
  unsent.isUnsent = true;
  EXPECT_FALSE(hasMessageMenu(pending));
  EXPECT_FALSE(hasMessageMenu(unsent));
  EXPECT_TRUE(hasMessageMenu(failed));
}

TEST(MessageMenus, RightClickChoosesTheMenu) {
  struct Case {
    const char* name;
    std::set<std::string> selected;
    size_t loaded;
    std::string clicked;
    ContextMenuChoice want;
  } cases[] = {
      {"outside a selection of several: selected alone", {"a", "b"}, 2, "c", {"c", false}},
      {"one of two selected: the selection's menu", {"a", "b"}, 2, "a", {std::nullopt, true}},
      {"one selected, another clicked: its own menu", {"a"}, 1, "c", {std::nullopt, false}},
      {"nothing selected", {}, 0, "c", {std::nullopt, false}},
      {"two selected, one not loaded any more", {"a", "gone"}, 1, "a", {std::nullopt, false}},
  };
  // The loaded count is given apart from the selected IDs. In the last case two IDs are selected
  // but only one is loaded, so the clicked message gets its own menu and nothing is reselected.
  for (const auto& c : cases) EXPECT_EQ(contextMenuChoice(c.selected, c.loaded, c.clicked), c.want) << c.name;
}

TEST(MessageMenus, QuickReactions) {
  ChatMessage m = testing::Text("m", "ann", kT0);
  // Two senders with different emoji, so a lookup that ignored the sender would return the first
  // one and fail for "me".
  m.reactions = {{"ann", "👍", std::nullopt}, {"me", "😮", std::nullopt}};
  EXPECT_EQ(ownReaction(m, "me"), "😮");
  EXPECT_EQ(ownReaction(m, "bob"), std::nullopt);
  // Without an account ID no reaction can be the user's own, whatever the message holds.
  EXPECT_EQ(ownReaction(m, std::nullopt), std::nullopt);
  struct Case {
    std::optional<std::string> own;
    std::string picked, want;
  } cases[] = {
      {std::nullopt, "👍", "👍"},  // none yet: adds
      {"😮", "😮", ""},            // the same again: removes
      {"😮", "👍", "👍"},          // another: replaces
  };
  // The empty text expected in the second case is what removes a reaction; the other two send the
  // picked emoji unchanged.
  for (const auto& c : cases) EXPECT_EQ(quickReactionToSend(c.own, c.picked), c.want) << c.picked;
}

}  // namespace
}  // namespace app::chat
