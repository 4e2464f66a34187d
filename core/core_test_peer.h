// Test access to a core's internals: the one friend of Core. A peer is a
// light handle; make one where needed with CoreTestPeer(*core).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/changes.h"
#include "core/core.h"

namespace core {

class CoreTestPeer {
 public:
  explicit CoreTestPeer(Core& c) : c_(c) {}

  // Replaces (or adds) a request method; only before requests arrive.
  void setMethod(const std::string& name, coreMethod m) { c_.methods_[name] = std::move(m); }
  // A copy of a method's entry.
  coreMethod method(const std::string& name) { return c_.methods_.at(name); }
  // Background tasks still running (the send-queue worker is one), with the
  // pooled work running or waiting.
  size_t backgroundTasks() { return c_.tasks_.Running() + c_.pooled_.Pending(); }
  // Threads the pool of background work has started so far, and its cap.
  size_t pooledWorkers() { return c_.pooled_.Workers(); }
  size_t pooledWorkerCap() const { return c_.pooled_.MaxWorkers(); }
  // Pooled work running or waiting.
  size_t pooledPending() { return c_.pooled_.Pending(); }
  // Threads the request workers have started so far.
  size_t requestWorkers() { return c_.requestPool_.Workers(); }
  size_t requestWorkerCap() const { return c_.requestPool_.MaxWorkers(); }
  // Makes `client` the current encrypted client.
  void setE2EEClient(std::shared_ptr<E2EEClient> client) {
    std::lock_guard lock(c_.mu_);
    c_.e2ee_ = std::move(client);
  }

  Store* store() { return c_.store(); }
  void emitJSON(std::string_view json) { c_.emitJSON(json); }
  std::string selfID() { return c_.selfID(); }
  std::shared_ptr<parlox::cookies::Cookies> currentCookies() { return c_.currentCookies(); }
  std::shared_ptr<parlox::cookies::Cookies> loadCookies() { return c_.loadCookies(); }
  void saveCookies() { c_.saveCookies(); }
  void saveAccount() { c_.saveAccount(); }
  std::shared_ptr<ProtocolClient> client() { return c_.client(); }
  std::shared_ptr<E2EEClient> e2eeClient() { return c_.e2eeClient(); }
  platform::Result<std::shared_ptr<E2EEClient>> requireE2EE() { return c_.requireE2EE(); }
  template <class T>
  platform::Result<T> waitForConnection(const platform::Context& ctx, const std::function<platform::Result<T>()>& require) {
    return c_.waitForConnection<T>(ctx, require);
  }
  void reconnectNow(const std::string& reason) { c_.reconnectNow(reason); }
  void forgetAccount() { c_.forgetAccount(); }
  void disconnect() { c_.disconnect(); }

  // The encrypted client's events and the call hook, as the transport and its log reach them.
  bool handleOXEvent(const kolvanic::events::Event& event) { return c_.handleOXEvent(nullptr, event); }
  bool storeE2EEBatch(const std::function<void()>& handle) { return c_.storeE2EEBatch(handle); }
  void callNotificationHook(const platform::log::Record& record) { c_.callNotificationHook(record); }

  void flush(const changeSet& cs) { c_.flush(cs); }
  void flushWithPending(changeSet& cs) { c_.flushWithPending(cs); }
  void applyEdit(changeSet& cs, const std::string& messageID, const std::string& text) { c_.applyEdit(cs, messageID, text); }
  void markThreadReadLocally(const std::string& threadID, int64_t readTime) { c_.markThreadReadLocally(threadID, readTime); }
  void addPending(const std::string& otid, const std::string& threadID, const std::string& pendingID) {
    c_.addPending(otid, threadID, pendingID);
  }
  void resolvePending(const std::string& otid, const std::string& messageID, const std::string& errorText) {
    c_.resolvePending(otid, messageID, errorText);
  }
  platform::Error failPending(const std::string& threadID, const std::string& pendingID, const platform::Error& err) {
    return c_.failPending(threadID, pendingID, err);
  }

  // Table ingestion, thread mapping and themes.
  void handleTable(const std::shared_ptr<parlox::table::KSTable>& table) { c_.handleTable(table); }
  std::string threadID(int64_t threadKey) { return c_.threadID(threadKey); }
  int64_t dvThreadKey(const std::string& threadID) { return c_.dvThreadKey(threadID); }
  void emitThread(const std::string& threadID) { c_.emitThread(threadID); }
  platform::Result<std::vector<std::string>> themeColors(const platform::Context& ctx, int64_t theme) {
    return c_.themeColors(ctx, theme);
  }

  // The chat list's back-fill and its flags.
  void backfillThreads(const platform::Context& ctx) { c_.backfillThreads(ctx); }
  bool threadsBackfilled() { return c_.threadsBackfilled_; }
  bool threadBackfillRunning() {
    std::lock_guard lock(c_.threadBackfillMu_);
    return c_.threadBackfillRunning_;
  }

  platform::Result<std::string> downloadMedia(const platform::Context& ctx, const std::string& messageID,
                                              const std::string& attachmentID) {
    return c_.downloadMedia(ctx, messageID, attachmentID);
  }
  platform::Result<std::string> saveVideoThumbnail(const std::string& messageID, const std::string& attachmentID,
                                                   std::string_view jpeg) {
    return c_.saveVideoThumbnail(messageID, attachmentID, jpeg);
  }

 private:
  Core& c_;
};

}  // namespace core
