/*
 * Checks HashState::updateHash against hashes worked out separately by PatchBuilder. A table of
 * cases pairs a starting hash and mutations with a stand-alone lookup function, then compares the
 * resulting hash, warnings and error text. A second test records what the lookup is asked. No
 * encryption is involved, as the mutations carry filler content followed by a chosen value MAC.
 */
#include "kolvanic/appstate/hash.h"

#include <gtest/gtest.h>

#include <functional>

#include "kolvanic/appstate/errors.h"
#include "kolvanic/appstate/fixture_test.h"

namespace kolvanic::appstate {
namespace {

using testing::PatchBuilder;

// The filler stands where the vector and cipher text would be, as updateHash reads only the end of
// the blob. A contentSize of 0 with a 31-byte valueMAC gives a blob one byte too short.
SyncdMutation Op(SyncdOperation op, const std::string& indexMAC, const std::string& valueMAC,
                 size_t contentSize = 48) {
  SyncdMutation m;
  m.set_operation(op);
  m.mutable_record()->mutable_index()->set_blob(indexMAC);
  m.mutable_record()->mutable_value()->set_blob(std::string(contentSize, 'c') + valueMAC);
  return m;
}

// Builds the expected hash from zero by adding or subtracting each expanded value. An empty list
// gives the zero hash of a new collection.
std::string With(std::initializer_list<std::pair<std::string, int>> values) {
  std::string h(128, '\0');
  for (const auto& [v, sign] : values) PatchBuilder::AddWords(h, PatchBuilder::Expand(v), sign);
  return h;
}

TEST(UpdateHash, Cases) {
  const std::string i1(32, '\x01'), i2(32, '\x02');
  std::string i2Hex;
  // Warnings name the index MAC in hexadecimal, so 32 bytes of 0x02 appear as "02" repeated 32
  // times.
  for (int i = 0; i < 32; ++i) i2Hex += "02";
  const std::string v1(32, 'A'), v2(32, 'B'), v3(32, 'C');
  using Lookup = HashState::PrevSetValueMAC;
  const Lookup none = [](std::string_view, int) -> platform::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  // Knows an earlier value for i1 alone, so the same function serves the SET that replaces and the
  // REMOVE that subtracts.
  const Lookup knowsI1 = [&](std::string_view index, int) -> platform::Result<std::optional<std::string>> {
    if (index == i1) return std::optional<std::string>(v1);
    return std::optional<std::string>();
  };
  const Lookup fails = [](std::string_view, int) -> platform::Result<std::optional<std::string>> {
    return platform::Fail("disk on fire");
  };
  struct Case {
    const char* name;
    std::string start;
    std::vector<SyncdMutation> mutations;
    Lookup lookup;
    std::string want;             // the hash afterwards
    std::vector<std::string> warnings;
    std::string error;            // "" when it succeeds
  } cases[] = {
      {"a SET adds its value MAC", With({}), {Op(SyncdMutation::SET, i1, v1)}, none, With({{v1, 1}}), {}, ""},
      {"a SET over an earlier value replaces it", With({{v1, 1}}), {Op(SyncdMutation::SET, i1, v2)}, knowsI1,
       With({{v2, 1}}), {}, ""},
      {"a REMOVE subtracts the earlier value", With({{v1, 1}, {v3, 1}}), {Op(SyncdMutation::REMOVE, i1, v2)}, knowsI1,
       With({{v3, 1}}), {}, ""},
      {"a REMOVE without an earlier value warns and changes nothing", With({{v3, 1}}),
       {Op(SyncdMutation::REMOVE, i2, v2), Op(SyncdMutation::SET, i1, v2)}, none, With({{v3, 1}, {v2, 1}}),
       {"missing value MAC of previous SET operation for " + i2Hex},
       ""},
      {"a lookup failure leaves the hash untouched", With({{v3, 1}}), {Op(SyncdMutation::SET, i1, v1)}, fails,
       With({{v3, 1}}), {}, "failed to get value MAC of previous SET operation: disk on fire"},
      {"a SET whose value blob has no room for a MAC fails", With({}),
       {Op(SyncdMutation::SET, i1, v1), Op(SyncdMutation::SET, i2, std::string(31, 'x'), 0)}, none, With({}), {},
       "value blob of mutation #2 is 31 bytes long, too short for a value MAC"},
      {"a hash of the wrong length fails", std::string(64, '\0'), {Op(SyncdMutation::SET, i1, v1)}, none,
       std::string(64, '\0'), {}, "state hash is 64 bytes long, not 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The version 7 is only a marker: it must come through unchanged, because updateHash leaves
    // the version to its caller.
    HashState state{7, c.start};
    SyncdMutations mutations;
    for (const auto& m : c.mutations) *mutations.Add() = m;
    auto warnings = state.updateHash(mutations, c.lookup);
    EXPECT_EQ(state.Version, 7u);
    // Compared before the error branch, so the failing cases also prove that the hash kept its
    // starting value.
    EXPECT_EQ(state.Hash, c.want);
    if (!c.error.empty()) {
      ASSERT_FALSE(warnings.has_value());
      EXPECT_EQ(warnings.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(warnings.has_value()) << warnings.error().Text();
    ASSERT_EQ(warnings->size(), c.warnings.size());
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ((*warnings)[i].Text(), c.warnings[i]);
      // The text alone would not show that the wrapped warning can still be recognized as its
      // sentinel.
      EXPECT_TRUE(platform::Is((*warnings)[i], ErrPrevSetValueMissing));
    }
  }
}

TEST(UpdateHash, LookupIsAskedForEachIndexWithItsPosition) {
  std::vector<std::pair<std::string, int>> asked;
  HashState state;
  SyncdMutations mutations;
  *mutations.Add() = Op(SyncdMutation::SET, std::string(32, 'a'), std::string(32, '1'));
  *mutations.Add() = Op(SyncdMutation::REMOVE, std::string(32, 'b'), std::string(32, '2'));
  *mutations.Add() = Op(SyncdMutation::SET, std::string(32, 'c'), std::string(32, '3'));
  // Answers that nothing is known, so the REMOVE causes a warning while the call as a whole still
  // succeeds.
  auto warnings = state.updateHash(mutations, [&](std::string_view index, int i) {
    // The view is copied into a string because the list is read after updateHash has returned.
    asked.emplace_back(std::string(index), i);
    return platform::Result<std::optional<std::string>>(std::optional<std::string>());
  });
  ASSERT_TRUE(warnings.has_value());
  // Positions count from 0 and follow the order of the mutations. The SETs are looked up too,
  // since they may replace an earlier value.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{
                       {std::string(32, 'a'), 0}, {std::string(32, 'b'), 1}, {std::string(32, 'c'), 2}}));
}

}  // namespace
}  // namespace kolvanic::appstate
