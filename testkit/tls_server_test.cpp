/*
 * Checks the fake servers over real loopback connections, with the client's blocking calls made on
 * the test's own thread. One test echoes a WebSocket message over TLS, then compares the
 * ClientHello the server recorded with the client's settings. The other two cover endings: a stop
 * that must release blocked handlers, and a dial that must time out.
 */
#include "testkit/tls_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/http/client.h"
#include "platform/http/tls.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// The shape of a fake gateway: a Beast WebSocket server on the TLS plumbing,
// and a Beast client whose TLS context carries the Chrome identity.
TEST(TLSServer, HostsABeastWebSocket) {
  TLSServer server({.alpn = {"http/1.1"}}, [](TLSStream& stream, const TLSConnInfo& info) {
    EXPECT_EQ(info.alpn, "http/1.1");
    websocket::stream<TLSStream&> ws(stream);
    ws.accept();
    beast::flat_buffer buf;
    ws.read(buf);
    ws.binary(true);
    ws.write(buf.data());
    ws.close(websocket::close_code::normal);
    boost::system::error_code ec;
    while (!ec) ws.read(buf, ec);  // until the client answers the close
  });

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  platform::http::TLSConfig trust;
  trust.ca_pem = TestCerts().ca_pem;
  ASSERT_TRUE(platform::http::ConfigureChromeSSLContext(ctx.native_handle(), trust, platform::http::ALPNHTTP1Only()));
  websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, ctx);
  ASSERT_TRUE(platform::http::PrepareChromeSSL(ws.next_layer().native_handle(), "localhost"));
  ws.next_layer().next_layer().connect({asio::ip::make_address("127.0.0.1"), server.Port()});
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("localhost", "/ws");
  ws.binary(true);
  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "ping");
  boost::system::error_code ec;
  // The echo was the only message, so this read meets the close frame, which Beast reports as an
  // error; without ec it would throw.
  ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::normal);

  auto hellos = server.Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_THAT(hellos[0].alpn, ::testing::ElementsAre("http/1.1"));
  EXPECT_EQ(hellos[0].server_name, "localhost");
}

TEST(TCPServer, StopEndsBlockedHandlers) {
  std::atomic<int> ended{0};
  // The handler needs the server it is passed to, hence a pointer, set before the first connect
  // can cause a handler to run.
  TCPServer* self = nullptr;
  TCPServer server([&](TCPSocket& socket, int) {
    char c;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&c, 1), ec);  // blocks until Stop
    self->Pause(1h);
    ++ended;
  });
  self = &server;
  asio::io_context io;
  asio::ip::tcp::socket a(io), b(io);
  a.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
  b.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
  // connect() can return while the connection still waits in the kernel's backlog; stopping then
  // could leave fewer than two handlers to count.
  ASSERT_TRUE(testkit::WaitUntil([&] { return server.Accepted() >= 2; }, "the server accepted both connections"));
  server.Stop();
  // Read without waiting, so Stop must return only after both handlers have ended, their hour-long
  // pause cut short.
  EXPECT_EQ(ended.load(), 2);
}

TEST(BlackholeListener, ConnectsNeverComplete) {
  BlackholeListener hole;
  platform::http::Settings s;
  // Kept short because the test sits through all of it.
  s.dial_timeout = 100ms;
  auto url = platform::http::URL::Parse("http://127.0.0.1:" + std::to_string(hole.Port()) + "/");
  auto sock = platform::http::DialTCP(platform::Background(), *url, s);
  ASSERT_FALSE(sock);
  EXPECT_TRUE(platform::Is(sock.error(), platform::http::ErrDialTimeout)) << sock.error().Text();
}

}  // namespace
}  // namespace testkit
