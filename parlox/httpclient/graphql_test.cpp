#include <gtest/gtest.h>

#include <cmath>

#include "parlox/graphql/documents.h"
#include "parlox/httpclient/fixture_test.h"

namespace parlox::httpclient {
namespace {

class GraphQLTest : public testing::ClientFixture {};

TEST_F(GraphQLTest, FirstRequestFormAndHeaders) {
  server.Enqueue(testkit::Reply(200, "for (;;);{}", {{"Set-Cookie", "presence=p1; Path=/"}}));
  RequestResult r = client->MakeGraphQLRequest(platform::Background(), "ZDECatQuery", "{}");
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(r.Body, "{}");
  EXPECT_EQ(owner.cookies.Get("presence"), "p1");

  auto req = server.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/graphql/");
  EXPECT_EQ(req.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.Header("x-dv-friendly-name"), "ZDECatQuery");
  EXPECT_EQ(req.Header("origin"), server.Origin());
  EXPECT_EQ(req.Header("referer"), server.URL("/messages") + "/");
  EXPECT_EQ(req.Header("sec-fetch-site"), "same-origin");
  EXPECT_EQ(req.Header("sec-fetch-mode"), "cors");
  EXPECT_EQ(req.Header("sec-fetch-dest"), "empty");
  EXPECT_EQ(req.Header("x-dv-lsd"), "lsd-secret");
  EXPECT_EQ(req.Header("cookie"), "c_user=100001; datr=d; xs=xs-secret");

  auto form = testing::ParseForm(req.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : form) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << req.body;
  EXPECT_TRUE(req.body.starts_with("__a=1&__aaid=0&__ccg=EXCELLENT&")) << req.body;
  std::map<std::string, std::string> m(form.begin(), form.end());
  EXPECT_EQ(m["__req"], "2");
  EXPECT_EQ(m["variables"], "{}");
  EXPECT_EQ(m["doc_id"], "29559957360285299");
  EXPECT_EQ(m["dv_api_caller_class"], "ConduitModern");
  EXPECT_EQ(m["dv_api_req_friendly_name"], "ZDECatQuery");
  EXPECT_EQ(m["server_timestamps"], "true");
  EXPECT_EQ(m["__jssesw"], "1");
  EXPECT_EQ(m["dv_dtsg"], "dtsg-secret");
  EXPECT_EQ(m["lsd"], "lsd-secret");
  EXPECT_EQ(m["__dyn"], "lw");
  EXPECT_EQ(m.count("client_doc_id"), 0u);

  // The log records name the document.
  bool named = false;
  for (const auto& line : owner.sink->Lines()) named |= line.find("\"graphql_method\":\"ZDECatQuery\"") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST_F(GraphQLTest, ClientDocIDReplacesDocIDAndJssesIsLeftOut) {
  server.Enqueue(testkit::Reply(200, "{\"data\":{}}"));
  RequestResult r =
      client->MakeGraphQLRequest(platform::Background(), "YVDirectUpdateThreadImageMutation", "{\"a\":\"b c\"}");
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(r.Body, "{\"data\":{}}");
  auto m = testing::FormMap(server.Requests().at(0).body);
  EXPECT_EQ(m["client_doc_id"], "5576567352987267181917649770");
  EXPECT_EQ(m.count("doc_id"), 0u);
  EXPECT_EQ(m.count("__jssesw"), 0u);
  EXPECT_EQ(m["variables"], "{\"a\":\"b c\"}");
}

TEST_F(GraphQLTest, StartUpDocumentsAndUnknownNames) {
  graphql::Documents()["ZWPThreadThemeProviderQuery"] =
      graphql::GraphQLDoc{"27838938182397954", "", "RelayModern", "ZWPThreadThemeProviderQuery", ""};
  server.Enqueue(testkit::Reply(500, "for (;;);{\"error\":1}"));
  server.Enqueue(testkit::Reply(400, "for (;;);{\"error\":2}"));
  RequestResult r = client->MakeGraphQLRequest(platform::Background(), "ZWPThreadThemeProviderQuery", "{}");
  ASSERT_FALSE(r.ok());
  // The prefix goes on failures too.
  EXPECT_EQ(r.Body, "{\"error\":2}");
  // The retry sends the same form.
  EXPECT_EQ(server.Requests().at(1).body, server.Requests().at(0).body);
  auto m = testing::FormMap(server.Requests().at(1).body);
  EXPECT_EQ(m["dv_api_caller_class"], "RelayModern");
  EXPECT_EQ(m["__req"], "2");

  size_t before = server.Requests().size();
  RequestResult missing = client->MakeGraphQLRequest(platform::Background(), "NoSuchQuery", "{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.Err->Text(), "could not find graphql doc by the name of: NoSuchQuery");
  EXPECT_EQ(server.Requests().size(), before);

  struct Vars {
    double x = std::nan("");
    static auto JsonFields() { return std::tuple{platform::json::Field("x", &Vars::x)}; }
  };
  RequestResult bad = client->MakeGraphQLRequestWith(platform::Background(), "ZDECatQuery", Vars{});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.Err->Text().starts_with("failed to marshal graphql variables to json string: "));
  EXPECT_EQ(server.Requests().size(), before);
}

TEST(StripJSONPrefix, OnlyTheExactPrefix) {
  EXPECT_EQ(StripJSONPrefix("for (;;);{}"), "{}");
  EXPECT_EQ(StripJSONPrefix("for (;;);"), "");
  EXPECT_EQ(StripJSONPrefix("for(;;);{}"), "for(;;);{}");
  EXPECT_EQ(StripJSONPrefix(" for (;;);{}"), " for (;;);{}");
  EXPECT_EQ(StripJSONPrefix("{}"), "{}");
}

}  // namespace
}  // namespace parlox::httpclient
