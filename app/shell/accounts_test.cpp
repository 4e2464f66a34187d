#include "app/shell/accounts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/store/testing/file_work_on_thread.h"
#include "testkit/temp_dir.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;
using platform::defaults::Defaults;
using platform::mainloop::Task;

constexpr const char* kMain = "6F1C2B7E-4E1A-4C55-9B7A-2D0E7F9A1C31";
constexpr const char* kOtherStore = "0A1B2C3D-0000-4000-8000-00000000000B";

// One process's view of the accounts over a shared defaults file and data folder.
struct World {
  testkit::TempDir dir{"orvane-accounts"};
  fs::path configFile = dir.path() / "config" / "defaults.json";
  fs::path data = dir.path() / "data";
  Defaults defaults{configFile};
  int relaunches = 0;
  std::vector<std::string> removedStores;

  std::unique_ptr<Accounts> Launch(std::optional<fs::path> demo = std::nullopt) {
    EXPECT_TRUE(defaults.Flush());    // the run before ends: what it changed is written
    defaults = Defaults(configFile);  // a new process reads the file again
    return std::make_unique<Accounts>(Accounts::Options{
        &defaults, data, std::move(demo), [this] { ++relaunches; },
        [this](std::string uuid) -> Task<> {
          removedStores.push_back(std::move(uuid));
          co_return;
        },
        nullptr});
  }
  void SetList(const std::string& json) { ASSERT_TRUE(defaults.SetJson("Accounts", json)); }
  std::string ListJSON() { return defaults.Json("Accounts").value_or(""); }
};

StoredAccount Acc(std::string key, std::string store, std::optional<std::string> user = std::nullopt) {
  std::optional<std::string> name;
  if (user) name = "Name " + *user;
  return StoredAccount{std::move(key), std::move(store), std::move(user), std::move(name)};
}

TEST(Accounts, NewUUIDsAreCanonicalRandomVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(CanonicalUUID(u), u);  // 36 characters, upper-case hex and dashes
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  std::string key = NewAccountKey();
  EXPECT_EQ(key.size(), 8u);
  EXPECT_TRUE(IsValidAccountKey(key)) << key;
}

TEST(Accounts, FirstLaunchMakesTheDefaultAccountOnTheBaseDirectory) {
  World w;
  auto a = w.Launch();
  EXPECT_EQ(a->activeAccountKey(), "");
  EXPECT_EQ(w.ListJSON(), std::string(R"([{"key":"","webStoreID":")") + kMain + R"("}])");
  EXPECT_EQ(w.defaults.String("ActiveAccount"), "");
  EXPECT_EQ(a->dataDirectory(), w.data / "Orvane");
  EXPECT_EQ(a->accountScopedKey("UnseenReactions"), "UnseenReactions");
  EXPECT_EQ(a->activeWebStoreID(), kMain);
  EXPECT_FALSE(a->isMainAccount());  // nobody signed in yet
}

TEST(Accounts, ActiveAccountDecidesDataDirectoryAndScopedKeys) {
  World w;
  w.SetList(R"([{"key":"","webStoreID":")" + std::string(kMain) +
            R"("},{"key":"1a2b3c4d","webStoreID":"0a1b2c3d-0000-4000-8000-00000000000b","userID":"7"}])");
  w.defaults.SetString("ActiveAccount", "1a2b3c4d");
  auto a = w.Launch();
  EXPECT_EQ(a->activeAccountKey(), "1a2b3c4d");
  EXPECT_EQ(a->dataDirectory(), w.data / "Orvane" / "Accounts" / "1a2b3c4d");
  EXPECT_EQ(a->accountScopedKey("WebDataVersion"), "WebDataVersion.1a2b3c4d");
  EXPECT_EQ(a->activeWebStoreID(), kOtherStore);  // read in any case, kept canonical
  EXPECT_EQ(a->otherAccount("7"), std::nullopt);  // the active one is not "other"

  // A key that is no longer stored: the first account, written back.
  w.defaults.SetString("ActiveAccount", "99999999");
  auto b = w.Launch();
  EXPECT_EQ(b->activeAccountKey(), "");
  EXPECT_EQ(w.defaults.String("ActiveAccount"), "");
  EXPECT_EQ(b->otherAccount("7")->key, "1a2b3c4d");

  // Demo mode: the demo folder is base and data directory, and always the main account.
  auto d = w.Launch(w.dir.path() / "demo");
  EXPECT_EQ(d->accountsBaseDirectory(), w.dir.path() / "demo");
  EXPECT_EQ(d->dataDirectory(), w.dir.path() / "demo");
  EXPECT_TRUE(d->isMainAccount());
}

