#include "platform/defaults/defaults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace platform::defaults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes through to the file and then keeps, for each write, the thread it ran on.
struct RecordingWriter {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  size_t Count() {
    std::lock_guard lk(mu);
    return threads.size();
  }
  Defaults::Options Options(std::chrono::milliseconds quiet = 1h, std::chrono::milliseconds longest = 1h) {
    return Defaults::Options{quiet, longest, [this](const fs::path& file, std::string_view content) {
                               Status written = WriteFileAtomically(file, content);
                               std::lock_guard lk(mu);  // counted once the file is there
                               threads.push_back(std::this_thread::get_id());
                               return written;
                             }};
  }
};

TEST(Defaults, ValuesSurviveReopeningAndTypesAreKept) {
  testkit::TempDir dir;
  auto file = Defaults::FileFor(dir.path(), "hu.sollberk.Orvane");
  {
    Defaults d(file);
    EXPECT_TRUE(d.Keys().empty());
    d.SetString("ActiveAccount", "1a2b3c4d");
    d.SetBool("MigratedFromQuorvel", true);
    d.SetStringArray("RemovedWebStores", {"A", "B"});
    ASSERT_TRUE(d.SetJson("Accounts", R"([{"key":""}])"));
    EXPECT_FALSE(d.SetJson("Broken", "[1,"));
    EXPECT_FALSE(d.Has("Broken"));
  }  // closing writes
  Defaults d(file);
  EXPECT_EQ(d.String("ActiveAccount"), "1a2b3c4d");
  EXPECT_EQ(d.Bool("MigratedFromQuorvel"), true);
  EXPECT_EQ(d.StringArray("RemovedWebStores"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(d.Json("Accounts"), R"([{"key":""}])");
  // Another type under the key reads as none.
  EXPECT_EQ(d.String("MigratedFromQuorvel"), std::nullopt);
  EXPECT_EQ(d.Bool("ActiveAccount"), std::nullopt);
  EXPECT_EQ(d.StringArray("Accounts"), std::nullopt);
  d.Remove("ActiveAccount");
  ASSERT_TRUE(d.Flush());
  EXPECT_FALSE(Defaults(file).Has("ActiveAccount"));
  // Beside the file only its lock is left in the folder: no temporary files.
  std::vector<std::string> entries;
  for (auto& e : fs::directory_iterator(file.parent_path())) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{".defaults.json.lock", "defaults.json"}));
}

// The file's form: keys in byte order, two-space indentation, numbers in
// their shortest form, strings escaped only where JSON requires it (control
// characters, '"', '\\'). kFileText is a file in that form, holding each case
// of the table below, "sa" and "b".
constexpr std::string_view kFileText =
    "{\n"
    "  \"\": \"\",\n"
    "  \"arr\": [\n"
    "    1,\n"
    "    [\n"
    "      2,\n"
    "      [\n"
    "        3\n"
    "      ]\n"
    "    ],\n"
    "    {\n"
    "      \"x\": {\n"
    "        \"y\": []\n"
    "      }\n"
    "    }\n"
    "  ],\n"
    "  \"b\": false,\n"
    "  \"beyond\": 1.8446744073709552e+19,\n"
    "  \"dup\": {\n"
    "    \"k\": 2\n"
    "  },\n"
    "  \"ea\": [],\n"
    "  \"eo\": {},\n"
    "  \"f1\": 1.5,\n"
    "  \"f10\": 1e-05,\n"
    "  \"f11\": 1.7976931348623157e+308,\n"
    "  \"f12\": 5e-324,\n"
    "  \"f13\": 1000.0,\n"
    "  \"f14\": 3.0,\n"
    "  \"f15\": -12.345678,\n"
    "  \"f16\": 1e-05,\n"
    "  \"f17\": 1.23e+22,\n"
    "  \"f2\": 100.0,\n"
    "  \"f3\": -0.0,\n"
    "  \"f4\": 0.1,\n"
    "  \"f5\": 1e+15,\n"
    "  \"f6\": 1e+16,\n"
    "  \"f7\": 123456789.125,\n"
    "  \"f8\": 2.5e-07,\n"
    "  \"f9\": 0.0001,\n"
    "  \"i64over\": 9223372036854775808,\n"
    "  \"int\": 333,\n"
    "  \"key \\\"q\\\" \xc3""\xa9""\": \"</script>&\",\n"
    "  \"neg\": -7,\n"
    "  \"negzero\": 0,\n"
    "  \"nest\": {\n"
    "    \"a\": [\n"
    "      true,\n"
    "      null,\n"
    "      {}\n"
    "    ],\n"
    "    \"b\": 1,\n"
    "    \"c\": {\n"
    "      \"y\": \"x\",\n"
    "      \"z\": []\n"
    "    }\n"
    "  },\n"
    "  \"nul\": \"a\\u0000b\",\n"
    "  \"null\": null,\n"
    "  \"odd\": \" <>&/\xe2""\x80""\xa8""\xc3""\xa9""\xf0""\x9f""\x98""\x80""\\b\\f\\u001f\x7f""\\t\\r\\\"\\\\ \",\n"
    "  \"s1\": \"quote\\\"back\\\\slash/\",\n"
    "  \"s2\": \"tab\\tnl\\n"
    "cr\\r\",\n"
    "  \"s3\": \"\\u0001\x7f""\\u001f\",\n"
    "  \"s4\": \"\xc3""\xa9""\xf0""\x9f""\x98""\x80""\",\n"
    "  \"sa\": [\n"
    "    \"a\",\n"
    "    \"\",\n"
    "    \"\\n\"\n"
    "  ],\n"
    "  \"t\": true,\n"
    "  \"u64max\": 18446744073709551615\n"
    "}\n";

