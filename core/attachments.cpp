// Attachments and shared cards of the service's messages.
#include "core/attachments.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/tables.h"
#include "parlox/socket/mentions.h"
#include "parlox/table/table.h"
#include "platform/base/strings.h"
#include "platform/http/url.h"

namespace core {

// Several service codes share one kind, and a code without a case becomes "file", so a new type
// still gives a usable attachment.
std::string mediaKind(int64_t attachmentType) {
  switch (attachmentType) {
    case 1:
    case 10:
    case 15:
      return "sticker";
    case 2:
    case 8:
      return "image";
    case 3:
      return "gif";
    case 4:
    case 9:
      return "video";
    case 5:
    case 12:
      return "audio";
    default:
      return "file";
  }
}

apiAttachment mediaAttachment(const std::string& id, int64_t attachmentType, const std::string& playableURL,
                              const std::string& previewURL, int64_t width, int64_t height,
                              const std::string& filename, const std::string& mimeType) {
  apiAttachment a;
  a.id = id;
  a.kind = mediaKind(attachmentType);
  // url falls back to the preview, so it is empty only when both addresses are.
  a.url = playableURL.empty() ? previewURL : playableURL;
  a.previewURL = previewURL;
  a.width = width;
  a.height = height;
  a.filename = filename;
  a.mimeType = mimeType;
  return a;
}

// Recognizes a call by its action type: "xma_rtc_missed_video" gives a missed video call. A card
// of any other type gives nothing. KSInsertXmaAttachment must be set for calls that are not
// missed.
std::optional<apiCall> callFromXMA(const parlox::table::WrappedXMA& card) {
  if (!card.CTA || !card.CTA->Type_.starts_with("xma_rtc_")) return std::nullopt;
  const std::string& type = card.CTA->Type_;
  apiCall call;
  call.isVideo = type.ends_with("_video");
  if (type.find("missed") != std::string::npos) {
    call.outcome = "missed";
  } else {
    call.outcome = "ended";
    call.durationText = card.KSInsertXmaAttachment->SubtitleText;
  }
  return call;
}

// Skips to the first digit and reads that run, so "+12 more" gives 12 and text without digits
// gives 0.
int64_t leadingNumber(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto start = std::find_if(text.begin(), text.end(), digit);
  int64_t n = 0;
  for (auto it = start; it != text.end() && digit(*it); ++it) {
    // The bound leaves room for one more digit, as n * 10 + 9 still fits below INT64_MAX. On a
    // break the digits read so far are returned.
    if (n > (INT64_MAX - 9) / 10) break;  // a longer run cannot be a count
    n = n * 10 + (*it - '0');
  }
  return n;
}

std::optional<apiPoll> pollFromXMA(const parlox::table::WrappedXMA& card) {
  if (!card.CTA || card.CTA->Type_.size() < 9 || !card.CTA->Type_.starts_with("xma_poll_")) return std::nullopt;
  const auto& x = *card.KSInsertXmaAttachment;
  // The ID is looked for in three places, with 0 meaning unset: the action, the card, and the
  // card's attachment ID if that is a plain number. With none there is no poll.
  int64_t id = card.CTA->TargetId;
  if (id == 0) id = x.TargetId;
  if (id == 0) id = decimalValue(x.AttachmentDvid).value_or(0);
  if (id == 0) return std::nullopt;

  apiPoll poll;
  poll.id = std::to_string(id);
  poll.question = x.ListItemsDescriptionText.empty() ? x.TitleText : x.ListItemsDescriptionText;
  poll.moreCount = leadingNumber(x.ListItemsSecondaryDescriptionText);
  poll.buttonTitle = card.CTA->Title;
  // The texts are references into the card, which avoids copies and is valid because the array
  // does not outlive this call.
  struct item {
    int64_t id;
    const std::string& title;
    const std::string& contacts;
    int64_t total;
    int64_t percent;
  };
  const std::array<item, 3> items = {{
      {x.ListItemId1, x.ListItemTitleText1, x.ListItemContactUrlList1, x.ListItemTotalCount1,
       x.ListItemProgressBarFilledPercentage1},
      {x.ListItemId2, x.ListItemTitleText2, x.ListItemContactUrlList2, x.ListItemTotalCount2,
       x.ListItemProgressBarFilledPercentage2},
      {x.ListItemId3, x.ListItemTitleText3, x.ListItemContactUrlList3, x.ListItemTotalCount3,
       x.ListItemProgressBarFilledPercentage3},
  }};
  for (const auto& it : items) {
    // An empty title marks an unused slot, so a poll gets from zero to three options.
    if (it.title.empty()) continue;
    apiPollOption o;
    o.id = std::to_string(it.id);
    o.text = it.title;
    o.voteCount = it.total;
    o.percent = it.percent;
    for (const auto& part : platform::Split(it.contacts, ", ")) {
      std::string url = platform::TrimSpace(part);
      // Splitting an empty list can yield an empty part, which must not become a voter.
      if (url.empty()) continue;
      apiParticipant voter;
      voter.avatarURL = std::move(url);
      o.voters.push_back(std::move(voter));
    }
    poll.options.push_back(std::move(o));
  }
  return poll;
}

apiAttachment linkFromXMA(const parlox::table::WrappedXMA& card) {
  const auto& x = *card.KSInsertXmaAttachment;
  apiAttachment a;
  a.id = x.AttachmentDvid;
  a.kind = "link";
  a.url = x.ActionUrl;
  // The card's own address wins, then the action's ActionUrl, then its NativeUrl.
  if (a.url.empty() && card.CTA) a.url = card.CTA->ActionUrl.empty() ? card.CTA->NativeUrl : card.CTA->ActionUrl;
  a.previewURL = x.PreviewUrl.empty() ? x.ImageUrl : x.PreviewUrl;
  a.width = x.PreviewWidth;
  a.height = x.PreviewHeight;
  a.title = x.TitleText.empty() ? x.SubtitleText : x.TitleText;
  a.subtitle = x.DescriptionText;
  // SubtitleText is used here only if the title did not already take it; otherwise the same words
  // would appear twice.
  if (a.subtitle.empty() && !x.TitleText.empty()) a.subtitle = x.SubtitleText;
  a.source = x.SourceText.empty() ? x.AttributionAppName : x.SourceText;
  return a;
}

std::vector<std::string> voterIDs(std::string_view text) {
  std::vector<std::string> ids;
  for (const auto& part : platform::Split(text, ", ")) {
    auto url = platform::http::URL::Parse(platform::TrimSpace(part));
    // Addresses that do not parse or have no ID are skipped, so positions in the result need not
    // match those in the text.
    if (!url) continue;
    // The first value of "entity_id" in the query.
    for (const auto& pair : platform::Split(url->query, "&")) {
      auto eq = pair.find('=');
      auto key = platform::QueryUnescape(pair.substr(0, eq));
      if (!key || *key != "entity_id") continue;
      // A pair without "=" counts as a key with an empty value.
      auto value = platform::QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (value && !value->empty()) ids.push_back(*value);
      // Stops at the first entity_id even when its value was empty or could not be decoded.
      break;
    }
  }
  return ids;
}

std::vector<apiMention> parseMentions(const std::string& ids, const std::string& offsets, const std::string& lengths,
                                      const std::string& types) {
  auto parsed = parlox::socket::MentionData{ids, offsets, lengths, types}.Parse();
  // Lists that do not parse cost the message its mentions, not its text.
  if (!parsed) return {};
  std::vector<apiMention> out;
  for (const auto& m : *parsed) {
    if (m.Length <= 0) continue;
    apiMention a;
    a.offset = m.Offset;
    a.length = m.Length;
    if (m.Type == "p" || m.Type == "s") a.userID = std::to_string(m.ID);
    out.push_back(std::move(a));
  }
  return out;
}

bool isThumbsUpSticker(int64_t stickerID) {
  return std::find(kThumbsUpStickers.begin(), kThumbsUpStickers.end(), stickerID) != kThumbsUpStickers.end();
}

// Accepts the text only if all of it is one number that fits: "12" and "-5" pass, while "", "12a",
// "+12", " 12" and overflowing values give nothing.
std::optional<int64_t> decimalValue(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace core
