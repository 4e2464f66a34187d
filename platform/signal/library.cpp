/*
 * Plugs this program's crypto and a process-wide lock into the Signal Protocol library through C
 * callbacks. GlobalContext registers them once; after that the library drives them, passing the
 * state pointer made by an init callback through update and final to cleanup, which frees it.
 * Results go back as library buffers made by Output, and failures as SG_ERR codes. The trailing
 * void* is the context's user data, which is null here and ignored by the callbacks.
 */
#include "platform/signal/library.h"

#include <openssl/evp.h>

#include <mutex>
#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace platform::signal {

namespace {

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Hands a new buffer to the library through `out`; a failed allocation leaves null there and
// becomes SG_ERR_NOMEM.
int Output(signal_buffer** out, const std::string& bytes) {
  *out = NewBuffer(bytes);
  return *out ? 0 : SG_ERR_NOMEM;
}

int RandomFunc(uint8_t* data, size_t len, void*) {
  auto bytes = platform::crypto::RandomBytes(len);
  if (!bytes) return SG_ERR_UNKNOWN;
  std::copy(bytes->begin(), bytes->end(), data);
  return 0;
}

// HMAC-SHA256 over the whole input at once: the library's inputs are a few
// keys and one message.
struct HmacState {
  std::string key;
  std::string data;
};

int HmacInit(void** state, const uint8_t* key, size_t len, void*) {
  *state = new HmacState{std::string(View(key, len)), {}};
  return 0;
}
int HmacUpdate(void* state, const uint8_t* data, size_t len, void*) {
  static_cast<HmacState*>(state)->data.append(View(data, len));
  return 0;
}
int HmacFinal(void* state, signal_buffer** out, void*) {
  auto* s = static_cast<HmacState*>(state);
  return Output(out, platform::crypto::HmacSha256(s->key, s->data));
}
void HmacCleanup(void* state, void*) { delete static_cast<HmacState*>(state); }

int ShaInit(void** state, void*) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) {
    // On this path `state` has not been set, so the context must be freed here: the caller has no
    // pointer to it.
    EVP_MD_CTX_free(md);
    return SG_ERR_UNKNOWN;
  }
  *state = md;
  return 0;
}
int ShaUpdate(void* state, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}
int ShaFinal(void* state, signal_buffer** out, void*) {
  auto* md = static_cast<EVP_MD_CTX*>(state);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md, digest, &n) != 1) return SG_ERR_UNKNOWN;
  // The library may digest again with the same state.
  if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  return Output(out, std::string(View(digest, n)));
}
void ShaCleanup(void* state, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state)); }

// CBC needs the direction because padding is added one way and stripped the other. CTR ignores
// `encrypt`: XOR with the same key stream both encrypts and decrypts. An unknown cipher gives
// SG_ERR_INVAL, while a failed operation gives SG_ERR_UNKNOWN.
int Crypt(signal_buffer** out, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
          const uint8_t* in, size_t inLen, bool encrypt) {
  platform::Result<std::string> r;
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    r = encrypt ? platform::crypto::CbcEncrypt(View(key, keyLen), View(iv, ivLen), View(in, inLen))
                : platform::crypto::CbcDecrypt(View(key, keyLen), View(iv, ivLen), View(in, inLen));
  } else if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    r = platform::crypto::CtrXor(View(key, keyLen), View(iv, ivLen), View(in, inLen));
  } else {
    return SG_ERR_INVAL;
  }
  if (!r) return SG_ERR_UNKNOWN;
  return Output(out, *r);
}
int Encrypt(signal_buffer** out, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
            const uint8_t* in, size_t inLen, void*) {
  return Crypt(out, cipher, key, keyLen, iv, ivLen, in, inLen, true);
}
int Decrypt(signal_buffer** out, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
            const uint8_t* in, size_t inLen, void*) {
  return Crypt(out, cipher, key, keyLen, iv, ivLen, in, inLen, false);
}

// Recursive because the library may take the lock again on a thread that already holds it; a plain
// mutex would deadlock there. Each Lock needs a matching Unlock on the same thread.
std::recursive_mutex& LibraryLock() {
  static std::recursive_mutex mu;
  return mu;
}
void Lock(void*) { LibraryLock().lock(); }
void Unlock(void*) { LibraryLock().unlock(); }

}  // namespace

signal_context* GlobalContext() {
  // The initializer of a function-local static runs once even when threads race for the first
  // call. If it throws, the static stays uninitialized and the next call tries again.
  static signal_context* ctx = [] {
    signal_context* c = nullptr;
    if (signal_context_create(&c, nullptr) != 0) throw std::runtime_error("signal_context_create failed");
    // The braces zero the members that are not assigned below, user data included. The struct is a
    // local, so registration relies on the library copying it.
    signal_crypto_provider provider{};
    provider.random_func = RandomFunc;
    provider.hmac_sha256_init_func = HmacInit;
    provider.hmac_sha256_update_func = HmacUpdate;
    provider.hmac_sha256_final_func = HmacFinal;
    provider.hmac_sha256_cleanup_func = HmacCleanup;
    provider.sha512_digest_init_func = ShaInit;
    provider.sha512_digest_update_func = ShaUpdate;
    provider.sha512_digest_final_func = ShaFinal;
    provider.sha512_digest_cleanup_func = ShaCleanup;
    provider.encrypt_func = Encrypt;
    provider.decrypt_func = Decrypt;
    if (signal_context_set_crypto_provider(c, &provider) != 0) throw std::runtime_error("crypto provider refused");
    if (signal_context_set_locking_functions(c, Lock, Unlock) != 0) throw std::runtime_error("locking refused");
    return c;
  }();
  return ctx;
}

std::string BufferBytes(const signal_buffer* b) {
  if (!b) return {};
  // Built from pointer and length, so NUL bytes inside the buffer are kept.
  return std::string(reinterpret_cast<const char*>(signal_buffer_const_data(b)), signal_buffer_len(b));
}

// The library copies the bytes, so the view need not outlive the call. The caller owns the result
// and can hold it in a Buffer, which wipes it on release.
signal_buffer* NewBuffer(std::string_view bytes) {
  return signal_buffer_create(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace platform::signal
