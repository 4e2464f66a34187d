// Incoming messages of encrypted chats: the decrypted content becomes a
// message row with its attachments (or an unsend, an edit, a reaction), the
// chat moves forward, and background work fetches thumbnails and card
// pictures and moves the read mark after the user's own messages.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/changes.h"
#include "core/core.h"
#include "core/e2ee_content.h"
#include "core/media.h"
#include "core/store.h"
#include "core/web_import.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxBastionApplication/OXBastionApplication.pb.h"
#include "kolvanic/proto/oxBastionXMA/OXBastionXMA.pb.h"
#include "kolvanic/events/events.h"
#include "parlox/endpoints/endpoints.h"

namespace core {

namespace events = kolvanic::events;
namespace CA = OXConsumerApplication;
using platform::log::Err;
using platform::log::Str;

namespace {

// How long a background load of a thumbnail or a card picture may take.
constexpr auto kBackgroundLoadLimit = std::chrono::seconds(120);
// How recent an own message must be to move the read mark.
constexpr int64_t kOwnMessageReadWindowMs = 60'000;

int64_t unixMillis(events::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Only text, system flag and attachments change, so the notice keeps the ID, chat, sender and time
// already in the row. Clearing the attachments matters when filling the row failed partway.
void unsupported(messageRow& row) {
  row.Text = std::string(kUnsupportedNotice);
  row.IsSystem = true;
  row.Attachments.clear();
}

// The web page of a chat at the service, the fallback link of a card.
std::string chatPage(const std::string& threadID) {
  const auto endpoints = parlox::endpoints::ForPlatform(parlox::types::Duduvuzi);
  auto base = endpoints.find("base_url");
  const std::string site =
      base != endpoints.end() ? base->second : "https://www." + parlox::endpoints::CurrentHosts().DuduvuziDomain;
  return site + "/messages/t/" + threadID;
}

// The card of a shared post or link; none when it has neither title nor subtitle.
std::optional<storedAttachment> cardAttachment(const OXBastionXMA::ExtendedContentMessage& x, const std::string& messageID,
                                               const std::string& threadID) {
  // A subtitle stands in for a missing title, and is then not used a second time as subtitle:
  // title "", subtitle "S" and no overlay give the title "S" alone.
  const std::string& title = !x.titletext().empty() ? x.titletext() : x.subtitletext();
  if (title.empty()) return std::nullopt;
  storedAttachment card;
  // storeDVMessage compares against this same suffix to find the card whose picture it must load,
  // so both places have to change together.
  card.id = messageID + "-xma";
  card.kind = "link";
  card.title = title;
  if (!x.overlaydescription().empty()) {
    card.subtitle = x.overlaydescription();
  } else if (!x.titletext().empty()) {
    card.subtitle = x.subtitletext();
  }
  card.source = x.targetusername();
  if (x.ctas_size() > 0) {
    const auto& cta = x.ctas(0);
    // Only the first call to action counts: its action URL, then its native URL, then the chat's
    // page. A card without calls to action keeps an empty URL.
    card.url = !cta.actionurl().empty() ? cta.actionurl() : !cta.nativeurl().empty() ? cta.nativeurl() : chatPage(threadID);
  }
  // Setting ox here is what later makes storeDVMessage queue the picture's download. Without a
  // usable preview the card is stored with no picture.
  if (auto image = xmaPreviewImage(x.previews())) {
    card.ox = mediaInfo(image->integral().transport(), kOXImageKeys);
    card.width = image->ancillary().width();
    card.height = image->ancillary().height();
  }
  return card;
}

// The stored message an unsend, edit or reaction names, when the change may
// touch it: not in another chat, and for unsends and edits sent by the
// change's own sender. A target not stored at all passes (nothing changes).
bool mayChange(const platform::log::Logger& log, Store& store, std::string_view what, const std::string& targetID,
               const messageRow& from, bool senderMustMatch) {
  auto target = store.GetMessage(targetID);
  // A reaction can name a message that is not stored. It passes here, goes on to setReaction and
  // is kept.
  if (!target) return true;
  // The chat is compared with the one the change itself arrived in. The callers answer a refusal
  // with true, so a dropped change counts as handled and not as a failed write.
  if (target->ThreadID != from.ThreadID) {
    log.Warn("Dropped an encrypted " + std::string(what) + " of a message in another chat",
             {Str("message_id", targetID), Str("thread_id", from.ThreadID)});
    return false;
  }
  if (senderMustMatch && !sameSender(*target, from)) {
    log.Warn("Dropped an encrypted " + std::string(what) + " of another sender's message",
             {Str("message_id", targetID), Str("thread_id", from.ThreadID)});
    return false;
  }
  return true;
}

// The batch of received messages a task is storing (storeE2EEBatch): the
// commits it holds and what waits for its commit.
struct e2eeBatch {
  // Several Core objects may use one thread, so batchOf matches this pointer before a commit joins
  // the batch.
  const Core* core = nullptr;
  // The transaction did not begin: each commit of the batch fails with this.
  std::optional<platform::Error> refused;
  bool failureLogged = false;                               // a commit's failed write was logged
  // Needed only when the final commit fails, to log each message that was lost with it.
  std::vector<std::pair<std::string, std::string>> commits;  // (what, message ID)
  // Run in the order they were added once the transaction has committed, and discarded unrun if it
  // fails.
  std::vector<std::function<void()>> after;
};
// Being per thread, the batch takes in only commits made on the thread that runs the handler.
// Commits on other threads open their own transaction.
thread_local e2eeBatch* openBatch = nullptr;

e2eeBatch* batchOf(const Core* core) { return openBatch && openBatch->core == core ? openBatch : nullptr; }

}  // namespace

// Runs the handler once, inside a single transaction, and returns true only if that transaction
// committed. Commits made by the handler join it through openBatch, and their events and follow-up
// work wait in the batch until the outcome is known.
bool Core::storeE2EEBatch(const std::function<void()>& handle) {
  if (!store_) return false;
  e2eeBatch batch;
  batch.core = this;
  platform::Status committed;
  bool ran = false;
  {
    // Puts the previous batch back even if the handler throws. The scope ends before the waiting
    // functions run, so a commit or follow-up started by one of them does not add to the vector
    // being walked.
    struct Open {
      e2eeBatch* outer;
      ~Open() { openBatch = outer; }
    } open{std::exchange(openBatch, &batch)};
    committed = store_->Atomically([&] {
      ran = true;
      handle();
    });
    // The transaction never began, so the handler has not run yet. It runs now with refused set,
    // which makes each commitE2EE log its own message and return false without writing.
    if (!committed && !ran) {
      batch.refused = committed.error();
      handle();
    }
  }
  if (committed) {
    for (auto& f : batch.after) f();
    return true;
  }
  // Reached when the commit itself failed. If a write had failed earlier, commitE2EE already
  // logged it and failureLogged keeps it from being reported again.
  if (ran && !batch.failureLogged) {
    for (const auto& [what, id] : batch.commits) {
      log_.Error("Failed to commit an encrypted " + what, {Err(committed.error()), Str("message_id", id)});
    }
  }
  return false;
}

// Outside a batch the function runs at once, so call this only after the commit succeeded. In a
// batch it runs later, behind the events commitE2EE queued before it, and must own what it
// captures because the caller's locals are gone by then.
void Core::afterE2EECommit(std::function<void()> fn) {
  if (e2eeBatch* batch = batchOf(this)) {
    batch->after.push_back(std::move(fn));
    return;
  }
  fn();
}

// Alone, this wraps the writes in their own transaction and sends the events after it. In a batch,
// true is provisional: the batch can still fail, and after an earlier failed write the callback is
// not run at all, so results it sets in the caller may still hold their initial values.
bool Core::commitE2EE(std::string_view what, const std::string& messageID, changeSet& cs,
                      const std::function<void()>& writes) {
  if (e2eeBatch* batch = batchOf(this)) {
    if (batch->refused) {
      log_.Error("Failed to commit an encrypted " + std::string(what),
                 {Err(*batch->refused), Str("message_id", messageID)});
      return false;
    }
    // After a failed write the batch is stored again one message at a time.
    if (store_->WriteFailure()) return true;
    writes();
    // Checked after each message's writes, so the log names the message whose write failed and not
    // merely the batch.
    if (auto failed = store_->WriteFailure()) {
      log_.Error("Failed to commit an encrypted " + std::string(what), {Err(*failed), Str("message_id", messageID)});
      batch->failureLogged = true;
      return false;
    }
    // Read now, so the events show the rows as this message left them, even if a later message of
    // the batch changes them again. The change set is copied into the waiting function because the
    // caller's own is a local.
    auto records = std::make_shared<flushRecords>(readFlush(cs, false));
    batch->commits.emplace_back(std::string(what), messageID);
    batch->after.push_back([this, cs, records] { sendFlush(cs, *records, false); });
    return true;
  }
  // The records of the events are read in the same transaction as the writes.
  std::optional<flushRecords> records;
  auto committed = store_->Atomically([&] {
    writes();
    records = readFlush(cs, false);
  });
  if (!committed) {
    log_.Error("Failed to commit an encrypted " + std::string(what),
               {Err(committed.error()), Str("message_id", messageID)});
    return false;
  }
  // Dereferencing the records relies on a successful transaction having run the callback that sets
  // them.
  sendFlush(cs, *records, false);
  return true;
}

// Three results: no value means the content is not a change and should be stored as a message;
// true means applied or dropped; false means the commit failed. The row supplies only the chat,
// sender, time and ID of the change and is never stored itself.
std::optional<bool> Core::applyDVChange(const CA::ConsumerApplication& consumer, const messageRow& row, changeSet& cs,
                                        const std::function<void()>& ensureThread) {
  const auto& payload = consumer.payload();
  if (payload.has_applicationdata() && payload.applicationdata().has_revoke()) {
    const std::string& target = payload.applicationdata().revoke().key().id();
    if (!mayChange(log_, *store_, "unsend", target, row, true)) return true;
    // The event names the message being unsent, while the change's own ID serves only the log.
    cs.message(target);
    return commitE2EE("unsend", row.ID, cs, [&] {
      ensureThread();
      store_->UnsendMessage(target);
    });
  }
  const auto& content = payload.content();
  if (payload.has_content() && content.has_reactionmessage()) {
    const auto& reaction = content.reactionmessage();
    const std::string& target = reaction.key().id();
    if (!mayChange(log_, *store_, "reaction", target, row, false)) return true;
    std::optional<apiReactionEvent> ev;
    if (!commitE2EE("reaction", row.ID, cs, [&] {
          ensureThread();
          ev = setReaction(target, row.SenderID, reaction.text(), row.Timestamp);
        })) {
      return false;
    }
    // The change set stays empty for a reaction, so its events are sent here: first the reaction,
    // if setReaction gave one, then the target message. The lambda copies the target, although it
    // is a reference, since a batch may run this after the event is gone.
    afterE2EECommit([this, ev, target] {
      if (ev) emitEvent("reaction", *ev);
      emitMessage(target);
    });
    return true;
  }
  if (payload.has_content() && content.has_editmessage()) {
    const auto& edit = content.editmessage();
    const std::string& target = edit.key().id();
    if (!mayChange(log_, *store_, "edit", target, row, true)) return true;
    // The change set is still empty at this point. commitE2EE reads it after running the writes,
    // so entries applyEdit adds are still picked up.
    return commitE2EE("edit", row.ID, cs, [&] {
      ensureThread();
      applyEdit(cs, target, edit.message().text());
    });
  }
  return std::nullopt;
}

// Leaves ReplyTo unset when there is no envelope or no quoted ID. If the preview has no sender,
// the quoted participant fills it: "8:1@zdr" gives "8". A participant that does not parse leaves
// it empty.
void Core::quoteDVReply(messageRow& row, const events::DVMessage& event) {
  if (!event.DVApplication) return;
  const auto& quoted = event.DVApplication->metadata().quotedmessage();
  if (quoted.stanzaid().empty()) return;
  row.ReplyTo = replyPreview(quoted.stanzaid());
  if (row.ReplyTo->senderID.empty()) {
    if (auto participant = kolvanic::types::ParseJID(quoted.participant())) row.ReplyTo->senderID = participant->User;
  }
}

// Returns true when the message was stored or dropped on purpose, false when the commit failed.
// Thumbnails come first, then one commit for message and chat, then the background loads, which
// look the message up in the store.
bool Core::storeDVMessage(messageRow row, changeSet& cs, const std::function<void()>& ensureThread) {
  const std::string threadID = row.ThreadID;
  // Message IDs come from peers: one that names a stored message of another
  // chat or sender must not replace it.
  auto before = store_->GetMessage(row.ID);
  // The same chat and sender may deliver an ID again, and the new row then replaces the old one.
  if (before && (before->ThreadID != row.ThreadID || !sameSender(*before, row))) {
    log_.Warn("Dropped an encrypted message whose ID names another chat's or sender's message",
              {Str("message_id", row.ID), Str("thread_id", threadID)});
    return true;
  }
  // Has to come before the row is stored, so that its first event already carries the preview made
  // from inline bytes.
  prepareVideoThumbnails(row, before);

  std::string snippet = row.Text;
  if (snippet.empty() && !row.Attachments.empty()) snippet = "Attachment";
  // What the background loads need, taken before the row moves into the store.
  std::vector<std::string> videoLoads;
  std::string cardPicture;
  for (const auto& a : row.Attachments) {
    // A preview that was kept or just saved makes a download unnecessary.
    if (a.kind == "video" && a.thumbnailOX && a.previewURL.empty()) videoLoads.push_back(a.id);
    if (a.kind == "link" && a.ox && a.id == row.ID + "-xma") cardPicture = a.id;
  }
  const std::string messageID = row.ID;
  const std::string senderID = row.SenderID;
  const int64_t time = row.Timestamp;
  cs.message(messageID);
  cs.thread(threadID);
  // The message and the chat's move are one commit.
  bool newest = true;
  if (!commitE2EE("message", messageID, cs, [&] {
        ensureThread();
        auto thread = store_->GetThread(threadID);
        // Compared before BumpThread, which would change the value. A tie counts as newest: with
        // last activity 900, a message at 900 qualifies and one at 899 does not.
        newest = !thread || time >= thread->LastActivity;
        // Only one-to-one chats return to the inbox, and only for a newest message. An archived
        // group stays where it is.
        if (thread && thread->Type == kEncryptedOneToOneType && thread->Folder == "archived" && newest) {
          log_.Debug("New message: chat moved back to the inbox", {Str("thread_id", threadID)});
          store_->SetThreadFolder(threadID, "inbox");
        }
        // A new message is inserted as new, so the transaction knows the whole
        // row and its event is built from what it wrote instead of read back.
        std::optional<messageRow> raced;
        // The row may be moved only in the second call, because a refused insert still needs it
        // whole.
        if (before || !store_->PutNewMessage(row, raced)) store_->PutMessage(std::move(row));
        store_->BumpThread(threadID, time, snippet, senderID);
      })) {
    return false;
  }

  // Skipped if the commit fails; in a batch it waits for the batch's commit. The captured copies
  // replace the row, which may have been moved away.
  afterE2EECommit([this, videoLoads, cardPicture, messageID, threadID, senderID, time, newest] {
    for (const auto& id : videoLoads) {
      goBackground("encrypted video thumbnail", [this, messageID, id](const platform::Context& ctx) {
        loadVideoThumbnail(platform::WithTimeout(ctx, kBackgroundLoadLimit), messageID, id);
      });
    }
    if (!cardPicture.empty()) {
      goBackground("encrypted link picture", [this, messageID, cardPicture](const platform::Context& ctx) {
        loadLinkPicture(platform::WithTimeout(ctx, kBackgroundLoadLimit), messageID, cardPicture);
      });
    }
    readAfterOwnMessage(threadID, senderID, time, newest);
  });
  return true;
}

// False means that nothing was stored because there is no store or the commit failed. Messages
// without a chat or ID return true, as they can be ignored. Changes go to applyDVChange; other
// content fills a row that storeDVMessage writes.
bool Core::handleDVMessage(const events::DVMessage& event) {
  if (!store_) return false;
  const auto& info = event.Info;
  const std::string threadID = info.Chat.User;
  if (threadID.empty() || info.ID.empty()) return true;
  const int64_t type = info.Chat.Server == kolvanic::types::GroupServer ? kEncryptedGroupType : kEncryptedOneToOneType;
  // Every commit below makes sure of the chat first. Most messages arrive in
  // a chat already stored as encrypted: those cost no write here.
  auto ensureThread = [&] {
    // A chat already marked encrypted keeps its type, whichever encrypted type it is. A stored
    // plain chat is converted, and its folder is left alone.
    if (auto stored = store_->GetThreadIdentity(threadID); !stored) {
      store_->EnsureThread(threadID, type, "inbox");
    } else if (!IsEncryptedType(stored->Type)) {
      store_->SetThreadType(threadID, type);
    }
  };

  messageRow row;
  row.ID = info.ID;
  row.ThreadID = threadID;
  row.SenderID = info.Sender.User;
  row.Timestamp = unixMillis(info.Timestamp);
  row.OXChat = info.Chat.String();
  // The device part is dropped, so a sender's devices share one stored address: device 2 of user 7
  // is kept as "7@zdr".
  row.OXSender = info.Sender.ToNonAD().String();
  changeSet cs;

  // Without readable content the chat is still created or converted, but no message row is
  // written.
  if (!event.Message) return commitE2EE("message's chat", row.ID, cs, ensureThread);
  if (auto* consumer = std::get_if<std::shared_ptr<const CA::ConsumerApplication>>(&*event.Message)) {
    if (!*consumer) return commitE2EE("message's chat", row.ID, cs, ensureThread);
    const auto& payload = (*consumer)->payload();
    // Must come before the content is read as a message, or an edit or reaction would end up as a
    // row of its own.
    if (auto changed = applyDVChange(**consumer, row, cs, ensureThread)) return *changed;
    const auto& content = payload.content();
    if (!payload.has_content() || !fillConsumerContent(row, content)) {
      log_.Debug("Unsupported E2EE consumer message", {Str("message_id", row.ID)});
      unsupported(row);
    }
  } else if (auto* bastion = std::get_if<std::shared_ptr<const OXBastionApplication::Bastion>>(&*event.Message)) {
    if (!*bastion) return commitE2EE("message's chat", row.ID, cs, ensureThread);
    const auto& payload = (*bastion)->payload();
    if (payload.has_content() && payload.content().has_extendedcontentmessage()) {
      const auto& x = payload.content().extendedcontentmessage();
      row.Text = x.messagetext();
      if (auto card = cardAttachment(x, row.ID, threadID)) row.Attachments.push_back(std::move(*card));
    } else {
      unsupported(row);
    }
  } else {
    return commitE2EE("message's chat", row.ID, cs, ensureThread);
  }

  quoteDVReply(row, event);

  return storeDVMessage(std::move(row), cs, ensureThread);
}

// Adds a system notice to the contact's encrypted chats when the change is implicit. Other
// changes, the user's own identity and contacts without such chats return true with nothing
// written.
bool Core::handleIdentityChange(const events::IdentityChange& change) {
  if (!store_ || !change.Implicit) return true;
  const std::string& userID = change.JID.User;
  if (userID.empty() || userID == selfID()) return true;
  // The encrypted chats the contact takes part in: the one with them, and groups.
  std::vector<std::string> chats;
  auto direct = store_->GetThread(userID);
  if (direct && IsEncryptedOneToOneType(direct->Type)) chats.push_back(userID);
  for (const auto& id : store_->ThreadsWithParticipant(userID)) {
    // The one-to-one chat has the contact's user ID as its own and was added above, so it must not
    // be listed twice.
    if (id == userID) continue;
    if (auto t = store_->GetThreadIdentity(id); t && IsEncryptedGroupType(t->Type)) chats.push_back(id);
  }
  if (chats.empty()) return true;
  std::string name = store_->ContactName(userID);
  if (name.empty() && direct) name = direct->Name;
  if (name.empty()) name = "Unknown";
  const int64_t time = unixMillis(change.Timestamp);
  changeSet cs;
  std::vector<messageRow> rows;
  for (const auto& chat : chats) {
    messageRow& row = rows.emplace_back();
    // Built from chat, contact and time, so the same change delivered again names the same row.
    // User 7's change at 900 in chat 500 gives "security.500.7.900".
    row.ID = "security." + chat + "." + userID + "." + std::to_string(time);
    row.ThreadID = chat;
    row.SenderID = userID;
    row.Timestamp = time;
    row.Text = name + "'s security code changed.";
    row.IsSystem = true;
    cs.message(row.ID);
  }
  // All notices share one commit. The chats are not bumped, so a notice changes neither their
  // order nor their snippet. The front row exists because an empty chat list returned earlier.
  return commitE2EE("security code notice", rows.front().ID, cs, [&] {
    for (auto& row : rows) {
      std::optional<messageRow> stored;
      store_->PutNewMessage(row, stored);
    }
  });
}

// Prefers the preview already stored for the same attachment ID, then saves the inline bytes to a
// file. A failed save is only logged: the preview stays empty, and storeDVMessage can still queue
// a download.
void Core::prepareVideoThumbnails(messageRow& row, const std::optional<messageRow>& stored) {
  for (auto& a : row.Attachments) {
    if (a.kind != "video") continue;
    if (stored) {
      for (const auto& was : stored->Attachments) {
        if (was.id == a.id && !was.previewURL.empty()) {
          a.previewURL = was.previewURL;
          break;
        }
      }
    }
    if (!a.previewURL.empty() || a.embeddedThumbnail.empty()) continue;
    auto path = saveVideoThumbnail(row.ID, a.id, a.embeddedThumbnail);
    if (!path) {
      log_.Warn("Failed to save an encrypted video's thumbnail",
                {Err(path.error()), Str("message_id", row.ID), Str("attachment_id", a.id)});
      continue;
    }
    a.previewURL = fileURL(*path);
  }
}

// Reads the message again because it may have been deleted, or given a preview, since the load was
// queued. The attachment pointer points into msg, which must therefore live until the download
// returns.
void Core::loadVideoThumbnail(const platform::Context& ctx, const std::string& messageID,
                              const std::string& attachmentID) {
  auto msg = store_->GetMessage(messageID);
  if (!msg) return;
  const storedAttachment* att = msg->attachment(attachmentID);
  if (!att || !att->previewURL.empty() || !att->thumbnailOX) return;
  auto fail = [&](std::string_view what, const platform::Error& err) {
    log_.Warn(std::string(what), {Err(err), Str("message_id", messageID), Str("attachment_id", attachmentID)});
  };
  auto client = waitForConnection<std::shared_ptr<E2EEClient>>(ctx, [this] { return requireE2EE(); });
  if (!client) return fail("Failed to connect to load an encrypted video's thumbnail", client.error());
  auto bytes = (*client)->Download(ctx, *att->thumbnailOX);
  if (!bytes) return fail("Failed to download an encrypted video's thumbnail", bytes.error());
  auto path = saveVideoThumbnail(messageID, attachmentID, *bytes);
  if (!path) return fail("Failed to save an encrypted video's thumbnail", path.error());
  // Writes just this one field, since the row read at the start may be out of date after a long
  // download. The event follows the write, so that it shows the new preview.
  store_->SetAttachmentPreviewURL(messageID, attachmentID, fileURL(*path));
  emitMessage(messageID);
}

void Core::loadLinkPicture(const platform::Context& ctx, const std::string& messageID, const std::string& attachmentID) {
  auto path = downloadMedia(ctx, messageID, attachmentID);
  if (!path) {
    log_.Warn("Failed to load an encrypted link's picture", {Err(path.error()), Str("message_id", messageID)});
    return;
  }
  store_->SetAttachmentPreviewURL(messageID, attachmentID, fileURL(*path));
  emitMessage(messageID);
}

void Core::readAfterOwnMessage(const std::string& threadID, const std::string& senderID, int64_t time, bool newest) {
  if (!newest || senderID.empty() || senderID != selfID()) return;
  // An age of exactly 60,000 ms still passes and 60,001 does not. A message dated ahead of the
  // clock gives a negative age and passes too.
  if (clock_->NowMillis() - time > kOwnMessageReadWindowMs) return;
  auto row = store_->GetThread(threadID);
  if (!row || row->IsRequest()) return;
  // Chat row and mark are captured by value when the task is queued, so the task works with the
  // state at that moment. Tasks are keyed by chat.
  goPooled("read mark after sending", threadID, platform::KeyedPool::WhenRunning::kQueue,
           [this, row = *row, mark = readMarkAfterSending(time)](const platform::Context& ctx) {
             sendE2EEReadWatermark(ctx, row, mark);
           });
}

}  // namespace core
