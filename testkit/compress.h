// Compressors for scripted response bodies.
#pragma once

#include <string>
#include <string_view>

namespace testkit {

std::string Gzip(std::string_view data);
std::string Deflate(std::string_view data);  // zlib format
std::string Brotli(std::string_view data);
std::string Zstd(std::string_view data);

}  // namespace testkit
