/*
 * Turns an attachment into a file on disk in two stages: choosing a name and copying under it. The
 * attachment's own name is cleaned first, and a name built from kind, time and source extension
 * takes over when nothing is left. The copy cleans its name again, then tries numbered variants
 * until GIO accepts one. No state is kept between calls; the files already in the folder decide
 * which number is taken.
 */
#include "app/chat/download_names.h"

#include <gio/gio.h>
#include <glib.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace app::chat {
namespace {

constexpr size_t kMaxNameBytes = 240;

// The length of `s` cut to at most `limit` bytes without splitting a UTF-8 character.
size_t CutAt(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  // Here s is longer than the limit, so s[n] is in range. It is the first byte dropped: while that
  // is a continuation byte the cut would split a character, so it moves back. "é" with limit 1
  // gives 0.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A leading or trailing dot starts no extension, so ".bashrc" and "notes." have none.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot + 1));
}

std::string DateText(int64_t ms, std::string_view timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  // The quotes make "at" literal text; unquoted, its letters would be read as pattern fields.
  icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd 'at' H.mm.ss"), status);
  if (U_FAILURE(status)) return {};
  if (!timeZone.empty()) {
    // The formatter takes ownership of the zone, so it isn't deleted here.
    format.adoptTimeZone(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())))));
  }
  icu::UnicodeString text;
  format.format(static_cast<UDate>(ms), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string safeDownloadName(std::string_view name) {
  // The path goes before the dots: "../../x.sh" becomes "x.sh", while "../.." becomes ".." and
  // then nothing.
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '_' : c;
  }
  // Repair can lengthen the name, since a bad byte becomes a three-byte replacement character. It
  // therefore has to come before the length check.
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(out.data(), static_cast<gssize>(out.size()));
    out = valid;
    g_free(valid);
  }
  if (out.size() > kMaxNameBytes) {
    std::string ext = Extension(out);
    // An extension of 119 bytes or more is given up, so that it can't crowd out the base name.
    if (ext.size() + 1 >= kMaxNameBytes / 2) ext.clear();
    // For "pdf" this leaves 240 - 4 = 236 bytes. As the whole name exceeds 240, the cut falls
    // before the old extension, which is then added back once.
    const size_t room = kMaxNameBytes - (ext.empty() ? 0 : ext.size() + 1);
    std::string base = out.substr(0, CutAt(out, room));
    out = ext.empty() ? base : base + "." + ext;
  }
  return out;
}

std::string downloadFileName(const model::Attachment& attachment, const model::ChatMessage& message,
                             const std::filesystem::path& source, std::string_view timeZone) {
  if (attachment.filename && !attachment.filename->empty()) {
    if (std::string safe = safeDownloadName(*attachment.filename); !safe.empty()) return safe;
  }
  std::string name = std::string(model::Label(attachment.kind)) + " " + DateText(message.timestamp, timeZone);
  // This extension includes its dot, so a size of 1 is a bare "." and adds nothing.
  if (std::string ext = source.extension().string(); ext.size() > 1) name += ext;
  return safeDownloadName(name);
}

std::string numberedName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  std::string ext = Extension(name);
  std::string_view base = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
  std::string out = std::string(base) + " " + std::to_string(n);
  return ext.empty() ? out : out + "." + ext;
}

std::filesystem::path downloadsFolderOr(const char* named, const std::filesystem::path& home) {
  if (named && *named) return named;
  return home / "Downloads";
}

std::filesystem::path defaultDownloadsFolder() {
  return downloadsFolderOr(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir());
}

platform::Result<std::filesystem::path> copyWithoutOverwrite(const std::filesystem::path& source,
                                                             const std::filesystem::path& folder,
                                                             const std::string& name) {
  std::string safe = safeDownloadName(name);
  if (safe.empty()) return platform::Fail("no file name to save " + source.filename().string() + " under");
  std::unique_ptr<GFile, decltype(&g_object_unref)> from(g_file_new_for_path(source.c_str()), g_object_unref);
  // The copy attempt itself is the test for a taken name; checking beforehand would leave a gap in
  // which another program could create the file.
  for (int n = 1;; ++n) {
    std::filesystem::path target = folder / numberedName(safe, n);
    std::unique_ptr<GFile, decltype(&g_object_unref)> to(g_file_new_for_path(target.c_str()), g_object_unref);
    GError* error = nullptr;
    // Without G_FILE_COPY_OVERWRITE the copy fails with "exists" instead of replacing a file.
    if (g_file_copy(from.get(), to.get(), G_FILE_COPY_NONE, nullptr, nullptr, nullptr, &error)) return target;
    const bool exists = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
    // The message belongs to the error, so it is copied before the error is freed.
    std::string text = error->message;
    g_error_free(error);
    // Another number helps only against a taken name. Other errors end the loop at once, and the
    // 10,000th taken name ends it too.
    if (!exists || n >= 10'000) return platform::Fail("can't save " + target.filename().string() + ": " + text);
  }
}

}  // namespace app::chat
