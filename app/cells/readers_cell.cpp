/*
 * Shows who has read a message as a row of small avatars in a horizontal box, placed by hand
 * against the trailing edge. configure() throws the old row away and builds a new one, along with
 * the tool tips; measuring and allocation then work from the box's natural width. The box is a
 * member and not a managed child, so it has to be unparented before the cell goes.
 */
#include "app/cells/readers_cell.h"

#include <gtk/gtk.h>

#include "app/cells/caption_cell.h"
#include "app/text/date_texts.h"

namespace app::cells {
namespace {

constexpr int kReaderSide = 14;
constexpr int kReadersInset = 16;
constexpr int kReadersTop = 2;
constexpr int kReadersBottom = 2;

}  // namespace

std::string readerText(const model::Participant& reader, text::DateTexts& dates) {
  std::string out = reader.name;
  if (reader.readWatermark && *reader.readWatermark > 0) out += ", " + dates.readTimeText(*reader.readWatermark);
  return out;
}

ReadersCellView::ReadersCellView(images::AvatarImages& images, text::DateTexts& dates)
    : Glib::ObjectBase("OrvaneReadersCellView"),
      images_(&images),
      dates_(&dates),
      stack_(Gtk::Orientation::HORIZONTAL, 2) {
  stack_.set_parent(*this);
  // A managed cell is finalized before its C++ side goes: the stack leaves at dispose.
  disposing_ = signal_destroy().connect([this] { stack_.unparent(); });
}

ReadersCellView::~ReadersCellView() {
  // Disconnected first, so the destroy handler can't reach the stack once the members are going.
  // The stack may have left already at dispose, hence the check for a parent.
  disposing_.disconnect();
  if (stack_.get_parent()) stack_.unparent();
}

void ReadersCellView::configure(const std::vector<model::Participant>& readers, const std::set<std::string>& hiding) {
  while (Gtk::Widget* child = stack_.get_first_child()) stack_.remove(*child);
  // The avatars removed above were managed by the box, so the old pointers must not be kept; the
  // same goes for the overflow label.
  avatars_.clear();
  overflow_ = nullptr;
  for (size_t i = 0; i < readers.size() && i < kMaxAvatars; ++i) {
    const auto& reader = readers[i];
    auto* avatar = Gtk::make_managed<widgets::AvatarView>(*images_);
    avatar->set_size_request(kReaderSide, kReaderSide);
    // The flag is handed over here, so loadsPictures has to be set before configure().
    avatar->setLoadsPictures(loadsPictures);
    avatar->set(reader.name, reader.avatarURL);
    avatar->set_tooltip_text(readerText(reader, *dates_));
    // A reader flying to another row keeps its slot, so nothing shifts when it lands.
    avatar->set_opacity(hiding.contains(reader.id) ? 0 : 1);
    stack_.append(*avatar);
    avatars_.emplace_back(reader, avatar);
  }
  if (readers.size() > kMaxAvatars) {
    // The number is what the avatars leave out: 20 readers give "+12".
    overflow_ = Gtk::make_managed<Gtk::Label>("+" + std::to_string(readers.size() - kMaxAvatars));
    styleCellLabel(*overflow_, 10, PANGO_WEIGHT_NORMAL, StyleColor::named(NamedColor::secondaryLabel));
    stack_.append(*overflow_);
  }
  std::string tip = "Seen by";
  // Goes over all readers, also those without an avatar, but skips the nameless.
  for (const auto& reader : readers) {
    if (!reader.name.empty()) tip += "\n" + readerText(reader, *dates_);
  }
  set_tooltip_text(tip);
  queue_resize();
}

void ReadersCellView::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                    int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  if (orientation == Gtk::Orientation::VERTICAL) {
    minimum = natural = kReadersTop + kReaderSide + kReadersBottom;
    return;
  }
  int sm = 0, sn = 0, mb = 0, nb = 0;
  stack_.measure(Gtk::Orientation::HORIZONTAL, -1, sm, sn, mb, nb);
  // Minimum equals natural, so the row asks for its full width: four avatars need 4 × 14 + 3 × 2 +
  // 16 = 78.
  minimum = natural = sn + kReadersInset;
}

void ReadersCellView::size_allocate_vfunc(int width, int, int) {
  int sm = 0, sn = 0, mb = 0, nb = 0;
  stack_.measure(Gtk::Orientation::HORIZONTAL, -1, sm, sn, mb, nb);
  // The left edge follows from the trailing one: four avatars are 62 wide, so in a row of 500 they
  // start at 500 − 16 − 62 = 422.
  stack_.size_allocate(Gtk::Allocation(width - kReadersInset - sn, kReadersTop, sn, kReaderSide), -1);
}

}  // namespace app::cells
