/*
 * Checks the command parsers on their own, then a whole DemoDirector against a temporary folder
 * and a FakeEnv. The fixture writes "command", moves the clock by hand and looks at two results:
 * the calls DemoRecorder collected and the text in "done". The expected times follow from the
 * director's constants: a poll every 200 ms, 500 ms for a wait without a number and 1200 ms before
 * "done".
 */
#include "app/shell/demo_director.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "app/shell/demo_commands.h"
#include "platform/mainloop/env.h"
#include "testkit/temp_dir.h"

namespace app::shell {
namespace {

using std::nullopt;
using Lines = std::vector<std::vector<std::string>>;

TEST(DemoCommands, Lines) {
  EXPECT_EQ(ParseCommandFile("select T1\nwait 300\n\nwindow T1"),
            (Lines{{"select", "T1"}, {"wait", "300"}, {"window", "T1"}}));
  // One space after the word is used up and the rest kept, so "find  two words " has the argument
  // " two words " with a space at both ends. The line of three spaces still gives an entry, an
  // empty one, which run() skips.
  EXPECT_EQ(ParseCommandFile("  find  two words \nendfind\n   \nsize 800 600"),
            (Lines{{"find", " two words "}, {"endfind"}, {}, {"size", "800 600"}}));
  EXPECT_EQ(ParseCommandFile("find \n"), (Lines{{"find"}}));
  EXPECT_TRUE(ParseCommandFile("").empty());
  EXPECT_TRUE(ParseCommandFile("\n\n").empty());
}

TEST(DemoCommands, Values) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(TwoValues("800 600"), (Pair{"800", "600"}));
  EXPECT_EQ(TwoValues("  T1   U1 "), (Pair{"T1", "U1"}));
  EXPECT_EQ(TwoValues("800"), nullopt);
  EXPECT_EQ(TwoValues("T1 U1 X"), nullopt);

  // "1 " and "1,5" fail because parsing stops before the end of the text, " 1" because of its
  // leading space.
  struct P {
    const char* text;
    std::optional<double> want;
  } points[] = {{"340", 340}, {"12.5", 12.5}, {"-3e2", -300}, {"+1", 1}, {" 1", nullopt},
                {"1 ", nullopt}, {"1,5", nullopt}, {"", nullopt}, {"x", nullopt}};
  for (const auto& p : points) EXPECT_EQ(ParsePoints(p.text), p.want) << p.text;

  // "+-5" is refused because only one sign is taken off. The last two rows are the largest 64-bit
  // value and one past it.
  struct M {
    const char* text;
    std::optional<int64_t> want;
  } millis[] = {{"300", 300},       {"+300", 300},     {"-5", -5},      {"0", 0},
                {"", nullopt},      {"+", nullopt},    {"+-5", nullopt}, {"1.5", nullopt},
                {" 1", nullopt},    {"abc", nullopt},  {"9223372036854775807", std::numeric_limits<int64_t>::max()},
                {"9223372036854775808", nullopt}};
  for (const auto& m : millis) EXPECT_EQ(ParseMilliseconds(m.text), m.want) << m.text;

