/*
 * Checks when the media connection cache asks its query and what it keeps afterwards. Times are
 * passed in as offsets from one fixed instant, so the tests never sleep or read a clock. The Auth
 * text, "old" or "new", tells which answer came back.
 */
#include "kolvanic/internal/media_conn_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolvanic::internal {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

const Time kFetched = Time(std::chrono::seconds(1'700'000'000));

// Lives for 60 seconds from kFetched, which the offsets in the rows are measured against.
MediaConn Conn(std::string auth) {
  MediaConn c;
  c.Auth = std::move(auth);
  c.TTL = 60;
  c.FetchedAt = kFetched;
  return c;
}

TEST(MediaConnCacheTest, AConnectionIsAskedForOnlyWhenMissingExpiredOrForced) {
  struct Row {
    std::string name;
    bool primed;  // a first answer "old" is cached
    Time now;
    bool force;
    bool fails;
    bool asked;
    std::string got;  // empty: an error
  };
  // The rows at 60 and 61 seconds sit on either side of the expiry test, which still takes the
  // exact end as fresh.
  const std::vector<Row> rows = {
      {"nothing cached", false, kFetched, false, false, true, "new"},
      {"cached and fresh", true, kFetched + 30s, false, false, false, "old"},
      {"at the end of its time to live", true, kFetched + 60s, false, false, false, "old"},
      {"expired", true, kFetched + 61s, false, false, true, "new"},
      {"forced while fresh", true, kFetched + 1s, true, false, true, "new"},
      {"a failed query", true, kFetched + 61s, false, true, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MediaConnCache cache;
    if (row.primed) {
      // Priming goes through Get with its own query, so the counter below sees just the call under
      // test.
      ASSERT_TRUE(cache.Get(kFetched, false, [] { return platform::Result<MediaConn>(Conn("old")); }));
    }
    int asked = 0;
    auto got = cache.Get(row.now, row.force, [&]() -> platform::Result<MediaConn> {
      ++asked;
      if (row.fails) return platform::Fail("no answer");
      return Conn("new");
    });
    EXPECT_EQ(asked, row.asked ? 1 : 0);
    if (row.got.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Auth, row.got);
    }
  }
}

TEST(MediaConnCacheTest, AFailedQueryDropsTheConnectionItWasToReplace) {
  MediaConnCache cache;
  ASSERT_TRUE(cache.Get(kFetched, false, [] { return platform::Result<MediaConn>(Conn("old")); }));
  // Forced one second in, while "old" is still fresh, so its loss can come only from the failed
  // query and not from expiry.
  ASSERT_FALSE(cache.Get(kFetched + 1s, true, [] { return platform::Result<MediaConn>(platform::Fail("down")); }));
  int asked = 0;
  // Not forced and within the 60 seconds: a kept "old" would be returned here without asking.
  auto got = cache.Get(kFetched + 2s, false, [&] {
    ++asked;
    return platform::Result<MediaConn>(Conn("new"));
  });
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Auth, "new");
}

}  // namespace
}  // namespace kolvanic::internal
