// Requests and responses of the HTTP layer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::http {

// An ordered list of header fields; names keep their spelling, look-ups
// ignore case, and a name may appear more than once.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field.
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one, at the place of the first (or at the end).
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);

  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};  // sent in the browser's header order; names not in it follow in this order
  std::string body{};
  // The most response-body bytes to read, also after decoding; 0: no limit.
  // Reading stops past it (an HTTP/1.1 connection is then closed, an HTTP/2
  // stream reset): the response carries ErrBodyTooLarge as its body_error
  // and at most this many bytes.
  size_t body_limit = 0;
};

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/2.0", "HTTP/1.1" or "HTTP/1.0"
  Headers headers;
  std::string body;  // whole, decoded when Content-Encoding was gzip, deflate, br or zstd
  std::string url;   // the URL that answered (after redirects)
  // The body was decoded; Content-Encoding and Content-Length were removed.
  bool uncompressed = false;
  // Set when the headers arrived but reading or decoding the body failed;
  // `body` then holds what was read.
  std::optional<Error> body_error;
};

}  // namespace platform::http
