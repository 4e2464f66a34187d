// Encrypted media against media hosts on 127.0.0.1 (testkit::HTTPServer over
// TLS) and the test service answering the media-connection query: uploads
// and downloads of every media type, the download failures as one table, the
// media-connection cache, deletion, and secrets kept out of errors and logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/util/cbcutil/cbcutil.h"
#include "platform/base/strings.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"
#include "platform/http/trusting_test.h"
#include "testkit/http_server.h"

namespace kolvanic {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using binary::Node;
using namespace std::chrono_literals;

// The "/" and "+" change under query escaping (to "%2F" and "%2B"), so a URL built without
// escaping would not match. "SECRET" survives escaping, so a leak can be found in either form.
constexpr std::string_view kAuth = "media-auth-SECRET/+x";
constexpr std::string_view kPathSecret = "oh=path-SECRET";

// A stored attachment as the core keeps it.
struct Record : DownloadableMessage, MediaTypeable {
  // Open to the tests, which clear or replace single fields to make one particular check fail.
  std::string path, encHash, hash, key;
  MediaType type;
  std::string GetDirectPath() const override { return path; }
  std::string GetFileEncSHA256() const override { return encHash; }
  std::string GetFileSHA256() const override { return hash; }
  std::string GetMediaKey() const override { return key; }
  MediaType GetMediaType() const override { return type; }
};

// Files kept by the media hosts, shared by all of them: an upload stores
// its body under a new direct path, a GET of that path gives it back.
class Files {
 public:
  // Files are keyed by the path up to "?", on storing as on reading, so a download that appends
  // its own parameters still finds the file.
  testkit::CannedResponse Handle(const testkit::RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "POST") {
      // The number of stored files names the next one: "/v/t62/0", then "/v/t62/1". Entries are
      // not removed, so the names do not repeat.
      const std::string path = "/v/t62/" + std::to_string(files_.size()) + "?ccb=9-4&" + std::string(kPathSecret);
      files_[path.substr(0, path.find('?'))] = r.body;
      return testkit::Reply(200, R"({"url":"https://media.example/x","direct_path":")" + path +
                                     R"(","handle":"h-1","object_id":"o-1"})");
    }
    auto it = files_.find(r.path.substr(0, r.path.find('?')));
    // An unknown path gives 404, which ends a download without a try on the next host.
    if (it == files_.end()) return testkit::Reply(404);
    return testkit::Reply(200, it->second);
  }
  // Takes the path without its query, as Handle looks it up; a "?" in it would make the file
  // unreachable.
  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
};

