/*
 * Opens a clicked attachment by its kind: pictures and videos in the media viewer, links through
 * the desktop, anything else in the previewer after a download. Opening the viewer first builds
 * the list of items to page through, then readies the clicked one from a local file, the picture
 * already on screen or a download, and shows it with a loader for its neighbours. Work that waits
 * runs as coroutines spawned on one task set, and file reading goes to a job queue. Each viewer
 * opening takes a session number, which later steps compare with the current one so that a
 * replaced opening cannot change the viewer.
 */
#include "app/chat/chat_attachments.h"

#include <gdkmm/texture.h>
#include <gio/gio.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "app/bridge/core_bridge.h"
#include "app/cells/message_cell.h"
#include "app/images/image_cache.h"
#include "app/images/job_queue.h"
#include "app/images/pixel_size.h"
#include "app/images/previews.h"
#include "app/store/chat_store.h"
#include "app/widgets/failure_alert.h"

namespace app::chat {

using Kind = model::Attachment::Kind;
using platform::mainloop::Task;
namespace fs = std::filesystem;

namespace {

// The three groups differ on purpose. A sticker opens in the viewer but is not media, so it pages
// only within its own message. A video is media but not a picture, so its size comes from the
// declared numbers and no on-screen picture stands in for it.
bool isViewerKind(Kind k) { return k == Kind::image || k == Kind::gif || k == Kind::video || k == Kind::sticker; }
bool isMediaKind(Kind k) { return k == Kind::image || k == Kind::gif || k == Kind::video; }
bool isPictureKind(Kind k) { return k == Kind::image || k == Kind::gif || k == Kind::sticker; }

// A missing and an empty filename are treated alike: the kind's label becomes the title.
std::string viewerTitle(const model::Attachment& a) {
  if (a.filename && !a.filename->empty()) return *a.filename;
  return std::string(model::Label(a.kind));
}

// What the viewer is given for a later item: nothing where the item could not
// be had or the opener went while it loaded.
Task<std::optional<MediaViewerItem>> ItemOrNothing(Task<platform::Result<MediaViewerItem>> loading) {
  auto item = co_await loading;
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

}  // namespace

bool isWebLink(const std::string& url) {
  char* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return false;
  std::string s = scheme;
  g_free(scheme);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return (s == "http" || s == "https") && g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr);
}

// Enlarges small videos until the longer side is 960 and never shrinks: 320x240 gets factor 3 and
// becomes 960x720, while 1920x1080 keeps factor 1. A missing or non-positive side gives no size at
// all.
std::optional<PixelSize> videoViewerSize(std::optional<int64_t> width, std::optional<int64_t> height) {
  if (!width || !height || *width < 1 || *height < 1) return std::nullopt;
  double w = double(*width), h = double(*height);
  double factor = std::max(960.0 / std::max(w, h), 1.0);
  return PixelSize{w * factor, h * factor};
}

// Keeps the shape of base and sets its longer side to 2048, or to the longer declared side if that
// is greater. A 400x300 base with nothing declared becomes 2048x1536; with 4000x3000 declared the
// factor is 10 and it becomes 4000x3000. An empty base is returned as it is, which avoids dividing
// by zero.
PixelSize scaledPreviewSize(PixelSize base, PixelSize declared) {
  double longer = std::max(base.width, base.height);
  if (longer <= 0) return base;
  double factor = std::max(2048.0, std::max(declared.width, declared.height)) / longer;
  return {std::round(base.width * factor), std::round(base.height * factor)};
}

AttachmentOpener::AttachmentOpener(Options options)
    : o_(std::move(options)), files_(std::make_unique<images::JobQueue>("attachment files", 1)) {}
AttachmentOpener::~AttachmentOpener() = default;

MediaViewerPort& AttachmentOpener::viewer() const { return *o_.viewer; }

void AttachmentOpener::log(const std::string& line) const {
  if (o_.log) {
    o_.log(line);
  } else {
    o_.store->core().log(line);
  }
}

Gtk::Window* AttachmentOpener::alertWindow() const {
  GtkWindow* w = o_.window ? o_.window() : nullptr;
  return w ? Glib::wrap(w) : nullptr;
}

// A presentError option takes the place of the alert, and the retry is then dropped. Otherwise the
// alert receives the retry, and its handle is kept in failure_.
void AttachmentOpener::presentError(const platform::Error& error, std::function<void()> retry) {
  if (o_.presentError) {
    o_.presentError(error);
    return;
  }
  failure_ = widgets::ShowFailure(alertWindow(), "The attachment couldn't be opened.", error, std::move(retry));
}

void AttachmentOpener::openAttachment(const model::Attachment& attachment, const model::ChatMessage& message) {
  if (isViewerKind(attachment.kind)) {
    tasks_.Spawn(openMediaViewer(message, attachment));
  } else if (attachment.kind == Kind::link) {
    // A link without a web address is ignored silently, so other schemes never reach the desktop's
    // handlers.
    if (!attachment.url || !isWebLink(*attachment.url)) return;
    if (o_.openURI) {
      o_.openURI(*attachment.url);
    } else {
      widgets::OpenInDefaultApplication(alertWindow(), *attachment.url, "this link");
    }
  } else {
    tasks_.Spawn(quickLook(attachment, message));
  }
}

// Takes its arguments by value because the coroutine outlives the click that started it. The retry
// captures copies too and spawns the whole attempt again.
Task<> AttachmentOpener::quickLook(model::Attachment attachment, model::ChatMessage message) {
  // Whether the file is here is found on the files' thread.
  auto downloading = o_.store->download(attachment, message, images::fileWorkOn(*files_));
  auto file = co_await downloading;
  if (!file) {
    presentError(file.error(), [this, attachment, message] { tasks_.Spawn(quickLook(attachment, message)); });
    co_return;
  }
  quickLookFiles = {*file};
  o_.previewer->preview(*file, o_.window ? o_.window() : nullptr);
}

Task<> AttachmentOpener::openMediaViewer(model::ChatMessage message, model::Attachment attachment) {
  // Makes this the current opening. If A takes 4 and B then takes 5, A finds 5 after its listing
  // and stops before it shows anything.
  uint64_t session = ++previewSession;
  auto listing = mediaViewerItems(message, attachment);
  std::vector<Entry> entries = co_await listing;
  if (previewSession != session) co_return;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.first.id == message.id && e.second.id == attachment.id;
  });
  // The clicked item can be absent from the list, for example when its message is marked unsent;
  // nothing opens then.
  if (it == entries.end()) co_return;
  int index = static_cast<int>(it - entries.begin());
  auto making = makeViewerItem(it->second, it->first);
  auto made = co_await making;
  if (!made) {
    presentError(made.error(), [this, message, attachment] { tasks_.Spawn(openMediaViewer(message, attachment)); });
    co_return;
  }
  // This reference points into entries, so it must be used before the vector is moved into the
  // shared list below.
  const Entry& clicked = entries[static_cast<size_t>(index)];
  if (made->needsFullSize) tasks_.Spawn(loadFullSize(clicked.second, clicked.first, session, index));
  if (previewSession != session) co_return;
  // A copy for viewerSourceFrame, which looks items up by index. The loader has its own shared
  // list, so indices it was given keep their meaning after a later opening replaces this member.
  previewEntries = entries;
  auto list = std::make_shared<const std::vector<Entry>>(std::move(entries));
  MediaViewerLoader loader = lifetime_.guard([this, session, list](int i) {
    auto loading = lifetime_.bind(loadViewerItem(i, session, list));
    return ItemOrNothing(std::move(loading));
  });
  MediaViewerSourceProvider source = lifetime_.guard([this](int i) { return viewerSourceFrame(i); });
  viewer().show(made->item, index, static_cast<int>(list->size()), o_.window ? o_.window() : nullptr,
                std::move(loader), std::move(source));
}

