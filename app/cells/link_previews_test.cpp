// Link previews against the testkit HTTP server on 127.0.0.1, reached under a
// policy that admits only that server's port; a temporary data directory.
#include "app/cells/link_previews.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtkmm/init.h>

#include "app/images/image_cache.h"
#include "testkit/encoded_picture.h"
#include "testkit/http_server.h"
#include "testkit/loopback_policy.h"
#include "testkit/main_loop.h"
#include "testkit/proxy_environment.h"
#include "testkit/temp_dir.h"

namespace app::cells {
namespace {

using testkit::EncodedPicture;

namespace fs = std::filesystem;
using testkit::Drain;
using testkit::RunUntil;

// Textures decoded here are wrapped as gdkmm objects.
const bool kLinkPreviewWrappers = (Gtk::init_gtkmm_internals(), true);

struct PreviewWorld {
  testkit::TempDir data;
  testkit::HTTPServer server{testkit::HTTPServerOptions{.tls = false}};
  std::optional<uint16_t> admitted;
  std::unique_ptr<images::ImageCache> cache;
  std::unique_ptr<LinkPreviews> previews;
  std::vector<std::string> logged;

  // Downloads admitted from 127.0.0.1 on `admitted` only (by default the server's port).
  explicit PreviewWorld(std::optional<uint16_t> admitted = std::nullopt) : admitted(admitted) {
    images::ImageCacheOptions io;
    io.http.allow_address = testkit::OnlyLoopbackPort(admitted.value_or(server.Port()));
    cache = std::make_unique<images::ImageCache>(std::move(io));
    previews = Make();
  }
  std::unique_ptr<LinkPreviews> Make() {
    LinkPreviewsOptions o;
    o.dataDirectory = data.path();
    o.fetch.http.allow_address = testkit::OnlyLoopbackPort(admitted.value_or(server.Port()));
    o.images = cache.get();
    o.log = [this](const std::string& line) { logged.push_back(line); };
    return std::make_unique<LinkPreviews>(std::move(o));
  }
  // Serves pages by path: "/pic.png" a picture, others from `pages`.
  void Serve(std::map<std::string, testkit::CannedResponse> pages) {
    server.SetHandler([pages = std::move(pages)](const testkit::RecordedRequest& r) {
      auto it = pages.find(r.path);
      if (it != pages.end()) return it->second;
      if (r.path == "/pic.png") {
        return testkit::Reply(200, EncodedPicture("png", 40, 20), {{"Content-Type", "image/png"}});
      }
      return testkit::Reply(404, "no");
    });
  }
  size_t RequestsFor(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.path == path;
    return n;
  }
  std::optional<LinkPreview> Preview(const std::string& url) {
    auto task = previews->preview(WebLink{url});
    EXPECT_TRUE(RunUntil([&] { return task.Done(); })) << url;
    return task.Done() ? task.Get() : std::nullopt;
  }
  std::optional<LinkPreview> Stored(const std::string& url) {
    auto task = previews->storedPreview(url);
    EXPECT_TRUE(RunUntil([&] { return task.Done(); })) << url;
    return task.Done() ? task.Get() : std::nullopt;
  }
  // Waits for the writes and removals asked for so far.
  void DiskDone() {
    EXPECT_TRUE(RunUntil([&] { return previews->diskWorkUnderWay() == 0; }));
  }
  size_t FilesOnDisk() const {
    std::error_code ec;
    if (!fs::exists(previews->directory(), ec)) return 0;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(previews->directory())) n += e.is_regular_file();
    return n;
  }
};

testkit::CannedResponse Page(std::string head) {
  return testkit::Reply(200, "<html><head>" + head + "</head><body>hi</body></html>", {{"Content-Type", "text/html"}});
}

TEST(LinkPreviews, UncachedThenFetchedThenKnown) {
  PreviewWorld w;
  w.Serve({{"/story", Page(R"(<meta property="og:title" content="Story"><meta property="og:image" content="/pic.png">)")}});
  const std::string url = w.server.URL("/story");
  LinkPreview first = w.previews->immediatePreview(WebLink{url});
  EXPECT_EQ(first.title, "127.0.0.1");
  EXPECT_EQ(first.site, "127.0.0.1");
  EXPECT_FALSE(first.image);
  EXPECT_EQ(first.imageSize, kWebPreviewSize);
  auto fetched = w.Preview(url);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->url, url);
  EXPECT_EQ(fetched->title, "Story");
  EXPECT_EQ(fetched->site, "127.0.0.1");
  ASSERT_TRUE(fetched->image);
  EXPECT_EQ(fetched->image->get_width(), 40);
  EXPECT_EQ(fetched->imageSize, kWebPreviewSize);
  // Known now: the immediate preview is the fetched one and nothing more comes.
  EXPECT_EQ(w.previews->immediatePreview(WebLink{url}).title, "Story");
  EXPECT_FALSE(w.Preview(url));
  EXPECT_EQ(w.RequestsFor("/story"), 1u);
  w.DiskDone();
  EXPECT_TRUE(fs::exists(w.previews->cacheFile(url, "json")));
  EXPECT_TRUE(fs::exists(w.previews->cacheFile(url, "jpg")));
  // A later run reads the disk entry once, off the main thread: its
  // immediate preview is the placeholder, the stored one comes after it.
  auto again = w.Make();
  EXPECT_EQ(again->immediatePreview(WebLink{url}).title, "127.0.0.1");
  auto reading = again->preview(WebLink{url});
  ASSERT_TRUE(RunUntil([&] { return reading.Done(); }));
  ASSERT_TRUE(reading.Get());
  const LinkPreview& fromDisk = *reading.Get();
  EXPECT_EQ(fromDisk.title, "Story");
  ASSERT_TRUE(fromDisk.image);
  EXPECT_EQ(fromDisk.image->get_width(), 40);
  EXPECT_EQ(fromDisk.imageSize, kWebPreviewSize);
  fs::remove(again->cacheFile(url, "json"));
  EXPECT_EQ(again->immediatePreview(WebLink{url}).title, "Story");  // from memory now
  EXPECT_EQ(w.RequestsFor("/story"), 1u);
  EXPECT_TRUE(w.logged.empty());
}

