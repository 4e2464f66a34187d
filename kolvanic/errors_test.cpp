/*
 * Checks how error answers are parsed, worded and matched, and which stream endings count as
 * authentication failures. Nodes are built by hand and passed straight to the functions, so no
 * connection is needed. The matching tests also wrap the errors, to show that a record is found
 * below added text.
 */
#include "kolvanic/errors.h"

#include <gtest/gtest.h>

namespace kolvanic {
namespace {

using binary::Node;

// Builds the outer "iq" node; an empty list gives an answer without an error child.
Node ErrorAnswer(std::vector<Node> children) {
  return Node{"iq", {{"id", std::string("1.2-3")}, {"type", std::string("error")}}, std::move(children)};
}

TEST(IQError, ParsedAnswersAndTheirTexts) {
  const Node notFound = ErrorAnswer({Node{"error", {{"code", std::string("404")}, {"text", std::string("item-not-found")}}, {}}});
  IQError e = parseIQError(notFound);
  EXPECT_EQ(e.Message(), "info query returned status 404: item-not-found");
  // The record sits in the cause here, not in the outer error, so this passes only if the search
  // descends.
  EXPECT_TRUE(IsIQError(platform::Error::Wrap(e.AsError(), "failed to get devices: %w"), ErrIQItemNotFound));
  EXPECT_FALSE(IsIQError(e.AsError(), ErrIQForbidden));

  const Node bare = ErrorAnswer({});
  IQError raw = parseIQError(bare);
  EXPECT_EQ(raw.Message(), "info query returned unexpected response: " + bare.String());
  // No code and no error node: matches nothing, not even itself.
  EXPECT_FALSE(raw.Matches(raw));
  EXPECT_FALSE(IQError().Matches(IQError()));
  EXPECT_EQ(IQError().Message(), "unknown info query error");

  // An error child without a code compares by its text form.
  const Node odd = ErrorAnswer({Node{"error", {{"reason", std::string("x")}}, {}}});
  IQError a = parseIQError(odd);
  EXPECT_EQ(a.Message(), "info query returned unknown error: " + odd.GetChildByTag("error").String());
  EXPECT_TRUE(a.Matches(parseIQError(odd)));
}

TEST(DisconnectedError, MatchesOnlyTheSameAction) {
  // One end node serves both errors, which leaves the action as their sole difference. It is
  // compared whole: "info query (retry)" begins with "info query" and still does not match.
  const Node end{"xmlstreamend", {}, {}};
  auto first = DisconnectedError("info query", end).AsError();
  auto retry = DisconnectedError("info query (retry)", end).AsError();
  EXPECT_EQ(first.Text(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(IsDisconnectedError(platform::Error::Wrap(first, "ping: %w"), "info query"));
  EXPECT_FALSE(IsDisconnectedError(retry, "info query"));
  EXPECT_EQ(ElementMissingError("list", "devices response").Text(), "missing <list> element in devices response");
}

TEST(AuthErrorDisconnect, LogOutAndConflicts) {
  // The cases cover both places a conflict type can stand, in a child or on the stream error
  // itself. The last one carries code 401 under another tag, which shows that the tag is tested
  // before the code.
  struct Case {
    Node node;
    bool want;
  } cases[] = {
      {Node{"stream:error", {{"code", std::string("401")}}, {}}, true},
      {Node{"stream:error", {{"code", std::string("515")}}, {}}, false},
      {Node{"stream:error", {}, std::vector<Node>{Node{"conflict", {{"type", std::string("replaced")}}, {}}}}, true},
      {Node{"stream:error", {}, std::vector<Node>{Node{"conflict", {{"type", std::string("device_removed")}}, {}}}},
       true},
      {Node{"stream:error", {{"type", std::string("replaced")}}, {}}, true},
      {Node{"stream:error", {}, std::vector<Node>{Node{"conflict", {{"type", std::string("other")}}, {}}}}, false},
      {Node{"xmlstreamend", {{"code", std::string("401")}}, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAuthErrorDisconnect(c.node), c.want) << c.node.String();
}

}  // namespace
}  // namespace kolvanic
