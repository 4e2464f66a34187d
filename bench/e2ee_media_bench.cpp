// Encrypted media on a 16 MB file with the transfer stubbed (the media
// host's answers come from memory, the copy of a downloaded file into the
// answer is not timed): Upload's hashing, encryption and MAC,
// and Download's hash and MAC checks and decryption, each beside the bare
// work through OpenSSL over the same bytes (SHA-256, AES-256-CBC and
// HMAC-SHA256). The client is connected to the test service once, for the
// media-connection query, which is then cached. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "kolvanic/client.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "kolvanic/testing/fake_service.h"
#include "platform/crypto/crypto.h"
#include "testkit/deadline.h"

namespace {

using kolvanic::binary::Node;

// 16,777,216 bytes, an exact multiple of the 16-byte AES block, so CBC padding adds one whole
// block.
constexpr size_t kFileSize = 16 << 20;

// The benchmark running now: the transfer stub stops its timing while it
// copies the file (the transfer is not measured).
benchmark::State* running = nullptr;

// A device store that needs no pre-key upload.
class Store : public kolvanic::store::NoopStore {
 public:
  platform::Result<int> UploadedPreKeyCount(const platform::Context&) override { return 50; }
};

// What the benchmarks share. `stored` and `uploaded` must come from the same upload: the body can
// only be checked and decrypted with the hashes and key returned for it.
struct Env {
  std::string plaintext;
  kolvanic::testing::FakeService service;
  std::unique_ptr<kolvanic::Client> client;
  std::string stored;  // the uploaded body, served to downloads
  kolvanic::UploadResponse uploaded;
};

// Connects the client and makes one upload on the first call; later calls return the same object.
// It is left allocated until the process ends, so no destructor runs at exit, and the callbacks
// can keep the plain pointer `e`.
Env& E() {
  static Env* env = [] {
    auto* e = new Env;
    e->plaintext = *platform::crypto::RandomBytes(kFileSize);
    auto store = std::make_shared<Store>();
    auto device = std::make_shared<kolvanic::store::Device>();
    device->Bind(store, store, store);
    device->NoiseKey = kolvanic::util::keys::NewKeyPair();
    device->IdentityKey = kolvanic::util::keys::NewKeyPair();
    // The signed pre-key is signed with the identity key, which therefore has to be generated
    // first.
    device->SignedPreKey = device->IdentityKey->CreateSignedPreKey(1);
    device->RegistrationID = 4242;
    device->SetID(kolvanic::types::JID{"1", 0, 2, 0, std::string(kolvanic::types::ZedadoradServer)});
    e->client = kolvanic::Client::NewClient(device);
    e->client->SetClientPayload([] { return std::make_shared<OXWebProtobufsOx6::ClientPayload>(); });
    e->service.Configure(*e->client);
    // Every query gets this one answer, whatever it asks. It has to be installed before the
    // connection is made and before the first upload needs a media host.
    e->service.OnQuery([](const Node& q) {
      auto r = kolvanic::testing::EmptyResult(q);
      r.Content = std::vector<Node>{Node{"media_conn",
                                         {{"auth", std::string("auth")},
                                          {"ttl", std::string("100000")},
                                          {"auth_ttl", std::string("100000")},
                                          {"max_buckets", std::string("12")}},
                                         std::vector<Node>{Node{"host", {{"hostname", std::string("media.test")}}, {}}}}};
      return std::vector<Node>{r};
    });
    // Without a connection nothing below can be measured, so the set-up ends the process instead
    // of reporting numbers.
    if (!e->client->Connect() || !e->client->WaitForConnection(testkit::kWaitDeadline)) {
      std::fprintf(stderr, "bench setup failed: no connection\n");
      std::abort();
    }
    // The transfer stub: an upload keeps its body, a download gets it back.
    e->client->SetMediaHTTP([e](const platform::Context&, const platform::http::Request& req) {
      platform::http::Response resp;
      resp.status = 200;
      if (req.method == "POST") {
        // Only the first body is kept, the one from the set-up upload that `uploaded` describes.
        // The uploads of BM_Upload leave it alone, so BM_Download still finds a matching pair
        // afterwards, and their timing contains no copy of the file here.
        if (e->stored.empty()) e->stored = req.body;
        resp.body = R"({"url":"https://media.test/x","direct_path":"/v/t62/1?ccb=1","handle":"h","object_id":"o"})";
      } else {
        // `running` is set only while BM_Download runs. Pause and resume enclose just the copy, so
        // the checks and the decryption stay timed.
        if (running) running->PauseTiming();
        resp.body = e->stored;
        if (running) running->ResumeTiming();
      }
      // The response is moved, because the timer is running again and a second copy of 16 MB would
      // be counted.
      return platform::Result<platform::http::Response>(std::move(resp));
    });
    // This upload passes through the stub above and fills `stored`; its result is saved next to it
    // for the downloads.
    auto up = e->client->Upload(platform::Background(), e->plaintext, std::string(kolvanic::MediaImage));
    if (!up) {
      std::fprintf(stderr, "bench setup failed: %s\n", up.error().Text().c_str());
      std::abort();
    }
    e->uploaded = *up;
    return e;
  }();
  return *env;
}

// Presents an upload's result as a message that Download accepts. The media type has to be the one
// the file was uploaded with.
struct Record : kolvanic::DownloadableMessage, kolvanic::MediaTypeable {
  kolvanic::UploadResponse up;
  std::string GetDirectPath() const override { return up.DirectPath; }
  std::string GetFileEncSHA256() const override { return up.FileEncSHA256; }
  std::string GetFileSHA256() const override { return up.FileSHA256; }
  std::string GetMediaKey() const override { return up.MediaKey; }
  kolvanic::MediaType GetMediaType() const override { return std::string(kolvanic::MediaImage); }
};

void BM_Upload(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    auto up = e.client->Upload(platform::Background(), e.plaintext, std::string(kolvanic::MediaImage));
    if (!up) state.SkipWithError(up.error().Text().c_str());
    benchmark::DoNotOptimize(up);
  }
  // Counts plaintext bytes, without padding or MAC, in all four benchmarks, so their throughputs
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Download(benchmark::State& state) {
  auto& e = E();
  Record r;
  r.up = e.uploaded;
  // Lets the transfer stub reach this run's timer.
  running = &state;
  for (auto _ : state) {
    auto got = e.client->Download(platform::Background(), r);
    // The error case is tested first, since only a successful result has a size to read.
    if (!got || got->size() != kFileSize) state.SkipWithError("download failed");
    benchmark::DoNotOptimize(got);
  }
  // The state ends with this run, so the pointer is cleared before the stub could use it again.
  running = nullptr;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Views the string's bytes as the type OpenSSL takes. Nothing is copied, so the string must
// outlive the use and stay unchanged.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// HMAC-SHA256 over the IV and then the data.
void BareMAC(EVP_MAC* mac, const std::string& key, const std::string& iv, const std::string& data, unsigned char* out) {
  EVP_MAC_CTX* m = EVP_MAC_CTX_new(mac);
  // A writable array, because the parameter constructor takes a non-const char pointer. The length
  // 0 passed below tells it to measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  size_t len = 0;
  EVP_MAC_init(m, U(key), key.size(), params);
  EVP_MAC_update(m, U(iv), iv.size());
  EVP_MAC_update(m, U(data), data.size());
  // `out` must have room for EVP_MAX_MD_SIZE bytes, the size stated here; SHA-256 fills 32 of
  // them.
  EVP_MAC_final(m, out, &len, EVP_MAX_MD_SIZE);
  EVP_MAC_CTX_free(m);
}

// The same work with OpenSSL alone: hash, encrypt, MAC, hash the result.
void BM_BareUpload(benchmark::State& state) {
  auto& e = E();
  // Fixed values of the sizes AES-256-CBC and the MAC need. The time does not depend on their
  // content, and deriving keys is not part of the baseline.
  const std::string key(32, '\x01'), macKey(32, '\x02'), iv(16, '\x03');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Fetched once outside the loop, so the algorithm lookup is not timed.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(e.plaintext.data(), e.plaintext.size(), digest, &len, EVP_sha256(), nullptr);
    // Room for the data, up to one block of padding and the ten MAC bytes: 16,777,242 in total.
    std::string out(e.plaintext.size() + 16 + 10, '\0');
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, U(key), U(iv));
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n, U(e.plaintext),
                      static_cast<int>(e.plaintext.size()));
    // Writes the padding after the n bytes already produced. For this file n is 16,777,216 and
    // tail is 16, so the ciphertext has 16,777,232 bytes.
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    out.resize(static_cast<size_t>(n + tail));
    // The MAC covers the IV and the ciphertext alone, so it is computed after the trim and before
    // its own bytes are appended.
    BareMAC(mac, macKey, iv, out, digest);
    // Only the first 10 of the 32 MAC bytes are appended; they fit into the space allocated at the
    // start. The hash below then covers ciphertext and MAC together.
    out.append(reinterpret_cast<const char*>(digest), 10);
    EVP_Digest(out.data(), out.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(c);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Hash the body, check the MAC, decrypt, hash the plaintext.
void BM_BareDownload(benchmark::State& state) {
  auto& e = E();
  const std::string key(32, '\x01'), macKey(32, '\x02'), iv(16, '\x03');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // The ciphertext is made once, before the loop, so its encryption is not timed. Unlike the
  // upload's result it carries no MAC at its end.
  std::string body(e.plaintext.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, U(key), U(iv));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(body.data()), &n, U(e.plaintext),
                    static_cast<int>(e.plaintext.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(body.data()) + n, &tail);
  body.resize(static_cast<size_t>(n + tail));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr);
    BareMAC(mac, macKey, iv, body, digest);
    // Stands for the cost of comparing a ten-byte MAC. The body has none to compare with, so the
    // outcome is not acted on, only kept from being optimized away.
    benchmark::DoNotOptimize(CRYPTO_memcmp(digest, body.data(), 10));
    std::string plain(body.size(), '\0');
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, U(key), U(iv));
    // Update holds back the last block until the padding can be checked: it yields 16,777,216
    // bytes, and Final, finding a full block of padding, adds none. The resize then leaves exactly
    // the plaintext's length.
    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n, U(body), static_cast<int>(body.size()));
    EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail);
    plain.resize(static_cast<size_t>(n + tail));
    EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(plain);
  }
  EVP_CIPHER_CTX_free(c);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_BareUpload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDownload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Each ratio divides the client's time by the bare one's. The callback runs the set-up, so that
  // connecting and the first upload need not fall into a benchmark.
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"upload / bare (goal <= 1.15)", "BM_Upload", "BM_BareUpload"},
                                  {"download / bare (goal <= 1.15)", "BM_Download", "BM_BareDownload"}},
                                 [] { E(); });
}