// Lists what the viewer can page through. For media this is the media of the whole thread, oldest
// first; for other kinds it is the clicked message's attachments except links.
Task<std::vector<AttachmentOpener::Entry>> AttachmentOpener::mediaViewerItems(model::ChatMessage message,
                                                                             model::Attachment attachment) {
  std::vector<Entry> entries;
  if (!isMediaKind(attachment.kind)) {
    for (const auto& a : message.attachments)
      if (a.kind != Kind::link) entries.emplace_back(message, a);
    co_return entries;
  }
  auto fetching = o_.store->mediaMessages(message.threadID);
  std::vector<model::ChatMessage> fetched = co_await fetching;
  // Merges three sources by message id, later ones overwriting earlier: the fetched messages,
  // those loaded in the store, then the clicked message itself. The same message therefore appears
  // once, in its last written form.
  std::map<std::string, model::ChatMessage> byID;
  for (auto& m : fetched) byID[m.id] = std::move(m);
  auto loaded = o_.store->messagesByThread.find(message.threadID);
  if (loaded != o_.store->messagesByThread.end()) {
    for (const auto& m : loaded->second) {
      if (std::any_of(m.attachments.begin(), m.attachments.end(), [](const auto& a) { return isMediaKind(a.kind); }))
        byID[m.id] = m;
    }
  }
  byID[message.id] = message;
  // The pointers refer to values inside byID, so the map must not be changed until the entries
  // have been copied out.
  std::vector<const model::ChatMessage*> ordered;
  for (const auto& [id, m] : byID)
    if (!m.isUnsent) ordered.push_back(&m);
  // Equal timestamps are ordered by id, which keeps positions the same from one opening to the
  // next.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return a->timestamp != b->timestamp ? a->timestamp < b->timestamp : a->id < b->id;
  });
  for (const auto* m : ordered)
    for (const auto& a : m->attachments)
      if (isMediaKind(a.kind)) entries.emplace_back(*m, a);
  co_return entries;
}

