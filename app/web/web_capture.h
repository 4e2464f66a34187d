// Page capture for developers: with the user default "WebCapture" true when
// the hidden page's web view is built, the capture script (scripts/capture.js)
// runs at document start in every frame of the page's own world and posts one
// entry per network, socket, worker, WebAssembly and Web Crypto event to the
// "orvaneCapture" handler; each entry that is a JSON object becomes one line
// of "capture/capture.jsonl" in the account's data directory, appended after
// what earlier runs wrote. The folder is made with mode 0700, the file 0600;
// the script redacts secrets before they are posted.
//
// Only developer builds (ORVANE_DEVTOOLS) capture: elsewhere install() adds
// nothing and receive() drops everything, whatever the defaults say.
//
// Messages arrive on the main thread; the file is opened and written on one
// thread of the capture's own, in arrival order, so lines never interleave.
// Destroying the capture writes what is queued, then ends that thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/web/developer_build.h"

namespace platform::defaults {
class Defaults;
}

namespace app::web {

class WebKitPage;

inline constexpr char kCaptureHandler[] = "orvaneCapture";
inline constexpr char kCaptureDefault[] = "WebCapture";

class WebCapture {
 public:
  // The capture of the account whose data directory is `dataDirectory`.
  explicit WebCapture(const std::filesystem::path& dataDirectory);
  ~WebCapture();
  WebCapture(const WebCapture&) = delete;
  WebCapture& operator=(const WebCapture&) = delete;

  // Adds the capture script (every frame, the page's world) and the
  // "orvaneCapture" handler to a web view being built, when this is a
  // developer build and "WebCapture" is true in `defaults`; whether it did.
  // The page must not outlive this capture.
  bool install(WebKitPage& into, const platform::defaults::Defaults& defaults);

  // One message's body (the JSON text of one value, as the page's token
  // check gives it): queued for the file when it is an object, else
  // dropped. Main thread.
  void receive(std::string body);

  // "capture" in the data directory, and "capture.jsonl" in it.
  const std::filesystem::path& captureDirectory() const { return directory_; }
  const std::filesystem::path& captureFile() const { return file_; }

 private:
  struct Writer;

  const std::filesystem::path directory_;
  const std::filesystem::path file_;
  std::unique_ptr<Writer> writer_;  // started by the first entry
};

// Whether `body` (the JSON text of one value) is an entry: a JSON object.
bool IsCaptureEntry(std::string_view body);

}  // namespace app::web
