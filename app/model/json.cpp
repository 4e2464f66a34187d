/*
 * Builds the error texts of failed JSON reads. The path grows from the inside out: the innermost
 * failure is plain text, and each enclosing record or array puts its key or index in front as the
 * error is returned.
 */
#include "app/model/json.h"

namespace app::model::detail {

platform::Error ReadError(std::string_view what) { return platform::Error(std::string(what)); }

// For a null text in the third poll option, "text: value null" becomes "[2].text: value null"
// through AtIndex, and this function makes it "options[2].text: value null". A dot joins two keys;
// an index follows its key directly.
platform::Error AtKey(std::string_view key, const platform::Error& inner) {
  const std::string& t = inner.Text();
  bool nested = !t.empty() && (t.front() == '[' || t.find(": ") != std::string::npos) && t.front() != ' ';
  // Inner texts are "path: failure" once a key is known, else just "failure".
  if (nested && t.find(": ") < t.find(' ')) {
    return platform::Error(std::string(key) + (t.front() == '[' ? "" : ".") + t);
  }
  return platform::Error(std::string(key) + ": " + t);
}

platform::Error AtIndex(size_t index, const platform::Error& inner) {
  const std::string& t = inner.Text();
  std::string idx = "[" + std::to_string(index) + "]";
  // A path is recognised by its first space coming right after a colon. In "not a case: \"x\"" a
  // space comes earlier, so the text counts as a plain failure and gets ": " in front.
  if (!t.empty() && t.find(": ") < t.find(' ')) return platform::Error(idx + (t.front() == '[' ? "" : ".") + t);
  return platform::Error(idx + ": " + t);
}

platform::Error WrongType(const Node* n, std::string_view want) {
  return platform::Error("wrong type (want " + std::string(want) + ", got " + std::string(platform::json::KindName(n)) +
                         ")");
}

}  // namespace app::model::detail
