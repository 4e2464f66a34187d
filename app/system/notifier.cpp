/*
 * Decides which store events become desktop notifications, posts them and takes them back. Events
 * from the subscriptions made in start() pass the age, duplicate, mute and visibility checks, then
 * run as tasks that may pause, load a picture and end in post(). What was posted is kept in a
 * ledger by chat, which the withdrawing methods work from when a chat is read or the account
 * leaves. Notification actions come back through handleAction(), which waits for the store before
 * it opens, answers or marks a chat. Deliveries and responses run in separate task scopes, and
 * both are cancelled at log-out and on destruction.
 */
#include "app/system/notifier.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <algorithm>
#include <utility>

#include "app/images/image_cache.h"
#include "app/store/chat_store.h"
#include "app/system/notification_texts.h"
#include "app/system/notifications_off_alert.h"
#include "app/system/png_thumbnail.h"
#include "app/system/reply_window.h"
#include "platform/mainloop/sleep.h"

namespace app::system {

using platform::mainloop::Timers;
using platform::notify::Notification;

namespace {

constexpr int64_t kLaunchSlackMs = 30'000;  // events this much older than the launch still count
constexpr int64_t kMaxAgeMs = 300'000;      // older events are history, not news
constexpr int kLoadWaitSeconds = 60;

// The cache's picture as PNG bytes, encoded on `jobs`.
Task<std::string> CachedPicturePNG(images::ImageCache& cache, images::JobQueue& jobs, std::string url) {
  // `url` is held by value because the coroutine can outlive the caller's string; the cache and
  // the job queue are only referred to.
  auto load = cache.image(url);
  images::Texture texture = co_await load;
  auto encoding = pngBytes(jobs, texture);
  co_return co_await encoding;
}

// GTK applications reach the actions of their own map under the "app." prefix, while the map
// itself holds the bare name.
std::string ActionName(std::string_view name) { return "app." + std::string(name); }

}  // namespace

Notifier::Notifier(platform::mainloop::Env& env, Options options)
    : launchTime(env.now()),
      options_(std::move(options)),
      store_(options_.store),
      center_(options_.center),
      env_(env) {}

Notifier::PictureSource Notifier::cachedPictures(images::ImageCache& cache, images::JobQueue& jobs) {
  return [&cache, &jobs](const std::string& url) { return CachedPicturePNG(cache, jobs, url); };
}

// Tasks and subscriptions go first, since both call back into this object. The signal handlers are
// disconnected explicitly because an action may live on through another reference, and the last
// unref gives back the one from g_simple_action_new().
Notifier::~Notifier() {
  deliveries_.CancelAll();
  responses_.CancelAll();
  cancellables_.clear();
  for (GSimpleAction* a : actions_) {
    g_signal_handlers_disconnect_by_data(a, this);
    if (options_.actions) g_action_map_remove_action(options_.actions, g_action_get_name(G_ACTION(a)));
    g_object_unref(a);
  }
}

void Notifier::start() {
  // A second call does nothing, so actions and subscriptions are never doubled.
  if (std::exchange(started_, true)) return;
  addActions();
  authorise();
  cancellables_.push_back(store_->messageEvents.Subscribe([this](const model::ChatMessage& m) { onMessage(m); }));
  cancellables_.push_back(store_->reactionEvents.Subscribe([this](const model::ReactionEvent& e) { onReaction(e); }));
  cancellables_.push_back(
      store_->threadReadEvents.Subscribe([this](const model::ThreadReadEvent& e) { onThreadRead(e); }));
  // A change to the conversations may have lowered an unread count or removed a chat, so posted
  // notifications are checked again.
  cancellables_.push_back(store_->changes.Subscribe([this](const store::ChatStore::Change& c) {
    if (c.kind == store::ChatStore::Change::Kind::conversations) withdrawReadThreads();
  }));
}

void Notifier::addActions() {
  if (!options_.actions) return;
  for (const char* name : {kOpenAction, kReplyAction, kMarkReadAction}) {
    GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE_STRING_ARRAY);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant* parameter, gpointer self) {
                       std::vector<std::string> target;
                       if (parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING_ARRAY)) {
                         gsize n = 0;
                         // Only the array is allocated here; the strings belong to the variant.
                         // They are copied into `target` before the array is freed.
                         const gchar** items = g_variant_get_strv(parameter, &n);
                         for (gsize i = 0; i < n; ++i) target.emplace_back(items[i]);
                         g_free(items);
                       }
                       static_cast<Notifier*>(self)->handleAction(g_action_get_name(G_ACTION(a)), target);
                     }),
                     this);
    g_action_map_add_action(options_.actions, G_ACTION(action));
    actions_.push_back(action);
  }
}

