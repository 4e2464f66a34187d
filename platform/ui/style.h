// Application style sheets: a view's CSS added to the default display once.
#pragma once

namespace platform::ui {

// Adds `css` (a string with static storage; its address identifies it) to the
// default display at application priority, the first time it is asked for
// while a display exists. Main thread only.
void AddStyleSheetOnce(const char* css);

}  // namespace platform::ui
