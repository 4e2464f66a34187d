/*
 * Runs two flows that both lead to a popup on the hidden page. For a placed call, startCall makes
 * a window, marks it pending and spawns place, which gets the page to the chat and clicks the call
 * button; for an incoming one, handleMessage announces the dialog and a press on the notification
 * clicks the matching dialog button. windowForPopup then joins either flow to its popup, using
 * pending_ for the first and the answeredUntil_ deadline for the second. A window leaving
 * pending_, by closing, failing or taking its popup, is what tells a running place to stop.
 */
#include "app/web/call_manager.h"

#include <algorithm>
#include <utility>

#include "app/web/web_scripts.h"
#include "app/web/web_settings.h"
#include "platform/json/json.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/sleep.h"

namespace app::web {

using platform::mainloop::Task;
namespace json = platform::json;

std::string_view CallErrorText(CallError e) {
  switch (e) {
    case CallError::notLoggedIn:
      return "Zedadorad web isn't logged in.";
    case CallError::chatNotOnWeb:
      return "This chat wasn't found on Zedadorad web yet.";
    case CallError::noCallButton:
      return "Zedadorad web didn't offer a call in this chat.";
    case CallError::didNotStart:
      return "The call didn't start.";
  }
  return {};
}

std::string_view CallErrorName(CallError e) {
  switch (e) {
    case CallError::notLoggedIn:
      return "notLoggedIn";
    case CallError::chatNotOnWeb:
      return "chatNotOnWeb";
    case CallError::noCallButton:
      return "noCallButton";
    case CallError::didNotStart:
      return "didNotStart";
  }
  return {};
}

ScriptCall CallButtonScript(bool isVideo, int tries, int intervalMS) {
  // The beginnings of the path data of the web client's video-call and audio-call icons.
  std::string prefix = isVideo ? "M6.304 2h-.108" : "M4.776 1.111";
  return {"",
          std::string(BuiltInScript("call_button")),
          {{"prefix", prefix},
           {"offset", int64_t(isVideo ? 1 : 0)},
           {"tries", int64_t(tries)},
           {"interval", int64_t(intervalMS)}},
          ScriptWorld::isolated};
}

// The timing is declared as constants ahead of the hook's body, because the hook is returned as
// plain source without an argument list. The defaults give "const watchMS = 60000, scanMS = 500,
// snapshotMS = 6000;" as the first line.
std::string CallHookScript(int watchMS, int scanMS, int snapshotMS) {
  return "const watchMS = " + std::to_string(watchMS) + ", scanMS = " + std::to_string(scanMS) +
         ", snapshotMS = " + std::to_string(snapshotMS) + ";\n" + std::string(BuiltInScript("call_hook"));
}

ScriptCall DialogButtonScript(int64_t index) {
  return {"", std::string(BuiltInScript("dialog_button")), {{"index", index}}, ScriptWorld::isolated};
}

namespace {

// The first `count` characters of UTF-8 `text`.
std::string FirstCharacters(std::string_view text, size_t count) {
  // Counts lead bytes and steps over continuation bytes (10xxxxxx), stopping at the lead byte
  // after the last wanted character, so a character is not cut in two. For "aéb" and a count of 2
  // the bytes are a, two for é, and b: the loop stops at index 3 and returns "aé".
  size_t i = 0;
  for (size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return std::string(text.substr(0, i));
}

size_t CharacterCount(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const json::Node* Member(const json::Node* object, std::string_view key) {
  for (size_t i = 0; i < json::ObjectSize(object); ++i) {
    auto [k, v] = json::ObjectAt(object, i);
    if (k == key) return v;
  }
  return nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The text's lines, without blank ones and button labels, become info; name and detail are drawn
// from that and from the chats. With "Ann Lee\nVideo call\nAnswer", a button "Answer" and a chat
// "Ann Lee", the name is Ann Lee and the detail is Video call.
CallerInfo DescribeCaller(const IncomingCall& call, const std::vector<model::Conversation>& conversations) {
  std::vector<std::string> labels;
  for (const auto& b : call.buttons) labels.push_back(b.label);
  auto isLabel = [&](std::string_view line) { return std::ranges::find(labels, line) != labels.end(); };

  std::vector<std::string> info;
  std::string_view rest = call.text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = Trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && !isLabel(line)) info.emplace_back(line);
  }

  const model::Conversation* best = nullptr;
  // A chat qualifies when its name occurs in the text. A single chat beats a group, and within the
  // same sort the longer name wins, so for "Ann Lee" a chat of that name beats one called "Ann";
  // on equal length the earlier one stays.
  for (const auto& c : conversations) {
    if (c.name.empty() || call.text.find(c.name) == std::string::npos) continue;
    if (!best) {
      best = &c;
    } else if (best->isGroup && !c.isGroup) {
      best = &c;
    } else if (best->isGroup == c.isGroup && CharacterCount(c.name) > CharacterCount(best->name)) {
      best = &c;
    }
  }

  CallerInfo out;
  out.name = best ? best->name : !info.empty() ? info.front() : "Zedadorad";
  if (best) out.conversation = *best;
  std::string detail;
  for (const auto& line : info) {
    if (line.find(out.name) != std::string::npos || out.name.find(line) != std::string::npos) continue;
    if (!detail.empty()) detail += " \u00B7 ";
    detail += line;
  }
  out.detail = std::move(detail);
  return out;
}

bool MediaOriginAllowed(std::string_view originURL, const std::vector<std::string>& domains) {
  constexpr std::string_view scheme = "https://";
  if (Lower(originURL.substr(0, scheme.size())) != scheme) return false;
  auto rest = originURL.substr(scheme.size());
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // Text before an '@' is user information and not the host, so such an address is refused
  // outright.
  if (authority.find('@') != std::string_view::npos) return false;
  auto host = authority.substr(0, authority.rfind(':') == std::string_view::npos ? authority.size()
                                                                                  : authority.rfind(':'));
  auto h = Lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  for (const auto& d : domains) {
    auto domain = Lower(d);
    if (domain.empty()) continue;
    if (h == domain) return true;
    // The dot must stand right before the domain. For "web.zedadorad.com" (17 characters) and a
    // domain of 13, index 3 is the dot and it matches; "myzedadorad.com" has a "y" in that place
    // and does not.
    if (h.size() > domain.size() + 1 && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.') return true;
  }
  return false;
}

// ---- the manager ----

CallManager::CallManager(platform::mainloop::Env& env, CallManagerOptions options)
    : env_(env), options_(std::move(options)) {}

// Tasks stop first, as they use the members. Ending lifetime_ before windows_ is destroyed turns a
// late onClose into nothing, where it would otherwise call forgetWindow on a manager being taken
// apart.
CallManager::~CallManager() {
  tasks_.CancelAll();
  lifetime_.end();
}

void CallManager::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

void CallManager::startCall(const std::string& threadID, bool isVideo) {
  // One call is placed at a time: a second request raises the pending window, and its own thread
  // and kind are dropped.
  if (pending_) {
    pending_->present();
    return;
  }
  std::optional<model::Conversation> chat;
  if (options_.conversation) chat = options_.conversation(threadID);
  auto title = chat && !chat->name.empty() ? chat->name : std::string("Call");
  auto* window = registerWindow(options_.makeWindow(title));
  pending_ = window;
  // The application comes forward first, then the call's window, in front of it.
  if (options_.activate) options_.activate();
  window->present();
  log(std::string("Calls: starting ") + (isVideo ? "video" : "audio") + " call in " + threadID);
  tasks_.Spawn(place(threadID, window, isVideo));
}

// Runs across several waits during which the user can close the window. After them pending_ is
// compared with window, and a mismatch ends the task before the pointer is used, since the window
// may be destroyed by then. fail makes the same check itself.
Task<> CallManager::place(std::string threadID, CallWindow* window, bool isVideo) {
  auto start = options_.page->start(false);
  bool started = co_await start;
  if (!started) {
    fail(window, {std::string(CallErrorName(CallError::notLoggedIn)), std::string(CallErrorText(CallError::notLoggedIn)),
                  kCallsNeedWeb});
    co_return;
  }
  if (pending_ != window) co_return;
  auto lookup = options_.webThreadPath(threadID);
  auto path = co_await lookup;
  if (!path || path->empty()) {
    fail(window,
         {std::string(CallErrorName(CallError::chatNotOnWeb)), std::string(CallErrorText(CallError::chatNotOnWeb))});
    co_return;
  }
  if (pending_ != window) co_return;
  std::string where = *path;
  auto script = CallButtonScript(isVideo, options_.callButtonTries, options_.callButtonIntervalMS);
  // Moving the page and pressing the button share one withExclusiveAccess block, so that another
  // job taking the page the same way cannot navigate it in between.
  auto use = options_.page->withExclusiveAccess<bool>(
      false, [this, window, where, script]() -> Task<platform::Result<bool>> {
        // The turn may come long after it was asked for; a call given up meanwhile must not move
        // the page.
        if (pending_ != window) co_return false;
        auto moving = options_.page->navigate(where, false);
        co_await moving;
        auto press = options_.page->evaluate<bool>(script.source, script.arguments, script.world);
        auto pressed = co_await press;
        co_return pressed;
      });
  auto offered = co_await use;
  if (pending_ != window) co_return;
  if (!offered) {
    fail(window, {offered.error().Text(), offered.error().Text()});
    co_return;
  }
  if (!*offered) {
    fail(window,
         {std::string(CallErrorName(CallError::noCallButton)), std::string(CallErrorText(CallError::noCallButton))});
    co_return;
  }
  // A click is no proof of a call: that is the popup, for which windowForPopup clears pending_.
  // After 20 s fail runs in either case and does nothing if the popup came or the window was
  // closed.
  platform::mainloop::Sleep wait{env_, std::chrono::duration_cast<platform::mainloop::Env::Duration>(kStartTimeout)};
  co_await wait;
  fail(window, {std::string(CallErrorName(CallError::didNotStart)), std::string(CallErrorText(CallError::didNotStart))});
}

void CallManager::fail(CallWindow* window, const Failure& failure) {
  if (pending_ != window || !window) return;
  // Cleared before the failure is shown, so a new call can be started while this window, still in
  // windows_, stays open with its message.
  pending_ = nullptr;
  log("Calls: couldn't start the call: " + failure.debug);
  window->showFailure(failure.heading, failure.description);
  window->present();  // raised and focused, never left behind another window
}

CallWindow* CallManager::registerWindow(std::unique_ptr<CallWindow> window) {
  auto* w = window.get();
  w->onClose = lifetime_.guard([this, w] { forgetWindow(w); });
  windows_.push_back(std::move(window));
  return w;
}

void CallManager::forgetWindow(CallWindow* window) {
  if (pending_ == window) pending_ = nullptr;
  auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w.get() == window; });
  if (it == windows_.end()) return;
  // The window is running its close handler: it goes on the next turn.
  std::shared_ptr<CallWindow> going(std::move(*it));
  windows_.erase(it);
  // The posted function keeps the last reference, so the window is destroyed after its close
  // handler has returned.
  platform::mainloop::MainExecutor::Default().Post([going] {});
}

bool CallManager::hasCallActivity() const {
  return !windows_.empty() || pending_ || incoming_ || answeredUntil_ > env_.monotonic();
}

// ---- messages from the call hook ----

void CallManager::handleMessage(const std::string& bodyJSON) {
  // Input that is not a JSON object with a string "kind", or has an unknown kind, is dropped
  // without a log line.
  auto doc = json::Document::Parse(bodyJSON);
  if (!doc) return;
  const auto* root = doc->Root();
  if (json::KindOf(root) != json::Kind::kObject) return;
  const auto* kind = Member(root, "kind");
  if (!kind || json::KindOf(kind) != json::Kind::kString) return;
  const auto& k = json::GetString(kind);
  if (k == "signal") {
    // The frame's text stays out of the log: it carries the call's signalling.
    const auto* length = Member(root, "length");
    int64_t n = length && json::KindOf(length) == json::Kind::kInteger ? json::GetInt(length) : 0;
    log("Calls: signaling frame, " + std::to_string(n) + " bytes");
  } else if (k == "snapshot") {
    log("Calls: no call dialog after signaling; page: " + FirstCharacters(json::Dump(root), 1500));
  } else if (k == "incoming") {
    auto call = model::Decode<IncomingCall>(bodyJSON);
    if (!call) return;
    std::string text = call->text;
    // Resumes 3 characters on, past the " | " just put in. Only this copy for the log changes;
    // showIncomingCall gets the text with its line breaks, which DescribeCaller splits on.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3)) text.replace(at, 1, " | ");
    std::string list;
    for (const auto& b : call->buttons) {
      if (!list.empty()) list += ", ";
      list += "\"" + b.label + " (" + b.tone + ")\"";
    }
    log("Calls: incoming call dialog: " + text + " buttons: [" + list + "]");
    showIncomingCall(*call);
  } else if (k == "ended") {
    log("Calls: incoming call dialog gone");
    withdrawIncoming();
  }
}

void CallManager::withdrawIncoming() {
  // Dropping incoming_ also voids its token, so a press that arrives late finds nothing to match.
  if (!incoming_) return;
  incoming_.reset();
  if (options_.notifications) options_.notifications->withdraw(kIncomingCallNotification);
}

void CallManager::showIncomingCall(const IncomingCall& call) {
  auto caller = DescribeCaller(call, options_.conversations ? options_.conversations() : std::vector<model::Conversation>{});
  withdrawIncoming();
  IncomingCallPanel panel(caller.name, caller.detail, caller.conversation, call.image, call.buttons);
  std::string token = options_.newToken ? options_.newToken() : NewMessageToken();
  incoming_ = Incoming{token, caller.name, call.buttons};
  std::string icon = options_.callerPicture ? options_.callerPicture(call.image, caller.conversation) : std::string();
  if (options_.notifications) {
    auto sent = options_.notifications->send(panel.notification(token, std::move(icon)));
    if (!sent) log("Calls: couldn't show the incoming call: " + sent.error().Text());
  }
}

void CallManager::showDemoCall(const model::Conversation& chat) {
  withdrawIncoming();
  IncomingCallPanel panel(chat.name, "Incoming video call", chat, chat.avatarURL, {});
  std::string token = options_.newToken ? options_.newToken() : NewMessageToken();
  incoming_ = Incoming{token, chat.name, {}};
  std::string icon = options_.callerPicture ? options_.callerPicture(chat.avatarURL, chat) : std::string();
  if (options_.notifications) (void)options_.notifications->send(panel.notification(token, std::move(icon)));
}

void CallManager::answerFromNotification(const std::string& token, int64_t index) {
  if (!incoming_ || token.empty() || token != incoming_->token) return;
  for (const auto& b : incoming_->buttons) {
    if (b.index == index) {
      // Copies: pressing withdraws the incoming call, which frees its buttons.
      CallButton button = b;
      auto name = incoming_->callerName;
      pressDialogButton(button, name);
      return;
    }
  }
}

void CallManager::pressDialogButton(const CallButton& button, const std::string& callerName) {
  withdrawIncoming();
  // The deadline is set before the click is spawned, so the popup is expected by the time the page
  // opens it. 15 s are 15,000,000 on the monotonic microsecond clock.
  answeredUntil_ = env_.monotonic() + std::chrono::microseconds(kAnswerWindow).count();
  answeredName_ = callerName;
  log("Calls: pressing " + button.label + " (" + button.tone + ")");
  tasks_.Spawn(press(button));
}

// Takes the button by value, because the coroutine goes on after the caller's button may be gone.
Task<> CallManager::press(CallButton button) {
  auto script = DialogButtonScript(button.index);
  auto run = options_.page->evaluate<bool>(script.source, script.arguments, script.world);
  auto pressed = co_await run;
  if (!pressed || !*pressed) log("Calls: the call dialog's button is gone");
}

// ---- the web views' requests ----

CallWindow* CallManager::windowForPopup(bool fromHiddenPage, const std::string& url, bool userGesture) {
  if (fromHiddenPage) {
    CallWindow* window = nullptr;
    if (pending_) {
      // Taking the window out of pending_ marks the call as started: place's timeout then does
      // nothing and another call can be placed.
      window = std::exchange(pending_, nullptr);
    } else if (answeredUntil_ > env_.monotonic()) {
      answeredUntil_ = 0;
      window = registerWindow(options_.makeWindow(answeredName_));
      window->present();
      if (options_.activate) options_.activate();
    }
    if (window) {
      log("Calls: call window opened");
      return window;
    }
  }
  log("Calls: popup not expected: " + url);
  // Only a page the user asked for goes to the browser, and only a web address.
  auto scheme = Lower(url.substr(0, url.find(':')));
  // The colon is looked for again because without one substr yields the whole string, and a bare
  // "http" would pass as a scheme.
  if (userGesture && url.find(':') != std::string::npos && (scheme == "http" || scheme == "https") &&
      options_.openInBrowser) {
    options_.openInBrowser(url);
  }
  return nullptr;
}

CallWindow* CallManager::windowOf(const void* view) const {
  // A window without a web view reports null, so a null view would match the first of those.
  if (!view) return nullptr;
  for (const auto& w : windows_) {
    if (w->webView() == view) return w.get();
  }
  return nullptr;
}

void CallManager::viewClosed(const void* view) {
  if (auto* w = windowOf(view)) w->close();
}

bool CallManager::allowsMedia(const void* view, const std::string& originURL) const {
  // Both must hold: a view that no registered window shows is refused whatever its address.
  return windowOf(view) && MediaOriginAllowed(originURL, options_.callDomains);
}

}  // namespace app::web
