// Name look-ups: members that lack a name or a picture are asked of the
// service in the background, at most once per person in ten minutes.

#include "core/changes.h"
#include "core/core.h"
#include "core/store.h"
#include "parlox/socket/tasks.h"
#include "parlox/table/table.h"
#include "platform/base/strings.h"

namespace core {

namespace {

// The age check is strict: a person asked for at second 0 is passed over at second 599 and queued
// again at second 600.
constexpr auto kLookupThrottle = std::chrono::seconds(600);
constexpr auto kLookupTimeout = std::chrono::seconds(30);

}  // namespace

// Stamps each person in `nameLookups_` when queued, not when sent, so a second conversation or an
// overlapping call can't queue them twice. Hand `queued` on to startNameLookUps, or the stamped
// people wait out the throttle without being asked for.
void Core::queueNameLookUps(const apiConversation& conv, std::vector<std::string>& queued) {
  // Without a client a look-up could not be sent; the next occasion asks.
  if (!client()) return;
  const std::string self = selfID();
  const auto now = clock_->Now();
  std::lock_guard lock(lookupLock_);
  for (const auto& p : conv.participants) {
    if (p.id.empty() || p.id == self || (!p.name.empty() && !p.avatarURL.empty())) continue;
    auto it = nameLookups_.find(p.id);
    if (it != nameLookups_.end() && now - it->second < kLookupThrottle) continue;
    nameLookups_[p.id] = now;
    queued.push_back(p.id);
  }
}

// One background task asks for the people in turn. It owns the list, which therefore outlives the
// caller.
void Core::startNameLookUps(std::vector<std::string> queued) {
  if (queued.empty()) return;
  goBackground("name look-up", [this, queued = std::move(queued)](const platform::Context& ctx) {
    for (const auto& id : queued) lookUpName(ctx, id);
  });
}

void Core::lookUpAllNames() {
  if (!store_) return;
  const std::string self = selfID();
  std::vector<std::string> queued;
  for (const auto& conv : store_->Conversations(store_->ListThreads(), self)) queueNameLookUps(conv, queued);
  startNameLookUps(std::move(queued));
}

// Success leaves the throttle stamp in place; a missing client or a failed request removes it, so
// the next occasion may ask again.
void Core::lookUpName(const platform::Context& parent, const std::string& userID) {
  auto contactID = platform::DecimalInt(userID);
  if (!contactID) return;  // never sent; waits out the throttle
  auto session = client();
  if (!session) {
    forgetNameLookup(userID);
    return;
  }
  // The limit is per person, not for the whole list.
  platform::Context ctx = platform::WithTimeout(parent, kLookupTimeout);
  parlox::socket::GetContactsFullTask task;
  task.ContactID = *contactID;
  auto reply = session->ExecuteTasks(ctx, {&task});
  ctx.Cancel();
  if (!reply || !*reply) {
    platform::Error err = reply ? platform::Error("no reply table") : reply.error();
    log_.Warn("Couldn't look up a name", {platform::log::Err(err), platform::log::Str("user_id", userID)});
    forgetNameLookup(userID);
    return;
  }
  // Must come before the flush, so that the chats are emitted with the name just stored.
  handleTable(*reply);

  changeSet cs;
  for (auto& id : store_->ThreadsWithParticipant(userID)) cs.thread(id);
  // A one-to-one chat has the other person's ID as its thread ID.
  if (store_->GetThread(userID)) cs.thread(userID);
  log_.Info("Looked up a name", {platform::log::Str("user_id", userID),
                                 platform::log::Int("contacts", static_cast<int64_t>((*reply)->KSDeleteThenInsertContact.size())),
                                 platform::log::Int("chats", static_cast<int64_t>(cs.threads.size()))});
  flush(cs);
}

void Core::forgetNameLookup(const std::string& userID) {
  std::lock_guard lock(lookupLock_);
  nameLookups_.erase(userID);
}

void Core::forgetNameLookups() {
  std::lock_guard lock(lookupLock_);
  nameLookups_.clear();
}

}  // namespace core
