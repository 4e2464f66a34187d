#include "app/system/png_thumbnail.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <queue>
#include <vector>

namespace app::system {
namespace {

// How the pictures are compressed: rows filtered by the row above, then one
// deflate block of Huffman codes made for the picture, with runs of a
// repeated byte as matches one byte back (zlib's run-length strategy) and no
// other matches. Filtered by the row above, a drawn disc's flat colour and
// the transparent corners become runs of zeros, and a photo's grain leaves
// few matches worth the search: libdeflate's fastest level, which looks for
// them, took 70 % more instructions for photos' files 6 % smaller.
// These files are a few per chat, rewritten as pictures change, and read
// back whole by the widget, so speed counts more than the last bytes.
constexpr unsigned char kFilterUp = 2;

// Whether every pixel of an ARGB32 surface is opaque: it is written as RGB,
// as cairo's own writer does. Two pixels a step.
bool Opaque(const unsigned char* data, int width, int height, int stride) {
  constexpr uint64_t kAlphas = 0xFF000000FF000000ull;
  for (int y = 0; y < height; ++y) {
    const unsigned char* line = data + static_cast<ptrdiff_t>(y) * stride;
    int x = 0;
    uint64_t all = kAlphas;
    for (; x + 2 <= width; x += 2) {
      uint64_t two;
      std::memcpy(&two, line + static_cast<ptrdiff_t>(x) * 4, sizeof two);
      all &= two;
    }
    if ((all & kAlphas) != kAlphas) return false;
    for (; x < width; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, line + static_cast<ptrdiff_t>(x) * 4, sizeof pixel);
      if ((pixel >> 24) != 0xFF) return false;
    }
  }
  return true;
}

// A pixel's red, green and blue as the bytes of a little-endian word, red
// first (the fourth byte is the pixel's alpha).
uint32_t RGBBytes(uint32_t pixel) { return (std::byteswap(pixel) >> 8) | (pixel & 0xFF000000); }

// A row of cairo's native-endian premultiplied pixels as PNG's RGBA (or RGB)
// bytes, unpremultiplied with the same rounding as cairo's own PNG writer.
// `out` has a byte to spare after the row: each pixel is stored as a word.
void ConvertRow(const unsigned char* line, int width, bool alpha, unsigned char* out) {
  static_assert(std::endian::native == std::endian::little);
  if (!alpha) {
    for (int x = 0; x < width; ++x, out += 3) {
      uint32_t pixel;
      std::memcpy(&pixel, line + static_cast<ptrdiff_t>(x) * 4, sizeof pixel);
      const uint32_t bytes = RGBBytes(pixel);
      std::memcpy(out, &bytes, sizeof bytes);
    }
    return;
  }
  for (int x = 0; x < width; ++x, out += 4) {
    uint32_t pixel;
    std::memcpy(&pixel, line + static_cast<ptrdiff_t>(x) * 4, sizeof pixel);
    const uint32_t a = pixel >> 24;
    uint32_t bytes = 0;
    if (a == 0xFF) {
      bytes = RGBBytes(pixel);
    } else if (a != 0) {
      const uint32_t r = (((pixel >> 16) & 0xFF) * 255 + a / 2) / a;
      const uint32_t g = (((pixel >> 8) & 0xFF) * 255 + a / 2) / a;
      const uint32_t b = ((pixel & 0xFF) * 255 + a / 2) / a;
      // A colour above its alpha (not valid premultiplied) keeps its low byte, as cairo's.
      bytes = (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16) | (a << 24);
    }
    std::memcpy(out, &bytes, sizeof bytes);
  }
}

// `to` is `row` less `above`, byte by byte modulo 256, sixteen bytes a step
// where SSE2 is there, else eight: the high bits are set aside so that no
// byte borrows from the next.
void SubtractRow(unsigned char* to, const unsigned char* row, const unsigned char* above, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_sub_epi8(a, b));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, row + i, 8);
    std::memcpy(&b, above + i, 8);
    const uint64_t d = ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
    std::memcpy(to + i, &d, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<unsigned char>(row[i] - above[i]);
}

// Bytes left uninitialised: every one is written before it is read.
std::unique_ptr<unsigned char[]> Buffer(size_t size) { return std::unique_ptr<unsigned char[]>(new unsigned char[size]); }

