// Answers to received nodes: the ack, sent at once or after the event
// handlers, and the delivery receipt of a decrypted message.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kolvanic/answers.h"

#include "kolvanic/binary/codec.h"
#include "kolvanic/internals.h"
#include "kolvanic/types/jid.h"

namespace kolvanic {

using binary::Node;
namespace plog = platform::log;

namespace {

// While a handler-queue worker handles a batch of nodes, the acks and
// receipts its handlers send are kept here, in order, and go to the socket's
// writer together when the batch ends (Keep(false)): one hand-off and one
// wait for the batch instead of one per answer. Each is still sent only after
// its handler reported the node handled.
struct KeptAnswer {
  std::shared_ptr<socket::NoiseSocket> socket;  // the connection the answer belongs to
  std::string data;
  std::string what;  // for the warning when it is not sent
};
struct AnswerBatch {
  bool open = false;
  std::vector<KeptAnswer> kept;
};
thread_local AnswerBatch answerBatch;

// Copies attribute `from` of `node` into `attrs` as `to` when present.
void CopyAttr(binary::AttrMap& attrs, const Node& node, const std::string& from, const std::string& to) {
  if (auto it = node.Attrs.find(from); it != node.Attrs.end()) attrs[to] = it->second;
}

}  // namespace

internal::Answers::AckStep internal::Answers::Deferred(const platform::Context& ctx, const Node& node) {
  if (!synchronous_()) {
    go_("ack", [this, ctx, node] { SendAck(ctx, node, 0); });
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
    SendAck(ctx, node, 0);
  };
}

void internal::Answers::BackgroundIfAsync(std::function<void()> fn) {
  if (synchronous_()) {
    fn();
  } else {
    go_("ack", std::move(fn));
  }
}

void internal::Answers::SetAvailable(bool available) {
  if (available) {
    uint32_t inactive = 0;
    activeReceipts_.compare_exchange_strong(inactive, 1);
  } else {
    uint32_t active = 1;
    activeReceipts_.compare_exchange_strong(active, 0);
  }
}

void internal::Answers::SendAck(const platform::Context& ctx, const Node& node, int errorCode) {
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
  sendAnswer(ctx, Node{"ack", std::move(attrs), {}},
             "acknowledgement for " + node.Tag + " " + node.AttrGetter().OptionalString("id"));
}

void internal::Answers::SendMessageReceipt(const platform::Context& ctx, const types::MessageInfo& info,
                                           const Node& node) {
  binary::AttrMap attrs;
  attrs["id"] = info.ID;
  CopyAttr(attrs, node, "from", "to");
  CopyAttr(attrs, node, "recipient", "recipient");
  CopyAttr(attrs, node, "participant", "participant");
  if (info.IsFromMe) {
    attrs["type"] = info.Type == types::ReceiptTypePeerMsg.value ? types::ReceiptTypePeerMsg.value
                                                                 : types::ReceiptTypeSender.value;
  } else if (activeReceipts_.load() == 0) {
    attrs["type"] = types::ReceiptTypeInactive.value;
  }
  sendAnswer(ctx, Node{"receipt", std::move(attrs), {}}, "receipt for " + info.ID);
}

void internal::Answers::sendAnswer(const platform::Context& ctx, const Node& answer, std::string what) {
  auto s = answerBatch.open && !ctx.Done() ? socket_() : nullptr;
  if (s) {
    if (auto data = binary::Marshal(answer); data) {
      sendLog_->Debugf("{}", answer.String());
      answerBatch.kept.push_back({std::move(s), std::move(*data), std::move(what)});
      return;
    }
  }
  if (auto sent = send_(ctx, answer); !sent) {
    log_->Warnf("Failed to send {}: {}", what, sent.error().Text());
  }
}

void internal::Answers::Keep(bool keep) {
  answerBatch.open = keep;
  if (keep) return;
  auto kept = std::move(answerBatch.kept);
  answerBatch.kept.clear();
  for (size_t from = 0; from < kept.size();) {
    // The run of answers for one connection goes over in one hand-off.
    size_t to = from;
    std::vector<std::string_view> frames;
    while (to < kept.size() && kept[to].socket == kept[from].socket) frames.push_back(kept[to++].data);
    if (auto st = kept[from].socket->SendFrames(background_, frames); !st) {
      for (size_t i = from; i < to; ++i) log_->Warnf("Failed to send {}: {}", kept[i].what, st.error().Text());
    }
    from = to;
  }
}

}  // namespace kolvanic
