#include "platform/keystore/keystore.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"
#include "platform/keystore/key_file.h"
#include "platform/keystore/secret_service.h"

namespace platform::keystore {

const Error ErrNotSealed = Error::Sentinel("value is not sealed");
const Error ErrKeyUnavailable = Error::Sentinel("encryption key unavailable");
const Error ErrWrongBackend = Error::Sentinel("value sealed under another key store backend");

namespace {

constexpr std::string_view kPrefix = "sealed:v1:";
constexpr std::string_view kFileName = "file";
constexpr std::string_view kSecretServiceName = "secret-service";

std::string_view BackendName(Backend b) { return b == Backend::kSecretService ? kSecretServiceName : kFileName; }

std::string Header(Backend b) {
  std::string h(kPrefix);
  h += BackendName(b);
  h += ':';
  return h;
}

Error Unavailable(std::string_view why) { return Error::Wrap(ErrKeyUnavailable, "%w: " + std::string(why)); }

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return ".";
}

}  // namespace

std::string DefaultKeyDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : HomeDir() + "/.config";
  return base + "/orvane";
}

bool LooksLikeLegacyPlain(std::string_view value) { return value.starts_with('{'); }

KeyStore::KeyStore(Options options)
    : options_(std::move(options)),
      key_path_((options_.dir.empty() ? DefaultKeyDir() : options_.dir) + "/" + std::string(kKeyFileName)) {}

KeyStore::~KeyStore() = default;

KeyStore& KeyStore::Default() {
  // Never destroyed: the core's threads may still use it while the process exits.
  static KeyStore& store = *new KeyStore([] {
    Options o;
    if (const char* dir = std::getenv(std::string(kDirEnv).c_str()); dir != nullptr && *dir != '\0') {
      o.backend = Backend::kFile;
      o.dir = dir;
    }
    return o;
  }());
  return store;
}

Backend KeyStore::ActiveBackend() {
  std::lock_guard lock(mu_);
  if (active_) return *active_;
  if (options_.backend != Backend::kAuto) {
    active_ = options_.backend;
  } else {
    // The keyring is preferred when it answers; otherwise the key file (never clear text).
    active_ = detail::SessionBusKnown() && SecretServiceKey(true) ? Backend::kSecretService : Backend::kFile;
  }
  return *active_;
}

Result<std::string> KeyStore::Seal(std::string_view plaintext) {
  const Backend backend = ActiveBackend();
  Result<std::string> key;
  {
    std::lock_guard lock(mu_);
    key = Key(backend, true);
  }
  if (!key) return Fail(Error::Wrap(key.error(), "failed to seal: %w"));
  auto nonce = crypto::RandomBytes(crypto::kGcmNonceSize);
  if (!nonce) return Fail(Error::Wrap(nonce.error(), "failed to seal: %w"));
  const std::string header = Header(backend);
  auto sealed = crypto::GcmSeal(*key, *nonce, plaintext, header);
  if (!sealed) return Fail(Error::Wrap(sealed.error(), "failed to seal: %w"));
  return header + crypto::Base64URLEncode(*nonce + *sealed);
}

Result<std::string> KeyStore::Open(std::string_view sealed) {
  if (!sealed.starts_with(kPrefix)) return Fail(ErrNotSealed);
  const auto colon = sealed.find(':', kPrefix.size());
  if (colon == std::string_view::npos) return Fail(ErrNotSealed);
  const std::string_view name = sealed.substr(kPrefix.size(), colon - kPrefix.size());
  Backend backend;
  if (name == kFileName) {
    backend = Backend::kFile;
  } else if (name == kSecretServiceName) {
    backend = Backend::kSecretService;
  } else {
    return Fail(ErrNotSealed);
  }
  if (options_.backend != Backend::kAuto && options_.backend != backend) return Fail(ErrWrongBackend);

  auto raw = crypto::Base64URLDecode(sealed.substr(colon + 1));
  if (!raw || raw->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) return Fail(ErrNotSealed);
  Result<std::string> key;
  {
    std::lock_guard lock(mu_);
    key = Key(backend, false);
  }
  if (!key) return Fail(Error::Wrap(key.error(), "failed to open sealed value: %w"));
  const std::string_view body(*raw);
  auto plain = crypto::GcmOpen(*key, body.substr(0, crypto::kGcmNonceSize), body.substr(crypto::kGcmNonceSize),
                               sealed.substr(0, colon + 1));
  if (!plain) return Fail(Error::Wrap(plain.error(), "failed to open sealed value: %w"));
  return plain;
}

Result<std::string> KeyStore::Key(Backend backend, bool create) {
  return backend == Backend::kSecretService ? SecretServiceKey(create) : FileKey(create);
}

Result<std::string> KeyStore::FileKey(bool create) {
  if (file_key_) return *file_key_;
  auto existing = detail::ReadKeyFile(key_path_);
  if (!existing) return Fail(existing.error());
  if (*existing) {
    file_key_ = std::move(**existing);
    return *file_key_;
  }
  if (!create) return Fail(Unavailable("no key file " + key_path_));
  auto made = detail::CreateKeyFile(key_path_);
  if (!made) return Fail(made.error());
  file_key_ = std::move(*made);
  return *file_key_;
}

Result<std::string> KeyStore::SecretServiceKey(bool create) {
  if (secret_key_) return *secret_key_;
  if (!detail::SessionBusKnown()) return Fail(Unavailable("no session bus"));
  auto found = detail::SecretLookup(options_.timeout);
  if (!found) return Fail(Unavailable(found.error().Text()));
  if (!*found) {
    if (!create) return Fail(Unavailable("no key in the keyring"));
    auto fresh = crypto::RandomBytes(detail::kKeySize);
    if (!fresh) return Fail(fresh.error());
    if (auto st = detail::SecretStore(crypto::Base64Encode(*fresh), options_.timeout); !st) {
      return Fail(Unavailable(st.error().Text()));
    }
    // Read back what the keyring holds, in case another process stored its key first.
    found = detail::SecretLookup(options_.timeout);
    if (!found) return Fail(Unavailable(found.error().Text()));
    if (!*found) return Fail(Unavailable("keyring did not keep the key"));
  }
  auto key = crypto::Base64Decode(**found);
  if (!key || key->size() != detail::kKeySize) return Fail(Unavailable("keyring item does not hold a 32-byte key"));
  secret_key_ = std::move(*key);
  return *secret_key_;
}

Result<std::string> SealSecret(std::string_view plaintext) { return KeyStore::Default().Seal(plaintext); }

Result<std::string> OpenSecret(std::string_view sealed) { return KeyStore::Default().Open(sealed); }

}  // namespace platform::keystore
