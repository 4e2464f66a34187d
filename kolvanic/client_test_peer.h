// Test access to a client's internals: the one friend of Client and of its
// internal::ClientImpl. A peer is a light handle; make one where needed with
// ClientTestPeer(*client).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvanic/client.h"
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/internals.h"
#include "kolvanic/proto/oxCommon/OXCommon.pb.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/receive_steps.h"

namespace kolvanic {

// Most methods forward straight to a member of the client, so a test drives the code that the
// client itself runs; others hand out references to live state and its locks. The peer has no
// state of its own, so two peers on one client see the same things. Apart from QueuedNodes it
// takes no lock directly: a test that reads or changes state by reference must hold the matching
// lock, where an accessor ending in Lock gives one.
class ClientTestPeer {
 public:
  // Binds to the object behind impl_, which must exist, without sharing its ownership. A temporary
  // peer for one call is fine, but one that is kept must not be used after the client is
  // destroyed.
  explicit ClientTestPeer(Client& c) : c_(*c.impl_) {}

  // Changes the options of a client the test owns (production gives them
  // once, at construction).
  void changeOptions(const std::function<void(Client::Options&)>& change) {
    // The change runs on a copy of the settings, under the lock in changeSettings, and the hooks
    // are carried over as they were. Values taken out earlier do not follow: the clock handed to
    // the prekey part on the first call of preKeys() stays the old one, so a test should change
    // options before it uses the client.
    c_.changeSettings([&](internal::ClientImpl::Settings& s) { change(s.options); });
  }
  // The hooks as set.
  std::shared_ptr<const internal::ClientImpl::Hooks> hooks() const { return c_.hooks(); }

