/*
 * Checks the text that the structured logger leaves in a memory sink, and that the no-op logger
 * yields nothing but itself.
 */
#include "kolvanic/util/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kolvanic::util::log {
namespace {

using ::testing::HasSubstr;

TEST(Logger, SubLoggersAndLevels) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  platform::log::Logger base(sink, platform::log::Level::kDebug);
  auto root = Structured(base.WithComponent("kolvanic"));
  auto socket = root->Sub("Socket");
  socket->Debugf("Dialing {}", "wss://x");
  // The parent path and the new name are joined with a slash, giving "Socket/A".
  socket->Sub("A")->Warnf("n={} q={}", 3, "v");
  root->Errorf("plain");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"debug","component":"kolvanic","sublogger":"Socket")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("message":"Dialing wss://x")"));
  // Each Sub adds its field to a logger that already carries the parent's, so a nested record
  // shows both, outermost first.
  EXPECT_THAT(lines[1], HasSubstr(R"("sublogger":"Socket","sublogger":"Socket/A")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("message":"n=3 q=v")"));
  EXPECT_THAT(lines[2], ::testing::Not(HasSubstr("sublogger")));
}

TEST(Logger, RawWriteAndNoop) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  StructuredLogger logger("", platform::log::Logger(sink));
  // The count includes the line feed that is cut from the record: three characters logged, four
  // reported.
  EXPECT_EQ(logger.WriteRaw("abc\n"), 4u);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("message":"abc")"));

  auto noop = Noop()->Sub("x");
  noop->Errorf("dropped {}", 1);
  // Sub on the no-op logger returns the shared instance, so the pointers are equal.
  EXPECT_EQ(noop, Noop());
}

}  // namespace
}  // namespace kolvanic::util::log