TEST(Accounts, OnlyWellFormedKeysBecomePaths) {
  struct Case {
    const char* key;
    bool valid;
  } cases[] = {{"", true},          {"1a2b3c4d", true},  {"00000000", true},   {"1A2B3C4D", false},
               {"1a2b3c4", false},  {"1a2b3c4d0", false}, {"1a2b3c4g", false}, {"../../x", false},
               {"/etc/pas", false}, {"1a2b c4d", false}, {".", false},        {"Accounts", false}};
  World w;
  auto a = w.Launch();
  for (const auto& c : cases) {
    std::string key = c.key;
    EXPECT_EQ(IsValidAccountKey(key), c.valid) << key;
    EXPECT_EQ(a->accountDirectory(key).has_value(), c.valid) << key;
    if (!c.valid) {
      EXPECT_FALSE(a->switchToAccount(key, std::nullopt)) << key;
    }
  }
  EXPECT_FALSE(IsValidAccountKey(std::string("1a2b\0c4d", 8)));
  EXPECT_EQ(w.relaunches, 0);
  EXPECT_FALSE(w.defaults.Has("AccountChatToOpen"));
}

TEST(Accounts, MalformedStoredEntryDropsOnlyItself) {
  World w;
  w.SetList(R"([{"key":"","webStoreID":")" + std::string(kMain) + R"("},
    {"key":"1a2b3c4d"},
    {"key":"../evil","webStoreID":")" + kOtherStore + R"("},
    {"key":7,"webStoreID":")" + kOtherStore + R"("},
    {"key":"2b3c4d5e","webStoreID":"not-a-uuid"},
    "text",
    {"key":"3c4d5e6f","webStoreID":")" + kOtherStore + R"(","userID":"9","name":"Zia","extra":1}])");
  auto a = w.Launch();
  auto list = a->loadAccounts();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], Acc("", kMain));
  EXPECT_EQ(list[1], (StoredAccount{"3c4d5e6f", kOtherStore, "9", "Zia"}));

  w.SetList(R"({"key":""})");  // not a list at all
  EXPECT_TRUE(w.Launch()->loadAccounts().empty());
}

TEST(Accounts, SigningInAddingAndSwitching) {
  World w;
  auto a = w.Launch();
  a->recordSignedInAccount(model::Account{"100", "Ada", std::nullopt});
  EXPECT_EQ(a->loadAccounts(), (std::vector<StoredAccount>{{"", kMain, "100", "Ada"}}));
  EXPECT_EQ(w.defaults.String("MainAccount"), "");
  EXPECT_TRUE(a->isMainAccount());

  // Adding an account while signed in: the signed-in one stays.
  a->createAccount();
  EXPECT_EQ(w.relaunches, 1);
  auto list = a->loadAccounts();
  ASSERT_EQ(list.size(), 2u);
  const std::string added = list[1].key;
  EXPECT_TRUE(IsValidAccountKey(added) && !added.empty());
  EXPECT_NE(list[1].webStoreID, kMain);
  EXPECT_EQ(w.defaults.String("ActiveAccount"), added);
  EXPECT_FALSE(w.defaults.Has("AccountChatToOpen"));

  // The new process serves the added account; adding again before it signs
  // in forgets it, and its store is queued for removal.
  auto b = w.Launch();
  EXPECT_EQ(b->activeAccountKey(), added);
  EXPECT_FALSE(b->isMainAccount());
  b->createAccount();
  auto after = b->loadAccounts();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].key, "");
  EXPECT_NE(after[1].key, added);
  EXPECT_EQ(w.defaults.StringArray("RemovedWebStores"), std::vector{list[1].webStoreID});

  // Switching to the active key still rewrites the defaults and relaunches.
  auto c = w.Launch();
  int before = w.relaunches;
  ASSERT_TRUE(c->switchToAccount(c->activeAccountKey(), "t1|m1"));
  EXPECT_EQ(w.relaunches, before + 1);
  EXPECT_EQ(w.defaults.String("AccountChatToOpen"), "t1|m1");
  ASSERT_TRUE(c->switchToAccount("", std::nullopt));
  EXPECT_FALSE(w.defaults.Has("AccountChatToOpen"));
}

