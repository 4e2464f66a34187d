// Client settings for tests against testkit's TLS servers: they trust the
// test CA and allow a slow handshake on a loaded machine.
#pragma once

#include <chrono>

#include "platform/http/client.h"
#include "platform/http/plain_client.h"
#include "testkit/deadline.h"
#include "testkit/test_ca.h"

namespace platform::http {

inline Settings Trusting() {
  Settings s;
  s.tls.ca_pem = testkit::TestCerts().ca_pem;
  s.dial_timeout = testkit::kWaitDeadline;
  s.tls_handshake_timeout = testkit::kWaitDeadline;
  return s;
}

inline PlainSettings TrustingPlain() {
  PlainSettings s;
  s.tls.ca_pem = testkit::TestCerts().ca_pem;
  return s;
}

}  // namespace platform::http
