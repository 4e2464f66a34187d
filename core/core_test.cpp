/*
 * Checks how a core starts up and how it emits events, working on a temporary data directory and
 * reaching inside through CoreTestPeer. Several Start tests put rows or files in place first,
 * because the core reads them while starting, then wait for the first state event before they look
 * further. Expected events are compared as whole JSON strings, so an extra or reordered field
 * fails the test. The Emit test needs no Start: it runs two threads against a host callback that
 * blocks, to check who waits and in what order texts arrive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "parlox/table/table.h"
#include "testkit/wait.h"

#include "core/store.h"
#include "parlox/cookies/cookies.h"
#include "core/testutil_test.h"
#include "platform/keystore/keystore.h"
#include "testkit/file_modes.h"

using core::testing::Capture;
using core::testing::TempDir;

namespace {

// A core over a data directory whose app database was filled beforehand.
struct PreparedCore {
  TempDir dir;
  Capture capture;
  std::shared_ptr<core::Core> core;

  // The inner block closes the filling store before NewCore, so the core opens app.db with the
  // rows already written and no second store on the file.
  explicit PreparedCore(const std::function<void(core::Store&)>& fill) {
    core::testing::UseTestKeyStore();
    {
      auto store = core::OpenStore((dir.path() / "app.db").string());
      EXPECT_TRUE(store);
      fill(**store);
    }
    // Saved cookies start the connect loop: keep it off the network and waiting.
    core::CoreDeps deps;
    deps.protocolClients = [](auto, auto) -> platform::Result<std::shared_ptr<core::ProtocolClient>> {
      return platform::Fail("no network in tests");
    };
    deps.clock = std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point{}, false);
    deps.logLevel = platform::log::Level::kDebug;  // tests read the sync's debug lines
    core = core::Core::NewCore(dir.str(), capture.emitter(), std::move(deps));
    platform::Event ready;
    core->Start(ready);
  }
  // Gives the oldest captured text, so events emitted later do not change the answer.
  std::string FirstState() { return capture.WaitFor(1).at(0); }
  core::CoreTestPeer peer() { return core::CoreTestPeer(*core); }
};

TEST(Start, StateEventCarriesContactAvatarWithoutChangingTheKeptAccount) {
  // The kept account has no avatar; the contact row with the same ID, 42, is the only source of
  // the avatarURL expected in the event.
  PreparedCore c([](core::Store& s) {
    s.Set("account", R"({"id":"42","name":"Me"})");
    s.UpsertContact("42", "Me", "https://cdn.example/42.jpg");
  });
  EXPECT_EQ(c.FirstState(),
            R"({"type":"event","event":"state","data":{"state":"loggedOut","account":{"id":"42","name":"Me","avatarURL":"https://cdn.example/42.jpg"}}})");
  // Writing the account back shows what the core holds in memory: had the avatar been merged into
  // it, the stored JSON would now contain avatarURL.
  c.peer().saveAccount();
  EXPECT_EQ(c.peer().store()->Get("account"), R"({"id":"42","name":"Me"})");
  EXPECT_EQ(c.peer().selfID(), "42");
}

TEST(Start, CookiesWithoutLoginCookieOrUnreadableGiveLoggedOut) {
  // Three ways to be unusable: valid JSON that lacks xs, a sealed prefix with contents that cannot
  // be opened, and text that is not JSON. The expected event has no error field for any of them.
  for (const char* saved : {R"({"c_user":"42","datr":"d"})", "sealed:v1:file:garbage", "{not json"}) {
    PreparedCore c([&](core::Store& s) { s.Set("cookies", saved); });
    EXPECT_EQ(c.FirstState(), R"({"type":"event","event":"state","data":{"state":"loggedOut"}})") << saved;
    EXPECT_EQ(c.peer().currentCookies(), nullptr);
  }
}

TEST(Start, LegacyPlainCookiesAreUsedAndSavedSealedInNameOrder) {
  // The names are saved as xs, datr, c_user on purpose: the opened text below must list c_user,
  // datr, xs, so an order merely kept from the input would fail.
  PreparedCore c([](core::Store& s) { s.Set("cookies", R"({"xs":"secret-xs","datr":"d","c_user":"42"})"); });
  EXPECT_EQ(c.FirstState(), R"({"type":"event","event":"state","data":{"state":"connecting"}})");
  ASSERT_NE(c.peer().currentCookies(), nullptr);
  EXPECT_EQ(c.peer().selfID(), "42");  // from the cookies: no account is kept

  c.peer().saveCookies();
  // Reads the raw stored value, not the loaded cookies, since only that shows whether the secret
  // is still there in plain form.
  std::string stored = c.peer().store()->Get("cookies");
  EXPECT_EQ(stored.find("secret-xs"), std::string::npos) << stored;
  EXPECT_FALSE(platform::keystore::LooksLikeLegacyPlain(stored));
  auto opened = platform::keystore::OpenSecret(stored);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, R"({"c_user":"42","datr":"d","xs":"secret-xs"})");

  // The sealed form is read back at the next start.
  auto again = c.peer().loadCookies();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Get("xs"), "secret-xs");
}

TEST(Start, UnopenableKeyStoreStillServesRequests) {
  TempDir dir;
  core::testing::UseTestKeyStore();
  std::filesystem::create_directories(dir.path() / "e2ee.db");  // a folder is not a database
  Capture capture;
  auto c = core::Core::NewCore(dir.str(), capture.emitter());
  platform::Event ready;
  c->Start(ready);
  auto first = capture.WaitFor(1).at(0);
  // Only the beginning is compared, because what follows is the detail of the database error.
  EXPECT_TRUE(first.starts_with(R"({"type":"event","event":"state","data":{"state":"loggedOut","error":"Failed to open E2EE database: )"))
      << first;
  EXPECT_NE(core::CoreTestPeer(*c).store(), nullptr);
  // The answer is the second text, after the state event. An empty list rather than an error shows
  // that app.db serves requests although e2ee.db did not open.
  c->HandleRequest(R"({"id":1,"method":"contacts.search","params":{"text":"x"}})");
  EXPECT_EQ(capture.WaitFor(2).at(1), R"({"type":"response","id":1,"result":[]})");
}

// Start is not called here, so the directories and the log must come from NewCore alone. Both
// "new" and "data" are missing beforehand, which makes it create more than one level.
TEST(Start, MissingDataDirectoryIsCreatedPrivateBeforeTheLog) {
  TempDir parent;
  auto dir = parent.path() / "new" / "data";
  Capture capture;
  auto c = core::Core::NewCore(dir.string(), capture.emitter());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // The mask leaves just the nine permission bits, which must be exactly 0700.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(dir / "core.log"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "media"));
}

TEST(Start, EverythingTheCoreMakesIsOwnerOnlyWhateverTheUmask) {
  TempDir parent;
  const auto dir = parent.path() / "new" / "data";
  core::testing::UseTestKeyStore();
  // With a umask of 077 a file asked for as 0666 would still come out as 0600 and hide the
  // mistake; with 0 it stays 0666 and is found.
  const mode_t umask = ::umask(0);  // nothing narrows what the code asks for
  // The umask belongs to the whole process, so it is put back even when an ASSERT returns early.
  // Being declared before the core, it is restored only after this test's handle to the core is
  // gone.
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{umask};
  Capture capture;
  auto c = core::Core::NewCore(dir.string(), capture.emitter());
  platform::Event ready;
  c->Start(ready);
  capture.WaitFor(1);  // the first state: both databases are open
  // The thumbnail and the log request make the core write more before the scan, so it covers more
  // than what a bare start creates.
  auto thumb = core::CoreTestPeer(*c).saveVideoThumbnail("mid.1", "a1", "jpeg bytes");
  ASSERT_TRUE(thumb) << thumb.error().Text();
  c->HandleRequest(R"({"id":1,"method":"log","params":{"text":"a line"}})");
  capture.WaitFor(2);
  // A file that was never made could not fail the scan below, so its presence is checked first.
  for (const char* made : {"core.log", "app.db", "e2ee.db", "media"}) EXPECT_TRUE(std::filesystem::exists(dir / made)) << made;
  EXPECT_EQ(testkit::NotOwnerOnly(parent.path() / "new"), std::vector<std::string>{});
}

TEST(Start, CoreLogKeepsDebugLinesOnlyWhenAskedTo) {
  struct Case {
    std::optional<platform::log::Level> level;  // none: the default
    bool debugLines;
  };
  // The first case leaves deps.logLevel untouched, so it pins the default to the same result as
  // info: no debug lines.
  const Case cases[] = {{std::nullopt, false}, {platform::log::Level::kInfo, false}, {platform::log::Level::kDebug, true}};
  for (const Case& k : cases) {
    TempDir dir;
    core::CoreDeps deps;
    if (k.level) deps.logLevel = *k.level;
    auto c = core::Core::NewCore(dir.str(), nullptr, std::move(deps));
    platform::Event ready;
    c->Start(ready);
    c->HandleRequest(R"({"id":1,"method":"log","params":{"text":"from the app"}})");
    core::CoreTestPeer(*c).handleTable(std::make_shared<parlox::table::KSTable>());  // logs its summary at debug
    // The core is let go before the file is read, so that its writing is over by then.
    c.reset();
    std::ifstream in(dir.path() / "core.log");
    std::stringstream text;
    text << in.rdbuf();
    // The info line must be there in each case; otherwise an empty log would pass as one without
    // debug lines.
    EXPECT_NE(text.str().find("from the app"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find(R"("level":"debug")") != std::string::npos, k.debugLines) << text.str();
  }
}

TEST(Emit, AHostThatBlocksHoldsUpOnlyTheThreadInIt) {
  // The host blocks in the first text until released; it counts how many
  // calls are in it at once.
  struct Host {
    std::mutex mu;
    std::vector<std::string> texts;
    int inside = 0, most = 0;
    platform::Event entered, release;
  };
  // The callback holds its own reference to the host, so the host lives as long as the callback
  // does.
  auto host = std::make_shared<Host>();
  TempDir dir;
  auto c = core::Core::NewCore(dir.str(), [host](std::string_view json) {
    {
      std::lock_guard lock(host->mu);
      // Counting up before taking the maximum makes a lone call give 1 and two overlapping calls
      // give 2.
      host->most = std::max(host->most, ++host->inside);
    }
    // The wait happens with mu released. If it were held, an overlapping call would stop at the
    // lock above and never be counted.
    if (json == "first") {
      host->entered.Set();
      host->release.Wait();
    }
    std::lock_guard lock(host->mu);
    host->texts.emplace_back(json);
    --host->inside;
  });
  core::CoreTestPeer peer(*c);
  std::thread blocked([&] { peer.emitJSON("first"); });
  // Only once "first" is inside the host do the other emits prove anything; started earlier, they
  // might simply run ahead of it.
  host->entered.Wait();
  std::atomic<bool> returned = false;
  std::thread other([&] {
    peer.emitJSON("second");
    peer.emitJSON("third");
    returned = true;
  });
  // The result is kept and checked after the joins: leaving the test now would destroy joinable
  // threads, which ends the process.
  const bool wasFree = testkit::WaitUntil([&] { return returned.load(); }, "another thread's emits returned");
  host->release.Set();
  blocked.join();
  other.join();
  EXPECT_TRUE(wasFree);
  // Everything arrived, in order, one call at a time.
  std::lock_guard lock(host->mu);
  // Nothing waits between the joins and this check, so the texts queued behind "first" must be
  // delivered by the time the emitting calls have returned.
  EXPECT_EQ(host->texts, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(host->most, 1);
}

}  // namespace
