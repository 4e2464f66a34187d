/*
 * Turns a chosen link source into a preview: one that is ready at once, then a better one that has
 * to be loaded. For a web link, preview() tries memory, then the disk entry, then a fetch shared
 * by the callers waiting for the same URL; for a card it only loads the picture. Blocking work
 * runs on two queues in closures that own copies of what they need, while the maps are touched by
 * the coroutines and plain methods alone. clear() raises generation_, by which reads and fetches
 * begun earlier know to drop their results.
 */
#include "app/cells/link_previews.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <glib.h>

#include <fstream>
#include <sstream>

#include "app/cells/attachment_view.h"
#include "app/images/file_names.h"
#include "app/images/image_cache.h"
#include "app/images/job_queue.h"
#include "app/model/json.h"

namespace app::cells {

namespace fs = std::filesystem;
using platform::mainloop::Resumer;
using platform::mainloop::Task;

namespace {

// The disk entry of a web preview.
struct StoredPreview {
  // The fields are optional so that ReadStored can tell a missing one; it needs title and
  // hasImage, while site may be absent.
  std::optional<std::string> title;
  std::optional<std::string> site;
  std::optional<bool> hasImage;
  static auto ModelFields() {
    using model::Field;
    return std::tuple{Field("title", &StoredPreview::title), Field("site", &StoredPreview::site),
                      Field("hasImage", &StoredPreview::hasImage)};
  }
};

// Gives log lines the host in place of the whole URL.
std::string HostOrQuestionMark(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
  std::string host;
  if (uri) {
    if (const char* h = g_uri_get_host(uri)) host = h;
    g_uri_unref(uri);
  }
  return host.empty() ? "?" : host;
}

std::optional<std::string> ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A disk entry as a preview: the JSON, and its picture when it says it has
// one; none without a usable JSON. Any thread.
std::optional<LinkPreview> ReadStored(const std::string& url, const fs::path& json, const fs::path& jpg) {
  auto text = ReadFile(json);
  if (!text) return std::nullopt;
  auto stored = model::Decode<StoredPreview>(*text);
  if (!stored || !stored->title || !stored->hasImage) return std::nullopt;
  LinkPreview p;
  p.url = url;
  p.title = *stored->title;
  p.site = stored->site;
  // The picture file is opened only when the JSON promises one. If no picture comes back, the
  // entry still counts, without a picture size.
  if (*stored->hasImage) p.image = readLocalPicture(jpg);
  if (p.image) p.imageSize = kWebPreviewSize;
  return p;
}

// JPEG bytes of a texture, quality 85; none when encoding fails.
std::optional<std::string> Jpeg(const Glib::RefPtr<Gdk::Texture>& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_texture(image->gobj());
  if (!pixbuf) return std::nullopt;
  // JPEG has no alpha: flatten onto white first.
  GdkPixbuf* flat = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, gdk_pixbuf_get_width(pixbuf),
                                   gdk_pixbuf_get_height(pixbuf));
  std::optional<std::string> out;
  if (flat) {
    gdk_pixbuf_fill(flat, 0xffffffff);
    gdk_pixbuf_composite(pixbuf, flat, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), 0, 0, 1, 1,
                         GDK_INTERP_NEAREST, 255);
    gchar* buffer = nullptr;
    gsize size = 0;
    // The bytes are copied with their length, since JPEG data may hold zeros. A failed save leaves
    // the result as none.
    if (gdk_pixbuf_save_to_buffer(flat, &buffer, &size, "jpeg", nullptr, "quality", "85", nullptr)) {
      out = std::string(buffer, size);
    }
    g_free(buffer);
    g_object_unref(flat);
  }
  g_object_unref(pixbuf);
  return out;
}

}  // namespace

// One fetch of a link, shared by every caller that asks meanwhile.
struct LinkPreviews::Fetch {
  std::string url;
  bool done = false;
  // None if clear() overtook the fetch; otherwise the loaded preview, one learnt meanwhile, or the
  // placeholder after a failed load.
  std::optional<LinkPreview> result;
  std::vector<Resumer> waiters;
};

