#include "app/system/share_support.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "app/store/chat_store.h"
#include "app/store/services.h"
#include "platform/base/private_files.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/executor.h"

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

template <class T>
platform::mainloop::Task<T> ShareSupport::onWriter(std::function<T()> job) {
  const auto counted = writerJobs_.hold();
  images::OnJobQueue<T> run{writer_, std::move(job)};
  T result = co_await run;
  co_return result;
}

ShareSupport::ShareSupport(platform::mainloop::Env& env, Options options)
    : options_(std::move(options)),
      memoryImage_(options_.memoryImage),
      loadImage_(options_.loadImage),
      updates_(env, kPublishDelay),
      ownWriter_(options_.writer ? nullptr : std::make_unique<images::JobQueue>("recent chats", 1)),
      writer_(options_.writer ? options_.writer : ownWriter_.get()) {}

ShareSupport::~ShareSupport() { updates_.cancel(); }

std::optional<fs::path> ShareSupport::container() const {
  return options_.container();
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
  inPlace_.clear();
  tiles_ = std::make_shared<ScaledTiles>();
  writeAgain_ = false;
  ++generation_;
  std::optional<fs::path> listFile, avatars;
  if (auto c = container()) listFile = ShareHandoff::recentChatsURL(*c);
  if (auto c = container()) avatars = ShareHandoff::avatarsURL(*c);
  // Behind any publication under way on the writer's thread, which it undoes.
  tasks_.Spawn(unpublish(std::move(listFile), std::move(avatars)));
}

platform::mainloop::Task<> ShareSupport::unpublish(std::optional<fs::path> listFile, std::optional<fs::path> avatars) {
  auto removal = onWriter<bool>([listFile = std::move(listFile), avatars = std::move(avatars)] {
    std::error_code ec;
    if (listFile) fs::remove(*listFile, ec);
    if (avatars) fs::remove_all(*avatars, ec);
    return true;
  });
  co_await removal;
  if (options_.reloadAllTimelines) options_.reloadAllTimelines();
}

void ShareSupport::write() {
  if (publishing_) {
    // Once that publication is done, compared with what it put in place.
    writeAgain_ = true;
    return;
  }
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

  // The fingerprints come first and pictures are looked at only when they
  // changed, so an unchanged list costs nothing more. An ID that cannot name
  // a file gets no picture.
  std::vector<std::string> fingerprints;
  std::vector<bool> withPicture;
  for (const auto* c : chats) {
    bool has = ShareHandoff::AvatarFileName(c->id) && pictures.hasPicture(*c);
    withPicture.push_back(has);
    fingerprints.push_back(c->id + "|" + c->name + "|" + (has ? "true" : "false"));
  }
  if (fingerprints == written_) return;
  Publication publication{listFile, avatars, {}, tiles_};
  for (size_t i = 0; i < chats.size(); ++i) {
    Publication::Entry e{chats[i]->id, chats[i]->name, std::nullopt, false};
    if (withPicture[i]) e.picture = pictures.source(*chats[i]);
    if (e.picture) {
      auto it = inPlace_.find(e.id);
      e.unchanged = it != inPlace_.end() && it->second.sameAs(*e.picture);
    }
    publication.entries.push_back(std::move(e));
  }
  tasks_.Spawn(publish(std::move(publication)));
}

platform::mainloop::Task<> ShareSupport::publish(Publication publication) {
  publishing_ = true;
  const uint64_t generation = generation_;
  auto shared = std::make_shared<const Publication>(std::move(publication));
  auto job = onWriter<Published>([shared] { return Publish(*shared); });
  Published done = co_await job;
  publishing_ = false;
  if (generation == generation_ && done.pictureInPlace.size() == shared->entries.size()) {
    inPlace_.clear();  // the writer removed every other picture
    for (size_t i = 0; i < shared->entries.size(); ++i) {
      const auto& e = shared->entries[i];
      if (done.pictureInPlace[i]) inPlace_.emplace(e.id, *e.picture);
    }
    // Only what is in place counts: a failed picture or list is tried again
    // at the next publication.
    if (done.listWritten) {
      written_ = std::move(done.fingerprints);
      if (options_.reloadAllTimelines) options_.reloadAllTimelines();
    }
  }
  if (std::exchange(writeAgain_, false)) write();
}

