/*
 * Undoes the Content-Encoding layers of a body held in memory. DecodeContent splits the header
 * value into codings, makes sure it knows them all, then runs one decoder per coding from last to
 * first, each output becoming the next input. The zlib, Brotli and Zstandard decoders share one
 * shape: fill a fixed-size buffer, append it to a growing string, check the limit, then go round
 * again until the stream ends.
 */
#include "platform/http/decode.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <vector>

#include "platform/base/strings.h"
#include "platform/http/client.h"

namespace platform::http::detail {
namespace {

// window_bits: 15+32 detects gzip or zlib; 15 is zlib; -15 is raw deflate.
Result<std::string> Inflate(std::string_view in, int window_bits, const char* name, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return Fail(std::string(name) + ": cannot start decoder");
  // Set up only once inflateInit2 has succeeded, so that each return below frees the decoder
  // state.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (limit > 0 && out.size() > limit) return Fail(ErrBodyTooLarge);
    if (rc == Z_STREAM_END) {
      // gzip allows several members one after another.
      if (zs.avail_in > 0 && window_bits >= 15 + 16) {
        // The reset keeps next_in and avail_in, so the next member starts where the last one ended
        // and its output joins the same string.
        inflateReset(&zs);
        continue;
      }
      return out;
    }
    // Z_BUF_ERROR means no progress was possible; with no input left, the stream was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return Fail(std::string(name) + ": unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Fail(std::string(name) + ": " + (zs.msg ? zs.msg : "invalid data"));
    }
  }
}

Result<std::string> Brotli(std::string_view in, size_t limit) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return Fail("brotli: cannot start decoder");
  std::string out;
  uint8_t buf[65536];
  size_t avail_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  for (;;) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    if (limit > 0 && out.size() > limit) return Fail(ErrBodyTooLarge);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Fail("brotli: unexpected EOF");
    return Fail(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
  }
}

Result<std::string> Zstd(std::string_view in, size_t limit) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) return Fail("zstd: cannot start decoder");
  std::string out;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  size_t last = 1;
  // `last` becomes 0 when a frame is fully decoded and flushed. Testing the input as well lets
  // frames placed one after another all be decoded.
  while (input.pos < input.size || last != 0) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(last)) return Fail(std::string("zstd: ") + ZSTD_getErrorName(last));
    out.append(buf.data(), output.pos);
    if (limit > 0 && out.size() > limit) return Fail(ErrBodyTooLarge);
    // A full output buffer may mean that more is waiting to be flushed, so truncation is reported
    // only when the buffer had room to spare.
    if (input.pos == input.size && output.pos < output.size && last != 0) return Fail("zstd: unexpected EOF");
  }
  return out;
}

}  // namespace

Result<bool> DecodeContent(std::string_view content_encoding, std::string& body, size_t limit) {
  std::vector<std::string> codings;
  for (auto& c : Split(content_encoding, ",")) {
    std::string t = ToLowerASCII(TrimSpace(c));
    if (!t.empty() && t != "identity") codings.push_back(t);
  }
  if (codings.empty() || body.empty()) return false;
  // Runs before any decoding, so that "gzip, foo" returns false with neither layer undone.
  for (const auto& c : codings) {
    if (c != "gzip" && c != "x-gzip" && c != "deflate" && c != "br" && c != "zstd") return false;
  }
  // For "gzip, br", Brotli is undone first and gzip second. The limit applies to the output of
  // each layer, not just the last.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    Result<std::string> r;
    if (*it == "gzip" || *it == "x-gzip") {
      r = Inflate(body, 15 + 16, "gzip", limit);
    } else if (*it == "deflate") {
      // Servers send zlib-wrapped or raw deflate; browsers accept both.
      r = Inflate(body, 15, "deflate", limit);
      // Passing the limit is a final answer, so only other errors lead to the second attempt,
      // whose error then replaces the first.
      if (!r && !Is(r.error(), ErrBodyTooLarge)) r = Inflate(body, -15, "deflate", limit);
    } else if (*it == "br") {
      r = Brotli(body, limit);
    } else {
      r = Zstd(body, limit);
    }
    if (!r) return Fail(r.error());
    body = std::move(*r);
  }
  return true;
}

}  // namespace platform::http::detail
