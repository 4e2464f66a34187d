/*
 * Picks values out of JSON text without building a tree. Scanner checks the syntax while moving
 * forward through the text, NextValue cuts out one value, and Walk hands the entries of one
 * container to a callback; Get, Elements and Members are built on Walk. Raw results are views into
 * the caller's text and are valid only while that text lives, whereas keys and decoded strings are
 * copies. Errors are passed up unchanged from the place that met them.
 */
#include "platform/json/rawpath.h"

#include <cstdint>

#include "platform/base/strings.h"

namespace platform::json::rawpath {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s, size_t max_depth = kMaxDepth) : s_(s), max_depth_(max_depth) {}

  size_t pos() const { return i_; }
  bool AtEnd() const { return i_ >= s_.size(); }
  // Gives '\0' at the end, so callers can compare without a bounds check. A real NUL byte in the
  // text looks the same; AtEnd tells the two apart.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void SkipBlanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }
  // Blanks are skipped even when the character does not match, so an error reported next points at
  // the offending character and not at the space before it.
  bool Eat(char c) {
    SkipBlanks();
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  Error Unexpected(std::string_view what) const {
    if (AtEnd()) return Error("json: unexpected end of input, expected " + std::string(what));
    // The offset only: the text may hold cookies or tokens.
    return Error("json: unexpected character at offset " + std::to_string(i_) + ", expected " + std::string(what));
  }

  // A string starting at the current position; decoded into `out` when given.
  Status String(std::string* out) {
    if (Peek() != '"') return Fail(Unexpected("string"));
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return Ok();
      }
      // The cast is needed where char is signed: bytes of 0x80 and above would be negative and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail(Unexpected("string character"));
      if (c != '\\') {
        if (out) *out += c;
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) break;
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': case '\\': case '/':
          if (out) *out += e;
          break;
        case 'b': if (out) *out += '\b'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'r': if (out) *out += '\r'; break;
        case 't': if (out) *out += '\t'; break;
        case 'u': {
          int cp = Hex4();
          if (cp < 0) return Fail(Unexpected("four hex digits"));
          uint32_t code = static_cast<uint32_t>(cp);
          if (code >= 0xD800 && code < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            int lo = Hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            } else {
              // Steps back so that the main loop reads the second escape by itself, or reports it
              // if its digits are bad.
              i_ = save;
            }
          }
          // A surrogate still unpaired here becomes the replacement character, since it has no
          // valid UTF-8 form.
          if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
          if (out) AppendUTF8(*out, code);
          break;
        }
        default:
          // Puts the position back on the character after the backslash, which is the one the
          // error should name.
          i_ -= 1;
          return Fail(Unexpected("escape character"));
      }
    }
    return Fail(Unexpected("closing quote"));
  }

  // A complete value at the current position (after blanks), containers walked
  // with an explicit stack.
  Status Value() {
    // Holds the closing character of each open container, innermost last, so its size is the
    // current depth.
    std::vector<char> stack;
    for (;;) {
      SkipBlanks();
      // One value, or the opening of a container.
      char c = Peek();
      if (c == '{' || c == '[') {
        ++i_;
        // Checked before the container is entered, so with a limit of 2 a third level is refused
        // even when it is empty.
        if (stack.size() >= max_depth_) return Fail(Error("json: exceeded max depth"));
        char close = c == '{' ? '}' : ']';
        // The only place where a closing character may directly follow an opening one. After a
        // comma a value or key is required, which is why [1,] is refused.
        if (Eat(close)) {
          // An empty container is complete at once.
        } else {
          stack.push_back(close);
          if (close == '}') {
            if (auto st = Key(); !st) return st;
          }
          continue;
        }
      } else if (auto st = Scalar(); !st) {
        return st;
      }
      // After a complete value: close containers or move to the next member.
      for (;;) {
        // The outermost value is complete. The position stays right behind it, and what follows is
        // left to the caller.
        if (stack.empty()) return Ok();
        SkipBlanks();
        char close = stack.back();
        if (Eat(',')) {
          if (close == '}') {
            if (auto st = Key(); !st) return st;
          }
          break;
        }
        if (!Eat(close)) return Fail(Unexpected(close == '}' ? "',' or '}'" : "',' or ']'"));
        // The closed container is itself a complete value of its parent, so the loop goes on to
        // look for the parent's comma or end.
        stack.pop_back();
      }
    }
  }

  // A member key and its colon.
  Status Key(std::string* out = nullptr) {
    SkipBlanks();
    if (auto st = String(out); !st) return st;
    if (!Eat(':')) return Fail(Unexpected("':'"));
    return Ok();
  }

  std::string_view Slice(size_t from) const { return s_.substr(from, i_ - from); }

 private:
  // Moves only when all four digits are good, so on failure the position is still at the first of
  // them. For 00e9 the result is 14 * 16 + 9 = 233.
  int Hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex(s_[i_ + static_cast<size_t>(k)]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    i_ += 4;
    return v;
  }

  Status Scalar() {
    char c = Peek();
    if (c == '"') return String(nullptr);
    for (std::string_view lit : {"true", "false", "null"}) {
      // Matches a prefix only: in truex the x is left over and refused by whatever reads next.
      if (s_.substr(i_, lit.size()) == lit) {
        i_ += lit.size();
        return Ok();
      }
    }
    if (c == '-' || IsDigit(c)) return Number();
    return Fail(Unexpected("value"));
  }

  // Checks the form and does not compute a value, so no number is too large here. A leading 0 ends
  // the integer part, which leaves the 1 of 01 to be refused by the caller.
  Status Number() {
    if (Peek() == '-') ++i_;
    if (Peek() == '0') {
      ++i_;
    } else if (IsDigit(Peek())) {
      while (IsDigit(Peek())) ++i_;
    } else {
      return Fail(Unexpected("digit"));
    }
    if (Peek() == '.') {
      ++i_;
      if (!IsDigit(Peek())) return Fail(Unexpected("digit"));
      while (IsDigit(Peek())) ++i_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      if (!IsDigit(Peek())) return Fail(Unexpected("digit"));
      while (IsDigit(Peek())) ++i_;
    }
    return Ok();
  }

  std::string_view s_;
  size_t max_depth_;
  size_t i_ = 0;
};

