/*
 * Serves pictures from a memory list, then a disk folder, then the network, reading and decoding
 * on a job queue. image() joins a load in flight for the same key or starts one, and run() stores
 * the result and wakes the waiters. The memory side has no lock and stays on one thread, while
 * Shared holds what the jobs use. Each side has its own generation counter, and clear() moves both
 * on so that loads begun earlier cannot refill either tier.
 */
#include "app/images/image_cache.h"

#include <glib.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/images/cache_key.h"
#include "app/images/file_names.h"
#include "app/images/job_queue.h"
#include "app/model/attachment.h"
#include "app/model/message.h"
#include "app/store/chat_store.h"
#include "platform/base/context.h"
#include "platform/crypto/crypto.h"
#include "platform/mainloop/executor.h"

namespace app::images {

namespace fs = std::filesystem;
using platform::mainloop::MainExecutor;
using platform::mainloop::Resumer;

// Jobs capture this by shared_ptr, so it outlives a cache destroyed while one is running. folder
// and maxBody do not change after construction and are read without mu.
struct ImageCache::Shared {
  platform::http::PlainClient client;
  JobQueue jobs;
  fs::path folder;  // empty: no disk tier
  size_t maxBody;
  int64_t maxPixels;

  std::mutex mu;  // held for no file I/O
  uint64_t generation = 0;          // guarded by mu
  platform::Context ctx = platform::WithCancel(platform::Background());  // guarded by mu; ended by clear()

  Shared(const ImageCacheOptions& o, platform::http::PlainSettings http)
      : client(std::move(http)),
        jobs("image-load", o.workerThreads),
        folder(o.dataDirectory.empty() ? fs::path() : o.dataDirectory / "imagecache"),
        maxBody(o.maxBodyBytes),
        maxPixels(o.maxPixels) {}

  // Returns a copy, so a load keeps the context it began with: clear() cancels that one, and later
  // loads get the new one.
  platform::Context context() {
    std::lock_guard lock(mu);
    return ctx;
  }

  uint64_t currentGeneration() {
    std::lock_guard lock(mu);
    return generation;
  }

  // Starts a new generation (downloads under way end, their writes are
  // dropped), then deletes the folder.
  void clear() {
    {
      std::lock_guard lock(mu);
      // Must come before the folder is deleted. The other way round, a write could pass both of
      // its checks after the deletion and leave its file behind.
      ++generation;
      ctx.Cancel();
      ctx = platform::WithCancel(platform::Background());
    }
    if (!folder.empty()) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  }

  // Writes the body of a load of `gen` unless clear() came first. A write
  // that clear() overtook takes its file away again: it either went into the
  // folder that clear() deletes or lands after the generation moved on.
  void write(uint64_t gen, const fs::path& file, std::string_view body) {
    if (folder.empty() || gen != currentGeneration()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!writeFileAtomically(file, body)) return;  // a failed write only costs a later download
    if (gen != currentGeneration()) fs::remove(file, ec);
  }
};

namespace {

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file gives an empty string, not none: copying nothing sets the fail bit of s, not the
  // bad bit of in. decodeImage() then refuses the empty string.
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

// A file: URL's path, or none for other URLs.
std::optional<fs::path> FilePath(const std::string& url) {
  if (!url.starts_with("file:")) return std::nullopt;
  gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  // An empty path, unlike none, marks a malformed file URL, which loadURL() answers with no
  // picture instead of trying the network.
  if (!path) return fs::path();
  fs::path out(path);
  g_free(path);
  return out;
}

// Turns a key of any length, slashes included, into one path component of 64 characters. The byte
// 0xAF gives 10 and 15, so "af"; c has to be unsigned, or a high byte would index before kDigits.
std::string HexSha256(std::string_view key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digest = platform::crypto::Sha256(key);
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char c : digest) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}


}  // namespace

// One load shared by all who asked for its key. The waiting coroutines hold it too, because it
// leaves inflight_ before they resume and read result.
struct ImageCache::Load {
  std::string key;
  uint64_t generation = 0;
  bool done = false;
  Texture result;
  std::vector<Resumer> waiters;

  // Hands the result to everyone waiting, each in a later turn.
  void finish(Texture texture) {
    done = true;
    result = std::move(texture);
    for (auto& w : std::exchange(waiters, {})) MainExecutor::Default().Post([w] { w(); });
  }
};

namespace {

// load points at a local of image(), which lives in the coroutine frame and so stays valid while
// that coroutine is suspended.
struct WaitForLoad {
  std::shared_ptr<ImageCache::Load>* load;
  bool await_ready() const noexcept;
  template <class P>
  void await_suspend(std::coroutine_handle<P> h);
  Texture await_resume() const;
};

}  // namespace

ImageCache::ImageCache(ImageCacheOptions options) : options_(std::move(options)), fileAllowed_(options_.fileAllowed) {
  platform::http::PlainSettings http = options_.http;
  // Without a rule from the caller, downloads are limited to addresses that IsPublicAddress
  // accepts.
  if (!http.allow_address) http.allow_address = &platform::http::IsPublicAddress;
  shared_ = std::make_shared<Shared>(options_, std::move(http));
}

