/*
 * Builds a multipart body in one growing string. Parts are appended behind a boundary line, and
 * closing adds the final delimiter and hands the string over. A shared flag tells whether a part
 * came before, which decides the line break in front of each delimiter.
 */
#include "parlox/httpclient/multipart.h"

#include "platform/crypto/crypto.h"

namespace parlox::httpclient {

void MultipartWriter::WritePart(const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view content) {
  body_.reserve(body_.size() + content.size() + boundary_.size() + 128);
  // This CRLF belongs to the delimiter that follows, not to the content, so content can be stored
  // byte for byte.
  if (!first_) body_ += "\r\n";
  first_ = false;
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\n";
  for (const auto& [k, v] : headers) {
    body_ += k;
    body_ += ": ";
    body_ += v;
    body_ += "\r\n";
  }
  body_ += "\r\n";
  body_.append(content);
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  WritePart({{"Content-Disposition", "form-data; name=\"" + EscapeQuotedParam(name) + "\""}}, value);
}

std::string MultipartWriter::Close() {
  if (!first_) body_ += "\r\n";
  body_ += "--";
  body_ += boundary_;
  body_ += "--\r\n";
  // Moves the buffer out and leaves first_ alone, so one writer serves one body.
  return std::move(body_);
}

std::string EscapeQuotedParam(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      case '\0': out += "%00"; break;
      default: out += c;
    }
  }
  return out;
}

platform::Result<std::string> RandomWebKitBoundary() {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out = "----WebKitFormBoundary";
  // The prefix is 22 characters long, so the result has 38. A batch of 32 bytes usually yields the
  // 16 needed; rejected bytes can force another round.
  while (out.size() < 22 + 16) {
    auto bytes = platform::crypto::RandomBytes(32);
    if (!bytes) return platform::Fail(bytes.error());
    for (unsigned char b : *bytes) {
      // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
      if (b < 248 && out.size() < 22 + 16) out += kAlphabet[b % 62];
    }
  }
  return out;
}

}  // namespace parlox::httpclient
