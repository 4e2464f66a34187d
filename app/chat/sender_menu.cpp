/*
 * Turns a message, its sender's participant record and the address book's answer into plain
 * values: a sender record, a list of menu items and a profile address. The three functions share
 * no state and don't call each other, so each can be used alone.
 */
#include "app/chat/sender_menu.h"

#include <glib.h>

#include "app/chat/link_rules.h"

namespace app::chat {

Sender senderOf(const model::ChatMessage& message, const std::optional<model::Participant>& participant) {
  Sender s;
  s.id = message.senderID;
  s.messageID = message.id;
  if (participant) {
    s.name = participant->name;
    s.realName = participant->realName;
    s.avatarURL = participant->avatarURL;
  } else {
    s.name = "Unknown";
  }
  return s;
}

std::vector<SenderMenuItem> senderMenuItems(const SenderContact& contact) {
  std::vector<SenderMenuItem> items{{"Message", "chat.messageSender", "mail-message-new-symbolic"},
                                    {"View Profile", "chat.viewSenderProfile", "avatar-default-symbolic"}};
  // One flag is enough, so Add to Contacts appears just when all three are false.
  if (contact.canRequestAccess || contact.found || contact.loading) {
    items.push_back({"Show Contact Card", "chat.showSenderContactCard", "contact-new-symbolic"});
  } else {
    items.push_back({"Add to Contacts", "chat.addSenderToContacts", "list-add-symbolic"});
  }
  items.push_back({"", "", ""});
  items.push_back({"Block\u2026", "chat.blockSender", "action-unavailable-symbolic"});
  return items;
}

std::optional<std::string> profileURL(std::string_view origin, std::string_view userID) {
  if (userID.empty()) return std::nullopt;
  std::string o(origin);
  while (!o.empty() && o.back() == '/') o.pop_back();
  // Reserved characters, "/" among them, are escaped: the ID stays one segment.
  gchar* segment = g_uri_escape_string(std::string(userID).c_str(), nullptr, false);
  std::string url = o + "/" + segment;
  // GLib allocated the escaped text, and url already holds a copy.
  g_free(segment);
  // Only an http or https address with a host is opened.
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  // The scheme and host strings belong to the parsed address, so this has to be worked out before
  // the unref. An origin that is just a scheme with slashes was trimmed to the bare scheme above,
  // so it has no host and is refused.
  const bool web = (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) && host && *host;
  g_uri_unref(uri);
  if (!web) return std::nullopt;
  return url;
}

}  // namespace app::chat