ImageCache::~ImageCache() {
  {
    std::lock_guard lock(shared_->mu);
    // Cancelled before the queue is closed, so that downloads under way are already told to end.
    shared_->ctx.Cancel();
  }
  shared_->jobs.Close();
}

fs::path ImageCache::directory() const { return shared_->folder; }

fs::path ImageCache::fileForKey(std::string_view key) const {
  return shared_->folder.empty() ? fs::path() : shared_->folder / HexSha256(key);
}

// The result views url or scratch, so both must outlive it.
std::string_view ImageCache::keyView(const std::string& url, std::string& scratch) const {
  return cacheKeyOf(url, options_.cdnHostWords, scratch);
}

std::string ImageCache::key(const std::string& url) const {
  std::string scratch;
  return std::string(keyView(url, scratch));
}

// Counts four bytes a pixel: 100 by 50 makes 20,000. The texture must not be null.
size_t ImageCache::decodedBytes(const Texture& texture) {
  return static_cast<size_t>(texture->get_width()) * static_cast<size_t>(texture->get_height()) * 4;
}

Texture ImageCache::memoryImage(std::string_view key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return {};
  // splice() moves the node without invalidating iterators, so those in byKey_ stay good. The
  // front is the most recently used.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->texture;
}

void ImageCache::remember(const std::string& key, const Texture& texture) {
  if (!texture) return;
  const size_t bytes = decodedBytes(texture);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    // Takes the old size off before it is overwritten; the new size is added once below for both
    // branches.
    memoryBytes_ -= it->second->bytes;
    it->second->texture = texture;
    it->second->bytes = bytes;
    lru_.splice(lru_.begin(), lru_, it->second);
  } else {
    lru_.push_front({key, texture, bytes});
    byKey_[key] = lru_.begin();
  }
  memoryBytes_ += bytes;
  // The picture just kept stays, even alone over the byte bound.
  while (lru_.size() > options_.memoryLimit || (lru_.size() > 1 && memoryBytes_ > options_.memoryBytes)) {
    // Eviction works from the back, the least recently used. With a byte bound of 100, a new
    // picture of 60 and an old one of 50 make 110, so the old one goes. The map entry is erased
    // first because its key is read from the list node.
    memoryBytes_ -= lru_.back().bytes;
    byKey_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

// True when the load finished before its caller got round to waiting.
bool WaitForLoad::await_ready() const noexcept { return (*load)->done; }
template <class P>
void WaitForLoad::await_suspend(std::coroutine_handle<P> h) {
  (*load)->waiters.emplace_back(h);
}
Texture WaitForLoad::await_resume() const { return (*load)->result; }

// A caller that joins a load in flight shares its result, null included, and its own loader is
// never called.
Task<Texture> ImageCache::image(std::string key, Loader loader) {
  if (auto hit = memoryImage(key)) co_return hit;
  std::shared_ptr<Load> load;
  if (auto it = inflight_.find(key); it != inflight_.end()) {
    load = it->second;
  } else {
    load = std::make_shared<Load>();
    load->key = key;
    load->generation = generation_;
    // Entered before run() starts, so that even a loader that finishes at once finds its entry to
    // erase.
    inflight_[key] = load;
    loads_.Spawn(run(load, std::move(loader)));
  }
  WaitForLoad wait{&load};
  auto texture = co_await wait;
  co_return texture;
}

Task<> ImageCache::run(std::shared_ptr<Load> load, Loader loader) {
  auto task = loader();
  auto texture = co_await task;
  // After clear() a newer load may sit in inflight_ under the same key. Going on would erase that
  // entry and put an old picture into the emptied cache.
  if (load->generation != generation_) co_return;  // clear() already answered its waiters
  inflight_.erase(load->key);
  // A null texture is not kept, so a failed picture is tried again at the next request.
  remember(load->key, texture);
  load->finish(std::move(texture));
}

Task<Texture> ImageCache::image(const std::string& url) {
  std::string scratch;
  std::string_view k = keyView(url, scratch);
  // A hit is answered here without copying the key or starting a load.
  if (auto hit = memoryImage(k)) return Task<Texture>::Ready(std::move(hit));
  std::string key(k);
  return image(key, [this, url, key]() { return loadURL(url, key); });
}

Task<Texture> ImageCache::loadURL(std::string url, std::string key) {
  auto shared = shared_;
  int64_t maxPixels = options_.maxPixels;
  if (auto path = FilePath(url)) {
    // A file URL is read only when a fileAllowed rule is set and accepts the path.
    if (path->empty() || !fileAllowed_) co_return Texture{};
    // Whether the file may be read resolves its links: on the load thread too.
    OnJobQueue<Texture> read{&shared->jobs, [p = *path, maxPixels, allowed = fileAllowed_]() -> Texture {
                              if (!allowed(p)) return Texture{};
                              auto bytes = ReadFile(p);
                              return bytes ? decodeImage(*bytes, maxPixels) : Texture{};
                            }};
    auto texture = co_await read;
    co_return texture;
  }
  fs::path file = fileForKey(key);
  // Generation and context are taken before the job is queued, so a clear() while it waits for a
  // thread already makes both out of date.
  uint64_t gen = shared->currentGeneration();
  platform::Context ctx = shared->context();
  OnJobQueue<Texture> fetch{&shared->jobs, [shared, file, url, gen, ctx, maxPixels]() -> Texture {
                             if (!file.empty()) {
                               if (auto bytes = ReadFile(file)) {
                                 // A stored file that no longer decodes falls through to the
                                 // download, which then replaces it.
                                 if (auto t = decodeImage(*bytes, maxPixels)) return t;
                               }
                             }
                             platform::http::Request request{"GET", url};
                             request.body_limit = shared->maxBody;
                             auto response = shared->client.Do(ctx, request);
                             if (!response || response->body_error) return {};
                             auto texture = decodeImage(response->body, maxPixels);
                             // Only a body that decoded is stored, so an error page is not kept in
                             // a picture's place.
                             if (texture && !file.empty()) shared->write(gen, file, response->body);
                             return texture;
                           }};
  auto texture = co_await fetch;
  co_return texture;
}

Texture ImageCache::cachedImage(const std::string& url) {
  std::string scratch;
  return memoryImage(keyView(url, scratch));
}

// Neither looks in memory nor stores there: each call reads and decodes the file again.
Task<Texture> ImageCache::fileImage(std::filesystem::path file) {
  return readOffMain([file = std::move(file), maxPixels = options_.maxPixels]() -> Texture {
    return decodeImageFile(file, maxPixels);
  });
}

JobQueue& ImageCache::loadThreads() { return shared_->jobs; }

Task<Texture> ImageCache::readOffMain(std::function<Texture()> read) {
  OnJobQueue<Texture> job{&shared_->jobs, std::move(read)};
  auto texture = co_await job;
  co_return texture;
}

void ImageCache::clear() {
  ++generation_;
  lru_.clear();
  byKey_.clear();
  memoryBytes_ = 0;
  // Emptied before the waiters are answered, so a new request for the same key starts its own
  // load.
  auto loads = std::exchange(inflight_, {});
  loads_.CancelAll();
  // The cancelled runs will not call finish(), so every waiter gets its null texture from here.
  for (auto& [key, load] : loads) load->finish({});
  shared_->clear();
}

std::string ImageCache::attachmentKey(const model::Attachment& attachment, const model::ChatMessage& message) {
  return message.id + "/" + attachment.id;
}

// Whether the file is here already is found on the load threads; a file
// that is not is asked of the store's core, when the store is still there.
Task<Texture> ImageCache::attachmentImage(store::ChatStore& store, model::Attachment attachment,
                                          model::ChatMessage message) {
  auto finding = store.download(std::move(attachment), std::move(message), fileWorkOn(shared_->jobs));
  auto path = co_await finding;
  if (!path) co_return Texture{};
  auto read = fileImage(*path);
  auto texture = co_await read;
  co_return texture;
}

namespace {
Task<platform::Result<std::filesystem::path>> OnQueue(JobQueue& thread,
                                                      std::function<platform::Result<std::filesystem::path>()> work) {
  OnJobQueue<std::optional<platform::Result<std::filesystem::path>>> running{
      &thread, [work = std::move(work)] { return std::optional(work()); }};
  auto done = co_await running;
  // An empty optional means the work never ran, which is kept apart from work that ran and failed.
  if (!done) co_return platform::Fail("the files' thread stopped");
  co_return std::move(*done);
}
}  // namespace

// The returned function refers to the queue, which must outlive it.
store::FileWork fileWorkOn(JobQueue& thread) {
  return [&thread](std::function<platform::Result<std::filesystem::path>()> work) {
    return OnQueue(thread, std::move(work));
  };
}

namespace {
std::optional<ImageCacheOptions>& SharedOptions() {
  static std::optional<ImageCacheOptions> options;
  return options;
}
}  // namespace

ImageCache*& SharedCache() {
  static ImageCache* cache = nullptr;
  return cache;
}

ImageCache& sharedImageCache() {
  // Uses the options set by now, or the defaults.
  if (!SharedCache()) SharedCache() = new ImageCache(SharedOptions().value_or(ImageCacheOptions{}));
  return *SharedCache();
}

void setSharedImageCacheOptions(ImageCacheOptions options) {
  // An existing cache takes over only the fileAllowed rule; the other options count only if set
  // before its first use. This comes before the move below, which empties options.
  if (SharedCache()) SharedCache()->setFileAllowed(options.fileAllowed);
  SharedOptions() = std::move(options);
}

}  // namespace app::images
