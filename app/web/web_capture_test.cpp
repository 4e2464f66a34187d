// The capture's file side without a web view: entries become lines of
// capture/capture.jsonl (a 0700 folder, a 0600 file) in arrival order, a
// later capture continues the file, bodies that are not objects are
// dropped, and a release build writes nothing. Destroying a capture writes
// what it queued, so the file is complete once it is gone.
#include "app/web/web_capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testkit/file_modes.h"
#include "testkit/temp_dir.h"

namespace app::web {
namespace {

std::vector<std::string> LinesOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct WebCaptureFileTest : ::testing::Test {
  void SetUp() override {
    if (!kDeveloperBuild) GTEST_SKIP() << "page capture exists in developer builds only";
  }
  testkit::TempDir account{"orvane-capture"};
};

TEST_F(WebCaptureFileTest, TheFirstEntryMakesAPrivateFolderAndFileAndALaterCaptureContinuesIt) {
  {
    WebCapture capture(account.path());
    EXPECT_EQ(capture.captureFile(), account.path() / "capture" / "capture.jsonl");
    capture.receive(R"({"kind":"page","seq":1})");
  }
  EXPECT_EQ(testkit::NotOwnerOnly(account.path() / "capture"), std::vector<std::string>{});
  {
    WebCapture again(account.path());  // the next run's, or the next web view's
    again.receive(R"({"kind":"page","seq":1,"frame":"x"})");
  }
  EXPECT_EQ(LinesOf(account.path() / "capture" / "capture.jsonl"),
            (std::vector<std::string>{R"({"kind":"page","seq":1})", R"({"kind":"page","seq":1,"frame":"x"})"}));
}

TEST_F(WebCaptureFileTest, OnlyObjectsAreWritten) {
  struct Case {
    const char* body;
    bool written;
  };
  const Case cases[] = {
      {R"("a plain text")", false}, {"42", false},   {"null", false},         {R"(["kind","page"])", false},
      {"", false},                  {"{}", true},    {R"( {"kind":"ws"})", true},
  };
  {
    WebCapture capture(account.path());
    for (const auto& c : cases) capture.receive(c.body);
  }
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.written) want.push_back(c.body);
  }
  EXPECT_EQ(LinesOf(account.path() / "capture" / "capture.jsonl"), want);
}

TEST_F(WebCaptureFileTest, NoFolderBeforeTheFirstEntry) {
  {
    WebCapture capture(account.path());
    capture.receive(R"("dropped")");
  }
  EXPECT_FALSE(std::filesystem::exists(account.path() / "capture"));
}

TEST_F(WebCaptureFileTest, LinesKeepTheirOrderAndNeverInterleave) {
  constexpr int kEntries = 2000;
  const std::string padding(3000, 'p');  // long lines: several writes' worth in flight
  {
    WebCapture capture(account.path());
    for (int i = 0; i < kEntries; ++i) {
      capture.receive(R"({"seq":)" + std::to_string(i) + R"(,"pad":")" + padding + "\"}");
    }
  }
  auto lines = LinesOf(account.path() / "capture" / "capture.jsonl");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_EQ(lines[i], R"({"seq":)" + std::to_string(i) + R"(,"pad":")" + padding + "\"}") << i;
  }
}

TEST(WebCaptureRelease, AReleaseBuildWritesNothing) {
  if (kDeveloperBuild) GTEST_SKIP() << "a developer build captures";
  testkit::TempDir account{"orvane-capture"};
  {
    WebCapture capture(account.path());
    capture.receive(R"({"kind":"page"})");
  }
  EXPECT_FALSE(std::filesystem::exists(account.path() / "capture"));
}

}  // namespace
}  // namespace app::web