void Notifier::authorise() {
  bool allowed = options_.notificationsAllowed();
  if (options_.coreLog) options_.coreLog(std::string("Notifier: authorization granted: ") + (allowed ? "true" : "false"));
  // The stored suppression silences only the alert; the log line above is written either way.
  if (allowed || options_.defaults->Bool(kNotificationsOffAlertSuppressed).value_or(false)) return;
  if (options_.showNotificationsOffAlert) offAlert_ = options_.showNotificationsOffAlert();
}

std::optional<std::chrono::milliseconds> Notifier::notificationDelay() const {
  auto text = options_.defaults->Json(kDelayKey);
  if (!text) return std::nullopt;
  // An integer, as the defaults' integer reading gives it: a fraction counts down, anything else as 0.
  char* end = nullptr;
  double value = std::strtod(text->c_str(), &end);
  // The whole text must be a number from 1 up to a year in milliseconds: "2500.7" gives 2500,
  // while "0.5", "abc" and "20x" give no delay. Writing the lower bound as a negated comparison
  // also rejects NaN, and the upper bound keeps the conversion to an integer in range.
  if (end == text->c_str() || *end != '\0' || !(value >= 1) || value > 86'400'000.0 * 365) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(value));
}

// Until the application sets the callback, no chat counts as being on screen.
bool Notifier::visible(const std::string& threadID) const { return isThreadVisible && isThreadVisible(threadID); }

bool Notifier::inWindow(int64_t timestamp) const {
  const int64_t launch =
      std::chrono::duration_cast<std::chrono::milliseconds>(launchTime.time_since_epoch()).count();
  // Both limits must hold. With a launch at 1,000,000 ms, an event stamped 970,001 passes the
  // first and one stamped 970,000 does not; at 1,200,000 ms that first event is 229,999 ms old and
  // still counts.
  return timestamp > launch - kLaunchSlackMs && env_.nowMillis() - timestamp < kMaxAgeMs;
}

bool Notifier::consider(const std::string& key, int64_t timestamp) {
  // The first entry for a key wins, and its time is not updated by later copies.
  if (!notifiedIDs_.emplace(key, timestamp).second) return false;
  if (notifiedIDs_.size() >= sweepAt_) {
    // An event this old fails the age rule anyway: forgetting it changes nothing.
    const int64_t oldest = env_.nowMillis() - kMaxAgeMs;
    std::erase_if(notifiedIDs_, [oldest](const auto& entry) { return entry.second <= oldest; });
    // The next sweep waits until the map has doubled, so its cost is spread over many events: with
    // 300 entries left it comes at 600, and with 100 left at 256.
    sweepAt_ = std::max<size_t>(256, 2 * notifiedIDs_.size());
  }
  return true;
}

void Notifier::onMessage(const model::ChatMessage& m) {
  // Skips the user's own messages, system lines, unsent messages and those that still carry a
  // pending ID.
  if (m.isFromMe || m.isSystem || m.isUnsent || m.pendingID) return;
  if (!inWindow(m.timestamp)) return;
  // Considered once: a later copy (an edit, an update) never notifies.
  if (!consider(m.id, m.timestamp)) return;
  auto chat = store_->conversation(m.threadID);
  if (!chat || chat->isMuted) return;
  if (visible(m.threadID)) return;
  // The task gets its own copies of the message and chat, as it may run on long after this event.
  deliveries_.Spawn(deliverMessage(m, std::move(*chat)));
}

