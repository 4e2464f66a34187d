// The Keelson-over-GraphQL route of the database sync.
#include "parlox/client.h"
#include "parlox/table/table.h"

namespace parlox {

platform::Result<std::shared_ptr<table::KSTable>> Client::makeGraphQLKSRequest(const platform::Context&, int64_t,
                                                                               const std::optional<std::string>&,
                                                                               const std::optional<std::string>&) {
  return platform::Fail("keelson request over graphql is not available");
}

}  // namespace parlox
