/*
 * Fetches a chat's colours and emoji by running a built-in script on the shared page, then stores
 * them through the core. A read marks the chat, asks the core for its path, starts the page and
 * runs the page step under exclusive access, where navigation precedes the script. The answer is
 * decoded into a theme, no theme or an error. Failures remove the mark so that a later read can
 * try again; success or a change of account leaves it. That set of marks is what concurrent reads
 * share.
 */
#include "app/web/web_theme_reader.h"

#include <utility>

#include "app/bridge/core_bridge.h"
#include "app/model/requests.h"
#include "app/web/web_scripts.h"

namespace app::web {

using platform::Result;

const platform::Error ErrChatNotShown = platform::Error::Sentinel("cancelled: the chat is no longer shown");

// The path travels as an argument and is never pasted into the source, so quotes in it cannot
// alter the script.
ScriptCall ChatThemeScript(const std::string& path, const ThemeTiming& t) {
  return {"",
          std::string(BuiltInScript("chat_theme")),
          {{"path", path},
           {"navTries", t.navTries},
           {"navInterval", t.navInterval},
           {"settle", t.settle},
           {"bubbleTries", t.bubbleTries},
           {"bubbleInterval", t.bubbleInterval},
           {"emojiRetries", t.emojiRetries},
           {"emojiInterval", t.emojiInterval}},
          ScriptWorld::isolated};
}

Result<std::optional<WebThemeReader::Theme>> WebThemeReader::DecodeTheme(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // A successful result holding an empty optional means "no theme", which callers must keep apart
  // from a failure. The trimmed copy serves only this comparison; the decoder gets the original
  // text.
  if (t == "null") return std::optional<Theme>();
  auto theme = model::Decode<Theme>(text);
  if (!theme) return platform::Fail(theme.error());
  return std::optional<Theme>(std::move(*theme));
}

WebThemeReader::WebThemeReader(Options options) : options_(std::move(options)) {}

void WebThemeReader::writeLog(const std::string& line) {
  if (options_.log) {
    options_.log(line);
  } else {
    options_.core->log(line);
  }
}

namespace {
std::string ListDescription(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + texts[i] + "\"";
  }
  return out + "]";
}
}  // namespace

// The ID is taken by value because the coroutine keeps running after the caller's statement has
// ended, when a reference could dangle.
Task<> WebThemeReader::read(std::string threadID) {
  // No suspension from here until the chat is marked: two reads of one chat never overlap.
  if (readThisSession.contains(threadID)) co_return;
  // Returns before the mark is set, so the chat can still be read once the window is gone.
  if (options_.page->isRestoreWindowVisible()) co_return;
  readThisSession.insert(threadID);
  // Remembered before the first wait, to be compared once the page is done.
  auto account = options_.accountID ? options_.accountID() : std::nullopt;

  auto lookup = bridge::Call(*options_.core, model::requests::kWebThreadPath, model::ThreadParams{threadID});
  auto path = co_await lookup;
  if (!path) {
    writeLog("WebThemeReader: " + threadID + " " + path.error().Text());
    readThisSession.erase(threadID);
    co_return;
  }
  if (path->path.empty()) {
    readThisSession.erase(threadID);
    co_return;
  }
  auto start = options_.page->start(false);
  bool ready = co_await start;
  if (!ready) {
    readThisSession.erase(threadID);
    co_return;
  }
  // The lambda holds its own copies of the ID and path but only a pointer to the reader, which
  // therefore has to outlive the read.
  auto use = options_.page->withExclusiveAccess<std::optional<Theme>>(
      true, [this, threadID, where = path->path] { return pageStep(threadID, where); });
  auto theme = co_await use;
  if (!theme) {
    writeLog("WebThemeReader: " + threadID + " " + theme.error().Text());
    readThisSession.erase(threadID);
    co_return;
  }
  // The outer result was the error case; this inner optional is empty when the script answered
  // "null".
  if (!*theme) {
    writeLog("WebThemeReader: no theme found for " + threadID + " at " + path->path);
    readThisSession.erase(threadID);
    co_return;
  }
  // A sign-out counts as a change too: "100" before and none after differ. Without an accountID
  // function both are none and the read goes on.
  auto accountNow = options_.accountID ? options_.accountID() : std::nullopt;
  if (accountNow != account) co_return;  // another session's chat: nothing stored, left marked

  const Theme& found = **theme;
  writeLog("WebThemeReader: " + threadID + " colors " + ListDescription(found.colors) + ", emoji '" + found.emoji +
           "'");
  auto store = bridge::Call(*options_.core, model::requests::kWebSetThreadTheme,
                            model::WebSetThreadThemeParams{threadID, found.colors, found.emoji});
  auto stored = co_await store;
  if (!stored) {
    writeLog("WebThemeReader: " + threadID + " " + stored.error().Text());
    readThisSession.erase(threadID);
  }
}

Task<Result<std::optional<WebThemeReader::Theme>>> WebThemeReader::pageStep(std::string threadID, std::string path) {
  // Checked here and not in read(), because the chat may be closed while the read waits for its
  // turn on the page.
  if (options_.page->isChatShown && !options_.page->isChatShown(threadID)) co_return platform::Fail(ErrChatNotShown);
  auto moving = options_.page->navigate(path, false);
  co_await moving;
  auto script = ChatThemeScript(path, options_.timing);
  auto evaluation = options_.page->evaluateJSON(script.source, script.arguments, script.world);
  auto text = co_await evaluation;
  if (!text) co_return platform::Fail(text.error());
  co_return DecodeTheme(*text);
}

}  // namespace app::web
