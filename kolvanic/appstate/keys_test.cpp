/*
 * Checks key expansion, the collection list and the MAC functions against fixed results. Most
 * expectations come from mac_vectors.json, where binary values are hex text, so Unhex prepares the
 * inputs and Hex the outputs for comparison. The remaining tests use hand-built inputs for what a
 * table shows poorly: which inputs the content MAC separates, the shortest value blob a patch MAC
 * accepts, and byte order.
 */
#include "kolvanic/appstate/keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "kolvanic/appstate/fixture_test.h"
#include "kolvanic/appstate/hash.h"
#include "testkit/testdata.h"

namespace kolvanic::appstate {
namespace {

using testing::Hex;
using testing::Unhex;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. The "{}"
// fallback keeps the parser from throwing on empty text.
nlohmann::json Vectors() {
  const std::string text = testkit::ReadTestData("mac_vectors.json");
  EXPECT_FALSE(text.empty()) << "mac_vectors.json not found";
  return nlohmann::json::parse(text.empty() ? "{}" : text);
}

TEST(AppStateKeys, ExpansionMatchesFixedVectors) {
  const auto vectors = Vectors();
  // With no entries the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(vectors["expand"].empty());
  for (const auto& v : vectors["expand"]) {
    const std::string data = Unhex(v["keyData"].get<std::string>());
    const ExpandedAppStateKeys keys = expandAppStateKeys(data);
    // The order must match the "keys" array of the vectors, which is compared by position: 0 is
    // Index and 4 is PatchMAC.
    const std::vector<std::string> got{keys.Index, keys.ValueEncryption, keys.ValueMAC, keys.SnapshotMAC,
                                       keys.PatchMAC};
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(Hex(got[i]), v["keys"][i].get<std::string>()) << "key " << i << " of " << v["keyData"];
    }
    // A second expansion of the same bytes must give equal keys, so nothing may vary from call to
    // call.
    EXPECT_EQ(expandAppStateKeys(data), keys);
  }
}

TEST(AppStateKeys, CollectionsInFetchOrder) {
  // The names are spelled out here instead of using the constants, so a changed constant fails as
  // well as a changed order.
  EXPECT_EQ(std::vector<std::string_view>(AllPatchNames.begin(), AllPatchNames.end()),
            (std::vector<std::string_view>{"critical_block", "critical_unblock_low", "regular_high", "regular",
                                           "regular_low"}));
}

TEST(AppStateMACs, MatchFixedVectors) {
  const auto vectors = Vectors();
  for (const auto& v : vectors["content"]) {
    // The vectors hold the operation as its enum number.
    const auto op = static_cast<SyncdOperation>(v["operation"].get<int>());
    EXPECT_EQ(Hex(generateContentMAC(op, Unhex(v["data"].get<std::string>()), Unhex(v["keyID"].get<std::string>()),
                                     Unhex(v["key"].get<std::string>()))),
              v["mac"].get<std::string>())
        << "content MAC " << v.dump();
  }
  for (const auto& v : vectors["snapshot"]) {
    HashState state{v["version"].get<uint64_t>(), Unhex(v["hash"].get<std::string>())};
    EXPECT_EQ(Hex(state.generateSnapshotMAC(v["name"].get<std::string>(), Unhex(v["key"].get<std::string>()))),
              v["mac"].get<std::string>())
        << "snapshot MAC " << v["version"];
  }
  for (const auto& v : vectors["patch"]) {
    SyncdPatch patch;
    patch.set_snapshotmac(Unhex(v["snapshotMAC"].get<std::string>()));
    // Each blob becomes one mutation, in file order. Only the snapshot MAC and these blobs are set
    // in the patch; name, key and version are passed separately.
    for (const auto& blob : v["valueBlobs"]) {
      patch.add_mutations()->mutable_record()->mutable_value()->set_blob(Unhex(blob.get<std::string>()));
    }
    auto mac = generatePatchMAC(patch, v["name"].get<std::string>(), Unhex(v["key"].get<std::string>()),
                                v["version"].get<uint64_t>());
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(mac.has_value()) << mac.error().Text();
    EXPECT_EQ(Hex(*mac), v["mac"].get<std::string>()) << "patch MAC " << v["valueBlobs"].size();
  }
  for (const auto& v : vectors["index"]) {
    // The index goes in as plain text, unlike the hex-coded key.
    EXPECT_EQ(Hex(concatAndHMAC(HashFunc::SHA256, Unhex(v["key"].get<std::string>()), {v["index"].get<std::string>()})),
              v["mac"].get<std::string>())
        << "index MAC " << v["index"];
  }
}

TEST(AppStateMACs, ContentMACDependsOnOperationKeyIDAndItsLength) {
  const std::string key(32, 'v'), data(48, 'd');
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // the string at once.
  const std::string id("\x00\x00\x00\x01", 4);
  // Equal MACs collapse in a set, so five entries prove that the five inputs give five different
  // MACs. In the last case 3 + 49 bytes replace 4 + 48, the same 52 bytes in the same order.
  std::set<std::string> macs{
      generateContentMAC(SyncdMutation::SET, data, id, key),
      generateContentMAC(SyncdMutation::REMOVE, data, id, key),
      generateContentMAC(SyncdMutation::SET, data, std::string("\x00\x00\x00\x02", 4), key),
      // One byte more key ID: only the key ID's bytes and its length differ.
      generateContentMAC(SyncdMutation::SET, data, id + std::string(1, '\0'), key),
      // The key ID's bytes moved into the data: only the length tells them apart.
      generateContentMAC(SyncdMutation::SET, id.substr(3) + data, id.substr(0, 3), key),
  };
  EXPECT_EQ(macs.size(), 5u);
  for (const auto& m : macs) EXPECT_EQ(m.size(), 32u);
}

TEST(AppStateMACs, PatchMACRefusesAValueBlobWithoutRoomForAMAC) {
  SyncdPatch patch;
  // 32 bytes are just enough for the value MAC, so this blob passes and the error names the second
  // mutation, counted from 1.
  patch.add_mutations()->mutable_record()->mutable_value()->set_blob(std::string(32, 'a'));
  patch.add_mutations()->mutable_record()->mutable_value()->set_blob(std::string(31, 'b'));
  auto mac = generatePatchMAC(patch, "regular", std::string(32, 'k'), 1);
  ASSERT_FALSE(mac.has_value());
  EXPECT_EQ(mac.error().Text(), "value blob of mutation #2 is 31 bytes long, too short for a value MAC");
}

TEST(AppStateMACs, BigEndianNumbers) {
  // Eight different bytes reveal any swapped pair; the value 1 below shows that leading zeros are
  // kept.
  EXPECT_EQ(Hex(uint64ToBytes(0x0102030405060708)), "0102030405060708");
  EXPECT_EQ(Hex(uint64ToBytes(1)), "0000000000000001");
}

}  // namespace
}  // namespace kolvanic::appstate
