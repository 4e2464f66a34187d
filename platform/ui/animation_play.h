// Playing a libadwaita animation the way the animations of platform/ui do:
// held at its first frame while a test holds animations (HoldAnimations).
#pragma once

typedef struct _AdwAnimation AdwAnimation;

namespace platform::ui {

// Plays `animation`. Playing may end it at once (unmapped, animations off)
// and its end may free what started it; the animation itself stays valid.
void PlayAnimation(AdwAnimation* animation);

}  // namespace platform::ui
