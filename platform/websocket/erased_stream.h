// A stream layer that passes every read, write and close on to the stream
// under it with one plain (non-template) handler type. A Beast WebSocket
// stream over it instantiates its operations for this layer only, and the TLS
// stream under it compiles its own operations once instead of once for each
// WebSocket operation: about half the compile time of a WebSocket over TLS,
// with the same bytes on the wire (the buffers are handed down as they are).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace platform::websocket {

template <class Next>
class ErasedStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using IOHandler = std::move_only_function<void(boost::beast::error_code, std::size_t)>;
  using DoneHandler = std::move_only_function<void(boost::beast::error_code)>;

  template <class... Args>
  explicit ErasedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    ReadSome({boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)},
             IOHandler(std::forward<Handler>(handler)));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    WriteSome({boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)},
              IOHandler(std::forward<Handler>(handler)));
  }

  void ReadSome(std::vector<boost::asio::mutable_buffer> buffers, IOHandler handler) {
    next_.async_read_some(std::move(buffers), std::move(handler));
  }
  void WriteSome(std::vector<boost::asio::const_buffer> buffers, IOHandler handler) {
    next_.async_write_some(std::move(buffers), std::move(handler));
  }
  void Teardown(boost::beast::role_type role, DoneHandler handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, next_, std::move(handler));
  }

 private:
  Next next_;
};

// Found by Beast's WebSocket close through argument-dependent lookup.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, ErasedStream<Next>& stream, Handler&& handler) {
  stream.Teardown(role, typename ErasedStream<Next>::DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace platform::websocket
