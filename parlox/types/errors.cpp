/*
 * Turns the service's error replies into texts and platform errors. Each AsError stores a copy of
 * the whole record as the error's detail, and Is later walks an error's chain of causes looking
 * for such a detail. WrapGQLErrors folds a reply's entry list into one error.
 */
#include "parlox/types/errors.h"

#include <memory>

#include "platform/base/strings.h"

namespace parlox::types {

std::string GraphQLError::Error() const {
  std::string message = Message;
  // Either field alone selects this form, so a Summary of "Blocked" with no Description gives
  // "Blocked - ".
  if (!Summary.empty() || !Description.empty()) message = Summary + " - " + Description;
  return "graphql error at " + platform::Join(Path, ".") + ": " + message;
}

platform::Error GraphQLError::AsError() const {
  return platform::Error::WithDetail(Error(), std::make_shared<GraphQLError>(*this));
}

std::string ErrorResponse::Error() const { return std::to_string(ErrorCode) + ": " + ErrorDescription; }

platform::Error ErrorResponse::AsError() const {
  return platform::Error::WithDetail(Error(), std::make_shared<ErrorResponse>(*this));
}

// Copies as the derived type; the inherited AsError would keep only the envelope part and lose the
// upload's own members.
platform::Error CourierUploadResponse::AsError() const {
  return platform::Error::WithDetail(Error(), std::make_shared<CourierUploadResponse>(*this));
}

bool ErrorResponse::Is(const platform::Error& err) const {
  for (const platform::Error* e = &err; e != nullptr; e = e->Cause()) {
    // The cast also accepts a CourierUploadResponse, since it derives from ErrorResponse.
    if (auto* d = dynamic_cast<const ErrorResponse*>(e->Detail()); d && d->ErrorCode == ErrorCode) return true;
  }
  return false;
}

std::optional<platform::Error> ErrorResponse::WrapGQLErrors() const {
  if (Errors.empty()) return std::nullopt;
  auto all = std::make_shared<GraphQLErrors>();
  std::vector<std::string> lines;
  for (const auto& e : Errors) {
    if (!e) continue;
    all->Errors.push_back(*e);
    lines.push_back(e->Error());
  }
  // A list of nothing but null entries counts as no error.
  if (lines.empty()) return std::nullopt;
  return platform::Error::WithDetail(platform::Join(lines, "\n"), std::move(all));
}

}  // namespace parlox::types
