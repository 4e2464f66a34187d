// Groups: the group-info query and its parser, and the entries of the
// group cache, which holds the members a group send encrypts for.
#include "kolvanic/errors.h"
#include "kolvanic/group_directory.h"
#include "kolvanic/internals.h"

namespace kolvanic {

using binary::Node;
using types::JID;

namespace {

// fetchGroupInfo never returns these two alone: each comes joined with the IQ error that caused
// it, so a caller can match either.
const platform::Error ErrGroupNotFound = platform::Error::Sentinel("that group does not exist");
const platform::Error ErrNotInGroup = platform::Error::Sentinel("you're not participating in that group");

// An IQ error told as the human error: matches both, reads as the human one.
platform::Error wrappedIQError(const platform::Error& human, const platform::Error& iq) {
  // One "%w" stands for two errors, so the text comes from human, the first of them, while iq adds
  // no words and is still found by IsIQError.
  return platform::Error::WrapAll({human, iq}, "%w");
}

}  // namespace

// Breaks up every "%w", the mark an error format uses for a wrapped error, so that "subject%w"
// becomes "subject%_w". The search resumes two characters on, at the "w" just moved, and so never
// meets the same mark twice.
std::string formatLiteral(std::string text) {
  for (size_t at = text.find("%w"); at != std::string::npos; at = text.find("%w", at + 2)) text.replace(at, 2, "%_w");
  return text;
}

// Text may arrive as bytes or as a string, and both are taken. Other content, such as a child
// list, gives nullopt, which a caller can tell from text that is present but empty.
std::optional<std::string> contentText(const Node& n) {
  if (auto* b = std::get_if<binary::Bytes>(&n.Content)) return b->data;
  if (auto* s = std::get_if<std::string>(&n.Content)) return *s;
  return std::nullopt;
}

// Errors collect in the caller's `ag`, not in the result: a child without "jid" still gives a
// participant, with an empty JID, and parseGroupNode logs the error afterwards.
types::GroupParticipant parseParticipant(binary::AttrUtility& ag, const Node& child) {
  types::GroupParticipant p;
  const std::string type = ag.OptionalString("type");
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.JID = ag.JID("jid");
  p.DisplayName = ag.OptionalString("display_name");
  // The server of "jid" decides which of the two addresses it is, and the other one is read from
  // its own attribute. On a third kind of server both stay empty, even when the attributes are
  // there.
  if (p.JID.Server == types::HiddenUserServer) {
    p.PhoneNumber = ag.OptionalJIDOrEmpty("phone_number");
    p.LID = p.JID;
  } else if (p.JID.Server == types::DefaultUserServer) {
    p.LID = ag.OptionalJIDOrEmpty("lid");
    p.PhoneNumber = p.JID;
  }
  p.Error = ag.OptionalInt("error");
  // An add_request is looked for only beside a nonzero error; without one the child is ignored.
  if (p.Error != 0) {
    if (auto [request, found] = child.GetOptionalChildByTag("add_request"); found) {
      auto rag = request.AttrGetter();
      p.AddRequest = types::GroupParticipantAddRequest{rag.String("code"), rag.UnixTime("expiration")};
    }
  }
  return p;
}

// Only errors of the group's own attributes, such as a missing "id", reach the caller. Each child
// has its own reader, whose errors are logged, so one bad participant does not cost the whole
// group.
std::pair<types::GroupInfo, std::optional<platform::Error>> parseGroupNode(const Node& node, const util::log::Logger& log) {
  types::GroupInfo g;
  auto ag = node.AttrGetter();
  g.JID = types::NewJID(ag.String("id"), std::string(types::GroupServer));
  g.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  g.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  g.Name = ag.OptionalString("subject");
  g.NameSetAt = ag.OptionalUnixTime("s_t");
  g.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  g.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  g.GroupCreated = ag.OptionalUnixTime("creation");
  g.CreatorCountryCode = ag.OptionalString("creator_country_code");
  g.AnnounceVersionID = ag.OptionalString("a_v_id");
  g.ParticipantVersionID = ag.OptionalString("p_v_id");
  g.ParticipantCount = ag.OptionalInt("size");
  g.AddressingMode = ag.OptionalString("addressing_mode");

  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "participant") {
      g.Participants.push_back(parseParticipant(cag, child));
    } else if (tag == "description") {
      // Without a body the description sets nothing, not even its id. With a body but no id the
      // topic is kept and the missing id is logged.
      if (auto [body, found] = child.GetOptionalChildByTag("body"); found) {
        g.Topic = contentText(body).value_or("");
        g.TopicID = cag.String("id");
        g.TopicSetBy = cag.OptionalJIDOrEmpty("participant");
        g.TopicSetByPN = cag.OptionalJIDOrEmpty("participant_pn");
        g.TopicSetAt = cag.UnixTime("t");
      }
    } else if (tag == "announcement") {
      g.IsAnnounce = true;
    } else if (tag == "locked") {
      g.IsLocked = true;
    } else if (tag == "ephemeral") {
      g.IsEphemeral = true;
      // The cast keeps the low 32 bits: 4294967297 gives 1.
      g.DisappearingTimer = static_cast<uint32_t>(cag.Uint64("expiration"));
    } else if (tag == "incognito") {
      g.IsIncognito = true;
    } else if (tag == "parent") {
      g.IsParent = true;
      g.DefaultMembershipApprovalMode = cag.OptionalString("default_membership_approval_mode");
    } else if (tag == "linked_parent") {
      g.LinkedParentJID = cag.JID("jid");
    } else if (tag == "default_sub_group") {
      g.IsDefaultSubGroup = true;
    } else if (tag == "membership_approval_mode") {
      g.IsJoinApprovalRequired = true;
    } else if (tag == "suspended") {
      g.Suspended = true;
    } else if (tag == "member_add_mode") {
      g.MemberAddMode = contentText(child).value_or("");
    } else {
      log.Debugf("Unknown element in group node {}: {}", g.JID.String(), child.String());
    }
    if (!cag.OK()) {
      log.Warnf("Possibly failed to parse {} element in group node: {}", tag, cag.Error()->Text());
    }
  }
  return {std::move(g), ag.Error()};
}

