// The core's encrypted-media calls through the transport: Upload and
// Download of the core's client view, with the test service answering the
// media-connection query and a media host on 127.0.0.1 over TLS keeping the
// uploaded files.
#include <gtest/gtest.h>

#include "core/e2ee.h"
#include "core/store.h"
#include "kolvanic/media.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/http/plain_client.h"
#include "platform/http/trusting_test.h"
#include "testkit/http_server.h"

namespace core {
namespace {

using kolvanic::binary::Node;

// Keeps uploaded bodies under the direct path it hands out.
class MediaHost {
 public:
  // A POST stores its body and answers with the paths and ids of the new file; other requests read
  // a stored file or get a 404.
  MediaHost() {
    server_.SetHandler([this](const testkit::RecordedRequest& r) {
      // The handler runs for the server while the test reads files through Body(), so both take
      // the lock.
      std::lock_guard lock(mu_);
      if (r.method == "POST") {
        // Direct paths carry a query of their own, as the service's do.
        const std::string path = "/v/t62/" + std::to_string(files_.size()) + "?ccb=9-4";
        // Stored without the query, so a lookup does not depend on which parameters a request
        // carries. The first upload is handed "/v/t62/0?ccb=9-4" and kept under "/v/t62/0". The
        // map has grown by the time the answer is built, so the same upload is named "handle-1"
        // and "object-1".
        files_[path.substr(0, path.find('?'))] = r.body;
        return testkit::Reply(200, R"({"url":"https://media.example)" + path + R"(","direct_path":")" + path +
                                       R"(","handle":"handle-)" + std::to_string(files_.size()) +
                                       R"(","object_id":"object-)" + std::to_string(files_.size()) + R"("})");
      }
      auto it = files_.find(r.path.substr(0, r.path.find('?')));
      return it == files_.end() ? testkit::Reply(404) : testkit::Reply(200, it->second);
    });
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  std::string Body(const std::string& directPath) {
    std::lock_guard lock(mu_);
    // The path has to come from an earlier upload: an unknown one would add an empty entry, and
    // new files are numbered by the size of the map.
    return files_[directPath.substr(0, directPath.find('?'))];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
  // Declared last and therefore destroyed first, before the map and the mutex its handler uses.
  testkit::HTTPServer server_;
};

class E2EEMediaTest : public kolvanic::testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // The lambda below holds its own reference, so this HTTP client lives as long as the transport
    // may call it.
    auto plain = std::make_shared<platform::http::PlainClient>(platform::http::TrustingPlain());
    client_->SetMediaHTTP([plain](const platform::Context& ctx, const platform::http::Request& req) {
      return plain->Do(ctx, req);
    });
    // Installed before the login, so no query of the connected client can miss it. Only the
    // media-connection query gets a host, which leads uploads and downloads to host_; the others
    // get an empty result.
    service_.OnQuery([this](const Node& q) {
      auto r = kolvanic::testing::EmptyResult(q);
      if (kolvanic::testing::Attr(q, "xmlns") == "w:m") {
        r.Content = std::vector<Node>{
            Node{"media_conn",
                 {{"auth", std::string("auth-token")},
                  {"ttl", std::string("100")},
                  {"auth_ttl", std::string("50")},
                  {"max_buckets", std::string("12")}},
                 std::vector<Node>{Node{"host", {{"hostname", host_.Host()}}, {}}}}};
      }
      return std::vector<Node>{r};
    });
    ConnectAndLogIn();
    // The fixture owns the transport client; the core's view only borrows it here.
    e2ee_ = WrapE2EEClient(std::shared_ptr<kolvanic::Client>(client_.get(), [](kolvanic::Client*) {}));
  }
  void TearDown() override {
    // The view holds the transport client through a pointer that neither owns it nor keeps it
    // alive, so it has to go before the fixture tears that client down.
    e2ee_.reset();
    FakeServiceTest::TearDown();
  }

