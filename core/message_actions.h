// The stored chat and message that a reaction, unsend, edit or pin acts on.
#pragma once

#include <string>

#include "core/store.h"
#include "kolvanic/proto/oxCommon/OXCommon.pb.h"

namespace core {

struct changeTarget {
  threadRow thread;
  messageRow message;

  // Whether the action goes over the encrypted transport: an encrypted chat
  // and a message stored with its encrypted chat address.
  bool encrypted() const;
  // The key that names the message in an encrypted action of `userID`:
  // `fromMe` only for the user's own messages, `participant` only when the
  // chat's server is neither "zdr" nor the default user server (groups).
  OXCommon::MessageKey oxKey(const std::string& userID) const;
};

}  // namespace core
