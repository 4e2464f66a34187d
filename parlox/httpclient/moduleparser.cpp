#include "parlox/httpclient/moduleparser.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <optional>
#include <tuple>

#include "parlox/endpoints/endpoints.h"
#include "parlox/graphql/ks.h"
#include "parlox/httpclient/errors.h"
#include "parlox/keelson/keelson.h"
#include "parlox/methods/methods.h"
#include "parlox/types/page.h"
#include "parlox/types/strconv.h"
#include "platform/crypto/base64.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/json/rawpath.h"

namespace parlox::httpclient {

namespace log = platform::log;
namespace rawpath = platform::json::rawpath;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// ---- page-side records ----

struct ModuleParser::ModuleEntry {
  std::string Name;
  std::vector<std::string_view> Data;  // undecoded, views into the script text
};

struct ModuleParser::BBox {
  std::vector<ModuleEntry> Require;
  std::vector<ModuleEntry> Define;
};

namespace {

using ModuleEntry = ModuleParser::ModuleEntry;
using BBox = ModuleParser::BBox;

struct GraphQLPreloader {
  platform::json::Raw ActorID;
  std::string PreloaderID;
  std::string QueryID;
  platform::json::Raw Variables;
  static auto JsonFields() {
    using platform::json::Field;
    using T = GraphQLPreloader;
    return std::tuple{Field("actorID", &T::ActorID), Field("preloaderID", &T::PreloaderID),
                      Field("queryID", &T::QueryID), Field("variables", &T::Variables)};
  }
};

struct RPSCBBox {
  bool Complete = false;
  platform::json::Raw Result;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("complete", &RPSCBBox::Complete), Field("result", &RPSCBBox::Result)};
  }
};

struct RPSCBBoxContainer {
  RPSCBBox BBox;
  static auto JsonFields() { return std::tuple{platform::json::Field("__bbox", &RPSCBBoxContainer::BBox)}; }
};

// ---- decoding helpers ----

// Outside text placed in a wrapping format, where "%w" stands for the cause.
std::string Lit(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == 'w') out += "25";
  }
  return out;
}

Error Wrap(const Error& cause, const std::string& format) { return Error::Wrap(cause, format); }

std::string_view KindName(std::string_view raw) {
  switch (rawpath::Leading(raw)) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    case '\0': return "nothing";
    default: return "number";
  }
}

bool IsNull(std::string_view raw) { return rawpath::Leading(raw) == 'n'; }

// Page JSON nests a few levels deep; far deeper texts are refused before a
// decoder that recurses per level sees them.
constexpr size_t kMaxPageJSONDepth = 512;

Status CheckJSON(std::string_view raw) { return rawpath::Validate(raw, kMaxPageJSONDepth); }

// Decodes page JSON into `out`; texts nested too deeply to decode safely are refused first.
template <class T>
Status DecodeJSON(std::string_view raw, T& out) {
  if (auto st = CheckJSON(raw); !st) return st;
  return platform::json::Unmarshal(raw, out);
}

// A JSON array as its raw elements; null gives none.
Result<std::vector<std::string_view>> RawList(std::string_view raw) {
  if (auto st = CheckJSON(raw); !st) return Fail(st.error());
  if (IsNull(raw)) return std::vector<std::string_view>{};
  if (rawpath::Leading(raw) != '[') return Fail("json: cannot read " + std::string(KindName(raw)) + " as a list");
  return rawpath::Elements(raw);
}

Result<ModuleEntry> DecodeModuleEntry(std::string_view raw) {
  if (rawpath::Leading(raw) != '[') {
    return Fail("json: cannot read " + std::string(KindName(raw)) + " as a module entry");
  }
  auto elems = rawpath::Elements(raw);
  if (!elems) return Fail(elems.error());
  if (elems->empty()) return Fail("json: module entry is an empty array");
  auto name = rawpath::DecodeString((*elems)[0]);
  if (!name) return Fail(Wrap(name.error(), "failed to unmarshal ssjs entry name: %w"));
  ModuleEntry e;
  e.Name = std::move(*name);
  e.Data.assign(elems->begin() + 1, elems->end());
  return e;
}