// Pictures are measured from the file's bytes on the job queue; videos use the declared size
// scaled by videoViewerSize. Other kinds, and pictures that cannot be read or measured, give no
// size.
Task<std::optional<PixelSize>> AttachmentOpener::diskPixelSize(model::Attachment attachment, fs::path file) {
  if (isPictureKind(attachment.kind)) {
    images::OnJobQueue<std::optional<PixelSize>> reading{files_.get(), [file]() -> std::optional<PixelSize> {
      std::ifstream in(file, std::ios::binary);
      if (!in) return std::nullopt;
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto size = images::imagePixelSize(bytes);
      if (!size) return std::nullopt;
      return PixelSize{double(size->width), double(size->height)};
    }};
    co_return co_await reading;
  }
  if (attachment.kind == Kind::video) co_return videoViewerSize(attachment.width, attachment.height);
  co_return std::nullopt;
}

// Tries the quickest source first: a file already on disk, then a preview made from the picture on
// screen, then a download. Only the preview sets needsFullSize, which tells the caller to fetch
// the real file afterwards. A preview that cannot be written falls through to the download.
Task<platform::Result<AttachmentOpener::ViewerItem>> AttachmentOpener::makeViewerItem(model::Attachment attachment,
                                                                                      model::ChatMessage message) {
  std::string title = viewerTitle(attachment);
  // Whether the file is here is found on the files' thread.
  images::OnJobQueue<std::optional<fs::path>> finding{
      files_.get(), [local = o_.store->localFileCheck(attachment, message)] { return local(); }};
  if (auto file = co_await finding) {
    auto sizing = diskPixelSize(attachment, *file);
    auto size = co_await sizing;
    co_return ViewerItem{{*file, title, size}, false};
  }
  if (isPictureKind(attachment.kind) && o_.shownPicture) {
    if (auto picture = o_.shownPicture(message.id, attachment.id)) {
      PixelSize bitmap{double(picture->get_width()), double(picture->get_height())};
      auto sizing = previewPixelSize(attachment, message, bitmap);
      PixelSize size = co_await sizing;
      auto writing = o_.makePreview ? o_.makePreview(picture, attachment.id, size.width, size.height)
                                    : images::makeQuickLookPreview(picture, attachment.id, size.width, size.height);
      std::optional<fs::path> copy = co_await writing;
      if (copy) co_return ViewerItem{{*copy, title, size}, true};
    }
  }
  // Not here (looked for above): the core downloads it, the file it wrote
  // checked on the files' thread.
  auto downloading = o_.store->downloadFromCore(attachment, message, images::fileWorkOn(*files_));
  auto file = co_await downloading;
  if (!file) co_return platform::Fail(file.error());
  auto sizing = diskPixelSize(attachment, *file);
  auto size = co_await sizing;
  co_return ViewerItem{{*file, title, size}, false};
}

