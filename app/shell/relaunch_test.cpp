/*
 * Checks the flag and the quit callback in process, and a successful exec in a forked child,
 * because it replaces the process that calls it. The child's output goes to a file that the parent
 * reads after waiting for the exit.
 */
#include "app/shell/relaunch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testkit/temp_dir.h"

namespace app::shell {
namespace {

TEST(Relauncher, QuitsFirstThenRunsTheProgramWithTheSameArguments) {
  testkit::TempDir dir;
  int quits = 0;
  Relauncher none({"x"}, [&] { ++quits; });
  EXPECT_TRUE(none.execIfRequested());  // nothing requested: returns at once
  none.request();
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(none.requested());
  EXPECT_FALSE(Relauncher::SelfExecutable().empty());

  // Arguments reach the new program one by one, never through a shell.
  const std::string out = dir.str() + "/out";
  // printf reuses its format for each remaining argument, so each lands on its own line. A shell
  // would have altered the quotes and run the command substitution, creating the "pwned" file.
  const std::vector<std::string> args = {"printf", "%s\\n", "a b", "$(touch " + dir.str() + "/pwned)", "'\";x", out};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* f = freopen(out.c_str(), "w", stdout);
    if (!f) _exit(3);
    (void)Relauncher::Exec("/usr/bin/printf", args);
    _exit(4);  // only when exec failed
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"a b", "$(touch " + dir.str() + "/pwned)", "'\";x", out}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));

  // Can run in the test process itself: the path does not exist, so Exec returns with an error.
  auto failed = Relauncher::Exec(dir.str() + "/missing", {"missing"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace app::shell