Result<std::vector<ModuleEntry>> DecodeModuleEntries(std::string_view raw) {
  auto list = RawList(raw);
  if (!list) return Fail(list.error());
  std::vector<ModuleEntry> out;
  out.reserve(list->size());
  for (std::string_view item : *list) {
    auto e = DecodeModuleEntry(item);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Reads the members of an object (keys matched exactly, else without regard
// to case; the last of repeated keys wins; null members skipped) into the
// slots named by `names`. Null as a whole gives no members.
template <size_t N>
Status ReadMembers(std::string_view raw, const char* const (&names)[N], std::string_view (&slots)[N]) {
  if (auto st = CheckJSON(raw); !st) return st;
  if (IsNull(raw)) return Ok();
  if (rawpath::Leading(raw) != '{') return Fail("json: cannot read " + std::string(KindName(raw)) + " as an object");
  auto members = rawpath::Members(raw);
  if (!members) return Fail(members.error());
  for (const auto& [key, value] : *members) {
    int idx = platform::json::MatchField(key, names, N);
    if (idx >= 0 && !IsNull(value)) slots[idx] = value;
  }
  return Ok();
}

Result<BBox> DecodeBBox(std::string_view raw) {
  static const char* const kNames[] = {"require", "define"};
  std::string_view slots[2];
  if (auto st = ReadMembers(raw, kNames, slots); !st) return Fail(st.error());
  BBox box;
  for (int i = 0; i < 2; ++i) {
    if (slots[i].empty()) continue;
    auto list = DecodeModuleEntries(slots[i]);
    if (!list) return Fail(list.error());
    (i == 0 ? box.Require : box.Define) = std::move(*list);
  }
  return box;
}

// An object holding a BBox under `key`; nothing when the key is absent.
Result<std::optional<BBox>> DecodeBBoxUnder(std::string_view raw, const char* key) {
  const char* const names[] = {key};
  std::string_view slots[1];
  if (auto st = ReadMembers(raw, names, slots); !st) return Fail(st.error());
  if (slots[0].empty()) return std::optional<BBox>{};
  auto box = DecodeBBox(slots[0]);
  if (!box) return Fail(box.error());
  return std::optional<BBox>{std::move(*box)};
}

bool IsJSONString(std::string_view raw, std::string_view want) {
  auto s = rawpath::DecodeString(raw);
  return s && *s == want;
}

// ---- the HTML tree ----

struct GumboDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

template <class R, class Fn>
std::vector<R> recursiveSearch(const GumboNode* root, std::string_view name, Fn&& fn) {
  std::vector<R> out;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& el = node->v.element;
    if (gumbo_normalized_tagname(el.tag) == name) out.push_back(fn(el));
    for (unsigned i = el.children.length; i > 0; --i) {
      stack.push_back(static_cast<const GumboNode*>(el.children.data[i - 1]));
    }
  }
  return out;
}

std::map<std::string, std::string> Attributes(const GumboElement& el) {
  std::map<std::string, std::string> attrs;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    attrs.insert_or_assign(a->name, a->value);
  }
  return attrs;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::vector<ScriptTag> findScriptTags(const GumboNode* root) {
  return recursiveSearch<ScriptTag>(root, "script", [](const GumboElement& el) {
    ScriptTag tag;
    tag.Attributes = Attributes(el);
    if (el.children.length > 0) {
      auto* child = static_cast<const GumboNode*>(el.children.data[0]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
          child->type == GUMBO_NODE_CDATA || child->type == GUMBO_NODE_COMMENT) {
        tag.Content = ReplaceAll(child->v.text.text, ",BootloaderConfig", ",");
      }
    }
    return tag;
  });
}

std::vector<LinkTag> findLinkTags(const GumboNode* root) {
  return recursiveSearch<LinkTag>(root, "link", [](const GumboElement& el) { return LinkTag{Attributes(el)}; });
}

std::string Attr(const std::map<std::string, std::string>& attrs, const std::string& name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string() : it->second;
}

// The part of `s` after the first `sep`, or nothing when `sep` is absent.
std::optional<std::string_view> After(std::string_view s, std::string_view sep, size_t from = 0) {
  size_t pos = s.find(sep, from);
  if (pos == std::string_view::npos) return std::nullopt;
  return s.substr(pos + sep.size());
}

// The part of `s` before the first `sep` (all of it when absent).
std::string_view Before(std::string_view s, std::string_view sep) { return s.substr(0, s.find(sep)); }

std::string_view DropLast(std::string_view s, size_t n) { return s.substr(0, s.size() > n ? s.size() - n : 0); }

}  // namespace

// ---- exported helpers ----

std::string parseGraphMethodName(std::string_view preload_id) {
  std::string id = ReplaceAll(std::string(preload_id), "adp_", "");
  return id.substr(0, id.find("ConduitPreloader_"));
}

Result<std::vector<int64_t>> parseCSRBit(std::string_view text) {
  std::vector<int64_t> out;
  if (text.empty()) return out;
  std::string_view rest = text.substr(1);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    platform::ParsedInt p = platform::ParseDecimalInt(part, 32);
    if (!p.ok()) {
      std::string why = p.status == platform::IntParse::kRange ? "value out of range" : "invalid syntax";
      return Fail(Wrap(Error("parsing " + platform::json::Marshal(std::string(part)).value_or("") + ": " + why),
                       "parlox-moduleparser: failed to parse csrbit: %w"));
    }
    if (p.value != 0) out.push_back(p.value);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

// ---- the parser ----

ModuleParser::ModuleParser(log::Logger logger, Owner& client, Configs& configs, PageFetchFunc fetch_page,
                           ScriptFetchFunc fetch_script, keelson::Table* table)
    : logger_(std::move(logger)),
      client_(client),
      configs_(configs),
      fetch_page_(std::move(fetch_page)),
      fetch_script_(std::move(fetch_script)),
      table_(table) {}

Status ModuleParser::Load(const platform::Context& ctx, const std::string& url) {
  auto page = fetch_page_(ctx, url);
  if (!page) return Fail(page.error());
  const types::Platform platform = client_.GetPlatform();
  if (platform.IsZedadorad() && url.find("login") == std::string::npos &&
      page->find(R"("USER_ID":"0")") != std::string::npos) {
    return Fail(ErrZeroUserID);
  }

  std::unique_ptr<GumboOutput, GumboDeleter> doc(
      gumbo_parse_with_options(&kGumboDefaultOptions, page->data(), page->size()));
  if (!doc || !doc->root) {
    return Fail(Wrap(Error("the HTML parser gave no document"), "parlox-moduleparser: failed to parse doc string: %w"));
  }
  const std::vector<ScriptTag> scripts = findScriptTags(doc->root);
  if (auto st = walkScripts(scripts); !st) return st;
  return searchVersion(ctx, scripts, findLinkTags(doc->root));
}

Status ModuleParser::walkScripts(const std::vector<ScriptTag>& scripts) {
  for (const ScriptTag& tag : scripts) {
    const std::string id = Attr(tag.Attributes, "id");
    if (id == "envjson" || id == "__eqmc") {
      if (auto st = HandleRawJSON(tag.Content, id); !st) return Fail(Wrap(st.error(), "failed to handle raw JSON: %w"));
      continue;
    }
    if (tag.Content.empty()) continue;
    auto box = DecodeBBox(tag.Content);
    if (box) {
      for (const ModuleEntry& entry : box->Require) {
        if (auto st = handleModule(entry); !st) return st;
      }
      continue;
    }
    if (tag.Content.size() > 10 && tag.Content.starts_with("requireLazy")) {
      if (auto st = requireLazyModule(tag.Content); !st) return st;
      continue;
    }
    logger_.Trace("Errored script tag data",
                  {log::Str("script_tag_content", platform::crypto::Base64Encode(tag.Content))});
    logger_.Warn("Failed to parse script tag into bbox", {log::Err(box.error())});
  }
  return Ok();
}

Status ModuleParser::searchVersion(const platform::Context& ctx, const std::vector<ScriptTag>& scripts,
                                   const std::vector<LinkTag>& links) {
  if (configs_.VersionID != 0 || !client_.IsAuthenticated() || !client_.GetPlatform().IsZedadorad()) return Ok();
  logger_.Warn("Version ID not found in index page");
  std::vector<std::string> urls;
  for (const LinkTag& link : links) {
    std::string href = Attr(link.Attributes, "href");
    if (Attr(link.Attributes, "as") == "script" && !href.empty()) urls.push_back(std::move(href));
  }
  for (const ScriptTag& tag : scripts) {
    std::string src = Attr(tag.Attributes, "src");
    if (src.starts_with("https://")) urls.push_back(std::move(src));
  }
  for (const std::string& url : urls) {
    auto found = crawlJavascriptFile(ctx, url);
    if (!found) {
      return Fail(Wrap(found.error(), "parlox-moduleparser: failed to crawl js file " + Lit(url) + " (%w)"));
    }
    if (*found) return Ok();
  }
  return Fail("version ID not found");
}

Status ModuleParser::HandleRawJSON(std::string_view data, std::string_view id) {
  if (id == "__eqmc") {
    types::Eqmc eqmc;
    if (auto st = DecodeJSON(data, eqmc); !st) {
      return Fail(Wrap(st.error(), "failed to parse data from types.Eqmc: %w"));
    }
    auto params = eqmc.ParseAjaxURLData();
    if (!params) return Fail(Wrap(params.error(), "failed to parse ajax url data from types.Eqmc: %w"));
    configs_.Jazoest = params->Jazoest;
    configs_.OrbitReq = params->OrbitReq;
  } else if (id == "envjson") {
    types::EnvJSON env;
    if (auto st = DecodeJSON(data, env); !st) {
      return Fail(Wrap(st.error(), "failed to parse data from types.EnvJSON: %w"));
    }
    configs_.RoutingNamespace = env.RoutingNamespace;
  }
  return Ok();
}

Status ModuleParser::handleModule(const ModuleEntry& entry) {
  if (entry.Data.size() < 3) return Fail("module " + entry.Name + " has less than 3 data elements");
  if (entry.Name == "Bootloader") {
    if (!IsJSONString(entry.Data[0], "handlePayload")) {
      return Fail("unexpected Bootloader command " + std::string(entry.Data[0]));
    }
    if (auto st = HandleBootloaderPayload(entry.Data[2], configs_.BrowserConfigTable.BootloaderConfig); !st) {
      return Fail(Wrap(st.error(), "failed to handle bootloader payload: %w"));
    }
  } else if (entry.Name == "ScheduledServerJS" || entry.Name == "ScheduledServerJSWithCSS") {
    if (!IsJSONString(entry.Data[0], "handle")) return Fail("unexpected SSJS command " + std::string(entry.Data[0]));
    auto list = RawList(entry.Data[2]);
    if (!list) return Fail(Wrap(list.error(), "failed to unmarshal ssjs list: %w"));
    for (std::string_view item : *list) {
      if (auto st = SSJSHandle(item); !st) return Fail(Wrap(st.error(), "failed to handle serverjs module: %w"));
    }
  }
  return Ok();
}

Status ModuleParser::SSJSHandle(std::string_view raw) {
  if (rawpath::Leading(raw) == '[') {
    auto entries = DecodeModuleEntries(raw);
    if (!entries) {
      // A list of plain strings carries nothing for the client.
      size_t first = raw.find('[') + 1;
      if (first < raw.size() && raw[first] == '"') return Ok();
      return Fail(Wrap(entries.error(), "failed to unmarshal ssjs data into default_define module entries: %w"));
    }
    for (const ModuleEntry& e : *entries) {
      if (auto st = handleConfigData(e, configs_.BrowserConfigTable); !st) {
        return Fail(Wrap(st.error(), "error handling ssjs default define: %w"));
      }
    }
    return Ok();
  }
  auto box = DecodeBBoxUnder(raw, "__bbox");
  if (!box) {
    logger_.Trace("Errored ssjs data", {log::Str("ssjs_content", platform::crypto::Base64Encode(raw))});
    return Fail(Wrap(box.error(), "failed to unmarshal ssjs data into bbox container: %w"));
  }
  if (!*box) return Ok();
  for (const ModuleEntry& e : (*box)->Require) {
    if (auto st = handleRequire(e); !st) return Fail(Wrap(st.error(), "error handling ssjs require: %w"));
  }
  for (const ModuleEntry& e : (*box)->Define) {
    if (auto st = handleConfigData(e, configs_.BrowserConfigTable); !st) {
      return Fail(Wrap(st.error(), "error handling ssjs define: %w"));
    }
  }
  return Ok();
}

Status ModuleParser::handleConfigData(const ModuleEntry& entry, types::SchedulerJSDefineConfig& table) {
  if (entry.Data.size() < 3) return Ok();
  int64_t id = 0;
  if (auto st = DecodeJSON(entry.Data[2], id); !st) {
    return Fail(Wrap(st.error(), "failed to parse config id from config data " + Lit(entry.Name) + ": %w"));
  }
  if (id <= 0) return Ok();
  configs_.RawDyn.push_back(id);
  // Data comes out of a script text that was checked as a whole, depth included.
  bool matched = false;
  if (auto st = table.DecodeDefine(entry.Name, entry.Data[0], matched); !st) {
    return Fail(Wrap(st.error(), "failed to parse config data " + Lit(entry.Name) + ": %w"));
  }
  return Ok();
}

Status ModuleParser::HandleBootloaderPayload(std::string_view raw, const types::BootLoaderConfig& config) {
  std::vector<types::Bootloader_HandlePayload> payloads;
  if (auto st = DecodeJSON(raw, payloads); !st) return st;
  auto append = [&](std::string_view bits) -> Status {
    auto parsed = parseCSRBit(bits);
    if (!parsed) return Fail(parsed.error());
    configs_.RawCSR.insert(configs_.RawCSR.end(), parsed->begin(), parsed->end());
    return Ok();
  };
  for (const auto& payload : payloads) {
    if (!payload.CsrUpgrade.empty()) {
      if (auto st = append(payload.CsrUpgrade); !st) return st;
    }
    for (const auto& [name, rsrc] : payload.RsrcMap) {
      bool take = config.PhdOn ? rsrc.C == 2 : rsrc.C != 0;
      if (!take) continue;
      if (auto st = append(rsrc.P); !st) return st;
    }
  }
  return Ok();
}

Status ModuleParser::requireLazyModule(std::string_view text) {
  std::vector<std::string> names;
  {
    std::string list = text.size() > 12 ? std::string(Before(text.substr(12), "],")) + "]" : std::string();
    if (auto st = DecodeJSON(list, names); !st) {
      return Fail(Wrap(st.error(), "parlox-moduleparser: failed to get module names from requireLazy module (%w)"));
    }
  }
  // The define entries of a BBox, each with its configuration data handed to SSJSHandle.
  auto handle_defines = [&](const BBox& box, const char* failure) -> Status {
    for (const ModuleEntry& e : box.Define) {
      if (e.Data.size() < 3) continue;
      if (auto st = SSJSHandle(e.Data[2]); !st) return Fail(Wrap(st.error(), failure));
    }
    return Ok();
  };
  const char* kBBoxFailure = "parlox-moduleparser: failed to unmarshal handleData[0] into struct *ModuleData (%w)";

  for (const std::string& name : names) {
    if (name == "ServerJS") {
      std::string data;
      if (auto after = After(text, ".handle({")) data = "{" + std::string(Before(*after, ");requireLazy"));
      auto box = DecodeBBox(data);
      if (!box) return Fail(Wrap(box.error(), kBBoxFailure));
      if (auto st = handle_defines(*box, "parlox-moduleparser: failed to handle serverjs module (%w)"); !st) return st;
    } else if (name == "__pagePipe") {
      if (text.size() < 5000) continue;
      std::string data;
      if (auto after = After(text, "pagePipe.onPageletArrive(")) {
        data = methods::PreprocessJSObject(DropLast(Before(*after, ");requireLazy"), 6));
      }
      auto box = DecodeBBoxUnder(data, "jsmods");
      if (!box) return Fail(Wrap(box.error(), "parlox-moduleparser: failed to unmarshal PagePipe data (%w)"));
      if (!*box) continue;
      if (auto st = handle_defines(**box, "parlox-moduleparser: failed to handle serverjs module (%w)"); !st) {
        return st;
      }
    } else if (name == "QuickpackSupportData") {
      size_t first = text.find(".handle({");
      if (first == std::string_view::npos) continue;
      auto after = After(text, ".handle({", first + 1);
      if (!after) continue;
      std::string data = "{" + std::string(DropLast(Before(*after, ");requireLazy"), 5));
      auto box = DecodeBBox(data);
      if (!box) return Fail(Wrap(box.error(), kBBoxFailure));
      if (auto st = handle_defines(*box, "parlox-moduleparser: failed to handle hastesupportdata module (%w)"); !st) {
        return st;
      }
    }
  }
  return Ok();
}

Status ModuleParser::handleRequire(const ModuleEntry& entry) {
  std::string_view name = entry.Name;
  if (name.size() > 23 && name.starts_with("OrbitPlatformRootClient@")) name = "OrbitPlatformRootClient";
  if (name == "OrbitPlatformRootClient") return handleOrbitRootClient(entry);
  if (name != "ConduitPrefetchedStreamCache" || entry.Data.size() <= 2) return Ok();

  auto cache = RawList(entry.Data[2]);
  if (!cache) return Fail(Wrap(cache.error(), "failed to unmarshal ConduitPrefetchedStreamCache array: %w"));
  if (cache->size() < 2) return Fail("ConduitPrefetchedStreamCache array has less than 2 elements");
  auto preload_id = rawpath::DecodeString((*cache)[0]);
  if (!preload_id) {
    return Fail(Wrap(preload_id.error(), "failed to unmarshal PreloadID for ConduitPrefetchedStreamCache: %w"));
  }
  RPSCBBoxContainer container;
  if (auto st = DecodeJSON((*cache)[1], container); !st) {
    return Fail(Wrap(st.error(), "failed to unmarshal BBox for ConduitPrefetchedStreamCache: %w"));
  }
  return handleKeelsonQLRequest(container.BBox.Result.text, parseGraphMethodName(*preload_id));
}

Status ModuleParser::handleOrbitRootClient(const ModuleEntry& entry) {
  if (entry.Data.size() < 3) {
    logger_.Trace("Unsupported orbit data: fewer than 3 data elements");
    return Ok();
  }
  auto command = rawpath::DecodeString(entry.Data[0]);
  if (!command) return Fail(Wrap(command.error(), "failed to parse orbit type from OrbitPlatformRootClient: %w"));
  const std::string_view data = entry.Data[2];
  auto unsupported = [&](std::string_view message) {
    logger_.Trace(message, {log::Str("orbit_type", *command), log::RawJSON("orbit_data", std::string(data))});
    return Ok();
  };

  std::string_view preloaders;
  if (*command == "init") {
    auto inner = RawList(data);
    if (!inner) return Fail(Wrap(inner.error(), "failed to parse inner array from OrbitPlatformRootClient: %w"));
    if (inner->size() < 5) return Fail("inner array from OrbitPlatformRootClient init has less than 5 elements");
    preloaders = (*inner)[4];
  } else if (*command == "initialize") {
    auto found = rawpath::Get(data, "0.expectedPreloaders");
    if (!found || !*found || rawpath::Leading(**found) != '[') {
      return unsupported("Unsupported orbit data: expectedPreloaders not found in OrbitPlatformRootClient initialize");
    }
    preloaders = **found;
  } else {
    return unsupported("Unsupported orbit data");
  }

  std::vector<GraphQLPreloader> list;
  if (auto st = DecodeJSON(preloaders, list); !st) {
    return Fail(Wrap(st.error(), "failed to parse graphql preload requests from OrbitPlatformRootClient: %w"));
  }
  for (const GraphQLPreloader& p : list) {
    if (!p.PreloaderID.starts_with("adp_KSPlatformGraphQLKeelsonRequest")) continue;
    graphql::KSPlatformGraphQLKeelsonRequestPayload vars;
    if (auto st = DecodeJSON(p.Variables.text, vars); !st) {
      return Fail(Wrap(st.error(), "failed to parse graphql keelson preload request variables: %w"));
    }
    graphql::KSPlatformGraphQLKeelsonVariables payload;
    if (auto st = DecodeJSON(vars.RequestPayload, payload); !st) {
      return Fail(Wrap(st.error(), "failed to parse graphql keelson preload request payload: %w"));
    }
    configs_.VersionID = payload.Version;
    logger_.Debug("Found KSVersion in SSJS", {log::Int("ls_version", payload.Version)});
    return Ok();
  }
  return Ok();
}

Status ModuleParser::handleKeelsonQLRequest(std::string_view result, std::string_view method) {
  if (table_ == nullptr) return Ok();
  const bool yvd = method == "KSPlatformGraphQLKeelsonRequestForYVDQuery";
  if (method != "KSPlatformGraphQLKeelsonRequestQuery" && !yvd) return Ok();
  graphql::Response response;
  if (auto st = DecodeJSON(result, response); !st) {
    return Fail(Wrap(st.error(), yvd ? "parlox-moduleparser: failed to parse KeelsonQLRequest data from html (YELVO): %w"
                                     : "parlox-moduleparser: failed to parse KeelsonQLRequest data from html (DUDUVUZI): %w"));
  }
  if (!response.Data) return Ok();
  const graphql::KeelsonWebRequest* request = nullptr;
  if (yvd) {
    if (response.Data->KeelsonWebRequestForYVD) request = &*response.Data->KeelsonWebRequestForYVD;
  } else if (response.Data->Viewer && response.Data->Viewer->KeelsonWebRequest) {
    request = &*response.Data->Viewer->KeelsonWebRequest;
  }
  if (request == nullptr || request->Payload.empty()) return Ok();

  if (auto st = CheckJSON(request->Payload); !st) {
    return Fail(Wrap(st.error(), "parlox-moduleparser: failed to marshal lsPayloadStr into KeelsonData: %w"));
  }
  auto data = keelson::ParseKeelsonData(request->Payload);
  if (!data) return Fail(Wrap(data.error(), "parlox-moduleparser: failed to marshal lsPayloadStr into KeelsonData: %w"));
  // The decoder's outcome is its rows in the table; problems are logged by it.
  if (auto decoder = keelson::NewKeelsonDecoder(keelson::ToMap(request->Dependencies), table_)) {
    decoder->Decode(data->Step);
  }
  return Ok();
}

Result<bool> ModuleParser::crawlJavascriptFile(const platform::Context& ctx, const std::string& url) {
  static const re2::RE2 kKSVersion{R"re(__d\("KSVersion"[^)]+\)\{\w\.exports="(\d+)"\})re"};
  if (!endpoints::IsScriptSourceURL(client_.GetPlatform(), url)) {
    logger_.Warn("Skipping script outside the service's hosts", {log::Str("url", url)});
    return false;
  }
  auto body = fetch_script_(ctx, url, kMaxScriptFileBytes);
  if (!body && platform::Is(body.error(), platform::http::ErrBodyTooLarge)) {
    logger_.Warn("Skipping oversized script file", {log::Str("url", url)});
    return false;
  }
  if (!body) return Fail(body.error());
  if (body->size() > kMaxScriptFileBytes) {
    logger_.Warn("Skipping oversized script file", {log::Str("url", url), log::Int("bytes", static_cast<int64_t>(body->size()))});
    return false;
  }
  std::string version;
  if (!re2::RE2::PartialMatch(*body, kKSVersion, &version)) return false;
  platform::ParsedInt v = platform::ParseDecimalInt(version);
  if (!v.ok()) return Fail("parsing " + platform::json::Marshal(version).value_or("") + ": value out of range");
  configs_.VersionID = v.value;
  logger_.Info("Found KSVersion in JS file", {log::Int("ls_version", v.value)});
  return true;
}

}  // namespace parlox::httpclient
