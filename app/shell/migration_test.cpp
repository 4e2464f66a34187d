/*
 * Exercises the migration on real files in a temporary directory, where a fresh Machine per test
 * stands for one user's folders and defaults. The tests plant data under earlier identifiers, run
 * the migration, then check both ends: what arrived and what stayed behind. Some run it again on
 * the same Machine to show what a later launch would do.
 */
#include "app/shell/migration.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_dir.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;
using platform::defaults::Defaults;

constexpr const char* kCurrent = "hu.sollberk.Orvane";

// Members initialise in declaration order: dir must come first because the paths are built from
// it, and defaults last because its file lies under config. support and library are the same
// directory, matching the platform layout the header describes.
struct Machine {
  testkit::TempDir dir{"orvane-migration"};
  fs::path support = dir.path() / "data";
  fs::path library = dir.path() / "data";
  fs::path config = dir.path() / "config";
  Defaults defaults{Defaults::FileFor(config, kCurrent)};

  MigrationOptions Options(std::string identifier = kCurrent) {
    // The options point at this Machine's own defaults, so they must not outlive it.
    return MigrationOptions{std::move(identifier), support, library, config, support / "Orvane", &defaults};
  }
  void File(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Reads the first line only. A missing file gives an empty string, so a failed move shows up as
  // a mismatch rather than an exception.
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
  }
  // Writes the JSON straight to the domain's file, so the migration has to load it from disk.
  void Domain(const std::string& id, const std::string& json) { File(Defaults::FileFor(config, id), json); }
};

TEST(Migration, EarlierIdentifiersAndMarkers) {
  // The first three entries are fixed; the last is derived from kCurrent.
  EXPECT_EQ(EarlierIdentifiers(kCurrent), (std::vector<std::string>{"hu.zem.qv.Orvane", "com.tamberlo.Orvane",
                                                                     "com.tamberlo.Quorvel", "hu.sollberk.Quorvel"}));
  EXPECT_EQ(MigrationMarker("com.tamberlo.Quorvel"), "MigratedFromQuorvel");
  EXPECT_EQ(MigrationMarker("hu.sollberk.Quorvel"), "MigratedFromQuorvel");
  EXPECT_EQ(MigrationMarker("hu.zem.qv.Orvane"), "MigratedFrom hu.zem.qv.Orvane");
}

TEST(Migration, MovesFoldersAndWebStorageOnceAndNeverOverwrites) {
  Machine m;
  m.File(m.support / "Quorvel" / "app.db", "old");
  m.File(m.library / "WebKit" / "com.tamberlo.Quorvel" / "data", "q1");
  m.File(m.library / "WebKit" / "hu.sollberk.Quorvel" / "data", "q2");
  m.File(m.library / "HTTPStorages" / "hu.sollberk.Quorvel" / "h", "h2");
  m.File(m.library / "HTTPStorages" / "hu.sollberk.Quorvel.binarycookies", "c2");
  // Occupies the cookies destination beforehand: "c2" must stay where it is, while the
  // HTTPStorages folder of the same earlier identifier still moves.
  m.File(m.library / "HTTPStorages" / "hu.sollberk.Orvane.binarycookies", "current");
  migrateLegacyData(m.Options());

  EXPECT_EQ(m.Read(m.support / "Orvane" / "app.db"), "old");
  EXPECT_FALSE(fs::exists(m.support / "Quorvel"));
  // The first of the two Quorvel identifiers wins the free destination; the second stays put.
  EXPECT_EQ(m.Read(m.library / "WebKit" / kCurrent / "data"), "q1");
  EXPECT_TRUE(fs::exists(m.library / "WebKit" / "hu.sollberk.Quorvel" / "data"));
  EXPECT_EQ(m.Read(m.library / "HTTPStorages" / kCurrent / "h"), "h2");
  EXPECT_EQ(m.Read(m.library / "HTTPStorages" / "hu.sollberk.Orvane.binarycookies"), "current");
  EXPECT_TRUE(fs::exists(m.library / "HTTPStorages" / "hu.sollberk.Quorvel.binarycookies"));

  // An existing base directory blocks the earlier folder: both stay.
  m.File(m.support / "Quorvel" / "app.db", "second");
  migrateLegacyData(m.Options());
  EXPECT_EQ(m.Read(m.support / "Orvane" / "app.db"), "old");
  EXPECT_EQ(m.Read(m.support / "Quorvel" / "app.db"), "second");
}

