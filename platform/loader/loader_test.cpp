/*
 * Runs the loader against the real system: the test's own executable, then the C maths library and
 * a path that does not exist.
 */
#include "platform/loader/loader.h"

#include <gtest/gtest.h>

namespace platform::loader {
namespace {

TEST(Loader, ProgramDirectoryHoldsTheRunningTest) {
  auto self = ProgramFile();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(ProgramDirectory(), self.parent_path());
  // Looks for the test binary by its file name, so renaming that binary means changing the name
  // here too.
  EXPECT_TRUE(std::filesystem::exists(ProgramDirectory() / "platform_loader_test"));
}

TEST(Loader, EntriesInOrderOrAnErrorThatSaysWhat) {
  struct Case {
    std::string file;
    std::initializer_list<const char*> names;
    std::string error;  // the start of the error text; empty: loads
  } cases[] = {
      {"libm.so.6", {"cos", "sin"}, ""},
      {"libm.so.6", {"cos", "no_such_entry", "nor_this"}, "couldn't load the maths: libm.so.6 has no cos and no_such_entry and nor_this"},
      {"/no/such/module.so", {"cos"}, "couldn't load the maths: /no/such/module.so"},
  };
  for (const auto& c : cases) {
    auto entries = LoadEntries(c.file, "the maths", c.names);
    if (c.error.empty()) {
      ASSERT_TRUE(entries.has_value()) << entries.error().Text();
      ASSERT_EQ(entries->size(), c.names.size());
      // Casts by position, so a case that loads must list cos first and sin second; swapped,
      // cosine(0) would give 0.
      auto cosine = reinterpret_cast<double (*)(double)>((*entries)[0]);
      auto sine = reinterpret_cast<double (*)(double)>((*entries)[1]);
      EXPECT_EQ(cosine(0), 1.0);
      EXPECT_EQ(sine(0), 0.0);
    } else {
      ASSERT_FALSE(entries.has_value()) << c.file;
      // Compares only the start, because the system loader's own wording may follow the path.
      EXPECT_TRUE(entries.error().Text().starts_with(c.error)) << entries.error().Text();
    }
  }
}

}  // namespace
}  // namespace platform::loader
