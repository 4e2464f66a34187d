// Pictures of windows: a window's own background, title bar and content, as
// they are drawn now, rendered by the window's own renderer (into memory or a
// PNG file), and the wait for a window worth taking a picture of. Main
// thread only; a picture needs the window mapped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Gtk {
class Window;
}

namespace platform::ui {

// A window's picture: `width` × `height` pixels of four bytes, B, G, R, A
// (premultiplied alpha), row after row.
struct WindowPixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
  const uint8_t* at(int x, int y) const { return &bgra[(static_cast<size_t>(y) * width + x) * 4]; }
};

// `window` as drawn now; none when it is not mapped, has no size yet or rendering fails.
std::optional<WindowPixels> ReadWindowPixels(Gtk::Window& window);

// Renders `window` into `file`; false when it has no size yet or rendering fails.
bool SaveWindowScreenshot(Gtk::Window& window, const std::filesystem::path& file);

// Calls `done` once `window` has drawn `frames` frames from now (so the
// picture shows the latest state). Returns the tick callback's id.
unsigned AfterFrames(Gtk::Window& window, int frames, std::function<void()> done);

// Saves the picture of a window once it is worth seeing: once `window()`
// gives a mapped window (asked every 50 ms, for at most `windowLimit`), the
// window draws a few frames; then, while `busy()` holds (asked at each frame,
// for at most `busyLimit`, so that a picture that never arrives does not hold
// it up), it waits, draws two frames more and is saved into `file`. `done`
// gets whether the picture was saved; a window that goes meanwhile is not.
// Dropping the object ends the wait without calling `done`.
class ScreenshotWhenReady {
 public:
  struct Options {
    std::function<Gtk::Window*()> window;  // null or none yet: keep waiting
    std::function<bool()> busy;            // null: never busy
    std::chrono::milliseconds windowLimit{60'000};
    std::chrono::milliseconds busyLimit{5'000};
  };

  ScreenshotWhenReady(std::filesystem::path file, Options options, std::function<void(bool saved)> done);
  ~ScreenshotWhenReady();
  ScreenshotWhenReady(const ScreenshotWhenReady&) = delete;
  ScreenshotWhenReady& operator=(const ScreenshotWhenReady&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::ui
