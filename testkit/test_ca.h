// Certificates for tests, made with OpenSSL when first asked for: a test CA
// and a server certificate it signed for 127.0.0.1, ::1 and localhost.
#pragma once

#include <string>

namespace testkit {

struct Certs {
  std::string ca_pem;    // the CA certificate a client trusts
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
};

// The process-wide test CA and server certificate (made once, thread-safe).
const Certs& TestCerts();

// A fresh CA with its own server certificate, unrelated to TestCerts(): a
// server using it is untrusted by clients that trust only the test CA.
Certs MakeCerts(const std::string& ca_name);

// Writes `content` to a new file in the temporary directory; returns its path.
// The file is removed at process exit.
std::string WriteTempFile(const std::string& content, const std::string& suffix = ".pem");

}  // namespace testkit
