/*
 * Drives CodeError through a table of codes, group flags and store failures, then wraps each
 * result twice before looking at it. A row passes when the wrapped text ends in the expected words
 * and the error matches its own sentinel and neither of the others.
 */
#include "kolvanic/signal/errors.h"

#include <gtest/gtest.h>
#include <signal/signal_protocol.h>

namespace kolvanic::signal {
namespace {

TEST(CodeError, SentinelsSurviveWrapsAndStoreFailuresWin) {
  struct Case {
    std::string name;
    int code;
    bool group;
    std::optional<platform::Error> store;
    const platform::Error* sentinel;  // null: none of the three
    std::string text;
  };
  const std::vector<Case> cases = {
      {"untrusted identity", SG_ERR_UNTRUSTED_IDENTITY, false, std::nullopt, &ErrUntrustedIdentity,
       "untrusted identity"},
      {"duplicate", SG_ERR_DUPLICATE_MESSAGE, false, std::nullopt, &ErrOldCounter,
       "received message with old counter"},
      {"group duplicate", SG_ERR_DUPLICATE_MESSAGE, true, std::nullopt, &ErrOldCounter,
       "received message with old counter"},
      {"group without sender key", SG_ERR_NO_SESSION, true, std::nullopt, &ErrNoSenderKey, "no sender key"},
      {"one-to-one without session", SG_ERR_NO_SESSION, false, std::nullopt, nullptr, "no session"},
      {"bad MAC", SG_ERR_INVALID_MAC, false, std::nullopt, nullptr, "invalid MAC"},
      {"unknown code", -4242, false, std::nullopt, nullptr, "signal library error -4242"},
      {"store failure behind a code", SG_ERR_UNKNOWN, false, platform::Error("database is locked"), nullptr,
       "database is locked"},
      {"store failure behind untrusted", SG_ERR_UNTRUSTED_IDENTITY, false, platform::Error("disk I/O error"),
       nullptr, "disk I/O error"},
  };
  const platform::Error* all[] = {&ErrUntrustedIdentity, &ErrNoSenderKey, &ErrOldCounter};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two wraps rather than one show that the match reaches through a chain: "no session" becomes
    // "outer: inner: no session".
    auto err = platform::Error::Wrap(platform::Error::Wrap(CodeError(c.code, c.store, c.group), "inner: %w"),
                                     "outer: %w");
    EXPECT_EQ(err.Text(), "outer: inner: " + c.text);
    // Compares addresses to find the one sentinel that should match. A row with a null sentinel
    // equals none of the three, so Is must be false for all of them; this is how the last row
    // proves that a store failure hides the untrusted identity.
    for (const auto* s : all) EXPECT_EQ(platform::Is(err, *s), s == c.sentinel) << s->Text();
  }
}

}  // namespace
}  // namespace kolvanic::signal