// Both hosts answer from one file store, so a file uploaded to one can be downloaded from the
// other. The service hands out connAnswer_ for each media-connection query, which is how tests
// choose the hosts and shape bad answers.
class MediaTest : public testing::FakeServiceTest {
 protected:
  // Handlers and the first answer are in place before the login, so whatever the client asks from
  // then on is answered.
  void SetUp() override {
    FakeServiceTest::SetUp();
    for (auto* host : {&hostA_, &hostB_}) {
      host->SetHandler([this](const testkit::RecordedRequest& r) { return files_.Handle(r); });
    }
    // Held by shared_ptr because a std::function is copied, and each copy has to reach the same
    // client.
    auto plain = std::make_shared<platform::http::PlainClient>(platform::http::TrustingPlain());
    client_->SetMediaHTTP([plain](const platform::Context& ctx, const platform::http::Request& req) {
      return plain->Do(ctx, req);
    });
    SetHosts({Host(hostA_), Host(hostB_)});
    service_.OnQuery([this](const Node& q) {
      auto r = testing::EmptyResult(q);
      // Queries of other namespaces get an empty result and are not counted.
      if (testing::Attr(q, "xmlns") != "w:m") return std::vector<Node>{r};
      std::unique_lock lock(mu_);
      // Counted and announced before the hold below, so a test can see that a query has arrived
      // while its answer is still pending.
      ++connQueries_;
      cv_.notify_all();
      // The wait releases mu_, which lets the test clear holdQueries_. The deadline keeps a failed
      // test from hanging here.
      if (holdQueries_) cv_.wait_for(lock, testkit::kWaitDeadline, [&] { return !holdQueries_; });
      // Read after the hold, so the answer is the one set at release time.
      r.Content = std::vector<Node>{connAnswer_};
      return std::vector<Node>{r};
    });
    ConnectAndLogIn();
  }
  static std::string Host(const testkit::HTTPServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }
  // The hosts the next media-connection answer lists.
  void SetHosts(const std::vector<std::string>& hosts, std::vector<Node> extra = {}) {
    std::vector<Node> children;
    for (const auto& h : hosts) children.push_back(Node{"host", {{"hostname", h}}, {}});
    for (auto& e : extra) children.push_back(std::move(e));
    // The three numbers differ so that a mix-up of fields shows when TheMediaConnectionCache reads
    // them back.
    SetAnswer(Node{"media_conn",
                   {{"auth", std::string(kAuth)},
                    {"ttl", std::string("100")},
                    {"auth_ttl", std::string("50")},
                    {"max_buckets", std::string("12")}},
                   std::move(children)});
  }
  void SetAnswer(Node answer) {
    std::lock_guard lock(mu_);
    connAnswer_ = std::move(answer);
  }
  int ConnQueries() {
    std::lock_guard lock(mu_);
    return connQueries_;
  }
  // Runs `call` on a thread of its own and moves the fake clock by each
  // retry wait it starts (or cancels `cancelOnWait` at the first one);
  // gives the waits.
  std::vector<std::chrono::nanoseconds> DriveWaits(const std::function<void()>& call,
                                                   const platform::Context* cancelOnWait = nullptr) {
    // Earlier calls have left their waits in the clock's list, so only those beyond this index
    // belong to this call.
    const size_t before = clock_->Sleeps().size();
    std::atomic<bool> done{false};
    // The call blocks in the fake clock's sleep, which ends only when another thread advances the
    // clock or cancels the context.
    std::thread t([&] {
      call();
      done = true;
    });
    size_t handled = before;
    while (!done) {
      // Wakes either for a sleeper or for the end of the call, as a call without retries starts no
      // wait at all.
      if (!testkit::WaitUntil([&] { return done || clock_->WaitForSleepers(1, 0ms); }, "a retry wait or the end")) {
        break;
      }
      if (done) break;
      auto sleeps = clock_->Sleeps();
      // The same wait can still be seen after it was handled. Without this check the clock would
      // be moved twice for one sleep.
      if (sleeps.size() == handled) continue;
      handled = sleeps.size();
      if (cancelOnWait) {
        cancelOnWait->Cancel();
        continue;
      }
      // Moves by exactly the wait just started, so time stands still between retries and the
      // recorded waits stay exact.
      clock_->Advance(sleeps.back());
    }
    // Joined before the list is read, so the last wait is in it and the results written by `call`
    // are visible to the caller.
    t.join();
    auto sleeps = clock_->Sleeps();
    return {sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end()};
  }

  // An encrypted file as an upload makes it, under `path` on the hosts.
  Record Encrypted(const std::string& plaintext, const MediaType& type, const std::string& path) {
    Record r;
    r.type = type;
    // The record's path carries a query with the secret, while the file is stored without it,
    // matching the lookup in Files.
    r.path = path + "?ccb=1&" + std::string(kPathSecret);
    r.key = std::string(32, '\x07');
    auto keys = getMediaKeys(r.key, type);
    auto body = util::cbcutil::Encrypt(keys->CipherKey, keys->IV, plaintext);
    *body += mediaFileMAC(keys->MACKey, keys->IV, *body);
    r.hash = platform::crypto::Sha256(plaintext);
    // Taken after the MAC was appended, since the encrypted hash covers the stored body as a
    // whole.
    r.encHash = platform::crypto::Sha256(*body);
    files_.Put(path, *body);
    return r;
  }

