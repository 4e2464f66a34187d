// Call-log records of encrypted chats. The transport does not handle call
// notifications; it logs every received node as XML text at debug level, and
// a hook on the protocol client's logger (which the transport's logger
// derives from) passes those of calls here.
#include "core/calls.h"

#include <pugixml.hpp>

#include "core/changes.h"
#include "core/core.h"
#include "core/store.h"
#include "platform/base/strings.h"

namespace core {

using platform::Fail;
using platform::log::Str;

namespace {

// The trailing space is part of the match, so an element whose name merely begins with
// "notification" is not taken.
constexpr std::string_view kNotificationStart = "<notification ";
// Searched for anywhere in the text, so a child element can match as well; handleCallNotification
// checks the root's own type after parsing.
constexpr std::string_view kCallType = R"(type="dv:call")";

// The integer attribute `name`; 0 when absent, an error when it is not an integer.
platform::Result<int64_t> intAttribute(const pugi::xml_node& node, const char* name) {
  auto attr = node.attribute(name);
  if (!attr) return int64_t{0};
  auto value = platform::DecimalInt(attr.value());
  if (!value) return Fail(std::string("attribute ") + name + " is not an integer");
  return *value;
}

// Without an '@', find gives npos and substr returns the whole string. "7.0:2@zdr" becomes
// "7.0:2": what precedes the '@' is kept unchanged.
std::string beforeAt(const std::string& address) { return address.substr(0, address.find('@')); }

}  // namespace

// A plain text test that spares other log records the XML parse. The level must equal debug
// exactly; higher and lower ones are refused.
bool isCallNotificationRecord(int level, std::string_view message) {
  return level == static_cast<int>(platform::log::Level::kDebug) && message.starts_with(kNotificationStart) &&
         message.find(kCallType) != std::string_view::npos;
}

platform::Result<callNotification> parseCallNotification(std::string_view xml) {
  pugi::xml_document doc;
  // The length is passed along because a string_view need not end in a null byte.
  auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Fail(std::string("invalid XML: ") + parsed.description());
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail("no root element");
  callNotification out;
  out.RootType = root.attribute("type").value();
  out.ID = root.attribute("id").value();
  // Without a call_event child this is a null node, whose attributes read as empty. The event then
  // has empty strings and zero numbers, and the caller rejects it for its empty JID.
  pugi::xml_node ev = root.child("call_event");
  auto& e = out.Event;
  e.CallType = ev.attribute("call_type").value();
  e.Actor = ev.attribute("event_actor_id").value();
  e.Type = ev.attribute("event_type").value();
  e.JID = ev.attribute("jid").value();
  e.ParentID = ev.attribute("parent_id").value();
  auto duration = intAttribute(ev, "duration");
  if (!duration) return Fail(duration.error());
  auto time = intAttribute(ev, "event_time");
  if (!time) return Fail(time.error());
  e.Duration = *duration;
  e.Time = *time;
  return out;
}

// An end event at T + 65,000 ms with a duration of 65 s gives T. A notification without a ParentID
// is the call's first, so its time is returned as it is, whatever its duration.
std::optional<int64_t> callStart(const callNotification& n) {
  if (n.Event.ParentID.empty()) return n.Event.Time;
  int64_t ms = 0;
  int64_t start = 0;
  // The builtins return true on overflow, which for plain signed arithmetic would be undefined
  // behaviour. The subtraction runs only if the multiplication fitted.
  if (__builtin_mul_overflow(n.Event.Duration, int64_t{1000}, &ms) || __builtin_sub_overflow(n.Event.Time, ms, &start)) {
    return std::nullopt;
  }
  return start;
}

void Core::callNotificationHook(const platform::log::Record& record) {
  if (!isCallNotificationRecord(static_cast<int>(record.level), record.message)) return;
  handleCallNotification(record.message);
}

// Creates or updates the one message that stands for a call, then moves the chat's snippet and
// emits the events. Notifications for chats that are not stored, or not encrypted, leave no
// record.
void Core::handleCallNotification(std::string_view xml) {
  if (!store_) return;
  auto n = parseCallNotification(xml);
  // Readable XML without a chat address is dropped too, but has no error to log.
  if (!n || n->Event.JID.empty()) {
    if (n) {
      log_.Debug("Unreadable call notification");
    } else {
      log_.Debug("Unreadable call notification", {platform::log::Err(n.error())});
    }
    return;
  }
  // Only the root element's own type makes a call record: a child element
  // that carries the type inside another notification does not.
  if (n->RootType != "dv:call") return;
  const auto& e = n->Event;
  const std::string threadID = beforeAt(e.JID);
  auto thread = store_->GetThreadIdentity(threadID);
  if (!thread || !IsEncryptedType(thread->Type)) return;

  // Built from CallID, so a start N1 and an end N2 whose parent is N1 both map to "call.N1" and
  // share one row.
  const std::string messageID = "call." + n->CallID();
  std::string outcome = e.Type;
  if (outcome != "started" && outcome != "ended" && outcome != "missed") {
    log_.Debug("Unknown call event type", {Str("event_type", e.Type)});
    // Changes only the stored outcome; e.Type keeps the received value for the "started" test
    // below.
    outcome = "missed";
  }

  messageRow row;
  if (auto stored = store_->GetMessage(messageID)) {
    // The lookup is by message ID alone, so the row found may belong to a different chat.
    if (stored->ThreadID != threadID) {
      log_.Warn("Dropped a call notification naming another chat's call",
                {Str("message_id", messageID), Str("thread_id", threadID)});
      return;
    }
    if (e.Type == "started") return;  // a late or repeated start never overwrites a record
    // Keeps the sender and timestamp of the first notification; of the stored row, only the
    // attachments are replaced below.
    row = std::move(*stored);
  } else {
    auto start = callStart(*n);
    if (!start) {
      log_.Debug("Unreadable call notification", {Str("call", n->CallID())});
      return;
    }
    row.ID = messageID;
    row.ThreadID = threadID;
    row.SenderID = beforeAt(e.Actor);
    row.Timestamp = *start;
  }
  storedAttachment call;
  call.id = messageID;
  call.kind = "call";
  call.call = apiCall{.isVideo = e.CallType == "video", .outcome = outcome, .duration = e.Duration, .durationText = {}};
  // Replaces the whole list, so an end takes the place of the start's attachment instead of adding
  // a second one.
  row.Attachments.assign(1, std::move(call));
  // Copied now because row is moved into PutMessage before BumpThread needs them.
  const int64_t time = row.Timestamp;
  const std::string sender = row.SenderID;
  store_->PutMessage(std::move(row));
  log_.Info("Call", {Str("thread_id", threadID), Str("call", n->CallID()), Str("outcome", outcome),
                     platform::log::Int("duration", e.Duration)});

  std::string kind = e.CallType == "video" ? "video call" : "audio call";
  std::string snippet = outcome == "missed" ? "Missed " + kind : (e.CallType == "video" ? "Video call" : "Audio call");
  store_->BumpThread(threadID, time, snippet, sender);
  // Comes after the store writes, since flush reads the chat and the message back from the store
  // to build their events.
  changeSet cs;
  cs.thread(threadID);
  cs.message(messageID);
  flush(cs);
}

}  // namespace core
