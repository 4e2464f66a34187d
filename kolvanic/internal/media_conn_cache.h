// The media connection a client last got from the server (its hosts and
// their access token), kept until its time to live runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace kolvanic {

struct MediaConnHost {
  std::string Hostname;
};
// The media hosts and their access token, as the server named them.
struct MediaConn {
  std::string Auth;
  int64_t AuthTTL = 0;
  int64_t TTL = 0;
  int64_t MaxBuckets = 0;
  std::chrono::system_clock::time_point FetchedAt{};
  std::vector<MediaConnHost> Hosts;
  // After FetchedAt plus TTL seconds.
  bool Expired(std::chrono::system_clock::time_point now) const;
};

namespace internal {

class MediaConnCache {
 public:
  using Query = std::function<platform::Result<MediaConn>()>;

  // The cached connection; asked anew with `query` when there is none, when
  // it expired at `now` or when `force`. The lock is held across the query,
  // so concurrent callers wait for it and take its answer. A failed query
  // leaves the cache empty.
  platform::Result<MediaConn> Get(std::chrono::system_clock::time_point now, bool force, const Query& query);

 private:
  std::mutex mu_;
  std::optional<MediaConn> cached_;  // guarded by mu_
};

}  // namespace internal
}  // namespace kolvanic
