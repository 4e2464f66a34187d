// The address book the contact cards read: contact records with the fields
// the index and the cards use, behind a small interface with two books, the
// desktop's (Evolution Data Server, eds_address_book.h) and one in memory for
// demo mode and tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/sheets/contact_record.h"
#include "platform/base/error.h"

namespace app::sheets {

class AddressBook {
 public:
  virtual ~AddressBook() = default;
  // Whether the book can be read (access granted): the desktop's when its
  // service answers. Main thread.
  virtual bool available() = 0;
  // Hands every contact to `each`; runs on a worker thread and shares no
  // connection with the main thread. An error ends the enumeration; what was
  // handed over before it stands.
  virtual platform::Status enumerate(const std::function<void(ContactRecord)>& each) = 0;
  // One contact and its vCard text, for its card. Main thread.
  virtual platform::Result<ContactRecord> contact(const std::string& identifier) = 0;
  virtual platform::Result<std::string> vCard(const std::string& identifier) = 0;
  // Set by the reader; called on the main thread after the book changed.
  std::function<void()> onChange;
};

// A book held in memory. `enumerate` may run on another thread than the
// setters; `gate`, when set, runs on the enumerating thread after the
// contacts were copied and before they are handed over (tests hold a build
// there).
class MemoryAddressBook : public AddressBook {
 public:
  explicit MemoryAddressBook(std::vector<ContactRecord> contacts = {}) : contacts_(std::move(contacts)) {}

  // Replaces the contacts and reports the change. Main thread.
  void setContacts(std::vector<ContactRecord> contacts);
  void setGate(std::function<void()> gate);

  bool available() override { return true; }
  platform::Status enumerate(const std::function<void(ContactRecord)>& each) override;
  platform::Result<ContactRecord> contact(const std::string& identifier) override;
  platform::Result<std::string> vCard(const std::string& identifier) override;

 private:
  std::mutex mu_;
  std::vector<ContactRecord> contacts_;  // guarded by mu_
  std::function<void()> gate_;           // guarded by mu_
};

}  // namespace app::sheets
