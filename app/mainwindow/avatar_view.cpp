/*
 * Draws a round picture for one person, or up to three overlapping faces for a group. AvatarView
 * keeps initials and an optional texture: set takes the picture from the image source's cache or
 * starts a load, and snapshot_vfunc draws whichever is there at the time. ConversationAvatarView
 * holds one single face and three member faces as child widgets, and memberCount_, set by
 * configure, decides in layout and drawing which of them count. Both views ask for no size of
 * their own, so one has to be given to them from outside.
 */
#include "app/mainwindow/avatar_view.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/snapshot.h>

#include <algorithm>

namespace app::mainwindow {
namespace {

GdkRGBA Grey(double white) {
  auto w = static_cast<float>(white);
  return GdkRGBA{w, w, w, 1};
}

bool IsDark() { return adw_style_manager_get_dark(adw_style_manager_get_default()); }

bool ParsesAsURL(const std::string& url) { return !url.empty() && g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr); }

// The centred square of side min(width, height).
graphene_rect_t Disc(float width, float height) {
  // An area of 40 by 30 gives a square of 30 at (5, 0).
  float d = std::min(width, height);
  return GRAPHENE_RECT_INIT((width - d) / 2, (height - d) / 2, d, d);
}

}  // namespace

Glib::RefPtr<Gdk::Texture> FileAvatarImages::cachedImage(const std::string& url) {
  // Only decoded textures are stored, so a file that failed to load is tried again next time,
  // while one that loaded is not read again.
  if (auto it = decoded_.find(url); it != decoded_.end()) return it->second;
  if (!url.starts_with("file://")) return {};
  gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  if (!path) return {};
  GdkTexture* texture = gdk_texture_new_from_filename(path, nullptr);
  g_free(path);
  if (!texture) return {};
  auto wrapped = Glib::wrap(texture);  // takes the reference
  decoded_[url] = wrapped;
  return wrapped;
}

// Nothing is waited for here: the result is what cachedImage finds at once, empty when it fails.
// The URL is taken by value so that the coroutine has its own copy.
platform::mainloop::Task<Glib::RefPtr<Gdk::Texture>> FileAvatarImages::image(std::string url) {
  co_return cachedImage(url);
}

AvatarImages& sharedAvatarImages() {
  static FileAvatarImages images;
  return images;
}

AvatarView::AvatarView(AvatarImages* images)
    : Glib::ObjectBase("OrvaneAvatarView"), images_(images ? images : &sharedAvatarImages()) {
  set_overflow(Gtk::Overflow::HIDDEN);
}

AvatarView::~AvatarView() = default;

void AvatarView::clearPicture() {
  image_.reset();
  queue_draw();
}

void AvatarView::set(const std::string& name, const std::optional<std::string>& url) {
  initials_ = initials(name);
  queue_draw();
  // The initials are already renewed above, so a new name with the same URL still gets them; the
  // picture and any load under way are left alone.
  if (url == currentURL_) return;
  // Worked out before currentName_ is overwritten. A new URL under the same name keeps the old
  // picture while the new one loads; under another name the old picture is dropped at once, so it
  // doesn't stand for the wrong person.
  bool keepWhileLoading = currentName_ == name && url.has_value() && image_;
  currentName_ = name;
  currentURL_ = url;
  if (!url || !ParsesAsURL(*url)) {
    clearPicture();
    return;
  }
  if (auto cached = images_->cachedImage(*url)) {
    image_ = cached;
    queue_draw();
    return;
  }
  if (!keepWhileLoading) clearPicture();
  // The load holds the view weakly; the last URL given wins.
  [](std::weak_ptr<AvatarView*> weak, AvatarImages* images, std::string want) -> platform::mainloop::Task<> {
    // The view, source and URL are parameters, not captures: the coroutine keeps its own copies of
    // parameters, while captures would go with the temporary lambda. If the view is set to A and
    // then to B, A's late picture no longer matches currentURL_ and is dropped.
    auto picture = co_await images->image(want);
    auto self = weak.lock();
    if (!self || (*self)->currentURL_ != want || !picture) co_return;
    (*self)->image_ = picture;
    (*self)->queue_draw();
  }(self_, images_, *url).Detach();
}

void AvatarView::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                               int& natBaseline) const {
  minimum = natural = 0;
  minBaseline = natBaseline = -1;
}

void AvatarView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  auto width = static_cast<float>(get_width()), height = static_cast<float>(get_height());
  graphene_rect_t disc = Disc(width, height);
  float d = disc.size.width;
  // Returns before the clip is pushed, so that push and pop stay paired.
  if (d <= 0) return;
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &disc, d / 2);
  gtk_snapshot_push_rounded_clip(s, &round);
  GskColorStop stops[2] = {{0, Grey(kAvatarGradient[0])}, {1, Grey(kAvatarGradient[1])}};
  graphene_point_t top = GRAPHENE_POINT_INIT(width / 2, disc.origin.y);
  graphene_point_t bottom = GRAPHENE_POINT_INIT(width / 2, disc.origin.y + d);
  gtk_snapshot_append_linear_gradient(s, &disc, &top, &bottom, stops, 2);
  if (image_) {
    // Fill the disc, centred; the overflow is cut off by the clip.
    float iw = static_cast<float>(image_->get_width()), ih = static_cast<float>(image_->get_height());
    // The shorter side is fitted to the disc: a 200 by 100 picture in a disc of 40 is scaled by
    // 0.4 to 80 by 40 and starts 20 left of the disc. The max keeps a zero side from being divided
    // by.
    float scale = d / std::max(1.0f, std::min(iw, ih));
    graphene_rect_t dest = GRAPHENE_RECT_INIT(disc.origin.x + (d - iw * scale) / 2, disc.origin.y + (d - ih * scale) / 2,
                                              iw * scale, ih * scale);
    gtk_snapshot_append_texture(s, image_->gobj(), &dest);
  } else {
    auto layout = create_pango_layout(initials_);
    PangoFontDescription* font = pango_font_description_new();
    // In pixels: a disc of 40 gets 16, while one of 20 would get 8 and is raised to 9.
    pango_font_description_set_absolute_size(font, std::max(d * 0.4, 9.0) * PANGO_SCALE);
    pango_font_description_set_weight(font, PANGO_WEIGHT_MEDIUM);
    pango_layout_set_font_description(layout->gobj(), font);
    pango_font_description_free(font);
    int lw = 0, lh = 0;
    pango_layout_get_pixel_size(layout->gobj(), &lw, &lh);
    gtk_snapshot_save(s);
    graphene_point_t at = GRAPHENE_POINT_INIT((width - lw) / 2, (height - lh) / 2);
    gtk_snapshot_translate(s, &at);
    GdkRGBA white{1, 1, 1, 1};
    gtk_snapshot_append_layout(s, layout->gobj(), &white);
    gtk_snapshot_restore(s);
  }
  gtk_snapshot_pop(s);
}