// The rows as PNG's image data before compression, (rowBytes + 1) * height
// bytes: each row's filter byte, then its bytes less those of the row above.
std::unique_ptr<unsigned char[]> FilteredRows(const unsigned char* data, int width, int height, int stride, bool alpha,
                                              size_t rowBytes) {
  auto out = Buffer((rowBytes + 1) * static_cast<size_t>(height));
  // A byte to spare after each row for ConvertRow's last word.
  std::vector<unsigned char> rows[2] = {std::vector<unsigned char>(rowBytes + 1, 0),
                                        std::vector<unsigned char>(rowBytes + 1)};
  for (int y = 0; y < height; ++y) {
    const auto& above = rows[y % 2];
    auto& row = rows[(y + 1) % 2];
    ConvertRow(data + static_cast<ptrdiff_t>(y) * stride, width, alpha, row.data());
    unsigned char* to = out.get() + (rowBytes + 1) * static_cast<size_t>(y);
    *to = kFilterUp;
    SubtractRow(to + 1, row.data(), above.data(), rowBytes);
  }
  return out;
}

void PutBigEndian(std::string& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  out.append(bytes, 4);
}

// A chunk: its length, type, data and the CRC of type and data.
void PutChunk(std::string& out, const char type[4], const unsigned char* data, size_t size) {
  PutBigEndian(out, static_cast<uint32_t>(size));
  const size_t typeAt = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), size);
  PutBigEndian(out, libdeflate_crc32(0, out.data() + typeAt, size + 4));
}

// ---- deflate: one block of codes made for the data, runs as matches ----

constexpr int kLiteralCodes = 286;  // literals, the block's end (256) and the 29 lengths
constexpr int kEndOfBlock = 256;
constexpr int kMinRun = 3, kMaxRun = 258;

// A match length's code and extra bits.
struct LengthCode {
  uint16_t symbol;
  uint8_t extraBits;
  uint8_t extra;
};
constexpr std::array<LengthCode, kMaxRun + 1> MakeLengthCodes() {
  constexpr int base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr int extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<LengthCode, kMaxRun + 1> codes{};
  int code = 0;
  for (int length = kMinRun; length <= kMaxRun; ++length) {
    while (code + 1 < 29 && base[code + 1] <= length) ++code;
    codes[length] = {static_cast<uint16_t>(257 + code), static_cast<uint8_t>(extra[code]),
                     static_cast<uint8_t>(length - base[code])};
  }
  return codes;
}
constexpr auto kLengthCodes = MakeLengthCodes();

// The code lengths of an optimal prefix code for `freq` with no code longer
// than `limit` bits, 0 for an unused symbol. At least two symbols get a code
// (a decoder wants a complete code), used or not. Too long a code halves the
// counts and builds again, which ends at worst in an even code.
std::vector<uint8_t> CodeLengths(std::vector<uint32_t> freq, int limit) {
  const int n = static_cast<int>(freq.size());
  for (int i = 0, used = static_cast<int>(std::count_if(freq.begin(), freq.end(), [](uint32_t f) { return f; }));
       used < 2 && i < n; ++i) {
    if (!freq[i]) {
      freq[i] = 1;
      ++used;
    }
  }
  std::vector<uint8_t> lengths(n, 0);
  for (;;) {
    // Leaves 0..n-1, inner nodes after them; each node's parent.
    std::vector<int> parent(2 * n, -1);
    using Entry = std::pair<uint64_t, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    for (int i = 0; i < n; ++i) {
      if (freq[i]) queue.push({freq[i], i});
    }
    int next = n;
    while (queue.size() > 1) {
      auto [wa, a] = queue.top();
      queue.pop();
      auto [wb, b] = queue.top();
      queue.pop();
      parent[a] = parent[b] = next;
      queue.push({wa + wb, next++});
    }
    // Inner nodes are made after their children: depths from the root down.
    std::vector<int> depth(2 * n, 0);
    for (int node = next - 2; node >= 0; --node) {
      if (parent[node] >= 0) depth[node] = depth[parent[node]] + 1;
    }
    int longest = 0;
    for (int i = 0; i < n; ++i) {
      lengths[i] = static_cast<uint8_t>(freq[i] ? depth[i] : 0);
      longest = std::max<int>(longest, lengths[i]);
    }
    if (longest <= limit) return lengths;
    for (auto& f : freq) f = f ? f / 2 + 1 : 0;
  }
}

