/*
 * Answers from one stored connection while it is fresh, and otherwise runs the query under the
 * lock and stores its result.
 */
#include "kolvanic/internal/media_conn_cache.h"

#include <utility>

namespace kolvanic {

bool MediaConn::Expired(std::chrono::system_clock::time_point now) const {
  // Strictly later: with a TTL of 60, second 60 is still fresh and second 61 is expired.
  return now > FetchedAt + std::chrono::seconds(TTL);
}

namespace internal {

platform::Result<MediaConn> MediaConnCache::Get(std::chrono::system_clock::time_point now, bool force,
                                                const Query& query) {
  std::lock_guard lock(mu_);
  if (!cached_ || force || cached_->Expired(now)) {
    auto fresh = query();
    if (!fresh) {
      cached_.reset();
      return platform::Fail(fresh.error());
    }
    cached_ = std::move(*fresh);
  }
  return *cached_;
}

}  // namespace internal
}  // namespace kolvanic
