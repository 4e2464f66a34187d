// multipart/form-data bodies (RFC 7578) with a caller-chosen boundary.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace parlox::httpclient {

class MultipartWriter {
 public:
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>".
  std::string FormDataContentType() const { return "multipart/form-data; boundary=" + boundary_; }

  // A part with the given header lines, in order, and content.
  void WritePart(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view content);
  // A simple field: only a form-data Content-Disposition with the quoted name.
  void WriteField(std::string_view name, std::string_view value);
  // Ends the body; returns it.
  std::string Close();

 private:
  std::string boundary_;
  std::string body_;
  bool first_ = true;
};

// A value for a quoted header parameter: backslash and double quote escaped
// with a backslash; CR, LF and NUL (which could end the header line) written
// as %0D, %0A and %00.
std::string EscapeQuotedParam(std::string_view s);

// "----WebKitFormBoundary" and 16 characters from a secure random source.
platform::Result<std::string> RandomWebKitBoundary();

}  // namespace parlox::httpclient
