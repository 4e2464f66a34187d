/*
 * Checks the naming rules on plain strings and the copy on real files in a temporary folder.
 * Naming cases go through the full name choice with a fixed message time and an explicit zone, so
 * results don't depend on the machine's local zone. Copy cases compare file contents as well as
 * names, which shows both that the new data arrived and that older files kept theirs.
 */
#include "app/chat/download_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testkit/temp_dir.h"

namespace app::chat {
namespace {

namespace fs = std::filesystem;
using K = model::Attachment::Kind;

// Gives an empty string for a file that can't be opened, so a missing file fails a comparison with
// expected contents.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DownloadNames, NamesAsATable) {
  struct Case {
    const char* what;
    // No value and an empty string are separate cases, and both must lead to the dated name.
    std::optional<std::string> filename;
    K kind;
    const char* source;
    std::string want;
  } cases[] = {
      {"own name kept", "report.pdf", K::file, "/media/x.bin", "report.pdf"},
      // 2025-01-31 09:05:07 in Berlin (UTC+1).
      {"dated photo", std::nullopt, K::image, "/media/abc.jpg", "Photo 2025-01-31 at 9.05.07.jpg"},
      {"empty name dated", "", K::video, "/media/abc.mp4", "Video 2025-01-31 at 9.05.07.mp4"},
      {"no extension", std::nullopt, K::audio, "/media/abc", "Voice Message 2025-01-31 at 9.05.07"},
      {"path in the name", "../../x.sh", K::file, "/media/x", "x.sh"},
      {"hidden name", ".bashrc", K::file, "/media/x", "bashrc"},
      {"control characters", "a\nb\tc.txt", K::file, "/media/x", "a_b_c.txt"},
      {"nothing left", "../..", K::file, "/media/x.dat", "File 2025-01-31 at 9.05.07.dat"},
      {"only a slash", "/", K::sticker, "/media/x.webp", "Sticker 2025-01-31 at 9.05.07.webp"},
  };
  model::ChatMessage m;
  m.id = "m";
  m.timestamp = 1'738'310'707'000;  // 2025-01-31T08:05:07Z
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model::Attachment a;
    a.kind = c.kind;
    a.filename = c.filename;
    EXPECT_EQ(downloadFileName(a, m, c.source, "Europe/Berlin"), c.want);
  }
  // Hours run from 0 to 23 without a leading zero, in the given zone.
  m.timestamp = 1'738'364'400'000;  // 2025-01-31T23:00:00Z = 2025-02-01 00:00:00 in Berlin
  // Copied after the timestamp above was set; the next line replaces it, so the two messages
  // differ only in time.
  model::ChatMessage late = m;
  late.timestamp = 1'738'360'859'000;  // 2025-01-31T22:00:59Z = 23:00:59 in Berlin
  model::Attachment photo;
  EXPECT_EQ(downloadFileName(photo, m, "/m/a.png", "Europe/Berlin"), "Photo 2025-02-01 at 0.00.00.png");
  EXPECT_EQ(downloadFileName(photo, late, "/m/a.png", "Europe/Berlin"), "Photo 2025-01-31 at 23.00.59.png");
}

TEST(DownloadNames, LongNamesAreCutOnACharacterAndKeepTheirExtension) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\u00e9";  // 400 bytes
  // 404 bytes go in. The extension takes 4 of the 240 allowed, leaving 236 for the base, which is
  // exactly 118 two-byte characters.
  std::string safe = safeDownloadName(name + ".pdf");
  EXPECT_LE(safe.size(), 240u);
  // A whole "é" right before the dot shows that the cut fell between characters.
  EXPECT_TRUE(safe.ends_with("\u00e9.pdf"));
  EXPECT_TRUE(g_utf8_validate(safe.data(), static_cast<gssize>(safe.size()), nullptr));
}

TEST(DownloadNames, NumberedNames) {
  EXPECT_EQ(numberedName("report.pdf", 1), "report.pdf");
  EXPECT_EQ(numberedName("report.pdf", 2), "report 2.pdf");
  EXPECT_EQ(numberedName("notes", 2), "notes 2");
  // Only the part after the last dot counts as the extension, so the number lands before ".gz" and
  // not before ".tar".
  EXPECT_EQ(numberedName("a.tar.gz", 3), "a.tar 3.gz");
}

TEST(DownloadNames, CopyingNeverReplacesAFile) {
  testkit::TempDir dir;
  fs::path source = dir.path() / "source.bin";
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the copy reads them.
  std::ofstream(source) << "new";
  fs::path downloads = dir.path() / "Downloads";
  fs::create_directory(downloads);
  struct Case {
    std::string name;
    std::vector<std::string> existing;  // there before the copy
    std::string want;
  } cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report 2.pdf"},
      {"report.pdf", {"report.pdf", "report 2.pdf"}, "report 3.pdf"},
      {"notes", {"notes"}, "notes 2"},
      {"../../x.sh", {}, "x.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case; a "report.pdf" left by the one before would shift the
    // numbers expected here.
    fs::remove_all(downloads);
    fs::create_directory(downloads);
    // The old contents carry the file's name and differ from "new", so an overwritten or swapped
    // file shows up below.
    for (const auto& e : c.existing) std::ofstream(downloads / e) << "old " << e;
    auto saved = copyWithoutOverwrite(source, downloads, c.name);
    // Stops the test on failure, because the next lines dereference the result.
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(*saved, downloads / c.want);
    EXPECT_EQ(Read(*saved), "new");
    for (const auto& e : c.existing) EXPECT_EQ(Read(downloads / e), "old " + e);
  }
  // Nothing is written outside the folder.
  EXPECT_FALSE(fs::exists(dir.path() / "x.sh"));
  // A missing source is an error, not a success.
  EXPECT_FALSE(copyWithoutOverwrite(dir.path() / "gone", downloads, "gone.txt"));
  // The failed copy must not leave an empty target behind either.
  EXPECT_FALSE(fs::exists(downloads / "gone.txt"));
}

}  // namespace
}  // namespace app::chat
