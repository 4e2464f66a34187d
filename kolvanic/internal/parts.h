// The parts a transport client is made of, each a class with its own lock
// and state, and the one lock order of the client they are part of.
//
// A task that holds a lock of one step takes only locks of later steps
// (never a second one of the same step). The client's own locks are named as
// members of internal::ClientImpl:
//   1. MessageSender's send lock, AppStateSync's sync lock: one send, one
//      app-state sync or recovery.
//   2. EventDispatcher's handler lock, read for the whole of a dispatch: the
//      handlers run under it and may take any lock of the later steps; they
//      send no message on the dispatching task. A batch of received messages
//      (EventDispatcher::Batch) holds it from before its wrapper to after: the
//      wrapper's own locks (the core's app.db transaction) count as a
//      handler's, and the batch's handling takes only locks of later steps.
//   3. DeviceDirectory's lock (across a lookup's queries, and across a
//      device notification's change with the LID pair it stores), GroupCache's
//      lock (GroupDirectory's, across the members' query of a group not cached),
//      MediaConnCache's lock and the pre-key upload's lock (signal::PreKeys),
//      each held across its queries.
//   4. Connection's lock: the whole of a connect or a disconnect; shared
//      while a token is renewed or readiness judged.
//   5. HistorySyncReceiver's device-record lock (its storing steps and the
//      LID sync message); RetryHandler's session-rebuild lock, held across
//      its lookup of the asker's session (a statement of step 8).
//   6. The key store's transaction: its connection lock, held by
//      signal::InKeyStore (the event buffer's decryption transaction). Every
//      call into the Signal library with the device's stores runs inside
//      one; nothing is sent and no event is dispatched inside one.
//   7. The Signal library's own lock, taken by the library.
//   8. The key store's connection lock for one statement, from the library's
//      store calls (re-entered: step 6 holds it already) or alone.
//   Last, each taken alone and released before any other: ResponseWaiters'
//   lock (a waiter's own queue inside it), EventDispatcher's in-order lock,
//   RecentMessageRing's, TokenBook's and PrivacySettingsCache's locks,
//   ConnectionState's lock and its expected-disconnect event's (a wait for a
//   ready connection asks about readiness holding neither), AppStateSync's
//   key-request lock,
//   RetryRequests' locks of the delayed phone requests and of the retry counts,
//   RetryHandler's retry-count lock,
//   readerQueueLock_, settingsMu_, the device record's own lock, and the lock
//   of each HandlerQueue (a frame reader waits on it holding nothing).
// The connection's state beside its socket is ConnectionState, not
// Connection: pairing and the node handlers (success, failure, stream error)
// change it while a connect may hold Connection's lock for a whole dial and
// handshake, so it has its own atomics and lock, and never waits for
// Connection's. What is set before an event is dispatched stays so: a
// pairing sets the expected disconnect before it is paired, a login is
// noted before the readiness waits are woken (after Connected).
// InfoQueries (its request counter is atomic), KeepAlive, Pairing (its
// linking caches are atomics; a passkey record's own lock is taken alone),
// AccountPrivacy, Presence, SenderNames, UserLookups, Receipts, Answers,
// ServerNotifications, DeviceEncryption, StatusBroadcasts, Decryptor,
// ProtocolMessages and MessageReceiver hold no lock of their own: they take
// only the locks of the parts and functions they are given, in the order
// above (Decryptor's decryptions and sender-key distributions each take the
// key store's transaction of step 6, as MessageReceiver's batch of
// decryptions does).
#pragma once

#include "kolvanic/internal/connection.h"
#include "kolvanic/internal/connection_state.h"
#include "kolvanic/internal/event_dispatcher.h"
#include "kolvanic/internal/group_cache.h"
#include "kolvanic/internal/media_conn_cache.h"
#include "kolvanic/internal/privacy_settings_cache.h"
#include "kolvanic/internal/recent_message_ring.h"
#include "kolvanic/internal/response_waiters.h"
#include "kolvanic/internal/token_book.h"
