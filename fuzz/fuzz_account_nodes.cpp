// Reads the input as a received frame (flag byte, maybe compressed) and as a
// bare node, and hands a decoded node to the parsers of the account's
// answers and notifications: privacy settings, status privacy, verified
// names, passkey notifications, and each "user" child as a usync answer
// (devices) and a user lookup (user info). Seeds: fuzz/seeds/fuzz_account_nodes
// (the nodes the fake service of these tests sent).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz/node_input.h"
#include "kolvanic/binary/codec.h"
#include "kolvanic/devices.h"
#include "kolvanic/pairing.h"
#include "kolvanic/privacy_settings.h"
#include "kolvanic/status_privacy.h"

namespace {

using kolvanic::binary::Node;
using kolvanic::types::JID;

void users(const Node& list) {
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "user") continue;
    auto attr = child.Attrs.find("jid");
    const JID* user = attr == child.Attrs.end() ? nullptr : std::get_if<JID>(&attr->second);
    if (!user) continue;
    std::optional<platform::Error> verifiedNameError;
    auto info = kolvanic::parseUserInfo(*user, child, verifiedNameError);
    if (info.VerifiedName && verifiedNameError) std::abort();
    (void)kolvanic::parseDVDeviceList(*user, child.GetChildByTag("devices"));
  }
}

void check(std::string_view body) {
  auto n = kolvanic::binary::Unmarshal(body);
  if (!n) return;
  kolvanic::types::PrivacySettings settings;
  (void)kolvanic::parsePrivacySettings(n->GetChildByTag("privacy"), settings);
  (void)kolvanic::parsePrivacySettings(*n, settings);
  (void)kolvanic::parseStatusPrivacy(*n);
  (void)kolvanic::parseVerifiedName(*n);
  (void)kolvanic::parseVerifiedNameContent(*n);
  (void)kolvanic::parsePasskeyNotification(*n);
  (void)kolvanic::parsePasskeyContinuationNotification(*n);
  auto [list, found] = n->GetOptionalChildByTag("usync", "list");
  if (found) users(list);
  users(*n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return CheckNodeInput(data, size, check); }
