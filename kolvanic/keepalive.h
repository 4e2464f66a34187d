// The keep-alive of one connection: a ping every 20 to 30 s while it lasts;
// runs of unanswered pings are reported, and after more than 180 s without
// an answered ping the connection is dropped and made again. It takes the
// connection's state, the info queries and the steps it needs of the client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kolvanic/events/events.h"
#include "kolvanic/info_queries.h"
#include "kolvanic/internal/connection_state.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"

namespace kolvanic::internal {

class KeepAlive {
 public:
  // What the keep-alive reads of the client's options, at the time it reads them.
  struct Settings {
    bool EnableAutoReconnect = false;
    std::shared_ptr<platform::Clock> Clock;
  };
  using SettingsSource = std::function<Settings()>;
  // The steps of a forced reconnect and of the reports.
  struct Steps {
    // Hands an event to the handlers in order, on a task of the client.
    std::function<void(events::Event)> DispatchInOrder;
    // The client's explicit disconnect.
    std::function<void()> Disconnect;
    // Starts work on a task of the client.
    std::function<void(std::string name, std::function<void()>)> Go;
    // Reconnects until connected or told to stop.
    std::function<void(const platform::Context&)> AutoReconnect;
  };

  KeepAlive(ConnectionState& state, InfoQueries& queries, SettingsSource settings, Steps steps,
            util::log::LoggerPtr log)
      : state_(state),
        queries_(queries),
        settings_(std::move(settings)),
        steps_(std::move(steps)),
        log_(std::move(log)) {}

  // The loop of the connection whose context is `socketCtx`; a reconnect it
  // forces runs under `ctx`. Ends with the connection.
  void Run(const platform::Context& ctx, const platform::Context& socketCtx);

 private:
  // (answered, keep going)
  std::pair<bool, bool> ping(const platform::Context& ctx);

  ConnectionState& state_;
  InfoQueries& queries_;
  const SettingsSource settings_;
  const Steps steps_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
