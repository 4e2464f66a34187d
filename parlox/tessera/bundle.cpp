/*
 * Decodes a bundle from JSON, replaces its minified names, and writes it back as JSON or prints it
 * as indented, tag-like text. The JSON record layer walks the plain structs and calls the Read and
 * Write overloads here for the types that need their own form. Decoding recurses through embedded
 * bundles, so each is unminified with its own names before its parent is. Unminify changes the
 * bundle in place, and both output paths then show the new names.
 */
#include "parlox/tessera/bundle.h"

#include <cmath>

#include "platform/base/strings.h"

namespace parlox::tessera {

using platform::Fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;

// ---- field readers ----

Status Read(const json::Node* n, TesseraValue& out, std::string_view) {
  // A JSON null leaves the value as it was constructed.
  if (json::KindOf(n) != json::Kind::kNull) out = ValueFromJSON(n);
  return platform::Ok();
}

Status Read(const json::Node* n, TesseraTreeScript& out, std::string_view) {
  auto script = ScriptFromJSON(n);
  if (!script) return Fail(script.error());
  out = std::move(*script);
  return platform::Ok();
}

Status Read(const json::Node* n, TesseraTreeNode& out, std::string_view) {
  auto node = NodeFromJSON(n);
  if (!node) return Fail(node.error());
  out = std::move(*node);
  return platform::Ok();
}

Status Read(const json::Node* n, std::shared_ptr<TesseraTreeNode>& out, std::string_view) {
  if (json::KindOf(n) == json::Kind::kNull) return platform::Ok();
  auto node = NodeFromJSON(n);
  if (!node) return Fail(node.error());
  out = std::make_shared<TesseraTreeNode>(std::move(*node));
  return platform::Ok();
}

// Keeps null and empty apart: null leaves the pointer unset, while an empty array gives a list
// with no elements.
Status Read(const json::Node* n, TesseraVariableList& out, std::string_view field) {
  if (json::KindOf(n) == json::Kind::kNull) return platform::Ok();
  std::vector<TesseraVariable> list;
  if (auto st = json::Read(n, list, field); !st) return st;
  out = std::make_shared<std::vector<TesseraVariable>>(std::move(list));
  return platform::Ok();
}

namespace {
Result<TesseraBundle> DecodeBundle(const json::Node* n) {
  TesseraBundle b;
  if (auto st = json::ReadRecord(n, b, ""); !st) return Fail(st.error());
  // The names must be collected before Unminify runs, because it overwrites the variable IDs that
  // serve as lookup keys.
  auto u = GetUnminifier(b);
  if (!u) return Fail(u.error());
  b.Unminify(*u);
  return b;
}
}  // namespace

// An embedded bundle is decoded and unminified on its own.
Status Read(const json::Node* n, TesseraBundle& out, std::string_view) {
  if (json::KindOf(n) == json::Kind::kNull) return platform::Ok();
  auto b = DecodeBundle(n);
  if (!b) return Fail(b.error());
  out = std::move(*b);
  return platform::Ok();
}

Result<TesseraBundle> TesseraBundle::UnmarshalJSON(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return Fail(doc.error());
  return DecodeBundle(doc->Root());
}

// ---- field writers ----
// A field writer cannot return an error; it marks the writer as failed the
// same way an unwritable number does.

namespace {
// JSON has no NaN, so this leaves the writer's ok() false, which MarshalJSON checks once at the
// end.
void MarkFailed(json::Writer& w) { w.Double(std::nan("")); }
}  // namespace

void Write(json::Writer& w, const TesseraValue& v) { WriteValue(w, v); }

void Write(json::Writer& w, const TesseraTreeScript& v) {
  auto text = v.Text();
  if (!text) return MarkFailed(w);
  w.String(*text);
}

void Write(json::Writer& w, const TesseraTreeNode& v) {
  // The node goes to a buffer of its own first, so one that fails halfway leaves no partial text
  // in the main output.
  std::string out;
  json::Writer inner(out);
  if (!WriteNode(inner, v)) return MarkFailed(w);
  w.RawText(out);
}

void Write(json::Writer& w, const TesseraBundle& v) {
  if (v.Layout.Payload.VariablesOwner) return json::WriteRecord(w, v);
  // The copy shares the list through its pointer, so clearing that pointer makes "data" null
  // without touching the list in v.
  TesseraBundle copy = v;
  copy.Layout.Payload.Variables = nullptr;
  json::WriteRecord(w, copy);
}

Result<std::string> TesseraBundle::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  Write(w, *this);
  if (!w.ok()) return Fail("json: unsupported value");
  return out;
}

// ---- renaming ----

Result<Unminifier> GetUnminifier(const TesseraBundle& bundle) {
  auto u = TableUnminifier();
  if (!u) return u;
  if (const auto& vars = bundle.Layout.Payload.Variables) {
    for (const auto& v : *vars) {
      // A bundle's own name replaces a table entry with the same ID, and the last of several
      // variables with one ID wins.
      if (!v.Info.Name.empty()) u->Variables.insert_or_assign(v.ID, v.Info.Name);
    }
  }
  return u;
}