// The canonical codes of `lengths`, their bits reversed as deflate writes them.
std::vector<uint16_t> Codes(const std::vector<uint8_t>& lengths) {
  constexpr int kLongest = 15;
  int count[kLongest + 1] = {};
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  uint16_t next[kLongest + 1] = {};
  for (int bits = 1, code = 0; bits <= kLongest; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = static_cast<uint16_t>(code);
  }
  std::vector<uint16_t> codes(lengths.size(), 0);
  for (size_t i = 0; i < lengths.size(); ++i) {
    const int l = lengths[i];
    if (!l) continue;
    uint32_t code = next[l]++;
    // Reversed in 16 bits by halves, then moved down to its length.
    code = ((code & 0x5555) << 1) | ((code >> 1) & 0x5555);
    code = ((code & 0x3333) << 2) | ((code >> 2) & 0x3333);
    code = ((code & 0x0F0F) << 4) | ((code >> 4) & 0x0F0F);
    code = ((code & 0x00FF) << 8) | ((code >> 8) & 0x00FF);
    codes[i] = static_cast<uint16_t>(code >> (16 - l));
  }
  return codes;
}

// Bits into a buffer sized by the caller, first bit lowest.
class BitWriter {
 public:
  explicit BitWriter(unsigned char* out) : out_(out) {}
  void put(uint32_t bits, int count) {
    add(bits, count);
    flush();
  }
  // Two codes of 15 bits at most: fewer checks for the literals.
  void putTwo(uint32_t first, int firstCount, uint32_t second, int secondCount) {
    add(first, firstCount);
    add(second, secondCount);
    flush();
  }
  // Pads the last byte; returns the end of what was written.
  unsigned char* finish() {
    for (; count_ > 0; count_ -= 8, buffer_ >>= 8) *out_++ = static_cast<unsigned char>(buffer_);
    return out_;
  }

 private:
  // Below 32 bits before each add, so 64 hold two of them.
  void add(uint32_t bits, int count) {
    buffer_ |= static_cast<uint64_t>(bits) << count_;
    count_ += count;
  }
  void flush() {
    if (count_ >= 32) {
      const uint32_t word = static_cast<uint32_t>(buffer_);
      std::memcpy(out_, &word, sizeof word);
      out_ += 4;
      buffer_ >>= 32;
      count_ -= 32;
    }
  }
  unsigned char* out_;
  uint64_t buffer_ = 0;
  int count_ = 0;
};

// `data` as one final deflate block with dynamic codes.
size_t DeflateRuns(const unsigned char* data, size_t size, unsigned char* out) {
  // The runs of the byte before, where they begin; every other byte is a
  // literal. Counted for the codes as they are found.
  struct Run {
    size_t at, length;
  };
  std::vector<Run> runs;
  std::vector<uint32_t> literalFreq(kLiteralCodes, 0);
  if (size > 0) ++literalFreq[data[0]];
  // Where a run can begin: a byte that repeats the one before it, twice more.
  const size_t runsEnd = size >= kMinRun ? size - kMinRun + 1 : 1;
  size_t i = 1;
  while (i < runsEnd) {
#if defined(__SSE2__)
    // Sixteen places at a time where SSE2 is there: where none begins a
    // run, the sixteen bytes are counted as literals at once.
    if (i + 16 <= runsEnd) {
      auto at = [&](size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k)); };
      const __m128i before = at(i - 1), here = at(i), next = at(i + 1), after = at(i + 2);
      const __m128i starts =
          _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(here, before), _mm_cmpeq_epi8(next, here)),
                        _mm_cmpeq_epi8(after, next));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(starts));
      if (!mask) {
        for (size_t k = 0; k < 16; ++k) ++literalFreq[data[i + k]];
        i += 16;
        continue;
      }
      const size_t literals = static_cast<size_t>(std::countr_zero(mask));
      for (size_t k = 0; k < literals; ++k) ++literalFreq[data[i + k]];
      i += literals;
    }
#endif
    // A photo's bytes seldom repeat: one comparison for most of them.
    const unsigned char byte = data[i];
    if (byte != data[i - 1] || data[i + 1] != byte || data[i + 2] != byte) {
      ++literalFreq[byte];
      ++i;
      continue;
    }
    const size_t most = std::min<size_t>(kMaxRun, size - i);
    size_t run = kMinRun;
