/*
 * Runs the detector over a table of messages and compares the links found, in order, with the
 * expected pairs of matched text and URL. The text is cut out of the message by offset and length,
 * so a wrong position fails as surely as a wrong URL.
 */
#include "platform/text/link_detector.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(LinkDetector, FindsLinksInTextOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // (matched text, URL)
  };
  // "file.txt" fails on its last label, while "e.g." and "v1.2" are not even candidates, as a last
  // label needs two letters. "xexample.com" is a name in its own right, but "é" is outside the
  // pattern and counts as a word before the match.
  const Case cases[] = {
      {"bare domain gets http", "see example.com now", {{"example.com", "http://example.com"}}},
      {"www", "go to www.example.org/path", {{"www.example.org/path", "http://www.example.org/path"}}},
      {"e-mail", "mail jo.doe+x@mail.example.com.", {{"jo.doe+x@mail.example.com", "mailto:jo.doe+x@mail.example.com"}}},
      {"path and query", "https://ex.com/a/b?x=1&y=2#top ok",
       {{"https://ex.com/a/b?x=1&y=2#top", "https://ex.com/a/b?x=1&y=2#top"}}},
      {"trailing punctuation", "Look: https://ex.com/page).", {{"https://ex.com/page", "https://ex.com/page"}}},
      {"balanced brackets stay", "https://en.example.org/wiki/A_(b)!",
       {{"https://en.example.org/wiki/A_(b)", "https://en.example.org/wiki/A_(b)"}}},
      {"a word with a dot", "open file.txt e.g. or v1.2", {}},
      {"two in order", "a.io and https://b.com", {{"a.io", "http://a.io"}, {"https://b.com", "https://b.com"}}},
      {"scheme only", "http:// nothing", {}},
      {"after a letter", "xexample.com", {{"xexample.com", "http://xexample.com"}}},
      {"in quotation marks", "“example.com”", {{"example.com", "http://example.com"}}},
      {"inside a word", "éexample.com", {}},
      {"empty", "", {}},
  };
  LinkDetector detector;
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Offsets count bytes: the opening quotation mark takes 3, so example.com starts at 3 there.
    for (const auto& m : detector.find(c.text)) got.emplace_back(c.text.substr(m.offset, m.length), m.url);
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto first = detector.first("x www.a.com b.com");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, "http://www.a.com");
}

}  // namespace
}  // namespace platform::text
