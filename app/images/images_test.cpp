/*
 * Exercises picture loading end to end: cache keys, the memory, disk and network tiers, decoding,
 * size reading, previews and private folders. Most cache tests build a Fixture, which ties an
 * ImageCache to a temporary folder and a local HTTP server, start image() and turn the main loop
 * with RunUntil until the task is done. Pictures are encoded on the fly, so a test knows the exact
 * bytes and recognises a picture by its width. The server's list of requests then shows whether a
 * picture was downloaded or came from a nearer tier. GTK's C++ wrappers are set up by a
 * namespace-level constant before any test runs, because textures are wrapped without a display.
 */
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/images/cache_key.h"
#include "app/images/decode.h"
#include "app/images/file_names.h"
#include "app/images/image_cache.h"
#include "app/images/oversized_picture_test.h"
#include "app/images/pixel_size.h"
#include "app/images/previews.h"
#include "platform/http/plain_client.h"
#include "testkit/encoded_picture.h"
#include "testkit/http_server.h"
#include "testkit/loopback_policy.h"
#include "testkit/main_loop.h"
#include "testkit/proxy_environment.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace app::images {
namespace {

using testkit::EncodedPicture;

namespace fs = std::filesystem;
using testkit::RunUntil;

// The C++ wrappers of GDK's textures (no display needed).
const bool kWrappers = (Gtk::init_gtkmm_internals(), true);

// A file that cannot be opened reads as an empty string, so a comparison with the expected bytes
// fails instead of throwing.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent folders come first because ofstream creates none. The stream is a temporary, closed
// at the end of its statement, so the bytes are written out when the function returns.
void WriteAll(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing folder counts as 0, so a test that expects no files passes whether the disk tier made
// its folder or not. The count takes in the direct entries of the folder, not what lies below
// them.
size_t FilesIn(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// The port is stored in network byte order, hence ntohs. Any family but IPv4 gives 0, which never
// equals the port of a listening server, so a policy built on this refuses IPv6.
uint16_t PortOf(const sockaddr* a) {
  return a->sa_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port) : 0;
}

// A cache over a temporary data directory whose downloads may reach the
// fixture server on 127.0.0.1 (and nothing else on loopback).
struct Fixture {
  // The order of the members matters: they are destroyed in reverse, so the cache joins its
  // workers while the server and the folder they may still use exist.
  testkit::TempDir data;
  testkit::HTTPServer server{testkit::HTTPServerOptions{.tls = false}};
  std::unique_ptr<ImageCache> cache;

  // `adjust` runs after the defaults are filled in and before the cache is made, so a test can
  // replace any of them, the download policy included.
  explicit Fixture(std::function<void(ImageCacheOptions&)> adjust = {}) {
    ImageCacheOptions o;
    o.dataDirectory = data.path();
    // The folder is captured by value because this is asked on the load threads and must not reach
    // back into the fixture.
    o.fileAllowed = [root = data.path() / "media"](const fs::path& p) { return isInsideFolder(p, root); };
    uint16_t port = server.Port();
    o.http.allow_address = [port](const sockaddr* a, socklen_t) { return PortOf(a) == port; };
    if (adjust) adjust(o);
    cache = std::make_unique<ImageCache>(std::move(o));
  }

  // Runs one image() to its end on the main loop.
  Texture Load(const std::string& url) {
    // When the wait gives up, Get() is not called on the unfinished task. The failed expectation
    // is recorded, so a test that expects none cannot pass by running out of time.
    auto task = cache->image(url);
    EXPECT_TRUE(RunUntil([&] { return task.Done(); })) << url;
    return task.Done() ? task.Get() : Texture{};
  }
};

// The word must stand in the host: "dvcdn" in the path keeps the query. On a CDN host the cut runs
// from '?' up to '#', so "p.png?x=1#frag" becomes "p.png#frag".
TEST(ImageCacheKeys, QueryDroppedOnlyOnMediaCDNHosts) {
  ImageCache cache(ImageCacheOptions{});
  const std::pair<std::string, std::string> cases[] = {
      {"https://scontent.xx.dvcdn.net/v/a.jpg?sig=1&e=2", "https://scontent.xx.dvcdn.net/v/a.jpg"},
      {"https://scontent.xx.dvcdn.net/v/a.jpg", "https://scontent.xx.dvcdn.net/v/a.jpg"},
      {"https://media.zdcdn.example/p.png?x=1#frag", "https://media.zdcdn.example/p.png#frag"},
      {"https://example.com/v/a.jpg?sig=1", "https://example.com/v/a.jpg?sig=1"},      // another host
      {"https://example.com/dvcdn/a.jpg?sig=1", "https://example.com/dvcdn/a.jpg?sig=1"},  // word in the path only
      {"file:///home/me/a.png", "file:///home/me/a.png"},                                  // no host
      {"not a url?q", "not a url?q"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(cache.key(url), want) << url;
  EXPECT_EQ(cache.fileForKey("k"), fs::path());  // no data directory: no disk tier
}

// The key as GLib's parser alone gives it.
std::string ParsedKey(const std::string& url, const std::vector<std::string>& words) {
  // The slow, plain counterpart that cacheKeyOf is measured against; a URL that is not on a CDN
  // host is its own key.
  if (!isCdnURLParsed(url, words)) return url;
  size_t hash = url.find('#');
  size_t query = url.find('?');
  if (query == std::string::npos || query > hash) return url;
  std::string out = url.substr(0, query);
  if (hash != std::string::npos) out += url.substr(hash);
  return out;
}

// The hand reading of the usual URL must give GLib's answer for every URL:
// a table of edge cases, then URLs made of pieces near the rules' edges.
TEST(ImageCacheKeys, HandReadingAgreesWithGLib) {
  const std::vector<std::string> words = {"dvcdn", "zdcdn"};
  // Each entry sits at the edge of a rule: upper case in scheme or host, ports, user names,
  // escapes in the host, broken escapes, a second '#', bytes outside ASCII, a missing host or
  // scheme. Some of them GLib refuses; the hand reading has to refuse the same ones.
  const char* table[] = {
      "https://a.dvcdn.net/p?q", "HTTPS://a.dvcdn.net/p?q", "https://A.DVCDN.net/p?q", "https://a.b.dvcdn/p?q",
      "https://dvcdn.example:443/p?q", "https://dvcdn.example:99999/p?q", "https://u@dvcdn.example/p?q",
      "https://%64vcdn.net/p?q", "https://a.dvcdn.net/p%zz?q", "https://a.dvcdn.net/p?q%2", "https://a.dvcdn.net/p?q#f#g",
      "https://a.dvcdn.net/p q?x", "https://a.dvcdn.net/[x]?q", "https://a_dvcdn.net/p?q", "https://[::1]/dvcdn?q",
      "http:///dvcdn?q", "file:///dvcdn/x?q", "1http://a.dvcdn/p?q", "+x://a.dvcdn/p?q", "x+y.z-w://a.dvcdn/?q",
      "https:/a.dvcdn/p?q", "https:a.dvcdn/p?q", "//a.dvcdn/p?q", "https://a.dvcdn?q", "https://a.dvcdn#f?q",
      "https://a.dvcdn.net/p?q\x01", "https://a.dvcdn.net/\xc3\xa9?q", "https://xn--d-vcdn.dvcdn/p?q", "",
  };
  for (const char* url : table) {
    // The key may be a view into `scratch`, so `scratch` has to live until the comparison is over.
    std::string scratch;
    EXPECT_EQ(isCdnURL(url, words), isCdnURLParsed(url, words)) << url;
    EXPECT_EQ(cacheKeyOf(url, words, scratch), ParsedKey(url, words)) << url;
  }

  // Long URLs: the marks and the host's end fall inside and across the
  // sixteen-byte blocks that the reading takes at a time.
  std::vector<std::string> rests = {"", "/p", "/p?x=1", "/p?x=%4", "/p?x=%41", "?q#f", "#f?q", "/p#a#b", "/é?q",
                                    "/p q?x", "/[x]?q", "/p?a=|&b", "/%zz?q", "\x7f?q", "/p?x=1#frag",
                                    "/%00?\x01\t", "?%4", "?q%", "/%2F?%3f#%"};
  // Twenty paddings cover more than one whole block, so the first mark after the path passes
  // through all sixteen offsets, the last of one block and the first of the next among them.
  for (size_t pad = 0; pad < 20; ++pad) {
    rests.push_back("/" + std::string(pad, 'a') + "?q=" + std::string(pad, 'b') + "#f" + std::string(pad, '?'));
    rests.push_back("/" + std::string(pad, 'a') + "#f?q" + std::string(pad, 'c'));
    // The escape at the very end gets zero, one or two digits in turn ("%", "%e", "%ee"). Only the
    // last is complete, and a reader that looks two bytes ahead must not run past the end on the
    // others.
    rests.push_back("/" + std::string(pad, 'a') + "?q%" + std::string(pad % 3, 'e'));
  }

  const char* schemes[] = {"https", "HTTP", "file", "a+b", "1x", ""};
  const char* seps[] = {"://", ":/", ":", "//"};
  // The last two hosts are 28 characters long, more than one block, and differ only in the case of
  // the final letter, so a capital far from the start has to be noticed too.
  const char* hosts[] = {"media.dvcdn.net", "dvcdn", "Media.DVCDN.net", "a.zdcdn.io", "example.com", "", "u@dvcdn",
                         "dvcdn:80", "dvcdn:", "%41dvcdn", "[::1]", "a_dvcdn", "dv cdn", "a..dvcdn",
                         "scontent-fra5-1.xx.dvcdn.net", "scontent-fra5-1.xx.dvcdn.neT"};
  // Every scheme meets every separator, host and rest: 6 * 4 * 16 * 79, some thirty thousand URLs.
  // ASSERT stops at the first disagreement, so one wrong rule does not print thousands of
  // failures.
  for (const char* scheme : schemes) {
    for (const char* sep : seps) {
      for (const char* host : hosts) {
        for (const std::string& rest : rests) {
          std::string url = std::string(scheme) + sep + host + rest;
          ASSERT_EQ(isCdnURL(url, words), isCdnURLParsed(url, words)) << url;
          std::string scratch;
          ASSERT_EQ(cacheKeyOf(url, words, scratch), ParsedKey(url, words)) << url;
        }
      }
    }
  }
}

TEST(ImageCache, ConcurrentRequestsShareOneDownload) {
  Fixture f;
  f.server.SetHandler([](const testkit::RecordedRequest&) { return testkit::Reply(200, EncodedPicture("png", 4, 3)); });
  std::string url = f.server.URL("/a.png");
  // Both calls are made before the main loop turns, so the second finds the first one's load still
  // under way and joins it.
  auto first = f.cache->image(url);
  auto second = f.cache->image(url);
  ASSERT_TRUE(RunUntil([&] { return first.Done() && second.Done(); }));
  ASSERT_TRUE(first.Get());
  // Textures compare by pointer here: both waiters hold the same object, not two decodings of one
  // body.
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(first.Get()->get_width(), 4);
  EXPECT_EQ(f.server.Requests().size(), 1u);
  // The server's host holds no CDN word, so key and URL are the same text; below, the URL itself
  // is passed as the key.
  EXPECT_EQ(f.cache->memoryImage(f.cache->key(url)), first.Get());
  EXPECT_EQ(f.cache->loadsUnderWay(), 0u);
  // The body as downloaded, under the digest of the key.
  EXPECT_EQ(ReadAll(f.cache->fileForKey(url)), EncodedPicture("png", 4, 3));
  EXPECT_EQ(f.cache->fileForKey(url).filename().string().size(), 64u);
}

TEST(ImageCache, FileURLsAreReadOnlyInsideAllowedFolders) {
  Fixture f;
  fs::path inside = f.data.path() / "media" / "pic.png";
  fs::path outside = f.data.path() / "elsewhere" / "pic.png";
  WriteAll(inside, EncodedPicture("png", 5, 5));
  WriteAll(outside, EncodedPicture("png", 5, 5));
  std::string insideURL = "file://" + inside.string();
  auto t = f.Load(insideURL);
  ASSERT_TRUE(t);
  EXPECT_EQ(f.cache->memoryImage(insideURL), t);
  EXPECT_EQ(FilesIn(f.cache->directory()), 0u);  // nothing written to the disk tier
  // This file is a valid picture of the same size as the one inside, so its folder is what makes
  // the load give none.
  EXPECT_FALSE(f.Load("file://" + outside.string()));
  EXPECT_FALSE(f.cache->cachedImage("file://" + outside.string()));
  // ".." does not lead out of the allowed folder.
  EXPECT_FALSE(f.Load("file://" + (f.data.path() / "media" / ".." / "elsewhere" / "pic.png").string()));
}

// Whether a file may be read resolves its links and stats it: never on the
// main thread.
TEST(ImageCache, FileURLsAreCheckedOnTheLoadThreads) {
  Fixture f;
  fs::path inside = f.data.path() / "media" / "pic.png";
  WriteAll(inside, EncodedPicture("png", 5, 5));
  const auto mainThread = std::this_thread::get_id();
  // The callback runs on a load thread while the test reads the answers on the main thread, so
  // both take the lock.
  std::mutex mu;
  std::vector<bool> onMain;
  f.cache->setFileAllowed([&, root = f.data.path() / "media"](const fs::path& p) {
    std::lock_guard lock(mu);
    onMain.push_back(std::this_thread::get_id() == mainThread);
    return isInsideFolder(p, root);
  });
  auto load = f.cache->image("file://" + inside.string());
  ASSERT_TRUE(RunUntil([&] { return load.Done(); }));
  EXPECT_TRUE(load.Get());
  std::lock_guard lock(mu);
  // One comparison checks two things: the question was put exactly once, and not on the main
  // thread.
  EXPECT_EQ(onMain, std::vector<bool>{false});
}

TEST(ImageCache, FailedDownloadsStoreNothingAndAreTriedAgain) {
  struct Case {
    std::string name;
    testkit::CannedResponse failing;
    size_t maxBody;
  };
  // Each case must fail for its own reason under the shared limit of 10,000 pixels. 64 x 64 is
  // 4,096 pixels, so only its body of over 100 bytes is refused; 200 x 200 is 40,000 pixels, so
  // its stated size is refused.
  const Case cases[] = {
      {"an HTML error page", testkit::Reply(503, "<html><body>busy</body></html>", {{"Content-Type", "text/html"}}),
       size_t{32} << 20},
      {"a body over the limit", testkit::Reply(200, EncodedPicture("png", 64, 64)), 100},
      {"a picture stating too many pixels", testkit::Reply(200, EncodedPicture("png", 200, 200)), size_t{32} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&](ImageCacheOptions& o) {
      o.maxBodyBytes = c.maxBody;
      o.maxPixels = 10'000;
    });
    f.server.Enqueue(c.failing);
    // The queue is answered in order: the failure first, then this picture. It has to fit the
    // case's own limits as well, 100 bytes in the second case.
    f.server.Enqueue(testkit::Reply(200, EncodedPicture("png", 2, 2)));
    std::string url = f.server.URL("/p.png");
    EXPECT_FALSE(f.Load(url));
    EXPECT_EQ(FilesIn(f.cache->directory()), 0u);
    EXPECT_FALSE(f.cache->memoryImage(url));
    EXPECT_TRUE(f.Load(url));  // failures are not remembered
    // Two loads, two requests: the failed load did not ask again by itself, and the second one was
    // not answered from any tier.
    EXPECT_EQ(f.server.Requests().size(), 2u);
  }
}

TEST(ImageCache, CorruptDiskFileIsReplacedAndEvictedPicturesComeFromDisk) {
  Fixture f([](ImageCacheOptions& o) { o.memoryLimit = 2; });
  // Width 7 marks /a.png and width 3 the rest, so a mix-up of keys would show in the width.
  f.server.SetHandler([](const testkit::RecordedRequest& r) {
    return testkit::Reply(200, EncodedPicture("png", r.path == "/a.png" ? 7 : 3, 3));
  });
  std::string a = f.server.URL("/a.png");
  // The broken file is planted at the path of the key before any load, so the disk tier finds a
  // file that does not decode and has to go on to the download.
  WriteAll(f.cache->fileForKey(a), "\x89PNG half a picture");
  EXPECT_FALSE(f.cache->cachedImage(a));  // never downloads
  ASSERT_TRUE(f.Load(a));
  EXPECT_EQ(ReadAll(f.cache->fileForKey(a)), EncodedPicture("png", 7, 3));
  // With room for two, loading b and then c leaves {c, b} in memory and pushes a out.
  for (const char* other : {"/b.png", "/c.png"}) ASSERT_TRUE(f.Load(f.server.URL(other)));
  EXPECT_FALSE(f.cache->memoryImage(a));  // the oldest left memory
  EXPECT_EQ(f.cache->memoryCount(), 2u);
  // The count is taken after the eviction, so the comparison below shows that reloading a made no
  // request.
  size_t before = f.server.Requests().size();
  auto again = f.Load(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_width(), 7);
  EXPECT_EQ(f.server.Requests().size(), before);  // from disk
  f.cache->clear();
  ASSERT_TRUE(f.cache->cachedImage(a) == nullptr);
}

// A view binding a row asks cachedImage: it answers from memory only, so a
// picture on disk (or in an allowed local file) is read by the load threads
// through image(), never on the asking thread, and is in memory afterwards.
TEST(ImageCache, CachedImageNeverReadsTheDisk) {
  Fixture f;
  std::string onDisk = f.server.URL("/avatar.png");
  // The file is put where the disk tier looks for this key, so image() can answer without the
  // server.
  WriteAll(f.cache->fileForKey(f.cache->key(onDisk)), EncodedPicture("png", 6, 2));
  fs::path local = f.data.path() / "media" / "pic.png";
  WriteAll(local, EncodedPicture("png", 5, 5));
  const std::string localURL = "file://" + local.string();
  for (const std::string& url : {onDisk, localURL}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(f.cache->cachedImage(url));
    auto load = f.cache->image(url);
    // image() has only been started here. Had it read and decoded the file inline, the task would
    // be done before the main loop turned.
    EXPECT_FALSE(load.Done()) << "read on the asking thread";
    ASSERT_TRUE(RunUntil([&] { return load.Done(); }));
    ASSERT_TRUE(load.Get());
    EXPECT_EQ(f.cache->cachedImage(url), load.Get());
  }
  EXPECT_TRUE(f.server.Requests().empty()) << "served from disk";
}

TEST(ImageCache, TheMemoryTierIsBoundedInDecodedBytes) {
  struct Case {
    std::string name;
    size_t countLimit;
    size_t byteLimit;
    std::vector<int> widths;    // pictures 10 pixels high, loaded in order
    std::vector<int> kept;      // the widths still in memory
  };
  // At 4 bytes a pixel and 10 rows, a picture counts for 40 bytes per pixel of width. In the third
  // case 3 * 400 + 4,000 = 5,200 is over 4,400; dropping the two oldest gives exactly 4,400, which
  // is within the bound, so {10, 100} stay. In the fourth, 400 alone is over 100 yet stays until
  // the picture of 800 replaces it.
  const Case cases[] = {
      {"within both bounds", 500, 4000, {10, 20, 30}, {10, 20, 30}},
      {"the oldest leave to make room", 500, 2000, {20, 20, 20}, {20, 20}},  // 800 bytes each
      {"a large one pushes several out", 500, 4400, {10, 10, 10, 100}, {10, 100}},
      {"the last kept stays alone when larger than the bound", 500, 100, {10, 20}, {20}},
      {"the count still holds", 2, size_t{1} << 30, {10, 20, 30}, {20, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&](ImageCacheOptions& o) {
      o.memoryLimit = c.countLimit;
      o.memoryBytes = c.byteLimit;
    });
    f.server.SetHandler([](const testkit::RecordedRequest& r) {
      // stoi stops at the first character that is no digit, so "20" is read from the path even if
      // a query follows it.
      return testkit::Reply(200, EncodedPicture("png", std::stoi(r.path.substr(1)), 10));
    });
    std::vector<std::string> urls;
    for (size_t i = 0; i < c.widths.size(); ++i) {
      // The index in the query keeps pictures of equal width apart: on this host the query is part
      // of the key, so three loads of width 20 make three entries.
      urls.push_back(f.server.URL("/" + std::to_string(c.widths[i]) + "?n=" + std::to_string(i)));
      ASSERT_TRUE(f.Load(urls.back()));
    }
    std::vector<int> kept;
    size_t bytes = 0;
    // Walking the URLs in load order gives the kept widths in that order as well, as the table
    // lists them. Nothing is loaded in this loop, so looking up an entry cannot push another out.
    for (size_t i = 0; i < urls.size(); ++i) {
      if (auto t = f.cache->memoryImage(f.cache->key(urls[i]))) {
        kept.push_back(t->get_width());
        bytes += ImageCache::decodedBytes(t);
      }
    }
    EXPECT_EQ(kept, c.kept);
    // The running total must equal the sum over the entries still held; an eviction that forgot to
    // subtract would show here.
    EXPECT_EQ(f.cache->memoryBytes(), bytes);
  }
}

TEST(ImageCache, ClearDuringADownloadAnswersNoneAndWritesNothing) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The reply is held back on the server's side until the test sets `release`, which keeps the
  // download under way for as long as the test needs.
  f.server.SetHandler([&](const testkit::RecordedRequest&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return testkit::Reply(200, EncodedPicture("png", 2, 2));
  });
  std::string url = f.server.URL("/slow.png");
  auto first = f.cache->image(url);
  auto second = f.cache->image(url);
  // Without this wait clear() could come before the request was sent, and the test would miss the
  // case of a download in progress.
  ASSERT_TRUE(f.server.WaitForRequests(1));
  f.cache->clear();
  EXPECT_EQ(f.cache->loadsUnderWay(), 0u);
  EXPECT_EQ(f.cache->memoryCount(), 0u);
  // The reply is still held back at this point, so the waiters are answered by clear() itself and
  // not by the end of the download.
  ASSERT_TRUE(RunUntil([&] { return first.Done() && second.Done(); }));
  EXPECT_FALSE(first.Get());
  EXPECT_FALSE(second.Get());
  {
    // The flag changes under the mutex, so the handler cannot check it, find it false and then
    // sleep through the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  f.cache.reset();  // joins the workers: whatever they were doing is over
  // A body that arrived after clear() would have made the folder again when written, so its
  // absence shows that the old load left nothing behind.
  EXPECT_FALSE(fs::exists(f.data.path() / "imagecache"));
}

TEST(ImageCache, RedirectToAnotherLoopbackServerIsRefused) {
  Fixture f;
  testkit::HTTPServer other{testkit::HTTPServerOptions{.tls = false}};
  other.SetHandler([](const testkit::RecordedRequest&) { return testkit::Reply(200, EncodedPicture("png", 2, 2)); });
  // The first hop is allowed by the fixture's policy, the second goes to another port. The address
  // check therefore has to hold for every hop, not just for the URL that was asked for.
  f.server.Enqueue(testkit::Redirect(302, other.URL("/inner.png")));
  EXPECT_FALSE(f.Load(f.server.URL("/start.png")));
  EXPECT_TRUE(other.Requests().empty());
}

// A proxy in the environment that could reach a private network: a picture
// at a private address, or behind a redirect to one, is still refused, and
// the proxy is never asked.
TEST(ImageCache, APrivatePictureIsRefusedWithAProxyInTheEnvironment) {
  testkit::HTTPServer target{testkit::HTTPServerOptions{.tls = false}};
  target.SetHandler([](const testkit::RecordedRequest& r) {
    if (r.path == "/start.png") return testkit::Redirect(302, "http://10.0.0.1/camera.png");
    return testkit::Reply(200, EncodedPicture("png", 3, 3));
  });
  testkit::ForwardingProxy proxy(target.Port());
  // Set before the fixture is built and, being declared earlier, still in place when the cache is
  // destroyed, so the whole life of the cache falls under the proxy settings.
  testkit::ScopedProxyEnvironment environment(proxy.URL());
  // This replaces the fixture's own policy: the allowed port is that of `target`, not of the
  // fixture's server.
  Fixture f([&](ImageCacheOptions& o) { o.http.allow_address = testkit::OnlyLoopbackPort(target.Port()); });
  for (const std::string& url : {std::string("http://10.0.0.1/camera.png"),
                                 testkit::ProxiedLoopbackURL(target.Port(), "/start.png")}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(f.Load(url));
  }
  EXPECT_TRUE(proxy.Targets().empty());
  // The target may well be asked for /start.png, since that address is allowed. What must not
  // reach it, directly or through the proxy, is a request for the picture behind the redirect.
  for (const auto& r : target.Requests()) EXPECT_NE(r.path, "/camera.png");
}

TEST(ImageCache, DefaultPolicyRefusesLoopback) {
  testkit::TempDir data;
  testkit::HTTPServer server{testkit::HTTPServerOptions{.tls = false}};
  server.SetHandler([](const testkit::RecordedRequest&) { return testkit::Reply(200, EncodedPicture("png", 2, 2)); });
  // Built without Fixture, which would install a policy of its own; `allow_address` stays null
  // here, so the default is what gets tested.
  ImageCacheOptions o;
  o.dataDirectory = data.path();
  ImageCache cache(o);
  auto task = cache.image(server.URL("/p.png"));
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  EXPECT_FALSE(task.Get());
  // The refusal comes before any request is sent, not after a reply has been read.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ImageCache, KeyedLoaderIsSharedAndRemembered) {
  ImageCache cache(ImageCacheOptions{});
  int calls = 0;
  auto loader = [&calls]() -> Task<Texture> {
    ++calls;
    co_return decodeImage(EncodedPicture("png", 3, 2));
  };
  // As with URLs, the second call comes while the first load is under way, so its loader is not
  // run and `calls` stays at 1.
  auto a = cache.image("m1/a1", loader);
  auto b = cache.image("m1/a1", loader);
  ASSERT_TRUE(RunUntil([&] { return a.Done() && b.Done(); }));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(a.Get());
  EXPECT_EQ(a.Get(), b.Get());
  auto c = cache.image("m1/a1", loader);
  // The main loop has not turned since the call, so a hit in memory completes the task inside
  // image() itself.
  ASSERT_TRUE(c.Done());  // a memory hit answers at once
  EXPECT_EQ(calls, 1);
}

// ---- sizes ----

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  // Each int is narrowed to one byte, so values such as 0xFF need no cast at the call and zero
  // bytes are kept, where a plain C string would end at them.
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string Padded(std::string head, size_t size) {
  // Grows with zero bytes and never shortens: a head longer than `size` comes back as it is.
  head.resize(std::max(head.size(), size), '\0');
  return head;
}

// A file is decoded under the same bound as bytes; what cannot be read is none.
TEST(DecodeImageFile, TheBoundHoldsForFiles) {
  testkit::TempDir dir;
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  const fs::path small = write("small.png", EncodedPicture("png", 120, 30));
  const fs::path oversized = write("oversized.jpg", OversizedJpeg());
  const fs::path text = write("notes.png", "no picture");
  // The second case takes the same file as the first: 120 x 30 is 3,600 pixels, over its bound of
  // 3,000, so the bound alone turns the picture into none.
  struct Case {
    const char* name;
    fs::path file;
    int64_t maxPixels;
    int width;  // 0: none
  } cases[] = {
      {"a small picture", small, kMaxDecodedPixels, 120},
      {"a small picture above a lower bound", small, 3'000, 0},
      {"a header stating more than the bound", oversized, kMaxDecodedPixels, 0},
      {"no picture", text, kMaxDecodedPixels, 0},
      {"no file", dir.path() / "missing.png", kMaxDecodedPixels, 0},
  };
  for (const auto& c : cases) {
    auto texture = decodeImageFile(c.file, c.maxPixels);
    EXPECT_EQ(texture ? texture->get_width() : 0, c.width) << c.name;
  }
}

TEST(HeaderPixelSize, Formats) {
  std::string png = EncodedPicture("png", 300, 200);
  std::string pngZero = png;
  // In a PNG the width is the big-endian number at bytes 16 to 19, after the 8-byte signature and
  // the length and type of the first chunk. Zeroing it leaves the height of 200 intact.
  pngZero[16] = pngZero[17] = pngZero[18] = pngZero[19] = 0;
  std::string jpeg = EncodedPicture("jpeg", 40, 30);
  // A fill byte before the first marker after the start of the image.
  std::string jpegFill = jpeg.substr(0, 2) + "\xFF" + jpeg.substr(2);
  // Only the first segments: the frame header lies beyond the bytes.
  std::string jpegCut = jpeg.substr(0, 22);
  // The length 15 is given because the zeros of the size field would end a C string. The kind
  // letter lands at byte 15 and the body at 16; ten zeros in front put the sizes at bytes 26 to
  // 29, low byte first: 0x40 0x01 is 320, 0xF0 0x00 is 240.
  auto riff = [](char kind, std::string body) {
    return Padded(std::string("RIFF\0\0\0\0WEBPVP8", 15) + kind + body, 30);
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<PixelSize> want;
  };
  const Case cases[] = {
      {"png", png, PixelSize{300, 200}},
      {"png width 0", pngZero, std::nullopt},
      {"jpeg", jpeg, PixelSize{40, 30}},
      {"jpeg fill bytes", jpegFill, PixelSize{40, 30}},
      {"jpeg frame beyond the bytes", jpegCut, std::nullopt},
      // The WebP kinds are the reader's table (platform/mime); lossy is read here too.
      {"webp lossy", riff(' ', Padded("", 10) + Bytes({0x40, 0x01, 0xF0, 0x00})), PixelSize{320, 240}},
      {"webp lossy zero", riff(' ', Padded("", 10) + Bytes({0x00, 0x00, 0xF0, 0x00})), std::nullopt},
      {"gif is not read here", std::string("GIF89a\x10\x00\x20\x00", 10), std::nullopt},
      {"short", "\x89PNG", std::nullopt},
      {"text", "hello world, no picture here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(headerPixelSize(c.bytes), c.want) << c.name;
}

// A JPEG whose EXIF block says orientation 6 (a quarter turn).
std::string RotatedJpeg(int width, int height) {
  std::string jpeg = EncodedPicture("jpeg", width, height);
  // A minimal big-endian TIFF block: the header points to offset 8, where one entry follows with
  // tag 0x0112, type 3 (a short), count 1 and value 6. The value fills the first two bytes of its
  // four-byte field. The four closing zeros say that no further directory follows.
  std::string tiff = std::string("MM\0\x2A\0\0\0\x08", 8) + Bytes({0, 1}) +                 // one entry
                     Bytes({0x01, 0x12, 0x00, 0x03, 0, 0, 0, 1, 0x00, 0x06, 0, 0}) +  // orientation 6
                     Bytes({0, 0, 0, 0});
  std::string exif = std::string("Exif\0\0", 6) + tiff;
  // The segment's length counts its own two bytes but not the marker: 6 + 26 bytes of EXIF data
  // give 34, written high byte first as 0x00 0x22.
  size_t len = exif.size() + 2;
  std::string app1 = Bytes({0xFF, 0xE1, static_cast<int>(len >> 8), static_cast<int>(len & 0xFF)}) + exif;
  // The segment goes right behind the two-byte start marker, ahead of the segments the encoder
  // wrote.
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

// Whole pictures decode in each format; a picture that breaks off gives
// none (GTK's own PNG and TIFF loaders would leak their buffers on it, which
// the AddressSanitizer run of these tests reports).
TEST(DecodeImage, WholePicturesDecodeAndBrokenOnesGiveNone) {
  struct Case {
    const char* format;
    bool cut;
    bool decodes;
  };
  for (const Case& c : {Case{"png", false, true}, Case{"png", true, false}, Case{"jpeg", false, true},
                        Case{"tiff", false, true}, Case{"tiff", true, false}}) {
    std::string bytes = EncodedPicture(c.format, 64, 48);
    // Half of the file keeps a complete header, so the size can still be read and it is the
    // missing pixel data that must lead to none.
    if (c.cut) bytes.resize(bytes.size() / 2);
    auto picture = decodeImage(bytes);
    std::string where = std::string(c.format) + (c.cut ? " cut in half" : " whole");
    EXPECT_EQ(bool(picture), c.decodes) << where;
    if (picture) {
      EXPECT_EQ(picture->get_width(), 64) << where;
    }
  }
  std::string png = EncodedPicture("png", 8, 8);
  // The last chunk takes 12 bytes: length, type and checksum of 4 each, with no data. All pixels
  // are there, and the picture still counts as broken off.
  EXPECT_FALSE(decodeImage(png.substr(0, png.size() - 12))) << "a PNG without its IEND chunk";
}

TEST(ImagePixelSize, OrientationSwapsOnlyInTheDecodedSize) {
  std::string rotated = RotatedJpeg(40, 30);
  // Orientation 6 turns the picture by a quarter, so 40 x 30 is shown as 30 x 40; the header
  // reader reports the stored 40 x 30 from the same bytes.
  EXPECT_EQ(imagePixelSize(rotated), (PixelSize{30, 40}));
  EXPECT_EQ(headerPixelSize(rotated), (PixelSize{40, 30}));
  EXPECT_EQ(imagePixelSize(EncodedPicture("jpeg", 40, 30)), (PixelSize{40, 30}));
  EXPECT_EQ(imagePixelSize("not a picture"), std::nullopt);
}

TEST(RemoteImagePixelSize, AsksForTheFirst64KiBAndFallsBackToDecoding) {
  testkit::HTTPServer server{testkit::HTTPServerOptions{.tls = false}};
  // A format the header reader does not know still gives its size by decoding.
  server.Enqueue(testkit::Reply(206, EncodedPicture("bmp", 12, 9)));
  // This reply has status 200, as from a server that ignores the range and sends the whole body;
  // it has to work as well as the 206 before it.
  server.Enqueue(testkit::Reply(200, RotatedJpeg(40, 30)));
  platform::http::PlainSettings settings;
  settings.allow_address = [](const sockaddr*, socklen_t) { return true; };
  auto first = remoteImagePixelSize(server.URL("/a"), settings);
  ASSERT_TRUE(RunUntil([&] { return first.Done(); }));
  EXPECT_EQ(first.Get(), (PixelSize{12, 9}));
  // Both ends of a byte range are included, so 0-65535 is 65,536 bytes.
  EXPECT_EQ(server.Requests()[0].Header("range"), "bytes=0-65535");
  auto second = remoteImagePixelSize(server.URL("/b"), settings);
  ASSERT_TRUE(RunUntil([&] { return second.Done(); }));
  EXPECT_EQ(second.Get(), (PixelSize{40, 30}));  // the header's size: no orientation
}

// ---- previews and names ----

struct RuntimeDir {
  testkit::TempDir dir;
  std::string saved;
  // Tells a variable that was unset from one set to an empty string, so that the destructor
  // restores the right one of the two.
  bool had = false;
  RuntimeDir() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v, had = true;
    // The environment belongs to the whole process, so two of these must not overlap in different
    // threads. The destructor's body restores the old value before the member `dir` is destroyed.
    setenv("XDG_RUNTIME_DIR", dir.str().c_str(), 1);
  }
  ~RuntimeDir() {
    if (had) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
};

TEST(QuickLookPreview, ScalesNamesAndKeepsPrivate) {
  RuntimeDir runtime;
  auto picture = decodeImage(EncodedPicture("png", 120, 30));
  ASSERT_TRUE(picture);
  struct Case {
    std::string name;
    double width, height;
    PixelSize want;
    std::string file;
  };
  // The size comes from the width and height passed in, not from the 120 x 30 texture: 12000 x
  // 3000 is halved to bring the longer side to 6000, and 100 x 50 stays. Each slash in a name
  // becomes '_', so "../../x" names a file inside the folder instead of leading out of it.
  const Case cases[] = {
      {"big", 12000, 3000, {6000, 1500}, "big-preview.jpg"},
      {"small", 100, 50, {100, 50}, "small-preview.jpg"},
      {"a/b", 100, 50, {100, 50}, "a_b-preview.jpg"},
      {"../../x", 100, 50, {100, 50}, ".._.._x-preview.jpg"},
  };
  for (const auto& c : cases) {
    auto task = makeQuickLookPreview(picture, c.name, c.width, c.height);
    ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
    ASSERT_TRUE(task.Get()) << c.name;
    fs::path file = *task.Get();
    EXPECT_EQ(file.filename(), c.file);
    EXPECT_EQ(file.parent_path(), runtime.dir.path() / "orvane" / "QuickLookPreviews");
    // The written file is read back and measured, so the check covers the encoded picture and not
    // just the returned path.
    EXPECT_EQ(imagePixelSize(ReadAll(file)), c.want) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((runtime.dir.path() / "orvane" / "QuickLookPreviews").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode; what remains must give access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // NaN is neither above nor below any limit, so plain range checks can let it through; such a
  // size must give no file.
  EXPECT_FALSE(writeQuickLookPreview(picture, "nan", std::nan(""), 10));
}

TEST(FileNames, SafeFileName) {
  // The part after the last slash is kept and control characters are dropped, so "a\nb\x7f.txt"
  // becomes "ab.txt". Names that leave nothing usable (".", "..", "dir/") give an empty string,
  // which a caller has to handle, and UTF-8 letters stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"}, {"../x.pdf", "x.pdf"}, {"/etc/passwd", "passwd"}, {"..", ""},
      {".", ""},                    {"dir/", ""},          {"a\nb\x7f.txt", "ab.txt"}, {"", ""},
      {"naïve.png", "naïve.png"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeFileName(in), want) << in;
}

TEST(FileNames, PrivateFolderIsRestrictedAgain) {
  RuntimeDir runtime;
  // The folder exists beforehand with mode 0755, set by chmod so that the umask plays no part.
  // Setting the mode only on creation would leave it open to others; privateFolder has to tighten
  // a folder it finds.
  fs::create_directories(runtime.dir.path() / "orvane" / "Drag");
  ::chmod((runtime.dir.path() / "orvane" / "Drag").c_str(), 0755);
  auto folder = privateFolder("Drag");
  // The result carries either the path or an error; ASSERT keeps the lines below from
  // dereferencing it when there is no path.
  ASSERT_TRUE(folder) << folder.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace app::images
