// ShareSupport, the application's side of the folder shared with the
// recent-chats widget: publishes the main account's recent chats
// (RecentChats.json, with a picture each in Avatars/) 3 s after the chat list
// last changed, when what would be published differs from the last
// publication. The main thread only decides what to publish; drawing,
// encoding and the file writes run on the writer's own thread, which keeps
// the pictures that did not change. It also sends the items other programs
// leave in the shared outbox, once the person agrees (share_outbox.cpp),
// their files copied on the same thread.
// Main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/images/job_queue.h"
#include "app/shell/debouncer.h"
#include "app/system/share_handoff.h"
#include "app/system/share_outbox.h"
#include "app/system/share_pictures.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"

namespace app::store {
class ChatStore;
}

namespace app::system {

// Counts jobs under way: a job counts while its `Held` lives, so a job whose
// task is cancelled (its frame freed while it waits) stops counting as well.
class JobCount {
 public:
  class Held {
   public:
    explicit Held(size_t& count) : count_(&count) { ++*count_; }
    ~Held() { --*count_; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    size_t* count_;
  };
  Held hold() { return Held(count_); }
  size_t count() const { return count_; }

 private:
  size_t count_ = 0;
};

class ShareSupport {
 public:
  static constexpr std::chrono::milliseconds kPublishDelay{3000};
  static constexpr size_t kMaxChats = 50;
  static constexpr size_t kRequestedChats = 10;

  using Texture = Glib::RefPtr<Gdk::Texture>;

  struct Options {
    store::ChatStore* store = nullptr;             // required
    // Required: the container, looked up anew at every use.
    std::function<std::optional<std::filesystem::path>()> container;
    // Required: the image cache's memory tier and its loading.
    std::function<Texture(const std::string& url)> memoryImage;
    std::function<platform::mainloop::Task<Texture>(std::string url)> loadImage;
    // Asked after each publication and at stop(): the widget program watches
    // the folder itself, so nothing is needed by default.
    std::function<void()> reloadAllTimelines;
    // A new folder of the account's own for one outgoing file (an empty path
    // when none could be made); under the core's data folder when null.
    std::function<std::filesystem::path()> makeOutgoingFolder;
    // Required: asks whether to send the outbox's items (AskToSendShares in the program).
    std::function<platform::mainloop::Task<ShareAnswer>(ShareConfirmationText)> confirm;
    // Required: one line for the core's log.
    std::function<void(std::string_view)> log;
    // The thread of the file work: drawing and writing the publications (one
    // thread, so they land in order) and copying the outbox's files; one of
    // its own when null.
    images::JobQueue* writer = nullptr;
  };

  // `env`: the timers of the wait before each update.
  ShareSupport(platform::mainloop::Env& env, Options options);
  ~ShareSupport();
  ShareSupport(const ShareSupport&) = delete;
  ShareSupport& operator=(const ShareSupport&) = delete;

  // Subscribes to the chat list's changes and schedules a publication;
  // a second call before stop() does nothing.
  void start();
  // Ends the subscription and the waiting publication, and removes what was
  // published; a later start() subscribes again.
  void stop();

  // Sends what waits in the outbox, after asking: one run at a time; a call
  // during a run makes that run look at the outbox once more when it is done.
  void sendPendingShares();

  // ---- for tests ----
  const std::vector<std::string>& written() const { return written_; }
  const std::set<std::string>& requestedPictures() const { return requestedPictures_; }
  bool started() const { return subscribed_; }
  bool isSending() const { return isSending_; }
  // A publication, a removal or a share's copies are under way on the writer's thread.
  bool isWriting() const { return writerJobs_.count() > 0; }

 private:
  // One publication as the writer's thread carries it out.
  struct Publication {
    std::filesystem::path listFile, avatars;
    struct Entry {
      std::string id, name;
      std::optional<PictureSource> picture;  // none: published without one
      bool unchanged = false;  // drawn the same as the file in place, which stays when present
    };
    std::vector<Entry> entries;
    // The members' scaled pictures, kept on the writer's thread between
    // publications (only the writer's thread touches it).
    std::shared_ptr<ScaledTiles> tiles;
  };
  struct Published {
    std::vector<std::string> fingerprints;  // of what is in place
    std::vector<bool> pictureInPlace;       // by entry
    bool listWritten = false;
  };
  static Published Publish(const Publication& publication);

  // Runs `job` on the writer's thread, counted while it is under way.
  template <class T>
  platform::mainloop::Task<T> onWriter(std::function<T()> job);
  void schedule();
  void write();
  platform::mainloop::Task<> publish(Publication publication);
  platform::mainloop::Task<> unpublish(std::optional<std::filesystem::path> listFile,
                                       std::optional<std::filesystem::path> avatars);
  platform::mainloop::Task<> loadPictures(std::vector<std::string> urls);
  std::optional<std::filesystem::path> container() const;
  platform::mainloop::Task<> runOutbox();
  platform::mainloop::Task<> sendOutbox(std::filesystem::path outbox);
  platform::mainloop::Task<> sendShare(OutboxItem& item);
  // Logs why an item goes, then removes it on the writer's thread.
  platform::mainloop::Task<> drop(std::filesystem::path item, std::string_view why);
  platform::mainloop::Task<> removeItem(std::filesystem::path item);
  void log(std::string line);
  std::filesystem::path newOutgoingFolder();

  Options options_;
  std::function<Texture(const std::string&)> memoryImage_;
  std::function<platform::mainloop::Task<Texture>(std::string)> loadImage_;
  shell::Debouncer updates_;
  platform::mainloop::Subscription cancellable_;
  bool subscribed_ = false;
  std::vector<std::string> written_;  // fingerprints "id|name|true/false" of the last publication
  std::set<std::string> requestedPictures_;
  // What the pictures in place were drawn from, by chat ID (its images kept
  // alive, so that the same object means the same picture).
  std::map<std::string, PictureSource> inPlace_;
  std::shared_ptr<ScaledTiles> tiles_ = std::make_shared<ScaledTiles>();  // forgotten at stop()
  JobCount writerJobs_;
  bool publishing_ = false;
  bool writeAgain_ = false;  // changes came while a publication was under way
  uint64_t generation_ = 0;  // stop() makes the publications under way stale
  bool ranOutboxAtStart_ = false;
  bool isSending_ = false;
  bool again_ = false;  // a run was asked for while one was under way
  std::unique_ptr<images::JobQueue> ownWriter_;
  images::JobQueue* writer_;
  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once it went
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

}  // namespace app::system
