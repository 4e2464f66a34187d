// Answers to received nodes: the ack, sent at once or after the event
// handlers, and the delivery receipt of a decrypted message.
#include "kolvanic/client.h"
#include "kolvanic/internals.h"

namespace kolvanic {

using binary::Node;
namespace plog = platform::log;

namespace {

// Copies attribute `from` of `node` into `attrs` as `to` when present.
void CopyAttr(binary::AttrMap& attrs, const Node& node, const std::string& from, const std::string& to) {
  if (auto it = node.Attrs.find(from); it != node.Attrs.end()) attrs[to] = it->second;
}

}  // namespace

std::function<void(const bool*)> Client::maybeDeferredAck(const platform::Context& ctx, const Node& node) {
  if (!opts()->SynchronousAck) {
    go("ack", [this, ctx, node] { sendAck(ctx, node, 0); });
    return [](const bool*) {};
  }
  return [this, ctx, node](const bool* handlerFailed) {
    const bool failed = handlerFailed && *handlerFailed;
    if (ctx.Done() || failed) {
      ContextLog(ctx).Debug("Not sending ack for node", {plog::Str("ctx_err", ctx.Err().Text()),
                                                         plog::Bool("cancelled", failed),
                                                         plog::Str("node_tag", node.Tag)});
      return;
    }
    sendAck(ctx, node, 0);
  };
}

void Client::backgroundIfAsyncAck(std::function<void()> fn) {
  if (opts()->SynchronousAck) {
    fn();
  } else {
    go("ack", std::move(fn));
  }
}

void Client::sendAck(const platform::Context& ctx, const Node& node, int errorCode) {
  binary::AttrMap attrs;
  attrs["class"] = node.Tag;
  CopyAttr(attrs, node, "id", "id");
  CopyAttr(attrs, node, "from", "to");
  CopyAttr(attrs, node, "participant", "participant");
  if (auto it = node.Attrs.find("recipient"); it != node.Attrs.end()) {
    attrs["recipient"] = it->second;
    const auto* jid = std::get_if<types::JID>(&it->second);
    if (node.Tag == "message" && jid && jid->Server == types::BotServer) {
      if (auto mapped = types::botAddress(*jid)) attrs["recipient"] = *mapped;
    }
  }
  if (node.Tag != "message") CopyAttr(attrs, node, "type", "type");
  if (errorCode != 0) attrs["error"] = int64_t{errorCode};
  if (auto sent = sendNodeAndGetData(ctx, Node{"ack", std::move(attrs), {}}); !sent) {
    Log->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag, node.AttrGetter().OptionalString("id"),
               sent.error().Text());
  }
}

void Client::sendMessageReceipt(const platform::Context& ctx, const types::MessageInfo& info, const Node& node) {
  binary::AttrMap attrs;
  attrs["id"] = info.ID;
  CopyAttr(attrs, node, "from", "to");
  CopyAttr(attrs, node, "recipient", "recipient");
  CopyAttr(attrs, node, "participant", "participant");
  if (info.IsFromMe) {
    attrs["type"] = info.Type == types::ReceiptTypePeerMsg.value ? types::ReceiptTypePeerMsg.value
                                                                 : types::ReceiptTypeSender.value;
  } else if (sendActiveReceipts.load() == 0) {
    attrs["type"] = types::ReceiptTypeInactive.value;
  }
  if (auto sent = sendNodeAndGetData(ctx, Node{"receipt", std::move(attrs), {}}); !sent) {
    Log->Warnf("Failed to send receipt for {}: {}", info.ID, sent.error().Text());
  }
}

}  // namespace kolvanic
