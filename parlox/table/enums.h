// 64-bit integer types with names of their own. Values come from the service
// and are kept as they arrive; each converts to and from int64_t implicitly and
// is written and read as a JSON integer.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/json/json.h"

namespace parlox::table {

// Defines a struct around one int64_t, so that overloads can tell the types apart while arithmetic
// and comparison still work on the plain number. The optional further argument is pasted in as
// extra members. Write and Read are friends defined inside the struct and are found through the
// argument's type. A default value is 0, and empty() cannot tell that from a 0 that was received.
#define PARLOX_TABLE_INT64_TYPE(Name, ...)                                                      \
  struct Name {                                                                                 \
    int64_t value = 0;                                                                          \
    constexpr Name() = default;                                                                 \
    constexpr Name(int64_t v) : value(v) {}                                                     \
    constexpr operator int64_t() const { return value; }                                        \
    constexpr bool empty() const { return value == 0; }                                         \
    friend void Write(platform::json::Writer& w, Name v) { w.Int(v.value); }                    \
    friend platform::Status Read(const platform::json::Node* n, Name& out, std::string_view f) { \
      return platform::json::Read(n, out.value, f);                                             \
    }                                                                                           \
    __VA_ARGS__                                                                                 \
  };

// Nothing checks the range, so a number without a known meaning survives reading and writing.
PARLOX_TABLE_INT64_TYPE(AttachmentType)
PARLOX_TABLE_INT64_TYPE(EphemeralMediaState)
PARLOX_TABLE_INT64_TYPE(EphemeralMediaViewMode)
PARLOX_TABLE_INT64_TYPE(ReplySourceTypeV2)
PARLOX_TABLE_INT64_TYPE(MessageUnsendabilityStatus)
PARLOX_TABLE_INT64_TYPE(DisplayedContentTypes)
PARLOX_TABLE_INT64_TYPE(ContactIDType)
PARLOX_TABLE_INT64_TYPE(Gender)
PARLOX_TABLE_INT64_TYPE(ContactViewerRelationship)
PARLOX_TABLE_INT64_TYPE(ThreadBumpStatus)
PARLOX_TABLE_INT64_TYPE(SearchType)
PARLOX_TABLE_INT64_TYPE(ThreadSourceType)
PARLOX_TABLE_INT64_TYPE(SendType)
PARLOX_TABLE_INT64_TYPE(InitiatingSource)
PARLOX_TABLE_INT64_TYPE(FolderType)
// One-to-one chats: 1, 7, 10, 13, 15 (encrypted) and 201.
PARLOX_TABLE_INT64_TYPE(ThreadType, constexpr bool IsOneToOne() const {
  // A number not listed counts as not one-to-one, including the default 0.
  // KSInsertSearchResult::GetDVID relies on this list: adding a type here makes it take the ID
  // from ResultId.
  return value == 1 || value == 7 || value == 10 || value == 13 || value == 15 || value == 201;
})

#undef PARLOX_TABLE_INT64_TYPE

}  // namespace parlox::table
