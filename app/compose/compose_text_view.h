// ComposeTextView: the composer's text view. A paste (Ctrl-V, Shift-Insert,
// the menu) and a drop of files or pictures go first to `attachmentHandler`;
// a paste it does not take is read as plain text only and offered to
// `linkHandler`, and inserted as plain text when that declines. No rich text
// format is ever read. Main thread.
#pragma once

#include <gtkmm/textview.h>

#include <functional>
#include <memory>
#include <string>

#include "app/compose/paste_source.h"

namespace app::compose {

class ComposeTextView : public Gtk::TextView {
 public:
  // Answers whether it takes the offer; `otherwise` is for an offer it took
  // but then found nothing in (see insertContents).
  using AttachmentHandler =
      std::function<bool(const std::shared_ptr<PasteSource>& source, std::function<void()> otherwise)>;
  // Answers whether it inserted the pasted text itself.
  using LinkHandler = std::function<bool(const std::string& text)>;

  ComposeTextView();
  ~ComposeTextView() override;

  AttachmentHandler attachmentHandler;
  LinkHandler linkHandler;

  // The paste command over an offer (the clipboard's for the real command).
  void paste(const std::shared_ptr<PasteSource>& source);
  // The plain-text step of a paste: the link handler, else the text inserted
  // over the selection. Empty text does nothing.
  void pasteText(const std::string& text);
  // A drop on the text view; whether it was taken.
  bool drop(const std::shared_ptr<PasteSource>& source);

 private:
  void pasteClipboardText();
  std::shared_ptr<const int> liveness_ = std::make_shared<const int>(0);
};

}  // namespace app::compose
