/*
 * Builds log texts for message sources and receipt kinds, lower-cases text, and maps bot addresses
 * to phone-number addresses. The map is generated on first use and only read afterwards.
 */
#include "kolvanic/types/message.h"

#include <unordered_map>

#include "platform/base/strings.h"
#include "platform/text/text.h"

namespace kolvanic::types {

std::string MessageSource::SourceString() const {
  if (Sender == Chat) return Chat.String();
  return Sender.String() + " in " + Chat.String();
}

std::string ReceiptType::DetailedText() const {
  if (value.empty()) return "types.ReceiptTypeDelivered";
  if (value == "read") return "types.ReceiptTypeRead";
  if (value == "played") return "types.ReceiptTypePlayed";
  if (value == "read-self") return "types.ReceiptTypeReadSelf";
  return "types.ReceiptType(" + platform::Quote(value) + ")";
}

std::string ToLowerUnicode(std::string_view text) { return platform::text::SimpleLower(text); }

namespace {

// Bot IDs on the "bot" server and the phone numbers the service gives them.
const std::unordered_map<JID, JID>& botTable() {
  // Allocated once and not freed, so lookups still work while other statics are destroyed at exit.
  static const auto& table = *new std::unordered_map<JID, JID>([] {
    std::unordered_map<JID, JID> m;
    m.reserve(206);
    for (int i = 0; i < 206; ++i) {
      std::string digits = std::to_string(i);
      // Zero-padded to four digits: 7 gives 13135550007. The subtraction is unsigned, so i must
      // stay below 10000.
      std::string phone = "1313555" + std::string(4 - digits.size(), '0') + digits;
      std::string id = std::to_string(867051314767696ULL + 7919ULL * i);
      m.emplace(NewJID(id, std::string(BotServer)), NewJID(phone, std::string(DefaultUserServer)));
    }
    return m;
  }());
  return table;
}

}  // namespace

std::optional<JID> botAddress(const JID& bot) {
  const auto& t = botTable();
  // The whole JID is the key: a bot address with a device or agent set is not found.
  auto it = t.find(bot);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

size_t botAddressCount() { return botTable().size(); }

}  // namespace kolvanic::types