// The writer's thread. The end state is that of removing the avatars folder
// and writing every picture anew: the pictures of the chats without one and
// every other file go, pictures drawn from the same images stay as they are.
ShareSupport::Published ShareSupport::Publish(const Publication& publication) {
  std::error_code ec;
  fs::create_directories(publication.avatars, ec);
  std::set<std::string> keep;
  for (const auto& e : publication.entries) {
    if (e.picture) keep.insert(*ShareHandoff::AvatarFileName(e.id));
  }
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(publication.avatars, ec), end; !ec && it != end; it.increment(ec)) {
    if (!keep.contains(it->path().filename().string())) stale.push_back(it->path());
  }
  for (const auto& path : stale) fs::remove_all(path, ec);  // a link goes, not what it points to

  Published done;
  std::vector<ShareHandoff::Chat> out;
  for (const auto& e : publication.entries) {
    bool has = false;
    if (e.picture) {
      fs::path file = publication.avatars / *ShareHandoff::AvatarFileName(e.id);
      if (e.unchanged && fs::is_regular_file(fs::symlink_status(file, ec))) {
        has = true;
      } else {
        auto png = RenderPicture(*e.picture, publication.tiles.get());
        has = png && WriteFile(file, *png);
        if (!has) fs::remove(file, ec);
      }
    }
    done.pictureInPlace.push_back(has);
    out.push_back({e.id, e.name, has});
    done.fingerprints.push_back(e.id + "|" + e.name + "|" + (has ? "true" : "false"));
  }
  // The scaled members of every chat published stay, drawn again or not.
  std::set<GdkTexture*> pictures;
  for (const auto& e : publication.entries) {
    if (!e.picture) continue;
    for (const auto& t : e.picture->tiles) {
      if (t.image) pictures.insert(t.image->gobj());
    }
  }
  publication.tiles->retain(pictures);
  // Pictures first, then the list that announces them.
  done.listWritten =
      platform::defaults::WriteFileAtomically(publication.listFile, ShareHandoff::EncodeChats(out)).has_value();
  return done;
}

platform::mainloop::Task<> ShareSupport::loadPictures(std::vector<std::string> urls) {
  for (const auto& url : urls) {
    auto load = loadImage_(url);
    auto image = co_await load;
    (void)image;  // it stays in the memory tier, where the next publication finds it
  }
  schedule();
}

using platform::mainloop::Task;

// ---- the runs that send the outbox ----

void ShareSupport::log(std::string line) { options_.log(line); }

Task<> ShareSupport::drop(fs::path item, std::string_view why) {
  log(std::string(why) + item.filename().string());
  auto removing = removeItem(std::move(item));
  co_await removing;
}

Task<> ShareSupport::removeItem(fs::path item) {
  auto removal = onWriter<bool>([item = std::move(item)] {
    std::error_code ec;
    fs::remove_all(item, ec);  // a link in the item's place goes, not what it points to
    return true;
  });
  co_await removal;
}

fs::path ShareSupport::newOutgoingFolder() {
  if (options_.makeOutgoingFolder) return options_.makeOutgoingFolder();
  const auto& data = options_.store->core().dataDirectory();
  if (data.empty()) return {};
  auto made = store::OutgoingFolder(data).makeOutgoingFolder();
  return made ? *made : fs::path();
}

void ShareSupport::sendPendingShares() {
  if (isSending_) {
    again_ = true;
    return;
  }
  if (!container()) return;
  isSending_ = true;
  tasks_.Spawn(runOutbox());
}

Task<> ShareSupport::runOutbox() {
  auto loading = options_.store->waitUntilLoaded(60);
  auto waited = co_await loading;
  bool loaded = waited.value_or(false);
  // Without an account the items stay for a later run.
  while (loaded) {
    again_ = false;
    auto c = container();
    if (!c) break;
    auto pass = sendOutbox(ShareHandoff::outboxURL(*c));
    co_await pass;
    if (!again_) break;
  }
  again_ = false;
  isSending_ = false;
}

