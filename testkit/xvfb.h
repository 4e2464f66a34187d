// Widget tests need an X display. UseTestDisplay() gives them one: the
// developer's own display when DISPLAY or WAYLAND_DISPLAY is set, the Xvfb
// server that the test command lent this test through ctest's resource
// "displays" (scripts/test), otherwise a private Xvfb server that this
// process starts on a free display number (Xvfb picks it and reports it
// through -displayfd, so parallel test processes never race for a number) and
// stops when the process exits, also when it dies without clean-up (the
// server gets SIGTERM when the thread that started it ends, so call this from
// the test's main thread).
//
// Call it before gtk_init()/adw_init(). It also sets, unless already set,
// the environment that keeps GTK quiet and deterministic in tests: the X11
// backend and cairo renderer on the private server, no accessibility bus, and
// a private XDG_RUNTIME_DIR when none is set.
#pragma once

#include <string>

namespace testkit {

// Returns false (with the reason in *why) when no display can be had.
bool UseTestDisplay(std::string* why = nullptr);

}  // namespace testkit
