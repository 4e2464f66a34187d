// User lookups (usync) and device lists: what a lookup asks beyond its
// queries, the cached devices of a user, and the parsers of the answers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "platform/base/error.h"

namespace kolvanic {

// The verified name of a "business" node's "verified_name" child; none
// without one.
platform::Result<std::optional<types::VerifiedName>> parseVerifiedName(const binary::Node& node);
// Decodes a "verified_name" node's certificate; none when its content is not bytes.
platform::Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& node);
// One "user" child of a full usync answer as that user's info (verified
// name, status, picture ID, devices, LID); a verified name that does not
// decode is left out and its error put in `verifiedNameError`.
types::UserInfo parseUserInfo(const types::JID& user, const binary::Node& child,
                              std::optional<platform::Error>& verifiedNameError);

// A bot to look up with its persona.
struct UsyncBot {
  types::JID JID;
  std::string PersonaID;
};
// What a usync query asks for beyond its query nodes.
struct UsyncExtras {
  std::vector<UsyncBot> Bots;
  bool WithPrivacyTokens = false;
};
// The known devices of one user, and the hash the service knows them by.
struct deviceCache {
  std::vector<types::JID> devices;
  std::string dhash;
};

// The devices of a usync "devices" answer (hosted devices on "hosted" or
// "hosted.lid"); empty without a "device-list".
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& devices);
// The devices and "dhash" of a "dvid:devices" answer's "devices" node.
std::pair<std::vector<types::JID>, std::string> parseDVDeviceList(const types::JID& user,
                                                                  const binary::Node& devices);

}  // namespace kolvanic
