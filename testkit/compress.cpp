/*
 * Turns a whole body into one compressed string in a single call to zlib, brotli or zstd. Each
 * path sizes its output buffer up front, lets the library fill it and trims it to the bytes
 * written, so there is no output loop. A failure throws std::runtime_error.
 */
#include "testkit/compress.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace testkit {
namespace {

std::string ZlibCompress(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("testkit: deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  // Checked after deflateEnd so that the stream's memory is released when this throws too.
  if (rc != Z_STREAM_END) throw std::runtime_error("testkit: deflate failed");
  out.resize(zs.total_out);
  return out;
}

}  // namespace

// Adding 16 to the window bits makes zlib write a gzip header and trailer; plain 15 gives the zlib
// wrapper.
std::string Gzip(std::string_view data) { return ZlibCompress(data, 15 + 16); }
std::string Deflate(std::string_view data) { return ZlibCompress(data, 15); }

std::string Brotli(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // The bound is 0 when it would overflow size_t.
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("testkit: brotli failed");
  }
  out.resize(size);
  return out;
}

std::string Zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("testkit: zstd failed");
  out.resize(n);
  return out;
}

}  // namespace testkit
