// Table ingestion: every batch of the service's table rows, pushed, synced,
// initial or a task's reply, goes through handleTable in a fixed order.
#include <algorithm>
#include <map>
#include <optional>

#include "core/core.h"
#include "core/ingest.h"
#include "core/store.h"
#include "parlox/table/table.h"

namespace core {

void Core::logTableSummary(parlox::table::KSTable& table) {
  std::map<std::string, int64_t> counts;
  for (const auto& name : table.NonNilFields()) {
    auto list = table.FindList(name);
    if (list && list.type->size) counts[name] = static_cast<int64_t>(list.type->size(list.list));
  }
  log_.Debug("KS table", {platform::log::RawJSON("tables", platform::json::Marshal(counts).value_or("{}"))});
}

void Core::handleTable(const std::shared_ptr<parlox::table::KSTable>& table) {
  if (!table || !store_) return;
  // The batch's records (one per full thread row, among others) go to the
  // log file in a few writes instead of one each.
  platform::log::Hold held(log_);
  logTableSummary(*table);
  tableBatch batch;

  // The rows of one batch are written in one transaction: one commit per
  // batch. The records of its events are read in the same transaction.
  std::optional<flushRecords> records;
  auto committed = store_->InTransaction([&] {
    handleThreadTables(*table, batch);
    handleMessageTables(*table, batch);
    handlePollTables(*table, batch);
    handleOrphanPollCards(*table, batch);
    handlePollReferences(*table, batch);
    handlePinTables(*table, batch);
    handleReadTables(*table, batch);
    records = readFlush(batch.cs, true);
    applyKnownThemes(batch);
  });
  if (!committed) {
    log_.Error("Failed to commit table batch", {platform::log::Err(committed.error())});
    records.reset();  // what was read may not have been kept
    // Thread mappings the batch wrote or read are gone from the file; the
    // next look-up of each key reads the file again.
    forgetThreadMappings();
  }

  // Events of single rows go out once their rows are stored, in row order.
  std::string buf;  // each event's text in turn
  for (const auto& e : batch.events) emitEventRaw(buf, e.name, e.data);
  for (const auto& row : table->KSUpdateTypingIndicator) {
    emitEvent("typing", apiTypingEvent{threadID(row->ThreadKey), decimal(row->SenderId), row->IsTyping});
  }
  for (const auto& row : table->KSReplaceOptimsiticMessage) resolvePending(row->OfflineThreadingId, row->MessageId, "");
  for (const auto& row : table->KSMarkOptimisticMessageFailed) resolvePending(row->OTID, "", row->Message);
  for (const auto& row : table->KSHandleFailedTask) {
    if (!row->OTID.empty()) resolvePending(row->OTID, "", row->Message);
  }
  if (!records) records = readFlush(batch.cs, true);
  sendFlush(batch.cs, *records, true);

  // Theme events follow the batch's, one per changed chat in note order.
  for (auto& note : batch.themes) {
    if (note.changed) {
      changeSet cs;
      cs.thread(note.threadID);
      sendFlush(cs, *note.changed, false);
    }
    // A theme that needs the service is read in the background. After a
    // failed commit every theme is noted again: what was stored may be gone.
    if (!note.applied || !committed) noteTheme(note.threadID, note.theme, note.emoji);
  }
}

void Core::applyKnownThemes(tableBatch& batch) {
  // Themes whose colours need no network are stored with the rows. A chat
  // that changed is read at once, so its event shows the state after this
  // note, as when the notes were applied one by one after the commit.
  for (auto& note : batch.themes) {
    note.applied = applyKnownTheme(note.threadID, note.theme, note.emoji);
    if (note.applied.value_or(false)) {
      changeSet cs;
      cs.thread(note.threadID);
      note.changed = readFlush(cs, false);
    }
  }
}

void Core::handleThreadTables(const parlox::table::KSTable& table, tableBatch& batch) {
  changeSet& cs = batch.cs;
  for (const auto& row : table.KSUpdateThreadAuthorityAndMappingWithOTIDFromJID) {
    mapThread(row->ThreadKey, row->ThreadJID, 0, batch);
  }
  for (const auto& row : table.KSVerifyHybridThreadExists) {
    mapThread(row->ThreadKey, row->ThreadJID, row->ThreadType.value, batch);
  }
  for (const auto& row : table.KSDeleteThenInsertContact) {
    store_->UpsertContact(decimal(row->Id), row->Name, row->ProfilePictureUrl);
  }
  for (const auto& row : table.KSVerifyContactRowExists) {
    store_->UpsertContact(decimal(row->ContactId), row->Name, row->ProfilePictureUrl);
  }
  // A full row without a theme or emoji only clears the chat's stored colours
  // and emoji: while no chat has any stored and no note of the batch may
  // store some, it has nothing to clear and is not noted. (The rows before
  // these store no colours or emoji.)
  const bool themesStored =
      !table.KSDeleteThenInsertThread.empty() && (store_->AnyKeyOfKind("colors:") || store_->AnyKeyOfKind("emoji:"));
  for (const auto& row : table.KSDeleteThenInsertThread) {
    putThread(row->ThreadKey, row->ThreadType.value, row->ThreadName, row->ThreadPictureUrl, row->Snippet,
              row->SnippetSenderContactId, row->LastActivityTimestampMs, row->LastReadWatermarkTimestampMs,
              row->FolderName, row->MuteExpireTimeMs, cs);
    if (row->FolderName == "e2ee_cutover") continue;
    if (row->ThemeDvid == 0 && row->CustomEmoji.empty() && !themesStored && !batch.mayStoreTheme) continue;
    batch.noteTheme(threadID(row->ThreadKey), row->ThemeDvid, row->CustomEmoji);
  }
  for (const auto& row : table.KSUpdateOrInsertThread) {
    putThread(row->ThreadKey, row->ThreadType.value, row->ThreadName, row->ThreadPictureUrl, row->Snippet,
              row->SnippetSenderContactId, row->LastActivityTimestampMs, row->LastReadWatermarkTimestampMs,
              row->FolderName, row->MuteExpireTimeMs, cs);
    if (row->ThemeDvid != 0 && row->FolderName != "e2ee_cutover") {
      batch.noteTheme(threadID(row->ThreadKey), row->ThemeDvid, row->CustomEmoji);
    }
  }
  for (const auto& row : table.KSVerifyThreadExists) {
    store_->EnsureThread(threadID(row->ThreadKey), row->ThreadType.value, row->FolderName);
  }
  for (const auto& row : table.KSUpdateThreadTheme) {
    std::string t = threadID(row->ThreadKey);
    std::string target = store_->Get("webmap:" + t);
    if (target.empty()) target = t;
    log_.Debug("Theme changed", {platform::log::Str("thread_id", target), platform::log::Int("theme", row->Unknown1)});
    if (row->Unknown1 != 0) batch.noteTheme(target, row->Unknown1, store_->Get("emoji:" + target));
  }
  for (const auto& row : table.KSDeleteThread) {
    std::string t = threadID(row->ThreadKey);
    cs.threads.erase(t);
    removeThreadInBatch(t, batch);
  }
  for (const auto& row : table.KSMoveThreadToArchivedFolder) {
    std::string t = threadID(row->ThreadKey);
    log_.Debug("Chat moved to the archive", {platform::log::Str("thread_id", t)});
    store_->SetThreadFolder(t, "archived");
    cs.thread(t);
  }
  for (const auto& row : table.KSMoveThreadToInboxAndUpdateParent) {
    std::string t = threadID(row->ThreadKey);
    auto stored = store_->GetThread(t);
    if (!stored || stored->Folder != "archived") continue;
    log_.Debug("Chat moved back to the inbox", {platform::log::Str("thread_id", t)});
    store_->SetThreadFolder(t, "inbox");
    cs.thread(t);
  }
  for (const auto& row : table.KSMoveThreadToE2EECutoverFolder) {
    std::string t = threadID(row->ThreadKey);
    store_->SetThreadType(t, 15);
    cs.thread(t);
  }
  for (const auto& row : table.KSSyncUpdateThreadName) {
    std::string t = threadID(row->ThreadKey);
    store_->SetThreadName(t, row->ThreadName);
    cs.thread(t);
  }
  for (const auto& row : table.KSSetThreadImageURL) {
    std::string t = threadID(row->ThreadKey);
    store_->SetThreadAvatar(t, row->ImageURL);
    cs.thread(t);
  }
  for (const auto& row : table.KSUpdateThreadSnippet) {
    std::string t = threadID(row->ThreadKey);
    store_->SetThreadSnippet(t, row->Snippet, decimal(row->SnippetSenderContactId));
    cs.thread(t);
  }
  for (const auto& row : table.KSUpdateThreadMuteSetting) {
    std::string t = threadID(row->ThreadKey);
    store_->SetThreadMute(t, row->MuteExpireTimeMS);
    cs.thread(t);
  }
  for (const auto& row : table.KSAddParticipantIdToGroupThread) {
    std::string t = threadID(row->ThreadKey);
    std::string user = decimal(row->ContactId);
    store_->AddParticipant(t, user, row->Nickname, row->ReadWatermarkTimestampMs);
    if (row->DeliveredWatermarkTimestampMs > 0) store_->SetDeliveredWatermark(t, user, row->DeliveredWatermarkTimestampMs);
    cs.thread(t);
  }

  // Member sync: a full thread row with a member list that names the user
  // replaces the chat's members with that list.
  if (!table.KSDeleteThenInsertThread.empty()) {
    if (std::string self = selfID(); !self.empty()) {
      std::map<std::string, std::vector<std::string>> members;
      for (const auto& row : table.KSAddParticipantIdToGroupThread) {
        members[threadID(row->ThreadKey)].push_back(decimal(row->ContactId));
      }
      for (const auto& row : table.KSDeleteThenInsertThread) {
        std::string t = threadID(row->ThreadKey);
        const auto& list = members[t];
        if (std::find(list.begin(), list.end(), self) == list.end()) continue;
        if (store_->KeepParticipants(t, list)) {
          log_.Debug("Removed members missing from the synced member list", {platform::log::Str("thread_id", t)});
          cs.thread(t);
        }
      }
    }
  }

  for (const auto& row : table.KSRemoveParticipantFromThread) {
    std::string t = threadID(row->ThreadKey);
    store_->RemoveParticipant(t, decimal(row->ParticipantId));
    cs.thread(t);
  }
}

}  // namespace core