#if defined(__SSE2__)
    const __m128i repeated = _mm_set1_epi8(static_cast<char>(byte));
    while (run + 16 <= most &&
           _mm_movemask_epi8(_mm_cmpeq_epi8(
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + run)), repeated)) == 0xFFFF) {
      run += 16;
    }
#endif
    while (run < most && data[i + run] == byte) ++run;
    runs.push_back({i, run});
    ++literalFreq[kLengthCodes[run].symbol];
    i += run;
  }
  for (; i < size; ++i) ++literalFreq[data[i]];
  literalFreq[kEndOfBlock] = 1;

  const auto literalLengths = CodeLengths(literalFreq, 15);
  const auto literalCodes = Codes(literalLengths);
  // Distances: only 1 is used (code 0), in a complete code of two.
  const std::vector<uint8_t> distanceLengths = {1, 1};
  int literals = kLiteralCodes;
  while (literals > 257 && literalLengths[literals - 1] == 0) --literals;

  // The code lengths of both codes as one sequence, with the runs of zeros
  // (17, 18) and of a repeated length (16) deflate has for them.
  std::vector<uint8_t> all(literalLengths.begin(), literalLengths.begin() + literals);
  all.insert(all.end(), distanceLengths.begin(), distanceLengths.end());
  struct LengthToken {
    uint8_t symbol, extraBits, extra;
  };
  std::vector<LengthToken> lengthTokens;
  std::vector<uint32_t> lengthFreq(19, 0);
  auto emit = [&](int symbol, int extraBits, size_t extra) {
    lengthTokens.push_back({static_cast<uint8_t>(symbol), static_cast<uint8_t>(extraBits), static_cast<uint8_t>(extra)});
    ++lengthFreq[symbol];
  };
  for (size_t i = 0; i < all.size();) {
    const uint8_t l = all[i];
    size_t run = 1;
    while (i + run < all.size() && all[i + run] == l) ++run;
    if (l == 0 && run >= 11) {
      run = std::min<size_t>(run, 138);
      emit(18, 7, run - 11);
    } else if (l == 0 && run >= 3) {
      emit(17, 3, run - 3);
    } else if (l != 0 && run >= 4) {
      const size_t repeats = std::min<size_t>(run - 1, 6);  // the length itself, then repeats of it
      emit(l, 0, 0);
      emit(16, 2, repeats - 3);
      run = 1 + repeats;
    } else {
      run = 1;
      emit(l, 0, 0);
    }
    i += run;
  }
  const auto lengthLengths = CodeLengths(lengthFreq, 7);
  const auto lengthCodes = Codes(lengthLengths);
  constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int lengthCount = 19;
  while (lengthCount > 4 && lengthLengths[kOrder[lengthCount - 1]] == 0) --lengthCount;

  BitWriter bits(out);
  bits.put(1, 1);  // the final block
  bits.put(2, 2);  // dynamic codes
  bits.put(static_cast<uint32_t>(literals - 257), 5);
  bits.put(static_cast<uint32_t>(distanceLengths.size() - 1), 5);
  bits.put(static_cast<uint32_t>(lengthCount - 4), 4);
  for (int i = 0; i < lengthCount; ++i) bits.put(lengthLengths[kOrder[i]], 3);
  for (const auto& t : lengthTokens) {
    bits.put(lengthCodes[t.symbol], lengthLengths[t.symbol]);
    if (t.extraBits) bits.put(t.extra, t.extraBits);
  }
  // Each literal code with its length above it: one look-up a byte.
  uint32_t literalBits[256];
  for (int s = 0; s < 256; ++s) literalBits[s] = literalCodes[s] | uint32_t{literalLengths[s]} << 16;
  runs.push_back({size, 0});  // the literals after the last run
  size_t at = 0;
  for (const Run& run : runs) {
    for (; at + 2 <= run.at; at += 2) {
      const uint32_t first = literalBits[data[at]], second = literalBits[data[at + 1]];
      bits.putTwo(first & 0xFFFF, static_cast<int>(first >> 16), second & 0xFFFF, static_cast<int>(second >> 16));
    }
    if (at < run.at) {
      bits.put(literalBits[data[at]] & 0xFFFF, static_cast<int>(literalBits[data[at]] >> 16));
      ++at;
    }
    if (!run.length) break;
    const LengthCode& length = kLengthCodes[run.length];
    bits.put(literalCodes[length.symbol], literalLengths[length.symbol]);
    if (length.extraBits) bits.put(length.extra, length.extraBits);
    bits.put(0, 1);  // distance 1
    at += run.length;
  }
  bits.put(literalCodes[kEndOfBlock], literalLengths[kEndOfBlock]);
  return static_cast<size_t>(bits.finish() - out);
}

