/*
 * Keeps the account list and the choice of active and main account in user defaults, and derives
 * folders and scoped names from them. Changes load the list, edit a copy and save it whole, while
 * the active key and data directory are cached on first use, so a switch takes effect only in the
 * next process. Forgetting an account just drops its entry and queues its web store. The folder
 * and the store go later, in cleanUpAccountData, which compares the folders on disk with the list.
 */
#include "app/shell/accounts.h"

#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <exception>
#include <set>
#include <system_error>

#include "platform/base/uuid.h"
#include "platform/json/json.h"

namespace app::shell {

namespace fs = std::filesystem;
using platform::defaults::Defaults;
using platform::mainloop::Task;

namespace {
// Names under which the values are stored: after a rename, what earlier runs wrote would no longer
// be found.
constexpr std::string_view kAccounts = "Accounts";
constexpr std::string_view kActiveAccount = "ActiveAccount";
constexpr std::string_view kMainAccount = "MainAccount";
constexpr std::string_view kChatToOpen = "AccountChatToOpen";
constexpr std::string_view kRemovedWebStores = "RemovedWebStores";

// The cast matters because isxdigit is undefined for negative char values.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
}  // namespace

UserFolders UserFolders::FromEnvironment() {
  return UserFolders{g_get_user_data_dir(), g_get_user_config_dir(), g_get_home_dir()};
}

fs::path WebStoreDirectory(const fs::path& library, std::string_view identifier, std::string_view uuid) {
  return library / "WebKit" / std::string(identifier) / "WebsiteDataStore" / std::string(uuid);
}

bool IsValidAccountKey(std::string_view key) {
  if (key.empty()) return true;
  if (key.size() != 8) return false;
  // Upper case is refused, so "1A2B3C4D" fails: the clean-up compares folder names with keys as
  // exact text, and one key must have one spelling.
  return std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> CanonicalUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    // The groups are 8-4-4-4-12 digits long, which puts the dashes at 8, 13, 18 and 23. Version
    // and variant digits are not checked.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? out[i] != '-' : !IsHex(out[i])) return std::nullopt;
    // A dash passes through toupper unchanged. With one spelling per UUID, stores can be compared
    // as plain text, as forgetAccount does with kMainWebStoreID.
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// A random (version 4) UUID from the kernel's random source. Not through the
// crypto library: the program would load it at every start for this alone.
std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  size_t got = 0;
  // getrandom may be interrupted by a signal or give fewer bytes than asked for, so each round
  // goes on from the bytes already filled.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::terminate();  // no random source: nothing sensible can go on
    got += static_cast<size_t>(n);
  }
  return platform::FormatRandomUUID(b, platform::UUIDLetters::kUpper);
}

