// Runs arbitrary text as a Keelson payload into a full table, then writes the
// table and the program's result out as the logs would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parlox/keelson/keelson.h"
#include "parlox/table/table.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Records are still built (every log path runs) but go nowhere.
  static const bool quiet = [] {
    platform::log::SetDefault(platform::log::Logger::Discard());
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  parlox::keelson::StepValue program;
  if (auto payload = parlox::keelson::ParseKeelsonData(text)) {
    program = payload->Step;
  } else if (auto value = parlox::keelson::ParseStepValue(text)) {
    program = *value;
  } else {
    return 0;
  }
  parlox::table::KSTable table;
  auto decoder = parlox::keelson::NewKeelsonDecoder(parlox::table::ProcedureTable(), &table);
  parlox::keelson::StepValue result = decoder->Decode(program);
  platform::IgnoreError(platform::json::Marshal(table), "only crashes matter here");
  (void)parlox::keelson::DefaultText(result);
  (void)parlox::keelson::ToJSON(result);
  for (const auto& [key, value] : decoder->StatementReferences) (void)parlox::keelson::DefaultText(value);
  return 0;
}
