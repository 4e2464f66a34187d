/*
 * Builds card rows and comma-separated lists in memory and compares what the attachment functions
 * make of them with expected values. The card tests go through one builder, which sets a default
 * attachment ID, then lets a lambda overwrite fields and adds a call to action when a type is
 * given. Most inputs sit in case tables whose name or type is printed when a check fails. The
 * tests share no state, so they can run in any order.
 */
#include "core/attachments.h"

#include <gtest/gtest.h>

#include "parlox/table/table.h"

namespace core {
namespace {

using parlox::table::KSInsertAttachmentCta;
using parlox::table::KSInsertXmaAttachment;
using parlox::table::WrappedXMA;

// Makes a card whose CTA pointer stays null unless ctaType is given, and fillCTA is skipped in
// that case too. Tests use this to tell a card without a call to action from one whose type does
// not match.
WrappedXMA Card(std::function<void(KSInsertXmaAttachment&)> fill, std::optional<std::string> ctaType = std::nullopt,
                std::function<void(KSInsertAttachmentCta&)> fillCTA = {}) {
  WrappedXMA w;
  w.KSInsertXmaAttachment = std::make_shared<KSInsertXmaAttachment>();
  w.KSInsertXmaAttachment->AttachmentDvid = "x1";
  // Runs after the default ID is set, so a test can replace or clear "x1".
  if (fill) fill(*w.KSInsertXmaAttachment);
  if (ctaType) {
    w.CTA = std::make_shared<KSInsertAttachmentCta>();
    w.CTA->Type_ = *ctaType;
    if (fillCTA) fillCTA(*w.CTA);
  }
  return w;
}

TEST(Attachments, MediaKindsAndURLs) {
  for (auto [type, kind] : std::vector<std::pair<int64_t, std::string>>{
           {1, "sticker"}, {10, "sticker"}, {15, "sticker"}, {2, "image"}, {8, "image"}, {3, "gif"}, {4, "video"},
           {9, "video"}, {5, "audio"}, {12, "audio"}, {7, "file"}, {0, "file"}}) {
    EXPECT_EQ(mediaKind(type), kind) << type;
  }
  // An empty playable URL makes url fall back to the preview, so both fields hold the same
  // address.
  auto a = mediaAttachment("a1", 2, "", "http://preview", 10, 20, "f.jpg", "image/jpeg");
  EXPECT_EQ(a.url, "http://preview");  // no playable URL
  EXPECT_EQ(a.previewURL, "http://preview");
  a = mediaAttachment("a1", 4, "http://play", "http://preview", 0, 0, "", "");
  EXPECT_EQ(a.url, "http://play");
}

TEST(Attachments, CallCards) {
  struct Case {
    std::string type;
    bool video;
    std::string outcome, durationText;
  };
  for (const auto& c : std::vector<Case>{{"xma_rtc_missed_video", true, "missed", ""},
                                         {"xma_rtc_ended_audio", false, "ended", "3 min"},
                                         {"xma_rtc_video", true, "ended", "3 min"}}) {
    // Each card carries the same subtitle, so the differences in durationText come from the type
    // alone: the missed call drops "3 min" and the other two keep it. A type that names neither
    // outcome, xma_rtc_video, counts as ended.
    auto call = callFromXMA(Card([](auto& x) { x.SubtitleText = "3 min"; }, c.type));
    ASSERT_TRUE(call) << c.type;
    EXPECT_EQ(call->isVideo, c.video) << c.type;
    EXPECT_EQ(call->outcome, c.outcome) << c.type;
    EXPECT_EQ(call->durationText, c.durationText) << c.type;
    // The card gives its duration as text, which is not turned into a number: "3 min" leaves
    // duration at 0.
    EXPECT_EQ(call->duration, 0);
  }
  EXPECT_FALSE(callFromXMA(Card({}, "xma_web_url")));
  EXPECT_FALSE(callFromXMA(Card({})));  // no call to action
}

TEST(Attachments, LinkCards) {
  struct Case {
    const char* name;
    std::function<void(KSInsertXmaAttachment&)> fill;
    std::optional<std::string> cta;
    std::string url, title, subtitle, source, preview;
  };
  for (const auto& c : std::vector<Case>{
           {"subtitle only", [](auto& x) { x.SubtitleText = "Sub"; }, std::nullopt, "", "Sub", "", "", ""},
           {"title and subtitle",
            [](auto& x) {
              x.TitleText = "T";
              x.SubtitleText = "Sub";
              // With no PreviewUrl or SourceText on the card, the expected preview comes from
              // ImageUrl and the expected source from AttributionAppName.
              x.ActionUrl = "http://a";
              x.ImageUrl = "http://img";
              x.AttributionAppName = "App";
            },
            std::nullopt, "http://a", "T", "Sub", "App", "http://img"},
           {"description wins",
            [](auto& x) {
              x.TitleText = "T";
              x.SubtitleText = "Sub";
              // The description takes the subtitle's place and PreviewUrl wins over ImageUrl. By
              // contrast, a card with a subtitle and no title shows the subtitle as its title and
              // leaves the subtitle empty.
              x.DescriptionText = "D";
              x.SourceText = "S";
              x.PreviewUrl = "http://p";
              x.ImageUrl = "http://img";
            },
            std::nullopt, "", "T", "D", "S", "http://p"},
           {"native URL of the call to action", {}, "xma_web_url", "native://x", "", "", "", ""},
       }) {
    auto a = linkFromXMA(Card(c.fill, c.cta, [](auto& cta) { cta.NativeUrl = "native://x"; }));
    EXPECT_EQ(a.kind, "link") << c.name;
    EXPECT_EQ(a.id, "x1") << c.name;
    EXPECT_EQ(a.url, c.url) << c.name;
    EXPECT_EQ(a.title, c.title) << c.name;
    EXPECT_EQ(a.subtitle, c.subtitle) << c.name;
    EXPECT_EQ(a.source, c.source) << c.name;
    EXPECT_EQ(a.previewURL, c.preview) << c.name;
  }
}

TEST(Attachments, PollCards) {
  auto card = Card(
      [](auto& x) {
        // Clears Card's default "x1", so the expected ID 77 can only come from TargetId.
        x.AttachmentDvid = "";
        x.TargetId = 77;
        x.TitleText = "Title question";
        x.ListItemsSecondaryDescriptionText = "+12 more";
        x.ListItemId1 = 1;
        x.ListItemTitleText1 = "Red";
        x.ListItemTotalCount1 = 2;
        x.ListItemProgressBarFilledPercentage1 = 66;
        // The blank entry between the commas is dropped and the spaces around the others are
        // trimmed, which leaves two voters from three entries.
        x.ListItemContactUrlList1 = "http://a.jpg, , http://b.jpg ";
        x.ListItemId2 = 2;
        x.ListItemTitleText2 = "";  // no title: no option
      },
      "xma_poll_details", [](auto& cta) { cta.Title = "Vote"; });
  auto poll = pollFromXMA(card);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->id, "77");  // the card's target: the call to action has none
  EXPECT_EQ(poll->question, "Title question");
  EXPECT_EQ(poll->moreCount, 12);
  EXPECT_EQ(poll->buttonTitle, "Vote");
  // Stops the test here on a wrong count, because the lines below index into options.
  ASSERT_EQ(poll->options.size(), 1u);
  EXPECT_EQ(poll->options[0].id, "1");
  EXPECT_EQ(poll->options[0].voteCount, 2);
  EXPECT_EQ(poll->options[0].percent, 66);
  ASSERT_EQ(poll->options[0].voters.size(), 2u);
  EXPECT_EQ(poll->options[0].voters[1].avatarURL, "http://b.jpg");