TEST(Accounts, LoggingOutAndForgetting) {
  World w;
  // Only one signed-in account: it stays, signed out, and no switch follows.
  w.SetList(R"([{"key":"","webStoreID":")" + std::string(kMain) + R"(","userID":"1","name":"A"}])");
  auto a = w.Launch();
  fs::create_directories(a->dataDirectory());
  std::ofstream(a->dataDirectory() / "account.png") << "png";
  EXPECT_EQ(a->removeActiveAccount(), std::nullopt);
  EXPECT_EQ(a->loadAccounts(), std::vector{Acc("", kMain)});
  EXPECT_FALSE(fs::exists(a->dataDirectory() / "account.png"));
  EXPECT_EQ(w.relaunches, 0);

  // Three signed in, the main one active: logging out forgets it and moves
  // "MainAccount" to the first one left.
  w.SetList(R"([{"key":"","webStoreID":")" + std::string(kMain) + R"(","userID":"1"},
               {"key":"aaaaaaaa","webStoreID":")" + kOtherStore + R"(","userID":"2"},
               {"key":"bbbbbbbb","webStoreID":"0A1B2C3D-0000-4000-8000-00000000000C","userID":"3"}])");
  w.defaults.SetString("MainAccount", "aaaaaaaa");
  w.defaults.SetString("ActiveAccount", "aaaaaaaa");
  auto b = w.Launch();
  auto next = b->removeActiveAccount();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->key, "");
  EXPECT_EQ(w.defaults.String("MainAccount"), "");
  EXPECT_EQ(w.defaults.StringArray("RemovedWebStores"), std::vector<std::string>{kOtherStore});

  // Forgetting another account leaves "MainAccount"; forgetting the first
  // account never queues the fixed store; forgetting the last signed-in main
  // account removes "MainAccount".
  b->forgetAccount("bbbbbbbb");
  EXPECT_EQ(w.defaults.String("MainAccount"), "");
  b->forgetAccount("");
  EXPECT_FALSE(w.defaults.Has("MainAccount"));
  EXPECT_EQ(w.defaults.StringArray("RemovedWebStores"),
            (std::vector<std::string>{kOtherStore, "0A1B2C3D-0000-4000-8000-00000000000C"}));
  b->forgetAccount("cccccccc");  // unknown: nothing
  EXPECT_TRUE(b->loadAccounts().empty());
}

TEST(Accounts, CleanUpRemovesOnlyForgottenAccountsData) {
  World w;
  w.SetList(R"([{"key":"","webStoreID":")" + std::string(kMain) + R"("},
               {"key":"aaaaaaaa","webStoreID":")" + kOtherStore + R"("}])");
  fs::path base = w.data / "Orvane";
  fs::path outside = w.dir.path() / "outside";
  fs::create_directories(base / "Accounts" / "aaaaaaaa");
  fs::create_directories(base / "Accounts" / "deadbeef" / "media");
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  std::ofstream(base / "Accounts" / "stray.txt") << "x";
  std::ofstream(base / "app.db") << "x";
  fs::create_directory_symlink(outside, base / "Accounts" / "link");
  w.defaults.SetStringArray("RemovedWebStores", {"garbage", "0a1b2c3d-0000-4000-8000-00000000000c"});

  // Demo mode touches nothing.
  w.Launch(w.dir.path() / "demo")->cleanUpAccountData();
  EXPECT_TRUE(fs::exists(base / "Accounts" / "deadbeef"));
  EXPECT_TRUE(w.defaults.Has("RemovedWebStores"));

  w.Launch()->cleanUpAccountData();
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(base / "Accounts")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"aaaaaaaa"});
  EXPECT_TRUE(fs::exists(base / "app.db"));
  EXPECT_TRUE(fs::exists(outside / "keep"));  // a link is removed, never followed
  EXPECT_EQ(w.removedStores, std::vector<std::string>{"0A1B2C3D-0000-4000-8000-00000000000C"});
  EXPECT_FALSE(w.defaults.Has("RemovedWebStores"));

  // No parsable store: the default stays as it is.
  w.defaults.SetStringArray("RemovedWebStores", {"garbage"});
  w.Launch()->cleanUpAccountData();
  EXPECT_EQ(w.defaults.StringArray("RemovedWebStores"), std::vector<std::string>{"garbage"});
}

