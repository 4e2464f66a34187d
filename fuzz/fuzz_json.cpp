// Reads arbitrary text as a JSON document, walks every node, and reads it into
// a record with a raw member, whose text is read again. The same text is read
// as events too, which must accept every text the document accepts.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/events.h"
#include "platform/json/json.h"

namespace {

struct Envelope {
  int64_t id = 0;
  std::string method;
  platform::json::Raw params;
  std::vector<std::map<std::string, double>> list;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("id", &Envelope::id), Field("method", &Envelope::method), Field("params", &Envelope::params),
                      Field("list", &Envelope::list)};
  }
};

size_t Walk(const platform::json::Node* n) {
  size_t count = 1;
  using platform::json::Kind;
  switch (platform::json::KindOf(n)) {
    case Kind::kArray:
      for (size_t i = 0; i < platform::json::ArraySize(n); ++i) count += Walk(platform::json::ArrayAt(n, i));
      break;
    case Kind::kObject:
      for (size_t i = 0; i < platform::json::ObjectSize(n); ++i) count += Walk(platform::json::ObjectAt(n, i).second);
      break;
    default: break;
  }
  return count;
}

// Counts the events.
struct Counter : platform::json::EventHandler {
  size_t count = 0;
  void Null() override { ++count; }
  void Bool(bool) override { ++count; }
  void Int(int64_t) override { ++count; }
  void Uint(uint64_t) override { ++count; }
  void Double(double) override { ++count; }
  void String(std::string&) override { ++count; }
  void BeginObject() override { ++count; }
  void Key(std::string&) override { ++count; }
  void EndObject() override { ++count; }
  void BeginArray() override { ++count; }
  void EndArray() override { ++count; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Counter events;
  const bool streamed = static_cast<bool>(platform::json::ParseEvents(text, events));
  auto doc = platform::json::Document::Parse(text);
  if (!doc) return 0;
  if (!streamed) __builtin_trap();
  Walk(doc->Root());
  (void)platform::json::Dump(doc->Root());
  Envelope e;
  if (platform::json::Read(doc->Root(), e) && !e.params.empty()) {
    Envelope again;
    platform::IgnoreError(platform::json::Unmarshal(e.params.text, again), "only crashes matter here");
  }
  return 0;
}