  // Declared before the hosts and so destroyed after them, because their handlers read from it.
  Files files_;
  testkit::HTTPServer hostA_;
  testkit::HTTPServer hostB_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Sent back as it stands, so a test can put in an answer with missing attributes or a wrong tag.
  Node connAnswer_;          // guarded by mu_
  int connQueries_ = 0;      // guarded by mu_
  bool holdQueries_ = false;  // guarded by mu_
};

// Each type makes a full round: the upload goes to the last host and is taken apart there, then
// its response fields are used as a record to download the file from the first host.
TEST_F(MediaTest, UploadThenDownloadEveryMediaType) {
  const struct {
    std::string_view type;
    std::string pathType;
  } cases[] = {{MediaImage, "image"},          {MediaVideo, "video"},           {MediaAudio, "ptt"},
               {MediaDocument, "document"},    {MediaHistory, "md-msg-hist"},   {MediaAppState, "md-app-state"},
               {MediaStickerPack, "sticker-pack"}, {MediaLinkThumbnail, "thumbnail-link"}};
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.DefaultOrigin = "https://web.example"; });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    const std::string plaintext = "file of " + std::string(tc.type) + std::string(1000, 'x');
    const size_t before = hostB_.Requests().size();
    auto up = client_->Upload(platform::Background(), plaintext, std::string(tc.type));
    ASSERT_TRUE(up) << up.error().Text();
    // Zedadorad mode: the last listed host, the Zedadorad prefix, the query's keys sorted.
    auto requests = hostB_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& post = requests.back();
    const std::string token = base64URLPadded(up->FileEncSHA256);
    EXPECT_EQ(post.method, "POST");
    // The token stands raw in the path and escaped in the query. Base64 of a 32-byte hash has 44
    // characters, the last of them "=", which the query shows as "%3D".
    EXPECT_EQ(post.path, "/ox-zdr/mms/" + tc.pathType + "/" + token + "?auth=" + platform::QueryEscape(kAuth) +
                             "&token=" + platform::QueryEscape(token));
    EXPECT_EQ(post.Header("Origin"), "https://web.example");
    EXPECT_EQ(post.Header("Referer"), "https://web.example/");
    // The body is the ciphertext followed by the 10-byte MAC.
    auto keys = getMediaKeys(up->MediaKey, std::string(tc.type));
    ASSERT_TRUE(keys);
    const std::string ciphertext = post.body.substr(0, post.body.size() - 10);
    // The MAC is recomputed with keys derived from the returned MediaKey, which shows that the key
    // in the response is the one the file was encrypted with.
    EXPECT_EQ(post.body.substr(post.body.size() - 10), mediaFileMAC(keys->MACKey, keys->IV, ciphertext));
    auto decrypted = util::cbcutil::Decrypt(keys->CipherKey, keys->IV, ciphertext);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, plaintext);
    // The host's answer and the fields computed here.
    EXPECT_EQ(up->URL, "https://media.example/x");
    EXPECT_EQ(up->Handle, "h-1");
    EXPECT_EQ(up->ObjectID, "o-1");
    EXPECT_EQ(up->MediaKey.size(), 32u);
    EXPECT_EQ(up->FileSHA256, platform::crypto::Sha256(plaintext));
    EXPECT_EQ(up->FileEncSHA256, platform::crypto::Sha256(post.body));
    EXPECT_EQ(up->FileLength, plaintext.size());

    Record r;
    // The direct path comes with its own query, which is why the expected download path goes on
    // with "&hash=".
    r.path = up->DirectPath;
    r.encHash = up->FileEncSHA256;
    r.hash = up->FileSHA256;
    r.key = up->MediaKey;
    r.type = std::string(tc.type);
    auto down = client_->Download(platform::Background(), r);
    ASSERT_TRUE(down) << down.error().Text();
    EXPECT_EQ(*down, plaintext);
    auto get = hostA_.Requests().back();
    // Here the token is expected unescaped, unlike in the upload's query.
    EXPECT_EQ(get.path, up->DirectPath + "&hash=" + token + "&mms-type=" + mmsTypeByMediaType().at(r.type) +
                            "&__ox-mms=");
    EXPECT_EQ(get.Header("Origin"), "https://web.example");
    EXPECT_EQ(get.Header("User-Agent"), client_->options().ZedadoradConfig->UserAgent);
  }
  // Outside Zedadorad mode: the first host, "mms" and "audio".
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
  auto up = client_->Upload(platform::Background(), "voice", std::string(MediaAudio));
  ASSERT_TRUE(up) << up.error().Text();
  // The same media type was uploaded under "/ox-zdr/mms/ptt/" in the loop above.
  EXPECT_THAT(hostA_.Requests().back().path, ::testing::StartsWith("/mms/audio/"));
  // Eight uploads, eight downloads and the last upload all ran on one media-connection query, as
  // the fake clock did not move past its lifetime.
  EXPECT_EQ(ConnQueries(), 1);
}

