// App-state mutations turned into the client's local state (chat settings,
// contact names, the push name, message secrets, the NCT salt) and into the
// typed events of the application's handlers.
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "kolvanic/appstate/errors.h"
#include "kolvanic/appstate/keys.h"
#include "kolvanic/appstate/processor.h"
#include "kolvanic/appstate_sync.h"
#include "kolvanic/internals.h"
#include "kolvanic/proto/oxServerSync/OXWebProtobufsServerSync.pb.h"
#include "kolvanic/proto/oxSyncAction/OXWebProtobufSyncAction.pb.h"

namespace kolvanic {

using types::JID;
namespace plog = platform::log;
namespace sa = OXWebProtobufSyncAction;

namespace {

// Milliseconds since 1970 as a point in time, held within the clock's range.
types::Time timeFromMillis(int64_t ms) {
  using std::chrono::milliseconds;
  // These are the clock's limits counted in whole milliseconds. duration_cast drops the fraction
  // towards zero, so both values lie within what the clock's own duration can hold.
  constexpr int64_t kMax = std::chrono::duration_cast<milliseconds>(types::Time::duration::max()).count();
  constexpr int64_t kMin = std::chrono::duration_cast<milliseconds>(types::Time::duration::min()).count();
  // Without the clamp, a very large or very negative ms would overflow when converted to the
  // clock's finer ticks. The margin of one millisecond keeps the result off the exact limits. An
  // ms of 0, which an unset protobuf field reads as, gives the epoch itself.
  return types::Time(milliseconds(std::clamp(ms, kMin + 1, kMax - 1)));
}

// A copy of an action the event keeps; none when the mutation has none.
template <class A>
std::shared_ptr<const A> keep(bool present, const A& action) {
  // Protobuf getters return a default message for an unset field, so the caller passes the has_
  // flag separately: null tells a handler that the action was absent, not merely empty. The copy
  // lets the event outlive the mutation.
  return present ? std::make_shared<const A>(action) : nullptr;
}

// Text that does not parse gives the default JID instead of an error, so one odd index does not
// stop the rest of a step.
JID parseJIDOrEmpty(std::string_view text) {
  auto jid = types::ParseJID(text);
  return jid ? *jid : JID{};
}

}  // namespace

// Splits a snapshot for one bulk write: contact mutations become store entries, the others are
// passed on as pointers. The pointers refer to elements of `mutations`, which must therefore
// outlive the result and stay unchanged.
std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>>
internal::AppStateSync::filterContacts(const std::vector<appstate::Mutation>& mutations) {
  std::vector<const appstate::Mutation*> rest;
  std::vector<store::ContactEntry> contacts;
  rest.reserve(mutations.size());
  for (const auto& m : mutations) {
    // The JID is the second index part, so a "contact" index with one part only goes to the rest
    // and is handled by dispatchAppState.
    if (m.Index.size() >= 2 && m.Index[0] == "contact") {
      const auto& action = m.Action.contactaction();
      contacts.push_back({parseJIDOrEmpty(m.Index[1]), action.firstname(), action.fullname()});
    } else {
      rest.push_back(&m);
    }
  }
  return {std::move(rest), std::move(contacts)};
}

// Applies one step's mutations to the stores and appends their events to `out`. A null `out` drops
// the events only; the store writes still happen. The one failure returned is that of the bulk
// contact write, since dispatchAppState logs its own store errors and carries on.
platform::Status internal::AppStateSync::collectEventsToDispatch(const platform::Context& ctx, const std::string& name,
                                                                 const std::vector<appstate::Mutation>& mutations,
                                                                 bool fullSync, std::vector<events::Event>* out) {
  std::vector<const appstate::Mutation*> remaining;
  // The bulk path makes no events for the contacts it takes out, so it is used only when a full
  // sync is not meant to emit any. In the other cases each contact goes through dispatchAppState
  // and is written singly.
  if (name == appstate::OXPatchCriticalUnblockLow && fullSync && !settings_().EmitEventsOnFullSync) {
    auto [rest, contacts] = filterContacts(mutations);
    log_->Debugf("Mass inserting app state snapshot with {} contacts into the store", contacts.size());
    auto store = device_->Contacts();
    // A missing contact store fails the whole step here, whereas the single write in
    // dispatchAppState just skips it.
    platform::Status st =
        store ? store->PutAllContactNames(ctx, contacts) : platform::Status(platform::Fail("no contact store"));
    if (!st) return platform::Fail("failed to update contact store with data from snapshot: " + st.error().Text());
    remaining = std::move(rest);
  } else {
    remaining.reserve(mutations.size());
    for (const auto& m : mutations) remaining.push_back(&m);
  }
  for (const appstate::Mutation* m : remaining) {
    // A SET gives the raw AppState event first and then, if its kind has one, the typed event. A
    // SET of an unknown kind thus still reaches handlers as AppState, while a REMOVE gives no raw
    // event.
    if (out && m->Operation == OXWebProtobufsServerSync::SyncdMutation::SET) {
      out->push_back(events::AppState{m->Index, std::make_shared<const sa::SyncActionValue>(m->Action)});
    }
    // Called even when `out` is null, because this call also updates the stores.
    auto evt = dispatchAppState(ctx, name, fullSync, *m);
    if (out && evt) out->push_back(std::move(*evt));
  }
  return platform::Ok();
}

// Applies one mutation: index[0] picks the kind, the later index parts name the chat, message or
// label, and the action holds the new values. The result is empty for unknown kinds, for indexes
// too short for their kind, and for kinds that only write to a store.
std::optional<events::Event> internal::AppStateSync::dispatchAppState(const platform::Context& ctx,
                                                                      const std::string& name, bool fullSync,
                                                                      const appstate::Mutation& m) {
  const plog::Logger log = ContextLog(ctx);
  {
    // With DebugLogs on and the logger not at trace level, the entry is written at debug level
    // without the action. Otherwise it is written at trace level with the action's text added.
    const bool debug = settings_().DebugLogs && log.MinLevel() != plog::Level::kTrace;
    std::vector<plog::Field> fields{
        plog::Str("patch_name", name),
        plog::Int("patch_version", static_cast<int64_t>(m.PatchVersion)),
        plog::Str("operation", OXWebProtobufsServerSync::SyncdMutation::SyncdOperation_Name(m.Operation)),
        plog::Int("version", m.Version),
        plog::Str("index", fmt::format("{}", m.Index)),
        plog::Str("index_mac", appstate::UpperHex(m.IndexMAC)),
        plog::Str("value_mac", appstate::UpperHex(m.ValueMAC)),
    };
    if (!debug) fields.push_back(plog::Str("action", m.Action.ShortDebugString()));
    log.LogFields(debug ? plog::Level::kDebug : plog::Level::kTrace, "Received app state mutation", fields);
  }

  const auto& index = m.Index;
  const auto& action = m.Action;
  const bool set = m.Operation == OXWebProtobufsServerSync::SyncdMutation::SET;
  // Handled before the check for SET below, because here a REMOVE has an effect too: it clears the
  // salt. A failure is only logged and no typed event results.
  if (index.size() == 1 && index[0] == "nct_salt_sync") {
    platform::Status st = platform::Ok();
    if (set) {
      st = storeNCTSalt(ctx, device_.get(), *log_, action.nctsaltsyncaction().salt());
    } else if (m.Operation == OXWebProtobufsServerSync::SyncdMutation::REMOVE) {
      st = clearNCTSalt(ctx, device_.get(), *log_);
    }
    if (!st) log_->Warnf("Failed to update NCT salt from app state mutation: {}", st.error().Text());
    return std::nullopt;
  }
  // Only SETs have an effect; an empty index names nothing.
  if (!set || index.empty()) return std::nullopt;

  // Kinds such as setting_pushName have no second part and leave this empty. For the label kinds
  // index[1] is the label, so they parse their JID from index[2] instead.
  const JID jid = index.size() > 1 ? parseJIDOrEmpty(index[1]) : JID{};
  const types::Time ts = timeFromMillis(action.timestamp());
  std::optional<platform::Error> storeErr;
  // Remembers a failed write for the log line at the end, so that the event is still returned when
  // the store could not be updated.
  auto noted = [&](platform::Status st) {
    if (!st) storeErr = st.error();
  };
  std::optional<events::Event> evt;
  const std::string& kind = index[0];

  if (kind == "mute") {
    const auto& a = action.muteaction();
    events::Mute e{{jid, ts, keep(action.has_muteaction(), a), fullSync}};
    if (auto s = device_->ChatSettings()) {
      // The default time, the epoch, is stored for a chat that is not muted. For a muted one, a
      // negative end such as -1 means muted forever, and an end of 5000 means five seconds after
      // the epoch.
      types::Time until{};
      if (a.muted()) until = a.muteendtimestamp() < 0 ? store::MuteForever() : timeFromMillis(a.muteendtimestamp());
      noted(s->PutMutedUntil(ctx, jid, until));
    }
    evt = std::move(e);
  } else if (kind == "pin_v1") {
    if (auto s = device_->ChatSettings()) noted(s->PutPinned(ctx, jid, action.pinaction().pinned()));
    evt = events::Pin{{jid, ts, keep(action.has_pinaction(), action.pinaction()), fullSync}};
  } else if (kind == "archive") {
    if (auto s = device_->ChatSettings()) noted(s->PutArchived(ctx, jid, action.archivechataction().archived()));
    evt = events::Archive{{jid, ts, keep(action.has_archivechataction(), action.archivechataction()), fullSync}};
  } else if (kind == "contact") {
    const auto& a = action.contactaction();
    if (auto s = device_->Contacts()) noted(s->PutContactName(ctx, jid, a.firstname(), a.fullname()));
    evt = events::Contact{{jid, ts, keep(action.has_contactaction(), a), fullSync}};
  } else if (kind == "clearChat") {
    events::ClearChat e{{jid, ts, keep(action.has_clearchataction(), action.clearchataction()), fullSync}};
    // The media flag is the fourth part here but the third for deleteChat below. An index too
    // short to hold it counts as false.
    e.DeleteMedia = index.size() > 3 && index[3] == "1";
    evt = std::move(e);
  } else if (kind == "deleteChat") {
    events::DeleteChat e{{jid, ts, keep(action.has_deletechataction(), action.deletechataction()), fullSync}};
    e.DeleteMedia = index.size() > 2 && index[2] == "1";
    evt = std::move(e);
  } else if ((kind == "star" || kind == "deleteMessageForMe") && index.size() >= 5) {
    // Both events share this index layout: kind, chat, message id, from-me flag, sender. The
    // lambda is generic because it fills two different event types.
    auto fill = [&](auto& e) {
      e.ChatJID = jid;
      e.MessageID = index[2];
      e.IsFromMe = index[3] == "1";
      // A sender of "0" stands for none and leaves SenderJID at its default.
      if (index[4] != "0") e.SenderJID = parseJIDOrEmpty(index[4]);
      e.Timestamp = ts;
      e.FromFullSync = fullSync;
    };
    if (kind == "star") {
      events::Star e;
      fill(e);
      e.Action = keep(action.has_staraction(), action.staraction());
      evt = std::move(e);
    } else {
      events::DeleteForMe e;
      fill(e);
      e.Action = keep(action.has_deletemessageformeaction(), action.deletemessageformeaction());
      evt = std::move(e);
    }
  } else if (kind == "markChatAsRead") {
    evt = events::MarkChatAsRead{
        {jid, ts, keep(action.has_markchatasreadaction(), action.markchatasreadaction()), fullSync}};
  } else if (kind == "userStatusMute") {
    evt = events::UserStatusMute{
        {jid, ts, keep(action.has_userstatusmuteaction(), action.userstatusmuteaction()), fullSync}};
  } else if (kind == "label_jid" && index.size() >= 3) {
    evt = events::LabelAssociationChat{parseJIDOrEmpty(index[2]), ts, index[1],
                                       keep(action.has_labelassociationaction(), action.labelassociationaction()),
                                       fullSync};
  } else if (kind == "label_message" && index.size() >= 6) {
    evt = events::LabelAssociationMessage{parseJIDOrEmpty(index[2]), ts, index[1], index[3],
                                          keep(action.has_labelassociationaction(), action.labelassociationaction()),
                                          fullSync};
  } else if (kind == "label_edit" && index.size() >= 2) {
    evt = events::LabelEdit{ts, index[1], keep(action.has_labeleditaction(), action.labeleditaction()), fullSync};
  } else if (kind == "setting_pushName") {
    evt = events::PushNameSetting{ts, keep(action.has_pushnamesetting(), action.pushnamesetting()), fullSync};
    // The event above holds its own copy of the action. If saving fails, the new name stays in
    // memory and the event is still returned.
    device_->PushName = action.pushnamesetting().name();
    if (auto st = device_->Save(ctx); !st) {
      log_->Errorf("Failed to save device store after updating push name: {}", st.error().Text());
    }
  } else if (kind == "setting_unarchiveChats") {
    evt = events::UnarchiveChatsSetting{
        ts, keep(action.has_unarchivechatssetting(), action.unarchivechatssetting()), fullSync};
  } else if (kind == "oxsa_root_secret" && index.size() >= 2) {
    const JID bot = jid;
    const JID own = device_->GetLID();
    std::vector<store::MessageSecretInsert> inserts;
    std::vector<std::string> ids;
    // `inserts` goes to the store in one call, while `ids` is gathered only for the log line.
    for (const auto& secret : action.oxsarootsecretaction().secrets()) {
      inserts.push_back({bot, own, secret.id(), secret.rootsecret()});
      ids.push_back(secret.id());
    }
    auto s = device_->MsgSecrets();
    platform::Status st =
        s ? s->PutMessageSecrets(ctx, inserts) : platform::Status(platform::Fail("no message secret store"));
    // Checked before `st` is moved into noted(). This kind sets no typed event, so `evt` stays
    // empty.
    if (st) {
      log.Debug("Stored OXSA root secrets from app state",
                {plog::Str("ids", fmt::format("{}", ids)), plog::Str("bot_jid", bot.String())});
    }
    noted(std::move(st));
  }
  if (storeErr) log_->Errorf("Failed to update device store after app state mutation: {}", storeErr->Text());
  return evt;
}

}  // namespace kolvanic
