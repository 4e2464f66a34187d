// What the server is told about an outgoing message of the format without a
// Zedadorad configuration: its "type", "mediatype" and "edit" attributes and
// its button kind, read from the message (inside its wrappers), and the
// plaintexts of a send: the message and the copy for the account's own devices.
#pragma once

#include <string>

#include "kolvanic/binary/node.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/types/jid.h"
#include "platform/base/error.h"

namespace kolvanic {

// "reaction", "poll", "media" or "text".
std::string getTypeFromMessage(const OXE2E::Message& msg);
// "image", "ptt", "gif", "url" …; empty for a message without media.
std::string getMediaTypeFromMessage(const OXE2E::Message& msg);
// "buttons", "list" …; empty for a message without buttons.
std::string getButtonTypeFromMessage(const OXE2E::Message& msg);
// The attributes of the button node: a list's version and list type.
binary::AttrMap getButtonAttributes(const OXE2E::Message& msg);
// "1" an edit, "2" a pin, "7" a removal by the sender, "8" by an admin; empty otherwise.
std::string getEditAttribute(const OXE2E::Message& msg);

// Whether the message's kind can carry a reporting token: none of a
// reaction, an encrypted reaction, an encrypted event response or a poll vote.
bool reportingTokenKind(const OXE2E::Message& msg);

// The serialised message, and (but for groups and channels) the device-sent
// copy that names the chat for the account's own devices. No message for a
// channel gives nothing.
struct MarshalledMessage {
  std::string plaintext;
  std::string deviceSentPlaintext;  // empty: no copy
};
platform::Result<MarshalledMessage> marshalMessage(const types::JID& to, const OXE2E::Message* msg);

}  // namespace kolvanic