TEST_F(MediaTest, DownloadFailures) {
  testkit::HTTPServer dead;
  // The address is taken while the server still runs; once it is stopped, connections to that port
  // fail without an HTTP answer.
  const std::string deadHost = Host(dead);
  dead.Stop();
  const std::string plain = "the plaintext";
  const std::string A = Host(hostA_), B = Host(hostB_);
  struct Row {
    std::string name;
    std::function<void(Record&)> setUp;      // the record and what the hosts do
    std::vector<std::string> hosts;           // the media connection's hosts
    // Compared as a prefix, since the text of a network error goes on with details that differ
    // between machines.
    std::string error;                        // "" for success
    std::vector<std::string> tried;           // "A" or "B", per request
    std::vector<std::chrono::nanoseconds> waits;
    bool plainRoad = false;                   // DownloadMediaWithPath without encryption
    bool cancel = false;                      // cancel the context at the first wait
  };
  // Queued answers are used up first, one per request, before the host's handler serves the file
  // again. One queued 503 therefore means one failure followed by success.
  auto enqueue = [](testkit::HTTPServer& h, std::vector<testkit::CannedResponse> rs) {
    for (auto& r : rs) h.Enqueue(std::move(r));
  };
  // fixEncHash decides which check meets the change. With it, the record's hash fits the changed
  // body, so the fault gets past the ciphertext hash and is left to the MAC; without it, the
  // ciphertext hash already fails.
  auto tamper = [this](Record& r, const std::function<void(std::string&)>& change, bool fixEncHash) {
    auto path = r.path.substr(0, r.path.find('?'));
    // The stored body as Encrypted made it, changed.
    auto keys = getMediaKeys(r.key, r.type);
    // Must be the same text as `plain`, so that the stored body differs from what Encrypted made
    // only by `change`.
    std::string stored = *util::cbcutil::Encrypt(keys->CipherKey, keys->IV, "the plaintext");
    stored += mediaFileMAC(keys->MACKey, keys->IV, stored);
    change(stored);
    if (fixEncHash) r.encHash = platform::crypto::Sha256(stored);
    files_.Put(path, stored);
  };
  // Called while a row is set up, not while the table is built, because earlier rows have moved
  // the clock. The header holds whole seconds, so the wait is exactly 9 s only with the clock at a
  // whole second.
  auto date9s = [&] {
    auto t = std::chrono::system_clock::to_time_t(clock_->Now() + 9s);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  // An error that begins with "failed to download media from last host" went through all the
  // hosts; one without that prefix stopped the search early. The stopped server records no
  // requests, so the network error row has an empty `tried`, and its five attempts show in the
  // waits alone.
  std::vector<Row> rows = {
      {"intact", [](Record&) {}, {A, B}, "", {"A"}, {}},
      {"a tampered MAC", [&](Record& r) { tamper(r, [](std::string& b) { b.back() ^= 1; }, true); }, {A, B},
       "failed to download media from last host: invalid media hmac", {"A", "B"}, {}},
      {"a tampered body", [&](Record& r) { tamper(r, [](std::string& b) { b[0] ^= 1; }, false); }, {A, B},
       "failed to download media from last host: hash of media ciphertext doesn't match", {"A", "B"}, {}},
      {"a body of 10 bytes",
       [&](Record& r) { tamper(r, [](std::string& b) { b.resize(10); }, true); }, {A, B},
       "failed to download media from last host: file too short", {"A", "B"}, {}},
      {"no plaintext hash", [](Record& r) { r.hash.clear(); }, {A, B}, "hash of media plaintext doesn't match", {"A"},
       {}},
      {"no plaintext hash on the plain road",
       [&](Record& r) {
         // Replaces the encrypted file with the bare plaintext, as this row asks for the path
         // without a key or an encrypted hash.
         files_.Put(r.path.substr(0, r.path.find('?')), plain);
         r.hash.clear();
       },
       {A, B}, "failed to download media from last host: hash of unencrypted media doesn't match", {"A", "B"}, {},
       true},
      {"a path without leading slash", [](Record& r) { r.path = "v/t62/1?oh=x"; }, {A, B},
       "media download path does not start with slash: v/t62/1", {}, {}},
      {"404 stops", [&](Record&) { enqueue(hostA_, {testkit::Reply(404)}); }, {A, B},
       "download failed with status code 404", {"A"}, {}},
      {"403 stops", [&](Record&) { enqueue(hostA_, {testkit::Reply(403)}); }, {A, B},
       "download failed with status code 403", {"A"}, {}},
      {"410 stops", [&](Record&) { enqueue(hostA_, {testkit::Reply(410)}); }, {A, B},
       "download failed with status code 410", {"A"}, {}},
      {"500 moves on", [&](Record&) { enqueue(hostA_, {testkit::Reply(500)}); }, {A, B}, "", {"A", "B"}, {}},
      {"503 is retried", [&](Record&) { enqueue(hostA_, {testkit::Reply(503)}); }, {A, B}, "", {"A", "A"}, {1s}},
      {"429 twice", [&](Record&) { enqueue(hostA_, {testkit::Reply(429), testkit::Reply(429)}); }, {A, B}, "",
       {"A", "A", "A"}, {1s, 2s}},
      {"Retry-After in seconds",
       [&](Record&) { enqueue(hostA_, {testkit::Reply(429, "", {{"Retry-After", "7"}})}); }, {A, B}, "", {"A", "A"},
       {7s}},
      {"Retry-After as a date",
       [&](Record&) { enqueue(hostA_, {testkit::Reply(503, "", {{"Retry-After", date9s()}})}); }, {A, B}, "",
       {"A", "A"}, {9s}},
      {"a long Retry-After is capped",
       [&](Record&) { enqueue(hostA_, {testkit::Reply(503, "", {{"Retry-After", "3600"}})}); }, {A, B}, "",
       {"A", "A"}, {60s}},
      {"a network error", [](Record&) {}, {deadHost}, "failed to download media from last host: ", {},
       {1s, 2s, 3s, 4s, 5s}},
      {"cancellation", [&](Record&) { enqueue(hostA_, {testkit::Reply(503)}); }, {A, B}, "context canceled", {"A"},
       {1s}, false, true},
      {"no hosts", [](Record&) {}, {}, "no media hosts", {}, {}},
      {"no encrypted hash", [](Record& r) { r.encHash.clear(); }, {A, B},
       "refusing to download media without encrypted hash and media key", {}, {}},
      {"no media key", [](Record& r) { r.key.clear(); }, {A, B},
       "refusing to download media without encrypted hash and media key", {}, {}},
  };
  std::vector<std::string> texts;
  int n = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets a path of its own, so a file that one row replaced cannot be served to the
    // next.
    Record r = Encrypted(plain, std::string(MediaImage), "/v/t62/row" + std::to_string(n++));
    row.setUp(r);
    SetHosts(row.hosts);
    // Forced, because the connection cached by the previous row would otherwise still name that
    // row's hosts.
    ASSERT_TRUE(ClientTestPeer(*client_).refreshMediaConn(platform::Background(), true));
    // The servers keep the requests of the whole test, so a row looks only at those beyond these
    // counts.
    const size_t a0 = hostA_.Requests().size(), b0 = hostB_.Requests().size();
    auto ctx = platform::WithCancel(platform::Background());
    platform::Result<std::string> got;
    auto waits = DriveWaits(
        [&] {
          // The empty encrypted hash and key choose the unencrypted road, and `false` turns the
          // cleared plaintext hash into a mismatch.
          got = row.plainRoad ? ClientTestPeer(*client_).DownloadMediaWithPath(ctx, r.path, "", r.hash, "", false, r.type, "")
                              : client_->Download(ctx, r);
        },
        row.cancel ? &ctx : nullptr);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, plain);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), ::testing::StartsWith(row.error));
      texts.push_back(got.error().Text());
    }
    // Holds all the requests of A before those of B, so it proves how many each host got, not how
    // they were interleaved.
    std::vector<std::string> tried;
    auto ra = hostA_.Requests(), rb = hostB_.Requests();
    // Requests of one host come in order; hosts are tried one after the other.
    for (size_t i = a0; i < ra.size(); ++i) tried.push_back("A");
    for (size_t i = b0; i < rb.size(); ++i) tried.push_back("B");
    EXPECT_THAT(tried, ElementsAreArray(row.tried));
    EXPECT_THAT(waits, ElementsAreArray(row.waits));
  }
  // No error and no log line holds the access token, the file token or the
  // direct path's own query.
  for (const auto& l : sink_->Lines()) texts.push_back(l);
  for (const auto& t : texts) {
    // Looks for the token as written; the search for "SECRET" below also finds it escaped or cut,
    // and covers the path's secret.
    EXPECT_THAT(t, Not(HasSubstr(kAuth)));
    EXPECT_THAT(t, Not(HasSubstr("SECRET")));
  }
  // Shows that both kinds of warning were really logged, as the search for secrets would pass on
  // an empty log too.
  EXPECT_GE(LogCount("Failed to download media: "), 1u);
  EXPECT_GE(LogCount("Failed to download media due to network error: "), 1u);
}

