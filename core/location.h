// Shared locations: links and images that point at a map become "location"
// attachments carrying the coordinates read from the map URL.
#pragma once

#include <string_view>
#include <vector>

#include "core/api.h"

namespace core {

struct mapCoordinates {
  bool found = false;
  double latitude = 0;
  double longitude = 0;
};

// The coordinates in a map URL (one containing "map" in any letter case).
mapCoordinates coordsFromMapURL(std::string_view url);

// Turns every "link" or "image" attachment without a location whose preview
// URL, or else URL, is a map URL into a "location" attachment.
void classifyLocationAttachments(std::vector<apiAttachment>& attachments);

}  // namespace core
