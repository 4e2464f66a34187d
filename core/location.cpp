#include "core/location.h"

#include <re2/re2.h>

#include <charconv>
#include <optional>
#include <string>

#include "platform/base/strings.h"

namespace core {

namespace {

// The map-URL patterns, tried in this order; group 1 is the latitude, group 2 the longitude.
struct MapPatterns {
  RE2 query{R"((?:center|query|q|ll|daddr|destination)(?:=|%3D)(-?\d{1,3}\.\d+)(?:,|%2C|%252C)(-?\d{1,3}\.\d+))"};
  RE2 at{R"(@(-?\d{1,3}\.\d+)(?:,|%2C|%252C)(-?\d{1,3}\.\d+))"};
  RE2 data{R"(!3d(-?\d{1,3}\.\d+)!4d(-?\d{1,3}\.\d+))"};
  const RE2* ordered[3] = {&query, &at, &data};
};

const MapPatterns& Patterns() {
  static const auto& patterns = *new MapPatterns();
  return patterns;
}

std::optional<double> ParseDouble(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether "map" appears in `url`, ASCII letters compared without regard to case.
bool MentionsMap(std::string_view url) {
  // Setting bit 0x20 folds exactly the ASCII capitals 'M', 'A' onto 'm', 'a'.
  auto is = [](char c, char lower) {
    return (static_cast<unsigned char>(c) | 0x20) == static_cast<unsigned char>(lower);
  };
  // Jumps from 'p' to 'p' (then 'P' to 'P'), looking back for "ma".
  for (char p : {'p', 'P'}) {
    for (size_t i = url.find(p, 2); i != std::string_view::npos; i = url.find(p, i + 1)) {
      if (is(url[i - 1], 'a') && is(url[i - 2], 'm')) return true;
    }
  }
  return false;
}

}  // namespace

mapCoordinates coordsFromMapURL(std::string_view url) {
  if (!MentionsMap(url)) return {};
  std::string decoded(url);
  for (int pass = 0; pass < 3; ++pass) {
    auto next = platform::QueryUnescape(decoded);
    if (!next || *next == decoded) break;
    decoded = std::move(*next);
  }
  const std::string_view texts[] = {decoded, url};
  for (const RE2* pattern : Patterns().ordered) {
    for (std::string_view text : texts) {
      std::string lat, lon;
      if (!RE2::PartialMatch(text, *pattern, &lat, &lon)) continue;
      auto la = ParseDouble(lat);
      auto lo = ParseDouble(lon);
      if (la && lo) return {true, *la, *lo};
    }
  }
  return {};
}

void classifyLocationAttachments(std::vector<apiAttachment>& attachments) {
  for (auto& a : attachments) {
    if ((a.kind != "link" && a.kind != "image") || a.location) continue;
    mapCoordinates c = coordsFromMapURL(a.previewURL);
    if (!c.found) c = coordsFromMapURL(a.url);
    if (!c.found) continue;
    apiLocation loc;
    loc.latitude = c.latitude;
    loc.longitude = c.longitude;
    if (a.title.find("\u00B0") == std::string::npos) loc.name = a.title;
    a.kind = "location";
    a.location = std::move(loc);
    a.url.clear();
    a.previewURL.clear();
    a.title.clear();
    a.subtitle.clear();
    a.source.clear();
    a.width = 0;
    a.height = 0;
  }
}

}  // namespace core