// Suspends a caller until the fetch is done.
struct LinkPreviews::FetchWait {
  // Keeps the Fetch alive while suspended, even after it has been taken out of inFlight_.
  std::shared_ptr<Fetch> f;
  // The waiters are resumed a single time, so a caller that comes after that must not suspend:
  // nothing would wake it.
  bool await_ready() const { return f->done; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    f->waiters.emplace_back(h);
  }
  void await_resume() const {}
};

// rules_ reads options_.links because the parameter has been moved from by then, so options_ must
// stay declared before rules_. The single thread behind reads_ is what keeps disk reads, writes
// and removals in the order they were asked for.
LinkPreviews::LinkPreviews(LinkPreviewsOptions options)
    : options_(std::move(options)),
      rules_(options_.links),
      jobs_(std::make_unique<images::JobQueue>("linkpreviews", 2)),
      reads_(std::make_unique<images::JobQueue>("linkpreview-reads", 1)) {
  // Without a data directory, directory_ stays empty, and disk reads, writes and removals are all
  // skipped.
  if (!options_.dataDirectory.empty()) directory_ = options_.dataDirectory / "linkpreviews";
}

LinkPreviews::~LinkPreviews() {
  tasks_.CancelAll();
  jobs_->Close();
  reads_->Close();
  // With both queues closed, fewer removals done than asked for means that one did not run, so the
  // folder goes now.
  if (removalsDone_->load() < removalsAsked_) {
    std::error_code ec;
    fs::remove_all(directory_, ec);
  }
}

images::ImageCache& LinkPreviews::images() const { return *options_.images; }

void LinkPreviews::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    g_message("%s", line.c_str());
  }
}

fs::path LinkPreviews::cacheFile(const std::string& url, const std::string& extension) const {
  // Hashing gives a name of 64 hex digits whatever the URL's length and characters, and the same
  // stem for its JSON and its picture.
  gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, url.c_str(), static_cast<gssize>(url.size()));
  fs::path file = directory_ / (std::string(hex) + "." + extension);
  g_free(hex);
  return file;
}

LinkPreview LinkPreviews::placeholder(const std::string& url) const {
  LinkPreview p;
  p.url = url;
  if (auto site = siteName(url)) {
    p.title = *site;
    p.site = site;
  } else {
    p.title = absoluteURL(url).value_or(url);
  }
  return p;
}

LinkPreview LinkPreviews::immediatePreview(const LinkSource& source) {
  if (const auto* web = std::get_if<WebLink>(&source)) {
    if (const auto* hit = known(web->url)) return *hit;
    LinkPreview p = placeholder(web->url);
    // The page has not been read yet, so the size is set without knowing whether a picture will
    // come; a loaded preview has a size only with its picture.
    p.imageSize = kWebPreviewSize;
    return p;
  }
  const auto& card = std::get<LinkCard>(source);
  LinkPreview p;
  std::optional<std::string> site = card.source;
  if (!site && card.url) site = siteName(*card.url);
  p.url = card.url;
  p.title = card.title ? *card.title : site ? *site : "Link";
  p.subtitle = card.subtitle;
  p.site = site;
  // Asks only for a picture that is already cached; preview() loads a missing one and then calls
  // this method again to pick it up.
  if (card.imageURL) p.image = images().cachedImage(*card.imageURL);
  p.imageSize = card.imageSize;
  return p;
}

Task<std::optional<LinkPreview>> LinkPreviews::preview(LinkSource source) {
  if (const auto* web = std::get_if<WebLink>(&source)) {
    if (known(web->url)) co_return std::nullopt;  // the immediate preview was it
    const uint64_t generation = generation_;
    auto reading = storedPreview(web->url);
    std::optional<LinkPreview> stored = co_await reading;
    // storedPreview gives none both for a missing entry and after a clear(); comparing the
    // generations tells the two apart.
    if (stored || generation != generation_) co_return stored;  // nothing is fetched for a cleared account
    auto fetched = fetch(web->url);
    auto result = co_await fetched;
    co_return result;
  }
  const auto& card = std::get<LinkCard>(source);
  if (!card.imageURL || images().cachedImage(*card.imageURL)) co_return std::nullopt;
  auto load = images().image(*card.imageURL);
  auto picture = co_await load;
  if (!picture) co_return std::nullopt;
  co_return immediatePreview(source);
}

