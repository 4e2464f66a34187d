// What the store uses of later parts of the app, as small interfaces with
// in-memory stand-ins until the real ones exist: the address-book matcher
// (Linux has no address book), the web history importer, the preparation of
// outgoing files and the user-defaults store.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace app::store {

// Address-book nicknames.
class ContactCards {
 public:
  virtual ~ContactCards() = default;
  virtual bool prefersNicknames() const = 0;
  // The contact of a user (by ID, else by folded name), or none; none while no index is loaded.
  virtual std::optional<std::string> contactID(const std::string& userID, const std::string& name) const = 0;
  virtual std::optional<std::string> nickname(const std::string& contactID) const = 0;
};

// The address-book matcher with an index given in memory (Linux has no
// address book to read it from). None until an index is set.
class MemoryContactCards : public ContactCards {
 public:
  struct Index {
    std::map<std::string, std::string> byDuduvuziID;          // user ID -> contact ID
    std::map<std::string, std::vector<std::string>> byName;  // folded name -> contact IDs
    std::map<std::string, std::string> nicknames;            // contact ID -> nickname
  };
  bool prefers = false;
  std::optional<Index> index;

  // Case- and diacritic-insensitive, white space collapsed: "  Ánna\tKOVÁCS " -> "anna kovacs".
  static std::string FoldName(std::string_view name);

  bool prefersNicknames() const override { return prefers; }
  // By user ID, else by folded name when exactly one contact has it.
  std::optional<std::string> contactID(const std::string& userID, const std::string& name) const override;
  std::optional<std::string> nickname(const std::string& contactID) const override;
};

// What history paging asks of the web history importer.
class HistoryImporter {
 public:
  virtual ~HistoryImporter() = default;
  virtual bool isPending(const std::string& threadID) const = 0;
  virtual bool canImportEarlier(const std::string& threadID) const = 0;
  virtual void forgetThread(const std::string& threadID) = 0;
};

// Prepares an attached file for sending; blocking file work, called off the main thread.
class OutgoingMedia {
 public:
  virtual ~OutgoingMedia() = default;
  virtual platform::Result<std::filesystem::path> prepareOutgoingFile(const std::filesystem::path& file) = 0;
};

// Copies each attached file into a fresh folder under the account's
// "outgoing" folder, so that a failed message can be sent again from there;
// a file already under it is sent as it is. (Images are not re-encoded: that
// comes with the composer.)
class OutgoingFolder : public OutgoingMedia {
 public:
  explicit OutgoingFolder(std::filesystem::path dataDirectory) : root_(std::move(dataDirectory) / "outgoing") {}
  platform::Result<std::filesystem::path> prepareOutgoingFile(const std::filesystem::path& file) override;
  // Creates <outgoing>/<new UUID>/.
  platform::Result<std::filesystem::path> makeOutgoingFolder();
  // Deletes the outgoing folder with everything in it; errors ignored.
  void removeOutgoingFolder();
  const std::filesystem::path& root() const { return root_; }

 private:
  const std::filesystem::path root_;
};

}  // namespace app::store
