// The transport's fixed error values, and its error records for info
// queries: an error answer (IQError), a request cut off by a disconnect
// (DisconnectedError) and a missing element.
// Each travels as a platform::Error whose detail is the record; the Is…
// functions compare by the records' own rules, through any wraps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kolvanic/binary/node.h"
#include "platform/base/error.h"

namespace kolvanic {

// "info query timed out"
extern const platform::Error ErrIQTimedOut;
// "websocket not connected"
extern const platform::Error ErrNotConnected;
// "client is nil"
extern const platform::Error ErrClientIsNil;
// "websocket is already connected"
extern const platform::Error ErrAlreadyConnected;
// Refusals and failures of sends.
// "message recipient must be a user JID with no device part"
extern const platform::Error ErrRecipientADJID;
// "invalid inline bot ID"
extern const platform::Error ErrInvalidInlineBotID;
// "can't send message to unknown server"; the server follows after a blank.
extern const platform::Error ErrUnknownServer;
// "timed out waiting for message send response"
extern const platform::Error ErrMessageTimedOut;
// "server returned error"; the code follows after a blank.
extern const platform::Error ErrServerReturnedError;

struct IQError : platform::ErrorDetail {
  int64_t Code = 0;
  std::string Text;
  std::optional<binary::Node> ErrorNode;
  std::optional<binary::Node> RawNode;

  IQError() = default;
  IQError(int64_t code, std::string text) : Code(code), Text(std::move(text)) {}
  std::string Message() const;
  // Both codes set: equal codes and texts; else both error nodes set: equal text forms.
  bool Matches(const IQError& other) const;
  platform::Error AsError() const;
};

// Answers the account services compare against.
extern const IQError ErrIQForbidden;      // 403 "forbidden"
extern const IQError ErrIQItemNotFound;   // 404 "item-not-found"

// True when `err` or anything it wraps is an IQError matching `target`.
bool IsIQError(const platform::Error& err, const IQError& target);

struct DisconnectedError : platform::ErrorDetail {
  std::string Action;
  binary::Node Node;
  DisconnectedError(std::string action, binary::Node node) : Action(std::move(action)), Node(std::move(node)) {}
  platform::Error AsError() const;
};
// True when `err` or anything it wraps is a DisconnectedError for `action`.
bool IsDisconnectedError(const platform::Error& err, std::string_view action);

// "missing <tag> element in <in>".
platform::Error ElementMissingError(std::string_view tag, std::string_view in);

// Pairing failures: "<message>: <cause>", wrapping the cause.
platform::Error PairProtoError(std::string_view message, const platform::Error& protoErr);
platform::Error PairDatabaseError(std::string_view message, const platform::Error& dbErr);
// "invalid device identity HMAC in pair success message"
extern const platform::Error ErrPairInvalidDeviceIdentityHMAC;
// "invalid device signature in pair success message"
extern const platform::Error ErrPairInvalidDeviceSignature;
// "local PrePairCallback rejected pairing"
extern const platform::Error ErrPairRejectedLocally;

// The IQError of an "iq" answer of type "error".
IQError parseIQError(const binary::Node& node);
// A stream error after which retrying makes no sense: code 401, or a
// conflict of type "replaced" or "device_removed".
bool isAuthErrorDisconnect(const binary::Node& node);
// The stream end that a disconnect hands to waiting requests, or a stream error.
bool isDisconnectNode(const binary::Node& node);

}  // namespace kolvanic
