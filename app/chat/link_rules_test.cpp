// The links a message's menu copies, with the service's redirector unwrapped.
#include "app/chat/link_rules.h"

#include <gtest/gtest.h>

namespace app::chat {
namespace {

// Builds a message with one link attachment per URL, in order, plus a final attachment that must
// never show up in the results.
model::ChatMessage WithLinks(const std::vector<std::string>& urls) {
  model::ChatMessage m;
  m.id = "m";
  for (const auto& url : urls) {
    model::Attachment a;
    a.kind = model::Attachment::Kind::link;
    a.url = url;
    m.attachments.push_back(a);
  }
  // The kind stays at its default, and the URL is a valid web one, so only the check of the kind
  // keeps it out.
  model::Attachment photo;  // not a link: never copied
  photo.url = "https://example.org/photo.jpg";
  m.attachments.push_back(photo);
  return m;
}

TEST(LinkRules, RedirectsAreUnwrappedOnlyOnTheServicesDomains) {
  const std::string target = "https://example.org/a?b=1";
  // The target with its reserved characters escaped, as a redirector carries it. Comparing with
  // the plain form shows that the value is decoded, and that items around it such as "h=x" do not
  // leak in.
  const std::string encoded = "https%3A%2F%2Fexample.org%2Fa%3Fb%3D1";
  struct Case {
    std::string url, copied;
  } cases[] = {
      {"https://l.duduvuzi.com/l.php?u=" + encoded + "&h=x", target},           // main domain, a subdomain
      {"https://duduvuzi.com/l.php?h=x&u=" + encoded, target},                   // the domain itself
      {"https://LM.Zedadorad.com/l.php?u=" + encoded, target},                   // the other domain, any case
      {"https://l.duduvuzi.com/l.php?U=" + encoded, "https://l.duduvuzi.com/l.php?U=" + encoded},  // "U" is not "u"
      {"https://l.duduvuzi.com/other?u=" + encoded, "https://l.duduvuzi.com/other?u=" + encoded},  // another path
      {"https://evil-duduvuzi.com/l.php?u=" + encoded, "https://evil-duduvuzi.com/l.php?u=" + encoded},  // look-alike
      {"https://duduvuzi.com.evil.net/l.php?u=" + encoded, "https://duduvuzi.com.evil.net/l.php?u=" + encoded},
      // A target that is not a web link leaves the wrapper.
      {"https://l.duduvuzi.com/l.php?u=javascript%3Aalert(1)", "https://l.duduvuzi.com/l.php?u=javascript%3Aalert(1)"},
      {"https://l.duduvuzi.com/l.php", "https://l.duduvuzi.com/l.php"},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapRedirect(c.url, kDefaultWebDomains), c.copied) << c.url;
}

TEST(LinkRules, AMessagesLinksAreWebLinksEachOnce) {
  const std::string wrapped = "https://l.duduvuzi.com/l.php?u=https%3A%2F%2Fexample.org%2F";
  auto links = messageLinks(
      WithLinks({"http://a.example/", "ftp://files.example/x", "javascript:alert(1)", wrapped, "https://example.org/",
                 "not a url", "http://a.example/"}),
      kDefaultWebDomains);
  EXPECT_EQ(links, (std::vector<std::string>{"http://a.example/", "https://example.org/"}));
}

TEST(LinkRules, HostsUnderADomainAtADotBoundary) {
  EXPECT_TRUE(hostIsUnder("duduvuzi.com", "duduvuzi.com"));
  EXPECT_TRUE(hostIsUnder("www.DUDUVUZI.com", "duduvuzi.com"));
  // The character before the suffix is "l", not a dot, so the matching ending is not enough.
  EXPECT_FALSE(hostIsUnder("evilduduvuzi.com", "duduvuzi.com"));
  EXPECT_FALSE(hostIsUnder("duduvuzi.com.evil", "duduvuzi.com"));
  // Every string ends with the empty one, so without its own check an empty domain would match a
  // host that ends in a dot.
  EXPECT_FALSE(hostIsUnder("anything", ""));
}

}  // namespace
}  // namespace app::chat
