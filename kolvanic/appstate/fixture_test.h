// Test helpers of app-state sync (tests only): an in-memory key and
// app-state store with failure injection, and a patch builder that encrypts
// actions and computes MACs and hashes with its own code, written apart from
// the package's.
#pragma once

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <fstream>
#include <functional>
#include <tuple>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kolvanic/appstate/processor.h"
#include "kolvanic/binary/node.h"
#include "kolvanic/proto/oxServerSync/OXWebProtobufsServerSync.pb.h"
#include "kolvanic/proto/oxSyncAction/OXWebProtobufSyncAction.pb.h"
#include "kolvanic/store/device.h"
#include "kolvanic/store/store.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"

namespace kolvanic::appstate::testing {

namespace sync = OXWebProtobufsServerSync;

// Reads two digits per byte, so an unpaired last digit is dropped: "4a0" gives the single byte
// 0x4A. A pair such as "zz" makes std::stoi throw.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The bytes are read as unsigned char because a signed char above 0x7F would shift to a negative
// table index.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Keys and app-state records in memory. Each operation can be made to fail;
// a mutation MAC lookup answers the pair of the newest stored version.
class MemoryStore : public store::NoopStore {
 public:
  // Keyed by the raw bytes of the key ID, not by their hexadecimal form.
  std::map<std::string, store::AppStateSyncKey> keys;
  std::map<std::string, platform::Error> keyErrors;  // GetAppStateSyncKey of these IDs fails
  // Counts each GetAppStateSyncKey call, including those that fail or find nothing, so a test can
  // tell how often the store was really asked.
  int keyReads = 0;
  // Name of the operation that fails ("PutAppStateVersion", …), and how.
  std::map<std::string, platform::Error> failures;

  // The defaults equal the state of a collection that was never synced: version 0 and 128 zero
  // bytes of hash.
  struct Collection {
    uint64_t version = 0;
    std::string hash = std::string(128, '\0');
    std::map<std::string, std::pair<uint64_t, std::string>> macs;  // index MAC -> (version, value MAC)
  };
  std::map<std::string, Collection> collections;
  // What the client's app-state effects wrote (tests of the client).
  std::map<types::JID, store::Time> mutedUntil;
  std::map<types::JID, bool> pinned, archived;
  std::map<types::JID, std::pair<std::string, std::string>> contactNames;  // first, full name
  int bulkContactWrites = 0;
  std::vector<store::MessageSecretInsert> secrets;
  std::optional<std::string> nctSalt;
  // Counts started transactions. It is not part of the saved state, so a rolled-back transaction
  // still counts.
  int transactions = 0;

