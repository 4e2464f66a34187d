/*
 * Runs the client side of a Noise XX handshake and decides whether the server may be talked to.
 * doHandshake sends the hello, derives keys from the server's answer, and passes the decrypted
 * certificate chain and static key to verifyServerCert. Only when that succeeds does it ask for
 * the login payload, send it encrypted in the finish message and turn the frame socket into a
 * Noise socket. The handshake state changes with each call on it, so the calls must keep the order
 * that the server follows.
 */
#include "kolvanic/handshake.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "kolvanic/proto/oxCert/OXCert.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"

namespace kolvanic {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;
using OXWebProtobufsOx6::HandshakeMessage;
using Details = OXCert::CertChain::NoiseCertificate::Details;

namespace {

Error Wrap(const Error& cause, std::string_view format) { return Error::Wrap(cause, format); }

// Go's default time text of Unix seconds in the local zone: "2006-01-02 15:04:05 -0700 MST".
std::string TimeText(int64_t unixSeconds) {
  const std::time_t secs = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // localtime_r fails when the year doesn't fit its int field; the plain number keeps the error
  // text meaningful.
  if (localtime_r(&secs, &tm) == nullptr) return std::to_string(unixSeconds) + " seconds after 1970";
  char buf[96];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}
// Capped before the cast, because a value above INT64_MAX would turn negative and print as a time
// before 1970.
std::string TimeText(uint64_t unixSeconds) { return TimeText(int64_t(std::min<uint64_t>(unixSeconds, INT64_MAX))); }

// Compared in whole seconds: the validity times may lie far beyond what a
// nanosecond time point holds (about the year 2262).
Status checkCertValidity(const Details& d, std::chrono::system_clock::time_point now) {
  const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const uint64_t notBefore = d.notbefore();
  const uint64_t notAfter = d.notafter();
  // A time before 1970 is before every validity time.
  const bool beforeStart = nowSeconds < 0 || uint64_t(nowSeconds) < notBefore;
  // Both bounds are inclusive: a certificate with notAfter 100 still holds at second 100 and has
  // expired at 101. A field left out of the message reads as 0, so a missing notAfter counts as
  // expired and a missing notBefore as long since begun.
  const bool afterEnd = nowSeconds >= 0 && uint64_t(nowSeconds) > notAfter;
  if (beforeStart) {
    return Fail("certificate not valid yet (current time " + TimeText(int64_t(nowSeconds)) + " is before " + TimeText(notBefore) + ")");
  }
  if (afterEnd) {
    return Fail("certificate expired (current time " + TimeText(int64_t(nowSeconds)) + " is after " + TimeText(notAfter) + ")");
  }
  return Ok();
}

// Compares all bytes whatever the first difference.
bool SameBytes(std::string_view a, std::string_view b) {
  // Only the length can end the comparison early. After that each differing byte leaves bits set
  // in diff, and no later byte can clear them.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

const Error ErrNoCertRoot = Error::Sentinel(
    "no usable certificate root key for the encrypted transport (build with ORVANE_CERT_ROOT_KEY and "
    "ORVANE_CERT_ROOT_SERIAL set)");

const CertRoot& DefaultCertRoot() {
  // Never destroyed: clients on other threads may still read it while the process exits.
  static const CertRoot* root = [] {
    auto* r = new CertRoot;
    constexpr std::string_view hex = ORVANE_CERT_ROOT_KEY;
    // Two digits make one byte, so "0a1f" gives 0x0a and 0x1f, and 64 digits give the 32 bytes
    // that checkCertRoot asks for. With no digits the loop doesn't run and the key stays empty,
    // which checkCertRoot refuses.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      r->Key.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    r->Serial = ORVANE_CERT_ROOT_SERIAL;
    return r;
  }();
  return *root;
}

Status checkCertRoot(const CertRoot& root) {
  // The length comes first, so the small-order test sees only 32-byte keys.
  if (root.Key.size() != 32 || util::keys::IsSmallOrderKey(root.Key)) return Fail(ErrNoCertRoot);
  return Ok();
}

// Follows the chain from the root downwards: the root key checks the intermediate, the
// intermediate's key checks the leaf, and the leaf must name the static key that the handshake
// decrypted. Each certificate's details are parsed only after their signature has been verified,
// so no field is used that the level above didn't sign. The first failure ends the check, and its
// text tells which step it was.
Status verifyServerCert(std::string_view chainBytes, std::string_view serverStatic, const CertRoot& root,
                        std::chrono::system_clock::time_point now) {
  OXCert::CertChain chain;
  if (!chain.ParseFromArray(chainBytes.data(), static_cast<int>(chainBytes.size()))) {
    return Fail(Wrap(Error("proto: cannot parse invalid wire-format data"), "failed to unmarshal noise certificate: %w"));
  }
  const auto& inter = chain.intermediate();
  const auto& leaf = chain.leaf();
  // Presence is tested explicitly because protobuf getters return an empty default for an absent
  // field. That also makes it harmless to take inter and leaf before this check.
  if (!chain.has_intermediate() || !chain.has_leaf() || !inter.has_details() || !inter.has_signature() ||
      !leaf.has_details() || !leaf.has_signature()) {
    return Fail("missing parts of noise certificate");
  }
  if (inter.signature().size() != 64) {
    return Fail("unexpected length of intermediate cert signature " + std::to_string(inter.signature().size()) +
                " (expected 64)");
  }
  if (leaf.signature().size() != 64) {
    return Fail("unexpected length of leaf cert signature " + std::to_string(leaf.signature().size()) +
                " (expected 64)");
  }
  if (!util::keys::CurveVerify(root.Key, inter.details(), inter.signature())) {
    return Fail("failed to verify intermediate cert signature");
  }
  Details interDetails;
  if (!interDetails.ParseFromString(inter.details())) {
    return Fail(Wrap(Error("proto: cannot parse invalid wire-format data"),
                     "failed to unmarshal noise certificate details: %w"));
  }
  // The root has no certificate of its own here, so its configured serial stands in for the
  // issuer's.
  if (interDetails.issuerserial() != root.Serial) {
    return Fail("unexpected intermediate issuer serial " + std::to_string(interDetails.issuerserial()) +
                " (expected " + std::to_string(root.Serial) + ")");
  }
  // This key is about to verify the leaf's signature, so its length is settled first.
  if (interDetails.key().size() != 32) {
    return Fail("unexpected length of intermediate cert key " + std::to_string(interDetails.key().size()) +
                " (expected 32)");
  }
  if (!util::keys::CurveVerify(interDetails.key(), leaf.details(), leaf.signature())) {
    return Fail("failed to verify intermediate cert signature");
  }
  if (auto st = checkCertValidity(interDetails, now); !st) return Fail(Wrap(st.error(), "intermediate cert %w"));
  Details leafDetails;
  if (!leafDetails.ParseFromString(leaf.details())) {
    return Fail(Wrap(Error("proto: cannot parse invalid wire-format data"),
                     "failed to unmarshal noise certificate details: %w"));
  }
  // Ties the leaf to this very intermediate: if the intermediate has serial 8, the leaf must give
  // 8 as its issuer.
  if (leafDetails.issuerserial() != interDetails.serial()) {
    return Fail("unexpected leaf issuer serial " + std::to_string(leafDetails.issuerserial()) + " (expected " +
                std::to_string(interDetails.serial()) + ")");
  }
  // Without this a genuine chain issued for another server's key would pass. It also settles the
  // leaf key's length, which has no check of its own: doHandshake passes a static key of exactly
  // 32 bytes.
  if (!SameBytes(leafDetails.key(), serverStatic)) return Fail("cert key doesn't match decrypted static");
  // A small-order key would make the key agreement with the server worthless.
  if (util::keys::IsSmallOrderKey(leafDetails.key())) return Fail("leaf cert key is of small order");
  if (auto st = checkCertValidity(leafDetails, now); !st) return Fail(Wrap(st.error(), "leaf cert cert %w"));
  return Ok();
}

platform::Result<std::shared_ptr<socket::NoiseSocket>> doHandshake(
    const platform::Context& ctx, std::shared_ptr<socket::FrameSocket> fs, const util::keys::KeyPair& ephemeral,
    const util::keys::KeyPair& noiseKey, const PayloadSource& payloadSource, socket::FrameHandler frameHandler,
    socket::DisconnectHandler disconnectHandler, const HandshakeSettings& settings) {
  socket::NoiseHandshake nh;
  nh.Start(socket::NoiseStartPattern, fs->Header);
  // Public keys go into the handshake hash in the order in which they are sent. Both sides must
  // hash the same bytes, or the later decryptions fail.
  nh.Authenticate(ephemeral.Pub);

  HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(ephemeral.Pub);
  std::string data;
  if (!hello.SerializeToString(&data)) {
    return Fail(Wrap(Error("proto: cannot encode"), "failed to marshal handshake message: %w"));
  }
  if (auto st = fs->SendFrame(data); !st) return Fail(Wrap(st.error(), "failed to send handshake message: %w"));

  // Derived from ctx, so the wait ends at the time-out or when the caller's context ends,
  // whichever comes first.
  auto wait = platform::WithTimeout(ctx, HandshakeResponseTimeout, settings.Clock);
  auto frame = fs->Frames().Pop(wait);
  if (!frame) {
    // An ended ctx ends the derived wait as well, so ctx is asked first to report a cancel as such
    // and not as a time-out.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail("timed out waiting for handshake response");
  }
  HandshakeMessage resp;
  if (!resp.ParseFromString(*frame)) {
    return Fail(Wrap(Error("proto: cannot parse invalid wire-format data"),
                     "failed to unmarshal handshake response: %w"));
  }
  const auto& sh = resp.serverhello();
  // The ephemeral key needs no presence test, since an absent one has length 0.
  if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload()) {
    return Fail("missing parts of handshake response");
  }
  const std::string& serverEphemeral = sh.ephemeral();
  nh.Authenticate(serverEphemeral);
  // The server's static key arrives encrypted under the key that this first agreement yields, so
  // the mix must come before the Decrypt below.
  if (auto st = nh.MixSharedSecretIntoKey(ephemeral.Priv, serverEphemeral); !st) {
    return Fail(Wrap(st.error(), "failed to mix server ephemeral key in: %w"));
  }
  auto serverStatic = nh.Decrypt(sh.static_());
  if (!serverStatic) return Fail(Wrap(serverStatic.error(), "failed to decrypt server static ciphertext: %w"));
  if (serverStatic->size() != 32) {
    return Fail("unexpected length of server static plaintext " + std::to_string(serverStatic->size()) +
                " (expected 32)");
  }
  // Mixes in the static key just decrypted; the certificate payload is encrypted under the result.
  // Only the holder of that static key's private half can reach the same key.
  if (auto st = nh.MixSharedSecretIntoKey(ephemeral.Priv, *serverStatic); !st) {
    return Fail(Wrap(st.error(), "failed to mix server static key in: %w"));
  }
  auto certs = nh.Decrypt(sh.payload());
  if (!certs) return Fail(Wrap(certs.error(), "failed to decrypt noise certificate ciphertext: %w"));
  if (auto st = verifyServerCert(*certs, *serverStatic, settings.Root, settings.Clock->Now()); !st) {
    return Fail(Wrap(st.error(), "failed to verify server cert: %w"));
  }

  // Encrypted before the next mix, while the payload below is encrypted after it. The server needs
  // this public key to compute that mix itself, so swapping the two would leave it unable to go
  // on.
  const std::string encryptedPub = nh.Encrypt(noiseKey.Pub);
  if (auto st = nh.MixSharedSecretIntoKey(noiseKey.Priv, serverEphemeral); !st) {
    return Fail(Wrap(st.error(), "failed to mix noise private key in: %w"));
  }
  // Asked for only now, after the server's certificate has passed. An empty source is treated like
  // one that returns null.
  auto payload = payloadSource ? payloadSource() : nullptr;
  if (!payload) return Fail("got nil client payload");
  std::string payloadBytes;
  if (!payload->SerializeToString(&payloadBytes)) {
    return Fail(Wrap(Error("proto: cannot encode"), "failed to marshal client finish payload: %w"));
  }
  HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(encryptedPub);
  finish.mutable_clientfinish()->set_payload(nh.Encrypt(payloadBytes));
  if (!finish.SerializeToString(&data)) {
    return Fail(Wrap(Error("proto: cannot encode"), "failed to marshal handshake finish message: %w"));
  }
  if (auto st = fs->SendFrame(data); !st) return Fail(Wrap(st.error(), "failed to send handshake finish message: %w"));

  // The socket is handed over only here, after the last direct SendFrame; fs must not be used
  // below this line.
  auto ns = nh.Finish(std::move(fs), std::move(frameHandler), std::move(disconnectHandler));
  if (!ns) return Fail(Wrap(ns.error(), "failed to create noise socket: %w"));
  return *ns;
}

}  // namespace kolvanic
