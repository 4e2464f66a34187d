/*
 * Runs the HTTP transport against a test server and checks dial errors, framing in both directions
 * and closing by a cancelled write. Since the POST goes out with the first Read, a test that needs
 * a live stream reads on a thread of its own while the main thread waits for the request head,
 * then sends, writes or cancels. Results are looked at after the threads are joined, as they are
 * plain locals without a lock.
 */
#include "parlox/dgw/http_stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "parlox/dgw/frames.h"
#include "parlox/dgw/socket.h"
#include "testkit/stream_server.h"
#include "testkit/wait.h"

namespace parlox::dgw {
namespace {

using namespace std::chrono_literals;

HTTPStreamOptions Options(const testkit::StreamServer& server) {
  HTTPStreamOptions o;
  platform::http::Settings settings;
  settings.timeout = 1ms;  // an overall limit the stream must not inherit
  o.Client = std::make_shared<platform::http::Client>(settings);
  o.URL = server.URL("/gateway");
  o.GetHeaders = [] { return platform::http::Headers{{"Cookie", "c_user=1"}}; };
  return o;
}

TEST(HTTPStream, RefusedPostIsADialError) {
  {
    testkit::StreamServer server({.status = 401, .read_body = true});
    auto conn = newHTTPConnection(platform::Background(), Options(server));
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE(conn->extendedData);
    // Opening succeeded because nothing was sent yet; the refusal first shows here.
    auto msg = conn->transport->Read(platform::Background());
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().Text(), "dgw: failed to dial socket: dgw: unauthorized");
    EXPECT_TRUE(platform::Is(msg.error(), ErrFailedToDial));
    EXPECT_TRUE(platform::Is(msg.error(), ErrUnauthorized));
  }
  {
    testkit::StreamServer server({.status = 503, .read_body = true});
    auto conn = newHTTPConnection(platform::Background(), Options(server));
    auto msg = conn->transport->Read(platform::Background());
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().Text(), "dgw: failed to dial socket: HTTP status 503");
  }
  // A missing client is the one case here that fails at opening, before any request.
  auto none = newHTTPConnection(platform::Background(), HTTPStreamOptions{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "dgw: failed to dial socket: HTTP client is required");
}

TEST(HTTPStream, CarriesFramesBothWays) {
  testkit::StreamServer server;
  auto conn = newHTTPConnection(platform::Background(), Options(server));
  ASSERT_TRUE(conn.has_value());

  // Gateway frames split over chunks still come out one frame per Read.
  DataFrame down(5, Bytes(std::string("hello")), false, 0);
  std::string wire;
  down.MarshalAppend(wire);
  PingFrame ping;
  ping.MarshalAppend(wire);
  platform::Result<platform::websocket::Message> first = platform::Fail("not read");
  platform::Result<platform::websocket::Message> second = platform::Fail("not read");
  std::thread reader([&] {
    first = conn->transport->Read(platform::Background());
    second = conn->transport->Read(platform::Background());
  });
  std::string head = server.WaitHead(testkit::kWaitDeadline);
  // Three bytes end just before the length field, so readFrame has to wait for the second chunk to
  // learn how long the frame is.
  server.Send(wire.substr(0, 3));
  server.Send(wire.substr(3));
  reader.join();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(head.starts_with("POST /gateway HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Cookie: c_user=1"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  std::string firstWire;
  down.MarshalAppend(firstWire);
  EXPECT_EQ(first->Data, firstWire);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->Data, std::string(1, wire.back()));

  // A data frame goes up as ExtendedData (type 17) with content type 0.
  DataFrame up(7, Bytes(std::string("abc")), false, 0);
  ASSERT_TRUE(writeFrames(platform::Background(), *conn, {&up}).has_value());
  // One byte is enough to see the type; the full frame is waited for below by its length, 12
  // bytes.
  std::string body = server.WaitReceived(1, testkit::kWaitDeadline);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(static_cast<uint8_t>(body[0]), 17);
  DataFrame extended(7, Bytes(std::string("abc")), false, 0, 0);
  std::string expected;
  extended.MarshalAppend(expected);
  EXPECT_EQ(server.WaitReceived(expected.size(), testkit::kWaitDeadline), expected);

  // A body that ends inside a frame fails the read.
  server.Send(firstWire.substr(0, 4));
  server.Hangup();
  EXPECT_FALSE(conn->transport->Read(platform::Background()).has_value());
}

TEST(HTTPStream, CancelledWriteClosesTheConnection) {
  // With the body left unread, the 16 MiB write below fills the buffers on the way and stays
  // blocked until it is cancelled.
  testkit::StreamServer server({.status = 200, .read_body = false});
  auto conn = newHTTPConnection(platform::Background(), Options(server));
  ASSERT_TRUE(conn.has_value());
  auto transport = conn->transport;

  platform::Result<platform::websocket::Message> readResult = platform::Fail("not read");
  std::thread reader([&] { readResult = transport->Read(platform::Background()); });
  // A received head shows that the reader has started the request, without which the write would
  // wait for a stream.
  ASSERT_FALSE(server.WaitHead(testkit::kWaitDeadline).empty());

  // The server reads nothing, so a large message cannot get through.
  platform::Context ctx = platform::WithCancel(platform::Background());
  platform::Status writeResult;
  std::thread writer(
      [&] { writeResult = transport->Write(ctx, MessageType::kBinary, std::string(16 << 20, 'x')); });
  // Once bytes reach the server the write is under way; it cannot finish.
  EXPECT_TRUE(server.WaitUnread(testkit::kWaitDeadline));
  ctx.Cancel();
  writer.join();
  // The reader was given a context that is not cancelled, so this join returns because the write's
  // cancel closed the whole connection.
  reader.join();

  ASSERT_FALSE(writeResult.has_value());
  // The write names its own cancelled context, while the later write, whose context is live,
  // reports the closed connection.
  EXPECT_TRUE(platform::Is(writeResult.error(), platform::ErrCanceled)) << writeResult.error().Text();
  ASSERT_FALSE(readResult.has_value());
  // The request ended: once the server reads what was sent, the stream ends.
  server.Drain();
  EXPECT_TRUE(server.WaitClosed(testkit::kWaitDeadline));
  auto later = transport->Write(platform::Background(), MessageType::kBinary, "y");
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(platform::Is(later.error(), ErrConnectionClosed));
}

}  // namespace
}  // namespace parlox::dgw