const LinkPreview* LinkPreviews::known(const std::string& url) {
  auto it = web_.find(url);
  if (it == web_.end()) return nullptr;
  // Marks the URL as the latest used. splice keeps list iterators valid, so the one stored in the
  // map needs no update. The returned pointer lasts only until the entry is evicted or cleared, so
  // callers copy from it at once.
  used_.splice(used_.begin(), used_, it->second.second);
  return &it->second.first;
}

void LinkPreviews::remember(const std::string& url, LinkPreview preview) {
  if (auto it = web_.find(url); it != web_.end()) {
    it->second.first = std::move(preview);
    used_.splice(used_.begin(), used_, it->second.second);
    return;
  }
  used_.push_front(url);
  web_.emplace(url, std::pair{std::move(preview), used_.begin()});
  while (web_.size() > options_.memoryLimit) {
    // The map entry goes first because its key is read from the list node. With a limit of 2,
    // links used in the order a, b, c leave c and b, and a is evicted.
    web_.erase(used_.back());
    used_.pop_back();
  }
}

Task<std::optional<LinkPreview>> LinkPreviews::storedPreview(std::string url) {
  if (const auto* hit = known(url)) co_return *hit;
  if (directory_.empty()) co_return std::nullopt;
  const uint64_t generation = generation_;
  images::OnJobQueue<std::optional<LinkPreview>> read{
      reads_.get(), [url, json = cacheFile(url, "json"), jpg = cacheFile(url, "jpg")] {
        return ReadStored(url, json, jpg);
      }};
  std::optional<LinkPreview> stored = co_await read;
  if (generation != generation_) co_return std::nullopt;  // read from a folder clear() removed
  // Another path may have learnt the link meanwhile (a fetch, another read).
  if (const auto* hit = known(url)) co_return *hit;
  if (stored) remember(url, *stored);
  co_return stored;
}

Task<std::optional<LinkPreview>> LinkPreviews::fetch(std::string url) {
  std::shared_ptr<Fetch> f;
  if (auto it = inFlight_.find(url); it != inFlight_.end()) {
    f = it->second;
  } else {
    f = std::make_shared<Fetch>();
    f->url = url;
    // Registered before the run starts, so that the erase at its end finds the entry and a second
    // caller joins this fetch instead of loading the page again.
    inFlight_[url] = f;
    tasks_.Spawn(runFetch(f, generation_));
  }
  FetchWait wait{f};
  co_await wait;
  co_return f->result;
}

Task<> LinkPreviews::runFetch(std::shared_ptr<Fetch> f, uint64_t generation) {
  auto load = loadMetadata(f->url);
  std::optional<LinkPreview> loaded = co_await load;
  // If generation_ went from 3 to 4 during the load, neither memory nor disk may learn the result.
  // inFlight_ is left alone too, because it may hold a newer fetch of the same URL by now.
  if (generation == generation_) {
    // Another path may have learnt the link meanwhile (a disk entry read).
    if (const auto* hit = known(f->url)) {
      f->result = *hit;
    } else {
      // A failed load is remembered as a placeholder, so the page is not asked for again while
      // memory holds it. Only a real result goes to disk.
      f->result = loaded ? *loaded : placeholder(f->url);
      remember(f->url, *f->result);
      if (loaded) store(*loaded, f->url);
    }
    inFlight_.erase(f->url);
  }
  // After clear() the result is dropped: the waiters get none.
  f->done = true;
  // Taken out of the Fetch first, so that no resumed caller can change the list being walked.
  auto waiters = std::move(f->waiters);
  for (auto& resume : waiters) resume();
}

Task<std::optional<LinkPreview>> LinkPreviews::loadMetadata(std::string url) {
  images::OnJobQueue<platform::Result<LoadedPage>> job{
      jobs_.get(), [url, options = options_.fetch]() -> platform::Result<LoadedPage> {
        return fetchPageMetadata(url, options);
      }};
  platform::Result<LoadedPage> page = co_await job;
  if (!page) {
    log("Link preview for " + HostOrQuestionMark(url) + " failed: " + page.error().Text());
    co_return std::nullopt;
  }
  LinkPreview p;
  p.url = url;
  // The site comes from the address reached after redirects, while url stays the one asked for,
  // which is also the cache key.
  p.site = siteName(page->finalURL);
  p.title = page->title ? *page->title : p.site ? *p.site : absoluteURL(url).value_or(url);
  if (page->imageURL) {
    auto picture = images().image(*page->imageURL);
    p.image = co_await picture;
  }
  if (p.image) p.imageSize = kWebPreviewSize;
  co_return p;
}

