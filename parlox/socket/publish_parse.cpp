/*
 * Parses the payload into a program, then runs its step through a decoder that fills a new table,
 * using a map built from the response's procedure list.
 */
#include "parlox/socket/publish_parse.h"

#include "parlox/keelson/keelson.h"
#include "parlox/table/table.h"

namespace parlox::socket {

platform::Result<std::shared_ptr<table::KSTable>> ParsePublishResponse(const platform::Context&,
                                                                       const PublishResponseData& data) {
  auto program = keelson::ParseKeelsonData(data.Payload);
  if (!program) return platform::Fail(program.error());
  auto table = std::make_shared<table::KSTable>();
  // The decoder gets a bare pointer, so the table must stay alive until Decode returns.
  auto decoder = keelson::NewKeelsonDecoder(table::SPToDepMap(data.Sp), table.get());
  decoder->Decode(program->Step);
  return table;
}

}  // namespace parlox::socket
