// ShareSupport, the application's side of the folder shared with the
// recent-chats widget: publishes the main account's recent chats
// (RecentChats.json, with a picture each in Avatars/) 3 s after the chat list
// last changed, when what would be published differs from the last
// publication. Main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/debouncer.h"
#include "app/system/share_handoff.h"
#include "app/system/share_pictures.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/timers.h"

namespace app::store {
class ChatStore;
}

namespace app::system {

class ShareSupport {
 public:
  static constexpr std::chrono::milliseconds kPublishDelay{3000};
  static constexpr size_t kMaxChats = 50;
  static constexpr size_t kRequestedChats = 10;

  using Texture = Glib::RefPtr<Gdk::Texture>;

  struct Options {
    store::ChatStore* store = nullptr;             // required
    platform::mainloop::Timers* timers = nullptr;  // main-context timers when null
    // The container, looked up anew at every use; ShareHandoff's when null.
    std::function<std::optional<std::filesystem::path>()> container;
    // The image cache's memory tier and its loading; the shared cache when null.
    std::function<Texture(const std::string& url)> memoryImage;
    std::function<platform::mainloop::Task<Texture>(std::string url)> loadImage;
    // Asked after each publication and at stop(): the widget program watches
    // the folder itself, so nothing is needed by default.
    std::function<void()> reloadAllTimelines;
  };

  explicit ShareSupport(Options options);
  ~ShareSupport();
  ShareSupport(const ShareSupport&) = delete;
  ShareSupport& operator=(const ShareSupport&) = delete;

  // Subscribes to the chat list's changes and schedules a publication;
  // a second call before stop() does nothing.
  void start();
  // Ends the subscription and the waiting publication, and removes what was
  // published; a later start() subscribes again.
  void stop();

  // ---- for tests ----
  const std::vector<std::string>& written() const { return written_; }
  const std::set<std::string>& requestedPictures() const { return requestedPictures_; }
  bool started() const { return subscribed_; }

 private:
  void schedule();
  void write();
  platform::mainloop::Task<> loadPictures(std::vector<std::string> urls);
  std::optional<std::filesystem::path> container() const;

  Options options_;
  std::function<Texture(const std::string&)> memoryImage_;
  std::function<platform::mainloop::Task<Texture>(std::string)> loadImage_;
  shell::Debouncer updates_;
  platform::mainloop::Subscription cancellable_;
  bool subscribed_ = false;
  std::vector<std::string> written_;  // fingerprints "id|name|true/false" of the last publication
  std::set<std::string> requestedPictures_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

}  // namespace app::system
