/*
 * Defines the sentinel errors of app-state sync and renders raw bytes as hexadecimal text, with
 * both letter cases sharing one helper that takes the digit table as a parameter.
 */
#include "kolvanic/appstate/errors.h"

namespace kolvanic::appstate {

const platform::Error ErrAppStateKeyNotFound = platform::Error::Sentinel("didn't find app state key");
const platform::Error ErrPrevSetValueMissing = platform::Error::Sentinel("missing value MAC of previous SET operation");
const platform::Error ErrContentMACMismatch = platform::Error::Sentinel("mismatching content MAC");
const platform::Error ErrIndexMACMismatch = platform::Error::Sentinel("mismatching index MAC");
const platform::Error ErrPatchMACMismatch = platform::Error::Sentinel("mismatching patch MAC");
const platform::Error ErrLTHashMismatch = platform::Error::Sentinel("mismatching LTHash");

namespace {
// The array reference fixes the table at 16 digits plus the terminating NUL. Reading bytes as
// unsigned keeps the shift in 0 to 15: 0xAF gives entries 10 and 15.
std::string Hex(std::string_view bytes, const char (&digits)[17]) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}
}  // namespace

std::string UpperHex(std::string_view bytes) { return Hex(bytes, "0123456789ABCDEF"); }
std::string LowerHex(std::string_view bytes) { return Hex(bytes, "0123456789abcdef"); }

}  // namespace kolvanic::appstate