TEST(LinkPreviews, TwoRowsShareOneFetch) {
  PreviewWorld w;
  auto slow = Page("<title>Slow</title>");
  slow.delay = std::chrono::milliseconds(200);
  w.Serve({{"/slow", slow}});
  const std::string url = w.server.URL("/slow");
  // Both look for a disk entry first (there is none), then share one fetch.
  auto a = w.previews->preview(WebLink{url});
  auto b = w.previews->preview(WebLink{url});
  ASSERT_TRUE(RunUntil([&] { return a.Done() && b.Done(); }));
  ASSERT_TRUE(a.Get() && b.Get());
  EXPECT_EQ(a.Get()->title, "Slow");
  EXPECT_EQ(b.Get()->title, "Slow");
  EXPECT_EQ(w.RequestsFor("/slow"), 1u);
  w.DiskDone();
  EXPECT_EQ(w.FilesOnDisk(), 1u);  // the JSON only: the page has no picture
  EXPECT_EQ(w.previews->fetchesUnderWay(), 0u);
}

TEST(LinkPreviews, AFailureLeavesTheFallbackInMemoryOnly) {
  PreviewWorld w;
  w.Serve({});
  const std::string url = w.server.URL("/missing");
  auto result = w.Preview(url);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->title, "127.0.0.1");
  EXPECT_FALSE(result->imageSize);
  EXPECT_FALSE(w.previews->immediatePreview(WebLink{url}).imageSize);
  EXPECT_EQ(w.FilesOnDisk(), 0u);
  ASSERT_EQ(w.logged.size(), 1u);
  EXPECT_TRUE(w.logged[0].starts_with("Link preview for 127.0.0.1 failed: ")) << w.logged[0];
  EXPECT_FALSE(w.Preview(url));  // known for the rest of the run
  EXPECT_EQ(w.RequestsFor("/missing"), 1u);
}

