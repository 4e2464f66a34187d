// Pictures of windows for the developer: a window's title bar and content,
// as they are drawn now, rendered into a PNG file by the window's own
// renderer. Main thread only; the window must be mapped.
#pragma once

#include <filesystem>
#include <functional>

namespace Gtk {
class Window;
}

namespace platform::ui {

// Renders `window` into `file`; false when it has no size yet or rendering fails.
bool SaveWindowScreenshot(Gtk::Window& window, const std::filesystem::path& file);

// Calls `done` once `window` has drawn `frames` frames from now (so the
// picture shows the latest state). Returns the tick callback's id.
unsigned AfterFrames(Gtk::Window& window, int frames, std::function<void()> done);

}  // namespace platform::ui
