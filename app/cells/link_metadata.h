// The metadata of a linked web page, read by our own fetcher: a GET through
// PlainClient (15 s for the whole exchange, at most 10 redirects, at most
// 1 MiB of the page read, http and https only, and by default only public
// addresses on every hop), then gumbo reads the page's title, site name and
// picture from its meta properties ("og:title", "og:site_name", "og:image"),
// else its <title> element. The picture's address is resolved against the
// page's final URL and kept only when it is http or https.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/plain_client.h"

namespace app::cells {

struct PageMetadata {
  std::optional<std::string> title;
  std::optional<std::string> siteName;
  std::optional<std::string> image;  // as written in the page
  bool operator==(const PageMetadata&) const = default;
};

// Reads the metadata of an HTML text (any bytes; never fails).
PageMetadata readPageMetadata(std::string_view html);

// `reference` resolved against `base`; none unless the result is an http or https URL.
std::optional<std::string> resolveWebURL(const std::string& reference, const std::string& base);

struct LoadedPage {
  std::string finalURL;
  std::optional<std::string> title;
  std::optional<std::string> imageURL;  // absolute, http or https
};

struct MetadataFetchOptions {
  // allow_address null: public addresses only. truncate_body is set by the fetcher.
  platform::http::PlainSettings http;
  std::chrono::milliseconds timeout{15000};
  size_t maxBytes = size_t{1} << 20;
};

// Blocking (a worker thread): fetches `url` and reads its metadata. Fails on
// a refused address, a transport error or a status outside 200–299.
platform::Result<LoadedPage> fetchPageMetadata(const std::string& url, const MetadataFetchOptions& options);

}  // namespace app::cells
