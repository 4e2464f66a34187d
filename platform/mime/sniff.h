// Content sniffing: the MIME type of bytes whose type is unknown, by the
// WHATWG rules for identifying an unknown MIME type (without the scriptable
// HTML/XML patterns: sniffed content is never rendered as a document).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::mime {

// How many leading bytes the sniffer looks at.
inline constexpr size_t kSniffLength = 512;

// The MIME type of `content` judged from its first 512 bytes: a known
// signature (image, audio/video, archive, PDF, PostScript, a Unicode byte
// order mark), else "text/plain" when no binary byte occurs, else
// "application/octet-stream". Never empty.
std::string Sniff(std::string_view content);

}  // namespace platform::mime
