/*
 * Turns the service's JSON into a component tree and back, replaces short names by full ones, and
 * prints the tree as an outline. Decoding runs through NodeFromJSON, which picks a node kind from
 * the shape of the JSON value and recurses through the component and list decoders, adding the
 * path to an error on the way out. Encoding, renaming and printing walk the same variant again.
 * Renaming changes the tree in place and sets parent pointers into it, so a tree should be renamed
 * where it will stay; printing and encoding use whatever names it holds at that time.
 */
#include "parlox/tessera/tree.h"

#include "parlox/tessera/names.h"
#include "platform/base/strings.h"
#include "platform/json/json.h"

namespace parlox::tessera {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Puts a quoted step of the path before the cause: prefix "attribute" and name "a" give attribute
// "a": followed by the cause, which takes the place of %w.
Error Wrapq(const Error& cause, std::string_view prefix, std::string_view name) {
  return platform::Wrapf(cause, std::string(prefix) + " " + platform::Quote(name) + ": %w");
}

// Go-style %q of a list of texts: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += platform::Quote(items[i]);
  }
  return out + "]";
}

// The numbers follow the order of the alternatives in Content, with 0 for the empty node.
// Reordering the variant would give wrong names without a compile error; KindWord depends on the
// same order.
std::string_view TypeName(const TesseraTreeNode& node) {
  switch (node.Content.index()) {
    case 1: return "TesseraTreeComponent";
    case 2: return "TesseraTreeComponentList";
    case 3: return "TesseraTreeLiteral";
    case 4: return "TesseraTreeScript";
    case 5: return "TesseraTreeScriptSet";
  }
  return "<nil>";
}

// A stream's failure state is sticky, so one check after a run of writes catches a failure in any
// of them.
Status WriteFailed(const std::ostream& w) {
  if (!w) return Fail("write failed");
  return platform::Ok();
}

// A component is an object with exactly one member: the key is its ID and the value is an object
// of attributes. For {"c":{"a":1}} the ID is c and the attribute a holds the literal 1.
Result<TesseraTreeComponent> ComponentFromJSON(const platform::json::Node* n, int depth) {
  size_t count = platform::json::ObjectSize(n);
  if (count != 1) {
    std::vector<std::string> ids;
    // The IDs are listed in the error to help find the place in the bundle; an empty object gives
    // "ids: []".
    for (size_t i = 0; i < count; ++i) ids.emplace_back(platform::json::ObjectAt(n, i).first);
    return Fail("not exactly one component in map, ids: " + QuoteList(ids));
  }
  auto [id, attrs] = platform::json::ObjectAt(n, 0);
  TesseraTreeComponent c;
  c.ComponentID = std::string(id);
  if (platform::json::KindOf(attrs) != platform::json::Kind::kObject) {
    return Fail(Wrapq(platform::json::TypeError(attrs, "object", ""), "component", id));
  }
  size_t size = platform::json::ObjectSize(attrs);
  for (size_t i = 0; i < size; ++i) {
    auto [key, value] = platform::json::ObjectAt(attrs, i);
    auto node = NodeFromJSON(value, depth + 1);
    // The inner wrap adds the attribute and the outer one the component, so the text reads from
    // the outside in: component "c": attribute "a": cause.
    if (!node) return Fail(Wrapq(Wrapq(node.error(), "attribute", key), "component", id));
    c.Attributes.insert_or_assign(std::string(key), std::move(*node));
  }
  return c;
}

// An empty array passes, so [] decodes as a component list of length 0. One item of another kind
// rejects the whole array: [{"a":{}},1] becomes a literal.
bool IsArrayOfObjects(const platform::json::Node* n) {
  if (platform::json::KindOf(n) != platform::json::Kind::kArray) return false;
  size_t size = platform::json::ArraySize(n);
  for (size_t i = 0; i < size; ++i) {
    if (platform::json::KindOf(platform::json::ArrayAt(n, i)) != platform::json::Kind::kObject) return false;
  }
  return true;
}

// Expects an array that IsArrayOfObjects has accepted. Items go through NodeFromJSON, not straight
// to ComponentFromJSON, so that the depth limit is checked for them as well.
Result<TesseraTreeComponentList> ListFromJSON(const platform::json::Node* n, int depth) {
  TesseraTreeComponentList list;
  size_t size = platform::json::ArraySize(n);
  list.Components.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    std::string prefix = "item " + std::to_string(i) + ": ";
    auto node = NodeFromJSON(platform::json::ArrayAt(n, i), depth + 1);
    if (!node) return Fail(platform::Wrapf(node.error(), prefix + "%w"));
    auto* c = std::get_if<TesseraTreeComponent>(&node->Content);
    // NodeFromJSON turns an object into a component or fails, so this is reached only if a caller
    // passes an array with other items.
    if (!c) return Fail(prefix + "unexpected type " + std::string(TypeName(*node)));
    list.Components.push_back(std::move(*c));
  }
  return list;
}