  // A transaction: a failing function leaves every record above as it was.
  platform::Status DoDecryptionTxn(const platform::Context& ctx,
                                   const std::function<platform::Status(const platform::Context&)>& fn) override {
    ++transactions;
    // The copy has to be taken before fn runs. Keys, key errors, the read count and the injected
    // failures are not in it and survive a rollback.
    auto saved = std::make_tuple(collections, mutedUntil, pinned, archived, contactNames, bulkContactWrites, secrets,
                                 nctSalt);
    platform::Status st = fn(ctx);
    if (!st) {
      // The order here must match the tuple above. A new record that should roll back has to be
      // added to both lists.
      std::tie(collections, mutedUntil, pinned, archived, contactNames, bulkContactWrites, secrets, nctSalt) =
          std::move(saved);
    }
    return st;
  }
  platform::Result<std::pair<uint64_t, std::string>> GetAppStateVersion(const platform::Context&,
                                                                        const std::string& name) override {
    if (auto f = fail("GetAppStateVersion")) return platform::Fail(*f);
    auto it = collections.find(name);
    // An unknown collection is a success with the zero state, not an error, and asking for it
    // creates no entry.
    if (it == collections.end()) return std::pair<uint64_t, std::string>{0, std::string(128, '\0')};
    return std::pair<uint64_t, std::string>{it->second.version, it->second.hash};
  }
  platform::Status DeleteAppStateVersion(const platform::Context&, const std::string& name) override {
    if (auto f = fail("DeleteAppStateVersion")) return platform::Fail(*f);
    // The MACs live in the same record, so they go together with the version and the hash.
    collections.erase(name);
    return platform::Ok();
  }
  platform::Status PutMutedUntil(const platform::Context&, const types::JID& chat, store::Time until) override {
    if (auto f = fail("PutMutedUntil")) return platform::Fail(*f);
    mutedUntil[chat] = until;
    return platform::Ok();
  }
  platform::Status PutPinned(const platform::Context&, const types::JID& chat, bool v) override {
    if (auto f = fail("PutPinned")) return platform::Fail(*f);
    pinned[chat] = v;
    return platform::Ok();
  }
  platform::Status PutArchived(const platform::Context&, const types::JID& chat, bool v) override {
    if (auto f = fail("PutArchived")) return platform::Fail(*f);
    archived[chat] = v;
    return platform::Ok();
  }
  platform::Status PutContactName(const platform::Context&, const types::JID& user, const std::string& first,
                                  const std::string& full) override {
    if (auto f = fail("PutContactName")) return platform::Fail(*f);
    contactNames[user] = {first, full};
    return platform::Ok();
  }
  platform::Status PutAllContactNames(const platform::Context&, const std::vector<store::ContactEntry>& cs) override {
    if (auto f = fail("PutAllContactNames")) return platform::Fail(*f);
    ++bulkContactWrites;
    // Merges into the existing names: a contact not in the list keeps the name it had.
    for (const auto& c : cs) contactNames[c.JID] = {c.FirstName, c.FullName};
    return platform::Ok();
  }
  platform::Status PutMessageSecrets(const platform::Context&,
                                     const std::vector<store::MessageSecretInsert>& inserts) override {
    if (auto f = fail("PutMessageSecrets")) return platform::Fail(*f);
    secrets.insert(secrets.end(), inserts.begin(), inserts.end());
    return platform::Ok();
  }
  platform::Status PutNCTSalt(const platform::Context&, std::string_view salt) override {
    if (auto f = fail("PutNCTSalt")) return platform::Fail(*f);
    nctSalt = std::string(salt);
    return platform::Ok();
  }
  platform::Status DeleteNCTSalt(const platform::Context&) override {
    if (auto f = fail("DeleteNCTSalt")) return platform::Fail(*f);
    nctSalt.reset();
    return platform::Ok();
  }
  // Enough pre-keys count as uploaded: a connecting client uploads none.
  platform::Result<int> UploadedPreKeyCount(const platform::Context&) override { return 50; }

  platform::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const platform::Context&,
                                                                             std::string_view id) override {
    // Only key reads take this lock, which keeps the count exact when several threads ask for
    // keys. The other operations do not lock.
    std::lock_guard lock(mu_);
    ++keyReads;
    // An injected error wins over a stored key, so a test can make an ID fail without removing its
    // key.
    if (auto it = keyErrors.find(std::string(id)); it != keyErrors.end()) return platform::Fail(it->second);
    auto it = keys.find(std::string(id));
    // A missing key is a success holding an empty optional, which callers can tell apart from a
    // failing store.
    if (it == keys.end()) return std::optional<store::AppStateSyncKey>();
    return std::optional<store::AppStateSyncKey>(it->second);
  }
  platform::Result<std::optional<std::string>> GetAppStateMutationMAC(const platform::Context&, const std::string& name,
                                                                      std::string_view indexMAC) override {
    if (auto f = fail("GetAppStateMutationMAC")) return platform::Fail(*f);
    // Indexing creates an empty record for an unknown name. GetAppStateVersion then still answers
    // version 0 and the zero hash, as it did before.
    auto& macs = collections[name].macs;
    auto it = macs.find(std::string(indexMAC));
    if (it == macs.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.second);
  }
  platform::Status PutAppStateVersion(const platform::Context&, const std::string& name, uint64_t version,
                                      std::string_view hash) override {
    if (auto f = fail("PutAppStateVersion")) return platform::Fail(*f);
    // Sets only the version and the hash. The collection's MACs stay as they are and are changed
    // by the two mutation MAC operations.
    collections[name].version = version;
    collections[name].hash = std::string(hash);
    return platform::Ok();
  }
  platform::Status DeleteAppStateMutationMACs(const platform::Context&, const std::string& name,
                                              const std::vector<std::string>& indexMACs) override {
    if (auto f = fail("DeleteAppStateMutationMACs")) return platform::Fail(*f);
    for (const auto& m : indexMACs) collections[name].macs.erase(m);
    return platform::Ok();
  }
  platform::Status PutAppStateMutationMACs(const platform::Context&, const std::string& name, uint64_t version,
                                           const std::vector<store::AppStateMutationMAC>& macs) override {
    if (auto f = fail("PutAppStateMutationMACs")) return platform::Fail(*f);
    // The last write for an index replaces the earlier pair without comparing versions, so the map
    // holds one value MAC per index.
    for (const auto& m : macs) collections[name].macs[m.IndexMAC] = {version, m.ValueMAC};
    return platform::Ok();
  }