TEST_F(MediaTest, TheMediaConnectionCache) {
  // `false` allows the cached record; the calls with `true` further down force a query.
  auto refresh = [&] { return ClientTestPeer(*client_).refreshMediaConn(platform::Background(), false); };
  auto first = refresh();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Auth, kAuth);
  EXPECT_EQ(first->TTL, 100);
  EXPECT_EQ(first->AuthTTL, 50);
  EXPECT_EQ(first->MaxBuckets, 12);
  ASSERT_EQ(first->Hosts.size(), 2u);
  auto sent = Queries("w:m");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::Attr(sent[0], "type"), "set");
  EXPECT_EQ(sent[0].GetChildren().at(0).Tag, "media_conn");
  // Reused within its lifetime, fetched again after it.
  clock_->Advance(100s);
  // At exactly 100 s the record still counts as fresh, and one second later it is fetched again.
  // The ttl of 100 decides this, not the auth_ttl of 50.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(ConnQueries(), 1);
  clock_->Advance(1s);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(ConnQueries(), 2);
  // A failed refresh drops the record: the next caller queries again.
  SetAnswer(Node{"media_conn", {{"auth", std::string("a")}}, {}});
  // The answer has only its "auth" attribute, so parsing fails on the missing numbers.
  auto failed = ClientTestPeer(*client_).refreshMediaConn(platform::Background(), true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("failed to parse media connections: ["));
  SetHosts({"h1"}, {Node{"extra", {}, {}}});
  auto again = refresh();
  ASSERT_TRUE(again) << again.error().Text();
  // The first query, the one after expiry, the failed one and this one make four. This call did
  // not force a refresh, so had the failure left the old record in place, the count would have
  // stayed at three.
  EXPECT_EQ(ConnQueries(), 4);
  // An extra child is logged and skipped.
  ASSERT_EQ(again->Hosts.size(), 1u);
  // In the raw string the backslash is literal: the log line holds "<" in its escaped form.
  EXPECT_EQ(LogCount(R"(Unexpected child in media_conn element: \u003cextra)"), 1u);
  SetAnswer(Node{"media_conn", {{"auth", std::string("a")}, {"ttl", std::string("1")}, {"auth_ttl", std::string("1")},
                                {"max_buckets", std::string("1")}},
                 std::vector<Node>{Node{"host", {}, {}}}});
  // The connection's own attributes are complete here, so the error comes from the host without a
  // hostname.
  auto badHost = ClientTestPeer(*client_).refreshMediaConn(platform::Background(), true);
  ASSERT_FALSE(badHost);
  EXPECT_THAT(badHost.error().Text(), ::testing::StartsWith("failed to parse media connection host: ["));
  SetAnswer(Node{"other", {}, {}});
  auto wrong = ClientTestPeer(*client_).refreshMediaConn(platform::Background(), true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "failed to query media connections: unexpected child tag");
}

