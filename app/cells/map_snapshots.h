// Shared places: the texts of a location card and its map pictures. With a
// tile source a picture is composed from map tiles on a worker thread
// (map_tiles.h) with the red pin at the centre; without one (tests, demo
// mode), or when a tile cannot be had, the card shows a map-style picture
// drawn by us: a soft street grid in the bubble's tone with the pin. Pictures
// of tiles are kept in memory and as "mapsnapshots/<sha256 of the key>.png"
// in the account's folder, under a key of the place, the card's size and the
// appearance, whose files are read before a picture is made and encoded and
// written after, on a thread of their own; a key that is known is never
// composed again. A drawn stand-in
// for failed tiles is kept in memory only, so the tiles are tried again the
// next time the place is shown (without a tile source the drawn picture is
// the picture, kept like one). clear() (log-out) empties the pictures and the
// tiles (their folders are removed on the files' thread), and a picture made
// after it is dropped, so nothing is written into a logged-out account.
// Main thread.
#pragma once

#include <gdkmm/texture.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/cells/map_tiles.h"
#include "app/cells/palette.h"
#include "app/model/attachment.h"
#include "platform/base/context.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/task.h"

namespace app::images {
class JobQueue;
}

namespace app::cells {

using Location = model::Attachment::Location;

// The name when present and not empty, else "Live Location" or "Shared Location".
std::string locationTitle(const Location& location);
// The address when present and not empty, else "%.5f, %.5f" of the coordinates.
std::string locationSubtitle(const Location& location);
// min(maxWidth, 300).
double locationCardWidth(double maxWidth);
inline constexpr double kLocationMapHeight = 150;
// "%.5f,%.5f,%.0fx%.0f,l" (or ",d" for the dark appearance).
std::string snapshotKey(const Location& location, double width, double height, Appearance appearance);
// "geo:<lat>,<lon>?q=<name>" with the name (or "Shared Location") percent-encoded.
std::string geoURI(const Location& location);

// The map-style picture of a place: `width` × `height` pixels at `scale`
// device pixels per pixel, the pin's centre on the middle.
Glib::RefPtr<Gdk::Texture> drawMapPicture(double width, double height, Appearance appearance, int scale = 2);

// Device pixels per point of every map picture (sharp on scaled screens).
inline constexpr int kMapPictureScale = 2;

struct MapSnapshotsOptions {
  // The pictures go to its "mapsnapshots" folder, the tiles to "maptiles";
  // empty: pictures in memory only, tiles not kept.
  std::filesystem::path dataDirectory;
  // None: every picture is drawn.
  std::optional<TileSource> tiles;
  TileFetchOptions fetch;
  // For all the tiles of one picture.
  std::chrono::milliseconds fetchTimeout{15000};
};

class MapSnapshots {
 public:
  // The picture, and whether it was made of tiles (else drawn).
  using Done = std::function<void(const Glib::RefPtr<Gdk::Texture>&, bool fromTiles)>;

  // `env`: the idle turns drawn pictures are made on. Drawn pictures only;
  // `dataDirectory` empty: memory only.
  MapSnapshots(platform::mainloop::Env& env, std::filesystem::path dataDirectory);
  MapSnapshots(platform::mainloop::Env& env, MapSnapshotsOptions options);
  ~MapSnapshots();
  MapSnapshots(const MapSnapshots&) = delete;
  MapSnapshots& operator=(const MapSnapshots&) = delete;

  // Memory only (render() reads the key's file); null on a miss.
  Glib::RefPtr<Gdk::Texture> cached(const std::string& key) const;
  // The drawn stand-in shown this run for a key whose tiles failed; null when none.
  Glib::RefPtr<Gdk::Texture> fallback(const std::string& key) const;
  // Hands the key's picture of the place to `done`: its file when there is
  // one (then kept in memory), else made (from tiles on the worker, else
  // drawn on an idle turn) and stored. One per key at a time, shared by
  // every caller.
  void render(const std::string& key, const Location& location, double width, double height, Appearance appearance,
              Done done);
  // Memory, and the PNG through a temporary file renamed into place, encoded
  // and written on the files' thread (a failed write leaves the picture in
  // memory only).
  void store(const Glib::RefPtr<Gdk::Texture>& picture, const std::string& key);
  void clear();

  std::filesystem::path folder() const { return folder_; }
  std::filesystem::path tilesFolder() const { return tilesFolder_; }
  std::filesystem::path file(const std::string& key) const;
  // Shown on cards whose picture is made of tiles; empty without a tile source.
  std::string attribution() const { return options_.tiles ? options_.tiles->attribution : std::string(); }
  bool usesTiles() const { return options_.tiles.has_value(); }
  int drawings() const { return drawings_; }
  int compositions() const { return compositions_; }
  size_t pending() const { return pending_.size(); }
  // Files still to be written, and folders removed, by the files' thread.
  size_t writesUnderWay() const { return writes_; }

 private:
  struct Pending;
  // Draws the first queued picture, the next one on a later idle turn.
  void drawPending();
  platform::mainloop::Task<> make(std::shared_ptr<Pending> pending);
  platform::mainloop::Task<> compose(std::shared_ptr<Pending> pending);
  platform::mainloop::Task<> write(Glib::RefPtr<Gdk::Texture> picture, std::string key);
  platform::mainloop::Task<> removeFolders();
  images::JobQueue& files();
  void finish(const std::shared_ptr<Pending>& pending, const Glib::RefPtr<Gdk::Texture>& picture, bool fromTiles);

  platform::mainloop::Env& env_;
  MapSnapshotsOptions options_;
  std::filesystem::path folder_;
  std::filesystem::path tilesFolder_;
  std::unordered_map<std::string, Glib::RefPtr<Gdk::Texture>> memory_;
  std::unordered_map<std::string, Glib::RefPtr<Gdk::Texture>> fallbacks_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::vector<std::shared_ptr<Pending>> queue_;
  platform::mainloop::Env::Id idle_ = 0;
  int drawings_ = 0;
  int compositions_ = 0;
  // Ends the tile fetches under way (clear() and the end).
  platform::Context stop_ = platform::WithCancel(platform::Background());
  std::shared_ptr<TileCache> tileCache_;  // made on first use; used on the worker
  std::unique_ptr<images::JobQueue> jobs_;  // the worker, started on first use
  std::unique_ptr<images::JobQueue> files_;  // reads and writes of the pictures, never behind a tile fetch
  size_t writes_ = 0;
  // The removals clear() asked for, and those the files' thread ran.
  size_t removalsAsked_ = 0;
  std::shared_ptr<std::atomic<size_t>> removalsDone_ = std::make_shared<std::atomic<size_t>>(0);
  platform::mainloop::TaskScope tasks_;  // last
};

// The account's snapshots (for cards given none): made on first use from the
// environment and options last set, which the application sets before any
// chat shows; the environment lives as long as the process.
MapSnapshots& sharedMapSnapshots();
void setSharedMapSnapshotsOptions(platform::mainloop::Env& env, MapSnapshotsOptions options);

}  // namespace app::cells