// Only the first character decides. " (f)" with a leading space stays a literal, while "(f" is
// taken as a script and then fails to parse.
bool StartsScript(const std::string& s) { return !s.empty() && (s[0] == '\t' || s[0] == '('); }

// An array alternating attribute IDs and tab-led script texts; null when the
// array breaks that pattern.
std::optional<std::vector<std::pair<std::string, std::string>>> ScriptSetItems(const platform::json::Node* n) {
  using platform::json::Kind;
  if (platform::json::KindOf(n) != Kind::kArray) return std::nullopt;
  size_t size = platform::json::ArraySize(n);
  // Pairs need an even count. The empty array is left out here and is already taken as a component
  // list by NodeFromJSON.
  if (size == 0 || size % 2 != 0) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> items;
  for (size_t i = 0; i < size; i += 2) {
    const auto* key = platform::json::ArrayAt(n, i);
    const auto* script = platform::json::ArrayAt(n, i + 1);
    if (platform::json::KindOf(key) != Kind::kString || platform::json::KindOf(script) != Kind::kString) {
      return std::nullopt;
    }
    const std::string& text = platform::json::GetString(script);
    // Stricter than StartsScript: a text that starts with "(" does not count, so ["k","(f)"] stays
    // a literal while ["k","\t(f)"] is a script set.
    if (text.empty() || text[0] != '\t') return std::nullopt;
    items.emplace_back(platform::json::GetString(key), text);
  }
  return items;
}

// Handles what is neither a component nor a component list. A value that looks like a script but
// does not parse is an error; it does not fall back to a literal.
Result<TesseraTreeNode> LiteralOrScriptFromJSON(const platform::json::Node* n) {
  TesseraTreeNode node;
  if (platform::json::KindOf(n) == platform::json::Kind::kString && StartsScript(platform::json::GetString(n))) {
    auto script = ParseScriptText(platform::json::GetString(n));
    if (!script) return Fail(script.error());
    node.Content = std::move(*script);
    return node;
  }
  if (auto items = ScriptSetItems(n)) {
    TesseraTreeScriptSet set;
    for (auto& [key, text] : *items) {
      auto script = ParseScriptText(text);
      if (!script) return Fail(script.error());
      // When an ID occurs twice in the array, the later script replaces the earlier one.
      set.Scripts.insert_or_assign(key, std::move(*script));
    }
    node.Content = std::move(set);
    return node;
  }
  node.Content = TesseraTreeLiteral{ValueFromJSON(n)};
  return node;
}

// The parsed document is local to this call, so decode has to return a result that owns its data
// and holds no pointers to JSON nodes.
template <class T, class F>
Result<T> DecodeText(std::string_view json, F decode) {
  auto doc = platform::json::Document::Parse(json);
  if (!doc) return Fail(doc.error());
  return decode(doc->Root());
}


}  // namespace

// ---- decoding ----

Result<TesseraTreeNode> NodeFromJSON(const platform::json::Node* n, int depth) {
  // Checked before any recursion. The root has depth 0, so depths 0 to kMaxTreeDepth are accepted
  // and the next one fails.
  if (depth > kMaxTreeDepth) return Fail("tree nested too deeply");
  TesseraTreeNode node;
  if (platform::json::KindOf(n) == platform::json::Kind::kObject) {
    auto c = ComponentFromJSON(n, depth);
    if (!c) return Fail(c.error());
    node.Content = std::move(*c);
    return node;
  }
  // Must come before the literal fallback, which accepts any array.
  if (IsArrayOfObjects(n)) {
    auto l = ListFromJSON(n, depth);
    if (!l) return Fail(l.error());
    node.Content = std::move(*l);
    return node;
  }
  return LiteralOrScriptFromJSON(n);
}

Result<TesseraTreeNode> TesseraTreeNode::UnmarshalJSON(std::string_view json) {
  return DecodeText<TesseraTreeNode>(json, [](const platform::json::Node* n) { return NodeFromJSON(n); });
}

Result<TesseraTreeComponent> UnmarshalComponent(std::string_view json) {
  return DecodeText<TesseraTreeComponent>(json, [](const platform::json::Node* n) -> Result<TesseraTreeComponent> {
    if (platform::json::KindOf(n) != platform::json::Kind::kObject) {
      return Fail(platform::json::TypeError(n, "object", ""));
    }
    // Calls the component decoder directly, so the kind check above is what NodeFromJSON would
    // otherwise have done.
    return ComponentFromJSON(n, 0);
  });
}

