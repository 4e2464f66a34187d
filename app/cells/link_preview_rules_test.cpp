/*
 * Pins down the link rules, the text and size helpers of the card, and the reading of page
 * metadata. Most tests run a table of cases through one or more functions and name the case on
 * failure, so a new rule usually means a new row. The expected values double as worked examples,
 * including less obvious ones such as an e-mail address hiding a later web link. No test needs
 * anything left behind by another.
 */
#include "app/cells/link_preview_rules.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "app/cells/link_metadata.h"
#include "app/cells/link_previews.h"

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
  // The "u" item is percent-encoded, and its own query must come out decoded, as "?a=1", while the
  // item "h" after it is ignored.
  auto redirect = LinkAttachment("https://l.duduvuzi.com/l.php?u=https%3A%2F%2Fnews.example.org%2Fstory%3Fa%3D1&h=x");
  auto sized = LinkAttachment("https://www.duduvuzi.com/events/1", "Party", "https://cdn.example/p.jpg");
  // A width of 0 with a height of 200 must drop the size as a whole, and the empty subtitle must
  // come out as none.
  sized.width = 0;
  sized.height = 200;
  sized.subtitle = "";
  sized.source = "Duduvuzi";
  // A mailto URL parses but is not a web link, so the card gets its picture and no URL.
  auto noHost = LinkAttachment("mailto:someone", std::nullopt, "https://cdn.example/p.jpg");
  model::Attachment photo;
  photo.kind = Kind::image;
  struct Case {
    const char* name;
    std::string text;
    std::vector<model::Attachment> attachments;
    std::optional<LinkSource> source;
  };
  // A service link in the text stays in reserve: an attachment without a URL takes it over for the
  // card, and without an attachment the answer is none. In the blocked case the first attachment
  // has an empty title and no picture, which ends the search although the second would make a
  // card.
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
  // A mailto URL has no host, so the domain in its address does not count.
  EXPECT_FALSE(rules.isServiceLink("mailto:a@duduvuzi.com"));
  EXPECT_TRUE(rules.isMapLink("https://www.example.com/maps/place/1"));
  EXPECT_TRUE(rules.isMapLink("https://maps.example.net/"));
  EXPECT_TRUE(rules.isMapLink("https://x.maps.app.zdd.me/abc"));
  EXPECT_FALSE(rules.isMapLink("https://example.com/map"));
  EXPECT_EQ(rules.unwrapRedirect("https://lm.duduvuzi.com/?u=https%3A%2F%2Fa.example%2F"), "https://a.example/");
  // A missing or empty "u", or a host outside the redirect list, leaves the URL exactly as given.
  EXPECT_EQ(rules.unwrapRedirect("https://lm.duduvuzi.com/?x=1"), "https://lm.duduvuzi.com/?x=1");
  EXPECT_EQ(rules.unwrapRedirect("https://lm.duduvuzi.com/?u="), "https://lm.duduvuzi.com/?u=");
  EXPECT_EQ(rules.unwrapRedirect("https://other.example/?u=https%3A%2F%2Fa.example%2F"),
            "https://other.example/?u=https%3A%2F%2Fa.example%2F");
  LinkPreviewSettings custom;
  // The assignment replaces the default domains instead of adding to them, so the last check below
  // finds the default one no longer recognised.
  custom.serviceDomains = {"example.net"};
  EXPECT_TRUE(LinkRules(custom).isServiceLink("https://www.example.net/"));
  EXPECT_FALSE(LinkRules(custom).isServiceLink("https://duduvuzi.com/"));
}

