// The links a message's menu copies: its link attachments' http and https
// URLs, each once, with the service's outgoing-link redirector unwrapped
// (a link on one of the service's web domains whose path is "/l.php" and
// whose query item "u" holds the real target).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/model/message.h"

namespace app::chat {

// The service's web domains whose redirector links are unwrapped.
inline const std::vector<std::string> kDefaultWebDomains = {"duduvuzi.com", "zedadorad.com"};

// Whether `host` is `domain` or lies under it (ends with "." + domain),
// ignoring case: "evil-duduvuzi.com" is not under "duduvuzi.com".
bool hostIsUnder(std::string_view host, std::string_view domain);

// Whether a URL's scheme is http or https.
bool isWebURL(const std::string& url);

// The target of a redirector link on one of `domains`; any other URL as it
// is. A target that is not an http or https URL leaves the link as it is.
std::string unwrapRedirect(const std::string& url, const std::vector<std::string>& domains);

// The message's links in attachment order, unwrapped, each once.
std::vector<std::string> messageLinks(const model::ChatMessage& message, const std::vector<std::string>& domains);

}  // namespace app::chat
