/*
 * Turns one pasted or dropped offer into inserted files, or reports that nothing came of it.
 * insertContents decides at once whether to take the offer; a taken one that still needs reading
 * is carried on by a shared Intake, whose steps hand over through callbacks: read the bytes, write
 * them, insert the file, or move on to the next type. Those callbacks hold the Intake, and the
 * Intake holds the source until its finish lets it go. The clipboard and drop sources answer the
 * same questions through GDK and share the helpers for file lists and streams.
 */
#include "app/compose/paste_source.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <utility>

#include "app/compose/outgoing_files.h"

namespace app::compose {

namespace fs = std::filesystem;

namespace {

// Tried in this order whatever order the offer lists them in; the offer's own order only settles
// picture against text.
constexpr std::array<std::string_view, 3> kFirstPictureTypes = {"image/png", "image/jpeg", "image/heic"};
constexpr std::string_view kTIFF = "image/tiff";

bool IsPictureType(std::string_view type) {
  return std::find(imagePasteboardTypes.begin(), imagePasteboardTypes.end(), type) != imagePasteboardTypes.end();
}

// One intake under way: the offer, its target and what is left to try.
struct Intake : std::enable_shared_from_this<Intake> {
  std::shared_ptr<PasteSource> source;
  IntakeTarget target;
  std::function<void()> otherwise;
  // The types as they stood when the offer was taken; later steps search this copy and do not ask
  // the source again.
  std::vector<std::string> offered;

  bool offers(std::string_view type) const {
    return std::find(offered.begin(), offered.end(), type) != offered.end();
  }

  // Tries the picture types from `index` on; then the file list, then TIFF.
  void tryPictures(size_t index) {
    while (index < kFirstPictureTypes.size() && !offers(kFirstPictureTypes[index])) ++index;
    // With PNG and TIFF offered and an unreadable PNG, the retry starts at index 1, skips JPEG and
    // HEIC, and arrives here at 3. A file list goes before TIFF and replaces it: once the list is
    // read, TIFF is not tried.
    if (index == kFirstPictureTypes.size()) {
      if (source->offersFileList()) {
        readFileList();
        return;
      }
      tryTIFF();
      return;
    }
    const std::string type(kFirstPictureTypes[index]);
    // The captured self is what keeps the intake alive, as insertContents drops its own pointer on
    // returning.
    source->readBytes(type, [self = shared_from_this(), index, type](std::optional<std::string> data) {
      self->takePicture(data, type, [self, index] { self->tryPictures(index + 1); });
    });
  }

  void tryTIFF() {
    if (!offers(kTIFF)) {
      gaveNothing();
      return;
    }
    source->readBytes(std::string(kTIFF), [self = shared_from_this()](std::optional<std::string> data) {
      self->takePicture(data, kTIFF, [self] { self->gaveNothing(); });
    });
  }

  // Writes and inserts picture data; `otherwise` when that gave no file.
  void takePicture(const std::optional<std::string>& data, std::string_view type, std::function<void()> otherwise) {
    if (!target.alive.alive()) {
      finish(false);  // nothing more to do for a composer that has gone
      return;
    }
    // No data and empty data both count as a failed type, so the chain moves on without calling
    // the writer.
    if (!data || data->empty()) {
      otherwise();
      return;
    }
    target.writeImage(*data, std::string(type),
                      [self = shared_from_this(), otherwise = std::move(otherwise)](std::optional<fs::path> file) {
                        // Checked a second time because the composer can go while the file is
                        // being written.
                        if (!self->target.alive.alive()) {
                          self->finish(false);
                        } else if (!file) {
                          otherwise();
                        } else {
                          self->target.insertFiles({*file});
                          self->finish(true);
                        }
                      });
  }

  void readFileList() {
    source->readFileList([self = shared_from_this()](PasteSource::Files files) {
      // Taken once, before inserting, so that the insertion and the answer to the source rest on
      // the same state.
      const bool alive = self->target.alive.alive();
      if (alive && !files.empty()) self->target.insertFiles(files);
      self->finish(alive && !files.empty());
    });
  }