TEST_F(MediaTest, ConcurrentCallersShareOneQuery) {
  {
    std::lock_guard lock(mu_);
    // Set before the threads start, so the first query cannot be answered before the test has seen
    // it.
    holdQueries_ = true;
  }
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { ok += ClientTestPeer(*client_).refreshMediaConn(platform::Background(), false).has_value(); });
  }
  // The first query is held until every caller had the time to arrive.
  {
    std::unique_lock lock(mu_);
    // Waits for the handler's count and so knows that one query is in flight before releasing it.
    ASSERT_TRUE(cv_.wait_for(lock, testkit::kWaitDeadline, [&] { return connQueries_ == 1; }));
    holdQueries_ = false;
  }
  // The handler sleeps on the same condition variable and looks at holdQueries_ again when woken.
  cv_.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  // A caller that came late finds the fresh record in the cache, so the count is one whether it
  // shared the query or missed it.
  EXPECT_EQ(ConnQueries(), 1);
}

TEST_F(MediaTest, Deletion) {
  std::vector<platform::http::Request> sent;
  int status = 200;
  // Records the requests in place of sending them and answers with the row's status, so `sent`
  // shows exactly what would go out.
  client_->SetMediaHTTP([&](const platform::Context&, const platform::http::Request& req) {
    sent.push_back(req);
    platform::http::Response resp;
    resp.status = status;
    return platform::Result<platform::http::Response>(resp);
  });
  // Bytes of 0xfb bring out the alphabet: three of them encode to "-_v7", where standard base64
  // gives "+/v7".
  const std::string enc(32, '\xfb');
  const std::string token = base64URLPadded(enc);
  // The statuses 299 and 300 mark the edge between success and failure. The "d_md" path loses its
  // query, except where the path starts with "?" and nothing would be left of it.
  const struct {
    std::string name;
    std::string path, handle, nonce;
    int status;
    std::string error;  // "" for success; "none" when nothing is sent
    std::string dmd;    // the path "d_md" encodes
    bool secret;
  } cases[] = {
      {"an empty path", "", "h", "n", 200, "none", "", false},
      {"a path with a query", "/v/t62/abc?ccb=1", "h", "nonce-1", 200, "", "/v/t62/abc", true},
      {"a path that starts with ?", "?x=1", "", "nonce-1", 204, "", "?x=1", false},
      {"no nonce", "/v/1", "h", "", 299, "", "/v/1", false},
      {"3xx fails", "/v/1", "", "", 300, "media delete failed with status code 300", "/v/1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sent.clear();
    status = tc.status;
    // The nonce comes from the device store, not from the arguments of DeleteMedia.
    device_->CompanionMetaNonce = tc.nonce;
    auto st = client_->DeleteMedia(platform::Background(), std::string(MediaHistory), tc.path, tc.handle, enc);
    if (tc.error == "none") {
      // With an empty path there is nothing to delete, which counts as success and not as an
      // error.
      EXPECT_TRUE(st);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), tc.error);
    }
    ASSERT_EQ(sent.size(), 1u);
    const auto& req = sent[0];
    EXPECT_EQ(req.method, "DELETE");
    // Deletion goes to the first host under plain "mms", although uploads in the same mode use the
    // last one. The query keys stand in sorted order, with "e_handle" left out when there is no
    // handle.
    std::string want = "https://" + Host(hostA_) + "/mms/md-msg-hist/" + token +
                       "?auth=" + platform::QueryEscape(kAuth) + "&d_md=" + platform::crypto::Base64URLEncode(tc.dmd);
    if (!tc.handle.empty()) want += "&e_handle=" + tc.handle;
    want += "&token=" + platform::QueryEscape(token);
    EXPECT_EQ(req.url, want);
    EXPECT_EQ(req.headers.Get("Companion_user_secret"), tc.secret ? tc.nonce : "");
    // Tells a missing header from one sent empty, which Get alone would not show.
    EXPECT_EQ(req.headers.Has("Companion_user_secret"), tc.secret);
  }
  // No host: an error, nothing sent.
  SetHosts({});
  ASSERT_TRUE(ClientTestPeer(*client_).refreshMediaConn(platform::Background(), true));
  sent.clear();
  auto st = client_->DeleteMedia(platform::Background(), std::string(MediaHistory), "/v/1", "", enc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no media hosts");
  EXPECT_TRUE(sent.empty());
}

