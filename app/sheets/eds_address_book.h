// The desktop's address book: the enabled address books of Evolution Data
// Server (the book the desktop's contacts application keeps), read through
// libebook. Readable exactly when the server's source registry answers on the
// session bus (running or activatable); otherwise access counts as not
// available, never as an empty book. Changes come from a view on each book.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/sheets/address_book.h"

namespace app::sheets {

class EdsAddressBook : public AddressBook {
 public:
  struct Options {
    // The bus asked whether the server answers; the session bus when empty (tests give a private one).
    std::string busAddress;
  };
  explicit EdsAddressBook(Options options = {});
  ~EdsAddressBook() override;
  EdsAddressBook(const EdsAddressBook&) = delete;
  EdsAddressBook& operator=(const EdsAddressBook&) = delete;

  // The server's source registry, named on the bus.
  static constexpr char kRegistryName[] = "org.gnome.evolution.dataserver.Sources5";

  // Asks the bus once it answered yes; starts watching the books then.
  bool available() override;
  platform::Status enumerate(const std::function<void(ContactRecord)>& each) override;
  platform::Result<ContactRecord> contact(const std::string& identifier) override;
  platform::Result<std::string> vCard(const std::string& identifier) override;

 private:
  struct Watch;
  void startWatching();

  Options options_;
  bool available_ = false;
  std::unique_ptr<Watch> watch_;
};

}  // namespace app::sheets
