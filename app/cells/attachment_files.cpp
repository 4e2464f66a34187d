/*
 * Decides the type and name of an attachment's file and writes the copy that a drag hands over.
 * The type comes from the MIME type, the file name or the kind, in that order, and supplies the
 * extension when the name lacks one. Writing is a coroutine: the store provides a local file, then
 * file work copies it into a new folder under the private "Drag" folder. A failure in either step
 * is logged through the store's core, if the store still exists, and returned.
 */
#include "app/cells/attachment_files.h"

#include <glib.h>
#include <stdlib.h>

#include <ctime>

#include "app/images/file_names.h"
#include "app/store/chat_store.h"

namespace app::cells {

namespace fs = std::filesystem;
using Kind = model::Attachment::Kind;

namespace {

// The last resort for a type; kinds not listed get the generic binary type, for which
// PreferredExtension gives no extension.
std::string KindType(Kind kind) {
  switch (kind) {
    case Kind::image:
    case Kind::sticker:
      return "image/jpeg";
    case Kind::gif:
      return "image/gif";
    case Kind::video:
      return "video/mp4";
    case Kind::audio:
      return "audio/mp4";
    default:
      return "application/octet-stream";
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, so the result does not depend on the locale.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The extension of a file name, without its dot; empty when it has none
// (a leading dot alone starts a hidden name, not an extension).
std::string_view Extension(std::string_view name) {
  // "a.tar.gz" gives "gz", while ".profile" and "name." give nothing. The result is a view into
  // `name`, which must outlive it.
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

// The extension a new file of `type` is named with: the usual one of the
// common types, else the first the registry lists (in its sorted order).
std::string PreferredExtension(std::string_view type, const platform::mime::Registry& registry) {
  static constexpr std::pair<std::string_view, std::string_view> kUsual[] = {
      {"image/jpeg", ".jpg"}, {"image/png", ".png"},  {"image/gif", ".gif"},   {"image/webp", ".webp"},
      {"video/mp4", ".mp4"},  {"audio/mp4", ".m4a"},  {"audio/mpeg", ".mp3"},  {"application/pdf", ".pdf"},
      {"text/plain", ".txt"}, {"video/quicktime", ".mov"},
  };
  if (type == "application/octet-stream") return {};
  for (const auto& [t, ext] : kUsual) {
    if (t == type) return std::string(ext);
  }
  auto all = registry.ExtensionsByType(type);
  return all.empty() ? std::string() : all.front();
}

// The time zone is the machine's own: 1'700'000'000'000 ms is 1'700'000'000 s, whose time part
// reads "22.13.20" in UTC. Dots stand in for colons in the time.
std::string LocalTime(int64_t milliseconds) {
  std::time_t t = static_cast<std::time_t>(milliseconds / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d at %H.%M.%S", &tm);
  return buf;
}

}  // namespace

std::string fileType(const model::Attachment& a, const platform::mime::Registry& registry) {
  if (a.mimeType) {
    std::string type = Lower(*a.mimeType);
    // Parameters are cut off before the lookup, so "Text/Plain; charset=utf-8" is looked up as
    // "text/plain". A type the registry has no extension for is passed over in favour of the file
    // name.
    if (size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    while (!type.empty() && type.back() == ' ') type.pop_back();
    if (!registry.ExtensionsByType(type).empty()) return type;
  }
  if (a.filename) {
    const std::string name = images::safeFileName(*a.filename);  // outlives the view into it
    auto ext = Extension(name);
    if (!ext.empty()) {
      if (auto type = registry.TypeByExtension(ext); !type.empty()) return type;
    }
  }
  return KindType(a.kind);
}

std::string suggestedFileName(const model::Attachment& a, const model::ChatMessage& m, std::string_view type,
                              const platform::mime::Registry& registry) {
  std::string ext = PreferredExtension(type, registry);
  std::string name = a.filename ? images::safeFileName(*a.filename) : std::string();
  if (!name.empty()) {
    // An extension already in the name wins even if it disagrees with `type`: "photo.png" stays as
    // it is for image/jpeg, whereas "report" with application/pdf becomes "report.pdf".
    if (!Extension(name).empty()) return name;
    return name + ext;
  }
  return std::string(model::Label(a.kind)) + " " + LocalTime(m.timestamp) + ext;
}

platform::mainloop::Task<platform::Result<fs::path>> writeDraggedFile(store::ChatStore& store,
                                                                      model::Attachment attachment,
                                                                      model::ChatMessage message,
                                                                      store::FileWork on) {
  // The store may be destroyed while this coroutine is suspended, so the token is taken first and
  // checked before `store` is used again. The attachment and message are parameters by value and
  // live in the coroutine itself.
  const auto storeAlive = store.lifetimeToken();
  auto fail = [&](const platform::Error& e) {
    if (storeAlive.alive()) store.core().log("Dragging out " + attachment.id + " failed: " + e.Text());
    return platform::Result<fs::path>(platform::Fail(e));
  };
  if (!on) on = store.fileWork();
  auto download = store.download(attachment, message, on);
  auto local = co_await download;
  if (!local) co_return fail(local.error());
  // The folder and the copy are written off the main thread too.
  auto copying = on([from = *local, name = suggestedFileName(attachment, message, fileType(attachment))]()
                        -> platform::Result<fs::path> {
    auto folder = images::privateFolder("Drag");
    if (!folder) return platform::Fail(folder.error());
    std::string tmpl = (*folder / "XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the folder, open to its owner only. A new
    // folder for each copy lets two attachments of the same name keep that name without
    // overwriting each other.
    if (!::mkdtemp(tmpl.data())) return platform::Fail("cannot create a folder in " + folder->string());
    fs::path target = fs::path(tmpl) / name;
    std::error_code ec;
    fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return platform::Fail("cannot copy " + from.string() + ": " + ec.message());
    return target;
  });
  auto copied = co_await copying;
  if (!copied) co_return fail(copied.error());
  co_return *copied;
}

}  // namespace app::cells
