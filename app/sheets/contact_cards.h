// The link between the people of the chats and the desktop's address book:
// an index of the contacts by the service's user IDs and by folded names
// (built on a worker thread), the nicknames the store puts on people while
// "PreferNicknames" is on, a contact's card in a popover, and handing a chat
// person to the desktop's contacts application as a vCard. Main thread.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/chat_ports.h"
#include "app/sheets/address_book.h"
#include "app/store/services.h"
#include "platform/base/error.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk
namespace platform::defaults {
class Defaults;
}
namespace app::images {
class ImageCache;
class JobQueue;
}

namespace app::sheets {

// The cache's picture of `url` as JPEG bytes; empty when there is none.
platform::mainloop::Task<std::string> CachedJPEG(images::ImageCache& cache, std::string url);

class ContactCards : public store::ContactCards {
 public:
  using Index = store::MemoryContactCards::Index;

  struct Options {
    AddressBook* book = nullptr;                       // required; outlives this
    platform::defaults::Defaults* defaults = nullptr;  // required: "PreferNicknames"
    bool demoMode = false;
    std::string webDomain = "duduvuzi.com";
    std::string webSiteOrigin = "https://www.duduvuzi.com";  // the vCard's profile address
    // The store's contactNamesChanged.
    std::function<void()> namesChanged;
    // Required: the picture of an avatar address as JPEG bytes, empty when
    // there is none (CachedJPEG in the program).
    std::function<platform::mainloop::Task<std::string>(std::string url)> jpegPicture;
    // Where each vCard gets a fresh folder; the user's runtime folder (else
    // the cache folder) when empty.
    std::filesystem::path vCardFolder;
    // Whether the desktop has an application for vCards, and opening a file
    // with it; GIO's default application for "text/vcard" when unset.
    std::function<bool()> hasVCardApplication;
    std::function<platform::Status(const std::filesystem::path&)> openVCard;
    // An alert on a window (the action's sentence, what went wrong);
    // widgets::ShowFailureSheet when unset.
    std::function<void(Gtk::Window& window, const std::string& heading, const std::string& detail)> showFailure;
  };

  explicit ContactCards(Options options);
  ~ContactCards() override;
  ContactCards(const ContactCards&) = delete;
  ContactCards& operator=(const ContactCards&) = delete;

  // store::ContactCards
  bool prefersNicknames() const override { return prefersNicknames_; }
  // By user ID, else by the folded name when exactly one contact has it;
  // none without an index. Never starts a build.
  std::optional<std::string> contactID(const std::string& userID, const std::string& name) const override;
  std::optional<std::string> nickname(const std::string& contactID) const override;

  const std::optional<Index>& index() const { return index_; }
  // A build was started and has not stored an index.
  bool isLoading() const;
  // Linux asks no access question: the in-memory book is granted and the
  // desktop's is readable exactly when its service answers.
  bool canRequestAccess() const { return false; }
  // Starts a build when the book is readable and neither an index nor a build is there.
  void loadIfAuthorized();
  // Starts a build when it can and waits for the build there is.
  platform::mainloop::Task<> ensureLoaded();
  // Stores the setting; names refresh at once when off, after loading when on.
  void setPrefersNicknames(bool on);
  // The book changed: the index goes, a build is started, names refresh after it.
  void storeDidChange();

  // The contact's card in a popover pointing at `anchor`; the book's error when it has no such contact.
  platform::Status showCard(const std::string& contactID, Gtk::Widget& anchor);
  // Writes the person's vCard into a fresh folder and opens it with the
  // desktop's application for vCards; failures are alerts on `window`.
  void addToContacts(const std::string& userID, const std::string& name, const std::optional<std::string>& avatarURL,
                     Gtk::Window* window);
  // The same, awaitable: the written file, or none when it stopped (silently or with an alert).
  platform::mainloop::Task<std::optional<std::filesystem::path>> addingToContacts(
      std::string userID, std::string name, std::optional<std::string> avatarURL, Gtk::Window* window);
  platform::mainloop::Task<std::string> makeVCard(std::string userID, std::string name,
                                                  std::optional<std::string> avatarURL);

  // The index's rules, as plain functions.
  static std::string foldedName(std::string_view name);
  static std::array<std::string, 5> nameKeys(const ContactRecord& contact);
  static std::vector<std::string> serviceUserIDs(const ContactRecord& contact, std::string_view webDomain);
  static Index buildIndex(AddressBook& book, std::string_view webDomain);

 private:
  struct Build;
  platform::mainloop::Task<> refreshNamesAfterLoading();
  void fail(Gtk::Window* window, const std::string& heading, const platform::Error& error);
  platform::Status openWithContacts(const std::string& contactID);
  platform::Result<std::filesystem::path> writeVCard(const std::string& name, const std::string& vcard);

  Options options_;
  bool prefersNicknames_;
  std::optional<Index> index_;
  std::shared_ptr<Build> loading_;  // set from a build's start until the book changes
  uint64_t generation_ = 0;         // of the build whose result may be stored
  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once it went
  std::unique_ptr<images::JobQueue> jobs_;  // joined first when this goes
  platform::mainloop::TaskScope tasks_;
};

// The chat pane's address book over the contact cards.
class ContactCardsPort : public chat::AddressBookPort {
 public:
  explicit ContactCardsPort(ContactCards& cards) : cards_(cards) {}
  bool canRequestAccess() const override { return cards_.canRequestAccess(); }
  bool isLoading() const override { return cards_.isLoading(); }
  platform::mainloop::Task<> ensureLoaded() override { return cards_.ensureLoaded(); }
  std::optional<std::string> contactIDForUser(const std::string& userID) const override;
  void showCard(const std::string& contactID, Gtk::Widget& anchor) override;
  void addToContacts(const std::string& userID, const std::string& name, const std::optional<std::string>& avatarURL,
                     GtkWindow* window) override;

 private:
  ContactCards& cards_;
};

}  // namespace app::sheets
