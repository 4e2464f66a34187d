#include <nlohmann/json.hpp>

#include "kolvanic/binary/node.h"
#include "platform/crypto/base64.h"

namespace kolvanic::binary {

namespace {

using json = nlohmann::ordered_json;

json attrJSON(const AttrValue& v) {
  struct V {
    json operator()(std::monostate) const { return nullptr; }
    json operator()(const std::string& s) const { return s; }
    json operator()(const JID& j) const { return j.String(); }
    json operator()(int64_t i) const { return i; }
    json operator()(uint64_t i) const { return i; }
    json operator()(bool b) const { return b; }
    json operator()(const Bytes& b) const { return platform::crypto::Base64Encode(b.data); }
  };
  return std::visit(V{}, v);
}

json nodeJSON(const Node& n) {
  json out = json::object();
  out["Tag"] = n.Tag;
  if (n.Attrs.empty()) {
    out["Attrs"] = nullptr;
  } else {
    json attrs = json::object();
    for (const auto& [k, v] : n.Attrs) attrs[k] = attrJSON(v);
    out["Attrs"] = std::move(attrs);
  }
  struct C {
    json operator()(std::monostate) const { return nullptr; }
    json operator()(const std::vector<Node>& list) const {
      json arr = json::array();
      for (const auto& c : list) arr.push_back(nodeJSON(c));
      return arr;
    }
    json operator()(const Bytes& b) const { return platform::crypto::Base64Encode(b.data); }
    json operator()(const std::string& s) const { return s; }
    json operator()(const JID& j) const { return j.String(); }
  };
  out["Content"] = std::visit(C{}, n.Content);
  return out;
}

bool addressServer(const std::string& server) {
  return server == types::DefaultUserServer || server == types::NewsletterServer || server == types::GroupServer ||
         server == types::BroadcastServer;
}

platform::Status fromJSON(Node& n, const json& j) {
  if (!j.is_object()) return platform::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type binary.Node");
  Node out;
  if (auto it = j.find("Tag"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return platform::Fail("json: cannot unmarshal into Node.Tag of type string");
    out.Tag = it->get<std::string>();
  }
  if (auto it = j.find("Attrs"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return platform::Fail("json: cannot unmarshal into Node.Attrs of type map");
    for (const auto& [k, v] : it->items()) {
      if (v.is_number()) {
        out.Attrs[k] = v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
      } else if (v.is_string()) {
        const auto s = v.get<std::string>();
        auto parsed = types::ParseJID(s);
        if (parsed && addressServer(parsed->Server)) {
          out.Attrs[k] = *parsed;
        } else {
          out.Attrs[k] = s;
        }
      } else if (v.is_boolean()) {
        out.Attrs[k] = v.get<bool>();
      } else if (v.is_null()) {
        out.Attrs[k] = std::monostate{};
      } else {
        out.Attrs[k] = v.dump();
      }
    }
  }
  if (auto it = j.find("Content"); it != j.end() && !it->is_null()) {
    if (it->is_array()) {
      std::vector<Node> children;
      for (const auto& c : *it) {
        Node child;
        if (auto st = fromJSON(child, c); !st) return st;
        children.push_back(std::move(child));
      }
      out.Content = std::move(children);
    } else if (it->is_string()) {
      auto bytes = platform::crypto::Base64Decode(it->get<std::string>());
      if (!bytes) return platform::Fail(bytes.error());
      out.Content = Bytes{std::move(*bytes)};
    } else {
      return platform::Fail("node content must be an array of nodes or a base64 string");
    }
  }
  n = std::move(out);
  return platform::Ok();
}

}  // namespace

// Bytes from the peer that are not UTF-8 are written as U+FFFD, as everywhere
// in the system's JSON, rather than thrown on.
std::string MarshalJSON(const Node& n) { return nodeJSON(n).dump(-1, ' ', false, json::error_handler_t::replace); }

platform::Status UnmarshalJSON(Node& n, std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return platform::Fail("invalid JSON");
  return fromJSON(n, j);
}

}  // namespace kolvanic::binary
