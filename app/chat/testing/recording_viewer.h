// Recording stand-ins of the media viewer and the file previewer for tests:
// they record what they are asked and show nothing. Main thread.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "app/chat/media_viewer_port.h"

namespace app::chat::testing {

class RecordingMediaViewer : public MediaViewerPort {
 public:
  struct Shown {
    MediaViewerItem item;
    int index = 0;
    int count = 0;
    GtkWindow* window = nullptr;
    MediaViewerLoader loader;
    MediaViewerSourceProvider sourceProvider;
  };
  std::vector<Shown> shown;
  std::vector<std::pair<std::filesystem::path, int>> updates;

  void show(const MediaViewerItem& item, int index, int count, GtkWindow* window, MediaViewerLoader loader,
            MediaViewerSourceProvider sourceProvider) override {
    shown.push_back({item, index, count, window, std::move(loader), std::move(sourceProvider)});
  }
  void setItem(const std::filesystem::path& url, int index) override { updates.emplace_back(url, index); }
};

class RecordingFilePreviewer : public FilePreviewer {
 public:
  std::vector<std::filesystem::path> previewed;
  void preview(const std::filesystem::path& file, GtkWindow*) override { previewed.push_back(file); }
};

}  // namespace app::chat::testing
