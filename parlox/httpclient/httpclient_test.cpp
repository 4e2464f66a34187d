#include "parlox/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "parlox/httpclient/fixture_test.h"
#include "testkit/deadline.h"

namespace parlox::httpclient {
namespace {

using namespace std::chrono_literals;

class HTTPClientTest : public testing::ClientFixture {};

TEST_F(HTTPClientTest, ClientsAndTheirTimeOuts) {
  HTTPSettings s = client->GetHTTPSettings();
  EXPECT_EQ(s.timeout, 60s);
  EXPECT_EQ(s.response_header_timeout, 20s);
  EXPECT_EQ(s.dial_timeout, testkit::kWaitDeadline);  // the fixture's, generous for a busy machine
  const auto& main = client->HTTP()->GetSettings();
  EXPECT_EQ(main.timeout, 60s);
  EXPECT_FALSE(main.force_http1);
  EXPECT_TRUE(static_cast<bool>(main.check_redirect));
  const auto& ws = client->WebsocketClient()->GetSettings();
  EXPECT_EQ(ws.timeout, 20s);
  EXPECT_EQ(ws.response_header_timeout, 20s);
  EXPECT_TRUE(ws.force_http1);
  EXPECT_FALSE(static_cast<bool>(ws.check_redirect));

  // The handshake client speaks HTTP/1.1 even where the server prefers HTTP/2.
  auto r = client->WebsocketClient()->Do(platform::Background(), {"GET", server.URL("/ws")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(server.Requests().back().protocol, "HTTP/1.1");
  ASSERT_TRUE(client->MakeRequest(platform::Background(), server.URL("/api"), "GET", {}, "", "").ok());
  EXPECT_EQ(server.Requests().back().protocol, "HTTP/2");
}

TEST_F(HTTPClientTest, ProxySettingAndProvider) {
  auto before = client->HTTP();
  EXPECT_FALSE(client->SetProxy("not a url"));
  EXPECT_EQ(client->HTTP(), before);
  EXPECT_EQ(client->ProxyAddr(), "");

  testkit::ConnectProxy proxy;
  ASSERT_TRUE(client->SetProxy(proxy.URL()));
  EXPECT_NE(client->HTTP(), before);
  EXPECT_EQ(client->GetHTTPSettings().proxy, proxy.URL());
  EXPECT_EQ(client->WebsocketClient()->GetSettings().proxy, proxy.URL());
  ASSERT_TRUE(client->MakeRequest(platform::Background(), server.URL("/via"), "GET", {}, "", "").ok());
  EXPECT_EQ(proxy.Targets(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(server.Port())}));

  // No provider: nothing to do.
  EXPECT_TRUE(client->UpdateProxy("reconnect"));
  std::vector<std::string> reasons;
  client->GetNewProxy = [&](std::string_view reason) -> platform::Result<std::string> {
    reasons.emplace_back(reason);
    if (reasons.size() == 1) return platform::Fail("no proxies left");
    if (reasons.size() == 2) return std::string("::bad::");
    return std::string("");
  };
  EXPECT_FALSE(client->UpdateProxy("reconnect"));
  EXPECT_FALSE(client->UpdateProxy("reconnect"));
  EXPECT_EQ(client->ProxyAddr(), proxy.URL());
  EXPECT_TRUE(client->UpdateProxy("reconnect"));
  EXPECT_EQ(client->ProxyAddr(), "");

  // A failed send asks for a new proxy with the failure as the reason.
  client->MakeRequestOnce(platform::Background(), "https://127.0.0.1:1/", "GET", {}, "", "");
  ASSERT_EQ(reasons.size(), 4u);
  EXPECT_TRUE(reasons[3].starts_with("http request error: ")) << reasons[3];

  std::string log;
  for (const auto& line : owner.sink->Lines()) log += line;
  EXPECT_NE(log.find("\"message\":\"Failed to get new proxy\""), std::string::npos);
  EXPECT_NE(log.find("\"message\":\"Failed to set new proxy\""), std::string::npos);
  EXPECT_NE(log.find("\"scheme\":\"http\""), std::string::npos);
}

TEST_F(HTTPClientTest, ConcurrentRequestsGetDistinctCounters) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] { client->MakeGraphQLRequest(platform::Background(), "ZDECatQuery", "{}"); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& r : server.Requests()) seen.insert(testing::FormMap(r.body)["__req"]);
  EXPECT_EQ(seen, (std::set<std::string>{"2", "3", "4", "5", "6", "7", "8", "9"}));
}

}  // namespace
}  // namespace parlox::httpclient
