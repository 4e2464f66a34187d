// Test store (tests only): the recording store of the notification tests that
// also keeps the NCT salt, message secrets, push and business names, answers
// LID lookups from a table, and can be told to fail each of these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kolvanic/testing/recording_store.h"

namespace kolvanic::testing {

class HistoryStore : public RecordingStore {
 public:
  platform::Result<store::OptBytes> GetNCTSalt(const Context&) override {
    std::lock_guard lock(mu);
    if (failSaltReads) return platform::Fail("salt is locked");
    return salt;
  }
  Status PutNCTSalt(const Context&, std::string_view s) override {
    std::lock_guard lock(mu);
    ++saltPuts;
    if (failSaltWrites) return platform::Fail("salt is read-only");
    salt = std::string(s);
    return platform::Ok();
  }
  Status DeleteNCTSalt(const Context&) override {
    std::lock_guard lock(mu);
    if (failSaltWrites) return platform::Fail("salt is read-only");
    salt.reset();
    return platform::Ok();
  }
  platform::Result<types::JID> GetLIDForPN(const Context& ctx, const types::JID& pn) override {
    if (failLIDReads) return platform::Fail("lid map is unreadable");
    return RecordingStore::GetLIDForPN(ctx, pn);
  }
  Status PutMessageSecrets(const Context&, const std::vector<store::MessageSecretInsert>& inserts) override {
    std::lock_guard lock(mu);
    secretCalls.push_back(inserts);
    return failSecrets ? platform::Fail("secrets are locked") : platform::Ok();
  }
  platform::Result<std::pair<bool, std::string>> PutPushName(const Context&, const types::JID& user,
                                                             const std::string& name) override {
    std::lock_guard lock(mu);
    if (failPushNameFor == user) return platform::Fail("contacts are locked");
    pushNamePuts.push_back(user.String() + " " + name);
    std::string previous = pushNames[user];
    if (previous == name) return std::pair<bool, std::string>{false, ""};
    pushNames[user] = name;
    return std::pair<bool, std::string>{true, previous};
  }
  platform::Result<std::pair<bool, std::string>> PutBusinessName(const Context&, const types::JID& user,
                                                                 const std::string& name) override {
    std::lock_guard lock(mu);
    businessNamePuts.push_back(user.String() + " " + name);
    return std::pair<bool, std::string>{true, ""};
  }

  std::atomic<bool> failSaltReads{false};
  std::atomic<bool> failSaltWrites{false};
  std::atomic<bool> failLIDReads{false};
  std::atomic<bool> failSecrets{false};
  store::OptBytes salt;           // guarded by mu
  int saltPuts = 0;               // guarded by mu
  types::JID failPushNameFor;     // guarded by mu
  // What was written, guarded by mu.
  std::vector<std::vector<store::MessageSecretInsert>> secretCalls;
  std::vector<std::string> pushNamePuts;  // "<user> <name>"
  std::map<types::JID, std::string> pushNames;
  std::vector<std::string> businessNamePuts;  // "<user> <name>"
};

}  // namespace kolvanic::testing