Task<> Notifier::deliverMessage(model::ChatMessage m, model::Conversation chat) {
  // Without a delay the checks in onMessage() have only just been made, so they are not repeated.
  if (auto delay = notificationDelay()) {
    platform::mainloop::Sleep pause{env_, *delay};
    co_await pause;
    // A second look: the chat may have been read, muted, shown or the message unsent meanwhile.
    auto now = store_->conversation(m.threadID);
    if (!now || now->unreadCount < 1 || now->isMuted || visible(m.threadID)) co_return;
    // The message copy held by this task is from before the pause, so only the store can tell that
    // it was unsent since. A message not found there is still posted.
    for (const auto& loaded : store_->messages(m.threadID)) {
      if (loaded.id == m.id && loaded.isUnsent) co_return;
    }
    // The newer copy brings a name changed during the pause into the heading.
    chat = std::move(*now);
  }
  // The message ID serves both as the notification's id and as the message its actions point to.
  auto posting = post(m.threadID, m.senderID, messageBody(m), m.id, m.id, std::move(chat), true);
  co_await posting;
}

void Notifier::onReaction(const model::ReactionEvent& e) {
  if (!inWindow(e.timestamp)) return;
  // The emoji is part of the key, so a person who changes their reaction notifies again.
  if (!consider(reactionKey(e.messageID, e.senderID, e.emoji), e.timestamp)) return;
  auto chat = store_->conversation(e.threadID);
  if (!chat || chat->isMuted) return;
  if (visible(e.threadID)) return;
  // The body is made now, so it quotes the text as it was when the reaction came, even after a
  // delay.
  deliveries_.Spawn(deliverReaction(e, reactionBody(e.emoji, e.messageText),
                                    reactionIdentifier(e.messageID, e.senderID), std::move(*chat)));
}

Task<> Notifier::deliverReaction(model::ReactionEvent e, std::string body, std::string identifier,
                                 model::Conversation chat) {
  if (auto delay = notificationDelay()) {
    platform::mainloop::Sleep pause{env_, *delay};
    co_await pause;
    // Read meanwhile (its unseen reaction cleared), or now on screen: nothing.
    if (!store_->unseenReactions.contains(e.threadID) || visible(e.threadID)) co_return;
  }
  auto posting = post(e.threadID, e.senderID, body, identifier, e.messageID, std::move(chat), false);
  co_await posting;
  // The event's time is kept so that onThreadRead() can tell which reactions a read covers.
  reactionNotifications[e.threadID].push_back({identifier, e.timestamp});
}

Task<bool> Notifier::post(std::string threadID, std::string senderID, std::string body, std::string identifier,
                          std::string messageID, std::optional<model::Conversation> chat, bool isMessage) {
  // A sender unknown to the store is still posted, under the fallbacks of senderName() and
  // pictureAddress().
  auto participant = store_->participant(senderID, threadID);
  Heading h = heading(senderName(participant, chat), chat);
  Notification n;
  n.id = identifier;
  n.title = h.title;
  n.body = shownBody(h, body);
  n.defaultAction = ActionName(kOpenAction);
  n.defaultTarget = {threadID, messageID};
  n.buttons = {{"Reply", ActionName(kReplyAction), n.defaultTarget},
               {"Mark as Read", ActionName(kMarkReadAction), n.defaultTarget}};
  if (auto address = pictureAddress(participant, chat); address && isPictureURL(*address)) {
    auto load = options_.pictures(*address);
    // The task is suspended here until the picture arrives, so the chat's state can change between
    // the checks and the sending below.
    n.iconPNG = co_await load;
  }
  auto sent = center_->send(n);
  // A refused notification stays out of the ledger, which lists only ids the desktop took.
  if (!sent) {
    report("Notifier: posting failed: " + sent.error().Text());
    co_return false;
  }
  auto& ids = ledger_[threadID];
  // A second reaction by the same person to the same message reuses its id, and one entry is
  // enough to withdraw it.
  if (std::find(ids.begin(), ids.end(), identifier) == ids.end()) ids.push_back(identifier);
  // Reactions don't enter the set: their chat may have no unread message, and
  // withdrawReadThreads() would then remove them straight away.
  if (isMessage) {
    notifiedThreads_.insert(threadID);
    // A chat read while this notification was being made loses it at once.
    withdrawReadThreads();
  }
  co_return true;
}