  // Answers the source and lets it go: a source may keep the callbacks it
  // was given, which keep this intake.
  void finish(bool taken) {
    // The member is emptied before the call, so a second finish does nothing, while the local
    // pointer keeps the source alive until it has answered. This also breaks the ring of source,
    // stored callback and intake.
    if (auto answered = std::exchange(source, nullptr)) answered->finish(taken);
  }

  void gaveNothing() {
    finish(false);
    if (target.alive.alive() && otherwise) otherwise();
  }
};

}  // namespace

bool isPasteTextType(std::string_view type) {
  // These two have to be ruled out before the prefix test below, which would accept them as text.
  if (type == "text/uri-list" || type == "text/x-moz-url") return false;  // file and link lists
  // The prefix also covers types with parameters, such as text/plain;charset=utf-8.
  if (type.starts_with("text/")) return true;
  for (std::string_view t : {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "application/rtf",
                             "application/x-gtk-text-buffer-rich-text"}) {
    if (type == t) return true;
  }
  return false;
}

bool insertContents(const std::shared_ptr<PasteSource>& source, IntakeTarget target,
                    std::function<void()> otherwise) {
  if (!source) return false;
  // 1. Files held at once.
  if (PasteSource::Files files = source->localFiles(); !files.empty()) {
    // No lifetime check is needed here, since this still runs inside the caller's own call.
    target.insertFiles(files);
    source->finish(true);
    return true;
  }
  auto intake = std::make_shared<Intake>();
  intake->source = source;
  intake->target = std::move(target);
  intake->otherwise = std::move(otherwise);
  intake->offered = source->mimeTypes();
  // 2. The first picture or text type decides.
  bool pictureOffered = false;
  // Types that are neither picture nor text are passed over. For text/html, image/png the loop
  // stops at the HTML and no picture is taken; for image/png, text/html it stops at the PNG.
  for (const auto& type : intake->offered) {
    if (IsPictureType(type)) {
      pictureOffered = true;
      break;
    }
    if (isPasteTextType(type)) break;
  }
  // Without a writer a picture offer falls through to the file list, and is refused if there is
  // none.
  if (pictureOffered && intake->target.writeImage) {
    intake->tryPictures(0);
    return true;
  }
  // 3. A file list to be read.
  if (source->offersFileList()) {
    intake->readFileList();
    return true;
  }
  return false;
}

// ---- the GDK sources ----

namespace {

// Copies the local paths out of a GdkFileList value, which is a GSList of GFile. A null value, as
// left by a failed read, or one of another type gives an empty list; a GFile without a local path
// is skipped.
PasteSource::Files FilesOf(const GValue* value) {
  PasteSource::Files files;
  if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return files;
  for (GSList* l = static_cast<GSList*>(g_value_get_boxed(value)); l; l = l->next) {
    if (gchar* path = g_file_get_path(G_FILE(l->data))) {
      files.emplace_back(path);
      g_free(path);
    }
  }
  return files;
}

// The files a content provider of this program holds, if any.
PasteSource::Files ProvidedFiles(GdkContentProvider* provider) {
  if (!provider) return {};
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GDK_TYPE_FILE_LIST);
  PasteSource::Files files;
  // Fails when the provider cannot supply a file list, which leaves the result empty; the value is
  // unset either way.
  if (gdk_content_provider_get_value(provider, &value, nullptr)) files = FilesOf(&value);
  g_value_unset(&value);
  return files;
}

std::vector<std::string> TypesOf(GdkContentFormats* formats) {
  std::vector<std::string> types;
  if (!formats) return types;
  gsize n = 0;
  const char* const* mime = gdk_content_formats_get_mime_types(formats, &n);
  for (gsize i = 0; i < n; ++i) types.emplace_back(mime[i]);
  return types;
}

bool OffersFileList(GdkContentFormats* formats) {
  if (!formats) return false;
  // Widens the MIME types by the GTypes GDK can deserialize from them, so a text/uri-list from
  // another program can count as a file list. The call consumes a reference, hence the extra ref
  // on formats that are only borrowed.
  GdkContentFormats* readable = gdk_content_formats_union_deserialize_gtypes(gdk_content_formats_ref(formats));
  const bool offers = gdk_content_formats_contain_gtype(readable, GDK_TYPE_FILE_LIST);
  gdk_content_formats_unref(readable);
  return offers;
}

// Reads a stream to its end in chunks, up to kMaxPastedBytes.
struct StreamRead {
  GInputStream* stream;
  std::string data;
  std::function<void(std::optional<std::string>)> done;

