// The JSON form in which the key store keeps session and sender-key records,
// and its conversion to and from the Signal Protocol library's serialised
// records. The form is fixed (keys, their order and types): existing key
// stores hold it. Byte strings are standard Base64 with padding; an absent
// byte string, list or nested object is null, and an empty list is written
// as null too. Every key is always written.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kolvanic::signal {

// Library bytes -> JSON form. Fails on bytes the library could not have made.
platform::Result<std::string> SessionJSONFromLibrary(std::string_view serialized);
// JSON form -> library bytes. Fails on text that is not the JSON form.
platform::Result<std::string> SessionLibraryFromJSON(std::string_view json);
platform::Result<std::string> SenderKeyJSONFromLibrary(std::string_view serialized);
platform::Result<std::string> SenderKeyLibraryFromJSON(std::string_view json);

}  // namespace kolvanic::signal
