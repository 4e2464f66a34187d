// What the chat pane uses of neighbours that are built elsewhere: the
// composer (and the delegate through which it calls the pane), the web
// services (history importer, chat-list importer, theme reader, the hidden
// web view's host) and the notifier. Each is a small interface with an
// in-memory stand-in, so that the real objects plug in without touching the
// chat view. Main thread.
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

#include "app/cells/palette.h"
#include "app/chat/drafts.h"
#include "app/model/attachment.h"
#include "app/model/message.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Widget;
}
namespace app::store {
class ContactCards;
}
typedef struct _GdkDrop GdkDrop;
typedef struct _GtkWindow GtkWindow;

namespace app::chat {

// One entry of the composer's mention list.
struct MentionCandidate {
  std::string id;
  std::string name;
  std::optional<std::string> avatarURL;
  bool operator==(const MentionCandidate&) const = default;
};

// How the composer calls the chat pane.
class ComposeViewDelegate {
 public:
  virtual ~ComposeViewDelegate() = default;
  // After each change of the text.
  virtual void composeTextDidChange() = 0;
  // Send, or Like (its emoji as the text, no mentions, no files).
  virtual void send(const std::string& text, const std::vector<model::Mention>& mentions,
                    const std::vector<std::filesystem::path>& files) = 0;
  // Escape, or the banner's close button.
  virtual void cancelReplyOrEdit() = 0;
  // Whether the plus button offers polls: a plain group chat.
  virtual bool canCreatePoll() = 0;
  // Shows the file panel; the chosen files come back through the composer's insertFiles.
  virtual void presentAttachPanel() = 0;
  virtual void createPoll(const std::string& question, const std::vector<std::string>& options) = 0;
  virtual void addPollChoices(const std::vector<std::string>& choices, const model::Poll& poll,
                              const std::string& comment) = 0;

  // Expires when the delegate is destroyed.
  std::weak_ptr<const void> liveness() const { return alive_; }

 private:
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

// The composer's delegate, held weakly: once the delegate is gone it reads
// as none and no call reaches it.
class WeakComposeDelegate {
 public:
  WeakComposeDelegate& operator=(ComposeViewDelegate* delegate) {
    delegate_ = delegate;
    alive_ = delegate ? delegate->liveness() : std::weak_ptr<const void>();
    return *this;
  }
  ComposeViewDelegate* get() const { return alive_.expired() ? nullptr : delegate_; }
  explicit operator bool() const { return get() != nullptr; }
  ComposeViewDelegate* operator->() const { return get(); }

 private:
  ComposeViewDelegate* delegate_ = nullptr;
  std::weak_ptr<const void> alive_;
};

// The composer the pane hosts under its table.
class ComposerPort {
 public:
  virtual ~ComposerPort() = default;

  virtual Gtk::Widget& widget() = 0;
  // The text view: it takes the keyboard focus and redirected keys.
  virtual Gtk::Widget& textWidget() = 0;
  // The pane sets itself; held weakly.
  WeakComposeDelegate delegate;

  // The content with its mentions (what a draft keeps).
  virtual ComposerText content() const = 0;
  // Replaces the content in the standard typing attributes, then refreshes
  // as after an edit.
  virtual void restore(const ComposerText& content) = 0;
  // Replaces the content with plain text.
  virtual void setText(const std::string& text) = 0;
  // The text trimmed of white space is not empty.
  virtual bool hasText() const = 0;
  // The text as it would be sent, attachments left out (typing follows it).
  virtual std::string messageText() const = 0;
  // Puts the caret after the last character.
  virtual void moveCaretToEnd() = 0;
  // The Like action: the chat's quick emoji, or the thumbs-up, to the delegate.
  virtual void sendLike() = 0;
  // Takes files and pictures dropped on the pane; whether anything was taken.
  virtual bool insertContents(GdkDrop* drop) = 0;
  // Inserts one attachment per file at the selection (the attach panel's choice).
  virtual void insertFiles(const std::vector<std::filesystem::path>& files) = 0;

  // The chat's quick emoji (empty counts as none) and tint (none: the accent colour).
  virtual void applyTheme(const std::optional<std::string>& quickEmoji, const std::optional<cells::Rgba>& tint) = 0;
  virtual void refreshAfterEdit() = 0;
  virtual void updateActionButton() = 0;
  std::vector<MentionCandidate> mentionCandidates;
  virtual void updateMentionPicker() = 0;

  // The reply or edit banner.
  virtual bool isBannerVisible() const = 0;
  virtual void showBanner(const std::string& text) = 0;
  // The banner of a reply: the sender's name and the message's text.
  virtual void showReplyBanner(const std::string& name, const std::string& text) = 0;
  virtual void animateBanner(bool expanded, std::function<void()> completion) = 0;
  virtual void clearBanner() = 0;

  // The poll panel: closed (text under the field, "Message" placeholder),
  // or open to add choices to `poll` ("Add comment or Send").
  virtual void closePollPanel() = 0;
  virtual bool isPollPanelOpen() const = 0;
  virtual void openAddChoices(const model::Poll& poll) = 0;
  // Opens the poll panel again as it was sent: `text` in the field (the
  // question, or the comment), the choices in its fields, adding to `poll`
  // or creating one without.
  virtual void reopenPoll(const std::string& text, const std::vector<std::string>& choices,
                          const std::optional<model::Poll>& poll) = 0;
  virtual std::string placeholder() const = 0;
};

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

// Answers from sets the test fills, and a record of what was asked.
class MemoryChatWebServices : public ChatWebServices {
 public:
  std::set<std::string> pending, earlier, restore;
  std::map<std::string, double> progress;
  std::vector<std::string> opened, closed, importedEarlier;
  std::vector<int> runs;
  std::vector<std::string> themesRead;

  bool isPending(const std::string& id) const override { return pending.contains(id); }
  bool canImportEarlier(const std::string& id) const override { return earlier.contains(id); }
  void importEarlier(const std::string& id) override { importedEarlier.push_back(id); }
  bool needsRestore(const std::string& id) const override { return restore.contains(id); }
  void chatOpened(const std::string& id) override { opened.push_back(id); }
  void chatClosed(const std::string& id) override { closed.push_back(id); }
  std::optional<double> firstReadProgress(const std::string& id) const override;
  platform::mainloop::Task<> runNow(int target) override;
  platform::mainloop::Task<> readTheme(const std::string& threadID) override;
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

class MemoryNotifier : public NotifierPort {
 public:
  std::vector<std::string> removed;
  void removeDelivered(const std::string& threadID) override { removed.push_back(threadID); }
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
