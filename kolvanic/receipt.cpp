// Receipts: incoming delivery, read and retry receipts (plain, listed and
// grouped by message) become Receipt events, and read receipts go out when
// the user reads a chat.
#include <stdexcept>

#include "kolvanic/receipt.h"

#include "kolvanic/errors.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using types::JID;

namespace {

// The code of the ack of a receipt that cannot be parsed.
constexpr int kUnparsableReceipt = 487;

}  // namespace

// A receipt that does not parse is refused and gives no event. A grouped or plain one takes its
// ack step before the dispatch and runs it afterwards with the result. A retry receipt goes to
// retry_ first and is then dispatched, without an ack step here.
void internal::Receipts::Handle(const platform::Context& ctx, const Node& node) {
  auto [receipt, grouped, err] = Parse(node);
  if (err) {
    log_->Warnf("Failed to parse receipt: {}", err->Text());
    refuse_(ctx, node, kUnparsableReceipt);
    return;
  }
  if (!grouped.empty()) {
    auto ack = ack_(ctx, node);
    bool failed = false;
    // The |= always calls the right side, so a failure in one "participants" node does not keep
    // the others from being dispatched. A single ack covers them all.
    for (const Node& participants : grouped) failed |= HandleGrouped(receipt, participants);
    ack(&failed);
    return;
  }
  if (receipt.Type == types::ReceiptTypeRetry) {
    retry_(ctx, receipt, node);
    dispatch_(receipt);
    return;
  }
  auto ack = ack_(ctx, node);
  const bool failed = dispatch_(receipt);
  ack(&failed);
}

ParsedReceipt internal::Receipts::Parse(const Node& node) {
  ParsedReceipt out;
  auto [source, sourceErr] = source_(node);
  // Taken over before the error check, so the caller gets whatever was parsed of the source even
  // when parsing failed.
  out.receipt.MessageSource = std::move(source);
  if (sourceErr) {
    out.err = std::move(sourceErr);
    return out;
  }
  auto ag = node.AttrGetter();
  events::Receipt& receipt = out.receipt;
  receipt.Timestamp = ag.UnixTime("t");
  receipt.Type = types::ReceiptType{ag.OptionalString("type")};
  receipt.MessageSender = ag.OptionalJIDOrEmpty("recipient");
  // A group receipt without a sender is a grouped one. It returns before "id" is read, so
  // MessageIDs stays empty until HandleGrouped fills it from each "key".
  if (receipt.MessageSource.IsGroup && receipt.MessageSource.Sender.IsEmpty()) {
    out.grouped = node.GetChildrenByTag("participants");
    if (out.grouped.empty()) out.err = ElementMissingError("participants", "grouped receipt");
    return out;
  }
  const std::string mainID = ag.String("id");
  if (!ag.OK()) {
    out.err = Error::Wrap(*ag.Error(), "failed to parse read receipt attrs: %w");
    return out;
  }
  receipt.MessageIDs.push_back(mainID);
  const auto children = node.GetChildren();
  // The main ID comes first and the listed ones follow: id A with items B and C gives A, B, C.
  // Items without an ID in string form are skipped.
  if (children.size() == 1 && children[0].Tag == "list") {
    for (const Node& item : children[0].GetChildren()) {
      if (item.Tag != "item") continue;
      auto it = item.Attrs.find("id");
      if (it == item.Attrs.end()) continue;
      if (const auto* id = std::get_if<std::string>(&it->second)) receipt.MessageIDs.push_back(*id);
    }
  }
  return out;
}

bool internal::Receipts::HandleGrouped(events::Receipt receipt, const Node& participants) {
  receipt.MessageIDs = {participants.AttrGetter().OptionalString("key")};
  bool failed = false;
  for (const Node& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      log_->Warnf("Unexpected node in grouped receipt participants: {}", child.String());
      continue;
    }
    auto ag = child.AttrGetter();
    // Each user starts from a fresh copy, so the time and sender of one never reach the next. A
    // user node that does not parse is logged and skipped without counting as a failure.
    events::Receipt entry = receipt;
    entry.Timestamp = ag.UnixTime("t");
    entry.MessageSource.Sender = ag.JID("jid");
    if (!ag.OK()) {
      log_->Warnf("Failed to parse user node {} in grouped receipt: {}", child.String(), ag.Error()->Text());
      continue;
    }
    failed |= dispatch_(entry);
  }
  return failed;
}

platform::Status internal::Receipts::MarkRead(const platform::Context& ctx, const std::vector<std::string>& messageIDs,
                                             types::Time timestamp, const JID& chat, const JID& sender,
                                             std::initializer_list<types::ReceiptType> receiptTypes) {
  if (messageIDs.empty()) return Fail("no message IDs specified");
  if (receiptTypes.size() > 1) throw std::logic_error("too many receipt types specified");
  types::ReceiptType type = receiptTypes.size() == 1 ? *receiptTypes.begin() : types::ReceiptTypeRead;
  // The privacy settings are asked for only when the type is "read" and the chat is no newsletter.
  // Another type given by the caller is sent unchanged.
  if (type == types::ReceiptTypeRead &&
      (chat.Server == types::NewsletterServer || privacy_(ctx).ReadReceipts == "none")) {
    type = types::ReceiptTypeReadSelf;
  }
  binary::AttrMap attrs{
      {"id", messageIDs.front()},
      {"type", type.value},
      {"to", chat},
      {"t", int64_t{std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count()}},
  };
  // The participant is named only where a chat can have several senders, so chats on the three
  // user servers leave it out.
  if (!sender.IsEmpty() && chat.Server != types::DefaultUserServer && chat.Server != types::HiddenUserServer &&
      chat.Server != types::ZedadoradServer) {
    attrs["participant"] = sender.ToNonAD();
  }
  binary::NodeContent content;
  // The first ID is already in the "id" attribute, so the list starts at index 1: A, B, C gives id
  // A and items B and C, the form Parse reads back. A single ID sends no list.
  if (messageIDs.size() > 1) {
    std::vector<Node> items;
    items.reserve(messageIDs.size() - 1);
    for (size_t i = 1; i < messageIDs.size(); ++i) items.push_back(Node{"item", {{"id", messageIDs[i]}}, {}});
    content = std::vector<Node>{Node{"list", {}, std::move(items)}};
  }
  auto sent = send_(ctx, Node{"receipt", std::move(attrs), std::move(content)});
  if (!sent) return Fail(sent.error());
  return platform::Ok();
}

}  // namespace kolvanic
