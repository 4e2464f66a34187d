// The drawing of avatars into a GTK snapshot: the round picture of a person or
// chat (a grey gradient disc with white initials until there is a picture),
// and the disc and rings behind a group's member faces. Shared by the app's
// avatar views and the recent-chats widget program, so it needs no more than
// GTK and the avatar rules. Main thread.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <string>

namespace app::widgets {

// The centred square of side min(width, height).
graphene_rect_t AvatarDisc(float width, float height);

// One avatar filling the disc of a width × height area: `picture` (may be
// null) scaled to cover the disc and centred, else `initials` laid out with
// `pango` (the drawing widget's Pango context).
void DrawAvatar(GtkSnapshot* s, PangoContext* pango, float width, float height, const std::string& initials,
                GdkTexture* picture);

// The font of the initials of a drawn avatar: medium weight at 0.4 × side.
PangoFontDescription* avatarInitialsFont(double side);

// A round avatar drawn into any cairo context (the account menu's pictures,
// the widget program's): the oval inscribed in the rectangle clips; `image`
// (may be null) is scaled into the whole rectangle, else a grey disc (white
// 0.6) with the initials of `name` centred in white. Leaves the clip changed
// (callers draw into a context of their own). Always true.
bool drawAvatar(cairo_t* cr, GdkTexture* image, const std::string& name, double x, double y, double width,
                double height, double side);

// The disc behind a group's member faces, in the ring colour of the style.
void DrawMemberDisc(GtkSnapshot* s, float width, float height, bool dark);
// The ring around one member face (its square), which reads as a gap cut
// between overlapping faces.
void DrawFaceRing(GtkSnapshot* s, const graphene_rect_t& face, bool dark);

}  // namespace app::widgets
