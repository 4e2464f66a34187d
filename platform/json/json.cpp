#include "platform/json/json.h"

#include "platform/json/events.h"
#include "platform/json/quoted.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <iterator>
#include <cstdlib>
#include <limits>

#include "platform/base/strings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json {

// ---- writing ----

namespace {

// For every byte: true when it is copied into a string literal as it is
// (printable ASCII other than the escaped '"' '\\' '<' '>' '&').
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// The length of the run of plain bytes in `s` from `i`. Sixteen bytes are
// checked at a time where the processor allows, the rest one by one: in a
// text of sixteen bytes or more, the last fewer than sixteen are checked as
// part of the text's last sixteen.
size_t PlainRun(std::string_view s, size_t i) {
  const size_t start = i;
#if defined(__SSE2__)
  // As signed bytes, everything below 0x20 and everything from 0x80 up is
  // less than 0x20: those, and the five escaped characters, end the run.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // One bit per byte of the sixteen at `p`: set where the run ends.
  auto stops = [&](const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_cmplt_epi8(v, space);
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, quote));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, backslash));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, lt));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, gt));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, amp));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
  };
  for (; i + 16 <= s.size(); i += 16) {
    if (const unsigned mask = stops(s.data() + i); mask != 0) return i + std::countr_zero(mask) - start;
  }
  if (i < s.size() && s.size() >= 16) {
    // The sixteen bytes that end the text; those before `i` are not looked at.
    const size_t window = s.size() - 16;
    const unsigned mask = stops(s.data() + window) >> (i - window);
    return (mask != 0 ? i + std::countr_zero(mask) : s.size()) - start;
  }
#endif
  while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  return i - start;
}

// Grows `out` to hold at least `total` bytes, at least doubling its capacity
// as appending does. Kept out of line: the writers' usual case has room.
[[gnu::noinline]] void Grow(std::string& out, size_t total) { out.reserve(std::max(total, 2 * out.capacity())); }

// Appends `n` bytes that `fill` writes from the pointer it is given.
template <class F>
[[gnu::always_inline]] inline void AppendWith(std::string& out, size_t n, F&& fill) {
  const size_t old = out.size();
  const size_t total = old + n;
  if (total > out.capacity()) [[unlikely]] Grow(out, total);
  // Room was made above: the growing branch of resize_and_overwrite is never taken.
  if (total > out.capacity()) __builtin_unreachable();
  out.resize_and_overwrite(total, [&](char* p, size_t) {
    fill(p + old);
    return total;
  });
}

// Copies `n` bytes, at most 32, in at most two overlapping moves each way
// instead of a library call: what a writer copies is mostly that short.
[[gnu::always_inline]] inline void CopyShort(char* dst, const char* src, size_t n) {
  if (n >= 16) {
    char a[16], b[16];
    std::memcpy(a, src, 16);
    std::memcpy(b, src + n - 16, 16);
    std::memcpy(dst, a, 16);
    std::memcpy(dst + n - 16, b, 16);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    const char a = src[0], b = src[n / 2], c = src[n - 1];
    dst[0] = a;
    dst[n / 2] = b;
    dst[n - 1] = c;
  }
}

// Copies `n` bytes, the short ones without a library call.
[[gnu::always_inline]] inline void CopyBytes(char* dst, const char* src, size_t n) {
  if (n > 32) {
    std::memcpy(dst, src, n);
  } else {
    CopyShort(dst, src, n);
  }
}

// When every byte of `s` is plain, appends `pre` (unless 0), `s` in quotes and
// `post` (unless 0) in one step and returns true; otherwise appends nothing.
bool AppendPlainQuoted(std::string& out, char pre, std::string_view s, char post) {
  if (PlainRun(s, 0) != s.size()) return false;
  AppendWith(out, s.size() + 2 + (pre != 0) + (post != 0), [&](char* p) {
    if (pre != 0) *p++ = pre;
    *p++ = '"';
    CopyBytes(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    if (post != 0) *p = post;
  });
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  if (AppendPlainQuoted(out, 0, s, 0)) return;
  size_t i = PlainRun(s, 0);
  out += '"';
  out.append(s.data(), i);
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
    } else {
      size_t n = ValidUTF8At(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
    }
    size_t run = PlainRun(s, i);
    out.append(s.data() + i, run);
    i += run;
  }
  out += '"';
}

