/*
 * Turns step values into log text and JSON, parses JSON back into them, and looks after freeing
 * them. Parsing sends events through a builder that keeps open containers on its own stack and
 * leaves the finished value as its root. Both renderers recurse, held in by a depth limit, a list
 * of the maps currently open, and a length or node budget. The destructor and BreakCycles use
 * explicit lists instead of recursion. They depend on each other: a map that contains itself keeps
 * its own count above zero, so BreakCycles must cut the loop before the destructor can reclaim it.
 */
#include "parlox/keelson/step_value.h"

#include <charconv>
#include <unordered_map>

#include "platform/json/events.h"
#include "platform/json/json.h"

namespace parlox::keelson {

namespace {

// Limits for rendering values into logs: a value may be nested arbitrarily
// deep, may contain itself, and may share sub-values so often that its full
// text would be exponentially long.
constexpr int kMaxRenderDepth = 48;
constexpr size_t kMaxTextLength = 16 * 1024;
// Counts values, not bytes, and a container counts as one: [1,2] costs three.
constexpr int kJsonNodeBudget = 8192;

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Pads to whole groups of four: "Ma" gives "TWE=" and "M" gives "TQ==".
std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise sign-extend
    // and overwrite the bits of its neighbours.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void AppendDouble(std::string& out, double d) {
  char buf[32];
  // The shortest round-trip form of a double fits in 24 characters. No terminator is written,
  // hence the append up to res.ptr; 3.0 comes out as 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

class TextRenderer {
 public:
  std::string Render(const StepValue& v) {
    Append(v, 0);
    return std::move(out_);
  }

 private:
  // Tests the limit and adds the dots the first time it is reached. The text does not shrink, so
  // from then on this stays true and the open levels unwind.
  bool Full() {
    if (out_.size() < kMaxTextLength) return false;
    if (!truncated_) {
      out_ += "...";
      truncated_ = true;
    }
    return true;
  }

  void Append(const StepValue& v, int depth) {
    if (Full()) return;
    using K = StepValue::Kind;
    switch (v.kind()) {
      case K::kNull: out_ += "<nil>"; return;
      case K::kBool: out_ += v.AsBool() ? "true" : "false"; return;
      case K::kDouble: AppendDouble(out_, v.AsDouble()); return;
      case K::kString: out_.append(v.AsString(), 0, kMaxTextLength); return;
      case K::kInt64: out_ += std::to_string(v.AsInt64()); return;
      case K::kInt: out_ += std::to_string(v.AsInt()); return;
      case K::kBytes: {
        out_ += '[';
        bool first = true;
        for (unsigned char c : v.AsBytes()) {
          if (Full()) return;
          if (!first) out_ += ' ';
          first = false;
          out_ += std::to_string(c);
        }
        out_ += ']';
        return;
      }
      case K::kArray: {
        // Arrays are not entered in path_: their elements are fixed once made, so a loop has to
        // pass through a map and is caught there.
        if (depth >= kMaxRenderDepth) {
          out_ += "[...]";
          return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : v.AsArray()) {
          if (Full()) return;
          if (!first) out_ += ' ';
          first = false;
          Append(e, depth + 1);
        }
        out_ += ']';
        return;
      }
      case K::kMap: {
        const StepValue::Map* m = &v.AsMap();
        // Compares addresses with the open maps alone, so a map shared by two siblings is still
        // rendered twice.
        for (const auto* open : path_) {
          if (open == m) {
            out_ += "<cycle>";
            return;
          }
        }
        if (depth >= kMaxRenderDepth) {
          out_ += "map[...]";
          return;
        }
        path_.push_back(m);
        out_ += "map[";
        bool first = true;
        for (const auto& [k, e] : *m) {
          // Leaves the loop instead of the method, so that pop_back still runs and path_ keeps
          // matching the open maps.
          if (Full()) break;
          if (!first) out_ += ' ';
          first = false;
          out_ += k;
          out_ += ':';
          Append(e, depth + 1);
        }
        out_ += ']';
        path_.pop_back();
        return;
      }
    }
  }

  std::string out_;
  bool truncated_ = false;
  std::vector<const StepValue::Map*> path_;  // maps being rendered, outermost first
};

class JsonRenderer {
 public:
  explicit JsonRenderer(platform::json::Writer& w) : w_(w) {}

