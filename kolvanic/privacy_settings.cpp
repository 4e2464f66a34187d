// The account's privacy settings: fetched from the server once, kept for the
// life of the client, and updated by change notifications.
#include "kolvanic/privacy_settings.h"

#include "kolvanic/errors.h"
#include "kolvanic/types/jid.h"

namespace kolvanic {

using binary::Node;

namespace {

// The category names, the setting each sets and its change flag.
struct Category {
  std::string_view name;
  // Pointers to members let the one loop in parsePrivacySettings write every setting and its flag,
  // so a new category needs only a new row in the table below.
  std::string types::PrivacySettings::* field;
  bool events::PrivacySettings::* changed;
};
constexpr Category kCategories[] = {
    {"groupadd", &types::PrivacySettings::GroupAdd, &events::PrivacySettings::GroupAddChanged},
    {"last", &types::PrivacySettings::LastSeen, &events::PrivacySettings::LastSeenChanged},
    {"status", &types::PrivacySettings::Status, &events::PrivacySettings::StatusChanged},
    {"profile", &types::PrivacySettings::Profile, &events::PrivacySettings::ProfileChanged},
    {"readreceipts", &types::PrivacySettings::ReadReceipts, &events::PrivacySettings::ReadReceiptsChanged},
    {"calladd", &types::PrivacySettings::CallAdd, &events::PrivacySettings::CallAddChanged},
    {"online", &types::PrivacySettings::Online, &events::PrivacySettings::OnlineChanged},
    {"messages", &types::PrivacySettings::Messages, &events::PrivacySettings::MessagesChanged},
    {"defense", &types::PrivacySettings::Defense, &events::PrivacySettings::DefenseChanged},
    {"stickers", &types::PrivacySettings::Stickers, &events::PrivacySettings::StickersChanged},
};

}  // namespace

// Settings the node doesn't name keep the value the caller passed in. TryFetch starts from empty
// settings, HandleNotification from a copy of the current ones, and both get the right result from
// the same loop.
events::PrivacySettings parsePrivacySettings(const Node& privacyNode, types::PrivacySettings& settings) {
  events::PrivacySettings evt;
  for (const Node& child : privacyNode.GetChildren()) {
    if (child.Tag != "category") continue;
    auto ag = child.AttrGetter();
    const std::string name = ag.OptionalString("name");
    const std::string value = ag.OptionalString("value");
    for (const auto& c : kCategories) {
      if (c.name != name) continue;
      // A repeated category overwrites the earlier value, so "last" = "contacts" followed by
      // "last" = "all" leaves "all".
      settings.*c.field = value;
      evt.*c.changed = true;
    }
  }
  // Copied after the loop, so the event carries the complete settings and not just the changed
  // ones.
  evt.NewSettings = settings;
  return evt;
}

platform::Result<std::shared_ptr<const types::PrivacySettings>> internal::AccountPrivacy::TryFetch(
    const platform::Context& ctx, bool bypassCache) {
  if (!bypassCache) {
    if (auto cached = cache_.Get()) return cached;
  }
  IQRequest q;
  q.Namespace = "privacy";
  q.Type = "get";
  q.To = types::ServiceJID;
  q.Content = std::vector<Node>{Node{"privacy", {}, {}}};
  auto answer = query_(ctx, std::move(q));
  if (!answer) return platform::Fail(answer.error());
  auto [privacy, found] = answer->GetOptionalChildByTag("privacy");
  // Returning before the cache is written keeps the previously cached settings when an answer
  // lacks the element.
  if (!found) return platform::Fail(ElementMissingError("privacy", "response to privacy settings query"));
  auto settings = std::make_shared<types::PrivacySettings>();
  // The returned event is dropped: a fetch fills the cache without announcing a change.
  parsePrivacySettings(privacy, *settings);
  cache_.Set(settings);
  return std::shared_ptr<const types::PrivacySettings>(std::move(settings));
}

types::PrivacySettings internal::AccountPrivacy::Get(const platform::Context& ctx) {
  // Tested ahead of TryFetch, so in this mode neither the cache nor the server is consulted.
  if (zedadorad_()) return {};
  auto settings = TryFetch(ctx, false);
  if (!settings) {
    log_->Errorf("Failed to fetch privacy settings: {}", settings.error().Text());
    return {};
  }
  return **settings;
}

void internal::AccountPrivacy::HandleNotification(const platform::Context& ctx, const Node& privacyNode) {
  log_->Debugf("Parsing privacy settings change notification");
  // With an empty cache this sends the query first, because the notification may name only some of
  // the settings.
  auto current = TryFetch(ctx, false);
  if (!current) {
    log_->Errorf("Failed to fetch privacy settings when handling change: {}", current.error().Text());
    return;
  }
  // The cached object is const and may be held by earlier callers of TryFetch, so the change goes
  // into a copy and their snapshot stays as it was.
  auto updated = std::make_shared<types::PrivacySettings>(**current);
  auto evt = parsePrivacySettings(privacyNode, *updated);
  // The cache is replaced before the event goes out, so a handler that reads the settings finds
  // the new ones.
  cache_.Set(std::move(updated));
  dispatch_(events::Event{std::move(evt)});
}

}  // namespace kolvanic