void Notifier::onThreadRead(const model::ThreadReadEvent& e) {
  auto it = reactionNotifications.find(e.threadID);
  if (it == reactionNotifications.end()) return;
  std::vector<chat::ReactionNotice> read, later;
  // A read at 5000 covers reactions stamped 4000 and 5000 and leaves one stamped 6000 in `later`.
  for (auto& r : it->second) (r.timestamp <= e.timestamp ? read : later).push_back(std::move(r));
  it->second = later;
  // One person's later reaction to the same message shows under the same id:
  // that notification is still news and stays.
  std::set<std::string> kept;
  for (const auto& r : later) kept.insert(r.identifier);
  for (const auto& r : read) {
    if (!kept.contains(r.identifier)) withdraw(e.threadID, r.identifier);
  }
}

// The desktop is asked even when the ledger has no such id. A chat's ledger entry goes with its
// last id, so no empty lists stay behind.
void Notifier::withdraw(const std::string& threadID, const std::string& id) {
  center_->withdraw(id);
  auto it = ledger_.find(threadID);
  if (it == ledger_.end()) return;
  std::erase(it->second, id);
  if (it->second.empty()) ledger_.erase(it);
}

void Notifier::withdrawReadThreads() {
  // Works on a copy, because the loop erases from the set itself.
  const auto threads = notifiedThreads_;
  for (const auto& id : threads) {
    auto chat = store_->conversation(id);
    // A chat the store no longer has counts as read.
    if (chat && chat->unreadCount > 0) continue;
    notifiedThreads_.erase(id);
    reactionNotifications.erase(id);
    removeDelivered(id);
  }
}

void Notifier::removeDelivered(const std::string& threadID) {
  auto it = ledger_.find(threadID);
  if (it == ledger_.end()) return;
  // The ids are taken out before the desktop is called, so the ledger no longer lists the chat by
  // then.
  const auto ids = std::move(it->second);
  ledger_.erase(it);
  for (const auto& id : ids) center_->withdraw(id);
}

void Notifier::removeAll() {
  // A delivery under way would post for the account that just left, and a
  // reply still waiting for the store would go out once another account is in.
  deliveries_.CancelAll();
  responses_.CancelAll();
  replyWindows_.clear();
  // Moved out and cleared first, so the ledger is empty before the first withdrawal.
  const auto ledger = std::move(ledger_);
  ledger_.clear();
  for (const auto& [thread, ids] : ledger) {
    for (const auto& id : ids) center_->withdraw(id);
  }
  // With the keys gone, an event that comes in again after the next log-in can notify, provided it
  // still passes the age limits.
  notifiedIDs_.clear();
  notifiedThreads_.clear();
  reactionNotifications.clear();
}

void Notifier::handleAction(std::string_view action, const std::vector<std::string>& target) {
  // The view is copied into a string because the task may still be waiting when the caller's text
  // is gone.
  responses_.Spawn(respond(std::string(action), target));
}