// Renames variables, scripts, embedded bundles, templates, action and tree with one set of names.
// For example, a variable with ID "a" and key "count" is entered in u as a -> count, so its ID
// becomes "count". IDs without an entry stay unchanged.
void TesseraBundle::Unminify(const Unminifier& u) {
  TesseraPayload& p = Layout.Payload;
  p.VariablesOwner = true;
  if (p.Variables) {
    for (auto& v : *p.Variables) {
      if (auto* key = Unminifier::Lookup(&u.Variables, v.ID)) v.ID = *key;
      if (v.Info.InitialScript) v.Info.InitialScript->Unminify(u);
    }
  }
  if (p.Scripts) {
    // Only the script bodies change; the map keys keep their decoded IDs, as do those of the
    // templates below.
    for (auto& [id, script] : *p.Scripts) script.Unminify(u);
  }
  if (p.Embedded) {
    for (auto& e : *p.Embedded) {
      // Set before the nested call, so that it works on this bundle's list and not on the one the
      // embedded bundle decoded for itself.
      e.Contents.Layout.Payload.Variables = p.Variables;
      e.Contents.Unminify(u);
    }
  }
  if (p.Templates) {
    for (auto& [id, node] : *p.Templates) node.Unminify(u, nullptr);
  }
  if (p.Action) p.Action->Unminify(u);
  if (p.Tree) p.Tree->Unminify(u, nullptr);
}

// ---- printing ----

// Only a failure to print the tree or the action ends a bundle's print.
constexpr std::string_view kOnlyTreeAndActionFail = "a bundle's print ignores failures of its other parts";

// Writes each section that is present, with its tags two spaces deeper than indent and its
// contents four. An embedded bundle is printed by the same method with the deeper indent.
Status TesseraBundle::Print(std::ostream& w, std::string_view indent) const {
  const TesseraPayload& p = Layout.Payload;
  std::string in(indent);
  std::string inner = in + "    ";
  w << in << "<Bundle>\n";
  if (p.VariablesOwner && p.Variables) {
    for (const auto& v : *p.Variables) {
      std::string id = platform::Quote(v.ID);
      w << in << "  <Datum id=" << id << ">\n";
      if (v.Info.InitialScript) {
        platform::IgnoreError(v.Info.InitialScript->Print(w, inner), kOnlyTreeAndActionFail);
      } else {
        // Without an initial script, the plain initial value is converted to a literal so that it
        // prints in the same form.
        platform::IgnoreError(TesseraLiteralFromJavaScript(v.Info.Initial).Print(w, inner), kOnlyTreeAndActionFail);
      }
      w << "\n" << in << "  </Datum id=" << id << ">\n";
    }
  }
  if (p.Scripts) {
    for (const auto& [sid, script] : *p.Scripts) {
      std::string id = platform::Quote(sid);
      w << in << "  <Script id=" << id << ">\n";
      platform::IgnoreError(script.Print(w, inner), kOnlyTreeAndActionFail);
      w << "\n" << in << "  </Script id=" << id << ">\n";
    }
  }
  if (p.Embedded) {
    for (const auto& e : *p.Embedded) {
      std::string id = platform::Quote(e.ID);
      w << in << "  <EmbeddedPayload id=" << id << ">\n";
      // If the embedded tree or action fails, that bundle's text stops early, without its closing
      // tag, and the outer print goes on.
      platform::IgnoreError(e.Contents.Print(w, inner), kOnlyTreeAndActionFail);
      // No leading newline here, unlike after a script, because a complete bundle print already
      // ends with one.
      w << in << "  </EmbeddedPayload id=" << id << ">\n";
    }
  }
  if (p.Templates) {
    for (const auto& [tid, node] : *p.Templates) {
      std::string id = platform::Quote(tid);
      w << in << "  <Template id=" << id << ">\n";
      platform::IgnoreError(node.Print(w, inner), kOnlyTreeAndActionFail);
      w << in << "  </Template id=" << id << ">\n";
    }
  }
  if (p.Tree) {
    w << in << "  <Tree>\n";
    // A failure returns at once, leaving the tags opened so far unclosed in the output.
    if (auto st = p.Tree->Print(w, inner); !st) return st;
    w << in << "  </Tree>\n";
  }
  if (p.Action) {
    w << in << "  <Action>\n";
    if (auto st = p.Action->Print(w, inner); !st) return st;
    w << "\n" << in << "  </Action>\n";
  }
  w << in << "</Bundle>\n";
  // Stream errors persist, so this single check also catches a failed write in the sections whose
  // status was ignored.
  if (!w) return Fail("write failed");
  return platform::Ok();
}

}  // namespace parlox::tessera
