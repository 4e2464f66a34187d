// Shared places: the texts of a location card and its map pictures. There is
// no map data here, so the card shows a map-style picture drawn by us: a soft
// street grid in the bubble's tone with the red pin at the centre. Pictures
// are drawn on an idle turn of the main loop (building a cell stays cheap)
// and kept in memory and as "mapsnapshots/<sha256 of the key>.png" in the
// account's folder, under a key of the place, the card's size and the
// appearance; a key that is known is never drawn again. clear() (log-out)
// empties both, and a picture drawn after it is dropped, so nothing is
// written into a logged-out account. Main thread.
#pragma once

#include <gdkmm/texture.h>
#include <glib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/cells/palette.h"
#include "app/model/attachment.h"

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

class MapSnapshots {
 public:
  using Done = std::function<void(const Glib::RefPtr<Gdk::Texture>&)>;

  // `dataDirectory` empty: memory only.
  explicit MapSnapshots(std::filesystem::path dataDirectory);
  ~MapSnapshots();
  MapSnapshots(const MapSnapshots&) = delete;
  MapSnapshots& operator=(const MapSnapshots&) = delete;

  // Memory, else the key's PNG file (then kept in memory); null on a miss.
  Glib::RefPtr<Gdk::Texture> cached(const std::string& key);
  // Draws the key's picture on an idle turn, stores it and hands it to
  // `done`. One drawing per key at a time, shared by every caller.
  void render(const std::string& key, double width, double height, Appearance appearance, Done done);
  // Memory, and the PNG through a temporary file renamed into place (a
  // failed write leaves the picture in memory only).
  void store(const Glib::RefPtr<Gdk::Texture>& picture, const std::string& key);
  void clear();

  std::filesystem::path folder() const { return folder_; }
  std::filesystem::path file(const std::string& key) const;
  int drawings() const { return drawings_; }
  size_t pending() const { return pending_.size(); }

 private:
  struct Pending;
  static gboolean drawPending(gpointer self);

  std::filesystem::path folder_;
  std::unordered_map<std::string, Glib::RefPtr<Gdk::Texture>> memory_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::vector<std::shared_ptr<Pending>> queue_;
  guint idle_ = 0;
  int drawings_ = 0;
};

// The account's snapshots (for cards given none): made on first use from the
// folder last set (none: memory only).
MapSnapshots& sharedMapSnapshots();
void setSharedMapSnapshotsDataDirectory(std::filesystem::path dataDirectory);

}  // namespace app::cells