 private:
  // Finds the injected failure of an operation by its exact method name. It keeps failing until
  // the test removes the entry, and the operations ask before they touch any record, so a failed
  // one changes nothing.
  std::optional<platform::Error> fail(const std::string& op) {
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
  std::mutex mu_;
};

// A device whose stores are `s`.
inline std::shared_ptr<store::Device> DeviceOn(const std::shared_ptr<MemoryStore>& s) {
  auto d = std::make_shared<store::Device>();
  d->SetAllStores(s);
  return d;
}

// The result is as long as the digest of md: 32 bytes for SHA-256 and 64 for SHA-512. Callers that
// need a shorter MAC cut it themselves.
inline std::string TestHmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

inline std::string BigEndian64(uint64_t n) {
  std::string out;
  // Takes the highest byte first: 258, or 0x0102, gives six zero bytes, then 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out;
}

// One action to encrypt into a mutation.
struct Action {
  sync::SyncdMutation::SyncdOperation op = sync::SyncdMutation::SET;
  std::string index;    // JSON index text
  int64_t timestamp = 0;
  int32_t version = 0;
  // The rest of the action's value (its timestamp is set from `timestamp`).
  OXWebProtobufSyncAction::SyncActionValue value = {};
};

// Builds snapshots and patches of one collection under one key, keeping its
// own model of the collection (value MAC per index, LT-hash) to compute the
// MACs the service would send.
class PatchBuilder {
 public:
  PatchBuilder(std::string name, std::string keyID, std::string keyData)
      : name_(std::move(name)), keyID_(std::move(keyID)) {
    // One HKDF call gives 160 bytes, cut below into five keys of 32. The label, the length and the
    // order of the pieces must agree with expandAppStateKeys, or the processor under test would
    // reject everything built here.
    const std::string k = *platform::crypto::HkdfSha256(keyData, "", "Ombrix Mutation Keys", 160);
    index_ = k.substr(0, 32);
    encryption_ = k.substr(32, 32);
    valueMAC_ = k.substr(64, 32);
    snapshotMAC_ = k.substr(96, 32);
    patchMAC_ = k.substr(128, 32);
  }

  const std::string& Name() const { return name_; }
  const std::string& KeyID() const { return keyID_; }
  const std::string& Hash() const { return hash_; }
  uint64_t Version() const { return version_; }
  // The value MAC the model holds for an index, or "".
  std::string StoredValueMAC(const std::string& index) const {
    // The model is keyed by index MAC, so the plain index text has to be hashed before the lookup.
    auto it = model_.find(IndexMAC(index));
    return it == model_.end() ? "" : it->second;
  }

  std::string IndexMAC(const std::string& index) const { return TestHmac(EVP_sha256(), index_, index); }

  // Encrypting advances only the counter and leaves the model and the hash alone. A test can
  // therefore alter, reorder or drop mutations before handing them to PatchOf.
  sync::SyncdMutation Encrypt(const Action& a) {
    OXWebProtobufSyncAction::SyncActionData data;
    data.set_index(a.index);
    *data.mutable_value() = a.value;
    // Must come after the value is copied in, since the copy replaces the whole message, timestamp
    // included.
    data.mutable_value()->set_timestamp(a.timestamp);
    // The padding runs from 0 to 4 bytes with the counter, which TestIV raises only afterwards:
    // the first mutation gets 0 bytes, the second 1, the sixth 0 again.
    data.set_padding(std::string(static_cast<size_t>(counter_ % 5), '\0'));
    data.set_version(a.version);
    const std::string iv = TestIV();
    // The vector travels in front of the cipher text, and the MAC below covers both.
    const std::string content = iv + *platform::crypto::CbcEncrypt(encryption_, iv, data.SerializeAsString());
    // The trailing length counts the operation byte and the key ID, so a 6-byte ID ends the input
    // with the big-endian number 7. Of the 64 bytes of HMAC-SHA512 the first 32 are kept.
    const std::string mac =
        TestHmac(EVP_sha512(), valueMAC_,
                 std::string(1, static_cast<char>(a.op + 1)) + keyID_ + content + BigEndian64(keyID_.size() + 1))
            .substr(0, 32);
    sync::SyncdMutation m;
    m.set_operation(a.op);
    m.mutable_record()->mutable_index()->set_blob(IndexMAC(a.index));
    // The MAC forms the last 32 bytes of the blob, which is where Snapshot, PatchOf and valueMACOf
    // look for it.
    m.mutable_record()->mutable_value()->set_blob(content + mac);
    m.mutable_record()->mutable_keyid()->set_id(keyID_);
    return m;
  }

