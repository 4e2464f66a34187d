// The page's pure rules: addresses, the media rule list, and which script
// messages count.
#include <gtest/gtest.h>

#include "app/web/web_settings.h"
#include "platform/json/json.h"

namespace app::web {
namespace {

// Checks the settings functions against one fixed site, with no web view involved. Message and
// address cases are tables of input and expected result, and each row is traced by name or URL so
// that a failure points to it. The generated script and rule list are checked by searching for the
// fragments that carry a rule, which leaves the rest of their text free to change. The site and
// token constants are shared by the tests and never modified.
const WebSettings kSite{"https://www.web.test", "web.test", "media.test", {}};
// Has the same form as a generated token: 32 hexadecimal digits.
constexpr char kToken[] = "00112233445566778899aabbccddeeff";

TEST(ScriptMessages, CountOnlyWithTheTokenWhileThePageIsOnTheSite) {
  struct Case {
    const char* name;
    std::string message;
    const char* url;
    std::optional<std::string> body;
  };
  // The body nests an array in an object, so an accepted row also shows that the whole value comes
  // back, not just a plain one.
  const std::string ok = std::string(R"({"token":")") + kToken + R"(","body":{"a":[1,"x"]}})";
  // The first two rows are accepted; the second shows that letter case and port do not count in
  // the host comparison. The rest must give nothing, including the row where the right token
  // follows a wrong one.
  const Case cases[] = {
      {"with the token on the site", ok, "https://www.web.test/messages/new/", R"({"a":[1,"x"]})"},
      {"the host in another case", ok, "https://WWW.Web.Test:443/messages/", R"({"a":[1,"x"]})"},
      {"another host", ok, "https://evil.test/messages/new/", std::nullopt},
      {"a look-alike host", ok, "https://www.web.test.evil.test/", std::nullopt},
      {"credentials before the host", ok, "https://www.web.test@evil.test/", std::nullopt},
      {"no page", ok, "", std::nullopt},
      {"a wrong token", R"({"token":"guess","body":1})", "https://www.web.test/", std::nullopt},
      {"no token", R"({"body":1})", "https://www.web.test/", std::nullopt},
      {"a token that is not text", R"({"token":1,"body":1})", "https://www.web.test/", std::nullopt},
      {"the token twice", std::string(R"({"token":"guess","token":")") + kToken + R"(","body":1})",
       "https://www.web.test/", std::nullopt},
      {"no body", std::string(R"({"token":")") + kToken + R"("})", "https://www.web.test/", std::nullopt},
      {"not an object", "\"plain\"", "https://www.web.test/", std::nullopt},
      {"not JSON", "{token", "https://www.web.test/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AcceptScriptMessage(c.message, kToken, c.url, kSite), c.body);
  }
  // Here the message's token equals the expected one, as both are empty, so only the explicit
  // check for an empty token can refuse it.
  EXPECT_EQ(AcceptScriptMessage(R"({"token":"","body":1})", "", "https://www.web.test/", kSite), std::nullopt)
      << "an empty token never matches";
}

TEST(ScriptMessages, TheMessagingScriptKeepsTheTokenInItsClosure) {
  std::string script = MessagingScript("test", kToken, "post(1);");
  EXPECT_NE(script.find(std::string("const token = \"") + kToken + "\";"), std::string::npos);
  EXPECT_NE(script.find("window.opener"), std::string::npos) << "silent in pages opened by another";
  EXPECT_NE(script.find("postMessage.bind"), std::string::npos) << "the post function is taken at once";
  // A handler name is quoted as JSON, not spliced in.
  std::string odd = MessagingScript("a\"]; alert(1); //", kToken, "");
  // The quote in the name has to appear as \" so that the literal goes on to the real end of the
  // name; unescaped, the rest would run as code.
  EXPECT_NE(odd.find(R"(handlers["a\"]; alert(1); //"])"), std::string::npos) << odd;
  EXPECT_NE(NewMessageToken(), NewMessageToken());
  EXPECT_EQ(NewMessageToken().size(), 32u);
}

TEST(WebAddresses, PathsAndHosts) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
    const char* host;
  };
  // The rows cover a query without a path, a port, a bracketed address whose own colons must
  // survive, and "about:blank", which lacks "://" and so has neither path nor host.
  const Case cases[] = {
      {"https://www.web.test/messages/t/9/?x=1#y", "/messages/t/9/", "www.web.test"},
      {"https://www.web.test", "/", "www.web.test"},
      {"https://www.web.test?q", "/", "www.web.test"},
      {"http://127.0.0.1:8080/a", "/a", "127.0.0.1"},
      {"http://[::1]:8080/a", "/a", "[::1]"},
      {"about:blank", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PathOfURL(c.url), c.path);
    EXPECT_EQ(HostOfURL(c.url), c.host);
  }
  // Only the outer slashes go; those between the parts stay.
  EXPECT_EQ(TrimSlashes("/messages/t/9/"), "messages/t/9");
  EXPECT_EQ(TrimSlashes("//"), "");
  EXPECT_EQ(MessagesURL(kSite), "https://www.web.test/messages/new/");
}

TEST(MediaRules, BlockPicturesAndMediaOfTheMediaHostsOnSecureMessagesPages) {
  // Parsing first proves that the hand-assembled text is valid JSON; the searches then run on the
  // text written back from it.
  auto doc = platform::json::Document::Parse(MediaRulesJSON(kSite));
  ASSERT_TRUE(doc);
  std::string text = platform::json::Dump(doc->Root());
  // This raw string shows the JSON form, so "\\." stands for the pattern's "\.", a literal dot.
  EXPECT_NE(text.find(R"("url-filter":"^https?://[^/]+\\.media\\.test[:/]")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("resource-type":["image","media"])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("if-top-url":["^https://www\\.web\\.test/messages"])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("action":{"type":"block"})"), std::string::npos) << text;
}

}  // namespace
}  // namespace app::web
