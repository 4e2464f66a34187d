#include "platform/http/tls.h"

#include <arpa/inet.h>
#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/crypto/crypto.h"

namespace platform::http {

const Error ErrTLSVerify = Error::Sentinel("tls: failed to verify certificate");

namespace {

// Chrome's TLS 1.3 suites, then its TLS 1.2 suites, in Chrome's order.
constexpr const char* kTLS13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
// Chrome's groups without the post-quantum hybrid, which OpenSSL 3.0 lacks.
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr const char* kSigalgs =
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:"
    "ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
    "rsa_pss_rsae_sha512:RSA+SHA512";

Error OpenSSLError(std::string_view what) {
  std::string text(what);
  if (std::string errors = crypto::OpenSSLErrors(); !errors.empty()) text += ": " + errors;
  return Error(std::move(text));
}

Status AddPEMCertificates(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 &BIO_free);
  if (!bio) return Fail(OpenSSLError("tls: cannot read CA certificates"));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (!ok) {
      // A certificate that is already present is not an error.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return Fail(OpenSSLError("tls: cannot add CA certificate"));
      }
    }
    ++added;
  }
  ERR_clear_error();  // the end of the PEM data leaves a "no start line" entry
  if (added == 0) return Fail("tls: no certificate found in the CA PEM");
  return Ok();
}

std::string ALPNWire(const std::vector<std::string>& alpn) {
  std::string wire;
  for (const auto& p : alpn) {
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

bool IsIPLiteral(std::string_view host, std::string* bare) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    *bare = h;
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ALPNDefault() { return {"h2", "http/1.1"}; }
std::vector<std::string> ALPNHTTP1Only() { return {"http/1.1"}; }

void SSLCtxDeleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

Status ConfigureChromeSSLContext(ssl_ctx_st* ctx, const TLSConfig& trust, const std::vector<std::string>& alpn) {
  ERR_clear_error();
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION)) {
    return Fail(OpenSSLError("tls: cannot set protocol versions"));
  }
  if (!SSL_CTX_set_ciphersuites(ctx, kTLS13Suites) || !SSL_CTX_set_cipher_list(ctx, kTLS12Suites)) {
    return Fail(OpenSSLError("tls: cannot set cipher suites"));
  }
  if (!SSL_CTX_set1_groups_list(ctx, kGroups)) return Fail(OpenSSLError("tls: cannot set groups"));
  if (!SSL_CTX_set1_sigalgs_list(ctx, kSigalgs)) return Fail(OpenSSLError("tls: cannot set signature algorithms"));
  // Chrome sends no encrypt-then-MAC extension; it pads hellos the way
  // OpenSSL's padding option does; it keeps session tickets on.
  SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_TLSEXT_PADDING | SSL_OP_NO_COMPRESSION);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  if (SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp) != 1) {
    return Fail(OpenSSLError("tls: cannot request certificate status"));
  }
  // Offers the signed-certificate-timestamp extension; a missing SCT is no failure.
  if (!SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_PERMISSIVE)) {
    return Fail(OpenSSLError("tls: cannot request certificate timestamps"));
  }
  if (!alpn.empty()) {
    std::string wire = ALPNWire(alpn);
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return Fail(OpenSSLError("tls: cannot set ALPN"));
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (trust.system_roots && !SSL_CTX_set_default_verify_paths(ctx)) {
    return Fail(OpenSSLError("tls: cannot load the system trust store"));
  }
  if (!trust.ca_file.empty() && !SSL_CTX_load_verify_locations(ctx, trust.ca_file.c_str(), nullptr)) {
    return Fail(OpenSSLError("tls: cannot load CA file " + trust.ca_file));
  }
  if (!trust.ca_pem.empty()) {
    if (auto st = AddPEMCertificates(SSL_CTX_get_cert_store(ctx), trust.ca_pem); !st) return st;
  }
  return Ok();
}

Result<SSLCtxPtr> NewChromeSSLContext(const TLSConfig& trust, const std::vector<std::string>& alpn) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(OpenSSLError("tls: cannot create context"));
  if (auto st = ConfigureChromeSSLContext(ctx.get(), trust, alpn); !st) return Fail(st.error());
  return ctx;
}

Status PrepareChromeSSL(ssl_st* ssl, std::string_view host) {
  ERR_clear_error();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::string bare;
  if (IsIPLiteral(host, &bare)) {
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str())) return Fail(OpenSSLError("tls: bad IP address"));
    return Ok();
  }
  std::string name(host);
  if (!SSL_set_tlsext_host_name(ssl, name.c_str())) return Fail(OpenSSLError("tls: cannot set server name"));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!SSL_set1_host(ssl, name.c_str())) return Fail(OpenSSLError("tls: cannot set host name"));
  return Ok();
}

Error HandshakeError(ssl_st* ssl, std::string_view what) {
  long vr = SSL_get_verify_result(ssl);
  if (vr != X509_V_OK) {
    ERR_clear_error();
    return Error::Wrap(ErrTLSVerify, std::string("%w: ") + X509_verify_cert_error_string(vr));
  }
  return OpenSSLError(what);
}

std::string SelectedALPN(ssl_st* ssl) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace platform::http