TEST(Migration, CopiesEachEarlierDomainOnceWithoutOverwriting) {
  Machine m;
  // This key exists on both sides, so the current value must survive the copy from
  // hu.zem.qv.Orvane.
  m.defaults.SetString("Shared", "current");
  m.Domain("hu.zem.qv.Orvane", R"({"Shared":"zem","FromZem":"z"})");
  m.Domain("com.tamberlo.Quorvel", R"({"FromQuorvel":"q1"})");
  m.Domain("hu.sollberk.Quorvel", R"({"FromSecondQuorvel":"q2"})");
  // An identifier that merely begins with the current one is not among the earlier identifiers, so
  // its key must not arrive.
  m.Domain(kCurrent + std::string(".extra"), R"({"Unrelated":1})");
  migrateLegacyData(m.Options());
  // Written out so that the checks below can read a second Defaults loaded from the file instead
  // of the object in memory.
  ASSERT_TRUE(m.defaults.Flush());

  Defaults after(Defaults::FileFor(m.config, kCurrent));
  EXPECT_EQ(after.String("Shared"), "current");
  EXPECT_EQ(after.String("FromZem"), "z");
  EXPECT_EQ(after.String("FromQuorvel"), "q1");
  EXPECT_FALSE(after.Has("FromSecondQuorvel"));  // shares the marker with the first
  EXPECT_FALSE(after.Has("Unrelated"));
  EXPECT_EQ(after.Bool("MigratedFrom hu.zem.qv.Orvane"), true);
  EXPECT_EQ(after.Bool("MigratedFrom com.tamberlo.Orvane"), true);  // no domain: marked all the same
  EXPECT_EQ(after.Bool("MigratedFromQuorvel"), true);

  // Keys that appear later in an earlier domain are not copied any more.
  m.Domain("hu.zem.qv.Orvane", R"({"Later":"l"})");
  migrateLegacyData(m.Options());
  ASSERT_TRUE(m.defaults.Flush());
  EXPECT_FALSE(Defaults(Defaults::FileFor(m.config, kCurrent)).Has("Later"));
}

TEST(Migration, OtherBuildsAndTheCurrentIdentifierAreSkipped) {
  Machine m;
  m.File(m.support / "Quorvel" / "app.db");
  m.Domain("hu.zem.qv.Orvane", R"({"FromZem":"z"})");
  // Each fails the ".Orvane" suffix test differently: a longer ending, no leading dot, and nothing
  // at all. Keys() must stay empty, so not even a marker may be written.
  for (const char* id : {"hu.sollberk.OrvaneBeta", "Orvane", ""}) {
    migrateLegacyData(m.Options(id));
    EXPECT_TRUE(fs::exists(m.support / "Quorvel")) << id;
    EXPECT_TRUE(m.defaults.Keys().empty()) << id;
  }
  // A build whose identifier is an earlier one never migrates from itself.
  m.File(m.library / "WebKit" / "hu.zem.qv.Orvane" / "data", "own");
  // This identifier is in the fixed list, so only the seeded set keeps it from being processed.
  // The defaults object still belongs to kCurrent's file, which would make a wrongly copied key or
  // marker visible.
  migrateLegacyData(m.Options("hu.zem.qv.Orvane"));
  EXPECT_TRUE(fs::exists(m.library / "WebKit" / "hu.zem.qv.Orvane" / "data"));
  EXPECT_FALSE(m.defaults.Has("MigratedFrom hu.zem.qv.Orvane"));
  EXPECT_FALSE(m.defaults.Has("FromZem"));
}

TEST(Migration, MoveItemIfMissing) {
  Machine m;
  // Neither directory above b exists yet, so a successful move has to create both.
  fs::path a = m.dir.path() / "a", b = m.dir.path() / "deep" / "er" / "b";
  moveItemIfMissing(a, b);  // no source: nothing
  // The source check comes before the directories are made, so a move with nothing to do leaves no
  // empty folders behind.
  EXPECT_FALSE(fs::exists(b.parent_path()));
  m.File(a, "1");
  moveItemIfMissing(a, b);
  EXPECT_EQ(m.Read(b), "1");
  m.File(a, "2");
  moveItemIfMissing(a, b);
  EXPECT_EQ(m.Read(b), "1");
  EXPECT_EQ(m.Read(a), "2");
}

}  // namespace
}  // namespace app::shell
