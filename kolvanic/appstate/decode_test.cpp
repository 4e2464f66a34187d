/*
 * Runs whole app state collections through ParsePatchList and Processor::DecodePatches and checks
 * the mutations, hash state, stored MACs, errors and log lines that come out. A PatchBuilder
 * encrypts the input and keeps its own running hash and MAC model, so the expected values come
 * from the builder rather than from the processor under test. Snapshots and patches must therefore
 * be built in version order, and Hash() read at the step where decoding should end. The tests
 * share the store, log sink and context of the ProcessorTest fixture; the table and fixture loops
 * swap in a new store for each entry to keep entries independent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "kolvanic/appstate/errors.h"
#include "kolvanic/appstate/fixture_test.h"
#include "kolvanic/appstate/processor.h"
#include "kolvanic/binary/codec.h"
#include "platform/log/log.h"
#include "testkit/testdata.h"

namespace kolvanic::appstate {
namespace {

using testing::Action;
using testing::BlobRef;
using testing::CollectionNode;
using testing::MemoryStore;
using testing::PatchBuilder;
using testing::PatchNode;
namespace sync = OXWebProtobufsServerSync;

constexpr auto SET = sync::SyncdMutation::SET;
constexpr auto REMOVE = sync::SyncdMutation::REMOVE;

const std::string kKeyID = "key1";
const std::string kKeyData = "app state key one";

// The index is a JSON array pasted together as text, so chat must not hold quotes or backslashes.
// Set("a", 10) has the index ["mute","a"] and shows up in Summary as "mute,a", "t10" and, from the
// trailing 2, "v2".
Action Set(const std::string& chat, int64_t t) { return {SET, R"(["mute",")" + chat + R"("])", t, 2}; }
// A REMOVE carries timestamp 0, which is why the expected summaries of removals read "t0".
Action Remove(const std::string& chat) { return {REMOVE, R"(["mute",")" + chat + R"("])", 0, 2}; }

// What a row sets up, and what it expects beyond the result's summary.
struct Input {
  binary::Node node;
  // A path that is absent makes the download fail with "no blob ..."; a path that is present
  // succeeds, whatever its content.
  std::map<std::string, std::string> blobs;  // download by directPath
  // Passes an empty std::function to ParsePatchList instead of one that looks in blobs.
  bool noDownload = false;
  // The collection state the decode must end with; empty: the zero state.
  std::string wantHash = std::string(128, '\0');
  // The stored MAC pairs of the collection afterwards (index -> value MAC), when checked.
  std::optional<std::map<std::string, std::string>> wantMACs;
};

// Lists only the chats that should still be stored, because the result is compared as a whole map:
// a leftover pair fails the row just as a lost one does. Call it once the builder has made the
// patches that set these chats.
std::map<std::string, std::string> ModelMACs(const PatchBuilder& b, std::initializer_list<std::string> chats) {
  std::map<std::string, std::string> out;
  for (const auto& c : chats) {
    const std::string index = R"(["mute",")" + c + R"("])";
    out[b.IndexMAC(index)] = b.StoredValueMAC(index);
  }
  return out;
}

// Flattens a mutation into one comparable line: index parts ["mute","a"] from patch 1 with
// timestamp 10 and version 2 become "SET mute,a @1 t10 v2". A wrong key ID appends " key?", so a
// row notices it without spelling out the key.
std::string Summary(const Mutation& m) {
  std::string index;
  for (const auto& i : m.Index) index += (index.empty() ? "" : ",") + i;
  return std::string(m.Operation == SET ? "SET " : "REMOVE ") + index + " @" + std::to_string(m.PatchVersion) +
         " t" + std::to_string(m.Action.timestamp()) + " v" + std::to_string(m.Version) +
         (m.KeyID == kKeyID ? "" : " key?");
}

class DecodeTest : public testing::ProcessorTest {
 protected:
  // Needs store_ to exist already. Tests that replace store_ must add this key again, or decoding
  // fails for want of a key.
  void SetUp() override { store_->keys[kKeyID] = {kKeyData, "", 1}; }
};

TEST_F(DecodeTest, PatchLists) {
  struct Case {
    // The defaults let a row stop after the last value it cares about. A row with a parse error
    // stops at parseError, since nothing is decoded for it.
    Case(const char* name, std::function<Input(PatchBuilder&, MemoryStore&)> make, bool validate,
         std::string parseError, std::string error = "", std::vector<std::string> mutations = {},
         uint64_t version = 0, std::string logged = "", const platform::Error* is = nullptr)
        : name(name),
          make(std::move(make)),
          validate(validate),
          parseError(std::move(parseError)),
          error(std::move(error)),
          mutations(std::move(mutations)),
          version(version),
          logged(std::move(logged)),
          is(is) {}
    const char* name;
    std::function<Input(PatchBuilder&, MemoryStore&)> make;
    // Passed to DecodePatches to turn the MAC checks on or off; length checks and decryption
    // errors are expected in both modes.
    bool validate;
    std::string parseError;  // ParsePatchList's failure
    std::string error;       // DecodePatches' failure
    // Expected even when decoding fails: the mutations of the steps completed before the failing
    // one, in order.
    std::vector<std::string> mutations;
    // The version of the last completed step, so it stays 0 when the first step fails.
    uint64_t version;
    std::string logged;  // a line the log must hold; "" when no hash warnings may be logged
    // Compared through platform::Is, which tests the identity of the error beneath the message
    // prefixes; null skips the check.
    const platform::Error* is;
  };
  const Case cases[] = {
      {"a snapshot followed by two patches",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         // The builder's hash moves on with each call, so snapshot, patch 2 and patch 3 have to be
         // made in this order.
         auto snapshot = b.Snapshot(1, {Set("a", 10), Set("b", 11)});
         in.blobs["snap"] = snapshot.SerializeAsString();
         auto p2 = b.Patch(2, {Set("c", 20), Set("a", 21)});
         auto p3 = b.Patch(3, {Remove("b")});
         in.node = CollectionNode("regular", BlobRef("snap"), {PatchNode(p2), PatchNode(p3)});
         in.wantHash = b.Hash();
         // Patch 2 replaced the pair of a and patch 3 removed b, leaving a and c with a's newer
         // value MAC.
         in.wantMACs = ModelMACs(b, {"a", "c"});
         return in;
       },
       true, "", "",
       {"SET mute,a @1 t10 v2", "SET mute,b @1 t11 v2", "SET mute,c @2 t20 v2", "SET mute,a @2 t21 v2",
        "REMOVE mute,b @3 t0 v2"},
       3},
      {"a SET and a REMOVE of one index in one patch leave nothing stored for it",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         // The SET of x is not in the store when its REMOVE is processed, so its value MAC has to
         // be found among the earlier mutations of the same patch. Looking only in the store would
         // raise a warning, which this row does not allow.
         auto p1 = b.Patch(1, {Set("a", 1), Set("x", 2), Remove("x")});
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         in.wantHash = b.Hash();
         in.wantMACs = ModelMACs(b, {"a"});
         return in;
       },
       true, "", "", {"SET mute,a @1 t1 v2", "SET mute,x @1 t2 v2", "REMOVE mute,x @1 t0 v2"}, 1},
      {"a REMOVE and a SET of one index in one patch leave the new pair stored",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto p1 = b.Patch(1, {Set("a", 1)});
         // Guards the order of store writes: if the removal of a's old pair were applied after the
         // new pair was written, nothing would be left for a.
         auto p2 = b.Patch(2, {Remove("a"), Set("a", 3)});
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1), PatchNode(p2)});
         in.wantHash = b.Hash();
         in.wantMACs = ModelMACs(b, {"a"});
         return in;
       },
       true, "", "", {"SET mute,a @1 t1 v2", "REMOVE mute,a @2 t0 v2", "SET mute,a @2 t3 v2"}, 2},
      {"a REMOVE of an unknown index decodes without logging its warning",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         // No SET of ghost exists, so there is no value MAC to take out of the hash. The patch
         // still verifies because the builder's hash agrees, and the warning is dropped.
         auto p1 = b.Patch(1, {Remove("ghost"), Set("a", 1)});
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         in.wantHash = b.Hash();
         return in;
       },
       true, "", "", {"REMOVE mute,ghost @1 t0 v2", "SET mute,a @1 t1 v2"}, 1},
      {"the warning of an unknown REMOVE is logged when the patch then fails its check",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto p1 = b.Patch(1, {Remove("ghost")});
         // Flipping one bit is certain to change the MAC. The same unknown REMOVE now gets its
         // warning logged, as a hint to why the check may have failed.
         p1.mutable_patchmac()->back() ^= 1;
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         return in;
       },
       true, "", "failed to verify patch v1: mismatching patch MAC", {}, 0,
       "Warnings while updating hash for regular: [missing value MAC of previous SET operation for ", &ErrPatchMACMismatch},
      {"a content MAC mismatch",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto snapshot = b.Snapshot(1, {Set("a", 1)});
         in.blobs["snap"] = snapshot.SerializeAsString();
         // Taken before patch 2 is made, since the decode must end at the snapshot's state.
         in.wantHash = b.Hash();
         // Encrypts a lone mutation so that it can be damaged before PatchOf builds a patch around
         // it. The blob is a 16-byte vector, the cipher text and a 32-byte value MAC, so byte 20
         // is the fifth cipher text byte. The value MAC stays intact, and the hash and patch
         // checks pass before the content check fails.
         auto m = b.Encrypt(Set("b", 2));
         (*m.mutable_record()->mutable_value()->mutable_blob())[20] ^= 1;  // inside the cipher text
         auto p2 = b.PatchOf(2, {m});
         in.node = CollectionNode("regular", BlobRef("snap"), {PatchNode(p2)});
         return in;
       },
       true, "", "failed to verify mutation #1: mismatching content MAC", {"SET mute,a @1 t1 v2"}, 1, "",
       &ErrContentMACMismatch},
      {"an index MAC mismatch",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto m1 = b.Encrypt(Set("a", 1));
         auto m2 = b.Encrypt(Set("b", 2));
         // Swapped in before PatchOf, so the patch is consistent with the wrong index MAC and only
         // the check of the mutation itself can catch it. Mutation #1 is good but not returned,
         // because a patch gives its mutations only when all of it decodes.
         m2.mutable_record()->mutable_index()->set_blob(b.IndexMAC("other"));
         auto p1 = b.PatchOf(1, {m1, m2});
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         return in;
       },
       true, "", "failed to verify mutation #2: mismatching index MAC", {}, 0, "", &ErrIndexMACMismatch},
      {"a patch MAC mismatch in the second patch keeps the first one stored",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto p1 = b.Patch(1, {Set("a", 1)});
         // Both expectations are read before patch 2 advances the builder: a failing patch must
         // leave the step before it in place.
         in.wantHash = b.Hash();
         in.wantMACs = ModelMACs(b, {"a"});
         auto p2 = b.Patch(2, {Set("b", 2)});
         p2.mutable_patchmac()->front() ^= 1;
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1), PatchNode(p2)});
         return in;
       },
       true, "", "failed to verify patch v2: mismatching patch MAC", {"SET mute,a @1 t1 v2"}, 1, "",
       &ErrPatchMACMismatch},
      {"an LT-hash mismatch of a patch",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto p1 = b.Patch(1, {Set("a", 1)});
         // The patch's snapshot MAC vouches for the hash after the patch, so damage here is
         // reported as an LT-hash mismatch, unlike damage to patchmac.
         p1.mutable_snapshotmac()->front() ^= 1;
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         return in;
       },
       true, "", "failed to verify patch v1: mismatching LTHash", {}, 0, "", &ErrLTHashMismatch},
      {"an LT-hash mismatch of a snapshot",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         // Version 4 shows that a snapshot may start a collection at any number; the error text
         // carries it as v4 behind the snapshot prefix.
         auto snapshot = b.Snapshot(4, {Set("a", 1)});
         snapshot.mutable_mac()->front() ^= 1;
         in.blobs["snap"] = snapshot.SerializeAsString();
         in.node = CollectionNode("regular", BlobRef("snap"), {});
         return in;
       },
       true, "", "failed to verify snapshot: failed to verify patch v4: mismatching LTHash", {}, 0, "",
       &ErrLTHashMismatch},
      {"a missing key of a patch",
       [](PatchBuilder&, MemoryStore&) {
         Input in;
         // This builder's key is never put in the store. The error prints the key ID in upper-case
         // hex: the letters of "other" are 6F 74 68 65 72.
         PatchBuilder other("regular", "other", "some other key");
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(other.Patch(2, {Set("a", 1)}))});
         return in;
       },
       true, "", "failed to get key 6F74686572 to verify patch v2 MACs: didn't find app state key", {}, 0, "",
       &ErrAppStateKeyNotFound},
      {"a missing key of a mutation, MAC checks off",
       [](PatchBuilder&, MemoryStore&) {
         Input in;
         // With the MAC checks off, the key is first needed to decode a mutation, so the same
         // missing key is reported by a later stage than in the row above.
         PatchBuilder other("regular", "other", "some other key");
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(other.Patch(2, {Set("a", 1)}))});
         return in;
       },
       false, "", "failed to get key 6F74686572 to decode mutation: didn't find app state key", {}, 0, "",
       &ErrAppStateKeyNotFound},
      {"MAC checks off: broken MACs pass, the hash and the store still advance",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto snapshot = b.Snapshot(1, {Set("a", 1)});
         // Only the MACs over the snapshot and the patch are spoiled. The value MACs that feed the
         // hash are untouched, so the builder's hash and pairs remain the right expectation.
         snapshot.set_mac("wrong");
         in.blobs["snap"] = snapshot.SerializeAsString();
         auto p2 = b.Patch(2, {Set("b", 2)});
         p2.set_patchmac("wrong");
         p2.set_snapshotmac("wrong");
         in.node = CollectionNode("regular", BlobRef("snap"), {PatchNode(p2)});
         in.wantHash = b.Hash();
         in.wantMACs = ModelMACs(b, {"a", "b"});
         return in;
       },
       false, "", "", {"SET mute,a @1 t1 v2", "SET mute,b @2 t2 v2"}, 2},
      {"external mutations replace the inline ones",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto p1 = b.Patch(1, {Set("a", 1), Set("b", 2)});
         sync::SyncdMutations external;
         *external.mutable_mutations() = p1.mutations();
         in.blobs["ext"] = external.SerializeAsString();
         // Leaves only a inline, while the blob holds a and b. Exactly two mutations are expected:
         // keeping the inline list would lose b, and appending to it would give a twice.
         p1.mutable_mutations()->DeleteSubrange(1, 1);
         sync::ExternalBlobReference ref;
         // BlobRef returns the serialized reference, as a snapshot node needs it; a patch holds a
         // message, so it is parsed back.
         ref.ParseFromString(BlobRef("ext"));
         *p1.mutable_externalmutations() = ref;
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         in.wantHash = b.Hash();
         return in;
       },
       true, "", "", {"SET mute,a @1 t1 v2", "SET mute,b @1 t2 v2"}, 1},
      {"external mutations downloaded empty",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto p1 = b.Patch(1, {Set("a", 1)});
         // The path is known, so the download itself succeeds and the error comes from what it
         // yields.
         in.blobs["ext"] = "";
         sync::ExternalBlobReference ref;
         ref.ParseFromString(BlobRef("ext"));
         *p1.mutable_externalmutations() = ref;
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         return in;
       },
       true, "didn't get any mutations from download"},
      {"external mutations without a download function keep the inline ones",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         // For a patch, a missing download function is not an error: the external reference is
         // ignored and the inline mutations are used. A snapshot has no inline form to fall back
         // on, so it fails instead.
         in.noDownload = true;
         auto p1 = b.Patch(1, {Set("a", 1)});
         sync::ExternalBlobReference ref;
         ref.ParseFromString(BlobRef("ext"));
         *p1.mutable_externalmutations() = ref;
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         in.wantHash = b.Hash();
         return in;
       },
       true, "", "", {"SET mute,a @1 t1 v2"}, 1},
      {"a failed download",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto p1 = b.Patch(1, {Set("a", 1)});
         sync::ExternalBlobReference ref;
         // No blob is stored under this path, so the download callback fails and its text ends the
         // expected message.
         ref.ParseFromString(BlobRef("gone"));
         *p1.mutable_externalmutations() = ref;
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         return in;
       },
       true, "failed to download external mutations: no blob gone"},
      {"a snapshot without a download function",
       [](PatchBuilder&, MemoryStore&) {
         Input in;
         in.noDownload = true;
         in.node = CollectionNode("regular", BlobRef("snap"), {});
         return in;
       },
       true, "failed to download external mutations: no download function given"},
      {"a snapshot that is not a snapshot",
       [](PatchBuilder&, MemoryStore&) {
         Input in;
         // Each byte has its continuation bit set, so the first protobuf tag never ends and
         // parsing must fail.
         in.blobs["snap"] = "\xff\xff\xff";
         in.node = CollectionNode("regular", BlobRef("snap"), {});
         return in;
       },
       true, "failed to unmarshal mutation list: invalid SyncdSnapshot"},
      {"patch numbers count the children that are not patches",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         // The good patch is child 1 and "other" is child 2, so the broken patch is reported as
         // #3, though it is only the second patch.
         in.node = CollectionNode("regular", std::nullopt,
                                  {PatchNode(b.Patch(1, {Set("a", 1)})), binary::Node{"other", {}, binary::Bytes{"x"}},
                                   binary::Node{"patch", {}, binary::Bytes{"\xff\xff\xff"}}});
         return in;
       },
       true, "failed to unmarshal patch #3: invalid SyncdPatch"},
      {"children that are not byte patches are skipped",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         // The first child has the right tag but text content, the second neither the tag nor
         // content. Both are passed over without an error.
         in.node = CollectionNode("regular", std::nullopt,
                                  {binary::Node{"patch", {}, std::string("text")}, binary::Node{"other", {}, {}},
                                   PatchNode(b.Patch(1, {Set("a", 1)}))});
         in.wantHash = b.Hash();
         return in;
       },
       true, "", "", {"SET mute,a @1 t1 v2"}, 1},
      {"a value blob with no room for a vector and a MAC",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto m = b.Encrypt(Set("a", 1));
         auto* blob = m.mutable_record()->mutable_value()->mutable_blob();
         // Keeps the last 40 bytes, value MAC included, so the hash and patch checks, which need
         // just those last 32 bytes, still pass. Decoding then wants 16 + 32 = 48 bytes and fails.
         blob->erase(0, blob->size() - 40);
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(b.PatchOf(1, {m}))});
         return in;
       },
       true, "", "failed to decode mutation #1: value blob is 40 bytes long, too short for a vector and a value MAC"},
      {"a SET value blob with no room for a value MAC",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto p1 = b.Patch(1, {Set("a", 1), Set("b", 2)});
         // Position 1 is reported as mutation #2, since messages count from one. At 20 bytes there
         // is no 32-byte value MAC to add to the hash, so this fails even with the MAC checks off.
         p1.mutable_mutations(1)->mutable_record()->mutable_value()->set_blob(std::string(20, 'v'));
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         return in;
       },
       false, "", "failed to update state hash: value blob of mutation #2 is 20 bytes long, too short for a value MAC"},
      {"a REMOVE value blob with no room for the patch MAC",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto p1 = b.Patch(1, {Remove("a")});
         // Removing an index uses the value MAC of its earlier SET, so the hash update gets past
         // this short blob; the patch MAC is the first to need the blob's own MAC. As a was never
         // set and the patch fails, the held-back warning is logged too.
         p1.mutable_mutations(0)->mutable_record()->mutable_value()->set_blob(std::string(20, 'v'));
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(p1)});
         return in;
       },
       true, "",
       "failed to verify patch v1: value blob of mutation #1 is 20 bytes long, too short for a value MAC", {}, 0,
       "Warnings while updating hash for regular"},
      {"a snapshot record with no room for a value MAC",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto snapshot = b.Snapshot(1, {Set("a", 1)});
         // Snapshot records go through the same hash update as patch mutations, so the message
         // speaks of mutation #1 here as well.
         snapshot.mutable_records(0)->mutable_value()->set_blob("short");
         in.blobs["snap"] = snapshot.SerializeAsString();
         in.node = CollectionNode("regular", BlobRef("snap"), {});
         return in;
       },
       true, "", "failed to update state hash: value blob of mutation #1 is 5 bytes long, too short for a value MAC"},
      {"an index MAC that is not 32 bytes long",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto m = b.Encrypt(Set("a", 1));
         // The length is checked although the MAC checks are off.
         m.mutable_record()->mutable_index()->set_blob(std::string(31, 'i'));
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(b.PatchOf(1, {m}))});
         return in;
       },
       false, "", "failed to decode mutation #1: index MAC is 31 bytes long, not 32"},
      {"a snapshot whose mutation does not decrypt",
       [](PatchBuilder& b, MemoryStore&) {
         Input in;
         auto snapshot = b.Snapshot(5, {Set("a", 1)});
         auto* blob = snapshot.mutable_records(0)->mutable_value()->mutable_blob();
         *blob = blob->substr(0, 16) + std::string(24, 'z') + blob->substr(blob->size() - 32);
         in.blobs["snap"] = snapshot.SerializeAsString();
         in.node = CollectionNode("regular", BlobRef("snap"), {});
         return in;
       },
       false, "",
       "failed to decode snapshot of v5: failed to decrypt mutation #1: ciphertext isn't a multiple of block size: "
       "24 / 16"},
      {"a store failure while saving a step",
       [](PatchBuilder& b, MemoryStore& s) {
         Input in;
         // The mutation decodes, but its step cannot be saved, so neither the mutation nor the new
         // version may be returned.
         s.failures["PutAppStateVersion"] = platform::Error("disk full");
         in.node = CollectionNode("regular", std::nullopt, {PatchNode(b.Patch(1, {Set("a", 1)}))});
         return in;
       },
       true, "", "failed to update app state version in the database: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and sink for each row keep stored MACs and log lines of earlier rows from
    // leaking in. They have to be in place before the Processor is built on them.
    store_ = std::make_shared<MemoryStore>();
    store_->keys[kKeyID] = {kKeyData, "", 1};
    sink_ = std::make_shared<platform::log::MemorySink>();
    Processor proc(testing::DeviceOn(store_), util::log::Structured(platform::log::Logger(sink_)));
    PatchBuilder builder("regular", kKeyID, kKeyData);
    // The row gets the store as well, so it can plant a failure before decoding starts.
    Input in = c.make(builder, *store_);

    DownloadExternalFunc download;
    if (!in.noDownload) {
      // Captures in by reference, which is fine as both live until the end of this iteration.
      download = [&in](const platform::Context&, const ExternalBlobReference& ref) -> platform::Result<std::string> {
        auto it = in.blobs.find(ref.directpath());
        if (it == in.blobs.end()) return platform::Fail("no blob " + ref.directpath());
        return it->second;
      };
    }
    auto [list, parseErr] = ParsePatchList(ctx_, in.node, download);
    // A parse failure must come without a list, so the row ends here and its decode expectations
    // are not looked at.
    if (!c.parseError.empty()) {
      ASSERT_TRUE(parseErr.has_value());
      EXPECT_EQ(parseErr->Text(), c.parseError);
      EXPECT_FALSE(list.has_value());
      continue;
    }
    ASSERT_FALSE(parseErr.has_value()) << parseErr->Text();
    ASSERT_TRUE(list.has_value());

    // Every row starts from the zero state, which is also Input's default wantHash: a decode that
    // completes no step must hand it back unchanged.
    DecodedPatches got = proc.DecodePatches(ctx_, *list, HashState{}, c.validate);
    if (c.error.empty()) {
      EXPECT_FALSE(got.Err.has_value()) << got.Err->Text();
    } else {
      ASSERT_TRUE(got.Err.has_value());
      EXPECT_EQ(got.Err->Text(), c.error);
    }
    if (c.is) {
      EXPECT_TRUE(got.Err && platform::Is(*got.Err, *c.is));
    }
    // Compared as an ordered list, since a later mutation of an index overrides an earlier one.
    std::vector<std::string> summaries;
    for (const auto& m : got.Mutations) summaries.push_back(Summary(m));
    EXPECT_EQ(summaries, c.mutations);
    EXPECT_EQ(got.State.Version, c.version);
    EXPECT_EQ(got.State.Hash, in.wantHash);
    // The stored state is the returned one.
    EXPECT_EQ(store_->collections["regular"].version, got.State.Version);
    // When nothing was stored, operator[] creates a default entry, so rows that fail at once also
    // rely on a new collection having version 0 and the zero hash.
    EXPECT_EQ(store_->collections["regular"].hash, got.State.Hash);
    if (in.wantMACs) {
      std::map<std::string, std::string> stored;
      // Only the value MAC, the second half of the stored pair, is compared with the builder's
      // model.
      for (const auto& [index, pair] : store_->collections["regular"].macs) stored[index] = pair.second;
      EXPECT_EQ(stored, *in.wantMACs);
    }
    // Searches for the warning's fixed opening, so a row with no expected line fails on a warning
    // about any collection or index.
    const bool warned = Logged().find("Warnings while updating hash") != std::string::npos;
    if (c.logged.empty()) {
      EXPECT_FALSE(warned) << Logged();
    } else {
      EXPECT_NE(Logged().find(c.logged), std::string::npos) << Logged();
    }
  }
}

TEST_F(DecodeTest, StepsContinueFromTheStoredState) {
  // A first fetch stores a snapshot; a second continues from the stored state.
  PatchBuilder b("regular", kKeyID, kKeyData);
  PatchList first;
  first.Name = "regular";
  // The lists are filled in by hand, so this test depends on DecodePatches alone and not on
  // parsing.
  first.Snapshot = b.Snapshot(3, {Set("a", 1), Set("b", 2)});
  auto one = proc_.DecodePatches(ctx_, first, HashState{}, true);
  ASSERT_FALSE(one.Err.has_value()) << one.Err->Text();

  PatchList second;
  second.Name = "regular";
  // Both mutations touch indexes set by the first call, so their old value MACs can only come from
  // the store.
  second.Patches.push_back(b.Patch(4, {Set("a", 5), Remove("b")}));
  const auto& stored = store_->collections["regular"];
  // Starts from what the store holds rather than from one.State, which shows that the saved
  // version and hash are enough to resume.
  auto two = proc_.DecodePatches(ctx_, second, HashState{stored.version, stored.hash}, true);
  ASSERT_FALSE(two.Err.has_value()) << two.Err->Text();
  EXPECT_EQ(two.State.Version, 4u);
  EXPECT_EQ(two.State.Hash, b.Hash());
  // a was replaced and b removed, leaving one pair.
  EXPECT_EQ(store_->collections["regular"].macs.size(), 1u);
  // A warning here would mean that an earlier SET was not found in the store.
  EXPECT_EQ(Logged().find("Warnings"), std::string::npos);
}

TEST_F(DecodeTest, CollectionNodes) {
  platform::Context ctx;
  // Neither snapshot nor patches.
  auto [empty, emptyErr] = ParsePatchList(ctx, CollectionNode("regular_low", std::nullopt, {}, true), nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(emptyErr.has_value());
  EXPECT_EQ(empty->Name, "regular_low");
  EXPECT_TRUE(empty->HasMorePatches);
  EXPECT_FALSE(empty->Snapshot.has_value());
  EXPECT_TRUE(empty->Patches.empty());

  // A missing name gives the list and an error.
  binary::Node noName{"collection", {}, std::vector<binary::Node>{}};
  // List and error are not exclusive: callers must check the error even when they get a list.
  auto [list, err] = ParsePatchList(ctx, noName, nullptr);
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find("name"), std::string::npos) << err->Text();
  EXPECT_FALSE(list->HasMorePatches);
}

// The collection fixtures (also the seeds of the fuzz target): wire forms of
// collection nodes whose external blobs travel in their references' media
// key field. ORVANE_UPDATE_FIXTURES=1 writes them again.
TEST_F(DecodeTest, CollectionFixtures) {
  struct Fixture {
    const char* file;
    std::function<binary::Node(PatchBuilder&)> make;
    // Counts each decoded mutation, replaced and removed ones included: two from the snapshot, two
    // from patch 2 and one from patch 3 make the 5 of the first fixture.
    size_t mutations;
    uint64_t version;
  };
  const Fixture fixtures[] = {
      {"snapshot_two_patches.bin",
       [](PatchBuilder& b) {
         const std::string snapshot = b.Snapshot(1, {Set("a", 10), Set("b", 11)}).SerializeAsString();
         auto p2 = b.Patch(2, {Set("c", 20), Set("a", 21)});
         auto p3 = b.Patch(3, {Remove("b")});
         return CollectionNode("regular", testing::InlineBlobRef(snapshot).SerializeAsString(),
                               {PatchNode(p2), PatchNode(p3)}, true);
       },
       5, 3},
      {"external_mutations.bin",
       [](PatchBuilder& b) {
         auto p1 = b.Patch(1, {Set("a", 1), Set("b", 2), Set("c", 3)});
         sync::SyncdMutations external;
         *external.mutable_mutations() = p1.mutations();
         // With the inline list emptied, the three mutations can only come from the external blob.
         p1.clear_mutations();
         *p1.mutable_externalmutations() = testing::InlineBlobRef(external.SerializeAsString());
         return CollectionNode("regular", std::nullopt, {PatchNode(p1)});
       },
       3, 1},
      {"set_remove_one_index.bin",
       [](PatchBuilder& b) {
         // Four mutations here and two in the next patch give 6. The unknown ghost still counts as
         // decoded.
         auto p1 = b.Patch(1, {Set("a", 1), Set("x", 2), Remove("x"), Remove("ghost")});
         auto p2 = b.Patch(2, {Remove("a"), Set("a", 3)});
         return CollectionNode("regular", std::nullopt,
                               {PatchNode(p1), binary::Node{"other", {}, {}}, PatchNode(p2)});
       },
       6, 2},
  };
  // Only the presence of the variable counts, so setting it to 0 also rewrites the files.
  const bool update = std::getenv("ORVANE_UPDATE_FIXTURES") != nullptr;
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.file);
    PatchBuilder b("regular", kKeyID, kKeyData);
    // f.make has to run before b.Hash() is read below, as it is what advances the builder.
    // Comparing bytes with the stored file also requires the builder to give the same output on
    // every run.
    auto wire = binary::Marshal(f.make(b));
    ASSERT_TRUE(wire.has_value());
    const std::string path = std::string("collections/") + f.file;
    if (update) {
      // Needs ORVANE_TESTDATA to name the test data directory. The stream is a temporary, so the
      // file is flushed and closed by the end of this statement, before it is read back.
      std::ofstream(std::string(std::getenv("ORVANE_TESTDATA")) + "/" + path, std::ios::binary) << *wire;
    }
    const std::string stored = testkit::ReadTestData(path);
    EXPECT_EQ(stored, *wire) << "fixture differs from what the builder makes";

    // Decodes the stored bytes, not the ones just built, so the file on disk is what gets proven.
    // Unpack must come first, as Unmarshal takes its output.
    auto unpacked = binary::Unpack(stored);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().Text();
    auto node = binary::Unmarshal(*unpacked);
    ASSERT_TRUE(node.has_value()) << node.error().Text();
    // Stands in for a download by returning the blob that the reference itself carries, so each
    // fixture needs no second file.
    auto [list, err] = ParsePatchList(ctx_, *node, [](const platform::Context&, const ExternalBlobReference& ref) {
      return platform::Result<std::string>(ref.mediakey());
    });
    ASSERT_TRUE(list.has_value());
    ASSERT_FALSE(err.has_value()) << err->Text();
    store_ = std::make_shared<MemoryStore>();
    store_->keys[kKeyID] = {kKeyData, "", 1};
    Processor proc(testing::DeviceOn(store_), nullptr);
    auto got = proc.DecodePatches(ctx_, *list, HashState{}, true);
    ASSERT_FALSE(got.Err.has_value()) << got.Err->Text();
    EXPECT_EQ(got.Mutations.size(), f.mutations);
    EXPECT_EQ(got.State.Version, f.version);
    // The builder has applied the same steps, so equal hashes show that the file decodes to the
    // same final state.
    EXPECT_EQ(got.State.Hash, b.Hash());
  }
}

}  // namespace
}  // namespace kolvanic::appstate
