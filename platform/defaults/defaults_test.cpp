#include "platform/defaults/defaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "testkit/temp_dir.h"

namespace platform::defaults {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

TEST(Defaults, ValuesSurviveReopeningAndTypesAreKept) {
  testkit::TempDir dir;
  auto file = Defaults::FileFor(dir.path(), "hu.sollberk.Orvane");
  {
    Defaults d(file);
    EXPECT_TRUE(d.Keys().empty());
    ASSERT_TRUE(d.SetString("ActiveAccount", "1a2b3c4d"));
    ASSERT_TRUE(d.SetBool("MigratedFromQuorvel", true));
    ASSERT_TRUE(d.SetStringArray("RemovedWebStores", {"A", "B"}));
    ASSERT_TRUE(d.SetJson("Accounts", R"([{"key":""}])"));
    EXPECT_FALSE(d.SetJson("Broken", "[1,"));
    EXPECT_FALSE(d.Has("Broken"));
  }
  Defaults d(file);
  EXPECT_EQ(d.String("ActiveAccount"), "1a2b3c4d");
  EXPECT_EQ(d.Bool("MigratedFromQuorvel"), true);
  EXPECT_EQ(d.StringArray("RemovedWebStores"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(d.Json("Accounts"), R"([{"key":""}])");
  // Another type under the key reads as none.
  EXPECT_EQ(d.String("MigratedFromQuorvel"), std::nullopt);
  EXPECT_EQ(d.Bool("ActiveAccount"), std::nullopt);
  EXPECT_EQ(d.StringArray("Accounts"), std::nullopt);
  ASSERT_TRUE(d.Remove("ActiveAccount"));
  EXPECT_FALSE(Defaults(file).Has("ActiveAccount"));
  // Only the file itself is left in the folder: no temporary files.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Defaults, UnreadableFileIsAnEmptyDomainThatTheNextChangeReplaces) {
  testkit::TempDir dir;
  auto file = dir.path() / "d" / "defaults.json";
  for (std::string bad : {"", "not json", "[1,2]", "{\"a\":"}) {
    WriteText(file, bad);
    EXPECT_FALSE(Defaults::OpenExisting(file).has_value()) << bad;
    Defaults d(file);
    EXPECT_TRUE(d.Keys().empty()) << bad;
    ASSERT_TRUE(d.SetString("k", "v"));
    EXPECT_EQ(Defaults(file).String("k"), "v");
  }
  EXPECT_FALSE(Defaults::OpenExisting(dir.path() / "missing.json").has_value());
}

TEST(Defaults, FillMissingKeepsExistingValues) {
  testkit::TempDir dir;
  WriteText(dir.path() / "old.json", R"({"Shared":"old","OnlyOld":[1,{"x":true}]})");
  auto old = Defaults::OpenExisting(dir.path() / "old.json");
  ASSERT_TRUE(old.has_value());
  Defaults cur(dir.path() / "cur.json");
  ASSERT_TRUE(cur.SetString("Shared", "new"));
  ASSERT_TRUE(cur.FillMissingFrom(*old));
  Defaults again(dir.path() / "cur.json");
  EXPECT_EQ(again.String("Shared"), "new");
  EXPECT_EQ(again.Json("OnlyOld"), R"([1,{"x":true}])");
}

TEST(Defaults, WriteFailureIsReported) {
  testkit::TempDir dir;
  WriteText(dir.path() / "file", "x");
  Defaults d(dir.path() / "file" / "defaults.json");  // parent is a file
  EXPECT_FALSE(d.SetString("k", "v"));
  EXPECT_EQ(d.String("k"), "v");
}

// Every write replaces the file (a new one renamed over it), so the file's
// identity tells whether a change wrote it.
TEST(Defaults, SettingAValueAKeyAlreadyHasWritesNothing) {
  testkit::TempDir dir;
  auto file = dir.path() / "defaults.json";
  Defaults d(file);
  ASSERT_TRUE(d.SetString("s", "v"));
  ASSERT_TRUE(d.SetBool("b", false));
  ASSERT_TRUE(d.SetStringArray("a", {"x"}));
  ASSERT_TRUE(d.SetJson("j", R"({"w":1})"));
  auto inode = [&] {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  struct Case {
    std::string name;
    std::function<Status()> set;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"same text", [&] { return d.SetString("s", "v"); }, false},
      {"same bool", [&] { return d.SetBool("b", false); }, false},
      {"same array", [&] { return d.SetStringArray("a", {"x"}); }, false},
      {"same JSON, other spacing", [&] { return d.SetJson("j", R"( { "w" : 1 } )"); }, false},
      {"other text", [&] { return d.SetString("s", "w"); }, true},
      {"other type", [&] { return d.SetBool("s", true); }, true},
      {"other array", [&] { return d.SetStringArray("a", {"x", "y"}); }, true},
      {"null for a missing key", [&] { return d.SetJson("n", "null"); }, true},
      {"null again", [&] { return d.SetJson("n", "null"); }, false},
  };
  for (const auto& c : cases) {
    auto before = inode();
    ASSERT_NE(before, 0u) << c.name;
    ASSERT_TRUE(c.set()) << c.name;
    EXPECT_EQ(inode() != before, c.writes) << c.name;
  }
  Defaults reread(file);
  EXPECT_EQ(reread.Bool("s"), true);
  EXPECT_EQ(reread.StringArray("a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(reread.Json("n"), "null");
}

// A value whose write failed is written by the next set, even of the same value.
TEST(Defaults, AFailedWriteIsRepeatedBySettingTheSameValue) {
  testkit::TempDir dir;
  auto parent = dir.path() / "p";
  WriteText(parent, "a file where the folder goes");
  Defaults d(parent / "defaults.json");
  EXPECT_FALSE(d.SetString("k", "v"));
  fs::remove(parent);
  ASSERT_TRUE(d.SetString("k", "v"));
  EXPECT_EQ(Defaults(parent / "defaults.json").String("k"), "v");
}

}  // namespace
}  // namespace platform::defaults
