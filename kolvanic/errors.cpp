/*
 * Turns an error answer into an IQError record, turns records into platform::Error values that
 * carry them as detail, and finds those records again inside wrapped errors. parseIQError fills a
 * record from a node, AsError copies it into an error, and the two Is… searches walk the error and
 * its causes through one shared template. Matching reads the record's fields, not the error's
 * final text, so wraps can add words freely. Separate node tests tell a disconnect from other
 * nodes and pick out the endings caused by a logout or conflict.
 */
#include "kolvanic/errors.h"

#include <memory>

namespace kolvanic {

const platform::Error ErrIQTimedOut = platform::Error::Sentinel("info query timed out");
const platform::Error ErrNotConnected = platform::Error::Sentinel("websocket not connected");
const platform::Error ErrClientIsNil = platform::Error::Sentinel("client is nil");
const platform::Error ErrAlreadyConnected = platform::Error::Sentinel("websocket is already connected");
const platform::Error ErrRecipientADJID =
    platform::Error::Sentinel("message recipient must be a user JID with no device part");
const platform::Error ErrInvalidInlineBotID = platform::Error::Sentinel("invalid inline bot ID");
const platform::Error ErrUnknownServer = platform::Error::Sentinel("can't send message to unknown server");
const platform::Error ErrMessageTimedOut = platform::Error::Sentinel("timed out waiting for message send response");
const platform::Error ErrServerReturnedError = platform::Error::Sentinel("server returned error");

// Bare records, not platform::Errors, since they serve as the target of IsIQError. The text counts
// as well as the code: a 403 with any text but "forbidden" does not match the first.
const IQError ErrIQForbidden(403, "forbidden");
const IQError ErrIQItemNotFound(404, "item-not-found");

// The first source that is filled wins, from most to least specific. Code 0 means that no code was
// read, so such a record is described by its error node, or by the whole answer when it has no
// error child.
std::string IQError::Message() const {
  if (Code != 0) return "info query returned status " + std::to_string(Code) + ": " + Text;
  if (ErrorNode) return "info query returned unknown error: " + ErrorNode->String();
  if (RawNode) return "info query returned unexpected response: " + RawNode->String();
  return "unknown info query error";
}

bool IQError::Matches(const IQError& other) const {
  // When just one side has a code, the comparison falls through to the error nodes. ErrIQForbidden
  // has no node, so an answer without a code can't match it.
  if (Code != 0 && other.Code != 0) return Code == other.Code && Text == other.Text;
  if (ErrorNode && other.ErrorNode) return ErrorNode->String() == other.ErrorNode->String();
  return false;
}

platform::Error IQError::AsError() const {
  return platform::Error::WithDetail(Message(), std::make_shared<IQError>(*this));
}

namespace {

// Every detail of type T in `err` and its causes.
template <class T, class F>
bool AnyDetail(const platform::Error& err, F&& pred) {
  // The cast gives null for a detail of another type, and the search then goes on into the causes,
  // depth first, ending at the first record that `pred` accepts.
  if (auto* d = dynamic_cast<const T*>(err.Detail()); d != nullptr && pred(*d)) return true;
  for (const auto& c : err.Causes()) {
    if (AnyDetail<T>(*c, pred)) return true;
  }
  return false;
}

}  // namespace

bool IsIQError(const platform::Error& err, const IQError& target) {
  return AnyDetail<IQError>(err, [&](const IQError& e) { return e.Matches(target); });
}

platform::Error DisconnectedError::AsError() const {
  return platform::Error::WithDetail("websocket disconnected before " + Action + " returned response",
                                     std::make_shared<DisconnectedError>(*this));
}

bool IsDisconnectedError(const platform::Error& err, std::string_view action) {
  return AnyDetail<DisconnectedError>(err, [&](const DisconnectedError& e) { return e.Action == action; });
}

platform::Error ElementMissingError(std::string_view tag, std::string_view in) {
  return platform::Error("missing <" + std::string(tag) + "> element in " + std::string(in));
}

namespace {
// The message is a fixed text: a "%w" in it would not stand for the cause.
platform::Error WrapWithMessage(std::string_view message, const platform::Error& cause) {
  // The message becomes part of the wrap format and the cause's text takes the place of the "%w",
  // which is why a message must not bring its own.
  return platform::Error::Wrap(cause, std::string(message) + ": %w");
}
}  // namespace

platform::Error PairProtoError(std::string_view message, const platform::Error& protoErr) {
  return WrapWithMessage(message, protoErr);
}
platform::Error PairDatabaseError(std::string_view message, const platform::Error& dbErr) {
  return WrapWithMessage(message, dbErr);
}
const platform::Error ErrPairInvalidDeviceIdentityHMAC =
    platform::Error::Sentinel("invalid device identity HMAC in pair success message");
const platform::Error ErrPairInvalidDeviceSignature =
    platform::Error::Sentinel("invalid device signature in pair success message");
const platform::Error ErrPairRejectedLocally = platform::Error::Sentinel("local PrePairCallback rejected pairing");

IQError parseIQError(const binary::Node& node) {
  IQError e;
  // The whole answer is kept even when an error child is found, so Message() still has something
  // to show if the child is absent.
  e.RawNode = node;
  auto [child, found] = node.GetOptionalChildByTag("error");
  if (found) {
    e.ErrorNode = child;
    auto ag = child.AttrGetter();
    e.Code = ag.OptionalInt("code");
    e.Text = ag.OptionalString("text");
  }
  return e;
}

bool isAuthErrorDisconnect(const binary::Node& node) {
  if (node.Tag != "stream:error") return false;
  auto ag = node.AttrGetter();
  if (ag.OptionalString("code") == "401") return true;
  auto [conflict, found] = node.GetOptionalChildByTag("conflict");
  // A conflict child decides alone: if it has no type, the type of the stream error itself is not
  // consulted.
  const std::string type = found ? conflict.AttrGetter().OptionalString("type") : ag.OptionalString("type");
  return type == "replaced" || type == "device_removed";
}

bool isDisconnectNode(const binary::Node& node) { return node.Tag == "xmlstreamend" || node.Tag == "stream:error"; }

}  // namespace kolvanic