size_t QuotedLength(std::string_view s) {
  if (PlainRun(s, 0) == s.size()) return s.size() + 2;
  std::string quoted;
  AppendQuoted(quoted, s);
  return quoted.size();
}

char Writer::Separator() {
  if (after_key_) {
    after_key_ = false;
    return 0;
  }
  if (first_.empty()) return 0;
  const bool first = first_.back() != 0;
  first_.back() = 0;
  return first ? 0 : ',';
}

void Writer::Separate() {
  if (char c = Separator()) out_ += c;
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(1);
}
void Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
}
void Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(1);
}
void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}
void Writer::Key(std::string_view k) {
  char sep = Separator();
  if (!AppendPlainQuoted(out_, sep, k, ':')) {
    if (sep != 0) out_ += sep;
    AppendQuoted(out_, k);
    out_ += ':';
  }
  after_key_ = true;
}
void Writer::WrittenKey(std::string_view k) {
  const char sep = Separator();
  AppendWith(out_, k.size() + (sep != 0), [&](char* p) {
    if (sep != 0) *p++ = sep;
    CopyBytes(p, k.data(), k.size());
  });
  after_key_ = true;
}

std::string EncodedKey(std::string_view name) {
  std::string out;
  AppendQuoted(out, name);
  out += ':';
  return out;
}

void Writer::String(std::string_view s) {
  char sep = Separator();
  if (!AppendPlainQuoted(out_, sep, s, 0)) {
    if (sep != 0) out_ += sep;
    AppendQuoted(out_, s);
  }
}
void Writer::Int(int64_t v) {
  char buf[25];
  char* p = buf;
  if (char c = Separator()) *p++ = c;
  const size_t n = static_cast<size_t>(std::to_chars(p, buf + sizeof buf, v).ptr - buf);
  AppendWith(out_, n, [&](char* dst) { CopyShort(dst, buf, n); });
}
void Writer::Uint(uint64_t v) {
  char buf[25];
  char* p = buf;
  if (char c = Separator()) *p++ = c;
  const size_t n = static_cast<size_t>(std::to_chars(p, buf + sizeof buf, v).ptr - buf);
  AppendWith(out_, n, [&](char* dst) { CopyShort(dst, buf, n); });
}
void Writer::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    ok_ = false;
    out_ += "null";
    return;
  }
  // Plain notation between 1e-6 and 1e21, exponent form outside, like the
  // service's own encoder; "e-07" is written "e-7".
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out_ += s;
}
void Writer::Bool(bool v) {
  // The separator and the literal in one append.
  const std::string_view text = v ? std::string_view(",true") : std::string_view(",false");
  const size_t skip = Separator() == 0 ? 1 : 0;
  AppendWith(out_, text.size() - skip, [&](char* p) { CopyBytes(p, text.data() + skip, text.size() - skip); });
}
void Writer::Null() {
  Separate();
  out_ += "null";
}
void Writer::RawText(std::string_view text) {
  Separate();
  if (text.empty()) {
    out_ += "null";
  } else {
    out_ += text;
  }
}

// ---- reading ----

// A parsed value. Objects keep every member in document order, repeated keys
// included, so that a reader sees them one after another as the text has them.
// A document holds one node per value, so nodes are small and trivially
// copyable: a string's decoded text and a container's members live in the
// document's storage, and a node points at them.
struct Member;
struct Node {
  Kind kind = Kind::kNull;
  uint32_t count = 0;  // members or elements of a container
  union {
    int64_t integer = 0;
    uint64_t unsigned_integer;
    double number;
    bool boolean;
    const std::string* string;  // kString
    const Node* items;          // kArray: `count` elements
    const Member* members;      // kObject: `count` members
  };
  std::string_view text;  // the value's own text within the document
};

struct Member {
  std::string_view key;  // a view of the document's text, or of a decoded key in its storage
  Node value;
};

