/*
 * Checks the crypto functions against published vectors, then against properties that a fixed
 * vector does not show: round trips, size limits, fresh randomness and the exact error for each
 * kind of bad input. Most tests loop over a table of cases, with Unhex and Range building raw
 * inputs and Hex making raw outputs comparable and readable in a failure message. ASSERT guards
 * results that later lines dereference, since it ends the test at once, while EXPECT lets the
 * remaining checks run.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/crypto/base64.h"

namespace platform::crypto {
namespace {

// The loop variable is unsigned char so that a byte such as 0xff gives the index 15. As a signed
// char it would shift to a negative index.
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Takes two digits at a time: "0aff" gives the bytes 0x0a and 0xff. An odd last digit is dropped,
// and std::stoi throws when a pair does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The counter is an int because an unsigned char could never pass 0xff, and Range(0xf0, 0xff)
// would not end.
std::string Range(int from, int to) {  // bytes from..to inclusive
  std::string out;
  for (int b = from; b <= to; ++b) out.push_back(static_cast<char>(b));
  return out;
}

// The third input has 56 bytes. Both hashes append at least one byte and an 8-byte length, and 56
// + 9 = 65 exceeds their 64-byte block, so this case needs a second block.
TEST(Digest, KnownVectors) {
  struct Case {
    std::string in, sha256, md5;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "8215ef0796a20bcaaae116d3876c664a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Sha256(c.in)), c.sha256) << c.in;
    EXPECT_EQ(Hex(Md5(c.in)), c.md5) << c.in;
  }
}

// The 131-byte key is longer than the block of either hash (64 bytes for SHA-256, 128 for
// SHA-512), so HMAC must hash the key first in both.
TEST(Digest, HmacRfc4231) {
  struct Case {
    std::string key, data, sha256, sha512;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.sha256) << c.data;
    EXPECT_EQ(Hex(HmacSha512(c.key, c.data)), c.sha512) << c.data;
  }
}

// The last pair is a prefix case: the shared bytes match, and only the length check tells them
// apart.
TEST(Digest, EqualIsExact) {
  EXPECT_TRUE(Equal("abc", "abc"));
  EXPECT_TRUE(Equal("", ""));
  EXPECT_FALSE(Equal("abc", "abd"));
  EXPECT_FALSE(Equal("abc", "ab"));
}

// HKDF makes its output in 32-byte blocks: 42 bytes take two and 82 take three, the last one cut.
// The third case leaves salt and info empty, which covers the branches that pass neither to
// OpenSSL.
TEST(Kdf, HkdfRfc5869) {
  struct Case {
    std::string ikm, salt, info;
    size_t length;
    std::string okm;
  } cases[] = {
      {std::string(22, '\x0b'), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().Text();
    EXPECT_EQ(Hex(*okm), c.okm);
  }
}

TEST(Kdf, HkdfOutputLengthBounds) {
  // 255 * 32 = 8160 bytes is the longest output allowed, and one byte more must fail.
  EXPECT_TRUE(HkdfSha256("k", "", "", 255 * 32).has_value());
  // Empty key material is accepted; only the output length is checked.
  EXPECT_TRUE(HkdfSha256("", "", "", 32).has_value());
  EXPECT_TRUE(Is(HkdfSha256("k", "", "", 255 * 32 + 1).error(), ErrInvalidLength));
  EXPECT_TRUE(Is(HkdfSha256("k", "", "", 0).error(), ErrInvalidLength));
}

// The 64 bytes asked for are two SHA-256 outputs, so joining blocks is tested as well as a single
// and a high iteration count.
TEST(Kdf, Pbkdf2Sha256Rfc7914) {
  struct Case {
    std::string password, salt;
    int iterations;
    std::string dk;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509"
       "112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d07847"
       "8f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    auto dk = Pbkdf2Sha256(c.password, c.salt, c.iterations, 64);
    ASSERT_TRUE(dk.has_value());
    EXPECT_EQ(Hex(*dk), c.dk);
  }
  // An iteration count below 1 is reported with the same error as a bad length.
  EXPECT_TRUE(Is(Pbkdf2Sha256("p", "s", 0, 32).error(), ErrInvalidLength));
}

// NIST GCM test cases 14 to 16 (AES-256).
TEST(Aes, GcmKnownVectors) {
  const std::string k15 = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string iv15 = Unhex("cafebabefacedbaddecaf888");
  const std::string p15 = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b391aafd255");
  // Kept as hex, unlike p15, because it is compared with Hex output. The case with 60 bytes of
  // plain text therefore takes 120 characters of it.
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9f662898015ad";
  struct Case {
    std::string key, nonce, plain, aad, sealed;
  } cases[] = {
      {std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, iv15, p15, "", c15 + "b094dac5d93471bdec1a502270e3cc6c"},
      {k15, iv15, p15.substr(0, 60), Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       c15.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
      {std::string(32, '\0'), std::string(12, '\0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
  };
  for (const auto& c : cases) {
    auto sealed = GcmSeal(c.key, c.nonce, c.plain, c.aad);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(Hex(*sealed), c.sealed);
    // Opening what was just sealed, with the same key, nonce and associated data, must give the
    // plain text back, even when that is empty.
    auto opened = GcmOpen(c.key, c.nonce, *sealed, c.aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, c.plain);
  }
}

// Each case changes one thing in a valid sealed text. Changes to contents of the right size can
// show only in the tag and give ErrAuthFailed; wrong sizes have errors of their own.
TEST(Aes, GcmRejectsTamperingAndBadSizes) {
  const std::string key(32, 'k'), nonce(12, 'n');
  // 14 bytes of text and a 16-byte tag make 30 bytes. Index 3 is thus in the cipher text, the last
  // byte is in the tag, and a cut to 15 bytes cannot even hold a tag.
  const std::string sealed = *GcmSeal(key, nonce, "attack at dawn", "hdr");
  std::string flipped = sealed;
  flipped[3] ^= 1;
  std::string bad_tag = sealed;
  bad_tag.back() ^= 1;
  struct Case {
    std::string key, nonce, sealed, aad;
    Error want;
  } cases[] = {
      {key, nonce, flipped, "hdr", ErrAuthFailed},
      {key, nonce, bad_tag, "hdr", ErrAuthFailed},
      {key, nonce, sealed, "other", ErrAuthFailed},
      {std::string(32, 'x'), nonce, sealed, "hdr", ErrAuthFailed},
      {key, nonce, sealed.substr(0, 15), "hdr", ErrInvalidCiphertext},
      {key, std::string(16, 'n'), sealed, "hdr", ErrInvalidNonceSize},
      {std::string(31, 'k'), nonce, sealed, "hdr", ErrInvalidKeySize},
  };
  for (const auto& c : cases) {
    auto r = GcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().Text() << " want " << c.want.Text();
  }
  // Sealing checks the key size too: 20 is not 16, 24 or 32.
  EXPECT_TRUE(Is(GcmSeal(std::string(20, 'k'), nonce, "x").error(), ErrInvalidKeySize));
}

// NIST SP 800-38A F.2.5 and F.5.5 (AES-256), first two blocks.
TEST(Aes, CbcAndCtrKnownVectors) {
  const std::string key = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");

  auto cbc = CbcEncrypt(key, Range(0, 15), plain);
  ASSERT_TRUE(cbc.has_value());
  ASSERT_EQ(cbc->size(), 48u);  // two blocks and a whole block of padding
  // Only the first two blocks are compared with the vector, since the third comes from the padding
  // that CbcEncrypt adds.
  EXPECT_EQ(Hex(cbc->substr(0, 32)), "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  EXPECT_EQ(*CbcDecrypt(key, Range(0, 15), *cbc), plain);

  auto ctr = CtrXor(key, Range(0xf0, 0xff), plain);
  ASSERT_TRUE(ctr.has_value());
  EXPECT_EQ(Hex(*ctr), "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
  // CTR needs no whole blocks, so the first 20 bytes, one block and four bytes more, decrypt on
  // their own.
  EXPECT_EQ(*CtrXor(key, Range(0xf0, 0xff), ctr->substr(0, 20)), plain.substr(0, 20));
}

TEST(Aes, CbcPaddingAndErrors) {
  const std::string key(32, 'k'), iv(16, 'i');
  // Lengths on both sides of a block boundary. Padding adds 1 to 16 bytes, so 15 bytes give 16,
  // while 16 and 17 both give 32.
  for (size_t n : {0u, 1u, 15u, 16u, 17u}) {
    const std::string plain(n, 'p');
    auto c = CbcEncrypt(key, iv, plain);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->size(), (n / 16 + 1) * 16);
    EXPECT_EQ(*CbcDecrypt(key, iv, *c), plain);
  }
  // Decrypting with a wrong key gives noise that could by chance end in valid padding, for
  // instance in a single 0x01 byte. Key, IV and text are fixed here, so the outcome is the same on
  // every run; after changing any of them, check that the first case still gives
  // ErrInvalidPadding.
  const std::string good = *CbcEncrypt(key, iv, "hello");
  struct Case {
    std::string key, iv, cipher;
    Error want;
  } cases[] = {
      {std::string(32, 'x'), iv, good, ErrInvalidPadding},
      {key, iv, "", ErrInvalidCiphertext},
      {key, iv, good.substr(0, 10), ErrInvalidCiphertext},
      {key, std::string(12, 'i'), good, ErrInvalidNonceSize},
      {std::string(33, 'k'), iv, good, ErrInvalidKeySize},
  };
  for (const auto& c : cases) {
    auto r = CbcDecrypt(c.key, c.iv, c.cipher);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().Text();
  }
}

TEST(X25519, Rfc7748Vectors) {
  // Section 5.2: the scalar is clamped by the function itself.
  auto out = X25519SharedSecret(Unhex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"),
                                Unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1: Diffie-Hellman between Alice and Bob.
  const std::string alice = Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(*X25519PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(*X25519PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(Hex(*X25519SharedSecret(alice, *X25519PublicKey(bob))), shared);
  EXPECT_EQ(Hex(*X25519SharedSecret(bob, *X25519PublicKey(alice))), shared);
}

// Random keys have no expected values, so the test checks relations between them: the pairs
// differ, each public key belongs to its private key, and both sides derive one secret.
TEST(X25519, GeneratedPairsAgreeAndBadKeysFail) {
  auto a = X25519Generate();
  auto b = X25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  // Clamping clears the low three bits of the first byte; in the last byte it clears the top bit
  // and sets the next, hence 0x40 under the mask 0xc0.
  EXPECT_EQ(static_cast<unsigned char>(a->private_key[0]) & 7, 0);
  EXPECT_EQ(static_cast<unsigned char>(a->private_key[31]) & 0xc0, 0x40);
  EXPECT_EQ(*X25519PublicKey(a->private_key), a->public_key);
  EXPECT_EQ(*X25519SharedSecret(a->private_key, b->public_key), *X25519SharedSecret(b->private_key, a->public_key));

  // The all-zero peer key has the right size but leads to an all-zero secret, so it fails in the
  // agreement and not in the size check.
  EXPECT_TRUE(Is(X25519SharedSecret(a->private_key, std::string(32, '\0')).error(), ErrKeyAgreementFailed));
  EXPECT_TRUE(Is(X25519SharedSecret(a->private_key, "short").error(), ErrInvalidKeySize));
  EXPECT_TRUE(Is(X25519PublicKey(std::string(31, 'k')).error(), ErrInvalidKeySize));
}

TEST(Random, BytesAndUUIDs) {
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
  // Two draws of 32 bytes being equal by chance is too unlikely to matter.
  EXPECT_NE(*RandomBytes(32), *RandomBytes(32));
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 36u);
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18 and 23.
    for (size_t j : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[j], '-');
    EXPECT_EQ((*id)[14], '4');
    // Index 19 starts the fourth group. Its top two bits are the variant 10, which leaves 8, 9, a
    // and b.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The prefixes of "foobar" cover each remainder of the length by three. The last case is 0xfbfffe,
// whose indexes 62, 63, 63, 62 are the ones where the two alphabets differ.
TEST(Base64, Rfc4648AndUrlForms) {
  struct Case {
    std::string raw, std_form, url_form;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std_form);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url_form);
    // A failed decode becomes "<error>", which matches no raw value here, so it shows as a
    // mismatch.
    EXPECT_EQ(Base64Decode(c.std_form).value_or("<error>"), c.raw) << c.std_form;
    EXPECT_EQ(Base64URLDecode(c.url_form).value_or("<error>"), c.raw) << c.url_form;
  }
}

TEST(Base64, RejectsMalformedText) {
  // "Zg", "Zg=" and the two texts with white space fail on their length. "Z===" and "=Zg=" still
  // hold a '=' after the trailing ones are dropped, "Zm=v" has one inside, and "-__-" uses the
  // other alphabet.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9v", "-__-", "Zm=v", "=Zg="}) {
    auto r = Base64Decode(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrInvalidBase64));
    }
  }
  // Here '=' , '+' and '/' are outside the alphabet, and lengths 1 and 5 leave a lone last
  // character.
  for (std::string_view bad : {"Zg==", "+//+", "Z", "Zm9vY"}) EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace platform::crypto
