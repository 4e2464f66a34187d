// A server-driven UI bundle: the component tree, named scripts, templates,
// variables and embedded payloads, in the service's JSON form.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "parlox/tessera/names.h"
#include "parlox/tessera/script.h"
#include "parlox/tessera/tree.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace parlox::tessera {

struct TesseraDatumInfo {
  std::string Name;
  std::string Mode;
  TesseraValue Initial;
  std::optional<TesseraTreeScript> InitialScript;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("key", &TesseraDatumInfo::Name), Field("mode", &TesseraDatumInfo::Mode),
                      Field("initial", &TesseraDatumInfo::Initial),
                      Field("initial_lispy", &TesseraDatumInfo::InitialScript)};
  }
};

struct TesseraVariable {
  TesseraVariableID ID;
  std::string Type;
  TesseraDatumInfo Info;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("id", &TesseraVariable::ID), Field("type", &TesseraVariable::Type),
                      Field("data", &TesseraVariable::Info)};
  }
};

struct TesseraProp {
  std::string ID;
  std::string Name;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("id", &TesseraProp::ID), Field("name", &TesseraProp::Name)};
  }
};

struct TesseraErrorAttribution {
  std::string LoggingID;
  std::string SourceMapID;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("logging_id", &TesseraErrorAttribution::LoggingID),
                      Field("source_map_id", &TesseraErrorAttribution::SourceMapID)};
  }
};

struct TesseraEmbeddedPayload;
// The variable list; embedded payloads share their parent's list once unminified.
using TesseraVariableList = std::shared_ptr<std::vector<TesseraVariable>>;

// Lists, maps and optional records absent from the decoded JSON stay absent
// and are written as null.
struct TesseraPayload {
  std::optional<std::map<TesseraScriptID, TesseraTreeScript>> Scripts;
  std::optional<std::vector<TesseraVariableID>> ReferencedVariables;
  std::optional<std::vector<TesseraPayloadID>> ReferencedPayloads;
  TesseraVariableList Variables;
  // True when this payload owns its variable list (set by Unminify); not written.
  bool VariablesOwner = false;
  std::optional<std::vector<TesseraEmbeddedPayload>> Embedded;
  std::optional<std::vector<TesseraProp>> Props;
  std::optional<std::map<TesseraTemplateID, TesseraTreeNode>> Templates;
  TesseraErrorAttribution Attribution;
  std::shared_ptr<TesseraTreeNode> Tree;
  std::optional<TesseraTreeScript> Action;

  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("ft", &TesseraPayload::Scripts),
                      Field("referenced", &TesseraPayload::ReferencedVariables),
                      Field("referenced_embedded_payload", &TesseraPayload::ReferencedPayloads),
                      Field("data", &TesseraPayload::Variables),
                      Field("embedded_payloads", &TesseraPayload::Embedded),
                      Field("props", &TesseraPayload::Props),
                      Field("templates", &TesseraPayload::Templates),
                      Field("error_attribution", &TesseraPayload::Attribution),
                      Field("tree", &TesseraPayload::Tree),
                      Field("action", &TesseraPayload::Action)};
  }
};

struct TesseraLayout {
  TesseraPayload Payload;
  bool PreparsePayload = false;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("tessera_payload", &TesseraLayout::Payload),
                      Field("preparse_payload", &TesseraLayout::PreparsePayload)};
  }
};

struct TesseraBundle {
  TesseraLayout Layout;

  // Decodes the bundle (embedded bundles each on their own) and unminifies it.
  static platform::Result<TesseraBundle> UnmarshalJSON(std::string_view json);
  // Writes the plain record form; "data" is null when the bundle does not own its variables.
  platform::Result<std::string> MarshalJSON() const;
  void Unminify(const Unminifier& u);
  platform::Status Print(std::ostream& w, std::string_view indent) const;

  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("layout", &TesseraBundle::Layout)};
  }
};

struct TesseraEmbeddedPayload {
  TesseraPayloadID ID;
  TesseraBundle Contents;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("id", &TesseraEmbeddedPayload::ID), Field("payload", &TesseraEmbeddedPayload::Contents)};
  }
};

// The table's unminifier with the bundle's variables (ID -> key, for keys that are not empty).
platform::Result<Unminifier> GetUnminifier(const TesseraBundle& bundle);

// Field readers and writers found by the JSON record layer for the types
// whose JSON form is not a plain record.
platform::Status Read(const platform::json::Node* n, TesseraValue& out, std::string_view field);
platform::Status Read(const platform::json::Node* n, TesseraTreeScript& out, std::string_view field);
platform::Status Read(const platform::json::Node* n, TesseraTreeNode& out, std::string_view field);
platform::Status Read(const platform::json::Node* n, std::shared_ptr<TesseraTreeNode>& out, std::string_view field);
platform::Status Read(const platform::json::Node* n, TesseraVariableList& out, std::string_view field);
platform::Status Read(const platform::json::Node* n, TesseraBundle& out, std::string_view field);
void Write(platform::json::Writer& w, const TesseraValue& v);
void Write(platform::json::Writer& w, const TesseraTreeScript& v);
void Write(platform::json::Writer& w, const TesseraTreeNode& v);
void Write(platform::json::Writer& w, const TesseraBundle& v);

}  // namespace parlox::tessera