TEST_F(MediaTest, UploadFailuresKeepTokensOut) {
  // A working upload first, so the failures below come from the host and not from the set-up.
  auto up = client_->Upload(platform::Background(), "x", std::string(MediaImage));
  ASSERT_TRUE(up);
  // Queued on the second host, because uploads in this mode go to the last one listed.
  hostB_.Enqueue(testkit::Reply(500));
  auto failed = client_->Upload(platform::Background(), "y", std::string(MediaImage));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "upload failed with status code 500");
  // A host that cannot be reached: the error names it without the tokens.
  testkit::HTTPServer dead;
  const std::string deadHost = Host(dead);
  dead.Stop();
  SetHosts({deadHost});
  // Without the forced refresh the upload would still go to the cached hosts.
  ASSERT_TRUE(ClientTestPeer(*client_).refreshMediaConn(platform::Background(), true));
  auto unreachable = client_->Upload(platform::Background(), "z", std::string(MediaImage));
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().Text(), ::testing::StartsWith("failed to execute request: "));
  EXPECT_THAT(unreachable.error().Text(), HasSubstr(deadHost));
  EXPECT_THAT(unreachable.error().Text(), Not(HasSubstr("media-auth")));
  // The token is part of the upload's path, so it is replaced there while host and path type stay
  // readable.
  EXPECT_THAT(unreachable.error().Text(), HasSubstr("/ox-zdr/mms/image/REDACTED"));
  SetHosts({});
  ASSERT_TRUE(ClientTestPeer(*client_).refreshMediaConn(platform::Background(), true));
  auto none = client_->Upload(platform::Background(), "z", std::string(MediaImage));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no media hosts");
}

}  // namespace
}  // namespace kolvanic