  // Each name picks its own filter (the filters' raw values are not in menu order).
  using F = model::ConversationFilter;
  // Only the title is lower-cased, not the argument, so "Unread" finds nothing; "group" fails
  // because the whole title has to match.
  struct N {
    const char* text;
    std::optional<F> want;
  } names[] = {{"all", F::all},           {"unread", F::unread},           {"messages", F::messages},
               {"groups", F::groups},     {"marketplace", F::marketplace}, {"requests", F::requests},
               {"Unread", nullopt},       {"", nullopt},                   {"group", nullopt},
               {" all", nullopt}};
  for (const auto& n : names) EXPECT_EQ(FilterNamed(n.text), n.want) << n.text;
}

// Writes the calls down as text, so one comparison covers their order and arguments. Coordinates
// are cut to whole numbers, so a fraction would not show.
struct DemoRecorder : DemoTarget {
  std::vector<std::string> calls;
  void setAppearance(bool dark) override { calls.push_back(dark ? "appearance dark" : "appearance light"); }
  void setWindowSize(double w, double h) override {
    calls.push_back("size " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
  }
  void moveSidebar(double p) override { calls.push_back("sidebar " + std::to_string(int(p))); }
  void selectChat(const std::string& id) override { calls.push_back("select " + id); }
  // Records the enum's raw value, not the menu position: unread is second in the menu but appears
  // as "filter 5".
  void showFilter(model::ConversationFilter f) override { calls.push_back("filter " + std::to_string(static_cast<int>(f))); }
  void emitTyping(const std::string& t, const std::string& s, bool on) override {
    calls.push_back(std::string(on ? "typing " : "stoptyping ") + t + " " + s);
  }
  void find(const std::string& text) override { calls.push_back("find " + text); }
  void endFind() override { calls.push_back("endfind"); }
  void tapback(const std::string& id) override { calls.push_back("tapback " + id); }
  void toggleEdits(const std::string& id) override { calls.push_back("edits " + id); }
  void openChatWindow(const std::string& id) override { calls.push_back("window " + id); }
  void popUpAccountMenu(double x) override { calls.push_back("accountmenu " + std::to_string(int(x))); }
  void closeWindows() override { calls.push_back("closewindows"); }
  void presentMembers() override { calls.push_back("members"); }
  void showIncomingCall(const std::string& id) override { calls.push_back("call " + id); }
  void activate() override { calls.push_back("activate"); }
};

using namespace std::chrono_literals;

class DemoDirectorTest : public ::testing::Test {
 protected:
  DemoDirectorTest()
      : director_(env_, {dir_.path(), &target_, {}}) {}

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // clock moves on.
  void Write(const std::string& text) { std::ofstream(dir_.path() / "command", std::ios::binary) << text; }
  std::string DoneText() const {
    // A missing file reads as an empty string, which Done() takes as not done.
    std::ifstream in(dir_.path() / "done", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Done() const { return DoneText() == "ok"; }
  // Moves time in 10 ms steps until "done" holds "ok"; the time it took.
  std::chrono::milliseconds UntilDone(std::chrono::milliseconds limit = 20s) {
    // Returns the limit if "done" never comes, and 0 if it already holds "ok", so an old "ok" has
    // to be removed before measuring.
    auto start = env_.elapsed();
    while (!Done() && env_.elapsed() - start < limit) env_.advance(10ms);
    return env_.elapsed() - start;
  }

  testkit::TempDir dir_;
  DemoRecorder target_;
  platform::mainloop::FakeEnv env_;
  // Declared last: it is built after the folder, target and env it is given, and destroyed before
  // them, which its destructor needs to cancel its timer.
  DemoDirector director_;
};

TEST_F(DemoDirectorTest, RunsAFileThenWritesDone) {
  director_.start();
  Write("select T1\nwait 300\nwindow T1\n");
  // One millisecond short of the first poll.
  env_.advance(199ms);
  EXPECT_TRUE(target_.calls.empty());
  env_.advance(1ms);  // the poll picks the file up and deletes it
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "command"));
  // The spawned sequence has run up to its first pause by now, so the first command has already
  // reached the target.
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"select T1"}));
  // The wait began at 200 ms and ends at 500, so at 499 "window" is still held back.
  env_.advance(299ms);
  EXPECT_EQ(target_.calls.size(), 1u);
  env_.advance(1ms);
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"select T1", "window T1"}));
  // The closing pause runs from 500 to 1700 ms; this stops at 1699.
  env_.advance(1199ms);
  EXPECT_FALSE(Done());
  env_.advance(1ms);
  EXPECT_TRUE(Done());
}

TEST_F(DemoDirectorTest, EmptyFileStillEndsWithDone) {
  // Leaves text other than "ok", so Done() stays false until the director replaces the file.
  std::ofstream(dir_.path() / "done") << "stale result";
  director_.start();
  Write("");
  env_.advance(200ms);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "command"));
  EXPECT_EQ(UntilDone(), 1200ms);  // "done" was replaced after the pause
  EXPECT_EQ(DoneText(), "ok");
}

TEST_F(DemoDirectorTest, UnknownCommandIsLoggedAndTheRestRuns) {
  director_.start();
  Write("hello there\nappearance Dark\nappearance dark\n");
  env_.advance(200ms);
  // Only the command word is logged, not its argument "there".
  EXPECT_EQ(env_.logged(), (std::vector<std::string>{"Demo: unknown command hello"}));
  EXPECT_EQ(target_.calls, (std::vector<std::string>{"appearance light", "appearance dark"}));
}

