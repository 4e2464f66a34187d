// The recent-chats pictures: which picture a chat gets and drawing it, from
// the image cache's memory tier only (nothing is loaded here). A chat's own
// picture when it is in memory; for a group without one, a round composite
// of up to three members (a member without a picture shows initials).
// What a picture is made of is looked up on the main thread (PictureSource);
// drawing and encoding it (RenderPicture) run on any thread.
#pragma once

#include <gdkmm/texture.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/chat.h"

typedef struct _cairo_surface cairo_surface_t;

namespace app::system {

inline constexpr double kChatPictureSide = 128;

// What one chat's picture is drawn from, with its images taken from the
// memory tier: plain values that another thread can draw (textures are
// immutable).
struct PictureSource {
  using Texture = Glib::RefPtr<Gdk::Texture>;
  struct Tile {
    Texture image;  // none: initials of `name`
    std::string name;
  };
  Texture own;             // a chat's own picture; empty for a composite
  std::vector<Tile> tiles;  // a group composite of 2 or 3 tiles, in drawing order
  // Whether both draw the same picture: the same image objects and names.
  bool sameAs(const PictureSource& other) const;
};

// The member pictures of the composites drawn on one thread, each scaled and
// laid through its tile's mask once for its picture and place: a member who
// shows in the same place of several composites, or of a composite drawn
// again, is not scaled again. The pixels are those of drawing it each time.
// A tile is kept while its picture is among those retained. One thread at a
// time.
class ScaledTiles {
 public:
  ScaledTiles();
  ~ScaledTiles();
  ScaledTiles(const ScaledTiles&) = delete;
  ScaledTiles& operator=(const ScaledTiles&) = delete;

  // Drops the tiles of every other picture.
  void retain(const std::set<GdkTexture*>& pictures);
  // How many member pictures were scaled so far, and how many are kept.
  size_t scaled() const { return scaled_; }
  size_t kept() const;

  struct Impl;

 private:
  friend bool drawGroupPicture(const std::vector<PictureSource::Tile>&, cairo_surface_t*, ScaledTiles*);
  std::unique_ptr<Impl> impl_;
  size_t scaled_ = 0;
};

// The PNG of a source: its own picture as a thumbnail, or the composite drawn
// and encoded (its members' pictures from `tiles` when given); none when
// rendering fails. Any thread.
std::optional<std::string> RenderPicture(const PictureSource& source, ScaledTiles* tiles = nullptr);

struct SharePictures {
  using Texture = Glib::RefPtr<Gdk::Texture>;
  // The signed-in account's ID (none when no account is known).
  std::optional<std::string> accountID;
  // The image the memory tier holds for an address (never loads).
  std::function<Texture(const std::string& url)> memoryImage;

  // The addresses whose images the chat's picture is made from.
  std::vector<std::string> pictureURLs(const model::Conversation& chat) const;
  // Whether picture() has what it needs (without drawing anything).
  bool hasPicture(const model::Conversation& chat) const;
  // What the chat's picture is drawn from; none when it gets no picture.
  std::optional<PictureSource> source(const model::Conversation& chat) const;
  // The chat's picture as a 128 × 128 PNG, or none.
  std::optional<std::string> picture(const model::Conversation& chat) const;
  // The members a group composite shows: the account left out, the last
  // sender first, then those with pictures; at most 3.
  std::vector<model::Participant> groupMembers(const model::Conversation& chat) const;
  // The tiles of a group composite (2 or 3): the members' images and names,
  // the chat's name on the second tile of a chat with one member.
  std::vector<PictureSource::Tile> groupTiles(const std::vector<model::Participant>& members,
                                              const model::Conversation& chat) const;

  // The image of an address text (none when it does not parse as a URL).
  Texture cachedImage(const std::optional<std::string>& url) const;
};

// A tile of the composite: its centre (y downwards) and side.
struct Tile {
  double x = 0;
  double y = 0;
  double side = 0;
};
// The tiles for 2 or 3 members in a square of `side`, in drawing order.
std::vector<Tile> GroupTiles(int tiles, double side);
// Draws the composite of `tiles` (2 or 3) into a new square ARGB32 image
// surface (its width is the side), clipped to its circle; false when drawing
// fails. Any thread; the members' pictures scaled into and kept in `scaled`
// when given, else scaled for this composite alone.
bool drawGroupPicture(const std::vector<PictureSource::Tile>& tiles, cairo_surface_t* square,
                      ScaledTiles* scaled = nullptr);

}  // namespace app::system
