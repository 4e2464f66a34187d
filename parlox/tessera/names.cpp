/*
 * Turns the minified names of a bundle into readable ones by means of a JSON table held in the
 * program. The table is decoded under a mutex when first asked for, and the resulting maps are
 * shared by the unminifiers handed out afterwards, which start with no variables. Lookups in those
 * maps treat an empty name as missing. Attributes take one more step: the single character of
 * their ID is first turned into a number, whose decimal text is the key in the property map.
 */
#include "parlox/tessera/names.h"

#include <mutex>

#include "platform/json/json.h"

namespace parlox::tessera {

namespace {

// The framework's names for the minified IDs seen in bundles. Function IDs
// are three characters; component IDs one character; properties are keyed by
// the full component name and the attribute index.
constexpr std::string_view kNameTable = R"({
"functions": {
  "jix": "ts.action.io.CurrentTimeMillisV2",
  "chm": "ts.action.rp.coplay.list.ShowDetails",
  "h0c": "msg.action.OpenCamera"
},
"components": {
  "\u3401": "ts.components.AccessibilityExtension",
  "\u3402": "ts.components.BoxDecoration",
  "\u3405": "ts.components.Collection",
  "\u3408": "ts.components.Flexbox",
  "\u340B": "ts.components.Image",
  "\u3411": "ts.components.RichText",
  "\u3418": "ts.components.TextInput",
  "\u341B": "ts.components.TextSpan",
  "\u341C": "ts.components.ThemedColorDrawable",
  "\u341F": "action",
  "\u3435": "ts.types.ThemedColor",
  "\u3438": "flex",
  "\u34E2": "ts.components.VisibilityExtension",
  "\u365A": "ts.components.OnMount",
  "\u369D": "ts.components.KinTouchExtension",
  "\u36AE": "buttonExtension",
  "\u36B1": "accessibilityExtension",
  "\u370D": "ts.cds.bottomsheet.Wrapper",
  "\u41E6": "ts.style.textspan.TextStyle",
  "\u41E9": "ts.style.textspan.ClickableStyle",
  "\u41EA": "ts.style.textspan.StrikethroughStyle",
  "\u41EB": "ts.style.textspan.ColorStyle",
  "\u41F0": "ts.data.TextSpan",
  "\u41F7": "ts.data.ComposableTextSpan",
  "\u5E0D": "webview"
},
"properties": {
  "ts.components.KinTouchExtension": {"3": "on_touch_cancel", "4": "on_touch_down", "6": "on_touch_up"},
  "ts.components.RichText": {"0": "children", "6": "line_height_multiplier", "8": "max_number_of_lines",
    "10": "text_align", "14": "baseline_spacing", "16": "cap_spacing",
    "36": "use_composable_and_extensible_spans", "37": "spans", "38": "spans_for_truncation",
    "101": "extensions"},
  "ts.data.TextSpan": {"3": "accessibility_label", "4": "styles", "6": "text"},
  "ts.style.textspan.TextStyle": {"3": "font_family", "9": "text_size", "10": "text_style", "12": "tracking"},
  "ts.style.textspan.ColorStyle": {"3": "text_themed_color", "103": "on_bind"},
  "ts.types.ThemedColor": {"3": "dark_color", "4": "light_color"},
  "flex": {"4": "aspect_ratio", "9": "grow", "10": "height", "12": "margin_bottom", "17": "margin_start",
    "18": "margin_top", "19": "max_height", "20": "max_width", "21": "min_height", "22": "min_width",
    "23": "padding_bottom", "24": "padding_end", "27": "padding_start", "29": "padding_top",
    "30": "position_type", "33": "shrink", "36": "width", "103": "on_bind"},
  "ts.components.Image": {"3": "color_filter", "8": "scale_type", "9": "url", "41": "unique_id",
    "100": "_style", "101": "extensions", "103": "on_bind"},
  "ts.components.Flexbox": {"0": "children", "1": "key", "4": "align_items", "6": "decoration",
    "8": "enabled", "9": "flex_direction", "12": "justify_content", "13": "on_click", "17": "visibility",
    "100": "_style", "101": "extensions", "103": "on_bind", "109": "alpha"},
  "ts.components.AccessibilityExtension": {"3": "enabled", "4": "label", "6": "role", "8": "hint",
    "11": "disabled", "13": "ordered_children", "103": "on_bind"},
  "ts.components.VisibilityExtension": {"3": "on_appear", "4": "on_disappear", "6": "key"},
  "ts.components.OnMount": {"9": "on_first_mount", "10": "on_mount"},
  "ts.data.ComposableTextSpan": {"4": "spans"},
  "ts.style.textspan.ClickableStyle": {"4": "on_click"},
  "ts.components.ThemedColorDrawable": {"3": "color"},
  "ts.components.BoxDecoration": {"3": "background", "6": "border_themed_color", "8": "border_width",
    "11": "clipping", "14": "corner_radius", "103": "on_bind"},
  "ts.components.TextInput": {"1": "key", "3": "font_family", "4": "hint", "6": "hint_text_themed_color",
    "10": "on_gain_focus", "13": "on_lose_focus", "14": "on_submit", "16": "on_text_change",
    "21": "text_size", "23": "text_themed_color", "24": "type", "33": "cursor_color", "42": "enabled",
    "43": "html_name", "101": "extensions", "103": "on_bind"},
  "ts.style.textspan.StrikethroughStyle": {"3": "strikethrough"},
  "ts.cds.bottomsheet.Wrapper": {"4": "content", "8": "header", "101": "extensions"},
  "ts.components.Collection": {"0": "children", "10": "direction", "35": "shows_scroll_indicator",
    "100": "_style", "101": "extensions"},
  "action": {"3": "on_load"},
  "buttonExtension": {"9": "label", "10": "state"},
  "accessibilityExtension": {"3": "label", "13": "role", "103": "on_bind"},
  "webview": {"3": "callback", "4": "url"}
}
})";