// Works on the parsed info alone and stores nothing; putting Entry in the cache and the two lists
// in the device's stores is left to the caller.
GroupMembers groupMembers(const types::GroupInfo& info) {
  auto entry = std::make_shared<groupMetaCache>();
  entry->AddressingMode = info.AddressingMode;
  entry->CommunityAnnouncementGroup = info.IsAnnounce && info.IsDefaultSubGroup;
  GroupMembers members;
  for (const auto& p : info.Participants) {
    // A participant listed without an address is no device owner a send could encrypt for.
    if (!p.JID.IsEmpty()) entry->Members.push_back(p.JID);
    // A mapping needs both sides, so a participant known by one address alone teaches none, though
    // it is still a member.
    if (!p.PhoneNumber.IsEmpty() && !p.LID.IsEmpty()) members.LIDPairs.push_back({p.LID, p.PhoneNumber});
    if (!p.DisplayName.empty() && !p.LID.IsEmpty()) members.RedactedPhones.push_back({p.LID, p.DisplayName});
  }
  members.Entry = std::move(entry);
  return members;
}

platform::Result<Node> internal::GroupDirectory::sendGroupIQ(const platform::Context& ctx, std::string_view type,
                                                            const JID& to, Node content) {
  IQRequest iq;
  iq.Namespace = "w:g2";
  iq.Type = std::string(type);
  iq.To = to;
  iq.Content = std::vector<Node>{std::move(content)};
  return query_(ctx, std::move(iq));
}

// Queries the service, parses the answer and stores the learned addresses, but leaves the cache to
// its two callers. A failure to store is only logged, since the group's data is good without it.
platform::Result<std::pair<types::GroupInfo, GroupMetaPtr>> internal::GroupDirectory::fetchGroupInfo(
    const platform::Context& ctx, const JID& group) {
  auto answer = sendGroupIQ(ctx, "get", group, Node{"query", {{"request", std::string("interactive")}}, {}});
  if (!answer) {
    if (IsIQError(answer.error(), ErrIQItemNotFound)) return platform::Fail(wrappedIQError(ErrGroupNotFound, answer.error()));
    if (IsIQError(answer.error(), ErrIQForbidden)) return platform::Fail(wrappedIQError(ErrNotInGroup, answer.error()));
    return platform::Fail(answer.error());
  }
  auto [groupNode, found] = answer->GetOptionalChildByTag("group");
  if (!found) return platform::Fail(ElementMissingError("groups", "response to group info query"));
  auto [info, err] = parseGroupNode(groupNode, *log_);
  if (err) return platform::Fail(*err);
  auto members = groupMembers(info);
  // Without a device, or with one that lacks this store, the step is skipped.
  if (auto lids = device_ ? device_->LIDs() : nullptr) {
    if (auto st = lids->PutManyLIDMappings(ctx, members.LIDPairs); !st) {
      log_->Warnf("Failed to store LID mappings for members of {}: {}", info.JID.String(), st.error().Text());
    }
  }
  if (auto contacts = device_ ? device_->Contacts() : nullptr) {
    if (auto st = contacts->PutManyRedactedPhones(ctx, members.RedactedPhones); !st) {
      log_->Warnf("Failed to store redacted phones for members of {}: {}", info.JID.String(), st.error().Text());
    }
  }
  return std::pair{std::move(info), std::move(members.Entry)};
}

// Asks the service every time and replaces the cached entry with what came. On failure it returns
// before Put, so the cache keeps what it had.
platform::Result<types::GroupInfo> internal::GroupDirectory::GetGroupInfo(const platform::Context& ctx,
                                                                          const JID& group) {
  auto fetched = fetchGroupInfo(ctx, group);
  if (!fetched) return platform::Fail(fetched.error());
  // The key is the id in the answer, not `group`. It has to be read here, before the next line
  // moves the info out.
  cache_.Put(fetched->first.JID, std::move(fetched->second));
  return std::move(fetched->first);
}

platform::Result<GroupMetaPtr> internal::GroupDirectory::CachedMembers(const platform::Context& ctx,
                                                                       const JID& group) {
  // The loader runs when the cache has no entry. It holds ctx and group by reference, so it must
  // not outlive this call.
  return cache_.Get(group, [&]() -> platform::Result<std::pair<JID, GroupMetaPtr>> {
    auto fetched = fetchGroupInfo(ctx, group);
    if (!fetched) return platform::Fail(fetched.error());
    return std::pair{fetched->first.JID, std::move(fetched->second)};
  });
}

}  // namespace kolvanic