  EXPECT_FALSE(pollFromXMA(Card({}, "xma_poll")));  // no trailing underscore
  EXPECT_FALSE(pollFromXMA(Card([](auto& x) { x.AttachmentDvid = "abc"; }, "xma_poll_x")));  // no poll ID
  // With no TargetId set, a numeric attachment ID serves as the poll ID; "abc" above does not
  // qualify.
  EXPECT_EQ(pollFromXMA(Card([](auto& x) { x.AttachmentDvid = "55"; }, "xma_poll_x"))->id, "55");
  EXPECT_EQ(leadingNumber("no digits"), 0);
  EXPECT_EQ(leadingNumber("+12 others"), 12);
}

TEST(Attachments, VoterIDs) {
  // Four entries give two IDs. The second entry has entity_id twice and its first value, 6, is
  // taken; the text that is no URL and the empty entity_id add nothing.
  EXPECT_EQ(voterIDs("https://x.example/p?entity_id=5&x=1, https://x.example/p?a=1&entity_id=6&entity_id=7, "
                     "not a url, https://x.example/p?entity_id="),
            (std::vector<std::string>{"5", "6"}));
  EXPECT_TRUE(voterIDs("").empty());
}

TEST(Attachments, Mentions) {
  struct Case {
    const char* name;
    std::string ids, offsets, lengths, types;
    std::vector<apiMention> want;
  };
  // Entries pair up by position: in the first case ID 6 goes with offset 0 and length 4, so it
  // comes out before ID 5 at offset 10. Types p and s keep the user ID, while t keeps the range
  // with an empty one.
  for (const auto& c : std::vector<Case>{
           {"sorted by offset", "5,6", "10,0", "3,4", "p,s", {{0, 4, "6"}, {10, 3, "5"}}},
           {"lists of different lengths", "5,6", "0", "1", "p", {}},
           {"non-numeric ID", "x", "0", "1", "p", {}},
           {"zero length dropped, other type without user", "5,6", "0,3", "0,2", "p,t", {{3, 2, ""}}},
           {"no IDs", "", "", "", "", {}},
       }) {
    auto got = parseMentions(c.ids, c.offsets, c.lengths, c.types);
    // Must be fatal, since the loop indexes c.want by positions in got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.want[i].offset) << c.name;
      EXPECT_EQ(got[i].length, c.want[i].length) << c.name;
      EXPECT_EQ(got[i].userID, c.want[i].userID) << c.name;
    }
  }
}

}  // namespace
}  // namespace core
