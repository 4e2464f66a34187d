/*
 * Widgets that turn names, URLs and conversations into drawn avatars. AvatarView::set stores the
 * initials and finds a picture in memory or starts a load, and the snapshot then draws whatever is
 * held at that moment. ConversationAvatarView feeds its four child views from a plan: configure
 * fills and shows the ones needed, allocation places them, and the snapshot paints them with their
 * rings. The children are members of the C++ object, not owned by GTK, so they must be unparented
 * before they are destroyed.
 */
#include "app/widgets/avatar_view.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/snapshot.h>

#include <algorithm>

#include "app/widgets/avatar_drawing.h"

namespace app::widgets {
namespace {

bool IsDark() { return adw_style_manager_get_dark(adw_style_manager_get_default()); }

// g_uri_is_valid accepts absolute URIs, so a bare path such as "/tmp/a.png" is turned down and the
// initials stay.
bool ParsesAsURL(const std::string& url) { return !url.empty() && g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr); }

}  // namespace

AvatarView::AvatarView(images::AvatarImages& images) : Glib::ObjectBase("OrvaneAvatarView"), images_(&images) {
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
  // Rows may be set again and again with the same data; stopping here keeps the picture and starts
  // no second load.
  if (url == currentURL_) return;
  // Must be worked out before the two assignments below overwrite the old name. When the same name
  // gets a new URL, the old picture stays up during the load, so the view does not flash back to
  // initials; another name drops it, so nobody appears under someone else's picture.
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
  if (!loadsPictures_) return;
  // The view runs the load (it ends when the view goes); the last URL given wins.
  tasks_.Spawn([](AvatarView* self, images::AvatarImages* images, std::string want) -> platform::mainloop::Task<> {
    // The lambda captures nothing on purpose: its arguments live in the coroutine's frame, with
    // `want` as a copy, while captures would belong to the lambda object, which may be gone when
    // the load resumes.
    auto load = images->image(want);
    auto picture = co_await load;
    // If A is set and then B, a late A no longer matches currentURL_ and is dropped. A null
    // picture leaves the view as it stands.
    if (self->currentURL_ != want || !picture) co_return;
    self->image_ = picture;
    self->queue_draw();
  }(this, images_, *url));
}

void AvatarView::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                               int& natBaseline) const {
  // Asks for no space in either direction; a baseline of -1 means there is none.
  minimum = natural = 0;
  minBaseline = natBaseline = -1;
}

void AvatarView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  DrawAvatar(snapshot->gobj(), get_pango_context()->gobj(), static_cast<float>(get_width()),
             static_cast<float>(get_height()), initials_, image_ ? image_->gobj() : nullptr);
}

ConversationAvatarView::ConversationAvatarView(images::AvatarImages& images)
    : Glib::ObjectBase("OrvaneConversationAvatarView"),
      single_(images),
      members_{AvatarView(images), AvatarView(images), AvatarView(images)} {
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

// Covers a view that goes without the destroy signal having run; the faces are still alive here,
// as members are destroyed after this body.
ConversationAvatarView::~ConversationAvatarView() { unparentFaces(); }

void ConversationAvatarView::unparentFaces() {
  if (facesUnparented_) return;  // also once the faces themselves are gone
  // Set before any unparenting, so a second call, from the destructor after the destroy signal,
  // touches nothing.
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
    // A plan has as many members as its count, at most three, so the index stays within members_.
    for (size_t i = 0; i < plan.members.size(); ++i) members_[i].set(plan.members[i].name, plan.members[i].url);
  }
  // Views left out of the plan keep their old content, so they are hidden rather than cleared.
  single_.set_child_visible(memberCount_ == 0);
  for (int i = 0; i < 3; ++i) members_[i].set_child_visible(i < memberCount_);
  // The count can change while the widget's size does not, and the face positions depend on it, so
  // a new allocation has to be asked for.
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
  // Uses the count from the last configure; a count of 0 gives no frames, and all the member faces
  // then get empty areas.
  auto frames = memberFrames(memberCount_, width, height);
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i < frames.size()) {
      auto& f = frames[i];
      // Adding 0.5 before the cast rounds to the nearest pixel. In a 40 × 40 view three faces of
      // 20.8 become 21, with the top one at x = 10 (from 9.6). One rounded size serves both sides,
      // so the face stays square.
      int size = static_cast<int>(f.size + 0.5);
      members_[i].size_allocate(Gtk::Allocation(static_cast<int>(f.x + 0.5), static_cast<int>(f.y + 0.5), size, size),
                                -1);
    } else {
      members_[i].size_allocate(Gtk::Allocation(0, 0, 0, 0), -1);
    }
  }
}

void ConversationAvatarView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (memberCount_ == 0) {
    snapshot_child(single_, snapshot);
    return;
  }
  bool dark = IsDark();
  DrawMemberDisc(snapshot->gobj(), static_cast<float>(get_width()), static_cast<float>(get_height()), dark);
  // Each ring goes on right after its face, so the next face and ring cover both where they
  // overlap. Painting all the rings last would draw lines across the faces on top.
  for (int i = 0; i < memberCount_; ++i) {
    snapshot_child(members_[i], snapshot);
    // The ring follows the rounded allocation rather than the exact frame, so it lines up with the
    // face as drawn.
    auto a = members_[i].get_allocation();
    graphene_rect_t face = GRAPHENE_RECT_INIT(static_cast<float>(a.get_x()), static_cast<float>(a.get_y()),
                                              static_cast<float>(a.get_width()), static_cast<float>(a.get_height()));
    DrawFaceRing(snapshot->gobj(), face, dark);
  }
}

}  // namespace app::widgets
