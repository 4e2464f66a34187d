#include "app/cells/link_preview_rules.h"

#include <gtest/gtest.h>

#include "app/cells/link_metadata.h"

namespace app::cells {
namespace {

using Kind = model::Attachment::Kind;

model::Attachment LinkAttachment(std::optional<std::string> url, std::optional<std::string> title = std::nullopt,
                                 std::optional<std::string> preview = std::nullopt) {
  model::Attachment a;
  a.id = "l";
  a.kind = Kind::link;
  a.url = std::move(url);
  a.title = std::move(title);
  a.previewURL = std::move(preview);
  return a;
}

TEST(LinkRules, Sources) {
  LinkRules rules;
  auto redirect = LinkAttachment("https://l.duduvuzi.com/l.php?u=https%3A%2F%2Fnews.example.org%2Fstory%3Fa%3D1&h=x");
  auto sized = LinkAttachment("https://www.duduvuzi.com/events/1", "Party", "https://cdn.example/p.jpg");
  sized.width = 0;
  sized.height = 200;
  sized.subtitle = "";
  sized.source = "Duduvuzi";
  auto noHost = LinkAttachment("mailto:someone", std::nullopt, "https://cdn.example/p.jpg");
  model::Attachment photo;
  photo.kind = Kind::image;
  struct Case {
    const char* name;
    std::string text;
    std::vector<model::Attachment> attachments;
    std::optional<LinkSource> source;
  };
  const Case cases[] = {
      {"a bare domain", "see example.com today", {}, WebLink{"http://example.com"}},
      {"an e-mail first hides the later web link", "mail me@example.com or see example.org", {}, std::nullopt},
      {"a service subdomain without attachment", "https://m.duduvuzi.com/story/1", {}, std::nullopt},
      {"a redirect attachment is unwrapped", "", {photo, redirect}, WebLink{"https://news.example.org/story?a=1"}},
      {"the same redirect URL in the text is not unwrapped",
       "https://l.duduvuzi.com/l.php?u=https%3A%2F%2Fnews.example.org%2F", {LinkAttachment(std::nullopt, "T")},
       LinkCard{"https://l.duduvuzi.com/l.php?u=https%3A%2F%2Fnews.example.org%2F", "T", std::nullopt, std::nullopt,
                std::nullopt, std::nullopt}},
      {"an empty first link attachment blocks a later one", "",
       {LinkAttachment(std::nullopt, ""), LinkAttachment("https://duduvuzi.com/x", "T", "https://cdn.example/p.jpg")},
       std::nullopt},
      {"width 0 gives no image size", "", {sized},
       LinkCard{"https://www.duduvuzi.com/events/1", "Party", std::nullopt, "Duduvuzi", "https://cdn.example/p.jpg",
                std::nullopt}},
      {"a service text link with a service attachment becomes a card", "https://duduvuzi.com/e/2",
       {LinkAttachment(std::nullopt, "Event")},
       LinkCard{"https://duduvuzi.com/e/2", "Event", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"a map link is a card", "", {LinkAttachment("https://maps.example.com/?q=1", "Place")},
       LinkCard{"https://maps.example.com/?q=1", "Place", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"an attachment without a web URL and no title", "", {noHost},
       LinkCard{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "https://cdn.example/p.jpg", std::nullopt}},
      {"no link at all", "hello", {photo}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.source(c.text, c.attachments), c.source) << c.name;
}

TEST(LinkRules, ServiceMapAndRedirectTests) {
  LinkRules rules;
  EXPECT_TRUE(rules.isServiceLink("https://DUDUVUZI.com/x"));
  EXPECT_TRUE(rules.isServiceLink("https://a.b.zdcdn.net/x"));
  EXPECT_FALSE(rules.isServiceLink("https://notduduvuzi.com/x"));
  EXPECT_FALSE(rules.isServiceLink("mailto:a@duduvuzi.com"));
  EXPECT_TRUE(rules.isMapLink("https://www.example.com/maps/place/1"));
  EXPECT_TRUE(rules.isMapLink("https://maps.example.net/"));
  EXPECT_TRUE(rules.isMapLink("https://x.maps.app.zdd.me/abc"));
  EXPECT_FALSE(rules.isMapLink("https://example.com/map"));
  EXPECT_EQ(rules.unwrapRedirect("https://lm.duduvuzi.com/?u=https%3A%2F%2Fa.example%2F"), "https://a.example/");
  EXPECT_EQ(rules.unwrapRedirect("https://lm.duduvuzi.com/?x=1"), "https://lm.duduvuzi.com/?x=1");
  EXPECT_EQ(rules.unwrapRedirect("https://lm.duduvuzi.com/?u="), "https://lm.duduvuzi.com/?u=");
  EXPECT_EQ(rules.unwrapRedirect("https://other.example/?u=https%3A%2F%2Fa.example%2F"),
            "https://other.example/?u=https%3A%2F%2Fa.example%2F");
  LinkPreviewSettings custom;
  custom.serviceDomains = {"example.net"};
  EXPECT_TRUE(LinkRules(custom).isServiceLink("https://www.example.net/"));
  EXPECT_FALSE(LinkRules(custom).isServiceLink("https://duduvuzi.com/"));
}

TEST(LinkRules, BareLinksAndSiteNames) {
  struct Case {
    const char* text;
    bool bare;
  };
  const Case cases[] = {
      {" \n https://example.com/a \n", true}, {"", true},           {"   \n ", true},
      {"https://example.com/a more", false},  {"me@example.com", false}, {"ftp://example.com/file", false},
      {"example.com", true},                  {"say example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBareLink(c.text), c.bare) << c.text;
  EXPECT_EQ(siteName("https://www.example.com/x"), "example.com");
  EXPECT_EQ(siteName("https://wwwexample.com/x"), "wwwexample.com");
  EXPECT_EQ(siteName("mailto:a@b.c"), std::nullopt);
}

TEST(LinkMetadata, ReadsMetaPropertiesElseTitle) {
  struct Case {
    const char* name;
    std::string html;
    PageMetadata meta;
  };
  const Case cases[] = {
      {"meta properties", R"(<head><meta property="og:title" content=" A &amp; B "><title>T</title>
        <meta property="OG:SITE_NAME" content="Site"><meta name="og:image" content="/p.png"></head>)",
       {"A & B", "Site", "/p.png"}},
      {"title element", "<title>\n  Only  title </title>", {"Only  title", std::nullopt, std::nullopt}},
      {"empty meta title falls back", R"(<meta property="og:title" content="  "><title>X</title>)",
       {"X", std::nullopt, std::nullopt}},
      {"no head at all", "just text", {}},
      {"the first of two", R"(<meta property="og:image" content="a.png"><meta property="og:image" content="b.png">)",
       {std::nullopt, std::nullopt, "a.png"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readPageMetadata(c.html), c.meta) << c.name;
  // A page nested very deeply is read only up to a bounded depth (and quickly).
  std::string deep = "<title>deep</title>";
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += R"(<meta property="og:image" content="late.png">)";
  EXPECT_EQ(readPageMetadata(deep), (PageMetadata{"deep", std::nullopt, std::nullopt}));
  // The head ends the part read; comments do not count as tags.
  EXPECT_EQ(readPageMetadata("<!-- <div><div> --><title>a</title></head><body><meta property=og:image content=x>"),
            (PageMetadata{"a", std::nullopt, std::nullopt}));
}

TEST(LinkMetadata, ResolvesPicturesToWebURLsOnly) {
  const std::string base = "https://example.com/a/page.html";
  EXPECT_EQ(resolveWebURL("/p.png", base), "https://example.com/p.png");
  EXPECT_EQ(resolveWebURL("p.png", base), "https://example.com/a/p.png");
  EXPECT_EQ(resolveWebURL("//cdn.example/x.jpg", base), "https://cdn.example/x.jpg");
  EXPECT_EQ(resolveWebURL("http://other.example/y.jpg", base), "http://other.example/y.jpg");
  EXPECT_EQ(resolveWebURL("javascript:alert(1)", base), std::nullopt);
  EXPECT_EQ(resolveWebURL("file:///etc/passwd", base), std::nullopt);
  EXPECT_EQ(resolveWebURL("data:image/png;base64,AAAA", base), std::nullopt);
}

}  // namespace
}  // namespace app::cells