  void Write(const StepValue& v, int depth) {
    using K = StepValue::Kind;
    // Past the budget, values become null instead of being dropped, so keys keep a value and
    // arrays their length. An array of 10000 numbers spends one unit on itself and 8191 on
    // elements; the last 1809 are null.
    if (--budget_ < 0) {
      w_.Null();
      return;
    }
    switch (v.kind()) {
      case K::kNull: w_.Null(); return;
      case K::kBool: w_.Bool(v.AsBool()); return;
      case K::kDouble: w_.Double(v.AsDouble()); return;
      case K::kString: w_.String(v.AsString()); return;
      case K::kInt64: w_.Int(v.AsInt64()); return;
      case K::kInt: w_.Int(v.AsInt()); return;
      case K::kBytes: w_.String(EncodeBase64(v.AsBytes())); return;
      case K::kArray:
        if (depth >= kMaxRenderDepth) {
          w_.Null();
          return;
        }
        w_.BeginArray();
        for (const auto& e : v.AsArray()) Write(e, depth + 1);
        w_.EndArray();
        return;
      case K::kMap: {
        const StepValue::Map* m = &v.AsMap();
        bool cyclic = false;
        for (const auto* open : path_) cyclic = cyclic || open == m;
        if (cyclic || depth >= kMaxRenderDepth) {
          w_.Null();
          return;
        }
        path_.push_back(m);
        w_.BeginObject();
        for (const auto& [k, e] : *m) {
          w_.Key(k);
          Write(e, depth + 1);
        }
        w_.EndObject();
        path_.pop_back();
        return;
      }
    }
  }

 private:
  platform::json::Writer& w_;
  int budget_ = kJsonNodeBudget;
  std::vector<const StepValue::Map*> path_;
};

// Builds values straight from the parser's events, with an explicit stack so
// that nesting depth costs heap, not call stack.
class Builder : public platform::json::EventHandler {
 public:
  void Null() override { Add(StepValue::Null()); }
  void Bool(bool v) override { Add(StepValue::Bool(v)); }
  // Doubles hold integers exactly up to 2^53; beyond that the value may be rounded, as
  // 9007199254740993 becomes 9007199254740992.
  void Int(int64_t v) override { Add(StepValue::Double(static_cast<double>(v))); }
  void Uint(uint64_t v) override { Add(StepValue::Double(static_cast<double>(v))); }
  void Double(double v) override { Add(StepValue::Double(v)); }
  void String(std::string& v) override { Add(StepValue::String(std::move(v))); }
  void BeginObject() override { stack_.push_back(Frame{true, {}, std::make_shared<StepValue::Map>(), {}}); }
  // The key waits in the frame of its object until Add receives the value; containers opened
  // meanwhile have frames of their own.
  void Key(std::string& k) override { stack_.back().key = std::move(k); }
  void EndObject() override {
    // The frame is popped before Add runs; otherwise the map would be inserted into itself rather
    // than into its parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Add(StepValue::SharedMap(std::move(f.map)));
  }
  void BeginArray() override { stack_.push_back(Frame{false, {}, nullptr, {}}); }
  void EndArray() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Add(StepValue::NewArray(std::move(f.elements)));
  }

  StepValue TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    bool object;
    StepValue::Array elements;
    std::shared_ptr<StepValue::Map> map;
    std::string key;
  };

  // Hands a finished value to the innermost open container, or makes it the root when none is
  // open. For {"a":[1]} the 1 goes to the array's frame, EndArray stores the array under a, and
  // EndObject finds the stack empty and sets the root.
  void Add(StepValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& f = stack_.back(); f.object) {
      f.map->insert_or_assign(std::move(f.key), std::move(v));
    } else {
      f.elements.push_back(std::move(v));
    }
  }

  std::vector<Frame> stack_;
  StepValue root_;
};

}  // namespace

StepValue StepValue::NewArray(Array elements) {
  return StepValue(std::in_place, std::make_shared<Array>(std::move(elements)));
}

StepValue StepValue::NewMap(Map entries) { return StepValue(std::in_place, std::make_shared<Map>(std::move(entries))); }

StepValue StepValue::SharedMap(std::shared_ptr<Map> m) {
  // AsMap dereferences the pointer unchecked, so a null one is replaced by an empty map.
  if (!m) m = std::make_shared<Map>();
  return StepValue(std::in_place, std::move(m));
}

namespace {

// Takes the storage type as a parameter because it is private to StepValue. The indexes 4 and 5
// must follow the array and map places in that variant. Scalars and moved-from pointers give
// false.
template <class Storage>
bool OwnsLastReference(const Storage& s) {
  using ArrayPtr = std::variant_alternative_t<4, Storage>;
  using MapPtr = std::variant_alternative_t<5, Storage>;
  if (auto* a = std::get_if<ArrayPtr>(&s)) return *a && a->use_count() == 1;
  if (auto* m = std::get_if<MapPtr>(&s)) return *m && m->use_count() == 1;
  return false;
}

}  // namespace

