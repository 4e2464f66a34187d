// Package functions of the client that several of its features share
// (decryption, retry handling, per-device encryption). Not part of the
// client's public interface: only the package and its tests include this.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kolvanic/binary/node.h"
#include "kolvanic/events/events.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/log/log.h"

namespace kolvanic::store {
class Device;
}
namespace kolvanic::util::log {
class Logger;
}

namespace kolvanic {

// The logger the context carries, or one that writes nothing.
platform::log::Logger ContextLog(const platform::Context& ctx);

// A node's content as text: raw bytes, or a text when the codec packed it; none otherwise.
std::optional<std::string> contentText(const binary::Node& n);

// Keeps a non-empty NCT salt in the device's store (an empty one changes
// nothing); clears the stored one.
platform::Status storeNCTSalt(const platform::Context& ctx, store::Device* device, const util::log::Logger& log,
                              std::string_view salt);
platform::Status clearNCTSalt(const platform::Context& ctx, store::Device* device, const util::log::Logger& log);

// `text` to put into a wrapping format: a "%w" in it (outside input) must not stand for the cause.
std::string formatLiteral(std::string text);

// Whether the node's "from" is the server's own address (a node that may
// change the pairing); its "from" as text (empty when it has none).
bool fromServer(const binary::Node& node);
std::string senderText(const binary::Node& node);

// "can't encrypt message for device: no signal session established"
extern const platform::Error ErrNoSignalSession;
// "plaintext is empty"
extern const platform::Error ErrPlaintextEmpty;
// "plaintext doesn't have expected padding"
extern const platform::Error ErrInvalidPadding;

// "the store doesn't contain a device JID"
extern const platform::Error ErrNoDeviceJID;

// The time passed since `start`, for the phases of a send.
inline std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

// `n` bytes from the secure random source; its failure is a bug and throws.
std::string MustRandom(size_t n);

// Appends 1 to 15 bytes, each holding the count: the low four bits of one
// random byte, 0 counting as 15. A failing secure random source is a bug and throws.
std::string padMessage(std::string plaintext);
// The plaintext without its padding; payloads of version 3 carry their
// padding elsewhere and come back unchanged.
platform::Result<std::string> unpadMessage(std::string plaintext, int64_t version);
// Whether the plaintext (not empty) ends in b bytes of value b, b being its
// last byte; a last byte of 0 is padding of length 0.
bool isValidPadding(std::string_view plaintext);

// The distribution message of the own sender key of (group, sender), made on
// first use.
platform::Result<std::string> senderKeyDistribution(const platform::Context& ctx,
                                                    const std::shared_ptr<store::Device>& device,
                                                    const std::string& groupID, const types::SignalAddress& sender);
// The same for a send; `what` ("<id> to <group>") goes into the error text.
platform::Result<std::string> ownSenderKeyDistribution(const platform::Context& ctx,
                                                       const std::shared_ptr<store::Device>& device,
                                                       const std::string& groupID, const types::SignalAddress& sender,
                                                       const std::string& what);
// The signed sender-key ciphertext of `plaintext` under the own sender key of (group, sender).
platform::Result<std::string> groupEncrypt(const platform::Context& ctx, const std::shared_ptr<store::Device>& device,
                                           const std::string& groupID, const types::SignalAddress& sender,
                                           std::string_view plaintext, const std::string& what);

// The event of a decrypted version 3 plaintext: the transport envelope, then
// the Duduvuzi (application payload version 2) or Yelvo (version 3) chain
// below it. A transport without payload gives an event with only `Transport`.
platform::Result<events::DVMessage> decodeBastion(std::string_view data);
// The Duduvuzi chain of `transport` (which must have a payload): the
// application envelope and its sub-protocol record.
platform::Result<events::DVMessage> decodeDVBastion(
    std::shared_ptr<const OXMsgTransport::MessageTransport> transport);
// The Yelvo chain of `transport` (which must have a payload).
platform::Result<events::DVMessage> decodeYVBastion(
    std::shared_ptr<const OXMsgTransport::MessageTransport> transport);

}  // namespace kolvanic