  // Takes over the caller's reference to the stream, which chunk releases at the end.
  static void start(GInputStream* stream, std::function<void(std::optional<std::string>)> done) {
    auto* read = new StreamRead{stream, {}, std::move(done)};  // owned by the read until it ends
    read->next();
  }
  void next() {
    g_input_stream_read_bytes_async(stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, &StreamRead::chunk, this);
  }
  // Runs once per chunk. A non-empty chunk is appended and the next one requested; an empty chunk
  // means the end, a null one an error.
  static void chunk(GObject* source, GAsyncResult* result, gpointer data) {
    auto* read = static_cast<StreamRead*>(data);
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
    gsize size = 0;
    const char* p = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    // Tested before appending, so the buffer never passes the limit: exactly 104857600 bytes are
    // accepted, one more fails the whole read and nothing partial is delivered.
    const bool failed = !bytes || read->data.size() + size > kMaxPastedBytes;
    if (!failed && size > 0) read->data.append(p, size);
    if (bytes) g_bytes_unref(bytes);
    if (!failed && size > 0) {
      read->next();
      return;
    }
    // From here no further read is pending, so the object can be owned locally and is freed once
    // done has run.
    std::unique_ptr<StreamRead> owned(read);
    g_input_stream_close(owned->stream, nullptr, nullptr);
    g_object_unref(owned->stream);
    owned->done(failed ? std::nullopt : std::optional<std::string>(std::move(owned->data)));
  }
};

template <typename Done>
struct Pending {
  std::shared_ptr<PasteSource> keep;  // the source lives until its read ends
  Done done;
};

// Reads a read's stream (null when the read failed) whole into the pending
// read's callback.
template <typename P>
void DeliverStream(GInputStream* stream, std::unique_ptr<P> p) {
  if (!stream) {
    p->done(std::nullopt);
    return;
  }
  // Shared rather than unique because std::function needs a callable that can be copied. It also
  // keeps the source alive through all the chunks.
  std::shared_ptr<P> pending(p.release());
  StreamRead::start(stream, [pending](std::optional<std::string> bytes) { pending->done(std::move(bytes)); });
}

// Offers the clipboard's content. Content set by this program is served by localFiles and anything
// else by readFileList, so the two never both apply. finish stays the base class's empty one, as a
// clipboard expects no answer.
class ClipboardSource : public PasteSource, public std::enable_shared_from_this<ClipboardSource> {
 public:
  explicit ClipboardSource(GdkClipboard* clipboard) : clipboard_(GDK_CLIPBOARD(g_object_ref(clipboard))) {}
  ~ClipboardSource() override { g_object_unref(clipboard_); }