StepValue::~StepValue() {
  if (!OwnsLastReference(v_)) return;
  // Children whose last reference we hold are moved out onto a work list
  // before their parent is freed, so each free only releases empty shells.
  std::vector<Storage> work;
  // Moving leaves v_ with a null pointer, so its own destructor has nothing to free. For [[[]]]
  // the outer, middle and inner arrays pass through the list in turn, each freed after any child
  // has been taken out.
  work.push_back(std::move(v_));
  while (!work.empty()) {
    Storage s = std::move(work.back());
    work.pop_back();
    if (auto* a = std::get_if<ArrayPtr>(&s); a && *a && a->use_count() == 1) {
      for (auto& e : **a) {
        if (OwnsLastReference(e.v_)) work.push_back(std::move(e.v_));
      }
    } else if (auto* m = std::get_if<MapPtr>(&s); m && *m && m->use_count() == 1) {
      for (auto& [k, e] : **m) {
        if (OwnsLastReference(e.v_)) work.push_back(std::move(e.v_));
      }
    }
  }
}

std::string_view StepValue::KindName() const {
  switch (kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kDouble: return "double";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kMap: return "map";
    case Kind::kInt64: return "int64";
    case Kind::kInt: return "int";
    case Kind::kBytes: return "bytes";
  }
  return "unknown";
}

// Walks depth first and colours containers: on the path while their children are being visited,
// done afterwards. Meeting one on the path closes a cycle and is cut; meeting a done one is plain
// sharing and stays. With m["self"] = m, the entry self finds m on the path and becomes null.
void BreakCycles(std::span<const std::weak_ptr<StepValue::Map>> maps) {
  using ArrayPtr = std::shared_ptr<StepValue::Array>;
  using MapPtr = std::shared_ptr<StepValue::Map>;
  enum Color : uint8_t { kOnPath = 1, kDone = 2 };
  struct Frame {
    const void* id;
    StepValue::Map* map;  // one of map and array is set
    StepValue::Array* array;
    StepValue::Map::iterator next_entry;
    size_t next_element = 0;
  };
  std::unordered_map<const void*, Color> color;
  std::vector<Frame> stack;
  // Visits `slot`'s container, or cuts `slot` when it points back into the walk.
  auto visit = [&](StepValue& slot) {
    const void* id = nullptr;
    Frame f{};
    if (auto* a = std::get_if<ArrayPtr>(&slot.v_); a && *a) {
      id = a->get();
      f = Frame{id, nullptr, a->get(), {}, 0};
    } else if (auto* m = std::get_if<MapPtr>(&slot.v_); m && *m) {
      id = m->get();
      f = Frame{id, m->get(), nullptr, (*m)->begin(), 0};
    } else {
      return;
    }
    auto [it, fresh] = color.try_emplace(id, kOnPath);
    if (fresh) {
      stack.push_back(f);
    } else if (it->second == kOnPath) {
      slot = StepValue();  // the container stays alive through the walk's own path
    }
  };
  std::vector<MapPtr> held;  // keeps every starting map alive until the walk ends
  for (const auto& weak : maps) {
    MapPtr m = weak.lock();
    if (!m || color.contains(m.get())) continue;
    held.push_back(m);
    StepValue root = StepValue::SharedMap(m);
    visit(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      StepValue* child = nullptr;
      if (top.map != nullptr && top.next_entry != top.map->end()) {
        // The cursor moves on before the child is visited, because visit may reallocate the stack
        // and top cannot be used afterwards.
        child = &(top.next_entry++)->second;
      } else if (top.array != nullptr && top.next_element < top.array->size()) {
        child = &(*top.array)[top.next_element++];
      }
      if (child == nullptr) {
        color[top.id] = kDone;
        stack.pop_back();
        continue;
      }
      visit(*child);  // may push, invalidating `top`
    }
  }
}

std::string DefaultText(const StepValue& v) { return TextRenderer().Render(v); }

void Write(platform::json::Writer& w, const StepValue& v) { JsonRenderer(w).Write(v, 0); }

std::string ToJSON(const StepValue& v) {
  std::string out;
  platform::json::Writer w(out);
  Write(w, v);
  return out;
}

std::string ToJSON(std::span<const StepValue> values) {
  std::string out;
  platform::json::Writer w(out);
  JsonRenderer r(w);
  w.BeginArray();
  // Depth starts at 1 because the enclosing array is a level already, though it is not charged to
  // the budget.
  for (const auto& v : values) r.Write(v, 1);
  w.EndArray();
  return out;
}

platform::Result<StepValue> ParseStepValue(std::string_view text) {
  // A leading byte order mark is passed over.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Builder b;
  if (auto st = platform::json::ParseEvents(text, b); !st) return platform::Fail("invalid JSON: " + st.error().Text());
  return b.TakeRoot();
}

}  // namespace parlox::keelson
