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
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameIdentity(target)) return true;
  }
  return false;
}

}  // namespace platform
