// Media transfers on their own, over a scripted media-connection query and a
// recording HTTP exchange: each transfer reads the client's settings as they
// are when it runs, and the transfers share the cached connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/media_transfer.h"

namespace kolvanic::internal {
namespace {

using binary::Node;

// The requests an HTTP exchange was given, each answered with an upload's answer.
struct Recorder {
  std::vector<platform::http::Request> requests;
  MediaHTTPClient Client() {
    return [this](const platform::Context&, const platform::http::Request& req) {
      requests.push_back(req);
      platform::http::Response resp;
      resp.status = 200;
      resp.body = R"({"url":"https://media.example/x","direct_path":"/v/1","handle":"h","object_id":"o"})";
      return platform::Result<platform::http::Response>(std::move(resp));
    };
  }
};

TEST(MediaTransfer, EachTransferReadsTheSettingsOfItsTimeAndSharesTheConnection) {
  int queries = 0;
  auto query = [&](const platform::Context&, IQRequest q) -> platform::Result<Node> {
    ++queries;
    EXPECT_EQ(q.Namespace, "w:m");
    Node conn{"media_conn",
              {{"auth", std::string("a")}, {"ttl", std::string("100")}, {"auth_ttl", std::string("50")},
               {"max_buckets", std::string("1")}},
              std::vector<Node>{Node{"host", {{"hostname", std::string("first.example")}}, {}},
                                Node{"host", {{"hostname", std::string("last.example")}}, {}}}};
    return Node{"iq", {}, std::vector<Node>{std::move(conn)}};
  };
  Recorder before;
  Recorder after;
  MediaTransfer::Settings settings{"https://one.example", "", false, platform::Clock::Real(), before.Client()};
  MediaConnCache cache;
  MediaTransfer media(
      cache, [&] { return settings; }, query, [] { return std::string(); }, util::log::Noop());
  const auto ctx = platform::Background();

  ASSERT_TRUE(media.Upload(ctx, "plaintext", std::string(MediaImage)));
  settings = {"https://two.example", "", true, platform::Clock::Real(), after.Client()};
  ASSERT_TRUE(media.Upload(ctx, "plaintext", std::string(MediaImage)));

  ASSERT_EQ(before.requests.size(), 1u);
  EXPECT_TRUE(before.requests[0].url.starts_with("https://first.example/mms/image/")) << before.requests[0].url;
  EXPECT_EQ(before.requests[0].headers.Get("Origin"), "https://one.example");
  ASSERT_EQ(after.requests.size(), 1u) << "the second upload goes through the HTTP client set since";
  EXPECT_TRUE(after.requests[0].url.starts_with("https://last.example/ox-zdr/mms/image/")) << after.requests[0].url;
  EXPECT_EQ(after.requests[0].headers.Get("Origin"), "https://two.example");
  EXPECT_EQ(queries, 1) << "both uploads use the cached connection";
}

}  // namespace
}  // namespace kolvanic::internal
