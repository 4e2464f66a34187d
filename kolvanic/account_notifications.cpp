// Account notifications: picture and about changes, the account's own sync
// items (devices, picture, privacy settings, block list), privacy tokens that
// contacts issue to this account, channel updates (as nodes and as JSON) and
// the app-state collections the server reports changed.
#include "kolvanic/server_notifications.h"

#include "kolvanic/errors.h"
#include "kolvanic/internals.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "platform/base/strings.h"
#include "platform/json/json.h"

namespace kolvanic {

using binary::Node;
using types::JID;

// Turns server notification nodes about the account, its contacts and its channels into typed
// events, stored tokens and follow-up fetches. Attributes are read through getters that collect
// errors, so a handler can read what it needs first and then decide whether to drop a child.
// Results leave through dispatch_, except for device lists, privacy settings, tokens and app
// state, which go to devices_, privacy_, the device's token store and fetchAppState_. Channel
// updates sent as JSON pass through parseMexUpdate first, which neither logs nor dispatches but
// leaves both to its caller.
void internal::ServerNotifications::HandlePicture(const Node& node) {
  auto ag = node.AttrGetter();
  const types::Time ts = ag.UnixTime("t");
  for (const Node& child : node.GetChildren()) {
    // A getter of its own for each child keeps a missing attribute in one from dropping the
    // others: after a set without an id the next child is still read.
    auto cag = child.AttrGetter();
    events::Picture evt;
    evt.Timestamp = ts;
    evt.JID = cag.JID("jid");
    evt.Author = cag.OptionalJIDOrEmpty("author");
    if (child.Tag == "delete") {
      // A removal needs no id, so PictureID stays empty and Remove marks the event.
      evt.Remove = true;
    } else if (child.Tag == "add" || child.Tag == "set") {
      evt.PictureID = cag.String("id");
    } else {
      continue;
    }
    if (auto err = cag.Error()) {
      log_->Debugf("Ignoring picture change notification with unexpected attributes: {}", err->Text());
      continue;
    }
    dispatch_(evt);
  }
}

// Treats each child as an independent item chosen by its tag. Sender and time belong to the
// notification, so they are read from node and not from the child.
void internal::ServerNotifications::HandleAccountSync(const platform::Context& ctx, const Node& node) {
  auto ag = node.AttrGetter();
  for (const Node& child : node.GetChildren()) {
    if (child.Tag == "devices") {
      devices_.HandleOwnDevicesNotification(node.AttrGetter().JID("from"), child);
    } else if (child.Tag == "picture") {
      events::Picture evt;
      // The picture is the account's own, so a jid on the child is not read. Without a stored ID
      // the event goes out with an empty JID.
      if (auto id = device_->ID()) evt.JID = id->ToNonAD();
      evt.Timestamp = node.AttrGetter().UnixTime("t");
      dispatch_(evt);
    } else if (child.Tag == "privacy") {
      privacy_.HandleNotification(ctx, child);
    } else if (child.Tag == "blocklist") {
      handleBlocklist(child);
    } else {
      log_->Debugf("Unhandled account sync item {}", child.Tag);
    }
  }
}

// Builds one event from the whole item and sends it even when it holds no changes, so listeners
// still get the new dhash. Children are judged by their jid and action, not by their tag; one
// lacking either is left out.
void internal::ServerNotifications::handleBlocklist(const Node& item) {
  auto ag = item.AttrGetter();
  events::Blocklist evt;
  evt.Action = ag.OptionalString("action");
  evt.DHash = ag.String("dhash");
  evt.PrevDHash = ag.OptionalString("prev_dhash");
  for (const Node& child : item.GetChildren()) {
    auto cag = child.AttrGetter();
    events::BlocklistChange change{cag.JID("jid"), cag.String("action")};
    if (auto err = cag.Error()) {
      log_->Warnf("Unexpected data in blocklist event child {}: {}", child.String(), err->Text());
      continue;
    }
    evt.Changes.push_back(std::move(change));
  }
  dispatch_(evt);
}

// Files each valid token under one address, worked out once for the whole notification. A problem
// inside the loop costs a single token, whereas a deleted session, missing tokens or a missing
// sender end the call.
void internal::ServerNotifications::HandlePrivacyToken(const platform::Context& ctx, const Node& node) {
  if (!device_->ID()) {
    log_->Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  const Node tokens = node.GetChildByTag("tokens");
  // GetChildByTag returns a node even when there is no such child, so the tag of the result has to
  // be checked.
  if (tokens.Tag != "tokens") {
    log_->Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  const JID sender = ag.JID("from").ToNonAD();
  const JID senderLID = ag.OptionalJIDOrEmpty("sender_lid").ToNonAD();
  // The LID in the notification takes precedence over the lookup: with from 5:3 and sender_lid
  // 51:2 the token is stored under 51@lid.
  const JID storage = !senderLID.IsEmpty() ? senderLID : storageLID_(ctx, sender);
  if (auto err = ag.Error()) {
    log_->Warnf("privacy_token notification didn't have a sender ({})", err->Text());
    return;
  }
  for (const Node& child : tokens.GetChildren()) {
    if (child.Tag != "token") {
      log_->Warnf("privacy_token notification contained unexpected <{}> tag", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    const std::string type = cag.String("type");
    if (type != "trusted_contact") {
      log_->Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    const auto token = contentText(child);
    if (!token) {
      log_->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const types::Time ts = cag.UnixTime("t");
    // This only warns: a token without t is still stored, with the zero time.
    if (auto err = cag.Error()) log_->Warnf("privacy_token notification is missing some fields: {}", err->Text());
    auto store = device_->PrivacyTokens();
    // One store call per token, so a rejected token does not hold back the next. Having no store
    // takes the same failure path and is logged.
    auto st = store ? store->PutPrivacyTokens(ctx, {store::PrivacyToken{storage, *token, ts, {}}})
                    : platform::Status(platform::Fail("no privacy token store"));
    if (!st) {
      log_->Errorf("Failed to save privacy token from {}: {}", storage.String(), st.error().Text());
    } else {
      log_->Debugf("Received privacy token from {} (ts: {})", storage.String(),
                  std::chrono::duration_cast<std::chrono::seconds>(ts.time_since_epoch()).count());
    }
  }
}

// Sends the content of the set child as the new about text, with sender and time from the
// notification. A set whose content gives no text yields a warning and no event.
void internal::ServerNotifications::HandleStatus(const Node& node) {
  auto [set, found] = node.GetOptionalChildByTag("set");
  if (!found) {
    log_->Debugf("Status notifcation did not contain child with tag 'set'");
    return;
  }
  const auto text = contentText(set);
  if (!text) {
    log_->Warnf("Set status notification has unexpected content ({})", binary::KindName(set.Content));
    return;
  }
  auto ag = node.AttrGetter();
  dispatch_(events::UserAbout{ag.JID("from"), *text, ag.UnixTime("t")});
}

void internal::ServerNotifications::HandleNewsletter(const Node& node) {
  auto ag = node.AttrGetter();
  events::NewsletterLiveUpdate evt;
  evt.JID = ag.JID("from");
  evt.Time = ag.UnixTime("t");
  // Without a live_updates child GetChildByTag hands back node itself, so messages placed directly
  // under the notification are read too. The event is sent even when no message is found.
  evt.Messages = ParseNewsletterMessages(node.GetChildByTag("live_updates"));
  dispatch_(evt);
}

std::vector<types::NewsletterMessage> internal::ServerNotifications::ParseNewsletterMessages(const Node& node) {
  std::vector<types::NewsletterMessage> out;
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "message") continue;
    auto ag = child.AttrGetter();
    types::NewsletterMessage msg;
    msg.MessageServerID = ag.Int("server_id");
    msg.MessageID = ag.String("id");
    msg.Type = ag.String("type");
    msg.Timestamp = ag.UnixTime("t");
    for (const Node& part : child.GetChildren()) {
      if (part.Tag == "plaintext") {
        // Content other than bytes is ignored.
        if (const auto* bytes = std::get_if<binary::Bytes>(&part.Content)) {
          // The message is attached only after it parsed. When decoding fails, the entry is still
          // returned with its other fields.
          auto message = std::make_shared<OXE2E::Message>();
          if (message->ParseFromString(bytes->data)) {
            msg.Message = std::move(message);
          } else {
            log_->Warnf("Failed to unmarshal newsletter message: {}", "invalid encoding");
          }
        }
      } else if (part.Tag == "reactions") {
        // A later reactions part replaces an earlier one. Within one part a repeated code keeps
        // its last count: + with 2 and then 5 ends as 5.
        msg.ReactionCounts.clear();
        for (const Node& reaction : part.GetChildren()) {
          auto rag = reaction.AttrGetter();
          msg.ReactionCounts[rag.String("code")] = rag.Int("count");
        }
      } else if (part.Tag == "views_count") {
        msg.ViewsCount = part.AttrGetter().Int("count");
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

namespace {

using platform::json::Field;
using platform::json::Raw;

struct mexUpdate {
  Raw Data;
  static auto JsonFields() { return std::tuple{Field("data", &mexUpdate::Data)}; }
};
// In the order in which the first present key wins.
struct mexData {
  Raw Join;
  Raw Leave;
  Raw MuteChange;
  Raw Timelock;
  static auto JsonFields() {
    return std::tuple{Field("xox2_notify_newsletter_on_join", &mexData::Join),
                      Field("xox2_notify_newsletter_on_leave", &mexData::Leave),
                      Field("xox2_notify_newsletter_on_mute_change", &mexData::MuteChange),
                      Field("xox2_notify_account_reachout_timelock", &mexData::Timelock)};
  }
};
// State and the metadata are kept as raw JSON and passed on as text, so their layout is not
// checked here. A null viewer_metadata arrives as empty text.
struct mexJoin {
  std::string ID;
  Raw State;
  Raw ThreadMeta;
  Raw ViewerMeta;
  static auto JsonFields() {
    return std::tuple{Field("id", &mexJoin::ID), Field("state", &mexJoin::State),
                      Field("thread_metadata", &mexJoin::ThreadMeta), Field("viewer_metadata", &mexJoin::ViewerMeta)};
  }
};
struct mexLeave {
  std::string ID;
  std::string Role;
  static auto JsonFields() { return std::tuple{Field("id", &mexLeave::ID), Field("role", &mexLeave::Role)}; }
};
struct mexMute {
  std::string ID;
  std::string Mute;
  static auto JsonFields() { return std::tuple{Field("id", &mexMute::ID), Field("mute", &mexMute::Mute)}; }
};
struct mexTimelock {
  std::string EnforcementType;
  bool IsActive = false;
  std::string TimeEnforcementEnds;
  static auto JsonFields() {
    return std::tuple{Field("enforcement_type", &mexTimelock::EnforcementType),
                      Field("is_active", &mexTimelock::IsActive),
                      Field("time_enforcement_ends", &mexTimelock::TimeEnforcementEnds)};
  }
};

// An address read from JSON; the empty address for an empty text.
platform::Result<JID> jsonJID(const std::string& text) {
  if (text.empty()) return JID{};
  return types::ParseJID(text);
}

}  // namespace

// Has three outcomes: an error for malformed input, an empty optional for valid JSON without a
// known update, or one event. Decoding goes from the envelope to data to the chosen payload, so
// wrongly typed fields under a key that is not chosen do not matter.
platform::Result<std::optional<events::Event>> parseMexUpdate(std::string_view json,
                                                              const types::MexNotificationData& mex) {
  mexUpdate update;
  if (auto st = platform::json::Unmarshal(json, update); !st) return platform::Fail(st.error());
  if (update.Data.empty()) return std::optional<events::Event>{};
  mexData data;
  if (auto st = platform::json::Unmarshal(update.Data.text, data); !st) return platform::Fail(st.error());
  // The checks run in a fixed order, whatever the order of the keys in the JSON: with leave listed
  // before join, the join is returned and the leave is dropped.
  if (!data.Join.empty()) {
    mexJoin join;
    if (auto st = platform::json::Unmarshal(data.Join.text, join); !st) return platform::Fail(st.error());
    auto id = jsonJID(join.ID);
    if (!id) return platform::Fail(id.error());
    events::NewsletterJoin evt;
    evt.ID = *id;
    evt.State = join.State.text;
    evt.ThreadMeta = join.ThreadMeta.text;
    evt.ViewerMeta = join.ViewerMeta.text;
    evt.Mex = mex;
    return std::optional<events::Event>(std::move(evt));
  }
  if (!data.Leave.empty()) {
    mexLeave leave;
    if (auto st = platform::json::Unmarshal(data.Leave.text, leave); !st) return platform::Fail(st.error());
    auto id = jsonJID(leave.ID);
    if (!id) return platform::Fail(id.error());
    return std::optional<events::Event>(events::NewsletterLeave{mex, *id, leave.Role});
  }
  if (!data.MuteChange.empty()) {
    mexMute mute;
    if (auto st = platform::json::Unmarshal(data.MuteChange.text, mute); !st) return platform::Fail(st.error());
    auto id = jsonJID(mute.ID);
    if (!id) return platform::Fail(id.error());
    return std::optional<events::Event>(events::NewsletterMuteChange{mex, *id, mute.Mute});
  }
  if (!data.Timelock.empty()) {
    mexTimelock lock;
    if (auto st = platform::json::Unmarshal(data.Timelock.text, lock); !st) return platform::Fail(st.error());
    events::NotifyAccountReachoutTimelock evt{mex, lock.EnforcementType, lock.IsActive, {}};
    // An absent end or "0" leaves the zero time, "1700086400" becomes that many seconds after the
    // epoch, and text such as "soon" fails the whole update.
    if (!lock.TimeEnforcementEnds.empty()) {
      const auto seconds = platform::ParseDecimalInt(lock.TimeEnforcementEnds);
      if (!seconds.ok()) return platform::Fail("invalid time_enforcement_ends");
      if (seconds.value != 0) evt.TimeEnforcementEnds = types::Time(std::chrono::seconds(seconds.value));
    }
    return std::optional<events::Event>(std::move(evt));
  }
  return std::optional<events::Event>{};
}

// Each update child is decoded by itself, so one that fails is logged and the next is still
// handled.
void internal::ServerNotifications::HandleMex(const Node& node) {
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "update") continue;
    const types::Time ts = node.AttrGetter().OptionalUnixTime("t");
    const std::string opName = child.AttrGetter().OptionalString("op_name");
    const auto json = contentText(child);
    if (!json) continue;
    auto evt = parseMexUpdate(*json, types::MexNotificationData{ts, opName});
    if (!evt) {
      log_->Errorf("Failed to unmarshal JSON in mex event: {}", evt.error().Text());
      continue;
    }
    // The result wraps an optional: empty means a valid update of no known kind, which passes
    // without a log record.
    if (*evt) dispatch_(**evt);
  }
}

// Fetches the reported collections one after the other. The version is only logged; fetchAppState_
// gets just the name.
void internal::ServerNotifications::HandleAppState(const platform::Context& ctx, const Node& node) {
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "collection") continue;
    auto ag = child.AttrGetter();
    const std::string name = ag.String("name");
    const uint64_t version = ag.Uint64("version");
    log_->Debugf("Got server sync notification that app state {} has updated to version {}", name, version);
    auto st = fetchAppState_(ctx, name);
    if (st) continue;
    // Without a connection the other collections cannot be fetched either.
    if (platform::As<DisconnectedError>(st.error()) || platform::Is(st.error(), ErrNotConnected)) {
      log_->Debugf("Failed to sync app state after notification: {}, not trying to sync other states",
                  st.error().Text());
      return;
    }
    // Any other failure is taken to concern this collection alone, so the loop goes on.
    log_->Errorf("Failed to sync app state after notification: {}", st.error().Text());
  }
}

}  // namespace kolvanic