Task<> ShareSupport::sendOutbox(fs::path outbox) {
  constexpr std::string_view kDropped = "ShareSupport: dropped an unreadable share ";
  // The outbox is listed and its items opened on the writer's thread.
  struct Listing {
    std::vector<fs::path> entries;
    std::vector<std::optional<OutboxItem>> items;  // by entry
  };
  auto listing = onWriter<std::shared_ptr<Listing>>([outbox]() -> std::shared_ptr<Listing> {
    // The outbox is the user's alone; one that is a link or someone else's is not read.
    ::mkdir(outbox.c_str(), platform::kPrivateDirMode);
    struct stat st {};
    if (::lstat(outbox.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return nullptr;
    auto listed = std::make_shared<Listing>();
    std::error_code ec;
    for (fs::directory_iterator it(outbox, ec), end; !ec && it != end; it.increment(ec)) {
      listed->entries.push_back(it->path());
    }
    for (const auto& entry : listed->entries) listed->items.push_back(OpenOutboxItem(entry));
    return listed;
  });
  std::shared_ptr<Listing> listed = co_await listing;
  if (!listed) co_return;

  std::vector<OutboxItem> items;
  std::vector<ShareItemSummary> summaries;
  for (size_t i = 0; i < listed->entries.size(); ++i) {
    const auto& entry = listed->entries[i];
    auto& item = listed->items[i];
    std::optional<model::Conversation> chat;
    if (item) chat = options_.store->conversation(item->request.threadID);
    if (!chat) {
      auto dropping = drop(entry, kDropped);
      co_await dropping;
      continue;
    }
    summaries.push_back({chat->name.empty() ? chat->id : chat->name, item->request.text, item->files.size()});
    items.push_back(std::move(*item));
  }
  if (items.empty()) co_return;

  // A link can come from any web page and items from any local program:
  // nothing leaves unasked.
  auto asking = options_.confirm(MakeShareConfirmation(summaries));
  ShareAnswer answer = co_await asking;
  if (answer == ShareAnswer::later) co_return;
  for (auto& item : items) {
    if (answer == ShareAnswer::dontSend) {
      auto dropping = drop(item.path, "ShareSupport: dropped a share that was not to be sent ");
      co_await dropping;
      continue;
    }
    auto sending = sendShare(item);
    co_await sending;
  }
}

Task<> ShareSupport::sendShare(OutboxItem& item) {
  // The copies run on the writer's thread, through descriptors of their own
  // (the item may go while they run).
  struct Copy {
    FileDescriptor from;
    fs::path to;
    size_t file;  // the item's file
  };
  auto copies = std::make_shared<std::vector<Copy>>();
  for (size_t i = 0; i < item.files.size(); ++i) {
    fs::path folder = newOutgoingFolder();
    if (folder.empty()) continue;
    FileDescriptor from{::fcntl(item.files[i].fd.get(), F_DUPFD_CLOEXEC, 0)};
    if (!from) continue;
    copies->push_back({std::move(from), folder / item.files[i].name, i});
  }
  auto copying = onWriter<std::vector<bool>>([copies] {
    std::vector<bool> copied;
    for (const auto& c : *copies) copied.push_back(CopyToNewFile(c.from.get(), c.to).has_value());
    return copied;
  });
  std::vector<bool> copied = co_await copying;
  std::vector<fs::path> attachments;
  std::vector<size_t> attachedFrom;  // the item's file each attachment is a copy of
  for (size_t k = 0; k < copies->size() && k < copied.size(); ++k) {
    if (!copied[k]) continue;
    attachments.push_back((*copies)[k].to);
    attachedFrom.push_back((*copies)[k].file);
  }
  const auto& request = item.request;
  auto sending = options_.store->sendReporting(request.text, {}, attachments, request.threadID, std::nullopt);
  store::ChatStore::SendOutcome outcome = co_await sending;

  std::vector<bool> sent(item.files.size(), false);
  size_t sentFiles = 0;
  for (size_t k = 0; k < attachedFrom.size() && k < outcome.filesSent.size(); ++k) {
    if (!outcome.filesSent[k]) continue;
    sent[attachedFrom[k]] = true;
    ++sentFiles;
  }
  bool textLeft = !request.text.empty() && !outcome.textSent;
  bool filesLeft = sentFiles < item.files.size();
  bool textSent = !request.text.empty() && outcome.textSent;
  if (textSent || sentFiles > 0 || (!textLeft && !filesLeft)) {
    log("ShareSupport: sent a share to " + request.threadID + " (" + std::to_string(sentFiles) + " files)");
  }
  if (!textLeft && !filesLeft) {
    auto removing = removeItem(item.path);
    co_await removing;
    co_return;
  }
  // What went out leaves the item; the rest waits for the next run. The
  // item's files change on the writer's thread, through a descriptor of its
  // own for the item's folder.
  ShareHandoff::Request rest{request.threadID, textLeft ? request.text : std::string(), {}};
  auto kept = std::make_shared<OutboxItem>();
  kept->path = item.path;
  kept->folder = FileDescriptor{::fcntl(item.folder.get(), F_DUPFD_CLOEXEC, 0)};
  std::vector<std::string> gone;
  for (size_t i = 0; i < item.files.size(); ++i) {
    if (sent[i]) {
      gone.push_back(item.files[i].name);
    } else {
      rest.files.push_back(item.files[i].name);
    }
  }
  auto rewriting = onWriter<bool>([kept, gone = std::move(gone), rest] {
    if (kept->folder) {
      for (const auto& name : gone) ::unlinkat(kept->folder.get(), name.c_str(), 0);
      if (RewriteRequest(*kept, rest)) return true;
    }
    // Kept as it was, an item would send its sent parts again: better lost than twice.
    std::error_code ec;
    fs::remove_all(kept->path, ec);
    return false;
  });
  const bool rewritten = co_await rewriting;
  if (!rewritten) {
    log("ShareSupport: dropped a share that could not be kept " + item.path.filename().string());
    co_return;
  }
  log("ShareSupport: kept a share for the next run " + item.path.filename().string());
}

}  // namespace app::system
