// Secrets at rest (the session cookies): sealed with AES-256-GCM under a key
// that the operating system keeps — the Secret Service keyring when the session
// bus and a keyring answer, otherwise a 32-byte key file of mode 0600 in the
// user's config directory. There is no clear-text fallback: without a key,
// sealing fails.
//
// Sealed text: "sealed:v1:<backend>:" followed by the URL-safe unpadded base64
// of nonce (12 bytes), cipher text and tag; <backend> ("file" or
// "secret-service") names where the key lives, so a value opens with the key
// it was sealed with even when the preferred backend changes later.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::keystore {

extern const Error ErrNotSealed;        // the text is not in the sealed format
extern const Error ErrKeyUnavailable;   // the key the value needs cannot be had
extern const Error ErrWrongBackend;     // sealed under a backend this key store may not use

enum class Backend {
  kAuto,           // Secret Service when it answers, else the key file
  kSecretService,  // only the Secret Service
  kFile,           // only the key file
};

struct Options {
  Backend backend = Backend::kAuto;
  // Folder of the key file; empty means DefaultKeyDir().
  std::string dir;
  // Longest wait for one Secret Service exchange.
  std::chrono::milliseconds timeout{2000};
};

inline constexpr std::string_view kKeyFileName = "secret.key";
// Environment variable that moves the default key store to a key file in the named folder.
inline constexpr std::string_view kDirEnv = "ORVANE_KEYSTORE_DIR";

// $XDG_CONFIG_HOME/orvane, or ~/.config/orvane when that is unset or not absolute.
std::string DefaultKeyDir();

class KeyStore {
 public:
  explicit KeyStore(Options options = {});
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Seals under the preferred backend's key, creating the key on first use.
  Result<std::string> Seal(std::string_view plaintext);
  // Opens a sealed text with the key of the backend it names.
  Result<std::string> Open(std::string_view sealed);

  // The backend Seal uses (kSecretService or kFile); with kAuto, probed once on first need.
  Backend ActiveBackend();
  // Path of the key file (whether or not it exists yet).
  const std::string& KeyFilePath() const { return key_path_; }

  // The process-wide key store used by SealSecret/OpenSecret: automatic backend,
  // or the key file in $ORVANE_KEYSTORE_DIR when that is set.
  static KeyStore& Default();

 private:
  Result<std::string> Key(Backend backend, bool create);
  Result<std::string> FileKey(bool create);
  Result<std::string> SecretServiceKey(bool create);

  const Options options_;
  const std::string key_path_;
  std::mutex mu_;
  std::optional<Backend> active_;         // guarded by mu_
  std::optional<std::string> file_key_;   // guarded by mu_
  std::optional<std::string> secret_key_; // guarded by mu_
};

Result<std::string> SealSecret(std::string_view plaintext);
Result<std::string> OpenSecret(std::string_view sealed);

// A value that an earlier version kept in the clear: JSON, beginning with "{".
bool LooksLikeLegacyPlain(std::string_view value);

}  // namespace platform::keystore
