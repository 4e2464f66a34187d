// What the composer takes in from a paste or a drop. A PasteSource is one
// offer (the clipboard's content, or a drop's): its MIME types in the offer's
// own order, the files it holds at once, a file list that has to be read
// (another program's files, and files that sandboxed programs hand over
// through the desktop's file-transfer portal), and the bytes of one type.
// insertContents decides what of an offer becomes attachments, without a
// display; the two GDK-backed sources read the real offers. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mainloop/lifetime.h"

typedef struct _GdkClipboard GdkClipboard;
typedef struct _GdkDrop GdkDrop;

namespace app::compose {

class PasteSource {
 public:
  using Files = std::vector<std::filesystem::path>;
  virtual ~PasteSource() = default;

  // The offered MIME types, in the offer's order.
  virtual std::vector<std::string> mimeTypes() const = 0;
  // The files the offer holds at once (copied or dragged inside this program).
  virtual Files localFiles() const = 0;
  // Whether it offers a file list that has to be read.
  virtual bool offersFileList() const = 0;
  // Reads that list; `done` gets the files that have a local path (entries
  // without one skipped; empty when the read fails), later.
  virtual void readFileList(std::function<void(Files)> done) = 0;
  // Reads the bytes of `type`; `done` gets none when they cannot be read.
  virtual void readBytes(const std::string& type, std::function<void(std::optional<std::string>)> done) = 0;
  // Ends the offer once the composer has taken it (or found nothing in it
  // after taking it): a drop answers its source; a clipboard does nothing.
  virtual void finish(bool taken) { (void)taken; }
};

// The largest pasted or dropped picture read (bytes); a larger one counts as unreadable.
inline constexpr size_t kMaxPastedBytes = 100u << 20;

// Whether a MIME type is one of the text types (plain text, HTML, rich text)
// that, offered before any picture type, mean the offer is text.
bool isPasteTextType(std::string_view type);

// What insertContents inserts into, and whether that still exists.
struct IntakeTarget {
  platform::mainloop::Lifetime::Token alive;
  std::function<void(const PasteSource::Files&)> insertFiles;
  // Writes picture data of a type to a file and answers with it (none when
  // that fails) on a later turn of the main loop, the writing done off it;
  // null: pictures are not taken.
  using Written = std::function<void(std::optional<std::filesystem::path>)>;
  std::function<void(std::string data, std::string type, Written done)> writeImage;
};

// Takes files and pictures from an offer, in this order:
//  1. the files it holds at once;
//  2. the first of the picture and text types, in the offer's order,
//     decides: a picture type means PNG, JPEG and HEIC data are tried in that
//     order and the first that gives a file is inserted; a text type (or
//     none) means no picture;
//  3. a file list to be read: taken at once, its files inserted when they
//     arrive (not at all once the target has gone);
//  4. after a picture type that gave no file: TIFF data.
// A picture's file is written (writeImage) before the next type is tried.
// Answers whether it took the offer. The reads are asynchronous: when it
// answered true but the pictures then give no file (and no file list is
// offered), `otherwise` runs (a paste then goes on as plain text), unless
// the target has gone. An offer it took is finished (PasteSource::finish)
// once its reads have ended; one it refused is not.
bool insertContents(const std::shared_ptr<PasteSource>& source, IntakeTarget target,
                    std::function<void()> otherwise);

// The sources over GDK's clipboard and a drop (both kept referenced).
std::shared_ptr<PasteSource> clipboardPasteSource(GdkClipboard* clipboard);
std::shared_ptr<PasteSource> dropPasteSource(GdkDrop* drop);

}  // namespace app::compose