// The raw value at the scanner's position, checked to be well formed.
Result<std::string_view> NextValue(Scanner& sc) {
  // Skipping blanks before noting the start, and stopping right behind the value, gives a slice
  // without blanks at either end.
  sc.SkipBlanks();
  size_t start = sc.pos();
  if (auto st = sc.Value(); !st) return Fail(st.error());
  return sc.Slice(start);
}

Status ExpectEnd(Scanner& sc) {
  sc.SkipBlanks();
  if (!sc.AtEnd()) return Fail(sc.Unexpected("end of input"));
  return Ok();
}

// Walks the container `json` (opened by `open`), calling `fn(key, raw)` per
// entry; `fn` returns false to stop early.
template <class Fn>
Status Walk(std::string_view json, char open, Fn&& fn, size_t max_depth = kMaxDepth) {
  // The walked container is opened here and not by Value, so max_depth counts the levels inside
  // each entry: with 1, {"a":[1]} passes and {"a":[[1]]} does not.
  Scanner sc(json, max_depth);
  if (!sc.Eat(open)) return Fail(sc.Unexpected(open == '{' ? "object" : "array"));
  const char close = open == '{' ? '}' : ']';
  if (sc.Eat(close)) return ExpectEnd(sc);
  for (;;) {
    std::string key;
    if (open == '{') {
      if (auto st = sc.Key(&key); !st) return st;
    }
    auto value = NextValue(sc);
    if (!value) return Fail(value.error());
    // Stopping early leaves the rest of the container unchecked, so success then says nothing
    // about what follows the entry.
    if (!fn(std::move(key), *value)) return Ok();
    if (sc.Eat(',')) continue;
    if (!sc.Eat(close)) return Fail(sc.Unexpected(open == '{' ? "',' or '}'" : "',' or ']'"));
    return ExpectEnd(sc);
  }
}

}  // namespace

char Leading(std::string_view raw) {
  for (char c : raw) {
    if (!IsBlank(c)) return c;
  }
  return '\0';
}

Status Validate(std::string_view text, size_t max_depth) {
  Scanner sc(text, max_depth);
  if (auto v = NextValue(sc); !v) return Fail(v.error());
  return ExpectEnd(sc);
}

// Malformed text is an error, while a path that leads nowhere gives an empty optional, and an
// empty path gives the root itself. For {"a":[10,20]} and a.1, the segment a narrows the view to
// [10,20] and the segment 1 to 20. The root value is checked in full first, because the walks
// below may stop early.
Result<std::optional<std::string_view>> Get(std::string_view json, std::string_view path) {
  Scanner whole(json);
  auto root = NextValue(whole);
  if (!root) return Fail(root.error());
  std::string_view current = *root;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view seg = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    std::optional<std::string_view> found;
    char lead = Leading(current);
    if (lead == '{') {
      auto st = Walk(current, '{', [&](std::string key, std::string_view raw) {
        // Compares the decoded key, so escapes in it do not matter. The walk ends at the first
        // match, which therefore wins among repeated keys.
        if (key == seg) found = raw;
        return !found;
      });
      if (!st) return Fail(st.error());
    } else if (lead == '[') {
      bool numeric = !seg.empty();
      size_t index = 0;
      for (char c : seg) {
        // The bound keeps index * 10 + 9 within size_t. A longer number counts as not found, where
        // wrapping round could have picked a wrong element.
        if (!IsDigit(c) || index > (SIZE_MAX - 9) / 10) {
          numeric = false;
          break;
        }
        index = index * 10 + static_cast<size_t>(c - '0');
      }
      if (!numeric) return std::optional<std::string_view>{};
      size_t n = 0;
      auto st = Walk(current, '[', [&](std::string, std::string_view raw) {
        if (n++ == index) found = raw;
        return !found;
      });
      if (!st) return Fail(st.error());
    }
    // Also reached when the current value is a scalar, which has nothing for a further segment to
    // select.
    if (!found) return std::optional<std::string_view>{};
    current = *found;
  }
  return std::optional<std::string_view>{current};
}

Result<std::vector<std::string_view>> Elements(std::string_view json) {
  std::vector<std::string_view> out;
  auto st = Walk(json, '[', [&](std::string, std::string_view raw) {
    out.push_back(raw);
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

// Keeps the order of the text and every repeated key, leaving the choice between them to the
// caller. On an error the members gathered so far are dropped.
Result<std::vector<std::pair<std::string, std::string_view>>> Members(std::string_view json, size_t max_depth) {
  std::vector<std::pair<std::string, std::string_view>> out;
  auto st = Walk(
      json, '{',
      [&](std::string key, std::string_view raw) {
        out.emplace_back(std::move(key), raw);
        return true;
      },
      max_depth);
  if (!st) return Fail(st.error());
  return out;
}

// Accepts exactly one string literal, with blanks allowed around it; any other kind of value or
// trailing text is an error.
Result<std::string> DecodeString(std::string_view raw) {
  Scanner sc(raw);
  sc.SkipBlanks();
  std::string out;
  if (auto st = sc.String(&out); !st) return Fail(st.error());
  if (auto st = ExpectEnd(sc); !st) return Fail(st.error());
  return out;
}

}  // namespace platform::json::rawpath
