// Accounts and their data directories. The application keeps several accounts
// side by side, but one process serves one of them, the active account, for its
// whole life: everything derived from the active account is computed once.
//
// The account list lives in user defaults ("Accounts", a JSON array of
// StoredAccount), read afresh by every operation. An account key is "" (the
// first account) or 8 lower-case hex digits; it names the account's folder,
// so an entry with any other key is refused when the list is read, and no
// other text ever becomes part of a path.
//
// A demo run keeps its user defaults in a domain of its own (a file in the
// demo folder), so it neither replaces the real list nor leads a later normal
// run to clean up real accounts' data.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"
#include "app/model/json.h"
#include "platform/base/error.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/task.h"

namespace app::shell {

// The website data store of the first account; fixed, found by value.
inline constexpr std::string_view kMainWebStoreID = "6F1C2B7E-4E1A-4C55-9B7A-2D0E7F9A1C31";

struct StoredAccount {
  std::string key;
  std::string webStoreID;  // canonical UUID text (upper case)
  std::optional<std::string> userID;
  std::optional<std::string> name;

  bool operator==(const StoredAccount&) const = default;
  static auto ModelFields() {
    using model::Field;
    return std::tuple{Field("key", &StoredAccount::key), Field("webStoreID", &StoredAccount::webStoreID),
                      Field("userID", &StoredAccount::userID), Field("name", &StoredAccount::name)};
  }
};

// The user's folders on this platform: data ($XDG_DATA_HOME, in place of
// Application Support and of the web views' Library), config (user defaults)
// and home (for "~" in the demo folder's name).
struct UserFolders {
  std::filesystem::path data;
  std::filesystem::path config;
  std::filesystem::path home;
  static UserFolders FromEnvironment();
};

// The folder of the persistent website data store `uuid` (canonical UUID
// text) of the application `identifier`, in `library` (the user's data folder).
std::filesystem::path WebStoreDirectory(const std::filesystem::path& library, std::string_view identifier,
                                        std::string_view uuid);

// "" or exactly 8 lower-case hexadecimal digits.
bool IsValidAccountKey(std::string_view key);
// The canonical (upper-case, hyphenated) text of a UUID, or none for anything else.
std::optional<std::string> CanonicalUUID(std::string_view text);
// A fresh random UUID in canonical text.
std::string NewUUID();
// A fresh account key: the first 8 characters of a new UUID, lower-cased.
std::string NewAccountKey();

// A chat (and message) to open once a relaunched process has loaded its chats.
struct ChatToOpen {
  std::string threadID;
  std::optional<std::string> messageID;
  bool operator==(const ChatToOpen&) const = default;
};
// Splits the carried text at the first "|" that follows a non-empty part.
std::optional<ChatToOpen> SplitChatToOpen(std::string_view text);

class Accounts {
 public:
  struct Options {
    platform::defaults::Defaults* defaults = nullptr;  // the run's user defaults (a demo run's own)
    std::filesystem::path applicationSupport;          // the user's data folder ($XDG_DATA_HOME)
    std::optional<std::filesystem::path> demoDirectory;
    // Ends the process and starts the application again (see Relauncher).
    std::function<void()> relaunch;
    // Removes one persistent website data store; none: stores are not removed.
    std::function<platform::mainloop::Task<>(std::string uuid)> removeWebStore;
    // Diagnostic lines ("Accounts: ..."); dropped when unset.
    std::function<void(std::string)> log;
  };

  explicit Accounts(Options options);

  std::vector<StoredAccount> loadAccounts() const;
  void saveAccounts(const std::vector<StoredAccount>& accounts);

  bool isDemoMode() const { return demo_.has_value(); }
  const std::filesystem::path& accountsBaseDirectory() const { return base_; }
  // The data directory of the account `key`; refused for an invalid key.
  platform::Result<std::filesystem::path> accountDirectory(std::string_view key) const;
  // The directory the core runs on in this process.
  const std::filesystem::path& dataDirectory();

  const std::string& activeAccountKey();
  std::optional<StoredAccount> activeAccount();
  std::string activeWebStoreID();
  std::optional<StoredAccount> mainAccount();
  bool isMainAccount();
  std::vector<StoredAccount> signedInAccounts();
  std::optional<StoredAccount> otherAccount(std::string_view userID);
  std::string accountScopedKey(std::string_view base);

  // ---- switching, log-out and clean-up ----
  void recordSignedInAccount(const model::Account& account);
  void createAccount();
  // Refuses an invalid key; otherwise writes the defaults and relaunches.
  platform::Status switchToAccount(std::string_view key, std::optional<std::string> chatToOpen);
  std::optional<StoredAccount> removeActiveAccount();
  void forgetAccount(std::string_view key);
  std::optional<ChatToOpen> takeChatToOpen();
  // Runs file work off the main thread and comes back to it with the work's
  // answer (the chat store's file group); fails when the work cannot start.
  using FolderWork = std::function<platform::mainloop::Task<platform::Result<std::filesystem::path>>(
      std::function<platform::Result<std::filesystem::path>()>)>;
  // Deletes the folders of forgotten accounts, on `work` when given (here
  // when it cannot start), and starts the removal of their website data
  // stores (the launch waits for neither).
  void cleanUpAccountData(FolderWork work = {});
  platform::mainloop::Task<> removeWebStores(std::vector<std::string> uuids);
  void installDemoAccounts(const std::vector<StoredAccount>& accounts);

 private:
  void log(std::string line) const;
  platform::defaults::Defaults& defaults_;
  std::optional<std::filesystem::path> demo_;
  std::filesystem::path base_;
  std::function<void()> relaunch_;
  std::function<platform::mainloop::Task<>(std::string)> removeWebStore_;
  std::function<void(std::string)> log_;
  std::optional<std::string> activeKey_;
  std::optional<std::filesystem::path> dataDirectory_;
};

}  // namespace app::shell