Task<> Notifier::respond(std::string action, std::vector<std::string> target) {
  // The thread ID is required and the message ID optional: a target of one item, or with an empty
  // second item, acts on the chat alone.
  if (target.empty() || target[0].empty()) co_return;
  const std::string threadID = target[0];
  std::optional<std::string> messageID;
  if (target.size() > 1 && !target[1].empty()) messageID = target[1];
  auto loading = store_->waitUntilLoaded(kLoadWaitSeconds);
  // An action can arrive before the chats are loaded; looking one up earlier would reject a chat
  // that does exist.
  auto loaded = co_await loading;
  // Any program on the bus can run these actions: only chats the store knows count.
  if (!loaded.value_or(false) || !store_->conversation(threadID)) co_return;
  if (action == kOpenAction) {
    if (onOpenThread) onOpenThread(threadID, messageID);
  } else if (action == kReplyAction) {
    openReply(threadID, messageID);
  } else if (action == kMarkReadAction) {
    auto marking = markThreadRead(threadID);
    co_await marking;
  }
}

void Notifier::openReply(const std::string& threadID, const std::optional<std::string>& messageID) {
  auto chat = store_->conversation(threadID);
  ReplyRequest request;
  request.threadID = threadID;
  request.title = chat ? chat->name : std::string();
  // The quote is left unset when the store holds no message with this ID.
  if (messageID) {
    for (const auto& m : store_->messages(threadID)) {
      if (m.id == *messageID) request.quoted = m.text;
    }
  }
  // Runs among the responses, so a log-out or the end of the Notifier also stops a reply still
  // waiting for the store.
  request.send = [this, threadID](const std::string& text) { responses_.Spawn(reply(text, threadID)); };
  if (options_.openReplyWindow) {
    options_.openReplyWindow(std::move(request));
    return;
  }
  // Closed windows are dropped here rather than when they close, so a chat whose window was closed
  // gets a new one with the present title and quote.
  std::erase_if(replyWindows_, [](const auto& entry) { return !entry.second->isOpen(); });
  auto& window = replyWindows_[threadID];
  // A window still open for the chat is brought forward as it is; the new request is not used.
  if (!window) window = std::make_unique<ReplyWindow>(std::move(request));
  window->present();
}

Task<> Notifier::reply(std::string text, std::string threadID) {
  // Checked before the wait, so a blank reply neither sends nor marks the chat read.
  const std::string message = trimmed(text);
  if (message.empty()) co_return;
  auto loading = store_->waitUntilLoaded(kLoadWaitSeconds);
  auto loaded = co_await loading;
  if (!loaded.value_or(false)) co_return;
  // The send runs on in the store's own tasks; its failures show in the chat.
  store_->tasks().Spawn(store_->send(message, {}, {}, threadID, std::nullopt));
  // Doesn't wait for the send to finish: the chat is marked read even if sending fails later.
  auto marking = markThreadRead(threadID);
  co_await marking;
}

Task<> Notifier::markThreadRead(std::string threadID) {
  auto loading = store_->waitUntilLoaded(kLoadWaitSeconds);
  auto loaded = co_await loading;
  if (!loaded.value_or(false)) co_return;
  store_->markRead(threadID);
  // Reactions are forgotten along with the ledger entry, so a later read event finds none of them
  // to withdraw.
  reactionNotifications.erase(threadID);
  removeDelivered(threadID);
}

void Notifier::postTestNotifications() {
  for (int k = 0; k < 4; ++k) {
    Notification n;
    n.id = "test-" + std::to_string(k);
    // Numbers 0 and 1 go to the first chat, 2 and 3 to the second. The title doubles as the ledger
    // key, so removeDelivered() with that title, or removeAll(), takes them back.
    n.title = k < 2 ? "test-chat-a" : "test-chat-b";
    n.body = "Test message " + std::to_string(k + 1);
    if (center_->send(n)) ledger_[n.title].push_back(n.id);  // a failed one is skipped
  }
}

// Each line goes to the standard output callback, and to the core's log only when there is one.
void Notifier::report(const std::string& line) {
  options_.standardOutput(line);
  if (options_.coreLog) options_.coreLog(line);
}

}  // namespace app::system
