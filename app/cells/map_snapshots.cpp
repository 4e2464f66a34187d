/*
 * Turns a place, a size and an appearance into a map picture, found again by its key. A request
 * tries the file on the files' thread, then composes tiles on a second worker or, without a tile
 * source, draws on an idle turn of the main loop; cards look in memory themselves through
 * cached(). Requests for one key share a Pending entry, so the work is done once. The maps and
 * queues of pictures stay on the main thread, and jobs work on captured copies. clear() drops it
 * all and leaves the object usable, while the destructor also carries out removals still due.
 */
#include "app/cells/map_snapshots.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "app/images/decode.h"
#include "app/images/file_names.h"
#include "app/images/job_queue.h"

namespace app::cells {

namespace fs = std::filesystem;
using Texture = Glib::RefPtr<Gdk::Texture>;

namespace {

// Writes a point as the decimal sign in any locale, so a key, and with it the file's name, stays
// the same when the user's language changes.
std::string Fixed(const char* format, double value) {
  char buffer[64];
  g_ascii_formatd(buffer, sizeof buffer, format, value);
  return buffer;
}

// A texture of a cairo ARGB32 surface: cairo's ARGB32 is premultiplied BGRA
// in memory on little-endian machines, which is GDK's default format. Any thread.
GdkTexture* TextureOf(cairo_surface_t* surface) {
  // Cairo may still hold drawing back; the flush brings it into the memory read below.
  cairo_surface_flush(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  // Copies the pixels, so the caller may destroy the surface as soon as this returns.
  GBytes* bytes = g_bytes_new(cairo_image_surface_get_data(surface), static_cast<gsize>(stride) * h);
  GdkTexture* texture = gdk_memory_texture_new(w, h, GDK_MEMORY_DEFAULT, bytes, stride);
  g_bytes_unref(bytes);
  return texture;
}

// A texture made on the worker, owned until the main thread wraps it.
struct OwnedTexture {
  // One reference, or null once it was handed on.
  GdkTexture* texture = nullptr;
  OwnedTexture() = default;
  explicit OwnedTexture(GdkTexture* t) : texture(t) {}
  OwnedTexture(OwnedTexture&& o) noexcept : texture(std::exchange(o.texture, nullptr)) {}
  OwnedTexture& operator=(OwnedTexture&& o) noexcept {
    // The swap leaves the old texture with the other object, whose destructor releases it.
    std::swap(texture, o.texture);
    return *this;
  }
  ~OwnedTexture() {
    if (texture) g_object_unref(texture);
  }
};

void SetSource(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Goes from a at t = 0 to b at t = 1: 0.2 mixed with 1 at 0.12 gives 0.2 + 0.8 * 0.12 = 0.296. The
// result is opaque whatever the inputs' alpha.
Rgba Mix(Rgba a, Rgba b, double t) {
  return {a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t, a.blue + (b.blue - a.blue) * t, 1};
}

}  // namespace

std::string locationTitle(const Location& location) {
  // An empty name counts as none, and a missing live flag as not live.
  if (location.name && !location.name->empty()) return *location.name;
  return location.live.value_or(false) ? "Live Location" : "Shared Location";
}

std::string locationSubtitle(const Location& location) {
  if (location.address && !location.address->empty()) return *location.address;
  return Fixed("%.5f", location.latitude) + ", " + Fixed("%.5f", location.longitude);
}

double locationCardWidth(double maxWidth) { return std::min(maxWidth, 300.0); }

// Places that agree to five decimals, about a metre, share one picture. Name and address are left
// out, as they do not appear on the map. Anything new that changes the picture has to go into the
// key, or old files would be shown for it.
std::string snapshotKey(const Location& location, double width, double height, Appearance appearance) {
  return Fixed("%.5f", location.latitude) + "," + Fixed("%.5f", location.longitude) + "," + Fixed("%.0f", width) +
         "x" + Fixed("%.0f", height) + "," + (appearance == Appearance::dark ? "d" : "l");
}

std::string geoURI(const Location& location) {
  // The live flag plays no part here, unlike in the title.
  std::string name = location.name && !location.name->empty() ? *location.name : "Shared Location";
  // No reserved character is let through and UTF-8 is escaped too, so an & in a name becomes %26
  // and cannot start another parameter.
  gchar* query = g_uri_escape_string(name.c_str(), nullptr, FALSE);
  char lat[G_ASCII_DTOSTR_BUF_SIZE], lon[G_ASCII_DTOSTR_BUF_SIZE];
  // Coordinates keep their full precision here, in the shortest form that reads back the same:
  // 10.5 and not 10.50000.
  std::string out = std::string("geo:") + g_ascii_dtostr(lat, sizeof lat, location.latitude) + "," +
                    g_ascii_dtostr(lon, sizeof lon, location.longitude) + "?q=" + query;
  g_free(query);
  return out;
}

Texture drawMapPicture(double width, double height, Appearance appearance, int scale) {
  // A 300 x 150 map at scale 2 has 600 x 300 pixels. At least one pixel each way keeps the surface
  // valid for a size of zero.
  const int pw = std::max(1, static_cast<int>(std::lround(width * scale)));
  const int ph = std::max(1, static_cast<int>(std::lround(height * scale)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(surface);
  // From here on coordinates are in card units, and the scale only adds sharpness.
  cairo_scale(cr, scale, scale);
  const bool dark = appearance == Appearance::dark;
  const Rgba land = incomingBubbleColor(appearance);
  const Rgba street = dark ? Mix(land, Rgba{1, 1, 1, 1}, 0.12) : Mix(land, Rgba{1, 1, 1, 1}, 0.7);
  const Rgba block = dark ? Mix(land, Rgba{0, 0, 0, 1}, 0.08) : Mix(land, Rgba{0, 0, 0, 1}, 0.03);
  const Rgba park = dark ? Rgba{0.20, 0.27, 0.22, 1} : Rgba{0.80, 0.89, 0.80, 1};

  SetSource(cr, land);
  cairo_paint(cr);
  // Blocks between a soft grid of streets, one of them a park.
  constexpr double kStep = 38;
  // Starts at -19, and rows at about -12.7, so the grid is cut off at the edges as a real map
  // would be.
  for (double x = -kStep / 2; x < width; x += kStep) {
    for (double y = -kStep / 3; y < height; y += kStep) {
      const bool green = std::fmod(std::abs(x * 7 + y * 3), 5 * kStep) < kStep / 2;
      SetSource(cr, green ? park : block);
      // Blocks of 38 - 6 = 32 leave gaps of 6, and the street lines below run along the middle of
      // the gaps.
      cairo_rectangle(cr, x + 3, y + 3, kStep - 6, kStep - 6);
      cairo_fill(cr);
    }
  }
  SetSource(cr, street);
  cairo_set_line_width(cr, 2);
  for (double x = -kStep / 2; x < width; x += kStep) {
    cairo_move_to(cr, x, 0);
    cairo_line_to(cr, x, height);
  }
  for (double y = -kStep / 3; y < height; y += kStep) {
    cairo_move_to(cr, 0, y);
    cairo_line_to(cr, width, y);
  }
  cairo_stroke(cr);
  // Two main roads across.
  cairo_set_line_width(cr, 5);
  // On a 300 x 150 map this road runs from (0, 117) to (300, 33).
  cairo_move_to(cr, 0, height * 0.78);
  cairo_line_to(cr, width, height * 0.22);
  cairo_move_to(cr, width * 0.18, 0);
  cairo_curve_to(cr, width * 0.3, height * 0.5, width * 0.45, height * 0.6, width * 0.62, height);
  cairo_stroke(cr);

  // Drawn last to lie on top, and in the middle, where the place itself is.
  drawMapPin(cr, width / 2, height / 2, appearance);
  cairo_destroy(cr);
  GdkTexture* texture = TextureOf(surface);
  cairo_surface_destroy(surface);
  // The wrapper takes over the reference, so there is nothing to release here.
  return Glib::wrap(texture);
}

// ---- the caches ----

struct MapSnapshots::Pending {
  std::string key;
  Location location;
  double width = 0;
  double height = 0;
  Appearance appearance = Appearance::light;
  // One callback for each request made while the picture is under way.
  std::vector<Done> waiters;
};

namespace {

// Any thread.
void RemoveFolders(const std::array<fs::path, 2>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
}

}  // namespace

MapSnapshots::MapSnapshots(platform::mainloop::Env& env, fs::path dataDirectory)
    : MapSnapshots(env, [&] {
        MapSnapshotsOptions o;
        o.dataDirectory = std::move(dataDirectory);
        return o;
      }()) {}

MapSnapshots::MapSnapshots(platform::mainloop::Env& env, MapSnapshotsOptions options)
    : env_(env), options_(std::move(options)) {
  // Without a data directory both paths stay empty, and pictures live in memory only.
  if (!options_.dataDirectory.empty()) {
    folder_ = options_.dataDirectory / "mapsnapshots";
    tilesFolder_ = options_.dataDirectory / "maptiles";
  }
}

MapSnapshots::~MapSnapshots() {
  // The idle callback holds a plain this, so it has to go before the members do.
  env_.cancel(idle_);
  tasks_.CancelAll();
  stop_.Cancel();
  if (jobs_) jobs_->Close();
  if (files_) files_->Close();
  // A removal cancelled before it ran is made up for here, after both queues have closed, so that
  // no job can write into the folders again. With one asked for and none done, 0 < 1 removes them.
  if (removalsDone_->load() < removalsAsked_) RemoveFolders({folder_, tilesFolder_});
}

fs::path MapSnapshots::file(const std::string& key) const {
  // A digest gives a name of 64 digits for any key, with no character that a file system might
  // refuse.
  gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, key.c_str(), static_cast<gssize>(key.size()));
  fs::path out = folder_ / (std::string(hex) + ".png");
  g_free(hex);
  return out;
}

// Looks in memory only; a picture that is just on disk counts as a miss here and is read by
// make().
Texture MapSnapshots::cached(const std::string& key) const {
  auto it = memory_.find(key);
  return it == memory_.end() ? Texture() : it->second;
}

namespace {

// The picture as PNG through a temporary file renamed into place; false when
// it could not be encoded or written. Any thread.
bool WritePNG(const Texture& picture, const fs::path& folder, const fs::path& path) {
  GBytes* png = gdk_texture_save_to_png_bytes(picture->gobj());
  if (!png) return false;
  std::error_code ec;
  // Made anew for each write, since clear() may have removed the folder. An error is not looked at
  // here: the write below then fails and reports it.
  fs::create_directories(folder, ec);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(png, &size));
  bool written = images::writeFileAtomically(path, std::string_view(data, size)).has_value();
  g_bytes_unref(png);
  return written;
}

}  // namespace

// The single worker is what keeps writes, reads and removals in the order they were asked for.
// clear() does not close this queue, so its removal follows the writes already there.
images::JobQueue& MapSnapshots::files() {
  if (!files_) files_ = std::make_unique<images::JobQueue>("map pictures", 1);
  return *files_;
}

void MapSnapshots::store(const Texture& picture, const std::string& key) {
  // The picture is there for the next card at once, before its file is written.
  memory_[key] = picture;
  if (folder_.empty()) return;
  tasks_.Spawn(write(picture, key));
}

// Takes its arguments by value: the coroutine outlives the call in store(), and references could
// dangle.
platform::mainloop::Task<> MapSnapshots::write(Texture picture, std::string key) {
  ++writes_;
  images::OnJobQueue<bool> job{&files(), [picture, folder = folder_, path = file(key)] {
                                 return WritePNG(picture, folder, path);
                               }};
  // The result is not used: a picture that could not be written is simply made again in a later
  // run.
  co_await job;
  --writes_;  // clear() cancels this task and counts anew
}

// Kept apart from memory_, so that cached() still misses and a new card asks for the tiles once
// more.
Glib::RefPtr<Gdk::Texture> MapSnapshots::fallback(const std::string& key) const {
  auto it = fallbacks_.find(key);
  return it == fallbacks_.end() ? Texture() : it->second;
}

void MapSnapshots::render(const std::string& key, const Location& location, double width, double height,
                          Appearance appearance, Done done) {
  // The same key is already under way: the caller just joins it and gets the same picture.
  if (auto it = pending_.find(key); it != pending_.end()) {
    it->second->waiters.push_back(std::move(done));
    return;
  }
  auto p = std::make_shared<Pending>(Pending{key, location, width, height, appearance, {}});
  p->waiters.push_back(std::move(done));
  pending_[key] = p;
  // Started last, when the entry is registered and holds its first waiter.
  tasks_.Spawn(make(p));
}

platform::mainloop::Task<> MapSnapshots::make(std::shared_ptr<Pending> p) {
  if (!folder_.empty()) {
    images::OnJobQueue<Texture> read{&files(), [path = file(p->key)]() -> Texture {
                                       std::error_code ec;
                                       // An empty texture stands for no usable file and sends the
                                       // request on to the tiles or the drawing.
                                       if (!fs::is_regular_file(path, ec)) return {};
                                       return images::decodeImageFile(path);
                                     }};
    Texture stored = co_await read;
    // clear() cancels this task: what comes back belongs to this account.
    if (stored) {
      // Put in memory directly, as store() would write the same file again.
      memory_[p->key] = stored;
      finish(p, stored, usesTiles());
      co_return;
    }
  }
  if (options_.tiles) {
    auto composing = compose(p);
    co_await composing;
    co_return;
  }
  queue_.push_back(p);
  // One idle callback serves the whole queue, and drawPending() asks for the next itself.
  if (!idle_) idle_ = env_.idle(G_PRIORITY_DEFAULT_IDLE, [this] { drawPending(); });
}

// One picture per idle turn, so a screen of new cards does not hold up a frame.
void MapSnapshots::drawPending() {
  // This callback has fired, so its id is dropped even when the queue turns out empty after a
  // clear(); otherwise no later drawing could be scheduled.
  idle_ = 0;
  if (queue_.empty()) return;
  std::shared_ptr<Pending> p = queue_.front();
  queue_.erase(queue_.begin());
  // The entry goes and the picture is stored before the waiters run, so one that builds another
  // card for this key finds it in memory.
  pending_.erase(p->key);
  Texture picture = drawMapPicture(p->width, p->height, p->appearance, kMapPictureScale);
  ++drawings_;
  store(picture, p->key);
  for (auto& done : p->waiters) {
    if (done) done(picture, false);
  }
  // A waiter may have scheduled a turn already, hence the second check.
  if (!queue_.empty() && !idle_) idle_ = env_.idle(G_PRIORITY_DEFAULT_IDLE, [this] { drawPending(); });
}

platform::mainloop::Task<> MapSnapshots::compose(std::shared_ptr<Pending> p) {
  const TileSource& source = *options_.tiles;
  MapPlan plan = planMap(p->location.latitude, p->location.longitude, p->width, p->height, kMapPictureScale,
                         source.maxZoom);
  // Made on first use, and again after clear() has reset it.
  if (!jobs_) jobs_ = std::make_unique<images::JobQueue>("map tiles", 1);
  if (!tileCache_ && !tilesFolder_.empty()) tileCache_ = std::make_shared<TileCache>(tilesFolder_, source);
  // The job holds its own plan, source and a share of the tile cache, so it does not reach into
  // this object from the worker.
  images::OnJobQueue<std::optional<OwnedTexture>> job{
      jobs_.get(), [plan = std::move(plan), source, cache = tileCache_, fetch = options_.fetch,
                    ctx = platform::WithTimeout(stop_, options_.fetchTimeout),
                    appearance = p->appearance]() -> std::optional<OwnedTexture> {
        auto tiles = loadTiles(ctx, plan, source, cache.get(), fetch);
        // No tiles means no picture at all: the code after the await then draws one instead.
        if (!tiles) return std::nullopt;
        cairo_surface_t* surface = composeMap(plan, *tiles, appearance);
        OwnedTexture out(TextureOf(surface));
        cairo_surface_destroy(surface);
        return out;
      }};
  auto composed = co_await job;
  // clear() cancels this task: what comes back belongs to this account.
  if (composed && composed->texture) {
    // Hands the reference to the wrapper and leaves null behind, or the destructor of OwnedTexture
    // would release it a second time.
    Texture picture = Glib::wrap(std::exchange(composed->texture, nullptr));
    ++compositions_;
    // From now on cached() answers for this key.
    fallbacks_.erase(p->key);
    store(picture, p->key);
    finish(p, picture, true);
    co_return;
  }
  // No tiles (offline, a failed or refused tile): the drawn picture for now, tried again next time.
  Texture drawn = drawMapPicture(p->width, p->height, p->appearance, kMapPictureScale);
  ++drawings_;
  // Neither in memory_ nor in a file: stored there, the drawn picture would be found first and the
  // tiles not tried again.
  fallbacks_[p->key] = drawn;
  finish(p, drawn, false);
}

void MapSnapshots::finish(const std::shared_ptr<Pending>& p, const Texture& picture, bool fromTiles) {
  // Erased before the callbacks, so a waiter that asks again starts a new request. The caller's
  // own share keeps p and its waiters alive meanwhile.
  pending_.erase(p->key);
  for (auto& done : p->waiters) {
    if (done) done(picture, fromTiles);
  }
}

void MapSnapshots::clear() {
  // Pictures not yet made are dropped with their waiters, and the fetches
  // under way end: nothing lands in the folders of an account that has
  // logged out. The worker is joined before its tile cache's folder goes.
  tasks_.CancelAll();
  stop_.Cancel();
  // A cancelled context stays cancelled, so later fetches need a new one.
  stop_ = platform::WithCancel(platform::Background());
  if (jobs_) jobs_->Close();
  jobs_.reset();
  // Cancelled tasks do not reach their own decrement.
  writes_ = 0;
  tileCache_.reset();
  // An idle turn already asked for then finds nothing and returns.
  queue_.clear();
  pending_.clear();
  memory_.clear();
  fallbacks_.clear();
  // Spawned after the cancelling above, which would otherwise take the removal with it.
  if (!folder_.empty()) tasks_.Spawn(removeFolders());
}

// On the files' thread: after the writes asked for before, and before the
// first read of a picture made after (which comes before its tiles are
// fetched into the tiles' folder). One not removed by the end is removed then.
platform::mainloop::Task<> MapSnapshots::removeFolders() {
  // Counted among the writes, so writesUnderWay() reaches 0 only once the folders are gone.
  ++writes_;
  ++removalsAsked_;
  images::OnJobQueue<bool> job{&files(), [folders = std::array{folder_, tilesFolder_}, done = removalsDone_] {
                                 RemoveFolders(folders);
                                 // Counted on the worker and not after the await, which a
                                 // cancelled task does not reach although its folders went. The
                                 // counter is shared, so the job holds it alive by itself.
                                 ++*done;
                                 return true;
                               }};
  co_await job;
  --writes_;
}

namespace {
struct SharedSetting {
  platform::mainloop::Env* env = nullptr;
  MapSnapshotsOptions options;
};
SharedSetting& SharedMapSnapshotsSetting() {
  static SharedSetting setting;
  return setting;
}
}  // namespace

// The first call builds the object from the setting and reads env through its pointer, so
// setSharedMapSnapshotsOptions() has to come before it.
MapSnapshots& sharedMapSnapshots() {
  // Lives as long as the process, like the other shared caches.
  static MapSnapshots* snapshots = [] {
    SharedSetting& s = SharedMapSnapshotsSetting();
    return new MapSnapshots(*s.env, s.options);
  }();
  return *snapshots;
}

// Has no effect on an object already built, which took its options at the first call. The env is
// kept as a pointer and has to outlive the shared object's use of it.
void setSharedMapSnapshotsOptions(platform::mainloop::Env& env, MapSnapshotsOptions options) {
  SharedMapSnapshotsSetting() = {&env, std::move(options)};
}

}  // namespace app::cells
