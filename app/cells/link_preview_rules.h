// Which link of a message gets a preview card and where the card's content
// comes from: the first detected web link of the text (unless it is one of
// the service's own pages), else the message's first link attachment, which
// either names a web page or carries the service's own preview data. Also
// the bare-link test (a text that is nothing but one web link), the map-link
// test, the unwrapping of the service's link-redirect URLs and the site name
// of a URL. The service's domains, its redirect hosts and the map short-link
// domain are settings. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/model/attachment.h"

namespace app::cells {

struct LinkPreviewSettings {
  // A host equal to one of these, or ending in "." and one of these, is the service's own.
  std::vector<std::string> serviceDomains = {"duduvuzi.com", "duduvuzi.net", "dvcdn.net",    "zedadorad.com",
                                             "zdcdn.net",    "zdd.me",       "duduvuzi.me", "zedadorad.net"};
  // Hosts beginning with one of these wrap the real target in the query item "u".
  std::vector<std::string> redirectHosts = {"l.duduvuzi.com", "lm.duduvuzi.com"};
  // Shared map locations' short links.
  std::string mapShortLinkDomain = "maps.app.zdd.me";
};

struct PreviewSize {
  double width = 0;
  double height = 0;
  bool operator==(const PreviewSize&) const = default;
};

// The service's own preview data of a link attachment.
struct LinkCard {
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> source;
  std::optional<std::string> imageURL;
  std::optional<PreviewSize> imageSize;
  bool operator==(const LinkCard&) const = default;
};

struct WebLink {
  std::string url;
  bool operator==(const WebLink&) const = default;
};

// Where a preview comes from: a web page to load, or an attachment's card.
using LinkSource = std::variant<WebLink, LinkCard>;

class LinkRules {
 public:
  explicit LinkRules(LinkPreviewSettings settings = {}) : settings_(std::move(settings)) {}

  std::optional<LinkSource> source(std::string_view text, const std::vector<model::Attachment>& attachments) const;
  bool isServiceLink(const std::string& url) const;
  bool isMapLink(const std::string& url) const;
  // The target of a redirect-host URL's "u" item, else the URL as given.
  std::string unwrapRedirect(const std::string& url) const;
  const LinkPreviewSettings& settings() const { return settings_; }

 private:
  bool isServiceHost(std::string host) const;
  LinkPreviewSettings settings_;
};

// A text that, trimmed, is empty or exactly one http(s) link.
bool isBareLink(std::string_view text);
// The host in its percent-encoded form without a leading "www."; none without a host.
std::optional<std::string> siteName(const std::string& url);
// The URL in its normalised absolute form (as parsed), or none when it does not parse.
std::optional<std::string> absoluteURL(const std::string& url);
// Whether the URL's scheme is http or https (any case).
bool isWebURL(const std::string& url);

// ---- the link card ----

// Splits at every white-space and line-break character, drops the empty
// pieces and joins the rest with single spaces (only white space → "").
std::string collapseWhitespace(std::string_view text);
// The card's picture height at `width`: width × min(1.4, height ÷ width) of
// the picture's size, rounded half away from zero; 0 unless both sides of the
// size are above zero.
double linkPictureHeight(std::optional<PreviewSize> pictureSize, double width);

}  // namespace app::cells
