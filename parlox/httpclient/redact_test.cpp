#include "parlox/httpclient/redact.h"

#include <gtest/gtest.h>

namespace parlox::httpclient {
namespace {

TEST(Redact, SecretsInQueriesFormsAndJSON) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.test/a?__a=1&dv_dtsg=NAc1:2&lsd=abc&x=1", "https://h.test/a?__a=1&dv_dtsg=REDACTED&lsd=REDACTED&x=1"},
      {"jazoest=2501&dv_cat=zz#frag", "jazoest=REDACTED&dv_cat=REDACTED#frag"},
      {"https://h.test/?auth=t0k&access_token=EAAB", "https://h.test/?auth=REDACTED&access_token=REDACTED"},
      {"{\"lsd\": \"a\\\"b\",\"dv_dtsg\":\"c\",\"n\":1}", "{\"lsd\": \"REDACTED\",\"dv_dtsg\":\"REDACTED\",\"n\":1}"},
      {"{\"accessToken\":\"xyz\"}", "{\"accessToken\":\"REDACTED\"}"},
      // Names that only contain a secret key stay.
      {"/auth_platform/?xlsd=1&lsdx=2&author=3", "/auth_platform/?xlsd=1&lsdx=2&author=3"},
      {"lsd=&lsd", "lsd=&lsd"},
      {"{\"lsd\":1}", "{\"lsd\":1}"},
      {"{\"lsd\":\"unterminated", "{\"lsd\":\"REDACTED"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactText(in), want) << in;
}

// Every form a secret takes in the texts that reach the log: the secret is gone.
TEST(Redact, SecretsInEveryForm) {
  const char* kSecret = "S3CR3T";
  const std::pair<const char*, const char*> cases[] = {
      // JSON inside a JSON string, escaped once and twice.
      {R"({"variables":"{"dv_dtsg":"S3CR3T","n":1}"})", R"({"variables":"{"dv_dtsg":"REDACTED","n":1}"})"},
      {R"("{\"lsd\":\"S3CR3T\"}")", R"("{\"lsd\":\"REDACTED\"}")"},
      // URL-encoded keys, separators and JSON.
      {"a=1&dv%5Fdtsg=S3CR3T&b=2", "a=1&dv%5Fdtsg=REDACTED&b=2"},
      {"q=x%26lsd%3DS3CR3T%26y%3D1", "q=x%26lsd%3DREDACTED%26y%3D1"},
      {"variables=%7B%22access_token%22%3A%22S3CR3T%22%7D", "variables=%7B%22access_token%22%3A%22REDACTED%22%7D"},
      // Any letter case.
      {"LSD=S3CR3T&Access_Token=S3CR3T", "LSD=REDACTED&Access_Token=REDACTED"},
      {R"({"AccessToken":"S3CR3T"})", R"({"AccessToken":"REDACTED"})"},
      // Cookie headers: the secret cookies go, the user ID stays.
      {"Cookie: c_user=42; xs=S3CR3T; datr=S3CR3T; fr=S3CR3T", "Cookie: c_user=42; xs=REDACTED; datr=REDACTED; fr=REDACTED"},
      {"sessionid=S3CR3T;csrftoken=S3CR3T", "sessionid=REDACTED;csrftoken=REDACTED"},
      // {"token": ...}
      {R"({"token": "S3CR3T"})", R"({"token": "REDACTED"})"},
      {R"({"data":{"Token":"S3CR3T"}})", R"({"data":{"Token":"REDACTED"}})"},
  };
  for (auto [in, want] : cases) {
    const std::string got = RedactText(in);
    EXPECT_EQ(got, want) << in;
    EXPECT_EQ(got.find(kSecret), std::string::npos) << in;
  }
  // Longer names that merely contain a secret key stay.
  EXPECT_EQ(RedactText("tokens=1&xsrf=2&front=3&mytoken=4"), "tokens=1&xsrf=2&front=3&mytoken=4");
}

}  // namespace
}  // namespace parlox::httpclient
