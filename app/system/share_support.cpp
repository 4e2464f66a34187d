#include "app/system/share_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "app/images/image_cache.h"
#include "app/store/chat_store.h"
#include "platform/defaults/defaults.h"

namespace app::system {
namespace {

namespace fs = std::filesystem;

// Writes a new file owner-only, never through a link left in its place.
bool WriteFile(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

ShareSupport::ShareSupport(platform::mainloop::Env& env, Options options)
    : options_(std::move(options)),
      memoryImage_(options_.memoryImage),
      loadImage_(options_.loadImage),
      updates_(env, kPublishDelay) {
  if (!memoryImage_) {
    memoryImage_ = [](const std::string& url) {
      auto& cache = images::sharedImageCache();
      return cache.memoryImage(cache.key(url));
    };
  }
  if (!loadImage_) {
    loadImage_ = [](std::string url) { return images::sharedImageCache().image(url); };
  }
}

ShareSupport::~ShareSupport() { updates_.cancel(); }

std::optional<fs::path> ShareSupport::container() const {
  return options_.container ? options_.container() : ShareHandoff::containerURL();
}

void ShareSupport::schedule() {
  updates_.schedule(lifetime_.guard([this]() -> platform::mainloop::Task<> {
    write();
    return platform::mainloop::Task<>();
  }));
}

void ShareSupport::start() {
  if (subscribed_) return;
  subscribed_ = true;
  cancellable_ = options_.store->changes.Subscribe([this](const store::ChatStore::Change& change) {
    if (change.kind == store::ChatStore::Change::Kind::conversations) schedule();
  });
  schedule();
  // Items left while the application was not running go once the store has loaded.
  if (!ranOutboxAtStart_) {
    ranOutboxAtStart_ = true;
    sendPendingShares();
  }
}

void ShareSupport::stop() {
  updates_.cancel();
  // Nothing more is published while the main account is signed out.
  cancellable_.Cancel();
  subscribed_ = false;
  written_.clear();
  std::error_code ec;
  if (auto c = container()) fs::remove(ShareHandoff::recentChatsURL(*c), ec);
  if (auto c = container()) fs::remove_all(ShareHandoff::avatarsURL(*c), ec);
  if (options_.reloadAllTimelines) options_.reloadAllTimelines();
}

void ShareSupport::write() {
  auto first = container();
  if (!first) return;
  fs::path listFile = ShareHandoff::recentChatsURL(*first);
  auto second = container();
  if (!second) return;
  fs::path avatars = ShareHandoff::avatarsURL(*second);

  const store::ChatStore& store = *options_.store;
  std::vector<const model::Conversation*> chats;
  for (const model::Conversation& c : store.conversations) {
    if (c.name.empty()) continue;
    chats.push_back(&c);
    if (chats.size() == kMaxChats) break;
  }
  SharePictures pictures{store.account ? std::optional<std::string>(store.account->id) : std::nullopt, memoryImage_};

  // Missing pictures of the first chats are loaded once, in the background.
  std::vector<std::string> fetch;
  for (size_t i = 0; i < chats.size() && i < kRequestedChats; ++i) {
    for (const auto& url : pictures.pictureURLs(*chats[i])) {
      if (memoryImage_(url)) continue;
      if (requestedPictures_.insert(url).second) fetch.push_back(url);
    }
  }
  if (!fetch.empty()) tasks_.Spawn(loadPictures(std::move(fetch)));

  // The fingerprints come first and pictures are drawn only when they
  // changed, so an unchanged list costs no drawing. An ID that cannot name a
  // file gets no picture.
  std::vector<std::string> fingerprints;
  std::vector<bool> withPicture;
  for (const auto* c : chats) {
    bool has = ShareHandoff::AvatarFileName(c->id) && pictures.hasPicture(*c);
    withPicture.push_back(has);
    fingerprints.push_back(c->id + "|" + c->name + "|" + (has ? "true" : "false"));
  }
  if (fingerprints == written_) return;
  struct Entry {
    const model::Conversation* chat;
    std::optional<std::string> png;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < chats.size(); ++i) {
    entries.push_back({chats[i], withPicture[i] ? pictures.picture(*chats[i]) : std::nullopt});
  }

  std::error_code ec;
  fs::remove_all(avatars, ec);
  fs::create_directories(avatars, ec);
  std::vector<ShareHandoff::Chat> out;
  std::vector<std::string> actual;  // the fingerprints of what is in place
  for (const auto& e : entries) {
    bool has = e.png && WriteFile(avatars / *ShareHandoff::AvatarFileName(e.chat->id), *e.png);
    out.push_back({e.chat->id, e.chat->name, has});
    actual.push_back(e.chat->id + "|" + e.chat->name + "|" + (has ? "true" : "false"));
  }
  // Pictures first, then the list that announces them. Only what is in place
  // counts: a failed picture or list is tried again at the next publication.
  if (!platform::defaults::WriteFileAtomically(listFile, ShareHandoff::EncodeChats(out))) return;
  written_ = std::move(actual);
  if (options_.reloadAllTimelines) options_.reloadAllTimelines();
}

platform::mainloop::Task<> ShareSupport::loadPictures(std::vector<std::string> urls) {
  for (const auto& url : urls) {
    auto load = loadImage_(url);
    auto image = co_await load;
    (void)image;  // it stays in the memory tier, where the next publication finds it
  }
  schedule();
}

}  // namespace app::system
