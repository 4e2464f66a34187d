/*
 * Builds a self-signed CA and a server certificate signed by it, returns them as PEM text, and
 * writes temporary files that are unlinked at exit. MakeCerts makes a new pair on every call,
 * while TestCerts keeps one pair for the process. The file list is shared between WriteTempFile
 * and the exit handler under temp_mu.
 */
#include "testkit/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace testkit {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("testkit: certificate generation failed: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Check(key != nullptr, "EC key");
  return key;
}

// The context tells OpenSSL which certificates to derive values from: "hash" is computed from the
// subject's public key and "keyid:always" copies the issuer's key identifier. So the public key
// must be set first, and the issuer must already carry its identifier. X509_add_ext stores a copy,
// which is why ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new(), &X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial has 127 random bits and its DER form needs no extra leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour ago tolerates a verifier whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvane tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, so its subject must be complete before this
  // point.
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    AddExt(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers all the fields above. X509_sign returns the
  // signature's length, or 0 on failure.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string CertPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher and no passphrase: the key is written unencrypted and loads without a prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::mutex temp_mu;
std::vector<std::string>* temp_files = nullptr;  // guarded by temp_mu

void RemoveTempFiles() {
  std::lock_guard lock(temp_mu);
  if (!temp_files) return;
  for (const auto& p : *temp_files) ::unlink(p.c_str());
}

}  // namespace

Certs MakeCerts(const std::string& ca_name) {
  KeyPtr ca_key = NewKey();
  CertPtr ca = NewCert(ca_name, ca_key.get(), nullptr, nullptr, true);
  KeyPtr key = NewKey();
  CertPtr cert = NewCert("localhost", key.get(), ca.get(), ca_key.get(), false);
  // The CA's private key is dropped on return, so nothing more can be signed by this CA.
  return Certs{CertPEM(ca.get()), CertPEM(cert.get()), KeyPEM(key.get())};
}

const Certs& TestCerts() {
  // Concurrent first callers wait for one initialisation; if it throws, the next call tries again.
  static const Certs certs = MakeCerts("Orvane Test CA");
  return certs;
}

std::string WriteTempFile(const std::string& content, const std::string& suffix) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/testkit-XXXXXX" + suffix;
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  // mkstemps wants the six X's directly before the suffix and rewrites them in place, hence the
  // writable, null-terminated buffer. For ".pem" it is told to skip 4 characters.
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  Check(fd >= 0, "temporary file");
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    Check(n > 0, "write temporary file");
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string out(buf.data());
  std::lock_guard lock(temp_mu);
  if (!temp_files) {
    temp_files = new std::vector<std::string>();  // lives for the process
    // Registered once, with the first file. The vector is never deleted, so the handler cannot
    // meet a destroyed one.
    std::atexit(RemoveTempFiles);
  }
  temp_files->push_back(out);
  return out;
}

}  // namespace testkit