// A director that goes away in the middle of a sequence ends it there: no
// later command reaches the target, no "done" is written, and the sequence's
// coroutines are freed (the AddressSanitizer build's leak check sees them).
TEST_F(DemoDirectorTest, DestroyedMidSequenceEndsIt) {
  // The two texts catch the sequence in different pauses: the first in its wait of 300 ms, the
  // second in the closing 1200 ms.
  for (const char* text : {"select T1\nwait 300\nwindow T1\n", "select T1\n"}) {
    std::filesystem::remove(dir_.path() / "done");
    DemoRecorder target;
    {
      // The fixture's own director is not started in this test, so this one alone reads the
      // folder.
      DemoDirector director(env_, {dir_.path(), &target, {}});
      director.start();
      Write(text);
      env_.advance(200ms);
      EXPECT_EQ(target.calls, (std::vector<std::string>{"select T1"})) << text;
    }
    // Three seconds is well past the 1500 ms that the longer text would still need, so a surviving
    // sequence would show itself.
    EXPECT_EQ(UntilDone(3s), 3s) << text;
    EXPECT_EQ(target.calls, (std::vector<std::string>{"select T1"})) << text;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "done")) << text;
  }
}

// Each line alone: what it asks of the target and how long the file takes
// from pick-up to "done" (the pauses plus the final 1.2 s).
TEST_F(DemoDirectorTest, CommandTable) {
  // The time is 1200 ms plus the line's own wait: "wait" and "wait soon" fall back to 500 and take
  // 1700, while "wait -50" is raised to 0 and takes 1200. A bad size, sidebar or filter asks
  // nothing of the target, but a bad accountmenu position falls back to 340.
  struct Case {
    const char* line;
    std::vector<std::string> calls;
    std::chrono::milliseconds took;
  } cases[] = {
      {"size 800", {}, 1200ms},
      {"size 800 600", {"size 800x600"}, 1200ms},
      {"size 800 six", {}, 1200ms},
      {"sidebar 280", {"sidebar 280"}, 1200ms},
      {"sidebar wide", {}, 1200ms},
      {"filter Unread", {}, 1200ms},
      {"filter unread", {"filter 5"}, 1200ms},
      {"typing T1 U1 X", {}, 1200ms},
      {"typing T1 U1", {"typing T1 U1"}, 1200ms},
      {"stoptyping T1 U1", {"stoptyping T1 U1"}, 1200ms},
      {"find two words", {"find two words"}, 1200ms},
      {"accountmenu", {"accountmenu 340"}, 1200ms},
      {"accountmenu 120", {"accountmenu 120"}, 1200ms},
      {"accountmenu x", {"accountmenu 340"}, 1200ms},
      {"wait", {}, 1700ms},
      {"wait soon", {}, 1700ms},
      {"wait 300", {}, 1500ms},
      {"wait 0", {}, 1200ms},
      {"wait -50", {}, 1200ms},
      {"Select T1", {}, 1200ms},  // words are case-sensitive
  };
  director_.start();
  for (const auto& c : cases) {
    target_.calls.clear();
    // Otherwise the "ok" of the case before would make UntilDone() return 0.
    std::filesystem::remove(dir_.path() / "done");
    Write(c.line);
    // Line up with the poll: the file is picked up at the next 200 ms tick.
    while (std::filesystem::exists(dir_.path() / "command")) env_.advance(10ms);
    // No line here has a call after a pause, so whatever it asks for is recorded by the time the
    // file is gone.
    EXPECT_EQ(target_.calls, c.calls) << c.line;
    EXPECT_EQ(UntilDone(), c.took) << c.line;
  }
}

TEST_F(DemoDirectorTest, NothingWithoutAFolder) {
  DemoDirector idle(env_, {std::nullopt, &target_, {}});
  idle.start();
  Write("select T1");
  // Long enough for five polls. The fixture's director is not started either, so the file must
  // still be there.
  env_.advance(1s);
  EXPECT_TRUE(target_.calls.empty());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "command"));
}

}  // namespace
}  // namespace app::shell