  std::vector<std::string> mimeTypes() const override { return TypesOf(gdk_clipboard_get_formats(clipboard_)); }
  Files localFiles() const override {
    return gdk_clipboard_is_local(clipboard_) ? ProvidedFiles(gdk_clipboard_get_content(clipboard_)) : Files{};
  }
  bool offersFileList() const override {
    return !gdk_clipboard_is_local(clipboard_) && OffersFileList(gdk_clipboard_get_formats(clipboard_));
  }
  void readFileList(std::function<void(Files)> done) override {
    using P = Pending<std::function<void(Files)>>;
    // The Pending is handed to GDK as a raw pointer and wrapped again in the callback, so it is
    // freed on failure too. The finished value belongs to the clipboard, so FilesOf copies from it
    // and nothing is released.
    gdk_clipboard_read_value_async(
        clipboard_, GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<P> p(static_cast<P*>(data));
          const GValue* value = gdk_clipboard_read_value_finish(GDK_CLIPBOARD(source), result, nullptr);
          p->done(FilesOf(value));
        },
        new P{shared_from_this(), std::move(done)});
  }
  void readBytes(const std::string& type, std::function<void(std::optional<std::string>)> done) override {
    using P = Pending<std::function<void(std::optional<std::string>)>>;
    // GDK expects a null-terminated list of types; with one entry, the stream can only be of that
    // type.
    const char* types[] = {type.c_str(), nullptr};
    gdk_clipboard_read_async(
        clipboard_, types, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          DeliverStream(gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, nullptr),
                        std::unique_ptr<P>(static_cast<P*>(data)));
        },
        new P{shared_from_this(), std::move(done)});
  }

 private:
  GdkClipboard* clipboard_;
};

// Offers what a drop carries. GDK gives a GdkDrag only when the drag began in this program, so its
// presence plays the part that gdk_clipboard_is_local plays for the clipboard.
class DropSource : public PasteSource, public std::enable_shared_from_this<DropSource> {
 public:
  explicit DropSource(GdkDrop* drop) : drop_(GDK_DROP(g_object_ref(drop))) {}
  ~DropSource() override { g_object_unref(drop_); }

  std::vector<std::string> mimeTypes() const override { return TypesOf(gdk_drop_get_formats(drop_)); }
  Files localFiles() const override {
    GdkDrag* drag = gdk_drop_get_drag(drop_);
    return drag ? ProvidedFiles(gdk_drag_get_content(drag)) : Files{};
  }
  bool offersFileList() const override {
    return !gdk_drop_get_drag(drop_) && OffersFileList(gdk_drop_get_formats(drop_));
  }
  void readFileList(std::function<void(Files)> done) override {
    using P = Pending<std::function<void(Files)>>;
    gdk_drop_read_value_async(
        drop_, GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<P> p(static_cast<P*>(data));
          const GValue* value = gdk_drop_read_value_finish(GDK_DROP(source), result, nullptr);
          p->done(FilesOf(value));
        },
        new P{shared_from_this(), std::move(done)});
  }
  void readBytes(const std::string& type, std::function<void(std::optional<std::string>)> done) override {
    using P = Pending<std::function<void(std::optional<std::string>)>>;
    const char* types[] = {type.c_str(), nullptr};
    gdk_drop_read_async(
        drop_, types, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          DeliverStream(gdk_drop_read_finish(GDK_DROP(source), result, nullptr, nullptr),
                        std::unique_ptr<P>(static_cast<P*>(data)));
        },
        new P{shared_from_this(), std::move(done)});
  }
  void finish(bool taken) override {
    // gdk_drop_finish may be called only once for a drop, so later answers are ignored.
    if (finished_) return;
    finished_ = true;
    // An action of 0 tells the drag's source that the drop was not accepted; a taken drop is
    // reported as a copy.
    gdk_drop_finish(drop_, taken ? GDK_ACTION_COPY : GdkDragAction(0));
  }

 private:
  GdkDrop* drop_;
  bool finished_ = false;
};

}  // namespace

// Has to be built by make_shared, because the reads call shared_from_this.
std::shared_ptr<PasteSource> clipboardPasteSource(GdkClipboard* clipboard) {
  return clipboard ? std::make_shared<ClipboardSource>(clipboard) : nullptr;
}

std::shared_ptr<PasteSource> dropPasteSource(GdkDrop* drop) {
  return drop ? std::make_shared<DropSource>(drop) : nullptr;
}

}  // namespace app::compose
