// LinkPreviews: the previews of links in messages, one instance per account
// data directory. A caller asks for a message's source, shows the immediate
// preview at once (never waits, never fails, never reads the disk) and then
// awaits the asynchronous one, which replaces it when there is one. Web pages
// are fetched once per link at a time, shared by every caller, and kept in
// memory (the 500 used last) and on disk ("linkpreviews/<sha256>.json" and
// ".jpg") for later runs, whose entries are read on a thread of their own;
// a failed fetch leaves a fallback in memory only.
// clear() (log-out) forgets everything and deletes the folder (off the main
// thread, before anything written after it); a fetch that ends after it is
// dropped, so nothing is written into a logged-out account.
// Main thread.
#pragma once

#include <gdkmm/texture.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/cells/link_metadata.h"
#include "app/cells/link_preview_rules.h"
#include "platform/mainloop/task.h"

namespace app::images {
class ImageCache;
class JobQueue;
}  // namespace app::images

namespace app::cells {

// What a link card shows.
struct LinkPreview {
  std::optional<std::string> url;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> site;
  Glib::RefPtr<Gdk::Texture> image;
  std::optional<PreviewSize> imageSize;
};

// The proportion web previews reserve for their picture.
inline constexpr PreviewSize kWebPreviewSize{1.91, 1.0};

struct LinkPreviewsOptions {
  std::filesystem::path dataDirectory;  // the cache is its "linkpreviews" folder
  LinkPreviewSettings links;
  MetadataFetchOptions fetch;
  images::ImageCache* images = nullptr;  // required: the preview pictures
  // The previews kept in memory, the used last; the others are read from
  // disk again (a failed fetch's fallback is fetched again).
  size_t memoryLimit = 500;
  // Log lines for the core's log (CoreBridge::log); null: GLib's log.
  std::function<void(const std::string&)> log;
};

class LinkPreviews {
 public:
  explicit LinkPreviews(LinkPreviewsOptions options);
  ~LinkPreviews();
  LinkPreviews(const LinkPreviews&) = delete;
  LinkPreviews& operator=(const LinkPreviews&) = delete;

  std::optional<LinkSource> source(std::string_view text, const std::vector<model::Attachment>& attachments) const {
    return rules_.source(text, attachments);
  }
  const LinkRules& rules() const { return rules_; }

  // Title and site = the site name, or the URL itself as title without a host.
  LinkPreview placeholder(const std::string& url) const;
  // From memory only: a link not in memory gets its placeholder.
  LinkPreview immediatePreview(const LinkSource& source);
  // The preview to show in place of the immediate one, or none.
  platform::mainloop::Task<std::optional<LinkPreview>> preview(LinkSource source);
  // Memory, else the disk entry, read and decoded off the main thread and
  // kept in memory. None when there is none or clear() ran meanwhile.
  platform::mainloop::Task<std::optional<LinkPreview>> storedPreview(std::string url);
  // One fetch per link; every caller gets its result. None when clear() ran meanwhile.
  platform::mainloop::Task<std::optional<LinkPreview>> fetch(std::string url);
  // The page's preview, or none when it could not be loaded (logged).
  platform::mainloop::Task<std::optional<LinkPreview>> loadMetadata(std::string url);
  // Writes the picture (JPEG, quality 85) and then the JSON, each to a
  // temporary file renamed into place, off the main thread.
  void store(const LinkPreview& preview, const std::string& url);
  void clear();
  // Writes and removals of the folder still to be done off the main thread.
  size_t diskWorkUnderWay() const { return diskWork_; }

  std::filesystem::path directory() const { return directory_; }
  std::filesystem::path cacheFile(const std::string& url, const std::string& extension) const;
  size_t fetchesUnderWay() const { return inFlight_.size(); }
  size_t memoryCount() const { return web_.size(); }

 private:
  struct Fetch;
  struct FetchWait;
  platform::mainloop::Task<> runFetch(std::shared_ptr<Fetch> fetch, uint64_t generation);
  platform::mainloop::Task<> write(LinkPreview preview, std::string url);
  platform::mainloop::Task<> removeFolder();
  images::ImageCache& images() const;
  // The preview in memory, marked as used last; null when none.
  const LinkPreview* known(const std::string& url);
  void remember(const std::string& url, LinkPreview preview);
  void log(const std::string& line) const;

  LinkPreviewsOptions options_;
  LinkRules rules_;
  std::filesystem::path directory_;
  std::list<std::string> used_;  // the URLs of web_, used last first
  std::unordered_map<std::string, std::pair<LinkPreview, std::list<std::string>::iterator>> web_;
  std::unordered_map<std::string, std::shared_ptr<Fetch>> inFlight_;
  uint64_t generation_ = 0;
  std::unique_ptr<images::JobQueue> jobs_;   // page fetches
  // Disk entries, read, written and removed in order; never behind a slow page.
  std::unique_ptr<images::JobQueue> reads_;
  // The removals clear() asked for, and those the entries' thread ran.
  size_t removalsAsked_ = 0;
  std::shared_ptr<std::atomic<size_t>> removalsDone_ = std::make_shared<std::atomic<size_t>>(0);
  size_t diskWork_ = 0;
  platform::mainloop::TaskScope tasks_;  // last
};

// The account's previews (for cells given none): made on first use from the
// options last set with setSharedLinkPreviewsOptions (none: no disk cache,
// over the shared image cache).
// An account switch starts a new process, so one instance serves one account.
LinkPreviews& sharedLinkPreviews();
void setSharedLinkPreviewsOptions(LinkPreviewsOptions options);

}  // namespace app::cells