  // The internals the tests drive or look at directly.
  std::vector<std::string> AwaitedResponses() { return c_.AwaitedResponses(); }
  OXCommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id) {
    return c_.sender_.BuildMessageKey(chat, sender, id);
  }
  // Gives the same request that ClientImpl::askOwnDevicesForMessage builds and passes to
  // SendPeerMessage, so a test can compare its contents.
  OXE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                const std::string& id) {
    return c_.sender_.BuildUnavailableMessageRequest(chat, sender, id);
  }
  platform::Result<std::shared_ptr<const OXHistorySync::HistorySync>> DownloadHistorySync(
      const platform::Context& ctx, const OXE2E::HistorySyncNotification& notification, bool synchronousStorage) {
    return c_.history_.Download(ctx, notification, synchronousStorage);
  }
  // encFileHash, fileHash and mediaKey stand side by side and have the same type, so exchanging
  // two of them still compiles. They are views and must stay valid until the call returns.
  platform::Result<std::string> DownloadMediaWithPath(const platform::Context& ctx, std::string_view directPath,
                                                      std::string_view encFileHash, std::string_view fileHash,
                                                      std::string_view mediaKey, bool keepMissingHash,
                                                      const MediaType& mediaType, std::string mmsType) {
    return c_.media_.DownloadMediaWithPath(ctx, directPath, encFileHash, fileHash, mediaKey, keepMissingHash, mediaType,
                                    mmsType);
  }
  platform::Result<events::Message> ParseWebMessage(const types::JID& chat,
                                                           std::shared_ptr<const OXWeb::WebMessageInfo> webMsg) {
    return c_.protocol_.ParseWebMessage(chat, webMsg);
  }
  // Returns nothing even when saving fails. A test learns of a failure from the log, and of a
  // skipped pair from a store that was not called.
  void StoreLIDPNMapping(const platform::Context& ctx, const types::JID& first, const types::JID& second) {
    return c_.StoreLIDPNMapping(ctx, first, second);
  }
  platform::Result<std::shared_ptr<const types::PrivacySettings>> TryFetchPrivacySettings(const platform::Context& ctx,
                                                                                          bool bypassCache) {
    return c_.privacy_.TryFetch(ctx, bypassCache);
  }
  // The two overloads differ only in the message type. A bare nullptr would be ambiguous between
  // them, so an empty message needs a shared_ptr of the wanted type.
  platform::Status addRecentMessage(const platform::Context& ctx, const types::JID& to, const std::string& id,
                                    std::shared_ptr<const OXMsgApplication::MessageApplication> dv) {
    return c_.retries_.AddRecentMessage(ctx, to, id, dv);
  }
  platform::Status addRecentMessage(const platform::Context& ctx, const types::JID& to, const std::string& id,
                                    std::shared_ptr<const OXE2E::Message> ox) {
    return c_.retries_.AddRecentMessage(ctx, to, id, ox);
  }
  // state and events are the test's own objects, passed on so that the app-state code can write to
  // them. The Status tells only whether the call failed; what it did has to be read from those
  // two.
  platform::Status applyAppStatePatches(const platform::Context& ctx, const std::string& name,
                                        appstate::HashState& state, const appstate::PatchList& list, bool fullSync,
                                        std::vector<events::Event>* events) {
    return c_.appState_.applyPatches(ctx, name, state, list, fullSync, events);
  }
  // decrypt comes from the test, so a counter inside it can show whether a ciphertext was really
  // decrypted or answered without it. The extra hash parts are views that must live through the
  // call. Leaving out identityChanged passes null.
  BufferedDecryption bufferedDecrypt(const platform::Context& ctx, std::string_view ciphertext,
                                     types::Time serverTimestamp, const DecryptFunc& decrypt,
                                     std::initializer_list<std::string_view> extraHashParts,
                                     bool* identityChanged = nullptr) {
    return c_.decryptor_.BufferedDecrypt(ctx, ciphertext, serverTimestamp, decrypt, extraHashParts, identityChanged);
  }
  // Caches the group's members as a group-info answer does; gives the addresses they teach.
  std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> cacheGroupInfo(
      const types::GroupInfo& info) {
    // groupMembers splits the info in three. The entry moves into the cache under the group's JID,
    // while the LID pairs and the redacted numbers are only given back; a test that needs those
    // two in a store has to put them there itself.
    auto members = groupMembers(info);
    c_.groupCache_.Put(info.JID, std::move(members.Entry));
    return {std::move(members.LIDPairs), std::move(members.RedactedPhones)};
  }
  void cancelDelayedRequestFromPhone(const std::string& messageID) {
    return c_.retryRequests_.CancelDelayedRequestFromPhone(messageID);
  }
  // A run of "message" nodes received together.
  void handleEncryptedMessages(const platform::Context& ctx, std::span<const binary::Node> nodes) {
    // The span does not own the nodes, so they must outlive the call. A single node goes through
    // handleEncryptedMessage, which uses the same receiver.
    c_.receiver_.HandleRun(ctx, nodes);
  }
  void clearDecryptedEventPlaintext(const platform::Context& ctx, const CiphertextHash& hash,
                                    const std::string& messageID) {
    return c_.decryptor_.ClearDecryptedEventPlaintext(ctx, {hash}, messageID);
  }
  platform::Status clearNCTSalt(const platform::Context& ctx) {
    // The namespace is needed here: inside the class the plain name finds this member, which takes
    // only a context, and the call would not compile. The store goes over as a raw pointer without
    // a check, while Log can be dereferenced because the client's constructor replaces a null
    // logger.
    return kolvanic::clearNCTSalt(ctx, c_.Store.get(), *c_.Log);
  }
  platform::Status clearUntrustedIdentity(const platform::Context& ctx, const types::JID& target) {
    return c_.decryptor_.ClearUntrustedIdentity(ctx, target);
  }
  // The test states fullSync itself, so it can run the same mutations as a full sync and as an
  // ordinary one and compare what ends up in events.
  platform::Status collectEventsToDispatch(const platform::Context& ctx, const std::string& name,
                                           const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                           std::vector<events::Event>* events) {
    return c_.appState_.collectEventsToDispatch(ctx, name, mutations, fullSync, events);
  }
  int64_t countMessageRetry(const std::string& id, int64_t carried) {
    return c_.retryRequests_.CountMessageRetry(id, carried);
  }
  types::Time currentTCTokenCutoffTimestamp() const { return c_.tokenBook_.CutoffTimestamp(); }
  platform::Result<DecryptedChild> decryptBotChild(const platform::Context& ctx, const types::MessageInfo& info,
                                                   const binary::Node& child) {
    return c_.protocol_.DecryptBotChild(ctx, info, child);
  }
  // isPreKey and serverTimestamp are stated by the test; the peer does not compare them with the
  // node, so the test has to keep them consistent.
  platform::Result<DecryptedChild> decryptDM(const platform::Context& ctx, const binary::Node& node,
                                             const types::JID& from, bool isPreKey, types::Time serverTimestamp) {
    return c_.decryptor_.DecryptDM(ctx, node, from, isPreKey, serverTimestamp);
  }
  // from comes before chat and both are JIDs, so the compiler does not notice when they are
  // exchanged.
  platform::Result<DecryptedChild> decryptGroupMsg(const platform::Context& ctx, const binary::Node& node,
                                                   const types::JID& from, const types::JID& chat,
                                                   types::Time serverTimestamp) {
    return c_.decryptor_.DecryptGroupMsg(ctx, node, from, chat, serverTimestamp);
  }
  // info is a copy that belongs to this call. Whatever the receiver may change in it does not show
  // in the test's own object.
  void decryptMessages(const platform::Context& ctx, types::MessageInfo info, const binary::Node& node) {
    return c_.receiver_.DecryptMessages(ctx, info, node);
  }
  // The counterpart is cancelDelayedRequestFromPhone, which wants only the message's ID. Both go
  // to retryRequests_, the part whose table pendingPhoneRerequests() gives access to.
  void delayedRequestMessageFromPhone(const types::MessageInfo& info) {
    return c_.retryRequests_.DelayedRequestFromPhone(info);
  }
  void deleteExpiredPrivacyTokens() { return c_.tokens_.DeleteExpired(); }
  // The handlers have run when this returns. True means that one failed, by returning false or by
  // throwing, and that the handlers after it were not called.
  bool dispatchEvent(const events::Event& event) { return c_.dispatchEvent(event); }
  // The handlers run on another thread, so they may not be finished when this returns. Wait until
  // UndeliveredEvents() is 0 before reading what they wrote.
  void dispatchInOrder(events::Event event) { return c_.dispatchInOrder(event); }
  // The peer passes bundle and existingSessions on as they are, null included, and takes no
  // ownership of them.
  platform::Result<std::pair<binary::Node, bool>> encryptMessageForDevice(
      const platform::Context& ctx, const std::string& plaintext, const types::JID& device,
      session_pre_key_bundle* bundle, const binary::AttrMap& encAttrs,
      const std::map<std::string, bool>* existingSessions) {
    return c_.encryption_.ForDevice(ctx, plaintext, device, bundle, encAttrs, existingSessions);
  }
  platform::Result<std::pair<std::vector<binary::Node>, bool>> encryptMessageForDevices(
      const platform::Context& ctx, const std::vector<types::JID>& devices, const std::string& id,
      const std::string& plaintext, const std::string* deviceSentCopy, const binary::AttrMap& encAttrs) {
    return c_.encryption_.ForDevices(ctx, devices, id, plaintext, deviceSentCopy, encAttrs);
  }
  platform::Result<std::vector<binary::Node>> encryptMessageForDevicesV3(
      const platform::Context& ctx, const std::vector<types::JID>& devices, const std::string& id,
      const OXMsgTransport::MessageTransport_Payload* payload, const types::JID& ownID,
      const OXMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const OXMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
      const binary::AttrMap& encAttrs) {
    return c_.encryption_.ForDevicesV3(ctx, devices, id, payload, ownID, skdm, dsm, encAttrs);
  }
  void finishHistorySyncLoop() { return c_.history_.finishLoop(); }
  // An empty optional means that there is no token to give; it carries no reason, unlike the
  // methods here that return a Result.
  std::optional<std::string> generateCsToken(const platform::Context& ctx, const types::JID& jid) {
    return c_.tokens_.CsToken(ctx, jid);
  }
  platform::Result<std::vector<types::JID>> getBroadcastListParticipants(const platform::Context& ctx,
                                                                         const types::JID& jid) {
    return c_.broadcasts_.ListParticipants(ctx, jid);
  }
  platform::Result<GroupMetaPtr> getCachedGroupData(const platform::Context& ctx, const types::JID& group) {
    return c_.groups_.CachedMembers(ctx, group);
  }
  platform::Result<types::GroupInfo> getGroupInfo(const platform::Context& ctx, const types::JID& group) {
    return c_.groups_.GetGroupInfo(ctx, group);
  }
  // There are three outcomes to tell apart: an error, success without a message, and success with
  // one. A test has to look at the Result first and then at the optional inside it.
  platform::Result<std::optional<RecentMessage>> getMessageForRetry(const platform::Context& ctx,
                                                                    const events::Receipt& receipt,
                                                                    const std::string& messageID) {
    return c_.retries_.GetMessageForRetry(ctx, receipt, messageID);
  }
  std::string getQRClientType() const { return c_.pairing_.QRClientType(); }
  RecentMessage getRecentMessage(const types::JID& to, const std::string& id) {
    return c_.retries_.GetRecentMessage(to, id);
  }
  types::Time getTCTokenSenderTS(const types::JID& jid) { return c_.tokenBook_.SenderTS(jid); }
  std::string getUnifiedSessionID() { return c_.getUnifiedSessionID(); }
  // Static because the answer depends on the address alone, so it can be called as
  // ClientTestPeer::shouldSendTCTokenInChatAction without a client.
  static bool shouldSendTCTokenInChatAction(const types::JID& jid) {
    return internal::PrivacyTokens::ShouldSendInChatAction(jid);
  }
  // The context is dropped, since HandlePicture takes the node alone. Keeping it in the signature
  // lets a test call this like the handlers that do use one. The status, newsletter and mex
  // handlers that follow do the same.
  void handlePictureNotification(const platform::Context&, const binary::Node& node) {
    c_.notifications_.HandlePicture(node);
  }
  void handleStatusNotification(const platform::Context&, const binary::Node& node) {
    c_.notifications_.HandleStatus(node);
  }
  void handleNewsletterNotification(const platform::Context&, const binary::Node& node) {
    c_.notifications_.HandleNewsletter(node);
  }
  void handleMexNotification(const platform::Context&, const binary::Node& node) {
    c_.notifications_.HandleMex(node);
  }
  void handleAccountSyncNotification(const platform::Context& ctx, const binary::Node& node) {
    return c_.notifications_.HandleAccountSync(ctx, node);
  }
  void handleAppStateNotification(const platform::Context& ctx, const binary::Node& node) {
    return c_.notifications_.HandleAppState(ctx, node);
  }
  bool handleAppStateRecovery(
      const platform::Context& ctx, const std::string& requestID,
      const google::protobuf::RepeatedPtrField<OXE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult>&
          results) {
    return c_.appState_.HandleRecovery(ctx, requestID, results);
  }
  void handleAppStateSyncKeyShare(const platform::Context& ctx, const OXE2E::AppStateSyncKeyShare& share) {
    return c_.appState_.HandleKeyShare(ctx, share);
  }
  // Drops its context too, whereas handleDeviceNotification, which goes to the same devices_ part,
  // passes it on.
  void handleDVDeviceNotification(const platform::Context&, const binary::Node& node) {
    return c_.devices_.HandleDVDeviceNotification(node);
  }
  // decrypted is only a view of the plaintext, so the bytes must stay in place until the call
  // returns. The result is two flags, where handleDecryptedMessage gives a single one.
  std::pair<bool, bool> handleDecryptedBastion(const platform::Context& ctx, const types::MessageInfo& info,
                                               std::string_view decrypted, int64_t retryCount) {
    return c_.receiver_.handleDecryptedBastion(ctx, info, decrypted, retryCount);
  }
  bool handleDecryptedMessage(const platform::Context& ctx, const types::MessageInfo& info,
                              std::shared_ptr<const OXE2E::Message> message, int64_t retryCount) {
    return c_.protocol_.HandleDecryptedMessage(ctx, info, message, retryCount);
  }
  void handleDeviceNotification(const platform::Context& ctx, const binary::Node& node) {
    return c_.devices_.HandleDeviceNotification(ctx, node);
  }
  // Calls a method of ClientImpl itself rather than one of its parts; handleMediaRetryNotification
  // does likewise.
  void handleEncryptNotification(const platform::Context& ctx, const binary::Node& node) {
    return c_.handleEncryptNotification(ctx, node);
  }
  // Enters at the receiver and so goes past the client's table of node tags, where "message" and
  // "appdata" both lead to ClientImpl::handleEncryptedMessage. A test of the routing itself needs
  // another way in.
  void handleEncryptedMessage(const platform::Context& ctx, const binary::Node& node) {
    return c_.receiver_.HandleEncrypted(ctx, node);
  }
  // receipt is taken by value, so the test can pass the same object to several calls and find it
  // unchanged.
  bool handleGroupedReceipt(events::Receipt receipt, const binary::Node& participants) {
    return c_.receipts_.HandleGrouped(receipt, participants);
  }
  void handleHistoricalPushNames(const platform::Context& ctx,
                                 const google::protobuf::RepeatedPtrField<OXHistorySync::Pushname>& names) {
    return c_.history_.storePushNames(ctx, names);
  }
  void handleMediaRetryNotification(const platform::Context& ctx, const binary::Node& node) {
    return c_.handleMediaRetryNotification(ctx, node);
  }
  void handleOwnDevicesNotification(const platform::Context&, const types::JID& from, const binary::Node& item) {
    return c_.devices_.HandleOwnDevicesNotification(from, item);
  }
  void handlePrivacySettingsNotification(const platform::Context& ctx, const binary::Node& privacyNode) {
    return c_.privacy_.HandleNotification(ctx, privacyNode);
  }
  void handlePrivacyTokenNotification(const platform::Context& ctx, const binary::Node& node) {
    return c_.notifications_.HandlePrivacyToken(ctx, node);
  }
  bool handleProtocolMessage(const platform::Context& ctx, const types::MessageInfo& info,
                             const OXE2E::Message& message) {
    return c_.protocol_.HandleProtocolMessage(ctx, info, message);
  }
  void immediateRequestMessageFromPhone(const platform::Context& ctx, const types::MessageInfo& info) {
    return c_.retryRequests_.ImmediateRequestFromPhone(ctx, info);
  }
  bool isTCTokenExpired(types::Time ts) const { return c_.tokenBook_.IsExpired(ts); }
  void issuePrivacyTokenAndSave(const types::JID& jid, types::Time ts) { return c_.tokens_.IssueAndSave(jid, ts); }
  // Only fetches the function that is to run after the handlers; the test has to call it. Its
  // argument is a pointer to bool, which leaves room for null beside true and false.
  std::function<void(const bool* handlerFailed)> maybeDeferredAck(const platform::Context& ctx,
                                                                  const binary::Node& node) {
    return c_.answers_.Deferred(ctx, node);
  }
  void migrateSessionStore(const platform::Context& ctx, const types::JID& pn, const types::JID& lid) {
    return c_.decryptor_.MigrateSessionStore(ctx, pn, lid);
  }
  // Info and error come side by side instead of as a Result, so an info object is there even when
  // parsing reported an error. Look at second before using first. parseMessageSource returns the
  // same form, whereas parseMessageInfo returns a Result.
  std::pair<types::GroupInfo, std::optional<platform::Error>> parseGroupNode(const binary::Node& node) {
    return kolvanic::parseGroupNode(node, *c_.Log);
  }
  platform::Result<GroupNotification> parseGroupNotification(const binary::Node& node) {
    return c_.groups_.ParseNotification(node);
  }
  platform::Result<types::MessageInfo> parseMessageInfo(const binary::Node& node) {
    return c_.receiver_.ParseMessageInfo(node);
  }
  std::pair<types::MessageSource, std::optional<platform::Error>> parseMessageSource(const binary::Node& node,
                                                                                     bool requireParticipant) {
    return c_.receiver_.ParseMessageSource(node, requireParticipant);
  }
  std::vector<types::NewsletterMessage> parseNewsletterMessages(const binary::Node& node) {
    return c_.notifications_.ParseNewsletterMessages(node);
  }
  ParsedReceipt parseReceipt(const binary::Node& node) { return c_.receipts_.Parse(node); }
  // Gives the node itself together with a list of addresses, so a test can look at its structure.
  // The test supplies both message and plaintext, and the peer does not check that one is the
  // encoding of the other. timings must outlive the call, as it is passed by reference.
  platform::Result<std::pair<binary::Node, std::vector<types::JID>>> prepareMessageNode(
      const platform::Context& ctx, const types::JID& to, const std::string& id, const OXE2E::Message& message,
      const std::vector<types::JID>& participants, const std::string& plaintext, const std::string* deviceSentCopy,
      SendTimings& timings, const nodeExtras& extras) {
    return c_.sender_.prepareMessageNode(ctx, to, id, message, participants, plaintext, deviceSentCopy, timings,
                                         extras);
  }
  platform::Result<binary::Node> preparePeerMessageNode(const platform::Context& ctx, const types::JID& to,
                                                        const std::string& id, const OXE2E::Message& message,
                                                        SendTimings& timings) {
    return c_.sender_.preparePeerMessageNode(ctx, to, id, message, timings);
  }
  bool processProtocolParts(const platform::Context& ctx, const types::MessageInfo& info,
                            const OXE2E::Message& message) {
    return c_.protocol_.ProcessProtocolParts(ctx, info, message);
  }
  platform::Result<MediaConn> refreshMediaConn(const platform::Context& ctx, bool force) {
    return c_.media_.RefreshConn(ctx, force);
  }
  void requestAppStateKeys(const platform::Context& ctx, const std::vector<std::string>& keyIDs) {
    return c_.appState_.requestKeys(ctx, keyIDs);
  }
  void requestMissingAppStateKeys(const platform::Context& ctx, const appstate::PatchList& list) {
    return c_.appState_.requestMissingKeys(ctx, list);
  }
  types::JID resolveTCTokenStorageLID(const platform::Context& ctx, const types::JID& jid) {
    return c_.tokens_.StorageLID(ctx, jid);
  }
  void sendAck(const platform::Context& ctx, const binary::Node& node, int errorCode) {
    return c_.answers_.SendAck(ctx, node, errorCode);
  }
  // Uses the same iq_.Send that carries the queries of the client's prekey part. The query is
  // taken by value and moved on, so a caller that passes a named object keeps it intact.
  platform::Result<binary::Node> sendIQ(const platform::Context& ctx, IQRequest query) {
    return c_.iq_.Send(ctx, std::move(query));
  }
  void sendMessageReceipt(const platform::Context& ctx, const types::MessageInfo& info, const binary::Node& node) {
    return c_.answers_.SendMessageReceipt(ctx, info, node);
  }
  // Here the test chooses the address and the ID. SendPeerMessage, which
  // ClientImpl::askOwnDevicesForMessage calls, is given just the message.
  platform::Result<std::string> sendPeerMessage(const platform::Context& ctx, const types::JID& to,
                                                const std::string& id, const OXE2E::Message& message,
                                                SendTimings& timings) {
    return c_.sender_.sendPeerMessage(ctx, to, id, message, timings);
  }
  void sendRetryReceipt(const platform::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool force) {
    return c_.retryRequests_.SendRetryReceipt(ctx, node, info, force);
  }
  void setRecentMessageDevices(const types::JID& to, const std::string& id, std::vector<types::JID> devices) {
    return c_.retries_.SetRecentMessageDevices(to, id, devices);
  }
  void setTCTokenSenderTS(const types::JID& jid, types::Time ts) { return c_.tokenBook_.SetSenderTS(jid, ts); }
  bool shouldSendNewTCToken(types::Time senderTS) const { return c_.tokenBook_.ShouldSendNew(senderTS); }
  platform::Result<std::pair<std::string, bool>> signalEncrypt(const platform::Context& ctx, const types::JID& device,
                                                               session_pre_key_bundle* bundle,
                                                               std::string_view plaintext,
                                                               const std::map<std::string, bool>* existingSessions) {
    return c_.encryption_.SignalEncrypt(ctx, device, bundle, plaintext, existingSessions);
  }
  void storeHistorySyncData(const platform::Context& ctx, const OXHistorySync::HistorySync& blob) {
    return c_.history_.Store(ctx, blob);
  }
  void storeMessageSecret(const platform::Context& ctx, const types::MessageInfo& info, const OXE2E::Message& message) {
    return c_.protocol_.StoreMessageSecret(ctx, info, message);
  }
  platform::Status storeNCTSalt(const platform::Context& ctx, std::string_view salt) {
    // Qualified for the same reason as in clearNCTSalt: the member of the same name would hide the
    // free function.
    return kolvanic::storeNCTSalt(ctx, c_.Store.get(), *c_.Log, salt);
  }
  // receipt and node are two forms of one receipt, and the peer does not check that they agree. A
  // test that builds them by hand must keep the IDs and addresses in both the same.
  void tryHandleRetryReceipt(const platform::Context& ctx, const events::Receipt& receipt,
                             const binary::Node& node) {
    return c_.retries_.TryHandleReceipt(ctx, receipt, node);
  }
  // A reference to the string inside iq_, so copy it if it has to outlive the client.
  const std::string& uniqueID() const { return c_.iq_.UniqueID(); }
  void updateBusinessName(const platform::Context& ctx, const types::JID& user, const types::JID& alt,
                          const std::optional<types::MessageInfo>& info, const std::string& name) {
    return c_.names_.UpdateBusinessName(ctx, user, alt, info, name);
  }
  void updatePushName(const platform::Context& ctx, const types::JID& user, const types::JID& alt,
                      const std::optional<types::MessageInfo>& info, const std::string& name) {
    return c_.names_.UpdatePushName(ctx, user, alt, info, name);
  }
  // Gives back the answer node as it is and leaves reading it to the test. Without extras an empty
  // list is passed.
  platform::Result<binary::Node> usync(const platform::Context& ctx, const std::vector<types::JID>& users,
                                       std::string_view mode, std::string_view contextName,
                                       std::vector<binary::Node> query, const std::vector<UsyncExtras>& extras = {}) {
    return c_.devices_.Usync(ctx, users, mode, contextName, query, extras);
  }
  // Reports back with a bool, which setTCTokenSenderTS does not do, so a test of refused
  // timestamps has to go through this one.
  bool validateAndSetTCTokenSenderTS(const types::JID& jid, types::Time ts) {
    return c_.tokenBook_.ValidateAndSetSenderTS(jid, ts);
  }
  int64_t AutoReconnectErrors() { return c_.conn_.ReconnectsInARow(); }
  types::Time LastSuccessfulConnect() { return c_.conn_.LastLogin(); }
  // This is the live container and not a copy. Bind it with auto&, because plain auto would try to
  // copy it and changes would then miss the client.
  auto& appStateKeyRequests() { return c_.appState_.keyRequests_; }
  // Hold this while using appStateKeyRequests(), since the client's own threads may be using the
  // container as well. The accessors messageRetries, pendingPhoneRerequests and userDevicesCache
  // have their locks next to them in the same way.
  auto& appStateKeyRequestsLock() { return c_.appState_.keyRequestsMu_; }
  // The same cache that cacheGroupInfo fills, so an entry put in there can be looked up here.
  internal::GroupCache& groupCache() { return c_.groupCache_; }
  // No lock is offered for this or for historySyncNotifications(), so a test must make sure by
  // other means that its access does not collide with the history part.
  auto& historySyncHandlerStarted() { return c_.history_.handlerStarted_; }
  auto& historySyncNotifications() { return c_.history_.notifications_; }
  auto& messageRetries() { return c_.retryRequests_.messageRetries_; }
  auto& messageRetriesLock() { return c_.retryRequests_.messageRetriesMu_; }
  // The sender's own lock. While a test holds it, code that wants to take it has to wait, so it
  // must be released before a send that needs it is expected to finish.
  auto& messageSendLock() { return c_.sender_.sendLock_; }
  // The passkey and phone-linking accessors expose members of the pairing part directly. A value
  // set through them is what that part reads next, which lets a test start in the middle of a
  // pairing.
  auto& passkeyHandoffKey() { return c_.pairing_.passkeyHandoffKey_; }
  auto& passkeyLinkingCache() { return c_.pairing_.passkeyLinkingCache_; }
  auto& passkeySkipHandoffUX() { return c_.pairing_.passkeySkipHandoffUX_; }
  auto& pendingPhoneRerequests() { return c_.retryRequests_.pendingPhoneRerequests_; }
  auto& pendingPhoneRerequestsLock() { return c_.retryRequests_.pendingPhoneRerequestsMu_; }
  auto& phoneLinkingCache() { return c_.pairing_.phoneLinkingCache_; }
  auto& sendActiveReceipts() { return c_.answers_.activeReceipts_; }
  auto& userDevicesCache() { return c_.devices_.cache_; }
  auto& userDevicesCacheLock() { return c_.devices_.mu_; }
  size_t NodesWindingDown() const { return c_.NodesWindingDown(); }
  // Nodes in the current connection's handler queue.
  size_t QueuedNodes() const {
    // The lock covers both the null check and the call to Size(), so the queue cannot be replaced
    // between them by code that holds the same lock. 0 stands for an empty queue as well as for no
    // queue at all.
    std::lock_guard lock(c_.readerQueueLock_);
    return c_.readerQueue_ ? c_.readerQueue_->Size() : 0;
  }
  // Goes down as events given to dispatchInOrder are handled. Reaching 0 is the signal that
  // handlers on the other thread are done with them.
  size_t UndeliveredEvents() const { return c_.UndeliveredEvents(); }
  std::shared_ptr<platform::Clock> clock() const { return c_.clock(); }
  // True for a client made on a device that already had an ID, and false for one made on a device
  // without.
  bool paired() const { return c_.state_.Paired(); }
  std::chrono::nanoseconds serverTimeOffset() const { return c_.state_.ServerTimeOffset(); }

 private:
  // A reference and not an owner, so the peer does not extend the client's life. It can be copied
  // but not assigned. Because constness does not pass through a reference, the const methods above
  // can still take the client's locks.
  internal::ClientImpl& c_;
};

}  // namespace kolvanic
