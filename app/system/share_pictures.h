// The recent-chats pictures: which picture a chat gets and drawing it, from
// the image cache's memory tier only (nothing is loaded here). A chat's own
// picture when it is in memory; for a group without one, a round composite
// of up to three members (a member without a picture shows initials).
// Main thread.
#pragma once

#include <gdkmm/texture.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/chat.h"

typedef struct _cairo cairo_t;

namespace app::system {

inline constexpr double kChatPictureSide = 128;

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
  // The chat's picture as a 128 × 128 PNG, or none.
  std::optional<std::string> picture(const model::Conversation& chat) const;
  // The members a group composite shows: the account left out, the last
  // sender first, then those with pictures; at most 3.
  std::vector<model::Participant> groupMembers(const model::Conversation& chat) const;
  // Draws the composite of `tiles` (2 or 3) tiles into the square at (x, y)
  // of `side` points; always true.
  bool drawGroupPicture(const std::vector<model::Participant>& members, int tiles, const model::Conversation& chat,
                        cairo_t* cr, double x, double y, double side) const;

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

}  // namespace app::system