  // A snapshot of SETs, replacing the model.
  sync::SyncdSnapshot Snapshot(uint64_t version, const std::vector<Action>& actions) {
    // A snapshot is the complete state, so nothing of the earlier model or hash may carry over.
    model_.clear();
    hash_ = std::string(128, '\0');
    sync::SyncdSnapshot s;
    s.mutable_version()->set_version(version);
    for (const auto& a : actions) {
      auto m = Encrypt(a);
      const std::string valueMAC = m.record().value().blob().substr(m.record().value().blob().size() - 32);
      // Indexes should be distinct within a snapshot: a repeated one would be added to the hash
      // twice but kept in the model once.
      AddWords(hash_, Expand(valueMAC), +1);
      model_[m.record().index().blob()] = valueMAC;
      *s.add_records() = m.record();
    }
    // Has to be set before SnapshotMAC runs, because that reads both the hash and the version from
    // the members.
    version_ = version;
    s.set_mac(SnapshotMAC());
    s.mutable_keyid()->set_id(keyID_);
    return s;
  }

  // A patch of already encrypted mutations, advancing the model.
  sync::SyncdPatch PatchOf(uint64_t version, const std::vector<sync::SyncdMutation>& mutations) {
    // Mutations apply in order, so a second one on the same index replaces what the first left
    // behind. Each value blob needs at least 32 bytes, or the substr calls throw.
    for (const auto& m : mutations) {
      const std::string& indexMAC = m.record().index().blob();
      const std::string& blob = m.record().value().blob();
      // SET and REMOVE both take the earlier value out of the hash. For an unknown index there is
      // nothing to subtract, so a REMOVE changes nothing.
      if (auto it = model_.find(indexMAC); it != model_.end()) {
        AddWords(hash_, Expand(it->second), -1);
        model_.erase(it);
      }
      if (m.operation() == sync::SyncdMutation::SET) {
        const std::string valueMAC = blob.substr(blob.size() - 32);
        AddWords(hash_, Expand(valueMAC), +1);
        model_[indexMAC] = valueMAC;
      }
    }
    version_ = version;
    sync::SyncdPatch p;
    p.mutable_version()->set_version(version);
    for (const auto& m : mutations) *p.add_mutations() = m;
    // Covers the state after the patch, which is why the hash and the version are brought up to
    // date first.
    p.set_snapshotmac(SnapshotMAC());
    // The patch MAC covers the snapshot MAC, the value MACs of all mutations in order, REMOVEs
    // included, then the version and the name. Two mutations make 32 + 64 + 8 = 104 bytes before
    // the name.
    std::string data = p.snapshotmac();
    for (const auto& m : mutations) data += m.record().value().blob().substr(m.record().value().blob().size() - 32);
    data += BigEndian64(version) + name_;
    p.set_patchmac(TestHmac(EVP_sha256(), patchMAC_, data));
    p.mutable_keyid()->set_id(keyID_);
    return p;
  }

  sync::SyncdPatch Patch(uint64_t version, const std::vector<Action>& actions) {
    std::vector<sync::SyncdMutation> ms;
    // Encryption follows the order of the actions, since each one uses up the next counter value
    // for its padding and vector.
    for (const auto& a : actions) ms.push_back(Encrypt(a));
    return PatchOf(version, ms);
  }

  // Describes the builder's current state, so its answer changes with each later Snapshot or
  // PatchOf.
  std::string SnapshotMAC() const { return TestHmac(EVP_sha256(), snapshotMAC_, hash_ + BigEndian64(version_) + name_); }

