// TesseractImageAnalyzer on pictures drawn at test time (known words at known
// places, a known QR code), through its task on the main loop as the picture
// view runs it. No display: these also run under ThreadSanitizer.
#include "app/sheets/tesseract_image_analyzer.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include "app/sheets/live_text_pictures_test.h"
#include "testkit/main_loop.h"
#include "testkit/wait.h"

namespace app::sheets {
namespace {

using testkit::RunUntil;
using platform::mainloop::Task;
using testing::AllWords;
using testing::Near;
using testing::TestPicture;

// Registers gtkmm's type wrappers during static initialisation, before a test creates a texture,
// and needs no display for it. The comma expression is there to give the constant a value.
const bool kWrappers = (Gtk::init_gtkmm_internals(), true);

// Turns the main loop until the task is done, then moves the result out of it. None comes back
// both for an analysis that failed and for one that never ended, but the second also records a
// test failure, so a test can expect none and still notice a hang.
std::optional<ImageAnalysis> Analyze(TesseractImageAnalyzer& analyzer, const Glib::RefPtr<Gdk::Texture>& picture) {
  auto task = analyzer.analyze(picture);
  EXPECT_TRUE(RunUntil([&] { return task.Done(); })) << "the analysis never ended";
  if (!task.Done()) return std::nullopt;
  return std::move(task.Get());
}

std::vector<std::string> Texts(const std::vector<TextWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

TEST(TesseractImageAnalyzer, FindsWordsWithTheirBoxesAndACodeInOnePass) {
  TestPicture picture(900, 420);
  picture.line(40, 80, {"harbour", "lantern", "copper"});
  picture.line(40, 150, {"meadow", "signal"});
  picture.qr(620, 200, "https://example.org/menu");
  TesseractImageAnalyzer analyzer(testing::Unhurried());
  auto analysis = Analyze(analyzer, picture.texture());
  ASSERT_TRUE(analysis);
  ASSERT_EQ(analysis->lines.size(), 2u);
  EXPECT_EQ(Texts(analysis->lines[0].words), (std::vector<std::string>{"harbour", "lantern", "copper"}));
  EXPECT_EQ(Texts(analysis->lines[1].words), (std::vector<std::string>{"meadow", "signal"}));
  auto words = AllWords(*analysis);
  ASSERT_EQ(words.size(), picture.words().size());
  // Pairing by index relies on the size check just above and on the words having been drawn in
  // reading order, line by line from the left.
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_TRUE(Near(words[i].box, picture.words()[i].box, 4))
        << words[i].text << " at " << words[i].box.x << "," << words[i].box.y << " " << words[i].box.width << "x"
        << words[i].box.height << ", drawn at " << picture.words()[i].box.x << "," << picture.words()[i].box.y;
  }
  ASSERT_EQ(analysis->codes.size(), 1u);
  EXPECT_EQ(analysis->codes[0].symbology, "QR-Code");
  EXPECT_EQ(analysis->codes[0].payload, "https://example.org/menu");
  EXPECT_TRUE(Near(analysis->codes[0].box, picture.codes()[0].box, 6));
  // One analysis that ran to its end reads 1, 1, 0. Compare the dropped ones further down: 1, 0, 1
  // for one dropped while running, and 1, 0, 2 when a second is dropped before it starts.
  EXPECT_EQ(analyzer.counts(), (TesseractImageAnalyzer::Counts{1, 1, 0}));
}

TEST(TesseractImageAnalyzer, APictureLargerThanTheBoundIsScaledAndBoxesStayInItsPixels) {
  TestPicture picture(6000, 1500);
  picture.line(300, 700, {"lantern", "orchard"}, 200);
  TesseractImageAnalyzer analyzer(testing::Unhurried());
  auto analysis = Analyze(analyzer, picture.texture());
  ASSERT_TRUE(analysis);
  // Both sides shrink by the same factor: 6000 x 2/3 = 4000 and 1500 x 2/3 = 1000. A word drawn at
  // x = 300 therefore lies near 200 in the recognised picture, and the box checks below fail if
  // boxes are not scaled back.
  EXPECT_EQ(analyzer.lastRecognisedSize(), (std::pair{4000, 1000}));
  auto words = AllWords(*analysis);
  ASSERT_EQ(Texts(words), (std::vector<std::string>{"lantern", "orchard"}));
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_TRUE(Near(words[i].box, picture.words()[i].box, 8)) << words[i].text << " at " << words[i].box.x;
  }
}

TEST(TesseractImageAnalyzer, CancellingStopsTheRunningRecognition) {
  // A page that takes Tesseract seconds.
  TestPicture page(3000, 2000);
  // The rows run from y = 90 to 1950, which makes 32 rows of ten words.
  for (int y = 90; y < 1960; y += 60) page.line(60, y, {"harbour", "lantern", "copper", "meadow", "signal", "violet",
                                                        "timber", "orchard", "pebble", "saddle"});
  TesseractImageAnalyzer analyzer(testing::Unhurried());
  {
    auto task = analyzer.analyze(page.texture());
    // The task must still be alive here. Dropped before the start, it would test the other case,
    // where an analysis never runs at all.
    ASSERT_TRUE(testkit::WaitUntil([&] { return analyzer.counts().started == 1; }, "the analysis started"));
  }  // the picture view dropped it
  // The counts are compared once the worker is idle, since dropping the task does not wait for the
  // recognition to stop.
  ASSERT_TRUE(testkit::WaitUntil([&] { return analyzer.idle(); }, "the worker stopped"));
  EXPECT_EQ(analyzer.counts(), (TesseractImageAnalyzer::Counts{1, 0, 1}));
  // The worker goes on with the next picture.
  TestPicture small(400, 120);
  small.line(20, 70, {"pebble"});
  auto next = Analyze(analyzer, small.texture());
  ASSERT_TRUE(next);
  EXPECT_EQ(Texts(AllWords(*next)), (std::vector<std::string>{"pebble"}));
}

TEST(TextRecognizer, StopsAtItsTimeLimit) {
  TestPicture page(3000, 2000);
  for (int y = 90; y < 1960; y += 60) page.line(60, y, {"harbour", "lantern", "copper", "meadow", "signal"});
  GreyPicture grey = greyForRecognition(page.texture()->gobj(), 4000);
  TextRecognizer recognizer({"eng"});
  // Makes sure the language was loaded, so that the missing result below can't be put down to an
  // absent language.
  ASSERT_EQ(recognizer.languages(), "eng");
  // The callback never asks for a stop, which leaves the limit of one millisecond as the reason
  // for ending without a result.
  EXPECT_EQ(recognizer.recognize(grey, std::chrono::milliseconds(1), [] { return false; }), std::nullopt);
}

TEST(TesseractImageAnalyzer, AnAnalysisDroppedBeforeItStartsNeverRuns) {
  TestPicture page(3000, 2000);
  for (int y = 90; y < 1960; y += 60) page.line(60, y, {"harbour", "lantern", "copper", "meadow", "signal"});
  TestPicture second(400, 120);
  second.line(20, 70, {"saddle"});
  TesseractImageAnalyzer analyzer(testing::Unhurried());
  auto first = analyzer.analyze(page.texture());
  // The first analysis has to occupy the worker before the second is queued; otherwise the second
  // might be the one that starts.
  ASSERT_TRUE(testkit::WaitUntil([&] { return analyzer.counts().started == 1; }, "the first analysis started"));
  {
    auto dropped = analyzer.analyze(second.texture());
  }
  // Assigning an empty task destroys the running one and so cancels it. This comes after the
  // second was dropped, so the worker has no moment in which to take the second up.
  first = Task<std::optional<ImageAnalysis>>();
  ASSERT_TRUE(testkit::WaitUntil([&] { return analyzer.idle(); }, "the worker stopped"));
  // The second picture adds to the last number but not to the first: it was dropped without having
  // been started.
  EXPECT_EQ(analyzer.counts(), (TesseractImageAnalyzer::Counts{1, 0, 2}));
}

TEST(TesseractImageAnalyzer, LimitsAndMissingLanguagesKeepTheCodesWithoutText) {
  TestPicture picture(700, 360);
  picture.line(30, 70, {"violet", "timber"});
  picture.qr(420, 130, "WIFI:S:harbour;T:WPA;P:lantern;;");
  struct Case {
    const char* name;
    TesseractImageAnalyzer::Options options;
    std::vector<std::string> words;
  };
  TesseractImageAnalyzer::Options past;
  // A limit of zero has passed as soon as the analysis begins, so text is given up while the code
  // must still be found.
  past.timeLimit = std::chrono::milliseconds(0);
  TesseractImageAnalyzer::Options missing = testing::Unhurried();
  missing.languages = {"zzz"};
  TesseractImageAnalyzer::Options second = testing::Unhurried();
  // The unavailable language stands first on purpose: it must be skipped without spoiling the one
  // after it.
  second.languages = {"zzz", "eng"};
  const Case cases[] = {
      {"the time limit passed: codes only", past, {}},
      {"no language of the list installed: codes only", missing, {}},
      {"the installed language of the list is used", second, {"violet", "timber"}},
  };
  for (const auto& c : cases) {
    TesseractImageAnalyzer analyzer(c.options);
    auto analysis = Analyze(analyzer, picture.texture());
    ASSERT_TRUE(analysis) << c.name;
    EXPECT_EQ(Texts(AllWords(*analysis)), c.words) << c.name;
    ASSERT_EQ(analysis->codes.size(), 1u) << c.name;
    EXPECT_EQ(analysis->codes[0].payload, "WIFI:S:harbour;T:WPA;P:lantern;;") << c.name;
  }
}

// Separates two results that look alike: a blank picture gives an analysis that is present but
// empty, a closed analyzer gives none.
TEST(TesseractImageAnalyzer, APictureWithNothingInItFindsNothingAndAClosedAnalyzerFails) {
  TestPicture blank(300, 200);
  TesseractImageAnalyzer analyzer(testing::Unhurried());
  auto analysis = Analyze(analyzer, blank.texture());
  ASSERT_TRUE(analysis);
  EXPECT_TRUE(analysis->empty());
  analyzer.Close();
  EXPECT_EQ(Analyze(analyzer, blank.texture()), std::nullopt);
}

}  // namespace
}  // namespace app::sheets
