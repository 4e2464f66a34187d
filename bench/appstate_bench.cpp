// Decoding an app-state snapshot of 10,000 records (hash update, snapshot
// MAC, content and index MACs, decryption, action and index decoding)
// against the bare cryptographic work over the same records through
// OpenSSL: per record the LT-hash expansion (HKDF), the content MAC
// (HMAC-SHA512), the AES-CBC decryption and the index MAC (HMAC-SHA256).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "kolvanic/appstate/fixture_test.h"
#include "kolvanic/appstate/processor.h"

namespace {

namespace appstate = kolvanic::appstate;

constexpr int kRecords = 10000;
// The snapshot's builder, the key store and the bare benchmark all start from this one key; the
// decoder could not verify the records with a different one.
const std::string kKeyData = "app state key one";

// Answers each key id with the same key, so the decoder's lookup succeeds whatever id the snapshot
// names.
class KeyStore : public kolvanic::store::NoopStore {
 public:
  platform::Result<std::optional<kolvanic::store::AppStateSyncKey>> GetAppStateSyncKey(const platform::Context&,
                                                                                       std::string_view) override {
    return std::optional<kolvanic::store::AppStateSyncKey>(kolvanic::store::AppStateSyncKey{kKeyData, "", 1});
  }
};

// Built on the first call and shared by both benchmarks. Each calls it ahead of its timing loop,
// so the building is not measured.
const appstate::PatchList& Snapshot() {
  static const appstate::PatchList list = [] {
    appstate::testing::PatchBuilder b("regular", "key1", kKeyData);
    std::vector<appstate::testing::Action> actions;
    for (int i = 0; i < kRecords; ++i) {
      actions.push_back({OXWebProtobufsServerSync::SyncdMutation::SET,
                         R"(["mute",")" + std::to_string(1000000 + i) + R"(@s.example"])", 1700000000000 + i, 2});
    }
    appstate::PatchList l;
    l.Name = "regular";
    l.Snapshot = b.Snapshot(1, actions);
    return l;
  }();
  return list;
}

void BM_DecodeSnapshot(benchmark::State& state) {
  const auto& list = Snapshot();
  auto device = std::make_shared<kolvanic::store::Device>();
  device->SetAllStores(std::make_shared<KeyStore>());
  appstate::Processor proc(device, nullptr);
  platform::Context ctx;
  for (auto _ : state) {
    // A fresh hash state for each pass makes each one decode the snapshot from the start.
    auto got = proc.DecodePatches(ctx, list, appstate::HashState{}, true);
    // A decode that fails or loses records would look fast, so it ends the benchmark with an error
    // instead of a time.
    if (got.Err || got.Mutations.size() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(got);
  }
}

// The same work with OpenSSL alone, keys expanded once.
void BM_BareCrypto(benchmark::State& state) {
  const auto& list = Snapshot();
  // The first 96 of the 160 bytes are cut into three 32-byte keys: index, encryption and MAC.
  const std::string k = *platform::crypto::HkdfSha256(kKeyData, "", "Ombrix Mutation Keys", 160);
  const std::string indexKey = k.substr(0, 32), encKey = k.substr(32, 32), macKey = k.substr(64, 32);
  const std::string keyID = "key1";
  // The fetch is done once, outside the timing; each record then makes just a context from it.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  // Writable arrays, because the OSSL_PARAM constructors take non-const pointers.
  char digest[] = "SHA256";
  char info[] = "Ombrix Patch Integrity";
  // `plain` has no bounds check behind it: a record's decrypted content must fit in 4096 bytes.
  unsigned char expansion[128], mac[64], plain[4096];
  unsigned int macLen = 0;
  for (auto _ : state) {
    std::string hash(128, '\0');
    for (const auto& record : list.Snapshot->records()) {
      const std::string& blob = record.value().blob();
      // A blob is a 16-byte IV, the ciphertext and a 32-byte MAC. The views point into the blob,
      // which must hold at least those 48 bytes.
      const std::string_view content(blob.data(), blob.size() - 32);
      const std::string_view valueMAC(blob.data() + blob.size() - 32, 32);
      // LT-hash expansion of the value MAC.
      EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(valueMAC.data()), valueMAC.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof(info) - 1), OSSL_PARAM_construct_end()};
      // The digest's length of 0 above lets OpenSSL measure the string, while sizeof(info) - 1
      // leaves out the closing zero.
      EVP_KDF_derive(kctx, expansion, sizeof(expansion), params);
      EVP_KDF_CTX_free(kctx);
      // Each byte is added on its own and wraps at 256 with no carry to its neighbour: 200 + 100
      // leaves 44.
      for (size_t i = 0; i < 128; ++i) hash[i] = static_cast<char>(hash[i] + expansion[i]);
      // Content MAC.
      std::string data = std::string(1, '\x01') + keyID + std::string(content) + std::string(7, '\0') + '\x05';
      HMAC(EVP_sha512(), macKey.data(), 32, reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &macLen);
      // SHA-512 gives 64 bytes, of which the first 32 are compared. DoNotOptimize keeps the
      // comparison from being dropped.
      benchmark::DoNotOptimize(CRYPTO_memcmp(mac, valueMAC.data(), 32));
      // Decryption.
      int n = 0, tail = 0;
      // Setting the key and IV again resets the one cipher context for the next record; the IV is
      // the first 16 bytes of the content.
      EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(encKey.data()),
                         reinterpret_cast<const unsigned char*>(content.data()));
      EVP_DecryptUpdate(cipher, plain, &n, reinterpret_cast<const unsigned char*>(content.data()) + 16,
                        static_cast<int>(content.size() - 16));
      // Writes what the update held back, after the `n` bytes already there, and removes the
      // padding.
      EVP_DecryptFinal_ex(cipher, plain + n, &tail);
      // Index MAC (over a text of the index's length).
      HMAC(EVP_sha256(), indexKey.data(), 32, plain, 28, mac, &macLen);
      // The 28 bytes hashed above match an index text: 9 characters before the number, 7 digits
      // and 12 after it.
      benchmark::DoNotOptimize(mac);
    }
    benchmark::DoNotOptimize(hash);
  }
  EVP_CIPHER_CTX_free(cipher);
  EVP_KDF_free(kdf);
}

BENCHMARK(BM_BareCrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The last two strings are benchmark names taken from the function names, so renaming a function
  // means changing them too.
  return RunBenchmarksWithRatios(argc, argv, {{"decode / bare crypto (goal <= 1.3)", "BM_DecodeSnapshot", "BM_BareCrypto"}});
}
