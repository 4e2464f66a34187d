// The fixed errors of app-state sync, compared with platform::Is.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kolvanic::appstate {

// "didn't find app state key": the key store has no key of that ID.
extern const platform::Error ErrAppStateKeyNotFound;
// "missing value MAC of previous SET operation": a REMOVE whose earlier SET is unknown.
extern const platform::Error ErrPrevSetValueMissing;
// "mismatching content MAC"
extern const platform::Error ErrContentMACMismatch;
// "mismatching index MAC"
extern const platform::Error ErrIndexMACMismatch;
// "mismatching patch MAC"
extern const platform::Error ErrPatchMACMismatch;
// "mismatching LTHash": a snapshot MAC that does not match the computed hash.
extern const platform::Error ErrLTHashMismatch;

// Bytes as upper-case hexadecimal, the form in which key IDs and index MACs
// appear in errors and log lines.
std::string UpperHex(std::string_view bytes);
// Bytes as lower-case hexadecimal, the form of key IDs in key requests and
// recovery errors.
std::string LowerHex(std::string_view bytes);

}  // namespace kolvanic::appstate