std::optional<std::string> CairoPNG(cairo_surface_t* surface) {
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  if (status != CAIRO_STATUS_SUCCESS) return std::nullopt;
  return png;
}

}  // namespace

std::string zlibRuns(const unsigned char* data, size_t size) {
  // Each byte takes 15 bits at most, a run of three or more 21.
  auto buffer = Buffer(2 + size * 2 + 1024 + 4);
  unsigned char* to = buffer.get();
  to[0] = 0x78;  // deflate, a 32 KiB window
  to[1] = 0x01;  // no dictionary, the fastest level's mark; a multiple of 31 with the first
  size_t at = 2 + DeflateRuns(data, size, to + 2);
  const uint32_t check = libdeflate_adler32(1, data, size);
  for (int i = 0; i < 4; ++i) to[at++] = static_cast<unsigned char>(check >> (24 - 8 * i));
  return std::string(reinterpret_cast<const char*>(to), at);
}

std::optional<std::string> encodePNG(cairo_surface_t* surface) {
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return CairoPNG(surface);
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  if ((format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) || width <= 0 || height <= 0) {
    return CairoPNG(surface);
  }
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (!data) return std::nullopt;
  const bool alpha = format == CAIRO_FORMAT_ARGB32 && !Opaque(data, width, height, stride);
  const size_t rowBytes = static_cast<size_t>(width) * (alpha ? 4 : 3);
  const size_t rawSize = (rowBytes + 1) * static_cast<size_t>(height);
  const auto rows = FilteredRows(data, width, height, stride, alpha, rowBytes);
  const std::string compressed = zlibRuns(rows.get(), rawSize);

  constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::string png(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
  png.reserve(sizeof kSignature + 25 + compressed.size() + 12 + 12);
  // Width, height, 8 bits a sample, RGBA or RGB, deflate, adaptive filters, not interlaced.
  unsigned char header[13] = {};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<unsigned char>(static_cast<uint32_t>(width) >> (24 - 8 * i));
    header[4 + i] = static_cast<unsigned char>(static_cast<uint32_t>(height) >> (24 - 8 * i));
  }
  header[8] = 8;
  header[9] = alpha ? 6 : 2;
  PutChunk(png, "IHDR", header, sizeof header);
  PutChunk(png, "IDAT", reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size());
  PutChunk(png, "IEND", nullptr, 0);
  return png;
}

std::optional<std::string> pngThumbnail(const Glib::RefPtr<Gdk::Texture>& image) {
  if (!image) return std::nullopt;
  int iw = image->get_width(), ih = image->get_height();
  if (iw <= 0 || ih <= 0) return std::nullopt;
  cairo_surface_t* bitmap = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kThumbnailSide, kThumbnailSide);
  cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih);
  std::optional<std::string> out;
  if (cairo_surface_status(bitmap) == CAIRO_STATUS_SUCCESS && cairo_surface_status(pixels) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(pixels);
    gdk_texture_download(image->gobj(), cairo_image_surface_get_data(pixels),
                         static_cast<gsize>(cairo_image_surface_get_stride(pixels)));
    cairo_surface_mark_dirty(pixels);
    cairo_t* cr = cairo_create(bitmap);
    cairo_scale(cr, static_cast<double>(kThumbnailSide) / iw, static_cast<double>(kThumbnailSide) / ih);
    cairo_set_source_surface(cr, pixels, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no faded border
    cairo_paint(cr);
    bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(bitmap);
    if (drawn) out = encodePNG(bitmap);
  }
  cairo_surface_destroy(pixels);
  cairo_surface_destroy(bitmap);
  return out;
}

platform::mainloop::Task<std::string> pngBytes(images::JobQueue& jobs, Glib::RefPtr<Gdk::Texture> image) {
  if (!image) co_return std::string();
  images::OnJobQueue<std::string> encoding{&jobs, [image] {
    GBytes* bytes = gdk_texture_save_to_png_bytes(image->gobj());
    if (!bytes) return std::string();
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string png(data, size);
    g_bytes_unref(bytes);
    return png;
  }};
  co_return co_await encoding;
}

}  // namespace app::system