  MediaHost host_;
  std::shared_ptr<E2EEClient> e2ee_;
};

std::string SHA256(std::string_view data) { return platform::crypto::Sha256(data); }

TEST_F(E2EEMediaTest, UploadThenDownloadThroughTheCoresView) {
  const platform::Context ctx = platform::Background();
  for (std::string_view type : {kolvanic::MediaImage, kolvanic::MediaVideo, kolvanic::MediaAudio,
                                kolvanic::MediaDocument}) {
    SCOPED_TRACE(type);
    // The type is part of the content, so each round uploads a different file and a mix-up between
    // them would show.
    const std::string data = "the bytes of " + std::string(type) + std::string(1000, '\x01');
    auto up = e2ee_->Upload(ctx, data, std::string(type));
    ASSERT_TRUE(up.has_value()) << up.error().Text();
    // Every field reaches the core under its own name.
    EXPECT_EQ(up->FileLength, data.size());
    EXPECT_EQ(up->FileSHA256, SHA256(data));
    // One hash covers the original bytes and the other the encrypted body the host received, so
    // swapping the two fields would fail.
    EXPECT_EQ(up->FileEncSHA256, SHA256(host_.Body(up->DirectPath)));
    EXPECT_EQ(up->MediaKey.size(), 32u);
    EXPECT_EQ(up->URL, "https://media.example" + up->DirectPath);
    // The host numbers its files: the answer to the n-th upload names n.
    const size_t slash = up->DirectPath.rfind('/') + 1;
    // The path counts from zero and the ids from one. For "/v/t62/2?ccb=9-4" the text between the
    // last slash and the query is 2, so n is 3.
    const int n = std::stoi(up->DirectPath.substr(slash, up->DirectPath.find('?') - slash)) + 1;
    EXPECT_EQ(up->Handle, "handle-" + std::to_string(n));
    EXPECT_EQ(up->ObjectID, "object-" + std::to_string(n));

    // Stored the way the core stores a sent attachment, and read back.
    const oxMediaInfo media{std::string(type), Base64Bytes{up->MediaKey}, Base64Bytes{up->FileSHA256},
                            Base64Bytes{up->FileEncSHA256}, up->DirectPath};
    auto down = e2ee_->Download(ctx, media);
    ASSERT_TRUE(down.has_value()) << down.error().Text();
    EXPECT_EQ(*down, data);
  }
}

// Each case copies a record that works and changes one field, so the error can be traced to that
// field.
TEST_F(E2EEMediaTest, DownloadFailuresReachTheCore) {
  const platform::Context ctx = platform::Background();
  const std::string data(4096, 'd');
  auto up = e2ee_->Upload(ctx, data, std::string(kolvanic::MediaImage));
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  const oxMediaInfo good{std::string(kolvanic::MediaImage), Base64Bytes{up->MediaKey}, Base64Bytes{up->FileSHA256},
                         Base64Bytes{up->FileEncSHA256}, up->DirectPath};
  // The first two cases are refused for the missing field. The replaced key still has 32 bytes, so
  // it gets as far as the HMAC check, and so does the wrong type, since the keys are derived per
  // media type. The last case fails with the host's own 404.
  struct Case {
    const char* name;
    std::function<void(oxMediaInfo&)> change;
    const char* error;  // a part of the error text
  } cases[] = {
      {"no media key", [](oxMediaInfo& m) { m.key = {}; }, "refusing to download media without encrypted hash and media key"},
      {"no encrypted hash", [](oxMediaInfo& m) { m.encSHA256 = {}; },
       "refusing to download media without encrypted hash and media key"},
      {"another key", [](oxMediaInfo& m) { m.key = Base64Bytes{std::string(32, 'k')}; }, "invalid media hmac"},
      {"another media type's keys", [](oxMediaInfo& m) { m.type = std::string(kolvanic::MediaVideo); },
       "invalid media hmac"},
      {"a file that is not there", [](oxMediaInfo& m) { m.directPath = "/v/t62/none?ccb=9-4"; }, "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxMediaInfo media = good;
    c.change(media);
    auto down = e2ee_->Download(ctx, media);
    ASSERT_FALSE(down.has_value());
    EXPECT_NE(down.error().Text().find(c.error), std::string::npos) << down.error().Text();
  }
  // The unchanged record still downloads at the end, so the failures came from the changes and not
  // from the host or the connection.
  auto down = e2ee_->Download(ctx, good);
  ASSERT_TRUE(down.has_value()) << down.error().Text();
  EXPECT_EQ(*down, data);
}

}  // namespace
}  // namespace core
