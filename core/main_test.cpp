// The C entry points, driven in-process (VoStart runs once per process, so
// this file holds one test of it) and through the console host.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "core/testutil_test.h"
#include "core/vo.h"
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

TEST(ConsoleHost, OneEnvelopePerLine) {
  core::testing::TempDir dir;
  std::string cmd = std::string("printf '%s\\n' '{\"id\":1,\"method\":\"userAgent\"}' 'garbage' "
                                "'{\"id\":2,\"method\":\"log\",\"params\":{\"text\":\"<hi>\"}}' | ORVANE_CONSOLE_QUIET_MS=2000 ") +
                    ORVANE_CONSOLE_PATH + " " + dir.str();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  ASSERT_EQ(pclose(p), 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"type":"event","event":"state","data":{"state":"loggedOut"}})");
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1],
            R"({"type":"response","id":1,"result":{"userAgent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36"}})");
  EXPECT_EQ(lines[2], R"({"type":"response","id":2,"result":{}})");
  // The app's log line reaches core.log, escaped by the same rules.
  std::ifstream log(dir.path() / "core.log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(R"("source":"app","time":)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("message":"\u003chi\u003e")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("message":"Invalid request")"), std::string::npos) << all;
}

}  // namespace