// Memory keeps the previews used last: one pushed out comes back from its
// disk entry without a fetch, a failure's fallback is fetched again.
TEST(LinkPreviews, MemoryKeepsTheLastUsedAndTheRestComeFromDisk) {
  PreviewWorld w;
  w.Serve({{"/a", Page("<title>A</title>")}, {"/b", Page("<title>B</title>")}, {"/c", Page("<title>C</title>")}});
  w.previews = [&] {
    LinkPreviewsOptions o;
    o.dataDirectory = w.data.path();
    o.fetch.http.allow_address = testkit::OnlyLoopbackPort(w.server.Port());
    o.images = w.cache.get();
    o.memoryLimit = 2;
    return std::make_unique<LinkPreviews>(std::move(o));
  }();
  const std::string a = w.server.URL("/a"), b = w.server.URL("/b"), c = w.server.URL("/c"),
                    missing = w.server.URL("/missing");
  ASSERT_TRUE(w.Preview(a));
  ASSERT_TRUE(w.Preview(b));
  EXPECT_EQ(w.previews->immediatePreview(WebLink{a}).title, "A");  // a is used last now
  ASSERT_TRUE(w.Preview(c));                                         // b leaves memory
  EXPECT_EQ(w.previews->memoryCount(), 2u);
  fs::remove(w.previews->cacheFile(a, "json"));
  EXPECT_EQ(w.previews->immediatePreview(WebLink{a}).title, "A") << "still in memory";
  EXPECT_EQ(w.previews->immediatePreview(WebLink{b}).title, "127.0.0.1") << "not read at once";
  auto fromDisk = w.Preview(b);
  ASSERT_TRUE(fromDisk) << "read from disk again";
  EXPECT_EQ(fromDisk->title, "B");
  EXPECT_FALSE(w.Preview(b));
  EXPECT_EQ(w.previews->memoryCount(), 2u);
  for (const char* path : {"/a", "/b", "/c"}) EXPECT_EQ(w.RequestsFor(path), 1u) << path;

  ASSERT_TRUE(w.Preview(missing));  // its fallback and b in memory
  auto c2 = w.Preview(c);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->title, "C");
  auto b2 = w.Preview(b);  // the fallback leaves
  ASSERT_TRUE(b2);
  EXPECT_EQ(b2->title, "B");
  EXPECT_TRUE(w.Preview(missing)) << "fetched again";
  EXPECT_EQ(w.RequestsFor("/missing"), 2u);
}

TEST(LinkPreviews, TitlesAndStoredEntries) {
  PreviewWorld w;
  w.Serve({{"/untitled", Page("")}, {"/redirect", testkit::Redirect(302, "/untitled")}});
  auto untitled = w.Preview(w.server.URL("/redirect"));
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->title, "127.0.0.1");
  EXPECT_EQ(untitled->url, w.server.URL("/redirect"));  // the requested URL, not the final one
  EXPECT_FALSE(untitled->imageSize);
  // No host: the placeholder's title is the URL itself.
  EXPECT_EQ(w.previews->placeholder("news:comp.lang").title, "news:comp.lang");
  EXPECT_FALSE(w.previews->placeholder("news:comp.lang").site);
  // A stored entry that claims a picture it does not have.
  const std::string url = "https://stored.example/a";
  fs::create_directories(w.previews->directory());
  std::ofstream(w.previews->cacheFile(url, "json")) << R"({"title":"Kept","hasImage":true})";
  auto kept = w.Stored(url);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, "Kept");
  EXPECT_FALSE(kept->image);
  EXPECT_FALSE(kept->imageSize);
  EXPECT_FALSE(kept->site);
  // Not the stored form: not cached.
  const std::string other = "https://stored.example/b";
  std::ofstream(w.previews->cacheFile(other, "json")) << R"({"title":"No flag"})";
  EXPECT_FALSE(w.Stored(other));
  EXPECT_EQ(w.previews->immediatePreview(WebLink{other}).title, "stored.example");
}

