/*
 * Chooses the link a message preview is made from and answers the questions about URLs that the
 * choice depends on. source() takes the text's first link unless it is the service's own, then
 * lets the first link attachment decide, which ends in a WebLink, a LinkCard or none. Scheme and
 * service tests go through SplitLink, which tries a cheap scan before GLib, while siteName,
 * absoluteURL and isMapLink parse in full. Nothing is kept between calls, so their order does not
 * matter.
 */
#include "app/cells/link_preview_rules.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/text/link_detector.h"

namespace app::cells {

namespace {

std::string LowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return g_ascii_tolower(c); });
  return s;
}

// The parsed URL (percent-encoded parts kept as written), or null.
GUri* ParseLink(const std::string& url) { return g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr); }

std::string HostOf(GUri* uri) {
  const char* h = g_uri_get_host(uri);
  return h ? h : "";
}

// The scheme (lowercased) and host (as written) of a URL that parses.
struct LinkParts {
  std::string scheme;
  std::string host;
};
// A plain http(s) URL needs no URI parser: only letters, digits and the
// URI's own punctuation (no percent escapes), no user part, a host of
// letters, digits, dots and hyphens, and an optional port up to 65535. Such a
// URL always parses; its host is what lies between "//" and the path.
std::optional<LinkParts> SplitPlainWebLink(std::string_view url) {
  size_t colon = url.find("://");
  // The offset of "://" is the scheme's length: 4 for http, 5 for https. A none from this function
  // means only that the URL is not plain; SplitLink then asks GLib.
  if (colon != 4 && colon != 5) return std::nullopt;
  std::string scheme = LowerAscii(std::string(url.substr(0, colon)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  static constexpr std::string_view kAllowed = "-._~:/?#@!$&'()*+,;=";
  for (char c : url) {
    if (!g_ascii_isalnum(c) && kAllowed.find(c) == std::string_view::npos) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // In "m.duduvuzi.com:8080" the host ends at the first colon and the port part is ":8080". A user
  // part leaves an "@" in one of the two, which the checks below refuse.
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!g_ascii_isalnum(c) && c != '.' && c != '-') return std::nullopt;
  }
  std::string_view port = authority.substr(host.size());
  if (!port.empty()) {
    port.remove_prefix(1);
    // At most five digits keep the number at 99999 or less, so it cannot overflow before the range
    // test.
    if (port.empty() || port.size() > 5) return std::nullopt;
    int number = 0;
    for (char c : port) {
      if (!g_ascii_isdigit(c)) return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number > 65535) return std::nullopt;
  }
  return LinkParts{std::move(scheme), std::string(host)};
}

std::optional<LinkParts> SplitLink(const std::string& url) {
  if (auto plain = SplitPlainWebLink(url)) return plain;
  // Splitting checks every part as parsing does, without building a GUri.
  gchar *scheme = nullptr, *userinfo = nullptr, *host = nullptr, *path = nullptr, *query = nullptr,
        *fragment = nullptr;
  gint port = -1;
  bool ok = g_uri_split(url.c_str(), G_URI_FLAGS_ENCODED, &scheme, &userinfo, &host, &port, &path, &query, &fragment,
                        nullptr);
  std::optional<LinkParts> parts;
  // A missing host becomes an empty string, which isServiceHost answers with false. The strings
  // are copied here because GLib's own are freed just below.
  if (ok && scheme) parts = LinkParts{LowerAscii(scheme), host ? host : ""};
  g_free(scheme);
  g_free(userinfo);
  g_free(host);
  g_free(path);
  g_free(query);
  g_free(fragment);
  return parts;
}
bool IsWebScheme(const LinkParts& parts) { return parts.scheme == "http" || parts.scheme == "https"; }

std::optional<std::string> NonEmpty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::string> absoluteURL(const std::string& url) {
  GUri* uri = ParseLink(url);
  if (!uri) return std::nullopt;
  gchar* text = g_uri_to_string(uri);
  std::string out = text ? text : "";
  g_free(text);
  g_uri_unref(uri);
  return out;
}

bool isWebURL(const std::string& url) {
  auto parts = SplitLink(url);
  return parts && IsWebScheme(*parts);
}

std::optional<std::string> siteName(const std::string& url) {
  GUri* uri = ParseLink(url);
  if (!uri) return std::nullopt;
  std::string host = HostOf(uri);
  g_uri_unref(uri);
  if (host.empty()) return std::nullopt;
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

bool LinkRules::isServiceLink(const std::string& url) const {
  auto parts = SplitLink(url);
  return parts && isServiceHost(parts->host);
}

bool LinkRules::isServiceHost(std::string host) const {
  host = LowerAscii(std::move(host));
  if (host.empty()) return false;
  for (const auto& domain : settings_.serviceDomains) {
    if (host == domain) return true;
    // The size test comes first so that the index cannot wrap below zero. "m.duduvuzi.com" has 14
    // characters and "duduvuzi.com" 12, so index 1 must be a dot, and it is; in "notduduvuzi.com"
    // index 2 is a "t", so there is no match.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool LinkRules::isMapLink(const std::string& url) const {
  GUri* uri = ParseLink(url);
  if (!uri) return false;
  std::string host = LowerAscii(HostOf(uri));
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  // An empty short-link domain has to be skipped, because every string ends with the empty one and
  // each host would then count as a map.
  return host.find("maps.") != std::string::npos ||
         (!settings_.mapShortLinkDomain.empty() && host.ends_with(LowerAscii(settings_.mapShortLinkDomain))) ||
         path.find("/maps") != std::string::npos;
}

std::string LinkRules::unwrapRedirect(const std::string& url) const {
  GUri* uri = ParseLink(url);
  if (!uri) return url;
  std::string host = HostOf(uri);
  bool redirect = std::any_of(settings_.redirectHosts.begin(), settings_.redirectHosts.end(),
                              [&](const std::string& h) { return host.starts_with(h); });
  // The query belongs to the GUri, which is therefore released only after the loop.
  const char* query = g_uri_get_query(uri);
  std::optional<std::string> target;
  if (redirect && query) {
    GUriParamsIter it;
    g_uri_params_iter_init(&it, query, -1, "&", G_URI_PARAMS_NONE);
    gchar* name = nullptr;
    gchar* value = nullptr;
    // Each round yields newly allocated, percent-decoded strings, hence the two g_free calls. The
    // first "u" ends the search even when its value is empty, and the URL then stays as given.
    while (g_uri_params_iter_next(&it, &name, &value, nullptr)) {
      bool found = name && std::string_view(name) == "u";
      if (found && value && *value) target = value;
      g_free(name);
      g_free(value);
      if (found) break;
    }
  }
  g_uri_unref(uri);
  if (!target) return url;
  if (GUri* parsed = ParseLink(*target)) {
    g_uri_unref(parsed);
    return *target;
  }
  return url;
}

std::optional<LinkSource> LinkRules::source(std::string_view text,
                                            const std::vector<model::Attachment>& attachments) const {
  std::optional<std::string> textLink;
  bool textLinkIsService = false;
  // Only the first detected link counts. If it is an e-mail address, a web link later in the text
  // is not looked for.
  if (auto first = platform::text::LinkDetector::shared().first(text)) {
    if (auto parts = SplitLink(first->url); parts && IsWebScheme(*parts)) {
      textLink = std::move(first->url);
      textLinkIsService = isServiceHost(parts->host);
    }
  }
  if (textLink && !textLinkIsService) return WebLink{std::move(*textLink)};
  for (const auto& a : attachments) {
    // Every path below returns, so the first link attachment decides alone and a later one is
    // never reached.
    if (a.kind != model::Attachment::Kind::link) continue;
    std::optional<std::string> candidate;
    if (a.url) {
      if (GUri* uri = ParseLink(*a.url)) {
        g_uri_unref(uri);
        std::string unwrapped = unwrapRedirect(*a.url);
        if (isWebURL(unwrapped)) candidate = unwrapped;
      }
    }
    // Here textLink is either none or one of the service's own pages, so it can lead to a card but
    // not to a WebLink.
    if (!candidate) candidate = textLink;
    if (candidate && !isServiceLink(*candidate) && !isMapLink(*candidate)) return WebLink{*candidate};
    LinkCard card;
    card.url = candidate;
    card.title = NonEmpty(a.title);
    if (a.previewURL) {
      if (GUri* uri = ParseLink(*a.previewURL)) {
        g_uri_unref(uri);
        card.imageURL = a.previewURL;
      }
    }
    if (!card.title && !card.imageURL) return std::nullopt;
    if (a.width && a.height && *a.width > 0 && *a.height > 0) {
      card.imageSize = PreviewSize{static_cast<double>(*a.width), static_cast<double>(*a.height)};
    }
    card.subtitle = NonEmpty(a.subtitle);
    card.source = NonEmpty(a.source);
    return card;
  }
  return std::nullopt;
}

bool isBareLink(std::string_view text) {
  auto isBlank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isBlank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isBlank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return true;
  auto first = platform::text::LinkDetector::shared().first(text);
  // Offset and length together demand that the link fills the whole trimmed text; isWebURL then
  // refuses e-mail and ftp links.
  return first && first->offset == 0 && first->length == text.size() && isWebURL(first->url);
}

std::string collapseWhitespace(std::string_view text) {
  // The walk below uses g_utf8_next_char, which needs valid UTF-8, so broken input is first
  // repaired into a copy.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  // GLib's test leaves out the vertical tab and the next-line character; both break lines too.
  auto blank = [](gunichar c) { return g_unichar_isspace(c) || c == 0x0B || c == 0x85; };
  std::string out;
  bool gap = false;
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (blank(c)) {
      gap = true;
      continue;
    }
    // A gap is only remembered until the next visible character, so blanks at either end add
    // nothing.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
  }
  g_free(valid);
  return out;
}

double linkPictureHeight(std::optional<PreviewSize> pictureSize, double width) {
  if (!pictureSize || pictureSize->width <= 0 || pictureSize->height <= 0) return 0;
  // A 100 by 300 picture at width 280 has the ratio 3, capped to 1.4, which gives 392 instead of
  // 840.
  return std::round(width * std::min(1.4, pictureSize->height / pictureSize->width));
}

}  // namespace app::cells
