// Opening streams on the socket's current connection.
#include "parlox/dgw/socket.h"

namespace parlox::dgw {

using platform::Error;
using platform::Fail;
namespace log = platform::log;

platform::Result<Bytes> Socket::DoOneOffStream(const platform::Context& ctx, const Bytes& payload,
                                               bool noAckNoData) {
  auto conn = currentConn();
  if (!conn) return Fail(ErrSocketNotOpen);
  auto id = claimNextStreamID();
  if (!id) {
    sendFatalError(id.error());
    return Fail(id.error());
  }
  auto table = streams();
  auto stream = std::make_shared<OneOffStream>(Options().Log, conn, *id, clock(), tasks_, noAckNoData, noAckNoData);
  if (table->Swap(*id, stream)) {
    Error err("dgw: stream ID collision on " + std::to_string(*id));
    sendFatalError(err);
    return Fail(err);
  }
  auto result = stream->Do(ctx, std::nullopt, payload);
  if (!result && !stopping_.load()) {
    // Tell the gateway the stream is done, and forget it. The table is the one
    // of the stream's own connection, so a later connection's stream with the
    // same ID is left alone.
    auto forget = tasks_.Go("end one-off stream", [ctx, conn, table, stream, id = *id](const platform::Context&) {
      EndOfDataFrame eod(id);
      platform::IgnoreError(writeFrames(ctx, *conn, {&eod}), "the stream is forgotten whether the gateway hears or not");
      if (auto current = table->Get(id); current && *current == stream) table->Delete(id);
    });
    if (!forget) {
      // Without a task the end of data is not sent; the stream is still forgotten.
      Options().Log.Warn("Could not end one-off stream", {log::Err(forget.error()), log::Int("stream_id", *id)});
      if (auto current = table->Get(*id); current && *current == stream) table->Delete(*id);
    }
  }
  return result;
}

platform::Result<std::shared_ptr<PersistentStream>> Socket::EstablishStream(
    const platform::Context& ctx, std::optional<Bytes> parameters, std::optional<Bytes> firstPayload,
    const std::string& name, FrameHandler frameHandler, std::function<void()> onClose) {
  auto conn = currentConn();
  if (!conn) return Fail(ErrSocketNotOpen);
  auto fail = [this](const Error& err) {
    sendFatalError(err);
    return Fail(err);
  };
  auto id = claimNextStreamID();
  if (!id) return fail(id.error());

  log::Logger streamLog = Options().Log.With({log::Int("stream_id", *id)});
  if (!name.empty()) streamLog = streamLog.With({log::Str("stream_name", name)});
  auto stream = std::make_shared<PersistentStream>(std::move(streamLog), conn, *id, clock(), tasks_,
                                                   std::move(frameHandler), std::move(onClose));
  if (streams()->Swap(*id, stream)) return fail(Error("dgw: stream ID collision on " + std::to_string(*id)));
  if (auto st = stream->establish(ctx, std::move(parameters), std::move(firstPayload)); !st) {
    return fail(Error::Wrap(st.error(), "dgw: failed to establish stream " + std::to_string(*id) + ": %w"));
  }
  return stream;
}

}  // namespace parlox::dgw
