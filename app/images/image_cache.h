// ImageCache: the app's one store of pictures fetched by URL (avatars,
// attachment previews, link pictures). Three tiers: decoded textures in
// memory (the 500 used last, within a bound on their decoded bytes), the
// downloaded bytes on disk under the account
// data directory ("imagecache/<SHA-256 hex of the key>"), and the network.
// One load per key runs at a time, shared by everyone who asks meanwhile;
// a load does not belong to its requester and lands in memory even when that
// requester has gone. Attachment pictures from the chat store share the
// memory tier and the de-duplication under keys of their own.
//
// The memory tier and the loads under way are main-thread state. Every disk
// read, download (platform::http::PlainClient) and decoding runs on a few
// worker threads and returns to the main loop, so that neither a large
// picture nor a scroll over pictures on disk stalls the main loop. clear()
// raises a generation: a load started before it never lands in memory or on
// disk, and its waiters get none.
#pragma once

#include <gdkmm/texture.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/images/avatar_images.h"
#include "app/images/decode.h"
#include "app/store/file_work.h"
#include "platform/http/plain_client.h"
#include "platform/mainloop/task.h"

namespace app::model {
struct Attachment;
struct ChatMessage;
}  // namespace app::model
namespace app::store {
class ChatStore;
}

namespace app::images {

class JobQueue;
using Texture = Glib::RefPtr<Gdk::Texture>;
using platform::mainloop::Task;

struct ImageCacheOptions {
  // The account data directory; the disk tier is its "imagecache" folder.
  // Empty: no disk tier.
  std::filesystem::path dataDirectory;
  // Which local files a file: URL may read (the account's data folders and
  // the demo folder); null reads none. Asked on the load threads (it reads
  // the disk), so it holds only values.
  std::function<bool(const std::filesystem::path&)> fileAllowed;
  // A URL whose host contains one of these words is on the service's media
  // CDN: its query (signatures that change) is not part of its key.
  std::vector<std::string> cdnHostWords = {"dvcdn", "zdcdn"};
  // Downloads; `allow_address` null means public addresses only
  // (platform::http::IsPublicAddress). Tests set their own to reach 127.0.0.1.
  platform::http::PlainSettings http;
  size_t maxBodyBytes = size_t{32} << 20;
  int64_t maxPixels = kMaxDecodedPixels;
  size_t memoryLimit = 500;
  // The decoded size (4 bytes a pixel) the memory tier keeps at most; the
  // picture kept last stays even when it alone is larger.
  size_t memoryBytes = size_t{256} << 20;
  size_t workerThreads = 4;
};

class ImageCache : public AvatarImages {
 public:
  explicit ImageCache(ImageCacheOptions options);
  ~ImageCache() override;
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The cache key of a URL: the URL as given, without its query when the
  // host is a media-CDN host.
  std::string key(const std::string& url) const;

  // Memory, then disk, then a download; one load per key. A file: URL is
  // read directly (when allowed) and kept in memory only. None on failure.
  // A picture in memory is handed over without allocating a key.
  Task<Texture> image(const std::string& url) override;
  // Memory, then `loader`; one load per key; no disk tier.
  using Loader = std::function<Task<Texture>()>;
  Task<Texture> image(std::string key, Loader loader);
  // The memory tier alone, by URL: it never reads the disk (image() does,
  // on the load threads) and never downloads.
  Texture cachedImage(const std::string& url) override;
  // The memory tier alone, by key.
  Texture memoryImage(std::string_view key);

  // Replaces which local files file: URLs may read (asked on the load threads).
  void setFileAllowed(std::function<bool(const std::filesystem::path&)> allowed) { fileAllowed_ = std::move(allowed); }

  // Empties memory, ends every load (their waiters get none) and deletes the folder.
  void clear();

  std::filesystem::path directory() const;
  std::filesystem::path fileForKey(std::string_view key) const;
  size_t memoryCount() const { return lru_.size(); }
  size_t memoryBytes() const { return memoryBytes_; }
  // The decoded size a texture counts for in the memory tier.
  static size_t decodedBytes(const Texture& texture);

  // A local file's picture, read and decoded on the load threads; not kept
  // in memory (image(key, loader) does that). None when it is no picture.
  Task<Texture> fileImage(std::filesystem::path file);
  // Runs `read` (a file read and its decoding) on the load threads and hands
  // its picture back to the main loop; not kept in memory. None when the
  // cache closed first.
  Task<Texture> readOffMain(std::function<Texture()> read);
  // The load threads, for reads whose result is no texture (OnJobQueue).
  JobQueue& loadThreads();
  size_t loadsUnderWay() const { return inflight_.size(); }

  // The loader of attachment pictures: the file here (found on the load
  // threads) or the chat store's download of that attachment, decoded on the
  // load threads. None when it fails or is no picture.
  Task<Texture> attachmentImage(store::ChatStore& store, model::Attachment attachment, model::ChatMessage message);
  // The key of an attachment picture: "<message id>/<attachment id>".
  static std::string attachmentKey(const model::Attachment& attachment, const model::ChatMessage& message);

  // What the worker threads share with the cache (the download context,
  // the generation, the disk folder), and one load under way; internal.
  struct Shared;
  struct Load;

 private:
  Task<Texture> loadURL(std::string url, std::string key);
  // The key of `url`, a view into `url` or `scratch` (see cacheKeyOf).
  std::string_view keyView(const std::string& url, std::string& scratch) const;
  Task<> run(std::shared_ptr<Load> load, Loader loader);
  void remember(const std::string& key, const Texture& texture);

  const ImageCacheOptions options_;
  std::function<bool(const std::filesystem::path&)> fileAllowed_;
  std::shared_ptr<Shared> shared_;
  // Main thread only.
  // Keys are looked up as views (no string is made for a look-up).
  struct KeyHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  struct Entry {
    std::string key;
    Texture texture;
    size_t bytes = 0;  // decodedBytes(texture)
  };
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator, KeyHash, std::equal_to<>> byKey_;
  size_t memoryBytes_ = 0;  // of the entries in lru_
  std::unordered_map<std::string, std::shared_ptr<Load>> inflight_;
  uint64_t generation_ = 0;
  platform::mainloop::TaskScope loads_;
};

// Runs a store's file work (a download's checks) on `thread`.
store::FileWork fileWorkOn(JobQueue& thread);

// The process's cache: made on first use from the options last set with
// setSharedImageCacheOptions (none: no disk tier, no local files). Options
// set after it was made change only which local files it reads.
ImageCache& sharedImageCache();
void setSharedImageCacheOptions(ImageCacheOptions options);

}  // namespace app::images