Result<TesseraTreeComponentList> UnmarshalComponentList(std::string_view json) {
  return DecodeText<TesseraTreeComponentList>(json,
                                              [](const platform::json::Node* n) -> Result<TesseraTreeComponentList> {
                                                if (!IsArrayOfObjects(n)) {
                                                  return Fail(platform::json::TypeError(n, "array of objects", ""));
                                                }
                                                return ListFromJSON(n, 0);
                                              });
}

// Does not apply the script rules: the text "(f)" stays a text here, although NodeFromJSON would
// make it a script.
Result<TesseraTreeLiteral> UnmarshalLiteral(std::string_view json) {
  return DecodeText<TesseraTreeLiteral>(
      json, [](const platform::json::Node* n) -> Result<TesseraTreeLiteral> { return TesseraTreeLiteral{ValueFromJSON(n)}; });
}

// ---- encoding ----

namespace {
// Writes {"ID":{attributes}}. Attributes come out in the byte order of the map's keys, not in the
// order they were read.
void WriteComponent(platform::json::Writer& w, const TesseraTreeComponent& c, Status& st) {
  w.BeginObject();
  w.Key(c.ComponentID);
  w.BeginObject();
  for (const auto& [id, node] : c.Attributes) {
    w.Key(id);
    // Keeps the first failure and goes on, so the objects opened above are still closed.
    if (auto s = WriteNode(w, node); !s && st) st = s;
  }
  w.EndObject();
  w.EndObject();
}
}  // namespace

// On failure the writer may hold incomplete JSON, for example an array left open by a script whose
// text could not be made, so callers must drop the output as MarshalJSON does.
Status WriteNode(platform::json::Writer& w, const TesseraTreeNode& node) {
  Status st;
  if (auto* c = std::get_if<TesseraTreeComponent>(&node.Content)) {
    WriteComponent(w, *c, st);
  } else if (auto* l = std::get_if<TesseraTreeComponentList>(&node.Content)) {
    w.BeginArray();
    for (const auto& item : l->Components) WriteComponent(w, item, st);
    w.EndArray();
  } else if (auto* lit = std::get_if<TesseraTreeLiteral>(&node.Content)) {
    WriteValue(w, lit->Value);
  } else if (auto* s = std::get_if<TesseraTreeScript>(&node.Content)) {
    auto text = s->Text();
    if (!text) return Fail(text.error());
    w.String(*text);
  } else if (auto* set = std::get_if<TesseraTreeScriptSet>(&node.Content)) {
    w.BeginArray();
    for (const auto& [id, script] : set->Scripts) {
      w.String(id);
      auto text = script.Text();
      if (!text) return Fail(text.error());
      w.String(*text);
    }
    w.EndArray();
  } else {
    return Fail("unexpected node type during marshal " + std::string(TypeName(node)));
  }
  // Reported before the writer's own state, so that a specific error from a nested node is not
  // hidden by the general one below.
  if (!st) return st;
  if (!w.ok()) return Fail("json: unsupported value");
  return platform::Ok();
}

Result<std::string> TesseraTreeNode::MarshalJSON() const {
  std::string out;
  platform::json::Writer w(out);
  if (auto st = WriteNode(w, *this); !st) return Fail(st.error());
  return out;
}

// ---- renaming ----

namespace {
// Moves every attribute whose ID stands for an index to its name in `names`
// (index in decimal -> name); a node already under that name is replaced.
template <class T>
void RenameIndexed(std::map<TesseraAttributeID, T>& attrs, const NameMap* names) {
  if (!names) return;
  // Moves are collected first because changing the map inside the loop could invalidate the
  // iterator or visit a renamed entry again. The IDs are copied, since erase destroys the key.
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& [id, node] : attrs) {
    int index = AttributeIndex(id);
    if (index < 0) continue;
    // The ID "-" has index 13 and is looked up as "13". An index without a name in the table keeps
    // its ID.
    if (auto* name = Unminifier::Lookup(names, std::to_string(index))) moves.emplace_back(id, *name);
  }
  for (const auto& [from, to] : moves) {
    // The key is present: it was read from this map, and a move erases only its own source key.
    auto it = attrs.find(from);
    // Taken out before the erase, which would destroy it.
    T node = std::move(it->second);
    attrs.erase(it);
    attrs.insert_or_assign(to, std::move(node));
  }
}

// Null means that there is no table or no entry for the component, and RenameIndexed then leaves
// the IDs alone. Expects the full component name, not the short one.
const NameMap* PropertiesOf(const Unminifier& u, const std::string& component) {
  if (!u.Properties) return nullptr;
  auto it = u.Properties->find(component);
  return it == u.Properties->end() ? nullptr : &it->second;
}
}  // namespace

