/*
 * Checks the logger by what comes out of it: lines kept in memory, writes recorded by a test sink,
 * records passed to hooks, and real files in the temp directory. Content tests search the JSON
 * text itself, while hold tests compare how lines were grouped, with Messages reducing each write
 * to its message texts. File tests put the process id in their directory name and remove the
 * directory at the end. Expected sizes come from a sample line or the library's constants, so they
 * follow a change of either.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/log/file.h"

using namespace platform;
using namespace platform::log;

namespace {

// Fields come out in a fixed order: level, the logger's own fields, the call's fields as passed,
// then time and message. Trace is below kDebug, so only two of the three calls give a line.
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
  // Escaping turns one '<' into six bytes, so five cut values take at most 5 * 6 times the limit.
  // accents needs no escaping, and the room it leaves covers keys and notes.
  EXPECT_LT(line.size(), 5 * 6 * kMaxFieldBytes);
  // The note starts with a UTF-8 ellipsis and counts source bytes, before escaping. body is two
  // bytes longer than huge through its brackets, so its count differs and its note is not among
  // the three.
  const std::string note = "\xE2\x80\xA6[cut, " + std::to_string(huge.size() - kMaxFieldBytes) + " bytes]";
  size_t notes = 0;
  for (size_t at = line.find(note); at != std::string::npos; at = line.find(note, at + 1)) ++notes;
  EXPECT_EQ(notes, 3u) << "method, error and message";
  EXPECT_NE(line.find("\"body\":\"["), std::string::npos) << "a cut raw value becomes a string";
  // accents is kMaxFieldBytes + 5 bytes long. The limit falls inside the two-byte character, so
  // the text ends one byte earlier and 6 bytes go: 2 of the character and 4 of "tail".
  EXPECT_NE(line.find(std::string(kMaxFieldBytes - 1, 'a') + "\xE2\x80\xA6[cut, 6 bytes]\""), std::string::npos);
  EXPECT_NE(line.find("\"short\":\"kept\""), std::string::npos);
}

TEST(Log, HooksSeeRecordsOfDerivedLoggersAddedLater) {
  Logger root(nullptr, Level::kDebug);  // discards lines
  std::vector<std::string> seen;
  // Set on root, the hook must also run for child, even though the sink is null. It gets the
  // message as the caller gave it, unescaped.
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
    // The block ends this logger before the file is opened again, so the second open meets
    // existing content and has to append.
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
  // A missing parent directory is not created: opening fails and the result tests false.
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
    // tzset makes the C library read TZ, so the variable has to be set first. The cases cover a
    // zero offset written as Z, both signs and half hours: 22:13:20 in UTC is 18:43:20 at -03:30.
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(FormatTime(c.seconds), c.want) << c.zone << " " << c.seconds;
  }
  // Without this the last case's zone would stay in force for later tests of the process.
  unsetenv("TZ");
  tzset();
}

TEST(Log, RecordsBelowTheLevelReachNeitherLinesNorHooks) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, Level::kInfo);
  std::vector<std::string> seen;
  log.AddHook([&](const Record& r) {
    std::string s(r.message);
    // Field values reach the hook already encoded as JSON, so the string appears in quotes while
    // the number and the bool stand bare.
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

// Keeps every write as it came, so a test sees how lines were grouped.
class WriteSink : public Sink {
 public:
  void Write(std::string_view lines) override {
    // One case logs from a second thread, so the list is locked.
    std::lock_guard lock(mu_);
    writes_.emplace_back(lines);
  }
  std::vector<std::string> Writes() const {
    // The copy is made under the lock, so a test can then look through it without one.
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Each write as the messages of its lines, joined by spaces.
std::vector<std::string> Messages(const std::vector<std::string>& writes) {
  std::vector<std::string> out;
  // Relies on message being the last key of a line and on test messages without quotes. A write
  // with no match still gives an empty string, so there is one entry per write.
  static const std::regex message(R"re("message":"([^"]*)"\}\n)re");
  for (const std::string& w : writes) {
    std::string joined;
    for (std::sregex_iterator it(w.begin(), w.end(), message), end; it != end; ++it) {
      if (!joined.empty()) joined += ' ';
      joined += (*it)[1].str();
    }
    out.push_back(joined);
  }
  return out;
}

TEST(Log, HeldLinesAreWrittenTogetherInOrder) {
  struct Case {
    const char* name;
    // Logs through `log` (and `other`, a logger of another sink); checks what
    // must already be written on the way.
    std::function<void(const Logger& log, const Logger& other, const WriteSink& sink)> run;
    std::vector<std::string> want;  // the sink's writes, as messages
  };
  const std::vector<Case> cases = {
      {"without a hold every line is a write",
       [](const Logger& log, const Logger&, const WriteSink&) {
         log.Debug("a");
         log.Info("b");
       },
       {"a", "b"}},
      {"held lines in order, written when the hold ends",
       [](const Logger& log, const Logger&, const WriteSink& sink) {
         // The destructor at the end of the lambda writes the lines, so the check before it must
         // still find nothing.
         Hold hold(log);
         log.Debug("a");
         log.Info("b");
         log.With({Str("component", "x")}).Debug("c");
         EXPECT_TRUE(sink.Writes().empty());
       },
       {"a b c"}},
      {"a warn or error writes what is held, then itself, at once",
       [](const Logger& log, const Logger&, const WriteSink& sink) {
         // A warning empties the hold without ending it: b is held again and goes out with e, and
         // c waits for the closing brace. That makes three writes, two of them by the last check.
         Hold hold(log);
         log.Debug("a");
         log.Warn("w");
         EXPECT_EQ(Messages(sink.Writes()), (std::vector<std::string>{"a w"}));
         log.Debug("b");
         log.Error("e");
         log.Info("c");
         EXPECT_EQ(sink.Writes().size(), 2u);
       },
       {"a w", "b e", "c"}},
      {"a nested hold of the same sink joins the open one",
       [](const Logger& log, const Logger&, const WriteSink& sink) {
         Hold outer(log);
         log.Debug("a");
         {
           // This hold is on a derived logger with the same sink. Its end must write nothing,
           // since the outer hold is still open.
           Hold inner(log.WithComponent("x"));
           log.Debug("b");
         }
         EXPECT_TRUE(sink.Writes().empty());
         log.Debug("c");
       },
       {"a b c"}},
      {"another sink's lines are not held",
       [](const Logger& log, const Logger& other, const WriteSink& sink) {
         Hold hold(log);
         log.Debug("a");
         other.Debug("elsewhere");
         EXPECT_TRUE(sink.Writes().empty());
       },
       {"a"}},
      {"another thread's lines are written at once",
       [](const Logger& log, const Logger&, const WriteSink& sink) {
         Hold hold(log);
         log.Debug("a");
         // A hold covers only the thread that made it, so t overtakes the earlier a. The join
         // makes sure its write is there before the check.
         std::thread t([&] { log.Debug("t"); });
         t.join();
         EXPECT_EQ(Messages(sink.Writes()), (std::vector<std::string>{"t"}));
         log.Debug("b");
       },
       {"t", "a b"}},
      {"a hold on another thread holds only that thread's lines",
       [](const Logger& log, const Logger&, const WriteSink& sink) {
         std::thread t([&] {
           Hold hold(log);
           log.Debug("t1");
           log.Debug("t2");
         });
         t.join();
         log.Debug("a");  // written at once: the hold was the other thread's
         EXPECT_EQ(Messages(sink.Writes()), (std::vector<std::string>{"t1 t2", "a"}));
       },
       {"t1 t2", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<WriteSink>();
    Logger log(sink, Level::kDebug);
    Logger other(std::make_shared<WriteSink>(), Level::kDebug);
    std::vector<std::string> seen;
    // seen has no lock: a case that logs from a second thread joins it before this thread logs
    // again.
    log.AddHook([&](const Record& r) { seen.emplace_back(r.message); });
    c.run(log, other, *sink);
    EXPECT_EQ(Messages(sink->Writes()), c.want);
    // Every line as its own write, and hooks saw each record when it was made.
    std::string all;
    for (const std::string& w : sink->Writes()) all += w;
    // One line feed per record: the count would differ if holding lost, doubled or merged lines.
    EXPECT_EQ(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')), seen.size());
  }
}

TEST(Log, HeldTextIsWrittenWhenItReachesTheBound) {
  auto sink = std::make_shared<WriteSink>();
  Logger log(sink, Level::kDebug);
  const std::string filler(1000, 'f');
  auto name = [](size_t i) {  // all of one width, so all lines are too
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04zu", i);
    return std::string(buf);
  };
  log.Info(name(0), {Str("filler", filler)});
  const size_t line = sink->Writes().at(0).size();
  const size_t per_write = (kHoldBytes + line - 1) / line;  // the record that reaches the bound goes with it
  // Two full writes and three lines over, which stay held until the scope closes. This needs a
  // bound of more than three lines.
  const size_t total = 2 * per_write + 3;
  {
    Hold hold(log);
    for (size_t i = 1; i <= total; ++i) {
      log.Info(name(i), {Str("filler", filler)});
      // The 1 is the sample line written before the hold. The division steps up exactly at the
      // record that fills a write.
      EXPECT_EQ(sink->Writes().size(), 1 + i / per_write) << i;
    }
  }
  auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[1].size(), per_write * line);
  EXPECT_EQ(writes[2].size(), per_write * line);
  EXPECT_EQ(writes[3].size(), 3 * line);
  std::string want;
  for (size_t i = 1; i <= total; ++i) want += (want.empty() ? "" : " ") + name(i);
  // Joined into one string, the three writes give a single entry, so order is checked across their
  // boundaries too.
  auto messages = Messages({writes[1] + writes[2] + writes[3]});
  EXPECT_EQ(messages.at(0), want);
}

// The lines of a file, each checked to be one whole record.
std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // A record torn by the change of files or by another thread would lack its start or its end.
    EXPECT_TRUE(line.starts_with(R"({"level":")") && line.ends_with("}")) << line;
    out.push_back(line);
  }
  return out;
}

TEST(Log, FileIsBegunAnewPastTheRotationSize) {
  auto dir = std::filesystem::temp_directory_path() / ("logrotate-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "core.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  const std::string filler(100, 'x');
  size_t line = 0;  // the size of one record, all being the same size
  {
    auto probe = std::make_shared<MemorySink>();
    // The message is four characters wide, like the names made below from one thread digit and
    // three line digits.
    Logger(probe).Info("0000", {Str("f", filler)});
    line = probe->Lines().at(0).size();  // with its line feed
  }
  // Room for a little over half of the lines: exactly one new file is begun.
  const uint64_t limit = line * kThreads * kLines * 6 / 10;
  {
    // Of 1000 lines the limit is worth 600. The first file takes those and the other 400 stay
    // under the limit in the second, so no further change of files replaces core.log.1.
    auto log = OpenLogFile(path.string(), Level::kDebug, limit);
    ASSERT_TRUE(log);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          char name[8];
          std::snprintf(name, sizeof name, "%d%03d", t, i);
          log->Info(name, {Str("f", filler)});
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  auto older = FileLines(dir / "core.log.1");
  auto newer = FileLines(path);
  // No record is lost or split, the older file stops at the first record past the size.
  EXPECT_EQ(older.size() + newer.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(older.size() * line, (limit + line - 1) / line * line);
  for (const auto& p : {path, dir / "core.log.1"}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // A reopened file counts what it holds: the next record past the size begins another.
  {
    // The limit equals what the file already holds, so a new file is begun only if the count
    // starts from the file's size and not from zero.
    auto log = OpenLogFile(path.string(), Level::kDebug, newer.size() * line);
    ASSERT_TRUE(log);
    log->Info("last");
  }
  // The file just set aside has replaced the earlier core.log.1: 400 lines where there were 600.
  EXPECT_EQ(FileLines(dir / "core.log.1").size(), newer.size());
  auto last = FileLines(path);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("\"message\":\"last\""), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Log, LogFileKeepsLinesFromItsLevelUpWhileHooksSeeDebug) {
  auto dir = std::filesystem::temp_directory_path() / ("loglevel-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "core.log";
  struct Case {
    Level fileLevel;
    std::vector<std::string> lines;  // messages in the file
  };
  const Case cases[] = {
      {Level::kInfo, {"info", "held info", "warn"}},
      {Level::kDebug, {"debug", "info", "held debug", "held info", "warn"}},
  };
  for (const Case& k : cases) {
    std::filesystem::remove(path);
    // The level given here limits the file alone, so with kInfo the hook must still see debug
    // records. A size of 0 must not cause rotation, as the expected lines are all read from one
    // file.
    auto log = OpenLogFile(path.string(), k.fileLevel, 0);
    ASSERT_TRUE(log);
    std::vector<std::string> seen;
    Logger child = log->With({Str("component", "parlox")});
    // The hook is added after child was derived, yet child's records must reach it, so a derived
    // logger cannot work from a copy of the hooks made in With.
    log->AddHook([&](const Record& r) { seen.emplace_back(r.message); });
    child.Trace("trace");
    child.Debug("debug");
    log->Info("info");
    {
      Hold hold(*log);  // lines written together are sorted out one by one
      child.Debug("held debug");
      log->Info("held info");
    }
    log->Warn("warn");
    EXPECT_EQ(seen, (std::vector<std::string>{"debug", "info", "held debug", "held info", "warn"}));
    std::vector<std::string> messages;
    for (const auto& line : FileLines(path)) {
      // 11 is the length of the searched text, so at is the first character of the message, which
      // runs to the next quote.
      auto at = line.find("\"message\":\"") + 11;
      messages.push_back(line.substr(at, line.find('"', at) - at));
    }
    EXPECT_EQ(messages, k.lines);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
