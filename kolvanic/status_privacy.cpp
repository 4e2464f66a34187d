// Status privacy and the recipients of a status update: the server's lists,
// the contacts they select, and the account itself, which always receives
// its own status.
#include "kolvanic/status_privacy.h"

#include <set>
#include <utility>

#include "kolvanic/errors.h"
#include "kolvanic/internals.h"
#include "kolvanic/status_broadcasts.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using platform::Result;
using types::JID;
using types::StatusPrivacy;

const Error ErrNonStatusBroadcast = Error::Sentinel("sending to non-status broadcast lists is not yet supported");

std::vector<StatusPrivacy> DefaultStatusPrivacy() { return {StatusPrivacy{"contacts", {}, true}}; }

// Attribute errors are collected across all lists and reported together at the end, so one bad
// list discards the good ones as well.
Result<std::vector<StatusPrivacy>> parseStatusPrivacy(const Node& answer) {
  auto [privacy, found] = answer.GetOptionalChildByTag("privacy");
  // An empty node has no "list" children, so an answer without the child ends at the default list.
  if (!found) privacy = Node{};
  std::vector<StatusPrivacy> lists;
  std::vector<Error> errs;
  for (const Node& list : privacy.GetChildrenByTag("list")) {
    auto ag = list.AttrGetter();
    StatusPrivacy entry;
    entry.IsDefault = ag.OptionalBool("default");
    entry.Type = ag.String("type");
    for (const Node& user : list.GetChildrenByTag("user")) {
      auto uag = user.AttrGetter();
      auto jid = uag.OptionalJID("jid");
      // Each user has its own attribute getter whose errors are never added to errs; a bad address
      // therefore costs that user only, not the answer.
      if (jid && uag.OK()) entry.List.push_back(*jid);
    }
    const bool isDefault = entry.IsDefault;
    lists.push_back(std::move(entry));
    // An exchange, not a rotation: whitelist, contacts, blacklist (default) becomes blacklist,
    // contacts, whitelist. If several lists are marked, the last of them ends up in front.
    if (isDefault) std::swap(lists.front(), lists.back());
    errs.insert(errs.end(), ag.Errors().begin(), ag.Errors().end());
  }
  if (!errs.empty()) return Fail(binary::ErrorList(errs));
  if (lists.empty()) return DefaultStatusPrivacy();
  return lists;
}

// A successful result holds at least one list, which Recipients relies on when it takes the front.
Result<std::vector<StatusPrivacy>> internal::StatusBroadcasts::GetStatusPrivacy(const platform::Context& ctx) {
  IQRequest q;
  q.Namespace = "status";
  q.Type = "get";
  q.To = types::ServiceJID;
  q.Content = std::vector<Node>{Node{"privacy", {}, {}}};
  auto answer = query_(ctx, std::move(q));
  if (!answer) {
    // An account that never set status privacy has none on the server.
    if (IsIQError(answer.error(), ErrIQItemNotFound)) return DefaultStatusPrivacy();
    return Fail(answer.error());
  }
  return parseStatusPrivacy(*answer);
}

Result<std::vector<JID>> internal::StatusBroadcasts::Recipients(const platform::Context& ctx) {
  auto lists = GetStatusPrivacy(ctx);
  if (!lists) return Fail(Error::Wrap(lists.error(), "failed to get status privacy: %w"));
  const StatusPrivacy& inUse = lists->front();
  // Returned before the contacts are read, so a whitelist may name users who are not contacts.
  if (inUse.Type == "whitelist") return inUse.List;

  auto contacts = device_->Contacts()->GetAllContacts(ctx);
  if (!contacts) return Fail(Error::Wrap(contacts.error(), "failed to get contact list from db: %w"));
  std::set<JID> excluded;
  // Users of any other list type are ignored: "contacts" listing 10 still selects 10.
  if (inUse.Type == "blacklist") excluded.insert(inUse.List.begin(), inUse.List.end());
  std::vector<JID> recipients;
  for (const auto& [jid, info] : *contacts) {
    if (!info.FullName.empty() && !excluded.contains(jid)) recipients.push_back(jid);
  }
  return recipients;
}

Result<std::vector<JID>> internal::StatusBroadcasts::ListParticipants(const platform::Context& ctx, const JID& jid) {
  // The whole address is compared, so user "status" with a non-zero device part is refused too.
  if (jid != types::StatusBroadcastListJID) return Fail(ErrNonStatusBroadcast);
  auto recipients = Recipients(ctx);
  if (!recipients) return Fail(recipients.error());
  // A missing ID becomes the empty address, whose empty server the next line catches.
  const JID own = device_->ID().value_or(JID{}).ToNonAD();
  if (own.Server.empty()) return Fail(ErrNoDeviceJID);
  bool hasOwn = false;
  // Only the user part is compared, so the account listed under another server is not added twice.
  for (const auto& r : *recipients) hasOwn = hasOwn || r.User == own.User;
  if (!hasOwn) recipients->push_back(own);
  return recipients;
}

}  // namespace kolvanic
