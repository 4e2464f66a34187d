// Checks the input as a server certificate chain, and as the details of a
// leaf certificate inside a correctly signed chain (so that the checks after
// the signatures are reached). Seeds: fuzz/seeds/fuzz_cert_chain.
#include <chrono>
#include <cstdint>
#include <string>

#include "kolvanic/handshake.h"
#include "kolvanic/proto/oxCert/OXCert.pb.h"

namespace {

struct Keys {
  std::shared_ptr<kolvanic::util::keys::KeyPair> root = kolvanic::util::keys::NewKeyPairFromPrivateKey(std::string(32, '\x41'));
  std::shared_ptr<kolvanic::util::keys::KeyPair> inter = kolvanic::util::keys::NewKeyPairFromPrivateKey(std::string(32, '\x42'));
  std::string interDetails;
  std::string interSignature;
  Keys() {
    OXCert::CertChain::NoiseCertificate::Details d;
    d.set_serial(8);
    d.set_issuerserial(7);
    d.set_key(inter->Pub);
    d.set_notbefore(0);
    d.set_notafter(4'000'000'000);
    interDetails = d.SerializeAsString();
    interSignature = kolvanic::util::keys::CurveSign(root->Priv, interDetails);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys keys;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const kolvanic::CertRoot root{keys.root->Pub, 7};
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const std::string serverStatic(32, '\0');
  (void)kolvanic::verifyServerCert(input, serverStatic, root, now);

  OXCert::CertChain chain;
  chain.mutable_intermediate()->set_details(keys.interDetails);
  chain.mutable_intermediate()->set_signature(keys.interSignature);
  chain.mutable_leaf()->set_details(input);
  chain.mutable_leaf()->set_signature(kolvanic::util::keys::CurveSign(keys.inter->Priv, input));
  (void)kolvanic::verifyServerCert(chain.SerializeAsString(), serverStatic, root, now);
  return 0;
}
