// The full lookup of users (verified business name, status text, picture ID,
// devices and LID) with the LID pairs it learns.
#include "kolvanic/user_lookups.h"

#include "kolvanic/devices.h"

namespace kolvanic {

using binary::Node;
using types::JID;

// Reads one user node into a UserInfo. Details that are missing or of an unexpected type leave
// their field at its default. A verified name that fails to parse goes out through
// verifiedNameError instead of ending the parse, so the status, picture, devices and LID are still
// read.
types::UserInfo parseUserInfo(const JID& user, const Node& child, std::optional<platform::Error>& verifiedNameError) {
  types::UserInfo info;
  auto verified = parseVerifiedName(child.GetChildByTag("business"));
  if (!verified) {
    verifiedNameError = verified.error();
  } else {
    info.VerifiedName = std::move(*verified);
  }
  const Node status = child.GetChildByTag("status");
  if (const auto* text = std::get_if<binary::Bytes>(&status.Content)) {
    info.Status = text->data;
  }
  const Node picture = child.GetChildByTag("picture");
  if (auto id = picture.Attrs.find("id"); id != picture.Attrs.end()) {
    if (const auto* text = std::get_if<std::string>(&id->second)) info.PictureID = *text;
  }
  // The user's address goes along because the list carries only device IDs: IDs 0 and 3 of user 1
  // become that user's plain address and its device 3.
  info.Devices = parseDeviceList(user, child.GetChildByTag("devices"));
  const Node lid = child.GetChildByTag("lid");
  if (auto val = lid.Attrs.find("val"); val != lid.Attrs.end()) {
    if (const auto* address = std::get_if<JID>(&val->second)) info.LID = *address;
  }
  return info;
}

platform::Result<std::map<JID, types::UserInfo>> internal::UserLookups::GetUserInfo(const platform::Context& ctx,
                                                                                    const std::vector<JID>& users) {
  // Each node asks for one detail that parseUserInfo reads back under the same tag, so the two
  // must change together.
  std::vector<Node> query{
      Node{"business", {}, std::vector<Node>{Node{"verified_name", {}, {}}}},
      Node{"status", {}, {}},
      Node{"picture", {}, {}},
      Node{"devices", {{"version", std::string("2")}}, {}},
      Node{"lid", {}, {}},
  };
  UsyncExtras extras;
  extras.WithPrivacyTokens = true;
  auto list = devices_.Usync(ctx, users, "full", "background", std::move(query), {extras});
  if (!list) return platform::Fail(list.error());
  std::map<JID, types::UserInfo> result;
  std::vector<store::LIDMapping> pairs;
  for (const auto& child : list->GetChildren()) {
    if (child.Tag != "user") continue;
    auto attr = child.Attrs.find("jid");
    // get_if also gives null when the attribute holds something other than a JID; such a node is
    // skipped, as there is no key to file it under.
    const JID* user = attr == child.Attrs.end() ? nullptr : std::get_if<JID>(&attr->second);
    if (!user) continue;
    std::optional<platform::Error> verifiedNameError;
    types::UserInfo info = parseUserInfo(*user, child, verifiedNameError);
    if (verifiedNameError) {
      log_->Warnf("Failed to parse {}'s verified name details: {}", user->String(), verifiedNameError->Text());
    }
    if (!info.LID.IsEmpty()) pairs.push_back({info.LID, *user});
    if (info.VerifiedName) {
      // Must run before info is moved into the result below, since it reads the LID and name from
      // it.
      names_.UpdateBusinessName(ctx, *user, info.LID, std::nullopt, info.VerifiedName->Details.VerifiedName);
    }
    result[*user] = std::move(info);
  }
  auto lids = device_ ? device_->LIDs() : nullptr;
  // A missing device, a missing LID store and a failed write all end in the same log line; the
  // answer is returned regardless. The call is made even when no pairs were learnt.
  if (auto st = lids ? lids->PutManyLIDMappings(ctx, pairs) : platform::Status(platform::Fail("no LID store")); !st) {
    log_->Errorf("Failed to place LID mappings from USync call");
  }
  return result;
}

}  // namespace kolvanic
