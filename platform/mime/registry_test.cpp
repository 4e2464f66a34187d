#include "platform/mime/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace platform::mime {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string TestFile() { return std::string(std::getenv("ORVANE_TESTDATA")) + "/mime.types"; }

TEST(Registry, ReadsTheFileFormat) {
  Registry r = Registry::Load(TestFile());
  struct Case {
    std::string type;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"image/jpeg", {".jfif", ".jpe", ".jpeg", ".jpg"}},      // sorted, not in file order
      {"text/plain", {".conf", ".text", ".txt"}},             // two lines merged, repeat dropped, comment cut
      {"video/mp4", {".mp4", ".mp4v", ".mpg4"}},              // blanks around fields
      {"application/x-crlf", {".crlf"}},                      // a CRLF line end
      {"IMAGE/JPEG", {".jfif", ".jpe", ".jpeg", ".jpg"}},     // types match without regard to case
      {" image/jpeg ; q=1", {".jfif", ".jpe", ".jpeg", ".jpg"}},  // parameters and blanks ignored
      {"application/x-only-type", {}},                        // a type without extensions
      {"image/png", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(r.ExtensionsByType(c.type), c.want) << c.type;
}

TEST(Registry, TypeByExtension) {
  Registry r = Registry::Parse("image/jpeg jpg jpeg\nImage/X-Other JPG\ntext/plain txt\n");
  const std::pair<std::string, std::string> cases[] = {
      {"jpg", "image/jpeg"},  // the first line that lists it
      {".JPEG", "image/jpeg"}, {"txt", "text/plain"}, {"", ""}, {".", ""}, {"zzz", ""},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(r.TypeByExtension(ext), want) << ext;
  EXPECT_EQ(SystemRegistry().TypeByExtension("png"), "image/png");
}

TEST(Registry, UnreadableFileGivesAnEmptyRegistry) {
  EXPECT_THAT(Registry::Load(TestFile() + ".missing").ExtensionsByType("image/jpeg"), IsEmpty());
}

TEST(Registry, SystemRegistryKnowsCommonTypes) {
  EXPECT_THAT(SystemRegistry().ExtensionsByType("image/jpeg"), Contains(".jpg"));
  EXPECT_THAT(SystemRegistry().ExtensionsByType("application/zip"), ElementsAre(".zip"));
}

}  // namespace
}  // namespace platform::mime
