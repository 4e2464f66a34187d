// Group notifications ("w:gp2"): a created group is cached whole and becomes
// JoinedGroup; any other change becomes a GroupInfo event, and its joins and
// leaves are applied to the cached members.
#include "kolvanic/group_directory.h"
#include "kolvanic/internals.h"

namespace kolvanic {

using binary::Node;
using types::JID;

namespace {

// The group a link or unlink child names.
platform::Result<types::GroupLinkTarget> linkTarget(const Node& child, std::string_view in, std::string_view wrap) {
  // `in` names the enclosing element in the error for a missing "group" child, while `wrap` is the
  // message put around a failure to parse that child.
  auto [group, found] = child.GetOptionalChildByTag("group");
  if (!found) return platform::Fail(ElementMissingError("group", in));
  auto target = parseGroupLinkTargetNode(group);
  if (!target) return platform::Fail(platform::Error::Wrap(target.error(), wrap));
  return target;
}

}  // namespace

// Gives the members in document order, with the LID pairs their attributes teach. A child that is
// not a participant, or whose "jid" is absent or not held as a JID, is skipped without failing the
// list.
std::pair<std::vector<JID>, std::vector<store::LIDMapping>> parseParticipantList(const Node& node) {
  std::vector<JID> members;
  std::vector<store::LIDMapping> pairs;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "participant") continue;
    auto it = child.Attrs.find("jid");
    if (it == child.Attrs.end()) continue;
    auto* jid = std::get_if<JID>(&it->second);
    if (jid == nullptr) continue;
    members.push_back(*jid);
    auto ag = child.AttrGetter();
    // A pair is always {LID, phone number}, whichever of the two the member is listed under: a LID
    // member with a "phone_number" gives {jid, pn}, a phone-number member with a "lid" gives {lid,
    // jid}. A member on another server, or without the second address, is still listed but gives
    // no pair.
    if (jid->Server == types::HiddenUserServer) {
      if (JID pn = ag.OptionalJIDOrEmpty("phone_number"); !pn.IsEmpty()) pairs.push_back({*jid, pn});
    } else if (jid->Server == types::DefaultUserServer) {
      if (JID lid = ag.OptionalJIDOrEmpty("lid"); !lid.IsEmpty()) pairs.push_back({lid, *jid});
    }
  }
  return {std::move(members), std::move(pairs)};
}

platform::Result<types::GroupLinkTarget> parseGroupLinkTargetNode(const Node& node) {
  auto ag = node.AttrGetter();
  types::GroupLinkTarget target;
  target.JID = ag.OptionalJIDOrEmpty("jid");
  // "id" is read only when "jid" gave nothing, so it is required only then. If both are missing,
  // the getter keeps the error and the check before the return reports it.
  if (target.JID.IsEmpty()) target.JID = types::NewJID(ag.String("id"), std::string(types::GroupServer));
  target.Name = ag.OptionalString("subject");
  target.NameSetAt = ag.OptionalUnixTime("s_t");
  target.IsDefaultSubGroup = node.GetOptionalChildByTag("default_sub_group").second;
  if (auto err = ag.Error()) return platform::Fail(*err);
  return target;
}

// Besides parsing, this updates the member cache, so calling it has an effect even if the event is
// thrown away. A "create" with siblings is not taken as a new group: it goes to parseGroupChange,
// which files it under UnknownChanges.
platform::Result<GroupNotification> internal::GroupDirectory::ParseNotification(const Node& node) {
  const auto children = node.GetChildren();
  if (children.size() == 1 && children.front().Tag == "create") return parseGroupCreate(node, children.front());
  // The base is fetched anew for each change, so a changed client option applies from the next
  // notification on.
  auto change = parseGroupChange(node, inviteLinkBase_());
  if (!change) return platform::Fail(change.error());
  // Runs only once every child has parsed, so a notification that fails halfway leaves the cached
  // members as they were. It must also come before the event is moved out below.
  cache_.ApplyMembership(change->first.JID, change->first.Join, change->first.Leave);
  return GroupNotification{events::Event{std::move(change->first)}, std::move(change->second), {}};
}

