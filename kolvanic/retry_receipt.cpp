// Incoming retry receipts: a device that could not decrypt one of this
// account's messages asks for it again; the message is encrypted anew for
// exactly that device (after building a new session when needed) and resent.
#include <exception>

#include "kolvanic/client.h"
#include "kolvanic/internals.h"
#include "platform/base/stack.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
namespace events = types::events;

void Client::tryHandleRetryReceipt(const platform::Context& ctx, const events::Receipt& receipt, const Node& node) {
  auto ack = maybeDeferredAck(ctx, node);
  bool cutOff = false;
  std::optional<std::string> panicked;
  try {
    auto handled = handleRetryReceipt(ctx, receipt, node);
    if (!handled) {
      const Error& err = handled.error();
      Log->Errorf("Failed to handle retry receipt for {}/{} from {}: {}", receipt.MessageSource.Chat.String(),
                  receipt.MessageIDs.empty() ? std::string() : receipt.MessageIDs.front(),
                  receipt.MessageSource.Sender.String(), err.Text());
      cutOff = platform::Is(err, platform::ErrCanceled) || platform::Is(err, ErrNotConnected);
    }
  } catch (const std::exception& e) {
    panicked = e.what();
  } catch (...) {
    panicked = "unknown exception";
  }
  ack(&cutOff);
  if (panicked) Log->Errorf("Retry receipt handler panicked: {}\n{}", *panicked, platform::CurrentStack());
}

platform::Status Client::handleRetryReceipt(const platform::Context&, const events::Receipt&, const Node&) {
  return Fail("resending is not available yet");
}

}  // namespace kolvanic