  // Stretches a value MAC to 128 bytes, the length of the hash, so that AddWords finds a word for
  // each word of the hash.
  static std::string Expand(const std::string& value) {
    return *platform::crypto::HkdfSha256(value, "", "Ombrix Patch Integrity", 128);
  }
  // Adds or subtracts value as little-endian 16-bit words, each wrapping on its own without a
  // carry into the next. That makes the order of additions irrelevant and lets a subtraction undo
  // an earlier addition exactly. value must be at least as long as hash.
  static void AddWords(std::string& hash, const std::string& value, int sign) {
    for (size_t i = 0; i < hash.size(); i += 2) {
      const int a = static_cast<uint8_t>(hash[i]) + 256 * static_cast<uint8_t>(hash[i + 1]);
      const int b = static_cast<uint8_t>(value[i]) + 256 * static_cast<uint8_t>(value[i + 1]);
      // Adding 65536 keeps a difference from going negative before the remainder: 1 - 2 gives
      // 65535, stored as FF FF.
      const int r = (a + sign * b + 65536) % 65536;
      hash[i] = static_cast<char>(r % 256);
      hash[i + 1] = static_cast<char>(r / 256);
    }
  }

 private:
  // Makes a predictable vector, so runs are repeatable. The counter rises first: the first vector
  // holds bytes 31 to 46, the second starts at 62. Starting bytes repeat only after 256 calls.
  std::string TestIV() {
    ++counter_;
    std::string iv(16, '\0');
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<char>(counter_ * 31 + static_cast<int>(i));
    return iv;
  }

  std::string name_, keyID_;
  std::string index_, encryption_, valueMAC_, snapshotMAC_, patchMAC_;
  std::map<std::string, std::string> model_;  // index MAC -> value MAC
  std::string hash_ = std::string(128, '\0');
  uint64_t version_ = 0;
  int counter_ = 0;
};

// A "collection" node. Blobs the snapshot reference and external mutations
// point to are looked up by directPath in `blobs`.
inline binary::Node CollectionNode(const std::string& name, const std::optional<std::string>& snapshotRef,
                                   std::vector<binary::Node> patchChildren, bool hasMore = false) {
  binary::Node n{"collection", {{"name", name}}, {}};
  // The attribute is left out when there are no more patches, rather than being written as
  // "false".
  if (hasMore) n.Attrs["has_more_patches"] = std::string("true");
  std::vector<binary::Node> children;
  // Expects an already serialized reference, such as BlobRef returns, not the blob itself.
  if (snapshotRef) children.push_back({"snapshot", {}, binary::Bytes{*snapshotRef}});
  // An empty list gives no "patches" child at all, so a node can carry a snapshot alone, patches
  // alone or neither.
  if (!patchChildren.empty()) children.push_back({"patches", {}, std::move(patchChildren)});
  n.Content = std::move(children);
  return n;
}

inline binary::Node PatchNode(const sync::SyncdPatch& p) { return {"patch", {}, binary::Bytes{p.SerializeAsString()}}; }

inline std::string BlobRef(const std::string& path) {
  sync::ExternalBlobReference ref;
  ref.set_directpath(path);
  // The media key is the same filler for each reference, so only the path tells two of them apart.
  ref.set_mediakey(std::string(32, 'k'));
  return ref.SerializeAsString();
}

// A reference whose media key field carries the blob itself: the form of the
// collection fixtures, whose download answers with that field.
inline sync::ExternalBlobReference InlineBlobRef(const std::string& blob) {
  sync::ExternalBlobReference ref;
  // The path is the same for all inline references. A download has to go by the media key field.
  ref.set_directpath("/inline");
  ref.set_mediakey(blob);
  return ref;
}

// A processor on a memory store whose log lines the test can read.
class ProcessorTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of declaration, so the store and the sink must stay above
  // the processor that is built from them. The test keeps both pointers to change records and read
  // the log afterwards.
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<platform::log::MemorySink> sink_ = std::make_shared<platform::log::MemorySink>();
  Processor proc_{DeviceOn(store_), util::log::Structured(platform::log::Logger(sink_))};
  platform::Context ctx_;

  // Joins the lines, each ending in a newline, so a test can search the whole log at once.
  std::string Logged() const {
    std::string all;
    for (const auto& l : sink_->Lines()) all += l + "\n";
    return all;
  }
};

}  // namespace kolvanic::appstate::testing
