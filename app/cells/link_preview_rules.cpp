#include "app/cells/link_preview_rules.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "platform/text/link_detector.h"

namespace app::cells {

namespace {

std::string LowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The parsed URL (percent-encoded parts kept as written), or null.
GUri* ParseLink(const std::string& url) { return g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr); }

std::string HostOf(GUri* uri) {
  const char* h = g_uri_get_host(uri);
  return h ? h : "";
}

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
  GUri* uri = ParseLink(url);
  if (!uri) return false;
  std::string scheme = LowerAscii(g_uri_get_scheme(uri));
  g_uri_unref(uri);
  return scheme == "http" || scheme == "https";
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
  GUri* uri = ParseLink(url);
  if (!uri) return false;
  std::string host = LowerAscii(HostOf(uri));
  g_uri_unref(uri);
  if (host.empty()) return false;
  for (const auto& domain : settings_.serviceDomains) {
    if (host == domain || host.ends_with("." + domain)) return true;
  }
  return false;
}

bool LinkRules::isMapLink(const std::string& url) const {
  GUri* uri = ParseLink(url);
  if (!uri) return false;
  std::string host = LowerAscii(HostOf(uri));
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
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
  const char* query = g_uri_get_query(uri);
  std::optional<std::string> target;
  if (redirect && query) {
    GUriParamsIter it;
    g_uri_params_iter_init(&it, query, -1, "&", G_URI_PARAMS_NONE);
    gchar* name = nullptr;
    gchar* value = nullptr;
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
  if (auto first = platform::text::LinkDetector::shared().first(text); first && isWebURL(first->url)) {
    textLink = first->url;
  }
  if (textLink && !isServiceLink(*textLink)) return WebLink{*textLink};
  for (const auto& a : attachments) {
    if (a.kind != model::Attachment::Kind::link) continue;
    std::optional<std::string> candidate;
    if (a.url) {
      if (GUri* uri = ParseLink(*a.url)) {
        g_uri_unref(uri);
        std::string unwrapped = unwrapRedirect(*a.url);
        if (isWebURL(unwrapped)) candidate = unwrapped;
      }
    }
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
  return first && first->offset == 0 && first->length == text.size() && isWebURL(first->url);
}

}  // namespace app::cells
