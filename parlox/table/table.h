// The Keelson table: one typed list of rows per stored procedure, filled by
// the step-program interpreter, and the operations consumers use on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parlox/keelson/keelson.h"
#include "parlox/table/enums.h"
#include "parlox/table/rows_gen.h"

namespace parlox::table {

// The procedures of `names` that the procedure table knows, each to its list;
// unknown names are logged and left out.
keelson::DependencyMap SPToDepMap(std::span<const std::string> names);

// NonNilFields of a table that may be missing (then empty).
std::vector<std::string> NonNilFields(const KSTable* table);

struct WrappedXMA {
  std::shared_ptr<table::KSInsertXmaAttachment> KSInsertXmaAttachment;
  std::shared_ptr<KSInsertAttachmentCta> CTA;  // null when the card has none
};

struct WrappedMessage {
  std::shared_ptr<table::KSInsertMessage> KSInsertMessage;
  bool IsUpsert = false;  // made from a KSUpsertMessage row
  std::vector<std::shared_ptr<KSInsertBlobAttachment>> BlobAttachments;
  std::vector<std::shared_ptr<KSInsertAttachment>> Attachments;
  std::vector<WrappedXMA> XMAAttachments;
  std::vector<std::shared_ptr<KSInsertStickerAttachment>> Stickers;
  std::vector<std::shared_ptr<KSUpsertReaction>> Reactions;
  std::string ThreadID;  // not filled by WrapMessages
  bool IsSubthreadStart = false;  // not filled by WrapMessages
};

struct UpsertMessages {
  std::shared_ptr<KSInsertNewMessageRange> Range;
  std::vector<std::shared_ptr<WrappedMessage>> Messages;
  bool MarkRead = false;
};

}  // namespace parlox::table
