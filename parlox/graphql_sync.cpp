// The Keelson-over-GraphQL route of the database sync.
#include "parlox/client.h"
#include "parlox/graphql/ks.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/httpclient.h"
#include "parlox/socket/publish.h"
#include "parlox/table/table.h"

namespace parlox {

namespace {

// Stores the text as a quoted JSON string, so a cursor that itself contains JSON is sent as text,
// not as a nested object.
platform::json::Raw JSONString(const std::string& s) {
  platform::json::Raw r;
  platform::json::AppendQuoted(r.text, s);
  return r;
}

}  // namespace

platform::Result<std::shared_ptr<table::KSTable>> Client::MakeGraphQLKSRequest(
    const platform::Context& ctx, int64_t database, const std::optional<std::string>& cursor,
    const std::optional<std::string>& syncParams) {
  graphql::KSPlatformGraphQLKeelsonVariables vars;
  vars.Database = database;
  vars.EpochID = 0;
  // An absent cursor stays unset and goes out as null, and absent sync parameters are left out. A
  // present but empty string still becomes "" in quotes.
  if (cursor) vars.LastAppliedCursor = JSONString(*cursor);
  if (syncParams) vars.SyncParams = JSONString(*syncParams);
  vars.Version = configs_->VersionID;
  return http_->MakeKSRequest(ctx, vars, socket::kRequestTypeSyncParams);
}

}  // namespace parlox
