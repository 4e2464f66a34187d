/*
 * Tests the value types and rules behind the message cells without building a widget. The palette
 * tests cover parsing of hex colours and the colours for light and dark. The layout tests cover
 * the equality and hash of Layout and of AttachmentsKey, which decide whether a cell can keep the
 * views it has. The last test covers the weak link from a cell to its delegate, using a recorder
 * that logs the calls it gets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/cells/message_cell_delegate.h"
#include "app/cells/message_layout.h"
#include "app/cells/palette.h"

namespace app::cells {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Colours are compared exactly, so the expected values are written as the same division by 255 the
// parser has to give: the digits 80 are 128, hence 128 / 255.0. Upper and lower case digits must
// give equal colours.
TEST(Palette, ColorsFromHexTakesOnlyNumberSignAndSixHexDigits) {
  struct Case {
    std::string text;
    std::optional<Rgba> color;
  };
  const std::vector<Case> cases = {
      {"#FF8000", Rgba{1, 128 / 255.0, 0, 1}},
      {"#aa00ff", Rgba{170 / 255.0, 0, 1, 1}},
      {"#AA00FF", Rgba{170 / 255.0, 0, 1, 1}},
      {"#000000", Rgba{0, 0, 0, 1}},
      {"red", std::nullopt},
      {"#00FF00FF", std::nullopt},  // nine characters
      {"#GG0000", std::nullopt},    // not base 16
      {"0070F6x", std::nullopt},    // no number sign
      {"#0070F", std::nullopt},
      {"#-00000", std::nullopt},    // a sign is not a digit
      {"#+12345", std::nullopt},
      {"# 12345", std::nullopt},
      {"#\xc3\xa9" "0000", std::nullopt},  // seven bytes, six characters
      {"", std::nullopt},
  };
  // Each text goes in as a list of one, so a rejected entry shows as an empty result and not as
  // some fallback colour.
  for (const auto& c : cases) {
    auto colors = colorsFromHex(std::vector<std::string>{c.text});
    if (c.color) {
      EXPECT_THAT(colors, ElementsAre(*c.color)) << c.text;
    } else {
      EXPECT_THAT(colors, IsEmpty()) << c.text;
    }
  }
  // In input order, skipped entries leaving no gap; none gives none.
  EXPECT_THAT(colorsFromHex(std::vector<std::string>{"#0000ff", "bad", "#ff0000"}),
              ElementsAre(Rgba{0, 0, 1, 1}, Rgba{1, 0, 0, 1}));
  // An absent list is accepted like an empty one, so callers need not check for it first.
  EXPECT_THAT(colorsFromHex(std::nullopt), IsEmpty());
}

TEST(Palette, BubbleAndNamedColoursFollowTheAppearance) {
  EXPECT_EQ(incomingBubbleColor(Appearance::dark), (Rgba{0.23, 0.23, 0.24, 1}));
  EXPECT_EQ(incomingBubbleColor(Appearance::light), (Rgba{0.91, 0.91, 0.92, 1}));
  EXPECT_EQ(outgoingBubbleColor(Appearance::light), namedColor(NamedColor::blue, Appearance::light));
  // Text stays readable on the window in both appearances: label and window
  // background sit at opposite ends.
  for (auto a : {Appearance::light, Appearance::dark}) {
    // Comparing the red channel is enough to catch a label and a background that end up on the
    // same side in one appearance.
    Rgba label = namedColor(NamedColor::label, a);
    Rgba window = namedColor(NamedColor::windowBackground, a);
    EXPECT_GT(std::abs(label.red - window.red), 0.8) << static_cast<int>(a);
    // The lesser labels are told apart by opacity, which must fall strictly from secondary to
    // tertiary to quaternary.
    EXPECT_GT(namedColor(NamedColor::secondaryLabel, a).alpha, namedColor(NamedColor::tertiaryLabel, a).alpha);
    EXPECT_GT(namedColor(NamedColor::tertiaryLabel, a).alpha, namedColor(NamedColor::quaternaryLabel, a).alpha);
  }
}

// A field left out of the comparison would let a changed layout pass as the old one, so a new
// field of Layout needs a row in this table too.
TEST(MessageLayout, EveryFieldTakesPartInEqualityAndHash) {
  Layout base;
  base.senderName = "Ann";
  base.maxWidth = 300;
  struct Case {
    const char* name;
    void (*edit)(Layout&);
  };
  // Each edit changes one field of the base. The real name set to an empty string must differ from
  // no real name at all, and a width of 301 must differ from 300.
  const std::vector<Case> cases = {
      {"showSenderName", [](Layout& l) { l.showSenderName = true; }},
      {"senderName", [](Layout& l) { l.senderName = "Bob"; }},
      {"senderRealName empty but present", [](Layout& l) { l.senderRealName = ""; }},
      {"showAvatar", [](Layout& l) { l.showAvatar = true; }},
      {"reserveAvatarSpace", [](Layout& l) { l.reserveAvatarSpace = true; }},
      {"avatarURL", [](Layout& l) { l.avatarURL = "u"; }},
      {"isFirstInGroup", [](Layout& l) { l.isFirstInGroup = true; }},
      {"isLastInGroup", [](Layout& l) { l.isLastInGroup = true; }},
      {"maxWidth", [](Layout& l) { l.maxWidth = 301; }},
      {"outgoingColors only", [](Layout& l) { l.outgoingColors = {Rgba{0, 0.44, 0.96, 1}}; }},
      {"showsEditHistory", [](Layout& l) { l.showsEditHistory = true; }},
  };
  // The set starts with the base's hash, so an insert fails when an edit leaves the hash unchanged
  // or gives the same hash as an earlier edit. This asks more than std::hash promises, since
  // unequal values may share a hash.
  std::unordered_set<size_t> hashes{std::hash<Layout>{}(base)};
  for (const auto& c : cases) {
    Layout changed = base;
    c.edit(changed);
    EXPECT_NE(changed, base) << c.name;
    EXPECT_TRUE(hashes.insert(std::hash<Layout>{}(changed)).second) << c.name;
  }
  Layout copy = base;
  EXPECT_EQ(copy, base);
  EXPECT_EQ(std::hash<Layout>{}(copy), std::hash<Layout>{}(base));
  // Colours compare element by element.
  Layout twoColours = base, otherOrder = base;
  // The same two colours in swapped order: a hash that combined the elements without regard to
  // position would give equal results here.
  twoColours.outgoingColors = {Rgba{1, 0, 0, 1}, Rgba{0, 0, 1, 1}};
  otherOrder.outgoingColors = {Rgba{0, 0, 1, 1}, Rgba{1, 0, 0, 1}};
  EXPECT_NE(twoColours, otherOrder);
  EXPECT_NE(std::hash<Layout>{}(twoColours), std::hash<Layout>{}(otherOrder));
}

// The key's width is the smaller of the layout width and 280, so 300 and 290 both become 280 while
// 250 stays 250.
TEST(MessageLayout, AttachmentsKeyWidthIsCappedAndComparedWithTheAttachments) {
  model::Attachment photo;
  photo.id = "a1";
  photo.width = 640;
  struct Case {
    double layoutWidth;
    double keyWidth;
  };
  for (auto c : std::vector<Case>{{300, 280}, {290, 280}, {250, 250}}) {
    EXPECT_EQ(AttachmentsKey("m1", {photo}, c.layoutWidth).maxWidth, c.keyWidth) << c.layoutWidth;
  }
  // 300 and 290 both give 280: the cell keeps its views; 250 builds them again.
  EXPECT_EQ(AttachmentsKey("m1", {photo}, 300), AttachmentsKey("m1", {photo}, 290));
  EXPECT_NE(AttachmentsKey("m1", {photo}, 300), AttachmentsKey("m1", {photo}, 250));
  // The same photo under another message ID is a different key, so a cell reused for another
  // message does not keep the old views.
  EXPECT_NE(AttachmentsKey("m1", {photo}, 300), AttachmentsKey("m2", {photo}, 300));
  model::Attachment bigger = photo;
  bigger.height = 480;
  EXPECT_NE(AttachmentsKey("m1", {photo}, 300), AttachmentsKey("m1", {bigger}, 300));
  // The number of attachments counts too: the same photo listed twice is not equal to it listed
  // once.
  EXPECT_NE(AttachmentsKey("m1", {photo}, 300), AttachmentsKey("m1", {photo, photo}, 300));
}

// Logs clicks and height changes in order, with the message ID; the other calls do nothing or
// return an empty menu.
struct RecordingDelegate : MessageCellDelegate {
  std::vector<std::string> calls;
  void messageClicked(const model::ChatMessage& m, Modifiers) override { calls.push_back("clicked " + m.id); }
  void showTapbackPicker(const model::ChatMessage&, Gtk::Widget&) override {}
  void showReactions(const model::ChatMessage&, Gtk::Widget&) override {}
  std::shared_ptr<Gio::MenuModel> contextMenu(const model::ChatMessage&, MessageCellView&) override { return {}; }
  std::shared_ptr<Gio::MenuModel> senderMenu(const model::ChatMessage&) override { return {}; }
  void showNotDeliveredAlert(const model::ChatMessage&) override {}
  void openAttachment(const model::Attachment&, const model::ChatMessage&, MessageCellView&) override {}
  void messageHeightChanged(const std::string& id) override { calls.push_back("height " + id); }
  void showRepliedMessage(const std::string&) override {}
  void toggleEditHistory(const std::string&) override {}
};

TEST(MessageCellDelegate, CellsHoldTheirDelegateWeakly) {
  WeakCellDelegate none;
  EXPECT_EQ(none.get(), nullptr);

  // Held by unique_ptr so the test can end the delegate's life at a chosen moment while the weak
  // handles still exist.
  auto delegate = std::make_unique<RecordingDelegate>();
  WeakCellDelegate held = delegate.get();
  WeakCellDelegate copy = held;
  ASSERT_EQ(held.get(), delegate.get());
  model::ChatMessage m;
  m.id = "m1";
  if (auto* d = held.get()) d->messageClicked(m, {.shift = true});
  EXPECT_THAT(delegate->calls, ElementsAre("clicked m1"));

  delegate.reset();  // the chat view goes: every report is dropped
  EXPECT_EQ(held.get(), nullptr);
  // The copy was made from the handle, not from the delegate, and must still become empty with it.
  EXPECT_FALSE(copy);
}

}  // namespace
}  // namespace app::cells