namespace {

// Where a document keeps its nodes' containers and decoded strings: the
// containers in blocks handed out from front to back (freed together with
// the document), the strings in a deque (their addresses never change).
class Storage {
 public:
  // The first block is sized from the text: a small text's document takes
  // no more than it needs.
  void SizeFor(std::string_view text) { next_ = std::clamp<size_t>(text.size() * 2, 256, 16 * 1024); }
  template <class T>
  T* Place(const T* first, size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));
    const size_t bytes = count * sizeof(T);
    size_t at = (used_ + alignof(T) - 1) & ~(alignof(T) - 1);
    if (blocks_.empty() || at + bytes > size_) {
      // Blocks double up to 256 KiB; a larger container gets a block of its own size.
      next_ = blocks_.empty() ? next_ : std::min<size_t>(next_ * 2, 256 * 1024);
      size_ = std::max(next_, bytes);
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size_));
      at = 0;
    }
    T* out = reinterpret_cast<T*>(blocks_.back().get() + at);
    std::uninitialized_copy_n(first, count, out);
    used_ = at + bytes;
    return out;
  }
  std::string& NewString() {
    if (!strings_) strings_.emplace();  // a document of numbers alone makes no deque
    return strings_->emplace_back();
  }

 private:
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  size_t size_ = 0;  // of the last block
  size_t used_ = 0;  // of the last block
  size_t next_ = 256;
  std::optional<std::deque<std::string>> strings_;
};

}  // namespace

struct Document::Impl {
  std::string text;  // the parsed text, invalid UTF-8 replaced; nodes point into it
  Storage storage;   // the nodes' containers and strings
  Node root;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

static std::string ReplaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = ValidUTF8At(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Nesting deeper than this is refused, so that no reader or writer of a
// document recurses without bound.
constexpr size_t kMaxDepth = 1000;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive descent over the whole text. Its errors name the offset and what
// was expected, never the text found there: inputs carry cookies and tokens.
class Parser {
 public:
  // `storage` keeps a document's containers and strings (none: events only).
  explicit Parser(std::string_view s, Storage* storage = nullptr, bool keepSurrogates = false)
      : s_(s), storage_(storage), keepSurrogates_(keepSurrogates) {}

  // Builds the tree without recursing: the containers still open are kept on
  // `open`, innermost last, and their finished members on the scratch stacks,
  // so the depth of the text never reaches the depth of the call stack.
  Status Document(Node& root) {
    struct Open {
      char bracket;  // '{' or '['
      size_t start;  // where its text begins
      size_t base;   // its first member on scratch_
    };
    std::vector<Open> open;
    Node value;
    for (;;) {
      // A value is due here.
      SkipBlanks();
      if (i_ >= s_.size()) return Fail(Unexpected("value"));
      const size_t start = i_;
      value = Node();
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) return Fail("json: exceeded max depth");
        ++i_;
        SkipBlanks();
        if (i_ < s_.size() && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          value.kind = c == '{' ? Kind::kObject : Kind::kArray;
          value.text = s_.substr(start, i_ - start);
        } else {
          open.push_back({c, start, scratch_.size()});
          if (c == '{') {
            if (auto st = Key(); !st) return st;
          }
          continue;
        }
      } else {
        if (auto st = Scalar(value); !st) return st;
        value.text = s_.substr(start, i_ - start);
      }
      // `value` is complete: it goes to its container, and what ends after it
      // is closed, up to the next ',' or the end of the text.
      for (;;) {
        if (open.empty()) {
          root = std::move(value);
          SkipBlanks();
          if (i_ < s_.size()) return Fail(Unexpected("end of input"));
          return Ok();
        }
        scratch_.push_back(std::move(value));
        const Open top = open.back();
        SkipBlanks();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          if (top.bracket == '{') {
            if (auto st = Key(); !st) return st;
          }
          break;
        }
        if (i_ < s_.size() && s_[i_] == (top.bracket == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
          value = Node();
          if (top.bracket == '{') {
            TakeMembers(value, top.base);
          } else {
            TakeItems(value, top.base);
          }
          value.text = s_.substr(top.start, i_ - top.start);
          continue;
        }
        return Fail(Unexpected(top.bracket == '{' ? "',' or '}'" : "',' or ']'"));
      }
    }
  }

