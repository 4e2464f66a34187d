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

}  // namespace
}  // namespace parlox::httpclient
