#include "app/compose/drafts.h"

#include <gtest/gtest.h>

#include <memory>

namespace app::compose {
namespace {

ComposerText DraftOf(std::string s) { return {std::move(s), {}}; }

// Saving follows the composer: text (with its mentions) is kept, an empty
// composer drops the draft, and threads do not share drafts.
TEST(Drafts, SaveKeepsTextAndMentionsAndEmptyDrops) {
  Drafts drafts;
  ComposerText withMention{"hi @Ana", {{3, 4, std::string("u1")}}};
  drafts.save("A", withMention);
  drafts.save("B", DraftOf("other"));
  EXPECT_EQ(drafts.find("A"), withMention);
  EXPECT_EQ(drafts.find("B"), DraftOf("other"));
  EXPECT_EQ(drafts.find("C"), std::nullopt);

  drafts.save("A", DraftOf("changed"));
  EXPECT_EQ(drafts.find("A"), DraftOf("changed"));
  drafts.save("A", DraftOf(""));
  EXPECT_EQ(drafts.find("A"), std::nullopt);
  // An empty text with leftover mentions is still an empty composer.
  drafts.save("B", {"", {{0, 1, std::nullopt}}});
  EXPECT_EQ(drafts.find("B"), std::nullopt);
  EXPECT_EQ(drafts.size(), 0u);
}

// The fault this registry mends: a draft typed in a pane that goes (a closed
// chat window) survives for every other pane of the account, until log-out.
TEST(Drafts, OutliveThePaneAndEndAtLogOut) {
  Drafts drafts;
  struct Pane {
    Drafts& shared;
    std::string shown;
    void close(const std::string& typed) { shared.save(shown, DraftOf(typed)); }
  };
  {
    auto chatWindow = std::make_unique<Pane>(Pane{drafts, "T"});
    chatWindow->close("half a sentence");
  }
  Pane mainWindow{drafts, "T"};
  EXPECT_EQ(mainWindow.shared.find("T"), DraftOf("half a sentence"));

  drafts.save("U", DraftOf("more"));
  drafts.clear();
  EXPECT_EQ(drafts.find("T"), std::nullopt);
  EXPECT_EQ(drafts.find("U"), std::nullopt);
  EXPECT_EQ(drafts.size(), 0u);
}

}  // namespace
}  // namespace app::compose