  // The whole text as events; open containers are kept on `open`, innermost
  // last, so nesting does not recurse.
  Status Events(EventHandler& h) {
    std::vector<char> open;  // '{' or '['
    std::string text;
    for (;;) {
      // A value is due here.
      SkipBlanks();
      if (i_ >= s_.size()) return Fail(Unexpected("value"));
      bool opened = false;
      switch (s_[i_]) {
        case '{':
          ++i_;
          h.BeginObject();
          SkipBlanks();
          if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            h.EndObject();
          } else {
            open.push_back('{');
            opened = true;
          }
          break;
        case '[':
          ++i_;
          h.BeginArray();
          SkipBlanks();
          if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            h.EndArray();
          } else {
            open.push_back('[');
            opened = true;
          }
          break;
        case '"':
          text.clear();
          if (auto st = String(text); !st) return st;
          h.String(text);
          break;
        case 't':
        case 'f': {
          const bool v = s_[i_] == 't';
          if (!Literal("true") && !Literal("false")) return Fail(Unexpected("value"));
          h.Bool(v);
          break;
        }
        case 'n':
          if (!Literal("null")) return Fail(Unexpected("value"));
          h.Null();
          break;
        default: {
          Node n;
          if (auto st = Number(n); !st) return st;
          switch (n.kind) {
            case Kind::kInteger: h.Int(n.integer); break;
            case Kind::kUnsigned: h.Uint(n.unsigned_integer); break;
            default: h.Double(n.number); break;
          }
        }
      }
      if (!opened) {
        // Close what ends here, up to the next ',' or the end of the text.
        for (;;) {
          SkipBlanks();
          if (open.empty()) {
            if (i_ < s_.size()) return Fail(Unexpected("end of input"));
            return Ok();
          }
          const char top = open.back();
          if (i_ < s_.size() && s_[i_] == ',') {
            ++i_;
            break;
          }
          if (i_ < s_.size() && s_[i_] == (top == '{' ? '}' : ']')) {
            ++i_;
            open.pop_back();
            if (top == '{') {
              h.EndObject();
            } else {
              h.EndArray();
            }
            continue;
          }
          return Fail(Unexpected(top == '{' ? "',' or '}'" : "',' or ']'"));
        }
      }
      if (open.back() == '{') {
        SkipBlanks();
        if (i_ >= s_.size() || s_[i_] != '"') return Fail(Unexpected("string key"));
        text.clear();
        if (auto st = String(text); !st) return st;
        h.Key(text);
        SkipBlanks();
        if (i_ >= s_.size() || s_[i_] != ':') return Fail(Unexpected("':'"));
        ++i_;
      }
    }
  }

 private:
  Error Unexpected(std::string_view what) const {
    if (i_ >= s_.size()) return Error("json: unexpected end of input, expected " + std::string(what));
    return Error("json: unexpected character at offset " + std::to_string(i_) + ", expected " + std::string(what));
  }

  void SkipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A string, literal or number at i_.
  Status Scalar(Node& out) {
    const char c = s_[i_];
    switch (c) {
      case '"': {
        std::string& text = storage_->NewString();
        out.kind = Kind::kString;
        out.string = &text;
        return String(text);
      }
      case 't':
      case 'f':
        if (!Literal("true") && !Literal("false")) return Fail(Unexpected("value"));
        out.kind = Kind::kBool;
        out.boolean = c == 't';
        return Ok();
      case 'n':
        if (!Literal("null")) return Fail(Unexpected("value"));
        out.kind = Kind::kNull;
        return Ok();
      default: return Number(out);
    }
  }

  // An object member's key and its ':'; the key waits on scratchKeys_ for
  // its value. A key without escapes is a view of the text, others are
  // decoded into the document's strings. A container's members are copied
  // from the scratch stacks into the document's storage when it closes, so
  // no member list grows by doubling (and large arrays leave no freed halves
  // behind).
  Status Key() {
    SkipBlanks();
    if (i_ >= s_.size() || s_[i_] != '"') return Fail(Unexpected("string key"));
    size_t run = i_ + 1;
    while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
    std::string_view key;
    if (run < s_.size() && s_[run] == '"') {
      key = s_.substr(i_ + 1, run - i_ - 1);
      i_ = run + 1;
    } else {
      std::string& decoded = storage_->NewString();
      if (auto st = String(decoded); !st) return st;
      key = decoded;
    }
    SkipBlanks();
    if (i_ >= s_.size() || s_[i_] != ':') return Fail(Unexpected("':'"));
    ++i_;
    scratchKeys_.push_back(key);
    return Ok();
  }

  // Moves the scratch entries from `base` on into `out`'s elements.
  void TakeItems(Node& out, size_t base) {
    out.kind = Kind::kArray;
    out.count = static_cast<uint32_t>(scratch_.size() - base);
    out.items = storage_->Place(scratch_.data() + base, out.count);
    scratch_.resize(base);
  }
  void TakeMembers(Node& out, size_t base) {
    const size_t count = scratch_.size() - base;
    const size_t firstKey = scratchKeys_.size() - count;
    members_.clear();
    members_.reserve(count);
    for (size_t k = 0; k < count; ++k) members_.push_back(Member{scratchKeys_[firstKey + k], scratch_[base + k]});
    out.kind = Kind::kObject;
    out.count = static_cast<uint32_t>(count);
    out.members = storage_->Place(members_.data(), count);
    scratchKeys_.resize(firstKey);
    scratch_.resize(base);
  }

  // Four hex digits at i_, or -1.
  int Hex4() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = HexDigit(s_[i_ + static_cast<size_t>(k)]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  // A string literal at i_, decoded. A surrogate escape without its partner
  // becomes U+FFFD, as invalid UTF-8 does.
  Status String(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return Fail(Unexpected("closing quote"));
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return Ok();
      }
      if (c != '\\') return Fail(Unexpected("string character"));
      ++i_;
      if (i_ >= s_.size()) return Fail(Unexpected("escape character"));
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int code = Hex4();
          if (code < 0) return Fail(Unexpected("four hex digits"));
          char32_t cp = static_cast<char32_t>(code);
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            const size_t mark = i_;
            i_ += 2;
            int lo = Hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            } else {
              i_ = mark;  // the next escape is read on its own
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) {
            if (!keepSurrogates_) {
              cp = 0xFFFD;
            } else {
              out += static_cast<char>(0xE0 | (cp >> 12));
              out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
              out += static_cast<char>(0x80 | (cp & 0x3F));
              break;
            }
          }
          AppendUTF8(out, cp);
          break;
        }
        default: --i_; return Fail(Unexpected("escape character"));
      }
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  Status Number(Node& out) {
    const size_t start = i_;
    bool integral = true;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !IsDigit(s_[i_])) return Fail(Unexpected("value"));
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return Fail(Unexpected("digit"));
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return Fail(Unexpected("digit"));
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral) {
      if (*first == '-') {
        if (std::from_chars(first, last, out.integer).ec == std::errc()) {
          out.kind = Kind::kInteger;
          return Ok();
        }
      } else if (uint64_t u = 0; std::from_chars(first, last, u).ec == std::errc()) {
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          out.kind = Kind::kInteger;
          out.integer = static_cast<int64_t>(u);
        } else {
          out.kind = Kind::kUnsigned;
          out.unsigned_integer = u;
        }
        return Ok();
      }
      // Integers beyond 64 bits are read as floating point.
    }
    out.kind = Kind::kFloat;
    auto r = std::from_chars(first, last, out.number);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small to represent reads as zero; too large is an error.
      out.number = std::strtod(std::string(first, last).c_str(), nullptr);
      if (std::isinf(out.number)) {
        i_ = start;
        return Fail(Error("json: number out of range at offset " + std::to_string(start)));
      }
    } else if (r.ec != std::errc()) {
      i_ = start;
      return Fail(Unexpected("number"));
    }
    return Ok();
  }

  std::string_view s_;
  size_t i_ = 0;
  Storage* storage_;
  const bool keepSurrogates_;  // a lone surrogate escape as its three bytes, not U+FFFD
  // Members of the containers still open, innermost last (keys of objects only).
  std::vector<Node> scratch_;
  std::vector<std::string_view> scratchKeys_;
  std::vector<Member> members_;  // an object's members on their way into the storage
};

