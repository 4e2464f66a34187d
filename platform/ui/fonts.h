// The interface font: the family of the desktop's font setting
// (gtk-font-name), for text drawn with Pango outside any widget, so that it
// matches the labels around it. A font description without a family falls
// back to whatever fontconfig likes, often a serif. Main thread.
#pragma once

#include <string>

typedef struct _PangoFontDescription PangoFontDescription;

namespace platform::ui {

// The family of the interface font; "Sans" without GTK or a setting.
std::string InterfaceFontFamily();

// A new description (freed by the caller) of the interface family at
// `pixels` (absolute size) and the Pango weight `weight`.
PangoFontDescription* NewInterfaceFont(double pixels, int weight);

}  // namespace platform::ui
