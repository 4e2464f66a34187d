// Finds links in message text: URLs with a scheme, "www." addresses and
// bare domain names (both given the http scheme), and e-mail addresses (as
// mailto: links), in text order. A bare name counts only when its last label
// is a known top-level domain (libpsl's list), so "file.txt" or "e.g" is no
// link; trailing punctuation and an unmatched closing bracket stay outside.
// Stateless after construction; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace platform::text {

struct LinkMatch {
  size_t offset = 0;  // byte offset of the link's text in the (UTF-8) input
  size_t length = 0;  // its length in bytes
  std::string url;    // what it opens
  bool operator==(const LinkMatch&) const = default;
};

class LinkDetector {
 public:
  LinkDetector();
  ~LinkDetector();
  LinkDetector(const LinkDetector&) = delete;
  LinkDetector& operator=(const LinkDetector&) = delete;

  std::vector<LinkMatch> find(std::string_view text) const;
  std::optional<LinkMatch> first(std::string_view text) const;

  // The process's detector.
  static const LinkDetector& shared();

 private:
  std::optional<LinkMatch> next(std::string_view text, size_t& pos) const;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace platform::text
