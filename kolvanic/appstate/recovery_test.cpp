/*
 * Tests the path from a recovery answer to a stored collection. ParseRecovery reads plain and
 * gzipped answers, gunzip keeps to its byte limit, and ProcessRecovery then either replaces the
 * stored version, hash and MACs or leaves them as they were. Sample builds the snapshot both
 * stages start from, while Gzip and Response wrap it as an answer. The processor tests begin from
 * an older state at version 3, against which success and failure are both measured.
 */
#include "kolvanic/appstate/recovery.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "kolvanic/appstate/errors.h"
#include "kolvanic/appstate/fixture_test.h"
#include "kolvanic/appstate/processor.h"

namespace kolvanic::appstate {
namespace {

using testing::MemoryStore;
using Recovery = OXWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery;

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
// wrapper. The whole input goes through one Z_FINISH call, which yields exactly one gzip member.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialized stream to give the worst-case size for these settings. With
  // that much room a single deflate call can reach Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused tail. Otherwise zero bytes would follow the trailer, where a reader of
  // several members looks for the next header.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The hash and the MAC are filler of the right length, 128 and 32 bytes. That works because a
// recovery stores them as given and does not compare them with the records.
Recovery Sample() {
  Recovery r;
  r.mutable_version()->set_version(9);
  r.set_collectionname("regular");
  r.set_collectionlthash(std::string(128, 'h'));
  auto* rec = r.add_mutationrecords();
  rec->set_keyid("k1");
  rec->set_mac(std::string(32, 'm'));
  rec->mutable_value()->set_index(R"(["mute","1@s.ombrix.net"])");
  rec->mutable_value()->set_version(2);
  rec->mutable_value()->mutable_value()->set_timestamp(1234);
  return r;
}

// The flag is set independently of the bytes, so a case can claim compression for plain data.
SyncdSnapshotFatalRecoveryResponse Response(std::string bytes, bool compressed) {
  SyncdSnapshotFatalRecoveryResponse resp;
  resp.set_collectionsnapshot(std::move(bytes));
  resp.set_iscompressed(compressed);
  return resp;
}

TEST(RecoveryParse, CompressedAndPlainAnswersAndBrokenOnes) {
  const std::string plain = Sample().SerializeAsString();
  auto a = ParseRecovery(Response(plain, false));
  auto b = ParseRecovery(Response(Gzip(plain), true));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(a->SerializeAsString(), plain);
  EXPECT_EQ(b->SerializeAsString(), plain);
  // Two gzip members read as one stream.
  const std::string half = plain.substr(0, plain.size() / 2);
  // The cut is at a byte position, not a field boundary, so the inflated members must be joined
  // before the protobuf is parsed.
  auto multi = ParseRecovery(Response(Gzip(half) + Gzip(plain.substr(half.size())), true));
  ASSERT_TRUE(multi.has_value()) << multi.error().Text();
  EXPECT_EQ(multi->SerializeAsString(), plain);

  struct Case {
    const char* name;
    std::string bytes;
    bool compressed;
    std::string error;
  };
  const std::string gz = Gzip(plain);
  // A gzip header takes 10 bytes and the trailer 8. Five bytes therefore fail at the start, while
  // dropping the last 6 leaves a good header and body with 2 trailer bytes, which fails later with
  // the other message. Three 0xff bytes are a varint that never ends, so no field tag can be read.
  const std::vector<Case> cases = {
      {"not gzip", plain, true, "failed to start decompressing: gzip: invalid header"},
      {"shorter than a header", gz.substr(0, 5), true, "failed to start decompressing: unexpected EOF"},
      {"cut short", gz.substr(0, gz.size() - 6), true, "failed to decompress: unexpected EOF"},
      {"not a record", "\xff\xff\xff", false, "invalid SyncdSnapshotRecovery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRecovery(Response(c.bytes, c.compressed));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(RecoveryParse, InflationStopsAtTheBound) {
  const std::string big(1 << 20, 'z');  // compresses to about a kilobyte
  const std::string gz = Gzip(big);
  ASSERT_LT(gz.size(), 4096u);
  // The limit is inclusive: 1048576 bytes pass with a limit of 1048576 and fail with 1048575. It
  // counts inflated bytes, since the input is under 4096.
  auto whole = gunzip(gz, big.size());
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_EQ(*whole, big);
  auto cut = gunzip(gz, big.size() - 1);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "failed to decompress: snapshot inflates past 1048575 bytes");
}

class RecoveryProcess : public testing::ProcessorTest {
 protected:
  void SetUp() override {
    store_->keys["k1"] = {"key one", "", 1};
    // An older state with a MAC the recovery must drop.
    store_->collections["regular"] = {3, std::string(128, 'o'), {{"old index", {3, "old value"}}}};
  }
  // If the collection had been erased, operator[] would create an empty one, and the version check
  // would report 0 instead of 3.
  void ExpectOldState() {
    const auto& c = store_->collections["regular"];
    EXPECT_EQ(c.version, 3u);
    EXPECT_EQ(c.hash, std::string(128, 'o'));
    EXPECT_EQ(c.macs.size(), 1u);
    EXPECT_TRUE(c.macs.contains("old index"));
  }
};

TEST_F(RecoveryProcess, ReplacesTheCollectionWhole) {
  auto got = proc_.ProcessRecovery(ctx_, Sample());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const Mutation& m = (*got)[0];
  // A recovery record carries no index MAC. The expected one is an HMAC-SHA256 of the raw index
  // text under the index key expanded from the stored key data.
  const std::string indexMAC = platform::crypto::HmacSha256(expandAppStateKeys("key one").Index,
                                                            R"(["mute","1@s.ombrix.net"])");
  EXPECT_EQ(m.Index, (std::vector<std::string>{"mute", "1@s.ombrix.net"}));
  EXPECT_EQ(m.Operation, OXWebProtobufsServerSync::SyncdMutation::SET);
  EXPECT_EQ(m.KeyID, "k1");
  EXPECT_EQ(m.Version, 2);
  EXPECT_EQ(m.Action.timestamp(), 1234);
  EXPECT_EQ(m.IndexMAC, indexMAC);
  EXPECT_EQ(m.ValueMAC, std::string(32, 'm'));
  // Two versions meet here: 2 belongs to the record's own value, while 9 is the snapshot's and is
  // also stored beside the value MAC.
  EXPECT_EQ(m.PatchVersion, 9u);

  const auto& c = store_->collections["regular"];
  EXPECT_EQ(c.version, 9u);
  EXPECT_EQ(c.hash, std::string(128, 'h'));
  // One entry left means that "old index" is gone: the MACs are replaced, not merged.
  ASSERT_EQ(c.macs.size(), 1u);
  EXPECT_EQ(c.macs.at(indexMAC), (std::pair<uint64_t, std::string>{9, std::string(32, 'm')}));
}

TEST_F(RecoveryProcess, FailuresLeaveTheStoredStateAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Recovery&, MemoryStore&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a hash one byte short", [](Recovery& r, MemoryStore&) { r.set_collectionlthash(std::string(127, 'h')); },
       "invalid lthash length: 127"},
      {"a hash one byte long", [](Recovery& r, MemoryStore&) { r.set_collectionlthash(std::string(129, 'h')); },
       "invalid lthash length: 129"},
      {"a missing key",
       [](Recovery& r, MemoryStore&) {
         // Copying the first record keeps the second valid except for its key id, so the lookup is
         // what fails. The error shows the id in hex and counts mutations from 1, hence "ab0c" and
         // "#2".
         auto* rec = r.add_mutationrecords();
         *rec = r.mutationrecords(0);
         rec->set_keyid(std::string("\xAB\x0c", 2));
       },
       "failed to get key ab0c for mutation #2: didn't find app state key"},
      {"an index that is not a list of texts",
       [](Recovery& r, MemoryStore&) { r.mutable_mutationrecords(0)->mutable_value()->set_index("{}"); },
       "failed to unmarshal index for mutation #1: "},
      {"the MAC write fails after the version was replaced",
       [](Recovery&, MemoryStore& s) { s.failures["PutAppStateMutationMACs"] = platform::Error("disk full"); },
       "failed to insert added mutation MACs to the database: disk full"},
      {"the version write fails after the reset",
       [](Recovery&, MemoryStore& s) { s.failures["PutAppStateVersion"] = platform::Error("disk full"); },
       "failed to update app state version in the database: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by the cases, so a failure armed by one must not reach the next. The
    // collection is not seeded again, because a case that passes has left it unchanged.
    store_->failures.clear();
    Recovery r = Sample();
    c.change(r, *store_);
    auto got = proc_.ProcessRecovery(ctx_, r);
    ASSERT_FALSE(got.has_value());
    // Compares only the beginning, since the bad-index case leaves out the parser's own detail
    // after the colon.
    EXPECT_EQ(got.error().Text().substr(0, c.error.size()), c.error);
    ExpectOldState();
  }
}

}  // namespace
}  // namespace kolvanic::appstate
