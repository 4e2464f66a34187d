/*
 * Keeps the shared viewer and previewer as pointers it does not own: a set object must outlive its
 * use, and null brings back the recording fallback, built on first use.
 */
#include "app/chat/media_viewer_port.h"

namespace app::chat {

namespace {
MediaViewerPort* gViewer = nullptr;
FilePreviewer* gPreviewer = nullptr;
}  // namespace

MediaViewerPort& sharedMediaViewer() {
  static RecordingMediaViewer standIn;
  return gViewer ? *gViewer : standIn;
}

void setSharedMediaViewer(MediaViewerPort* viewer) { gViewer = viewer; }

FilePreviewer& sharedFilePreviewer() {
  static RecordingFilePreviewer standIn;
  return gPreviewer ? *gPreviewer : standIn;
}

void setSharedFilePreviewer(FilePreviewer* previewer) { gPreviewer = previewer; }

}  // namespace app::chat