void LinkPreviews::store(const LinkPreview& preview, const std::string& url) {
  if (directory_.empty()) return;
  tasks_.Spawn(write(preview, url));
}

namespace {

// Writes a disk entry into `folder`; why it could not, or none. Any thread.
std::optional<std::string> WriteStored(const LinkPreview& preview, const fs::path& folder, const fs::path& json,
                                       const fs::path& jpg) {
  std::error_code ec;
  // Needed before each write, since clear() removes the folder itself.
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  bool hasImage = false;
  if (preview.image) {
    // A picture that cannot be encoded is left out and the entry is still written; one that cannot
    // be saved ends the write before the JSON.
    if (auto jpeg = Jpeg(preview.image)) {
      if (auto st = images::writeFileAtomically(jpg, *jpeg); !st) return st.error().Text();
      hasImage = true;
    }
  }
  StoredPreview stored{preview.title, preview.site, hasImage};
  auto encoded = model::Encode(stored);
  if (!encoded) return encoded.error().Text();
  // The JSON goes last: a preview is never read with half its files.
  if (auto st = images::writeFileAtomically(json, *encoded); !st) return st.error().Text();
  return std::nullopt;
}

}  // namespace

// On the entries' thread, so that it comes after a removal clear() asked
// for before it, and before a read asked for after it.
Task<> LinkPreviews::write(LinkPreview preview, std::string url) {
  ++diskWork_;
  images::OnJobQueue<std::optional<std::string>> job{
      reads_.get(), [preview = std::move(preview), folder = directory_, json = cacheFile(url, "json"),
                     jpg = cacheFile(url, "jpg")] { return WriteStored(preview, folder, json, jpg); }};
  std::optional<std::string> failed = co_await job;
  --diskWork_;
  if (failed) log("Couldn't cache the link preview for " + HostOrQuestionMark(url) + ": " + *failed);
}

// The folder is removed on the entries' thread, after the writes asked for
// before and before anything asked for after; one not removed by the end
// is removed then.
void LinkPreviews::clear() {
  // Emptying inFlight_ lets the same URL be fetched afresh; callers already waiting still hold
  // their old Fetch and are resumed with none when it ends.
  ++generation_;
  inFlight_.clear();
  web_.clear();
  used_.clear();
  if (directory_.empty()) return;
  tasks_.Spawn(removeFolder());
}

Task<> LinkPreviews::removeFolder() {
  ++diskWork_;
  // Matched by the increment inside the job, so the destructor can see a removal that did not run.
  // The job holds its own copy of the pointer to that counter and does not touch this object.
  ++removalsAsked_;
  images::OnJobQueue<bool> job{reads_.get(), [folder = directory_, done = removalsDone_] {
                                 std::error_code ec;
                                 fs::remove_all(folder, ec);
                                 ++*done;
                                 return true;
                               }};
  co_await job;
  --diskWork_;
}

namespace {
std::optional<LinkPreviewsOptions>& SharedLinkPreviewsOptions() {
  static std::optional<LinkPreviewsOptions> options;
  return options;
}
}  // namespace

LinkPreviews& sharedLinkPreviews() {
  // Lives as long as the process, like the shared image cache.
  static LinkPreviews* previews = [] {
    auto options = SharedLinkPreviewsOptions().value_or(LinkPreviewsOptions{});
    // images() dereferences this pointer without a test, so it must be filled in before the object
    // is built.
    if (!options.images) options.images = &images::sharedImageCache();
    return new LinkPreviews(std::move(options));
  }();
  return *previews;
}

// Has an effect only before the first sharedLinkPreviews() call, which reads the options once.
void setSharedLinkPreviewsOptions(LinkPreviewsOptions options) { SharedLinkPreviewsOptions() = std::move(options); }

}  // namespace app::cells
