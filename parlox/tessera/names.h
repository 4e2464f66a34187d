// The built-in name table that restores readable names from the minified
// component, attribute and function names of server-driven UI bundles.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace parlox::tessera {

using NameMap = std::map<std::string, std::string>;
// Full component name -> attribute index in decimal text -> attribute name.
using PropertyMap = std::map<std::string, NameMap>;

struct Unminifier {
  std::shared_ptr<const NameMap> Functions;   // minified -> full function name
  std::shared_ptr<const NameMap> Components;  // minified -> full component name
  std::shared_ptr<const PropertyMap> Properties;
  NameMap Variables;  // variable ID -> variable key, per bundle

  // The entry of `key` in `m`, or null when there is none or it is empty.
  static const std::string* Lookup(const NameMap* m, const std::string& key);
};

// The table's JSON document as carried in the program.
std::string_view NameTableJSON();

// An unminifier over the built-in table (decoded on first use and kept; a
// failure is returned and the next call tries again) with no variables.
platform::Result<Unminifier> TableUnminifier();

// The index an attribute ID stands for: exactly one character with a code
// point from 32 to 255 gives (code point - 32); anything else is a name (-1).
int AttributeIndex(std::string_view id);
// "index=%d" for an index ID, otherwise "name=%s".
std::string ToTag(std::string_view id);

}  // namespace parlox::tessera
