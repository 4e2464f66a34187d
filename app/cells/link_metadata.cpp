/*
 * Fetches a web page and reads its title, site name and image address from the HTML.
 * fetchPageMetadata() makes the request with limits on time, body size and address, and passes the
 * body to readPageMetadata(). That cuts the page down with PageHead(), parses the rest with gumbo
 * and lets Read() collect the values. Missing values stay empty, while a failed request or a
 * status outside 200 to 299 is an error.
 */
#include "app/cells/link_metadata.h"

#include <gio/gio.h>
#include <glib.h>
#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/base/context.h"

namespace app::cells {

namespace {

struct GumboFree {
  // Uses the same options as the parse, because they carry the allocator that made the tree.
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

// Changes ASCII letters only and ignores the locale, so UTF-8 bytes pass through untouched.
std::string MetaLower(std::string s) {
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// Text of nothing but white space becomes nullopt, so Read() treats a blank value as not found and
// a later tag can still supply it.
std::optional<std::string> Trimmed(std::string s) {
  auto blank = [](unsigned char c) { return g_ascii_isspace(c); };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && blank(static_cast<unsigned char>(s[start]))) ++start;
  s.erase(0, start);
  if (s.empty()) return std::nullopt;
  return s;
}

// Joins the text below a node in document order; comments and templates add nothing.
std::string TextOf(const GumboNode* node) {
  std::string out;
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    return node->v.text.text ? node->v.text.text : "";
  }
  if (node->type != GUMBO_NODE_ELEMENT) return out;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) out += TextOf(static_cast<const GumboNode*>(children.data[i]));
  return out;
}

// Walks the tree without recursion (a deep page cannot exhaust the stack).
void Read(const GumboNode* root, PageMetadata& meta, std::optional<std::string>& titleElement) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    // Template nodes keep their data in v.element just as elements do, so both can be read the
    // same way.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& el = node->v.element;
    if (el.tag == GUMBO_TAG_TITLE && !titleElement) {
      titleElement = Trimmed(TextOf(node));
    } else if (el.tag == GUMBO_TAG_META) {
      const GumboAttribute* key = gumbo_get_attribute(&el.attributes, "property");
      // Pages put the same keys under either attribute; property wins when a tag has both.
      if (!key) key = gumbo_get_attribute(&el.attributes, "name");
      const GumboAttribute* content = gumbo_get_attribute(&el.attributes, "content");
      if (key && content && key->value && content->value) {
        std::string name = MetaLower(key->value);
        std::optional<std::string>* slot = name == "og:title"       ? &meta.title
                                           : name == "og:site_name" ? &meta.siteName
                                           : name == "og:image"     ? &meta.image
                                                                    : nullptr;
        // The first value that is not blank wins, and later duplicates are ignored.
        if (slot && !*slot) *slot = Trimmed(content->value);
      }
    }
    const GumboVector& children = el.children;
    // Pushed last to first, so the first child is popped next and the walk follows document order.
    // The rule that the first value wins depends on this.
    for (unsigned i = children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
}

bool IsVoidElement(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                               "input", "link", "meta", "param", "source", "track", "wbr"};
  for (auto v : kVoid) {
    // Comparing sizes first keeps "b" from matching "br" and keeps the comparison inside the view,
    // which has no terminating null.
    if (name.size() == v.size() && g_ascii_strncasecmp(name.data(), v.data(), v.size()) == 0) return true;
  }
  return false;
}

// The part of a page worth parsing: up to the end of its head, and never
// deeper than kMaxDepth open elements (gumbo takes time quadratic in the
// nesting depth, so a page of a million "<div>" would keep it busy for
// minutes). The depth is estimated from the tags alone, which is enough to
// bound it; the metadata lives in the head anyway.
std::string_view PageHead(std::string_view html) {
  constexpr int kMaxDepth = 256;
  int depth = 0;
  for (size_t i = 0; i + 1 < html.size(); ++i) {
    if (html[i] != '<') continue;
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      // A comment that never closes hides the rest of the page, so the cut comes right before it.
      if (end == std::string_view::npos) return html.substr(0, i);
      // Lands on the last character of the closing mark; the loop's ++i then steps past it.
      i = end + 2;
      continue;
    }
    if (html[i + 1] == '/') {
      if (html.size() >= i + 6 && g_ascii_strncasecmp(html.data() + i, "</head", 6) == 0) return html.substr(0, i);
      // Stays at zero or above. If stray end tags could push it below, later elements might nest
      // deeper than kMaxDepth before the cut.
      if (depth > 0) --depth;
      continue;
    }
    // Passes over a doctype and a bare less-than sign in text, as in "a < b".
    if (!g_ascii_isalpha(html[i + 1])) continue;
    size_t end = i + 1;
    while (end < html.size() && (g_ascii_isalnum(html[end]) || html[end] == '-')) ++end;
    // These elements have no end tag to lower the depth again, so counting them would cut off a
    // head with more than 256 meta tags.
    if (IsVoidElement(html.substr(i + 1, end - i - 1))) continue;
    // The 257th open element ends the page just before its tag.
    if (++depth > kMaxDepth) return html.substr(0, i);
  }
  return html;
}

}  // namespace

PageMetadata readPageMetadata(std::string_view page) {
  PageMetadata meta;
  std::string_view html = PageHead(page);
  std::unique_ptr<GumboOutput, GumboFree> out(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  if (!out) return meta;
  std::optional<std::string> titleElement;
  Read(out->root, meta, titleElement);
  // The title element is only a fallback for a missing or blank og:title.
  if (!meta.title) meta.title = titleElement;
  return meta;
}

std::optional<std::string> resolveWebURL(const std::string& reference, const std::string& base) {
  gchar* resolved = g_uri_resolve_relative(base.c_str(), reference.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!resolved) return std::nullopt;
  std::string out = resolved;
  g_free(resolved);
  gchar* scheme = g_uri_parse_scheme(out.c_str());
  std::string s = scheme ? MetaLower(scheme) : "";
  g_free(scheme);
  // Checked after resolving, so an absolute reference with a scheme of its own, such as data, is
  // turned down too.
  if (s != "http" && s != "https") return std::nullopt;
  return out;
}

platform::Result<LoadedPage> fetchPageMetadata(const std::string& url, const MetadataFetchOptions& options) {
  platform::http::PlainSettings settings = options.http;
  // A caller's own address filter is kept; IsPublicAddress is only the default.
  if (!settings.allow_address) settings.allow_address = platform::http::IsPublicAddress;
  settings.truncate_body = true;
  platform::http::PlainClient client(settings);
  platform::http::Request request{"GET", url};
  request.headers.Add("Accept", "text/html,application/xhtml+xml");
  request.body_limit = options.maxBytes;
  auto ctx = platform::WithTimeout(platform::Background(), options.timeout);
  auto response = client.Do(ctx, request);
  if (!response) return platform::Fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return platform::Fail("the page answered " + std::to_string(response->status));
  }
  LoadedPage page;
  // The response's URL can differ from the requested one after a redirect, and relative image
  // addresses count from there.
  page.finalURL = response->url.empty() ? url : response->url;
  PageMetadata meta = readPageMetadata(response->body);
  page.title = meta.title;
  // An image that does not resolve to http or https leaves imageURL empty, and the page still
  // succeeds.
  if (meta.image) page.imageURL = resolveWebURL(*meta.image, page.finalURL);
  return page;
}

}  // namespace app::cells
