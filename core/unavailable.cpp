// Operations whose features this build does not have yet. Each fails with
// "not available yet" rather than pretending to succeed.
#include "core/core.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::Raw;

namespace {
std::unexpected<platform::Error> NotAvailable() { return Fail(ErrNotAvailable); }
}  // namespace

Result<Raw> Core::openDirectThread(const std::string&) { return NotAvailable(); }
Result<Raw> Core::createGroupChat(const platform::Context&, const std::vector<std::string>&) { return NotAvailable(); }
Status Core::addParticipants(const platform::Context&, const std::string&, const std::vector<std::string>&) { return NotAvailable(); }
Status Core::renameThread(const platform::Context&, const std::string&, const std::string&) { return NotAvailable(); }
Status Core::deleteThread(const platform::Context&, const std::string&) { return NotAvailable(); }
Status Core::archiveThread(const platform::Context&, const std::string&) { return NotAvailable(); }
Status Core::leaveThread(const platform::Context&, const std::string&) { return NotAvailable(); }
Status Core::resyncThread(const std::string&) { return NotAvailable(); }
Result<std::string> Core::marketplaceListingURL(const platform::Context&, const std::string&) { return NotAvailable(); }
Status Core::markRead(const platform::Context&, const std::string&) { return NotAvailable(); }
Status Core::subscribePresence(const platform::Context&, const std::string&) { return NotAvailable(); }
Status Core::setUnread(const platform::Context&, const std::string&, bool) { return NotAvailable(); }
Status Core::muteThread(const platform::Context&, const std::string&, bool) { return NotAvailable(); }
Status Core::sendTyping(const platform::Context&, const std::string&, bool) { return NotAvailable(); }
Result<Raw> Core::searchPeople(const platform::Context&, const std::string&) { return NotAvailable(); }
Status Core::blockUser(const platform::Context&, const std::string&) { return NotAvailable(); }
Status Core::sendMedia(const platform::Context&, const std::string&, const std::vector<std::string>&) { return NotAvailable(); }
Status Core::editMessage(const platform::Context&, const std::string&, const std::string&, const std::string&) { return NotAvailable(); }
Status Core::react(const platform::Context&, const std::string&, const std::string&, const std::string&) { return NotAvailable(); }
Status Core::unsend(const platform::Context&, const std::string&, const std::string&) { return NotAvailable(); }
Status Core::setPinned(const platform::Context&, const std::string&, const std::string&, bool) { return NotAvailable(); }
Result<std::string> Core::webThreadPath(const std::string&) { return NotAvailable(); }
Result<std::string> Core::webThreadID(const std::string&) { return NotAvailable(); }
Result<Raw> Core::importWebThreads(const std::vector<webThreadRow>&) { return NotAvailable(); }
Result<Raw> Core::importWebMessages(const std::string&, const std::vector<webMessage>&) { return NotAvailable(); }
Status Core::importWebReactionUpdates(const std::string&, const std::vector<webReacted>&) { return NotAvailable(); }

}  // namespace core

namespace core {
// No call-log records exist yet.
void Core::callNotificationHook(const platform::log::Record&) {}
}  // namespace core
