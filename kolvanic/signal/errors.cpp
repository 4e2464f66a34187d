/*
 * Turns an integer result of the Signal library into a platform error, trying three sources in
 * turn: a supplied store failure, the switch over known codes, and a fallback text that holds the
 * number. Three outcomes hand out the shared sentinel objects, which platform::Is can still find
 * after wrapping. The other codes get an error built on the spot from a text, which matches none
 * of the sentinels.
 */
#include "kolvanic/signal/errors.h"

#include <signal/signal_protocol.h>

#include <string>

namespace kolvanic::signal {

const platform::Error ErrUntrustedIdentity = platform::Error::Sentinel("untrusted identity");
const platform::Error ErrNoSenderKey = platform::Error::Sentinel("no sender key");
const platform::Error ErrOldCounter = platform::Error::Sentinel("received message with old counter");

platform::Error CodeError(int code, const std::optional<platform::Error>& storeFailure, bool groupCipher) {
  // Comes before the switch so that a "disk I/O error" behind SG_ERR_UNTRUSTED_IDENTITY is not
  // reported as a changed identity.
  if (storeFailure) return *storeFailure;
  switch (code) {
    case SG_ERR_UNTRUSTED_IDENTITY:
      return ErrUntrustedIdentity;
    case SG_ERR_DUPLICATE_MESSAGE:
      return ErrOldCounter;
    case SG_ERR_NO_SESSION:
      return groupCipher ? ErrNoSenderKey : platform::Error("no session");
    case SG_ERR_NOMEM:
      return platform::Error("out of memory");
    case SG_ERR_INVALID_KEY:
      return platform::Error("invalid key");
    case SG_ERR_INVALID_KEY_ID:
      return platform::Error("invalid key ID");
    case SG_ERR_INVALID_MAC:
      return platform::Error("invalid MAC");
    case SG_ERR_INVALID_MESSAGE:
      return platform::Error("invalid message");
    case SG_ERR_INVALID_VERSION:
      return platform::Error("invalid version");
    case SG_ERR_LEGACY_MESSAGE:
      return platform::Error("legacy message");
    case SG_ERR_STALE_KEY_EXCHANGE:
      return platform::Error("stale key exchange");
    case SG_ERR_VRF_SIG_VERIF_FAILED:
      return platform::Error("signature verification failed");
    case SG_ERR_INVALID_PROTO_BUF:
      return platform::Error("invalid protobuf");
    default:
      // Keeps the number of a code without a case: -4242 gives "signal library error -4242".
      return platform::Error("signal library error " + std::to_string(code));
  }
}

}  // namespace kolvanic::signal
