/*
 * Gives consumers one view of rows that arrive in different shapes. Older sync transaction rows
 * are turned into V4 rows on request, and contact-like rows answer the same name, avatar and ID
 * questions from their own fields. Procedure names are also resolved here to the lists they fill.
 */
#include "parlox/table/table.h"

#include "platform/base/strings.h"
#include "platform/log/log.h"

namespace parlox::table {

namespace log = platform::log;

keelson::DependencyMap SPToDepMap(std::span<const std::string> names) {
  const keelson::DependencyMap& procedures = ProcedureTable();
  keelson::DependencyMap out;
  for (const auto& name : names) {
    auto it = procedures.find(name);
    if (it == procedures.end()) {
      log::Default().Warn("Unknown dependency in sp", {log::Str("dependency", name)});
      continue;
    }
    // A name given twice lands on the same key, so it appears once.
    out.insert_or_assign(it->first, it->second);
  }
  return out;
}

std::vector<std::string> NonNilFields(const KSTable* table) {
  if (table == nullptr) return {};
  return table->NonNilFields();
}

std::vector<std::shared_ptr<KSExecuteFirstBlockForSyncTransactionV4>>
KSTable::GetKSExecuteFirstBlockForSyncTransactionV4() const {
  // V4 rows take precedence: if there is at least one, older rows are ignored rather than merged.
  if (!KSExecuteFirstBlockForSyncTransactionV4.empty()) return KSExecuteFirstBlockForSyncTransactionV4;
  std::vector<std::shared_ptr<table::KSExecuteFirstBlockForSyncTransactionV4>> out;
  out.reserve(KSExecuteFirstBlockForSyncTransaction.size());
  for (const auto& row : KSExecuteFirstBlockForSyncTransaction) out.push_back(row->ToV4());
  return out;
}

std::string KSVerifyContactRowExists::GetName() const { return Name; }
std::string KSVerifyContactRowExists::GetAvatarURL() const { return ProfilePictureUrl; }
int64_t KSVerifyContactRowExists::GetDVID() const { return ContactId; }

std::string KSDeleteThenInsertContact::GetName() const { return Name; }
// Prefers the large picture and falls back to the small one, which may be empty too.
std::string KSDeleteThenInsertContact::GetAvatarURL() const {
  return ProfilePictureLargeUrl.empty() ? ProfilePictureUrl : ProfilePictureLargeUrl;
}
int64_t KSDeleteThenInsertContact::GetDVID() const { return Id; }

std::string KSInsertSearchResult::GetName() const { return DisplayName; }
std::string KSInsertSearchResult::GetAvatarURL() const { return ProfilePicUrl; }
// The other user's ID wins. Without it, type 201 with "12345" gives 12345, while type 2 gives 0.
int64_t KSInsertSearchResult::GetDVID() const {
  if (OtherUserId != 0) return OtherUserId;
  if (!ThreadType.IsOneToOne()) return 0;
  // Out of range gives the nearest 64-bit limit; text that is not a decimal integer gives 0.
  return platform::DecimalIntClamped(ResultId);
}

}  // namespace parlox::table
