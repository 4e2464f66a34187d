// The component tree of a server-driven UI bundle: components with attribute
// nodes, component lists, literals, scripts and script sets; decoded from and
// encoded to the service's JSON form, renamed with the name table, printed
// as an indented outline.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "parlox/tessera/script.h"
#include "platform/base/error.h"

namespace parlox::tessera {

struct TesseraTreeNode;

struct TesseraTreeComponent {
  TesseraComponentID ComponentID;
  std::map<TesseraAttributeID, TesseraTreeNode> Attributes;
  // The enclosing component, set by Unminify and never written; it stays valid
  // while the tree it points into is not copied or destroyed.
  const TesseraTreeComponent* parent = nullptr;
  std::string textContent;  // never written

  platform::Status Print(std::ostream& w, std::string_view indent) const;
  void Unminify(const Unminifier& u, const TesseraTreeComponent* enclosing);
  bool operator==(const TesseraTreeComponent& o) const;
};

struct TesseraTreeComponentList {
  std::vector<TesseraTreeComponent> Components;

  platform::Status Print(std::ostream& w, std::string_view indent) const;
  void Unminify(const Unminifier& u, const TesseraTreeComponent* enclosing);
  bool operator==(const TesseraTreeComponentList&) const = default;
};

struct TesseraTreeLiteral {
  TesseraValue Value;

  platform::Status Print(std::ostream& w, std::string_view indent) const;
  void Unminify(const Unminifier&, const TesseraTreeComponent*) {}
  bool operator==(const TesseraTreeLiteral&) const = default;
};

struct TesseraTreeScriptSet {
  std::map<TesseraAttributeID, TesseraTreeScript> Scripts;

  platform::Status Print(std::ostream& w, std::string_view indent) const;
  void Unminify(const Unminifier& u, const TesseraTreeComponent* enclosing);
  bool operator==(const TesseraTreeScriptSet&) const = default;
};

// Nodes nested deeper than this are refused when decoding, so a hostile
// bundle cannot exhaust the stack of the decoder or of later walks.
constexpr int kMaxTreeDepth = 200;

// Exactly one content of five kinds (empty only when default-made).
struct TesseraTreeNode {
  std::variant<std::monostate, TesseraTreeComponent, TesseraTreeComponentList, TesseraTreeLiteral, TesseraTreeScript,
               TesseraTreeScriptSet>
      Content;

  static platform::Result<TesseraTreeNode> UnmarshalJSON(std::string_view json);
  platform::Result<std::string> MarshalJSON() const;
  platform::Status Print(std::ostream& w, std::string_view indent) const;
  void Unminify(const Unminifier& u, const TesseraTreeComponent* enclosing);
  // "component", "component-list", "literal", "script" or "script-set".
  std::string_view KindWord() const;
  bool operator==(const TesseraTreeNode&) const = default;
};

inline bool TesseraTreeComponent::operator==(const TesseraTreeComponent& o) const {
  return ComponentID == o.ComponentID && Attributes == o.Attributes;
}

// Decoding of each kind from JSON text, by the node rules.
platform::Result<TesseraTreeComponent> UnmarshalComponent(std::string_view json);
platform::Result<TesseraTreeComponentList> UnmarshalComponentList(std::string_view json);
platform::Result<TesseraTreeLiteral> UnmarshalLiteral(std::string_view json);

// Decodes a parsed JSON value as a tree node; `depth` counts enclosing nodes.
platform::Result<TesseraTreeNode> NodeFromJSON(const platform::json::Node* n, int depth = 0);
// Writes a node in the service's JSON form; fails for an empty node.
platform::Status WriteNode(platform::json::Writer& w, const TesseraTreeNode& node);

}  // namespace parlox::tessera
