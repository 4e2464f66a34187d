// The account's privacy settings: as a "privacy" node states them, and
// internal::AccountPrivacy, which fetches them from the server once, keeps
// them in the client's cache and applies change notifications.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "kolvanic/binary/node.h"
#include "kolvanic/events/events.h"
#include "kolvanic/internal/privacy_settings_cache.h"
#include "kolvanic/request.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {

// Sets the settings of the "category" children of a "privacy" node; the
// event's flags say which were present. Unknown names are ignored.
events::PrivacySettings parsePrivacySettings(const binary::Node& privacyNode, types::PrivacySettings& settings);

namespace internal {

// The settings are kept for the life of the client. The class takes the
// cache, the info-query function, the event dispatch and whether the client
// runs in Zedadorad mode at the moment, not the client.
class AccountPrivacy {
 public:
  // Sends an info query and waits for its answer.
  using QueryFunc = std::function<platform::Result<binary::Node>(const platform::Context&, IQRequest)>;
  // Hands an event to the client's handlers; true when one failed.
  using DispatchFunc = std::function<bool(const events::Event&)>;
  // Whether the client runs in Zedadorad mode, as its options say now.
  using ZedadoradFunc = std::function<bool()>;

  AccountPrivacy(PrivacySettingsCache& cache, QueryFunc query, DispatchFunc dispatch, ZedadoradFunc zedadorad,
                 util::log::LoggerPtr log)
      : cache_(cache),
        query_(std::move(query)),
        dispatch_(std::move(dispatch)),
        zedadorad_(std::move(zedadorad)),
        log_(std::move(log)) {}

  // The cached settings, or (first time, or `bypassCache`) the server's.
  platform::Result<std::shared_ptr<const types::PrivacySettings>> TryFetch(const platform::Context& ctx,
                                                                           bool bypassCache);
  // The settings, empty in Zedadorad mode or when they could not be fetched (logged).
  types::PrivacySettings Get(const platform::Context& ctx);
  // Applies a change notification's "privacy" node to the cache and announces it.
  void HandleNotification(const platform::Context& ctx, const binary::Node& privacyNode);

 private:
  PrivacySettingsCache& cache_;
  const QueryFunc query_;
  const DispatchFunc dispatch_;
  const ZedadoradFunc zedadorad_;
  const util::log::LoggerPtr log_;
};

}  // namespace internal
}  // namespace kolvanic
