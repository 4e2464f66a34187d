#include "testkit/forged_signature.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace testkit {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bn LittleEndian(std::string_view bytes) {
  return Bn(BN_lebin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), nullptr));
}

std::string ToLittleEndian(const BIGNUM* n) {
  std::string out(32, '\0');
  BN_bn2lebinpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

Bn Decimal(const char* text) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, text);
  return Bn(b);
}

std::string Sha512(std::string_view data) {
  std::string out(SHA512_DIGEST_LENGTH, '\0');
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The Edwards y-coordinate, as the verifier computes it from u: (u-1)/(u+1),
// with the inverse of 0 taken as 0.
std::string EdwardsY(std::string_view u) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = Decimal("57896044618658097711785492504343953926634992332820282019728792003956564819949");
  std::string masked(u);
  masked[31] = char(uint8_t(masked[31]) & 0x7f);
  Bn x = LittleEndian(masked);
  BN_mod(x.get(), x.get(), p.get(), ctx.get());
  Bn num(BN_new()), den(BN_new());
  BN_mod_sub(num.get(), x.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_add(den.get(), x.get(), BN_value_one(), p.get(), ctx.get());
  Bn y(BN_new());
  if (BN_is_zero(den.get())) {
    BN_zero(y.get());
  } else {
    Bn inv(BN_mod_inverse(nullptr, den.get(), p.get(), ctx.get()));
    BN_mod_mul(y.get(), num.get(), inv.get(), p.get(), ctx.get());
  }
  return ToLittleEndian(y.get());
}

}  // namespace

const std::vector<std::string>& SmallOrderCurveKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const char* hex : {
             "0000000000000000000000000000000000000000000000000000000000000000",  // 0
             "0100000000000000000000000000000000000000000000000000000000000000",  // 1
             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
             "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
             "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p-1
             "0000000000000000000000000000000000000000000000000000000000000080",  // 0, top bit set
             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",  // order 8, top bit set
         }) {
      k.push_back(FromHex(hex));
    }
    return k;
  }();
  return keys;
}

std::string ForgeSmallOrderSignature(std::string_view u, std::string_view message) {
  // The verifier accepts R || s when s·B − h·A = R, with h = SHA-512(R || A || M)
  // mod L. For A of order dividing 8, h·A vanishes whenever h is a multiple of
  // 8, so R = s·B for a known s works for one try in eight.
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn order = Decimal("7237005577332262213973186563042994240857116359379907606001950938285454250989");
  const std::string a = EdwardsY(u);  // sign bit 0, as the signature's top bit says
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto seed = platform::crypto::RandomBytes(32);
    if (!seed) throw std::runtime_error("no random bytes");
    // An Ed25519 key from the seed: R is its public key, s its scalar.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed->data()), seed->size());
    std::string r(32, '\0');
    size_t len = r.size();
    const bool ok = key && EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(r.data()), &len) == 1;
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("no Ed25519 key");
    std::string scalar = Sha512(*seed).substr(0, 32);
    scalar[0] = char(uint8_t(scalar[0]) & 248);
    scalar[31] = char((uint8_t(scalar[31]) & 127) | 64);
    Bn s = LittleEndian(scalar);
    BN_mod(s.get(), s.get(), order.get(), ctx.get());

    std::string hashed = r;
    hashed += a;
    hashed += message;
    Bn h = LittleEndian(Sha512(hashed));
    BN_mod(h.get(), h.get(), order.get(), ctx.get());
    if (BN_mod_word(h.get(), 8) != 0) continue;
    return r + ToLittleEndian(s.get());
  }
  throw std::runtime_error("no forgery found");
}

}  // namespace testkit
