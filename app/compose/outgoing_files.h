// Outgoing files: every local file the user sends passes through here. A
// chosen file becomes the file handed to the core's media send (pictures in
// formats the service does not take are converted to JPEG, everything else
// is copied as it is), each into a fresh folder under the account's
// "outgoing" folder; picture data taken from the clipboard is written there
// too. Safe from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/images/job_queue.h"
#include "app/store/services.h"
#include "platform/base/error.h"
#include "platform/mime/registry.h"

namespace app::compose {

// An image that cannot be read, or whose JPEG cannot be made (code 259).
extern const platform::Error ErrFileReadCorrupt;
// The converted JPEG cannot be written (code 512).
extern const platform::Error ErrFileWriteUnknown;

// The clipboard types taken as picture content, in order: PNG, JPEG, HEIC, TIFF.
inline constexpr std::array<std::string_view, 4> imagePasteboardTypes = {"image/png", "image/jpeg", "image/heic",
                                                                         "image/tiff"};

// The MIME type of a path's extension; empty for no or an unknown extension.
std::string fileTypeOf(const std::filesystem::path& path,
                       const platform::mime::Registry& registry = platform::mime::SystemRegistry());
// Whether a file of this type is sent as a JPEG: an image other than JPEG, PNG, GIF and WebP.
bool convertsToJPEG(std::string_view type);

// Whether `data` starts like a picture of `type` (PNG, JPEG or HEIC; any
// other type: true, its decoding decides).
bool looksLikePicture(std::string_view data, std::string_view type);

class OutgoingFiles : public store::OutgoingMedia {
 public:
  // The root is "outgoing" inside `dataDirectory`.
  explicit OutgoingFiles(std::filesystem::path dataDirectory,
                         const platform::mime::Registry* registry = nullptr);

  // The outgoing root, created with its parents the first time any thread
  // asks (errors ignored); its canonical form is fixed at that moment.
  const std::filesystem::path& root();

  // A new folder <root>/<upper-case UUID>/; when it cannot be made the path
  // is returned all the same and the next write into it fails.
  std::filesystem::path makeOutgoingFolder();
  // Removes the root with everything in it; errors are ignored.
  void removeOutgoingFolder();

  // The file to send for `file`: an image of a type the service does not
  // take becomes "<name>.jpg" (quality 0.85) in a new folder; a file already
  // under the root (decided on the canonical path) is returned as it is;
  // anything else is copied into a new folder under its own name. A name
  // that is not UTF-8 is given as a copy whose name has each undecodable
  // byte replaced by U+FFFD, so that the path the core is sent exists. Only
  // regular files are taken.
  platform::Result<std::filesystem::path> prepareOutgoingFile(const std::filesystem::path& file) override;

  // Writes clipboard picture data into a new folder: PNG, JPEG and HEIC as
  // they are ("Image.png", "Image.jpg", "Image.heic") when they start like
  // that type, any other type
  // decoded and written as "Image.png". None when that fails.
  std::optional<std::filesystem::path> writePasteboardImage(std::string_view data, std::string_view type);
  // writePasteboardImage on this object's own thread, the result handed to
  // `done` on the main loop; a write not started when this object goes is
  // dropped.
  void writePasteboardImageLater(std::string data, std::string type,
                                 std::function<void(std::optional<std::filesystem::path>)> done);

 private:
  platform::Result<std::filesystem::path> convertToJPEG(const std::filesystem::path& file);
  bool isUnderRoot(const std::filesystem::path& file);

  const std::filesystem::path root_;
  const platform::mime::Registry& registry_;
  std::once_flag created_;
  std::filesystem::path canonicalRoot_;  // written once inside created_
  images::JobQueue writer_{"outgoing files", 1};  // last: joined before the rest goes
};

}  // namespace app::compose
