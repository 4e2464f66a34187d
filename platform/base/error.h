// Errors as values: an Error carries a text, an optional wrapped cause, an
// optional identity (for fixed error values compared with Is) and an optional
// typed detail (read back with As). Result<T> is std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Base of typed error details; As<T> finds one through any number of wraps.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  // The (first) wrapped cause, or null.
  const Error* Cause() const { return causes_.empty() ? nullptr : causes_.front().get(); }
  // Every wrapped cause, in the order of their "%w".
  const std::vector<std::shared_ptr<const Error>>& Causes() const { return causes_; }
  const ErrorDetail* Detail() const { return detail_.get(); }

  // A fixed error value: a distinct identity that Is recognises through wraps.
  static Error Sentinel(std::string text);
  // An error with a typed detail, found later with As<T>.
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);
  // Wraps `cause`: `format` with every "%w" replaced by the cause's text.
  static Error Wrap(const Error& cause, std::string_view format);
  // Wraps several causes: the n-th "%w" of `format` stands for the n-th cause.
  static Error WrapAll(const std::vector<Error>& causes, std::string_view format);
  // A fixed error value that itself wraps `cause` (Is finds both).
  static Error SentinelWrap(const Error& cause, std::string_view format);

  // True when this error (not looking through wraps) has the identity of `other`.
  bool SameIdentity(const Error& other) const { return id_ && id_ == other.id_; }

 private:
  std::string text_;
  std::vector<std::shared_ptr<const Error>> causes_;
  std::shared_ptr<const int> id_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// Wraps `cause` with `format`, whose "%w" stands for the cause's text.
inline Error Wrapf(const Error& cause, std::string_view format) { return Error::Wrap(cause, format); }

// True when `err` or anything it wraps is the fixed error `target`.
bool Is(const Error& err, const Error& target);

// The first detail of type T in `err` or anything it wraps (depth first), or null.
template <class T>
const T* As(const Error& err) {
  if (auto* d = dynamic_cast<const T*>(err.Detail())) return d;
  for (const auto& c : err.Causes()) {
    if (auto* d = As<T>(*c)) return d;
  }
  return nullptr;
}

// A value or an Error. Dropping one unread is a compile warning: a failure
// that may be ignored goes through IgnoreError, which says why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// Drops a result whose failure the caller deliberately ignores; `why` says
// why that is right here (it is for the reader, not used).
template <class T>
inline void IgnoreError(const Result<T>& /*result*/, std::string_view /*why*/) {}

// The failure's text, or "" on success.
template <class T>
std::string ErrorText(const Result<T>& result) {
  return result ? std::string() : result.error().Text();
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// Success value for Status.
inline Status Ok() { return {}; }

}  // namespace platform
