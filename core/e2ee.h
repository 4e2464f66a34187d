// What the core needs of the encrypted transport's client. The transport
// implements it; tests use a stand-in.
#pragma once

#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace core {

struct oxMediaInfo;

class E2EEClient {
 public:
  virtual ~E2EEClient() = default;
  // True when the client's device record exists and has an address.
  virtual bool HasRegisteredDevice() const = 0;
  // Downloads and decrypts the media an encrypted attachment refers to.
  virtual platform::Result<std::string> Download(const platform::Context& ctx, const oxMediaInfo& media) = 0;
  virtual void Disconnect() = 0;
};

}  // namespace core
