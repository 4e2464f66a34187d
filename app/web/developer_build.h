// Whether this is a developer build (the CMake option ORVANE_DEVTOOLS): the
// page's developer tools (page capture, the page inspector's dump and command
// files, the web view's developer extras) exist only there. Code asks this
// constant rather than the macro, which stays undefined in a release build.
#pragma once

namespace app::web {

#ifdef ORVANE_DEVTOOLS
inline constexpr bool kDeveloperBuild = true;
#else
inline constexpr bool kDeveloperBuild = false;
#endif

}  // namespace app::web