// Only a parse failure costs the caller the event. By the time the stores are written the cache is
// already updated, so a store error is logged and the event is still returned.
std::optional<events::Event> internal::GroupDirectory::HandleNotification(const platform::Context& ctx,
                                                                          const Node& node) {
  auto parsed = ParseNotification(node);
  if (!parsed) {
    log_->Errorf("Failed to parse group notification: {}", parsed.error().Text());
    return std::nullopt;
  }
  // Both a missing device and a device without this store end up as null here and skip the write.
  if (auto lids = device_ ? device_->LIDs() : nullptr) {
    if (auto st = lids->PutManyLIDMappings(ctx, parsed->LIDPairs); !st) {
      log_->Errorf("Failed to store LID mappings from group notification: {}", st.error().Text());
    }
  }
  if (auto contacts = device_ ? device_->Contacts() : nullptr) {
    if (auto st = contacts->PutManyRedactedPhones(ctx, parsed->RedactedPhones); !st) {
      log_->Warnf("Failed to store redacted phones from group notification: {}", st.error().Text());
    }
  }
  return std::move(parsed->Event);
}

platform::Result<GroupNotification> internal::GroupDirectory::parseGroupCreate(const Node& node, const Node& create) {
  auto [groupNode, found] = create.GetOptionalChildByTag("group");
  if (!found) return platform::Fail("group create notification didn't contain group info");
  events::JoinedGroup evt;
  auto cag = create.AttrGetter();
  evt.Reason = cag.OptionalString("reason");
  evt.CreateKey = cag.OptionalString("key");
  evt.Type = cag.OptionalString("type");
  auto ag = node.AttrGetter();
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Notify = ag.OptionalString("notify");
  auto [info, err] = parseGroupNode(groupNode, *log_);
  if (err) return platform::Fail(platform::Error::Wrap(*err, "failed to parse group info in create notification: %w"));
  // The mode on the notification itself is a fallback, used only when the group node names none.
  if (info.AddressingMode.empty()) info.AddressingMode = ag.OptionalString("addressing_mode");
  // Assigns just the GroupInfo base of the event, so the fields JoinedGroup adds itself keep what
  // was read above. It has to precede the next two lines, which take the members and the group's
  // JID from the event.
  static_cast<types::GroupInfo&>(evt) = std::move(info);
  auto members = groupMembers(evt);
  cache_.Put(evt.JID, std::move(members.Entry));
  return GroupNotification{events::Event{std::move(evt)}, std::move(members.LIDPairs), std::move(members.RedactedPhones)};
}

