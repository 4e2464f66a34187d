// The web address of a Marketplace chat's item, found once in the chat's
// banner and then kept for good.

#include "core/listing.h"

#include <re2/re2.h>

#include "core/core.h"
#include "core/store.h"
#include "parlox/endpoints/endpoints.h"
#include "parlox/keelson/keelson.h"
#include "platform/base/strings.h"

namespace core {

using platform::Fail;
using platform::Result;

namespace {

constexpr std::string_view kBannerQueue = "in_thread_banner_fetch_activity_banners_queue";
constexpr std::string_view kBannerLabel = "72";
// Prefix of the store keys for found addresses: chat 555 is kept under "listing:555".
constexpr std::string_view kListingKey = "listing:";

// The task's argument, written as JSON: {"thread_key":555} for chat 555.
struct bannerPayload {
  int64_t threadKey = 0;
  static auto JsonFields() { return std::tuple{platform::json::Field("thread_key", &bannerPayload::threadKey)}; }
};

// The procedure's arguments by position.
constexpr parlox::keelson::FieldDescriptor kUpsertCTAFields[] = {
    parlox::keelson::Field<&lsUpsertCTA::CTAID>("CTAID", 1),
    parlox::keelson::Field<&lsUpsertCTA::Type>("Type", 2),
    parlox::keelson::Field<&lsUpsertCTA::ThreadKey>("ThreadKey", 3),
    parlox::keelson::Field<&lsUpsertCTA::Title>("Title", 4),
    parlox::keelson::Field<&lsUpsertCTA::NativeURL>("NativeURL", 5),
    parlox::keelson::Field<&lsUpsertCTA::WebURL>("WebURL", 6),
};
constexpr parlox::keelson::RowType kUpsertCTARow = parlox::keelson::MakeRowType<lsUpsertCTA>("lsUpsertCTA", kUpsertCTAFields);

// Receives the decoded rows. The decoder asks for a list by name, and any name but "UpsertCTA"
// gets an empty reference, so this name must match the one given in decodeBanners.
struct bannerTables : parlox::keelson::Table {
  std::vector<std::shared_ptr<lsUpsertCTA>> UpsertCTA;
  parlox::keelson::ListRef FindList(std::string_view name) override {
    if (name == "UpsertCTA") return parlox::keelson::MakeListRef(UpsertCTA, kUpsertCTARow);
    return {};
  }
};

// One capture group per alternative, so a new alternative also needs another string in
// itemIDInLink. The groups take digits only, which lets listingAddress put the ID into a path
// unescaped.
const RE2& marketplaceItemPattern() {
  static const RE2 pattern(
      R"(marketplace/item/(\d+)|similar_items/(\d+)|productItemID=(\d+)|marketplace_product_details\?id=(\d+))");
  return pattern;
}

// Builds a uniform address from the ID instead of reusing the button's link, which may be a native
// one. The site comes from the endpoint table, or from the current domain if the table has no
// "base_url".
std::string listingAddress(const std::string& itemID) {
  const auto endpoints = parlox::endpoints::ForPlatform(parlox::types::Duduvuzi);
  auto base = endpoints.find("base_url");
  const std::string site = base != endpoints.end() ? base->second : "https://www." + parlox::endpoints::CurrentHosts().DuduvuziDomain;
  return site + "/marketplace/item/" + itemID + "/";
}

}  // namespace

parlox::socket::TaskCreation fetchBannersTask::Create() {
  return {parlox::socket::AnyJSON::Of(bannerPayload{ThreadKey}), std::string(kBannerQueue)};
}
std::string fetchBannersTask::GetLabel() const { return std::string(kBannerLabel); }

Result<std::vector<std::shared_ptr<lsUpsertCTA>>> decodeBanners(std::string_view payload) {
  auto data = parlox::keelson::ParseKeelsonData(payload);
  if (!data) return Fail(data.error());
  bannerTables tables;
  // Ties the program's procedure "upsertCTA" to the list "UpsertCTA". The decoder writes through
  // the pointer, so tables must stay in place until Decode returns.
  auto decoder = parlox::keelson::NewKeelsonDecoder({{"upsertCTA", "UpsertCTA"}}, &tables);
  decoder->Decode(data->Step);
  return std::move(tables.UpsertCTA);
}

std::string itemIDInLink(std::string_view link) {
  std::string groups[4];
  // The match may start anywhere and the leftmost one wins. Only the group of the alternative that
  // matched is filled: "productItemID=90" sets groups[2] to "90" and leaves the others empty.
  if (!RE2::PartialMatch(link, marketplaceItemPattern(), &groups[0], &groups[1], &groups[2], &groups[3])) return "";
  for (auto& g : groups) {
    if (!g.empty()) return g;
  }
  return "";
}

std::string listingItemID(const std::vector<std::shared_ptr<lsUpsertCTA>>& rows, int64_t threadKey) {
  for (const auto& row : rows) {
    if (!row || row->ThreadKey != threadKey) continue;
    // Both links of a row are tried before the next row: a web link ending in "you/selling/"
    // yields nothing, so the native link's "id=424242" is used.
    for (const std::string* link : {&row->WebURL, &row->NativeURL}) {
      if (auto id = itemIDInLink(*link); !id.empty()) return id;
    }
  }
  return "";
}

Result<std::string> Core::marketplaceListingURL(const platform::Context& ctx, const std::string& threadID) {
  const std::string key = std::string(kListingKey) + threadID;
  // Comes before the number and session checks, so a known address is answered even while offline.
  // An empty string means nothing is stored.
  if (auto cached = store_->Get(key); !cached.empty()) return cached;
  // An ID that doesn't fit a decimal 64-bit integer, such as "abc", is turned down before a
  // session is needed.
  auto threadKey = platform::DecimalInt(threadID);
  if (!threadKey) return Fail("not a Marketplace chat");
  auto session = requireClient();
  if (!session) return Fail(session.error());

  fetchBannersTask task;
  task.ThreadKey = *threadKey;
  auto payload = (*session)->ExecuteTasksRaw(ctx, {&task});
  if (!payload) return Fail(payload.error());
  auto rows = decodeBanners(*payload);
  if (!rows) return Fail(rows.error());

  const std::string itemID = listingItemID(*rows, *threadKey);
  if (itemID.empty()) {
    // The count covers all decoded rows, including those of other chats.
    log_.Info("No Marketplace listing in the chat's banner",
              {platform::log::Str("thread_id", threadID), platform::log::Int("buttons", static_cast<int64_t>(rows->size()))});
    return Fail("no listing found");
  }
  std::string address = listingAddress(itemID);
  // Reached only with an item found, so a failure or an empty banner is not remembered and the
  // next call asks again.
  store_->Set(key, address);
  return address;
}

}  // namespace core
