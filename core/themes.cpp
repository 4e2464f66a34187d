// Chat themes: a theme ID of the service turned into bubble colours (read
// once per theme and kept under "themecolors:"), the chat's colours and
// quick emoji, and re-reading a chat's theme.
#include "core/themes.h"

#include <mutex>

#include "core/core.h"
#include "core/store.h"
#include "parlox/graphql/documents.h"
#include "parlox/socket/tasks.h"
#include "parlox/table/table.h"
#include "platform/base/strings.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr auto kThemeReadTimeout = std::chrono::seconds(60);
// Counted in bytes, not characters, as one emoji can take many bytes in UTF-8. A text of 64 bytes
// is kept and one of 65 is dropped.
constexpr size_t kMaxQuickEmojiBytes = 64;
// These two must stay in lower case: they are compared with the output of argbToHex, which is
// lower-case.
constexpr std::string_view kDefaultColorA = "#aa00ff";
constexpr std::string_view kDefaultColorB = "#0070f6";

// Marshals to {"id":"7"} for theme 7; the ID travels as text, not as a number.
struct themeVariables {
  std::string id;
  static auto JsonFields() { return std::tuple{platform::json::Field("id", &themeVariables::id)}; }
};

struct threadTheme {
  std::string fallback_color;
  std::vector<std::string> gradient_colors;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("fallback_color", &threadTheme::fallback_color),
                      Field("gradient_colors", &threadTheme::gradient_colors)};
  }
};

// Optional, so a reply without the theme can be told from a theme with empty fields; themeColors
// reports the first as an error.
struct themeData {
  std::optional<threadTheme> zedadorad_thread_theme;
  static auto JsonFields() {
    return std::tuple{platform::json::Field("zedadorad_thread_theme", &themeData::zedadorad_thread_theme)};
  }
};

struct themeReply {
  std::optional<themeData> data;
  static auto JsonFields() { return std::tuple{platform::json::Field("data", &themeReply::data)}; }
};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void logThreadTheme(const platform::log::Logger& log, const std::string& threadID, int64_t theme,
                    const std::vector<std::string>& colors, const std::string& emoji) {
  if (log.MinLevel() > platform::log::Level::kTrace) return;  // the fields are not built for nothing
  log.Trace("Thread theme", {platform::log::Str("thread_id", threadID), platform::log::Int("theme", theme),
                             platform::log::Str("colors", platform::Join(colors, ",")), platform::log::Str("emoji", emoji)});
}

// Either order counts as the default, and the match has to be exact: a third colour makes it a
// theme of its own.
bool isDefaultPair(const std::vector<std::string>& colors) {
  return colors.size() == 2 && ((colors[0] == kDefaultColorA && colors[1] == kDefaultColorB) ||
                                (colors[0] == kDefaultColorB && colors[1] == kDefaultColorA));
}

}  // namespace

// Safe to call again: call_once runs the insertion a single time, and try_emplace leaves an entry
// that is already in the table as it is.
void registerThemeDocument() {
  static std::once_flag once;
  std::call_once(once, [] {
    parlox::graphql::Documents().try_emplace(std::string(kThemeQuery),
                                             parlox::graphql::GraphQLDoc{.DocID = "27838938182397954",
                                                                         .ClientDocID = "",
                                                                         .CallerClass = "",
                                                                         .FriendlyName = std::string(kThemeQuery),
                                                                         .Jsessw = ""});
  });
}

