// The binary form of nodes: one flag byte, then the node, in which names,
// short values and servers are replaced by dictionary tokens, digit and
// upper-case hexadecimal strings are packed two characters to a byte, and
// addresses have wire forms of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kolvanic/binary/node.h"
#include "platform/base/error.h"

namespace kolvanic::binary {

// Fixed errors, compared with platform::Is.
extern const platform::Error ErrInvalidType;     // "unsupported payload type"
extern const platform::Error ErrInvalidJIDType;  // "invalid JID type"
extern const platform::Error ErrInvalidNode;     // "invalid node"
extern const platform::Error ErrInvalidToken;    // "invalid token with tag"
extern const platform::Error ErrNonStringKey;    // "non-string key"
extern const platform::Error ErrEOF;             // "EOF": the input ended inside an item
extern const platform::Error ErrTooDeep;         // nodes nested deeper than MaxNodeDepth
extern const platform::Error ErrFrameTooLarge;   // a compressed frame inflates past MaxUnpackedSize

// A compressed frame inflates to at most this many bytes (the frame-size limit).
inline constexpr size_t MaxUnpackedSize = 16 * 1024 * 1024;
// Child lists nest at most this deep; deeper input is refused rather than
// exhausting the stack.
inline constexpr int MaxNodeDepth = 128;

// Detail of the leftover-bytes error of Unmarshal: the node decoded before them.
struct LeftoverBytes : platform::ErrorDetail {
  LeftoverBytes(size_t n, Node decoded) : Count(n), Decoded(std::move(decoded)) {}
  size_t Count;
  Node Decoded;
};

// The flag byte 0 followed by the node. Fails only when the node breaks an
// encoding precondition (an oversized packed text, byte string or list).
platform::Result<std::string> Marshal(const Node& n);
// Removes the flag byte; inflates the rest when bit 1 of the flag is set.
platform::Result<std::string> Unpack(std::string_view frame);
// Decodes one node that must use every byte. When bytes are left over the
// error carries a LeftoverBytes detail with the decoded node.
platform::Result<Node> Unmarshal(std::string_view data);

}  // namespace kolvanic::binary
