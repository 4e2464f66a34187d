// The image cache's key of a URL: the URL as given, without its query when
// its host is on the service's media CDN (a host containing one of the CDN
// host words). Computed on every look-up, so the usual URL (scheme://host/…
// with a plain lower-case host) is read by hand without allocating; anything
// unusual is parsed by GLib, which decides what the host is. Both readings
// agree (a test and a fuzz target compare them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app::images {

// The key of `url`. It is a view into `url` unless the query sits between
// the path and a fragment; then it is built in `scratch` and views that.
std::string_view cacheKeyOf(std::string_view url, const std::vector<std::string>& cdnHostWords,
                            std::string& scratch);

// Whether `url`'s host (as GLib parses it) contains a CDN host word: the
// reading by hand when it applies, GLib otherwise.
bool isCdnURL(std::string_view url, const std::vector<std::string>& cdnHostWords);

// The same answer from GLib's parser alone (the reference for tests).
bool isCdnURLParsed(std::string_view url, const std::vector<std::string>& cdnHostWords);

}  // namespace app::images
