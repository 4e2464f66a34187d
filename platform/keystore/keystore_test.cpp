#include "platform/keystore/keystore.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "testkit/private_bus.h"

namespace platform::keystore {
namespace {

namespace fs = std::filesystem;

std::string MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "keystore_test.XXXXXX").string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every test runs without a session bus, and the process-wide key store points
// at a scratch folder, so nothing touches the user's keyring or config folder.
class NoBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = MakeTempDir();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    setenv(std::string(kDirEnv).c_str(), (root_ + "/default").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

 private:
  std::string root_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NoBusEnvironment);

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  Options FileIn(const std::string& sub) const { return Options{Backend::kFile, dir_ + "/" + sub, {}}; }

  std::string dir_;
};

TEST_F(KeyStoreTest, SealOpenRoundTrip) {
  KeyStore ks(FileIn("k"));
  for (const std::string& plain : {std::string(), std::string(R"({"c_user":"100","xs":"a:b"})"),
                                  std::string("\0\xff\x01 bytes", 9), std::string(100000, 'x')}) {
    auto sealed = ks.Seal(plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    EXPECT_TRUE(sealed->starts_with("sealed:v1:file:")) << *sealed;
    EXPECT_FALSE(LooksLikeLegacyPlain(*sealed));
    if (plain.size() > 4) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = ks.Open(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce each time: the same text never seals the same way twice.
  EXPECT_NE(*ks.Seal("same"), *ks.Seal("same"));
}

TEST_F(KeyStoreTest, TamperingAndMalformedValuesAreRejected) {
  KeyStore ks(FileIn("k"));
  const std::string good = *ks.Seal(R"({"c_user":"100"})");
  const size_t body = std::string("sealed:v1:file:").size();
  auto flip = [&](size_t i) {
    std::string s = good;
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    std::string name, value;
    Error want;
  } cases[] = {
      {"nonce changed", flip(body + 2), crypto::ErrAuthFailed},
      {"cipher text changed", flip(body + 20), crypto::ErrAuthFailed},
      {"tag changed", flip(good.size() - 2), crypto::ErrAuthFailed},
      {"truncated", good.substr(0, good.size() - 4), crypto::ErrAuthFailed},
      {"too short", good.substr(0, body + 20), ErrNotSealed},
      {"not base64", good + "*", ErrNotSealed},
      {"no prefix", good.substr(body), ErrNotSealed},
      {"other version", "sealed:v2:file:" + good.substr(body), ErrNotSealed},
      {"unknown backend", "sealed:v1:disk:" + good.substr(body), ErrNotSealed},
      {"other backend", "sealed:v1:secret-service:" + good.substr(body), ErrWrongBackend},
      {"legacy json", R"({"c_user":"100"})", ErrNotSealed},
      {"empty", "", ErrNotSealed},
  };
  for (const auto& c : cases) {
    auto r = ks.Open(c.value);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(Is(r.error(), c.want)) << c.name << ": " << r.error().Text();
  }
}

TEST_F(KeyStoreTest, KeyFileIsPrivateAndReusedAcrossInstances) {
  const std::string dir = dir_ + "/nested/orvane";
  std::string sealed;
  {
    KeyStore first(Options{Backend::kFile, dir, {}});
    EXPECT_FALSE(fs::exists(first.KeyFilePath()));
    sealed = *first.Seal("cookie jar");
  }
  const std::string path = dir + "/" + std::string(kKeyFileName);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string key = ReadFile(path);

  KeyStore second(Options{Backend::kFile, dir, {}});
  EXPECT_EQ(second.Open(sealed).value_or("<error>"), "cookie jar");
  EXPECT_EQ(second.Open(*second.Seal("more")).value_or("<error>"), "more");
  EXPECT_EQ(ReadFile(path), key);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "temporary files left";
}

TEST_F(KeyStoreTest, WrongOrMissingKeyFails) {
  KeyStore a(FileIn("a"));
  const std::string sealed = *a.Seal("secret");

  KeyStore b(FileIn("b"));
  ASSERT_TRUE(b.Seal("creates b's key").has_value());
  auto wrong = b.Open(sealed);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(Is(wrong.error(), crypto::ErrAuthFailed)) << wrong.error().Text();

  // Opening never creates a key.
  KeyStore none(FileIn("none"));
  auto missing = none.Open(sealed);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrKeyUnavailable)) << missing.error().Text();
  EXPECT_FALSE(fs::exists(none.KeyFilePath()));
}

TEST_F(KeyStoreTest, CorruptKeyFileFailsWithoutClearText) {
  KeyStore ks(FileIn("k"));
  fs::create_directories(dir_ + "/k");
  std::ofstream(ks.KeyFilePath()) << "short";
  fs::permissions(ks.KeyFilePath(), fs::perms::owner_read | fs::perms::owner_write);
  auto sealed = ks.Seal("secret");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(ReadFile(ks.KeyFilePath()), "short");
}

TEST_F(KeyStoreTest, KeyFileOpenToOthersIsRefused) {
  std::string sealed;
  {
    KeyStore ks(FileIn("k"));
    sealed = *ks.Seal("secret");
  }
  KeyStore ks(FileIn("k"));
  const std::string key = ReadFile(ks.KeyFilePath());
  for (mode_t mode : {0640, 0604, 0660, 0666}) {
    ASSERT_EQ(chmod(ks.KeyFilePath().c_str(), mode), 0);
    KeyStore fresh(FileIn("k"));
    auto opened = fresh.Open(sealed);
    ASSERT_FALSE(opened.has_value()) << mode;
    EXPECT_NE(opened.error().Text().find("open to other users"), std::string::npos) << opened.error().Text();
    auto resealed = fresh.Seal("more");
    ASSERT_FALSE(resealed.has_value()) << mode;
    EXPECT_EQ(ReadFile(ks.KeyFilePath()), key);  // neither used nor replaced
  }
  ASSERT_EQ(chmod(ks.KeyFilePath().c_str(), 0600), 0);
  EXPECT_EQ(KeyStore(FileIn("k")).Open(sealed).value_or("<error>"), "secret");
}

TEST_F(KeyStoreTest, ConcurrentFirstUseAgreesOnOneKey) {
  const Options opts = FileIn("race");
  std::vector<std::string> sealed(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] {
      KeyStore ks(opts);
      sealed[i] = ks.Seal("v" + std::to_string(i)).value_or("");
    });
  }
  for (auto& t : threads) t.join();
  KeyStore reader(opts);
  for (size_t i = 0; i < sealed.size(); ++i) EXPECT_EQ(reader.Open(sealed[i]).value_or("<error>"), "v" + std::to_string(i));
}