TEST(LinkRules, BareLinksAndSiteNames) {
  struct Case {
    const char* text;
    bool bare;
  };
  // Blank text counts as bare. "example.com" does too, since the detector turns it into an http
  // link that spans the whole text, while an e-mail address spans it but is no web link.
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

// Plain web links take a short cut past the URI parser; both paths must agree.
TEST(LinkRules, WebURLsAndServiceHostsOnBothPaths) {
  LinkRules rules;
  struct Case {
    const char* url;
    bool web;
    bool service;
    std::optional<std::string> site;
  };
  // Rows with a percent escape, a user part, brackets, an underscore or a space leave the short
  // cut and go to GLib. Port 65535 passes the short cut; 65536 and "80a" are refused by both
  // paths. An ftp URL can still be the service's own, because isServiceLink ignores the scheme,
  // and "http:/example.com" is a web URL without a host.
  const Case cases[] = {
      {"https://www.example.com/a?b=1#c", true, false, "example.com"},
      {"HTTPS://WWW.Duduvuzi.COM/x", true, true, "WWW.Duduvuzi.COM"},
      {"http://m.duduvuzi.com:8080/story", true, true, "m.duduvuzi.com"},
      {"http://duduvuzi.com.example.org/", true, false, "duduvuzi.com.example.org"},
      {"http://example.com:65535/", true, false, "example.com"},
      {"http://example.com:65536/", false, false, std::nullopt},
      {"http://example.com:80a/", false, false, std::nullopt},
      {"https://example.com/100%zz", false, false, std::nullopt},
      {"https://example.com/caf%C3%A9", true, false, "example.com"},
      {"https://user:pw@duduvuzi.com/x", true, true, "duduvuzi.com"},
      {"https://medium.example/@someone", true, false, "medium.example"},
      {"http://[::1]:8080/", true, false, "::1"},
      {"https://exa_mple.com/", true, false, "exa_mple.com"},
      {"https://example.com/a b", true, false, "example.com"},  // the parser takes the space
      {"ftp://duduvuzi.com/", false, true, "duduvuzi.com"},
      {"httpx://example.com/", false, false, "example.com"},
      {"http:/example.com", true, false, std::nullopt},
  };
  // siteName goes straight to the full parser while the other two start with the short cut, so a
  // row with a plain URL exercises both.
  for (const auto& c : cases) {
    EXPECT_EQ(isWebURL(c.url), c.web) << c.url;
    EXPECT_EQ(rules.isServiceLink(c.url), c.service) << c.url;
    EXPECT_EQ(siteName(c.url), c.site) << c.url;
  }
}

TEST(LinkCardRules, CollapsesWhiteSpace) {
  struct Case {
    const char* text;
    const char* collapsed;
  };
  // The no-break space, the line and paragraph separators and the next-line character count as
  // blanks like the ASCII ones, and a run of mixed blanks leaves one space.
  const Case cases[] = {
      {"", ""},
      {" \t\n\r ", ""},
      {"  Big\n\n news \t today ", "Big news today"},
      {"a\r\nb\vc\fd", "a b c d"},
      {"no\u00a0break\u2028line\u2029para\u0085next\u3000wide", "no break line para next wide"},
      {"caf\u00e9  \u00fcber", "caf\u00e9 \u00fcber"},
      {"keep-hyphens_and.dots", "keep-hyphens_and.dots"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapseWhitespace(c.text), c.collapsed) << c.text;
  // Broken UTF-8 comes out valid.
  EXPECT_TRUE(g_utf8_validate(collapseWhitespace("a\xff  b").c_str(), -1, nullptr));
}

TEST(LinkCardRules, PictureHeights) {
  struct Case {
    const char* name;
    std::optional<PreviewSize> size;
    double width;
    double height;
  };
  // At 301 wide a 2 by 1 picture gives 150.5, which rounds away from zero to 151. The cap leaves a
  // square alone, so it is as high as it is wide.
  const Case cases[] = {
      {"web proportion at 300", kWebPreviewSize, 300, 157},
      {"portrait capped at 1.4", PreviewSize{100, 300}, 280, 392},
      {"a half rounds up", PreviewSize{2, 1}, 301, 151},
      {"square", PreviewSize{640, 640}, 250, 250},
      {"no size", std::nullopt, 300, 0},
      {"zero width", PreviewSize{0, 10}, 300, 0},
      {"zero height", PreviewSize{10, 0}, 300, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(linkPictureHeight(c.size, c.width), c.height) << c.name;
}

TEST(LinkMetadata, ReadsMetaPropertiesElseTitle) {
  struct Case {
    const char* name;
    std::string html;
    PageMetadata meta;
  };
  // The rows fix these rules: property names match in any letter case and may stand in a name
  // attribute, entities are decoded, blanks are cut at the ends but kept inside, a blank meta
  // title gives way to the title element, and the first of two equal properties wins.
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
  // The title comes before the nesting and must survive; the picture comes after 200000 open
  // elements, past the depth limit, and must be missing.
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += R"(<meta property="og:image" content="late.png">)";
  EXPECT_EQ(readPageMetadata(deep), (PageMetadata{"deep", std::nullopt, std::nullopt}));
  // The head ends the part read; comments do not count as tags.
  EXPECT_EQ(readPageMetadata("<!-- <div><div> --><title>a</title></head><body><meta property=og:image content=x>"),
            (PageMetadata{"a", std::nullopt, std::nullopt}));
}

TEST(LinkMetadata, ResolvesPicturesToWebURLsOnly) {
  const std::string base = "https://example.com/a/page.html";
  // A leading slash replaces the whole path, a bare name only the last segment, and two slashes
  // keep nothing but the base's scheme.
  EXPECT_EQ(resolveWebURL("/p.png", base), "https://example.com/p.png");
  EXPECT_EQ(resolveWebURL("p.png", base), "https://example.com/a/p.png");
  EXPECT_EQ(resolveWebURL("//cdn.example/x.jpg", base), "https://cdn.example/x.jpg");
  EXPECT_EQ(resolveWebURL("http://other.example/y.jpg", base), "http://other.example/y.jpg");
  // These references bring their own schemes, so the base has no part in them, and those schemes
  // get them refused.
  EXPECT_EQ(resolveWebURL("javascript:alert(1)", base), std::nullopt);
  EXPECT_EQ(resolveWebURL("file:///etc/passwd", base), std::nullopt);
  EXPECT_EQ(resolveWebURL("data:image/png;base64,AAAA", base), std::nullopt);
}

}  // namespace
}  // namespace app::cells
