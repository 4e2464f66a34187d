/*
 * Rebuilds a collection from a recovery response. ParseRecovery unpacks the bytes, through gunzip
 * when they are marked compressed, and parses the message. ProcessRecovery then turns its records
 * into mutations, and only when every record has succeeded does it replace the stored version,
 * hash and mutation MACs. The records carry their index and value in plain form, so the expanded
 * keys serve only to compute index MACs.
 */
#include "kolvanic/appstate/recovery.h"

#include <zlib.h>

#include "kolvanic/appstate/errors.h"
#include "kolvanic/appstate/processor.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace kolvanic::appstate {

namespace {

// The fixed part of a gzip header; optional fields may follow it.
constexpr size_t kGzipHeaderSize = 10;

}  // namespace

// Inflates all gzip members of the input into one string. The limit applies to their combined
// output, and reaching it exactly is still allowed.
platform::Result<std::string> gunzip(std::string_view data, size_t limit) {
  if (data.size() < kGzipHeaderSize) {
    return platform::Fail(platform::Wrapf(platform::Error("unexpected EOF"), "failed to start decompressing: %w"));
  }
  // The two gzip magic bytes and method 8, deflate. Checking them here reports a wrong format as a
  // failure to start rather than as a failure midway.
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != 8) {
    return platform::Fail(platform::Wrapf(platform::Error("gzip: invalid header"), "failed to start decompressing: %w"));
  }
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of a zlib one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return platform::Fail(platform::Wrapf(platform::Error("out of memory"), "failed to start decompressing: %w"));
  }
  // Frees the inflate state on each failure path after a successful init; a plain return from the
  // loop would leak it.
  auto failed = [&](std::string why) {
    inflateEnd(&zs);
    return platform::Fail(platform::Wrapf(platform::Error(std::move(why)), "failed to decompress: %w"));
  };
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof(buf) - zs.avail_out;
    // Checked before appending, so the output never grows past the limit: with a limit of 100 and
    // 90 bytes held, a chunk of 11 fails and one of 10 passes.
    if (out.size() + produced > limit) {
      return failed("snapshot inflates past " + std::to_string(limit) + " bytes");
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      // The end of a member is the end of the data only when no input is left. The reset keeps the
      // input position, so the next pass starts at the following header.
      if (zs.avail_in == 0) break;
      // Another gzip member follows.
      if (inflateReset(&zs) != Z_OK) return failed("gzip: invalid header");
      continue;
    }
    // The output buffer is emptied on each pass, so a lack of progress with no input left means
    // the stream was cut off before its end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return failed("unexpected EOF");
    if (rc != Z_OK) return failed(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
  }
  inflateEnd(&zs);
  return out;
}

platform::Result<SyncdSnapshotRecovery> ParseRecovery(const SyncdSnapshotFatalRecoveryResponse& response) {
  // Declared outside the if because `bytes` may view it until parsing is done.
  std::string inflated;
  std::string_view bytes = response.collectionsnapshot();
  if (response.iscompressed()) {
    auto out = gunzip(bytes, MaxRecoverySnapshotSize);
    if (!out) return platform::Fail(out.error());
    inflated = std::move(*out);
    bytes = inflated;
  }
  SyncdSnapshotRecovery recovery;
  if (!recovery.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return platform::Fail("invalid SyncdSnapshotRecovery");
  }
  return recovery;
}

platform::Result<std::vector<Mutation>> Processor::ProcessRecovery(const platform::Context& ctx,
                                                                   const SyncdSnapshotRecovery& recovery) {
  const std::string& hash = recovery.collectionlthash();
  // The length PatchIntegrity works with; another length would make later updates of the stored
  // hash throw.
  if (hash.size() != 128) return platform::Fail("invalid lthash length: " + std::to_string(hash.size()));
  const OXPatchName name = recovery.collectionname();
  const uint64_t version = recovery.version().version();

  std::vector<Mutation> mutations;
  std::vector<store::AppStateMutationMAC> macs;
  mutations.reserve(static_cast<size_t>(recovery.mutationrecords_size()));
  int number = 0;
  for (const auto& record : recovery.mutationrecords()) {
    const std::string n = "#" + std::to_string(++number);
    // Any missing key ends the whole recovery. Nothing has been written at this point, so the
    // stored state is untouched.
    auto keys = getAppStateKey(ctx, record.keyid());
    if (!keys) {
      return platform::Fail(platform::Wrapf(
          keys.error(), "failed to get key " + LowerHex(record.keyid()) + " for mutation " + n + ": %w"));
    }
    Mutation m;
    if (auto st = platform::json::Unmarshal(record.value().index(), m.Index); !st) {
      return platform::Fail(platform::Wrapf(st.error(), "failed to unmarshal index for mutation " + n + ": %w"));
    }
    m.KeyID = record.keyid();
    m.Operation = OXWebProtobufsServerSync::SyncdMutation::SET;
    m.Action = record.value().value();
    m.Version = record.value().version();
    // Computed over the raw JSON text of the index, not the decoded list, since other spacing or
    // escaping would give another MAC.
    m.IndexMAC = platform::crypto::HmacSha256(keys->Index, record.value().index());
    // Taken from the record as it stands, because the value arrives decrypted and there is no
    // value blob to cut the MAC from.
    m.ValueMAC = record.mac();
    m.PatchVersion = version;
    // Must come before the move below, which empties m's strings.
    macs.push_back({m.IndexMAC, m.ValueMAC});
    mutations.push_back(std::move(m));
  }

  // The old state is replaced in one transaction: a failing write leaves it whole.
  auto appState = Store->AppState();
  auto replace = [&](const platform::Context& tx) -> platform::Status {
    // The delete has to precede the writes, or it would remove the version just stored.
    if (auto st = appState->DeleteAppStateVersion(tx, name); !st) {
      return platform::Fail(platform::Wrapf(st.error(), "failed to reset app state version in database: %w"));
    }
    if (auto st = appState->PutAppStateVersion(tx, name, version, hash); !st) {
      return platform::Fail(platform::Wrapf(st.error(), "failed to update app state version in the database: %w"));
    }
    if (auto st = appState->PutAppStateMutationMACs(tx, name, version, macs); !st) {
      return platform::Fail(platform::Wrapf(st.error(), "failed to insert added mutation MACs to the database: %w"));
    }
    return platform::Ok();
  };
  // The event buffer supplies the transaction and hands its context to `replace`, so the three
  // writes must use `tx`, not `ctx`. When there is no buffer, `replace` gets the caller's context.
  auto buffer = Store->EventBuffer();
  if (auto st = buffer ? buffer->DoDecryptionTxn(ctx, replace) : replace(ctx); !st) return platform::Fail(st.error());
  return mutations;
}

}  // namespace kolvanic::appstate
