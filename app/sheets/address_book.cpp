/*
 * Keeps contacts in memory behind one mutex. Reads and writes hold it only briefly. Callbacks run
 * after it is released, so they may call back into the book.
 */
#include "app/sheets/address_book.h"

#include <algorithm>

#include "app/sheets/vcard.h"

namespace app::sheets {

void MemoryAddressBook::setContacts(std::vector<ContactRecord> contacts) {
  {
    std::lock_guard lock(mu_);
    contacts_ = std::move(contacts);
  }
  if (onChange) onChange();
}

void MemoryAddressBook::setGate(std::function<void()> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

platform::Status MemoryAddressBook::enumerate(const std::function<void(ContactRecord)>& each) {
  std::vector<ContactRecord> copy;
  std::function<void()> gate;
  {
    std::lock_guard lock(mu_);
    // `each` gets this snapshot, which a later setContacts does not touch.
    copy = contacts_;
    gate = gate_;
  }
  if (gate) gate();
  for (auto& c : copy) each(std::move(c));
  return platform::Ok();
}

platform::Result<ContactRecord> MemoryAddressBook::contact(const std::string& identifier) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(contacts_, identifier, &ContactRecord::identifier);
  if (it == contacts_.end()) return platform::Fail("The contact " + identifier + " wasn't found.");
  return *it;
}

platform::Result<std::string> MemoryAddressBook::vCard(const std::string& identifier) {
  // contact() takes mu_ itself, so holding the lock here as well would deadlock; its failure is
  // handed on.
  auto c = contact(identifier);
  if (!c) return platform::Fail(c.error());
  return recordVCard(*c);
}

}  // namespace app::sheets
