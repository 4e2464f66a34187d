// Reads arbitrary bytes as the answers of the chat-list and theme scripts: a
// decoded chat list keeps only rows whose web ID is decimal digits, carries no
// user ID and a total of at least 0; a decoded theme encodes back. Read as a
// page message ID, a time found lies after the start of 2010. Read as the
// history script's answer, it is the same record whether read from a view or
// from a handed-over text, and its messages cut into import requests are all
// there, in order, and a request of several stays within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/web/history_import_run.h"
#include "app/web/history_run_rules.h"
#include "app/web/web_chat_importer.h"
#include "app/web/web_theme_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = app::web::WebChatImporter::DecodeListResult(text)) {
    if (list->total < 0) std::abort();
    for (const auto& row : list->rows) {
      if (!app::web::IsWebID(row.webID) || row.userID) std::abort();
    }
    if (!app::model::Encode(app::web::WebChatImporter::Params{list->rows})) std::abort();
  }
  if (auto theme = app::web::WebThemeReader::DecodeTheme(text); theme && *theme) {
    if (!app::model::Encode(**theme)) std::abort();
  }
  if (auto time = app::web::MessageTime(text); time && *time <= 1262304000000) std::abort();
  (void)app::model::Decode<app::web::WebHistoryImporter::Progress>(text);
  auto result = app::model::Decode<app::web::WebHistoryImporter::Result>(text);
  auto handed = app::web::DecodeImportResult(std::string(text));
  if (handed.has_value() != result.has_value() || (result && !(*handed == *result))) std::abort();
  if (result) {
    constexpr size_t kLimit = 300;
    size_t next = 0;
    for (auto [begin, end] : app::web::ImportBatches(result->messages, "t", kLimit)) {
      if (begin != next || end < begin || (end == begin && !result->messages.empty())) std::abort();
      if (end - begin > 1) {
        app::model::WebImportMessagesParams p{"t", {result->messages.begin() + static_cast<std::ptrdiff_t>(begin),
                                                    result->messages.begin() + static_cast<std::ptrdiff_t>(end)}};
        auto json = app::model::Encode(p);
        if (!json || json->size() > kLimit) std::abort();
      }
      next = end;
    }
    if (next != result->messages.size()) std::abort();
  }
  return 0;
}