TEST(LinkPreviews, RefusedAddressesAndOversizedPages) {
  PreviewWorld w;
  testkit::HTTPServer elsewhere{testkit::HTTPServerOptions{.tls = false}};
  elsewhere.SetHandler([](const testkit::RecordedRequest&) { return Page("<title>Secret</title>"); });
  std::string big = "<html><head><title>Big</title></head><body>" + std::string(2 << 20, 'x') + "</body></html>";
  std::string late = "<html><body>" + std::string(1 << 20, 'x') + "<title>Too late</title></body></html>";
  w.Serve({{"/other-port", testkit::Redirect(302, elsewhere.URL("/"))},
           {"/private", testkit::Redirect(302, "http://10.0.0.1/")},
           {"/big", testkit::Reply(200, big)},
           {"/late", testkit::Reply(200, late)}});
  auto other = w.Preview(w.server.URL("/other-port"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->title, "127.0.0.1");
  EXPECT_TRUE(elsewhere.Requests().empty());
  auto privateHop = w.Preview(w.server.URL("/private"));
  ASSERT_TRUE(privateHop);
  EXPECT_EQ(privateHop->title, "127.0.0.1");
  EXPECT_EQ(w.logged.size(), 2u);
  auto cut = w.Preview(w.server.URL("/big"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->title, "Big");
  auto tooLate = w.Preview(w.server.URL("/late"));
  ASSERT_TRUE(tooLate);
  EXPECT_EQ(tooLate->title, "127.0.0.1");  // the title lies past the first MiB
  EXPECT_EQ(w.logged.size(), 2u);
  // The default policy refuses loopback altogether.
  LinkPreviewsOptions o;
  o.images = w.cache.get();
  std::vector<std::string> logged;
  o.log = [&](const std::string& line) { logged.push_back(line); };
  LinkPreviews strict(std::move(o));
  auto refused = strict.preview(WebLink{w.server.URL("/big")});
  ASSERT_TRUE(RunUntil([&] { return refused.Done(); }));
  ASSERT_TRUE(refused.Get());
  EXPECT_EQ(refused.Get()->title, "127.0.0.1");
  EXPECT_EQ(logged.size(), 1u);
}

// A proxy in the environment that could reach a private network: a link to a
// private address, or one redirecting there, gets the placeholder, and the
// proxy is never asked.
TEST(LinkPreviews, APrivatePageIsRefusedWithAProxyInTheEnvironment) {
  testkit::HTTPServer target{testkit::HTTPServerOptions{.tls = false}};
  target.SetHandler([](const testkit::RecordedRequest& r) {
    if (r.path == "/start") return testkit::Redirect(302, "http://10.0.0.1/router");
    return Page("<title>Router</title>");
  });
  testkit::ForwardingProxy proxy(target.Port());
  testkit::ScopedProxyEnvironment environment(proxy.URL());
  PreviewWorld w(target.Port());
  for (const std::string& url : {std::string("http://10.0.0.1/router"), testkit::ProxiedLoopbackURL(target.Port(), "/start")}) {
    SCOPED_TRACE(url);
    const std::string placeholder = w.previews->immediatePreview(WebLink{url}).title;
    auto preview = w.Preview(url);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->title, placeholder);
    EXPECT_NE(preview->title, "Router");
  }
  EXPECT_TRUE(proxy.Targets().empty());
  for (const auto& r : target.Requests()) EXPECT_NE(r.path, "/router");
}

TEST(LinkPreviews, ClearDuringAFetchWritesNothing) {
  PreviewWorld w;
  auto slow = Page(R"(<title>Late</title><meta property="og:image" content="/pic.png">)");
  slow.delay = std::chrono::milliseconds(300);
  w.Serve({{"/slow", slow}});
  const std::string url = w.server.URL("/slow");
  auto task = w.previews->preview(WebLink{url});
  // The fetch starts once the disk has been looked at, on the main loop.
  ASSERT_TRUE(RunUntil([&] { return !w.server.Requests().empty(); }));
  w.previews->clear();
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  EXPECT_FALSE(task.Get());
  Drain();
  w.DiskDone();
  EXPECT_FALSE(fs::exists(w.previews->directory()));
  EXPECT_EQ(w.previews->immediatePreview(WebLink{url}).title, "127.0.0.1");  // not remembered either
  EXPECT_EQ(w.previews->fetchesUnderWay(), 0u);
}

// The folder is written and removed off the main thread, in the order
// asked: with the entries' thread held by a read, clear() returns with the
// folder still there, and a preview stored after it is written once the
// folder went.
TEST(LinkPreviews, TheFolderIsWrittenAndRemovedOffTheMainThread) {
  PreviewWorld w;
  const std::string held = "https://stored.example/held";
  fs::create_directories(w.previews->directory());
  const fs::path fifo = w.previews->cacheFile(held, "json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = w.previews->storedPreview(held);
  // The read waits in the pipe for its end until this writer closes; it
  // opens once the read has the pipe open (or else it releases the read).
  int writer = -1;
  EXPECT_TRUE(RunUntil([&] { return writer >= 0 || (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  if (writer < 0) writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  w.previews->clear();
  EXPECT_TRUE(fs::exists(w.previews->directory())) << "removed on the main thread";
  LinkPreview later;
  later.url = "https://later.example/";
  later.title = "Later";
  w.previews->store(later, *later.url);
  EXPECT_FALSE(fs::exists(w.previews->cacheFile(*later.url, "json"))) << "written on the main thread";
  ::close(writer);
  ASSERT_TRUE(RunUntil([&] { return reading.Done(); }));
  w.DiskDone();
  EXPECT_FALSE(reading.Get());
  EXPECT_FALSE(fs::exists(fifo));
  EXPECT_TRUE(fs::exists(w.previews->cacheFile(*later.url, "json")));
  EXPECT_EQ(w.FilesOnDisk(), 1u);
}

// clear() while a disk entry is read: the entry is dropped, and a preview
// asked for before it fetches nothing for the cleared account.
TEST(LinkPreviews, ClearDuringADiskReadDropsTheEntry) {
  PreviewWorld w;
  w.Serve({{"/page", Page("<title>Page</title>")}});
  const std::string stored = "https://stored.example/c", fetched = w.server.URL("/page");
  fs::create_directories(w.previews->directory());
  std::ofstream(w.previews->cacheFile(stored, "json")) << R"({"title":"Gone","hasImage":false})";
  auto reading = w.previews->storedPreview(stored);
  auto previewing = w.previews->preview(WebLink{fetched});
  w.previews->clear();
  ASSERT_TRUE(RunUntil([&] { return reading.Done() && previewing.Done(); }));
  EXPECT_FALSE(reading.Get());
  EXPECT_FALSE(previewing.Get());
  Drain();
  EXPECT_EQ(w.previews->memoryCount(), 0u);
  EXPECT_EQ(w.previews->fetchesUnderWay(), 0u);
  EXPECT_TRUE(w.server.Requests().empty());
}

TEST(LinkPreviews, CardPreviews) {
  PreviewWorld w;
  w.Serve({});
  LinkCard card;
  card.url = "https://www.example.org/e/1";
  card.subtitle = "Sub";
  card.imageURL = w.server.URL("/pic.png");
  card.imageSize = PreviewSize{600, 300};
  auto first = w.previews->immediatePreview(card);
  EXPECT_EQ(first.title, "example.org");
  EXPECT_EQ(first.site, "example.org");
  EXPECT_EQ(first.subtitle, "Sub");
  EXPECT_FALSE(first.image);
  EXPECT_EQ(first.imageSize, (PreviewSize{600, 300}));
  auto task = w.previews->preview(card);
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  ASSERT_TRUE(task.Get());
  EXPECT_TRUE(task.Get()->image);
  auto again = w.previews->preview(card);  // the picture is cached now
  ASSERT_TRUE(again.Done());
  EXPECT_FALSE(again.Get());
  LinkCard bare;
  bare.url = "mailto:x";
  EXPECT_EQ(w.previews->immediatePreview(bare).title, "Link");
  EXPECT_FALSE(w.previews->immediatePreview(bare).site);
}

}  // namespace
}  // namespace app::cells
