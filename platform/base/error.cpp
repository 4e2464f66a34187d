/*
 * Builds error values whose text is fixed at construction while their causes stay reachable behind
 * it. The wrapping functions put cause texts into a format and keep a copy of each cause, and Is
 * searches those copies depth first. Identity is the address of a shared allocation, so a copy of
 * a fixed error matches it, while another error with the same text does not.
 */
#include "platform/base/error.h"

namespace platform {

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  e.id_ = std::make_shared<const int>(0);
  return e;
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  Error e(std::move(text));
  e.detail_ = std::move(detail);
  return e;
}

Error Error::Wrap(const Error& cause, std::string_view format) {
  // A single cause stands for every "%w" of the format.
  std::string out;
  out.reserve(format.size() + cause.Text().size());
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'w') {
      out += cause.Text();
      ++i;
    } else {
      out += format[i];
    }
  }
  Error e(std::move(out));
  e.causes_.push_back(std::make_shared<const Error>(cause));
  return e;
}

Error Error::WrapAll(const std::vector<Error>& causes, std::string_view format) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'w') {
      // A "%w" beyond the last cause vanishes from the text; a cause without a "%w" is still
      // attached below.
      if (next < causes.size()) out += causes[next++].Text();
      ++i;
    } else {
      out += format[i];
    }
  }
  Error e(std::move(out));
  for (const auto& c : causes) e.causes_.push_back(std::make_shared<const Error>(c));
  return e;
}

Error Error::SentinelWrap(const Error& cause, std::string_view format) {
  Error e = Wrap(cause, format);
  e.id_ = std::make_shared<const int>(0);
  return e;
}

bool Is(const Error& err, const Error& target) {
  if (err.SameIdentity(target)) return true;
  for (const auto& c : err.Causes()) {
    if (Is(*c, target)) return true;
  }
  return false;
}

}  // namespace platform
