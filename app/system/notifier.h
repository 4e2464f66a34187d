// Notifier: the application's one notification service. It turns the chat
// store's new messages and reactions to the user's messages into desktop
// notifications while their chat is not on screen, optionally after a delay
// with a second look; takes them back when the chat is read (here or
// elsewhere) and at log-out; and answers the notifications' actions: open
// the chat, mark it read, or open a small window to reply.
//
// Desktop notifications keep no list the application can read back, so the
// Notifier keeps its own ledger of the ids it sent per chat and withdraws by
// id. The actions are application actions that any program on the session
// bus can activate: their targets are checked against the store, and Reply
// only opens the reply window; nothing is sent unless the user presses Send.
// Main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/chat_ports.h"
#include "app/model/chat.h"
#include "app/model/events.h"
#include "app/model/message.h"
#include "app/system/reply_window.h"
#include "app/widgets/alert.h"
#include "platform/base/clock.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"
#include "platform/notify/notification_center.h"

typedef struct _GActionMap GActionMap;
typedef struct _GSimpleAction GSimpleAction;

namespace app::store {
class ChatStore;
}

namespace app::images {
class ImageCache;
class JobQueue;
}

namespace app::system {

using platform::mainloop::Task;

class Notifier : public chat::NotifierPort {
 public:
  // User defaults.
  static constexpr char kDelayKey[] = "NotificationDelayMs";
  // The application actions ("app." + name); each takes the target [thread ID, message ID].
  static constexpr char kOpenAction[] = "notification-open";
  static constexpr char kReplyAction[] = "notification-reply";
  static constexpr char kMarkReadAction[] = "notification-mark-read";

  // The picture at a URL as PNG bytes; empty when there is none.
  using PictureSource = std::function<Task<std::string>(const std::string& url)>;
  // The pictures of `cache`, encoded on `jobs`; both outlive the Notifier.
  static PictureSource cachedPictures(images::ImageCache& cache, images::JobQueue& jobs);

  struct Options {
    store::ChatStore* store = nullptr;                       // required
    platform::notify::NotificationCenter* center = nullptr;  // required
    platform::defaults::Defaults* defaults = nullptr;        // required
    PictureSource pictures;                                  // required: senders' and chats' pictures
    std::function<void(std::string_view)> coreLog;           // the core's log; nowhere when null
    std::function<void(std::string_view)> standardOutput;    // required: where its reports are printed
    // Where start() adds the notification actions (the application); none when null.
    GActionMap* actions = nullptr;
    // Required: whether the user lets the application notify, asked at start
    // (GNOME's switch of the program's desktop file in the program).
    std::function<bool()> notificationsAllowed;
    // Shows the notifications-off alert (whose suppression the Notifier checks first).
    std::function<widgets::AlertHandle()> showNotificationsOffAlert;
    // Opens the reply window; the Notifier's own window when null.
    std::function<void(ReplyRequest)> openReplyWindow;
  };

  // `env`: the clock and the timers of the delivery pauses.
  Notifier(platform::mainloop::Env& env, Options options);
  ~Notifier() override;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Opens a chat, scrolled to the message when one is given (set by the application).
  std::function<void(const std::string& threadID, const std::optional<std::string>& messageID)> onOpenThread;

  // Once per process: the actions, the authorisation step and the store subscriptions.
  void start();

  // Withdraws the notifications of every chat that has a message
  // notification and no unread message left (or is gone).
  void withdrawReadThreads();
  // Withdraws every notification sent for the chat.
  void removeDelivered(const std::string& threadID) override;
  // Log-out: withdraws everything, stops deliveries and replies under way,
  // closes the reply windows and forgets what was notified.
  void removeAll();

  // The actions, as the desktop runs them; `target` is [thread ID, message ID].
  void handleAction(std::string_view action, const std::vector<std::string>& target);
  // Sends the trimmed text to the chat (nothing when empty), then marks it read.
  Task<> reply(std::string text, std::string threadID);
  // Marks the chat read and withdraws its notifications.
  Task<> markThreadRead(std::string threadID);
  // Four sample notifications in two chats, without actions.
  void postTestNotifications();

  // The delay before posting, from the user defaults; none below 1 ms.
  std::optional<std::chrono::milliseconds> notificationDelay() const;

  // Message IDs and reaction keys already considered, with the event's time (ms).
  const std::map<std::string, int64_t>& notifiedIDs() const { return notifiedIDs_; }
  const std::set<std::string>& notifiedThreads() const { return notifiedThreads_; }
  // The ids sent per chat and not withdrawn.
  const std::map<std::string, std::vector<std::string>>& ledger() const { return ledger_; }
  const std::chrono::system_clock::time_point launchTime;

 private:
  void onMessage(const model::ChatMessage& message);
  void onReaction(const model::ReactionEvent& event);
  void onThreadRead(const model::ThreadReadEvent& event);
  bool visible(const std::string& threadID) const;
  bool inWindow(int64_t timestamp) const;
  // Records `key` as considered; false when it was already.
  bool consider(const std::string& key, int64_t timestamp);
  Task<> deliverMessage(model::ChatMessage message, model::Conversation chat);
  Task<> deliverReaction(model::ReactionEvent event, std::string body, std::string identifier,
                         model::Conversation chat);
  // Posts a message (or reaction) notification; whether the desktop took it.
  Task<bool> post(std::string threadID, std::string senderID, std::string body, std::string identifier,
                  std::string messageID, std::optional<model::Conversation> chat, bool isMessage);
  void withdraw(const std::string& threadID, const std::string& id);
  void authorise();
  void addActions();
  Task<> respond(std::string action, std::vector<std::string> target);
  void openReply(const std::string& threadID, const std::optional<std::string>& messageID);
  void report(const std::string& line);

  Options options_;
  store::ChatStore* store_;
  platform::notify::NotificationCenter* center_;
  platform::mainloop::Env& env_;
  bool started_ = false;
  // Entered once; an entry whose event is too old to notify again is dropped
  // when the map has doubled since the last sweep.
  std::map<std::string, int64_t> notifiedIDs_;
  size_t sweepAt_ = 256;
  std::set<std::string> notifiedThreads_;
  std::map<std::string, std::vector<std::string>> ledger_;
  std::vector<platform::mainloop::Subscription> cancellables_;
  std::vector<GSimpleAction*> actions_;  // added to options_.actions; removed when the Notifier goes
  std::map<std::string, std::unique_ptr<ReplyWindow>> replyWindows_;  // by thread
  widgets::AlertHandle offAlert_;
  platform::mainloop::TaskScope responses_;   // reply and mark-read
  platform::mainloop::TaskScope deliveries_;  // last: cancelled first when the Notifier goes
};

}  // namespace app::system
