#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace platform;
using namespace platform::log;

namespace {

TEST(Log, LineFormatAndFieldOrder) {
  auto sink = std::make_shared<MemorySink>();
  Logger root(sink, Level::kDebug);
  Logger child = root.With({Str("component", "parlox")});
  child.Warn("Request failed", {Err(Error("boom <x>")), Str("method", "threads.list"), Int("attempt", 3)});
  root.Info("", {Bool("ok", true)});
  root.Trace("hidden");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex first(
      R"re(\{"level":"warn","component":"parlox","error":"boom \\u003cx\\u003e","method":"threads.list","attempt":3,"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","message":"Request failed"\}\n)re");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  // An empty message is left out.
  EXPECT_EQ(lines[1].find("\"message\""), std::string::npos) << lines[1];
}

TEST(Log, LongValuesAreCutAndSaySo) {
  auto sink = std::make_shared<MemorySink>();
  Logger root(sink, Level::kDebug);
  const std::string huge(50 * 1024 * 1024, '<');  // escaping would make 300 MB of it
  // A two-byte character straddling the cut is not split.
  const std::string accents = std::string(kMaxFieldBytes - 1, 'a') + "\xC3\xA9" + "tail";
  root.Error(huge, {Str("method", huge), Err(Error(huge)), RawJSON("body", "[" + huge + "]"), Str("accents", accents),
                    Str("short", "kept")});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_LT(line.size(), 5 * 6 * kMaxFieldBytes);
  const std::string note = "\xE2\x80\xA6[cut, " + std::to_string(huge.size() - kMaxFieldBytes) + " bytes]";
  size_t notes = 0;
  for (size_t at = line.find(note); at != std::string::npos; at = line.find(note, at + 1)) ++notes;
  EXPECT_EQ(notes, 3u) << "method, error and message";
  EXPECT_NE(line.find("\"body\":\"["), std::string::npos) << "a cut raw value becomes a string";
  EXPECT_NE(line.find(std::string(kMaxFieldBytes - 1, 'a') + "\xE2\x80\xA6[cut, 6 bytes]\""), std::string::npos);
  EXPECT_NE(line.find("\"short\":\"kept\""), std::string::npos);
}

TEST(Log, HooksSeeRecordsOfDerivedLoggersAddedLater) {
  Logger root(nullptr, Level::kDebug);  // discards lines
  std::vector<std::string> seen;
  root.AddHook([&](const Record& r) { seen.push_back(std::string(LevelName(r.level)) + ":" + std::string(r.message)); });
  Logger child = root.With({Str("component", "kolvanic")});
  child.Debug("<notification type=\"x\"/>");
  root.Error("top");
  EXPECT_EQ(seen, (std::vector<std::string>{"debug:<notification type=\"x\"/>", "error:top"}));
}

TEST(Log, FileIsAppendedWithOwnerOnlyMode) {
  auto dir = std::filesystem::temp_directory_path() / ("logtest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "core.log").string();
  {
    auto l = Logger::OpenFile(path);
    ASSERT_TRUE(l);
    l->Info("one");
  }
  {
    auto l = Logger::OpenFile(path);
    ASSERT_TRUE(l);
    l->Info("two");
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_NE(a.find("\"message\":\"one\""), std::string::npos);
  EXPECT_NE(b.find("\"message\":\"two\""), std::string::npos);
  EXPECT_FALSE(Logger::OpenFile((dir / "missing" / "x.log").string()));
  std::filesystem::remove_all(dir);
}

TEST(Log, TimeIsRFC3339WithZoneOffset) {
  struct Case {
    const char* zone;
    int64_t seconds;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"Europe/Budapest", 0, "1970-01-01T01:00:00+01:00"},
      {"UTC", 1'700'000'000, "2023-11-14T22:13:20Z"},
      {"America/New_York", 1'700'000'000, "2023-11-14T17:13:20-05:00"},
      {"America/St_Johns", 1'700'000'000, "2023-11-14T18:43:20-03:30"},
      {"Asia/Kolkata", 0, "1970-01-01T05:30:00+05:30"},
      {"UTC", 253'402'300'799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(FormatTime(c.seconds), c.want) << c.zone << " " << c.seconds;
  }
  unsetenv("TZ");
  tzset();
}

TEST(Log, RecordsBelowTheLevelReachNeitherLinesNorHooks) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, Level::kInfo);
  std::vector<std::string> seen;
  log.AddHook([&](const Record& r) {
    std::string s(r.message);
    for (const Field& f : *r.fields) s += " " + f.key + "=" + f.json;
    seen.push_back(s);
  });
  log.Debug("quiet", {Str("k", "v")});
  log.LogFields(Level::kTrace, "quieter", {Int("n", 1)});
  // Records at the level arrive, through both entry points, with the call's fields.
  log.Info("loud", {Str("k", "v"), Int("n", 2)});
  log.LogFields(Level::kWarn, "louder", {Bool("b", true)});
  EXPECT_EQ(seen, (std::vector<std::string>{"loud k=\"v\" n=2", "louder b=true"}));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"message\":\"loud\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"message\":\"louder\""), std::string::npos);
}

}  // namespace
