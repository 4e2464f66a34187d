// Sender names: the push names and verified business names that incoming
// messages carry are kept in the contact store under the sender's address and
// its alternate (LID or phone number), and a change is announced as an
// event. Also the decoding of verified-name certificates.
#include "kolvanic/sender_names.h"

#include "kolvanic/devices.h"
#include "kolvanic/proto/oxVnameCert/OXVnameCert.pb.h"

namespace kolvanic {

using binary::Node;
using types::JID;

namespace {

// Which of the two names an update stores.
enum class NameKind { Push, Business };

// Writes the user's own address first and lets that one result decide the rest: a failed write or
// an unchanged name ends the update, with neither a write to the alternate nor an event. Both
// public methods come here and differ just in the kind they pass.
void updateName(const std::shared_ptr<store::Device>& device, const util::log::LoggerPtr& log,
                const internal::SenderNames::DispatchFunc& dispatch, NameKind kind, const platform::Context& ctx, const JID& rawUser,
                const JID& rawAlt, const std::optional<types::MessageInfo>& info, const std::string& name) {
  auto contacts = device ? device->Contacts() : nullptr;
  if (!contacts) return;
  const bool push = kind == NameKind::Push;
  auto put = [&](const JID& jid) {
    return push ? contacts->PutPushName(ctx, jid, name) : contacts->PutBusinessName(ctx, jid, name);
  };
  auto failed = [&](const JID& jid, const platform::Error& err) {
    if (push) {
      log->Errorf("Failed to save push name of {} in device store: {}", jid.String(), err.Text());
    } else {
      log->Errorf("Failed to save business name of {} in device store: {}", jid.String(), err.Text());
    }
  };
  const JID user = rawUser.ToNonAD();
  auto stored = put(user);
  if (!stored) {
    failed(user, stored.error());
    return;
  }
  auto [changed, previous] = *stored;
  // Messages repeat the same name over and over; stopping here keeps a repeat from announcing the
  // event again.
  if (!changed) return;
  JID alt = rawAlt.ToNonAD();
  // An alternate given by the caller wins, and the mapping is asked only without one. If that
  // gives nothing, alt stays empty and so does the alternate in the push event.
  if (alt.IsEmpty()) {
    if (auto mapped = device->GetAltJID(ctx, user)) alt = mapped->ToNonAD();
  }
  if (!alt.IsEmpty()) {
    // A failure here is logged and no more: the first write has already changed the store, and a
    // repeat of the name would stop at the unchanged check, so the event must go out now.
    if (auto altStored = put(alt); !altStored) failed(alt, altStored.error());
  }
  if (push) {
    log->Debugf("Push name of {} changed from {} to {}, dispatching event", user.String(), previous, name);
    events::PushName evt;
    evt.JID = user;
    evt.JIDAlt = alt;
    evt.Message = info;
    // Moving the old name out works because the log line above has already used it; keep that
    // order.
    evt.OldPushName = std::move(previous);
    evt.NewPushName = name;
    dispatch(events::Event{std::move(evt)});
  } else {
    log->Debugf("Business name of {} changed from {} to {}, dispatching event", user.String(), previous, name);
    events::BusinessName evt;
    evt.JID = user;
    // This event is given no alternate, although the name was stored under it too.
    evt.Message = info;
    evt.OldBusinessName = std::move(previous);
    evt.NewBusinessName = name;
    dispatch(events::Event{std::move(evt)});
  }
}

}  // namespace

void internal::SenderNames::UpdatePushName(const platform::Context& ctx, const JID& user, const JID& alt,
                                           const std::optional<types::MessageInfo>& info, const std::string& name) {
  updateName(device_, log_, dispatch_, NameKind::Push, ctx, user, alt, info, name);
}

void internal::SenderNames::UpdateBusinessName(const platform::Context& ctx, const JID& user, const JID& alt,
                                               const std::optional<types::MessageInfo>& info,
                                               const std::string& name) {
  updateName(device_, log_, dispatch_, NameKind::Business, ctx, user, alt, info, name);
}

// Callers tell three outcomes apart: an error for bytes that do not decode, an empty optional when
// there is no certificate to read, and a value otherwise.
platform::Result<std::optional<types::VerifiedName>> parseVerifiedName(const Node& node) {
  if (node.Tag != "business") return std::optional<types::VerifiedName>{};
  auto [child, found] = node.GetOptionalChildByTag("verified_name");
  if (!found) return std::optional<types::VerifiedName>{};
  return parseVerifiedNameContent(child);
}

platform::Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const Node& node) {
  const auto* raw = std::get_if<binary::Bytes>(&node.Content);
  if (!raw) return std::optional<types::VerifiedName>{};
  OXVnameCert::VerifiedNameCertificate cert;
  if (!cert.ParseFromString(raw->data)) return platform::Fail("failed to decode verified name certificate");
  OXVnameCert::VerifiedNameCertificate::Details details;
  // The details travel as serialized bytes inside the certificate, so they need a second decode,
  // which can fail although the first succeeded.
  if (!details.ParseFromString(cert.details())) return platform::Fail("failed to decode verified name details");

  types::VerifiedName out;
  // Keeps the details as the bytes received, beside both signatures. Serializing the parsed
  // details again could give other bytes, which a signature would no longer match.
  out.Certificate = {cert.details(), cert.signature(), cert.serversignature()};
  out.Details.Serial = details.serial();
  out.Details.Issuer = details.issuer();
  out.Details.VerifiedName = details.verifiedname();
  for (const auto& l : details.localizednames()) out.Details.LocalizedNames.push_back({l.lg(), l.lc(), l.verifiedname()});
  out.Details.IssueTime = details.issuetime();
  // Missing or malformed attributes read as empty, 0 or the zero time.
  auto ag = node.AttrGetter();
  out.VerifiedLevel = ag.OptionalString("verified_level");
  out.Version = ag.GetUint64("v", false).first;
  out.HostStorage = ag.OptionalInt("host_storage");
  out.ActualActors = ag.OptionalInt("actual_actors");
  out.PrivacyModeTS = ag.OptionalUnixTime("privacy_mode_ts");
  return std::optional<types::VerifiedName>(std::move(out));
}

}  // namespace kolvanic
