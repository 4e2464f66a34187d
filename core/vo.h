/*
 * The core's C interface. The host application talks to the core only
 * through these two functions and the callback it hands to VoStart; apart
 * from the data directory path, everything that crosses is UTF-8 JSON text.
 *
 * Contract
 * - VoStart(dataDir, callback): copies dataDir (a plain path, not JSON),
 *   keeps the callback and starts the core on a background thread; it returns
 *   at once, before the core exists. Call it once per process: a second call
 *   is ignored.
 * - VoRequest(json): copies one request envelope
 *   {"id": <int64>, "method": "<name>", "params": {...}} and queues it; it
 *   never parses and never reports anything itself. Requests may be sent
 *   before VoStart: up to 4096 wait until start-up has finished. While 4096
 *   requests are waiting, the call blocks until the core takes one.
 * - Both functions copy their text before returning: the caller may free or
 *   reuse its buffer at once. Texts must be NUL-terminated.
 * - The callback receives every response and event as one NUL-terminated JSON
 *   text:
 *     {"type":"response","id":N,"result":{...}}  or
 *     {"type":"response","id":N,"error":"text"}  (exactly one per accepted request)
 *     {"type":"event","event":"<name>","data":{...}}
 *   The text is owned by the core and valid only during the call: copy it.
 * - Threads: the callback is called on a core thread (never the host's),
 *   one call at a time: the core holds a lock while it runs, so the callback
 *   must return quickly and must not call VoRequest while that could block.
 * - Order: envelopes arrive in the order the core emitted them. The first
 *   envelope ever delivered is the "state" event of start-up; no response
 *   precedes it. Events emitted by a request's handler arrive before that
 *   request's response. Responses of the sending methods ("messages.send",
 *   "messages.sendMedia", "messages.edit", "messages.react",
 *   "messages.unsend", "messages.setPinned", "polls.create", "polls.vote")
 *   arrive in request order; other responses may overtake each other.
 * - A request whose text is not JSON, whose "id" is not an integer or whose
 *   "method" is not a string gets no response at all; a missing "id" is 0.
 *   A request with a readable id and method whose params cannot be read (for
 *   example nested too deep) gets one error response.
 * - After a failed start (the app database could not be opened) every request
 *   is answered with the error "core failed to start".
 * - There is no shutdown call. When the process exits normally (return from
 *   main or exit()), requests still waiting are dropped, the core's running
 *   work is cancelled and its threads are joined before the exit completes,
 *   and before the libraries it uses (OpenSSL) run their own exit clean-up.
 */
#ifndef ORVANE_CORE_VO_H
#define ORVANE_CORE_VO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VoCallback)(const char *json);

void VoStart(const char *dataDir, VoCallback callback);
void VoRequest(const char *json);

/* Calls callback(json) and returns; the one place the core calls the host. */
void vo_invoke(VoCallback callback, const char *json);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_CORE_VO_H */
