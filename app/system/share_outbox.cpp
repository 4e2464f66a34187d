// The shared outbox: its items checked and opened, and the confirmation.
#include "app/system/share_outbox.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "app/store/chat_store.h"
#include "app/store/services.h"
#include "app/widgets/alert.h"
#include "platform/base/private_files.h"
#include "platform/mainloop/executor.h"

namespace app::system {

namespace fs = std::filesystem;
using platform::mainloop::Task;

namespace {

// A write may take fewer bytes than offered, so the rest is offered again: when 600 of 1000 bytes
// are taken, the next round starts at byte 600 with 400 left. An interrupted call is repeated;
// empty input succeeds without a write.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The first line of `text`, at most 60 characters, an ellipsis marking a cut.
std::string FirstLine(std::string_view text) {
  constexpr size_t kMaxCharacters = 60;
  // Without a line break this is npos, and substr then takes the whole text.
  size_t end = text.find_first_of("\r\n");
  std::string_view line = text.substr(0, end);
  size_t characters = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // UTF-8 continuation bytes are not counted, so the cut falls before the first byte of the 61st
    // character and never splits one. A line of exactly 60 characters comes back whole.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (characters == kMaxCharacters) return std::string(line.substr(0, i)) + "…";
    ++characters;
  }
  return std::string(line);
}

}  // namespace

// NUL is refused because the name is later passed as a C string, which would end there: "a", NUL,
// "b" would open "a".
bool IsOnePathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<OutboxItem> OpenOutboxItem(const fs::path& entry) {
  OutboxItem item;
  item.path = entry;
  item.folder = OpenFolder(AT_FDCWD, entry.c_str());
  if (!item.folder) return std::nullopt;
  struct stat st {};
  // The owner is read from the open descriptor, not from the path, so the check concerns the very
  // folder that the files below are opened from.
  if (::fstat(item.folder.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  FileDescriptor request = OpenRegularFile(item.folder.get(), ShareHandoff::kRequestFile);
  if (!request) return std::nullopt;
  auto text = ReadSmallFile(request.get(), kMaxRequestBytes);
  if (!text) return std::nullopt;
  auto decoded = ShareHandoff::DecodeRequest(*text);
  if (!decoded) return std::nullopt;
  item.request = std::move(*decoded);
  for (const auto& name : item.request.files) {
    // A name that fails is skipped without failing the item. request.files still lists it, so
    // files can be shorter and the two must not be paired by index.
    if (!IsOnePathComponent(name)) continue;
    FileDescriptor fd = OpenRegularFile(item.folder.get(), name.c_str());
    if (fd) item.files.push_back({name, std::move(fd)});
  }
  return item;
}

platform::Status CopyToNewFile(int fd, const fs::path& to) {
  // O_EXCL makes an existing target an error, and this return comes before any remove, so a file
  // that was already there is left alone.
  auto out = platform::OpenPrivateFile(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!out) return platform::Fail(out.error());
  FileDescriptor target{*out};
  // Starts from the beginning wherever an earlier read left the descriptor, so the same one can be
  // copied more than once. It must be seekable.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    std::error_code ec;
    fs::remove(to, ec);
    return platform::Fail("can't read the shared file");
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || !WriteAll(target.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
      std::error_code ec;
      fs::remove(to, ec);
      return platform::Fail("can't copy the shared file to " + to.string());
    }
  }
  // Closed by hand because a write error may be reported only now; release() keeps the destructor
  // from closing the descriptor a second time.
  if (::close(target.release()) != 0) {
    std::error_code ec;
    fs::remove(to, ec);
    return platform::Fail("can't write " + to.string());
  }
  return {};
}

platform::Status RewriteRequest(const OutboxItem& item, const ShareHandoff::Request& request) {
  constexpr char kTemporary[] = ".request.json.new";
  ::unlinkat(item.folder.get(), kTemporary, 0);
  // O_EXCL would fail on a temporary file left by an interrupted run, hence the unlink before it.
  FileDescriptor fd{::openat(item.folder.get(), kTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             platform::kPrivateFileMode)};
  if (!fd) return platform::Fail("can't write the share's request");
  // The bytes are synced before the rename, so that the final name is not given to contents that
  // are still unwritten. On failure the old request.json stays in place. The item's own request
  // member is not updated.
  bool written = WriteAll(fd.get(), ShareHandoff::EncodeRequest(request)) && ::fsync(fd.get()) == 0;
  if (::close(fd.release()) != 0) written = false;
  if (!written || ::renameat(item.folder.get(), kTemporary, item.folder.get(), ShareHandoff::kRequestFile) != 0) {
    ::unlinkat(item.folder.get(), kTemporary, 0);
    return platform::Fail("can't replace the share's request");
  }
  return {};
}

// An item of chat "Team" with the text "Hi", a line break and "there", and 2 files becomes "Team:
// Hi (2 files)". With no text and 1 file it is "Team (1 file)".
ShareConfirmationText MakeShareConfirmation(const std::vector<ShareItemSummary>& items) {
  ShareConfirmationText out;
  out.heading = items.size() == 1 ? "Send 1 shared item?" : "Send " + std::to_string(items.size()) + " shared items?";
  for (const auto& item : items) {
    if (!out.body.empty()) out.body += "\n";
    out.body += item.chat;
    std::string line = FirstLine(item.text);
    if (!line.empty()) out.body += ": " + line;
    out.body += " (" + std::to_string(item.files) + (item.files == 1 ? " file)" : " files)");
  }
  return out;
}

namespace {

// Waits for the alert's answer; the alert goes with the waiting task.
struct AlertAnswer {
  widgets::Alert alert;
  // Starts as later, so any response other than the two buttons leaves that answer. It is shared
  // with the callback, which can then write to it without touching this object.
  std::shared_ptr<ShareAnswer> answer = std::make_shared<ShareAnswer>(ShareAnswer::later);
  widgets::AlertHandle handle = {};
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    // Stays null when there is no default GTK application or no active window; the alert is then
    // shown without a parent.
    Gtk::Window* parent = nullptr;
    if (auto* app = g_application_get_default(); app && GTK_IS_APPLICATION(app)) {
      if (GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(app))) {
        parent = Glib::wrap(active);
      }
    }
    handle = widgets::ShowAlert(parent, alert,
                                [answer = answer, resume = platform::mainloop::Resumer(h)](std::string_view r,
                                                                                           Gtk::Window*) {
                                  if (r == "send") *answer = ShareAnswer::send;
                                  if (r == "dont-send") *answer = ShareAnswer::dontSend;
                                  // Resumed after the alert's handler has returned.
                                  platform::mainloop::MainExecutor::Default().Post(resume);
                                });
  }
  ShareAnswer await_resume() const noexcept { return *answer; }
  ~AlertAnswer() { handle.close(); }
};

}  // namespace

// The text is taken by value so that it lives in the coroutine's frame and does not depend on the
// caller's argument.
Task<ShareAnswer> AskToSendShares(ShareConfirmationText text) {
  AlertAnswer ask{{text.heading,
           text.body,
           {{"dont-send", kDontSendSharesButton, true}, {"send", kSendSharesButton, false}},
           "",  // Return chooses neither: the person picks one
           "later",
           nullptr}};
  co_return co_await ask;
}

}  // namespace app::system
