// The persisted GraphQL documents the client can ask the service to run,
// by name.
#pragma once

#include <map>
#include <string>

namespace parlox::graphql {

struct GraphQLDoc {
  std::string DocID;         // decimal document ID
  std::string ClientDocID;   // longer alternative ID; sent instead of DocID when set
  std::string CallerClass;   // empty means "ConduitModern"
  std::string FriendlyName;  // form field and "x-dv-friendly-name" header
  std::string Jsessw;        // "__jssesw" value; empty leaves the field out
};

// The process-wide document table. Start-up code may add rows before the
// first request; after that it is only read, without a lock.
std::map<std::string, GraphQLDoc>& Documents();

}  // namespace parlox::graphql
