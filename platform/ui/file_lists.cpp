/*
 * Collects, in list order, the paths of the GFile items that have one; a null model gives an empty
 * result.
 */
#include "platform/ui/file_lists.h"

#include <gio/gio.h>

namespace platform::ui {

std::vector<std::filesystem::path> LocalPathsOf(GListModel* files) {
  std::vector<std::filesystem::path> paths;
  if (!files) return paths;
  for (guint i = 0, n = g_list_model_get_n_items(files); i < n; ++i) {
    GObject* item = static_cast<GObject*>(g_list_model_get_item(files, i));
    if (item && G_IS_FILE(item)) {
      if (char* path = g_file_get_path(G_FILE(item))) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    // get_item returned a reference of our own, which skipped items must give back too.
    if (item) g_object_unref(item);
  }
  return paths;
}

}  // namespace platform::ui
