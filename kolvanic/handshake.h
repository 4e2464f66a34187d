// The connection handshake: a Noise XX exchange over a freshly dialled frame
// socket, the check of the server's certificate chain against the service's
// root key, and the login payload. On success the frame socket is carried on
// by a Noise socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kolvanic/socket/noise_socket.h"
#include "kolvanic/util/keys/keys.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace OXWebProtobufsOx6 {
class ClientPayload;
}

namespace kolvanic {

// The root of the server's certificates: a 32-byte Curve25519 public key and
// the serial that the intermediate certificate names as its issuer.
struct CertRoot {
  std::string Key;
  uint32_t Serial = 0;
};
// The service's root as the build was configured with it (the CMake cache
// settings ORVANE_CERT_ROOT_KEY, 64 hexadecimal digits, and
// ORVANE_CERT_ROOT_SERIAL); an empty key when none was given.
const CertRoot& DefaultCertRoot();

// A root no chain can be trusted under: its key is missing, not 32 bytes,
// all zero or otherwise of small order. A client refuses to dial with it.
extern const platform::Error ErrNoCertRoot;
platform::Status checkCertRoot(const CertRoot& root);

// How long the handshake waits for the server's answer.
inline constexpr auto HandshakeResponseTimeout = std::chrono::seconds(20);

// The login payload for one handshake; null means there is none.
using PayloadSource = std::function<std::shared_ptr<OXWebProtobufsOx6::ClientPayload>()>;

struct HandshakeSettings {
  CertRoot Root = DefaultCertRoot();
  // The clock of the response wait and of the certificates' validity.
  std::shared_ptr<platform::Clock> Clock = platform::Clock::Real();
};

// Checks the certificate chain (an encoded CertChain) against `root` and the
// server's static key decrypted in the handshake, at `now`.
platform::Status verifyServerCert(std::string_view chain, std::string_view serverStatic, const CertRoot& root,
                                  std::chrono::system_clock::time_point now);

// Runs the handshake on a connected frame socket whose Header is still
// pending, with a new `ephemeral` pair and the device's `noiseKey`. The
// caller closes the frame socket when this fails.
platform::Result<std::shared_ptr<socket::NoiseSocket>> doHandshake(
    const platform::Context& ctx, std::shared_ptr<socket::FrameSocket> fs, const util::keys::KeyPair& ephemeral,
    const util::keys::KeyPair& noiseKey, const PayloadSource& payload, socket::FrameHandler frameHandler,
    socket::DisconnectHandler disconnectHandler, const HandshakeSettings& settings = {});

}  // namespace kolvanic
