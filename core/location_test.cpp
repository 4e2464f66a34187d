/*
 * Tests reading coordinates out of map URLs, and then the conversion of attachments that relies on
 * it. The first test is a table of URLs with the expected position; the second passes one mixed
 * list through the classifier and checks which entries changed and which of their fields were
 * cleared.
 */
#include "core/location.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(CoordsFromMapURL, Table) {
  struct Case {
    std::string url;
    bool found;
    double lat, lon;
  };
  // The nested link needs repeated decoding: "ll%3D1.5%252C-2.25" becomes "ll=1.5%2C-2.25" and
  // then "ll=1.5,-2.25". Cases that aren't found expect zeros, the defaults of the result.
  for (const auto& c : std::vector<Case>{
           {"https://maps.example.invalid/?q=47.4979,19.0402", true, 47.4979, 19.0402},
           {"https://maps.example.invalid/?center%3D-33.86%2C151.2", true, -33.86, 151.2},
           {"https://l.example.invalid/?u=https%3A%2F%2Fmaps.example.invalid%2F%3Fll%3D1.5%252C-2.25", true, 1.5,
            -2.25},
           {"https://example.invalid/MAPS/place/@-33.86,151.2,17z", true, -33.86, 151.2},
           {"https://example.invalid/maps/data=!3d48.85!4d2.35", true, 48.85, 2.35},
           {"https://example.invalid/map?aq=10.5,20.5", true, 10.5, 20.5},  // keys are not anchored
           {"https://example.invalid/?q=47.4979,19.0402", false, 0, 0},     // no "map"
           {"https://example.invalid/?q=1.5,2.5&x=MaP", true, 1.5, 2.5},    // "map" last, in any case
           {"https://example.invalid/?q=1.5,2.5#ma", false, 0, 0},          // "ma" last is not "map"
           {"https://maps.example.invalid/?q=47,19", false, 0, 0},          // no decimal point
           {"https://maps.example.invalid/?q=1234.5,1.0", false, 0, 0},     // too many integer digits
           {"https://maps.example.invalid/?q=%zz&ll=3.5,4.5", true, 3.5, 4.5},  // bad escape: raw text still tried
       }) {
    auto got = coordsFromMapURL(c.url);
    EXPECT_EQ(got.found, c.found) << c.url;
    EXPECT_DOUBLE_EQ(got.latitude, c.lat) << c.url;
    EXPECT_DOUBLE_EQ(got.longitude, c.lon) << c.url;
  }
}

// Gives the size, path and text fields values of their own, so the test can tell what a conversion
// clears from what it keeps.
apiAttachment Link(std::string kind, std::string url, std::string preview, std::string title) {
  apiAttachment a;
  a.id = "a1";
  a.kind = std::move(kind);
  a.url = std::move(url);
  a.previewURL = std::move(preview);
  a.title = std::move(title);
  a.subtitle = "sub";
  a.source = "src";
  a.width = 100;
  a.height = 50;
  a.localPath = "/local";
  a.filename = "f";
  a.mimeType = "image/png";
  return a;
}

TEST(ClassifyLocationAttachments, ConvertsMapLinksAndImagesOnly) {
  const std::string page = "https://maps.example.invalid/?q=47.4979,19.0402";
  std::vector<apiAttachment> atts = {
      Link("link", page, "", "Budapest"),
      Link("image", "https://maps.example.invalid/?q=1.0,2.0", "https://maps.example.invalid/@-33.86,151.2", "Pin"),
      Link("link", page, "", "47\u00B029'N 19\u00B002'E"),
      Link("file", page, "", "file"),
      Link("video", page, "", "video"),
      Link("sticker", page, "", "sticker"),
      Link("link", "https://example.invalid/article", "", "Not a map"),
  };
  // This one has a map link too, so the location it already carries is the sole reason to leave it
  // alone.
  atts.push_back(Link("link", page, "", "Has one"));
  atts.back().location = apiLocation{1, 2, "kept", "", false};
  classifyLocationAttachments(atts);

  const auto& a = atts[0];
  EXPECT_EQ(a.kind, "location");
  ASSERT_TRUE(a.location);
  EXPECT_DOUBLE_EQ(a.location->latitude, 47.4979);
  EXPECT_DOUBLE_EQ(a.location->longitude, 19.0402);
  EXPECT_EQ(a.location->name, "Budapest");
  // The joined text is empty only if all five fields were cleared.
  EXPECT_EQ(a.url + a.previewURL + a.title + a.subtitle + a.source, "");
  EXPECT_EQ(a.width + a.height, 0);
  EXPECT_EQ(a.id, "a1");
  EXPECT_EQ(a.localPath, "/local");
  EXPECT_EQ(a.filename, "f");
  EXPECT_EQ(a.mimeType, "image/png");
  // Cleared fields must vanish from the JSON altogether, not appear as empty strings or zeros.
  EXPECT_EQ(platform::json::Marshal(a).value(),
            R"({"id":"a1","kind":"location","localPath":"/local","filename":"f","mimeType":"image/png",)"
            R"("location":{"latitude":47.4979,"longitude":19.0402,"name":"Budapest"}})");

  ASSERT_TRUE(atts[1].location);  // the preview URL wins
  EXPECT_DOUBLE_EQ(atts[1].location->latitude, -33.86);
  EXPECT_DOUBLE_EQ(atts[1].location->longitude, 151.2);

  ASSERT_TRUE(atts[2].location);
  // A title with a degree sign is taken as written-out coordinates, not as the name of a place.
  EXPECT_EQ(atts[2].location->name, "");

  // Entries 3 to 5 have a map link but the wrong kind; entry 6 is a link that isn't a map.
  for (size_t i = 3; i <= 6; ++i) {
    EXPECT_FALSE(atts[i].location) << atts[i].kind;
    EXPECT_NE(atts[i].kind, "location");
  }
  EXPECT_EQ(atts[7].kind, "link");
  EXPECT_EQ(atts[7].location->name, "kept");
}

}  // namespace
}  // namespace core
