/*
 * Pins the tile, row, deck and press rules to exact numbers, mostly through tables whose case name
 * is printed on failure. Attachments are built by small helpers that set just the fields a rule
 * reads. The deck tests chain the functions as a caller would: aspect, then card size, then deck
 * size. Placements are checked against a fixed 400 × 300 card, and each press case runs a new
 * TilePress through press, move and release.
 */
#include "app/cells/attachment_rules.h"

#include <gtest/gtest.h>

namespace app::cells {
namespace {

using Kind = model::Attachment::Kind;

// A size passed as nullopt stays absent, which lets the cases tell a missing size from a zero one.
model::Attachment Sized(Kind kind, std::optional<int64_t> w, std::optional<int64_t> h) {
  model::Attachment a;
  a.id = "a";
  a.kind = kind;
  a.width = w;
  a.height = h;
  return a;
}

TEST(AttachmentRules, PictureTileSizes) {
  struct Case {
    const char* name;
    model::Attachment attachment;
    double maxWidth;
    TileSize size;
  };
  // The first case scales by 0.28 to 280 × 28 and is then raised to 60 high. A sticker without a
  // size starts as 220 × 220 and scales by 140 / 220 to 140 × 140, so the fallback size goes
  // through the limits too.
  const Case cases[] = {
      {"wide: scaled, then raised to the minimum height", Sized(Kind::image, 1000, 100), 280, {280, 60}},
      {"tall: scaled to 320 high, then raised to the minimum width", Sized(Kind::image, 100, 1000), 280, {60, 320}},
      {"small: never enlarged, raised to 60", Sized(Kind::image, 50, 40), 280, {60, 60}},
      {"no size", Sized(Kind::image, std::nullopt, std::nullopt), 280, {220, 220}},
      {"zero height counts as unknown", Sized(Kind::video, 640, 0), 280, {220, 220}},
      {"sticker without a size", Sized(Kind::sticker, std::nullopt, std::nullopt), 280, {140, 140}},
      {"sticker 512 × 512 ignores the width limit", Sized(Kind::sticker, 512, 512), 1000, {140, 140}},
      {"narrow limit only", Sized(Kind::gif, 400, 200), 200, {200, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(pictureTileSize(c.attachment, c.maxWidth), c.size) << c.name;
}

TEST(AttachmentRules, RowTexts) {
  // Title and URL are optional separately, so the cases can walk the whole fallback: title, then
  // URL, then the kind's label.
  auto link = [](std::optional<std::string> title, std::optional<std::string> url) {
    model::Attachment a;
    a.kind = Kind::link;
    a.title = std::move(title);
    a.url = std::move(url);
    return a;
  };
  model::Attachment file;
  file.kind = Kind::file;
  model::Attachment namedAudio;
  namedAudio.kind = Kind::audio;
  namedAudio.filename = "memo.m4a";
  model::Attachment place;
  place.kind = Kind::location;
  place.location = model::Attachment::Location{1, 2, "Harbour", std::nullopt, std::nullopt};
  model::Attachment call;
  call.kind = Kind::call;
  struct Case {
    const char* name;
    model::Attachment attachment;
    AttachmentRowTexts texts;
  };
  // A URL that does not parse still serves as the title; only the subtitle is dropped. The
  // percent-encoded case guards the parse flags in urlHost, without which the host would come back
  // decoded.
  const Case cases[] = {
      {"link with neither title nor URL", link(std::nullopt, std::nullopt), {"Link", std::nullopt, "insert-link-symbolic"}},
      {"link whose URL does not parse", link(std::nullopt, "not a url"), {"not a url", std::nullopt, "insert-link-symbolic"}},
      {"link with title and URL", link("Story", "https://news.example.com/a?b"),
       {"Story", "news.example.com", "insert-link-symbolic"}},
      {"link host stays percent-encoded", link(std::nullopt, "https://b%C3%BCcher.example/"),
       {"https://b%C3%BCcher.example/", "b%C3%BCcher.example", "insert-link-symbolic"}},
      {"file without name", file, {"File", std::nullopt, ""}},
      {"audio with a file name", namedAudio, {"memo.m4a", std::nullopt, "audio-x-generic-symbolic"}},
      {"named place", place, {"Harbour", std::nullopt, "mark-location-symbolic"}},
      {"call without title", call, {"Call", std::nullopt, "call-start-symbolic"}},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentRowTexts(c.attachment), c.texts) << c.name;
}

TEST(AttachmentRules, FileIconType) {
  // With only two known types, "unknownext" is certain to miss and reach the MIME type fallback.
  auto registry = platform::mime::Registry::Parse("application/pdf pdf\nimage/png png\n");
  auto file = [](std::optional<std::string> name, std::optional<std::string> mime) {
    model::Attachment a;
    a.kind = Kind::file;
    a.filename = std::move(name);
    a.mimeType = std::move(mime);
    return a;
  };
  // The extension beats the differing MIME type, and matches although it is in capitals.
  EXPECT_EQ(fileIconType(file("Report.PDF", "image/png"), registry), "application/pdf");
  EXPECT_EQ(fileIconType(file("notes.unknownext", "image/png"), registry), "image/png");
  EXPECT_EQ(fileIconType(file("no-extension", std::nullopt), registry), "application/octet-stream");
  EXPECT_EQ(fileIconType(file(std::nullopt, std::nullopt), registry), "application/octet-stream");
  // The only dot is in the folder part, so it must not count as an extension and the MIME type is
  // used.
  EXPECT_EQ(fileIconType(file("dir.pdf/file", "image/png"), registry), "image/png");
}

TEST(AttachmentRules, StacksAndNouns) {
  auto list = [](std::initializer_list<Kind> kinds) {
    std::vector<model::Attachment> out;
    int i = 0;
    for (Kind k : kinds) {
      // Ids are the positions "0", "1" and so on, so the entries differ even when their kinds
      // repeat.
      model::Attachment a;
      a.id = std::to_string(i++);
      a.kind = k;
      out.push_back(a);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<model::Attachment> attachments;
    // The number of attachments expected to stack; 0 means no deck, and the title is then not
    // checked.
    size_t stacked;
    std::string title;
  };
  const Case cases[] = {
      {"image, video, image", list({Kind::image, Kind::video, Kind::image}), 3, "3 Items"},
      {"two videos", list({Kind::video, Kind::video}), 2, "2 Videos"},
      {"two images", list({Kind::image, Kind::image}), 2, "2 Photos"},
      {"an image and a file", list({Kind::image, Kind::file}), 0, ""},
      {"a GIF does not stack", list({Kind::image, Kind::gif, Kind::file, Kind::image}), 2, "2 Photos"},
  };
  for (const auto& c : cases) {
    auto stacked = stackedAttachments(c.attachments);
    EXPECT_EQ(stacked.size(), c.stacked) << c.name;
    // stackTitle is asked only about real stacks, because it would also name an empty list.
    if (!stacked.empty()) {
      EXPECT_EQ(stackTitle(stacked), c.title) << c.name;
    }
  }
}

TEST(AttachmentRules, DeckAspectAndSizes) {
  struct Case {
    const char* name;
    std::optional<int64_t> w, h;
    double aspect;
    double available;
    TileSize card;
    TileSize deck;
  };
  // With 400 available, the wide card is 400 − 52 = 348 wide and 348 ÷ 4/3 = 261 high, and the
  // deck adds 52 and 16 for 400 × 277. With 200 available and aspect 0.75, the card is 148 wide
  // and 197.33 high, rounded to 197.
  const Case cases[] = {
      {"wide first picture", 4000, 1000, 4.0 / 3, 500, {400, 300}, {452, 316}},
      {"wide, less room", 4000, 1000, 4.0 / 3, 400, {348, 261}, {400, 277}},
      {"tall first picture", 1000, 4000, 0.75, 500, {225, 300}, {277, 316}},
      {"no size", std::nullopt, std::nullopt, 0.75, 500, {225, 300}, {277, 316}},
      {"no size, less room", std::nullopt, 1000, 0.75, 200, {148, 197}, {200, 213}},
  };
  for (const auto& c : cases) {
    // The second picture is square, so an aspect taken from it, or averaged over both, would fail
    // the cases.
    std::vector<model::Attachment> list{Sized(Kind::image, c.w, c.h), Sized(Kind::image, 10, 10)};
    EXPECT_DOUBLE_EQ(deckAspect(list), c.aspect) << c.name;
    auto card = deckCardSize(deckAspect(list), c.available);
    EXPECT_EQ(card, c.card) << c.name;
    EXPECT_EQ(deckSize(card), c.deck) << c.name;
  }
}

TEST(AttachmentRules, CardPlacements) {
  const TileSize card{400, 300};
  // The resting centre of the front card: 400 / 2 + 26 and 300 / 2 + 8.
  const double cx = 226, cy = 158;
  // Next cards fan right, the fifth is transparent.
  EXPECT_EQ(placeCard(3, 1, 0, card), (CardPlacement{cx + 14, cy, -4.4, 0.9, 1, -2}));
  // Card 6 is five places ahead of card 1: the step is held at 4, which gives 4 × 7 = 28 to the
  // right, and the opacity drops to 0.
  EXPECT_EQ(placeCard(6, 1, 0, card).opacity, 0);
  EXPECT_EQ(placeCard(6, 1, 0, card).x, cx + 28);
  // The front card follows a pull to the left, but not to the right when a previous card exists.
  auto front = placeCard(1, 1, -30, card);
  EXPECT_DOUBLE_EQ(front.x, cx - 30);
  // The turn is −0.04 degrees for each pixel of offset, so −30 gives 1.2.
  EXPECT_DOUBLE_EQ(front.angle, 1.2);
  EXPECT_EQ(front.z, 0);
  EXPECT_EQ(placeCard(1, 1, 30, card).x, cx);
  // The first card has no previous one to bring back, so it follows a pull to the right.
  EXPECT_EQ(placeCard(0, 0, 30, card).x, cx + 30);
  // The previous card is pulled back over the left.
  auto pulled = placeCard(0, 1, 208, card);
  EXPECT_DOUBLE_EQ(pulled.x, cx - 7 - 208);
  // 208 is half of the card width plus 16, so the turn and the scale are halfway from their
  // resting values to 8 degrees and 0.97.
  EXPECT_DOUBLE_EQ(pulled.angle, 2.2 + (8 - 2.2) * 0.5);
  EXPECT_DOUBLE_EQ(pulled.scale, 0.95 + (0.97 - 0.95) * 0.5);
  EXPECT_EQ(pulled.z, -9999);
  // Passed cards: the last passed sits furthest left and lowest.
  auto last = placeCard(4, 5, 0, card), older = placeCard(2, 5, 0, card);
  // Card 4 is one behind card 5 and gets step min(5, 4) + 1 − 1 = 4; card 2 is three behind and
  // gets step 2.
  EXPECT_DOUBLE_EQ(last.x, cx - 7 * 4);
  EXPECT_DOUBLE_EQ(older.x, cx - 7 * 2);
  // The values are −9999 for card 4 and −9997 for card 2.
  EXPECT_LT(last.z, older.z);
  // Five places behind is transparent, the mirror of five places ahead.
  EXPECT_EQ(placeCard(0, 5, 0, card).opacity, 0);
}

TEST(AttachmentRules, PressSequences) {
  using O = TilePress::Outcome;
  const auto ctrl = Gdk::ModifierType::CONTROL_MASK;
  const auto none = kNoModifiers;
  struct Case {
    const char* name;
    Gdk::ModifierType state;
    double dx, dy;
    // What move returns for the first movement, and what the release after it returns.
    O moved, released;
  };
  const Case cases[] = {
      {"click", none, 0, 0, O::none, O::open},
      {"exactly 4 px is still a click", none, 4, 0, O::none, O::open},
      {"3 × 3 diagonal (4.24 px) drags", none, 3, 3, O::drag, O::none},
      {"Ctrl with a long drag selects", ctrl, 200, 50, O::none, O::select},
      {"Shift click selects", Gdk::ModifierType::SHIFT_MASK, 0, 0, O::none, O::select},
      {"Alt is not kept", Gdk::ModifierType::ALT_MASK, 0, 0, O::none, O::open},
  };
  for (const auto& c : cases) {
    TilePress p;
    // Starting at (10, 10) instead of the origin shows that the distance is measured from the
    // press point.
    p.press(10, 10, c.state);
    EXPECT_EQ(p.move(10 + c.dx, 10 + c.dy), c.moved) << c.name;
    if (c.moved == O::drag) {
      // Twice the distance is also beyond 4 px, so only the ended press can explain the none.
      EXPECT_EQ(p.move(10 + 2 * c.dx, 10 + 2 * c.dy), O::none) << c.name;  // a drag starts once
    }
    EXPECT_EQ(p.release(), c.released) << c.name;
    // The first release, or the drag before it, ended the press, so a second release must not open
    // or select again.
    EXPECT_EQ(p.release(), O::none) << c.name;
  }
}

}  // namespace
}  // namespace app::cells