// Picks the size for a preview so that it matches the full picture as nearly as can be known.
// Without a remote answer, a declared 800x600 is scaled by 2.56 to 2048x1536; if either declared
// side is missing, the bitmap's shape is used instead.
Task<PixelSize> AttachmentOpener::previewPixelSize(model::Attachment attachment, model::ChatMessage message,
                                                   PixelSize bitmap) {
  PixelSize declared{double(attachment.width.value_or(0)), double(attachment.height.value_or(0))};
  bool usable = declared.width > 0 && declared.height > 0;
  auto conversation = o_.store->conversation(message.threadID);
  // Encrypted chats return before the remote lookup, so the attachment's address is not queried
  // for them. A usable declared size is taken unscaled here.
  if (conversation && conversation->isEncrypted) {
    if (usable) co_return declared;
    co_return scaledPreviewSize(bitmap, declared);
  }
  if (attachment.url && attachment.url->starts_with("http") && g_uri_is_valid(attachment.url->c_str(), G_URI_FLAGS_NONE, nullptr)) {
    std::optional<PixelSize> remote;
    if (o_.remotePixelSize) {
      auto asking = o_.remotePixelSize(*attachment.url);
      remote = co_await asking;
    } else {
      auto asking = images::remoteImagePixelSize(*attachment.url);
      auto size = co_await asking;
      if (size) remote = PixelSize{double(size->width), double(size->height)};
    }
    if (remote) co_return *remote;
  }
  co_return scaledPreviewSize(usable ? declared : bitmap, declared);
}

// Loads a neighbour when the viewer pages to it. A failure is logged rather than shown as an
// alert, and ItemOrNothing turns it into an empty result. The shared list keeps entry valid across
// the wait.
Task<platform::Result<MediaViewerItem>> AttachmentOpener::loadViewerItem(
    int index, uint64_t session, std::shared_ptr<const std::vector<Entry>> entries) {
  if (previewSession != session) co_return platform::Fail("a later opening replaced this viewer");
  if (index < 0 || index >= static_cast<int>(entries->size())) co_return platform::Fail("no item at that position");
  const Entry& entry = (*entries)[static_cast<size_t>(index)];
  auto making = makeViewerItem(entry.second, entry.first);
  auto made = co_await making;
  if (!made) {
    log("Media viewer: attachment " + entry.second.id + " unavailable: " + made.error().Text());
    co_return platform::Fail(made.error());
  }
  if (made->needsFullSize) tasks_.Spawn(loadFullSize(entry.second, entry.first, session, index));
  co_return made->item;
}

// Replaces a preview with the real file once it is downloaded. On failure the preview stays, and
// if another opening has begun meanwhile the file is not handed to the viewer, where the index
// would mean a different item.
Task<> AttachmentOpener::loadFullSize(model::Attachment attachment, model::ChatMessage message, uint64_t session,
                                      int index) {
  auto downloading = o_.store->download(attachment, message, images::fileWorkOn(*files_));
  auto file = co_await downloading;
  if (!file) {
    log("Media viewer: full-size " + attachment.id + " unavailable, keeping the preview: " + file.error().Text());
    co_return;
  }
  if (previewSession == session) viewer().setItem(*file, index);
}

// Gives nothing for an index outside the current entries or when no thumbnail option was set.
std::optional<MediaViewerSource> AttachmentOpener::viewerSourceFrame(int index) const {
  if (index < 0 || index >= static_cast<int>(previewEntries.size()) || !o_.thumbnail) return std::nullopt;
  const Entry& e = previewEntries[static_cast<size_t>(index)];
  return o_.thumbnail(e.first.id, e.second.id);
}

}  // namespace app::chat