// Stricter than argbToHex, which takes upper case and alpha as well: "#AABBCC" is refused here.
// Values are checked in the form in which they are stored.
bool isHexColor(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  for (char c : color.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> argbToHex(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  // Eight digits mean that alpha comes first: "#FF0070F6" loses its "#", then "FF", and ends as
  // "#0070f6".
  if (text.size() == 8) text.remove_prefix(2);
  if (text.size() != 6) return std::nullopt;
  std::string out = "#";
  for (char c : text) {
    if (!isHexDigit(c)) return std::nullopt;
    out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  return out;
}

// Entry point for a theme reported with a chat. A theme that is known is stored before this
// returns; an unknown one is read in the background and stored later, so the caller can't count on
// the colours being there.
void Core::noteTheme(const std::string& threadID, int64_t theme, const std::string& emoji) {
  // Colours already known need no network: they are applied at once.
  if (auto changed = applyKnownTheme(threadID, theme, emoji)) {
    if (*changed) emitThread(threadID);
    return;
  }
  // The chat's newest theme is applied last.
  goPooled("theme", threadID, platform::KeyedPool::WhenRunning::kQueue,
           [this, threadID, theme, emoji](const platform::Context& parent) {
             platform::Context ctx = platform::WithTimeout(parent, kThemeReadTimeout);
             applyTheme(ctx, threadID, theme, emoji);
             ctx.Cancel();
           });
}

// Three outcomes: empty means that the colours must first be read from the service, false that
// nothing changed, true that the chat's stored theme changed and has to be announced. The
// AnyKeyOfKind checks come first and spare the look-up per chat while no chat has colours or an
// emoji.
std::optional<bool> Core::applyKnownTheme(const std::string& threadID, int64_t theme, const std::string& emoji) {
  // Most full chat rows carry no theme: with nothing stored for the chat there is nothing to clear.
  if (theme == 0 && emoji.empty() && store_ &&
      (!store_->AnyKeyOfKind("colors:") || store_->Get("colors:" + threadID).empty()) &&
      (!store_->AnyKeyOfKind("emoji:") || store_->Get("emoji:" + threadID).empty())) {
    return false;
  }
  auto colors = knownThemeColors(theme);
  if (!colors) return std::nullopt;
  logThreadTheme(log_, threadID, theme, *colors, emoji);
  return storeThreadTheme(threadID, *colors, emoji);
}

// When the colours can't be read, the chat keeps its old colours and its old emoji; the new emoji
// isn't stored alone.
void Core::applyTheme(const platform::Context& ctx, const std::string& threadID, int64_t theme, const std::string& emoji) {
  auto colors = themeColors(ctx, theme);
  if (!colors) {
    log_.Warn("Couldn't get the theme's colors", {platform::log::Err(colors.error()), platform::log::Str("thread_id", threadID),
                                                 platform::log::Int("theme", theme)});
    return;
  }
  logThreadTheme(log_, threadID, theme, *colors, emoji);
  (void)setThreadTheme(threadID, *colors, emoji);
}

// An empty list is an answer, "use the default colours", while an empty optional means "not known
// yet". Callers must not mix them up: the first clears a chat's colours, the second leads to a
// request.
std::optional<std::vector<std::string>> Core::knownThemeColors(int64_t theme) {
  // Theme 0 stands for no theme and never needs the store or the network.
  if (theme == 0) return std::vector<std::string>{};
  if (!store_) return std::nullopt;
  auto cached = store_->Get("themecolors:" + std::to_string(theme));
  if (cached.empty()) return std::nullopt;
  // Get gives empty text for a missing key, so the default can't be kept as an empty value and has
  // a word of its own.
  if (cached == "default") return std::vector<std::string>{};
  return platform::Split(cached, ",");
}

// Looks in the cache first, then asks the service and caches a usable answer. Errors aren't
// cached, so the next call for that theme asks again. The result may be an empty list, which means
// the default colours.
Result<std::vector<std::string>> Core::themeColors(const platform::Context& ctx, int64_t theme) {
  if (auto known = knownThemeColors(theme)) return std::move(*known);
  const std::string cacheKey = "themecolors:" + std::to_string(theme);
  auto session = requireClient();
  if (!session) return Fail(session.error());
  auto vars = platform::json::Marshal(themeVariables{std::to_string(theme)});
  if (!vars) return Fail(vars.error());
  auto body = (*session)->GraphQL(ctx, kThemeQuery, *vars);
  if (!body) return Fail(body.error());

  themeReply reply;
  if (auto st = platform::json::Unmarshal(*body, reply); !st) {
    return Fail(platform::Error::Wrap(st.error(), "theme " + std::to_string(theme) + ": %w"));
  }
  if (!reply.data || !reply.data->zedadorad_thread_theme) {
    // Only the first 200 bytes of the reply go into the error, which keeps the log line short.
    return Fail("theme " + std::to_string(theme) + " not in the response: " + body->substr(0, 200));
  }
  const threadTheme& t = *reply.data->zedadorad_thread_theme;
  std::vector<std::string> colors;
  // Entries that aren't colours are skipped rather than failing the whole theme.
  for (const auto& c : t.gradient_colors) {
    if (auto hex = argbToHex(c)) colors.push_back(*hex);
  }
  // A gradient needs at least two valid colours; otherwise what is left of it is discarded and the
  // fallback stands alone. A gradient of "#112233" and "bad" with fallback "FF445566" gives just
  // "#445566".
  if (colors.size() < 2) {
    colors.clear();
    if (auto hex = argbToHex(t.fallback_color)) colors.push_back(*hex);
  }
  if (colors.empty()) return Fail("theme has no colors");
  // The default pair becomes an empty list, so a chat with this theme ends up with no stored
  // colours, just like a chat without a theme.
  if (isDefaultPair(colors)) {
    store_->Set(cacheKey, "default");
    return std::vector<std::string>{};
  }
  // knownThemeColors splits this text at the commas again; a colour holds only "#" and hexadecimal
  // digits, so the split is exact.
  store_->Set(cacheKey, platform::Join(colors, ","));
  return colors;
}

// Gives Ok even when the colours were refused or nothing changed; the chat's event is the only
// sign of a change.
Status Core::setThreadTheme(const std::string& threadID, const std::vector<std::string>& colors, const std::string& emoji) {
  if (storeThreadTheme(threadID, colors, emoji)) emitThread(threadID);
  return platform::Ok();
}

// Returns whether either stored value changed. An empty colour list removes the chat's colours,
// and an empty emoji removes its emoji.
bool Core::storeThreadTheme(const std::string& threadID, const std::vector<std::string>& colors, const std::string& emoji) {
  // All colours are checked before the first write, so one bad colour leaves both the stored
  // colours and the emoji as they were.
  for (const auto& c : colors) {
    if (!isHexColor(c)) {
      log_.Warn("Ignoring invalid bubble colors", {platform::log::Str("thread_id", threadID),
                                                   platform::log::Str("colors", platform::Join(colors, ","))});
      return false;
    }
  }
  std::string quick = emoji;
  if (quick.size() > kMaxQuickEmojiBytes) {
    log_.Warn("Ignoring invalid quick reaction emoji",
              {platform::log::Str("thread_id", threadID), platform::log::Int("length", static_cast<int64_t>(quick.size()))});
    // An oversized emoji counts as none: the chat's stored emoji is deleted, while the colours are
    // still stored.
    quick.clear();
  }
  bool changed = setOrDelete("colors:" + threadID, platform::Join(colors, ","));
  // The call stands before `|| changed` on purpose: the other way round, a change of colours would
  // skip storing the emoji.
  return setOrDelete("emoji:" + threadID, quick) || changed;
}

// Keeps the rule that an empty value is never stored but means a missing key. Setting an empty
// value on a missing key is therefore no change.
bool Core::setOrDelete(const std::string& key, const std::string& value) {
  if (store_->Get(key) == value) return false;
  if (value.empty()) {
    store_->Delete(key);
  } else {
    store_->Set(key, value);
  }
  return true;
}

// Asks the service for the chat and lets handleTable apply what comes back, so the theme takes the
// same path as in any other table. An encrypted chat returns Ok with no request; a chat that isn't
// in the store goes on.
Status Core::refreshTheme(const platform::Context& ctx, const std::string& threadID) {
  if (auto row = store_->GetThread(threadID); row && IsEncryptedType(row->Type)) return platform::Ok();
  auto session = waitForConnection<std::shared_ptr<ProtocolClient>>(ctx, [this] { return requireClient(); });
  if (!session) return Fail(session.error());
  if (auto st = (*session)->WaitUntilCanSendMessages(ctx, kCanSendTimeout); !st) return st;
  parlox::socket::CreateThreadTask task;
  task.ThreadFBID = dvThreadKey(threadID);
  task.SyncGroup = 1;
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  // A reply can succeed without a table; then there is nothing to apply.
  if (*reply) handleTable(*reply);
  return platform::Ok();
}

}  // namespace core
