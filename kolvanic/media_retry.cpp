// The server's answer to a media retry request: a failure code, or the
// encrypted result and its IV, passed on as received.
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/internals.h"

namespace kolvanic {

using binary::Node;

platform::Result<events::MediaRetry> parseMediaRetryNotification(const Node& node) {
  auto ag = node.AttrGetter();
  events::MediaRetry evt;
  evt.Timestamp = ag.UnixTime("t");
  evt.MessageID = ag.String("id");
  // One check covers both reads above, since the getter holds on to its error. The <rmr>
  // attributes are handled the same way below.
  if (auto err = ag.Error()) return platform::Fail(*err);
  auto [rmr, found] = node.GetOptionalChildByTag("rmr");
  if (!found) return platform::Fail(ElementMissingError("rmr", "retry notification"));
  auto rag = rmr.AttrGetter();
  evt.ChatID = rag.JID("jid");
  evt.FromMe = rag.Bool("from_me");
  // The participant may be absent, which leaves SenderID empty and is no error.
  evt.SenderID = rag.OptionalJIDOrEmpty("participant");
  if (auto err = rag.Error()) return platform::Fail(platform::Error::Wrap(*err, "missing attributes in <rmr> tag: %w"));
  // An <error> child settles the result: the event is returned with its code and without
  // ciphertext or IV, so a receiver has to look at Error first. Without that child, both encrypted
  // parts are required.
  if (auto [errNode, hasError] = node.GetOptionalChildByTag("error"); hasError) {
    evt.Error = events::MediaRetryError{errNode.AttrGetter().OptionalInt("code")};
    return evt;
  }
  const std::string place = "retry notification " + evt.MessageID;
  auto ciphertext = contentText(node.GetChildByTag("encrypt", "enc_p"));
  if (!ciphertext) return platform::Fail(ElementMissingError("enc_p", place));
  auto iv = contentText(node.GetChildByTag("encrypt", "enc_iv"));
  if (!iv) return platform::Fail(ElementMissingError("enc_iv", place));
  evt.Ciphertext = std::move(*ciphertext);
  evt.IV = std::move(*iv);
  return evt;
}

void internal::ClientImpl::handleMediaRetryNotification(const platform::Context&, const Node& node) {
  auto evt = parseMediaRetryNotification(node);
  if (!evt) {
    // A malformed notification is logged and dropped, so no half-filled event is dispatched.
    Log->Warnf("Failed to parse media retry notification: {}", evt.error().Text());
    return;
  }
  dispatchEvent(*evt);
}

}  // namespace kolvanic
