// What the chat pane uses of neighbours that are built elsewhere: the web
// services (history importer, chat-list importer, theme reader, the hidden
// web view's host), the notifier and the address book. Each is a small
// interface, so that the real objects plug in without touching the chat
// view (tests use the stand-ins of app/chat/testing). The composer's port
// is app/compose/composer_port.h. Main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Widget;
}
namespace app::store {
class ContactCards;
}
typedef struct _GtkWindow GtkWindow;

namespace app::chat {

// The web side of the chat: the history importer, the chat-list importer,
// the theme reader and the web sync controller's hooks.
class ChatWebServices {
 public:
  virtual ~ChatWebServices() = default;

  // ---- history importer ----
  virtual bool isPending(const std::string& threadID) const = 0;
  virtual bool canImportEarlier(const std::string& threadID) const = 0;
  virtual void importEarlier(const std::string& threadID) = 0;
  virtual bool needsRestore(const std::string& threadID) const = 0;
  virtual void chatOpened(const std::string& threadID) = 0;
  virtual void chatClosed(const std::string& threadID) = 0;
  // The first import's progress of the thread (0…1), none when none runs.
  virtual std::optional<double> firstReadProgress(const std::string& threadID) const = 0;
  // Set by the chat views: the importer's state of a thread changed.
  std::function<void(const std::string&)> onStateChange;
  // The importer's activity changed (the progress line follows it).
  platform::mainloop::Subject<> activity;

  // ---- chat-list importer ----
  virtual platform::mainloop::Task<> runNow(int target) = 0;

  // ---- theme reader ----
  virtual platform::mainloop::Task<> readTheme(const std::string& threadID) = 0;

  // ---- web sync controller ----
  // Where the hidden web view lives while no window shows it; the most
  // recently loaded chat pane sets its slot. Not owned.
  Gtk::Widget* invisibleHost = nullptr;
  // Set by the chat views: whether any of them shows the thread.
  std::function<bool(const std::string&)> isChatShown;
  // The web sync window closed.
  platform::mainloop::Subject<> windowClosed;
};

// A reaction notification handed to the desktop: its id and the reaction's time (ms).
struct ReactionNotice {
  std::string identifier;
  int64_t timestamp = 0;
  bool operator==(const ReactionNotice&) const = default;
};

// The notification service.
class NotifierPort {
 public:
  virtual ~NotifierPort() = default;
  // Reaction notifications posted, by thread, in posting order.
  std::map<std::string, std::vector<ReactionNotice>> reactionNotifications;
  // Withdraws the delivered notifications of the thread.
  virtual void removeDelivered(const std::string& threadID) = 0;
  // Set by the chat views: whether the thread is in front of an active user.
  std::function<bool(const std::string&)> isThreadVisible;
};

// The address book as the sender menu uses it.
class AddressBookPort {
 public:
  virtual ~AddressBookPort() = default;
  // Access has not been asked for yet (never in demo mode).
  virtual bool canRequestAccess() const = 0;
  // Access is granted and the contacts are still being read.
  virtual bool isLoading() const = 0;
  // Asks for access when it was not asked yet and waits for the contacts.
  virtual platform::mainloop::Task<> ensureLoaded() = 0;
  // The contact that names this user ID; a contact that only has the same
  // name is not the user's card.
  virtual std::optional<std::string> contactIDForUser(const std::string& userID) const = 0;
  // The contact's card in a popover at `anchor`.
  virtual void showCard(const std::string& contactID, Gtk::Widget& anchor) = 0;
  // Offers a new card for the person to the desktop's contacts application.
  virtual void addToContacts(const std::string& userID, const std::string& name,
                             const std::optional<std::string>& avatarURL, GtkWindow* window) = 0;
};

// The store's address-book matcher: no access question, the index as it is,
// and no card to show or add (the desktop's address book plugs in here).
class StoreAddressBook : public AddressBookPort {
 public:
  explicit StoreAddressBook(const store::ContactCards* contacts) : contacts_(contacts) {}
  bool canRequestAccess() const override { return false; }
  bool isLoading() const override { return false; }
  platform::mainloop::Task<> ensureLoaded() override;
  std::optional<std::string> contactIDForUser(const std::string& userID) const override;
  void showCard(const std::string&, Gtk::Widget&) override {}
  void addToContacts(const std::string&, const std::string&, const std::optional<std::string>&, GtkWindow*) override {}

 private:
  const store::ContactCards* contacts_;
};

}  // namespace app::chat