// The forgotten accounts' folders are deleted on the work named, off the
// main thread, and only those.
TEST(Accounts, CleanUpDeletesFoldersOnTheWorkNamed) {
  World w;
  w.SetList(R"([{"key":"","webStoreID":")" + std::string(kMain) + R"("},
               {"key":"aaaaaaaa","webStoreID":")" + kOtherStore + R"("}])");
  const fs::path accounts = w.data / "Orvane" / "Accounts";
  fs::create_directories(accounts / "aaaaaaaa");
  fs::create_directories(accounts / "deadbeef" / "media");
  std::vector<std::thread::id> ran;
  w.Launch()->cleanUpAccountData(store::testing::FileWorkOnOwnThreads(ran));
  ASSERT_EQ(ran.size(), 1u) << "deleted on the main thread";
  EXPECT_NE(ran[0], std::this_thread::get_id());
  EXPECT_FALSE(fs::exists(accounts / "deadbeef"));
  EXPECT_TRUE(fs::exists(accounts / "aaaaaaaa"));
}

TEST(Accounts, ChatToOpenIsSplitOnceAndTakenOnce) {
  struct Case {
    const char* text;
    std::optional<ChatToOpen> want;
  } cases[] = {
      {"t1", ChatToOpen{"t1", std::nullopt}},
      {"t1|m1", ChatToOpen{"t1", "m1"}},
      {"t1|m1|x", ChatToOpen{"t1", "m1|x"}},
      {"t1||m1", ChatToOpen{"t1", "|m1"}},
      {"|t1|m1", ChatToOpen{"t1", "m1"}},
      {"t1|", ChatToOpen{"t1", std::nullopt}},
      {"", std::nullopt},
      {"|", std::nullopt},
  };
  World w;
  auto a = w.Launch();
  for (const auto& c : cases) {
    EXPECT_EQ(SplitChatToOpen(c.text), c.want) << c.text;
    w.defaults.SetString("AccountChatToOpen", c.text);
    EXPECT_EQ(a->takeChatToOpen(), c.want) << c.text;
    EXPECT_FALSE(w.defaults.Has("AccountChatToOpen")) << c.text;
  }
  EXPECT_EQ(a->takeChatToOpen(), std::nullopt);
}

// Demo accounts are installed in demo mode only (a demo run has a defaults
// domain of its own; the application gives it one).
TEST(Accounts, DemoAccountsAreInstalledInDemoModeOnly) {
  World w;
  w.SetList(R"([{"key":"","webStoreID":")" + std::string(kMain) + R"(","userID":"1"}])");
  const std::string before = w.ListJSON();
  auto real = w.Launch();
  real->installDemoAccounts({Acc("dddddddd", kOtherStore, "d2")});
  EXPECT_EQ(w.ListJSON(), before);

  auto demo = w.Launch(w.dir.path() / "demo");
  demo->installDemoAccounts({Acc("", kMain, "d1"), Acc("dddddddd", kOtherStore, "d2"), Acc("../bad", kMain, "d3")});
  EXPECT_EQ(demo->loadAccounts().size(), 2u);
  EXPECT_EQ(demo->mainAccount()->userID, "d1");
  demo->recordSignedInAccount(model::Account{"d9", "Demo", std::nullopt});  // nothing in demo mode
  EXPECT_EQ(demo->activeAccountKey(), "");
  EXPECT_EQ(demo->loadAccounts()[0].userID, "d1");
}

// Another run of the application adds an account while this one, started
// before, still holds the old list: this run's clean-up reads the list again
// from the file and leaves the new account's folder alone.
TEST(Accounts, CleanUpKeepsAnAccountAnotherRunHasJustAdded) {
  World w;
  w.SetList(R"([{"key":"","webStoreID":")" + std::string(kMain) + R"(","userID":"1"}])");
  auto running = w.Launch();
  EXPECT_EQ(running->loadAccounts().size(), 1u);

  Defaults otherDefaults(w.configFile);
  Accounts other(Accounts::Options{&otherDefaults, w.data, std::nullopt, [] {}, nullptr, nullptr});
  other.createAccount();
  ASSERT_TRUE(otherDefaults.Flush());
  auto list = other.loadAccounts();
  ASSERT_EQ(list.size(), 2u);
  fs::path added = w.data / "Orvane" / "Accounts" / list[1].key;
  fs::create_directories(added);
  std::ofstream(added / "e2ee.db") << "keys";
  fs::create_directories(w.data / "Orvane" / "Accounts" / "deadbeef");

  running->cleanUpAccountData();
  EXPECT_TRUE(fs::exists(added / "e2ee.db"));
  EXPECT_FALSE(fs::exists(w.data / "Orvane" / "Accounts" / "deadbeef"));  // a forgotten one still goes
}

}  // namespace
}  // namespace app::shell