ConversationAvatarView::ConversationAvatarView(AvatarImages* images)
    : Glib::ObjectBase("OrvaneConversationAvatarView"),
      single_(images),
      members_{AvatarView(images), AvatarView(images), AvatarView(images)} {
  // The faces are members of this object, not widgets GTK owns, so each one parented here has to
  // be unparented again before this widget goes.
  single_.set_parent(*this);
  for (auto& m : members_) m.set_parent(*this);  // later faces draw over earlier ones
  // GTK wants the children gone when it disposes of a view that a container
  // owned, which is before the C++ object goes.
  signal_destroy().connect([this] { unparentFaces(); });
  // The ring follows the light or dark style without being configured again.
  g_signal_connect_object(adw_style_manager_get_default(), "notify::dark",
                          G_CALLBACK(+[](GObject*, GParamSpec*, gpointer view) { gtk_widget_queue_draw(GTK_WIDGET(view)); }),
                          gobj(), GConnectFlags(0));
}

ConversationAvatarView::~ConversationAvatarView() { unparentFaces(); }

void ConversationAvatarView::unparentFaces() {
  if (facesUnparented_) return;  // also once the faces themselves are gone
  // Both the destroy signal and the destructor come here; whichever is first does the work.
  facesUnparented_ = true;
  if (single_.get_parent()) single_.unparent();
  for (auto& m : members_) {
    if (m.get_parent()) m.unparent();
  }
}

void ConversationAvatarView::configure(const model::Conversation& conversation,
                                       const std::optional<std::string>& excluding) {
  auto plan = planConversationAvatar(conversation, excluding);
  memberCount_ = plan.memberCount;
  if (memberCount_ == 0) {
    single_.set(plan.single.name, plan.single.url);
  } else {
    for (size_t i = 0; i < plan.members.size(); ++i) members_[i].set(plan.members[i].name, plan.members[i].url);
  }
  single_.set_child_visible(memberCount_ == 0);
  for (int i = 0; i < 3; ++i) members_[i].set_child_visible(i < memberCount_);
  // The faces' frames depend on memberCount_, so a new count needs a new layout, not just a
  // redraw.
  queue_allocate();
  queue_draw();
}

void ConversationAvatarView::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                                           int& natBaseline) const {
  minimum = natural = 0;
  minBaseline = natBaseline = -1;
}

void ConversationAvatarView::size_allocate_vfunc(int width, int height, int) {
  single_.size_allocate(Gtk::Allocation(0, 0, width, height), -1);
  auto frames = memberFrames(memberCount_, width, height);
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i < frames.size()) {
      auto& f = frames[i];
      // Allocations are whole pixels: adding 0.5 before the cut rounds to the nearest, 12.6 to 13.
      int size = static_cast<int>(f.size + 0.5);
      members_[i].size_allocate(Gtk::Allocation(static_cast<int>(f.x + 0.5), static_cast<int>(f.y + 0.5), size, size),
                                -1);
    } else {
      members_[i].size_allocate(Gtk::Allocation(0, 0, 0, 0), -1);
    }
  }
}

void ConversationAvatarView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  if (memberCount_ == 0) {
    snapshot_child(single_, snapshot);
    return;
  }
  GdkRGBA ring = Grey(avatarRingWhite(IsDark()));
  graphene_rect_t disc = Disc(static_cast<float>(get_width()), static_cast<float>(get_height()));
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &disc, disc.size.width / 2);
  gtk_snapshot_push_rounded_clip(s, &round);
  gtk_snapshot_append_color(s, &ring, &disc);
  // The clip ends here, so it shapes only the backing disc and not the faces.
  gtk_snapshot_pop(s);
  // Each ring is drawn before the next face, so a later face also covers the part of the ring it
  // overlaps.
  for (int i = 0; i < memberCount_; ++i) {
    snapshot_child(members_[i], snapshot);
    // A ring in the disc's colour reads as a gap cut between overlapping faces.
    auto a = members_[i].get_allocation();
    graphene_rect_t face = GRAPHENE_RECT_INIT(static_cast<float>(a.get_x()), static_cast<float>(a.get_y()),
                                              static_cast<float>(a.get_width()), static_cast<float>(a.get_height()));
    GskRoundedRect faceRound;
    gsk_rounded_rect_init_from_rect(&faceRound, &face, face.size.width / 2);
    float widths[4] = {1.5f, 1.5f, 1.5f, 1.5f};
    GdkRGBA colors[4] = {ring, ring, ring, ring};
    gtk_snapshot_append_border(s, &faceRound, widths, colors);
  }
}

}  // namespace app::mainwindow
