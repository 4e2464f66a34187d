#include "app/web/web_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/web/web_scripts.h"
#include "app/web/webkit_page.h"
#include "platform/base/private_files.h"
#include "platform/base/sync.h"
#include "platform/base/tasks.h"
#include "platform/defaults/defaults.h"
#include "platform/http/redact.h"
#include "platform/json/json.h"

namespace app::web {

namespace {

// Entries waiting for the file; beyond this (a stalled disk) new ones are dropped.
constexpr size_t kQueuedEntries = 4096;

// The capture script, with the secret names of the program's log redaction
// declared ahead of it, so that both redact the same names; empty when this
// build has no capture script.
std::string CaptureScript() {
  std::string_view script = BuiltInScript("capture");
  if (script.empty()) return "";
  const auto keys = platform::http::SecretKeys();
  auto list = platform::json::Marshal(std::vector<std::string>(keys.begin(), keys.end()));
  return "const SECRET_KEYS = " + list.value() + ";\n" + std::string(script);
}

}  // namespace

// The file's one writer: a thread taking lines from the queue in order. The
// descriptor is the thread's alone.
struct WebCapture::Writer {
  Writer(std::filesystem::path directory, std::filesystem::path file)
      : directory(std::move(directory)), file(std::move(file)) {
    started = static_cast<bool>(thread.Go("append", [this](const platform::Context&) {
      while (auto line = lines.Pop()) append(*line);
    }));
  }
  ~Writer() {
    // What is queued is written first.
    lines.Close();
    thread.Close();
    if (fd >= 0) ::close(fd);
  }

  // Opens the file on first use (the folder made first; a failure loses this
  // line, and the next tries again), then writes the line whole.
  void append(const std::string& line) {
    if (fd < 0) {
      platform::IgnoreError(platform::MakePrivateDirs(directory), "a missing folder fails the open below");
      auto opened = platform::OpenPrivateFile(file, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
      if (!opened) return;
      fd = *opened;
    }
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  const std::filesystem::path directory, file;
  platform::BoundedQueue<std::string> lines{kQueuedEntries};
  int fd = -1;  // the writer thread's
  platform::TaskGroup thread{"WebCapture"};
  bool started = false;
};

WebCapture::WebCapture(const std::filesystem::path& dataDirectory)
    : directory_(dataDirectory / "capture"), file_(directory_ / "capture.jsonl") {}

WebCapture::~WebCapture() = default;

bool WebCapture::install(WebKitPage& into, const platform::defaults::Defaults& defaults) {
  if constexpr (!kDeveloperBuild) return false;
  if (!defaults.Bool(kCaptureDefault).value_or(false)) return false;
  std::string script = CaptureScript();
  if (script.empty()) return false;
  into.addMessageHandler(kCaptureHandler, ScriptWorld::page, [this](const std::string& body) { receive(body); });
  into.addMessagingScript(kCaptureHandler, ScriptWorld::page, std::move(script), ScriptFrames::all);
  return true;
}

void WebCapture::receive(std::string body) {
  if constexpr (!kDeveloperBuild) return;
  if (!IsCaptureEntry(body)) return;
  if (!writer_) writer_ = std::make_unique<Writer>(directory_, file_);
  if (!writer_->started) return;
  body += '\n';
  (void)writer_->lines.TryPush(std::move(body));
}

bool IsCaptureEntry(std::string_view body) {
  size_t start = body.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && body[start] == '{';
}

}  // namespace app::web
