// The server's connection nodes: the login's success or failure, stream
// errors and "ib" backlog information, turned into state, store updates,
// reconnects and events.
#include <cmath>

#include "kolvanic/internal/client_impl.h"

namespace kolvanic {

using binary::Node;

namespace {

// The "code" attribute when it is text; any other kind of value counts as empty.
std::string textAttr(const Node& node, const std::string& name) {
  // The held type is tested first because std::get throws std::bad_variant_access when the variant
  // holds something else.
  auto it = node.Attrs.find(name);
  if (it == node.Attrs.end() || !std::holds_alternative<std::string>(it->second)) return "";
  return std::get<std::string>(it->second);
}

}  // namespace

// Waiting requests receive the error node itself, not the plain stream-end node, so they can see
// why the stream ended. The branches are tried in order, and those that must not lead to a
// reconnect set the expected-disconnect flag before the socket closes.
void internal::ClientImpl::handleStreamError(const platform::Context& ctx, const Node& node) {
  state_.SetLoggedIn(false);
  clearResponseWaiters(node);
  const std::string code = textAttr(node, "code");
  auto [conflict, found] = node.GetOptionalChildByTag("conflict");
  // The type is read from the "conflict" child if there is one, otherwise from the error node
  // itself.
  const std::string conflictType = (found ? conflict : node).AttrGetter().OptionalString("type");

  if (code == "515") {
    if (opts()->DisableLoginAutoReconnect) {
      Log->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      dispatchEvent(events::ManualLoginReconnect{});
      return;
    }
    Log->Infof("Got 515 code, reconnecting...");
    // Disconnect waits for the handler queue to stop, so it must not run on that queue; a separate
    // task avoids waiting for itself. It also marks the close as expected, which keeps
    // autoReconnect out, and connect then clears that mark.
    go("reconnect after 515", [this, ctx] {
      Disconnect();
      if (auto st = connect(ctx); !st) Log->Errorf("Failed to reconnect after 515 code: {}", st.error().Text());
    });
  } else if (code == "401" && conflictType == "device_removed") {
    // Set before the session is deleted, so that the close that follows is not answered with an
    // automatic reconnect.
    state_.ExpectDisconnect();
    Log->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    events::LoggedOut ev;
    ev.OnConnect = false;
    ev.Reason = events::ConnectFailureLoggedOut;
    dispatchOnNewTask(std::move(ev));
    if (auto st = Store->Delete(ctx); !st) {
      Log->Warnf("Failed to delete store after device_removed error: {}", st.error().Text());
    }
  } else if (conflictType == "replaced") {
    state_.ExpectDisconnect();
    Log->Infof("Got replaced stream error, sending StreamReplaced event");
    dispatchOnNewTask(events::StreamReplaced{});
  } else if (code == "503") {
    // The expected-disconnect flag is left alone on purpose: when the server closes the socket,
    // onDisconnect sees an unexpected close and starts autoReconnect.
    Log->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if (hooks()->RefreshCAT && (code == "414" || code == "413")) {
    Log->Infof("Got {} stream error, refreshing CAT before reconnecting...", code);
    // No connect or disconnect runs while the token is renewed.
    internal::ClientImpl::Connection::Shared conn(conn_);
    if (auto st = hooks()->RefreshCAT(ctx); !st) {
      Log->Errorf("Failed to refresh CAT: {}", st.error().Text());
      // Reconnecting with the token that could not be renewed is prevented by this flag; the
      // application gets CATRefreshError instead.
      state_.ExpectDisconnect();
      events::CATRefreshError ev;
      ev.Error = st.error();
      dispatchOnNewTask(std::move(ev));
    }
  } else {
    Log->Errorf("Unknown stream error: {}", node.String());
    events::StreamError ev;
    ev.Code = code;
    // The event is delivered on another task and may outlive `node`, so it carries its own copy.
    ev.Raw = std::make_shared<const Node>(node);
    dispatchOnNewTask(std::move(ev));
  }
}

// Sorts the reasons into two groups first. 413, 414, 500 and 503 leave the automatic reconnect
// possible; other reasons set the expected-disconnect flag, so the client stays offline until it
// is told to connect.
void internal::ClientImpl::handleConnectFailure(const platform::Context& ctx, const Node& node) {
  const auto h = hooks();
  auto ag = node.AttrGetter();
  const events::ConnectFailureReason reason{ag.Int("reason")};
  const std::string message = ag.OptionalString("message");
  const int64_t r = reason.value;

  // Optional because only 413 and 414 need the lock. Once taken it is held to the end of the
  // function, so no connect can start with the old token during the refresh.
  std::optional<Connection::Shared> refreshLock;
  if (r == 413 || r == 414) {
    refreshLock.emplace(conn_);
  } else if (r != 500 && r != 503) {
    state_.ExpectDisconnect();
  }
  if (r == 403) {
    Log->Debugf("Message for 403 connect failure: {} / {}", ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }

  // Tested before the single codes, so a reason that counts as logged out always deletes the
  // session. OnConnect is true here and false for the stream error, which tells a refused login
  // from a removal while online.
  if (reason.IsLoggedOut()) {
    Log->Infof("Got {} connect failure, sending LoggedOut event and deleting session", reason.String());
    events::LoggedOut ev;
    ev.OnConnect = true;
    ev.Reason = reason;
    dispatchOnNewTask(std::move(ev));
    if (auto st = Store->Delete(ctx); !st) {
      Log->Warnf("Failed to delete store after {} failure: {}", r, st.error().Text());
    }
  } else if (r == 402) {
    Log->Warnf("Temporary ban connect failure: {}", node.String());
    events::TemporaryBan ev;
    ev.Code = events::TempBanReason{ag.Int("code")};
    // The attribute is taken as a number of seconds, a duration and not a point in time.
    ev.Expire = std::chrono::seconds(ag.Int("expire"));
    dispatchOnNewTask(std::move(ev));
  } else if (r == 405) {
    Log->Errorf("Client outdated (405) connect failure (client version: {})", store::DefaultVersion().String());
    dispatchOnNewTask(events::ClientOutdated{});
  } else if (r == 413 || r == 414) {
    Log->Infof("Got {}/{} connect failure, refreshing CAT before reconnecting...", r, message);
    // Without a refresh callback the old token would only be refused again.
    platform::Status st = h->RefreshCAT ? h->RefreshCAT(ctx) : platform::Fail("no crypto auth token refresh callback");
    if (!st) {
      Log->Errorf("Failed to refresh CAT: {}", st.error().Text());
      state_.ExpectDisconnect();
      events::CATRefreshError ev;
      ev.Error = st.error();
      dispatchOnNewTask(std::move(ev));
    }
  } else if (r == 500 || r == 503) {
    Log->Warnf("Got {}/{} connect failure, assuming automatic reconnect will handle it", r, message);
  } else {
    Log->Warnf("Unknown connect failure: {}", node.String());
    events::ConnectFailure ev;
    ev.Reason = reason;
    ev.Message = message;
    ev.Raw = std::make_shared<const Node>(node);
    dispatchOnNewTask(std::move(ev));
  }
}

// Runs when the server accepts the login. It updates the state and the stored LID, then leaves the
// work that sends requests to postConnect.
void internal::ClientImpl::handleConnectSuccess(const platform::Context& ctx, const Node& node) {
  if (!state_.Paired()) {
    Log->Warnf("Received connect success without pairing, ignoring");
    return;
  }
  Log->Infof("Successfully authenticated");
  const auto now = clock()->Now();
  conn_.NoteLoggedIn(now);
  state_.SetLoggedIn(true);

  auto ag = node.AttrGetter();
  const types::JID lid = ag.OptionalJIDOrEmpty("lid");
  const auto serverTime = ag.OptionalUnixTime("t");
  // The server's time comes in whole seconds, so the local time is rounded before subtracting.
  // With 100.6 s here and 103 from the server, the local value becomes 101 and the offset is +2 s.
  const auto localRounded = std::chrono::round<std::chrono::seconds>(now.time_since_epoch());
  state_.SetServerTimeOffset(
      std::chrono::duration_cast<std::chrono::nanoseconds>(serverTime.time_since_epoch() - localRounded));

  types::JID stored = Store->LID();
  // A different LID empties the stored one, and the block below then saves the new value as if
  // none had been known. If the node has no LID, the stored one is kept.
  if (!stored.IsEmpty() && !lid.IsEmpty() && stored != lid) {
    Log->Warnf("Stored LID doesn't match one in connect success: {} != {}", stored.String(), lid.String());
    Store->SetLID(types::JID{});
    stored = types::JID{};
  }
  if (stored.IsEmpty() && !lid.IsEmpty()) {
    Store->SetLID(lid);
    if (auto st = Store->Save(ctx); !st) {
      Log->Warnf("Failed to save device after updating LID: {}", st.error().Text());
    } else {
      Log->Infof("Updated LID to {}", lid.String());
    }
    // Runs even if saving the device failed, since that failure is only logged.
    StoreLIDPNMapping(ctx, Store->LID(), Store->GetJID());
  }
  tokens_.DeleteExpired();
  // A task of its own lets this handler return without waiting for the queries that postConnect
  // makes.
  go("post-connect", [this, ctx] { postConnect(ctx); });
}

// The order is what the application sees: pre-keys are checked and the client is set active before
// Connected is announced. A failed passive query is only logged, so Connected is still sent.
void internal::ClientImpl::postConnect(const platform::Context& ctx) {
  preKeys().checkPreKeysAfterConnect(ctx);
  if (auto st = SetPassive(ctx, false); !st) {
    Log->Warnf("Failed to send post-connect passive IQ: {}", st.error().Text());
  }
  dispatchEvent(events::Connected{});
  closeSocketWaitChan();
}

void internal::ClientImpl::handleIB(const platform::Context&, const Node& node) {
  // One node may carry several children, and each is handled by itself in the order received.
  // Children with other tags are skipped.
  for (const Node& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "offline") {
      events::OfflineSyncCompleted ev;
      ev.Count = ag.Int("count");
      dispatchEvent(ev);
    } else if (child.Tag == "offline_preview") {
      events::OfflineSyncPreview ev;
      ev.Total = ag.Int("count");
      ev.AppDataChanges = ag.Int("appdata");
      ev.Messages = ag.Int("message");
      ev.Notifications = ag.Int("notification");
      ev.Receipts = ag.Int("receipt");
      dispatchEvent(ev);
    } else if (child.Tag == "downgrade_webclient") {
      dispatchOnNewTask(events::QRScannedWithoutMultidevice{});
    }
  }
}

}  // namespace kolvanic
