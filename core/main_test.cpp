// The C entry points, driven in-process (VoStart runs once per process, so
// this file holds one test of it) and through the console host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <string>
#include <utility>

#include "core/testutil_test.h"
#include "core/vo.h"
#include "platform/loader/loader.h"
#include "testkit/deadline.h"
#include "testkit/wait.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_texts;

void Collect(const char* json) {
  std::lock_guard lock(g_mu);
  g_texts.emplace_back(json);
  g_cv.notify_all();
}

TEST(Entry, RequestsBeforeStartAreAnsweredAfterTheFirstStateEvent) {
  core::testing::TempDir dir, other;
  VoRequest(R"({"id":1,"method":"userAgent"})");
  VoRequest(R"({"id":2,"method":"nope"})");
  VoStart(dir.str().c_str(), Collect);
  VoStart(other.str().c_str(), Collect);  // ignored: the core starts once
  std::unique_lock lock(g_mu);
  ASSERT_TRUE(g_cv.wait_for(lock, testkit::kWaitDeadline, [] { return g_texts.size() >= 3; }));
  EXPECT_EQ(g_texts[0], R"({"type":"event","event":"state","data":{"state":"loggedOut"}})");
  std::vector<std::string> rest(g_texts.begin() + 1, g_texts.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_TRUE(rest[0].starts_with(R"({"type":"response","id":1,"result":{"userAgent":)")) << rest[0];
  EXPECT_EQ(rest[1], R"({"type":"response","id":2,"error":"unknown method \"nope\""})");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "core.log"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "media"));
  EXPECT_FALSE(std::filesystem::exists(other.path() / "app.db"));
}

// Runs the console host on `input` (a file) and gives its output lines and exit status.
std::pair<std::vector<std::string>, int> RunConsole(const std::filesystem::path& dataDir,
                                                    const std::filesystem::path& input) {
  std::string cmd = (platform::loader::ProgramDirectory() / ORVANE_CONSOLE_PATH).string() + " " + dataDir.string() + " < " + input.string();
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  if (p == nullptr) return {lines, -1};
  std::string line;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
    } else {
      lines.push_back(std::move(line));
      line.clear();
    }
  }
  return {lines, pclose(p)};
}

// Every line is one request and every request that gets a response is
// answered before the host exits: a line of 50 MB, params nested too deep,
// and lines that get no response at all among them.
TEST(ConsoleHost, AnswersEveryRequestOfTheInput) {
  core::testing::TempDir dir;
  const auto input = dir.path() / "input";
  {
    std::ofstream in(input);
    in << R"({"id":1,"method":"userAgent"})" << "\n";
    in << "garbage\n";
    in << R"({"id":2,"method":"log","params":{"text":"<hi>"}})" << "\n";
    in << R"({"id":3,"method":"userAgent","params":{"pad":")" << std::string(50'000'000, 'p') << R"("}})" << "\n";
    in << R"({"id":"4","method":"userAgent"})" << "\n";
    in << R"({"id":5,"method":"log","params":)" << std::string(5000, '[') << std::string(5000, ']') << "}\n";
  }
  auto [lines, status] = RunConsole(dir.path() / "data", input);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"type":"event","event":"state","data":{"state":"loggedOut"}})");
  std::sort(lines.begin() + 1, lines.end());
  const std::string agent =
      R"("userAgent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36"}})";
  EXPECT_EQ(lines[1], R"({"type":"response","id":1,"result":{)" + agent);
  EXPECT_EQ(lines[2], R"({"type":"response","id":2,"result":{}})");
  EXPECT_EQ(lines[3], R"({"type":"response","id":3,"result":{)" + agent);
  EXPECT_EQ(lines[4], R"({"type":"response","id":5,"error":"invalid request: json: exceeded max depth"})");
  // The app's log line reaches core.log, escaped by the same rules.
  std::ifstream log(dir.path() / "data" / "core.log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(R"("source":"app","time":)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("message":"\u003chi\u003e")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("message":"Invalid request")"), std::string::npos) << all;
}

// A host that exits while a login is setting up its HTTP client exits
// cleanly: the core is stopped before the libraries clean up. The moment of
// the exit varies from run to run. The exit waits for the login's loading of
// the CA certificates (about a second under AddressSanitizer); a host still
// there after the deadline hangs, is killed (status 137) and ends the test.
TEST(Entry, AHostThatExitsDuringALoginExitsCleanly) {
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(testkit::kWaitDeadline);
  for (int delay : {0, 0, 5, 10, 10, 20, 20, 30, 40, 50, 60, 70}) {
    core::testing::TempDir dir;
    std::string cmd = "timeout -s KILL " + std::to_string(limit.count()) + " " +
                      (platform::loader::ProgramDirectory() / ORVANE_EXIT_HOST_PATH).string() + " " + dir.str() + " " +
                      std::to_string(delay) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    for (int c; (c = std::fgetc(p)) != EOF;) out.push_back(static_cast<char>(c));
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << "after " << delay << " ms (a crash): " << out;
    ASSERT_NE(WEXITSTATUS(status), 137) << "after " << delay << " ms, still running after " << limit.count()
                                        << " s: " << out;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "after " << delay << " ms: " << out;
  }
}

}  // namespace
