/*
 * Joins a KSTable's flat row lists into messages that carry their reactions and attachments.
 * WrapMessages builds one range per thread, wraps upserted and then inserted messages, and indexes
 * the wrappers by message ID so that the attachment passes can find them. Wrappers are shared, so
 * whatever a pass adds through the index shows up in the returned ranges and list. The order of
 * the passes decides which row wins.
 */
#include <unordered_map>

#include "parlox/table/table.h"
#include "platform/log/log.h"

namespace parlox::table {

namespace log = platform::log;

namespace {

// By message ID; the keys view the IDs of the table's own rows, which outlive the index.
using Index = std::unordered_map<std::string_view, std::shared_ptr<WrappedMessage>>;

void WarnOrphan(std::string_view message, const std::string& message_id, const std::string& attachment_id) {
  log::Default().Warn(message, {log::Str("message_id", message_id), log::Str("attachment_id", attachment_id)});
}

// The member pointer picks the wrapper's list to fill, so one loop serves blob, plain and sticker
// attachments, in table order.
template <class Row, class Member>
void Attach(const std::vector<std::shared_ptr<Row>>& rows, const Index& index, Member WrappedMessage::*list,
            std::string_view orphan) {
  for (const auto& row : rows) {
    if (auto it = index.find(row->MessageId); it != index.end()) {
      (it->second.get()->*list).push_back(row);
    } else {
      WarnOrphan(orphan, row->MessageId, row->AttachmentDvid);
    }
  }
}

// Overwrites the flag, so the last matching row decides: with a maximum of 50, a watermark of 60
// sets it and a later 49 clears it.
template <class Row>
void MarkRead(const std::vector<std::shared_ptr<Row>>& rows, std::map<int64_t, UpsertMessages>& ranges) {
  for (const auto& row : rows) {
    auto it = ranges.find(row->ThreadKey);
    if (it == ranges.end()) continue;
    it->second.MarkRead = row->LastReadWatermarkTimestampMs >= it->second.Range->MaxTimestampMs;
  }
}

}  // namespace

std::pair<std::map<int64_t, UpsertMessages>, std::vector<std::shared_ptr<WrappedMessage>>> KSTable::WrapMessages()
    const {
  Index index;
  index.reserve(KSUpsertMessage.size() + KSInsertMessage.size());
  std::map<int64_t, UpsertMessages> ranges;
  // Must finish before the MarkRead calls, since a second range for a thread replaces the whole
  // entry and resets its flag.
  for (const auto& r : KSInsertNewMessageRange) ranges.insert_or_assign(r->ThreadKey, UpsertMessages{r, {}, false});

  MarkRead(KSMarkThreadRead, ranges);
  MarkRead(KSMarkThreadReadV2, ranges);
  MarkRead(KSDeleteThenInsertThread, ranges);

  for (const auto& u : KSUpsertMessage) {
    auto w = std::make_shared<WrappedMessage>();
    w->KSInsertMessage = u->ToInsert();
    w->IsUpsert = true;
    if (auto it = ranges.find(u->ThreadKey); it != ranges.end()) {
      it->second.Messages.push_back(w);
    } else {
      // The message is absent from the result but still indexed below, so its attachments raise no
      // warning.
      log::Default().Warn("Got upsert message for thread without corresponding message range",
                          {log::Int("thread_id", u->ThreadKey), log::Str("message_id", u->MessageId)});
    }
    index.insert_or_assign(std::string_view(u->MessageId), std::move(w));
  }

  // Inserted messages are not indexed yet, so reactions reach upserts only; unmatched ones are
  // dropped silently.
  if (!KSUpsertMessage.empty()) {
    for (const auto& x : KSUpsertReaction) {
      if (auto it = index.find(x->MessageId); it != index.end() && it->second->IsUpsert) {
        it->second->Reactions.push_back(x);
      }
    }
  }

  std::vector<std::shared_ptr<WrappedMessage>> inserted;
  inserted.reserve(KSInsertMessage.size());
  for (const auto& m : KSInsertMessage) {
    auto w = std::make_shared<WrappedMessage>();
    w->KSInsertMessage = m;
    inserted.push_back(w);
    // For an ID that was also upserted, this redirects the attachment passes to the inserted
    // wrapper; the upsert stays in its range with its reactions.
    index.insert_or_assign(std::string_view(m->MessageId), std::move(w));
  }

  Attach(KSInsertBlobAttachment, index, &WrappedMessage::BlobAttachments,
         "Got blob attachment in table without corresponding message");
  Attach(KSInsertAttachment, index, &WrappedMessage::Attachments,
         "Got attachment in table without corresponding message");

  // Inside KSTable the bare name means the member list, hence the table:: prefix. A repeated
  // AttachmentDvid keeps its last row.
  std::unordered_map<std::string, std::shared_ptr<table::KSInsertAttachmentCta>> ctas;
  for (const auto& c : KSInsertAttachmentCta) ctas.insert_or_assign(c->AttachmentDvid, c);
  for (const auto& x : KSInsertXmaAttachment) {
    auto it = index.find(x->MessageId);
    if (it == index.end()) {
      WarnOrphan("Got XMA attachment in table without corresponding message", x->MessageId, x->AttachmentDvid);
      continue;
    }
    auto cta = ctas.find(x->AttachmentDvid);
    // The CTA is matched by attachment ID alone and is null when there is none.
    it->second->XMAAttachments.push_back(WrappedXMA{x, cta == ctas.end() ? nullptr : cta->second});
  }

  Attach(KSInsertStickerAttachment, index, &WrappedMessage::Stickers,
         "Got sticker attachment in table without corresponding message");

  return {std::move(ranges), std::move(inserted)};
}

}  // namespace parlox::table
