/*
 * Drives the client's GraphQL calls against the fixture's loopback server. Replies are queued
 * before the call, and afterwards the recorded requests, the owner's cookies and the log lines
 * show what the client did. KeelsonRecord builds the nested answers from which MakeKSRequest
 * decodes a table with one trace row.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "parlox/graphql/documents.h"
#include "parlox/graphql/ks.h"
#include "parlox/httpclient/fixture_test.h"
#include "parlox/table/table.h"
#include "platform/crypto/base64.h"

namespace parlox::httpclient {
namespace {

class GraphQLTest : public testing::ClientFixture {};

TEST_F(GraphQLTest, FirstRequestFormAndHeaders) {
  // One reply covers two effects: the prefix must vanish from the body, and the new cookie must
  // reach the owner's store.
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
  // The presence cookie is missing because it arrived only with the answer to this request.
  EXPECT_EQ(req.Header("cookie"), "c_user=100001; datr=d; xs=xs-secret");

  auto form = testing::ParseForm(req.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : form) keys.push_back(k);
  // The form is compared in the order sent, which is why the keys come from ParseForm and not from
  // the map built further down.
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
  // The variables contain quotes and a space, so the comparison below also proves that the form
  // encoding is reversible.
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(r.Body, "{\"data\":{}}");
  auto m = testing::FormMap(server.Requests().at(0).body);
  EXPECT_EQ(m["client_doc_id"], "5576567352987267181917649770");
  EXPECT_EQ(m.count("doc_id"), 0u);
  EXPECT_EQ(m.count("__jssesw"), 0u);
  EXPECT_EQ(m["variables"], "{\"a\":\"b c\"}");
}

TEST_F(GraphQLTest, StartUpDocumentsAndUnknownNames) {
  // The document table is process-wide: the row added here goes again when the test ends.
  struct RemoveRow {
    ~RemoveRow() { graphql::Documents().erase("ZWPThreadThemeProviderQuery"); }
  } removeRow;
  ASSERT_FALSE(graphql::Documents().contains("ZWPThreadThemeProviderQuery"));
  graphql::Documents()["ZWPThreadThemeProviderQuery"] =
      graphql::GraphQLDoc{"27838938182397954", "", "RelayModern", "ZWPThreadThemeProviderQuery", ""};
  // The 500 is tried again and the 400 ends the call, so the body that comes back is that of the
  // second reply.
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

  // An unchanged count shows that neither the unknown name nor the unusable variables below led to
  // a request.
  size_t before = server.Requests().size();
  RequestResult missing = client->MakeGraphQLRequest(platform::Background(), "NoSuchQuery", "{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.Err->Text(), "could not find graphql doc by the name of: NoSuchQuery");
  EXPECT_EQ(server.Requests().size(), before);

  struct Vars {
    // JSON has no notation for NaN, so marshalling this value has to fail.
    double x = std::nan("");
    static auto JsonFields() { return std::tuple{platform::json::Field("x", &Vars::x)}; }
  };
  RequestResult bad = client->MakeGraphQLRequestWith(platform::Background(), "ZDECatQuery", Vars{});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.Err->Text().starts_with("failed to marshal graphql variables to json string: "));
  EXPECT_EQ(server.Requests().size(), before);
}

// The backslashes are really part of this raw string. The text is placed inside a JSON string, and
// parsing the outer answer removes them before the program is parsed in turn.
constexpr const char* kProgram =
    R"({\"name\":\"p\",\"step\":[5,\"mciTraceLog\",[19,\"1\"],\"trace\",null,[19,\"3\"],null,\"ds\",[19,\"6\"]]})";
// Ties the step name used in the program to its handler. It has no backslashes because it is
// inserted as a JSON array, not as a string.
constexpr const char* kDeps = R"([{"name":"mciTraceLog","value":{"__dr":"KSMciTraceLog"}}])";

// Inserts the payload between quotes without escaping it, so the caller must pass text that is
// already escaped.
std::string KeelsonRecord(const std::string& payload) {
  return std::string(R"({"dependencies":)") + kDeps + R"(,"payload":")" + payload + R"(","target":"t"})";
}

TEST_F(GraphQLTest, KeelsonRequestPayloadAndCounters) {
  configs.BrowserConfigTable.MqttWebDeviceID.ClientID = "device-1";
  for (int i = 0; i < 2; ++i) server.Enqueue(testkit::Reply(200, "for (;;);{\"data\":{\"viewer\":{\"keelson_web_request\":" + KeelsonRecord(kProgram) + "}}}"));
  graphql::KSPlatformGraphQLKeelsonVariables vars;
  vars.Database = 1;
  // Larger than 2^53, so the ID would lose its last digits if it passed through a double on the
  // way to the form.
  vars.EpochID = 7300000000000000042;
  vars.Version = 9;
  auto first = client->MakeKSRequest(platform::Background(), vars, 1);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ((*first)->KSMciTraceLog.size(), 1u);
  EXPECT_EQ((*first)->KSMciTraceLog[0]->MCITraceUnsampledEventTraceID, "trace");
  // Default variables show what is left out: database and version disappear, while a zero epoch_id
  // and a null cursor are still written.
  auto second = client->MakeKSRequest(platform::Background(), graphql::KSPlatformGraphQLKeelsonVariables{}, 2);
  ASSERT_TRUE(second) << second.error().Text();

  auto requests = server.Requests();
  auto f1 = testing::FormMap(requests.at(0).body);
  auto f2 = testing::FormMap(requests.at(1).body);
  EXPECT_EQ(f1["doc_id"], "9697184873702141");
  EXPECT_EQ(f1["dv_api_req_friendly_name"], "KSPlatformGraphQLKeelsonRequestQuery");
  // The inner object is itself a string, hence its escaped quotes. The request ID counts from 0
  // and __req from 2 here, and both rise by one with the second call.
  EXPECT_EQ(f1["variables"],
            R"({"deviceId":"device-1","includeChatVisibility":false,"requestId":0,)"
            R"("requestPayload":"{\"database\":1,\"epoch_id\":7300000000000000042,\"last_applied_cursor\":null,\"version\":9}",)"
            R"("requestType":1})");
  EXPECT_EQ(f2["variables"],
            R"({"deviceId":"device-1","includeChatVisibility":false,"requestId":1,)"
            R"("requestPayload":"{\"epoch_id\":0,\"last_applied_cursor\":null}","requestType":2})");
  EXPECT_EQ(f1["__req"], "2");
  EXPECT_EQ(f2["__req"], "3");
}

TEST_F(GraphQLTest, YelvoUsesItsOwnKeelsonDocument) {
  // Changed after the client was built, which works because MakeKSRequest asks for the platform on
  // each call.
  owner.platform = types::Yelvo;
  server.Enqueue(testkit::Reply(200, "{\"data\":{\"keelson_web_request_for_yvd\":" + KeelsonRecord(kProgram) + "}}"));
  auto t = client->MakeKSRequest(platform::Background(), {}, 1);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ((*t)->KSMciTraceLog.size(), 1u);
  EXPECT_EQ(testing::FormMap(server.Requests().at(0).body)["doc_id"], "6195354443842040");
}

TEST_F(GraphQLTest, KeelsonAnswers) {
  // Payload with one trace row; the cases put it in different places, so one row in the table
  // shows that this record was the one decoded.
  const std::string viewer = "{\"viewer\":{\"keelson_web_request\":" + KeelsonRecord(kProgram) + "}}";
  struct Case {
    std::string body;
    std::string error;  // expected text (prefix); empty: a table with one row
  };
  const Case cases[] = {
      {"{\"data\":" + viewer + "}", ""},
      // The record for the Yelvo document wins over the viewer's.
      {"{\"data\":{\"keelson_web_request_for_yvd\":" + KeelsonRecord(kProgram) +
           ",\"viewer\":{\"keelson_web_request\":" + KeelsonRecord("{}") + "}}}",
       ""},
      {"{\"error\":1357001,\"errorDescription\":\"Please retry\",\"data\":" + viewer + "}", ""},
      {"{\"error\":1357001,\"errorDescription\":\"Please retry\"}", "graphql error 1357001: Please retry"},
      {"{\"data\":null}", "graphql request didn't return data"},
      {"{\"data\":{\"viewer\":{}}}", "graphql request didn't return KS data"},
      {"{\"data\":{},\"errors\":[{\"message\":\"m\",\"path\":[\"a\",\"b\"]}]}", "graphql error at a.b: m"},
      {"{\"data\":{\"viewer\":{\"keelson_web_request\":" + KeelsonRecord("[1") + "}}}",
       "failed to unmarshal KSRequest keelson payload into keelson.KeelsonData: "},
      {"{\"data\":[]}", "failed to unmarshal KSRequest response bytes into KSPlatformGraphQLKeelsonRequestQuery struct: "},
  };
  // Every case queues one reply and makes one call, so replies and cases stay in step. In the case
  // with both records, the viewer's payload is "{}", which has no trace step, so finding a row
  // proves that the other record was used. "[1" is valid inside the outer string and fails only in
  // the second parse.
  for (const auto& c : cases) {
    server.Enqueue(testkit::Reply(200, c.body));
    auto t = client->MakeKSRequest(platform::Background(), {}, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.body << ": " << t.error().Text();
      EXPECT_EQ((*t)->KSMciTraceLog.size(), 1u) << c.body;
    } else {
      ASSERT_FALSE(t) << c.body;
      EXPECT_TRUE(t.error().Text().starts_with(c.error)) << c.body << ": " << t.error().Text();
    }
  }
  types::ErrorResponse retry;
  // Only the code is set, so the match below can't depend on a description or summary.
  retry.ErrorCode = 1357001;
  server.Enqueue(testkit::Reply(200, "{\"error\":1357001}"));
  auto t = client->MakeKSRequest(platform::Background(), {}, 1);
  ASSERT_FALSE(t);
  EXPECT_TRUE(retry.Is(t.error()));
}

TEST_F(GraphQLTest, UnreadableKeelsonAnswerIsLoggedInBase64) {
  // 5000 bytes lie above the 4096-byte log limit and 100 below it, which gives one case for each
  // message.
  const std::pair<size_t, const char*> cases[] = {{5000, "Errored KS response bytes (truncated)"},
                                                  {100, "Errored KS response bytes"}};
  for (auto [size, message] : cases) {
    std::string body(size, 'x');
    server.Enqueue(testkit::Reply(200, body));
    ASSERT_FALSE(client->MakeKSRequest(platform::Background(), {}, 1));
    // The limit applies before encoding, so the expected text is the Base64 form of at most 4096
    // body bytes.
    std::string want = "\"respBody\":\"" + platform::crypto::Base64Encode(body.substr(0, 4096)) + "\"";
    bool found = false;
    for (const auto& line : owner.sink->Lines()) {
      // The closing quote is part of the search; without it the short message would also match the
      // one ending in "(truncated)".
      found |= line.find(want) != std::string::npos && line.find(std::string("\"") + message + "\"") != std::string::npos;
    }
    EXPECT_TRUE(found) << message;
  }
}

TEST(StripJSONPrefix, OnlyTheExactPrefix) {
  EXPECT_EQ(StripJSONPrefix("for (;;);{}"), "{}");
  EXPECT_EQ(StripJSONPrefix("for (;;);"), "");
  // A missing space inside the prefix or an extra one in front is enough to leave the text
  // untouched.
  EXPECT_EQ(StripJSONPrefix("for(;;);{}"), "for(;;);{}");
  EXPECT_EQ(StripJSONPrefix(" for (;;);{}"), " for (;;);{}");
  EXPECT_EQ(StripJSONPrefix("{}"), "{}");
}

}  // namespace
}  // namespace parlox::httpclient
