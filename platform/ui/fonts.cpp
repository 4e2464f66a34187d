/*
 * Takes the family from GTK's font setting and builds Pango descriptions on it, falling back to a
 * fixed family when the setting can't be read or names none.
 */
#include "platform/ui/fonts.h"

#include <gtk/gtk.h>

namespace platform::ui {

std::string InterfaceFontFamily() {
  if (gtk_is_initialized()) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
      gchar* name = nullptr;
      g_object_get(settings, "gtk-font-name", &name, nullptr);
      if (name) {
        // The setting holds family, style and size in one string: "Sans Bold 11" parses to the
        // family "Sans".
        PangoFontDescription* d = pango_font_description_from_string(name);
        g_free(name);
        const char* family = pango_font_description_get_family(d);
        std::string out = family ? family : "";
        pango_font_description_free(d);
        if (!out.empty()) return out;
      }
    }
  }
  return "Sans";
}

PangoFontDescription* NewInterfaceFont(double pixels, int weight) {
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, InterfaceFontFamily().c_str());
  // Pango sizes count 1024 units to the pixel, so 13 pixels are passed as 13312.
  pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
  pango_font_description_set_weight(font, PangoWeight(weight));
  return font;
}

}  // namespace platform::ui