// The order matters. The component gets its full name first, because the property names are looked
// up by it. Attributes are moved to their new keys before the descent, because the descent stores
// addresses of components in parent, and moving a node afterwards could leave those pointing to
// its old place.
void TesseraTreeComponent::Unminify(const Unminifier& u, const TesseraTreeComponent* enclosing) {
  parent = enclosing;
  if (auto* full = Unminifier::Lookup(u.Components.get(), ComponentID)) ComponentID = *full;
  RenameIndexed(Attributes, PropertiesOf(u, ComponentID));
  for (auto& [id, node] : Attributes) node.Unminify(u, this);
}

// The list is not a parent itself: its items get the component that holds the list.
void TesseraTreeComponentList::Unminify(const Unminifier& u, const TesseraTreeComponent* enclosing) {
  for (auto& c : Components) c.Unminify(u, enclosing);
}

void TesseraTreeScriptSet::Unminify(const Unminifier& u, const TesseraTreeComponent* enclosing) {
  // The keys of a script set are property IDs of the component around it. Without one the keys
  // stay as they are, but the functions inside the scripts are still renamed.
  if (enclosing) RenameIndexed(Scripts, PropertiesOf(u, enclosing->ComponentID));
  for (auto& [id, script] : Scripts) script.Unminify(u);
}

void TesseraTreeNode::Unminify(const Unminifier& u, const TesseraTreeComponent* enclosing) {
  // Scripts need no enclosing component, hence their shorter call. An empty node is skipped
  // silently, whereas printing or encoding it fails.
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, TesseraTreeScript>) {
          c.Unminify(u);
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          c.Unminify(u, enclosing);
        }
      },
      Content);
}

// ---- printing ----

std::string_view TesseraTreeNode::KindWord() const {
  switch (Content.index()) {
    case 1: return "component";
    case 2: return "component-list";
    case 3: return "literal";
    case 4: return "script";
    case 5: return "script-set";
  }
  return "";
}

Status TesseraTreeComponent::Print(std::ostream& w, std::string_view indent) const {
  w << indent << "<Component name=" << ComponentID << ">\n";
  std::string inner = std::string(indent) + "    ";
  for (const auto& [id, node] : Attributes) {
    // The tag is built once and used for both the opening and the closing line, so the two match,
    // including type and length.
    std::string tag = ToTag(id) + " type=" + std::string(node.KindWord());
    if (auto* l = std::get_if<TesseraTreeComponentList>(&node.Content)) {
      tag += " length=" + std::to_string(l->Components.size());
    }
    w << indent << "  <Property " << tag << ">\n";
    if (auto st = node.Print(w, inner); !st) return st;
    // A script prints no newline after its last line, while the other kinds end their own lines,
    // so only a script needs one added here.
    bool script = std::holds_alternative<TesseraTreeScript>(node.Content);
    w << (script ? "\n" : "") << indent << "  </Property " << tag << ">\n";
  }
  w << indent << "</Component name=" << ComponentID << ">\n";
  return WriteFailed(w);
}

// Adds no lines of its own; an empty list prints nothing and is visible only by length=0 in the
// property tag around it.
Status TesseraTreeComponentList::Print(std::ostream& w, std::string_view indent) const {
  for (const auto& c : Components) {
    if (auto st = c.Print(w, indent); !st) return st;
  }
  return platform::Ok();
}

Status TesseraTreeLiteral::Print(std::ostream& w, std::string_view indent) const {
  // The text is made before anything is written, so a value that cannot be encoded leaves no half
  // line in the output.
  auto text = ValueJSON(Value);
  if (!text) return Fail(text.error());
  w << indent << *text << "\n";
  return WriteFailed(w);
}

Status TesseraTreeScriptSet::Print(std::ostream& w, std::string_view indent) const {
  std::string inner = std::string(indent) + "  ";
  for (const auto& [id, script] : Scripts) {
    std::string tag = ToTag(id);
    w << indent << "<Script " << tag << ">\n";
    if (auto st = script.Print(w, inner); !st) return st;
    w << "\n" << indent << "</Script " << tag << ">\n";
  }
  return WriteFailed(w);
}

// The scripts, lists and other kinds all take the same call; only the empty node has nothing to
// print and is reported as a failure.
Status TesseraTreeNode::Print(std::ostream& w, std::string_view indent) const {
  return std::visit(
      [&](const auto& c) -> Status {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) {
          return Fail("empty tree node");
        } else {
          return c.Print(w, indent);
        }
      },
      Content);
}

}  // namespace parlox::tessera
