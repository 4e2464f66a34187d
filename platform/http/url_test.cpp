#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(URL, ParsesTheParts) {
  auto u = URL::Parse("HTTPS://user:pw@Example.COM:8443/a/b?x=1&y=2#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->EffectivePort(), 8443);
  EXPECT_EQ(u->RequestURI(), "/a/b?x=1&y=2");
  EXPECT_EQ(u->Authority(), "example.com:8443");

  auto v6 = URL::Parse("http://[::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:80");

  for (const char* bad : {"no-scheme", "http://host:99999/", "http://host:x/", "https://a b/", "http://h/\r\n"}) {
    EXPECT_FALSE(URL::Parse(bad)) << bad;
  }
}

TEST(URL, ResolvesReferences) {
  auto base = URL::Parse("https://h.test/a/b/c?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"d", "https://h.test/a/b/d"},
      {"../d?x", "https://h.test/a/d?x"},
      {"/checkpoint/1/", "https://h.test/checkpoint/1/"},
      {"?z=2", "https://h.test/a/b/c?z=2"},
      {"//other.test/p", "https://other.test/p"},
      {"http://x.test/../y", "http://x.test/y"},
      {"./", "https://h.test/a/b/"},
      {"../../../../g", "https://h.test/g"},
  };
  for (const auto& c : cases) {
    auto r = base->Resolve(c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace platform::http
