// Test store (tests only): the pre-key store of the service fixture that also
// records what notification handlers write (identity and session deletions,
// privacy tokens, LID pairs, redacted phones) and can be told to fail each.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic::testing {

// Every method takes `mu`, so client threads and the test's own thread can use the store at once.
// Deletions, LID batches and redacted-phone batches are recorded before their failure flag is
// read, so a refused call still shows up in the lists; a refused token batch leaves no trace.
class RecordingStore : public PreKeyStore {
 public:
  using Context = platform::Context;
  using Status = platform::Status;

  Status DeleteAllIdentities(const Context&, const std::string& user) override {
    std::lock_guard lock(mu);
    identityDeletes.push_back(user);
    return failIdentityDeletes ? platform::Fail("identities are locked") : platform::Ok();
  }
  Status DeleteAllSessions(const Context&, const std::string& user) override {
    std::lock_guard lock(mu);
    sessionDeletes.push_back(user);
    return failSessionDeletes ? platform::Fail("sessions are locked") : platform::Ok();
  }
  // A failed read gives an error, while an unknown user gives success with an empty optional, so a
  // caller can tell the two apart.
  platform::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const Context&, const types::JID& user) override {
    std::lock_guard lock(mu);
    if (failTokenReads) return platform::Fail("tokens are locked");
    if (auto it = tokens.find(user); it != tokens.end()) return std::optional<store::PrivacyToken>(it->second);
    return std::optional<store::PrivacyToken>{};
  }
  Status PutPrivacyTokens(const Context&, const std::vector<store::PrivacyToken>& put) override {
    std::lock_guard lock(mu);
    // The whole batch is checked before anything is written, which makes it all or nothing: if the
    // second of two tokens is in `failTokens`, neither reaches `tokenPuts` or `tokens`.
    for (const auto& t : put) {
      if (failTokens.contains(t.Token)) return platform::Fail("token rejected");
    }
    for (const auto& t : put) {
      tokenPuts.push_back(t);
      // A later token for the same user replaces the earlier one here, while `tokenPuts` keeps
      // both.
      tokens[t.User] = t;
    }
    return platform::Ok();
  }
  platform::Result<types::JID> GetLIDForPN(const Context&, const types::JID& pn) override {
    std::lock_guard lock(mu);
    auto it = lidForPN.find(pn);
    // An unknown number is no error: it gives success with an empty JID.
    return it == lidForPN.end() ? types::JID{} : it->second;
  }
  Status PutLIDMapping(const Context&, const types::JID& lid, const types::JID& pn) override {
    std::lock_guard lock(mu);
    // Only recorded: `lidForPN` is not touched, so GetLIDForPN keeps answering from what the test
    // put there.
    lidPuts.push_back({lid, pn});
    return platform::Ok();
  }
  Status PutManyLIDMappings(const Context&, const std::vector<store::LIDMapping>& mappings) override {
    std::lock_guard lock(mu);
    manyLIDCalls.push_back(mappings);
    return failManyLIDs ? platform::Fail("lid map is locked") : platform::Ok();
  }
  Status PutManyRedactedPhones(const Context&, const std::vector<store::RedactedPhoneEntry>& entries) override {
    std::lock_guard lock(mu);
    redactedCalls.push_back(entries.size());
    return failRedacted ? platform::Fail("contacts are locked") : platform::Ok();
  }

  // Public, so that a test can hold it while it fills the maps or reads the lists. The atomic
  // flags can be flipped without it.
  std::mutex mu;
  std::atomic<bool> failIdentityDeletes{false};
  std::atomic<bool> failSessionDeletes{false};
  std::atomic<bool> failTokenReads{false};
  std::atomic<bool> failManyLIDs{false};
  std::atomic<bool> failRedacted{false};
  std::set<std::string> failTokens;              // guarded by mu; token bytes whose store call fails
  std::map<types::JID, types::JID> lidForPN;     // guarded by mu
  std::map<types::JID, store::PrivacyToken> tokens;  // guarded by mu
  // What was written, guarded by mu.
  std::vector<std::string> identityDeletes;
  std::vector<std::string> sessionDeletes;
  std::vector<store::PrivacyToken> tokenPuts;
  std::vector<store::LIDMapping> lidPuts;
  // One element per call, so a test can see how mappings were batched.
  std::vector<std::vector<store::LIDMapping>> manyLIDCalls;
  std::vector<size_t> redactedCalls;  // entries per call
};

}  // namespace kolvanic::testing