std::string NewAccountKey() {
  // The first dash is at index 8, so these are all hex digits, and lower-casing them makes a key
  // that IsValidAccountKey accepts.
  std::string key = NewUUID().substr(0, 8);
  std::transform(key.begin(), key.end(), key.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

std::optional<ChatToOpen> SplitChatToOpen(std::string_view text) {
  // At most two parts, empty parts dropped; the split happens at the first bar
  // that ends a non-empty part, and the rest (bars included) is the second part.
  std::vector<std::string> parts;
  size_t start = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    if (text[i] != '|') continue;
    // For "|t1|m1" the bar at 0 ends an empty part and only moves start to 1; the bar at 3 ends
    // "t1", sets start to 4 and stops the loop, leaving "m1" as the rest.
    bool appended = i > start;
    if (appended) parts.emplace_back(text.substr(start, i - start));
    start = i + 1;
    if (appended && parts.size() == 1) break;
  }
  // Without any bar, start is still 0 and the whole text is the first part. For "t1|" start equals
  // the size, so there is no second part.
  if (start < text.size()) parts.emplace_back(text.substr(start));
  if (parts.empty()) return std::nullopt;
  ChatToOpen c{parts[0], std::nullopt};
  if (parts.size() > 1) c.messageID = parts[1];
  return c;
}

// The defaults pointer must not be null, and what it points to must outlive this object, which
// keeps a reference.
Accounts::Accounts(Options options)
    : defaults_(*options.defaults),
      demo_(std::move(options.demoDirectory)),
      relaunch_(std::move(options.relaunch)),
      removeWebStore_(std::move(options.removeWebStore)),
      log_(std::move(options.log)) {
  // Asks demo_ and not options.demoDirectory, which has been moved from by now.
  base_ = demo_ ? *demo_ : options.applicationSupport / "Orvane";
}

void Accounts::log(std::string line) const {
  if (log_) log_(std::move(line));
}

namespace {

// Takes the defaults as a parameter so that the clean-up can pass the copy read under the lock.
// Missing, unparsable or non-array text gives an empty list. Entries dropped here are also gone
// from the defaults after the next load and save.
std::vector<StoredAccount> LoadAccountsFrom(const Defaults& defaults) {
  std::vector<StoredAccount> out;
  auto text = defaults.Json(kAccounts);
  if (!text) return out;
  auto doc = platform::json::Document::Parse(*text);
  if (!doc || platform::json::KindOf(doc->Root()) != platform::json::Kind::kArray) return out;
  // Each entry stands alone: a malformed one is dropped, the others are kept.
  size_t n = platform::json::ArraySize(doc->Root());
  for (size_t i = 0; i < n; ++i) {
    StoredAccount a;
    if (!model::ReadValue(platform::json::ArrayAt(doc->Root(), i), a)) continue;
    if (!IsValidAccountKey(a.key)) continue;
    auto uuid = CanonicalUUID(a.webStoreID);
    if (!uuid) continue;
    a.webStoreID = *uuid;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::vector<StoredAccount> Accounts::loadAccounts() const { return LoadAccountsFrom(defaults_); }

// Replaces the whole stored list; if encoding fails, the old one stays.
void Accounts::saveAccounts(const std::vector<StoredAccount>& accounts) {
  auto text = model::Encode(accounts);
  if (!text) return;
  platform::IgnoreError(defaults_.SetJson(kAccounts, *text), "an encoded list is one JSON value");
}

// Only computes the path: nothing is created or looked up on disk.
platform::Result<fs::path> Accounts::accountDirectory(std::string_view key) const {
  if (!IsValidAccountKey(key)) return platform::Fail("not an account key");
  if (key.empty()) return base_;
  return base_ / "Accounts" / std::string(key);
}

const fs::path& Accounts::dataDirectory() {
  if (!dataDirectory_) {
    if (demo_) {
      dataDirectory_ = *demo_;
    } else {
      // The active key is valid: it was read from the checked list.
      dataDirectory_ = *accountDirectory(activeAccountKey());
    }
  }
  return *dataDirectory_;
}

// Settles the active account once. A stored key that is not in the list gives way to the first
// entry, and the result is written back: with "" and "1a2b3c4d" listed, a stored "99999999"
// becomes "". Later writes to the default do not change the cached key.
const std::string& Accounts::activeAccountKey() {
  if (activeKey_) return *activeKey_;
  auto list = loadAccounts();
  // Seeding an empty list with the first account also guarantees that list.front() below exists.
  if (list.empty()) {
    list.push_back(StoredAccount{"", std::string(kMainWebStoreID), std::nullopt, std::nullopt});
    saveAccounts(list);
  }
  std::string chosen = list.front().key;
  if (auto stored = defaults_.String(kActiveAccount)) {
    auto it = std::find_if(list.begin(), list.end(), [&](const StoredAccount& a) { return a.key == *stored; });
    if (it != list.end()) chosen = it->key;
  }
  defaults_.SetString(kActiveAccount, chosen);
  activeKey_ = chosen;
  return *activeKey_;
}

// None when the active entry has been forgotten since the key was cached.
std::optional<StoredAccount> Accounts::activeAccount() {
  const auto& key = activeAccountKey();
  for (auto& a : loadAccounts()) {
    if (a.key == key) return a;
  }
  return std::nullopt;
}

std::string Accounts::activeWebStoreID() {
  auto a = activeAccount();
  return a ? a->webStoreID : std::string(kMainWebStoreID);
}

// None both when no main account is recorded and when the recorded key has left the list.
std::optional<StoredAccount> Accounts::mainAccount() {
  auto key = defaults_.String(kMainAccount);
  if (!key) return std::nullopt;
  for (auto& a : loadAccounts()) {
    if (a.key == *key) return a;
  }
  return std::nullopt;
}

// Compares the recorded key alone, so it is false until a first sign-in has recorded one, even
// with a single account.
bool Accounts::isMainAccount() {
  if (demo_) return true;
  auto key = defaults_.String(kMainAccount);
  return key && *key == activeAccountKey();
}

// An account counts as signed in when it has a user ID. List order is kept, so front() is the
// earliest stored one.
std::vector<StoredAccount> Accounts::signedInAccounts() {
  auto list = loadAccounts();
  std::erase_if(list, [](const StoredAccount& a) { return !a.userID; });
  return list;
}

std::optional<StoredAccount> Accounts::otherAccount(std::string_view userID) {
  const auto& active = activeAccountKey();
  for (auto& a : loadAccounts()) {
    if (a.userID && *a.userID == userID && a.key != active) return a;
  }
  return std::nullopt;
}

// The first account uses the bare name; for "1a2b3c4d", "WebDataVersion" becomes
// "WebDataVersion.1a2b3c4d".
std::string Accounts::accountScopedKey(std::string_view base) {
  const auto& key = activeAccountKey();
  if (key.empty()) return std::string(base);
  return std::string(base) + "." + key;
}

// ---- switching, log-out and clean-up ----

void Accounts::recordSignedInAccount(const model::Account& account) {
  if (demo_) return;
  const auto& active = activeAccountKey();
  auto list = loadAccounts();
  auto it = std::find_if(list.begin(), list.end(), [&](const StoredAccount& a) { return a.key == active; });
  if (it == list.end()) return;
  it->userID = account.id;
  it->name = account.name;
  saveAccounts(list);
  // A recorded main key that is no longer listed counts as none, so this account then takes its
  // place.
  if (!mainAccount()) defaults_.SetString(kMainAccount, active);
}

void Accounts::createAccount() {
  auto list = loadAccounts();
  std::string key;
  // A key has only 32 random bits, so a clash is possible; two accounts with one key would share a
  // folder.
  do {
    key = NewAccountKey();
  } while (key.empty() ||
           std::any_of(list.begin(), list.end(), [&](const StoredAccount& a) { return a.key == key; }));
  list.push_back(StoredAccount{key, NewUUID(), std::nullopt, std::nullopt});
  // Saved before the switch, because the next process accepts an active key only if it is in the
  // list.
  saveAccounts(list);
  platform::IgnoreError(switchToAccount(key, std::nullopt), "the new key is well formed, so the switch cannot be refused");
}

platform::Status Accounts::switchToAccount(std::string_view key, std::optional<std::string> chatToOpen) {
  if (!IsValidAccountKey(key)) return platform::Fail("not an account key");
  const std::string active = activeAccountKey();
  if (key != active) {
    auto current = activeAccount();
    // Leaving an account that nobody signed in to drops it from the list. Switching to the active
    // key itself keeps the entry.
    if (!current || !current->userID) forgetAccount(active);
  }
  defaults_.SetString(kActiveAccount, key);
  if (chatToOpen) {
    defaults_.SetString(kChatToOpen, *chatToOpen);
  } else {
    // Clears a chat left by an earlier switch, which the next process would otherwise open.
    defaults_.Remove(kChatToOpen);
  }
  // Comes last, since the callback ends the process and the defaults must be set by then.
  if (relaunch_) relaunch_();
  return platform::Ok();
}

// Returns the account to go on with, or none when the active one was the last signed in. It
// neither switches nor relaunches; that is left to the caller.
std::optional<StoredAccount> Accounts::removeActiveAccount() {
  const std::string active = activeAccountKey();
  if (auto dir = accountDirectory(active)) {
    std::error_code ec;
    // With the error code, a missing picture is no failure and nothing is thrown.
    fs::remove(*dir / "account.png", ec);
  }
  auto signedIn = signedInAccounts();
  bool another = std::any_of(signedIn.begin(), signedIn.end(), [&](const StoredAccount& a) { return a.key != active; });
  if (another) {
    forgetAccount(active);
    // forgetAccount has already moved the main account on if it was the one removed, so this finds
    // a remaining one.
    if (auto main = mainAccount()) return main;
    auto left = signedInAccounts();
    if (left.empty()) return std::nullopt;
    return left.front();
  }
  auto list = loadAccounts();
  auto it = std::find_if(list.begin(), list.end(), [&](const StoredAccount& a) { return a.key == active; });
  if (it != list.end()) {
    // The entry keeps its key and web store, so the same folder serves the next sign-in.
    it->userID.reset();
    it->name.reset();
    saveAccounts(list);
  }
  return std::nullopt;
}

void Accounts::forgetAccount(std::string_view key) {
  auto list = loadAccounts();
  auto it = std::find_if(list.begin(), list.end(), [&](const StoredAccount& a) { return a.key == key; });
  if (it == list.end()) return;
  // Copied because the erase below invalidates the iterator, while the store ID is still needed.
  StoredAccount removed = *it;
  std::erase_if(list, [&](const StoredAccount& a) { return a.key == key; });
  saveAccounts(list);
  if (removed.webStoreID != kMainWebStoreID) {
    auto stores = defaults_.StringArray(kRemovedWebStores).value_or(std::vector<std::string>{});
    stores.push_back(removed.webStoreID);
    defaults_.SetStringArray(kRemovedWebStores, stores);
  }
  // Needs the list saved above: signedInAccounts reads it again, and from the old one it could
  // pick the forgotten account as main once more.
  if (defaults_.String(kMainAccount) == std::string(key)) {
    auto signedIn = signedInAccounts();
    if (signedIn.empty()) {
      defaults_.Remove(kMainAccount);
    } else {
      defaults_.SetString(kMainAccount, signedIn.front().key);
    }
  }
}

std::optional<ChatToOpen> Accounts::takeChatToOpen() {
  auto text = defaults_.String(kChatToOpen);
  if (!defaults_.Has(kChatToOpen)) return std::nullopt;
  // Removed before the text is looked at, so even a value that yields no chat is gone after one
  // call.
  defaults_.Remove(kChatToOpen);
  if (!text) return std::nullopt;
  return SplitChatToOpen(*text);
}

namespace {

// The list is read again from the file, under its lock, and the folders are
// deleted before the lock is let go: an account that another run of the
// application has just added (and whose folder it may be filling) is in the
// list read here, or is added only after this clean-up has finished. Any thread.
void RemoveForgottenFolders(const Defaults& defaults, const fs::path& base) {
  defaults.ReadLocked([&](const Defaults& current) {
    std::set<std::string> keys;
    for (auto& a : LoadAccountsFrom(current)) keys.insert(a.key);
    std::error_code ec;
    // Collected first and deleted after the walk, since it is unspecified whether a directory
    // iterator notices changes made under it.
    std::vector<fs::path> stale;
    // A missing folder sets ec and the loop does not run; an error midway ends the walk, and what
    // was found so far is still deleted.
    for (fs::directory_iterator it(base / "Accounts", ec), end; !ec && it != end; it.increment(ec)) {
      if (!keys.contains(it->path().filename().string())) stale.push_back(it->path());
    }
    for (auto& p : stale) {
      // A separate error code per path, so one that cannot be deleted does not stop the others.
      std::error_code rm;
      fs::remove_all(p, rm);  // a link is removed, never followed
    }
  });
}

// Borrows only the defaults, which outlive the work's threads.
Task<> RemoveForgottenFoldersOn(Accounts::FolderWork work, const Defaults& defaults, fs::path base) {
  // The path returned only satisfies the FolderWork signature; what counts below is whether the
  // work succeeded.
  auto removing = work([&defaults, base]() -> platform::Result<fs::path> {
    RemoveForgottenFolders(defaults, base);
    return base;
  });
  if (auto removed = co_await removing; !removed) RemoveForgottenFolders(defaults, base);
}

}  // namespace

void Accounts::cleanUpAccountData(FolderWork work) {
  if (demo_) return;
  if (work) {
    platform::mainloop::TaskScope::Process().Spawn(RemoveForgottenFoldersOn(std::move(work), defaults_, base_));
  } else {
    RemoveForgottenFolders(defaults_, base_);
  }
  std::vector<std::string> uuids;
  for (auto& text : defaults_.StringArray(kRemovedWebStores).value_or(std::vector<std::string>{})) {
    if (auto u = CanonicalUUID(text)) uuids.push_back(*u);
  }
  // Returns before the queue is cleared, so one without any valid UUID stays stored. Otherwise the
  // whole queue goes, its invalid entries included.
  if (uuids.empty()) return;
  defaults_.Remove(kRemovedWebStores);
  // Borrows nothing of the accounts: it runs on for the process.
  platform::mainloop::TaskScope::Process().Spawn(removeWebStores(std::move(uuids)));
}

Task<> Accounts::removeWebStores(std::vector<std::string> uuids) {
  // Members are read only before the first co_await; after that the task lives on its own copies.
  if (!removeWebStore_) co_return;
  auto remove = removeWebStore_;  // the task may outlive nothing it borrows
  for (auto& u : uuids) {
    auto step = remove(u);
    // One store at a time: the next removal starts when this one has finished.
    co_await step;
  }
}

// Replaces the whole list and makes the first entry with a valid key the main account. Call it
// before the first activeAccountKey(), whose cached key would not follow the new list.
void Accounts::installDemoAccounts(const std::vector<StoredAccount>& accounts) {
  if (!demo_ || accounts.empty()) return;
  std::vector<StoredAccount> checked;
  for (const auto& a : accounts) {
    if (IsValidAccountKey(a.key)) checked.push_back(a);
  }
  if (checked.empty()) return;
  saveAccounts(checked);
  defaults_.SetString(kMainAccount, checked.front().key);
}

}  // namespace app::shell
