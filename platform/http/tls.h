// The desktop-Chrome TLS identity on OpenSSL: cipher-suite order, supported
// groups, signature algorithms, ALPN, session tickets, status request and
// signed certificate timestamps, with certificate verification always on.
// Shared by the HTTP client and the WebSocket client so that both present the
// same ClientHello. OpenSSL types stay forward-declared here.
//
// OpenSSL 3.0 cannot send these parts of Chrome's hello: GREASE values,
// the shuffled extension order, ALPS, certificate compression, the encrypted
// client hello placeholder, the post-quantum hybrid group and its key share,
// and the renegotiation_info extension (it sends the 0x00ff cipher value
// instead); it also offers two compressed EC point formats besides
// "uncompressed".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

struct ssl_ctx_st;
struct ssl_st;

namespace platform::http {

// Which certificates a TLS client trusts. Verification cannot be switched off.
struct TLSConfig {
  // Load the system trust store.
  bool system_roots = true;
  // Extra trusted CA certificates in PEM form (one or more).
  std::string ca_pem;
  // A file with extra trusted CA certificates in PEM form.
  std::string ca_file;
};

// ALPN lists: the main client offers HTTP/2 and HTTP/1.1; the WebSocket
// handshake client offers HTTP/1.1 only.
std::vector<std::string> ALPNDefault();
std::vector<std::string> ALPNHTTP1Only();

struct SSLCtxDeleter {
  void operator()(ssl_ctx_st* ctx) const;
};
using SSLCtxPtr = std::unique_ptr<ssl_ctx_st, SSLCtxDeleter>;

// Applies the Chrome identity, the ALPN list and the trust settings to an
// existing client context (for example the native handle of an
// asio::ssl::context created with the tls_client method).
Status ConfigureChromeSSLContext(ssl_ctx_st* ctx, const TLSConfig& trust, const std::vector<std::string>& alpn);

// A new client context with the Chrome identity.
Result<SSLCtxPtr> NewChromeSSLContext(const TLSConfig& trust, const std::vector<std::string>& alpn);

// Per connection, before the handshake: sets the server name (not for IP
// literals, as browsers do) and the name or address the certificate must match.
Status PrepareChromeSSL(ssl_st* ssl, std::string_view host);

// The fixed error of a failed certificate verification; the wrapping error
// adds OpenSSL's reason ("tls: failed to verify certificate: <reason>").
extern const Error ErrTLSVerify;

// The error after a failed handshake on `ssl`: ErrTLSVerify with the reason
// when the peer's certificate was refused, else the OpenSSL error queue's text.
Error HandshakeError(ssl_st* ssl, std::string_view what);

// The protocol ALPN selected on `ssl` ("" when none).
std::string SelectedALPN(ssl_st* ssl);

}  // namespace platform::http
