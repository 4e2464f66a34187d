// The Signal library's result codes as errors. Three of them are fixed error
// values that callers recognise through any wraps: a peer whose identity key
// changed, a group message whose sender key is unknown, and a message whose
// counter was used before (a duplicate).
#pragma once

#include <optional>

#include "platform/base/error.h"

namespace kolvanic::signal {

// "untrusted identity"
extern const platform::Error ErrUntrustedIdentity;
// "no sender key"
extern const platform::Error ErrNoSenderKey;
// "received message with old counter"
extern const platform::Error ErrOldCounter;

// The error of a failed library call: the store's own failure when one lies
// behind the code, else the code's error. A missing session of a group
// cipher is the missing sender key.
platform::Error CodeError(int code, const std::optional<platform::Error>& storeFailure = std::nullopt,
                          bool groupCipher = false);

}  // namespace kolvanic::signal
