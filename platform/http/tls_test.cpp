#include "platform/http/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "platform/http/client.h"
#include "platform/http/trusting_test.h"
#include "testkit/http_server.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace platform::http {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;
namespace ext = testkit::ext;

testkit::ClientHello HelloOf(const Settings& settings, const std::string& host) {
  testkit::HTTPServer server;
  Client client(settings);
  auto r = client.Do(Background(), {"GET", server.URL("/", host)});
  EXPECT_TRUE(r) << r.error().Text();
  auto hellos = server.Hellos();
  EXPECT_EQ(hellos.size(), 1u);
  return hellos.empty() ? testkit::ClientHello{} : hellos[0];
}

// What OpenSSL can reproduce of Chrome's ClientHello.
void ExpectChromeHello(const testkit::ClientHello& h) {
  // Chrome's suites in Chrome's order; OpenSSL appends the renegotiation SCSV (0x00ff).
  const std::vector<uint16_t> chrome = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                        0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  ASSERT_GE(h.cipher_suites.size(), chrome.size());
  EXPECT_THAT(std::vector<uint16_t>(h.cipher_suites.begin(), h.cipher_suites.begin() + chrome.size()),
              ElementsAreArray(chrome));
  EXPECT_THAT(h.supported_groups, ElementsAre(0x001d, 0x0017, 0x0018));
  EXPECT_THAT(h.key_share_groups, ElementsAre(0x001d));
  EXPECT_THAT(h.signature_algorithms,
              ElementsAre(0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601));
  EXPECT_THAT(h.supported_versions, ElementsAre(0x0304, 0x0303));
  EXPECT_THAT(h.psk_key_exchange_modes, ElementsAre(1));
  // Chrome offers only "uncompressed"; OpenSSL 3.0 always adds the two compressed forms.
  ASSERT_FALSE(h.ec_point_formats.empty());
  EXPECT_EQ(h.ec_point_formats[0], 0);
  for (uint16_t e : {ext::kStatusRequest, ext::kSCT, ext::kSessionTicket, ext::kExtendedMasterSecret, ext::kALPN,
                     ext::kSupportedGroups, ext::kECPointFormats, ext::kSignatureAlgorithms, ext::kKeyShare,
                     ext::kSupportedVersions, ext::kPSKKeyExchangeModes}) {
    EXPECT_TRUE(h.HasExtension(e)) << "extension " << e;
  }
  EXPECT_FALSE(h.HasExtension(ext::kEncryptThenMac));
}

TEST(ChromeTLS, MainClientHello) {
  auto h = HelloOf(Trusting(), "localhost");
  ExpectChromeHello(h);
  EXPECT_THAT(h.alpn, ElementsAre("h2", "http/1.1"));
  EXPECT_EQ(h.server_name, "localhost");
}

TEST(ChromeTLS, NoServerNameForAnIPAddress) {
  auto h = HelloOf(Trusting(), "127.0.0.1");
  EXPECT_FALSE(h.HasExtension(ext::kServerName));
}

TEST(ChromeTLS, WebSocketClientOffersHTTP1Only) {
  Settings s = Trusting();
  s.force_http1 = true;
  auto h = HelloOf(s, "localhost");
  ExpectChromeHello(h);
  EXPECT_THAT(h.alpn, ElementsAre("http/1.1"));
}

// The path the WebSocket client takes: its own SSL over a socket from DialTCP.
TEST(ChromeTLS, ContextForOtherStacks) {
  testkit::HTTPServer server({.alpn = {"http/1.1"}});
  TLSConfig trust;
  trust.system_roots = false;
  trust.ca_pem = testkit::TestCerts().ca_pem;
  auto ctx = NewChromeSSLContext(trust, ALPNHTTP1Only());
  ASSERT_TRUE(ctx) << ctx.error().Text();
  auto url = URL::Parse("wss://localhost:" + std::to_string(server.Port()) + "/ws");
  ASSERT_TRUE(url);
  auto sock = DialTCP(Background(), *url, Trusting());
  ASSERT_TRUE(sock) << sock.error().Text();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx->get()), &SSL_free);
  SSL_set_fd(ssl.get(), sock->Fd());
  ASSERT_TRUE(PrepareChromeSSL(ssl.get(), "localhost"));
  ASSERT_EQ(SSL_connect(ssl.get()), 1) << HandshakeError(ssl.get(), "handshake").Text();
  EXPECT_EQ(SelectedALPN(ssl.get()), "http/1.1");
  auto h = server.Hellos().at(0);
  ExpectChromeHello(h);
  EXPECT_THAT(h.alpn, ElementsAre("http/1.1"));
  EXPECT_EQ(h.server_name, "localhost");
}

TEST(ChromeTLS, UntrustedServerIsRefused) {
  testkit::HTTPServer server({.certs = testkit::MakeCerts("Some Other CA")});
  Client client(Trusting());
  auto r = client.Do(Background(), {"GET", server.URL("/")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTLSVerify)) << r.error().Text();
  EXPECT_TRUE(server.WaitForHandshakeError());
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST(ChromeTLS, TestCANotTrustedWithoutTheSetting) {
  testkit::HTTPServer server;
  Settings s;
  s.dial_timeout = testkit::kWaitDeadline;
  Client client(s);
  auto r = client.Do(Background(), {"GET", server.URL("/")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTLSVerify)) << r.error().Text();
}

TEST(ChromeTLS, CAFileSetting) {
  testkit::HTTPServer server;
  Settings s;
  s.tls.ca_file = testkit::WriteTempFile(testkit::TestCerts().ca_pem);
  Client client(s);
  auto r = client.Do(Background(), {"GET", server.URL("/")});
  EXPECT_TRUE(r) << r.error().Text();

  Settings missing;
  missing.tls.ca_file = "/nonexistent/ca.pem";
  auto bad = Client(missing).Do(Background(), {"GET", server.URL("/")});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::HasSubstr("CA file"));
}

}  // namespace
}  // namespace platform::http