TEST(Defaults, ValuesRoundTripThroughTheFileInItsForm) {
  enum SetAs { kJson, kString };
  struct Case {
    SetAs as;
    std::string key;
    std::string input;  // JSON text, or the string
    std::string json;   // Json(key)
  };
  const std::vector<Case> cases = {
      {kJson, "int", "333", "333"},
      {kJson, "neg", "-7", "-7"},
      {kJson, "negzero", "-0", "0"},
      {kJson, "u64max", "18446744073709551615", "18446744073709551615"},
      {kJson, "beyond", "18446744073709551616", "1.8446744073709552e+19"},
      {kJson, "i64over", "9223372036854775808", "9223372036854775808"},
      {kJson, "f1", "1.5", "1.5"},
      {kJson, "f2", "1e2", "100.0"},
      {kJson, "f3", "-0.0", "-0.0"},
      {kJson, "f4", "0.1", "0.1"},
      {kJson, "f5", "1e15", "1e+15"},
      {kJson, "f6", "1e16", "1e+16"},
      {kJson, "f7", "123456789.125", "123456789.125"},
      {kJson, "f8", "2.5e-7", "2.5e-07"},
      {kJson, "f9", "0.0001", "0.0001"},
      {kJson, "f10", "0.00001", "1e-05"},
      {kJson, "f11", "1.7976931348623157e308", "1.7976931348623157e+308"},
      {kJson, "f12", "5e-324", "5e-324"},
      {kJson, "f13", "1E+3", "1000.0"},
      {kJson, "f14", "3.0", "3.0"},
      {kJson, "f15", "-12345.678e-3", "-12.345678"},
      {kJson, "f16", "1e-5", "1e-05"},
      {kJson, "f17", "123e20", "1.23e+22"},  // the same number as 1.2300000000000001e+22
      {kJson, "nest", "{\"b\":1,\"a\":[true,null,{}],\"c\":{\"z\":[],\"y\":\"x\"}}", "{\"a\":[true,null,{}],\"b\":1,\"c\":{\"y\":\"x\",\"z\":[]}}"},
      {kJson, "dup", "{\"k\":1,\"k\":2}", "{\"k\":2}"},
      {kJson, "nul", "\"a\\u0000b\"", "\"a\\u0000b\""},
      {kJson, "odd", "\" <>&/\\u2028\\u00e9\\ud83d\\ude00\\b\\f\\u001f\\u007f\\t\\r\\\"\\\\ \"", "\" <>&/\xe2""\x80""\xa8""\xc3""\xa9""\xf0""\x9f""\x98""\x80""\\b\\f\\u001f\x7f""\\t\\r\\\"\\\\ \""},
      {kJson, "ea", "[]", "[]"},
      {kJson, "eo", "{}", "{}"},
      {kJson, "null", "null", "null"},
      {kJson, "t", "true", "true"},
      {kJson, "arr", "[1,[2,[3]],{\"x\":{\"y\":[]}}]", "[1,[2,[3]],{\"x\":{\"y\":[]}}]"},
      {kString, "s1", "quote\"back\\slash/", "\"quote\\\"back\\\\slash/\""},
      {kString, "s2", "tab\x09""nl\ncr\x0d""", "\"tab\\tnl\\ncr\\r\""},
      {kString, "s3", "\x01""\x7f""\x1f""", "\"\\u0001\x7f""\\u001f\""},
      {kString, "s4", "\xc3""\xa9""\xf0""\x9f""\x98""\x80""", "\"\xc3""\xa9""\xf0""\x9f""\x98""\x80""\""},
      {kString, "", "", "\"\""},
      {kString, "key \"q\" \xc3""\xa9""", "</script>&", "\"</script>&\""},
  };
  // A file written by the earlier writer, whose float digits were not always
  // the shortest: it reads as the same numbers.
  std::string earlierFile(kFileText);
  earlierFile.replace(earlierFile.find("1.23e+22"), 8, "1.2300000000000001e+22");

  auto check = [&](const Defaults& d, const std::string& where) {
    for (const auto& c : cases) {
      EXPECT_EQ(d.Json(c.key), c.json) << where << " " << c.key;
      if (c.as == kString) {
        EXPECT_EQ(d.String(c.key), c.input) << where << " " << c.key;
      }
    }
    EXPECT_EQ(d.StringArray("sa"), (std::vector<std::string>{"a", "", "\n"})) << where;
    EXPECT_EQ(d.Bool("b"), false) << where;
  };
  testkit::TempDir dir;
  {
    Defaults d(dir.path() / "set.json");
    for (const auto& c : cases) {
      if (c.as == kJson) {
        ASSERT_TRUE(d.SetJson(c.key, c.input)) << c.key;
      } else {
        d.SetString(c.key, c.input);
      }
    }
    d.SetStringArray("sa", {"a", "", "\n"});
    d.SetBool("b", false);
    check(d, "set");
    ASSERT_TRUE(d.Flush());
    EXPECT_EQ(ReadText(dir.path() / "set.json"), kFileText);
  }
  check(Defaults(dir.path() / "set.json"), "reopened");
  for (const std::string& text : {earlierFile, "\xEF\xBB\xBF" + std::string(kFileText)}) {
    WriteText(dir.path() / "read.json", text);
    Defaults d(dir.path() / "read.json");
    check(d, "read");
    d.SetBool("b", true);
    d.SetBool("b", false);
    ASSERT_TRUE(d.Flush());
    EXPECT_EQ(ReadText(dir.path() / "read.json"), kFileText);
  }
}

