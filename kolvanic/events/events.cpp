/*
 * Gives events their readable texts and takes the wrappers off received messages. The reason codes
 * map to fixed sentences, which String() puts after the number, and a temporary ban adds its
 * duration in a compact form. UnwrapRaw starts from RawMessage, which it leaves unchanged, peels
 * one layer after another while recording each in a flag, and sets Message to the innermost record
 * reached.
 */
#include "kolvanic/events/events.h"

#include <cstdio>

#include "kolvanic/proto/oxE2E/OXE2E.pb.h"

namespace kolvanic::events {

namespace {

// `value` units of 10^-digits, as "int.frac" without trailing zeros.
std::string Fraction(int64_t value, int digits) {
  // For 1005 and 3 digits the scale is 1000: the whole part is 1 and the rest is 5, padded to
  // "005", which gives "1.005". Without the padding it would read "1.5". The value must not be
  // negative, so callers handle the sign themselves.
  int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::string frac = std::to_string(value % scale);
  frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // Adding 1 before negating keeps the smallest int64_t in range, whose direct negation would
  // overflow; the 1 is added back once the value is unsigned.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  // Below one second a single unit is used, so 1500 ns becomes "1.5µs" and 2000000 ns becomes
  // "2ms".
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(static_cast<int64_t>(u), 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + Fraction(static_cast<int64_t>(u), 6) + "ms";
  const uint64_t hours = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  const uint64_t minutes = u / 60000000000ULL;
  u %= 60000000000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear after hours even when they are zero, and seconds are written in every case: one
  // hour gives "1h0m0s", 90 seconds give "1m30s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + Fraction(static_cast<int64_t>(u), 9) + "s";
}

std::string_view ConnectFailureReason::Text() const {
  switch (value) {
    case 401: return "logged out from another device";
    case 402: return "account temporarily banned";
    case 403: return "primary device was logged out";
    case 405: return "client is out of date";
    case 406: return "logged out for unknown reason";
    case 409: return "client user agent was rejected";
    case 413: return "zedadorad crypto auth token has expired";
    case 414: return "zedadorad crypto auth token is invalid";
    default: return "unknown error";
  }
}

std::string ConnectFailureReason::String() const { return std::to_string(value) + ": " + std::string(Text()); }

// A subset of the codes with a text above: a temporary ban (402) or an outdated client (405) is a
// refusal but not a logout.
bool ConnectFailureReason::IsLoggedOut() const { return value == 401 || value == 403 || value == 406; }

std::string_view TempBanReason::Text() const {
  switch (value) {
    case 101: return "you sent too many messages to people who don't have you in their address books";
    case 102: return "too many people blocked you";
    case 103: return "you created too many groups with people who don't have you in their address books";
    case 104: return "you sent the same message to too many people";
    case 106: return "you sent too many messages to a broadcast list";
    // Codes without a case of their own, such as 105, end here; String() still shows their number.
    default: return "you may have violated the terms of service (unknown error)";
  }
}

std::string TempBanReason::String() const { return std::to_string(value) + ": " + std::string(Text()); }

std::string_view TypeName(const Event& event) {
  // The name comes from the static TypeName of the alternative held, so each type in the variant
  // must declare one. The decay strips the const reference from the deduced type.
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::TypeName; }, event);
}

std::string TemporaryBan::String() const {
  // A zero duration means that no expiry is known to show, so the sentence about it is left out.
  if (Expire.count() == 0) return "You've been temporarily banned: " + Code.String();
  return "You've been temporarily banned: " + Code.String() + ". The ban expires in " + FormatDuration(Expire);
}

Message& Message::UnwrapRaw() {
  using Inner = std::shared_ptr<const OXE2E::Message>;
  Inner msg = RawMessage;
  if (!msg) {
    // Any earlier result is dropped, so Message can't keep pointing to a record that no longer
    // belongs to RawMessage.
    this->Message = nullptr;
    return *this;
  }
  // An inner record keeps the whole raw message alive.
  auto take = [&](const OXE2E::Message& inner) { msg = Inner(msg, &inner); };
  if (msg->has_devicesentmessage() && msg->devicesentmessage().has_message()) {
    const auto& sent = msg->devicesentmessage();
    // Read before the step inward, since the destination and hash stand on the wrapper and not on
    // the message inside.
    Info.DeviceSentMeta = types::DeviceSentMeta{sent.destinationjid(), sent.phash()};
    take(sent.message());
  }
  // Each wrapper that is present and holds a message is taken off, in this order.
  struct Wrapper {
    bool (OXE2E::Message::*has)() const;
    const OXE2E::FutureProofMessage& (OXE2E::Message::*get)() const;
    std::initializer_list<bool events::Message::*> flags;
  };
  // The table is walked once, from top to bottom. An ephemeral message holding a view-once one
  // loses both layers and sets both flags; in the reverse nesting the ephemeral layer would stay,
  // as its row has already passed. The later view-once forms set the general flag too, so a caller
  // can test IsViewOnce alone.
  const Wrapper wrappers[] = {
      {&OXE2E::Message::has_botinvokemessage, &OXE2E::Message::botinvokemessage, {&events::Message::IsBotInvoke}},
      {&OXE2E::Message::has_ephemeralmessage, &OXE2E::Message::ephemeralmessage, {&events::Message::IsEphemeral}},
      {&OXE2E::Message::has_viewoncemessage, &OXE2E::Message::viewoncemessage, {&events::Message::IsViewOnce}},
      {&OXE2E::Message::has_viewoncemessagev2,
       &OXE2E::Message::viewoncemessagev2,
       {&events::Message::IsViewOnce, &events::Message::IsViewOnceV2}},
      {&OXE2E::Message::has_viewoncemessagev2extension,
       &OXE2E::Message::viewoncemessagev2extension,
       {&events::Message::IsViewOnce, &events::Message::IsViewOnceV2, &events::Message::IsViewOnceV2Extension}},
      {&OXE2E::Message::has_lottiestickermessage,
       &OXE2E::Message::lottiestickermessage,
       {&events::Message::IsLottieSticker}},
      {&OXE2E::Message::has_documentwithcaptionmessage,
       &OXE2E::Message::documentwithcaptionmessage,
       {&events::Message::IsDocumentWithCaption}},
      {&OXE2E::Message::has_editedmessage, &OXE2E::Message::editedmessage, {&events::Message::IsEdit}},
  };
  for (const Wrapper& w : wrappers) {
    // A wrapper without a message inside is left in place and sets no flag.
    if (!((*msg).*w.has)() || !((*msg).*w.get)().has_message()) continue;
    for (bool events::Message::*flag : w.flags) this->*flag = true;
    take(((*msg).*w.get)().message());
  }
  if (!msg->has_messagecontextinfo() && RawMessage->has_messagecontextinfo()) {
    // The context info of the outermost message is carried inward when the inner one has none.
    // That needs a copy, because `msg` points into the const raw message; without this case no
    // copy is made.
    auto copy = std::make_shared<OXE2E::Message>(*msg);
    *copy->mutable_messagecontextinfo() = RawMessage->messagecontextinfo();
    msg = std::move(copy);
  }
  this->Message = std::move(msg);
  return *this;
}

}  // namespace kolvanic::events