TEST_F(KeyStoreTest, AutoWithoutSessionBusUsesKeyFile) {
  KeyStore ks(Options{Backend::kAuto, dir_ + "/auto", {}});
  EXPECT_EQ(ks.ActiveBackend(), Backend::kFile);
  auto sealed = ks.Seal("x");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(sealed->starts_with("sealed:v1:file:"));
  EXPECT_TRUE(fs::exists(ks.KeyFilePath()));

  KeyStore keyring_only(Options{Backend::kSecretService, dir_ + "/ss", {}});
  auto refused = keyring_only.Seal("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrKeyUnavailable));
}

TEST_F(KeyStoreTest, DefaultStoreFollowsEnvironment) {
  auto sealed = SealSecret(R"({"c_user":"1"})");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
  EXPECT_EQ(OpenSecret(*sealed).value_or("<error>"), R"({"c_user":"1"})");
  EXPECT_EQ(KeyStore::Default().KeyFilePath(), std::string(std::getenv(std::string(kDirEnv).c_str())) + "/secret.key");
  EXPECT_TRUE(fs::exists(KeyStore::Default().KeyFilePath()));
}

TEST(KeyStorePaths, DefaultKeyDir) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct Case {
    const char* xdg;
    std::string want;
  } cases[] = {
      {"/cfg", "/cfg/orvane"},
      {"relative/cfg", home + "/.config/orvane"},
      {nullptr, home + "/.config/orvane"},
  };
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_value = saved ? saved : "";
  for (const auto& c : cases) {
    if (c.xdg) {
      setenv("XDG_CONFIG_HOME", c.xdg, 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(DefaultKeyDir(), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
  if (saved) {
    setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(KeyStoreLegacy, LooksLikeLegacyPlain) {
  struct Case {
    std::string value;
    bool legacy;
  } cases[] = {
      {R"({"c_user":"1"})", true}, {"{", true}, {"", false}, {" {}", false},
      {"sealed:v1:file:AAAA", false}, {"[1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeLegacyPlain(c.value), c.legacy) << c.value;
}

// A private session bus (no keyring on it): a keyring that is absent, or that
// takes the name and never answers, must leave the automatic store on its key
// file instead of failing or hanging.
TEST_F(KeyStoreTest, BusWithoutWorkingKeyringFallsBackToKeyFile) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  ASSERT_TRUE(bus.started());
  GDBusConnection* owner = bus.Connect();
  ASSERT_NE(owner, nullptr);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  {
    KeyStore absent(Options{Backend::kAuto, dir_ + "/absent", std::chrono::milliseconds(300)});
    EXPECT_EQ(absent.ActiveBackend(), Backend::kFile);
  }

  // Take the keyring's name and drop every call made to it.
  g_dbus_connection_add_filter(
      owner,
      [](GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer) -> GDBusMessage* {
        if (incoming && g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(msg);
          return nullptr;
        }
        return msg;
      },
      nullptr, nullptr);
  ASSERT_TRUE(bus.RequestName(owner, "org.freedesktop.secrets"));
  {
    KeyStore silent(Options{Backend::kAuto, dir_ + "/silent", std::chrono::milliseconds(300)});
    EXPECT_EQ(silent.ActiveBackend(), Backend::kFile);
    auto sealed = silent.Seal("x");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(sealed->starts_with("sealed:v1:file:"));
  }

  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace platform::keystore