TEST(Defaults, UnreadableFileIsAnEmptyDomainThatTheNextChangeReplaces) {
  testkit::TempDir dir;
  auto file = dir.path() / "d" / "defaults.json";
  for (std::string bad : {"", "not json", "[1,2]", "{\"a\":"}) {
    WriteText(file, bad);
    EXPECT_FALSE(Defaults::OpenExisting(file).has_value()) << bad;
    Defaults d(file);
    EXPECT_TRUE(d.Keys().empty()) << bad;
    d.SetString("k", "v");
    ASSERT_TRUE(d.Flush()) << bad;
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
  cur.SetString("Shared", "new");
  cur.FillMissingFrom(*old);
  ASSERT_TRUE(cur.Flush());
  Defaults again(dir.path() / "cur.json");
  EXPECT_EQ(again.String("Shared"), "new");
  EXPECT_EQ(again.Json("OnlyOld"), R"([1,{"x":true}])");
}

// Every write replaces the file (a new one renamed over it), so the writes
// counted tell whether a change wrote it.
TEST(Defaults, SettingAValueAKeyAlreadyHasWritesNothing) {
  testkit::TempDir dir;
  auto file = dir.path() / "defaults.json";
  RecordingWriter rec;
  Defaults d(file, rec.Options());
  d.SetString("s", "v");
  d.SetBool("b", false);
  d.SetStringArray("a", {"x"});
  ASSERT_TRUE(d.SetJson("j", R"({"w":1})"));
  ASSERT_TRUE(d.Flush());
  struct Case {
    std::string name;
    std::function<void()> set;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"same text", [&] { d.SetString("s", "v"); }, false},
      {"same bool", [&] { d.SetBool("b", false); }, false},
      {"same array", [&] { d.SetStringArray("a", {"x"}); }, false},
      {"same JSON, other spacing", [&] { ASSERT_TRUE(d.SetJson("j", R"( { "w" : 1 } )")); }, false},
      {"removing a missing key", [&] { d.Remove("none"); }, false},
      {"other text", [&] { d.SetString("s", "w"); }, true},
      {"other type", [&] { d.SetBool("s", true); }, true},
      {"other array", [&] { d.SetStringArray("a", {"x", "y"}); }, true},
      {"null for a missing key", [&] { ASSERT_TRUE(d.SetJson("n", "null")); }, true},
      {"null again", [&] { ASSERT_TRUE(d.SetJson("n", "null")); }, false},
      {"removing a key", [&] { d.Remove("b"); }, true},
  };
  for (const auto& c : cases) {
    size_t before = rec.Count();
    c.set();
    ASSERT_TRUE(d.Flush()) << c.name;
    EXPECT_EQ(rec.Count() != before, c.writes) << c.name;
  }
  Defaults reread(file);
  EXPECT_EQ(reread.Bool("s"), true);
  EXPECT_EQ(reread.StringArray("a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(reread.Json("n"), "null");
  EXPECT_FALSE(reread.Has("b"));
}

// A value whose write failed is written by the next set, even of the same
// value, and by the next flush.
TEST(Defaults, AFailedWriteIsReportedAndRepeated) {
  testkit::TempDir dir;
  auto parent = dir.path() / "p";
  WriteText(parent, "a file where the folder goes");
  Defaults d(parent / "defaults.json");
  d.SetString("k", "v");
  EXPECT_FALSE(d.Flush());
  EXPECT_EQ(d.String("k"), "v");  // kept in memory
  fs::remove(parent);
  d.SetString("k", "v");
  ASSERT_TRUE(d.Flush());
  EXPECT_EQ(Defaults(parent / "defaults.json").String("k"), "v");

  WriteText(dir.path() / "q", "a file again");
  Defaults e(dir.path() / "q" / "defaults.json");
  e.SetString("k", "w");
  EXPECT_FALSE(e.Flush());
  fs::remove(dir.path() / "q");
  ASSERT_TRUE(e.Flush());
  EXPECT_EQ(Defaults(dir.path() / "q" / "defaults.json").String("k"), "w");
}

// A burst of changes is one write, made on the domain's writer thread; the
// thread that made the changes never writes, and closing loses nothing.
TEST(Defaults, ABurstIsOneWriteOnTheWriterThread) {
  testkit::TempDir dir;
  auto file = dir.path() / "defaults.json";
  RecordingWriter rec;
  {
    Defaults d(file, rec.Options());
    for (int i = 1; i <= 100; ++i) d.SetString("SidebarWidth", std::to_string(i));
    d.SetString("Other", "x");
    EXPECT_EQ(rec.Count(), 0u);  // the burst has not ended: nothing written yet
  }
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_NE(rec.threads[0], std::this_thread::get_id());
  Defaults reread(file);
  EXPECT_EQ(reread.String("SidebarWidth"), "100");
  EXPECT_EQ(reread.String("Other"), "x");
}

// Without a flush, a burst is written once it has been quiet for a while, or
// once it has gone on for the longest while.
TEST(Defaults, ABurstIsWrittenWithoutAFlush) {
  struct Case {
    std::string name;
    std::chrono::milliseconds quiet, longest;
  } cases[] = {{"quiet", 5ms, 1h}, {"longest", 1h, 5ms}};
  for (const auto& c : cases) {
    testkit::TempDir dir;
    RecordingWriter rec;
    Defaults d(dir.path() / "defaults.json", rec.Options(c.quiet, c.longest));
    d.SetString("k", c.name);
    ASSERT_TRUE(testkit::WaitUntil([&] { return rec.Count() == 1; }, "the burst was written")) << c.name;
    EXPECT_EQ(Defaults(dir.path() / "defaults.json").String("k"), c.name);
  }
}

// Two processes on one file: each writes the keys it changed into the file
// as it stands, so neither writes back the other's keys with old values.
TEST(Defaults, TwoDomainsOnOneFileKeepEachOthersChanges) {
  testkit::TempDir dir;
  auto file = dir.path() / "defaults.json";
  WriteText(file, R"({"Accounts":[1],"Shared":"old","Gone":true})");
  Defaults demo(file);
  Defaults real(file);
  ASSERT_TRUE(real.SetJson("Accounts", "[1,2]"));
  real.Remove("Gone");
  ASSERT_TRUE(real.Flush());
  demo.SetString("SidebarWidth", "300");
  demo.SetString("Shared", "demo");
  ASSERT_TRUE(demo.Flush());
  Defaults after(file);
  EXPECT_EQ(after.Json("Accounts"), "[1,2]");
  EXPECT_FALSE(after.Has("Gone"));
  EXPECT_EQ(after.String("SidebarWidth"), "300");
  EXPECT_EQ(after.String("Shared"), "demo");
}

// ReadLocked sees the file as another process left it, with this domain's
// unwritten changes on top, and holds the file's lock meanwhile.
TEST(Defaults, ReadLockedSeesTheFileAndHoldsItsLock) {
  testkit::TempDir dir;
  auto file = dir.path() / "defaults.json";
  RecordingWriter rec;
  Defaults mine(file, rec.Options());
  Defaults other(file);
  other.SetString("Accounts", "theirs");
  other.SetString("Both", "theirs");
  ASSERT_TRUE(other.Flush());
  mine.SetString("Both", "mine");
  mine.SetString("Mine", "unwritten");
  bool ran = false;
  mine.ReadLocked([&](const Defaults& current) {
    ran = true;
    EXPECT_EQ(current.String("Accounts"), "theirs");
    EXPECT_EQ(current.String("Both"), "mine");
    EXPECT_EQ(current.String("Mine"), "unwritten");
    int fd = ::open((dir.path() / ".defaults.json.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // another opener cannot take it
    ::close(fd);
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(rec.Count(), 0u);  // reading wrote nothing

  Defaults memory;
  memory.SetString("k", "v");
  EXPECT_TRUE(memory.file().empty());
  EXPECT_TRUE(memory.Flush());
  memory.ReadLocked([](const Defaults& current) { EXPECT_EQ(current.String("k"), "v"); });
}

// What a killed writer left beside the file (mkstemp's ".defaults.json." and
// six letters or digits) goes; the lock file, other domains' files, folders
// and names of other lengths stay, and a domain opened after reads the file.
TEST(Defaults, TheTemporaryFilesOfAKilledWriterAreRemoved) {
  testkit::TempDir dir;
  auto file = dir.path() / "defaults.json";
  WriteText(file, R"({"Kept":"yes"})");
  for (const char* name : {".defaults.json.Ab12Cd", ".defaults.json.x9Y8z7", ".defaults.json.lock",
                           ".defaults.json.Ab12Cd7", ".defaults.json.Ab12", ".other.json.Ab12Cd", "defaults.json.Ab12Cd",
                           ".defaults.json.Ab-2Cd"}) {
    WriteText(dir.path() / name, "{\"half\":");
  }
  fs::create_directories(dir.path() / ".defaults.json.Dir123");
  auto removed = RemoveLeftoverTemporaryFiles(file);
  std::vector<std::string> names;
  for (const auto& p : removed) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".defaults.json.Ab12Cd", ".defaults.json.x9Y8z7"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".defaults.json.Ab-2Cd", ".defaults.json.Ab12", ".defaults.json.Ab12Cd7",
                                            ".defaults.json.Dir123", ".defaults.json.lock", ".other.json.Ab12Cd",
                                            "defaults.json", "defaults.json.Ab12Cd"}));
  EXPECT_EQ(Defaults(file).String("Kept"), "yes");
  // A folder that is not there: nothing to do, nothing made.
  EXPECT_TRUE(RemoveLeftoverTemporaryFiles(dir.path() / "none" / "defaults.json").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "none"));
}

}  // namespace
}  // namespace platform::defaults