// The raw text of a value by the writing rules that hold for text: blanks
// between tokens dropped, "<" ">" "&" U+2028 U+2029 escaped inside strings;
// numbers and other escapes stay as written.
std::string CompactRaw(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        if (i + 1 < text.size()) out += text[++i];
        break;
      case '"':
        in_string = false;
        out += c;
        break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<Document> Document::Parse(std::string_view text, InvalidUnicode invalid) {
  Document d;
  const bool keep = invalid == InvalidUnicode::keep;
  d.impl_->text = keep || ValidUTF8(text) ? std::string(text) : ReplaceInvalidUTF8(text);
  d.impl_->storage.SizeFor(d.impl_->text);
  Parser p(d.impl_->text, &d.impl_->storage, keep);
  if (auto st = p.Document(d.impl_->root); !st) return Fail(st.error());
  return d;
}

Result<Document> Document::ParseOwned(std::string text) {
  Document d;
  d.impl_->text = ValidUTF8(text) ? std::move(text) : ReplaceInvalidUTF8(text);
  d.impl_->storage.SizeFor(d.impl_->text);
  Parser p(d.impl_->text, &d.impl_->storage);
  if (auto st = p.Document(d.impl_->root); !st) return Fail(st.error());
  return d;
}

const Node* Document::Root() const { return &impl_->root; }
const std::string& Document::Text() const { return impl_->text; }

Status ParseEvents(std::string_view text, EventHandler& h) {
  std::string replaced;
  if (!ValidUTF8(text)) {
    replaced = ReplaceInvalidUTF8(text);
    text = replaced;
  }
  return Parser(text).Events(h);
}

Kind KindOf(const Node* n) { return n->kind; }

std::string_view KindName(const Node* n) {
  switch (KindOf(n)) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInteger:
    case Kind::kUnsigned:
    case Kind::kFloat: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

bool GetBool(const Node* n) { return n->kind == Kind::kBool && n->boolean; }

int64_t GetInt(const Node* n) {
  switch (n->kind) {
    case Kind::kInteger: return n->integer;
    case Kind::kUnsigned: return static_cast<int64_t>(n->unsigned_integer);
    default: return 0;
  }
}

uint64_t GetUint(const Node* n) {
  switch (n->kind) {
    case Kind::kInteger: return static_cast<uint64_t>(n->integer);
    case Kind::kUnsigned: return n->unsigned_integer;
    default: return 0;
  }
}

double GetDouble(const Node* n) {
  switch (n->kind) {
    case Kind::kInteger: return static_cast<double>(n->integer);
    case Kind::kUnsigned: return static_cast<double>(n->unsigned_integer);
    case Kind::kFloat: return n->number;
    default: return 0;
  }
}

const std::string& GetString(const Node* n) {
  static const std::string kNone;
  return n->kind == Kind::kString ? *n->string : kNone;
}
size_t ArraySize(const Node* n) { return n->kind == Kind::kArray ? n->count : 0; }
const Node* ArrayAt(const Node* n, size_t i) { return &n->items[i]; }
size_t ObjectSize(const Node* n) { return n->kind == Kind::kObject ? n->count : 0; }

std::pair<std::string_view, const Node*> ObjectAt(const Node* n, size_t i) {
  return {n->members[i].key, &n->members[i].value};
}

std::string SourceText(const Node* n) { return CompactRaw(n->text); }

static void DumpTo(Writer& w, const Node& n) {
  switch (n.kind) {
    case Kind::kNull: w.Null(); break;
    case Kind::kBool: w.Bool(n.boolean); break;
    case Kind::kInteger: w.Int(n.integer); break;
    case Kind::kUnsigned: w.Uint(n.unsigned_integer); break;
    case Kind::kFloat: w.Double(n.number); break;
    case Kind::kString: w.String(*n.string); break;
    case Kind::kArray:
      w.BeginArray();
      for (size_t i = 0; i < n.count; ++i) DumpTo(w, n.items[i]);
      w.EndArray();
      break;
    case Kind::kObject:
      w.BeginObject();
      for (size_t i = 0; i < n.count; ++i) {
        w.Key(n.members[i].key);
        DumpTo(w, n.members[i].value);
      }
      w.EndObject();
      break;
  }
}

std::string Dump(const Node* n) {
  std::string out;
  Writer w(out);
  DumpTo(w, *n);
  return out;
}

Error TypeError(const Node* n, std::string_view want, std::string_view field) {
  std::string msg = "json: cannot unmarshal ";
  msg += KindName(n);
  msg += field.empty() ? " into value" : " into field ";
  msg += field;
  msg += " of type ";
  msg += want;
  return Error(std::move(msg));
}

int MatchField(std::string_view k, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (k == names[i]) return static_cast<int>(i);
  for (size_t i = 0; i < count; ++i)
    if (EqualFoldASCII(k, names[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace platform::json
