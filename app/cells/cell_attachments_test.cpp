/*
 * Runs messages through the same chain a cell uses: preview, remaining attachments, stack items,
 * then the bubble rule. One table holds the message and the expected result of each stage, so a
 * wrong preview also shows up in the stages that depend on it. Att and Msg build the input, and
 * Shape reduces the output to kinds and IDs.
 */
#include "app/cells/cell_attachments.h"

#include <gtest/gtest.h>

namespace app::cells {
namespace {

using Kind = model::Attachment::Kind;
using Item = StackItem::Kind;

// Fills the record that goes with the kind, because stackItems makes a place or call card only
// when that record is present. Cases about missing records reset it afterwards.
model::Attachment Att(std::string id, Kind kind) {
  model::Attachment a;
  a.id = std::move(id);
  a.kind = kind;
  if (kind == Kind::location) a.location = model::Attachment::Location{1, 2, "Pier", std::nullopt, std::nullopt};
  if (kind == Kind::call) a.call = model::Attachment::Call{};
  if (kind == Kind::link) {
    a.url = "https://news.example.org/a";
    a.title = "News";
  }
  return a;
}

model::ChatMessage Msg(std::string text, std::vector<model::Attachment> attachments, bool unsent = false) {
  model::ChatMessage m;
  m.id = "m1";
  m.text = std::move(text);
  m.attachments = std::move(attachments);
  m.isUnsent = unsent;
  return m;
}

// The kinds and attachment IDs of the stack's views.
std::vector<std::pair<Item, std::vector<std::string>>> Shape(const std::vector<StackItem>& items) {
  // Keeping just kinds and IDs lets the table state its expected stacks without spelling out whole
  // attachments, while order and grouping are still compared.
  std::vector<std::pair<Item, std::vector<std::string>>> out;
  for (const auto& i : items) {
    std::vector<std::string> ids;
    for (const auto& a : i.attachments) ids.push_back(a.id);
    out.emplace_back(i.kind, ids);
  }
  return out;
}

TEST(CellAttachments, PreviewStackAndBubble) {
  LinkRules rules;
  auto bareLocation = Att("loc", Kind::location);
  auto emptyCall = Att("c0", Kind::call);
  emptyCall.call.reset();
  struct Case {
    const char* name;
    model::ChatMessage message;
    bool hasPreview;
    bool isMap;
    std::vector<std::pair<Item, std::vector<std::string>>> shape;
    bool bubbleHidden;
  };
  const Case cases[] = {
      {"a text that is only a URL with its link attachment", Msg(" https://news.example.org/a ", {Att("l", Kind::link)}),
       true, false, {}, true},
      {"a URL with more words keeps the bubble", Msg("look https://news.example.org/a", {}), true, false, {}, false},
      {"three pictures then a file", Msg("", {Att("p1", Kind::image), Att("p2", Kind::video), Att("p3", Kind::image),
                                               Att("f", Kind::file)}),
       false, false, {{Item::photoStack, {"p1", "p2", "p3"}}, {Item::tile, {"f"}}}, true},
      {"picture, picture, file, picture", Msg("hi", {Att("p1", Kind::image), Att("p2", Kind::image),
                                                     Att("f", Kind::file), Att("p3", Kind::image)}),
       false, false, {{Item::photoStack, {"p1", "p2", "p3"}}, {Item::tile, {"f"}}}, false},
      {"one picture is a tile", Msg("", {Att("p1", Kind::image), Att("g", Kind::gif)}), false, false,
       {{Item::tile, {"p1"}}, {Item::tile, {"g"}}}, true},
      {"a place with a maps URL in the text: the card only", Msg("https://maps.example.com/?q=1,2", {Att("loc", Kind::location)}),
       true, true, {}, true},
      {"a place without a map preview", Msg("see you", {Att("loc", Kind::location), Att("c", Kind::call)}), false,
       false, {{Item::location, {"loc"}}, {Item::call, {"c"}}}, false},
      {"records missing: tiles", Msg("", {[] { auto a = Att("loc", Kind::location); a.location.reset(); return a; }(),
                                          emptyCall}),
       false, false, {{Item::tile, {"loc"}}, {Item::tile, {"c0"}}}, true},
      {"a poll adds nothing", Msg("Lunch?", {Att("poll", Kind::poll)}), false, false, {}, false},
      {"unsent: nothing", Msg("https://news.example.org/a", {Att("p1", Kind::image), Att("p2", Kind::image)}, true),
       false, false, {}, false},
  };
  // The preview is computed once and passed on to both later stages. For the maps URL with a
  // place, isMap is true, so the location is filtered out, the stack is empty and the bare link
  // hides the bubble. The unsent message has no preview and still has text, so its bubble stays.
  for (const auto& c : cases) {
    CellPreview p = cellPreview(c.message, rules);
    EXPECT_EQ(p.source.has_value(), c.hasPreview) << c.name;
    EXPECT_EQ(p.isMap, c.isMap) << c.name;
    EXPECT_EQ(Shape(stackItems(shownAttachments(c.message, p))), c.shape) << c.name;
    EXPECT_EQ(bubbleGivesWayToCard(c.message.text, p), c.bubbleHidden) << c.name;
  }
  // One width on either side of the 300 cap: 420 is cut to 300, 250 passes unchanged.
  EXPECT_EQ(linkCardWidth(420), 300);
  EXPECT_EQ(linkCardWidth(250), 250);
}

}  // namespace
}  // namespace app::cells
