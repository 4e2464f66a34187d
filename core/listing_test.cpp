/*
 * Checks the way from a banner document to a listing address, first in its parts and then as a
 * whole. The link pattern and the decoder are called directly; the rest sends a
 * "threads.marketplaceListing" request to a core whose client answers with a fixture or an error
 * set in executeRaw. The client also records the tasks it was given, which shows whether a request
 * reached the service or was answered from the store.
 */
#include "core/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "parlox/keelson/keelson.h"
#include "testkit/testdata.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Harness;
using testing::SyncCore;

// Reports an empty fixture by name but carries on, since a fatal check can't be used in a function
// that returns a value.
std::string Fixture(const std::string& name) {
  std::string text = testkit::ReadTestData("banners/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// The ID goes into the JSON text unescaped, so it must hold no quote or backslash. The fixed
// request ID 3 comes back in the expected responses.
std::string ListingRequest(Harness& h, const std::string& threadID) {
  return h.Request(R"({"id":3,"method":"threads.marketplaceListing","params":{"threadID":")" + threadID + R"("}})");
}

// The recorded form of the task for chat 555: label, queue and payload, separated by spaces.
const std::string kBannerTask = R"(72 in_thread_banner_fetch_activity_banners_queue {"thread_key":555})";

TEST(ItemIDInLink, FollowsTheItemPattern) {
  const struct {
    const char* link;
    const char* want;
  } cases[] = {
      {"https://www.duduvuzi.com/marketplace/item/12345/", "12345"},
      {"https://www.duduvuzi.com/marketplace/similar_items/678/?ref=x", "678"},
      {"dv://shop?productItemID=90", "90"},
      {"dv://marketplace_product_details?id=42", "42"},
      {"dv://marketplace_product_detailsXid=42", ""},  // the "?" is literal
      {"https://www.duduvuzi.com/marketplace/item/abc/", ""},
      {"https://www.duduvuzi.com/marketplace/you/", ""},
      {"", ""},
      // The first alternative that matches anywhere in the text wins.
      {"similar_items/1 then marketplace/item/2", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(itemIDInLink(c.link), c.want) << c.link;
}

TEST(DecodeBanners, FillsRowsByArgumentPosition) {
  auto rows = decodeBanners(Fixture("native_only.json"));
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  const lsUpsertCTA& r = *rows->front();
  // The six fields hold six different values, so two swapped argument positions would show.
  EXPECT_EQ(r.CTAID, 3);
  EXPECT_EQ(r.Type, "xma_web_url");
  EXPECT_EQ(r.ThreadKey, 555);
  EXPECT_EQ(r.Title, "View listing");
  EXPECT_EQ(r.NativeURL, "dv://marketplace_product_details?id=424242");
  EXPECT_EQ(r.WebURL, "https://www.duduvuzi.com/marketplace/you/selling/");
}

TEST(DecodeBanners, AnUnreadableDocumentFailsWithTheReadersError) {
  // Empty text, text that isn't JSON, and JSON with a number where the reader rejects one.
  for (const char* text : {"", "not json", R"({"name":5})"}) {
    auto rows = decodeBanners(text);
    // Takes the expected error from the reader itself, so the test doesn't depend on its wording.
    auto direct = parlox::keelson::ParseKeelsonData(text);
    ASSERT_FALSE(direct) << text;
    ASSERT_FALSE(rows) << text;
    EXPECT_EQ(rows.error().Text(), direct.error().Text()) << text;
  }
}

TEST(MarketplaceListing, FindsTheItemInTheChatsBanner) {
  const struct {
    const char* fixture;
    const char* want;  // the answer, or the error
    bool ok;
  } cases[] = {
      // Another chat's row comes first and is passed over.
      {"similar_items.json", "https://www.duduvuzi.com/marketplace/item/123456/", true},
      // A web link without a number, a native link with one.
      {"native_only.json", "https://www.duduvuzi.com/marketplace/item/424242/", true},
      {"no_item.json", "no listing found", false},
  };
  for (const auto& c : cases) {
    // A new core for each case: all ask about chat 555, and an address stored by one would answer
    // the next.
    SyncCore h;
    const std::string body = Fixture(c.fixture);
    h.client->executeRaw = [body]() -> platform::Result<std::string> { return body; };
    std::string response = ListingRequest(h, "555");
    if (c.ok) {
      EXPECT_EQ(response, std::string(R"({"type":"response","id":3,"result":{"url":")") + c.want + "\"}}") << c.fixture;
      EXPECT_EQ(h.store().Get("listing:555"), c.want) << c.fixture;
    } else {
      EXPECT_EQ(response, std::string(R"({"type":"response","id":3,"error":")") + c.want + "\"}") << c.fixture;
      // A banner without an item leaves no entry behind, so a listing that appears later can still
      // be found.
      EXPECT_EQ(h.store().Get("listing:555"), "") << c.fixture;
      EXPECT_THAT(h.Log(), HasSubstr(R"("thread_id":"555","buttons":2,)")) << c.fixture;
      EXPECT_THAT(h.Log(), HasSubstr("No Marketplace listing in the chat's banner")) << c.fixture;
    }
    // One lookup costs exactly one task, whether or not it finds an item.
    EXPECT_THAT(h.client->Tasks(), ElementsAre(kBannerTask)) << c.fixture;
  }
}

TEST(MarketplaceListing, AFoundAddressIsAnsweredFromTheCacheAfterwards) {
  SyncCore h;
  const std::string body = Fixture("similar_items.json");
  h.client->executeRaw = [body]() -> platform::Result<std::string> { return body; };
  const std::string first = ListingRequest(h, "555");
  // From here on a second trip to the service would turn the answer into an error, so an equal
  // answer must come from the store.
  h.client->executeRaw = []() -> platform::Result<std::string> { return platform::Fail("asked the service again"); };
  EXPECT_EQ(ListingRequest(h, "555"), first);
  EXPECT_EQ(h.client->Tasks().size(), 1u);
}

TEST(MarketplaceListing, ACachedAddressIsAnsweredWhileOffline) {
  const std::string url = "https://www.duduvuzi.com/marketplace/item/77/";
  Harness h([&](Store& s) { s.Set("listing:555", url); });  // no session: never connects
  h.Start();
  EXPECT_EQ(ListingRequest(h, "555"), R"({"type":"response","id":3,"result":{"url":")" + url + "\"}}");
  // Without the cache the same request needs the service.
  EXPECT_EQ(ListingRequest(h, "556"), R"({"type":"response","id":3,"error":"not connected"})");
}

TEST(MarketplaceListing, ThreadIDsThatAreNotNumbersNeverReachTheService) {
  SyncCore h;
  // Letters, a path after the digits, a trailing space, no digits at all, and a number too large
  // for 64 bits: the whole ID must be a number, not just its start.
  for (const char* id : {"abc", "555/../1", "555 ", "", "99999999999999999999"}) {
    EXPECT_EQ(ListingRequest(h, id), R"({"type":"response","id":3,"error":"not a Marketplace chat"})") << id;
  }
  EXPECT_TRUE(h.client->Tasks().empty());
}

TEST(MarketplaceListing, AFailedRequestStoresNothingAndTheNextOneAsksAgain) {
  SyncCore h;
  h.client->executeRaw = []() -> platform::Result<std::string> { return platform::Fail("socket closed"); };
  EXPECT_EQ(ListingRequest(h, "555"), R"({"type":"response","id":3,"error":"socket closed"})");
  EXPECT_EQ(h.store().Get("listing:555"), "");
  const std::string body = Fixture("native_only.json");
  h.client->executeRaw = [body]() -> platform::Result<std::string> { return body; };
  EXPECT_THAT(ListingRequest(h, "555"), HasSubstr("/marketplace/item/424242/"));
  // The failed request counts as well, so two tasks mean that the second call really asked again.
  EXPECT_EQ(h.client->Tasks().size(), 2u);
}

}  // namespace
}  // namespace core
