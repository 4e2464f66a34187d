// Message secrets and reporting tokens: the key for one use of a message's
// secret, the field list and content of reporting tokens, and the
// "reporting" node a send carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/types/jid.h"

namespace OXE2E {
class Message;
}

namespace kolvanic {

// The uses of a message secret, as the last part of a key's derivation input.
inline constexpr std::string_view MsgSecretBotMessage = "";
inline constexpr std::string_view MsgSecretPollVote = "Poll Vote";
inline constexpr std::string_view MsgSecretEventResponse = "Event Response";
inline constexpr std::string_view MsgSecretReportToken = "Report Token";
// The key for one use of a message's secret, and the additional data of that
// use (none for "Report Token" and other types without it). Senders compare
// without their device parts.
std::pair<std::string, std::optional<std::string>> generateMsgSecretKey(std::string_view modificationType,
                                                                        const types::JID& modificationSender,
                                                                        std::string_view origMsgID,
                                                                        const types::JID& origMsgSender,
                                                                        std::string_view origMsgSecret);
// One entry of the reporting-token field list: a field number, whether its
// value is a whole message (filtered with the top-level list), and what to
// keep inside a length-delimited field.
struct reportingField {
  uint32_t f = 0;
  bool m = false;
  std::vector<reportingField> s;
  static auto JsonFields();  // defined where the list is parsed
};
// The field list of reporting tokens, parsed once on first use.
const std::vector<reportingField>& reportingFields();
// The fields of `data` (a serialised message level) that `entries` select, in
// ascending field order; sub-lists re-encode their field around what they keep.
std::string extractReportingTokenContent(std::string_view data, const std::vector<reportingField>& entries);
// What the reporting token of a serialised message covers.
std::string getReportingToken(std::string_view msgProtobuf);
// The "reporting" node of a message: the first 16 bytes of HMAC-SHA256 over
// its selected fields, keyed from its secret, the sender and the recipient.
binary::Node getMessageReportingToken(std::string_view msgProtobuf, const OXE2E::Message& message,
                                      const types::JID& senderJID, const types::JID& remoteJID,
                                      const std::string& messageID);

}  // namespace kolvanic
