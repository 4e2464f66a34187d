/*
 * Turns a chosen file or clipboard picture into a file that can be sent, giving each one it writes
 * a randomly named folder of its own under a single root. prepareOutgoingFile rejects what is not
 * a regular file, then converts, passes through or copies, in that order. writePasteboardImage
 * either stores the bytes unchanged or decodes them and saves a PNG, and its Later form runs the
 * same work on the writer_ queue. All paths go through root(), which creates the directory and
 * fixes the canonical form that isUnderRoot compares against.
 */
#include "app/compose/outgoing_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "app/compose/picture_decoding.h"
#include "platform/base/private_files.h"
#include "platform/base/uuid.h"
#include "platform/mainloop/executor.h"

namespace app::compose {

namespace fs = std::filesystem;

const platform::Error ErrFileReadCorrupt = platform::Error::Sentinel(
    "the file couldn't be opened because it isn't in the correct format (259)");
const platform::Error ErrFileWriteUnknown = platform::Error::Sentinel("the file couldn't be saved (512)");

namespace {

std::string RandomFolderName() {
  std::array<unsigned char, 16> b{};
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop adds
  // up what arrived until all 16 are there.
  for (size_t got = 0; got < b.size();) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    got += size_t(n);
  }
  return platform::FormatRandomUUID(b, platform::UUIDLetters::kUpper);
}

// The picture encoded in `type` ("jpeg" or "png"), or none.
std::optional<std::string> Encode(GdkPixbuf* picture, const char* type) {
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool jpeg = std::strcmp(type, "jpeg") == 0;
  // The option list is variadic and must end with a null; only JPEG gets a quality setting.
  gboolean ok = jpeg ? gdk_pixbuf_save_to_buffer(picture, &buffer, &size, type, nullptr, "quality", "85", nullptr)
                     : gdk_pixbuf_save_to_buffer(picture, &buffer, &size, type, nullptr, nullptr);
  if (!ok) return std::nullopt;
  // The buffer belongs to GLib's allocator, so its bytes are copied out before g_free; the size is
  // passed because encoded pictures contain zero bytes.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// `name` as valid UTF-8: each byte that does not decode becomes U+FFFD. The
// core's requests are JSON, which carries only UTF-8; a name that is not
// would reach it changed, naming a file that does not exist.
std::string ValidName(const std::string& name) {
  gchar* valid = g_utf8_make_valid(name.data(), gssize(name.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

bool IsValidName(const std::string& name) { return g_utf8_validate(name.data(), gssize(name.size()), nullptr); }

}  // namespace

std::string fileTypeOf(const fs::path& path, const platform::mime::Registry& registry) {
  const std::string ext = path.extension().string();
  // A name without an extension gives "" and one ending in a dot gives ".", so neither reaches the
  // registry.
  if (ext.size() < 2) return {};
  return registry.TypeByExtension(ext);
}

bool convertsToJPEG(std::string_view type) {
  // An empty type, as fileTypeOf gives for an unknown extension, ends here, so such files are
  // copied.
  if (!type.starts_with("image/")) return false;
  return type != "image/jpeg" && type != "image/png" && type != "image/gif" && type != "image/webp";
}

// A registry passed in is kept by reference and must outlive this object.
OutgoingFiles::OutgoingFiles(fs::path dataDirectory, const platform::mime::Registry* registry)
    : root_(std::move(dataDirectory) / "outgoing"),
      registry_(registry ? *registry : platform::mime::SystemRegistry()) {}

const fs::path& OutgoingFiles::root() {
  // Threads arriving together wait here until canonicalRoot_ is written, so later reads of it need
  // no lock.
  std::call_once(created_, [this] {
    platform::IgnoreError(platform::MakePrivateDirs(root_), "a missing root fails the write into it");
    std::error_code ec;
    // The directory is made first so that links in its path can be resolved; if resolving fails,
    // the lexically normalized path is used.
    fs::path canonical = fs::weakly_canonical(root_, ec);
    canonicalRoot_ = ec ? root_.lexically_normal() : canonical;
  });
  return root_;
}

fs::path OutgoingFiles::makeOutgoingFolder() {
  // root() creates the directory only once, so after removeOutgoingFolder it is MakePrivateDirs
  // below that brings the root back as a parent.
  fs::path folder = root() / RandomFolderName();
  platform::IgnoreError(platform::MakePrivateDirs(folder), "the next write into it reports the failure");
  return folder;
}

void OutgoingFiles::removeOutgoingFolder() {
  std::error_code ec;
  fs::remove_all(root_, ec);  // a link is removed, never followed
}

bool OutgoingFiles::isUnderRoot(const fs::path& file) {
  // Called for its effect: canonicalRoot_ is empty until root() has run once.
  root();
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(file, ec);
  if (ec) return false;
  const fs::path rel = canonical.lexically_relative(canonicalRoot_);
  // For a root /d/outgoing, the file /d/outgoing/A/x.png gives A/x.png and passes, /d/x.png gives
  // ../x.png and fails, and the root itself gives "." and fails.
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

platform::Result<fs::path> OutgoingFiles::prepareOutgoingFile(const fs::path& file) {
  // Only regular files: stat does not open, so a FIFO cannot block here.
  std::error_code ec;
  const auto status = fs::status(file, ec);
  // A missing file passes this check, so its error comes from the copy or the read further on.
  if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
    return platform::Fail(platform::Error::Wrap(ErrNotRegularFile, "%w: " + file.string()));
  }
  // This comes before the root check because a pasted HEIC already lies under the root and still
  // needs converting.
  if (convertsToJPEG(fileTypeOf(file, registry_))) return convertToJPEG(file);
  if (isUnderRoot(file) && IsValidName(file.filename().string())) return file;
  const fs::path copy = makeOutgoingFolder() / ValidName(file.filename().string());
  if (auto copied = platform::CopyPrivateFile(file, copy); !copied) {
    return platform::Fail(platform::Error::Wrap(copied.error(), "can't copy " + file.string() + ": %w"));
  }
  return copy;
}

platform::Result<fs::path> OutgoingFiles::convertToJPEG(const fs::path& file) {
  const fs::path destination = makeOutgoingFolder() / (ValidName(file.stem().string()) + ".jpg");
  auto bytes = readRegularFile(file);
  if (!bytes) {
    // The file can change between the status check and this read, so the not-regular error keeps
    // its identity here; every other read failure is reported as a corrupt file.
    if (platform::Is(bytes.error(), ErrNotRegularFile)) return platform::Fail(bytes.error());
    return platform::Fail(platform::Error::Wrap(ErrFileReadCorrupt, file.filename().string() + ": %w"));
  }
  Pixbuf picture = decodePicture(*bytes);
  if (!picture) return platform::Fail(platform::Error::Wrap(ErrFileReadCorrupt, file.filename().string() + ": %w"));
  auto jpeg = Encode(picture.get(), "jpeg");
  if (!jpeg) return platform::Fail(platform::Error::Wrap(ErrFileReadCorrupt, file.filename().string() + ": %w"));
  if (auto written = platform::WriteNewPrivateFile(destination, *jpeg); !written) {
    // Both errors are wrapped, so the general write failure and its cause stay in the message.
    return platform::Fail(platform::Error::WrapAll({ErrFileWriteUnknown, written.error()},
                                                   destination.filename().string() + ": %w (%w)"));
  }
  return destination;
}

namespace {
bool StartsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }
}  // namespace

bool looksLikePicture(std::string_view data, std::string_view type) {
  if (type == "image/png") return StartsWith(data, "\x89PNG\r\n\x1a\n");
  if (type == "image/jpeg") return StartsWith(data, "\xFF\xD8\xFF");
  if (type == "image/heic") {
    // An ISO media file: a "ftyp" box first, with a brand of the HEIF family.
    if (data.size() < 12 || data.substr(4, 4) != "ftyp") return false;
    // Bytes 0 to 3 are the box size, 4 to 7 its type and 8 to 11 the major brand, which is why at
    // least 12 bytes are needed.
    const std::string_view brand = data.substr(8, 4);
    for (std::string_view b : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"}) {
      if (brand == b) return true;
    }
    return false;
  }
  // Types without a signature here, such as TIFF, pass; writePasteboardImage finds out by decoding
  // them.
  return true;
}

std::optional<fs::path> OutgoingFiles::writePasteboardImage(std::string_view data, std::string_view type) {
  const fs::path folder = makeOutgoingFolder();
  // A null name marks a type that has to be decoded and saved as PNG.
  const char* name = type == "image/png" ? "Image.png" : type == "image/jpeg" ? "Image.jpg"
                                                       : type == "image/heic" ? "Image.heic" : nullptr;
  if (name) {
    // Data that does not match its declared type is refused, so a PNG labelled as JPEG never ends
    // up in Image.jpg.
    if (!looksLikePicture(data, type)) return std::nullopt;
    if (!platform::WriteNewPrivateFile(folder / name, data)) return std::nullopt;
    return folder / name;
  }
  Pixbuf picture = decodePicture(data);
  if (!picture) return std::nullopt;
  auto png = Encode(picture.get(), "png");
  if (!png || !platform::WriteNewPrivateFile(folder / "Image.png", *png)) return std::nullopt;
  return folder / "Image.png";
}

void OutgoingFiles::writePasteboardImageLater(std::string data, std::string type,
                                              std::function<void(std::optional<fs::path>)> done) {
  // The job owns the data and type, so the string views passed on stay valid while it runs;
  // mutable lets it move done out.
  writer_.Submit([this, data = std::move(data), type = std::move(type), done = std::move(done)]() mutable {
    auto file = writePasteboardImage(data, type);
    // The posted closure holds no pointer to this object, so it can run after the object is gone.
    // A failure is delivered too, as an empty optional.
    platform::mainloop::MainExecutor::Default().Post([done = std::move(done), file = std::move(file)] { done(file); });
  });
}

}  // namespace app::compose
