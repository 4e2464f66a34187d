// The trusted-contact (privacy) tokens a client sends and issues, and the
// contact-specific tokens it sends without one: under which address a
// contact's token is kept, the contact's valid stored token, the daily
// pruning of expired ones, the query that issues the own token and the record
// of when it went out. The tokens take the device's store, the token book,
// the info-query function and the client's task starter, not the client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kolvanic/binary/node.h"
#include "kolvanic/internal/token_book.h"
#include "kolvanic/request.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic::internal {

class PrivacyTokens {
 public:
  // Sends an info query and waits for its answer.
  using QueryFunc = std::function<platform::Result<binary::Node>(const platform::Context&, IQRequest)>;
  // Starts work on a task of the client's, handing it the client's background context.
  using GoFunc = std::function<void(std::string, std::function<void(const platform::Context&)>)>;

  PrivacyTokens(std::shared_ptr<store::Device> device, TokenBook& book, QueryFunc query, GoFunc go,
                util::log::LoggerPtr log)
      : device_(std::move(device)), book_(book), query_(std::move(query)), go_(std::move(go)), log_(std::move(log)) {}

  // Whether a contact gets a token in chat actions (and a cstoken without one):
  // a user on the phone-number or LID server, not the status account, not a bot.
  static bool ShouldSendInChatAction(const types::JID& jid);
  // The address a contact's token is stored under: its LID when one is known
  // for a phone-number address, else the address itself, without device.
  types::JID StorageLID(const platform::Context& ctx, const types::JID& jid);
  // The contact's valid stored token, or none.
  platform::Result<std::optional<std::string>> Ensure(const platform::Context& ctx, const types::JID& jid);
  // Prunes expired stored tokens in the background, at most once per 24 h; never waits.
  void DeleteExpired();
  // Issues the own token to a contact and records when, on a task of its own.
  void IssueAndSave(const types::JID& jid, types::Time ts);
  // The query that issues the own token to a contact.
  platform::Result<binary::Node> Issue(const platform::Context& ctx, const types::JID& jid, types::Time ts);

  // HMAC-SHA256 of the contact's LID text under the stored NCT salt; none
  // without a salt, without a known LID or off the phone-number and LID servers.
  std::optional<std::string> CsToken(const platform::Context& ctx, const types::JID& jid);

 private:
  const std::shared_ptr<store::Device> device_;
  TokenBook& book_;
  const QueryFunc query_;
  const GoFunc go_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
