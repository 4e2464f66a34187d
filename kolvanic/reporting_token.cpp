// Reporting tokens: a 16-byte HMAC over a fixed selection of a message's
// fields, keyed with a key derived from the message's secret. The selection
// walks the serialised message by field number, so it does not depend on how
// this build's schema names or knows the fields.
#include <algorithm>
#include <stdexcept>

#include "kolvanic/message_secrets.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace kolvanic {

auto reportingField::JsonFields() {
  using platform::json::Field;
  return std::tuple{Field("f", &reportingField::f), Field("m", &reportingField::m), Field("s", &reportingField::s)};
}

namespace {

// The kept fields of a message. "m" marks a field whose value is itself a
// whole message; "s" lists what to keep inside a length-delimited field.
// "forwarding" is {17 contextInfo: 21 forwardingScore, 22 isForwarded}.
constexpr std::string_view kReportingFieldsJSON = R"([
{"f":1},
{"f":3,"s":[{"f":2},{"f":3},{"f":8},{"f":11},{"f":17,"s":[{"f":21},{"f":22}]},{"f":25}]},
{"f":4,"s":[{"f":1},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},
{"f":5,"s":[{"f":3},{"f":4},{"f":5},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},
{"f":6,"s":[{"f":1},{"f":17,"s":[{"f":21},{"f":22}]},{"f":30}]},
{"f":7,"s":[{"f":2},{"f":7},{"f":10},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},
{"f":8,"s":[{"f":2},{"f":7},{"f":9},{"f":17,"s":[{"f":21},{"f":22}]},{"f":21}]},
{"f":9,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},
{"f":12,"s":[{"f":1},{"f":2},{"f":14,"m":true},{"f":15}]},
{"f":18,"s":[{"f":6},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},
{"f":26,"s":[{"f":4},{"f":5},{"f":8},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]}]},
{"f":28,"s":[{"f":1},{"f":2},{"f":4},{"f":5},{"f":6},{"f":7,"s":[{"f":21},{"f":22}]}]},
{"f":37,"s":[{"f":1,"m":true}]},
{"f":49,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},
{"f":53,"s":[{"f":1,"m":true}]},
{"f":55,"s":[{"f":1,"m":true}]},
{"f":58,"s":[{"f":1,"m":true}]},
{"f":59,"s":[{"f":1,"m":true}]},
{"f":60,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},
{"f":64,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},
{"f":66,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},
{"f":74,"s":[{"f":1,"m":true}]},
{"f":87,"s":[{"f":1,"m":true}]},
{"f":88,"s":[{"f":1},{"f":2,"s":[{"f":1}]},{"f":3,"s":[{"f":21},{"f":22}]}]},
{"f":92,"s":[{"f":1,"m":true}]},
{"f":93,"s":[{"f":1,"m":true}]},
{"f":94,"s":[{"f":1,"m":true}]}
])";

// Deeper levels (messages wrapped in messages) are dropped: the walk recurses
// once per level and the input is outside data.
constexpr int kMaxReportingDepth = 32;

constexpr uint64_t kWireVarint = 0, kWire64 = 1, kWireBytes = 2, kWire32 = 5;

bool readVarint(std::string_view data, size_t& pos, uint64_t& out) {
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= data.size()) return false;
    const auto b = static_cast<uint8_t>(data[pos++]);
    out |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Moves `pos` past the value of a field of `wireType`; false when the data
// ends first or the wire type has no length of its own.
bool skipValue(std::string_view data, size_t& pos, uint64_t wireType) {
  switch (wireType) {
    case kWireVarint: {
      uint64_t ignored = 0;
      return readVarint(data, pos, ignored);
    }
    case kWire64:
      if (data.size() - pos < 8) return false;
      pos += 8;
      return true;
    case kWire32:
      if (data.size() - pos < 4) return false;
      pos += 4;
      return true;
    case kWireBytes: {
      uint64_t len = 0;
      if (!readVarint(data, pos, len) || len > data.size() - pos) return false;
      pos += len;
      return true;
    }
    default:
      return false;
  }
}

std::string extract(std::string_view data, const std::vector<reportingField>& entries, int depth) {
  struct Kept {
    uint64_t number;
    std::string bytes;
  };
  std::vector<Kept> kept;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t start = pos;
    uint64_t tag = 0;
    if (!readVarint(data, pos, tag)) break;
    const uint64_t number = tag >> 3, wireType = tag & 7;
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const reportingField& e) { return e.f == number; });
    const bool sized = wireType == kWireVarint || wireType == kWire64 || wireType == kWire32 || wireType == kWireBytes;
    if (!sized) return {};
    if (entry == entries.end() || wireType != kWireBytes) {
      if (!skipValue(data, pos, wireType)) break;  // the data ends inside the value
      if (entry != entries.end()) kept.push_back({number, std::string(data.substr(start, pos - start))});
      continue;
    }
    uint64_t len = 0;
    if (!readVarint(data, pos, len) || len > data.size() - pos) break;
    const std::string_view value = data.substr(pos, len);
    pos += len;
    if (!entry->m && entry->s.empty()) {
      kept.push_back({number, std::string(data.substr(start, pos - start))});
      continue;
    }
    if (depth >= kMaxReportingDepth) continue;
    std::string inner = extract(value, entry->m ? reportingFields() : entry->s, depth + 1);
    if (inner.empty()) continue;
    std::string field;
    appendVarint(field, number << 3 | kWireBytes);
    appendVarint(field, inner.size());
    field += inner;
    kept.push_back({number, std::move(field)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.number < b.number; });
  std::string out;
  for (const auto& k : kept) out += k.bytes;
  return out;
}

}  // namespace

const std::vector<reportingField>& reportingFields() {
  static const std::vector<reportingField> fields = [] {
    std::vector<reportingField> parsed;
    if (auto st = platform::json::Unmarshal(kReportingFieldsJSON, parsed); !st) {
      throw std::logic_error("the reporting field list does not parse: " + st.error().Text());
    }
    return parsed;
  }();
  return fields;
}

std::string extractReportingTokenContent(std::string_view data, const std::vector<reportingField>& entries) {
  return extract(data, entries, 0);
}

std::string getReportingToken(std::string_view msgProtobuf) {
  return extractReportingTokenContent(msgProtobuf, reportingFields());
}

binary::Node getMessageReportingToken(std::string_view msgProtobuf, const OXE2E::Message& message,
                                      const types::JID& senderJID, const types::JID& remoteJID,
                                      const std::string& messageID) {
  const auto [key, unused] = generateMsgSecretKey(MsgSecretReportToken, remoteJID, messageID, senderJID,
                                                  message.messagecontextinfo().messagesecret());
  const std::string token = platform::crypto::HmacSha256(key, getReportingToken(msgProtobuf)).substr(0, 16);
  return binary::Node{"reporting",
                      {},
                      std::vector<binary::Node>{
                          binary::Node{"reporting_token", {{"v", std::string("2")}}, binary::Bytes{token}}}};
}

}  // namespace kolvanic