struct Table {
  std::map<std::string, std::string> functions;
  std::map<std::string, std::string> components;
  std::map<std::string, std::map<std::string, std::string>> properties;
  // Ties the three keys of the JSON document to the members they fill; a key renamed in the table
  // must be renamed here too.
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("functions", &Table::functions), Field("components", &Table::components),
                      Field("properties", &Table::properties)};
  }
};

// The maps are const and held by shared pointers, so unminifiers can read them from several
// threads without the lock.
struct Loaded {
  std::shared_ptr<const NameMap> functions, components;
  std::shared_ptr<const PropertyMap> properties;
};

std::mutex tableMu;
// Null until a decode has succeeded; after that it is not replaced.
std::shared_ptr<const Loaded> tableCache;  // guarded by tableMu

}  // namespace

std::string_view NameTableJSON() { return kNameTable; }

// The result points into the map, so it is valid only while the map and that entry live. Null
// tells the caller to keep the name it has.
const std::string* Unminifier::Lookup(const NameMap* m, const std::string& key) {
  if (!m) return nullptr;
  auto it = m->find(key);
  if (it == m->end() || it->second.empty()) return nullptr;
  return &it->second;
}

platform::Result<Unminifier> TableUnminifier() {
  std::shared_ptr<const Loaded> loaded;
  {
    // The lock is held during the decode, so callers that arrive meanwhile wait and then find the
    // table ready.
    std::lock_guard lock(tableMu);
    if (!tableCache) {
      Table t;
      if (auto st = platform::json::Unmarshal(NameTableJSON(), t); !st) return platform::Fail(st.error());
      auto l = std::make_shared<Loaded>();
      l->functions = std::make_shared<const NameMap>(std::move(t.functions));
      l->components = std::make_shared<const NameMap>(std::move(t.components));
      l->properties = std::make_shared<const PropertyMap>(std::move(t.properties));
      // Set last, when all three maps are built, so a failed decode leaves the cache null.
      tableCache = std::move(l);
    }
    loaded = tableCache;
  }
  Unminifier u;
  // Only pointers are copied here; Variables stays empty for the caller to fill from its bundle.
  u.Functions = loaded->functions;
  u.Components = loaded->components;
  u.Properties = loaded->properties;
  return u;
}

int AttributeIndex(std::string_view id) {
  if (id.empty()) return -1;
  // A plain char may be signed, which would make 0xC2 negative and the comparisons below fail.
  unsigned char c = static_cast<unsigned char>(id[0]);
  // A single byte is a whole character only below 0x80: '$' is 36 and gives 4, while codes below
  // 32 and stray high bytes have no index.
  if (id.size() == 1) return c >= 32 && c < 0x80 ? c - 32 : -1;
  // Code points 128..255 take two bytes in UTF-8: 0xC2 or 0xC3 and a continuation byte.
  if (id.size() == 2 && (c == 0xC2 || c == 0xC3)) {
    unsigned char d = static_cast<unsigned char>(id[1]);
    // The second byte must have the form 10xxxxxx, else the pair is not one character.
    if ((d & 0xC0) != 0x80) return -1;
    // Five bits come from the first byte and six from the second: C2 85 gives 2 * 64 + 5 = 133, so
    // index 101. The highest result comes from C3 BF, 255 - 32 = 223.
    return (((c & 0x1F) << 6) | (d & 0x3F)) - 32;
  }
  // Longer IDs land here, as do pairs of ASCII characters, so a two-letter name is not taken for
  // an index.
  return -1;
}

// For example "$" gives index=4 and "key" gives name=key. An empty ID has no index and gives name=
// with nothing after it.
std::string ToTag(std::string_view id) {
  int index = AttributeIndex(id);
  if (index >= 0) return "index=" + std::to_string(index);
  return "name=" + std::string(id);
}

}  // namespace parlox::tessera
