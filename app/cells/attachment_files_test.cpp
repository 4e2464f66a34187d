/*
 * Checks which MIME type and which file name a dragged-out attachment gets, from a table of cases.
 * Each case feeds the type found by fileType into suggestedFileName. Both use a small parsed
 * registry, so the types installed on the machine do not matter.
 */
#include "app/cells/attachment_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace app::cells {
namespace {

using model::Attachment;
using Kind = Attachment::Kind;

const platform::mime::Registry& Types() {
  // The dated image case expects .jpg although jpeg is listed first here, so the order of
  // extensions in this table does not alone decide the name.
  static const auto r = platform::mime::Registry::Parse(
      "application/pdf pdf\nimage/jpeg jpeg jpg jpe\nimage/png png\nvideo/mp4 mp4 m4v\n"
      "application/octet-stream bin\napplication/x-zz zz\n");
  return r;
}

// 31 January 2025 14:05:09 in the local time zone.
int64_t LocalMillis() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 mean January 2025.
  tm.tm_year = 125;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving applies, so the expected clock
  // time holds in whichever zone the test runs.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

Attachment Make(Kind kind, std::optional<std::string> filename, std::optional<std::string> mime) {
  Attachment a;
  a.id = "att1";
  a.kind = kind;
  a.filename = std::move(filename);
  a.mimeType = std::move(mime);
  return a;
}

TEST(DragOut, FileTypesAndNames) {
  model::ChatMessage m;
  m.id = "m1";
  m.timestamp = LocalMillis();
  struct Case {
    std::string name;
    Attachment attachment;
    std::string type;
    std::string file;
  };
  const Case cases[] = {
      {"extension kept", Make(Kind::image, "photo.JPG", "image/png"), "image/png", "photo.JPG"},
      {"extension from the MIME type", Make(Kind::file, "report", "application/pdf"), "application/pdf",
       "report.pdf"},
      {"type from the extension", Make(Kind::file, "scan.pdf", std::nullopt), "application/pdf", "scan.pdf"},
      {"empty file name: dated label", Make(Kind::image, "", std::nullopt), "image/jpeg",
       "Photo 2025-01-31 at 14.05.09.jpg"},
      {"no file name", Make(Kind::video, std::nullopt, std::nullopt), "video/mp4",
       "Video 2025-01-31 at 14.05.09.mp4"},
      {"no extension for plain data", Make(Kind::file, std::nullopt, "application/x-unknown"),
       "application/octet-stream", "File 2025-01-31 at 14.05.09"},
      {"an uncommon type: the registry's extension", Make(Kind::file, "notes", "application/x-zz"),
       "application/x-zz", "notes.zz"},
      {"a path is cut to its name", Make(Kind::file, "../x.pdf", std::nullopt), "application/pdf", "x.pdf"},
      {"only dots: dated label", Make(Kind::file, "..", "application/pdf"), "application/pdf",
       "File 2025-01-31 at 14.05.09.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileType(c.attachment, Types()), c.type) << c.name;
    // The type is computed again instead of taken from the case, so a wrong fileType can fail both
    // checks.
    EXPECT_EQ(suggestedFileName(c.attachment, m, fileType(c.attachment, Types()), Types()), c.file) << c.name;
  }
}

}  // namespace
}  // namespace app::cells