// Folds all children of one notification into a single event. One child that fails to parse fails
// the whole notification, so callers never see a partly filled event.
platform::Result<std::pair<events::GroupInfo, std::vector<store::LIDMapping>>> parseGroupChange(
    const Node& node, std::string_view inviteLinkBase) {
  events::GroupInfo evt;
  auto ag = node.AttrGetter();
  evt.JID = ag.JID("from");
  evt.Notify = ag.OptionalString("notify");
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Timestamp = ag.UnixTime("t");
  // Checked before the children because the description branch reuses the timestamp and sender
  // read here.
  if (auto err = ag.Error()) {
    return platform::Fail(platform::Error::Wrap(*err, "group change doesn't contain required attributes: %w"));
  }
  std::vector<store::LIDMapping> pairs;
  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    // These four tags share the participant version ids, which are read here once; the branches
    // below then read the list itself.
    if (tag == "add" || tag == "remove" || tag == "promote" || tag == "demote") {
      evt.PrevParticipantVersionID = cag.OptionalString("prev_v_id");
      evt.ParticipantVersionID = cag.OptionalString("v_id");
    }
    if (tag == "add") {
      evt.JoinReason = cag.OptionalString("reason");
      std::tie(evt.Join, pairs) = parseParticipantList(child);
    } else if (tag == "remove") {
      std::tie(evt.Leave, pairs) = parseParticipantList(child);
    } else if (tag == "promote") {
      std::tie(evt.Promote, pairs) = parseParticipantList(child);
    } else if (tag == "demote") {
      std::tie(evt.Demote, pairs) = parseParticipantList(child);
    } else if (tag == "locked") {
      evt.Locked = types::GroupLocked{true};
    } else if (tag == "unlocked") {
      evt.Locked = types::GroupLocked{false};
    } else if (tag == "delete") {
      evt.Delete = types::GroupDelete{true, cag.OptionalString("reason")};
    } else if (tag == "subject") {
      types::GroupName name;
      name.Name = cag.String("subject");
      name.NameSetAt = cag.UnixTime("s_t");
      name.NameSetBy = cag.OptionalJIDOrEmpty("s_o");
      name.NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn");
      evt.Name = std::move(name);
    } else if (tag == "description") {
      types::GroupTopic topic;
      // A deleted description needs no body and leaves the text empty. Otherwise a body with
      // readable text is required, and its absence fails the notification. The "id" is required in
      // both cases.
      if (child.GetOptionalChildByTag("delete").second) {
        topic.TopicDeleted = true;
      } else {
        auto [body, found] = child.GetOptionalChildByTag("body");
        auto text = found ? contentText(body) : std::nullopt;
        if (!text) {
          return platform::Fail("group change description has unexpected body: " + (found ? body.String() : "<nil>"));
        }
        topic.Topic = std::move(*text);
      }
      topic.TopicID = cag.String("id");
      // Time and author come from the notification, unlike a subject, which carries its own "s_t"
      // and "s_o". Without a "participant" the author is the empty JID.
      topic.TopicSetAt = evt.Timestamp;
      topic.TopicSetBy = evt.Sender.value_or(JID{});
      evt.Topic = std::move(topic);
    } else if (tag == "announcement") {
      evt.Announce = types::GroupAnnounce{true, cag.String("v_id")};
    } else if (tag == "not_announcement") {
      evt.Announce = types::GroupAnnounce{false, cag.String("v_id")};
    } else if (tag == "invite") {
      // Plain concatenation with no separator added: code "abc" directly follows the last
      // character of the base, so the base must bring its own trailing slash.
      evt.NewInviteLink = std::string(inviteLinkBase) + cag.String("code");
    } else if (tag == "ephemeral") {
      evt.Ephemeral = types::GroupEphemeral{true, static_cast<uint32_t>(cag.Uint64("expiration"))};
    } else if (tag == "not_ephemeral") {
      evt.Ephemeral = types::GroupEphemeral{false, 0};
    } else if (tag == "link") {
      types::GroupLinkChange link;
      link.Type = cag.String("link_type");
      auto target = linkTarget(child, "group link", "failed to parse group link node in group change: %w");
      if (!target) return platform::Fail(target.error());
      link.Group = std::move(*target);
      evt.Link = std::move(link);
    } else if (tag == "unlink") {
      types::GroupLinkChange unlink;
      unlink.Type = cag.String("unlink_type");
      unlink.UnlinkReason = cag.String("unlink_reason");
      auto target = linkTarget(child, "group unlink", "failed to parse group unlink node in group change: %w");
      if (!target) return platform::Fail(target.error());
      unlink.Group = std::move(*target);
      evt.Unlink = std::move(unlink);
    } else if (tag == "membership_approval_mode") {
      evt.MembershipApprovalMode = types::GroupMembershipApprovalMode{true};
    } else if (tag == "suspended") {
      evt.Suspended = true;
    } else if (tag == "unsuspended") {
      evt.Unsuspended = true;
    } else {
      // An unfamiliar tag is no error: the child is kept whole for the event's receiver, and the
      // other children are still parsed.
      evt.UnknownChanges.push_back(child);
    }
    // The getter remembers a failed required read, so the branches above need no checks of their
    // own. An "invite" without "code", for example, builds a link first and is then rejected here,
    // before the event can leave the function.
    if (auto err = cag.Error()) {
      return platform::Fail(
          platform::Error::Wrap(*err, "group change " + formatLiteral(tag) + " element doesn't contain required attributes: %w"));
    }
  }
  return std::pair{std::move(evt), std::move(pairs)};
}

}  // namespace kolvanic
